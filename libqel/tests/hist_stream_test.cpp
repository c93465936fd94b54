// Histogram windows through the link: from the board model's pushes on the
// stream channel to the accumulator and the callback; the running-register
// push; and the module's end while the board keeps pushing.

#include "hist_rig.h"
#include "log_capture.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hist_stream_test {

using namespace histtest;
using Status = QelHistogrammerModule::Status;
namespace histreg = simboard::histreg;

namespace {

constexpr uint32_t LOG2 = 6;  // 64 bins keep the windows small
// Must stay 1 << LOG2. A packet is three header words plus the bins, so the module accepts 3 + 64
// = 67 words while all 64 bins are in use.
constexpr std::size_t BINS = 64;

// Gives bin i the value i * scale, so a shifted or swapped bin shows up in a comparison, and sums
// of ramps are ramps again: ramp() + ramp() + ramp(2) equals ramp(4).
std::vector<uint64_t> ramp(uint64_t scale = 1) {
    std::vector<uint64_t> b(BINS);
    for (std::size_t i = 0; i < BINS; ++i) b[i] = i * scale;
    return b;
}

/// Holds a callback until opened (no mutex: the callback runs under the
/// module's locks, which the test thread also takes).
class Gate {
public:
    // Polls with no time limit, so a test that holds the worker here must call release() before it
    // waits for later callbacks or expects close() to finish.
    void pass() {
        while (!open.load()) std::this_thread::sleep_for(100us);
    }
    void release() { open = true; }

private:
    std::atomic<bool> open{false};
};

// The rig's callback log under the name these tests use.
using Calls = CallLog;

// Fixture with one loaded histogrammer. Tests play the board by pushing packets through m() and
// watch the module through h(). Callbacks run on the module's worker, so results are checked after
// waitCount() or waitFor().
class StreamTest : public ::testing::Test {
protected:
    explicit StreamTest(qeltest::Frontend frontend = qeltest::Frontend::InProcess) : rig(frontend) {}
    void SetUp() override {
        rig.addHist({.log2_word = LOG2});
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        log.clear();
    }
    QelHistogrammerModule& h() { return rig.hist(); }
    HistModel& m() { return rig.model(); }

    HistRig rig;
    qeltest::LogCapture log;
    Calls calls;
};

TEST_F(StreamTest, WindowReachesCallbackAndAccumulator) {
    h().setCallback(calls.callback());
    m().push_window(1, ramp(), true);
    ASSERT_TRUE(calls.waitCount(1));
    auto s = calls.get()[0];
    EXPECT_EQ(s.winID, 1u);
    EXPECT_TRUE(s.overflow);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.lost);
    EXPECT_EQ(calls.bins(), ramp());
    {
        std::lock_guard lock(h().getAccumulator().mutex);
        EXPECT_EQ(h().getAccumulator().bins, ramp());
        EXPECT_EQ(h().getAccumulator().status.winID, 1u);
    }
    // Accumulating: the next windows add up; an ID gap is reported.
    h().setAccumulate(true);
    m().push_window(2, ramp(), false);
    // ID 3 is skipped, which is what marks window 4 as lost. The bins sum to ramp() + ramp() +
    // ramp(2): bin 63 goes 63, 126, 252.
    m().push_window(4, ramp(2), false);
    ASSERT_TRUE(calls.waitCount(3));
    EXPECT_FALSE(calls.get()[1].lost);
    EXPECT_TRUE(calls.get()[2].lost);
    EXPECT_TRUE(calls.get()[2].overflow);  // kept from window 1
    EXPECT_EQ(calls.bins(), ramp(4));
    h().resetAccumulator();
    {
        std::lock_guard lock(h().getAccumulator().mutex);
        EXPECT_EQ(h().getAccumulator().bins, std::vector<uint64_t>(BINS, 0));
        EXPECT_FALSE(h().getAccumulator().status.overflow);
        EXPECT_EQ(h().getAccumulator().status.winID, 4u);
    }
}

