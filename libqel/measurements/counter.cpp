/*
 * Counts events per channel into time bins of equal width and keeps the newest bins in a ring, so
 * memory stays fixed however long it runs. Bins carry a sequence number that keeps growing over
 * spans; onStart places them on the time grid, and onEvents, onTime and onStop move the running
 * bin forward through advance and open. A loss marks the bins it touches, including ones not
 * opened yet. getData copies out the bins below `complete`, so the running bin stays hidden until
 * time passes it or a stop closes it. The event handlers take no lock themselves, while the
 * readers and the state functions do.
 */
#include "measurements/counter.h"

#include "state_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qel_measurements {

namespace {

// Bounds the cells of the ring, channels times slots. With 4 channels the ring may have 2^26
// slots, so n_bins may be at most 67108863.
constexpr std::size_t MAX_KEPT = std::size_t(1) << 28;

}  // namespace

// The ring has one slot more than n_bins, so n complete bins remain readable while another one is
// running.
Counter::Counter(std::vector<Channel> channels, int64_t binwidth_ps, std::size_t n_bins)
    : chans(std::move(channels)), width_ps(binwidth_ps), n(n_bins), ring(n_bins + 1), nch(chans.size()) {
    if (chans.empty()) throw std::invalid_argument("At least one channel is needed");
    if (binwidth_ps < 1) throw std::invalid_argument("The bin width must be at least 1 ps");
    if (n_bins < 1) throw std::invalid_argument("At least one bin is needed");
    // n_bins is tested first because `ring` wraps to 0 for the largest n_bins, which the product
    // alone would let through.
    if (n_bins >= MAX_KEPT || nch * ring > MAX_KEPT)
        throw std::invalid_argument("Too many bins: channels times bins must stay below 2^28");
    // Maps an event key straight to its channel: -1 when no channel counts it, -2 when several do
    // and onEvents must try them all. Channels {input 1 RISING, input 1 BOTH} give -2 for the
    // rising key and 1 for the falling one.
    key_slot.fill(-1);
    for (std::size_t i = 0; i < nch; ++i) {
        const Channel& c = chans[i];
        if (c.edge != QelChannel::RISING && c.edge != QelChannel::FALLING && c.edge != QelChannel::BOTH)
            throw std::invalid_argument("A channel's edge is RISING, FALLING or BOTH");
        if (c.input >= 256) continue;
        for (uint8_t e : {QelChannel::RISING, QelChannel::FALLING}) {
            if (c.edge != QelChannel::BOTH && c.edge != e) continue;
            int16_t& s = key_slot[Event::makeKey(c.input, e)];
            s = s == -1 ? static_cast<int16_t>(i) : int16_t(-2);
        }
    }
    counts.assign(ring * nch, 0);
    lost.assign(ring, 0);
    starts.assign(ring, 0);
    ends.assign(ring, 0);
}

int64_t Counter::binwidth_steps() const {
    std::lock_guard l(mutex());
    return w;
}

// Takes over the slot of bin `seq`, wiping what an older bin left there. `origin`, `w` and `base`
// must already be those of the current span: with origin 0, base 0 and width 100, bin 3 covers
// [300, 400).
void Counter::open(uint64_t seq) {
    const std::size_t s = slot(seq);
    std::fill_n(counts.begin() + static_cast<std::ptrdiff_t>(s * nch), nch, 0);
    starts[s] = origin + static_cast<int64_t>(seq - base) * w;
    ends[s] = starts[s] + w;
    lost[s] = 0;
    if (!pending_lost.empty()) {
        // Losses that reach into bins not opened yet.
        std::size_t keep = 0;
        for (const auto& [from, to] : pending_lost) {
            if (from < ends[s] && to > starts[s]) lost[s] = 1;
            // Only a loss reaching past this bin waits for the next one. A loss [350, 520) with
            // width 100 marks bins 3 and 4 and stays, then marks bin 5 and goes. The list is
            // compacted in place, as `keep` never passes the entry being read.
            if (to > ends[s]) pending_lost[keep++] = {from, to};
        }
        pending_lost.resize(keep);
    }
    // The bin just opened overwrote the one `ring` before it. With 4 slots and lowest 0, opening
    // bin 4 makes bin 1 the lowest.
    if (seq >= lowest + ring) lowest = seq - ring + 1;
}

void Counter::advance(uint64_t seq) {
    // Bins skipped over a far jump are empty; only the last `ring` of them
    // can still be kept.
    for (uint64_t b = std::max(cur + 1, seq >= ring ? seq - ring + 1 : 0); b <= seq; ++b) open(b);
    cur = seq;
    // Everything before the new running bin is now complete, but not that bin itself.
    complete = seq;
    cur_counts = counts.data() + slot(seq) * nch;
    setHigh();
}

