// Start-stop histogram: against a plain every-stop reference on random
// streams cut into random chunks, merged parts against one pass, losses,
// ties, far jumps, flatness at the board's step, the division-free binning,
// and parameter and lifecycle errors.

#include "measure_pairs_support.h"
#include "measurements/pairs_internal.h"
#include "measurements/startstop.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace measure_startstop_test {

using namespace measure_pairs_support;
using qel_measurements::StartStop;

namespace {

// Expected result, found by the slow and plain method below. It holds no span figures; the tests
// on losses and merging check those.
struct Reference {
    std::vector<uint64_t> counts;
    uint64_t starts = 0, stops = 0, no_start = 0, out_of_range = 0;
};

/// Each stop against the most recent start before it in the same span with
/// no loss between, by a backward scan and a plain division.
Reference reference(const std::vector<Stream>& spans, Channel start, Channel stop, int64_t w, std::size_t n) {
    Reference r;
    r.counts.assign(n, 0);
    for (const Stream& s : spans) {
        for (std::size_t j = 0; j < s.size(); ++j) {
            // A loss is an entry in the stream like an event, but it has no channel; it matters
            // only to the backward scan.
            if (s[j].is_loss) continue;
            const Event& e = s[j].event;
            if (matches(stop, e)) {
                ++r.stops;
                std::optional<int64_t> st;
                // The condition tests k and then lowers it, so the scan begins at j - 1 and ends
                // after index 0 without wrapping below zero. An event is therefore never its own
                // start.
                for (std::size_t k = j; k-- > 0;) {
                    // A start before a loss may not be the most recent one, because others could
                    // have been lost, so the stop counts as having no start.
                    if (s[k].is_loss) break;
                    if (matches(start, s[k].event)) {
                        st = s[k].event.time;
                        break;
                    }
                }
                if (!st) {
                    ++r.no_start;
                } else {
                    // Two signed 64-bit times can differ by nearly 2^64, so the difference is
                    // taken in 128 bits.
                    const __int128 d = static_cast<__int128>(e.time) - *st;
                    // The range is half-open: with w 20 and 16 bins, a difference of 319 goes into
                    // bin 15 and 320 is out of range.
                    if (d < static_cast<__int128>(w) * static_cast<__int128>(n))
                        ++r.counts[static_cast<std::size_t>(d / w)];
                    else
                        ++r.out_of_range;
                }
            }
            // Comes after the stop check, so an event on both channels first closes against the
            // earlier start and then becomes the new start.
            if (matches(start, e)) ++r.starts;
        }
    }
    return r;
}

void expectEqual(const StartStop::Result& got, const Reference& want) {
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.starts, want.starts);
    EXPECT_EQ(got.stops, want.stops);
    EXPECT_EQ(got.stops_without_start, want.no_start);
    EXPECT_EQ(got.stops_out_of_range, want.out_of_range);
}

// The width is given in picoseconds as a user would give it; the tests turn it into whole steps
// before they compute a reference.
struct Case {
    Channel start, stop;
    int64_t binwidth_ps;
    std::size_t n_bins;
};

// Widths of one step, a power of two (1000 ps = 1024 steps), odd and
// otherwise; a channel shared by start and stop, and channels that overlap.
const Case CASES[] = {
    {{0, R}, {1, BOTH}, 20, 16},  {{0, BOTH}, {0, R}, 7, 33},   {{2, F}, {2, F}, 1000, 8},
    {{1, BOTH}, {3, BOTH}, 1, 1}, {{0, R}, {1, R}, 100, 5},
};

// Odd seeds have losses and even ones have none. The mean gap goes through 10, 50 and 90 steps,
// for example 50 for seed 1 and 10 for seed 3.
StreamSpec spec(uint64_t seed) {
    StreamSpec s;
    s.losses = seed % 2 ? 0.02 : 0.0;
    s.mean_gap = 10 + static_cast<int64_t>(seed % 3) * 40;
    if (seed == 5) {
        // Far jumps across most of the signed range.
        s.first = -(int64_t{3} << 61);
        // The first time is -3 * 2^61 and the signed range ends at 4 * 2^61, so six jumps fit
        // below the top. Differences over several jumps no longer fit into a signed 64-bit value.
        s.jump = int64_t{1} << 61;
        s.jumps = 0.003;
    }
    return s;
}

