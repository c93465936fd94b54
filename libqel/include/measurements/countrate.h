#pragma once
// Count rate: the events of each channel over the measured span, and their
// rate per second with the lost time left out:
//
//   rate_c = counts_c / ((T - L) * unit)
//
// T: the measured span in timestamp steps (the sum of the spans from start
// to stop; while running, up to the point the stream has reached), L: the
// steps of T that placed losses may cover (their union, LossTally), unit:
// the seconds of one step (unit_fs * 1e-15). When T - L is 0 the rate is NaN:
// nothing tells it.
//
// Merging parts: counts, T, L and the losses add (each part's span ends
// where the next one's starts, so nothing crosses a boundary).

#include "measurements/losstally.h"
#include "measurements/measurement.h"
#include "qel_export.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel_measurements {

class QEL_EXPORT CountRate : public Measurement {
public:
    /// std::invalid_argument for no channel or a bad edge.
    explicit CountRate(std::vector<Channel> channels);

    struct Data {
        /// Per channel, in the order given.
        std::vector<uint64_t> counts;
        /// Per channel, events per second (NaN when T - L is 0).
        std::vector<double> rates_hz;
        /// T and L in timestamp steps.
        int64_t measured_steps = 0;
        int64_t lost_steps = 0;
        /// Femtoseconds of one step (0 before the first start).
        double unit_fs = 0;
        /// Losses that touched the measured span.
        uint64_t losses = 0;
        /// Data may be missing: a loss, or a source marked incomplete.
        bool incomplete = false;

        double measured_s() const noexcept { return static_cast<double>(measured_steps) * unit_fs * 1e-15; }
        double lost_s() const noexcept { return static_cast<double>(lost_steps) * unit_fs * 1e-15; }
    };
    /// A copy of the result (any thread).
    Data getData() const;
    const std::vector<Channel>& channels() const noexcept { return chans; }

    void onStart(const Timebase& timebase) override;
    void onEvents(std::span<const Event> events) override;
    void onLoss(const LossSpan& span) override;
    void onTime(int64_t now) override;
    void onStop(int64_t end) override;
    void onClear() override;
    void mergeNext(const Measurement& next) override;
    std::unique_ptr<Measurement> freshCopy() const override;
    /// Measurement::saveState and loadState (stopped only).
    std::string saveState() const override;
    void loadState(std::string_view state) override;

private:
    std::vector<Channel> chans;
    std::array<uint64_t, 1024> key_counts{};  // inputs 0-255, by key
    std::vector<uint64_t> virtual_counts;     // per channel on a virtual input
    double unit = 0;
    bool running = false;
    int64_t span_start = 0;
    int64_t reached = 0;
    int64_t done_steps = 0;  // spans already stopped
    int64_t done_lost = 0;
    uint64_t done_losses = 0;
    bool done_flagged = false;
    LossTally tally;
};

}  // namespace qel_measurements
