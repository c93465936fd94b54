#include "measurements/correlation.h"

#include "pairs_internal.h"
#include "state_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace qel_measurements {

using namespace pairs;

namespace {

constexpr uint8_t ROLE_A = 1;
constexpr uint8_t ROLE_B = 2;

/// The recent tags of one channel, oldest first: t[begin, end). The PAD
/// slots before `begin` are always there, so the unrolled checks may read a
/// few slots before it (and discard them).
struct TimeWindow {
    static constexpr std::size_t PAD = 8;
    std::vector<int64_t> t = std::vector<int64_t>(PAD + 256, 0);
    std::size_t begin = PAD;
    std::size_t end = PAD;

    void clear() noexcept { begin = end = PAD; }

    /// Room for n more tags at the end: the live part moves down to the
    /// front first, and the storage doubles when that is not enough.
    void reserve(std::size_t n) {
        if (end + n <= t.size()) return;
        const std::size_t live = end - begin;
        if (begin > PAD) {
            std::copy(t.begin() + static_cast<std::ptrdiff_t>(begin), t.begin() + static_cast<std::ptrdiff_t>(end),
                      t.begin() + static_cast<std::ptrdiff_t>(PAD));
            begin = PAD;
            end = PAD + live;
        }
        if (end + n > t.size()) t.resize(std::max(t.size() * 2, end + n), 0);
    }

    /// Drops the tags more than `keep` steps before `now` (no later tag can
    /// pair with them).
    void trim(int64_t now, uint64_t keep) noexcept {
        while (begin != end && after(now, t[begin]) > keep) ++begin;
    }

    /// The tags at most `keep` steps before `now`, oldest first.
    std::vector<int64_t> within(int64_t now, uint64_t keep) const {
        std::vector<int64_t> v;
        for (std::size_t i = begin; i != end; ++i)
            if (after(now, t[i]) <= keep) v.push_back(t[i]);
        return v;
    }

    void assign(const std::vector<int64_t>& times) {
        clear();
        reserve(times.size());
        for (const int64_t x : times) t[end++] = x;
    }
};

struct Tag {
    int64_t time;
    uint8_t roles;
};

}  // namespace

struct Correlation::Impl {
    Channel a_ch;
    Channel b_ch;
    int64_t binwidth_ps;
    std::size_t n_bins;
    KeyRoles roles;

    bool overlap = false;  // a tag can be on both channels
    Binning bins;
    uint64_t off = 0;   // floor(n w / 2): d + off is the position in the range
    uint64_t dmax = 0;  // the largest d binned: n w - 1 - off
    SpanClock clock;
    std::vector<uint64_t> counts;
    uint64_t n_a = 0;
    uint64_t n_b = 0;

    // The window: a tags that a later b tag may pair with (d <= dmax), b
    // tags that a later a tag may pair with (d >= -off). At the end of a
    // part, also its tail for a merge.
    TimeWindow win_a;
    TimeWindow win_b;
    // The part's tags within `off` of its first event, while `head_open`
    // (no later tag yet, no second span).
    bool head_open = true;
    std::vector<Tag> head;

    void setBinning(const Binning& b) {
        bins = b;
        off = b.span / 2;
        dmax = b.span - 1 - off;
    }

    void resetResults() {
        std::fill(counts.begin(), counts.end(), 0);
        n_a = n_b = 0;
        win_a.clear();
        win_b.clear();
        head_open = true;
        head.clear();
    }

