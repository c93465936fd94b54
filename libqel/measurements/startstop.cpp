#include "measurements/startstop.h"

#include "pairs_internal.h"
#include "state_codec.h"

#include <mutex>
#include <stdexcept>

namespace qel_measurements {

using namespace pairs;

namespace {
constexpr uint8_t START = 1;
constexpr uint8_t STOP = 2;
}  // namespace

struct StartStop::Impl {
    Channel start_ch;
    Channel stop_ch;
    int64_t binwidth_ps;
    std::size_t n_bins;
    KeyRoles roles;

    Binning bins;
    SpanClock clock;
    std::vector<uint64_t> counts;
    uint64_t starts = 0;
    uint64_t stops = 0;
    uint64_t no_start = 0;
    uint64_t out_of_range = 0;

    bool have_start = false;
    int64_t last_start = 0;

    // Boundary state. `open`: no start, loss or second span yet since the
    // last clear, so the stops so far would be binned by a previous part's
    // last start. `head`: those stops within n * w of the first event;
    // `head_far`: those beyond (out of range of any earlier start).
    bool open = true;
    std::vector<int64_t> head;
    uint64_t head_far = 0;

    void resetResults() {
        std::fill(counts.begin(), counts.end(), 0);
        starts = stops = no_start = out_of_range = 0;
        have_start = false;
        open = true;
        head.clear();
        head_far = 0;
    }

    // The head stays for a merge; it only stops growing.
    void closeHead() { open = false; }

    void run(std::span<const Event> events) {
        std::size_t i = 0;
        if (open) i = runOpen(events);
        if (i == events.size()) return;
        if (bins.map.isShift())
            runClosed<true>(events.subspan(i));
        else
            runClosed<false>(events.subspan(i));
    }

    /// Until the head closes (the first start): stops are kept for a merge.
    /// Returns how many events it took.
    std::size_t runOpen(std::span<const Event> events) {
        const int64_t head_bound = addClamped(clock.firstEvent(), static_cast<int64_t>(bins.span));
        for (std::size_t i = 0; i < events.size(); ++i) {
            const uint8_t r = roles(events[i].key);
            const int64_t t = events[i].time;
            if (r & STOP) {
                // No start yet in this part: never binned here.
                ++stops;
                ++no_start;
                if (t < head_bound)
                    head.push_back(t);
                else
                    ++head_far;
            }
            if (r & START) {
                ++starts;
                have_start = true;
                last_start = t;
                closeHead();
                return i + 1;
            }
        }
        return events.size();
    }

    // A start-stop stream of mixed channels gives each branch per event
    // (stop or not, start or not, in range or not) no pattern: every event
    // takes the same path, its outcome picked with masks. A stop not binned
    // increments one of DUMMIES slots past the histogram instead, rotating
    // so that those increments do not queue up behind each other in memory.
    static constexpr std::size_t DUMMIES = 64;

    template <bool Shift>
    void runClosed(std::span<const Event> events) {
        const uint64_t span = bins.span;
        const BinMapper map = bins.map;
        uint64_t* const hist = counts.data();
        uint64_t n_starts = 0, n_stops = 0, n_no = 0, n_out = 0;
        uint64_t have = have_start;
        int64_t s = last_start;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const uint8_t r = roles(events[i].key);
            const int64_t t = events[i].time;
            const uint64_t is_stop = (r & STOP) >> 1;
            const uint64_t is_start = r & START;
            const uint64_t d = after(t, s);
            const uint64_t in = static_cast<uint64_t>(d < span);
            const uint64_t binned = is_stop & have & in;
            n_stops += is_stop;
            n_no += is_stop & (have ^ 1u);
            n_out += is_stop & have & (in ^ 1u);
            const uint64_t bin = Shift ? map.byShift(d) : map.byReciprocal(d);
            const uint64_t dummy = n_bins + (i & (DUMMIES - 1));
            ++hist[dummy ^ ((dummy ^ bin) & (0 - binned))];
            // A start after the stop of the same event: it never pairs with
            // itself.
            s = is_start ? t : s;
            have |= is_start;
            n_starts += is_start;
        }
        have_start = have != 0;
        last_start = s;
        starts += n_starts;
        stops += n_stops;
        no_start += n_no;
        out_of_range += n_out;
    }

    std::vector<uint64_t> histogram() const {
        return {counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n_bins)};
    }
};

