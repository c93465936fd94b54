// The group's one code path: records of every source become delayed events,
// are re-sorted behind a watermark, and are handed on in time order with the
// losses placed between them. Decisions (too late, end of a timed span) are
// taken per record against the records before it, never per chunk, so that
// any cut of the same records gives the identical result.

#include "measurements/measurementgroup.h"

#include "modules/ttmfilereader.h"
#include "qellogging.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <deque>
#include <type_traits>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qel_measurements {

namespace {

// Marks a buffered item as the place of a loss instead of an event. The span itself waits in the
// stage's `losses`, so walk must take one entry from there for each marker it meets.
constexpr uint32_t LOSS_KEY = 0xFFFFFFFFu;
constexpr std::size_t KEYS = 1024;  // 256 inputs, 4 edge codes
// Timestamps stay below 2^62, half of the positive int64 range, which leaves headroom for the
// delays and tolerances added to them.
constexpr int64_t MAX_TIMESTAMP = int64_t(1) << 62;
constexpr int64_t MAX_DELAY_PS = int64_t(1) << 50;
// Stands for a span without a fixed end, and as a watermark for the final flush.
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();
constexpr std::size_t BLOCK = 8192;

void checkUnit(double unit_fs) {
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too.
    if (!(unit_fs > 0) || !(unit_fs <= 1e15))
        throw std::invalid_argument("unit_fs must be a positive number of femtoseconds (at most 1e15)");
}

// Events of a re-sort stage. Unlike a vector, growing leaves the new
// events unwritten: the record loop writes every one of them at once.
class EventBuffer {
public:
    EventBuffer() = default;
    // The buffer owns its raw memory, so a copy would free it twice.
    EventBuffer(const EventBuffer&) = delete;
    EventBuffer& operator=(const EventBuffer&) = delete;
    ~EventBuffer() {
        if (p) std::allocator<Event>().deallocate(p, cap);
    }
    std::size_t size() const noexcept { return n; }
    bool empty() const noexcept { return n == 0; }
    Event* data() noexcept { return p; }
    Event* begin() noexcept { return p; }
    Event* end() noexcept { return p + n; }
    Event& back() noexcept { return p[n - 1]; }
    Event& operator[](std::size_t i) noexcept { return p[i]; }
    // Keeps the capacity, so that the next span fills the same memory without allocating again.
    void clear() noexcept { n = 0; }
    void push_back(const Event& e) {
        if (n == cap) reserve(n + 1);
        p[n++] = e;
    }
    /// Grows with unwritten events, or shrinks.
    void resize(std::size_t m) {
        if (m > cap) reserve(m);
        n = m;
    }
    /// Removes the first events, [begin(), last); `first` is begin().
    void erase([[maybe_unused]] Event* first, Event* last) noexcept {
        const std::size_t k = static_cast<std::size_t>(last - p);
        if (k == 0) return;
        // The ranges may overlap, hence memmove. The order of the items left is kept, so a sorted
        // stage stays sorted.
        if (k < n) std::memmove(p, p + k, (n - k) * sizeof(Event));
        n -= k;
    }

private:
    void reserve(std::size_t want) {
        // At least doubles, and starts at 1024 events: a request for 1025 with a capacity of 1024
        // gives 2048. The new memory is allocated before the old is freed, so a failed allocation
        // leaves the buffer as it was.
        const std::size_t c = std::max({want, cap * 2, std::size_t(1024)});
        Event* q = std::allocator<Event>().allocate(c);
        if (n) std::memcpy(q, p, n * sizeof(Event));
        if (p) std::allocator<Event>().deallocate(p, cap);
        p = q;
        cap = c;
    }
    Event* p = nullptr;
    std::size_t n = 0, cap = 0;
};
// The buffer moves events with memcpy and memmove and frees them without running destructors,
// which is valid only for such a type.
static_assert(std::is_trivially_copyable_v<Event> && std::is_trivially_destructible_v<Event>);

// A loss on its way through a re-sort stage: `span` for the measurements;
// `needs_to` while the first record after it has not arrived.
struct PendingLoss {
    LossSpan span;
    bool needs_to = false;
};

// One re-sort stage: events and loss markers (key LOSS_KEY, their spans in
// `losses` in the same order) sorted stably by time and released below a
// watermark.
struct Stage {
    EventBuffer buf;
    std::deque<PendingLoss> losses;
    // Tells below() whether it has to sort. It may be false for a stage that happens to be in
    // order, but must never be true for one that is not.
    bool sorted = true;
    // The watermark of the last release. An item placed below it would come out after later ones,
    // so new loss markers are raised to it.
    int64_t released = std::numeric_limits<int64_t>::min();

    void append(const Event& e) {
        // Comparing with the last item is enough to notice disorder. Equal times do not count as
        // disorder, since the stable sort would leave them in this order anyway.
        if (!buf.empty() && e.time < buf.back().time) sorted = false;
        buf.push_back(e);
    }
    // How many buffered items lie below `w`, after sorting.
    std::size_t below(int64_t w) {
        if (!sorted) {
            std::stable_sort(buf.begin(), buf.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
            sorted = true;
        }
        return static_cast<std::size_t>(
            std::lower_bound(buf.begin(), buf.end(), w, [](const Event& e, int64_t t) { return e.time < t; }) -
            buf.begin());
    }
    void clear() {
        buf.clear();
        losses.clear();
        sorted = true;
        released = std::numeric_limits<int64_t>::min();
    }
};

// ARMED waits for the first record, whose arrival starts the measurements; FINISHED follows a
// timed span. In STOPPED and FINISHED records are only counted.
enum class State : uint8_t { STOPPED, ARMED, RUNNING, FINISHED };
// Tells process() what to do with a chunk in another unit: FED throws to the caller, the others
// record the chunk as a loss.
enum class Mode : uint8_t { FED, LIVE, FILE };

}  // namespace

// Holds the pipeline and the queue in front of it. Three locks split the work: `proc` guards
// configuration and pipeline, `qm` the queue, `wm` the flags of a wait. `wm` and a measurement's
// mutex may be taken while `proc` is held; `qm` is always released before `proc` is taken, so that
// a producer never waits for a measurement.
struct MeasurementGroup::Impl {
    // ---- configuration: changed only while stopped, under `proc`
    std::vector<Measurement*> ms;
    // Indexed by Event::makeKey(input, edge), like dsteps, which holds the same delays in
    // timestamp steps.
    std::vector<int64_t> delay_ps = std::vector<int64_t>(KEYS, 0);
    int64_t tolerance_ps = DEFAULT_REORDER_TOLERANCE_PS;

    // ---- the pipeline, under `proc`
    mutable std::mutex proc;
    State state = State::STOPPED;
    bool timed = false;
    int64_t duration_ps = 0;
    // Parts of a recording: the span's bounds and the bins' origin.
    bool fixed = false;
    int64_t fixed_start = 0, fixed_end = 0, fixed_origin = 0;
    // Used up by the next begin(), which then reports a loss of no width at the start of the span.
    bool mark_incomplete = false;

    double unit = 0;
    std::vector<int64_t> dsteps = std::vector<int64_t>(KEYS, 0);
    // d_min is at most 0 and d_max at least 0, as prepare() starts both at 0. hold2 is how far
    // stage 2 lags behind stage 1, the largest hold-back of the emitters.
    int64_t d_min = 0, d_max = 0, tol = 0, hold2 = 0;
    int64_t span_start = 0, span_end = NEVER;
    bool have_r = false;
    int64_t r = 0;         // largest timestamp of the acquisition so far
    bool have_last = false;
    int64_t last_raw = 0;  // timestamp of the record received last
    uint64_t acq_records = 0;
    // Keeps the markers of stage 1 from going back in time; otherwise sorting could pair a marker
    // with the span of another loss.
    int64_t last_loss_key = std::numeric_limits<int64_t>::min();
    // The pointers lead into s1.losses. They stay valid because a std::deque keeps references to
    // its other elements on push_back and pop_front; another container could break this.
    std::vector<PendingLoss*> awaiting_to;  // losses of stage 1 whose first record after has not come
    Stage s1, s2;
    std::vector<Measurement*> emitters, others;
    // Scratch space for emit(), kept as a member so its memory is used again.
    std::vector<Event> emitted;

    // ---- live queue
    struct Cmd {
        enum Kind : uint8_t { CHUNK, END, CONTROL } kind = CHUNK;
        std::shared_ptr<const std::vector<ttm_measurement>> records;
        std::vector<ttm_loss> losses;
        double unit_fs = 0;
        uint64_t skipped = 0;  // records dropped at the queue before this command
        // Set apart from `skipped`, since a dropped chunk without records still has to leave a
        // loss.
        bool drop_before = false;
        ttm_end_reason reason = ttm_end_reason::END_OF_STREAM;
        std::function<void()> fn;
        // Number of the command in the queue; control() waits until done_seq has reached the
        // number of its own.
        uint64_t seq = 0;
    };
    std::mutex qm;
    std::condition_variable qcv, donecv;
    std::deque<Cmd> q;
    std::size_t q_records = 0;
    std::size_t max_chunks, max_records;
    bool closing = false;
    bool worker_started = false;
    bool worker_done = false;
    std::thread worker;
    uint64_t next_seq = 0, done_seq = 0;
    // Gathers what push() had to refuse. The next command that is accepted carries it along, so
    // the loss appears at its place in the stream.
    uint64_t pending_skip = 0;
    bool pending_drop = false;
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> file_cancel{false};

