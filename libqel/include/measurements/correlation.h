#pragma once
// Correlation: a histogram of the time differences of all pairs of a tag on
// channel a and a tag on channel b,
//
//     d = t_b - t_a (steps),   n bins of width w centred on zero,
//     edges e_i = (2 i - n) * w / 2 steps, i = 0..n,
//     bin i holds e_i <= d < e_{i+1},
//
// w the bin width in force (binwidth_ps rounded to whole timestamp steps at
// onStart, at least one). Even n: zero is the edge between bins n/2 - 1 and
// n/2, and the range is [-n w / 2, n w / 2). Odd n: bin (n - 1) / 2 is
// centred on zero; when w is odd too the edges fall between steps, so no
// difference lies on one and the range of differences is exactly
// symmetric. In integers: with o = floor(n w / 2), a pair is binned when
// 0 <= d + o < n w, in bin floor((d + o) / w).
//
// a = b (or channels that share events): auto-correlation, every ordered
// pair of two distinct events, so the histogram is symmetric and an event
// never pairs with itself. Ties count whichever of the two came first.
//
// Normalised (getNormalized): g2_i = counts_i * T / (w * N_a * N_b), with T
// the measured time minus the time losses may cover, and N_a, N_b the tags
// on each channel in it; NaN where T, N_a or N_b is zero.
//
// Losses: pairs are counted whenever both tags came, also across a loss;
// the loss is counted and its span taken out of T. A new span (onStart)
// begins with no tags in the window: no pair spans the time between spans.
//
// Cost: each tag is compared with the tags of the other channel within the
// range before it (a window per channel): linear in tags plus pairs.
//
// Merging parts: a part keeps the tags within the range of its first event
// (head) and the window at its end (tail); mergeNext counts the pairs of the
// previous part's tail with the next part's head, so the merged result
// equals one pass.
//
// Counts grow by one per pair and cannot overflow within a measurement; a
// merge that would overflow one throws std::overflow_error.
//
// Threads: the group holds mutex() around the onX calls; the getters take it
// themselves and copy, and mergeNext takes both measurements' (call it
// without holding either).

#include "measurements/events.h"
#include "measurements/measurement.h"
#include "measurements/spanaccount.h"
#include "qel_export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <span>
#include <vector>

namespace qel_measurements {

class QEL_EXPORT Correlation final : public Measurement {
public:
    /// std::invalid_argument for an edge other than RISING, FALLING or BOTH,
    /// a bin width that is not positive, or n_bins 0 or above 2^28.
    Correlation(Channel channel_a, Channel channel_b, int64_t binwidth_ps, std::size_t n_bins);
    ~Correlation() override;

    /// std::invalid_argument when binwidth_ps * n_bins exceeds 2^62 steps, or
    /// when the step differs from the one of a result not yet cleared.
    void onStart(const Timebase& timebase) override;
    /// std::invalid_argument (the block refused whole) for events out of
    /// time order.
    void onEvents(std::span<const Event> events) override;
    void onLoss(const LossSpan& span) override;
    void onStop(int64_t end) override;
    /// Counts back to zero; a running span goes on from its last event, as
    /// if it began there (the window starts empty).
    void onClear() override;
    void mergeNext(const Measurement& next) override;
    std::unique_ptr<Measurement> freshCopy() const override;

    struct Result {
        std::vector<uint64_t> counts;  ///< n_bins
        int64_t binwidth_steps = 0;    ///< in force (0 before the first start)
        double binwidth_ps = 0;
        uint64_t n_a = 0;  ///< tags on channel a
        uint64_t n_b = 0;  ///< tags on channel b
        SpanAccount span;
    };

    Result getResult() const;
    /// Counts per bin.
    std::vector<uint64_t> getData() const;
    /// g2 per bin (dimensionless), see above.
    std::vector<double> getNormalized() const;
    /// n_bins + 1 edges in picoseconds, exact ((2 i - n) * width * step / 2);
    /// empty before the first start.
    std::vector<double> getBinEdges() const;
    int64_t binwidthSteps() const;
    double binwidthPs() const;

    Channel channelA() const noexcept;
    Channel channelB() const noexcept;
    int64_t binwidthRequestedPs() const noexcept;
    std::size_t nBins() const noexcept;

    /// Measurement::saveState and loadState (stopped only).
    std::string saveState() const override;
    void loadState(std::string_view state) override;

private:
    struct Impl;
    std::unique_ptr<Impl> p;
};

}  // namespace qel_measurements
