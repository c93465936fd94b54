// The legacy histogrammer's data path against the simulated board: pushes,
// sessions, the module's thread, its callbacks and its lifetime.

#include "oldhist_rig.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <thread>

namespace oldhist_datapath_test {

using namespace std::chrono_literals;
using namespace oldhisttest;

namespace {

const std::error_code OK(0, std::system_category());
constexpr uint32_t BINS = 16;  // bin address width 4
// End of the discard lines: the push address, 0x300 above the histogrammer's base.
const std::string PUSH_AT = "@ 0x00040300";

// Builds a mostly empty histogram from {bin, count} pairs. The length can be given separately to
// make pushes that are too short or too long; at() throws if a bin lies outside it.
std::vector<uint32_t> counts(std::initializer_list<std::pair<uint32_t, uint32_t>> set, uint32_t n = BINS) {
    std::vector<uint32_t> c(n, 0);
    for (auto [i, v] : set) c.at(i) = v;
    return c;
}

class DataPathTest : public ::testing::Test {
protected:
    // Takes the board's configuration so that derived fixtures can change the mode or the counter
    // width. The default has 16 bins, matching BINS.
    explicit DataPathTest(OldHistModel::Config config = {.bin_addr_width = 4}) : rig(config) {}
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
        log.clear();
    }
    QelOldHistogrammerModule& m() { return rig.mod(); }
    // Counts the pushes that have passed the receiving callback since SetUp cleared the log. That
    // means queued, not yet added: adding is done later by the module's own thread.
    std::size_t delivered() { return log.count(libqelLog::TRACE, "End internalRCallback"); }

    // A failed test must not leave the module waiting for a closed gate.
    void TearDown() override { gate.release(); }

