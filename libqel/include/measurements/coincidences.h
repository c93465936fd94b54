#pragma once
// Coincidences: counts per group of channels, a coincidence being an instant
// at which every channel of the group has had a tag within the window W
// before it (the AND of the channels, each tag held for W steps):
//
//     a tag on channel c of a group, at time t, begins a coincidence when
//     every other channel of the group has a tag in [t - W, t] and c had
//     none in [t - W, t] before it,
//
// W the window in force: window_ps rounded to whole timestamp steps at
// onStart (0 allowed: equal times only). Each coincidence is counted once,
// at the tag that begins it; further tags while every channel stays within
// the window extend it and are not counted again. "Before" is stream order:
// tags at equal times are taken in the order they came. Groups are
// independent: one tag can begin a coincidence in several groups.
//
// Virtual channels: group g is the input Channel::VIRTUAL_BASE + g (edge
// RISING). emit() takes a block of events like onEvents and also appends
// one virtual event per coincidence, at the time of the tag that begins it,
// in time order (ties: in the order of the tags, then by group). In the
// merged stream a virtual event belongs right after that tag. The virtual
// events are not fed back into this measurement.
//
// Losses: coincidences are formed from the tags that came, also across a
// loss; the loss is counted and its span excluded from the measured time. A
// new span (onStart) begins with no tags held.
//
// Merging parts: a part keeps its tags within W of its first event (head)
// and the last tag of each channel at its end (tail); mergeNext replays the
// head after the previous part's tail and corrects the counts, so the merged
// result equals one pass (a tag's outcome depends only on the tags within W
// before it).
//
// Counts grow by one per coincidence and cannot overflow within a
// measurement; a merge that would overflow one throws std::overflow_error.
//
// Threads: the group holds mutex() around the onX calls and emit; the
// getters take it themselves and copy, and mergeNext takes both
// measurements' (call it without holding either).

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

class QEL_EXPORT Coincidences final : public Measurement {
public:
    /// std::invalid_argument for no group, a group of fewer than 2 or more
    /// than 64 channels, two channels of a group that share events, an edge
    /// other than RISING, FALLING or BOTH, more groups than virtual inputs,
    /// or a negative window.
    Coincidences(std::vector<std::vector<Channel>> groups, int64_t window_ps);
    ~Coincidences() override;

    /// std::invalid_argument when the window exceeds 2^62 steps, or when the
    /// step differs from the one of a result not yet cleared.
    void onStart(const Timebase& timebase) override;
    /// std::invalid_argument (the block refused whole) for events out of
    /// time order.
    void onEvents(std::span<const Event> events) override;
    /// onEvents, and appends to `out` the virtual event of each coincidence
    /// (see above). The block is either passed here or to onEvents, not both.
    void emit(std::span<const Event> in, std::vector<Event>& out) override;
    /// Always true: a group hands its virtual channels to the others.
    bool emits() const override { return true; }
    /// 0: a virtual event lies at the time of the tag that begins it, never
    /// before the block handed to emit().
    int64_t emitHoldback() const override { return 0; }
    void onLoss(const LossSpan& span) override;
    void onStop(int64_t end) override;
    /// Counts back to zero; a running span goes on from its last event, as
    /// if it began there (no tags held).
    void onClear() override;
    void mergeNext(const Measurement& next) override;
    std::unique_ptr<Measurement> freshCopy() const override;

    /// The channel of group g's coincidences.
    static Channel virtualChannel(std::size_t group) noexcept;

    struct Result {
        std::vector<uint64_t> counts;  ///< per group
        int64_t window_steps = 0;      ///< in force (-1 before the first start)
        double window_ps = 0;
        SpanAccount span;
    };

    Result getResult() const;
    /// Coincidences per group.
    std::vector<uint64_t> getData() const;
    int64_t windowSteps() const;
    double windowPs() const;

    const std::vector<std::vector<Channel>>& groups() const noexcept;
    int64_t windowRequestedPs() const noexcept;

    /// Measurement::saveState and loadState (stopped only).
    std::string saveState() const override;
    void loadState(std::string_view state) override;

private:
    struct Impl;
    std::unique_ptr<Impl> p;
};

}  // namespace qel_measurements
