#include "measurements/correlation.h"

#include "pairs_internal.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace qel_measurements {

using namespace pairs;

namespace {

constexpr uint8_t ROLE_A = 1;
constexpr uint8_t ROLE_B = 2;

/// The recent tags of one channel, oldest first, in a ring that grows when
/// every tag in it may still pair. Slots outside [begin, end) hold stale
/// times (or 0): the binning loop reads a few of them and discards them.
struct TimeRing {
    std::vector<int64_t> buf = std::vector<int64_t>(64, 0);
    uint64_t mask = 63;
    uint64_t begin = 0;
    uint64_t end = 0;

    int64_t at(uint64_t i) const noexcept { return buf[i & mask]; }
    void clear() noexcept { begin = end = 0; }

    /// Room for one more tag at `t`: drops the tags more than `keep` steps
    /// before it (no later tag can pair with them), else grows.
    void makeRoom(int64_t t, uint64_t keep) {
        if (end - begin < buf.size()) return;
        while (begin != end && after(t, at(begin)) > keep) ++begin;
        if (end - begin == buf.size()) grow();
    }

    /// The tags at most `keep` steps before `now`, oldest first.
    std::vector<int64_t> within(int64_t now, uint64_t keep) const {
        std::vector<int64_t> v;
        for (uint64_t i = begin; i != end; ++i)
            if (after(now, at(i)) <= keep) v.push_back(at(i));
        return v;
    }

    void assign(const std::vector<int64_t>& times) {
        clear();
        for (const int64_t t : times) {
            if (end - begin == buf.size()) grow();
            buf[end++ & mask] = t;
        }
    }

    void grow() {
        const std::size_t n = buf.size() * 2;
        std::vector<int64_t> next(n, 0);
        uint64_t k = 0;
        for (uint64_t i = begin; i != end; ++i) next[k++] = at(i);
        buf = std::move(next);
        mask = n - 1;
        begin = 0;
        end = k;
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
    TimeRing ring_a;
    TimeRing ring_b;
    // The part's tags within `off` of its first event, while `head_open`
    // (no later tag yet, no second span).
    bool head_open = true;
    std::vector<Tag> head;
    std::vector<Tag> scratch;

    void setBinning(const Binning& b) {
        bins = b;
        off = b.span / 2;
        dmax = b.span - 1 - off;
    }

    void resetResults() {
        std::fill(counts.begin(), counts.end(), 0);
        n_a = n_b = 0;
        ring_a.clear();
        ring_b.clear();
        head_open = true;
        head.clear();
    }

    // The newest tags of the other channel that every tag checks without a
    // branch per pair: with about one pair per tag the number of pairs varies
    // from tag to tag, and a loop that stops at the first tag out of range
    // mispredicts its end nearly every time. Only a tag with all of them in
    // range scans further.
    static constexpr uint64_t UNROLL = 3;
    // A check out of range increments one of these slots past the histogram
    // instead of a bin (no branch); they rotate so that the discarded
    // increments do not queue up behind each other in memory.
    static constexpr uint64_t DUMMIES = 64;
    std::vector<uint64_t> histogram() const {
        return {counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n_bins)};
    }

    void run(std::span<const Event> events) {
        // Only the tags on a or b, gathered without a branch per event.
        constexpr std::size_t SLICE = 1024;
        scratch.resize(SLICE + 1);
        for (std::size_t pos = 0; pos < events.size(); pos += SLICE) {
            const std::size_t m = std::min(SLICE, events.size() - pos);
            Tag* const out = scratch.data();
            std::size_t k = 0;
            for (std::size_t i = 0; i < m; ++i) {
                const Event& e = events[pos + i];
                const uint8_t r = roles(e.key);
                out[k] = {e.time, r};
                k += r != 0;
            }
            pair(out, k);
        }
    }

    template <bool Shift>
    static uint64_t binOf(const BinMapper& m, uint64_t x) noexcept {
        return Shift ? m.byShift(x) : m.byReciprocal(x);
    }