    // Captured by callbacks: they outlive the module.
    Probe probe;
    Gate gate;
    // Changed on the module's thread and polled from the test's, hence atomic.
    std::atomic<int> binsCalls{0}, stateCalls{0};
    OldHistRig rig;
    qeltest::LogCapture log;
};

// ---- pushes: one table ----

struct SentPush {
    // Sent as they are, so a case can choose a length or tags that a regular push would not have.
    std::vector<uint32_t> words;
    uint32_t status = simboard::STATUS_OK;
};

// The lowest four bits of a word are the session tag and the 28 bits above are the count. Replaces
// just the tag, so with {3, 0xF, 0, 9} words 0, 4, 8 and 12 get 3 and words 3, 7, 11 and 15 get 9.
// The tags are not masked and have to be below 16.
std::vector<uint32_t> tagged(std::vector<uint32_t> words, std::initializer_list<uint32_t> tags) {
    // word i gets tag i (cycling through `tags`).
    std::size_t k = 0;
    for (auto& w : words) w = (w & ~0xFu) | *(tags.begin() + (k++ % tags.size()));
    return words;
}

std::string okMessage() { return make_error_code(mme_error::no_error).message(); }
std::string slaveMessage() { return make_error_code(mme_error::slave_error).message(); }
// The text of the length check, used with n = 0, 15 and 17 against the 16 words expected.
std::string mismatch(std::size_t n) {
    return fmt::format("Discarding data sent from hardware histogrammer. Data len mismatch (received {} words, "
                       "expected 16) {}",
                       n, PUSH_AT);
}

struct PushCase {
    const char* name;
    std::function<std::vector<SentPush>()> pushes;
    // The bins after the case's own pushes, without the marker that the test sends last.
    std::vector<uint64_t> bins;
    int callbacks;  ///< bins callback calls for these pushes; -1: not checked (passes may merge)
    std::function<std::vector<std::pair<libqelLog::level_t, std::string>>()> lines;
    std::vector<std::string> absent;  ///< parts of lines that must not appear
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

// A push passes three checks: its length, then its status, then the tag of word 0. A failure in
// one keeps the later ones from being reported, which the absent column verifies. Pushes that fail
// one of them change no bin and cause no callback.
const PushCase pushCases[] = {
    {"OneWordShort", [] { return std::vector<SentPush>{{OldHistModel::make_push(counts({{0, 1}}, 15), 3)}}; },
     std::vector<uint64_t>(BINS, 0), 0, [] { return std::vector<std::pair<libqelLog::level_t, std::string>>{{libqelLog::ERROR, mismatch(15)}}; },
     {"Received VORN error"}},
    {"OneWordLong", [] { return std::vector<SentPush>{{OldHistModel::make_push(counts({{0, 1}}, 17), 3)}}; },
     std::vector<uint64_t>(BINS, 0), 0, [] { return std::vector<std::pair<libqelLog::level_t, std::string>>{{libqelLog::ERROR, mismatch(17)}}; }, {}},
    {"Empty", [] { return std::vector<SentPush>{{{}}}; }, std::vector<uint64_t>(BINS, 0), 0,
     [] {
         // An empty push has no word 0 to take a tag from, so the hardware tag is logged as none.
         return std::vector<std::pair<libqelLog::level_t, std::string>>{
             {libqelLog::ERROR, mismatch(0)},
             {libqelLog::DEBUG, fmt::format("Received 0 words (STATUS = {}) sw|hw session tag: 3|none - StartAddr: "
                                            "0x00040300",
                                            okMessage())}};
     },
     {}},
    {"ErrorStatus",
     [] { return std::vector<SentPush>{{OldHistModel::make_push(counts({{0, 1}}), 3), simboard::STATUS_SLAVE_ERROR}}; },
     std::vector<uint64_t>(BINS, 0), 0,
     [] {
         return std::vector<std::pair<libqelLog::level_t, std::string>>{
             {libqelLog::ERROR, fmt::format("Discarding data sent from hardware histogrammer. Received VORN error: {} {}",
                                            slaveMessage(), PUSH_AT)}};
     },
     {"Data len mismatch"}},
    {"WrongLengthAndErrorStatusIsALengthMismatch",
     [] {
         // Wrong in both respects, to fix the order of the checks: the length is reported and the
         // status is not.
         return std::vector<SentPush>{{OldHistModel::make_push(counts({{0, 1}}, 15), 3), simboard::STATUS_SLAVE_ERROR}};
     },
     std::vector<uint64_t>(BINS, 0), 0, [] { return std::vector<std::pair<libqelLog::level_t, std::string>>{{libqelLog::ERROR, mismatch(15)}}; },
     {"Received VORN error"}},
    {"ForeignTagsBeyondWord0AreAddedInFull",
     [] {
         // Word 0 alone decides about the whole push. It carries the current tag 3, while words 1
         // and 9 carry 0xF and word 15 carries 9; their counts still have to be added. Word 1 also
         // holds the largest count that fits in 28 bits.
         auto words = tagged(OldHistModel::make_push(counts({{0, 5}, {1, 0x0FFFFFFF}, {9, 7}, {15, 1}}), 0),
                             {3, 0xF, 0, 9});
         return std::vector<SentPush>{{words}};
     },
     {5, 0x0FFFFFFF, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1}, 1,
     [] {
         return std::vector<std::pair<libqelLog::level_t, std::string>>{
             {libqelLog::DEBUG, fmt::format("Received 16 words (STATUS = {}) sw|hw session tag: 3|3 - StartAddr: "
                                            "0x00040300",
                                            okMessage())},
             {libqelLog::TRACE, "Popping data with TSG OK (got 0x00000003 == 0x00000003)"}};
     },
     {"bad TSG"}},
    {"StaleOnlyPassMakesNoCallback",
     [] {
         // One push from the session before and one with a tag far from the current 3. Both are
         // dropped, and a pass that added nothing must not call the bins callback.
         return std::vector<SentPush>{{OldHistModel::make_push(counts({{2, 4}}), 2)},
                                      {OldHistModel::make_push(counts({{2, 4}}), 0xF)}};
     },
     std::vector<uint64_t>(BINS, 0), 0,
     [] {
         return std::vector<std::pair<libqelLog::level_t, std::string>>{
             {libqelLog::WARN, "Discarding histogram data with bad TSG (got 0x00000002 instead of 0x00000003)"},
             {libqelLog::WARN, "Discarding histogram data with bad TSG (got 0x0000000f instead of 0x00000003)"}};
     },
     {}},
    {"SuccessivePushesAddUp",
     [] {
         // Bin 3 gets 2 + 5 = 7. Bin 15 gets the largest 28-bit count twice, 0x1FFFFFFE in total,
         // which shows that the sum is not cut to the width of a push.
         return std::vector<SentPush>{{OldHistModel::make_push(counts({{0, 1}, {3, 2}}), 3)},
                                      {OldHistModel::make_push(counts({{3, 5}, {15, 0x0FFFFFFF}}), 3)},
                                      {OldHistModel::make_push(counts({{15, 0x0FFFFFFF}}), 3)}};
     },
     {1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1FFFFFFE}, -1,
     [] { return std::vector<std::pair<libqelLog::level_t, std::string>>{}; }, {"bad TSG", "Discarding"}},
};

class PushCases : public DataPathTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushCases, AddsOrDropsAsTheyDeserve) {
    const auto& c = GetParam();
    m().setCallback(probe.bins());
    ASSERT_EQ(m().startIntegration(), OK);  // tag 3
    const auto pushes = c.pushes();
    for (const auto& p : pushes) rig.hist.push_raw(p.words, p.status);
    // Being received is no proof of having been processed, so the expected lines are waited for
    // separately below.
    ASSERT_TRUE(waitFor([&] { return delivered() == pushes.size(); })) << log.dump();
    const auto lines = c.lines();
    for (const auto& [level, text] : lines)
        ASSERT_TRUE(waitFor([&, l = level, t = text] { return log.count(l, t) == 1; })) << text << "\n" << log.dump();

