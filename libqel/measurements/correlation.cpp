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
/// every tag in it may still pair.
class TimeRing {
public:
    uint64_t first() const noexcept { return begin; }
    uint64_t last() const noexcept { return end; }
    int64_t at(uint64_t i) const noexcept { return buf[i & mask]; }
    void clear() noexcept { begin = end = 0; }

    /// Adds t; when full, first drops the tags more than `keep` steps before
    /// it (no later tag can pair with them).
    void push(int64_t t, uint64_t keep) {
        if (end - begin == buf.size()) {
            while (begin != end && after(t, at(begin)) > keep) ++begin;
            if (end - begin == buf.size()) grow();
        }
        buf[end++ & mask] = t;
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

private:
    void grow() {
        const std::size_t n = buf.empty() ? 64 : buf.size() * 2;
        std::vector<int64_t> next(n);
        uint64_t k = 0;
        for (uint64_t i = begin; i != end; ++i) next[k++] = at(i);
        buf = std::move(next);
        mask = n - 1;
        begin = 0;
        end = k;
    }

    std::vector<int64_t> buf;
    uint64_t mask = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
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

    void run(std::span<const Event> events) {
        const BinMapper map = bins.map;
        uint64_t* const hist = counts.data();
        const uint64_t o = off;
        const uint64_t dm = dmax;
        const int64_t first = clock.firstEvent();
        uint64_t na = 0, nb = 0;
        for (const Event& e : events) {
            const uint8_t r = roles(e.key);
            if (r == 0) continue;
            const int64_t t = e.time;
            if (r & ROLE_B) {
                ++nb;
                for (uint64_t i = ring_a.last(); i != ring_a.first();) {
                    const uint64_t u = after(t, ring_a.at(--i));
                    if (u > dm) break;
                    ++hist[map(u + o)];
                }
            }
            if (r & ROLE_A) {
                ++na;
                for (uint64_t i = ring_b.last(); i != ring_b.first();) {
                    const uint64_t v = after(t, ring_b.at(--i));
                    if (v > o) break;
                    ++hist[map(o - v)];
                }
            }
            if (head_open) {
                if (after(t, first) <= o)
                    head.push_back({t, r});
                else
                    head_open = false;
            }
            if (r & ROLE_A) ring_a.push(t, dm);
            if (r & ROLE_B) ring_b.push(t, o);
        }
        n_a += na;
        n_b += nb;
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
    p->counts.assign(n_bins, 0);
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
    addCounts(counts, b.counts);
    const uint64_t n_a = addCount(a.n_a, b.n_a);
    const uint64_t n_b = addCount(a.n_b, b.n_b);
    // The pairs of this part's tail with the next part's head: every tag of
    // the tail came before every tag of the head.
    for (const Tag& h : b.head) {
        if (h.roles & ROLE_B) {
            for (uint64_t i = a.ring_a.first(); i != a.ring_a.last(); ++i) {
                const uint64_t u = after(h.time, a.ring_a.at(i));
                if (u <= a.dmax) ++counts[a.bins.map(u + a.off)];
            }
        }
        if (h.roles & ROLE_A) {
            for (uint64_t i = a.ring_b.first(); i != a.ring_b.last(); ++i) {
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
    r.counts = p->counts;
    r.binwidth_steps = p->bins.width;
    r.binwidth_ps = p->bins.width == 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->bins.width);
    r.n_a = p->n_a;
    r.n_b = p->n_b;
    r.span = p->clock.account();
    return r;
}

std::vector<uint64_t> Correlation::getData() const {
    std::lock_guard lock(mutex());
    return p->counts;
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