    void checkCancel() {
        // The exchange clears the request, so one cancel stops one file at most.
        if (file_cancel.exchange(false, std::memory_order_relaxed))
            throw std::runtime_error("Measuring the file was cancelled");
    }

    // ---- waiting
    std::mutex wm;
    std::condition_variable wcv;
    // start resets `finished`, `source_ended` and `interrupted`. `interrupted` is also used up by
    // the wait that reports it, and `closed` stays set for good.
    bool finished = false, source_ended = false, closed = false, interrupted = false;

    Impl(std::size_t chunks, std::size_t records) : max_chunks(std::max<std::size_t>(chunks, 1)),
                                                    max_records(std::max<std::size_t>(records, 1)) {}

    // ------------------------------------------------------------ helpers
    // Below it, no record of the acquisition can still be placed: the
    // largest timestamp so far, less the tolerance, plus the smallest delay.
    int64_t checkWatermark() const noexcept {
        return have_r ? r - tol + d_min : std::numeric_limits<int64_t>::min();
    }

    // The flag changes under the lock, so that a wait cannot miss it between testing its condition
    // and going to sleep.
    void signal(bool& flag) {
        {
            std::lock_guard l(wm);
            flag = true;
        }
        wcv.notify_all();
    }

    // Locks one measurement at a time and only around its call, so readers of the others are not
    // held up.
    template <class F>
    void forAll(const std::vector<Measurement*>& list, F&& f) {
        for (Measurement* m : list) {
            std::lock_guard l(m->mutex());
            f(*m);
        }
    }

    // Delays in steps and the hold-backs, for the unit of a new span.
    void prepare(double unit_fs) {
        unit = unit_fs;
        const Timebase tb{unit_fs, 0};
        d_min = 0;
        d_max = 0;
        for (std::size_t k = 0; k < KEYS; ++k) {
            const int64_t ps = delay_ps[k];
            // The magnitude is converted and the sign put back afterwards, so that delays of +x
            // and -x come out as the same number of steps.
            const int64_t st = tb.steps(ps < 0 ? -ps : ps, "A delay", 0);
            dsteps[k] = ps < 0 ? -st : st;
            d_min = std::min(d_min, dsteps[k]);
            d_max = std::max(d_max, dsteps[k]);
        }
        tol = tb.steps(tolerance_ps, "The reorder tolerance", 0);
        emitters.clear();
        others.clear();
        for (Measurement* m : ms) (m->emits() ? emitters : others).push_back(m);
        // With no one to take their virtual channels, emitters measure like
        // any other, without the second stage.
        if (others.empty()) others.swap(emitters);
    }

    // A new span: what the span before held back is gone (the records of
    // the acquisition so far still place its losses).
    void resetStream() {
        have_r = false;
        have_last = false;
        last_loss_key = std::numeric_limits<int64_t>::min();
        s2_last_key = std::numeric_limits<int64_t>::min();
        awaiting_to.clear();
        s1.clear();
        s2.clear();
    }

    // The first record of a span has come: the measurements start.
    void begin(int64_t raw) {
        span_start = fixed ? fixed_start : raw;
        const int64_t origin = fixed ? fixed_origin : span_start;
        span_end = NEVER;
        if (fixed) span_end = fixed_end;
        if (timed) {
            const int64_t d = Timebase{unit, 0}.steps(duration_ps, "The duration");
            span_end = std::min(span_end, span_start + d);
        }
        state = State::RUNNING;
        {
            // A new acquisition: the end of the one before is no news to a
            // wait from now on.
            std::lock_guard l(wm);
            source_ended = false;
        }
        const Timebase tb{unit, span_start, origin};
        forAll(ms, [&](Measurement& m) { m.onStart(tb); });
        // Asked only after onStart has given the emitters their timebase.
        for (Measurement* m : emitters) hold2 = std::max(hold2, m->emitHoldback());
        if (mark_incomplete) {
            mark_incomplete = false;
            forAll(ms, [&](Measurement& m) { m.onLoss(LossSpan{span_start, span_start, false, false}); });
        }
    }

    // A loss enters stage 1 at its place in the stream.
    void placeLoss(const ttm_loss& l) {
        PendingLoss p;
        const bool from_known = l.has_from || have_last;
        const int64_t from_raw = l.has_from ? static_cast<int64_t>(std::min<uint64_t>(l.from, MAX_TIMESTAMP)) : last_raw;
        p.span.open_from = !from_known;
        p.span.from = from_known ? from_raw + d_min : 0;
        if (l.has_to) {
            p.span.to = static_cast<int64_t>(std::min<uint64_t>(l.to, MAX_TIMESTAMP)) + d_max;
        } else {
            // The record loop fills in the end when the next valid record comes; finishSpan()
            // leaves it open if none does.
            p.needs_to = true;
        }
        if (!p.span.open_from && p.span.to < p.span.from && !p.needs_to) p.span.to = p.span.from;
        int64_t key = p.span.open_from ? std::numeric_limits<int64_t>::min() : p.span.from;
        // A release takes only times strictly below the watermark. A marker at or above it
        // therefore stays until another record raises the watermark, and that record first
        // supplies a missing `to`.
        if (have_r) key = std::max(key, checkWatermark());
        key = std::max(key, std::max(last_loss_key, s1.released));
        // No record, no start and no earlier marker: the loss goes to the very start of the span.
        if (key == std::numeric_limits<int64_t>::min()) key = span_start;
        last_loss_key = key;
        s1.losses.push_back(p);
        // The address has to be that of the element in the deque, not of the local copy.
        if (p.needs_to) awaiting_to.push_back(&s1.losses.back());
        s1.append(Event{key, LOSS_KEY});
    }

    // A record that cannot be placed: a loss of no width at its own time.
    void droppedRecord(int64_t t) {
        PendingLoss p;
        // The marker goes where stage 1 can still take it, while the span keeps the record's time:
        // t = 900 under a watermark of 930 gives a marker at 930 for a loss at 900.
        const int64_t key = std::max({t, checkWatermark(), last_loss_key, s1.released});
        p.span.from = std::min(t, key);
        p.span.to = p.span.from;
        last_loss_key = key;
        s1.losses.push_back(p);
        s1.append(Event{key, LOSS_KEY});
    }

    // ------------------------------------------------------------ release
    // Hands the first `n` items of a stage on: loss markers become onLoss,
    // events inside the span onEvents.
    template <class EventsFn, class LossFn>
    void walk(Stage& st, std::size_t n, EventsFn&& onEv, LossFn&& onLo) {
        std::size_t i = 0;
        while (i < n) {
            std::size_t j = i;
            if (st.losses.empty())
                j = n;  // no loss marker in the stage
            else
                while (j < n && st.buf[j].key != LOSS_KEY) ++j;
            if (j > i) {
                // The run is sorted, so events outside [span_start, span_end) can only sit at its
                // two ends.
                std::size_t a = i, b = j;
                while (a < b && st.buf[a].time < span_start) ++a;
                while (b > a && st.buf[b - 1].time >= span_end) --b;
                if (b > a) onEv(std::span<const Event>(st.buf.data() + a, b - a));
            }
            if (j < n) {
                PendingLoss p = st.losses.front();
                st.losses.pop_front();
                // The callback gets a copy that is already settled: a loss whose end never came is
                // open there.
                if (p.needs_to) p.span.open_to = true;
                if (inSpan(p.span)) onLo(p, st.buf[j].time);
                ++j;
            }
            i = j;
        }
    }

    // Whether a loss touches the span: a zero-width one when its instant
    // lies in it, another when it overlaps it.
    bool inSpan(const LossSpan& l) const noexcept {
        // For a span [100, 200) a loss from 50 to 100 does not touch it, one of no width at 100
        // does, and one of no width at 200 does not. Open ends count as reaching the bounds of the
        // span.
        const int64_t from = l.open_from ? span_start : l.from;
        const int64_t to = l.open_to ? span_end : l.to;
        if (from >= span_end) return false;
        return to > span_start || (from == to && from >= span_start);
    }

    void deliverOthers(std::span<const Event> ev) {
        forAll(others, [&](Measurement& m) { m.onEvents(ev); });
    }
    void deliverLossOthers(const PendingLoss& p) {
        forAll(others, [&](Measurement& m) { m.onLoss(p.span); });
    }

