// How a waiting histogram stop ends when the board's end of the acquisition
// does not come: its time-out, a lost link, and the backend's close from
// another thread, for one histogram and for a group; that a stop whose end
// does come behaves as before (with and without a time-out); and that the
// backend's close waits for all its histograms' ends together, until one
// deadline, or until its caller interrupts it.

#include "hist_rig.h"
#include "log_capture.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hist_stop_wait_test {

using namespace histtest;
using Group = QelHistogrammerModule::Group;
using EndMode = HistModel::EndMode;

namespace {

constexpr uint32_t LOG2 = 6;
constexpr std::size_t HISTS = 3;
const std::chrono::milliseconds noLimit{0};
// Long enough that the destructor's own wait for the end marker cannot be
// what ends anything in these tests: only the test's release of the held
// markers does.
constexpr std::chrono::milliseconds longDestructorWait = 2 * qel_test::answerTimeout;

/// The destructor's bound on its wait for the end marker, for the modules
/// loaded while it lives.
class StopWaitBound {
public:
    explicit StopWaitBound(std::chrono::milliseconds bound) { qel_hist_test::setStopWaitTimeout(bound); }
    ~StopWaitBound() { qel_hist_test::setStopWaitTimeout(std::chrono::milliseconds(0)); }
};

/// Three histogrammers (64 bins) on synchronizer bits 0, 1, 2.
void setUp(HistRig& rig) {
    rig.layout.set_converter(15625, 4, 12, 8);
    for (std::size_t i = 0; i < HISTS; ++i) rig.addHist({.log2_word = LOG2});
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
}

template <class F>
std::exception_ptr outcome(F f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string text(const std::exception_ptr& e) {
    if (!e) return "(returned)";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

template <class E>
bool is(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

/// One histogram (0) or a group of all three.
enum class Scope { one, group };

const char* scopeName(Scope s) { return s == Scope::one ? "one" : "group"; }

/// A rig whose histograms run (alone or as a group) with the board's end
/// markers held or dropped, and a stop that waits for them on a thread of
/// its own.
class Stopping {
public:
    Stopping(Scope scope, EndMode mode) : scope(scope) {
        setUp(rig);
        for (std::size_t i = 0; i < HISTS; ++i) rig.model(i).set_end_mode(mode);
        if (scope == Scope::group) {
            group.emplace();
            for (std::size_t i = 0; i < HISTS; ++i) EXPECT_TRUE(group->addHistogram(rig.hist(i)));
            group->enable(std::chrono::milliseconds(1), 0);
        } else {
            rig.hist(0).enable(std::chrono::milliseconds(1), 0);
        }
        for (std::size_t i = 0; i < members(); ++i) rig.model(i).step(1);
    }
    ~Stopping() {
        if (stopper.joinable()) stopper.join();
        group.reset();
    }

    std::size_t members() const { return scope == Scope::group ? HISTS : 1; }

    /// The stop, with `timeout`, on this thread.
    void stop(std::chrono::milliseconds timeout) {
        if (group)
            group->disable(true, timeout);
        else
            rig.hist(0).disable(true, timeout);
    }

    /// The stop without limit on a thread of its own; returns once the board
    /// has taken every stop write (the markers are then held or dropped).
    void stopInThread() {
        stopper = std::thread([this] {
            result = outcome([this] { stop(noLimit); });
            ended = true;
        });
        ASSERT_TRUE(waitFor([&] {
            for (std::size_t i = 0; i < members(); ++i)
                if (rig.model(i).state() != HistModel::Gen::idle) return false;
            return true;
        }));
    }
    std::size_t running() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < HISTS; ++i) n += rig.hist(i).isRunning() ? 1 : 0;
        return n;
    }
    void releaseEnds() {
        for (std::size_t i = 0; i < HISTS; ++i) rig.model(i).release_held_ends();
    }

    const Scope scope;
    HistRig rig;
    std::optional<Group> group;
    std::thread stopper;
    std::exception_ptr result;
    std::atomic<bool> ended{false};
};

class StopWait : public ::testing::TestWithParam<Scope> {};

INSTANTIATE_TEST_SUITE_P(Scopes, StopWait, ::testing::Values(Scope::one, Scope::group),
                         [](const auto& info) { return std::string(scopeName(info.param)); });

// The time-out ends the wait, not the stop: the histograms stay stopping,
// and the end that comes later completes it as before.
TEST_P(StopWait, TimeoutEndsTheWaitAndTheStopGoesOn) {
    Stopping s(GetParam(), EndMode::hold);
    CallLog calls;
    s.rig.hist(0).setCallback(calls.callback());

    const std::exception_ptr e = outcome([&] { s.stop(std::chrono::milliseconds(50)); });
    EXPECT_TRUE(is<QelHistogrammerModule::stop_timeout>(e)) << text(e);
    EXPECT_EQ(text(e), "Timeout waiting for end of acquisition");
    EXPECT_EQ(s.running(), s.members());
    for (std::size_t i = 0; i < s.members(); ++i) {
        EXPECT_EQ(s.rig.model(i).held_ends(), 1u);
        // Waiting again without stopping again: another time-out.
        EXPECT_FALSE(s.rig.hist(i).waitStopped(std::chrono::milliseconds(20)));
    }

    s.releaseEnds();
    for (std::size_t i = 0; i < s.members(); ++i) EXPECT_TRUE(s.rig.hist(i).waitStopped(noLimit));
    EXPECT_EQ(s.running(), 0u);
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_FALSE(calls.get().back().running);  // the final call, made by the real end
    // The histograms work as before.
    for (std::size_t i = 0; i < s.members(); ++i) EXPECT_TRUE(s.rig.hist(i).waitStopped(noLimit));
    if (s.group) {
        s.group->enable(std::chrono::milliseconds(1), 0);
    } else {
        s.rig.hist(0).enable(std::chrono::milliseconds(1), 0);
    }
    for (std::size_t i = 0; i < s.members(); ++i) s.rig.model(i).set_end_mode(EndMode::send);
    s.stop(qel_test::answerTimeout);
    EXPECT_EQ(s.running(), 0u);
}

// A lost link ends the stop that waits for an end the board never sent, with
// the lost-link error, after the windows received before.
TEST_P(StopWait, LostLinkEndsTheWaitingStop) {
    Stopping s(GetParam(), EndMode::never);
    s.stopInThread();
    EXPECT_FALSE(s.ended);
    s.rig.sim.unplug();
    s.stopper.join();
    EXPECT_TRUE(is<mme_defs::device_disconnected>(s.result)) << text(s.result);
    EXPECT_EQ(text(s.result), "Communication device not connected");
    // The unplug may also have dropped the answer of a stop's write, whose
    // error then comes before the worker has noticed the link.
    EXPECT_TRUE(waitFor([&] { return s.running() == 0; }));
    // And so does a wait that starts after the loss.
    EXPECT_THROW(s.rig.hist(0).waitStopped(noLimit), mme_defs::device_disconnected);
    s.rig.backend.close();
}

// close from another thread ends the waiting stop before the modules go, and
// returns once their own (bounded) waits are over: the stop has ended while
// the board's end markers are still held, so close and nothing else ended it.
TEST_P(StopWait, CloseFromAnotherThreadEndsTheWaitingStop) {
    StopWaitBound bound(longDestructorWait);
    Stopping s(GetParam(), EndMode::hold);
    s.stopInThread();
    EXPECT_FALSE(s.ended);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        s.rig.backend.close();
        closed = true;
    });
    EXPECT_TRUE(waitFor([&] { return s.ended.load(); }));
    EXPECT_FALSE(closed);
    for (std::size_t i = 0; i < s.members(); ++i) EXPECT_EQ(s.rig.model(i).end_markers_sent(), 0u);
    EXPECT_TRUE(is<mme_defs::device_disconnected>(s.result)) << text(s.result);