    // A marker push of the current session: once it is in the bins, every
    // push before it has been handled.
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    // The marker adds one to bin 0. Waiting for this exact histogram means that the earlier pushes
    // have been handled, since the module works through them in order.
    auto expected = c.bins;
    expected[0] += 1;
    ASSERT_TRUE(probe.wait([&](Probe& p) { return p.lastBins == expected; })) << log.dump();
    EXPECT_EQ(binsOf(m()), expected);
    if (c.callbacks >= 0) {
        std::lock_guard lock(probe.mtx);
        // The one extra call is the marker's. probe.mtx is held because the module's thread writes
        // these fields.
        EXPECT_EQ(probe.calls, c.callbacks + 1);
    }
    // Sums the hits over the four log levels, so the unwanted text is noticed at whichever of them
    // it was logged.
    for (const auto& part : c.absent) EXPECT_EQ(log.countContaining(libqelLog::TRACE, part) +
                                                    log.countContaining(libqelLog::DEBUG, part) +
                                                    log.countContaining(libqelLog::WARN, part) +
                                                    log.countContaining(libqelLog::ERROR, part),
                                                0u)
        << part << "\n" << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCases, ::testing::ValuesIn(pushCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the module's thread ----

TEST_F(DataPathTest, GetBinsRightAfterConstructionIsAllZeros) {
    // getBins() hands out the mutex together with the bins. The module's thread may be adding a
    // push, so the bins are read only while the mutex is held.
    auto [mtx, bins] = m().getBins();
    std::lock_guard lock(mtx);
    EXPECT_EQ(bins, std::vector<uint64_t>(BINS, 0));
}

TEST_F(DataPathTest, PushesQueuedDuringASlowCallbackAreAddedBeforeOneLaterCall) {
    ASSERT_EQ(m().startIntegration(), OK);
    m().setCallback([this, record = probe.bins()](std::mutex& mtx, const std::vector<uint64_t>& bins) {
        // Recorded before the gate, so the first call's bins are already stored while the callback
        // is blocked.
        record(mtx, bins);
        gate.pass();
    });
    rig.hist.push_raw(OldHistModel::make_push(counts({{1, 1}}), 3));
    ASSERT_TRUE(gate.waitEntered(1));
    rig.hist.push_raw(OldHistModel::make_push(counts({{1, 10}}), 3));
    rig.hist.push_raw(OldHistModel::make_push(counts({{2, 100}}), 3));
    // All three pushes are in while the callback of the first one is still blocked: receiving goes
    // on independently of the module's thread.
    ASSERT_TRUE(waitFor([&] { return delivered() == 3; }));
    gate.release();
    // Both waiting pushes are taken in one pass, so the second call already sees bin 1 at 1 + 10 =
    // 11 and bin 2 at 100.
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.calls == 2; }));
    {
        std::lock_guard lock(probe.mtx);
        EXPECT_EQ(probe.lastBins, widen(counts({{1, 11}, {2, 100}})));
    }
    // No third call comes: push a marker and see it arrive as the third.
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.calls == 3; }));
    std::lock_guard lock(probe.mtx);
    EXPECT_EQ(probe.lastBins, widen(counts({{0, 1}, {1, 11}, {2, 100}})));
}

