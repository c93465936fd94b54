/*
 * Counts, for each group of channels, how often tags on all its channels fall within one time
 * window. The constructor flattens the groups into a table from event key to slots; onStart fixes
 * the window in timestamp steps, and onEvents or emit then pass each batch to the clock first and
 * through run, take and step after it. The counts and the last tag per channel live in Impl,
 * beside a short head of early tags. mergeNext replays that head to join two consecutive parts
 * without their events. The getters, saveState and loadState lock the mutex themselves, while
 * mergeNext expects its caller to hold it.
 */
#include "measurements/coincidences.h"

#include "pairs_internal.h"
#include "state_codec.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qel_measurements {

using namespace pairs;

namespace {

/// A channel of a group that an event key is on, with what a tag on it
/// needs of its group.
struct Slot {
    uint32_t group;
    // Index within the group, and so the bit of this channel in Held::has and in `full`.
    uint32_t channel;
    uint32_t base;  // the group's first channel in Held::latest
    uint32_t size;  // channels in the group
    uint64_t full;  // the mask of all of them
};

/// The last tag of each channel of every group (`has`: which channels have
/// one), flattened over the groups.
struct Held {
    // An entry means something only while its bit in `has` is set; forget() leaves zeros here,
    // which could pass for a real time.
    std::vector<int64_t> latest;
    std::vector<uint64_t> has;
};

}  // namespace

struct Coincidences::Impl {
    std::vector<std::vector<Channel>> groups;
    int64_t window_ps;
    std::vector<uint32_t> base;  // per group: its first channel in Held::latest
    // Per key, its slots: slots[key_first[key] .. key_first[key + 1]).
    std::vector<uint32_t> key_first;
    std::vector<Slot> slots;

    // Stays -1 until a first onStart; the getters and loadState use that value to tell that no
    // window was fixed yet.
    int64_t window = -1;  // steps, in force
    SpanClock clock;
    std::vector<uint64_t> counts;
    Held held;

    // The part's tags within W of its first event, while `head_open`.
    bool head_open = true;
    // Only tags on channels of a group are kept, in time order, since mergeNext feeds them through
    // step() again.
    std::vector<Event> head;

    /// The slots of a key. The table covers every key of the board's inputs
    /// (and of the virtual channels in the groups); a key beyond it reads
    /// the last entry, which has none: no branch per event.
    std::span<const Slot> slotsOf(uint32_t key) const noexcept {
        // key_first has one offset more than there are keys, so the last key is size - 2: with 6
        // offsets the keys are 0 to 4.
        const std::size_t last = key_first.size() - 2;
        const std::size_t k = key < last ? key : last;
        return {slots.data() + key_first[k], slots.data() + key_first[k + 1]};
    }

    void forget(Held& h) const {
        std::fill(h.latest.begin(), h.latest.end(), 0);
        std::fill(h.has.begin(), h.has.end(), 0);
    }

    /// The tag at t on slot s: whether it begins a coincidence of its group
    /// (it was not held, and every other channel is). Without branches: in
    /// a stream of mixed channels each would be a coin toss.
    bool step(Held& h, const Slot& s, int64_t t) const noexcept {
        // Example with two channels and a window of 10: channel 0 at 100 gives no hit, channel 1
        // at 105 completes the group and counts. Channel 1 at 107 does not, because its own tag of
        // 105 is still held. Channel 0 at 112 counts again: its tag of 100 has expired, while
        // channel 1 is held from 107.
        const uint64_t bit = uint64_t{1} << s.channel;
        int64_t* const lat = h.latest.data() + s.base;
        const auto w = static_cast<uint64_t>(window);
        uint64_t within = 0;
        for (uint32_t j = 0; j < s.size; ++j) within |= static_cast<uint64_t>(after(t, lat[j]) <= w) << j;
        const uint64_t has = h.has[s.group];
        // The loop also compares channels that have no tag yet; masking with `has` drops them.
        within &= has;
        // Stored only after the loop, which needs the previous tag of this same channel to tell
        // whether it was still held.
        lat[s.channel] = t;
        h.has[s.group] = has | bit;
        return ((within & bit) == 0) & ((within | bit) == s.full);
    }