void Counter::setHigh() noexcept {
    // The running bin's end on the grid (its stored end may be cut by a
    // stop); saturated, for bins near the end of the time range.
    int64_t h = 0;
    const int64_t k = static_cast<int64_t>(cur - base) + 1;
    if (__builtin_mul_overflow(k, w, &h) || __builtin_add_overflow(h, origin, &h))
        h = std::numeric_limits<int64_t>::max();
    cur_hi = h;
}

void Counter::onStart(const Timebase& timebase) {
    const int64_t width = timebase.steps(width_ps, "The bin width");
    // Bins of two widths cannot share one grid, so this is refused before any member changes.
    if (any && (timebase.unit_fs != unit || width != w))
        throw std::logic_error("A counter measured in one timestamp unit cannot go on in another; clear it first");
    unit = timebase.unit_fs;
    w = width;
    div = BinDivider(static_cast<uint64_t>(w));
    // Taking the smaller value keeps span_start - origin from being negative, which the unsigned
    // divisions rely on.
    origin = std::min(timebase.origin, timebase.start);
    span_start = timebase.start;
    pending_lost.clear();
    if (!any) {
        base = 0;
        // The first bin is the one that holds the start: origin 0, start 250 and width 100 begin
        // at bin 2. `lowest` is set before open(), which compares against it.
        const uint64_t first = div(static_cast<uint64_t>(span_start - origin));
        lowest = first;
        removed = first;
        cur = first;
        any = true;
        open(first);
    } else {
        // A later span continues the numbering, so the earlier bins stay readable. After an empty
        // span `complete` still equals `cur`, and that bin number is used again.
        base = complete;
        cur = base;
        open(base);
    }
    complete = cur;
    cur_counts = counts.data() + slot(cur) * nch;
    setHigh();
    running = true;
}

void Counter::onEvents(std::span<const Event> events) {
    if (!running) return;
    // Events come in time order: only one past the running bin's end needs
    // its bin computed.
    int64_t hi = cur_hi;
    uint64_t* cc = cur_counts;
    const int16_t* ks = key_slot.data();
    for (const Event& e : events) {
        const int s = e.key < key_slot.size() ? ks[e.key] : -2;
        // An event that no channel counts does not move the running bin either; onTime and onStop
        // do that when no counted event comes.
        if (s == -1) continue;
        if (e.time >= hi) [[unlikely]] {
            advance(base + div(static_cast<uint64_t>(e.time - origin)));
            // advance() changed both members, so the local copies must be taken again before
            // counting.
            hi = cur_hi;
            cc = cur_counts;
        }
        if (s == -2) [[unlikely]] {
            for (std::size_t i = 0; i < nch; ++i)
                if (matches(chans[i], e)) ++cc[i];
            continue;
        }
        ++cc[s];
    }
}

// Marks the bins touched by [from, to), where `from` must not lie before `origin`. At least one
// step counts as lost, so an empty range still marks a bin. With origin 0, base 0 and width 100,
// the range 250 to 300 ends at step 299 and marks bin 2 alone.
void Counter::markLost(int64_t from, int64_t to) {
    const int64_t to_excl = std::max(to, from + 1);
    const uint64_t bf = base + div(static_cast<uint64_t>(from - origin));
    const uint64_t bt = base + div(static_cast<uint64_t>(to_excl - 1 - origin));
    for (uint64_t b = std::max(bf, lowest); b <= std::min(bt, cur); ++b) lost[slot(b)] = 1;
    if (bt > cur) pending_lost.emplace_back(from, to_excl);
}

void Counter::onLoss(const LossSpan& span) {
    if (!running) return;
    ++losses;
    const int64_t from = span.open_from ? span_start : std::max(span.from, span_start);
    // A loss with an open end stays pending and marks each bin opened after it, until the next
    // onStart empties the list.
    const int64_t to = span.open_to ? std::numeric_limits<int64_t>::max() : std::max(span.to, from);
    markLost(from, to);
}

// Completes bins while no events arrive. The bin holding `now` becomes the running one, so those
// before it can be read.
void Counter::onTime(int64_t now) {
    if (!running || now <= span_start) return;
    const uint64_t b = base + div(static_cast<uint64_t>(now - origin));
    if (b > cur) advance(b);
}

void Counter::onStop(int64_t end) {
    if (!running) return;
    running = false;
    if (end <= span_start) return;  // an empty span leaves no bin
    // `end` is exclusive, so the last bin is the one holding end - 1. With width 100, an end at
    // 250 closes bin 2 as [200, 250) and sets `complete` to 3.
    const uint64_t last = base + div(static_cast<uint64_t>(end - 1 - origin));
    if (last > cur) advance(last);
    ends[slot(cur)] = std::min(ends[slot(cur)], end);
    complete = cur + 1;
}

