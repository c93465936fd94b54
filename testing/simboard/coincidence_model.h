#pragma once
// What the histogrammers of the demonstration board measure, and the clock
// that makes them measure it in real time.
//
// CoincidenceModel: the delays between an event on a reference input and an
// event on a measurement input, as a histogrammer sees them: a Gaussian peak
// of correlated pairs (a fixed cable delay with some jitter) on a flat floor
// of accidental pairs. `counts` draws the Poisson counts of a row of bins for
// a given integration time; the inputs the histogrammer selects do not
// change the shape.
//
// HistogramPacer: a thread that turns the histogrammer models' register
// settings into windows and pushes on the wall clock, as the hardware would:
//   - windowed histogrammers (HistModel) with internal windows: one window
//     every window length (+0x214 overflow periods, at least one) while the
//     generator runs and its synchronizer bit is applied, its bins drawn for
//     that window's time and geometry (+0x22C, +0x230/+0x234,
//     +0x238/+0x23C, used bins);
//   - with an external trigger (+0x248 bit 31): an event of each edge on the
//     trigger input every `trigger_period`; the window the event closes holds
//     the counts of that period (the input must react to the edge: its
//     EDGETRIGGER register decides, as in the model);
//   - legacy histogrammers (OldHistModel): while integrating, the counts of
//     the elapsed time are added into the bins that the time offset, the bit
//     truncation and the bin address width select, and the Koyl clock ticks
//     of the elapsed time drive the time trigger.
// Nothing runs while the models are idle. Destroy the pacer before the
// models it drives.
//
//   simboard::HistogramPacer pacer({.overflow_period = 4.194304e-3, .lsb = 4e-9 / 4096});
//   pacer.add(hist_model);
//   pacer.add(old_hist_model);
//   pacer.start();

#include "hist_model.h"
#include "oldhist_model.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace simboard {

class CoincidenceModel {
public:
    struct Shape {
        /// Delay of the measurement event after the reference event, seconds.
        double peak_delay = 12.5e-9;
        /// Standard deviation of that delay, seconds.
        double peak_sigma = 0.25e-9;
        /// Correlated pairs per second of integration.
        double peak_rate = 20000;
        /// Accidental pairs per second of integration and per second of
        /// delay (the product of the two inputs' rates): 1e10 gives 10 per
        /// 1 ns bin and second.
        double floor_density = 1e10;
    };

    /// `lsb`: the converter's least significant bit in seconds (the unit of
    /// the bin edges).
    CoincidenceModel(Shape shape, double lsb, uint64_t seed = 1);

    const Shape& shape() const { return shape_; }
    /// Counts of `bins` bins for `seconds` of integration; bin i covers the
    /// delays [left + i * width, left + (i + 1) * width) in LSB units, cut at
    /// `right` (exclusive) when it lies inside the row.
    std::vector<uint64_t> counts(int64_t left, uint64_t width, uint64_t bins, double seconds, int64_t right);
    /// The expected count of the delays [lo, hi) (LSB units) over `seconds`.
    double expected(double lo, double hi, double seconds) const;

private:
    const Shape shape_;
    const double lsb_;
    std::mt19937_64 rng_;
};

class HistogramPacer {
public:
    struct Config {
        /// Unit of the window length register, seconds.
        double overflow_period = 0;
        /// The converter's least significant bit, seconds.
        double lsb = 0;
        /// Clock of the legacy histogrammers' time trigger, Hz.
        double koyl_frequency = 200e6;
        /// Events on an external trigger input: one rising and one falling
        /// edge per period.
        std::chrono::microseconds trigger_period{100000};
        /// How often the pacer looks at the models.
        std::chrono::microseconds tick{5000};
        CoincidenceModel::Shape shape{};
        uint64_t seed = 1;
    };

    explicit HistogramPacer(Config config);
    /// Stops the thread.
    ~HistogramPacer();
    HistogramPacer(const HistogramPacer&) = delete;
    HistogramPacer& operator=(const HistogramPacer&) = delete;

    /// The models must outlive the pacer. Add them before start().
    void add(HistModel& model);
    void add(OldHistModel& model);
    void start();
    /// Windows the pacer had sent so far (all windowed histogrammers).
    std::size_t windows() const;

private:
    struct Windowed {
        HistModel* model;
        bool running = false;
        std::chrono::steady_clock::time_point next{};
    };
    struct Legacy {
        OldHistModel* model;
        bool started = false;
        std::chrono::steady_clock::time_point last{};
        double tick_rest = 0;
    };
    void run();
    void pace(Windowed& w, std::chrono::steady_clock::time_point now);
    void pace(Legacy& l, std::chrono::steady_clock::time_point now);
    std::vector<uint64_t> window_bins(const HistModel& model, double seconds);

    const Config config_;
    CoincidenceModel coincidences_;
    std::vector<Windowed> windowed_;
    std::vector<Legacy> legacy_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::size_t windows_ = 0;
    std::thread thread_;
};

}  // namespace simboard