    struct Hit {
        int64_t time;
        std::size_t slot;
    };
    // Working space for run(), kept between calls to reuse its memory; it carries nothing from one
    // slice to the next.
    std::vector<Hit> scratch;
    std::size_t max_slots = 1;  // slots of one key at most

    template <bool Emit>
    void run(std::span<const Event> events, std::vector<Event>* out) {
        // Must see the batch from its beginning while the head is open; it reads the clock's first
        // event, so the clock has to take the batch before run() is called.
        if (head_open) capture(events);
        // One hit per slot of each event, gathered without a branch per
        // event (a key with several slots, a channel in several groups,
        // takes one).
        constexpr std::size_t SLICE = 1024;
        // An event adds at most max_slots hits, so a full slice fits and the loop below needs no
        // bounds check.
        scratch.resize(SLICE * max_slots + 1);
        const std::size_t last = key_first.size() - 2;
        for (std::size_t pos = 0; pos < events.size(); pos += SLICE) {
            const std::size_t m = std::min(SLICE, events.size() - pos);
            Hit* const hits = scratch.data();
            std::size_t k = 0;
            for (std::size_t i = 0; i < m; ++i) {
                const Event& e = events[pos + i];
                const std::size_t key = e.key < last ? e.key : last;
                const std::size_t f = key_first[key];
                const std::size_t c = key_first[key + 1] - f;
                // Written for every event, but k moves on only when the key has a slot; otherwise
                // the next event overwrites the entry, or it stays beyond the k hits given to
                // take().
                hits[k] = {e.time, f};
                k += c != 0;
                // The remaining slots of the key: with c = 3 the hits are f, f + 1 and f + 2, all
                // at the same time.
                if (c > 1) [[unlikely]]
                    for (std::size_t x = 1; x < c; ++x) hits[k++] = {e.time, f + x};
            }
            take<Emit>(hits, k, out);
        }
    }

    void capture(std::span<const Event> events) {
        const int64_t first = clock.firstEvent();
        const auto w = static_cast<uint64_t>(window);
        for (std::size_t j = 0; j < events.size() && head_open; ++j) {
            // Tags outside the groups neither enter the head nor close it, though the first event
            // that the window is measured from may be one of them.
            if (slotsOf(events[j].key).empty()) continue;
            // The limit is inclusive: with the first event at 100 and a window of 10, a tag at 110
            // is kept and one at 111 closes the head for good, until a clear. A batch that ends
            // earlier leaves it open for the next.
            if (after(events[j].time, first) <= w)
                head.push_back(events[j]);
            else
                head_open = false;
        }
    }

    template <bool Emit>
    void take(const Hit* hits, std::size_t k, std::vector<Event>* out) {
        uint64_t* const n = counts.data();
        const Slot* const sl = slots.data();
        for (std::size_t i = 0; i < k; ++i) {
            const int64_t t = hits[i].time;
            const Slot& s = sl[hits[i].slot];
            const bool begins = step(held, s, t);
            n[s.group] += begins;
            if constexpr (Emit) {
                // The emitted event carries the time of the tag that completed the group, so the
                // output follows the order of the input.
                if (begins)
                    out->push_back({t, Event::makeKey(static_cast<uint16_t>(Channel::VIRTUAL_BASE + s.group),
                                                      QelChannel::RISING)});
            }
        }
    }
};

