// Ending file acquisitions the hard ways: the writer's own stop racing
// stop calls from other threads, a stream whose END OF STREAM never comes,
// a link lost before or during the stop, and shutdown (the end of a
// session), which must stay bounded.

#include "ttm_files_rig.h"

#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ttm_file_acquisition_stop_test {

using ttmtest::Rendezvous;
using namespace filestest;
using ttmfiles::ALL_ONES;
using ttmfiles::W_LOST;
using ttmfiles::W_LOST_VALID;
using ttmtest::Collector;
using ttmtest::waitFor;

namespace {

// ---------------------------------------------------------------------------
// The writer's own stop against stop calls

TEST(TTMFileAcquisitionRace, WriterStopRacesStopCallsManyRounds) {
    constexpr int ROUNDS = 40;
    constexpr int STOPPERS = 2;
    qeltest::LogCapture log;
    FilesRig r;
    // Light enough that the stops' register writes get through beside the
    // stream on a loaded machine.
    r.rig.ttm.set_stream({.rate = 50000, .max_packet_words = 60});
    r.rig.ttm.set_lost(9);
    r.load();
    log.clear();
    TTMModule& m = r.module();
    Files files(m, r.link());
    std::mt19937 rng(17);
    int self_stops = 0;

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "race" + std::to_string(round) + ".bin";
        // The file is full after a few chunks, at random; the stop calls
        // come at a random moment around then.
        const uint64_t limit = 9 * (1 + rng() % 1000);
        const auto delay = std::chrono::microseconds(rng() % 16000);
        const int stops_before = r.stops.load();
        r.rig.ttm.clear_sent();
        Files::Options o = r.options(name);
        o.max_file_size = limit;
        files.start(std::move(o));
        std::this_thread::sleep_for(delay);

        Rendezvous meet(STOPPERS);
        std::atomic<int> errors{0};
        std::vector<std::thread> stoppers;
        for (int t = 0; t < STOPPERS; ++t)
            stoppers.emplace_back([&] {
                if (!meet.arriveAndWait()) ++errors;
                try {
                    (void)files.stop(false);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "stop: " << e.what();
                    ++errors;
                }
            });
        for (auto& t : stoppers) t.join();
        EXPECT_EQ(errors.load(), 0);
        // A stop that found the writer gone already returned without
        // waiting; the writer's own stop is over once the stream is.
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        EXPECT_FALSE(files.writing());
        EXPECT_FALSE(r.rig.ttm.streaming());

        const auto f = r.binary(name);
        ASSERT_TRUE(f);
        EXPECT_TRUE(isPrefix(f->records, r.sent())) << firstDifference(f->records, r.sent());
        // Finalized once, by one party or the other: the final header is there.
        EXPECT_EQ(f->header[W_LOST_VALID], 1u);
        EXPECT_EQ(f->header[W_LOST], 0u);
        // The stop callback ran exactly when the writer filled its file.
        const int called = r.stops.load() - stops_before;
        const bool full = f->records.size() * 9 >= limit;
        EXPECT_EQ(called, full ? 1 : 0) << f->records.size() << " records, limit " << limit << " bytes";
        self_stops += called;
        if (::testing::Test::HasFatalFailure()) return;
    }
    // How many rounds the writer's own stop ended (the others: a stop call).
    RecordProperty("self_stops", self_stops);
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

// ---------------------------------------------------------------------------
// Stops that cannot end cleanly: the file is closed all the same, then the
// error is raised (a lost link: the file is finished when the stream ends,
// and the stop completes).

enum class Ending { marker_withheld, abandoned, link_lost_before_stop, link_lost_during_stop };

struct EndingCase {
    const char* name;
    Ending ending;
    TTMModel::Faults faults;
    std::chrono::milliseconds grace;
};

class TTMFileAcquisitionStopError : public ::testing::TestWithParam<EndingCase> {};

TEST_P(TTMFileAcquisitionStopError, FileIsClosedAndTheStopRaises) {
    const EndingCase& c = GetParam();
    qeltest::LogCapture log;
    FilesRig r({.grace = c.grace});
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.rig.ttm.set_faults(c.faults);
    r.rig.ttm.set_lost(3);
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());
    const bool link_lost = c.ending == Ending::link_lost_before_stop || c.ending == Ending::link_lost_during_stop;

    files.start(r.options("end.bin"));
    if (c.ending == Ending::link_lost_before_stop) {
        ASSERT_TRUE(waitFor([&] { return !r.link()->isConnected(); }));
    } else {
        ASSERT_TRUE(r.rig.ttm.wait_sent(1000));
    }

    std::function<bool()> abandon;
    if (c.ending == Ending::abandoned) abandon = [] { return true; };
    auto stopping = std::async(std::launch::async, [&] { files.stop(false, abandon); });
    if (c.ending == Ending::link_lost_during_stop) {
        // The board took the disabling write; the stop now waits for a
        // marker that never comes, until the link goes.
        ASSERT_TRUE(waitFor([&] { return !r.rig.ttm.streaming(); }));
        r.rig.sim.unplug();
    }
    ASSERT_EQ(stopping.wait_for(qel_test::answerTimeout), std::future_status::ready) << log.dump();
    try {
        stopping.get();
        // A lost link ends the acquisition by itself: the stop completes,
        // with a warning naming the connection.
        if (!link_lost) ADD_FAILURE() << "the stop reported success";
    } catch (const ttm_stop_error& e) {
        const std::string what = e.what();
        if (c.ending == Ending::marker_withheld) {
            EXPECT_NE(what.find("END OF STREAM"), std::string::npos) << what;
        }
        if (link_lost) {
            EXPECT_NE(what.find("connection"), std::string::npos) << what;
        }
    } catch (const mme_defs::device_disconnected&) {
        EXPECT_TRUE(link_lost);
    }
    EXPECT_FALSE(files.writing());
    EXPECT_FALSE(m.get_acquisition_state().running);

