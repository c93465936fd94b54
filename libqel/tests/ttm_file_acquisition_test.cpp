// File acquisitions of the time-tag module against the simulated board:
// starting (and every way a start is refused without touching a file),
// the acquisition that stops itself at its file count, and stopping with
// and without discarding the queue.

#include "ttm_files_rig.h"

#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ttm_file_acquisition_test {

using namespace filestest;
using ttmfiles::ALL_ONES;
using ttmfiles::W_INDEX;
using ttmfiles::W_LOST;
using ttmfiles::W_LOST_VALID;
using ttmfiles::W_MAGIC;
using ttmtest::Collector;
using ttmtest::waitFor;

namespace {

// ---------------------------------------------------------------------------
// Stopping itself at the file count

TEST(TTMFileAcquisitionLimit, CountLimitWritesThreeFilesStopsOnceAndARestartWorks) {
    qeltest::LogCapture log;
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.load();
    log.clear();
    TTMModule& m = r.module();
    Files files(m, r.link());

    constexpr uint64_t LIMIT = 2000;  // bytes of records per file
    Files::Options o = r.options("run{:d}.bin");
    o.max_file_count = 3;
    o.max_file_size = LIMIT;
    files.start(std::move(o));
    EXPECT_TRUE(files.writing());
    r.rig.ttm.set_lost(33);

    ASSERT_TRUE(waitFor([&] { return r.stops.load() >= 1; })) << log.dump();
    // The module was stopped by the writer: its stream ends by itself.
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    EXPECT_FALSE(files.writing());
    EXPECT_FALSE(r.rig.ttm.streaming());
    EXPECT_EQ(r.stops.load(), 1);

    EXPECT_EQ(r.dir.entries(), (std::vector<std::string>{"run0.bin", "run1.bin", "run2.bin"}));
    std::vector<Meas> all;
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const auto f = r.binary("run" + std::to_string(i) + ".bin");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header[W_MAGIC], ttmfiles::MAGIC);
        EXPECT_EQ(f->header[W_INDEX], i);
        // Files end at the first chunk boundary past the limit.
        EXPECT_GE(f->records.size() * 9, LIMIT);
        EXPECT_EQ(f->header[W_LOST_VALID], i == 2 ? 1u : 0u);
        EXPECT_EQ(f->header[W_LOST], i == 2 ? 33u : ALL_ONES);
        all.insert(all.end(), f->records.begin(), f->records.end());
    }
    EXPECT_TRUE(isPrefix(all, r.sent())) << firstDifference(all, r.sent());

    // The same object starts again once the stream has ended.
    r.rig.ttm.clear_sent();
    files.start(r.options("again.bin"));
    ASSERT_TRUE(r.rig.ttm.wait_sent(500));
    EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
    EXPECT_FALSE(files.writing());
    const auto again = r.binary("again.bin");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->records == r.sent()) << firstDifference(again->records, r.sent());
    EXPECT_EQ(r.stops.load(), 1);
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

// ---------------------------------------------------------------------------
// Refused starts touch no file and leave nothing attached

TEST(TTMFileAcquisitionRefused, NoFileIsTouchedWhateverRefusesTheStart) {
    // The board withholds END OF STREAM and the grace is long: after the
    // writer's own stop the module stays between acquisitions (the state a
    // script's restart meets) until the test sends the marker.
    FilesRig r({.grace = 3600s});
    r.rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    r.rig.ttm.set_faults({.end = TTMModel::End::dropped});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    Files::Options first = r.options("run.bin");
    first.max_file_size = 900;
    files.start(std::move(first));
    ASSERT_TRUE(waitFor([&] { return r.stops.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !files.writing(); }));
    const auto before = r.bytes("run.bin");
    ASSERT_TRUE(before);
    ASSERT_GT(before->size(), 80u);
    ASSERT_FALSE(m.get_acquisition_state().stream_ended);

    struct Case {
        const char* name;
        std::function<void(Files::Options&)> edit;
        const char* message;
        bool invalid_argument;  // else another std::logic_error
    };
    const Case edge_key{"edge_key_beyond_channels",
                        [](Files::Options& o) { o.channel_edges = {{4, QelChannel::RISING}}; }, nullptr, true};
    const Case count_zero{"count_zero", [](Files::Options& o) { o.max_file_count = 0; },
                          "File count cannot be less than one", true};
    const Case append{"append", [](Files::Options& o) { o.append = true; }, "Append mode is no longer supported",
                      true};
    const Case draining{"draining", {}, "Previous acquisition queue is not yet empty", false};
    const Case running{"running", {}, "TTM already running", false};
    const auto refuse = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Files::Options o = r.options("run.bin");
        if (c.edit) c.edit(o);
        try {
            files.start(std::move(o));
            ADD_FAILURE() << "start accepted";
            (void)files.stop(true);
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalid_argument) << e.what();
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        } catch (const std::logic_error& e) {
            EXPECT_FALSE(c.invalid_argument) << e.what();
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_FALSE(files.writing());
        EXPECT_EQ(r.bytes("run.bin"), before);
        EXPECT_EQ(r.dir.entries(), std::vector<std::string>{"run.bin"});
    };

    // Right after the writer's own stop; bad edges are refused before the
    // module's state is looked at.
    refuse(draining);
    refuse(edge_key);
    // Once the marker came, the writer's own refusals.
    r.rig.sim.board().push_packet(r.rig.ttm.sid(), {0});
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    refuse(edge_key);
    refuse(count_zero);
    refuse(append);

    // Another user of the module runs it.
    Collector other;
    m.enable(other.callback(), 0, {}, QelChannel::RISING);
    refuse(running);
    m.disable();
    r.rig.sim.board().push_packet(r.rig.ttm.sid(), {0});
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));

    // Nothing stuck: a start on the same name now goes ahead.
    r.rig.ttm.set_faults({});
    ASSERT_TRUE(m.get_acquisition_state().stream_ended);
    r.expectCleanAcquisition(files, "run.bin");
}

