// One code path for every source: live chunks, fed records, binary and text
// files, a file in parts on several threads, and parts merged by hand give
// the identical result. Losses are placed and excluded exactly; a group that
// cannot keep up counts its own loss; records too late are refused when fed
// and counted when live; the counter's removing reads hand every bin out
// once under concurrent readers; control and waiting; virtual channels.

#include "measure_reference.h"
#include "measure_testsupport.h"
#include "measurements/countrate.h"
#include "measurements/counter.h"
#include "measurements/measurementgroup.h"
#include "modules/ttmfilereader.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace measure_sources_test {

using namespace qel_measurements;
using namespace measure_test;
using Wait = MeasurementGroup::WaitResult;

// Femtoseconds per step. 1000 ps are 1,000,000 fs / 976.5625 = 1024 steps, so round picosecond
// values in these tests become whole steps.
constexpr double BOARD_UNIT = 976.5625;
// Entries without an edge take both edges of the input, the others just the one named, so the
// comparisons cover both ways of choosing a channel.
const std::vector<Channel> CHANNELS{{0}, {1, QelChannel::RISING}, {2}, {3, QelChannel::FALLING}};

// Uses EXPECT rather than ASSERT, so one differing field does not hide the others; the text names
// the source that differed from the baseline.
void expectSame(const CountRate::Data& a, const CountRate::Data& b, const std::string& what) {
    EXPECT_EQ(a.counts, b.counts) << what;
    EXPECT_EQ(a.measured_steps, b.measured_steps) << what;
    EXPECT_EQ(a.lost_steps, b.lost_steps) << what;
    EXPECT_EQ(a.losses, b.losses) << what;
    EXPECT_EQ(a.incomplete, b.incomplete) << what;
    EXPECT_EQ(a.unit_fs, b.unit_fs) << what;
}

// Compares the loss marks and the bin edges along with the counts, because parts merged with a
// wrong offset could still hold the right totals. dropped_bins is left out here and has its own
// test below.
void expectSame(const Counter::Data& a, const Counter::Data& b, const std::string& what) {
    EXPECT_EQ(a.first_bin, b.first_bin) << what;
    EXPECT_EQ(a.bins, b.bins) << what;
    EXPECT_EQ(a.counts, b.counts) << what;
    EXPECT_EQ(a.lost, b.lost) << what;
    EXPECT_EQ(a.edges_steps, b.edges_steps) << what;
    EXPECT_EQ(a.losses, b.losses) << what;
    EXPECT_EQ(a.incomplete, b.incomplete) << what;
}

