#pragma once
// Start-stop histogram (common start): each stop is binned by its time after
// the most recent start,
//
//     d = t_stop - t_start (steps),   bin i = floor(d / w)   for 0 <= d < n * w,
//
// w the bin width in force: binwidth_ps rounded to whole timestamp steps at
// onStart (at least one). Bin i covers [i * w, (i + 1) * w) steps; the n + 1
// edges are given in picoseconds (getBinEdges).
//
// Not binned, and counted: a stop with no start known to be the most recent
// (before the first start of a span, or after a loss until the next start)
// and a stop at d >= n * w.
//
// Order: events are taken in stream order. A stop at the same time as a start
// is binned against the start before it in the stream (d = 0 when the start
// came first). An event on both channels is first a stop (against the start
// before it), then the new start; it never pairs with itself.
//
// Losses: after a loss the most recent start may be missing, so stops are not
// binned until the next start; the loss is counted and its span excluded from
// the measured time. A new span (onStart) likewise forgets the start.
//
// Merging parts: a part keeps the stops before its first start or loss that
// lie within n * w of its first event (the only ones the previous part's last
// start can bin), how many more there were, and whether its last start is
// still the most recent at its end. mergeNext bins those stops against the
// previous part's last start, so the merged result equals one pass.
//
// Counts are uint64 and grow by one per stop: they cannot overflow within a
// measurement (2^64 stops); a merge that would overflow one throws
// std::overflow_error.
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

class QEL_EXPORT StartStop final : public Measurement {
public:
    /// std::invalid_argument for an edge other than RISING, FALLING or BOTH,
    /// a bin width that is not positive, or n_bins 0 or above 2^28.
    StartStop(Channel start_channel, Channel stop_channel, int64_t binwidth_ps, std::size_t n_bins);
    ~StartStop() override;

    /// std::invalid_argument when binwidth_ps * n_bins exceeds 2^62 steps, or
    /// when the step differs from the one of a result not yet cleared.
    void onStart(const Timebase& timebase) override;
    /// std::invalid_argument (the block refused whole) for events out of
    /// time order.
    void onEvents(std::span<const Event> events) override;
    void onLoss(const LossSpan& span) override;
    void onStop(int64_t end) override;
    /// Counts back to zero; a running span goes on from its last event, as
    /// if it began there (the most recent start is forgotten).
    void onClear() override;
    void mergeNext(const Measurement& next) override;
    std::unique_ptr<Measurement> freshCopy() const override;

    struct Result {
        std::vector<uint64_t> counts;  ///< n_bins
        int64_t binwidth_steps = 0;    ///< in force (0 before the first start)
        double binwidth_ps = 0;
        uint64_t starts = 0;
        uint64_t stops = 0;               ///< all stops, binned or not
        uint64_t stops_without_start = 0;  ///< no start known to be the most recent
        uint64_t stops_out_of_range = 0;   ///< d >= n_bins * width
        SpanAccount span;
    };

    Result getResult() const;
    /// Counts per bin.
    std::vector<uint64_t> getData() const;
    /// n_bins + 1 edges in picoseconds, exact (i * width * step); empty
    /// before the first start.
    std::vector<double> getBinEdges() const;
    int64_t binwidthSteps() const;
    double binwidthPs() const;

    Channel startChannel() const noexcept;
    Channel stopChannel() const noexcept;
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