StartStop::StartStop(Channel start_channel, Channel stop_channel, int64_t binwidth_ps, std::size_t n_bins)
    : p(std::make_unique<Impl>()) {
    checkChannel(start_channel, "start_channel");
    checkChannel(stop_channel, "stop_channel");
    checkBins(binwidth_ps, n_bins);
    p->start_ch = start_channel;
    p->stop_ch = stop_channel;
    p->binwidth_ps = binwidth_ps;
    p->n_bins = n_bins;
    p->roles.add(start_channel, START);
    p->roles.add(stop_channel, STOP);
    p->counts.assign(n_bins + Impl::DUMMIES, 0);
}

StartStop::~StartStop() = default;

void StartStop::onStart(const Timebase& timebase) {
    // Checked before the clock changes, so a refused start leaves all as was.
    const Binning b = Binning::make(timebase, p->binwidth_ps, p->n_bins);
    const bool fresh = p->clock.start(timebase);
    if (fresh) p->bins = b;
    p->have_start = false;
    if (!fresh && p->open) p->closeHead();
}

void StartStop::onEvents(std::span<const Event> events) {
    p->clock.take(events);
    p->run(events);
}

void StartStop::onLoss(const LossSpan& span) {
    p->clock.loss(span);
    p->have_start = false;
    if (p->open) p->closeHead();
}

void StartStop::onStop(int64_t end) { p->clock.stop(end); }

void StartStop::onClear() {
    p->clock.clear();
    p->resetResults();
}

std::unique_ptr<Measurement> StartStop::freshCopy() const {
    return std::make_unique<StartStop>(p->start_ch, p->stop_ch, p->binwidth_ps, p->n_bins);
}

void StartStop::mergeNext(const Measurement& next_m) {
    if (&next_m == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* nx = dynamic_cast<const StartStop*>(&next_m);
    if (nx == nullptr) throw std::logic_error("mergeNext: the other measurement is not a StartStop");
    // The caller holds this one's mutex() (the group, a reader of the
    // result); the next part's is taken here.
    std::lock_guard other(nx->mutex());
    Impl& a = *p;
    const Impl& b = *nx->p;
    if (!(a.start_ch == b.start_ch) || !(a.stop_ch == b.stop_ch) || a.binwidth_ps != b.binwidth_ps ||
        a.n_bins != b.n_bins)
        throw std::logic_error("mergeNext: the StartStop measurements differ in their parameters");
    if (!checkMerge(a.clock, b.clock)) return;
    if (a.clock.spans() == 0) {
        // Nothing here yet: the result is the next part's.
        a = b;
        return;
    }
    SpanClock clock = a.clock;
    clock.mergeNext(b.clock);

    // Everything the next part counted, then its head stops, which it could
    // not bin, resolved against this part's last start.
    std::vector<uint64_t> counts = a.counts;
    for (std::size_t i = 0; i < a.n_bins; ++i) counts[i] = addCount(counts[i], b.counts[i]);
    uint64_t no_start = addCount(a.no_start, b.no_start);
    uint64_t out_of_range = addCount(a.out_of_range, b.out_of_range);
    const bool carry = !a.open && a.have_start;
    if (carry) {
        for (const int64_t t : b.head) {
            const uint64_t d = after(t, a.last_start);
            if (d < a.bins.span)
                ++counts[a.bins.map(d)];
            else
                ++out_of_range;
        }
        no_start -= b.head.size() + b.head_far;
        out_of_range = addCount(out_of_range, b.head_far);
    }

    std::vector<int64_t> head = a.head;
    uint64_t head_far = a.head_far;
    bool open = a.open;
    if (a.open) {
        // This part had no start and no loss: the next part's head joins its
        // own, bounded by this part's first event.
        head_far = addCount(head_far, b.head_far);
        const int64_t first = a.clock.hasEvents() ? a.clock.firstEvent() : b.clock.firstEvent();
        const int64_t bound = addClamped(first, static_cast<int64_t>(a.bins.span));
        for (const int64_t t : b.head) {
            if (t < bound)
                head.push_back(t);
            else
                ++head_far;
        }
        open = b.open;
    }

    // Whether the last start is still the most recent at the end: the next
    // part's when it had a start, a loss or a second span, else this one's.
    const bool have_start = b.open ? a.have_start : b.have_start;
    const int64_t last_start = b.open ? a.last_start : b.last_start;

    a.counts = std::move(counts);
    a.starts = addCount(a.starts, b.starts);
    a.stops = addCount(a.stops, b.stops);
    a.no_start = no_start;
    a.out_of_range = out_of_range;
    a.head = std::move(head);
    a.head_far = head_far;
    a.open = open;
    a.have_start = have_start;
    a.last_start = last_start;
    a.clock = clock;
}

StartStop::Result StartStop::getResult() const {
    std::lock_guard lock(mutex());
    Result r;
    r.counts = p->histogram();
    r.binwidth_steps = p->bins.width;
    r.binwidth_ps = p->bins.width == 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->bins.width);
    r.starts = p->starts;
    r.stops = p->stops;
    r.stops_without_start = p->no_start;
    r.stops_out_of_range = p->out_of_range;
    r.span = p->clock.account();
    return r;
}