TEST(StartStopTest, EqualsEveryStopReferenceInRandomChunksAndSpans) {
    for (const Case& c : CASES) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(::testing::Message() << "width " << c.binwidth_ps << " bins " << c.n_bins << " seed " << seed);
            // A fixed seed gives the same stream and the same cuts in each run, so a failure named
            // by the trace can be repeated.
            std::mt19937_64 rng(seed);
            const Stream s = randomStream(rng, spec(seed));
            // Two spans of one measurement: the second begins with no start.
            const auto parts = cutParts(s, 2, rng);
            StartStop m(c.start, c.stop, c.binwidth_ps, c.n_bins);
            // Both spans go into the same object, so the counts add up while the last start of the
            // first span must not reach into the second.
            for (const Part& p : parts) measure(m, p.items, p.start, p.end, rng);
            // At the board's step the widths become whole steps: 20 ps are 20.48 and become 20,
            // while 100 ps are 102.4 and become 102. The reference has to divide by the width in
            // force, not by the one asked for.
            const int64_t w = stepsOf(c.binwidth_ps, BOARD_FS);
            EXPECT_EQ(m.binwidthSteps(), w);
            expectEqual(m.getResult(), reference({parts[0].items, parts[1].items}, c.start, c.stop, w, c.n_bins));
        }
    }
}

// Merging must be associative. A stop ahead of a part's first start can only be paired once the
// part before it is known, so a merged result has to keep such stops open for the next merge.
TEST(StartStopTest, MergedPartsEqualOnePassInEitherOrder) {
    for (const Case& c : CASES) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            for (const std::size_t n_parts : {2u, 6u}) {
                SCOPED_TRACE(::testing::Message() << "width " << c.binwidth_ps << " seed " << seed << " parts " << n_parts);
                std::mt19937_64 rng(seed * 100 + n_parts);
                const Stream s = randomStream(rng, spec(seed));
                StartStop whole(c.start, c.stop, c.binwidth_ps, c.n_bins);
                measure(whole, s, firstTime(s), lastTime(s), rng);
                const StartStop::Result want = whole.getResult();

                const auto parts = cutParts(s, n_parts, rng);
                std::vector<std::unique_ptr<StartStop>> left, right;
                for (const Part& p : parts) {
                    // Two objects for each part, because mergeNext changes the one it is called on
                    // and the two directions must not disturb each other. They also see different
                    // random chunks.
                    for (auto* v : {&left, &right}) {
                        v->push_back(std::make_unique<StartStop>(c.start, c.stop, c.binwidth_ps, c.n_bins));
                        measure(*v->back(), p.items, p.start, p.end, rng);
                    }
                }
                // From an empty one, part after part; and from the last part back.
                StartStop acc(c.start, c.stop, c.binwidth_ps, c.n_bins);
                for (const auto& p : left) acc.mergeNext(*p);
                // Begins at the last part but one and goes down to 0. right[i + 1] already holds
                // everything after it, so right[0] ends up with the whole stream.
                for (std::size_t i = right.size() - 1; i-- > 0;) right[i]->mergeNext(*right[i + 1]);

                for (const StartStop* got : {&acc, right[0].get()}) {
                    SCOPED_TRACE(got == &acc ? "left" : "right");
                    const StartStop::Result r = got->getResult();
                    EXPECT_EQ(r.counts, want.counts);
                    EXPECT_EQ(r.starts, want.starts);
                    EXPECT_EQ(r.stops, want.stops);
                    EXPECT_EQ(r.stops_without_start, want.stops_without_start);
                    EXPECT_EQ(r.stops_out_of_range, want.stops_out_of_range);
                    // The spans must join without a gap or an overlap, and a loss must not be
                    // counted twice where two parts meet.
                    EXPECT_EQ(r.span.measured_steps, want.span.measured_steps);
                    EXPECT_EQ(r.span.lost_steps, want.span.lost_steps);
                    EXPECT_EQ(r.span.losses, want.span.losses);
                    EXPECT_EQ(r.span.incomplete, want.span.incomplete);
                }
            }
        }
    }
}

// Steps of one picosecond, so that the bins below are in whole steps.
constexpr double PS = 1000.0;