TEST_F(StreamTest, BinsBeyondTwentyNineBitsSaturate) {
    h().setCallback(calls.callback());
    auto bins = ramp();
    // The widest packed word leaves 29 bits for a value, so 2^40 cannot travel. Bin 7 arrives as
    // 2^29 - 1, and the window carries the overflow flag.
    bins[7] = uint64_t(1) << 40;
    m().push_window(1, bins);
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_TRUE(calls.get()[0].overflow);
    EXPECT_EQ(calls.bins()[7], 0x1FFFFFFFu);
}

TEST_F(StreamTest, WrongLengthsAndEmptyPacketsAreDropped) {
    h().setCallback(calls.callback());
    m().push_raw({});
    m().push_window(1, std::vector<uint64_t>(BINS - 1, 1));
    m().push_window(2, std::vector<uint64_t>(BINS + 7, 1));
    // Using ID 1 again shows that the dropped packets, IDs 1 and 2 among them, did not move the
    // last seen ID: this window counts as the first one and not as a gap.
    m().push_window(1, ramp());
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_EQ(calls.get()[0].winID, 1u);
    EXPECT_FALSE(calls.get()[0].lost);
    EXPECT_EQ(log.count(libqelLog::WARN, "Received stream with wrong length: 0 instead of 67"), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN, "Received stream with wrong length: 66 instead of 67"), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN, "Received stream with wrong length: 74 instead of 67"), 1u);
}

TEST_F(StreamTest, RingFullDropsAndFlagsTheNextWindowLost) {
    // A module built with a ring of four windows, on a second histogrammer
    // of the same board.
    rig.backend.close();
    // The capacity is taken when a module is built, so it must be set before the reload. Setting 0
    // afterwards leaves the built module at four slots, as the check below shows, and keeps the
    // small ring away from later modules.
    qel_hist_test::setRingCapacity(4);
    rig.reload();
    qel_hist_test::setRingCapacity(0);
    ASSERT_EQ(TA::ringCapacity(h()), 4u);
    log.clear();

    Gate gate;
    std::atomic<bool> inFirst{false};
    // Holds the worker inside window 1. That window has then left the ring, so the four slots are
    // free for IDs 2 to 5 and ID 6 is the first one refused.
    h().setCallback([&](const std::vector<uint64_t>& bins, Status s) {
        if (s.winID == 1) {
            inFirst = true;
            gate.pass();  // blocks the worker until released
        }
        calls.callback()(bins, s);
    });
    m().push_window(1, ramp());
    // Pushing on before the worker has taken window 1 would leave it in a slot, and ID 5 would be
    // discarded instead of ID 6.
    ASSERT_TRUE(waitFor([&] { return inFirst.load(); }));
    for (uint32_t id = 2; id <= 5; ++id) m().push_window(id, ramp());
    m().push_window(6, ramp());
    // The discard has to be seen before the gate opens; otherwise the worker could free a slot in
    // time for ID 6.
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::WARN, "Histogram win buffer full! Discarding window") == 1; }));
    gate.release();
    ASSERT_TRUE(calls.waitCount(5));
    m().push_window(7, ramp());
    ASSERT_TRUE(calls.waitCount(6));
    const auto s = calls.get();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i].winID, i + 1);
        EXPECT_FALSE(s[i].lost);
    }
    EXPECT_EQ(s[5].winID, 7u);
    // The loss is found from the IDs: 7 follows 5, so 7 - 5 - 1 = 1 window is missing.
    EXPECT_TRUE(s[5].lost);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Lost 1 windows"), 1u);
}