TEST(TTMFileAcquisitionRefused, SecondStartIsRefusedAndTheFirstGoesOn) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 50000});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    files.start(r.options("first.bin"));
    try {
        files.start(r.options("second.bin"));
        ADD_FAILURE() << "second start accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TTM is already writing to a file");
    }
    EXPECT_EQ(r.dir.entries(), std::vector<std::string>{"first.bin"});
    EXPECT_TRUE(files.writing());
    EXPECT_TRUE(m.get_acquisition_state().running);

    // Several threads at once: every one is refused the same way.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            try {
                files.start(r.options("other" + std::to_string(i) + ".bin"));
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) == "TTM is already writing to a file") ++refused;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_EQ(r.dir.entries(), std::vector<std::string>{"first.bin"});

    ASSERT_TRUE(r.rig.ttm.wait_sent(1000));
    EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
    const auto f = r.binary("first.bin");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->records == r.sent()) << firstDifference(f->records, r.sent());
    EXPECT_EQ(r.stops.load(), 0);
}

TEST(TTMFileAcquisitionRefused, RacingStartsAttachExactlyOne) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 50000});
    r.load();
    Files files(r.module(), r.link());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> started{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                try {
                    files.start(r.options("r" + std::to_string(round) + "_" + std::to_string(i) + ".bin"));
                    ++started;
                } catch (const std::runtime_error& e) {
                    ++(std::string(e.what()) == "TTM is already writing to a file" ? refused : other);
                } catch (const std::exception&) {
                    ++other;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
        EXPECT_EQ(r.dir.entries().size(), static_cast<std::size_t>(round + 1));
    }
}

// The library's enable fails after the writer opened its file: the file is
// finalized at once (header, no record), nothing stays attached.
struct EnableFailure {
    const char* name;
    uint32_t offset;     // register whose access fails once
    simboard::Op op;
    bool module_running;  // the library counts the module as running after it
};

class TTMFileAcquisitionEnableFails : public ::testing::TestWithParam<EnableFailure> {};