    // The modules' destructors wait for the held markers: let them come.
    ASSERT_TRUE(waitFor([&] {
        s.releaseEnds();
        return closed.load();
    }));
    closer.join();
    EXPECT_TRUE(s.rig.backend.getModules().empty());
}

// Without a fault nothing changes: the stop returns once the end has been
// processed, with or without a time-out, also when a group's members end
// one after the other.
TEST_P(StopWait, StopWithTheEndReturnsAsBefore) {
    for (std::chrono::milliseconds timeout : {noLimit, std::chrono::milliseconds(qel_test::answerTimeout)}) {
        SCOPED_TRACE(timeout.count());
        Stopping s(GetParam(), EndMode::hold);
        CallLog calls;
        s.rig.hist(0).setCallback(calls.callback());
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            s.stop(timeout);
            done = true;
        });
        for (std::size_t i = 0; i < s.members(); ++i) {
            ASSERT_TRUE(waitFor([&] { return s.rig.model(i).held_ends() == 1; }));
            EXPECT_FALSE(done);
            s.rig.model(i).release_held_ends();
        }
        stopper.join();
        EXPECT_EQ(s.running(), 0u);
        EXPECT_FALSE(calls.get().back().running);
        // Nothing runs: at once.
        EXPECT_TRUE(s.rig.hist(0).waitStopped(noLimit));
    }
}