    /// The pairs of a tag at `t` with the earlier tags of `ring` (slow path:
    /// a tag on both channels, and the tags past the unrolled ones). side 1:
    /// a tag on b, d = t - t_a in [0, dmax]; side 0: a tag on a, d = t_b - t
    /// in [-off, 0].
    template <bool Shift>
    void scanFrom(const TimeRing& ring, uint64_t from, int64_t t, unsigned side) noexcept {
        const uint64_t limit = side ? dmax : off;
        for (uint64_t i = from; i != ring.begin;) {
            const uint64_t u = after(t, ring.at(--i));
            if (u > limit) break;
            ++counts[binOf<Shift>(bins.map, side ? off + u : off - u)];
        }
    }

    static void pushSlow(TimeRing& ring, int64_t t, uint64_t keep) {
        ring.makeRoom(t, keep);
        ring.buf[ring.end++ & ring.mask] = t;
    }

    void pair(const Tag* tags, std::size_t k) {
        if (bins.map.isShift())
            pair<true>(tags, k);
        else
            pair<false>(tags, k);
    }

    // The loop keeps both windows in scalar locals and picks between them
    // with selects, never by an index into memory: the histogram is uint64_t
    // too, so state in members would be read again after every increment,
    // and a window stored field by field and read back two fields at a time
    // stalls on store forwarding at every tag.
    template <bool Shift>
    void pair(const Tag* tags, std::size_t k) {
        const BinMapper map = bins.map;
        uint64_t* const hist = counts.data();
        const uint64_t o = off;
        const uint64_t dm = dmax;
        const int64_t first = clock.firstEvent();
        uint64_t nb = 0, n_both = 0;
        int64_t* abuf = ring_a.buf.data();
        int64_t* bbuf = ring_b.buf.data();
        uint64_t amask = ring_a.mask, bmask = ring_b.mask;
        uint64_t abeg = ring_a.begin, bbeg = ring_b.begin;
        uint64_t aend = ring_a.end, bend = ring_b.end;
        auto store = [&] {
            ring_a.begin = abeg;
            ring_a.end = aend;
            ring_b.begin = bbeg;
            ring_b.end = bend;
        };
        auto load = [&] {
            abuf = ring_a.buf.data();
            bbuf = ring_b.buf.data();
            amask = ring_a.mask;
            bmask = ring_b.mask;
            abeg = ring_a.begin;
            bbeg = ring_b.begin;
            aend = ring_a.end;
            bend = ring_b.end;
        };
        for (std::size_t j = 0; j < k; ++j) {
            const int64_t t = tags[j].time;
            const uint8_t r = tags[j].roles;
            if (head_open) [[unlikely]] {
                if (after(t, first) <= o)
                    head.push_back({t, r});
                else
                    head_open = false;
            }
            if (r == (ROLE_A | ROLE_B)) [[unlikely]] {
                // On both channels (auto-correlation): both sides, then into
                // both windows.
                ++n_both;
                store();
                scanFrom<Shift>(ring_a, ring_a.end, t, 1);
                scanFrom<Shift>(ring_b, ring_b.end, t, 0);
                pushSlow(ring_a, t, dm);
                pushSlow(ring_b, t, o);
                load();
                continue;
            }
            // On one channel: side 1 a tag on b (pairs with the a window),
            // side 0 a tag on a (pairs with the b window). The two cases are
            // picked with masks: as a branch, a stream of mixed channels
            // would mispredict it at every other tag.
            const uint64_t side = (r >> 1) & 1u;
            const uint64_t ms = 0 - side;  // all ones on b
            const uint64_t ns = ~ms;
            nb += side;
            const auto obuf = reinterpret_cast<const int64_t*>((reinterpret_cast<uintptr_t>(abuf) & ms) |
                                                               (reinterpret_cast<uintptr_t>(bbuf) & ns));
            const uint64_t omask = (amask & ms) | (bmask & ns);
            const uint64_t oend = (aend & ms) | (bend & ns);
            const uint64_t osize = oend - ((abeg & ms) | (bbeg & ns));
            const uint64_t limit = (dm & ms) | (o & ns);
            // The discarded increments rotate over DUMMIES slots, so that
            // they do not queue up behind each other in memory.
            const uint64_t dummy = n_bins + ((j * UNROLL) & (DUMMIES - 1));
            uint64_t all = 1;
#pragma GCC unroll 8
            for (uint64_t q = 0; q < UNROLL; ++q) {
                const uint64_t u = after(t, obuf[(oend - 1 - q) & omask]);
                const uint64_t in = static_cast<uint64_t>(q < osize) & static_cast<uint64_t>(u <= limit);
                // o + u on b, o - u on a.
                const uint64_t bin = binOf<Shift>(map, o + ((u ^ ns) - ns));
                const uint64_t idx = (dummy + q) ^ (((dummy + q) ^ bin) & (0 - in));
                ++hist[idx];
                all &= in;
            }
            if (all) [[unlikely]] {
                store();
                scanFrom<Shift>(side ? ring_a : ring_b, oend - UNROLL, t, static_cast<unsigned>(side));
            }
            // Into its own window, making room first when full.
            const uint64_t pend = (bend & ms) | (aend & ns);
            const uint64_t pbeg = (bbeg & ms) | (abeg & ns);
            const uint64_t pmask = (bmask & ms) | (amask & ns);
            if (pend - pbeg > pmask) [[unlikely]] {
                store();
                (side ? ring_b : ring_a).makeRoom(t, side ? o : dm);
                load();
            }
            const auto pbuf = reinterpret_cast<int64_t*>((reinterpret_cast<uintptr_t>(bbuf) & ms) |
                                                         (reinterpret_cast<uintptr_t>(abuf) & ns));
            pbuf[pend & pmask] = t;
            aend += side ^ 1u;
            bend += side;
        }
        store();
        n_a += k - nb;
        n_b += nb + n_both;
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
    p->roles.add(channel_a, ROLE_A);
    p->roles.add(channel_b, ROLE_B);
    p->counts.assign(n_bins + Impl::DUMMIES + Impl::UNROLL, 0);
}

Correlation::~Correlation() = default;

void Correlation::onStart(const Timebase& timebase) {
    const Binning b = Binning::make(timebase, p->binwidth_ps, p->n_bins);
    const bool fresh = p->clock.start(timebase);
    if (fresh) p->setBinning(b);
    p->ring_a.clear();
    p->ring_b.clear();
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

void Correlation::mergeNext(const Measurement& next_m) {
    if (&next_m == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* nx = dynamic_cast<const Correlation*>(&next_m);
    if (nx == nullptr) throw std::logic_error("mergeNext: the other measurement is not a Correlation");
    std::scoped_lock both(mutex(), nx->mutex());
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
            for (uint64_t i = a.ring_a.begin; i != a.ring_a.end; ++i) {
                const uint64_t u = after(h.time, a.ring_a.at(i));
                if (u <= a.dmax) ++counts[a.bins.map(u + a.off)];
            }
        }
        if (h.roles & ROLE_A) {
            for (uint64_t i = a.ring_b.begin; i != a.ring_b.end; ++i) {
                const uint64_t v = after(h.time, a.ring_b.at(i));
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
        tail_a = a.ring_a.within(last, a.dmax);
        tail_b = a.ring_b.within(last, a.off);
    }
    const std::vector<int64_t> next_a = b.ring_a.within(last, a.dmax);
    const std::vector<int64_t> next_b = b.ring_b.within(last, a.off);
    tail_a.insert(tail_a.end(), next_a.begin(), next_a.end());
    tail_b.insert(tail_b.end(), next_b.begin(), next_b.end());

    a.counts = std::move(counts);
    a.n_a = n_a;
    a.n_b = n_b;
    a.head = std::move(head);
    a.head_open = head_open;
    a.ring_a.assign(tail_a);
    a.ring_b.assign(tail_b);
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

}  // namespace qel_measurements
