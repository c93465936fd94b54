// Correlation: against an all-pairs reference on random streams cut into
// random chunks, merged parts against one pass, the bin layout for even and
// odd counts, far jumps, g2 with a loss, flatness at the board's step, and
// parameter errors.

#include "measure_pairs_support.h"
#include "measurements/correlation.h"
#include "measurements/startstop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace measure_correlation_test {

using namespace measure_pairs_support;
using qel_measurements::Correlation;

namespace {

struct Reference {
    std::vector<uint64_t> counts;
    uint64_t n_a = 0, n_b = 0;
};

/// Every ordered pair of two distinct events of one span, d = t_b - t_a,
/// binned on the edges (2 i - n) w / 2, in half steps.
Reference reference(const std::vector<Stream>& spans, Channel a, Channel b, int64_t w, std::size_t n) {
    Reference r;
    r.counts.assign(n, 0);
    const auto nn = static_cast<__int128>(n);
    for (const Stream& s : spans) {
        const std::vector<Event> e = eventsOf(s);
        for (std::size_t i = 0; i < e.size(); ++i) {
            r.n_a += matches(a, e[i]);
            r.n_b += matches(b, e[i]);
            for (std::size_t j = 0; j < e.size(); ++j) {
                if (i == j || !matches(a, e[i]) || !matches(b, e[j])) continue;
                // In half steps: (2 k - n) w <= 2 d < (2 k + 2 - n) w.
                const __int128 x = 2 * (static_cast<__int128>(e[j].time) - e[i].time) + nn * w;
                if (x >= 0 && x < 2 * nn * w) ++r.counts[static_cast<std::size_t>(x / (2 * w))];
            }
        }
    }
    return r;
}

struct Case {
    Channel a, b;
    int64_t binwidth_ps;
    std::size_t n_bins;
};

// Auto-correlations (the same channel, and channels that overlap), even and
// odd bin counts with even and odd widths, one step, a power of two.
const Case CASES[] = {
    {{0, R}, {1, BOTH}, 20, 16}, {{0, BOTH}, {0, BOTH}, 7, 33}, {{2, F}, {2, F}, 1000, 8},
    {{1, BOTH}, {3, BOTH}, 1, 1}, {{0, R}, {1, R}, 100, 5},     {{0, BOTH}, {0, R}, 3, 4},
    {{1, R}, {0, R}, 30, 7},
};

StreamSpec spec(uint64_t seed) {
    StreamSpec s;
    s.events = 600;
    s.losses = seed % 2 ? 0.02 : 0.0;
    s.mean_gap = 5 + static_cast<int64_t>(seed % 3) * 20;
    if (seed == 5) {
        s.first = -(int64_t{3} << 61);
        s.jump = int64_t{1} << 61;
        s.jumps = 0.005;
    }
    return s;
}

void expectSame(const Correlation::Result& got, const Correlation::Result& want) {
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.n_a, want.n_a);
    EXPECT_EQ(got.n_b, want.n_b);
    EXPECT_EQ(got.span.measured_steps, want.span.measured_steps);
    EXPECT_EQ(got.span.lost_steps, want.span.lost_steps);
    EXPECT_EQ(got.span.losses, want.span.losses);
}

TEST(CorrelationTest, EqualsAllPairsReferenceInRandomChunksAndSpans) {
    for (const Case& c : CASES) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(::testing::Message() << "width " << c.binwidth_ps << " bins " << c.n_bins << " seed " << seed);
            std::mt19937_64 rng(seed);
            const Stream s = randomStream(rng, spec(seed));
            // Two spans: no pair spans the time between them.
            const auto parts = cutParts(s, 2, rng);
            Correlation m(c.a, c.b, c.binwidth_ps, c.n_bins);
            for (const Part& p : parts) measure(m, p.items, p.start, p.end, rng);
            const int64_t w = stepsOf(c.binwidth_ps, BOARD_FS);
            EXPECT_EQ(m.binwidthSteps(), w);
            const Reference want = reference({parts[0].items, parts[1].items}, c.a, c.b, w, c.n_bins);
            const auto got = m.getResult();
            EXPECT_EQ(got.counts, want.counts);
            EXPECT_EQ(got.n_a, want.n_a);
            EXPECT_EQ(got.n_b, want.n_b);
        }
    }
}

