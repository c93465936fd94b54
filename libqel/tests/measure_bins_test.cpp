// Count rate and counter against plain references on random streams cut
// into random chunks (several channels, both edges, ties, far jumps,
// disorder within the tolerance, delays, timed spans); the division-free
// binning against plain division; the loss account; bad parameters.

#include "measure_reference.h"
#include "measure_testsupport.h"
#include "measurements/bindivider.h"
#include "measurements/countrate.h"
#include "measurements/counter.h"
#include "measurements/losstally.h"
#include "measurements/measurementgroup.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

namespace measure_bins_test {

using namespace qel_measurements;
using namespace measure_test;

constexpr double PS_UNIT = 1000.0;  // one step = 1 ps: delays in ps are steps

// Each divisor gets its own BinDivider, and its quotient must equal the built-in division bit for
// bit over the full 64-bit range, since one wrong quotient would put an event into a neighbouring
// bin.
TEST(MeasureBinDivider, ExactAgainstPlainDivision) {
    std::mt19937_64 rng(3);
    std::vector<uint64_t> divisors{1, 2, 3, 5, 7, 10, 976, 1000, 1024, 4095, 65537, (uint64_t(1) << 32) + 1,
                                   (uint64_t(1) << 62) + 3, ~uint64_t{0}, ~uint64_t{0} - 1};
    // The random shift spreads the divisors over all bit lengths. Unshifted 64-bit draws would
    // almost all be huge and leave the small ones untested.
    for (int i = 0; i < 200; ++i) divisors.push_back(1 + (rng() >> (rng() % 64)));
    for (uint64_t d : divisors) {
        const BinDivider div(d);
        // Values on both sides of a multiple of d are where a rounded quotient goes wrong first.
        // For large d the sums wrap, which is defined for unsigned values and still gives a usable
        // operand: with d = 2^64 - 1, d + 1 becomes 0.
        std::vector<uint64_t> xs{0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, ~uint64_t{0}, ~uint64_t{0} - 1,
                                 uint64_t(1) << 63, (uint64_t(1) << 62) - 1};
        for (int i = 0; i < 2000; ++i) xs.push_back(rng() >> (rng() % 64));
        for (uint64_t x : xs) ASSERT_EQ(div(x), x / d) << x << " / " << d;
    }
    EXPECT_THROW(BinDivider(0), std::invalid_argument);
}

// Losses are added in the listed order, and finish() supplies the end of the span. The expected
// value is the length of the union of all losses inside [0, end), so time covered twice counts
// once.
TEST(MeasureLossTally, UnionClippedToTheSpan) {
    struct Case {
        const char* name;
        std::vector<LossSpan> spans;
        int64_t end;
        int64_t lost;
    };
    // In "reaching back over covered time" the union of 10-20, 40-50 and 5-45 is 5-50, hence 45.
    // In "beyond the end, several" 90-95 gives 5, 96-120 is cut at 100 and gives 4, and 130-140
    // gives nothing, hence 9. An open side reaches to that end of the span, whatever number stands
    // there.
    const std::vector<Case> cases{
        {"in order", {{10, 20}, {30, 35}}, 100, 15},
        {"overlapping", {{10, 20}, {15, 30}}, 100, 20},
        {"reaching back into a gap", {{10, 20}, {40, 50}, {25, 30}}, 100, 25},
        {"reaching back over covered time", {{10, 20}, {40, 50}, {5, 45}}, 100, 45},
        {"no width", {{10, 10}, {20, 20}}, 100, 0},
        {"before the start", {{-50, -10}, {-5, 5}}, 100, 5},
        {"beyond the end, several", {{90, 95}, {96, 120}, {130, 140}}, 100, 9},
        {"open start", {{0, 30, true, false}}, 100, 30},
        {"open end", {{60, 0, false, true}, {70, 80}}, 100, 40},
        {"open both", {{0, 0, true, true}}, 100, 100},
    };
    for (const Case& c : cases) {
        LossTally t;
        t.reset(0);
        for (const LossSpan& s : c.spans) t.add(s);
        t.finish(c.end);
        EXPECT_EQ(t.lostSteps(), c.lost) << c.name;
        // The count is of reported losses, not of merged stretches, so a loss without width or
        // wholly outside the span still adds one.
        EXPECT_EQ(t.count(), c.spans.size()) << c.name;
        // Even a loss that costs no steps marks the span incomplete, as "no width" shows with 0
        // lost steps.
        EXPECT_TRUE(t.incomplete()) << c.name;
    }
    // Hours of losses: memory stays bounded and the sum exact.
    LossTally many;
    many.reset(0);
    for (int64_t i = 0; i < 100'000; ++i) many.add({10 * i, 10 * i + 3});
    // The last ten short losses start at 999'900 and end at 999'993, all inside this one. They
    // give way to its 95 steps, while the 99'990 earlier ones keep 3 steps each.
    many.add({999'900, 999'995});  // reaching back over the last ten
    many.finish(2'000'000);
    EXPECT_EQ(many.lostSteps(), 99'990 * 3 + 95);
    EXPECT_EQ(many.count(), 100'001u);

    // The two spans adjoin, 0-50 and 50-100, and a takes in the later one: 10 + 10 lost steps from
    // 1 + 1 losses.
    LossTally a, b;
    a.reset(0);
    a.add({10, 20});
    a.finish(50);
    b.reset(50);
    b.add({60, 70});
    // Marking a tally incomplete by hand adds neither lost steps nor a loss, so the merged count
    // stays at 2.
    b.markIncomplete();
    b.finish(100);
    a.mergeNext(b);
    EXPECT_EQ(a.lostSteps(), 20);
    EXPECT_EQ(a.count(), 2u);
    LossTally clean;
    clean.reset(0);
    clean.finish(10);
    EXPECT_FALSE(clean.incomplete());
}

// One input stream with the group settings it runs under. The same delays, tolerance and duration
// go to the reference and to the group, so both see the same problem.
struct StreamCase {
    const char* name;
    StreamSpec spec;
    std::map<uint32_t, int64_t> delays;  // steps = ps (unit 1 ps)
    int64_t tolerance = 0;
    // Zero means an untimed run that ends with stop(); any other value is the length of the span
    // in steps.
    int64_t duration = 0;
};

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    StreamSpec plain;
    cases.push_back({"plain", plain, {}, 0, 0});
    StreamSpec ties = plain;
    ties.seed = 2;
    ties.tie = 0.6;
    ties.max_step = 3;
    cases.push_back({"many ties", ties, {}, 0, 0});
    StreamSpec jumps = plain;
    jumps.seed = 3;
    jumps.jump = 0.02;
    // A jump of 2^40 steps passes 2^24 bins even at the widest bin, 65536, while the counter keeps
    // only 50. It has to skip far more bins than it holds.
    jumps.jump_size = uint64_t(1) << 40;
    cases.push_back({"far jumps", jumps, {}, 0, 0});
    StreamSpec disorder = plain;
    disorder.seed = 4;
    disorder.disorder = 200;
    cases.push_back({"disorder within the tolerance", disorder, {}, 200, 0});
    // The same stream with a tolerance of 50 against a disorder of 200: records may now come too
    // late and be dropped, which leads the test into its live branch.
    cases.push_back({"disorder beyond the tolerance", disorder, {}, 50, 0});
    StreamSpec delayed = plain;
    delayed.seed = 5;
    cases.push_back({"delays",
                     delayed,
                     {{Event::makeKey(1, 1), 700}, {Event::makeKey(1, 2), 700}, {Event::makeKey(2, 1), -300}},
                     0,
                     0});
    cases.push_back({"delays and disorder", disorder, {{Event::makeKey(3, 2), -1000}, {Event::makeKey(0, 1), 90}}, 200, 0});
    cases.push_back({"timed span", plain, {}, 0, 123'457});
    cases.push_back({"timed span, delays", delayed, {{Event::makeKey(2, 2), 5000}}, 0, 50'001});
    return cases;
}

// All settings have to be made before the start, because a running group refuses set_delay().
void configure(MeasurementGroup& g, const StreamCase& c) {
    // The key holds the edge in its low two bits and the channel number above them: 14 unpacks to
    // channel 3, edge 2.
    for (const auto& [key, d] : c.delays)
        g.set_delay(Channel{static_cast<uint16_t>(key >> 2), static_cast<uint8_t>(key & 3)}, d);
    g.set_reorder_tolerance(c.tolerance);
    // A duration of 0 cannot be handed to start_for(), which refuses it, so it selects the plain
    // start.
    if (c.duration)
        g.start_for(c.duration);
    else
        g.start();
}

// The reference is computed once from the whole stream, then each combination of bin width and
// cuts must reproduce it exactly. Both measurements hang on one group and so see the same events.
TEST(MeasureReference, CountRateAndCounterEqualBruteForceWhateverTheCuts) {
    // Channel 1 is listed twice, for rising edges and for both, so one event can count in two
    // entries.
    const std::vector<Channel> channels{{0, QelChannel::BOTH}, {1, QelChannel::RISING}, {2, QelChannel::FALLING},
                                        {3, QelChannel::BOTH}, {1, QelChannel::BOTH}};
    for (const StreamCase& c : streamCases()) {
        const auto recs = randomStream(c.spec);
        const RefStream ref = referenceStream(recs, c.delays, c.tolerance, c.duration);
        // An empty reference would let all the comparisons below pass without testing anything.
        ASSERT_FALSE(ref.events.empty()) << c.name;
        const auto counts = referenceCounts(ref, channels);
        for (const int64_t width : {1, 7, 1000, 65536}) {
            const std::size_t n = 50;
            const RefBins bins = referenceBins(ref, channels, width, n);
            for (uint64_t cut_seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width) + ", cuts " +
                             std::to_string(cut_seed));
                CountRate rate(channels);
                Counter counter(channels, width, n);
                MeasurementGroup g(BIG_QUEUE, BIG_QUEUE);
                g.add(rate);
                g.add(counter);
                configure(g, c);
                const auto cuts = randomCuts(recs.size(), cut_seed, cut_seed == 1 ? 1 : 700, cut_seed == 3);
                // Records beyond the tolerance are refused when fed, so the
                // lossy cases go through the live path, one code path.
                if (ref.dropped == 0) {
                    feedChunks(g, recs, cuts, PS_UNIT);
                    g.stop();
                } else {
                    pushChunks(g, recs, cuts, PS_UNIT);
                    // Results are read only after the group has finished. A timeout ends the test
                    // here, as comparing partial counts would only bury the cause.
                    ASSERT_NE(g.wait_until_finished(qel_test::answerTimeout), MeasurementGroup::WaitResult::TIMEOUT);
                    g.stop();
                }
                const CountRate::Data d = rate.getData();
                EXPECT_EQ(d.counts, counts);
                EXPECT_EQ(d.measured_steps, ref.end - ref.start);
                // The span is half open: a record dropped exactly at its end does not belong to it
                // and must not be reported as a loss.
                const auto in_span = static_cast<uint64_t>(std::count_if(
                    ref.dropped_at.begin(), ref.dropped_at.end(),
                    [&](int64_t t) { return t >= ref.start && t < ref.end; }));
                EXPECT_EQ(d.losses, in_span);
                EXPECT_EQ(d.incomplete, in_span != 0);
                // A record dropped for lateness is a loss at one instant. It marks the data
                // incomplete but takes no time away from the span.
                EXPECT_EQ(d.lost_steps, 0);
                const Counter::Data b = counter.getData();
                EXPECT_EQ(b.binwidth_steps, width);
                EXPECT_EQ(b.first_bin, bins.first);
                ASSERT_EQ(b.bins, bins.bins);
                EXPECT_EQ(b.counts, bins.counts);
                EXPECT_EQ(b.edges_steps, bins.edges);
                // Without dropped records no bin may carry the lost flag. With them, the flags are
                // not compared here.
                if (ref.dropped == 0) {
                    EXPECT_EQ(std::count(b.lost.begin(), b.lost.end(), 1), 0);
                }
            }
        }
    }
}

TEST(MeasureReference, RatesExcludeLostTimeAndBinWidthsRoundToSteps) {
    // 976.5625 fs steps: 1000 ps is 1024 steps exactly, 1001 ps rounds to
    // 1025 steps.
    const auto recs = randomStream({.seed = 9, .n = 5000});
    Counter counter(std::vector<Channel>{{0}}, 1001, 10);
    CountRate rate({{0}, {1}});
    MeasurementGroup g;
    g.add(counter);
    g.add(rate);
    g.start();
    std::vector<ttm_loss> losses(1);
    losses[0].index = 2000;  // between records 1999 and 2000
    losses[0].kind = ttm_loss::HOST_DROP;
    g.feed(recs, losses, 976.5625);
    g.stop();
    EXPECT_EQ(counter.getData().binwidth_steps, 1025);
    const CountRate::Data d = rate.getData();
    // The whole gap between the two records around the loss counts as lost, as nothing is known
    // about any moment within it.
    const int64_t lost = static_cast<int64_t>(recs[2000].timestamp - recs[1999].timestamp);
    EXPECT_EQ(d.lost_steps, lost);
    EXPECT_EQ(d.losses, 1u);
    EXPECT_TRUE(d.incomplete);
    const RefStream ref = referenceStream(recs, {}, 10);
    const auto counts = referenceCounts(ref, {{0}, {1}});
    // Rates refer to the time actually observed: the span less the lost steps, times 976.5625e-15
    // s per step.
    const double seconds = static_cast<double>(ref.end - ref.start - lost) * 976.5625e-15;
    EXPECT_DOUBLE_EQ(d.rates_hz[0], static_cast<double>(counts[0]) / seconds);
    EXPECT_DOUBLE_EQ(d.rates_hz[1], static_cast<double>(counts[1]) / seconds);
    const std::vector<double> ps = counter.getData().edges_ps();
    // The edges follow the width in force, 1025 steps or 1000.9765625 ps, and not the 1001 ps
    // asked for.
    EXPECT_DOUBLE_EQ(ps[1] - ps[0], 1025 * 0.9765625);
}

TEST(MeasureReference, BadParametersAreRefusedClearly) {
    struct Case {
        const char* name;
        std::function<void()> f;
        const char* message;
    };
    MeasurementGroup g;
    CountRate r(std::vector<Channel>{{0}});
    g.add(r);
    // The group is not started yet, so these calls meet the parameter checks rather than the
    // running state. The unit is checked even when there are no records to feed.
    const std::vector<Case> cases{
        {"no channel", [] { CountRate({}); }, "At least one channel"},
        {"bad edge", [] { CountRate({{0, 0}}); }, "RISING, FALLING or BOTH"},
        {"bin width 0", [] { Counter({{0}}, 0, 10); }, "bin width"},
        {"no bins", [] { Counter({{0}}, 10, 0); }, "one bin"},
        {"too many bins", [] { Counter({{0}, {1}}, 10, std::size_t(1) << 28); }, "Too many bins"},
        {"delay of a virtual channel", [&] { g.set_delay({300}, 5); }, "virtual"},
        {"delay too large", [&] { g.set_delay({1}, int64_t(1) << 55); }, "2^50"},
        {"negative tolerance", [&] { g.set_reorder_tolerance(-1); }, "tolerance"},
        {"duration 0", [&] { g.start_for(0); }, "duration"},
        {"unit 0", [&] { g.feed({}, 0.0); }, "unit_fs"},
        {"unit NaN", [&] { g.feed({}, std::nan("")); }, "unit_fs"},
    };
    for (const Case& c : cases) {
        try {
            c.f();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            // The type alone is not enough: the text has to contain the given fragment, so that
            // the user learns which parameter is wrong.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    g.start();
    // The second record carries edge value 3, which is no valid edge. The message names it by its
    // zero-based index, hence "Record 1".
    const std::vector<ttm_measurement> bad_edge{{1, 1, 10}, {1, 3, 20}};
    try {
        g.feed(bad_edge, PS_UNIT);
        ADD_FAILURE() << "bad edge fed";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Record 1"), std::string::npos) << e.what();
    }
    EXPECT_THROW(g.add(r), std::logic_error);
    EXPECT_THROW(g.set_delay({1}, 5), std::logic_error);
    // A refused feed leaves the group usable: it can still be stopped and its results read.
    g.stop();
    EXPECT_EQ(r.getData().counts[0], 0u);
}

}  // namespace measure_bins_test
