// The pair measurements (start-stop, correlation, coincidences) behind a
// group: fed in random chunks, live, from a file in one pass and on several
// threads give the identical result; a coincidence group's virtual channel
// is measured by the others like an input (a start-stop of a two-fold
// coincidence against the sync).

#include "measure_reference.h"
#include "measure_testsupport.h"
#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/countrate.h"
#include "measurements/measurementgroup.h"
#include "measurements/startstop.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace measure_group_pairs_test {

using namespace qel_measurements;
using namespace measure_test;
using Wait = MeasurementGroup::WaitResult;

// Length of one timestamp step in femtoseconds. Widths are given in picoseconds, so a 3'000 ps bin
// is 3'000'000 / 976.5625 = 3072 steps.
constexpr double BOARD_UNIT = 976.5625;

// Compares with exact equality, the unit included: the way the records arrive must not change even
// a rounding. `what` names the source in a failure message.
void expectSame(const SpanAccount& a, const SpanAccount& b, const std::string& what) {
    EXPECT_EQ(a.measured_steps, b.measured_steps) << what;
    EXPECT_EQ(a.lost_steps, b.lost_steps) << what;
    EXPECT_EQ(a.losses, b.losses) << what;
    EXPECT_EQ(a.incomplete, b.incomplete) << what;
    EXPECT_EQ(a.unit_fs, b.unit_fs) << what;
}

