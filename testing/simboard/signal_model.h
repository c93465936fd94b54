#pragma once
// Input signals for the counter model: each counter channel counts the events
// of a signal at the threshold that an AD56xx model output sets. A latch's
// count is rate(V) x (ticks x tick period) board seconds, V being the output
// at the START of the period (the previous latch), as a discriminator would
// count; with Poisson noise on (seeded) the count is drawn around that mean.
// A latch more than one integration period (real time) after the previous
// one, or after connect (the first push once auto push is on), takes the
// output of one period before it instead (Ad56xxModel::output_at): what the
// older latch saw, the power-up 0 V say, is no threshold of that period.
// A test may instead script a channel's counts as a function of V or as a
// list (one count per latch, the last one repeated).
//
//   simboard::SignalModel signal(counter, 4e-9);
//   signal.connect(0, &dac, 2, simboard::SignalModel::pulses(0.2, 1.6, 1e6));
//   counter.set_time_scale(0.1);
//
// The model installs itself as the counter's block source while it lives
// (INPUTLOGIC layout: word 0 the ticks, then one count per channel).

#include "counter_model.h"
#include "iic/ad56xx_model.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace simboard {

class SignalModel {
public:
    /// Events per board second at threshold `volts`.
    using Rate = std::function<double(double volts)>;
    /// A scripted count at threshold `volts`.
    using Counts = std::function<uint32_t(double volts)>;

    /// A pulse signal: a plateau of `hz` from `baseline` up to the pulse
    /// `amplitude`, a roll-off to 0 over `rolloff` volts above it, and below
    /// the baseline noise on top that starts at `noise_hz` and rises a decade
    /// per 50 mV.
    static Rate pulses(double baseline, double amplitude, double hz, double noise_hz = 1e4, double rolloff = 0.05);

    SignalModel(CounterModel& counter, double tick_period, uint32_t channels, uint64_t seed = 1);
    ~SignalModel();
    SignalModel(const SignalModel&) = delete;
    SignalModel& operator=(const SignalModel&) = delete;

    /// Counter channel `channel` counts `rate` at the threshold of output
    /// `dac_channel` of `dac` (which must outlive the model).
    void connect(uint32_t channel, const Ad56xxModel* dac, uint32_t dac_channel, Rate rate);
    /// The same with a scripted count.
    void connect_counts(uint32_t channel, const Ad56xxModel* dac, uint32_t dac_channel, Counts counts);
    /// Counts by latch: list[i] for the i-th latch of this channel from now,
    /// the last entry afterwards.
    void script(uint32_t channel, std::vector<uint32_t> list);
    /// Poisson noise on rate-based counts.
    void set_noise(bool on);

private:
    struct Input {
        const Ad56xxModel* dac = nullptr;
        uint32_t dac_channel = 0;
        Rate rate;
        Counts counts;
        std::vector<uint32_t> list;
        std::size_t next = 0;
        double previous = 0.0;  // the output at the previous latch
        std::chrono::steady_clock::time_point seen{};  // when `previous` was read
    };
    std::vector<uint32_t> block();

    CounterModel& counter;
    const double tick_period;
    std::mutex mutex;
    std::vector<Input> inputs;
    bool noise = false;
    std::mt19937_64 rng;
};

}  // namespace simboard