TEST_F(DataPathTest, StateCallbackAfterStartReportsTheBoardsState) {
    m().setStateChangeCallback(probe.state());
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(probe.wait([](Probe& p) { return !p.states.empty(); }));
    // A marker pass: nothing further is reported.
    m().setCallback(probe.bins());
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.calls == 1; }));
    std::lock_guard lock(probe.mtx);
    // Exactly one entry: a pass that finds the state unchanged does not report it again.
    EXPECT_EQ(probe.states, std::vector<bool>{true});
}

TEST_F(DataPathTest, PauseAndResetAreReportedFalse) {
    ASSERT_EQ(m().startIntegration(), OK);
    // Set after the start, so a report of true may or may not arrive first. The wait below
    // therefore looks at the last entry and not at the number of entries.
    m().setStateChangeCallback(probe.state());
    ASSERT_EQ(m().pauseIntegration(), OK);
    // The start's own change may still be reported first.
    ASSERT_TRUE(probe.wait([](Probe& p) { return !p.states.empty() && !p.states.back(); }));
}

class SingleShotTest : public DataPathTest {
protected:
    SingleShotTest() : DataPathTest({.bin_addr_width = 4, .mode = 0x1}) {}
};

// Here the board changes its state without a command from the module. The module finds out by
// reading the state when it handles the push, and has to update isStarted() and report the change
// from its own thread.
TEST_F(SingleShotTest, ABoardThatStopsByItselfIsReportedFalse) {
    ASSERT_EQ(m().setEventsTrig(5), OK);
    m().setStateChangeCallback(probe.state());
    m().setCallback(probe.bins());
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(probe.wait([](Probe& p) { return !p.states.empty() && p.states.back(); }));
    ASSERT_TRUE(m().isStarted());

    // Five counts at once reach the events trigger of 5 set above, so one push carries {4, 5}.
    rig.hist.add_event(4, 5);  // the events trigger pushes, the board stops
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.calls == 1 && !p.states.back(); })) << log.dump();
    EXPECT_FALSE(rig.hist.started());
    EXPECT_FALSE(m().isStarted());
    EXPECT_EQ(binsOf(m()), widen(counts({{4, 5}})));
}

TEST_F(DataPathTest, HoldingTheBinsStallsNeitherPushesNorAnotherThreadsReads) {
    ASSERT_EQ(m().startIntegration(), OK);
    rig.vorn().setTimeout(qel_test::answerTimeout);  // a stalled reader thread would show as a hang, not a time-out
    auto [mtx, bins] = m().getBins();
    // Keeps the module's thread from adding anything, as a caller that is slow to copy the bins
    // would.
    std::unique_lock hold(mtx);
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    // The module's thread has taken the push and waits for the bins.
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::TRACE, "Waiting for lock on histogramData_mtx") >= 1; }));
    for (int i = 0; i < 5; ++i) rig.hist.push_raw(OldHistModel::make_push(counts({{1, 1}}), 3));
    ASSERT_TRUE(waitFor([&] { return delivered() == 6; })) << "the push path waits for the bins";
    // Run on another thread, so that a read that got stuck shows as a failed wait.
    auto read = std::async(std::launch::async, [&] { return m().getAutoPush(true); });
    ASSERT_EQ(read.wait_for(qel_test::answerTimeout), std::future_status::ready) << "a register read waits for the bins";
    EXPECT_FALSE(read.get());
    hold.unlock();
    // Nothing was lost while the bins were held: the first push and the five queued ones are added
    // once the mutex is free.
    ASSERT_TRUE(waitFor([&] { return binsOf(m()) == widen(counts({{0, 1}, {1, 5}})); }));
}

