#pragma once
// What the pair measurements (start-stop, correlation, coincidences) share:
// checking their channels, telling in one look-up which roles an event's key
// plays, binning a non-negative difference without a division, and the
// account of the measured span (its length, its losses, the time order of
// its events).

#include "measurements/events.h"
#include "measurements/losstally.h"
#include "measurements/measurement.h"
#include "measurements/spanaccount.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel_measurements::pairs {

/// A step that is a positive, finite number of femtoseconds.
inline void checkTimebase(const Timebase& tb) {
    if (!(tb.unit_fs > 0) || !std::isfinite(tb.unit_fs))
        throw std::invalid_argument("The timestamp step must be a positive number of femtoseconds");
}

inline void checkChannel(const Channel& c, const char* what) {
    if (c.edge != QelChannel::RISING && c.edge != QelChannel::FALLING && c.edge != QelChannel::BOTH)
        throw std::invalid_argument(std::string(what) + ": the edge must be RISING, FALLING or BOTH");
}

/// Whether an event can be on both channels.
inline bool overlap(const Channel& a, const Channel& b) {
    return a.input == b.input && (a.edge == b.edge || a.edge == QelChannel::BOTH || b.edge == QelChannel::BOTH);
}

/// Role bits per event key: one table look-up per event instead of a
/// comparison per channel. The table covers every key of the board's inputs
/// (and of the virtual channels asked for), and a key beyond it reads the
/// last entry, always 0: the look-up has no branch, which a stream of mixed
/// channels would mispredict at every other event.
class KeyRoles {
public:
    KeyRoles() : roles(4 * Channel::VIRTUAL_BASE + 1, 0) {}
    void add(const Channel& c, uint8_t bit) {
        for (uint32_t edge = 0; edge < 4; ++edge) {
            const Event probe{0, Event::makeKey(c.input, static_cast<uint8_t>(edge))};
            if (!matches(c, probe)) continue;
            if (probe.key + 1 >= roles.size()) roles.resize(probe.key + 2, 0);
            roles[probe.key] |= bit;
        }
    }
    uint8_t operator()(uint32_t key) const noexcept {
        const std::size_t last = roles.size() - 1;
        return roles[key < last ? key : last];
    }

private:
    std::vector<uint8_t> roles;
};

/// floor(x / w) for 0 <= x < limit, without a division: a shift when w is a
/// power of two, otherwise the high half of x * m shifted, with
/// m = ceil(2^k / w) and 2^k >= limit * w. Exact: with m * w = 2^k + e,
/// 0 <= e < w, x * m / 2^k = x / w + x * e / (w * 2^k), and x * e < 2^k keeps
/// the excess below the distance to the next multiple of w.
class BinMapper {
public:
    BinMapper() = default;
    /// w >= 1, limit >= 1, w and limit at most 2^62.
    BinMapper(uint64_t w, uint64_t limit) {
        if ((w & (w - 1)) == 0) {
            pow2 = true;
            shift = static_cast<unsigned>(__builtin_ctzll(w));
            return;
        }
        pow2 = false;
        const unsigned __int128 need = static_cast<unsigned __int128>(limit) * w;
        unsigned k = 64;
        while ((static_cast<unsigned __int128>(1) << k) < need) ++k;
        const unsigned __int128 two_k = static_cast<unsigned __int128>(1) << k;
        m = static_cast<uint64_t>((two_k - 1) / w + 1);
        shift = k - 64;
    }
    uint64_t operator()(uint64_t x) const noexcept { return pow2 ? byShift(x) : byReciprocal(x); }
    bool isShift() const noexcept { return pow2; }
    /// The two ways, for loops that pick one outside.
    uint64_t byShift(uint64_t x) const noexcept { return x >> shift; }
    uint64_t byReciprocal(uint64_t x) const noexcept {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64) >> shift;
    }

private:
    bool pow2 = true;
    unsigned shift = 0;
    uint64_t m = 0;
};

/// a + b, or std::overflow_error: a count never wraps silently.
inline uint64_t addCount(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("A count of the merged result would overflow");
    return r;
}