// Ten bins of ten steps. The start at 100 serves the stop at 150, then a loss from 150 to 300
// makes it invalid.
TEST(StartStopTest, LossForgetsTheStartUntilTheNextOne) {
    StartStop m({0, R}, {1, R}, 10, 10);
    m.onStart({PS, 0});
    m.onEvents(std::vector<Event>{ev(100, 0), ev(150, 1)});
    m.onLoss({150, 300, false, false});
    // Against the old start, 310 would be 210 steps away and out of range. It must be counted as a
    // stop without start instead, which shows that the start was really forgotten.
    m.onEvents(std::vector<Event>{ev(310, 1), ev(400, 0), ev(425, 1)});
    m.onStop(500);
    const auto r = m.getResult();
    std::vector<uint64_t> want(10, 0);
    want[5] = 1;  // 150 - 100
    want[2] = 1;  // 425 - 400
    EXPECT_EQ(r.counts, want);
    EXPECT_EQ(r.stops_without_start, 1u);
    EXPECT_EQ(r.span.losses, 1u);
    EXPECT_EQ(r.span.lost_steps, 150);
    // The full span from 0 to 500, with the 150 lost steps still in it.
    EXPECT_EQ(r.span.measured_steps, 500u);
    EXPECT_TRUE(r.span.incomplete);
}

TEST(StartStopTest, TiesFollowStreamOrderAndAnEventOnBothIsStopThenStart) {
    // Start channel input 0 both edges, stop channel input 0 rising: a
    // rising event is a stop against the start before it, then a start.
    StartStop m({0, BOTH}, {0, R}, 1, 8);
    m.onStart({PS, 0});
    // The second event at 13 is on input 1, which is neither start nor stop here, and must leave
    // the current start alone.
    m.onEvents(std::vector<Event>{ev(10, 0, F), ev(10, 0, R), ev(13, 0, R), ev(13, 1), ev(20, 0, R)});
    m.onStop(20);
    std::vector<uint64_t> want(8, 0);
    want[0] = 1;  // 10 - 10: the falling start came first
    want[3] = 1;  // 13 - 10
    want[7] = 1;  // 20 - 13
    EXPECT_EQ(m.getData(), want);

    // A stop before a start at the same time pairs with the earlier start.
    StartStop n({0, R}, {1, R}, 1, 8);
    n.onStart({PS, 0});
    // The stop at 5 ahead of the new start pairs with 1, a difference of 4; the one after it pairs
    // with the start at the same time, a difference of 0.
    n.onEvents(std::vector<Event>{ev(1, 0), ev(5, 1), ev(5, 0), ev(5, 1)});
    n.onStop(5);
    std::vector<uint64_t> want_n(8, 0);
    want_n[4] = 1;
    want_n[0] = 1;
    EXPECT_EQ(n.getData(), want_n);
}

TEST(StartStopTest, DifferencesBeyondTheSignedRangeNeverWrapIntoABin) {
    StartStop m({0, R}, {1, R}, 1, 4);
    m.onStart({PS, INT64_MIN});
    // The true difference is 2^64 - 3. Kept in a signed 64-bit value it would read as -3, which a
    // careless range check could take for a small one.
    m.onEvents(std::vector<Event>{ev(INT64_MIN + 1, 0), ev(INT64_MAX - 1, 1)});
    m.onStop(INT64_MAX);
    const auto r = m.getResult();
    EXPECT_EQ(r.counts, std::vector<uint64_t>(4, 0));
    EXPECT_EQ(r.stops_out_of_range, 1u);
    // The longest span there can be, from INT64_MIN to INT64_MAX: 2^64 - 1 steps, which just fits
    // into the unsigned type.
    EXPECT_EQ(r.span.measured_steps, UINT64_MAX);
}