    // Releases stage 1 below `w` (and stage 2 below w - hold2).
    void release(int64_t w, bool flush) {
        const std::size_t n = flush ? s1.buf.size() : s1.below(w);
        // Called for its sorting only; the count is the whole buffer already.
        if (flush) s1.below(NEVER);
        if (n == 0 && !flush) {
            if (w > s1.released) s1.released = w;
            timeTo(w, flush);
            return;
        }
        // A loss still awaiting its first record after it is not released.
        if (emitters.empty()) {
            walk(s1, n, [&](std::span<const Event> ev) { deliverOthers(ev); },
                 [&](const PendingLoss& p, int64_t) { deliverLossOthers(p); });
        } else {
            walk(s1, n,
                 [&](std::span<const Event> ev) {
                     // The emitters are given the run itself and not stage 2, so no emitter sees
                     // the virtual events of another.
                     for (const Event& e : ev) s2.append(e);
                     for (Measurement* m : emitters) {
                         emitted.clear();
                         {
                             std::lock_guard l(m->mutex());
                             m->emit(ev, emitted);
                         }
                         // Taken after the run is copied and before the emitted events follow:
                         // everything from here on is the tail that mergeTail() puts in order.
                         const std::size_t k = s2.buf.size();
                         const bool was_sorted = s2.sorted;
                         for (const Event& e : emitted) {
                             if (e.time < span_start) continue;  // outside the span
                             // Stage 2 has already handed this time on. Placing the event now
                             // would break the order, so it is reported as a loss instead.
                             if (e.time < s2.released) {
                                 s2Dropped(e.time);
                             } else {
                                 s2.append(e);
                             }
                         }
                         mergeTail(k, was_sorted);
                     }
                 },
                 [&](const PendingLoss& p, int64_t at) {
                     // Emitters learn of the loss at once, at their place in stage 1. For the
                     // others it queues in stage 2, so that it arrives between the same events
                     // there.
                     forAll(emitters, [&](Measurement& m) { m.onLoss(p.span); });
                     s2.losses.push_back(p);
                     s2.losses.back().needs_to = false;
                     s2Marker(at);
                 });
            // Stage 2 waits longer by hold2, leaving room for emitted events that lie behind the
            // watermark: with w = 930 and hold2 = 100 it releases below 830.
            const std::size_t n2 = flush ? s2.buf.size() : s2.below(w - hold2);
            if (flush) s2.below(NEVER);
            walk(s2, n2, [&](std::span<const Event> ev) { deliverOthers(ev); },
                 [&](const PendingLoss& p, int64_t) { deliverLossOthers(p); });
            s2.buf.erase(s2.buf.begin(), s2.buf.begin() + static_cast<std::ptrdiff_t>(n2));
            // A flush passes NEVER as `w`, and taking that over would push any later marker to the
            // end of time.
            if (!flush && w - hold2 > s2.released) s2.released = w - hold2;
        }
        // Only now, as the callbacks above read the events in place.
        s1.buf.erase(s1.buf.begin(), s1.buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (!flush && w > s1.released) s1.released = w;
        timeTo(w, flush);
    }

    void s2Append(const Event& e) { s2.append(e); }
    // The emitted events appended from `k` on, merged into the sorted events
    // before them: what a stable sort of the stage gives (at equal times the
    // earlier ones first), without sorting the whole stage.
    void mergeTail(std::size_t k, bool was_sorted) {
        Event* const b = s2.buf.begin();
        Event* const e = s2.buf.end();
        const auto by_time = [](const Event& x, const Event& y) { return x.time < y.time; };
        // When a shortcut is impossible, the `sorted` flag stays as append() left it and below()
        // sorts the stage later.
        if (!was_sorted || k == s2.buf.size() || !std::is_sorted(b + k, e, by_time)) return;
        // Events up to the time of the first new one are in place already. For 10, 20, 30 followed
        // by 25, 40 the merge starts at 30 and gives 25, 30, 40 without touching 10 and 20.
        Event* const from = std::upper_bound(b, b + k, b[k], by_time);
        std::inplace_merge(from, b + k, e, by_time);
        s2.sorted = true;
    }
    void s2Dropped(int64_t t) {
        PendingLoss p;
        p.span.from = t;
        p.span.to = t;
        s2.losses.push_back(p);
        s2Marker(t);
    }
    // Stage 2's markers keep the order of their losses.
    void s2Marker(int64_t at) {
        // Keys that never decrease make the n-th marker after sorting belong to the n-th entry of
        // s2.losses, which walk() relies on.
        s2_last_key = std::max({at, s2.released, s2_last_key});
        s2.append(Event{s2_last_key, LOSS_KEY});
    }
    int64_t s2_last_key = std::numeric_limits<int64_t>::min();

    void timeTo(int64_t w, bool flush) {
        // After a flush onStop tells the measurements the end, so no time is reported here.
        if (flush || w <= span_start) return;
        const int64_t now = std::min(w, span_end);
        forAll(emitters, [&](Measurement& m) { m.onTime(now); });
        // The others are told a time earlier by hold2, since stage 2 lags by that much. Neither
        // group is told a time past the end of the span.
        const int64_t now2 = std::min(w - hold2, span_end);
        if (now2 > span_start) forAll(others, [&](Measurement& m) { m.onTime(now2); });
    }

    // The span ends at `end`: everything below it is handed on, the rest is
    // outside the span.
    void finishSpan(int64_t end) {
        // A span that began at an invalid record ahead of every valid one
        // ends where it began: it never ends before it.
        span_end = std::max(span_start, std::min(span_end, end));
        // Has to come before the flush, which takes the losses out of the deque these pointers
        // lead into.
        for (PendingLoss* p : awaiting_to) {
            p->needs_to = false;
            p->span.open_to = true;
        }
        awaiting_to.clear();
        release(NEVER, true);
        forAll(ms, [&](Measurement& m) { m.onStop(span_end); });
        s1.clear();
        s2.clear();
    }

    // The end of the stream so far: the span's end when the source stops.
    int64_t streamEnd() const { return have_r ? r + 1 : span_start; }

    // ------------------------------------------------------------ records
    // Records [a, b) with no loss placed among them. The state the loop
    // changes is kept in locals: the buffer's stores could alias members.
    // Returns false when the span ended on the way.
    bool runRecords(std::span<const ttm_measurement> recs, std::size_t a, std::size_t b) {
        EventBuffer& buf = s1.buf;
        std::size_t w = buf.size();
        // Makes room for the whole run at once, so the loop can write through `out` without
        // checking the capacity. commit() cuts off what was not used.
        buf.resize(w + (b - a));
        Event* out = buf.data();
        const int64_t* ds = dsteps.data();
        const int64_t lag = tol - d_min;  // the watermark is rr - lag, lag >= 0
        constexpr int64_t NONE = std::numeric_limits<int64_t>::min();
        // rr - lag >= span_end, as rr >= stop_at.
        int64_t stop_at = NEVER;
        // Once a timestamp reaches this value, the watermark has reached the end of the span and
        // nothing inside it can still come. For span_end = 6000, a tolerance of 50 and d_min = -20
        // it is 6070. If the sum overflows, the span has no such point.
        if (span_end != NEVER && __builtin_add_overflow(span_end, lag, &stop_at)) stop_at = NEVER;
        int64_t rr = have_r ? r : NONE;  // timestamps are >= 0: NONE is "no record yet"
        int64_t wm = have_r ? r - lag : NONE;
        bool unsorted = !s1.sorted;
        int64_t last = w ? out[w - 1].time : NONE;
        bool awaiting = !awaiting_to.empty();
        int64_t last_valid = last_raw;
        bool any_valid = have_last;
        // Must run before anything that works on the members, such as droppedRecord() or
        // endTimed(): until then the buffer has unwritten events at its end.
        const auto commit = [&] {
            buf.resize(w);
            have_r = rr != NONE;
            if (have_r) r = rr;
            s1.sorted = !unsorted;
            last_raw = last_valid;
            have_last = any_valid;
        };
        // Needed after every call that appends to stage 1, because the buffer may have moved.
        // `left` is the number of records still to come in the run.
        const auto reload = [&](std::size_t left) {
            w = buf.size();
            buf.resize(w + left);
            out = buf.data();
            unsorted = !s1.sorted;
            last = w ? out[w - 1].time : NONE;
        };
        for (std::size_t i = a; i < b; ++i) {
            const ttm_measurement& rec = recs[i];
            if (rec.timestamp >= static_cast<uint64_t>(MAX_TIMESTAMP) ||
                (rec.edge != QelChannel::RISING && rec.edge != QelChannel::FALLING)) [[unlikely]] {
                commit();
                // Such a record has no usable time and goes to the earliest place still open. It
                // changes neither the largest nor the last timestamp, so one damaged value cannot
                // move the watermark.
                droppedRecord(have_r ? checkWatermark() : span_start);
                reload(b - i - 1);
                continue;
            }
            const auto raw = static_cast<int64_t>(rec.timestamp);
            const uint32_t key = Event::makeKey(rec.channel, rec.edge);
            const int64_t t = raw + ds[key];
            if (awaiting) [[unlikely]] {
                // The first valid record after a loss ends it, even if that record itself turns
                // out too late. The end never falls before a known start, which matters when the
                // record is older than the one before the loss.
                for (PendingLoss* p : awaiting_to) {
                    p->span.to = std::max(raw + d_max, p->span.open_from ? p->span.to : p->span.from);
                    p->needs_to = false;
                }
                awaiting_to.clear();
                awaiting = false;
            }
            // Placing it could break the order of what was handed on. Such a record always lies
            // below the largest timestamp, so the watermark does not change on this path.
            if (t < wm) [[unlikely]] {
                commit();
                droppedRecord(t);
                reload(b - i - 1);
            } else {
                out[w++] = Event{t, key};
                unsorted |= t < last;
                last = t;
            }
            last_valid = raw;
            any_valid = true;
            // The watermark rises only after the record has been judged, so each record is
            // compared with those before it and not with itself.
            if (raw > rr) {
                rr = raw;
                wm = rr - lag;
                if (rr >= stop_at) [[unlikely]] {
                    // The timed span (or the part) is complete: nothing later
                    // of this chunk is measured.
                    commit();
                    // Ends the span from within the loop. Returning false keeps process() from
                    // touching stage 1 again for this chunk.
                    endTimed();
                    return false;
                }
            }
        }
        commit();
        return true;
    }

    // One chunk; `losses` sorted by their index within `recs`.
    void process(std::span<const ttm_measurement> recs, std::span<const ttm_loss> losses, std::size_t first_loss,
                 double unit_fs, Mode mode) {
        std::size_t li = first_loss;
        const std::size_t n = recs.size();
        if (state == State::STOPPED || state == State::FINISHED) {
            // Still counted, because the losses of later chunks are numbered by all records of the
            // acquisition.
            acq_records += n;
            return;
        }
        if (state == State::ARMED) {
            if (n == 0) {
                // Losses before the span's first record: it starts open.
                for (; li < losses.size(); ++li) pendingArmed.push_back(losses[li]);
                return;
            }
            // The delays and the list of emitters have to be ready before begin() starts the
            // measurements, and the losses held back can only be placed once there is a span.
            prepare(unit_fs);
            begin(static_cast<int64_t>(std::min<uint64_t>(recs[0].timestamp, MAX_TIMESTAMP)));
            for (const ttm_loss& l : pendingArmed) placeLoss(l);
            pendingArmed.clear();
        } else if (unit_fs != unit) {
            if (mode == Mode::FED) throw std::invalid_argument("unit_fs differs from the unit of the running span");
            QEL_LOG_WARN("Measurement group: a chunk in another unit ({} fs, the span's is {} fs) is dropped",
                         unit_fs, unit);
            // Records of another unit cannot be placed on this time axis, so all of them together
            // become one loss.
            ttm_loss l;
            l.kind = ttm_loss::SINK_DROP;
            l.count = n;
            placeLoss(l);
            acq_records += n;
            return;
        }
        std::size_t i = 0;
        while (i < n) {
            while (li < losses.size() && losses[li].index <= i) placeLoss(losses[li++]);
            std::size_t j = li < losses.size() ? std::min<std::size_t>(n, losses[li].index) : n;
            // In blocks that stay in the cache between conversion and the
            // measurements.
            j = std::min(j, i + BLOCK);
            if (!runRecords(recs, i, j)) {
                acq_records += n;
                return;
            }
            i = j;
            if (i < n && i % BLOCK == 0) release(checkWatermark(), false);
        }
        // Losses numbered after the last record; usually their end comes with the next chunk.
        for (; li < losses.size(); ++li) placeLoss(losses[li]);
        acq_records += n;
        release(checkWatermark(), false);
    }
    // Losses that came while the group was armed, before any record. process() places them right
    // after begin(), and start, stop and the end of the source drop them.
    std::vector<ttm_loss> pendingArmed;

    // Reached through runRecords() for a timed span or for a part. A part goes to STOPPED, so
    // process() passes over the rest of its lead-out. A wait is told only for a timed span, once
    // the pipeline is reset.
    void endTimed() {
        finishSpan(span_end);
        state = timed ? State::FINISHED : State::STOPPED;
        resetStream();
        if (timed) signal(finished);
    }

    // Validates fed records as process() would take them; throws before
    // anything is changed.
    void validate(std::span<const ttm_measurement> recs, std::span<const ttm_loss> losses, double unit_fs) {
        checkUnit(unit_fs);
        for (std::size_t i = 0; i < losses.size(); ++i) {
            if (losses[i].index > recs.size())
                throw std::invalid_argument(fmt::format("Loss {} is placed after record {}, beyond the {} records given",
                                                        i, losses[i].index, recs.size()));
            // process() walks the losses once from front to back, which needs indices that do not
            // decrease; equal ones are fine.
            if (i > 0 && losses[i].index < losses[i - 1].index)
                throw std::invalid_argument(fmt::format("Loss {} is placed before the loss before it", i));
        }
        const auto bad = [&](std::size_t i) {
            const ttm_measurement& rec = recs[i];
            if (rec.edge != QelChannel::RISING && rec.edge != QelChannel::FALLING)
                throw std::invalid_argument(fmt::format("Record {} has edge {}, neither RISING ({}) nor FALLING ({})",
                                                        i, rec.edge, int(QelChannel::RISING),
                                                        int(QelChannel::FALLING)));
            throw std::invalid_argument(fmt::format("Record {} has timestamp {}, beyond 2^62", i, rec.timestamp));
        };
        const auto valid = [](const ttm_measurement& rec) {
            return rec.timestamp < static_cast<uint64_t>(MAX_TIMESTAMP) &&
                   (rec.edge == QelChannel::RISING || rec.edge == QelChannel::FALLING);
        };
        // Nothing would be placed, so only the form of the records matters, not their order.
        if (state != State::ARMED && state != State::RUNNING) {
            for (std::size_t i = 0; i < recs.size(); ++i)
                if (!valid(recs[i])) bad(i);
            return;
        }
        if (state == State::RUNNING && unit_fs != unit)
            throw std::invalid_argument("unit_fs differs from the unit of the running span");
        // The too-late test with the delays of the span (or of the span
        // this call starts).
        const int64_t* ds = dsteps.data();
        int64_t dmin = d_min, tl = tol, end = span_end;
        std::vector<int64_t> armed;
        if (state == State::ARMED) {
            if (recs.empty()) return;
            const Timebase tb{unit_fs, 0};
            // The members still hold the delays of an earlier span until prepare() runs, so those
            // of the coming one are worked out here.
            armed.resize(KEYS);
            dmin = 0;
            for (std::size_t k = 0; k < KEYS; ++k) {
                const int64_t ps = delay_ps[k];
                const int64_t st = tb.steps(ps < 0 ? -ps : ps, "A delay", 0);
                armed[k] = ps < 0 ? -st : st;
                dmin = std::min(dmin, armed[k]);
            }
            ds = armed.data();
            tl = tb.steps(tolerance_ps, "The reorder tolerance", 0);
            const int64_t s = fixed ? fixed_start : static_cast<int64_t>(recs[0].timestamp);
            end = fixed ? fixed_end : NEVER;
            if (timed) end = std::min(end, s + tb.steps(duration_ps, "The duration"));
        }
        // An armed group has no timestamp to compare with yet, so its first record cannot come too
        // late.
        bool hr = state == State::RUNNING && have_r;
        int64_t rr = r;
        bool checking = true;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            if (!valid(recs[i])) bad(i);
            if (!checking) continue;
            const auto raw = static_cast<int64_t>(recs[i].timestamp);
            const int64_t t = raw + ds[Event::makeKey(recs[i].channel, recs[i].edge)];
            if (hr && t < rr - tl + dmin)
                throw std::invalid_argument(fmt::format(
                    "Record {} (timestamp {}) comes too late to be placed in time order: it lies more than the reorder "
                    "tolerance behind the timestamp {} before it",
                    i, recs[i].timestamp, rr));
            if (!hr || raw > rr) {
                rr = raw;
                hr = true;
                // From here on process() would ignore the records because the span is complete.
                // Their order no longer matters, but each must still be well-formed.
                if (rr - tl + dmin >= end) checking = false;
            }
        }
    }