// The three pair measurements in one group with delays, on inputs 0-3.
struct Rig {
    // 200 bins of 3'000 ps, so differences up to 600 ns are binned.
    StartStop ss{{0, QelChannel::RISING}, {1}, 3'000, 200};
    Correlation corr{{2}, {3}, 1'500, 101};
    // The same channel on both sides, so each event has to be handled as both partners of a pair.
    Correlation autoc{{1}, {1}, 2'000, 64};
    // A two-fold and a three-fold group share input 1, so one event can belong to both.
    Coincidences coinc{{{{0}, {1}}, {{1, QelChannel::RISING}, {2}, {3}}}, 25};
    // Declared after the measurements, so it is destroyed before them and they outlive the group
    // they were added to.
    MeasurementGroup group{BIG_QUEUE, BIG_QUEUE};
    Rig() {
        group.add(ss);
        group.add(corr);
        group.add(autoc);
        group.add(coinc);
        // Delays of opposite sign, one of them on a single edge, so the events reach the
        // measurements in another order than the records were written.
        group.set_delay({2}, 7'000);
        group.set_delay({3, QelChannel::FALLING}, -4'000);
        group.set_reorder_tolerance(40'000);
    }
    void expectSameAs(const Rig& o, const std::string& what) const {
        const auto a = ss.getResult(), b = o.ss.getResult();
        EXPECT_EQ(a.counts, b.counts) << what;
        EXPECT_EQ(a.starts, b.starts) << what;
        EXPECT_EQ(a.stops, b.stops) << what;
        EXPECT_EQ(a.stops_without_start, b.stops_without_start) << what;
        EXPECT_EQ(a.stops_out_of_range, b.stops_out_of_range) << what;
        expectSame(a.span, b.span, what);
        // Pointers to both correlations let the cross and the autocorrelation go through the same
        // checks without copying either.
        for (const auto& [mine, theirs] : {std::pair{&corr, &o.corr}, std::pair{&autoc, &o.autoc}}) {
            const auto x = mine->getResult(), y = theirs->getResult();
            EXPECT_EQ(x.counts, y.counts) << what;
            EXPECT_EQ(x.n_a, y.n_a) << what;
            EXPECT_EQ(x.n_b, y.n_b) << what;
            expectSame(x.span, y.span, what);
        }
        const auto x = coinc.getResult(), y = o.coinc.getResult();
        EXPECT_EQ(x.counts, y.counts) << what;
        expectSame(x.span, y.span, what);
    }
};

// One run, fed in a single call, is the reference. Every other source gets a new Rig with the same
// settings, so no counts carry over between runs.
TEST(MeasureGroupPairs, FedLiveFileAndThreadsGiveTheIdenticalResult) {
    const auto recs = randomStream(
        {.seed = 77, .n = 30'000, .max_step = 30, .jump = 0.0005, .jump_size = 3'000'000, .disorder = 30});
    TempDir dir;
    const std::string bin = dir.file("pairs.bin");
    writeFile(bin, recs, TTMModule::file_writer::BINARY);

    Rig whole;
    whole.group.start();
    whole.group.feed(recs, BOARD_UNIT);
    whole.group.stop();
    // Two empty results would also be equal, so the reference must first prove that it holds real
    // counts.
    ASSERT_GT(whole.ss.getResult().counts.size(), 0u);
    uint64_t binned = 0;
    for (uint64_t c : whole.ss.getData()) binned += c;
    ASSERT_GT(binned, 1000u);
    ASSERT_GT(whole.coinc.getData()[0], 100u);
    // The three-fold group needs one more matching event than the two-fold, hence the lower floor.
    ASSERT_GT(whole.coinc.getData()[1], 10u);

    for (const uint64_t seed : {3u, 4u}) {
        Rig fed;
        fed.group.start();
        // Seed 3 cuts very small chunks, seed 4 much larger ones, so starts and open coincidences
        // have to survive from one chunk to the next.
        feedChunks(fed.group, recs, randomCuts(recs.size(), seed, seed == 3 ? 7 : 3000), BOARD_UNIT);
        fed.group.stop();
        whole.expectSameAs(fed, "fed in chunks " + std::to_string(seed));
    }
    {
        Rig live;
        live.group.start();
        pushChunks(live.group, recs, randomCuts(recs.size(), 5, 900, true), BOARD_UNIT);
        // stop() follows only once the source has ended, so the live result covers the whole
        // stream like the others.
        ASSERT_EQ(live.group.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        live.group.stop();
        whole.expectSameAs(live, "live");
    }
    {
        Rig f;
        f.group.measure_file(bin);
        whole.expectSameAs(f, "file");
    }
    for (const unsigned threads : {2u, 4u}) {
        // With 30'000 records, parts of 1009 give 30 parts and parts of 8192 give 4, so pairs
        // straddle many borders or few.
        for (const std::size_t part : {std::size_t(1009), std::size_t(8192)}) {
            Rig f;
            f.group.measure_file(bin, threads, part);
            whole.expectSameAs(f, "parts of " + std::to_string(part) + " on " + std::to_string(threads));
        }
    }
}

// A sync on input 0 every 100 ns; in a share of its periods a photon pair
// on inputs 1 and 2 (the second within the window of the first), and lone
// photons on 1 and 2 far from everything else. 1 ps steps.
struct CoincidenceStream {
    std::vector<ttm_measurement> recs;
    // One entry for each pair generated, so its size is also the number of coincidences to expect.
    std::vector<int64_t> expected;  // start-stop differences of the virtual events
};

// Needs a window of zero or more, and one small enough that 44'999 + 3 * window + 1 stays below
// the period. Then the records come out in time order and photons of different periods never
// coincide.
CoincidenceStream coincidenceStream(uint64_t seed, int64_t window) {
    std::mt19937_64 rng(seed);
    CoincidenceStream s;
    const int64_t period = 100'000;
    for (int64_t k = 0; k < 3000; ++k) {
        const int64_t t0 = 1'000 + k * period;
        s.recs.emplace_back(0, ttm_measurement::RISING, t0);
        // 5'000 to 44'999 steps after the sync.
        const int64_t d = 5'000 + static_cast<int64_t>(rng() % 40'000);
        // About a quarter of the periods get a pair and a quarter lone photons; the rest hold only
        // the sync.
        switch (rng() % 4) {
        case 0: {  // a pair, in either order, the second within the window
            // Runs from 0 to the window inclusive, so both a tie and a gap of exactly one window
            // must count as a coincidence.
            const int64_t gap = static_cast<int64_t>(rng() % static_cast<uint64_t>(window + 1));
            const uint8_t first = (rng() & 1) ? 1 : 2;
            s.recs.emplace_back(first, ttm_measurement::RISING, t0 + d);
            // 3 - first is the other input. The falling edge here means that a channel given
            // without an edge has to accept both.
            s.recs.emplace_back(3 - first, ttm_measurement::FALLING, t0 + d + gap);
            // With d = 12'000 and a gap of 500 the difference is 12'500, which falls in bin 12 at
            // a width of 1'000.
            s.expected.push_back(d + gap);  // begun by the later tag
            break;
        }
        case 1:  // lone photons, far apart
            s.recs.emplace_back(1, ttm_measurement::RISING, t0 + d);
            // For a window of 2'000 the second photon comes 6'001 steps later, well outside it.
            s.recs.emplace_back(2, ttm_measurement::RISING, t0 + d + 3 * window + 1);
            break;
        default:
            break;
        }
    }
    return s;
}

TEST(MeasureGroupPairs, AStartStopMeasuresATwoFoldCoincidenceAgainstTheSync) {
    const int64_t window = 2'000;
    const CoincidenceStream cs = coincidenceStream(9, window);
    ASSERT_GT(cs.expected.size(), 500u);
    const int64_t width = 1'000;
    const std::size_t n = 60;
    std::vector<uint64_t> ref(n, 0);
    // The largest difference is 44'999 + 2'000 = 46'999, bin 46 of 60, so the index needs no range
    // check.
    for (int64_t d : cs.expected) ++ref[static_cast<std::size_t>(d / width)];

    TempDir dir;
    const std::string bin = dir.file("coinc.bin");
    writeFile(bin, cs.recs, TTMModule::file_writer::BINARY, 1000, 0);

    // fed whole, fed in small chunks, live, file, file on threads (which
    // a group with a virtual channel measures in one pass)
    for (int source = 0; source < 5; ++source) {
        Coincidences coinc({{{1}, {2}}}, window);
        StartStop ss({0}, Coincidences::virtualChannel(0), width, n);
        // Counts the virtual channel beside a real input, so a second listener has to see the same
        // coincidences as the start-stop.
        CountRate rate({Coincidences::virtualChannel(0), {0}});
        MeasurementGroup g(BIG_QUEUE, BIG_QUEUE);
        // The listeners first: the group runs emitters ahead of them anyway.
        g.add(ss);
        g.add(rate);
        g.add(coinc);
        // Zero is enough because the stream is generated in time order.
        g.set_reorder_tolerance(0);
        // Only the fed and live sources are started and stopped here; measure_file is called on a
        // group that is not running.
        if (source <= 2) g.start();
        if (source == 0) g.feed(cs.recs, 1000.0);
        if (source == 1) feedChunks(g, cs.recs, randomCuts(cs.recs.size(), 11, 5), 1000.0);
        if (source == 2) {
            pushChunks(g, cs.recs, randomCuts(cs.recs.size(), 12, 50), 1000.0);
            ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        }
        if (source <= 2) g.stop();
        if (source == 3) g.measure_file(bin);
        if (source == 4) g.measure_file(bin, 3, 500);
        const std::string what = "source " + std::to_string(source);
        EXPECT_EQ(coinc.getData(), std::vector<uint64_t>{cs.expected.size()}) << what;
        EXPECT_EQ(ss.getData(), ref) << what;
        const auto r = ss.getResult();
        EXPECT_EQ(r.stops, cs.expected.size()) << what;
        // Each period opens with its sync and every difference fits the range, so no stop may be
        // left over.
        EXPECT_EQ(r.stops_without_start + r.stops_out_of_range, 0u) << what;
        // One sync in each of the 3000 periods.
        EXPECT_EQ(rate.getData().counts, (std::vector<uint64_t>{cs.expected.size(), 3000})) << what;
        EXPECT_FALSE(r.span.incomplete) << what;
    }
}

TEST(MeasureGroupPairs, FreshCopiesKeepTheParametersAndStartEmpty) {
    StartStop ss({0}, {1, QelChannel::FALLING}, 5'000, 17);
    Correlation corr({2}, {2}, 1'000, 9);
    Coincidences coinc({{{0}, {1}}, {{2}, {3}, {4}}}, 3'000);
    const auto s2 = ss.freshCopy();
    const auto c2 = corr.freshCopy();
    const auto k2 = coinc.freshCopy();
    ASSERT_TRUE(s2 && c2 && k2);
    // A cast to a reference throws if the copy has another type, which fails the test.
    const auto& s = dynamic_cast<const StartStop&>(*s2);
    EXPECT_EQ(s.startChannel(), ss.startChannel());
    EXPECT_EQ(s.stopChannel(), ss.stopChannel());
    EXPECT_EQ(s.binwidthRequestedPs(), 5'000);
    EXPECT_EQ(s.nBins(), 17u);
    const auto& c = dynamic_cast<const Correlation&>(*c2);
    EXPECT_EQ(c.channelA(), corr.channelA());
    EXPECT_EQ(c.nBins(), 9u);
    const auto& k = dynamic_cast<const Coincidences&>(*k2);
    EXPECT_EQ(k.groups(), coinc.groups());
    EXPECT_EQ(k.windowRequestedPs(), 3'000);
    // Only the coincidences produce events for other measurements, and the copies must keep that
    // distinction.
    EXPECT_TRUE(k.emits());
    EXPECT_FALSE(s.emits());
}

TEST(MeasureGroupPairs, ASpanBegunAtAnInvalidRecordAheadOfTheRestEndsWhereItBegan) {
    // The first record (a bad edge) starts the span at 5000; every valid one
    // lies before it, so the stream ends before the span began.
    const std::vector<ttm_measurement> recs{{0, 7, 5000}, {0, 1, 100}, {1, 1, 200}, {0, 1, 300}};
    // The start at 100 and the stop at 200 would make a difference of 100 steps, bin 10 here, if
    // events before the span were counted.
    StartStop ss({0}, {1}, 10, 100);
    Correlation corr({0}, {1}, 10, 100);
    MeasurementGroup g;
    g.add(ss);
    g.add(corr);
    g.set_reorder_tolerance(0);
    g.start();
    pushChunks(g, recs, {0, 4}, 1000.0);
    ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
    g.stop();
    const auto r = ss.getResult();
    // An end before the start must give a length of zero, not a negative or wrapped one.
    EXPECT_EQ(r.span.measured_steps, 0u);
    EXPECT_EQ(r.stops, 0u);
    EXPECT_EQ(corr.getResult().span.measured_steps, 0u);
}

// Holds the first block of events until released.
struct Hold : Measurement {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by `m`: `entered` tells the test that a block has arrived, `open`
    // lets the measuring thread go on.
    bool entered = false, open = false;
    void onStart(const Timebase&) override {}
    void onEvents(std::span<const Event>) override {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test can set `open`. The flag stays true, so later
        // blocks pass straight through.
        cv.wait(l, [&] { return open; });
    }
    void onLoss(const LossSpan&) override {}
    void onStop(int64_t) override {}
    void onClear() override {}
};

// The measuring thread is parked inside its first block while the cancel is given, so the point
// where it takes effect does not depend on timing.
TEST(MeasureGroupPairs, ACancelEndsMeasuringAFileAtItsNextBlock) {
    const auto recs = randomStream({.seed = 3, .n = 5000, .max_step = 20});
    TempDir dir;
    const std::string bin = dir.file("cancel.bin");
    writeFile(bin, recs, TTMModule::file_writer::BINARY);
    CountRate rate({{0}, {1}, {2}, {3}});
    Hold hold;
    MeasurementGroup g;
    g.add(hold);
    g.add(rate);
    g.cancel_file();  // before measure_file: forgotten
    // An exception leaving the thread function would terminate the program, so it is kept here and
    // examined after the join.
    std::exception_ptr error;
    std::thread t([&] {
        try {
            g.measure_file(bin, 1, 1000);
        } catch (...) {
            error = std::current_exception();
        }
    });
    {
        std::unique_lock l(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(l, qel_test::answerTimeout, [&] { return hold.entered; }));
    }
    // Given before the release; the other way round the thread could finish the file before the
    // cancel arrives.
    g.cancel_file();
    {
        std::lock_guard l(hold.m);
        // Set under the mutex, so the change cannot slip between the waiter's check and its sleep.
        hold.open = true;
    }
    hold.cv.notify_all();
    // The join also makes `error` and the counts safe to read from this thread.
    t.join();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    const auto d = rate.getData();
    const uint64_t n = d.counts[0] + d.counts[1] + d.counts[2] + d.counts[3];
    EXPECT_GT(n, 0u);
    // Blocks hold 1000 records, so two full ones would be the most that could be counted out of
    // 5000.
    EXPECT_LT(n, 2000u);  // the first block, at most the second
    EXPECT_TRUE(d.incomplete);
    EXPECT_FALSE(g.running());
}

}  // namespace measure_group_pairs_test