inline void addCounts(std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = addCount(into[i], from[i]);
}

/// x + y clamped to the int64 range (a bound in time never wraps).
inline int64_t addClamped(int64_t x, int64_t y) noexcept {
    int64_t r;
    if (__builtin_add_overflow(x, y, &r)) return y > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/// t1 - t0 for t0 <= t1: exact in uint64 even when it exceeds int64.
inline uint64_t after(int64_t t1, int64_t t0) noexcept {
    return static_cast<uint64_t>(t1) - static_cast<uint64_t>(t0);
}

/// The parameters a bin width of `binwidth_ps` and `n_bins` bins take in a
/// given step.
struct Binning {
    int64_t width = 0;  // steps
    uint64_t span = 0;  // width * n_bins
    BinMapper map;

    static Binning make(const Timebase& tb, int64_t binwidth_ps, std::size_t n_bins) {
        checkTimebase(tb);
        Binning b;
        b.width = tb.steps(binwidth_ps, "binwidth_ps", 1);
        const unsigned __int128 s = static_cast<unsigned __int128>(b.width) * n_bins;
        if (s > (static_cast<unsigned __int128>(1) << 62))
            throw std::invalid_argument("binwidth_ps * n_bins is too large (more than 2^62 timestamp steps)");
        b.span = static_cast<uint64_t>(s);
        b.map = BinMapper(static_cast<uint64_t>(b.width), b.span);
        return b;
    }
};

inline void checkBins(int64_t binwidth_ps, std::size_t n_bins) {
    if (binwidth_ps <= 0) throw std::invalid_argument("binwidth_ps must be positive");
    if (n_bins == 0) throw std::invalid_argument("n_bins must be positive");
    if (n_bins > (std::size_t{1} << 28)) throw std::invalid_argument("n_bins must be at most 2^28");
}

/// The measured spans since the last clear: their length, their losses, the
/// time order of their events, the step in force and the first and last
/// event (what merging parts checks and bounds its boundary state by).
class SpanClock {
public:
    bool running() const noexcept { return run; }
    /// Spans begun since the last clear.
    unsigned spans() const noexcept { return n_spans; }
    double unit() const noexcept { return unit_fs; }
    bool hasEvents() const noexcept { return has_events; }
    int64_t firstEvent() const noexcept { return first; }
    int64_t lastEvent() const noexcept { return last; }

    /// Whether the step in force must be (re)computed: nothing measured
    /// since the last clear. A different step later would mix two scales
    /// in one result.
    bool start(const Timebase& tb) {
        if (run) throw std::logic_error("The measurement is already running");
        checkTimebase(tb);
        const bool fresh = n_spans == 0;
        if (!fresh && tb.unit_fs != unit_fs)
            throw std::invalid_argument("The timestamp step differs from the one of the result so far; clear first");
        unit_fs = tb.unit_fs;
        run = true;
        span_start = tb.start;
        if (n_spans < UINT32_MAX) ++n_spans;
        tally.reset(tb.start);
        span_has_time = false;
        return fresh;
    }

    /// Refuses (std::invalid_argument, nothing taken) events out of time
    /// order, and records the first and last.
    void take(std::span<const Event> events) {
        if (!run) throw std::logic_error("Events outside a measured span (not started)");
        if (events.empty()) return;
        int64_t prev = span_has_time ? last : events.front().time;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].time < prev)
                throw std::invalid_argument("Events out of time order: event " + std::to_string(i) + " of the block at " +
                                            std::to_string(events[i].time) + " after one at " + std::to_string(prev));
            prev = events[i].time;
        }
        if (!has_events) first = events.front().time;
        has_events = true;
        span_has_time = true;
        last = prev;
    }

    void loss(const LossSpan& s) {
        if (!run) throw std::logic_error("A loss outside a measured span (not started)");
        tally.add(s);
    }

    void stop(int64_t end) {
        if (!run) throw std::logic_error("The measurement is not running");
        if (end < span_start) throw std::invalid_argument("The end of the measured span lies before its start");
        if (span_has_time && end < last)
            throw std::invalid_argument("The end of the measured span lies before its last event");
        const uint64_t closed = addSteps(closed_steps, after(end, span_start));
        tally.finish(end);
        closed_steps = closed;
        total.mergeNext(tally);
        run = false;
    }

    /// Results back to empty; a running span goes on from its last event.
    void clear() {
        closed_steps = 0;
        total = LossTally{};
        has_events = false;
        if (run) {
            if (span_has_time) span_start = std::max(span_start, last);
            tally.reset(span_start);
            n_spans = 1;
        } else {
            n_spans = 0;
        }
    }

    /// The part after this one, measured on its own.
    void mergeNext(const SpanClock& next) {
        closed_steps = addSteps(closed_steps, next.closed_steps);
        total.mergeNext(next.total);
        if (next.has_events) {
            if (!has_events) first = next.first;
            last = next.last;
            has_events = true;
        }
        n_spans = n_spans + next.n_spans < n_spans ? UINT32_MAX : n_spans + next.n_spans;
    }

    SpanAccount account() const {
        SpanAccount a;
        a.unit_fs = unit_fs;
        a.measured_steps = closed_steps;
        a.lost_steps = total.lostSteps();
        a.losses = total.count();
        a.incomplete = total.incomplete();
        if (run) {
            const int64_t upto = span_has_time ? std::max(last, span_start) : span_start;
            a.measured_steps = addSteps(a.measured_steps, after(upto, span_start));
            a.lost_steps += tally.lostSteps();
            a.losses += tally.count();
            a.incomplete = a.incomplete || tally.incomplete();
        }
        return a;
    }

    /// The clock as fields of a saved state (Measurement::saveState); only
    /// a stopped clock is saved.
    template <class W>
    void saveTo(W& w) const {
        w.u32(n_spans);
        w.f64(unit_fs);
        w.i64(span_start);
        w.u64(closed_steps);
        tally.saveTo(w);
        total.saveTo(w);
        w.flag(has_events);
        w.flag(span_has_time);
        w.i64(first);
        w.i64(last);
    }
    template <class R>
    void loadFrom(R& r) {
        SpanClock c;
        c.n_spans = r.u32();
        c.unit_fs = r.f64();
        r.check(c.n_spans == 0 ? c.unit_fs >= 0 : (c.unit_fs > 0 && std::isfinite(c.unit_fs)),
                "the timestamp step is not a positive number");
        c.span_start = r.i64();
        c.closed_steps = r.u64();
        c.tally.loadFrom(r);
        c.total.loadFrom(r);
        c.has_events = r.flag();
        c.span_has_time = r.flag();
        c.first = r.i64();
        c.last = r.i64();
        r.check(!c.has_events || c.first <= c.last, "the first event lies after the last");
        *this = c;
    }

private:
    static uint64_t addSteps(uint64_t a, uint64_t b) {
        uint64_t r;
        if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("The measured time exceeds 2^64 timestamp steps");
        return r;
    }

    bool run = false;
    unsigned n_spans = 0;
    double unit_fs = 0;
    int64_t span_start = 0;
    uint64_t closed_steps = 0;
    LossTally tally;
    LossTally total;
    bool has_events = false;
    bool span_has_time = false;
    int64_t first = 0;
    int64_t last = 0;
};

/// The common checks of mergeNext: no self merge, neither running, the same
/// step, the parts in time order. Returns false when `next` has nothing to
/// add (never started).
inline bool checkMerge(const SpanClock& self, const SpanClock& next) {
    if (self.running() || next.running()) throw std::logic_error("Only stopped measurements can merge");
    if (next.spans() == 0) return false;
    if (self.spans() != 0 && self.unit() != next.unit())
        throw std::logic_error("The parts were measured with different timestamp steps");
    if (self.hasEvents() && next.hasEvents() && next.firstEvent() < self.lastEvent())
        throw std::logic_error("The parts are not consecutive: the next part begins before this one ends");
    return true;
}

}  // namespace qel_measurements::pairs
