// Calibration tables against the simulated board's table machine, with the
// poll period scaled down.

#include "converter_rig.h"
#include "qelchannel_test_hooks.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <numeric>

namespace calibration_test {

using namespace convtest;
using namespace std::chrono_literals;
using simboard::ConverterLayout;
using Script = ChannelModel::CTScript;

namespace {

const std::string timeoutText = "Timeout waiting for calibration data. Is the channel receiving data?";

std::vector<uint32_t> table(std::size_t n, uint32_t first = 0xCA000000) {
    std::vector<uint32_t> t(n);
    std::iota(t.begin(), t.end(), first);
    return t;
}

class CalibrationTest : public ::testing::Test {
protected:
    CalibrationTest() : rig([] {
        ConverterLayout l;
        l.channels = 2;
        l.order_checker = false;
        return l;
    }()) {}
    static void SetUpTestSuite() { qel_test::setCTPollPeriod(1ms); }
    static void TearDownTestSuite() { qel_test::setCTPollPeriod(0us); }
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        model().clear_log();
        log.clear();
    }
    QelChannel& ch() { return rig.ch(1); }
    ChannelModel& model() { return rig.model(1); }
    std::vector<uint32_t> aborts() { return model().writes(ChannelModel::CT_ABORT); }

    /// The future's failure text ("" when it delivered a table).
    static std::string failure(std::future<std::vector<uint32_t>>& f) {
        if (f.wait_for(qel_test::answerTimeout) != std::future_status::ready) return "still running";
        try {
            f.get();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    ConverterRig rig;
    qeltest::LogCapture log;
};

TEST_F(CalibrationTest, BusyMachineRefusedAtOnce) {
    model().set_ct_status(3);
    try {
        ch().getCT(1s);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Another CT acquisition is in progress. CT FSM status != IDLE");
    }
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
    EXPECT_TRUE(model().writes().empty());
}

struct TableCase {
    const char* name;
    Script script;
    std::size_t length;  ///< entries delivered
    bool lengthOk;
};

TableCase tableCase(const char* name, std::size_t n, std::function<void(Script&)> edit, std::size_t length) {
    Script s;
    s.stream_end_after = 3ms;
    s.data_after = 3ms;
    s.table = table(n);
    if (edit) edit(s);
    return {name, s, length, length == 1024};
}

const TableCase tableCases[] = {
    tableCase("Full", 1024, {}, 1024),
    tableCase("Short", 1000, {}, 1000),
    tableCase("Long", 1030, {}, 1030),
    tableCase("ReadyAtOnce", 1024, [](Script& s) { s.stream_end_after = 0us; s.data_after = 0us; }, 1024),
    // Not-ready answers before the first entry are not counted as errors.
    tableCase("ManyNotReadyFirst", 1024, [](Script& s) { s.data_after = 40ms; }, 1024),
    tableCase("NineFailuresInARow", 1024, [](Script& s) { s.fail_after = 10; s.fail_count = 9; }, 1024),
    tableCase("NineDecodeFailures", 1024,
              [](Script& s) { s.fail_after = 500; s.fail_count = 9; s.fail_status = simboard::STATUS_DECODE_ERROR; },
              1024),
    tableCase("EarlyIdle", 1024, [](Script& s) { s.idle_after = 100; }, 100),
};

class Tables : public CalibrationTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Tables, Delivered) {
    const TableCase& c = GetParam();
    model().set_ct(c.script);
    auto f = ch().getCT(qel_test::answerTimeout);
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const auto got = f.get();
    ASSERT_EQ(got.size(), c.length);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.script.table.begin()));
    EXPECT_EQ(model().writes(ChannelModel::CT_REQUEST), std::vector<uint32_t>{ChannelModel::CT_REQUEST_WORD});
    EXPECT_TRUE(aborts().empty());
    EXPECT_EQ(model().ct_status(), 1u);
    const std::string lengthLine = fmt::format("Unexpected CT length (was {:d}, expected 1024)", c.length);
    EXPECT_EQ(log.count(libqelLog::INFO, "CT length is OK"), c.lengthOk ? 1u : 0u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::WARN, lengthLine), c.lengthOk ? 0u : 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Got first element."), 1u);
    EXPECT_EQ(log.countContaining(libqelLog::INFO, " seconds to acquire CT"), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::INFO, "- retrying"), c.script.fail_count) << log.dump();
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calibration, Tables, ::testing::ValuesIn(tableCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    std::function<void(Script&)> edit;
    std::chrono::seconds timeout;
    std::string message;
    bool abortWritten;
    const char* errorLine;  ///< logged at error level (prefix), or null
};