std::vector<uint64_t> StartStop::getData() const {
    std::lock_guard lock(mutex());
    return p->histogram();
}

std::vector<double> StartStop::getBinEdges() const {
    std::lock_guard lock(mutex());
    std::vector<double> edges;
    if (p->bins.width == 0) return edges;
    const Timebase tb{p->clock.unit(), 0};
    edges.reserve(p->n_bins + 1);
    for (std::size_t i = 0; i <= p->n_bins; ++i) edges.push_back(tb.ps(static_cast<int64_t>(i) * p->bins.width));
    return edges;
}

int64_t StartStop::binwidthSteps() const {
    std::lock_guard lock(mutex());
    return p->bins.width;
}

double StartStop::binwidthPs() const {
    std::lock_guard lock(mutex());
    return p->bins.width == 0 ? 0.0 : Timebase{p->clock.unit(), 0}.ps(p->bins.width);
}

Channel StartStop::startChannel() const noexcept { return p->start_ch; }
Channel StartStop::stopChannel() const noexcept { return p->stop_ch; }
int64_t StartStop::binwidthRequestedPs() const noexcept { return p->binwidth_ps; }
std::size_t StartStop::nBins() const noexcept { return p->n_bins; }

std::string StartStop::saveState() const {
    std::lock_guard lock(mutex());
    const Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("A running StartStop cannot save its state; stop it first");
    state::Writer w(state::Kind::START_STOP);
    state::writeChannels(w, {a.start_ch, a.stop_ch});
    w.i64(a.binwidth_ps);
    w.u64(a.n_bins);
    a.clock.saveTo(w);
    w.i64(a.bins.width);
    w.vec(a.histogram());
    w.u64(a.starts);
    w.u64(a.stops);
    w.u64(a.no_start);
    w.u64(a.out_of_range);
    w.flag(a.have_start);
    w.i64(a.last_start);
    w.flag(a.open);
    w.vec(a.head);
    w.u64(a.head_far);
    return std::move(w).finish();
}

void StartStop::loadState(std::string_view bytes) {
    std::lock_guard lock(mutex());
    Impl& a = *p;
    if (a.clock.running()) throw std::logic_error("A running StartStop cannot load a state; stop it first");
    state::Reader r(bytes, state::Kind::START_STOP);
    const auto cs = state::readChannels(r);
    const int64_t wps = r.i64();
    const uint64_t nb = r.u64();
    if (cs != std::vector<Channel>{a.start_ch, a.stop_ch} || wps != a.binwidth_ps || nb != a.n_bins)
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
    const uint64_t starts = r.u64(), stops = r.u64(), no_start = r.u64(), out_of_range = r.u64();
    const bool have_start = r.flag();
    const int64_t last_start = r.i64();
    const bool open = r.flag();
    auto head = r.vec<int64_t>(UINT64_MAX);
    const uint64_t head_far = r.u64();
    r.end();
    r.check(std::is_sorted(head.begin(), head.end()), "the stops kept for a merge are out of time order");
    r.check(head.size() <= no_start && head_far <= no_start - head.size() && no_start <= stops &&
                out_of_range <= stops - no_start,
            "the stop counts contradict each other");
    counts.resize(a.n_bins + Impl::DUMMIES, 0);
    a.clock = clock;
    a.bins = bins;
    a.counts = std::move(counts);
    a.starts = starts;
    a.stops = stops;
    a.no_start = no_start;
    a.out_of_range = out_of_range;
    a.have_start = have_start;
    a.last_start = last_start;
    a.open = open;
    a.head = std::move(head);
    a.head_far = head_far;
}

}  // namespace qel_measurements