Coincidences::Coincidences(std::vector<std::vector<Channel>> groups, int64_t window_ps)
    : p(std::make_unique<Impl>()) {
    if (groups.empty()) throw std::invalid_argument("Coincidences: at least one group is needed");
    // The highest group index plus VIRTUAL_BASE must still fit the 16-bit input number of a
    // virtual channel.
    if (groups.size() > 65535u - Channel::VIRTUAL_BASE + 1)
        throw std::invalid_argument("Coincidences: more groups than virtual inputs");
    if (window_ps < 0) throw std::invalid_argument("window_ps must not be negative");
    std::vector<std::vector<Slot>> by_key;
    uint32_t n = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& grp = groups[g];
        const std::string name = "group " + std::to_string(g);
        if (grp.size() < 2) throw std::invalid_argument("Coincidences: " + name + " has fewer than 2 channels");
        // One bit per channel in a 64-bit mask sets this limit.
        if (grp.size() > 64) throw std::invalid_argument("Coincidences: " + name + " has more than 64 channels");
        for (std::size_t c = 0; c < grp.size(); ++c) {
            checkChannel(grp[c], name.c_str());
            // A tag shared by two channels would fill both places of the group on its own.
            for (std::size_t d = 0; d < c; ++d)
                if (overlap(grp[c], grp[d]))
                    throw std::invalid_argument("Coincidences: channels " + std::to_string(d) + " and " +
                                                std::to_string(c) + " of " + name + " share events");
            // A channel that matches several edge values gets a slot under each of those keys, all
            // with the same channel index, so they share one last tag.
            for (uint32_t edge = 0; edge < 4; ++edge) {
                const Event probe{0, Event::makeKey(grp[c].input, static_cast<uint8_t>(edge))};
                if (!matches(grp[c], probe)) continue;
                if (probe.key >= by_key.size()) by_key.resize(probe.key + 1);
                // Three channels give the mask 7. For 64 the shift by the full width would be
                // undefined, hence the separate case.
                by_key[probe.key].push_back({static_cast<uint32_t>(g), static_cast<uint32_t>(c), n,
                                             static_cast<uint32_t>(grp.size()),
                                             grp.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << grp.size()) - 1});
            }
        }
        // Groups of 2, 3 and 2 channels start at 0, 2 and 5, and n ends at 7, the length of
        // Held::latest.
        p->base.push_back(n);
        n += static_cast<uint32_t>(grp.size());
    }
    // Every key of the board's inputs, and one more with no slot for the
    // keys beyond.
    by_key.resize(std::max<std::size_t>(by_key.size(), 4 * Channel::VIRTUAL_BASE) + 1);
    // Running totals of the slots: keys with 1, 0 and 2 slots give 0, 1, 1, 3, so a key without
    // slots has two equal neighbours.
    p->key_first.push_back(0);
    for (const auto& ss : by_key) {
        p->max_slots = std::max(p->max_slots, ss.size());
        p->slots.insert(p->slots.end(), ss.begin(), ss.end());
        p->key_first.push_back(static_cast<uint32_t>(p->slots.size()));
    }
    p->held.latest.assign(n, 0);
    p->held.has.assign(groups.size(), 0);
    p->counts.assign(groups.size(), 0);
    // Moved only now, because the sizes above are still read from the parameter.
    p->groups = std::move(groups);
    p->window_ps = window_ps;
}

Coincidences::~Coincidences() = default;

Channel Coincidences::virtualChannel(std::size_t group) noexcept {
    return Channel{static_cast<uint16_t>(Channel::VIRTUAL_BASE + group), QelChannel::RISING};
}

void Coincidences::onStart(const Timebase& timebase) {
    checkTimebase(timebase);
    const int64_t w = timebase.steps(p->window_ps, "window_ps", 0);
    const bool fresh = p->clock.start(timebase);
    // A start that continues earlier spans keeps the window already in force, since the counts
    // were made with it.
    if (fresh) p->window = w;
    // Tags from before the start are dropped, so no coincidence reaches across the pause between
    // two spans.
    p->forget(p->held);
    if (!fresh) p->head_open = false;
}

void Coincidences::onEvents(std::span<const Event> events) {
    p->clock.take(events);
    p->run<false>(events, nullptr);
}

void Coincidences::emit(std::span<const Event> in, std::vector<Event>& out) {
    p->clock.take(in);
    p->run<true>(in, &out);
}

void Coincidences::onLoss(const LossSpan& span) { p->clock.loss(span); }

void Coincidences::onStop(int64_t end) { p->clock.stop(end); }

// Groups and window stay. The head opens again, so that the tags after the clear can be replayed
// in a merge.
void Coincidences::onClear() {
    p->clock.clear();
    std::fill(p->counts.begin(), p->counts.end(), 0);
    p->forget(p->held);
    p->head_open = true;
    p->head.clear();
}

// Carries the parameters but no counts or tags; the equal parameters are what mergeNext demands of
// the part it joins.
std::unique_ptr<Measurement> Coincidences::freshCopy() const {
    return std::make_unique<Coincidences>(p->groups, p->window_ps);
}