TEST_F(StreamTest, EndMarkerAfterWindowsWakesWaiters) {
    h().setCallback(calls.callback());
    TA::setRunning(h(), true);
    m().push_window(1, ramp());
    // Window 1 must be handled first, because it sets the accumulator's running flag. Before that
    // the flag is false, and the waiter's predicate would hold at once without an end marker.
    ASSERT_TRUE(calls.waitCount(1));
    const auto& acc = h().getAccumulator();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        std::unique_lock lock(acc.mutex);
        woke = acc.cv.wait_for(lock, qel_test::answerTimeout, [&] { return !acc.status.running; });
    });
    m().push_end_marker();
    waiter.join();
    EXPECT_TRUE(woke);
    ASSERT_TRUE(calls.waitCount(2));
    EXPECT_FALSE(calls.get()[1].running);
    EXPECT_TRUE(waitFor([&] { return !TA::running(h()); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.get().size(), 2u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Received packet with size = 1, hw histogram stopped"), 1u);
}

TEST_F(StreamTest, EndMarkerWithoutWindowsWakesWaiters) {
    h().setCallback(calls.callback());
    TA::setRunning(h(), true);
    const auto& acc = h().getAccumulator();
    std::mutex m2;
    std::condition_variable ready;
    bool waiting = false;
    std::atomic<bool> notified{false};
    std::thread waiter([&] {
        std::unique_lock lock(acc.mutex);
        {
            std::lock_guard l(m2);
            waiting = true;
        }
        ready.notify_all();
        // Holding acc.mutex until the wait starts: the worker cannot get
        // to its notification before.
        notified = acc.cv.wait_for(lock, qel_test::answerTimeout) == std::cv_status::no_timeout;
    });
    {
        std::unique_lock l(m2);
        ready.wait(l, [&] { return waiting; });
    }
    m().push_end_marker(0x1234);
    waiter.join();
    EXPECT_TRUE(notified);
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_FALSE(calls.get()[0].running);
    EXPECT_TRUE(waitFor([&] { return !TA::running(h()); }));
}

TEST_F(StreamTest, DisableWaitsForTheEndMarker) {
    TA::setRunning(h(), true);
    // internalDisable() blocks the test thread, so the marker has to come from another one; the 20
    // ms delay lets the disable reach its wait first.
    std::thread board([&] {
        std::this_thread::sleep_for(20ms);
        m().push_end_marker();
    });
    TA::internalDisable(h(), true);
    board.join();
    EXPECT_FALSE(TA::running(h()));
    EXPECT_EQ(m().reg(histreg::ENABLE), 0u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Histogram disabled"), 1u);
}

TEST_F(StreamTest, DisableWaitEndsWithTheLink) {
    h().setCallback(calls.callback());
    TA::setRunning(h(), true);
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        rig.sim.unplug();
    });
    // The worker ends the acquisition itself once the link is gone; the
    // stop's end never came, which the waiter learns.
    EXPECT_THROW(TA::internalDisable(h(), true), mme_defs::device_disconnected);
    unplug.join();
    // No end marker was pushed, yet the running state must be cleared and the callback must get
    // one last call with running false.
    EXPECT_FALSE(h().isRunning());
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_FALSE(calls.get()[0].running);
}

TEST_F(StreamTest, ThrowingCallbackLeavesTheWorkerServing) {
    h().setCallback([&](const std::vector<uint64_t>& bins, Status s) {
        // The throw happens before the call is recorded, so the single recorded call is window 2.
        // The exception must be caught on the worker, since one that escapes a thread function
        // ends the program.
        if (s.winID == 1) throw std::runtime_error("callback failed");
        calls.callback()(bins, s);
    });
    m().push_window(1, ramp());
    m().push_window(2, ramp());
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_EQ(calls.get()[0].winID, 2u);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Histogram callback threw an exception: callback failed"), 1u);
}

// setCallback() must not return while the old callback still runs. The lambda holds locals of one
// round by reference, and it reads replaced after its sleep, so a call still under way at the
// exchange sets late.
TEST_F(StreamTest, ReplacedCallbackNeverRunsAgain) {
    m().set_bins(ramp());
    m().start_flood();
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> replaced{false};
        std::atomic<bool> late{false};
        std::atomic<int> seen{0};
        h().setCallback([&](const std::vector<uint64_t>&, Status) {
            ++seen;
            std::this_thread::sleep_for(100us);
            if (replaced) late = true;
        });
        ASSERT_TRUE(waitFor([&] { return seen > 0; }));
        h().setCallback({});
        replaced = true;
        std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(late) << "round " << round;
    }
    m().stop_flood();
}