void Counter::onClear() {
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(lost.begin(), lost.end(), 0);
    losses = 0;
    flagged = false;
    // A running counter keeps its current bin and its grid, and only forgets what came before. A
    // stopped one starts over, so its next start may use another timestamp unit.
    if (running) {
        lowest = cur;
        removed = cur;
        complete = cur;
    } else {
        any = false;
        cur = complete = lowest = removed = 0;
    }
}

Counter::Data Counter::getData(bool remove) {
    std::lock_guard l(mutex());
    Data d;
    d.channels = nch;
    d.unit_fs = unit;
    d.binwidth_steps = w;
    d.losses = losses;
    d.incomplete = losses != 0 || flagged;
    if (!any) return d;
    const uint64_t hi = complete;
    // After a stop all n + 1 slots can hold complete bins; the second bound still limits the
    // result to n.
    const uint64_t kept = std::max(lowest, hi >= n ? hi - n : 0);
    const uint64_t lo = std::min(hi, std::max(kept, removed));
    if (remove) {
        // Counts bins that left the ring before being handed out. With n = 3, removed 2 and
        // complete 10, kept is 7: bins 7 to 9 are returned and 5 are reported dropped.
        d.dropped_bins = kept > removed ? kept - removed : 0;
        removed = std::max(removed, hi);
    }
    d.first_bin = lo;
    d.bins = static_cast<std::size_t>(hi - lo);
    d.counts.resize(nch * d.bins);
    d.lost.resize(d.bins);
    d.edges_steps.resize(d.bins + 1);
    for (std::size_t b = 0; b < d.bins; ++b) {
        const std::size_t s = slot(lo + b);
        // The ring stores the channels of one bin together; the result stores the bins of one
        // channel together.
        for (std::size_t c = 0; c < nch; ++c) d.counts[c * d.bins + b] = counts[s * nch + c];
        d.lost[b] = lost[s];
        d.edges_steps[b] = starts[s];
        // The next bin's start overwrites this edge, so a stored end shows only for the last bin.
        d.edges_steps[b + 1] = ends[s];
    }
    // Without bins there is still one edge: the end of the last complete bin if the ring holds it,
    // else the start of the span.
    if (d.bins == 0) d.edges_steps[0] = hi > 0 && hi - 1 >= lowest ? ends[slot(hi - 1)] : span_start;
    return d;
}

std::vector<double> Counter::Data::edges_ps() const {
    std::vector<double> out;
    out.reserve(edges_steps.size());
    for (int64_t e : edges_steps) out.push_back(static_cast<double>(e) * unit_fs / 1000.0);
    return out;
}