TEST(StopWaitAlone, WaitStoppedWaitsForTheBoardsOwnEnd) {
    HistRig rig;
    setUp(rig);
    auto& h = rig.hist(0);
    EXPECT_TRUE(h.waitStopped(std::chrono::milliseconds(1)));
    h.enable(std::chrono::milliseconds(1), 2);
    // Waiting does not stop it: nothing is written.
    EXPECT_FALSE(h.waitStopped(std::chrono::milliseconds(20)));
    EXPECT_EQ(rig.model(0).state(), HistModel::Gen::running);
    auto waiter = std::async(std::launch::async, [&] { return h.waitStopped(noLimit); });
    rig.model(0).step(2);
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(h.isRunning());
}

TEST(StopWaitAlone, NegativeTimeoutIsRefusedBeforeAnythingIsWritten) {
    HistRig rig;
    setUp(rig);
    Group g;
    ASSERT_TRUE(g.addHistogram(rig.hist(1)));
    rig.hist(0).enable(std::chrono::milliseconds(1), 0);
    g.enable(std::chrono::milliseconds(1), 0);
    const auto before = rig.sim.bus().accesses().size();
    const std::chrono::milliseconds negative(-1);
    EXPECT_THROW(rig.hist(0).disable(true, negative), std::invalid_argument);
    EXPECT_THROW(rig.hist(0).pause(false, negative), std::invalid_argument);
    EXPECT_THROW(rig.hist(0).waitStopped(negative), std::invalid_argument);
    EXPECT_THROW(g.disable(true, negative), std::invalid_argument);
    EXPECT_THROW(g.pause(true, negative), std::invalid_argument);
    EXPECT_EQ(rig.sim.bus().accesses().size(), before);
    EXPECT_TRUE(rig.hist(0).isRunning());
    rig.hist(0).disable(true);
    g.disable(true);
}

// A pause whose wait ends early is still a pause: the next enable keeps the
// sums.
TEST(StopWaitAlone, PauseWhoseWaitTimesOutStillResumes) {
    HistRig rig;
    setUp(rig);
    auto& h = rig.hist(0);
    h.setAccumulate(true);
    rig.model(0).set_bins({5, 6});
    h.enable(std::chrono::milliseconds(1), 0);
    rig.model(0).step(1);
    rig.model(0).set_end_mode(EndMode::hold);
    EXPECT_THROW(h.pause(true, std::chrono::milliseconds(20)), QelHistogrammerModule::stop_timeout);
    rig.model(0).release_held_ends();
    ASSERT_TRUE(h.waitStopped(noLimit));
    h.enable(std::chrono::milliseconds(1), 0);
    rig.model(0).step(1);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(h.getAccumulator().mutex);
        return h.getAccumulator().bins[0] == 10;
    }));
    rig.model(0).set_end_mode(EndMode::send);
    h.disable(true);
}