void Coincidences::mergeNext(const Measurement& next_m) {
    // Tested before the lock below, which for the same object would take the mutex the caller
    // already holds.
    if (&next_m == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* nx = dynamic_cast<const Coincidences*>(&next_m);
    if (nx == nullptr) throw std::logic_error("mergeNext: the other measurement is not a Coincidences");
    // The caller holds this one's mutex() (the group, a reader of the
    // result); the next part's is taken here.
    std::lock_guard other(nx->mutex());
    Impl& a = *p;
    const Impl& b = *nx->p;
    if (a.groups != b.groups || a.window_ps != b.window_ps)
        throw std::logic_error("mergeNext: the Coincidences measurements differ in their parameters");
    if (!checkMerge(a.clock, b.clock)) return;
    // With nothing measured here there is no border to correct, so the next part is taken over
    // whole.
    if (a.clock.spans() == 0) {
        a = b;
        return;
    }
    SpanClock clock = a.clock;
    clock.mergeNext(b.clock);

    // The next part's head once more, after this part's tail and after
    // nothing (as the next part saw it): the difference corrects its counts.
    Held joined = a.held;
    Held alone = a.held;
    a.forget(alone);
    // Signed, as the correction goes both ways. With a window of 10, channel 0 at 100 here and
    // channel 1 at 104 there is a coincidence only the joined run sees: +1. With tags at 100 and
    // 101 here and at 105 and 106 there, the next part counted one that merely continues ours: -1.
    // The head suffices, because later tags are more than a window away from any tag of this part.
    std::vector<int64_t> delta(a.counts.size(), 0);
    for (const Event& e : b.head)
        for (const Slot& s : a.slotsOf(e.key))
            delta[s.group] += static_cast<int64_t>(a.step(joined, s, e.time)) -
                              static_cast<int64_t>(a.step(alone, s, e.time));
    std::vector<uint64_t> counts = a.counts;
    for (std::size_t g = 0; g < counts.size(); ++g)
        counts[g] = addCount(counts[g], static_cast<uint64_t>(static_cast<int64_t>(b.counts[g]) + delta[g]));

    std::vector<Event> head = a.head;
    bool head_open = a.head_open;
    if (a.head_open) {
        // This part may have spans without an event; the joint head is then measured from the next
        // part's first event.
        const int64_t first = a.clock.hasEvents() ? a.clock.firstEvent() : b.clock.firstEvent();
        for (const Event& e : b.head) {
            if (after(e.time, first) <= static_cast<uint64_t>(a.window))
                head.push_back(e);
            else
                head_open = false;
        }
        // If the next part's head was closed, a tag lay beyond the window from its first event,
        // and so beyond it from the earlier joint one.
        head_open = head_open && b.head_open;
    }

    // The tail: the next part's last tags, and this part's on channels
    // without one there when the next part is one span.
    Held tail = b.held;
    // With more than one span, a restart inside the next part has already made it forget what was
    // held before, so this part's tags must not come back.
    if (b.clock.spans() == 1) {
        for (std::size_t g = 0; g < a.groups.size(); ++g) {
            for (std::size_t c = 0; c < a.groups[g].size(); ++c) {
                const uint64_t bit = uint64_t{1} << c;
                if ((b.held.has[g] & bit) == 0 && (a.held.has[g] & bit) != 0) {
                    tail.latest[a.base[g] + c] = a.held.latest[a.base[g] + c];
                    tail.has[g] |= bit;
                }
            }
        }
    }

    // The new state is assigned only here, after the building that can throw, so a failure on the
    // way leaves this part unchanged.
    a.counts = std::move(counts);
    a.head = std::move(head);
    a.head_open = head_open;
    a.held = std::move(tail);
    a.clock = clock;
}

Coincidences::Result Coincidences::getResult() const {
    std::lock_guard lock(mutex());
    Result r;
    r.counts = p->counts;
    r.window_steps = p->window;
    // Converted back from whole steps, so it can differ from the window requested; 0 stands for no
    // start yet.
    r.window_ps = p->window < 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->window);
    r.span = p->clock.account();
    return r;
}