    // The newest tags of the other channel that every tag checks without a
    // branch per pair (see disjoint()).
    static constexpr uint64_t UNROLL = 4;
    std::vector<uint64_t> histogram() const {
        return {counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n_bins)};
    }

    void run(std::span<const Event> events) {
        if (head_open) capture(events);
        const bool shift = bins.map.isShift();
        if (overlap) {
            shift ? general<true>(events) : general<false>(events);
        } else {
            for (std::size_t pos = 0; pos < events.size(); pos += SLICE) {
                const auto slice = events.subspan(pos, std::min(SLICE, events.size() - pos));
                shift ? disjoint<true>(slice) : disjoint<false>(slice);
            }
        }
    }

    void capture(std::span<const Event> events) {
        const int64_t first = clock.firstEvent();
        for (std::size_t j = 0; j < events.size() && head_open; ++j) {
            const uint8_t r = roles(events[j].key);
            if (r == 0) continue;
            if (after(events[j].time, first) <= off)
                head.push_back({events[j].time, r});
            else
                head_open = false;
        }
    }

    template <bool Shift>
    static uint64_t binOf(const BinMapper& m, uint64_t x) noexcept {
        return Shift ? m.byShift(x) : m.byReciprocal(x);
    }

    // Channels that share no event. A slice of events is split, without a
    // branch per event, into its a tags and its b tags, each appended to its
    // channel's window and noting how many tags of the other channel came
    // before it. Then each b tag pairs with the a tags before it (d = t -
    // t_a in [0, dmax]) and each a tag with the b tags before it (d = t_b -
    // t in [-off, 0]): a pair is counted once, at the later of its two tags
    // in the stream. The newest UNROLL candidates are checked without a
    // branch per pair (the number of pairs varies from tag to tag, and a
    // loop that stops at the first one out of range mispredicts its end
    // nearly every time); only a tag with all of them in range scans on.
    static constexpr std::size_t SLICE = 1024;
    std::vector<std::size_t> cut_a = std::vector<std::size_t>(SLICE);
    std::vector<std::size_t> cut_b = std::vector<std::size_t>(SLICE);
    std::vector<uint64_t> pair_bins = std::vector<uint64_t>(SLICE * UNROLL + 1);

    template <bool Shift>
    void disjoint(std::span<const Event> events) {
        const std::size_t m = events.size();
        win_a.reserve(m);
        win_b.reserve(m);
        int64_t* const ta = win_a.t.data();
        int64_t* const tb = win_b.t.data();
        std::size_t* const ca = cut_a.data();
        std::size_t* const cb = cut_b.data();
        const std::size_t ea0 = win_a.end, eb0 = win_b.end;
        std::size_t ea = ea0, eb = eb0;
        for (std::size_t i = 0; i < m; ++i) {
            const Event& e = events[i];
            const uint8_t r = roles(e.key);
            ta[ea] = e.time;
            tb[eb] = e.time;
            ca[ea - ea0] = eb;
            cb[eb - eb0] = ea;
            ea += r & ROLE_A;
            eb += (r & ROLE_B) >> 1;
        }
        win_a.end = ea;
        win_b.end = eb;
        n_a += ea - ea0;
        n_b += eb - eb0;
        sweep<Shift, true>(win_b, eb0, eb, cb, win_a);
        sweep<Shift, false>(win_a, ea0, ea, ca, win_b);
        const int64_t last = events.back().time;
        win_a.trim(last, dmax);
        win_b.trim(last, off);
    }

    /// The tags `own.t[from, to)` pair with the tags of `other` before each
    /// (`cut[j - from]` the end of those). OnB: the tags are on b.
    template <bool Shift, bool OnB>
    void sweep(const TimeWindow& own, std::size_t from, std::size_t to, const std::size_t* cut,
               const TimeWindow& other) noexcept {
        const BinMapper map = bins.map;
        uint64_t* const hist = counts.data();
        const uint64_t o = off;
        const uint64_t limit = OnB ? dmax : off;
        const int64_t* const ot = other.t.data();
        const std::size_t obegin = other.begin;
        const int64_t* const tt = own.t.data();
        // The bins of the pairs found: every check writes its bin, and only
        // one in range advances, so no check branches and no increment
        // waits on another; the histogram is counted after.
        uint64_t* const found = pair_bins.data();
        std::size_t nf = 0;
        for (std::size_t j = from; j < to; ++j) {
            const int64_t t = tt[j];
            const std::size_t hi = cut[j - from];
            const std::size_t avail = hi - obegin;
            // The window is in time order: when the oldest checked is in
            // range, so are the newer ones.
            uint64_t all = 0;
#pragma GCC unroll 8
            for (std::size_t q = 0; q < UNROLL; ++q) {
                const uint64_t u = after(t, ot[hi - 1 - q]);
                const uint64_t in = static_cast<uint64_t>(q < avail) & static_cast<uint64_t>(u <= limit);
                found[nf] = binOf<Shift>(map, OnB ? o + u : o - u);
                nf += in;
                if (q == UNROLL - 1) all = in;
            }
            if (all) [[unlikely]] {
                for (std::size_t i = hi - UNROLL; i != obegin;) {
                    const uint64_t u = after(t, ot[--i]);
                    if (u > limit) break;
                    ++hist[binOf<Shift>(map, OnB ? o + u : o - u)];
                }
            }
        }
        for (std::size_t i = 0; i < nf; ++i) ++hist[found[i]];
    }

    // Channels that share events (auto-correlation): event by event, each
    // tag first pairs as b with the a tags before it, then as a with the b
    // tags before it, then joins the windows.
    template <bool Shift>
    void general(std::span<const Event> events) {
        const BinMapper map = bins.map;
        const uint64_t o = off;
        const uint64_t dm = dmax;
        for (const Event& e : events) {
            const uint8_t r = roles(e.key);
            if (r == 0) continue;
            const int64_t t = e.time;
            if (r & ROLE_B) {
                ++n_b;
                for (std::size_t i = win_a.end; i != win_a.begin;) {
                    const uint64_t u = after(t, win_a.t[--i]);
                    if (u > dm) break;
                    ++counts[binOf<Shift>(map, o + u)];
                }
            }
            if (r & ROLE_A) {
                ++n_a;
                for (std::size_t i = win_b.end; i != win_b.begin;) {
                    const uint64_t v = after(t, win_b.t[--i]);
                    if (v > o) break;
                    ++counts[binOf<Shift>(map, o - v)];
                }
            }
            if (r & ROLE_A) {
                if (win_a.end == win_a.t.size()) win_a.trim(t, dm);
                win_a.reserve(1);
                win_a.t[win_a.end++] = t;
            }
            if (r & ROLE_B) {
                if (win_b.end == win_b.t.size()) win_b.trim(t, o);
                win_b.reserve(1);
                win_b.t[win_b.end++] = t;
            }
        }
    }
};

