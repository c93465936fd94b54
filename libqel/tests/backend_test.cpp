// Construction and destruction of the backend, and its two link callbacks,
// against the simulated board.

#include "log_capture.h"
#include "qelbackend.h"
#include "qellogging.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace backend_test {

using namespace std::chrono_literals;
using qeltest::Frontend;

namespace {

// Checked at compile time, so a break stops the build. The move traits would also accept a copy
// constructor or copy assignment, so false there means that neither way is open.
static_assert(!std::is_copy_constructible_v<QelBackend>);
static_assert(!std::is_copy_assignable_v<QelBackend>);
static_assert(!std::is_move_constructible_v<QelBackend>);
static_assert(!std::is_move_assignable_v<QelBackend>);

// Waits (bounded) until the capture holds `n` records of `level` with `text`.
bool waitForLine(qeltest::LogCapture& log, libqelLog::level_t level, const std::string& text, std::size_t n = 1) {
    // A thousand steps of 10 ms bound the wait to about ten seconds, so a line that never comes
    // fails the test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
        if (log.count(level, text) >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Backend, ConstructionLogsAndSharesOneLink) {
    // Must exist before the backend, or the line logged by the constructor would be missed.
    qeltest::LogCapture log;
    QelBackend backend;
    auto vorn = backend.getVornHandler();
    ASSERT_TRUE(vorn);
    EXPECT_EQ(vorn, backend.getVornHandler());
    EXPECT_FALSE(vorn->isConnected());
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::DEBUG);
    EXPECT_EQ(records[0].text, "Backend started");
    EXPECT_EQ(records[0].file, "qelbackend.cpp");
}

TEST(Backend, ShareOutlivesTheBackendClosed) {
    qeltest::SimLink sim;
    // Lives outside the inner block so that this share is the one left when the backend is gone.
    std::shared_ptr<Vorn> vorn;
    {
        QelBackend backend;
        vorn = backend.getVornHandler();
        ASSERT_FALSE(sim.open(*vorn));
        EXPECT_TRUE(vorn->isConnected());
    }
    // The destructor closed the link; the share is still a valid object.
    EXPECT_FALSE(vorn->isConnected());
    // The read itself throws on a closed link; there is no future to ask. Compare the pending
    // request at the end of the file, where the exception comes out of the future.
    EXPECT_THROW(vorn->read(0, 1, mme_common::BurstType::INCR), mme_defs::device_disconnected);
}

class BackendCallbacks : public ::testing::TestWithParam<Frontend> {
protected:
    qeltest::SimLink sim{GetParam()};
};

TEST_P(BackendCallbacks, BadCrcIsLogged) {
    qeltest::LogCapture log;
    QelBackend backend;
    auto vorn = backend.getVornHandler();
    // Kept short because the read below can only end by this time-out. The link is opened directly
    // on the handler, without the backend's open and its dummy read.
    ASSERT_FALSE(sim.open(*vorn, 200ms));
    sim.board().add_fault({.action = simboard::Fault::Action::corrupt_byte, .op = simboard::Op::read, .times = 1});
    // The corrupted answer is dropped, so the read ends by its time-out.
    auto result = vorn->read(0x10, 1, mme_common::BurstType::INCR).get();
    EXPECT_EQ(result.first, make_error_code(mme_error::timed_out));
    // The error reaches the log through the backend's callback, which need not have run when the
    // read ends.
    ASSERT_TRUE(waitForLine(log, libqelLog::ERROR, "VORN error: Bad CRC value")) << log.dump();
    // The link goes on.
    sim.bus().poke(0x20, 5);
    result = vorn->read(0x20, 1, mme_common::BurstType::INCR).get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, std::vector<uint32_t>{5});
}

TEST_P(BackendCallbacks, UnplugLogsThenCallsTheCallback) {
    qeltest::LogCapture log;
    // These locals are declared before the backend because its callback refers to them: they are
    // destroyed after it, so a late call still finds them alive.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    QelBackend backend("", [&] {
        // Logged after the backend's own line: the order shows in the capture.
        QEL_LOG_INFO("caller's callback");
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        cv.notify_all();
    });
    auto vorn = backend.getVornHandler();
    ASSERT_FALSE(sim.open(*vorn));
    // Drops the start line and whatever opening logged, so that only the records of the unplug are
    // left to count.
    log.clear();
    sim.unplug();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a callback that ran before the wait began, whose notification would
        // otherwise be lost.
        ASSERT_TRUE(cv.wait_for(lock, qel_test::answerTimeout, [&] { return calls == 1; }));
    }
    // A pseudo-terminal may report a read error before its end.
    std::vector<qeltest::LogRecord> records;
    // Keeps the records that do not start with "VORN error: ", so the count of two and their order
    // hold for both frontends.
    for (auto& r : log.records())
        if (r.text.rfind("VORN error: ", 0) != 0) records.push_back(r);
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::ERROR);
    EXPECT_EQ(records[0].text, "Connection with device lost");
    EXPECT_EQ(records[1].text, "caller's callback");
    EXPECT_THROW(vorn->read(0, 1, mme_common::BurstType::INCR), mme_defs::device_disconnected);
}

// An exception from the caller's callback stays inside the backend and becomes a log line. The
// loss is still logged once, and the callback is not tried again.
TEST_P(BackendCallbacks, ThrowingCallbackIsCaughtAndLogged) {
    qeltest::LogCapture log;
    // Atomic because the callback may run on another thread than the test.
    std::atomic<int> calls{0};
    QelBackend backend("", [&] {
        ++calls;
        throw std::runtime_error("boom");
    });
    auto vorn = backend.getVornHandler();
    ASSERT_FALSE(sim.open(*vorn));
    sim.unplug();
    ASSERT_TRUE(waitForLine(log, libqelLog::ERROR, "Connection-lost callback threw: boom")) << log.dump();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Connection with device lost"), 1u);
    EXPECT_EQ(calls.load(), 1);
}

// With no callback given, the loss must still be logged and nothing further is needed from the
// caller.
TEST_P(BackendCallbacks, UnplugWithoutCallback) {
    qeltest::LogCapture log;
    QelBackend backend;
    auto vorn = backend.getVornHandler();
    ASSERT_FALSE(sim.open(*vorn));
    sim.unplug();
    ASSERT_TRUE(waitForLine(log, libqelLog::ERROR, "Connection with device lost")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Frontends, BackendCallbacks, ::testing::Values(Frontend::InProcess, Frontend::Pty),
                         [](const auto& info) { return std::string(qeltest::frontendName(info.param)); });

// A backend destroyed with its link open and requests pending: they end,
// and no callback of the backend runs afterwards.
TEST(Backend, DestructionWithPendingRequest) {
    qeltest::SimLink sim;
    auto backend = std::make_unique<QelBackend>();
    auto vorn = backend->getVornHandler();
    // The test needs the read to be still pending when the backend goes; a time-out would give the
    // future a result instead of the exception.
    ASSERT_FALSE(sim.open(*vorn, 0ms));
    sim.board().add_fault({.action = simboard::Fault::Action::swallow});
    auto future = vorn->read(0, 1, mme_common::BurstType::INCR);
    // Makes sure the request has reached the board, which swallows it, so the request is truly in
    // flight at the reset.
    ASSERT_TRUE(sim.board().wait_requests(1));
    // The test still holds a share of the link, so it is the backend's destructor, not the end of
    // the link object, that closes it and ends the request.
    backend.reset();
    EXPECT_THROW(future.get(), mme_defs::device_disconnected);
}

}  // namespace

}  // namespace backend_test
