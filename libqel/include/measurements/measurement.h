#pragma once
// The base of every measurement on the time-tag stream. A measurement is a
// consumer with its own state: a group (measurementgroup.h) feeds it events
// in time order, after the group's channel delays, and the spans of board
// time where data may be missing, in order with them; it keeps its result
// and hands copies out on any thread.
//
// Lifecycle, driven by the group on its own thread:
//   onStart(timebase)     a measured span begins (after construction, or
//                         again after onStop); the step is timebase.unit_fs
//   onEvents / onLoss     the stream, in order, within the measured span
//   onTime(now)           no event before `now` will come (steps): a time
//                         trace may close its bins without waiting for an
//                         event
//   onStop(end)           the measured span ends at `end` (steps)
//   onClear()             results back to empty (the parameters in force stay)
// A measured span is half-open, [start, end): the group hands on only the
// events inside it. Spans of one measurement accumulate (start, stop,
// start again); only onClear empties the result.
//
// Emitters (virtual channels): a measurement whose emits() is true gets
// emit() in place of onEvents(): it measures `in` as onEvents would and
// appends the events it emits (inputs from Channel::VIRTUAL_BASE up) to
// `out` in time order. The group runs its emitters first, on the delayed and
// re-sorted input events; their events are merged in time order (at equal
// times inputs first, then emitters in the order they were added) into what
// every other measurement of the group sees. An emitted event may lie up to
// emitHoldback() steps before the latest input event handed to emit(); the
// group holds the others' stream back by that much. One earlier than that is
// dropped and counted as a loss of the others.
// The group holds mutex() around each call, and a reader holds it while it
// copies a result, so that a copy never sees half a block.
//
// Times: parameters are given in picoseconds as integers; the measurement
// rounds them to whole timestamp steps at onStart (at least one step) and
// reports what is in force. Differences of event times are taken in signed
// 64-bit steps and never wrap.

#include "measurements/events.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel_measurements {

/// The step of the events a measurement receives and where its measured
/// span starts.
struct Timebase {
    /// Femtoseconds of one timestamp step (976.5625 for the board's own).
    double unit_fs = 976.5625;
    /// The first instant of the measured span, in steps.
    int64_t start = 0;
    /// The instant that bins of board time are aligned to, in steps: the
    /// start of the whole recording's first span when a part of it is
    /// measured, `start` otherwise.
    int64_t origin = 0;

    /// `ps` picoseconds as a whole number of steps, rounded to the nearest
    /// and at least `at_least`. std::invalid_argument naming `what` for a
    /// negative value or one beyond 2^62 steps.
    int64_t steps(int64_t ps, const char* what, int64_t at_least = 1) const {
        if (ps < 0) throw std::invalid_argument(std::string(what) + " must not be negative");
        const double s = std::nearbyint(static_cast<double>(ps) * 1000.0 / unit_fs);
        if (!(s < 4.611686018427387904e18)) throw std::invalid_argument(std::string(what) + " is too large");
        const auto n = static_cast<int64_t>(s);
        return n < at_least ? at_least : n;
    }
    /// `n` steps in picoseconds (exact for the board's step up to 2^45 steps).
    double ps(int64_t n) const { return static_cast<double>(n) * unit_fs / 1000.0; }
};

class Measurement {
public:
    virtual ~Measurement() = default;
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    /// Held by the group around every call below, and by readers of the
    /// result.
    std::mutex& mutex() const { return lock; }

    virtual void onStart(const Timebase& timebase) = 0;
    /// Events in time order (ties in the stream's order); `events` is valid
    /// for the call only.
    virtual void onEvents(std::span<const Event> events) = 0;
    virtual void onLoss(const LossSpan& span) = 0;
    virtual void onStop(int64_t end) = 0;
    virtual void onClear() = 0;
    /// The stream has reached `now` (steps): no event earlier will come in
    /// this span.
    virtual void onTime(int64_t now) { (void)now; }

    /// Whether this measurement emits virtual channels (see above).
    virtual bool emits() const { return false; }
    /// An emitter's onEvents: measures `in` and appends its emitted events
    /// to `out`.
    virtual void emit(std::span<const Event> in, std::vector<Event>& out) {
        (void)out;
        onEvents(in);
    }
    /// How far (steps) an emitted event may lie before the latest event
    /// handed to emit(); valid after onStart.
    virtual int64_t emitHoldback() const { return 0; }

    /// A new measurement of the same kind and parameters with an empty
    /// result, to measure one part of a recording on another thread; nullptr
    /// when the kind cannot be measured in parts.
    virtual std::unique_ptr<Measurement> freshCopy() const { return nullptr; }

    /// Folds the result of the same measurement (same parameters) over the
    /// next consecutive part of a recording into this one, as if both parts
    /// had been measured in one pass. Merging into a measurement that has
    /// measured nothing adopts `next`'s result. Both are stopped; the caller
    /// holds this one's mutex() (when others may read it), and mergeNext
    /// takes next's. std::logic_error when the other is this one, not of
    /// the same kind and parameters, or the kind cannot merge.
    virtual void mergeNext(const Measurement& next) {
        (void)next;
        throw std::logic_error("This measurement cannot merge the results of parts");
    }

    /// The result of a stopped measurement as bytes, to carry a part of a
    /// recording measured in another process back for mergeNext: its
    /// parameters, its result and what it keeps at the part's boundaries. A
    /// versioned little-endian layout with a checksum, the same on every
    /// machine. std::logic_error while running, or for a kind that cannot
    /// be saved.
    virtual std::string saveState() const {
        throw std::logic_error("This measurement cannot save its state");
    }
    /// Replaces the result of this stopped measurement with a saved state
    /// of the same kind and parameters: afterwards it reads and merges as
    /// the one that was saved. std::invalid_argument (nothing changed) for
    /// bytes that are not such a state: another kind, other parameters, a
    /// newer layout, damaged or truncated. std::logic_error while running,
    /// or for a kind that cannot load.
    virtual void loadState(std::string_view state) {
        (void)state;
        throw std::logic_error("This measurement cannot load a state");
    }

protected:
    Measurement() = default;

private:
    mutable std::mutex lock;
};

}  // namespace qel_measurements