Correlation::Correlation(Channel channel_a, Channel channel_b, int64_t binwidth_ps, std::size_t n_bins)
    : p(std::make_unique<Impl>()) {
    checkChannel(channel_a, "channel_a");
    checkChannel(channel_b, "channel_b");
    checkBins(binwidth_ps, n_bins);
    p->a_ch = channel_a;
    p->b_ch = channel_b;
    p->binwidth_ps = binwidth_ps;
    p->n_bins = n_bins;
    p->overlap = overlap(channel_a, channel_b);
    p->roles.add(channel_a, ROLE_A);
    p->roles.add(channel_b, ROLE_B);
    p->counts.assign(n_bins, 0);
}

Correlation::~Correlation() = default;

void Correlation::onStart(const Timebase& timebase) {
    const Binning b = Binning::make(timebase, p->binwidth_ps, p->n_bins);
    const bool fresh = p->clock.start(timebase);
    if (fresh) p->setBinning(b);
    p->win_a.clear();
    p->win_b.clear();
    if (!fresh) p->head_open = false;
}

void Correlation::onEvents(std::span<const Event> events) {
    p->clock.take(events);
    p->run(events);
}

void Correlation::onLoss(const LossSpan& span) { p->clock.loss(span); }

void Correlation::onStop(int64_t end) { p->clock.stop(end); }

void Correlation::onClear() {
    p->clock.clear();
    p->resetResults();
}

std::unique_ptr<Measurement> Correlation::freshCopy() const {
    return std::make_unique<Correlation>(p->a_ch, p->b_ch, p->binwidth_ps, p->n_bins);
}