// Appends a counter that measured the following stretch on the same bin numbering. Only the other
// mutex is locked here, so the caller must hold this one's. The refusals come before the first
// change to the counts.
void Counter::mergeNext(const Measurement& next) {
    if (&next == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* o = dynamic_cast<const Counter*>(&next);
    if (!o || o->chans != chans || o->width_ps != width_ps || o->n != n)
        throw std::logic_error("Only a counter with the same channels, bin width and bins merges into a counter");
    std::lock_guard other(o->mutex());
    if (running || o->running) throw std::logic_error("Counters merge when both are stopped");
    if (!o->any) return;
    if (!any) {
        counts = o->counts;
        lost = o->lost;
        starts = o->starts;
        ends = o->ends;
        unit = o->unit;
        w = o->w;
        div = o->div;
        origin = o->origin;
        span_start = o->span_start;
        base = o->base;
        any = true;
        cur = o->cur;
        complete = o->complete;
        lowest = o->lowest;
        removed = o->removed;
        losses = o->losses;
        flagged = o->flagged;
        return;
    }
    if (o->unit != unit || o->w != w) throw std::logic_error("Counters in different timestamp units do not merge");
    // The next part may begin at most one bin before `complete`. If this one stopped at 250 with
    // width 100, complete is 3: a part starting in bin 2 shares that bin, and one from bin 1 is
    // refused.
    if (o->removed + 1 < complete) throw std::logic_error("The counter merged in does not follow this one");
    for (uint64_t b = o->lowest; b < o->complete; ++b) {
        const std::size_t so = o->slot(b);
        const std::size_t s = slot(b);
        if (b + 1 == complete && b >= lowest) {
            // The bin the part boundary cut: both halves add up.
            for (std::size_t c = 0; c < nch; ++c) counts[s * nch + c] += o->counts[so * nch + c];
            lost[s] = lost[s] | o->lost[so];
            ends[s] = o->ends[so];
            continue;
        }
        if (b < complete) continue;
        std::copy_n(o->counts.begin() + static_cast<std::ptrdiff_t>(so * nch), nch,
                    counts.begin() + static_cast<std::ptrdiff_t>(s * nch));
        lost[s] = o->lost[so];
        starts[s] = o->starts[so];
        ends[s] = o->ends[so];
        if (b >= lowest + ring) lowest = b - ring + 1;
    }
    cur = o->cur;
    complete = o->complete;
    base = o->base;
    span_start = o->span_start;
    losses += o->losses;
    flagged = flagged || o->flagged;
}

std::unique_ptr<Measurement> Counter::freshCopy() const {
    return std::make_unique<Counter>(chans, width_ps, n);
}

// The order of the fields is the format: loadState reads them back in this same sequence.
std::string Counter::saveState() const {
    std::lock_guard l(mutex());
    if (running) throw std::logic_error("A running counter cannot save its state; stop it first");
    state::Writer s(state::Kind::COUNTER);
    state::writeChannels(s, chans);
    s.i64(width_ps);
    s.u64(n);
    s.f64(unit);
    s.i64(w);
    s.i64(origin);
    s.i64(span_start);
    s.u64(base);
    s.flag(any);
    s.u64(cur);
    s.u64(complete);
    s.u64(lowest);
    s.u64(removed);
    s.u64(losses);
    s.flag(flagged);
    s.vec(counts);
    s.vec(lost);
    s.vec(starts);
    s.vec(ends);
    s.u64(pending_lost.size());
    for (const auto& [from, to] : pending_lost) {
        s.i64(from);
        s.i64(to);
    }
    return std::move(s).finish();
}

// Reads everything into locals and assigns the members only after the last check, so a rejected
// state does not leave the counter half loaded.
void Counter::loadState(std::string_view bytes) {
    std::lock_guard l(mutex());
    if (running) throw std::logic_error("A running counter cannot load a state; stop it first");
    state::Reader r(bytes, state::Kind::COUNTER);
    const auto cs = state::readChannels(r);
    const int64_t wps = r.i64();
    const uint64_t nb = r.u64();
    if (cs != chans || wps != width_ps || nb != n) r.fail("it was saved with other channels, bin width or bins");
    const double u = r.f64();
    r.check(u >= 0 && std::isfinite(u), "the timestamp step is not a number");
    const int64_t width = r.i64();
    const int64_t org = r.i64();
    const int64_t sstart = r.i64();
    const uint64_t b = r.u64();
    const bool an = r.flag();
    const uint64_t cu = r.u64();
    const uint64_t co = r.u64();
    const uint64_t lo = r.u64();
    const uint64_t re = r.u64();
    const uint64_t ls = r.u64();
    const bool fl = r.flag();
    auto cts = r.vec<uint64_t>(counts.size());
    auto lst = r.vec<uint8_t>(lost.size());
    auto sts = r.vec<int64_t>(starts.size());
    auto ens = r.vec<int64_t>(ends.size());
    r.check(cts.size() == counts.size() && lst.size() == lost.size() && sts.size() == starts.size() &&
                ens.size() == ends.size(),
            "the bins are cut short");
    std::vector<std::pair<int64_t, int64_t>> pend(r.length(UINT32_MAX, 16));
    for (auto& [from, to] : pend) {
        from = r.i64();
        to = r.i64();
    }
    r.end();
    // What the bins' bookkeeping relies on: the bins kept lie in the ring,
    // none is complete beyond the running one, and the width is a step count
    // this counter could have set.
    r.check(width == 0 || (u > 0 && width == Timebase{u, 0}.steps(width_ps, "The bin width")),
            "the bin width in force does not fit the timestamp step");
    r.check(an || (cu == 0 && co == 0 && lo == 0 && re == 0), "a counter that never measured has bins");
    if (an) {
        r.check(width >= 1, "a counter that has measured has no bin width");
        // `complete` may be one past the running bin, as onStop leaves it, and `base` must not
        // exceed `cur`, since setHigh() subtracts them unsigned.
        r.check(lo <= cu && cu - lo < ring && co <= cu + 1 && lo <= co && re <= co + 1 && b <= cu,
                "the bins kept are inconsistent");
    }
    for (const uint8_t x : lst) r.check(x <= 1, "a lost mark is neither 0 nor 1");
    counts = std::move(cts);
    lost = std::move(lst);
    starts = std::move(sts);
    ends = std::move(ens);
    pending_lost = std::move(pend);
    unit = u;
    w = width;
    // A counter that never measured has width 0, so 1 stands in to keep the divisor from being
    // zero.
    div = BinDivider(w > 0 ? static_cast<uint64_t>(w) : 1);
    origin = org;
    span_start = sstart;
    base = b;
    any = an;
    cur = an ? cu : 0;
    complete = an ? co : 0;
    lowest = an ? lo : 0;
    removed = an ? re : 0;
    losses = ls;
    flagged = fl;
    // The counts now live in another buffer, so the pointer to the running bin must be set anew.
    cur_counts = counts.data() + slot(cur) * nch;
    if (w > 0) setHigh();
}

}  // namespace qel_measurements