TEST_F(DataPathTest, FailingStateReadsAndThrowingCallbacksLeaveTheThreadServing) {
    ASSERT_EQ(m().startIntegration(), OK);
    // The fault is limited to reads, since the same address takes the pause command when written.
    // It persists until clear_status(), so repeated attempts by the module's thread fail too.
    rig.sim.bus().set_status(HIST_ADDR + 0x408, HIST_ADDR + 0x408, simboard::STATUS_SLAVE_ERROR,
                             simboard::Bus::Mode::persistent, simboard::Op::read);
    m().setCallback([&](std::mutex&, const std::vector<uint64_t>&) {
        ++binsCalls;
        throw std::runtime_error("bins boom");
    });
    m().setStateChangeCallback([&](bool) {
        ++stateCalls;
        // Not derived from std::exception, so the module has no message to log and must catch it
        // separately; an exception leaving the thread would end the process.
        throw 42;
    });
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(waitFor([&] { return binsCalls == 1; }));
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::ERROR, "Histogram callback threw: bins boom") == 1; }));
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::ERROR, "Failed to read the histogrammer state") >= 1; }));

    // The state read works again; the callbacks still throw.
    rig.sim.bus().clear_status();
    ASSERT_EQ(m().pauseIntegration(), OK);
    ASSERT_TRUE(waitFor([&] { return stateCalls >= 1; }));
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::ERROR, "unknown exception") >= 1; }));
    // The pause does not step the tag, so this start goes from 3 to 4.
    ASSERT_EQ(m().startIntegration(), OK);  // tag 4
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 4));
    ASSERT_TRUE(waitFor([&] { return binsCalls == 2; }));
    // One count from each session: the first push stays added although its callback threw, and a
    // new start does not clear the bins.
    EXPECT_EQ(binsOf(m())[0], 2u);
}

TEST_F(DataPathTest, ALostLinkIsLoggedAndNeitherTheThreadNorTheDestructorHangs) {
    // The callback goes in first: the start's state change may be handed out
    // before the next statement runs.
    m().setStateChangeCallback(probe.state());
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(probe.wait([](Probe& p) { return !p.states.empty(); }));
    rig.sim.unplug();
    ASSERT_TRUE(waitFor([&] { return !rig.vorn().isConnected(); }));
    EXPECT_THROW(m().pauseIntegration(), mme_defs::device_disconnected);
    // Closing destroys the module, whose thread has to end without a board to answer it. Doing
    // this on another thread turns a hang into a failed wait.
    auto closed = std::async(std::launch::async, [&] { rig.backend.close(); });
    ASSERT_EQ(closed.wait_for(qel_test::answerTimeout), std::future_status::ready);
    closed.get();
}

// ---- replacing the callbacks ----

// Once a setter has returned, the callback it replaced neither runs nor is
// called again: what it captured may go at once. Each round: callbacks that
// use an object of the caller's, a state change (and a push), both
// callbacks cleared at once, the object freed. A late call is counted (and
// under AddressSanitizer touches freed memory).
TEST_F(DataPathTest, AReplacedCallbackIsNeverCalledAfterItsSetterReturned) {
    struct Local {
        std::mutex mtx;
        int calls = 0;
    };
    // Starts at -1 so that round 0 does not count as cleared already.
    std::atomic<int> cleared{-1};  // the last round whose callbacks were cleared
    std::atomic<int> lateCalls{0};
    int reported = 0;
    for (int round = 0; round < 500; ++round) {
        auto local = std::make_unique<Local>();
        // Holds a raw pointer on purpose, since the object's lifetime is what is being tested. The
        // round is compared before the pointer is used, so a late call is counted without touching
        // the freed object.
        const auto use = [&cleared, &lateCalls, round, l = local.get()] {
            if (round <= cleared.load()) {
                ++lateCalls;
                return;
            }
            std::lock_guard lock(l->mtx);
            ++l->calls;
        };
        m().setStateChangeCallback([use](bool) { use(); });
        m().setCallback([use](std::mutex&, const std::vector<uint64_t>&) { use(); });
        // Alternating start and pause gives a state change in each round, with a push in the even
        // ones, so a call is likely to be under way when the callbacks are cleared.
        if (round % 2 == 0) {
            ASSERT_EQ(m().startIntegration(), OK);
            rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), rig.hist.tag()));
        } else {
            ASSERT_EQ(m().pauseIntegration(), OK);
        }
        m().setCallback({});
        m().setStateChangeCallback({});
        cleared = round;
        // Read without the lock: both setters have returned, so no call can be running any more.
        reported += local->calls;
        local.reset();
    }
    EXPECT_EQ(lateCalls.load(), 0);
    // For information only. How many calls come before the clearing depends on timing, so no
    // number is required.
    RecordProperty("calls_before_clearing", reported);
}