TEST_P(TTMFileAcquisitionEnableFails, FileIsFinalizedAndNothingStaysAttached) {
    const EnableFailure& c = GetParam();
    FilesRig r({.grace = 300ms});
    r.rig.ttm.set_stream({.rate = 50000});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    r.rig.sim.bus().set_status(ttmtest::TTM_ADDR + c.offset, ttmtest::TTM_ADDR + c.offset,
                               simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once, c.op);
    EXPECT_THROW(files.start(r.options("failed.bin")), CommunicationException);
    EXPECT_FALSE(files.writing());
    const auto failed = r.binary("failed.bin");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->records.empty());
    EXPECT_EQ(failed->header[W_MAGIC], ttmfiles::MAGIC);
    EXPECT_EQ(m.get_acquisition_state().running, c.module_running);

    // Whatever the module was left in, a stop ends it and a new start works.
    EXPECT_EQ(files.stop(false), Files::StopResult::no_writer);
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    r.expectCleanAcquisition(files, "next.bin");
    if (HasFatalFailure()) return;
    // The failed file was not written again.
    const auto failed_after = r.binary("failed.bin");
    ASSERT_TRUE(failed_after);
    EXPECT_TRUE(failed_after->records.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TTMFileAcquisitionEnableFails,
                         ::testing::Values(EnableFailure{"lost_count_read", TTMModel::LOST_LSW, simboard::Op::read,
                                                         false},
                                           EnableFailure{"enable_write", TTMModel::ENABLE, simboard::Op::write, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Stopping

struct StopCase {
    const char* name;
    Writer::file_format format;
    TTMModel::Faults faults;
};

class TTMFileAcquisitionStop : public ::testing::TestWithParam<StopCase> {};

// The last chunk is written before the final header: the file holds exactly
// what the board sent, and the header the lost count of the acquisition.
TEST_P(TTMFileAcquisitionStop, FileHoldsEveryTagAndTheFinalHeader) {
    const StopCase& c = GetParam();
    qeltest::LogCapture log;
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 200000, .max_packet_words = 300});
    r.rig.ttm.set_faults(c.faults);
    r.rig.ttm.set_lost(1000);
    r.load();
    log.clear();
    TTMModule& m = r.module();
    Files files(m, r.link());

    Files::Options o = r.options("stop.dat");
    o.format = c.format;
    o.unit = 1000;
    o.channel_edges = {{3, QelChannel::FALLING}};
    o.default_edges = QelChannel::RISING;
    files.start(std::move(o));
    ASSERT_TRUE(r.rig.ttm.wait_sent(20000));
    r.rig.ttm.set_lost(1000 + 44);
    EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
    EXPECT_FALSE(files.writing());
    EXPECT_TRUE(m.get_acquisition_state().stream_ended);
    std::vector<Meas> want = r.sent();
    // The edges asked for reached the board: 1 and 2 rising, 3 falling.
    std::size_t on3 = 0;
    for (const Meas& w : want) {
        EXPECT_EQ(w.edge, w.channel == 3 ? QelChannel::FALLING : QelChannel::RISING) << ttmfiles::describe(w);
        on3 += w.channel == 3;
    }
    EXPECT_GT(on3, 0u);
    const uint64_t factor = m.get_conversion_factor();
    ASSERT_NE(factor, 0u);
    for (Meas& w : want)
        w.timestamp = static_cast<uint64_t>((static_cast<unsigned __int128>(w.timestamp) * factor) >> 64);
    const auto bytes = r.bytes("stop.dat");
    ASSERT_TRUE(bytes);
    if (c.format == Writer::BINARY) {
        const auto f = ttmfiles::parseBinary(*bytes);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->records == want) << firstDifference(f->records, want);
        EXPECT_EQ(f->header[W_LOST_VALID], 1u);
        EXPECT_EQ(f->header[W_LOST], 44u);
    } else {
        const auto f = ttmfiles::parseText(*bytes);
        EXPECT_TRUE(f.well_formed);
        EXPECT_EQ(f.header_lines.size(), 4u);
        EXPECT_TRUE(f.records == want) << firstDifference(f.records, want);
    }
    EXPECT_EQ(r.stops.load(), 0);
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMFileAcquisitionStop,
    ::testing::Values(StopCase{"binary", Writer::BINARY, {}}, StopCase{"text", Writer::CSV, {}},
                      // The marker comes late: the stop waits for it.
                      StopCase{"binary_late_marker", Writer::BINARY,
                               {.end = TTMModel::End::delayed, .end_delay = 300ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TTMFileAcquisitionStopDiscard, FileHoldsAPrefixAndTheFinalHeader) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 300000, .max_packet_words = 300});
    r.rig.ttm.set_lost(7);
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    files.start(r.options("discard.bin"));
    ASSERT_TRUE(r.rig.ttm.wait_sent(20000));
    r.rig.ttm.set_lost(7 + 5);
    EXPECT_EQ(files.stop(true), Files::StopResult::finalized);
    EXPECT_FALSE(files.writing());
    EXPECT_TRUE(m.get_acquisition_state().stream_ended);
    const auto f = r.binary("discard.bin");
    ASSERT_TRUE(f);
    EXPECT_TRUE(isPrefix(f->records, r.sent())) << firstDifference(f->records, r.sent());
    EXPECT_EQ(f->header[W_LOST_VALID], 1u);
    EXPECT_EQ(f->header[W_LOST], 5u);

    // A stop without a writer only disables (and discards when asked).
    EXPECT_EQ(files.stop(false), Files::StopResult::no_writer);
    EXPECT_EQ(files.stop(true), Files::StopResult::no_writer);
}

// The board refuses the disabling write: the acquisition stays attached and
// running, and a later stop ends it properly.
TEST(TTMFileAcquisitionStopRefused, RefusedDisableLeavesTheAcquisitionAttached) {
    FilesRig r;
    r.rig.ttm.set_stream({.rate = 50000});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    files.start(r.options("refused.bin"));
    ASSERT_TRUE(r.rig.ttm.wait_sent(500));
    r.rig.sim.bus().set_status(ttmtest::TTM_ADDR + TTMModel::ENABLE, ttmtest::TTM_ADDR + TTMModel::ENABLE,
                               simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once, simboard::Op::write);
    EXPECT_THROW(files.stop(false), CommunicationException);
    EXPECT_TRUE(files.writing());
    EXPECT_TRUE(r.rig.ttm.streaming());
    EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
    EXPECT_FALSE(files.writing());
    const auto f = r.binary("refused.bin");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->records == r.sent()) << firstDifference(f->records, r.sent());
}

}  // namespace

}  // namespace ttm_file_acquisition_test