TEST(StartStopTest, UncorrelatedStopsAtTheBoardStepGiveAFlatHistogram) {
    // 97 ps is 99.328 steps: in force 99 steps, 96.6796875 ps. Starts
    // every 102400 steps, stops at independent uniform times: every bin
    // holds the same number of whole steps, so the counts are flat within
    // counting noise (a comb would put whole percents between bins).
    constexpr std::size_t N = 1000;
    // 1000 bins of 99 steps cover 99,000 steps, less than the period of 102,400. The next start
    // therefore never cuts the range short, and all bins have the same chance.
    StartStop m({0, R}, {1, R}, 97, N);
    std::mt19937_64 rng(7);
    constexpr int64_t PERIOD = 102400;
    constexpr int64_t PERIODS = 4000;
    std::uniform_int_distribution<int64_t> at(0, PERIOD * PERIODS - 1);
    std::vector<int64_t> stops(400000);
    for (auto& t : stops) t = at(rng);
    std::sort(stops.begin(), stops.end());
    std::vector<Event> events;
    std::size_t k = 0;
    for (int64_t p = 0; p < PERIODS; ++p) {
        events.push_back(ev(p * PERIOD, 0));
        // Merges the sorted stops between the starts. One at exactly p * PERIOD comes after that
        // start and so falls into bin 0.
        for (; k < stops.size() && stops[k] < (p + 1) * PERIOD; ++k) events.push_back(ev(stops[k], 1));
    }
    m.onStart({BOARD_FS, 0});
    m.onEvents(events);
    m.onStop(PERIOD * PERIODS);

    EXPECT_EQ(m.binwidthSteps(), 99);
    // 99 * 0.9765625 has an exact binary value, as have its multiples below, so comparing doubles
    // for equality is sound here.
    EXPECT_EQ(m.binwidthPs(), 96.6796875);
    const auto edges = m.getBinEdges();
    ASSERT_EQ(edges.size(), N + 1);
    for (std::size_t i = 0; i <= N; ++i) EXPECT_EQ(edges[i], static_cast<double>(i) * 96.6796875);

    const auto counts = m.getData();
    double total = 0;
    for (const auto c : counts) total += static_cast<double>(c);
    const double mean = total / N;
    // About 400,000 * 99 / 102,400 = 387 counts are expected in a bin; well below that the noise
    // estimate would lose its meaning.
    ASSERT_GT(mean, 300.0);
    double chi2 = 0;
    for (const auto c : counts) chi2 += (static_cast<double>(c) - mean) * (static_cast<double>(c) - mean) / mean;
    // 999 degrees of freedom: mean 999, standard deviation about 45.
    EXPECT_LT(chi2, 999 + 6 * 45);
    // Counts much flatter than chance would be as suspicious as uneven ones: they would mean that
    // the stops are not independent.
    EXPECT_GT(chi2, 999 - 6 * 45);
}

TEST(StartStopTest, DivisionFreeBinningIsExactAgainstDivision) {
    using qel_measurements::pairs::BinMapper;
    // Width and number of bins. The products stay below 2^62, the largest range that the histogram
    // accepts.
    struct WidthCase {
        uint64_t w, n;
    };
    const WidthCase cases[] = {
        {1, 1000},
        {3, 1000},
        {7, 1},
        {99, 1u << 20},
        {1024, 4096},
        {1023, 1u << 28},
        {1025, 1u << 28},
        {(uint64_t{1} << 31) - 1, uint64_t{1} << 31},
        {3, uint64_t{1} << 60},
        {(uint64_t{1} << 62) - 1, 1},
        {(uint64_t{1} << 40) + 1, uint64_t{1} << 20},
    };
    std::mt19937_64 rng(3);
    for (const auto& c : cases) {
        const uint64_t limit = c.w * c.n;
        const BinMapper map(c.w, limit);
        // Values next to the borders, where an approximate quotient would be off by one. With a
        // single bin, limit - c.w - 1 wraps to the largest value, and the loop below skips it.
        std::vector<uint64_t> xs = {0, c.w - 1, c.w, c.w + 1, limit - 1, limit - c.w, limit - c.w - 1};
        std::uniform_int_distribution<uint64_t> any(0, limit - 1);
        for (int i = 0; i < 20000; ++i) xs.push_back(any(rng));
        std::uniform_int_distribution<uint64_t> q(0, c.n - 1);
        for (int i = 0; i < 2000; ++i) {
            // Either side of a multiple of the width.
            const uint64_t m = q(rng) * c.w;
            xs.push_back(m);
            // The value just below a multiple belongs to the bin before; at 0 there is none, and
            // the subtraction would wrap.
            if (m > 0) xs.push_back(m - 1);
        }
        for (const uint64_t x : xs) {
            // The mapper is built for values below the limit only, so larger ones are not asked of
            // it.
            if (x >= limit) continue;
            ASSERT_EQ(map(x), x / c.w) << "w " << c.w << " limit " << limit << " x " << x;
        }
    }
}