const FailCase failCases[] = {
    {"NoSignal", [](Script& s) { s.stream_end_after.reset(); }, 1s, timeoutText, true, nullptr},
    {"DataNeverReady", [](Script& s) { s.data_after = 1h; }, 1s, timeoutText, true, nullptr},
    {"RequestIgnored", [](Script& s) { s.ignore_request = true; }, qel_test::answerTimeout, "Operation aborted", false, nullptr},
    {"OtherErrorOnFirstRead", [](Script& s) { s.first_read_status = simboard::STATUS_DECODE_ERROR; }, qel_test::answerTimeout,
     "Received error while reading CT", true, "Received error while reading CT: "},
    {"TenFailuresInARow", [](Script& s) { s.fail_after = 10; s.fail_count = 10; }, qel_test::answerTimeout,
     "Received 10 errors while reading data", true, nullptr},
    {"TenSlaveErrorsAfterTheFirstEntry", [](Script& s) { s.fail_after = 1; s.fail_count = 10; }, qel_test::answerTimeout,
     "Received 10 errors while reading data", true, nullptr},
    {"NeverIdle", [](Script& s) { s.never_idle = true; }, qel_test::answerTimeout, "CT exceeds 2048 entries without end of stream", true,
     "CT longer than 2048 entries"},
};