    // ------------------------------------------------------------ control
    void doStart(bool t, int64_t d) {
        // A start while armed or running changes nothing, not even the duration. Otherwise the
        // results measured before are kept, and onStart simply opens another span.
        if (state == State::ARMED || state == State::RUNNING) return;
        timed = t;
        duration_ps = d;
        state = State::ARMED;
        pendingArmed.clear();
        resetStream();
        hold2 = 0;
        {
            std::lock_guard l(wm);
            finished = false;
            source_ended = false;
            interrupted = false;
        }
    }

    void doStop() {
        // A part ends at its fixed bound, the last part of a file and any normal span one past the
        // largest timestamp.
        if (state == State::RUNNING) finishSpan(fixed && fixed_end != NEVER ? fixed_end : streamEnd());
        state = State::STOPPED;
        pendingArmed.clear();
        resetStream();
    }

    void doClear() {
        if (state == State::RUNNING) {
            // The cut lies where stage 1 has been released to, kept within the span: released up
            // to 5600 in a span from 5000, the measurements go on from 5600. Events still held
            // back count for the new results, and walk() drops older ones still in stage 2.
            const int64_t at = std::max(span_start, s1.released == std::numeric_limits<int64_t>::min()
                                                        ? span_start
                                                        : std::min(s1.released, span_end));
            const int64_t origin = fixed ? fixed_origin : at;
            // Stop, clear and start happen under one lock per measurement, so a reader never sees
            // a state in between. The end of a timed span stays where it was.
            forAll(ms, [&](Measurement& m) {
                m.onStop(at);
                m.onClear();
                m.onStart(Timebase{unit, at, origin});
            });
            span_start = at;
        } else {
            forAll(ms, [&](Measurement& m) { m.onClear(); });
        }
    }