// Invalid values give invalid_argument, calls in a wrong state logic_error. A refused call must
// leave the measurement as it was, so the test goes on with the same object after each error.
TEST(StartStopTest, BadParametersAndMisuseGiveClearErrors) {
    using Make = std::function<void()>;
    const std::pair<const char*, Make> bad[] = {
        {"zero width", [] { StartStop({0, R}, {1, R}, 0, 4); }},
        {"negative width", [] { StartStop({0, R}, {1, R}, -5, 4); }},
        {"no bins", [] { StartStop({0, R}, {1, R}, 10, 0); }},
        {"too many bins", [] { StartStop({0, R}, {1, R}, 10, (std::size_t{1} << 28) + 1); }},
        {"no edge", [] { StartStop({0, QelChannel::NONE}, {1, R}, 10, 4); }},
        {"no such edge", [] { StartStop({0, R}, {1, 7}, 10, 4); }},
        {"range beyond 2^62 steps",
         [] {
             // The constructor accepts this, as the width in steps is unknown until onStart brings
             // the step. Only then is the range found to be about 2^65 steps.
             StartStop m({0, R}, {1, R}, int64_t{1} << 45, std::size_t{1} << 20);
             m.onStart({BOARD_FS, 0});
         }},
    };
    for (const auto& [what, make] : bad) EXPECT_THROW(make(), std::invalid_argument) << what;

    StartStop m({0, R}, {1, R}, 10, 4);
    EXPECT_THROW(m.onEvents(std::vector<Event>{ev(1, 0)}), std::logic_error);
    EXPECT_THROW(m.onStop(5), std::logic_error);
    m.onStart({PS, 0});
    EXPECT_THROW(m.onStart({PS, 0}), std::logic_error);
    m.onEvents(std::vector<Event>{ev(10, 0)});
    // Out of order within a block and against the block before: refused whole.
    EXPECT_THROW(m.onEvents(std::vector<Event>{ev(12, 1), ev(11, 1)}), std::invalid_argument);
    EXPECT_THROW(m.onEvents(std::vector<Event>{ev(9, 1)}), std::invalid_argument);
    // The block {12, 11} began with a valid stop. That it was not counted shows that the order is
    // checked before anything is taken in.
    EXPECT_EQ(m.getResult().stops, 0u);
    m.onEvents(std::vector<Event>{ev(12, 1)});
    EXPECT_EQ(m.getData()[0], 1u);
    // Ends before the last event at 12 and is refused, but the measurement goes on running: the
    // stop at 20 still works.
    EXPECT_THROW(m.onStop(11), std::invalid_argument);
    m.onStop(20);
    // Another step while the result holds counts: mixing scales is refused.
    EXPECT_THROW(m.onStart({BOARD_FS, 30}), std::invalid_argument);
    m.onClear();
    // With the counts gone there is no old scale left to protect, so a new step is accepted and
    // the width worked out again: 10 ps are 10.24 steps, hence 10.
    m.onStart({BOARD_FS, 30});
    EXPECT_EQ(m.binwidthSteps(), 10);

    StartStop same({0, R}, {1, R}, 10, 4);
    StartStop other({0, R}, {1, R}, 10, 5);
    EXPECT_THROW(m.mergeNext(m), std::logic_error);
    EXPECT_THROW(m.mergeNext(same), std::logic_error);  // running
    m.onEvents(std::vector<Event>{ev(40, 0)});
    m.onStop(50);
    EXPECT_THROW(m.mergeNext(other), std::logic_error);  // other parameters
    // Stopped and with equal parameters, so only its place in time is wrong: it starts at 0, while
    // m has measured from 30 to 50.
    same.onStart({BOARD_FS, 0});
    same.onEvents(std::vector<Event>{ev(39, 1)});
    same.onStop(50);
    EXPECT_THROW(m.mergeNext(same), std::logic_error);  // begins before this one ends
}

// A clear in the middle must equal a new measurement of the rest: the start held before it is
// forgotten, and stops that come before the next start count as having none.
TEST(StartStopTest, ClearWhileRunningStartsAfreshAtTheLastEvent) {
    std::mt19937_64 rng(11);
    StreamSpec sp;
    sp.losses = 0.01;
    const Stream s = randomStream(rng, sp);
    const std::size_t half = s.size() / 2;
    std::size_t cut = half;
    while (s[cut].is_loss) ++cut;
    // The cut is moved on to the first entry that is not a loss, so the part after it begins with
    // an event.
    const Stream before(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
    const Stream after(s.begin() + static_cast<std::ptrdiff_t>(cut), s.end());

    StartStop m({0, R}, {1, BOTH}, 20, 16);
    m.onStart({BOARD_FS, firstTime(s)});
    feed(m, before, rng);
    m.onClear();
    feed(m, after, rng);
    m.onStop(lastTime(s));

    StartStop fresh({0, R}, {1, BOTH}, 20, 16);
    // The fresh measurement starts at the last time before the cut, which is where clear is
    // expected to begin the new span; otherwise the measured steps would differ.
    measure(fresh, after, lastTime(before), lastTime(s), rng);
    const auto a = m.getResult(), b = fresh.getResult();
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.stops_without_start, b.stops_without_start);
    EXPECT_EQ(a.span.measured_steps, b.span.measured_steps);
    EXPECT_EQ(a.span.losses, b.span.losses);
}

}  // namespace

}  // namespace measure_startstop_test