    const auto f = r.binary("end.bin");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->records.empty());
    EXPECT_TRUE(isPrefix(f->records, r.sent())) << firstDifference(f->records, r.sent());
    if (link_lost) {
        // The final header could not read the count: the file keeps "no
        // count".
        EXPECT_EQ(f->header[W_LOST_VALID], 0u);
        EXPECT_EQ(f->header[W_LOST], ALL_ONES);
        return;
    }
    EXPECT_EQ(f->header[W_LOST_VALID], 1u);
    EXPECT_EQ(f->header[W_LOST], 0u);
    if (c.ending == Ending::marker_withheld) {
        // Everything sent before the disable was queued and written.
        EXPECT_TRUE(f->records == r.sent()) << firstDifference(f->records, r.sent());
    } else {
        // Abandoned with the stream still open: the marker ends it.
        EXPECT_FALSE(m.get_acquisition_state().stream_ended);
        r.rig.sim.board().push_packet(r.rig.ttm.sid(), {0});
    }
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));

    // The next acquisition is accepted and ends normally.
    r.rig.ttm.set_faults({});
    r.expectCleanAcquisition(files, "next.bin");
    if (HasFatalFailure()) return;
    EXPECT_EQ(r.stops.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMFileAcquisitionStopError,
    ::testing::Values(
        // The library ends the stream after its (short) grace.
        EndingCase{"marker_withheld", Ending::marker_withheld, {.end = TTMModel::End::dropped}, 300ms},
        // A long grace: only the caller's abandon or the lost link end the
        // wait.
        EndingCase{"abandoned", Ending::abandoned, {.end = TTMModel::End::dropped}, 3600s},
        EndingCase{"link_lost_before_stop", Ending::link_lost_before_stop, {.unplug_after_packets = 20}, 3600s},
        EndingCase{"link_lost_during_stop", Ending::link_lost_during_stop, {.end = TTMModel::End::dropped}, 3600s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Shutdown

TEST(TTMFileAcquisitionShutdown, BoundedWhenTheMarkerNeverComes) {
    FilesRig r({.grace = 3600s});
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.rig.ttm.set_faults({.end = TTMModel::End::dropped});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());
    files.start(r.options("shut.bin"));
    ASSERT_TRUE(r.rig.ttm.wait_sent(1000));

    auto shutting = std::async(std::launch::async, [&] { files.shutdown(200ms); });
    ASSERT_EQ(shutting.wait_for(qel_test::answerTimeout), std::future_status::ready);
    shutting.get();
    EXPECT_FALSE(files.writing());
    EXPECT_FALSE(m.get_acquisition_state().running);
    const auto f = r.binary("shut.bin");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->records.empty());
    EXPECT_TRUE(isPrefix(f->records, r.sent())) << firstDifference(f->records, r.sent());
    EXPECT_EQ(f->header[W_LOST_VALID], 1u);
    r.rig.sim.board().push_packet(r.rig.ttm.sid(), {0});
    EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
}

TEST(TTMFileAcquisitionShutdown, BoundedWhenTheLinkIsGone) {
    FilesRig r({.grace = 3600s});
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.rig.ttm.set_faults({.unplug_after_packets = 20});
    r.load();
    Files files(r.module(), r.link());
    files.start(r.options("gone.bin"));
    ASSERT_TRUE(waitFor([&] { return !r.link()->isConnected(); }));

    auto shutting = std::async(std::launch::async, [&] { files.shutdown(); });
    ASSERT_EQ(shutting.wait_for(qel_test::answerTimeout), std::future_status::ready);
    shutting.get();
    EXPECT_FALSE(files.writing());
    const auto f = r.binary("gone.bin");
    ASSERT_TRUE(f);
    EXPECT_TRUE(isPrefix(f->records, r.sent())) << firstDifference(f->records, r.sent());
}

TEST(TTMFileAcquisitionShutdown, DestructionFinalizesTheFile) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.rig.ttm.set_lost(4);
    r.load();
    TTMModule& m = r.module();
    auto files = std::make_unique<Files>(m, r.link());
    files->start(r.options("dtor.bin"));
    ASSERT_TRUE(r.rig.ttm.wait_sent(1000));
    r.rig.ttm.set_lost(4 + 6);
    files.reset();
    EXPECT_TRUE(m.get_acquisition_state().stream_ended);
    const auto f = r.binary("dtor.bin");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->records == r.sent()) << firstDifference(f->records, r.sent());
    EXPECT_EQ(f->header[W_LOST_VALID], 1u);
    EXPECT_EQ(f->header[W_LOST], 6u);
    EXPECT_EQ(r.stops.load(), 0);
}

// Without a writer, shutdown leaves the module alone: another user's
// acquisition goes on.
TEST(TTMFileAcquisitionShutdown, WithoutAWriterTheModuleIsLeftAlone) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 50000});
    r.load();
    TTMModule& m = r.module();
    Collector other;
    {
        Files files(m, r.link());
        m.enable(other.callback(), 0, {}, QelChannel::RISING);
        files.shutdown();
    }  // destroyed as well
    EXPECT_TRUE(m.get_acquisition_state().running);
    EXPECT_TRUE(r.rig.ttm.streaming());
    ASSERT_TRUE(r.rig.ttm.wait_sent(300));
    ASSERT_TRUE(ttmtest::stopAndDrain(m));
    EXPECT_TRUE(other.records() == r.sent());
    EXPECT_TRUE(r.dir.entries().empty());
}

}  // namespace

}  // namespace ttm_file_acquisition_stop_test