    // The acquisition ended: its span ends at its last record.
    void doEnd() {
        // Whatever a measurement throws on the way, a wait learns the end.
        struct Ended {
            Impl& g;
            ~Ended() {
                // An exception leaving a destructor would end the program, above all while another
                // one is on its way.
                try {
                    g.signal(g.source_ended);
                } catch (...) {
                }
            }
        } ended{*this};
        // A new acquisition numbers its records from zero again, hence the reset of the count.
        const auto next = [&] {
            pendingArmed.clear();
            resetStream();
            acq_records = 0;
        };
        if (state == State::RUNNING) {
            // If a measurement throws, the state and the stream are still brought to the next
            // acquisition before the exception goes on.
            try {
                // An untimed group is armed again afterwards, so the next acquisition opens a new
                // span without another start.
                finishSpan(std::min(streamEnd(), span_end));
            } catch (...) {
                state = timed ? State::FINISHED : State::ARMED;
                next();
                throw;
            }
            // A timed span the source ended early is not measured in full:
            // a wait learns SOURCE_ENDED, not FINISHED.
            state = timed ? State::FINISHED : State::ARMED;
        }
        next();
    }

    // ------------------------------------------------------------ live
    void workerLoop() {
        for (;;) {
            Cmd c;
            {
                std::unique_lock l(qm);
                qcv.wait(l, [&] { return !q.empty() || closing; });
                // Left only with an empty queue, so controls queued before a close still run.
                if (q.empty()) return;
                c = std::move(q.front());
                q.pop_front();
                if (c.records) q_records -= c.records->size();
                // Chunks and ends are passed over after a close, but a control is carried out, as
                // some thread is waiting for it.
                if (closing && c.kind != Cmd::CONTROL) continue;
            }
            try {
                std::lock_guard p(proc);
                runCmd(c);
            } catch (const abi::__forced_unwind&) {
                // glibc cancels a thread by means of this exception and aborts the program if it
                // is swallowed.
                throw;
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("Measurement group: a chunk could not be measured: {}", e.what());
            } catch (...) {
                QEL_LOG_ERROR("Measurement group: a chunk could not be measured (unknown exception)");
            }
            {
                std::lock_guard l(qm);
                // Set even when the command threw; otherwise control() would wait forever.
                done_seq = c.seq;
            }
            donecv.notify_all();
        }
    }

    void runCmd(Cmd& c) {
        if (c.kind == Cmd::CONTROL) {
            c.fn();
            return;
        }
        // Records dropped at the queue count as well, because the indices of the losses include
        // them.
        acq_records += c.skipped;
        std::vector<ttm_loss> losses;
        if (c.drop_before) {
            ttm_loss l;
            l.kind = ttm_loss::SINK_DROP;
            l.count = c.skipped;
            // The gap lies before this command, so its loss goes ahead of the first record.
            l.index = 0;
            losses.push_back(l);
        }
        if (c.kind == Cmd::END) {
            // Uses the unit of the span itself, so that process() does not take the empty chunk
            // for one in another unit.
            if (!losses.empty()) process({}, losses, 0, unit == 0 ? 1.0 : unit, Mode::LIVE);
            doEnd();
            return;
        }
        // The losses' indices count the acquisition's records: made relative
        // to this chunk (one before it goes to its start, one after it to
        // its end).
        const std::size_t n = c.records ? c.records->size() : 0;
        for (ttm_loss l : c.losses) {
            // With 10000 records counted before a chunk of 500, index 10200 becomes 200, 9000
            // becomes 0 and 20000 becomes 500.
            l.index = l.index < acq_records ? 0 : std::min<uint64_t>(l.index - acq_records, n);
            losses.push_back(l);
        }
        // Being stable, the sort leaves the loss for dropped chunks ahead of others at index 0.
        std::stable_sort(losses.begin(), losses.end(),
                         [](const ttm_loss& a, const ttm_loss& b) { return a.index < b.index; });
        if (!(c.unit_fs > 0) || !(c.unit_fs <= 1e15)) {
            QEL_LOG_WARN("Measurement group: a chunk with unit_fs {} is dropped", c.unit_fs);
            ttm_loss l;
            l.kind = ttm_loss::SINK_DROP;
            l.count = n;
            if (state == State::RUNNING) placeLoss(l);
            acq_records += n;
            return;
        }
        static const std::vector<ttm_measurement> none;
        process(c.records ? std::span<const ttm_measurement>(*c.records) : std::span<const ttm_measurement>(none),
                losses, 0, c.unit_fs, Mode::LIVE);
    }