// ---- close with histograms whose end never comes ----

using Clock = std::chrono::steady_clock;

/// Three histograms running on their own, or as one group that is still
/// alive (and running) when the backend closes.
enum class Stuck { three, group };

const char* stuckName(Stuck s) { return s == Stuck::three ? "three" : "group"; }

/// The bounded waits for an end of acquisition that begin while it lives:
/// the module, the deadline, and how many of the board's histograms had
/// taken their stop when the wait began.
class BoundedWaits {
public:
    struct Wait {
        const QelHistogrammerModule* module;
        Clock::time_point deadline;
        std::size_t stopsTaken;
    };

    explicit BoundedWaits(HistRig& rig) {
        qel_hist_test::setBoundedWaitObserver([this, &rig](const QelHistogrammerModule& m, Clock::time_point d) {
            std::size_t taken = 0;
            for (std::size_t i = 0; i < HISTS; ++i) taken += rig.model(i).state() == HistModel::Gen::idle ? 1 : 0;
            std::lock_guard lock(mutex);
            waits.push_back({&m, d, taken});
        });
    }
    ~BoundedWaits() { qel_hist_test::setBoundedWaitObserver({}); }
    BoundedWaits(const BoundedWaits&) = delete;
    BoundedWaits& operator=(const BoundedWaits&) = delete;

    std::vector<Wait> get() {
        std::lock_guard lock(mutex);
        return waits;
    }

private:
    std::mutex mutex;
    std::vector<Wait> waits;
};

/// All three histograms running (alone or as `group`), with end markers the
/// board never sends.
void startStuck(HistRig& rig, Stuck stuck, std::optional<Group>& group) {
    ASSERT_NO_FATAL_FAILURE(setUp(rig));
    for (std::size_t i = 0; i < HISTS; ++i) rig.model(i).set_end_mode(EndMode::never);
    if (stuck == Stuck::group) {
        group.emplace();
        for (std::size_t i = 0; i < HISTS; ++i) ASSERT_TRUE(group->addHistogram(rig.hist(i)));
        group->enable(std::chrono::milliseconds(1), 0);
    } else {
        for (std::size_t i = 0; i < HISTS; ++i) rig.hist(i).enable(std::chrono::milliseconds(1), 0);
    }
    for (std::size_t i = 0; i < HISTS; ++i) {
        rig.model(i).step(1);
        ASSERT_EQ(rig.model(i).state(), HistModel::Gen::running);
    }
}

/// A time point as a count that gtest prints readably.
int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::size_t distinctModules(const std::vector<BoundedWaits::Wait>& waits) {
    std::set<const QelHistogrammerModule*> modules;
    for (const auto& w : waits) modules.insert(w.module);
    return modules.size();
}

class CloseBound : public ::testing::TestWithParam<Stuck> {};

INSTANTIATE_TEST_SUITE_P(Stuck, CloseBound, ::testing::Values(Stuck::three, Stuck::group),
                         [](const auto& info) { return std::string(stuckName(info.param)); });