std::vector<uint64_t> Coincidences::getData() const {
    std::lock_guard lock(mutex());
    return p->counts;
}

int64_t Coincidences::windowSteps() const {
    std::lock_guard lock(mutex());
    return p->window;
}

double Coincidences::windowPs() const {
    std::lock_guard lock(mutex());
    return p->window < 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->window);
}

const std::vector<std::vector<Channel>>& Coincidences::groups() const noexcept { return p->groups; }
int64_t Coincidences::windowRequestedPs() const noexcept { return p->window_ps; }

std::string Coincidences::saveState() const {
    std::lock_guard lock(mutex());
    const Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("Running Coincidences cannot save their state; stop them first");
    // The order of the writes is the format: loadState reads the same fields in the same sequence,
    // and both must change together.
    state::Writer w(state::Kind::COINCIDENCES);
    w.u64(a.groups.size());
    for (const auto& g : a.groups) state::writeChannels(w, g);
    w.i64(a.window_ps);
    a.clock.saveTo(w);
    w.i64(a.window);
    w.vec(a.counts);
    w.vec(a.held.latest);
    w.vec(a.held.has);
    w.flag(a.head_open);
    w.u64(a.head.size());
    for (const Event& e : a.head) {
        w.i64(e.time);
        w.u32(e.key);
    }
    return std::move(w).finish();
}

void Coincidences::loadState(std::string_view bytes) {
    std::lock_guard lock(mutex());
    Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("Running Coincidences cannot load a state; stop them first");
    state::Reader r(bytes, state::Kind::COINCIDENCES);
    std::vector<std::vector<Channel>> groups(r.length(UINT32_MAX, 8));
    for (auto& g : groups) g = state::readChannels(r);
    const int64_t wps = r.i64();
    // The counts and tags are laid out by these groups, so a state saved with others cannot be
    // fitted in.
    if (groups != a.groups || wps != a.window_ps) r.fail("it was saved with other groups or window");
    SpanClock clock;
    clock.loadFrom(r);
    const int64_t window = r.i64();
    if (window != -1) {
        // Must hold before the next check, which converts the window with this unit.
        r.check(clock.unit() > 0, "a window without a timestamp step");
        r.check(window == Timebase{clock.unit(), 0}.steps(a.window_ps, "window_ps", 0),
                "the window in force does not fit the timestamp step");
    }
    r.check(clock.spans() == 0 || window != -1, "a measured span without a window");
    auto counts = r.vec<uint64_t>(a.counts.size());
    auto latest = r.vec<int64_t>(a.held.latest.size());
    auto has = r.vec<uint64_t>(a.held.has.size());
    // The reads are given these sizes as a limit, so shorter vectors need their own check; step()
    // and take() index them without testing bounds.
    r.check(counts.size() == a.counts.size() && latest.size() == a.held.latest.size() &&
                has.size() == a.held.has.size(),
            "the counts or the tags held are cut short");
    // With three channels only bits 0 to 2 may be set: a mask of 9 shifted by 3 leaves 1 and is
    // refused. A group of 64 uses every bit, and shifting by 64 would be undefined.
    for (std::size_t g = 0; g < has.size(); ++g)
        r.check(a.groups[g].size() == 64 || (has[g] >> a.groups[g].size()) == 0, "a tag is held on no channel");
    const bool head_open = r.flag();
    std::vector<Event> head(r.length(UINT64_MAX, 12));
    for (Event& e : head) {
        e.time = r.i64();
        e.key = r.u32();
        r.check(!a.slotsOf(e.key).empty(), "a tag kept for a merge is on no channel of a group");
    }
    r.end();
    // mergeNext replays these tags in sequence and stops extending a joint head by time, so order
    // matters; equal times pass.
    r.check(std::is_sorted(head.begin(), head.end(), [](const Event& x, const Event& y) { return x.time < y.time; }),
            "the tags kept for a merge are out of time order");
    // Everything was read into locals and checked first, so a refused state leaves the measurement
    // as it was.
    a.clock = clock;
    a.window = window;
    a.counts = std::move(counts);
    a.held.latest = std::move(latest);
    a.held.has = std::move(has);
    a.head_open = head_open;
    a.head = std::move(head);
}

}  // namespace qel_measurements