    // Runs `fn` in order with the queued chunks (on the group's thread when
    // it runs), and returns once it has run.
    void control(std::function<void()> fn) {
        std::unique_lock l(qm);
        if (!worker_started || closing) {
            l.unlock();
            std::lock_guard p(proc);
            fn();
            return;
        }
        Cmd c;
        c.kind = Cmd::CONTROL;
        c.fn = std::move(fn);
        c.seq = ++next_seq;
        const uint64_t seq = c.seq;
        q.push_back(std::move(c));
        qcv.notify_one();
        // The second condition frees the caller when close() has ended the worker and thrown away
        // the queue.
        donecv.wait(l, [&] { return done_seq >= seq || worker_done; });
    }
};

MeasurementGroup::MeasurementGroup(std::size_t queue_chunks, std::size_t queue_records)
    : impl(std::make_unique<Impl>(queue_chunks, queue_records)) {}

// The worker uses `impl`, so it must have ended before that is destroyed.
MeasurementGroup::~MeasurementGroup() { close(); }

// Only the pointer is kept: the caller owns the measurement and must keep it alive as long as the
// group uses it. The list may not change in a span, since prepare() has sorted it into emitters
// and others.
void MeasurementGroup::add(Measurement& m) {
    std::lock_guard p(impl->proc);
    if (impl->state == State::ARMED || impl->state == State::RUNNING)
        throw std::logic_error("A measurement can only be added to a stopped group");
    if (std::find(impl->ms.begin(), impl->ms.end(), &m) != impl->ms.end())
        throw std::logic_error("The measurement is already in this group");
    impl->ms.push_back(&m);
}

void MeasurementGroup::set_delay(Channel c, int64_t delay_ps) {
    if (c.input >= 256) throw std::invalid_argument("Delays apply to inputs 0 to 255, not to virtual channels");
    if (c.edge != QelChannel::RISING && c.edge != QelChannel::FALLING && c.edge != QelChannel::BOTH)
        throw std::invalid_argument("A channel's edge is RISING, FALLING or BOTH");
    if (delay_ps > MAX_DELAY_PS || delay_ps < -MAX_DELAY_PS)
        throw std::invalid_argument("A delay must lie within +-2^50 ps");
    std::lock_guard p(impl->proc);
    if (impl->state == State::ARMED || impl->state == State::RUNNING)
        throw std::logic_error("Delays can only be set while the group is stopped");
    // BOTH writes two entries, one per edge, so a later call for one edge changes only that one.
    for (uint8_t e : {QelChannel::RISING, QelChannel::FALLING})
        if (c.edge == QelChannel::BOTH || c.edge == e) impl->delay_ps[Event::makeKey(c.input, e)] = delay_ps;
}

int64_t MeasurementGroup::delay(uint16_t input, uint8_t edge) const {
    // BOTH is refused, as the two edges of an input may have different delays.
    if (input >= 256 || (edge != QelChannel::RISING && edge != QelChannel::FALLING))
        throw std::invalid_argument("A delay is read for an input 0 to 255 and an edge RISING or FALLING");
    std::lock_guard p(impl->proc);
    return impl->delay_ps[Event::makeKey(input, edge)];
}

void MeasurementGroup::set_reorder_tolerance(int64_t ps) {
    if (ps < 0 || ps > MAX_DELAY_PS) throw std::invalid_argument("The reorder tolerance must lie within 0 to 2^50 ps");
    std::lock_guard p(impl->proc);
    if (impl->state == State::ARMED || impl->state == State::RUNNING)
        throw std::logic_error("The reorder tolerance can only be set while the group is stopped");
    // A larger value accepts more disorder but holds every event back longer, because the
    // watermark trails by this much.
    impl->tolerance_ps = ps;
}

int64_t MeasurementGroup::reorder_tolerance() const {
    std::lock_guard p(impl->proc);
    return impl->tolerance_ps;
}

void MeasurementGroup::start() {
    // Passed through control(), so that it takes effect after the chunks queued before the call.
    impl->control([this] { impl->doStart(false, 0); });
}

void MeasurementGroup::start_for(int64_t duration_ps) {
    if (duration_ps <= 0) throw std::invalid_argument("The duration must be positive");
    if (duration_ps > (int64_t(1) << 60)) throw std::invalid_argument("The duration is too large");
    impl->control([this, duration_ps] { impl->doStart(true, duration_ps); });
}

void MeasurementGroup::stop() {
    impl->control([this] { impl->doStop(); });
}

void MeasurementGroup::clear() {
    impl->control([this] { impl->doClear(); });
}

bool MeasurementGroup::running() const {
    // Waits while a chunk is being measured, since the pipeline holds the same lock.
    std::lock_guard p(impl->proc);
    return impl->state == State::ARMED || impl->state == State::RUNNING;
}

MeasurementGroup::WaitResult MeasurementGroup::wait_until_finished(std::chrono::milliseconds timeout) {
    {
        std::lock_guard p(impl->proc);
        // A group that is not measuring has nothing to wait for. `proc` is released again before
        // the wait, or the pipeline could not go on.
        if (impl->state == State::STOPPED) return WaitResult::FINISHED;
    }
    std::unique_lock l(impl->wm);
    const auto what = [&]() -> std::optional<WaitResult> {
        // An interrupt wins over every other result and is used up by it. The order below matters
        // as well: a timed span that finished is reported as such even if the source has ended
        // since.
        if (impl->interrupted) {
            impl->interrupted = false;
            return WaitResult::INTERRUPTED;
        }
        if (impl->finished) return WaitResult::FINISHED;
        if (impl->closed) return WaitResult::CLOSED;
        if (impl->source_ended) return WaitResult::SOURCE_ENDED;
        return std::nullopt;
    };
    std::optional<WaitResult> r;
    // The result is kept from inside the condition, because testing again afterwards would miss an
    // interrupt already used up. If the time runs out, it stays empty.
    impl->wcv.wait_for(l, timeout, [&] { return (r = what()).has_value(); });
    return r.value_or(WaitResult::TIMEOUT);
}

void MeasurementGroup::interrupt() noexcept {
    try {
        // Without a wait in progress the flag stays set for the next one, unless a start clears it
        // first.
        impl->signal(impl->interrupted);
    } catch (...) {
    }
}

void MeasurementGroup::close() noexcept {
    {
        std::lock_guard l(impl->qm);
        // Set under `qm`, so that push(), end() and control() either queue before it or see it.
        impl->closing = true;
    }
    impl->qcv.notify_all();
    // A call from the worker itself must not join, as a thread cannot wait for its own end. A
    // second close finds nothing to join.
    if (impl->worker.joinable() && impl->worker.get_id() != std::this_thread::get_id()) impl->worker.join();
    {
        std::lock_guard l(impl->qm);
        impl->q.clear();
        impl->q_records = 0;
        // Frees callers still waiting in control().
        impl->worker_done = true;
    }
    impl->donecv.notify_all();
    try {
        impl->signal(impl->closed);
    } catch (...) {
    }
}

// Takes only the queue's lock and never waits for measuring. A full queue refuses the chunk and
// notes a loss instead of slowing the source down.
bool MeasurementGroup::push(std::shared_ptr<const std::vector<ttm_measurement>> records, std::vector<ttm_loss> losses,
                            double unit_fs) noexcept {
    try {
        const std::size_t n = records ? records->size() : 0;
        std::unique_lock l(impl->qm);
        if (impl->closing) {
            impl->dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // An empty queue takes a chunk of any size: with a limit of 1000 records, one of 5000
        // would otherwise be refused every time.
        if (!impl->q.empty() && (impl->q.size() >= impl->max_chunks || impl->q_records + n > impl->max_records)) {
            impl->pending_skip += n;
            impl->pending_drop = true;
            impl->dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (!impl->worker_started) {
            // Started with the first chunk, so a group that is only fed or reads files has no
            // thread. From then on controls go through the queue.
            impl->worker = std::thread([this] { impl->workerLoop(); });
            impl->worker_started = true;
        }
        Impl::Cmd c;
        c.kind = Impl::Cmd::CHUNK;
        c.records = std::move(records);
        c.losses = std::move(losses);
        c.unit_fs = unit_fs;
        c.skipped = impl->pending_skip;
        c.drop_before = impl->pending_drop;
        c.seq = ++impl->next_seq;
        impl->pending_skip = 0;
        impl->pending_drop = false;
        impl->q_records += n;
        impl->q.push_back(std::move(c));
        l.unlock();
        impl->qcv.notify_one();
        return true;
    } catch (const std::exception&) {
        // Out of memory: the chunk is lost like any other this group could
        // not take.
        std::lock_guard l(impl->qm);
        impl->pending_skip += records ? records->size() : 0;
        impl->pending_drop = true;
        impl->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
}

// Not subject to the queue's limits, so an end is not dropped when the queue is full. It follows
// the chunks already queued and carries the loss of those dropped before it.
void MeasurementGroup::end(ttm_end_reason reason) noexcept {
    try {
        std::unique_lock l(impl->qm);
        if (impl->closing) return;
        if (!impl->worker_started) {
            const bool drop = impl->pending_drop;
            const uint64_t skip = impl->pending_skip;
            impl->pending_drop = false;
            impl->pending_skip = 0;
            // Released before `proc` is taken, so a push() on another thread is not held up while
            // the last events are measured.
            l.unlock();
            std::lock_guard p(impl->proc);
            Impl::Cmd c;
            c.kind = Impl::Cmd::END;
            c.reason = reason;
            c.drop_before = drop;
            c.skipped = skip;
            impl->runCmd(c);
            return;
        }
        Impl::Cmd c;
        c.kind = Impl::Cmd::END;
        c.reason = reason;
        c.skipped = impl->pending_skip;
        c.drop_before = impl->pending_drop;
        c.seq = ++impl->next_seq;
        impl->pending_skip = 0;
        impl->pending_drop = false;
        impl->q.push_back(std::move(c));
        l.unlock();
        impl->qcv.notify_one();
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Measurement group: the end of the acquisition could not be handled: {}", e.what());
    }
}

// Takes effect when the next block is read. The flag carries no other data, so relaxed order is
// enough.
void MeasurementGroup::cancel_file() noexcept { impl->file_cancel.store(true, std::memory_order_relaxed); }

uint64_t MeasurementGroup::dropped_chunks() const noexcept { return impl->dropped.load(std::memory_order_relaxed); }

void MeasurementGroup::feed(std::span<const ttm_measurement> records, double unit_fs) {
    feed(records, {}, unit_fs);
}

void MeasurementGroup::feed(std::span<const ttm_measurement> records, std::span<const ttm_loss> losses,
                            double unit_fs) {
    std::lock_guard p(impl->proc);
    // Under the same lock as process(), so the state that was checked is the state the records
    // meet.
    impl->validate(records, losses, unit_fs);
    impl->process(records, losses, 0, unit_fs, Mode::FED);
}

}  // namespace qel_measurements

// ---------------------------------------------------------------- files

namespace qel_measurements {

namespace {

using Block = std::shared_ptr<const std::vector<ttm_measurement>>;

bool fileIncomplete(const TTMFileHeader& h) {
    // Counts as complete only for a binary file whose lost count is valid and zero; any other file
    // marks its first span with a loss.
    return !(h.format == TTMFileHeader::BINARY && h.lost_valid && h.lost_count == 0);
}

double fileUnit(const TTMFileReader& reader) {
    const double u = reader.header().unit_fs();
    if (!(u > 0) || !(u <= 1e15))
        throw std::invalid_argument(reader.path() + ": the file gives no timestamp unit (its converter period is 0)");
    return u;
}

// One part of a recording: the records of its block, with those of the
// blocks around it that delays or disorder may move into its span.
struct Part {
    std::size_t index = 0;
    // Holds one record at most. Processed first, it raises the watermark to where one pass would
    // have had it, so the lead-in is judged too late by the same rule.
    std::vector<ttm_measurement> front;  // the largest timestamp before the lead-in
    Block prev;
    std::size_t prev_from = 0;
    Block block;
    Block next;
    std::size_t next_to = 0;
    int64_t start = 0, end = 0;
    std::vector<std::unique_ptr<Measurement>> ms;
    std::exception_ptr error;
    // Changes under the lock of measure_file, as the worker sets it and the merging thread waits
    // for it.
    bool done = false;
};

// Measures one part with `ms` (copies of the group's measurements): the span
// fixed to [part.start, part.end), bins aligned to `origin` (the first
// record of the recording), the lead-in and lead-out measured as the group
// would have seen them in one pass.
void measurePart(const Part& part, const std::vector<Measurement*>& ms, const std::vector<int64_t>& delays,
                 int64_t tolerance_ps, int64_t origin, const FileResult& file) {
    // A pipeline of its own, used by this thread alone. It has no worker, so the queue limits
    // given do not matter.
    MeasurementGroup::Impl w(1, 1);
    w.delay_ps = delays;
    w.tolerance_ps = tolerance_ps;
    w.ms = ms;
    w.fixed = true;
    w.fixed_start = part.start;
    w.fixed_end = part.end;
    w.fixed_origin = origin;
    w.doStart(false, 0);
    // Only the first part carries the mark, so the merged result holds it once.
    w.mark_incomplete = part.index == 0 && file.incomplete;
    if (!part.front.empty()) w.process(part.front, {}, 0, file.unit_fs, Mode::FILE);
    if (part.prev)
        w.process(std::span<const ttm_measurement>(*part.prev).subspan(part.prev_from), {}, 0, file.unit_fs,
                  Mode::FILE);
    w.process(*part.block, {}, 0, file.unit_fs, Mode::FILE);
    if (part.next)
        w.process(std::span<const ttm_measurement>(*part.next).first(part.next_to), {}, 0, file.unit_fs, Mode::FILE);
    // Without a following block the span ends at the last record. If the lead-out has completed
    // the span already, this changes nothing.
    w.doStop();
}

}  // namespace

FileResult MeasurementGroup::measure_file(const std::string& path, unsigned threads, std::size_t part_records) {
    TTMFileReader reader(path);
    FileResult res;
    res.unit_fs = fileUnit(reader);
    res.incomplete = fileIncomplete(reader.header());
    Impl& g = *impl;
    if (part_records == 0) throw std::invalid_argument("A part holds at least one record");
    // A cancel from before this call does not stop the new file.
    g.file_cancel.store(false, std::memory_order_relaxed);

    {
        // A part's emitter starts without the tags before the part, so the
        // virtual events near a boundary could differ from one pass; its own
        // result merges exactly, but what the others see would not. Such a
        // group is measured in one pass.
        std::lock_guard p(g.proc);
        const bool emitter = std::any_of(g.ms.begin(), g.ms.end(), [](Measurement* x) { return x->emits(); });
        const bool listener = std::any_of(g.ms.begin(), g.ms.end(), [](Measurement* x) { return !x->emits(); });
        if (emitter && listener) threads = 1;
    }
    if (threads <= 1) {
        bool was_running = false;
        {
            // A running group takes the file as an acquisition of its stream; a stopped one is
            // started for the file and stopped after it.
            std::lock_guard p(g.proc);
            was_running = g.state == State::ARMED || g.state == State::RUNNING;
            if (!was_running) g.doStart(false, 0);
            if (res.incomplete) {
                if (g.state == State::RUNNING)
                    g.droppedRecord(g.have_r ? g.checkWatermark() : g.span_start);
                else
                    g.mark_incomplete = true;
            }
        }
        std::vector<ttm_measurement> block;
        const auto finish = [&] {
            std::lock_guard p(g.proc);
            // A file without records never reaches begin(), and the mark must not be left for the
            // next span.
            g.mark_incomplete = false;
            if (was_running)
                g.doEnd();
            else
                g.doStop();
        };
        try {
            while (reader.next(block, part_records)) {
                g.checkCancel();
                res.records += block.size();
                // Locked per block, so that other calls on the group get their turn between two
                // blocks.
                std::lock_guard p(g.proc);
                g.process(block, {}, 0, res.unit_fs, Mode::FILE);
            }
        } catch (...) {
            // What was read is measured; the rest of the file is a loss.
            {
                std::lock_guard p(g.proc);
                if (g.state == State::RUNNING) {
                    ttm_loss l;
                    l.kind = ttm_loss::SKIPPED_WORDS;
                    // No end is given and no record follows, so finishSpan() makes this loss open
                    // towards the end.
                    g.placeLoss(l);
                }
            }
            finish();
            throw;
        }
        finish();
        return res;
    }

    // Parts on `threads` threads (more than a few per core only cost memory).
    threads = std::min(threads, std::max(4u, 4 * std::thread::hardware_concurrency()));
    std::vector<int64_t> delays;
    int64_t tolerance_ps = 0;
    std::vector<Measurement*> targets;
    {
        std::lock_guard p(g.proc);
        if (g.state == State::ARMED || g.state == State::RUNNING)
            throw std::logic_error("A file is measured on several threads by a stopped group only");
        for (Measurement* m : g.ms) {
            std::lock_guard l(m->mutex());
            // The parts need separate copies to be measured at the same time. This is tested
            // before any record is read.
            if (!m->freshCopy()) throw std::logic_error("A measurement of the group cannot be measured in parts");
        }
        delays = g.delay_ps;
        tolerance_ps = g.tolerance_ps;
        targets = g.ms;
    }
    int64_t d_min = 0, d_max = 0;
    const Timebase tb{res.unit_fs, 0};
    for (int64_t ps : delays) {
        const int64_t st = tb.steps(ps < 0 ? -ps : ps, "A delay", 0);
        d_min = std::min(d_min, ps < 0 ? -st : st);
        d_max = std::max(d_max, ps < 0 ? -st : st);
    }
    const int64_t tol = tb.steps(tolerance_ps, "The reorder tolerance", 0);
    const auto ts = [](const ttm_measurement& r) {
        // Clamped so that an invalid timestamp still gives a bound that the arithmetic below can
        // take.
        return static_cast<int64_t>(std::min<uint64_t>(r.timestamp, MAX_TIMESTAMP - 1));
    };

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Part>> jobs;     // waiting for a thread
    std::deque<std::shared_ptr<Part>> ordered;  // every part not merged yet, in order
    bool no_more = false;
    // Written before the first part is queued under `m`, so the threads read it without a lock of
    // their own.
    int64_t origin = 0;

    const auto runPart = [&](Part& part) {
        std::vector<Measurement*> ms;
        for (const auto& pm : part.ms) ms.push_back(pm.get());
        measurePart(part, ms, delays, tolerance_ps, origin, res);
    };
    const auto workerFn = [&] {
        for (;;) {
            std::shared_ptr<Part> part;
            {
                std::unique_lock l(m);
                cv.wait(l, [&] { return !jobs.empty() || no_more; });
                if (jobs.empty()) return;
                part = jobs.front();
                jobs.pop_front();
            }
            try {
                runPart(*part);
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // Kept with the part and rethrown by the calling thread; leaving a std::thread's
                // function it would end the program.
                part->error = std::current_exception();
            }
            {
                std::lock_guard l(m);
                part->done = true;
                // A finished part may wait long for an earlier one to be merged, so it gives back
                // its records now.
                part->prev.reset();
                part->block.reset();
                part->next.reset();
            }
            cv.notify_all();
        }
    };
    // Merges the finished parts at the front, in order; with `all`, waits
    // for every part.
    std::exception_ptr error;
    const auto mergeReady = [&](bool all) {
        for (;;) {
            std::shared_ptr<Part> part;
            {
                std::unique_lock l(m);
                if (all) cv.wait(l, [&] { return ordered.empty() || ordered.front()->done; });
                if (ordered.empty() || !ordered.front()->done) return;
                part = ordered.front();
                ordered.pop_front();
            }
            cv.notify_all();
            if (part->error) {
                // After the first failed part the later ones are thrown away: the group keeps a
                // result without a gap up to that part.
                if (!error) error = part->error;
                continue;
            }
            if (error) continue;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                std::lock_guard l(targets[i]->mutex());
                targets[i]->mergeNext(*part->ms[i]);
            }
        }
    };

    std::vector<std::thread> pool;
    const auto stopPool = [&] {
        {
            std::lock_guard l(m);
            // The threads still work off the jobs in the queue and leave when it is empty.
            no_more = true;
        }
        cv.notify_all();
        for (auto& t : pool) t.join();
        pool.clear();
    };
    try {
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back(workerFn);
        const auto read = [&]() -> Block {
            auto b = std::make_shared<std::vector<ttm_measurement>>();
            g.checkCancel();
            if (!reader.next(*b, part_records)) return nullptr;
            res.records += b->size();
            return b;
        };
        Block prev, cur = read(), next;
        bool have_pm = false;          // the largest timestamp before `prev`
        ttm_measurement pm;
        if (cur) origin = ts((*cur)[0]);
        for (std::size_t index = 0; cur; ++index) {
            // One block is read ahead, because a part ends where the next block starts.
            next = read();
            auto part = std::make_shared<Part>();
            part->index = index;
            // The parts tile the time line: blocks starting at 0, 1000 and 2100 give [0, 1000),
            // [1000, 2100) and [2100, NEVER), so an event belongs to one part alone wherever its
            // record was stored.
            part->start = ts((*cur)[0]);
            part->end = next ? ts((*next)[0]) : NEVER;
            part->block = cur;
            if (prev) {
                // Goes back as far as a delay or disorder can carry a record into the span: for a
                // start of 10000, d_max = 30 and a tolerance of 50, down to timestamp 9920. The
                // search stops at the first older record from the end.
                std::size_t j = prev->size();
                while (j > 0 && ts((*prev)[j - 1]) >= part->start - d_max - tol) --j;
                part->prev = prev;
                part->prev_from = j;
                bool have = have_pm;
                ttm_measurement best = pm;
                // The largest timestamp may lie anywhere before the lead-in, so the blocks before
                // `prev` are covered by `pm` and the rest of `prev` is searched here.
                for (std::size_t k = 0; k < j; ++k)
                    if (!have || ts((*prev)[k]) > ts(best)) best = (*prev)[k], have = true;
                if (have) part->front.push_back(best);
            }
            if (next) {
                // The counterpart after the span: for an end of 20000, d_min = -20 and a tolerance
                // of 50 it takes records below 20070. The records leading the watermark up to the
                // end are needed for the same decisions as in one pass.
                std::size_t k = 0;
                while (k < next->size() && ts((*next)[k]) < part->end - d_min + tol) ++k;
                part->next = next;
                part->next_to = k;
            }
            for (Measurement* t : targets) {
                std::lock_guard l(t->mutex());
                part->ms.push_back(t->freshCopy());
            }
            {
                std::unique_lock l(m);
                // Bounds the memory: at most two parts per thread are unmerged, unless the front
                // one is ready and mergeReady() below takes it away at once.
                cv.wait(l, [&] { return ordered.size() < 2 * static_cast<std::size_t>(threads) || ordered.front()->done; });
                jobs.push_back(part);
                ordered.push_back(part);
            }
            cv.notify_all();
            mergeReady(false);
            // Done after the part is built, when `prev` leaves the window and becomes part of what
            // lies before the next one.
            if (prev)
                for (const ttm_measurement& r : *prev)
                    if (!have_pm || ts(r) > ts(pm)) pm = r, have_pm = true;
            prev = cur;
            cur = next;
        }
        mergeReady(true);
    } catch (...) {
        // After a cancel or read error the parts already queued are still finished and merged, in
        // order, before the exception goes on.
        mergeReady(true);
        stopPool();
        throw;
    }
    stopPool();
    // Thrown only once the threads are joined, as they use the local variables of this function.
    if (error) std::rethrow_exception(error);
    return res;
}

FileResult MeasurementGroup::measure_file_part(const std::string& path, uint64_t first, std::size_t count) {
    if (count == 0) throw std::invalid_argument("A part holds at least one record");
    TTMFileReader reader(path);
    FileResult file;
    file.unit_fs = fileUnit(reader);
    file.incomplete = fileIncomplete(reader.header());
    std::vector<int64_t> delays;
    int64_t tolerance_ps = 0;
    std::vector<Measurement*> ms;
    {
        std::lock_guard p(impl->proc);
        if (impl->state == State::ARMED || impl->state == State::RUNNING)
            throw std::logic_error("A part of a file is measured by a stopped group only");
        // As measure_file: the virtual events a part's emitter hands the
        // others near a boundary could differ from one pass.
        const bool emitter = std::any_of(impl->ms.begin(), impl->ms.end(), [](Measurement* x) { return x->emits(); });
        const bool listener = std::any_of(impl->ms.begin(), impl->ms.end(), [](Measurement* x) { return !x->emits(); });
        if (emitter && listener)
            throw std::logic_error("A part of a file is measured with coincidences (an emitter) in a group without "
                                   "other measurements only; measure them in a group of their own");
        delays = impl->delay_ps;
        tolerance_ps = impl->tolerance_ps;
        ms = impl->ms;
    }
    const Timebase tb{file.unit_fs, 0};
    int64_t d_min = 0, d_max = 0;
    for (int64_t ps : delays) {
        const int64_t st = tb.steps(ps < 0 ? -ps : ps, "A delay", 0);
        d_min = std::min(d_min, ps < 0 ? -st : st);
        d_max = std::max(d_max, ps < 0 ? -st : st);
    }
    const int64_t tol = tb.steps(tolerance_ps, "The reorder tolerance", 0);
    const auto ts = [](const ttm_measurement& r) {
        return static_cast<int64_t>(std::min<uint64_t>(r.timestamp, MAX_TIMESTAMP - 1));
    };
    // Up to n records, fewer only at the end of the file.
    std::vector<ttm_measurement> scratch;
    // Asks the reader for 2^20 records at most per call and goes on until `n` are there or the
    // file ends.
    const auto read = [&](uint64_t n) {
        auto b = std::make_shared<std::vector<ttm_measurement>>();
        while (b->size() < n &&
               reader.next(scratch, static_cast<std::size_t>(std::min<uint64_t>(n - b->size(), 1u << 20))))
            b->insert(b->end(), scratch.begin(), scratch.end());
        return b;
    };

    // The parts before this one as measure_file cuts them: all but the last
    // are only looked through for the largest timestamp (the lead-in's
    // front), the last is the lead-in's block.
    Part part;
    // With `first` a multiple of `count` the cuts are the same as those of measure_file with parts
    // of `count` records.
    part.index = static_cast<std::size_t>(first / count);
    // For first = 3000 and count = 1000 the first 2000 records are only looked through, the next
    // 1000 are the lead-in's block, and the part starts after them.
    const uint64_t before = first >= count ? first - count : 0;
    bool have_origin = false, have_pm = false;
    int64_t origin = 0;
    ttm_measurement pm;
    for (uint64_t done = 0; done < before;) {
        const auto b = read(std::min<uint64_t>(before - done, 1u << 20));
        if (b->empty()) break;
        // The bins are aligned to the first record of the whole file, so each part needs it
        // however late it starts.
        if (!have_origin) origin = ts((*b)[0]), have_origin = true;
        for (const ttm_measurement& r : *b)
            if (!have_pm || ts(r) > ts(pm)) pm = r, have_pm = true;
        done += b->size();
    }
    Block prev;
    if (first > before) {
        prev = read(first - before);
        if (!prev->empty() && !have_origin) origin = ts((*prev)[0]), have_origin = true;
    }
    const Block block = read(count);
    if (block->empty())
        throw std::invalid_argument(path + ": the file has no record " + std::to_string(first) + " (it holds " +
                                    std::to_string(reader.records()) + ")");
    if (!have_origin) origin = ts((*block)[0]);
    const Block next = read(count);
    file.records = block->size();

    part.start = ts((*block)[0]);
    part.end = next->empty() ? NEVER : ts((*next)[0]);
    part.block = block;
    if (prev && !prev->empty()) {
        // Lead-in and lead-out follow the same bounds as in measure_file; the two have to change
        // together, or a part measured alone would differ.
        std::size_t j = prev->size();
        while (j > 0 && ts((*prev)[j - 1]) >= part.start - d_max - tol) --j;
        part.prev = prev;
        part.prev_from = j;
        bool have = have_pm;
        ttm_measurement best = pm;
        for (std::size_t k = 0; k < j; ++k)
            if (!have || ts((*prev)[k]) > ts(best)) best = (*prev)[k], have = true;
        if (have) part.front.push_back(best);
    }
    if (!next->empty()) {
        std::size_t k = 0;
        while (k < next->size() && ts((*next)[k]) < part.end - d_min + tol) ++k;
        part.next = next;
        part.next_to = k;
    }
    for (Measurement* m : ms) {
        std::lock_guard l(m->mutex());
        // The group's own measurements are used here, not copies, so old results are replaced.
        // This comes after all checks of the file, and a part that does not exist leaves them
        // alone.
        m->onClear();
    }
    measurePart(part, ms, delays, tolerance_ps, origin, file);
    return file;
}

FileResult measure_file_with(const std::string& path, std::span<Measurement* const> measurements, unsigned threads) {
    // A group for this call only. It does not own the measurements, so the results stay in them;
    // one given twice is refused by add().
    MeasurementGroup g;
    for (Measurement* m : measurements) {
        if (!m) throw std::invalid_argument("measure_file: a measurement is missing (null)");
        g.add(*m);
    }
    return g.measure_file(path, threads);
}

}  // namespace qel_measurements