class Failures : public CalibrationTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Failures, FailTheFuture) {
    const FailCase& c = GetParam();
    Script s;
    s.stream_end_after = 2ms;
    s.data_after = 2ms;
    s.table = table(1024);
    c.edit(s);
    model().set_ct(s);
    auto f = ch().getCT(c.timeout);
    EXPECT_EQ(failure(f), c.message);
    EXPECT_EQ(aborts(), c.abortWritten ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    if (c.errorLine) {
        EXPECT_EQ(log.countContaining(libqelLog::ERROR, c.errorLine), 1u) << log.dump();
    }
    if (c.message == "CT exceeds 2048 entries without end of stream") {
        EXPECT_EQ(model().ct_popped(), 2048u);
    }
    EXPECT_EQ(model().ct_status(), 1u);
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calibration, Failures, ::testing::ValuesIn(failCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A data read that succeeds but carries no word: the acquisition fails with
// std::out_of_range instead of taking a word that never arrived. The board
// cuts the answer after its first data word, which is then read as the
// status (the entry 8, STATUS_OK), so the host sees success and no data.
TEST_F(CalibrationTest, SuccessfulDataReadWithoutAWordFails) {
    for (int skip : {0, 5}) {  // the first entry, or one in the middle of the table
        SCOPED_TRACE(skip);
        Script s;
        s.table = table(1024);
        s.table[static_cast<std::size_t>(skip)] = simboard::STATUS_OK;
        model().set_ct(s);
        const uint32_t data = ch().hwAddr + ChannelModel::CT_DATA;
        const int fault = rig.sim.board().add_fault({.action = simboard::Fault::Action::short_answer,
                                                     .op = simboard::Op::read, .first = data, .last = data,
                                                     .times = 1, .skip = skip, .keep_words = 4});
        auto f = ch().getCT(qel_test::answerTimeout);
        ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
        EXPECT_THROW(f.get(), std::out_of_range);
        EXPECT_EQ(model().ct_popped(), static_cast<std::size_t>(skip) + 1);
        rig.sim.board().remove_fault(fault);
        ch().abortCT();  // the table machine is left streaming
    }
}

// Without a deadline only an abort (or the link's end) stops the wait, at
// either waiting step.
class AbortFromAnotherThread : public CalibrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbortFromAnotherThread, EndsAWaitWithoutDeadline) {
    Script s;
    if (GetParam())
        s.stream_end_after.reset();  // waiting for the stream's end
    else
        s.data_after = 1h;           // waiting for the first entry
    model().set_ct(s);
    auto f = ch().getCT(0s);
    ASSERT_TRUE(waitFor([&] { return model().reads(ChannelModel::CT_STATUS) + model().reads(ChannelModel::CT_DATA) > 20; }));
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    std::thread aborter([&] { rig.ch(1).abortCT(); });
    aborter.join();
    EXPECT_EQ(failure(f), "Operation aborted");
    EXPECT_EQ(aborts(), std::vector<uint32_t>{0});  // only abortCT's
}

INSTANTIATE_TEST_SUITE_P(Calibration, AbortFromAnotherThread, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StreamEnd" : "FirstEntry"; });

// getCT leaves the table machine busy before it returns: an abort right
// after it (this thread or another) ends the acquisition even when its task
// has not looked at the board yet, and writes nothing more.
struct ImmediateAbortCase {
    const char* name;
    std::function<void(Script&)> edit;
    bool fromAnotherThread;
};

const ImmediateAbortCase immediateAbortCases[] = {
    {"StreamEnd", [](Script& s) { s.stream_end_after.reset(); }, false},
    {"StreamEndOtherThread", [](Script& s) { s.stream_end_after.reset(); }, true},
    {"FirstEntry", [](Script& s) { s.data_after = 1h; }, false},
    {"FirstEntryOtherThread", [](Script& s) { s.data_after = 1h; }, true},
};

class ImmediateAbort : public CalibrationTest, public ::testing::WithParamInterface<ImmediateAbortCase> {};

TEST_P(ImmediateAbort, EndsEveryAcquisition) {
    const ImmediateAbortCase& c = GetParam();
    Script s;
    s.table = table(1024);
    c.edit(s);
    model().set_ct(s);
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        // Without a deadline: only the abort can end these.
        auto f = ch().getCT(0s);
        if (c.fromAnotherThread)
            std::thread([&] { ch().abortCT(); }).join();
        else
            ch().abortCT();
        const std::string result = failure(f);
        if (result == "still running") {
            // Lost: end it, so that the future's destructor returns.
            while (f.wait_for(10ms) != std::future_status::ready) ch().abortCT();
        }
        ASSERT_EQ(result, "Operation aborted") << "round " << round;
        ASSERT_EQ(model().ct_status(), 1u) << "round " << round;
    }
    EXPECT_EQ(model().writes(ChannelModel::CT_REQUEST).size(), std::size_t{rounds});
    EXPECT_EQ(aborts().size(), std::size_t{rounds});  // abortCT's only
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calibration, ImmediateAbort, ::testing::ValuesIn(immediateAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second getCT while the first acquisition runs is refused, from the same
// thread right after the first or from two threads at once, and the first
// goes on untouched.
class SecondAcquisition : public CalibrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondAcquisition, RefusedAndTheFirstCompletes) {
    const bool concurrent = GetParam();
    const std::string busy = "Another CT acquisition is in progress. CT FSM status != IDLE";
    // The running stream ends when the test says so: the first acquisition
    // is still waiting for its table when the second getCT comes.
    Script s;
    s.stream_end_after.reset();
    s.table = table(16);
    model().set_ct(s);
    for (int round = 0; round < 100; ++round) {
        model().clear_log();
        std::vector<std::future<std::vector<uint32_t>>> accepted;
        // A failed round must not leave a future whose destructor waits for
        // a stream that never ends.
        struct EndLeftovers {
            QelChannel& channel;
            std::vector<std::future<std::vector<uint32_t>>>& futures;
            ~EndLeftovers() {
                for (auto& f : futures)
                    while (f.valid() && f.wait_for(10ms) != std::future_status::ready) channel.abortCT();
            }
        } endLeftovers{ch(), accepted};
        std::vector<std::string> refused;
        if (concurrent) {
            std::mutex m;
            std::atomic<int> ready{0};
            auto attempt = [&] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                try {
                    auto f = ch().getCT(qel_test::answerTimeout);
                    std::lock_guard lock(m);
                    accepted.push_back(std::move(f));
                } catch (const std::runtime_error& e) {
                    std::lock_guard lock(m);
                    refused.push_back(e.what());
                }
            };
            std::thread a(attempt), b(attempt);
            a.join();
            b.join();
        } else {
            accepted.push_back(ch().getCT(qel_test::answerTimeout));
            try {
                accepted.push_back(ch().getCT(qel_test::answerTimeout));
            } catch (const std::runtime_error& e) {
                refused.push_back(e.what());
            }
        }
        ASSERT_EQ(refused, std::vector<std::string>{busy}) << "round " << round;
        ASSERT_EQ(accepted.size(), 1u);
        model().set_ct_status(3);
        ASSERT_EQ(accepted[0].wait_for(qel_test::answerTimeout), std::future_status::ready) << "round " << round;
        ASSERT_EQ(accepted[0].get(), table(16)) << "round " << round;
        ASSERT_EQ(model().writes(ChannelModel::CT_REQUEST), std::vector<uint32_t>{ChannelModel::CT_REQUEST_WORD});
        ASSERT_TRUE(aborts().empty()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, SecondAcquisition, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TwoThreads" : "OneAfterTheOther"; });

// The abort wakes a task in its poll pause (a period the test never waits
// out), and the channel takes the next acquisition once the aborted one's
// future is ready.
TEST_F(CalibrationTest, AbortWakesThePausedTask) {
    struct RestorePeriod {
        ~RestorePeriod() { qel_test::setCTPollPeriod(1ms); }
    } restore;
    Script s;
    s.stream_end_after.reset();
    model().set_ct(s);
    qel_test::setCTPollPeriod(1h);
    auto f = ch().getCT(0s);
    // getCT's own check, then the task's first look.
    ASSERT_TRUE(waitFor([&] { return model().reads(ChannelModel::CT_STATUS) >= 2; }));
    EXPECT_THROW(ch().getCT(0s), std::runtime_error);
    ch().abortCT();
    EXPECT_EQ(failure(f), "Operation aborted");
    qel_test::setCTPollPeriod(1ms);
    s.stream_end_after = 1ms;
    s.table = table(1024);
    model().set_ct(s);
    auto next = ch().getCT(qel_test::answerTimeout);
    ASSERT_EQ(next.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(next.get(), table(1024));
}

// A request the board refuses fails the future, as every failure of the
// acquisition does, and leaves the channel free.
TEST_F(CalibrationTest, RefusedRequestFailsTheFuture) {
    model().fail(ChannelModel::CT_REQUEST, ChannelModel::Fail::slave, simboard::Op::write, 1);
    auto f = ch().getCT(qel_test::answerTimeout);
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(f.get(), CommunicationException);
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
    Script s;
    s.table = table(1024);
    model().set_ct(s);
    auto next = ch().getCT(qel_test::answerTimeout);
    ASSERT_EQ(next.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(next.get(), table(1024));
}

TEST_F(CalibrationTest, AbortWithoutAcquisitionOnlyWrites) {
    ch().abortCT();
    EXPECT_EQ(aborts(), std::vector<uint32_t>{0});
    EXPECT_EQ(model().ct_status(), 1u);
}

TEST_F(CalibrationTest, LinkLossFailsTheFuturePromptly) {
    Script s;
    s.stream_end_after.reset();
    model().set_ct(s);
    auto f = ch().getCT(0s);
    ASSERT_TRUE(waitFor([&] { return model().reads(ChannelModel::CT_STATUS) > 4; }));
    rig.sim.unplug();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(f.get(), mme_defs::device_disconnected);
    EXPECT_EQ(qel_test::runningCTTasks(ch()), 0u);
}

TEST_F(CalibrationTest, LinkLossWhileReadingTheTable) {
    Script s;
    s.table = table(1024);
    s.never_idle = true;
    model().set_ct(s);
    auto f = ch().getCT(0s);
    ASSERT_TRUE(waitFor([&] { return model().ct_popped() > 100; }));
    rig.sim.unplug();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(f.get(), mme_defs::device_disconnected);
}

TEST_F(CalibrationTest, ClosingTheBackendEndsTheTask) {
    Script s;
    s.stream_end_after.reset();
    model().set_ct(s);
    auto f = ch().getCT(0s);
    ASSERT_TRUE(waitFor([&] { return model().reads(ChannelModel::CT_STATUS) > 4; }));
    rig.backend.close();
    // The channel is gone: the task left it before, with the abort written
    // (its thread may still be storing the result).
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(failure(f), "Operation aborted");
    EXPECT_EQ(aborts(), std::vector<uint32_t>{0});
    EXPECT_EQ(model().ct_status(), 1u);
}

TEST_F(CalibrationTest, ClosingWhileStreaming) {
    Script s;
    s.table = table(1024);
    s.never_idle = true;
    model().set_ct(s);
    auto f = ch().getCT(0s);
    ASSERT_TRUE(waitFor([&] { return model().ct_popped() > 10; }));
    rig.backend.close();
    // The task has left the channel when close returns; its thread may still
    // be storing the result.
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(failure(f), "Operation aborted");
    EXPECT_EQ(aborts(), std::vector<uint32_t>{0});
}

TEST_F(CalibrationTest, TwoChannelsAtOnce) {
    Script s;
    s.stream_end_after = 2ms;
    s.table = table(1024);
    rig.model(0).set_ct(s);
    s.table = table(1024, 0xB0000000);
    model().set_ct(s);
    auto f0 = rig.ch(0).getCT(qel_test::answerTimeout);
    auto f1 = ch().getCT(qel_test::answerTimeout);
    EXPECT_EQ(f0.get(), table(1024));
    EXPECT_EQ(f1.get(), table(1024, 0xB0000000));
}

}  // namespace

}  // namespace calibration_test