void Correlation::mergeNext(const Measurement& next_m) {
    if (&next_m == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* nx = dynamic_cast<const Correlation*>(&next_m);
    if (nx == nullptr) throw std::logic_error("mergeNext: the other measurement is not a Correlation");
    // The caller holds this one's mutex() (the group, a reader of the
    // result); the next part's is taken here.
    std::lock_guard other(nx->mutex());
    Impl& a = *p;
    const Impl& b = *nx->p;
    if (!(a.a_ch == b.a_ch) || !(a.b_ch == b.b_ch) || a.binwidth_ps != b.binwidth_ps || a.n_bins != b.n_bins)
        throw std::logic_error("mergeNext: the Correlation measurements differ in their parameters");
    if (!checkMerge(a.clock, b.clock)) return;
    if (a.clock.spans() == 0) {
        a = b;
        return;
    }
    SpanClock clock = a.clock;
    clock.mergeNext(b.clock);

    std::vector<uint64_t> counts = a.counts;
    for (std::size_t i = 0; i < a.n_bins; ++i) counts[i] = addCount(counts[i], b.counts[i]);
    const uint64_t n_a = addCount(a.n_a, b.n_a);
    const uint64_t n_b = addCount(a.n_b, b.n_b);
    // The pairs of this part's tail with the next part's head: every tag of
    // the tail came before every tag of the head.
    for (const Tag& h : b.head) {
        if (h.roles & ROLE_B) {
            for (std::size_t i = a.win_a.begin; i != a.win_a.end; ++i) {
                const uint64_t u = after(h.time, a.win_a.t[i]);
                if (u <= a.dmax) ++counts[a.bins.map(u + a.off)];
            }
        }
        if (h.roles & ROLE_A) {
            for (std::size_t i = a.win_b.begin; i != a.win_b.end; ++i) {
                const uint64_t v = after(h.time, a.win_b.t[i]);
                if (v <= a.off) ++counts[a.bins.map(a.off - v)];
            }
        }
    }

    std::vector<Tag> head = a.head;
    bool head_open = a.head_open;
    if (a.head_open) {
        const int64_t first = a.clock.hasEvents() ? a.clock.firstEvent() : b.clock.firstEvent();
        for (const Tag& h : b.head) {
            if (after(h.time, first) <= a.off)
                head.push_back(h);
            else
                head_open = false;
        }
        head_open = head_open && b.head_open;
    }

    // The tail: the next part's window, and this part's tags still within
    // reach of the end when the next part is one span.
    const int64_t last = b.clock.hasEvents() ? b.clock.lastEvent() : a.clock.lastEvent();
    std::vector<int64_t> tail_a, tail_b;
    if (b.clock.spans() == 1) {
        tail_a = a.win_a.within(last, a.dmax);
        tail_b = a.win_b.within(last, a.off);
    }
    const std::vector<int64_t> next_a = b.win_a.within(last, a.dmax);
    const std::vector<int64_t> next_b = b.win_b.within(last, a.off);
    tail_a.insert(tail_a.end(), next_a.begin(), next_a.end());
    tail_b.insert(tail_b.end(), next_b.begin(), next_b.end());

    a.counts = std::move(counts);
    a.n_a = n_a;
    a.n_b = n_b;
    a.head = std::move(head);
    a.head_open = head_open;
    a.win_a.assign(tail_a);
    a.win_b.assign(tail_b);
    a.clock = clock;
}

Correlation::Result Correlation::getResult() const {
    std::lock_guard lock(mutex());
    Result r;
    r.counts = p->histogram();
    r.binwidth_steps = p->bins.width;
    r.binwidth_ps = p->bins.width == 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->bins.width);
    r.n_a = p->n_a;
    r.n_b = p->n_b;
    r.span = p->clock.account();
    return r;
}

std::vector<uint64_t> Correlation::getData() const {
    std::lock_guard lock(mutex());
    return p->histogram();
}

std::vector<double> Correlation::getNormalized() const {
    std::lock_guard lock(mutex());
    const SpanAccount s = p->clock.account();
    const double t = static_cast<double>(s.measured_steps) - static_cast<double>(s.lost_steps);
    std::vector<double> g(p->n_bins, std::numeric_limits<double>::quiet_NaN());
    if (!(t > 0) || p->n_a == 0 || p->n_b == 0 || p->bins.width == 0) return g;
    const double factor = t /
                          (static_cast<double>(p->bins.width) * static_cast<double>(p->n_a) * static_cast<double>(p->n_b));
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<double>(p->counts[i]) * factor;
    return g;
}

std::vector<double> Correlation::getBinEdges() const {
    std::lock_guard lock(mutex());
    std::vector<double> edges;
    if (p->bins.width == 0) return edges;
    const Timebase tb{p->clock.unit(), 0};
    const auto n = static_cast<int64_t>(p->n_bins);
    edges.reserve(p->n_bins + 1);
    for (int64_t i = 0; i <= n; ++i) edges.push_back(tb.ps((2 * i - n) * p->bins.width) / 2);
    return edges;
}