TEST(CorrelationTest, MergedPartsEqualOnePassInEitherOrder) {
    for (const Case& c : CASES) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            for (const std::size_t n_parts : {2u, 7u}) {
                SCOPED_TRACE(::testing::Message() << "width " << c.binwidth_ps << " seed " << seed << " parts " << n_parts);
                std::mt19937_64 rng(seed * 100 + n_parts);
                const Stream s = randomStream(rng, spec(seed));
                Correlation whole(c.a, c.b, c.binwidth_ps, c.n_bins);
                measure(whole, s, firstTime(s), lastTime(s), rng);

                const auto parts = cutParts(s, n_parts, rng);
                std::vector<std::unique_ptr<Correlation>> left, right;
                for (const Part& p : parts) {
                    for (auto* v : {&left, &right}) {
                        v->push_back(std::make_unique<Correlation>(c.a, c.b, c.binwidth_ps, c.n_bins));
                        measure(*v->back(), p.items, p.start, p.end, rng);
                    }
                }
                Correlation acc(c.a, c.b, c.binwidth_ps, c.n_bins);
                for (const auto& p : left) acc.mergeNext(*p);
                for (std::size_t i = right.size() - 1; i-- > 0;) right[i]->mergeNext(*right[i + 1]);
                expectSame(acc.getResult(), whole.getResult());
                expectSame(right[0]->getResult(), whole.getResult());
                EXPECT_EQ(acc.getNormalized(), whole.getNormalized());
            }
        }
    }
}

// Steps of one picosecond: the widths below are whole steps.
constexpr double PS = 1000.0;

TEST(CorrelationTest, BinsAreCentredOnZeroForEvenAndOddCounts) {
    struct Layout {
        std::size_t n;
        int64_t w;
        std::vector<double> edges;
        std::vector<std::pair<int64_t, int>> bin_of;  // d -> bin, -1 not binned
    };
    const Layout layouts[] = {
        // Even: zero is an edge.
        {4, 10, {-20, -10, 0, 10, 20}, {{-21, -1}, {-20, 0}, {-1, 1}, {0, 2}, {19, 3}, {20, -1}}},
        // Odd count, odd width: edges between steps, symmetric range.
        {3, 3, {-4.5, -1.5, 1.5, 4.5}, {{-5, -1}, {-4, 0}, {-2, 0}, {-1, 1}, {1, 1}, {2, 2}, {4, 2}, {5, -1}}},
        // Odd count, even width: the centre bin holds zero.
        {3, 4, {-6, -2, 2, 6}, {{-7, -1}, {-6, 0}, {-2, 1}, {1, 1}, {2, 2}, {5, 2}, {6, -1}}},
        {1, 1, {-0.5, 0.5}, {{-1, -1}, {0, 0}, {1, -1}}},
    };
    for (const Layout& l : layouts) {
        for (const auto& [d, bin] : l.bin_of) {
            SCOPED_TRACE(::testing::Message() << "n " << l.n << " w " << l.w << " d " << d);
            Correlation m({0, R}, {1, R}, l.w, l.n);
            m.onStart({PS, 0});
            const int64_t ta = 100, tb = 100 + d;
            if (d >= 0)
                m.onEvents(std::vector<Event>{ev(ta, 0), ev(tb, 1)});
            else
                m.onEvents(std::vector<Event>{ev(tb, 1), ev(ta, 0)});
            m.onStop(200);
            EXPECT_EQ(m.getBinEdges(), l.edges);
            std::vector<uint64_t> want(l.n, 0);
            if (bin >= 0) want[static_cast<std::size_t>(bin)] = 1;
            EXPECT_EQ(m.getData(), want);
        }
    }
}

TEST(CorrelationTest, DifferencesBeyondTheSignedRangeNeverWrapIntoABin) {
    // b - a is 2^64 - 2 steps: as a wrapped 64-bit value it would read -2.
    Correlation m({0, R}, {1, R}, 1, 8);
    m.onStart({PS, INT64_MIN});
    m.onEvents(std::vector<Event>{ev(INT64_MIN + 1, 0), ev(INT64_MAX - 1, 1)});
    m.onStop(INT64_MAX);
    const auto r = m.getResult();
    EXPECT_EQ(r.counts, std::vector<uint64_t>(8, 0));
    EXPECT_EQ(r.n_a, 1u);
    EXPECT_EQ(r.n_b, 1u);
}

TEST(CorrelationTest, PairsAcrossALossCountAndItsSpanLeavesTheNormalisation) {
    Correlation m({0, R}, {1, R}, 10, 4);
    m.onStart({PS, 0});
    m.onEvents(std::vector<Event>{ev(100, 0), ev(110, 1), ev(395, 0)});
    m.onLoss({395, 405, false, false});
    m.onEvents(std::vector<Event>{ev(405, 1), ev(500, 0), ev(505, 1)});
    const auto running = m.getNormalized();
    m.onStop(1000);
    EXPECT_EQ(m.getData(), (std::vector<uint64_t>{0, 0, 1, 2}));
    // T = 1000 - 10 steps, w = 10, N_a = N_b = 3: g2 = counts * 990 / 90.
    EXPECT_EQ(m.getNormalized(), (std::vector<double>{0, 0, 11, 22}));
    // While running, the span so far ends at the last event: T = 505 - 10.
    EXPECT_EQ(running, (std::vector<double>{0, 0, 5.5, 11}));
    const auto r = m.getResult();
    EXPECT_EQ(r.span.lost_steps, 10);
    EXPECT_EQ(r.span.losses, 1u);
    EXPECT_TRUE(r.span.incomplete);

    Correlation none({0, R}, {1, R}, 10, 4);
    none.onStart({PS, 0});
    none.onEvents(std::vector<Event>{ev(100, 0)});
    none.onStop(1000);
    for (const double g : none.getNormalized()) EXPECT_TRUE(std::isnan(g));
}