// close writes every stop before it waits for any end, and every wait of the
// close (its own and the destructors') ends at one deadline, the bound after
// close began: one bound for the whole close, not one per histogram.
TEST_P(CloseBound, OneDeadlineForAllStuckHistograms) {
    // Any bound: what is checked is where the waits end, not how long they
    // take.
    const std::chrono::milliseconds bound(200);
    StopWaitBound destructorWait(bound);
    qeltest::LogCapture log;
    HistRig rig;
    std::optional<Group> group;
    ASSERT_NO_FATAL_FAILURE(startStuck(rig, GetParam(), group));
    BoundedWaits waits(rig);

    const Clock::time_point before = Clock::now();
    rig.backend.close();
    const Clock::time_point after = Clock::now();

    const auto w = waits.get();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(distinctModules(w), HISTS);
    const Clock::time_point deadline = w.front().deadline;
    for (const auto& x : w) {
        EXPECT_EQ(ns(x.deadline), ns(deadline));
        EXPECT_EQ(x.stopsTaken, HISTS);
    }
    EXPECT_GE(deadline - bound, before);
    EXPECT_LE(deadline - bound, after);
    // The bound, not the board, ended the waits; the modules are gone.
    for (std::size_t i = 0; i < HISTS; ++i) EXPECT_EQ(rig.model(i).end_markers_sent(), 0u);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "No end of acquisition from the board"), HISTS);
    EXPECT_TRUE(rig.backend.getModules().empty());
    if (group) {
        EXPECT_TRUE(group->members().empty());
        EXPECT_FALSE(group->isRunning());
    }
}

// The caller's interruption ends close's wait at once; the destructors that
// follow do not wait again, and close ends as after the bound.
TEST_P(CloseBound, InterruptionEndsTheWaitOfClose) {
    // Far beyond the test: only the interruption can end the waits.
    StopWaitBound destructorWait(longDestructorWait);
    qeltest::LogCapture log;
    HistRig rig;
    std::optional<Group> group;
    ASSERT_NO_FATAL_FAILURE(startStuck(rig, GetParam(), group));
    BoundedWaits waits(rig);

    std::size_t asked = 0;
    const Clock::time_point before = Clock::now();
    rig.backend.close([&] {
        ++asked;
        return true;
    });
    const Clock::time_point after = Clock::now();

    EXPECT_EQ(asked, 1u);
    const auto w = waits.get();
    // close's wait for the first histogram, then each destructor's.
    ASSERT_GE(w.size(), 1 + HISTS);
    const Clock::time_point deadline = w.front().deadline;
    EXPECT_GE(deadline - longDestructorWait, before);
    EXPECT_LE(deadline - longDestructorWait, after);
    for (std::size_t k = 1; k < w.size(); ++k) {
        EXPECT_EQ(ns(w[k].deadline), ns(w[1].deadline));
        EXPECT_LE(w[k].deadline, after);
    }
    EXPECT_EQ(distinctModules({w.begin() + 1, w.end()}), HISTS);
    EXPECT_EQ(log.countContaining(libqelLog::INFO, "interrupted"), 1u);
    for (std::size_t i = 0; i < HISTS; ++i) EXPECT_EQ(rig.model(i).end_markers_sent(), 0u);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "No end of acquisition from the board"), HISTS);
    EXPECT_TRUE(rig.backend.getModules().empty());
    if (group) EXPECT_TRUE(group->members().empty());
}

// Ends that come are still waited for: close returns once the board's last
// end has been processed, each histogram stopped as a disable stops it.
TEST_P(CloseBound, EndsThatComeAreProcessed) {
    StopWaitBound destructorWait(longDestructorWait);
    HistRig rig;
    std::optional<Group> group;
    ASSERT_NO_FATAL_FAILURE(startStuck(rig, GetParam(), group));
    std::vector<CallLog> calls(HISTS);
    for (std::size_t i = 0; i < HISTS; ++i) {
        rig.hist(i).setCallback(calls[i].callback());
        rig.model(i).set_end_mode(EndMode::send);
    }
    rig.backend.close();
    for (std::size_t i = 0; i < HISTS; ++i) {
        EXPECT_EQ(rig.model(i).end_markers_sent(), 1u);
        ASSERT_FALSE(calls[i].get().empty());
        EXPECT_FALSE(calls[i].get().back().running);  // the final call, made by the board's end
    }
}

}  // namespace

}  // namespace hist_stop_wait_test