int64_t Correlation::binwidthSteps() const {
    std::lock_guard lock(mutex());
    return p->bins.width;
}

double Correlation::binwidthPs() const {
    std::lock_guard lock(mutex());
    return p->bins.width == 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->bins.width);
}

Channel Correlation::channelA() const noexcept { return p->a_ch; }
Channel Correlation::channelB() const noexcept { return p->b_ch; }
int64_t Correlation::binwidthRequestedPs() const noexcept { return p->binwidth_ps; }
std::size_t Correlation::nBins() const noexcept { return p->n_bins; }

std::string Correlation::saveState() const {
    std::lock_guard lock(mutex());
    const Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("A running Correlation cannot save its state; stop it first");
    state::Writer w(state::Kind::CORRELATION);
    state::writeChannels(w, {a.a_ch, a.b_ch});
    w.i64(a.binwidth_ps);
    w.u64(a.n_bins);
    a.clock.saveTo(w);
    w.i64(a.bins.width);
    w.vec(a.counts);
    w.u64(a.n_a);
    w.u64(a.n_b);
    for (const TimeWindow* win : {&a.win_a, &a.win_b})
        w.vec(std::vector<int64_t>(win->t.begin() + static_cast<std::ptrdiff_t>(win->begin),
                                   win->t.begin() + static_cast<std::ptrdiff_t>(win->end)));
    w.flag(a.head_open);
    w.u64(a.head.size());
    for (const Tag& t : a.head) {
        w.i64(t.time);
        w.u8(t.roles);
    }
    return std::move(w).finish();
}

void Correlation::loadState(std::string_view bytes) {
    std::lock_guard lock(mutex());
    Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("A running Correlation cannot load a state; stop it first");
    state::Reader r(bytes, state::Kind::CORRELATION);
    const auto cs = state::readChannels(r);
    const int64_t wps = r.i64();
    const uint64_t nb = r.u64();
    if (cs != std::vector<Channel>{a.a_ch, a.b_ch} || wps != a.binwidth_ps || nb != a.n_bins)
        r.fail("it was saved with other channels, bin width or bins");
    SpanClock clock;
    clock.loadFrom(r);
    const int64_t width = r.i64();
    Binning bins;
    if (width != 0) {
        r.check(clock.unit() > 0, "a bin width without a timestamp step");
        bins = Binning::make(Timebase{clock.unit(), 0}, a.binwidth_ps, a.n_bins);
        r.check(bins.width == width, "the bin width in force does not fit the timestamp step");
    }
    r.check(clock.spans() == 0 || width != 0, "a measured span without a bin width");
    auto counts = r.vec<uint64_t>(a.n_bins);
    r.check(counts.size() == a.n_bins, "the bins are cut short");
    const uint64_t n_a = r.u64(), n_b = r.u64();
    const auto tail_a = r.vec<int64_t>(UINT64_MAX);
    const auto tail_b = r.vec<int64_t>(UINT64_MAX);
    r.check(std::is_sorted(tail_a.begin(), tail_a.end()) && std::is_sorted(tail_b.begin(), tail_b.end()),
            "the tags kept for a merge are out of time order");
    const bool head_open = r.flag();
    std::vector<Tag> head(r.length(UINT64_MAX, 9));
    for (Tag& t : head) {
        t.time = r.i64();
        t.roles = r.u8();
        r.check(t.roles != 0 && (t.roles & ~(ROLE_A | ROLE_B)) == 0, "a tag kept for a merge is on no channel");
    }
    r.end();
    r.check(std::is_sorted(head.begin(), head.end(), [](const Tag& x, const Tag& y) { return x.time < y.time; }),
            "the tags kept for a merge are out of time order");
    a.clock = clock;
    if (width != 0) {
        a.setBinning(bins);
    } else {
        a.bins = Binning{};
        a.off = a.dmax = 0;
    }
    a.counts = std::move(counts);
    a.n_a = n_a;
    a.n_b = n_b;
    a.win_a.assign(tail_a);
    a.win_b.assign(tail_b);
    a.head_open = head_open;
    a.head = std::move(head);
}

}  // namespace qel_measurements