TEST_F(StreamTest, BadRunningPushesHarmNothing) {
    struct Row {
        std::vector<uint32_t> words;
        uint32_t status;
        libqelLog::level_t level;
        std::string line;
        // Expected soaReceived() after the push: an error status or an empty packet leaves it
        // false, while an odd value such as 5 is warned about but still accepted.
        bool received;
    };
    const Row rows[] = {
        {{1}, simboard::STATUS_SLAVE_ERROR, libqelLog::ERROR,
         "runningCallback received error. Histogram may be cursed now", false},
        {{}, simboard::STATUS_OK, libqelLog::ERROR, "runningCallback received no data. Histogram may be cursed now",
         false},
        {{5}, simboard::STATUS_OK, libqelLog::WARN, "runningCallback received suspicious data: 0x00000005", true},
        {{1, 2}, simboard::STATUS_OK, libqelLog::TRACE, "runningCallback called", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        rig.model().push_running(r.words, r.status);
        EXPECT_TRUE(waitFor([&] { return log.count(r.level, r.line) == 1; })) << log.dump();
        EXPECT_EQ(TA::soaReceived(h()), r.received);
        log.clear();
    }
    // The module still works.
    h().setCallback(calls.callback());
    m().push_window(1, ramp());
    EXPECT_TRUE(calls.waitCount(1));
}

TEST(StreamLifetime, DestroyedWhileTheBoardFloods) {
    // A module waits this long for an end of acquisition that never comes.
    qel_hist_test::setStopWaitTimeout(50ms);
    // Tracing every flooded window would only slow the link down to the
    // logger's pace (and grow the capture without bound).
    libqelLog::setLevel(libqelLog::WARN);
    for (int round = 0; round < 3; ++round) {
        HistRig rig;
        rig.addHist({.log2_word = LOG2});
        rig.addHist({.log2_word = LOG2});
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        std::atomic<int> calls{0};
        for (std::size_t i = 0; i < 2; ++i) {
            rig.hist(i).setAccumulate(i == 0);
            rig.hist(i).setCallback([&](auto&, auto) { ++calls; });
            rig.model(i).set_bins(ramp());
            rig.model(i).start_flood();
        }
        ASSERT_TRUE(waitFor([&] { return calls > 20; }));
        if (round == 1) TA::setRunning(rig.hist(0), true);  // waits for an end that never comes
        // The counter lives in this loop body and the callbacks hold a reference to it, so close()
        // must have ended both workers when it returns. The count taken right after may then no
        // longer move.
        rig.backend.close();
        const int after = calls;
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(calls, after);
    }
    qel_hist_test::setStopWaitTimeout(0ms);
    libqelLog::setLevel(libqelLog::TRACE);
}

TEST(StreamLifetime, WindowQueuedAtDestructionIsFreed) {
    HistRig rig;
    rig.addHist({.log2_word = LOG2});
    rig.load();
    Gate gate;
    std::atomic<bool> entered{false};
    rig.hist().setCallback([&](auto&, auto) {
        entered = true;
        gate.pass();
    });
    rig.model().push_window(1, ramp());
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    for (uint32_t id = 2; id < 10; ++id) rig.model().push_window(id, ramp());
    rig.sim.board().wait_idle();
    // close() has to wait for the worker, and the worker for the gate, so the gate is opened from
    // a second thread once close() has begun.
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        gate.release();
    });
    rig.backend.close();  // ASan reports the queued windows if they leak
    release.join();
}

class StreamPty : public StreamTest {
protected:
    StreamPty() : StreamTest(qeltest::Frontend::Pty) {}
};

TEST_F(StreamPty, LoadConfigureAndReceiveAWindow) {
    // The range of 4000 LSBs needs 4000 / 64 = 62.5 bins, rounded up to 63. From here the module
    // expects 3 + 63 = 66 words instead of 67.
    const auto b = h().setBoundsRaw(-1000, std::nullopt, 3000);
    EXPECT_EQ(b.left, -1000);
    EXPECT_EQ(TA::usedBins(h()), 63u);  // bins of 64 LSBs
    rig.model().set_bins(ramp());
    h().setCallback(calls.callback());
    // Windows now carry the 63 used bins.
    m().push_window(1, std::vector<uint64_t>(63, 3));
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_EQ(calls.bins()[62], 3u);
    EXPECT_EQ(calls.bins()[63], 0u);
}

}  // namespace

}  // namespace hist_stream_test