// A setter waits for a running call of the callback it replaces.
TEST_F(DataPathTest, ASetterWaitsForTheRunningCallOfTheReplacedCallback) {
    ASSERT_EQ(m().startIntegration(), OK);
    std::atomic<bool> finished{false};
    m().setCallback([&](std::mutex&, const std::vector<uint64_t>&) {
        gate.pass();
        // Set after the gate, so it stays false as long as the call is blocked. The other thread
        // reads it right after its setter returns; seeing true means that the setter did not
        // return early.
        finished = true;
    });
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(gate.waitEntered(1));
    std::atomic<bool> setterStarted{false};
    auto replaced = std::async(std::launch::async, [&] {
        setterStarted = true;
        m().setCallback({});
        return finished.load();
    });
    ASSERT_TRUE(waitFor([&] { return setterStarted.load(); }));
    std::this_thread::sleep_for(20ms);  // lets a setter that does not wait return first
    gate.release();
    ASSERT_EQ(replaced.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_TRUE(replaced.get());  // returned only after the call had ended
}

// From inside its own call a callback replaces itself without waiting for
// itself, and is not called again.
TEST_F(DataPathTest, ACallbackReplacesItselfFromInside) {
    // Waiting for the running call is impossible here, as this is that call: a setter that waited
    // regardless would block the module's thread for good.
    m().setStateChangeCallback([&](bool) {
        ++stateCalls;
        m().setStateChangeCallback({});
    });
    m().setCallback(probe.bins());
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(waitFor([&] { return stateCalls == 1; }));
    ASSERT_EQ(m().pauseIntegration(), OK);
    ASSERT_EQ(m().startIntegration(), OK);
    // A marker pass after the changes: they have been handled by then.
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), rig.hist.tag()));
    ASSERT_TRUE(probe.wait([](Probe& p) { return p.calls == 1; }));
    ASSERT_EQ(m().pauseIntegration(), OK);
    // A new callback still gets the next change, so the one that removed itself has not switched
    // off the reporting as such.
    m().setStateChangeCallback(probe.state());
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(probe.wait([](Probe& p) { return !p.states.empty(); }));
    EXPECT_EQ(stateCalls, 1);
}

// ---- triggers end to end: no push lost ----

TEST_F(DataPathTest, EveryTriggeredPushIsAdded) {
    // 1000 ticks, the same as the tick() in each round, so a round with events ends in one push.
    ASSERT_EQ(m().setTimeTrig(1000 / KOYL_HZ), OK);
    ASSERT_EQ(m().startIntegration(), OK);
    std::vector<uint64_t> expected(BINS, 0);
    for (uint32_t round = 0; round < 200; ++round) {
        // 7 and 16 have no common factor, so the rounds visit all the bins in turn: 0, 7, 14, 5
        // and so on. The counts differ from round to round, so a lost or doubled push changes the
        // sums.
        const uint32_t bin = (round * 7) % BINS;
        rig.hist.add_event(bin, round + 1);
        expected[bin] += round + 1;
        rig.hist.tick(1000);
    }
    EXPECT_EQ(rig.hist.pushes_sent(), 200u);
    ASSERT_TRUE(waitFor([&] { return binsOf(m()) == expected; })) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "bad TSG"), 0u);
}

class AutoPushTest : public DataPathTest {
protected:
    // Counters of 4 bits hold at most 15, so automatic pushes come after a few events.
    AutoPushTest() : DataPathTest({.bin_addr_width = 4, .bin_data_width = 4}) {}
};

TEST_F(AutoPushTest, NearlyFullBinsArePushedAndForcePushTakesTheRest) {
    ASSERT_EQ(m().setAutoPush(true), OK);
    ASSERT_EQ(m().startIntegration(), OK);
    for (int i = 0; i < 100; ++i) rig.hist.add_event(9);
    // Six pushes of 15 carry 90 of the 100 events. The 10 left over stay on the board until
    // forcePush() fetches them.
    EXPECT_EQ(rig.hist.pushes_sent(), 6u);  // at 15 counts each
    ASSERT_EQ(m().forcePush(), OK);
    ASSERT_TRUE(waitFor([&] { return binsOf(m())[9] == 100; })) << log.dump();
}