// A count rate and a counter in a group with delays.
struct Rig {
    // Both measurements stand before the group, since members are destroyed in reverse order: the
    // group goes first, while the objects it was given still exist.
    CountRate rate{CHANNELS};
    // 20,000 ps are 20,480 steps at BOARD_UNIT; the counter holds at most 64 such bins for each
    // channel.
    Counter counter{CHANNELS, 20'000, 64};
    // The live runs push without waiting for the group, and a chunk refused by a full queue would
    // become a loss and spoil the comparison; hence the large limits.
    MeasurementGroup group{BIG_QUEUE, BIG_QUEUE};
    Rig() {
        group.add(rate);
        group.add(counter);
        // Delays of opposite sign change the order of events between channels. At BOARD_UNIT they
        // are +3072 and -2048 steps, so two channels shift by up to 5120 steps against each other.
        group.set_delay({1}, 3'000);
        group.set_delay({3, QelChannel::FALLING}, -2'000);
        // 50,000 ps are 51,200 steps, far more than the delay spread of 5120, which leaves ample
        // room for records that arrive out of order.
        group.set_reorder_tolerance(50'000);
    }
};

// Feeding everything in a single call gives the baseline; each other route is then compared with
// it field by field, using a new Rig so that no earlier result can add to it.
TEST(MeasureSources, LiveFedFileAndPartsGiveTheIdenticalResult) {
    StreamSpec spec{.seed = 21, .n = 20'000, .max_step = 40, .jump = 0.0005, .jump_size = 5'000'000, .disorder = 40};
    const auto recs = randomStream(spec);
    TempDir dir;
    const std::string bin = dir.file("run.bin"), txt = dir.file("run.txt");
    writeFile(bin, recs, TTMModule::file_writer::BINARY);
    writeFile(txt, recs, TTMModule::file_writer::CSV);

    Rig fed;
    fed.group.start();
    fed.group.feed(recs, BOARD_UNIT);
    fed.group.stop();
    const auto rate = fed.rate.getData();
    const auto bins = fed.counter.getData();
    // Guards the comparisons below: two nearly empty results would agree whatever the code did.
    ASSERT_GT(bins.bins, 10u);
    EXPECT_FALSE(rate.incomplete);

    // Two cuttings of the same records, one fine and one coarse, so that chunk borders fall at
    // different places in the bins. The result must not depend on them.
    for (uint64_t seed : {1u, 2u}) {
        Rig live;
        live.group.start();
        pushChunks(live.group, recs, randomCuts(recs.size(), seed, seed == 1 ? 40 : 5000, true), BOARD_UNIT);
        // Stops the test here on a timeout, because comparing a half-processed stream would only
        // add misleading failures.
        ASSERT_EQ(live.group.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        live.group.stop();
        expectSame(rate, live.rate.getData(), "live");
        expectSame(bins, live.counter.getData(), "live");
    }
    {
        Rig f;
        // No start or stop around this call: measure_file runs the whole span itself, with the
        // delays and the tolerance set in Rig.
        const FileResult r = f.group.measure_file(bin);
        EXPECT_EQ(r.records, recs.size());
        EXPECT_FALSE(r.incomplete);
        expectSame(rate, f.rate.getData(), "binary file");
        expectSame(bins, f.counter.getData(), "binary file");
    }
    for (const unsigned threads : {2u, 3u}) {
        // 20,000 records in parts of 997 are 20 full parts and a rest of 60; in parts of 4096 they
        // are 4 and a rest of 3616. The cuts ignore the bin borders, so merging has to join bins
        // that two parts filled in common.
        for (const std::size_t part : {std::size_t(997), std::size_t(4096)}) {
            const std::string what = "parts of " + std::to_string(part) + " on " + std::to_string(threads);
            Rig f;
            f.group.measure_file(bin, threads, part);
            expectSame(rate, f.rate.getData(), what);
            expectSame(bins, f.counter.getData(), what);
        }
    }
    {
        // A text file says nothing of losses: its results are incomplete,
        // which is their only difference.
        CountRate r(CHANNELS);
        Counter c(CHANNELS, 20'000, 64);
        // This overload takes the measurements directly, without a group. No delays are set on
        // this path, so the counter is compared below by the size of its table and not by its
        // counts.
        const FileResult fr = measure_file(txt, r, c);
        EXPECT_TRUE(fr.incomplete);
        const auto d = r.getData();
        EXPECT_TRUE(d.incomplete);
        // The missing knowledge is reported as one loss of zero length: the result is flagged, yet
        // no time is taken out of it.
        EXPECT_EQ(d.losses, 1u);
        EXPECT_EQ(d.lost_steps, 0);
        const auto b = c.getData();
        EXPECT_TRUE(b.incomplete);
        EXPECT_EQ(b.counts.size(), bins.counts.size());
    }
}

// The targets of the merge have never been started, so everything in the result, the step unit
// included, has to come from the measurement merged in.
TEST(MeasureSources, MergingIntoAnEmptyMeasurementAdoptsTheResult) {
    const auto recs = randomStream({.seed = 5, .n = 20'000, .max_step = 30});
    Rig whole;
    whole.group.start();
    whole.group.feed(recs, BOARD_UNIT);
    whole.group.stop();
    // Parts cut at record 7000 and 13000, each its own group with fixed
    // bounds, through the file path.
    TempDir dir;
    const std::string bin = dir.file("parts.bin");
    writeFile(bin, recs, TTMModule::file_writer::BINARY);
    CountRate merged_rate(CHANNELS);
    Counter merged_counter(CHANNELS, 20'000, 64);
    {
        Rig f;
        f.group.measure_file(bin, 4, 7000);
        // f is destroyed at the end of this block, before the results are compared, so the merged
        // measurements must stand on their own and hold nothing that belongs to f.
        merged_rate.mergeNext(f.rate);
        merged_counter.mergeNext(f.counter);
    }
    expectSame(whole.rate.getData(), merged_rate.getData(), "merged");
    expectSame(whole.counter.getData(), merged_counter.getData(), "merged");
    // mergeNext accepts both kinds at compile time, so a mismatch can only be found at run time,
    // and it must throw rather than mix the data.
    EXPECT_THROW(merged_rate.mergeNext(merged_counter), std::logic_error);
}

// The expected lost time and bin marks are worked out here from the timestamps alone and then
// compared with a live and a fed run over the same chunks and losses.
TEST(MeasureSources, PlacedLossesAreExcludedExactly) {
    const auto recs = randomStream({.seed = 8, .n = 8000, .max_step = 100});
    // Losses: between records, at the start, two at one place, at the end.
    std::vector<ttm_loss> losses;
    // An index is the number of records before the loss: 0 lies before the first record and 8000
    // after the last of the 8000. The repeated 1500 and the neighbours 4000 and 4001 give spans
    // that coincide or overlap.
    for (uint64_t idx : {0u, 1500u, 1500u, 4000u, 4001u, 8000u}) {
        ttm_loss l;
        l.kind = ttm_loss::SKIPPED_WORDS;
        l.index = idx;
        losses.push_back(l);
    }
    // Delays widen a loss by the delay spread: [from + d_min, to + d_max).
    const int64_t d_min = -2048, d_max = 3072;  // steps of -2000 ps and +3000 ps
    // The reference needs the Rig's settings in steps: the delay of input 1 once for each edge,
    // that of input 3 for the falling edge only, and the tolerance as 50,000 * 1.024 = 51,200.
    const RefStream ref = referenceStream(recs, {{Event::makeKey(1, 1), d_max}, {Event::makeKey(1, 2), d_max},
                                                  {Event::makeKey(3, 2), d_min}}, 51200);
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const ttm_loss& l : losses) {
        // Before the first record there is no neighbour to measure from, so such a loss begins
        // with the span itself; the next line treats a loss after the last record in the same way.
        const int64_t from = l.index == 0 ? ref.start : static_cast<int64_t>(recs[l.index - 1].timestamp) + d_min;
        const int64_t to = l.index == recs.size() ? ref.end : static_cast<int64_t>(recs[l.index].timestamp) + d_max;
        // Widening by the delays can reach past the measured span. Time outside it was never
        // measured and so cannot be lost.
        spans.emplace_back(std::max(from, ref.start), std::min(to, ref.end));
    }
    // Their union, and the bins of 20 ns (20480 steps) they touch.
    std::vector<std::pair<int64_t, int64_t>> u = spans;
    std::sort(u.begin(), u.end());
    // edge is the furthest time covered so far, and a span adds only what lies beyond it. For
    // example, [0, 10) and then [5, 12) add 10 and 2, and a repeated span adds 0. This relies on
    // the sort above.
    int64_t lost = 0, edge = ref.start;
    for (auto [a, b] : u) {
        a = std::max(a, edge);
        if (b > a) lost += b - a, edge = b;
    }
    const RefBins rb = referenceBins(ref, CHANNELS, 20480, 64);
    std::vector<uint8_t> mask(rb.bins, 0);
    for (const auto& [a, b] : spans) {
        // Half-open overlap test: a bin that begins exactly where the loss ends stays unmarked.
        // Taking at least a + 1 as the end lets a span of zero length still mark the bin that
        // contains a.
        for (std::size_t i = 0; i < rb.bins; ++i)
            if (rb.edges[i + 1] > a && rb.edges[i] < std::max(b, a + 1)) mask[i] = 1;
    }

    // Both paths get the same cuts and losses. Only the live one has a source end to wait for; the
    // fed one has done its work when the calls return.
    for (const bool live : {false, true}) {
        Rig s;
        s.group.start();
        const auto cuts = randomCuts(recs.size(), 4, 900);
        if (live) {
            pushChunks(s.group, recs, cuts, BOARD_UNIT, losses);
            ASSERT_EQ(s.group.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        } else {
            feedChunks(s.group, recs, cuts, BOARD_UNIT, losses);
        }
        s.group.stop();
        const auto d = s.rate.getData();
        // Losses remove no counts: records on both sides of a loss are still counted, and only the
        // time is accounted for separately.
        EXPECT_EQ(d.counts, referenceCounts(ref, CHANNELS)) << live;
        // Measured time is the whole span with the lost part still in it; a reader who wants the
        // live time subtracts lost_steps.
        EXPECT_EQ(d.measured_steps, ref.end - ref.start) << live;
        EXPECT_EQ(d.lost_steps, lost) << live;
        // Lost time is a union, but the losses are counted one by one: the two at 1500 count as
        // two, which makes six.
        EXPECT_EQ(d.losses, losses.size()) << live;
        EXPECT_TRUE(d.incomplete);
        const auto b = s.counter.getData();
        EXPECT_EQ(b.counts, rb.counts) << live;
        EXPECT_EQ(b.lost, mask) << live;
    }
}

// A loss index counts from the start of the acquisition, not from the last start of the group, so
// records that pass while the group is stopped must still move it on.
TEST(MeasureSources, LossesKeepTheirPlaceAcrossStopAndStartInOneAcquisition) {
    const auto recs = randomStream({.seed = 14, .n = 3000, .max_step = 100});
    // All four inputs with both edges, so the sum of the counts is the number of records measured.
    CountRate r({{0}, {1}, {2}, {3}});
    MeasurementGroup g;
    g.add(r);
    g.set_reorder_tolerance(0);
    // Each chunk is a shared, constant copy, so the group can go on reading it after push has
    // returned.
    const auto chunk = [&](std::size_t a, std::size_t b) {
        return std::make_shared<const std::vector<ttm_measurement>>(recs.begin() + a, recs.begin() + b);
    };
    g.start();
    ASSERT_TRUE(g.push(chunk(0, 1000), {}, 1000.0));
    g.stop();
    // push still returns true while stopped: the chunk is accepted for its place in the
    // acquisition, though it is not counted.
    ASSERT_TRUE(g.push(chunk(1000, 2000), {}, 1000.0));  // not measured
    g.start();
    ttm_loss l;
    l.kind = ttm_loss::HOST_DROP;
    // Lies 500 records into the third chunk. If the index counted measured records only, 2500
    // would be past the 2000 that were measured.
    l.index = 2500;  // the acquisition's records before it
    ASSERT_TRUE(g.push(chunk(2000, 3000), {l}, 1000.0));
    g.end(ttm_end_reason::END_OF_STREAM);
    ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
    g.stop();
    const auto d = r.getData();
    // The first and the third thousand. The first was pushed just before stop, so stop has to
    // finish what was already queued.
    EXPECT_EQ(d.counts[0] + d.counts[1] + d.counts[2] + d.counts[3], 2000u);
    EXPECT_EQ(d.losses, 1u);
    EXPECT_EQ(d.lost_steps, static_cast<int64_t>(recs[2500].timestamp - recs[2499].timestamp));
    // Each start-stop span runs from its first record to one step past its last, and the two are
    // added. The time of the skipped chunk belongs to neither.
    EXPECT_EQ(d.measured_steps, static_cast<int64_t>(recs[999].timestamp + 1 - recs[0].timestamp +
                                                     recs[2999].timestamp + 1 - recs[2000].timestamp));
}

TEST(MeasureSources, BinsThatLeaveUnreadAreCountedAndADamagedFileIsAnError) {
    // 1 ps steps, bins of 10: records at 0, 10, ..., 190 give 20 bins.
    std::vector<ttm_measurement> recs;
    // Each record sits on the lower edge of its bin, so each bin holds exactly one count and a
    // shift by one bin would show in the edges.
    for (uint64_t t = 0; t < 200; t += 10) recs.emplace_back(1, ttm_measurement::RISING, t);
    Counter c(std::vector<Channel>{{1}}, 10, 5);
    MeasurementGroup g;
    g.add(c);
    g.set_reorder_tolerance(0);
    g.start();
    // Records at 0, 10, 20 and 30. The bin that starts at 30 is still open because more records
    // could fall into it, so it is not handed out yet.
    g.feed(std::span(recs).first(4), 1000.0);  // bins 0-2 complete
    // true removes the bins it returns, so the next read can begin at bin 3 at the earliest.
    auto d = c.getData(true);
    EXPECT_EQ(d.first_bin, 0u);
    EXPECT_EQ(d.bins, 3u);
    EXPECT_EQ(d.dropped_bins, 0u);
    // Bins 3 to 19 arrive without a read between them. That is 17 bins for 5 places, so the oldest
    // 12 have to leave.
    g.feed(std::span(recs).subspan(4), 1000.0);
    g.stop();
    d = c.getData(true);
    EXPECT_EQ(d.first_bin, 15u);  // the last 5 of 20
    EXPECT_EQ(d.bins, 5u);
    EXPECT_EQ(d.dropped_bins, 12u);  // bins 3 to 14 left unread
    // The last edge is 191 and not 200: stop ends the span one step past the last record, and the
    // bin still open there is handed out with its true, shorter width.
    EXPECT_EQ(d.edges_steps, (std::vector<int64_t>{150, 160, 170, 180, 190, 191}));
    EXPECT_EQ(d.counts, (std::vector<uint64_t>{1, 1, 1, 1, 1}));

    // A file cut inside a record: the records before are measured, the rest
    // is an open loss, and the reader's error comes out.
    TempDir dir;
    const std::string path = dir.file("cut.bin");
    writeFile(path, recs, TTMModule::file_writer::BINARY, 1000, 0);
    // Cutting 4 bytes leaves the twentieth record incomplete, so 19 remain readable.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
    CountRate r(std::vector<Channel>{{1}});
    // The error must come only after the readable records have reached r, since the checks below
    // read a result that is still usable.
    EXPECT_THROW(measure_file(path, r), TTMFileError);
    const auto rd = r.getData();
    EXPECT_EQ(rd.counts[0], 19u);
    EXPECT_TRUE(rd.incomplete);
    EXPECT_EQ(rd.losses, 1u);
}

// Blocks in onEvents until released, so that the live queue fills.
struct Gate : Measurement {
    // Guards both flags. They only ever go from false to true, so once released the gate lets
    // later blocks through without waiting.
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    void onStart(const Timebase&) override {}
    // Runs on the group's side and holds it up. The wait gives the mutex back, without which
    // waitEntered and release could not take it.
    void onEvents(std::span<const Event>) override {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void onLoss(const LossSpan&) override {}
    void onStop(int64_t) override {}
    void onClear() override {}
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    // Waits with a time limit and returns false when it runs out, so a group that never delivers
    // fails the test instead of hanging it.
    bool waitEntered() {
        std::unique_lock l(m);
        return cv.wait_for(l, qel_test::answerTimeout, [&] { return entered; });
    }
};

// The gate holds the group inside the first chunk so that the queue fills in a known way: two
// chunks fit, two are refused at once, and after the release a further one gets through.
TEST(MeasureSources, AFullQueueDropsChunksAsPlacedLossesWithoutBlocking) {
    const auto recs = randomStream({.seed = 12, .n = 4000, .max_step = 100});
    CountRate rate({{0}, {1}, {2}, {3}});
    Gate gate;
    // The limit is in chunks, not in records.
    MeasurementGroup g(2);
    g.add(gate);
    g.add(rate);
    g.set_reorder_tolerance(0);
    g.start();
    const auto chunk = [&](std::size_t a, std::size_t b) {
        return std::make_shared<const std::vector<ttm_measurement>>(recs.begin() + a, recs.begin() + b);
    };
    ASSERT_TRUE(g.push(chunk(0, 1000), {}, BOARD_UNIT));
    // Needed before the next pushes: until the group has taken the first chunk out, that chunk
    // would occupy one of the two places and the third push would be refused.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(g.push(chunk(1000, 2000), {}, BOARD_UNIT));
    EXPECT_TRUE(g.push(chunk(2000, 2500), {}, BOARD_UNIT));
    EXPECT_FALSE(g.push(chunk(2500, 3000), {}, BOARD_UNIT));  // the queue holds two
    EXPECT_FALSE(g.push(chunk(3000, 3500), {}, BOARD_UNIT));
    EXPECT_EQ(g.dropped_chunks(), 2u);
    // Must come before the start below, which waits for the queue to empty and would otherwise
    // wait behind the closed gate.
    gate.release();
    g.start();  // running already: returns once the queue is through
    EXPECT_TRUE(g.push(chunk(3500, 4000), {}, BOARD_UNIT));
    g.end(ttm_end_reason::END_OF_STREAM);
    ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
    g.stop();
    const auto d = rate.getData();
    // What should have been counted: records 0 to 2499 and 3500 to 3999, without the two refused
    // chunks.
    std::vector<ttm_measurement> kept(recs.begin(), recs.begin() + 2500);
    kept.insert(kept.end(), recs.begin() + 3500, recs.end());
    const RefStream ref = referenceStream(kept, {}, 0);
    EXPECT_EQ(d.counts, referenceCounts(ref, {{0}, {1}, {2}, {3}}));
    // The two refused chunks follow each other with nothing measured between them, so they form a
    // single loss.
    EXPECT_EQ(d.losses, 1u);
    EXPECT_TRUE(d.incomplete);
    // The span of the drop: from the last record before to the first after.
    EXPECT_EQ(d.lost_steps, static_cast<int64_t>(recs[3500].timestamp - recs[2499].timestamp));
}

// The same five records go both ways. Whoever feeds can correct an error, so a late record throws;
// a live source cannot be asked again, so there the record is dropped and its place marked as a
// loss.
TEST(MeasureSources, RecordsTooLateAreRefusedWhenFedAndCountedWhenLive) {
    std::vector<ttm_measurement> recs{{0, 1, 1000}, {1, 1, 2000}, {0, 2, 1990}, {1, 2, 3000}, {0, 1, 2500}};
    // Tolerance 100 steps (1 ps steps): 1990 is 10 behind 2000 and placed;
    // 2500 is 500 behind 3000, too late.
    {
        CountRate r({{0}, {1}});
        MeasurementGroup g;
        g.add(r);
        g.set_reorder_tolerance(100);
        g.start();
        g.feed(std::span(recs).first(2), 1000.0);
        try {
            // Fails on its third record, which the message calls Record 2, counting from 0 within
            // the call: 3000 has raised the limit to 2900, and 2500 lies below it.
            g.feed(std::span(recs).subspan(2), 1000.0);
            ADD_FAILURE() << "a record too late was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("Record 2 "), std::string::npos) << e.what();
        }
        // Nothing of the refused call was taken.
        g.feed(std::span(recs).subspan(2, 2), 1000.0);
        g.stop();
        const auto d = r.getData();
        EXPECT_EQ(d.counts, (std::vector<uint64_t>{2, 2}));
        EXPECT_FALSE(d.incomplete);
        // From the first record at 1000 to one step past the last at 3000, which is 2001 steps.
        EXPECT_EQ(d.measured_steps, 3001 - 1000);
    }
    {
        CountRate r({{0}, {1}});
        Counter c({{0}, {1}}, 100, 100);
        MeasurementGroup g;
        g.add(r);
        g.add(c);
        g.set_reorder_tolerance(100);
        g.start();
        // Cuts at 0, 1 and 5 make chunks of one and four records, so the late record shares a
        // chunk with the one that made it late.
        pushChunks(g, recs, {0, 1, 5}, 1000.0);
        ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        g.stop();
        const auto d = r.getData();
        EXPECT_EQ(d.counts, (std::vector<uint64_t>{2, 2}));
        EXPECT_EQ(d.losses, 1u);
        EXPECT_TRUE(d.incomplete);
        const auto b = c.getData();
        // The dropped record's bin (2500) is marked; its time was not binned.
        ASSERT_EQ(b.bins, 21u);
        // The span starts at 1000, so time 2500 falls into bin (2500 - 1000) / 100 = 15.
        EXPECT_EQ(b.lost[15], 1);
        EXPECT_EQ(std::count(b.lost.begin(), b.lost.end(), 1), 1);
    }
}

TEST(MeasureSources, ControlAndWaiting) {
    const auto recs = randomStream({.seed = 30, .n = 10'000, .max_step = 100});
    {
        // start_for: exactly the span, then FINISHED; the rest is ignored.
        CountRate r({{0}, {1}, {2}, {3}});
        MeasurementGroup g;
        g.add(r);
        g.set_reorder_tolerance(0);
        const int64_t duration = 200'000;  // ps = steps at 1 ps
        g.start_for(duration);
        pushChunks(g, recs, randomCuts(recs.size(), 3, 333), 1000.0);
        // The source ends as well, but the span was complete before that, and the finished span is
        // what the wait reports.
        ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::FINISHED);
        EXPECT_FALSE(g.running());
        const RefStream ref = referenceStream(recs, {}, 0, duration);
        EXPECT_EQ(r.getData().counts, referenceCounts(ref, {{0}, {1}, {2}, {3}}));
        // Exactly the requested length, not the distance to the last record inside it.
        EXPECT_EQ(r.getData().measured_steps, duration);
    }
    {
        MeasurementGroup g;
        EXPECT_EQ(g.wait_until_finished(std::chrono::milliseconds(0)), Wait::FINISHED);  // not started
        g.start();
        // A wait of zero only asks for the state: a running group without an end answers TIMEOUT
        // at once.
        EXPECT_EQ(g.wait_until_finished(std::chrono::milliseconds(0)), Wait::TIMEOUT);
        // The thread may interrupt before the wait below has begun, so the request has to stay
        // until a wait takes it. That wait uses it up: the next one reports the end of the source.
        std::thread t([&] { g.interrupt(); });
        EXPECT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::INTERRUPTED);
        t.join();
        g.push(std::make_shared<const std::vector<ttm_measurement>>(recs.begin(), recs.begin() + 10), {}, 1000.0);
        // A lost link ends the source just as a regular end of stream does; the waiter sees the
        // same answer.
        g.end(ttm_end_reason::LINK_LOST);
        EXPECT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
        std::thread c([&] { g.close(); });
        c.join();
        // After close a push is refused with false and does not throw, so a source still running
        // can simply notice it.
        EXPECT_FALSE(g.push(std::make_shared<const std::vector<ttm_measurement>>(recs.begin(), recs.begin() + 10),
                            {}, 1000.0));
    }
    {
        // Spans accumulate over stop and start; clear while running starts
        // the results again from where the stream is.
        CountRate r({{0}, {1}, {2}, {3}});
        MeasurementGroup g;
        g.add(r);
        g.set_reorder_tolerance(0);
        g.start();
        g.feed(std::span(recs).first(100), 1000.0);
        g.stop();
        g.start();
        g.feed(std::span(recs).subspan(100, 100), 1000.0);
        g.stop();
        EXPECT_EQ(r.getData().counts[0] + r.getData().counts[1] + r.getData().counts[2] + r.getData().counts[3], 200u);
        // Two spans of 100 records, each closed one step past its last record. The gap between
        // records 99 and 100 is not measured.
        EXPECT_EQ(r.getData().measured_steps, static_cast<int64_t>(recs[99].timestamp + 1 - recs[0].timestamp +
                                                                    recs[199].timestamp + 1 - recs[100].timestamp));
        g.start();
        g.feed(std::span(recs).subspan(200, 100), 1000.0);
        // Discards the 200 counts of the earlier spans as well as what this one has delivered so
        // far.
        g.clear();
        g.feed(std::span(recs).subspan(300, 100), 1000.0);
        g.stop();
        const auto d = r.getData();
        const uint64_t total = d.counts[0] + d.counts[1] + d.counts[2] + d.counts[3];
        // The records after the clear, and those held back at it (at the
        // largest time so far, with no tolerance).
        const auto held = static_cast<uint64_t>(std::count_if(recs.begin() + 200, recs.begin() + 300, [&](const auto& x) {
            return x.timestamp == recs[299].timestamp;
        }));
        EXPECT_EQ(total, 100u + held);
        // The new span begins at the largest time seen before the clear, that of record 299, and
        // not at the first record after it.
        EXPECT_EQ(d.measured_steps, static_cast<int64_t>(recs[399].timestamp + 1 - recs[299].timestamp));
    }
}

TEST(MeasureSources, RemovingReadsHandEachBinOutOnceUnderConcurrentReaders) {
    const auto recs = randomStream({.seed = 44, .n = 200'000, .max_step = 20, .jump = 0.0001, .jump_size = 30'000});
    const int64_t width = 500;
    // Room for 100,000 bins, so that none has to leave before a reader fetches it; the check of
    // dropped_bins below relies on that.
    const std::size_t n = 100'000;
    Counter counter({{0}, {1}, {2}, {3}}, width, n);
    MeasurementGroup g(BIG_QUEUE, BIG_QUEUE);
    g.add(counter);
    g.set_reorder_tolerance(0);
    g.start();
    std::mutex m;
    std::vector<Counter::Data> reads;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Read outside the lock on purpose, so that the three readers really meet in the
                // counter. The mutex protects only the list of results.
                Counter::Data d = counter.getData(true);
                counter.getData(false);  // a plain read between them changes nothing
                std::lock_guard l(m);
                reads.push_back(std::move(d));
            }
        });
    }
    pushChunks(g, recs, randomCuts(recs.size(), 8, 2000), 1000.0);
    ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
    g.stop();
    // Set after stop, so the readers run through the whole measurement. They are joined before
    // reads is touched without the lock.
    done = true;
    for (auto& t : readers) t.join();
    // Fetches what the readers left, including the last bin, which only stop completed.
    reads.push_back(counter.getData(true));
    EXPECT_EQ(counter.getData(true).bins, 0u);
    // Every bin exactly once, in sequence, with the counts of the reference.
    const RefStream ref = referenceStream(recs, {}, 0);
    // The limit of 2^40 bins keeps the reference from discarding any, unlike a counter with a
    // fixed size.
    const RefBins rb = referenceBins(ref, {{0}, {1}, {2}, {3}}, width, std::size_t(1) << 40);
    std::map<uint64_t, std::vector<uint64_t>> got;
    for (const Counter::Data& d : reads) {
        EXPECT_EQ(d.dropped_bins, 0u);
        for (std::size_t b = 0; b < d.bins; ++b) {
            std::vector<uint64_t> c;
            // Counts are stored channel after channel, each with d.bins entries: in a read of 5
            // bins, bin 2 of channel 1 is at 1 * 5 + 2 = 7.
            for (std::size_t ch = 0; ch < 4; ++ch) c.push_back(d.counts[ch * d.bins + b]);
            // The threads append in no fixed order, so the map sorts by absolute bin number, and
            // emplace reports a bin that was handed out twice.
            EXPECT_TRUE(got.emplace(d.first_bin + b, c).second) << "bin " << d.first_bin + b << " twice";
        }
    }
    ASSERT_EQ(got.size(), rb.bins);
    for (std::size_t b = 0; b < rb.bins; ++b) {
        // Checked before got[b], which would silently insert a missing bin. With the sizes equal,
        // finding each number below rb.bins also rules out extra ones.
        ASSERT_TRUE(got.count(b)) << "bin " << b << " missing";
        for (std::size_t ch = 0; ch < 4; ++ch) ASSERT_EQ(got[b][ch], rb.counts[ch * rb.bins + b]) << b;
    }
}

// Emits a virtual event at every event of input 0, `lag` steps earlier.
struct Echo : Measurement {
    int64_t lag = 0;
    uint64_t seen = 0;
    explicit Echo(int64_t l) : lag(l) {}
    void onStart(const Timebase&) override {}
    void onEvents(std::span<const Event> ev) override { seen += ev.size(); }
    void onLoss(const LossSpan&) override {}
    void onStop(int64_t) override {}
    void onClear() override {}
    bool emits() const override { return true; }
    // A virtual event can lie lag steps before the event that caused it, so the group must hold
    // its output back that far to merge it in order.
    int64_t emitHoldback() const override { return lag; }
    void emit(std::span<const Event> in, std::vector<Event>& out) override {
        // Counts through onEvents itself. The test expects each event to be seen once, so the
        // group must hand an emitter its events through emit alone, and without the virtual ones.
        onEvents(in);
        for (const Event& e : in)
            if (e.input() == 0) out.push_back({e.time - lag, Event::makeKey(Channel::VIRTUAL_BASE, QelChannel::RISING)});
    }
};

// Records what it sees and checks the order.
struct Order : Measurement {
    std::vector<Event> seen;
    bool ordered = true;
    void onStart(const Timebase&) override {}
    void onEvents(std::span<const Event> ev) override {
        for (const Event& e : ev) {
            // Equal times are accepted; only a step back in time counts as wrong order.
            if (!seen.empty() && e.time < seen.back().time) ordered = false;
            seen.push_back(e);
        }
    }
    void onLoss(const LossSpan&) override {}
    void onStop(int64_t) override {}
    void onClear() override {}
};

TEST(MeasureSources, EmittedVirtualChannelsAreMergedInTimeOrder) {
    const auto recs = randomStream({.seed = 50, .n = 5000, .max_step = 10});
    Echo echo(25);
    Order order;
    CountRate rate({{Channel::VIRTUAL_BASE}, {0}});
    MeasurementGroup g(BIG_QUEUE, BIG_QUEUE);
    // Added before the emitter, yet it must see the virtual events: what is delivered may not
    // depend on the order of the add calls.
    g.add(order);
    g.add(echo);
    g.add(rate);
    g.set_reorder_tolerance(0);
    g.start();
    // Small chunks put many borders within 25 steps after an event of input 0, where the virtual
    // event belongs in front of events from the chunk before.
    pushChunks(g, recs, randomCuts(recs.size(), 2, 50), 1000.0);
    ASSERT_EQ(g.wait_until_finished(qel_test::answerTimeout), Wait::SOURCE_ENDED);
    g.stop();
    const auto d = rate.getData();
    const RefStream ref = referenceStream(recs, {}, 0);
    EXPECT_EQ(echo.seen, ref.events.size());
    // Virtual events before the span's start are outside it.
    uint64_t expected = 0;
    // An event 10 steps after the start would give a virtual one 15 steps before it. Such events
    // are left out, so they are not expected here either.
    for (const Event& e : ref.events)
        if (e.input() == 0 && e.time - 25 >= ref.start) ++expected;
    EXPECT_EQ(d.counts[0], expected);
    EXPECT_EQ(d.counts[1], referenceCounts(ref, {{0}})[0]);
    EXPECT_FALSE(d.incomplete);
    EXPECT_TRUE(order.ordered);
    EXPECT_EQ(order.seen.size(), ref.events.size() + expected);
}

}  // namespace measure_sources_test