TEST(CorrelationTest, UncorrelatedStreamsAtTheBoardStepGiveFlatG2) {
    // 97 ps is 99.328 steps: in force 99. Independent uniform times on a
    // and b: every bin spans the same whole number of steps, so g2 is flat
    // at 1 within counting noise, with no comb.
    constexpr std::size_t N = 200;
    constexpr int64_t L = 4'000'000'000;
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int64_t> at(0, L - 1);
    std::vector<Event> events;
    for (int i = 0; i < 200000; ++i) {
        events.push_back(ev(at(rng), 0));
        events.push_back(ev(at(rng), 1));
    }
    std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.time < y.time; });
    Correlation m({0, R}, {1, R}, 97, N);
    m.onStart({BOARD_FS, 0});
    m.onEvents(events);
    m.onStop(L);
    EXPECT_EQ(m.binwidthPs(), 99 * 0.9765625);
    const auto counts = m.getData();
    const auto g2 = m.getNormalized();
    double total = 0, mean_g2 = 0;
    for (std::size_t i = 0; i < N; ++i) {
        total += static_cast<double>(counts[i]);
        mean_g2 += g2[i] / N;
    }
    const double mean = total / N;
    ASSERT_GT(mean, 800.0);
    double chi2 = 0;
    for (const auto c : counts) chi2 += (static_cast<double>(c) - mean) * (static_cast<double>(c) - mean) / mean;
    // 199 degrees of freedom: standard deviation about 20.
    EXPECT_LT(chi2, 199 + 6 * 20);
    EXPECT_GT(chi2, 199 - 6 * 20);
    EXPECT_NEAR(mean_g2, 1.0, 6 / std::sqrt(total));
}

TEST(CorrelationTest, ClearWhileRunningStartsAfreshAtTheLastEvent) {
    std::mt19937_64 rng(12);
    StreamSpec sp;
    sp.events = 800;
    const Stream s = randomStream(rng, sp);
    std::size_t cut = s.size() / 2;
    while (s[cut].is_loss) ++cut;
    const Stream before(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
    const Stream after(s.begin() + static_cast<std::ptrdiff_t>(cut), s.end());

    Correlation m({0, R}, {0, BOTH}, 20, 16);
    m.onStart({BOARD_FS, firstTime(s)});
    feed(m, before, rng);
    m.onClear();
    feed(m, after, rng);
    m.onStop(lastTime(s));

    Correlation fresh({0, R}, {0, BOTH}, 20, 16);
    measure(fresh, after, lastTime(before), lastTime(s), rng);
    expectSame(m.getResult(), fresh.getResult());
}

TEST(CorrelationTest, BadParametersAndMisuseGiveClearErrors) {
    EXPECT_THROW(Correlation({0, R}, {1, R}, 0, 4), std::invalid_argument);
    EXPECT_THROW(Correlation({0, R}, {1, R}, 10, 0), std::invalid_argument);
    EXPECT_THROW(Correlation({0, QelChannel::NONE}, {1, R}, 10, 4), std::invalid_argument);
    Correlation huge({0, R}, {1, R}, int64_t{1} << 50, 1u << 16);
    EXPECT_THROW(huge.onStart({BOARD_FS, 0}), std::invalid_argument);

    Correlation m({0, R}, {1, R}, 10, 4);
    m.onStart({PS, 0});
    m.onEvents(std::vector<Event>{ev(10, 0)});
    EXPECT_THROW(m.onEvents(std::vector<Event>{ev(12, 1), ev(11, 1)}), std::invalid_argument);
    EXPECT_EQ(m.getResult().n_b, 0u);
    m.onStop(20);
    qel_measurements::StartStop other_kind({0, R}, {1, R}, 10, 4);
    EXPECT_THROW(m.mergeNext(other_kind), std::logic_error);
    Correlation other_bins({0, R}, {1, R}, 10, 5);
    EXPECT_THROW(m.mergeNext(other_bins), std::logic_error);
    Correlation other_step({0, R}, {1, R}, 10, 4);
    other_step.onStart({BOARD_FS, 20});
    other_step.onStop(30);
    EXPECT_THROW(m.mergeNext(other_step), std::logic_error);
}

}  // namespace

}  // namespace measure_correlation_test