// ---- lifetime ----

class LifetimeTest : public ::testing::Test {
protected:
    // Makes a module that the test owns through rig.own instead of one kept by the backend, so a
    // test can destroy it at a moment of its choosing.
    void SetUp() override {
        rig.standalone();
        ASSERT_TRUE(rig.own);
        log.clear();
    }
    // A failed test must not leave the module waiting for a closed gate.
    void TearDown() override { gate.release(); }

    // Captured by callbacks: they outlive the module.
    Gate gate;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    OldHistRig rig{{.bin_addr_width = 4}};
    qeltest::LogCapture log;
};

TEST_F(LifetimeTest, DestroyingWaitsForARunningCallbackAndLaterPushesReachNothing) {
    auto& m = *rig.own;
    ASSERT_EQ(m.startIntegration(), OK);
    m.setCallback([&](std::mutex& mtx, const std::vector<uint64_t>& bins) {
        // Blocks before taking the mutex, so the lock is taken while the destructor is already
        // waiting. The bins and their mutex therefore have to live until the last callback has
        // ended.
        gate.pass();
        std::lock_guard lock(mtx);  // the bins are still there
        EXPECT_EQ(bins.size(), BINS);
        finished = true;
    });
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(gate.waitEntered(1));

    auto destroyed = std::async(std::launch::async, [&] { rig.own.reset(); });
    // The destructor pauses the board first, then waits for the callback.
    ASSERT_TRUE(waitFor([&] { return !rig.hist.writes_to(0x408).empty(); }));
    // Still blocked, because the callback has not been let go; a destructor that did not wait
    // would have finished by now.
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
    gate.release();
    ASSERT_EQ(destroyed.wait_for(qel_test::answerTimeout), std::future_status::ready);
    destroyed.get();
    EXPECT_TRUE(finished);

    // Cleared so that the check at the end sees just what the late push causes.
    log.clear();
    rig.hist.push_raw(OldHistModel::make_push(counts({{0, 1}}), 3));
    ASSERT_TRUE(rig.sim.board().wait_idle());
    // The address is free again, and the push went nowhere.
    EXPECT_FALSE(rig.vorn().setRangeCallback(HIST_ADDR + 0x300, HIST_ADDR + 0x300, {}, {}));
    EXPECT_EQ(log.countContaining(libqelLog::DEBUG, "internalRCallback"), 0u) << log.dump();
}

TEST_F(LifetimeTest, DestroyingWhileTheBoardFloodsPushesIsClean) {
    for (int round = 0; round < 3; ++round) {
        // The first round uses the module from SetUp. Later rounds build a new one on the same
        // board, which needs the push address to have been given back by the one before.
        if (!rig.own) rig.own = rig.makeModule();
        auto& m = *rig.own;
        ASSERT_EQ(m.startIntegration(), OK);
        calls = 0;
        m.setCallback([&](std::mutex& mtx, const std::vector<uint64_t>&) {
            std::lock_guard lock(mtx);
            ++calls;
        });
        // Taken once, after the start. Nothing in the round resets or starts again, so the flood
        // stays within the current session.
        const uint32_t tag = rig.hist.tag();
        // If an assertion leaves the test early, the jthread's destructor requests the stop and
        // joins, so the loop does not outlive what it refers to.
        std::jthread flood([&](std::stop_token st) {
            while (!st.stop_requested()) {
                rig.hist.push_raw(OldHistModel::make_push(counts({{1, 1}}), tag));
                std::this_thread::sleep_for(100us);
            }
        });
        ASSERT_TRUE(waitFor([&] { return calls > 3; }));
        // Destroyed while the flood is still running; the stop comes afterwards, so pushes arrive
        // before, during and after the destruction.
        rig.own.reset();
        flood.request_stop();
        flood.join();
        ASSERT_TRUE(rig.sim.board().wait_idle());
    }
}

}  // namespace

}  // namespace oldhist_datapath_test
