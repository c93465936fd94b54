// Starting and stopping the histogrammer against the board model: the two
// enable forms and their register writes, lengths, the running state and
// its refusals, pause and disable, the board's own stop, single
// acquisitions, the start-of-acquisition wait, and failures (bus errors at
// every step, a lost link, a board that never ends).

#include "hist_rig.h"
#include "log_capture.h"
#include "modules/virtual/qelmodule.h"
#include "qelchannel_test_hooks.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>

namespace hist_enable_test {

using namespace histtest;
namespace histreg = simboard::histreg;
using ChannelAndEdge = QelHistogrammerModule::ChannelAndEdge;
using Edge = HistModel::Edge;
using seconds_d = std::chrono::duration<double>;
using simboard::ChannelModel;

namespace {

constexpr uint32_t LOG2 = 6;  // 64 bins keep the windows small
// Must stay 2 to the power of LOG2, since expected bins are compared as whole vectors, length
// included.
constexpr std::size_t BINS = 64;
// 2^8 steps of 15.625 ns make 4 us. Window and gate lengths are counted in this unit, so 1 ms is
// 250.
constexpr double PERIOD = 4e-6;  // overflow period of the converter below
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Gives each bin its own value, so shifted or swapped bins show up. The sum of n such windows is
// ramp(n), which lets a test read off how many windows were added.
std::vector<uint64_t> ramp(uint64_t scale = 1) {
    std::vector<uint64_t> b(BINS);
    for (std::size_t i = 0; i < BINS; ++i) b[i] = i * scale;
    return b;
}

/// One histogrammer with 64 bins on a converter whose timestamp counter
/// wraps every 4 us (15.625 ns clock, 8 coarse bits).
void setUp(HistRig& rig) {
    // The converter and the histogrammer have to be in the layout before load() is called.
    rig.layout.set_converter(15625, 4, 12, 8);
    rig.addHist({.log2_word = LOG2});
    rig.load();
}

// The first two are the overloads of enable(), the third is enableSingle().
enum class Form { continuous, trigger, single };

const char* formName(Form f) {
    switch (f) {
    case Form::continuous: return "continuous";
    case Form::trigger: return "trigger";
    default: return "single";
    }
}

// Fixture around one histogrammer: a test drives the module through h(), plays the board through
// m(), and compares what reached the registers. Windows come when the test calls step() or fire(),
// and the callbacks they cause are awaited through calls.
class Acq : public ::testing::Test {
protected:
    void SetUp() override {
        setUp(rig);
        ASSERT_TRUE(rig.failures.empty());
        // The raw lengths expected below rest on this period, so a different clock stops the test
        // here.
        ASSERT_NEAR(TA::overflowPeriod(h()), PERIOD, 1e-18);
        log.clear();
    }
    QelHistogrammerModule& h() { return rig.hist(); }
    HistModel& m() { return rig.model(); }
    ChannelModel& input(uint32_t i) { return rig.conv->channel(i); }
    // Read from the board's register, which shows whether an edge request is in force on that
    // input.
    uint32_t edges(uint32_t i) { return input(i).word(ChannelModel::EDGETRIGGER); }
    std::vector<uint32_t> allEdges() { return {edges(0), edges(1), edges(2), edges(3)}; }
    // Offsets count from the histogrammer's base. The edge registers belong to the converter's
    // channels and don't appear in this list.
    std::vector<OffsetWrite> writes() { return offsetWrites(rig, rig.layout.hist_base(0)); }
    std::vector<uint32_t> writesTo(uint32_t offset) {
        std::vector<uint32_t> out;
        for (const auto& w : writes())
            if (w.offset == offset) out.push_back(w.value);
        return out;
    }
    void clearBusLog() { rig.sim.bus().clear_log(); }
    // Counts writes at all addresses, the channels' edge registers included, which writes() leaves
    // out. Refused calls are checked with this one.
    std::size_t busWrites() {
        std::size_t n = 0;
        for (const auto& a : rig.sim.bus().accesses())
            if (a.op == simboard::Op::write) ++n;
        return n;
    }

    // Declared before the rig and so destroyed after it: messages from the rig's teardown still
    // fall into the capture.
    qeltest::LogCapture log;
    HistRig rig;
    CallLog calls;
};

// ---- the enable forms ----

TEST_F(Acq, ContinuousWritesInOrderAndHoldsTheInputs) {
    clearBusLog();
    // 1 ms / 4 us = 250 periods. TRIGGER is cleared before the length is written, so no trigger
    // from an earlier run stays beside it, and ENABLE comes last, when the other registers are
    // set.
    const seconds_d len = h().enable(std::chrono::milliseconds(1), 7);
    EXPECT_NEAR(len.count(), 1e-3, 1e-15);
    EXPECT_EQ(writes(), (std::vector<OffsetWrite>{{histreg::ENABLE_AUX, 1},
                                                  {histreg::TRIGGER, 0},
                                                  {histreg::WIN_LEN, 250},
                                                  {histreg::WIN_COUNT, 7},
                                                  {histreg::ENABLE, 1}}));
    EXPECT_TRUE(h().isRunning());
    // Measurement 1 and reference 0, both rising, as constructed.
    EXPECT_EQ(allEdges(), (std::vector<uint32_t>{1, 1, 0, 0}));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Histogram enabled (integrationTime = 1.00 ms (raw: 250); count=7)"), 1u);
    // With true the call returns after the run has ended, so the state can be checked at once.
    h().disable(true);
    EXPECT_FALSE(h().isRunning());
    EXPECT_EQ(allEdges(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(Acq, TriggerFormWritesAndHoldsTheTriggerEdge) {
    struct Row {
        ChannelAndEdge trig;
        uint32_t word;
        uint32_t edge;
    };
    // The words carry the input number in the low bits and have bit 30 set for rising and clear
    // for falling, with bit 31 set in both. WIN_LEN is cleared first here, the mirror of the
    // continuous form, which clears TRIGGER.
    for (const Row& r : {Row{{2, QelChannel::RISING}, 0xC0000002u, 1}, Row{{3, QelChannel::FALLING}, 0x80000003u, 2}}) {
        SCOPED_TRACE(r.word);
        clearBusLog();
        h().enable(r.trig, 5);
        EXPECT_EQ(writes(), (std::vector<OffsetWrite>{{histreg::ENABLE_AUX, 1},
                                                      {histreg::WIN_LEN, 0},
                                                      {histreg::TRIGGER, r.word},
                                                      {histreg::WIN_COUNT, 5},
                                                      {histreg::ENABLE, 1}}));
        EXPECT_EQ(edges(r.trig.channel), r.edge);
        h().disable(true);
        EXPECT_EQ(allEdges(), (std::vector<uint32_t>{0, 0, 0, 0}));
    }
}

TEST_F(Acq, TriggerRefusalsWriteNothing) {
    struct Row {
        ChannelAndEdge trig;
        std::string text;
    };
    const std::string sameInput = "Cannot use measure or reference channel as trigger channel for external windowing";
    const Row rows[] = {
        {{1, QelChannel::RISING}, sameInput},                              // the measurement input
        {{0, QelChannel::FALLING}, sameInput},                             // the reference input
        {{2, QelChannel::BOTH}, "Only RISING or FALLING edge are supported"},
        {{2, QelChannel::NONE}, "Only RISING or FALLING edge are supported"},
        {{4, QelChannel::RISING}, "Invalid channel number"},  // ch_num is 4
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        clearBusLog();
        try {
            h().enable(r.trig, 0);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), r.text);
        }
        // This covers the edge registers too: a refused trigger must not have taken an edge
        // request on the way.
        EXPECT_EQ(busWrites(), 0u);
        EXPECT_FALSE(h().isRunning());
    }
    EXPECT_EQ(log.count(libqelLog::WARN, "Invalid channel number 4"), 1u);
    // Nothing stuck: a valid trigger is accepted.
    h().enable(ChannelAndEdge(2, QelChannel::RISING), 0);
    h().disable(true);
}

TEST_F(Acq, TriggerEventsOpenWindowsOnlyOnTheSelectedEdge) {
    h().setCallback(calls.callback());
    m().set_bins(ramp());
    h().enable(ChannelAndEdge(2, QelChannel::RISING), 0);
    EXPECT_EQ(m().step(3), 0u);                // no internal windows
    // Trigger events bound the windows: the first rising edge opens one, and the next closes it
    // and opens another, so n events give n - 1 windows.
    EXPECT_FALSE(m().fire(2, Edge::rising));   // opens the first window
    EXPECT_FALSE(m().fire(2, Edge::falling));  // not the trigger's edge
    EXPECT_FALSE(m().fire(3, Edge::rising));   // not the trigger's input
    EXPECT_TRUE(m().fire(2, Edge::rising));
    ASSERT_TRUE(calls.waitCount(1));
    EXPECT_EQ(calls.get()[0].winID, 1u);
    EXPECT_EQ(calls.bins(), ramp());
    // An input that reacts to no edge opens no window.
    input(2).set_word(ChannelModel::EDGETRIGGER, 0);
    // The event closes nothing while the input's register is NONE, so the trigger works only as
    // long as the edge taken by enable() is in force.
    EXPECT_FALSE(m().fire(2, Edge::rising));
    input(2).set_word(ChannelModel::EDGETRIGGER, 1);
    EXPECT_TRUE(m().fire(2, Edge::rising));
    ASSERT_TRUE(calls.waitCount(2));
    h().disable(true);
    EXPECT_EQ(edges(2), 0u);
}

// Window lengths: whole overflow periods, at least one and at most 2^32 - 1;
// no zero (the trigger's value), no undefined conversion.
TEST_F(Acq, WindowLengthTable) {
    // A length is divided by 4 us. 1 us is less than one period and is raised to 1; 1e5 s would be
    // 2.5e10 periods and is held at 2^32 - 1, about 17180 s.
    struct Row {
        double seconds;
        std::optional<uint32_t> raw;  // empty: refused
    };
    const Row rows[] = {
        {1e-6, 1},     {4e-6, 1},           {1e-3, 250},          {0.0, std::nullopt},
        {-1e-3, std::nullopt}, {NaN, std::nullopt}, {Inf, std::nullopt}, {-Inf, std::nullopt},
        {1e5, 0xFFFFFFFFu},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.seconds);
        clearBusLog();
        if (!r.raw) {
            try {
                h().enable(seconds_d(r.seconds), 0);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid integration time");
            }
            EXPECT_EQ(busWrites(), 0u);
            EXPECT_FALSE(h().isRunning());
            continue;
        }
        const seconds_d len = h().enable(seconds_d(r.seconds), 0);
        // The return value is the length really set, worked out from the raw count, not the one
        // asked for. The tolerance is relative because the lengths run from 4 us to several hours.
        EXPECT_NEAR(len.count(), double(*r.raw) * PERIOD, double(*r.raw) * PERIOD * 1e-12);
        EXPECT_EQ(writesTo(histreg::WIN_LEN), std::vector<uint32_t>{*r.raw});
        h().disable(true);
    }
}

TEST_F(Acq, SingleLengthTable) {
    for (double t : {0.0, -1.0, NaN, Inf}) {
        SCOPED_TRACE(t);
        clearBusLog();
        EXPECT_THROW(h().enableSingle(seconds_d(t)), std::invalid_argument);
        EXPECT_EQ(busWrites(), 0u);
    }
    // Below one period: one window of one period.
    clearBusLog();
    auto small = h().enableSingle(seconds_d(1e-6));
    EXPECT_EQ(writesTo(histreg::WIN_COUNT), std::vector<uint32_t>{1});
    EXPECT_EQ(writesTo(histreg::WIN_LEN), std::vector<uint32_t>{1});
    m().step(1);
    EXPECT_NEAR(small.get().first, PERIOD, 1e-18);
    // So long that the window count would pass 2^32 - 1.
    clearBusLog();
    // Even at 0.75 s a window, 1e10 s would take about 1.3e10 windows, so the count is held at its
    // 32-bit limit instead of wrapping to a short run.
    auto huge = h().enableSingle(seconds_d(1e10));
    EXPECT_EQ(writesTo(histreg::WIN_COUNT), std::vector<uint32_t>{0xFFFFFFFFu});
    h().disable(true);
    EXPECT_THROW(huge.get(), QelHistogrammerModule::acquisition_aborted);
}

// ---- lifecycle ----

TEST_F(Acq, RunningEndsOnlyWithTheEndMarker) {
    // Holding the end marker separates the request to stop from the stop itself: disable(false)
    // returns without waiting, and the module counts as running until the marker arrives.
    m().set_end_mode(HistModel::EndMode::hold);
    h().enable(std::chrono::milliseconds(1), 0);
    h().disable(false);
    ASSERT_TRUE(waitFor([&] { return m().held_ends() == 1; }));
    // Gives a change of state that comes too early time to show, since there is no event to wait
    // for when nothing should happen.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(h().isRunning());
    m().release_held_ends();
    EXPECT_TRUE(waitFor([&] { return !h().isRunning(); }));
}

TEST_F(Acq, RefusalsWhileRunningAndStopping) {
    using Call = std::function<void(QelHistogrammerModule&)>;
    struct Row {
        const char* text;
        Call call;
    };
    const Row rows[] = {
        {"Can't change channels while histogram is running", [](auto& x) { x.setMeasCh(2, QelChannel::RISING); }},
        {"Can't change channels while histogram is running", [](auto& x) { x.setRefCh(2, QelChannel::RISING); }},
        {"Can't change window edges while histogram is running", [](auto& x) { x.setBoundsRaw(0, std::nullopt, 100); }},
        {"Can't change gate length while histogram is running", [](auto& x) { x.setGateLen(1ms); }},
        {"Can't change gate length while histogram is running", [](auto& x) { x.disableGate(); }},
        {"Histogram already running", [](auto& x) { x.enable(1ms, 0); }},
        {"Histogram already running", [](auto& x) { x.enable(ChannelAndEdge(2, QelChannel::RISING), 0); }},
        {"Already running", [](auto& x) { x.enableSingle(1s); }},
    };
    m().set_end_mode(HistModel::EndMode::hold);
    h().enable(std::chrono::milliseconds(1), 0);
    // The rows run twice within one acquisition, first while it runs and then while it is
    // stopping. Both states must refuse with the same texts and without a bus write.
    for (bool stopping : {false, true}) {
        if (stopping) h().disable(false);  // the end marker is held: stopping
        clearBusLog();
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.text) + (stopping ? " (stopping)" : ""));
            try {
                r.call(h());
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), r.text);
            }
        }
        EXPECT_EQ(busWrites(), 0u);
    }
    // The run can't end while its marker is held, so it is let go before the rig is torn down.
    m().release_held_ends();
    ASSERT_TRUE(waitFor([&] { return !h().isRunning(); }));
}

TEST_F(Acq, PauseKeepsSumsAndFlagsDisableStartsFromZero) {
    // Windows are added from another thread, so the bins and the flag are copied together under
    // the accumulator's mutex.
    const auto acc = [&] {
        std::lock_guard lock(h().getAccumulator().mutex);
        return std::make_pair(h().getAccumulator().bins, h().getAccumulator().status.overflow);
    };
    h().setAccumulate(true);
    h().setCallback(calls.callback());
    m().set_bins(ramp());
    h().enable(std::chrono::milliseconds(1), 0);
    // The overflow is set for the first window and not for the second. The flag must still be up
    // after both, as it belongs to the sums and not to the latest window.
    m().set_overflow(true);
    m().step(1);
    m().set_overflow(false);
    m().step(1);
    ASSERT_TRUE(calls.waitCount(2));
    h().pause(true);
    EXPECT_EQ(acc(), std::make_pair(ramp(2), true));

    h().enable(std::chrono::milliseconds(1), 0);
    m().step(1);
    ASSERT_TRUE(calls.waitCount(4));  // + the end of the paused run, + one window
    EXPECT_EQ(acc(), std::make_pair(ramp(3), true));

    // Unlike pause(), disable() ends the series: the next run starts with new sums and a cleared
    // flag, so one window gives ramp(1). The six calls are the four before, the end of this run
    // and the new window.
    h().disable(true);
    h().enable(std::chrono::milliseconds(1), 0);
    m().step(1);
    ASSERT_TRUE(calls.waitCount(6));
    EXPECT_EQ(acc(), std::make_pair(ramp(1), false));
    h().disable(true);
}

TEST_F(Acq, BoardStopsAfterCountOnce) {
    h().setCallback(calls.callback());
    clearBusLog();
    h().enable(std::chrono::milliseconds(1), 3);
    // Asked for five windows, the board makes three and ends by itself. The module must notice
    // this and release the inputs without a disable() call.
    EXPECT_EQ(m().step(5), 3u);
    ASSERT_TRUE(waitFor([&] { return !h().isRunning(); }));
    // The enable's 1, then the worker's 0; nothing else.
    EXPECT_EQ(writesTo(histreg::ENABLE), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Resetting hardware enable register"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Received packet with size = 1, hw histogram stopped"), 1u);
    // The first window (stale ID, sent at the start) is never reported.
    ASSERT_TRUE(calls.waitCount(4));
    const auto s = calls.get();
    ASSERT_EQ(s.size(), 4u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].winID, i + 1);
        EXPECT_TRUE(s[i].running);
    }
    EXPECT_FALSE(s[3].running);
    EXPECT_EQ(allEdges(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// ---- single acquisitions ----

TEST_F(Acq, SingleWindowsLengthAndBins) {
    struct Row {
        double seconds;
        uint32_t windows;
        uint32_t raw;
        double duration;
    };
    h().setCallback(calls.callback());
    m().set_bins(ramp());
    // Up to 0.75 s one window is enough, and 0.76 s takes two. For 2 s, three windows of 0.666667
    // s come to 166666.67 periods each, cut to 166666, and the result reports 3 x 166666 x 4 us =
    // 1.999992 s.
    for (const Row& r : {Row{2.0, 3, 166666, 1.999992}, Row{0.75, 1, 187500, 0.75}, Row{0.76, 2, 95000, 0.76}}) {
        SCOPED_TRACE(r.seconds);
        clearBusLog();
        auto fut = h().enableSingle(seconds_d(r.seconds));
        EXPECT_EQ(writesTo(histreg::WIN_COUNT), std::vector<uint32_t>{r.windows});
        EXPECT_EQ(writesTo(histreg::WIN_LEN), std::vector<uint32_t>{r.raw});
        EXPECT_EQ(m().step(r.windows), r.windows);
        // The future becomes ready after the run has stopped, so the check of isRunning() needs no
        // wait of its own.
        ASSERT_EQ(fut.wait_for(qel_test::answerTimeout), std::future_status::ready);
        EXPECT_FALSE(h().isRunning());
        const auto [duration, bins] = fut.get();
        EXPECT_NEAR(duration, r.duration, 1e-12);
        EXPECT_EQ(bins, ramp(r.windows));
        EXPECT_FALSE(h().getAccumulate());
    }
    EXPECT_EQ(log.count(libqelLog::TRACE, "Target: 3 windows of 0.666667 s"), 1u);
    // The callback saw none of it, and is back for the next acquisition.
    EXPECT_EQ(calls.count(), 0u);
    h().enable(std::chrono::milliseconds(1), 1);
    m().step(1);
    ASSERT_TRUE(calls.waitCount(2));
    EXPECT_EQ(calls.get()[0].winID, 1u);
    EXPECT_EQ(calls.bins(), ramp());  // replaced, not summed
}

TEST_F(Acq, DisableDuringSingleAbortsAndRestores) {
    // 10 us is 2.5 periods and is cut to 2, so 8 us is what the getter must show again after the
    // acquisition.
    ASSERT_NEAR(h().setGateLen(std::chrono::microseconds(10)).count(), 8e-6, 1e-18);
    h().setCallback(calls.callback());
    auto fut = h().enableSingle(2s);
    // A single acquisition borrows the module's settings: the gate is off, accumulation is on and
    // the caller's callback is set aside. They have to come back even when the acquisition is
    // aborted.
    EXPECT_FALSE(h().getGateLen());
    EXPECT_EQ(m().reg(histreg::GATE), 0u);
    EXPECT_TRUE(h().getAccumulate());
    m().step(1);
    clearBusLog();
    h().disable(false);
    ASSERT_EQ(fut.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(fut.get(), QelHistogrammerModule::acquisition_aborted);
    // Ready means stopped, with everything back.
    EXPECT_FALSE(h().isRunning());
    ASSERT_TRUE(h().getGateLen());
    EXPECT_NEAR(h().getGateLen()->count(), 8e-6, 1e-18);
    EXPECT_EQ(writesTo(histreg::GATE), std::vector<uint32_t>{2});
    EXPECT_FALSE(h().getAccumulate());
    EXPECT_EQ(calls.count(), 0u);
    // A new single acquisition is accepted.
    auto next = h().enableSingle(0.75s);
    m().step(1);
    EXPECT_NEAR(next.get().first, 0.75, 1e-12);
    // And the callback is the caller's again.
    h().enable(1ms, 1);
    m().step(1);
    EXPECT_TRUE(calls.waitCount(2));
}

TEST_F(Acq, EnableRightAfterAWaitedDisableWritesNoGate) {
    h().setGateLen(std::chrono::microseconds(10));
    // Ending a single acquisition restores the gate. If that write came after disable(true) had
    // returned, it would land in the cleared log during the next run. Twenty rounds give such a
    // late write more chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto fut = h().enableSingle(0.75s);
        h().disable(true);
        clearBusLog();
        ASSERT_NO_THROW(h().enable(1ms, 0));
        h().disable(true);
        EXPECT_TRUE(writesTo(histreg::GATE).empty());
        EXPECT_THROW(fut.get(), QelHistogrammerModule::acquisition_aborted);
    }
}

// ---- start of acquisition ----

TEST(AcqSOA, WaitNeedsHardware11_1) {
    HistRig rig;
    rig.layout.set_converter(15625, 4, 12, 8);
    // The last argument sets the hardware's minor version. One converter carries both, so the
    // refusal at 0 and the acceptance at 1 differ in nothing else but the position.
    rig.addHist({.log2_word = LOG2}, 0);
    rig.addHist({.log2_word = LOG2}, 1);
    rig.load();
    try {
        rig.hist(0).enableWaitForSOA(100ms);
        ADD_FAILURE() << "accepted on 11.0";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Unsupported feature: enableWaitForSOA is available only for QelHistogrammerModule >= v11.1.1");
    }
    EXPECT_NO_THROW(rig.hist(1).enableWaitForSOA(100ms));
    EXPECT_THROW(rig.hist(1).enableWaitForSOA(std::chrono::milliseconds(-1)), std::invalid_argument);
}

TEST_F(Acq, WaitForAStartThatComesLate) {
    h().enableWaitForSOA(qel_test::answerTimeout);
    m().set_soa_delay(30ms);
    h().enable(1ms, 0);
    // enable() blocks until the start has arrived, so it is already on record when the call
    // returns, although the board sends it 30 ms late.
    EXPECT_TRUE(TA::soaReceived(h()));
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Waiting for start of acquisition (SOA)..."), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "SOA received"), 1u);
    h().disable(true);
}

TEST_F(Acq, MissedStartDisablesAndAbortsTheSingle) {
    h().setGateLen(std::chrono::microseconds(10));
    h().setCallback(calls.callback());
    h().enableWaitForSOA(100ms);
    m().set_soa_suppressed(true);
    // On a timeout the call stops the board itself before it throws, so the caller has nothing to
    // disable. enableSingle() below throws in the same way and hands out no future.
    EXPECT_THROW(h().enable(1ms, 0), QelHistogrammerModule::SOA_timeout);
    EXPECT_FALSE(h().isRunning());
    EXPECT_THROW(h().enableSingle(2s), QelHistogrammerModule::SOA_timeout);
    EXPECT_FALSE(h().isRunning());
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timeout waiting SOA! Disabling histogram..."), 2u);
    // The single acquisition's state is back and its promise is gone.
    ASSERT_TRUE(h().getGateLen());
    EXPECT_FALSE(h().getAccumulate());
    m().set_soa_suppressed(false);
    auto fut = h().enableSingle(0.75s);
    m().step(1);
    EXPECT_NEAR(fut.get().first, 0.75, 1e-12);
    // Only the end of the continuous run reached the callback: a single
    // acquisition keeps it away.
    EXPECT_EQ(calls.count(), 1u);
}

TEST(AcqSOA, MissedStartWithoutEndMarkerStillStops) {
    // Shortens the wait for an end marker that doesn't come. The setting isn't tied to a rig, so
    // it is set back after the inner block, when the rig has been destroyed.
    qel_hist_test::setStopWaitTimeout(100ms);
    {
        qeltest::LogCapture log;
        HistRig rig;
        setUp(rig);
        auto& h = rig.hist();
        h.enableWaitForSOA(50ms);
        rig.model().set_soa_suppressed(true);
        rig.model().set_end_mode(HistModel::EndMode::never);
        // Two waits run out one after the other: 50 ms for the start, then 100 ms for the end
        // marker of the stop. The caller sees the first as an exception, while the second ends as
        // a warning in the log.
        EXPECT_THROW(h.enableSingle(1s), QelHistogrammerModule::SOA_timeout);
        EXPECT_FALSE(h.isRunning());
        EXPECT_EQ(log.countContaining(libqelLog::WARN, "stopped without it"), 1u);
        // Usable again.
        rig.model().set_soa_suppressed(false);
        rig.model().set_end_mode(HistModel::EndMode::send);
        auto fut = h.enableSingle(0.75s);
        rig.model().step(1);
        EXPECT_NEAR(fut.get().first, 0.75, 1e-12);
    }
    qel_hist_test::setStopWaitTimeout(0ms);
}

// ---- failures ----

struct FailStep {
    const char* name;
    uint32_t address;
};

// Lists the registers that an enable writes in the given form. The single form also turns the gate
// off, and the trigger form takes a third input. Each step fails in a run of its own, so the order
// here doesn't matter, but a write added to enable() needs an entry or its failure goes untested.
std::vector<FailStep> enableSteps(HistRig& rig, Form form) {
    const uint32_t base = rig.layout.hist_base(0);
    const auto edge = [&](uint32_t ch) { return rig.layout.converter.channel_addr(ch) + ChannelModel::EDGETRIGGER; };
    std::vector<FailStep> steps;
    if (form == Form::single) steps.push_back({"gate off", base + histreg::GATE});
    steps.push_back({"measurement edge", edge(1)});
    steps.push_back({"reference edge", edge(0)});
    if (form == Form::trigger) steps.push_back({"trigger edge", edge(2)});
    steps.push_back({"+0x210", base + histreg::ENABLE_AUX});
    steps.push_back({"+0x214", base + histreg::WIN_LEN});
    steps.push_back({"+0x248", base + histreg::TRIGGER});
    steps.push_back({"+0x21C", base + histreg::WIN_COUNT});
    steps.push_back({"+0x20C", base + histreg::ENABLE});
    return steps;
}

class AcqFailure : public ::testing::TestWithParam<Form> {};

TEST_P(AcqFailure, WriteFailureAtEachStepLeavesTheModuleUsable) {
    const Form form = GetParam();
    HistRig rig;
    setUp(rig);
    auto& h = rig.hist();
    auto& m = rig.model();
    CallLog calls;
    h.setGateLen(std::chrono::microseconds(10));
    h.setCallback(calls.callback());
    const auto edges = [&] {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < 4; ++i) v.push_back(rig.conv->channel(i).word(ChannelModel::EDGETRIGGER));
        return v;
    };
    std::future<QelHistogrammerModule::SingleResult> fut;
    // Each form asks for one window, so a run started here ends by itself after it.
    const auto start = [&] {
        switch (form) {
        case Form::continuous: h.enable(1ms, 1); break;
        case Form::trigger: h.enable(ChannelAndEdge(2, QelChannel::RISING), 1); break;
        case Form::single: fut = h.enableSingle(0.75s); break;
        }
    };
    for (const FailStep& step : enableSteps(rig, form)) {
        SCOPED_TRACE(step.name);
        // Fails one write to this address and then lets the bus work again, so that undoing the
        // earlier steps can succeed.
        rig.sim.bus().set_status(step.address, step.address, simboard::STATUS_SLAVE_ERROR,
                                 simboard::Bus::Mode::once, simboard::Op::write);
        EXPECT_THROW(start(), CommunicationException);
        EXPECT_FALSE(h.isRunning());
        // Edge requests taken before the failing step have to be given back. The gate must read 2
        // periods again as well, even where the single form had already turned it off.
        EXPECT_EQ(edges(), (std::vector<uint32_t>{0, 0, 0, 0}));
        EXPECT_FALSE(h.getAccumulate());
        ASSERT_TRUE(h.getGateLen());
        EXPECT_NEAR(h.getGateLen()->count(), 8e-6, 1e-18);
        EXPECT_EQ(m.reg(histreg::GATE), 2u);

        // Nothing pending: a single acquisition goes through...
        auto single = h.enableSingle(0.75s);
        m.step(1);
        EXPECT_NEAR(single.get().first, 0.75, 1e-12);
        // ... and so does this form, with the callback in place.
        const std::size_t before = calls.count();
        start();
        // One window needs two events: the first opens it and the second closes it.
        if (form == Form::trigger) {
            m.fire(2, Edge::rising);
            m.fire(2, Edge::rising);
        } else {
            m.step(1);
        }
        if (form == Form::single) {
            EXPECT_NEAR(fut.get().first, 0.75, 1e-12);
            EXPECT_EQ(calls.count(), before);
        } else {
            EXPECT_TRUE(calls.waitCount(before + 2));  // one window, then the end
        }
        ASSERT_TRUE(waitFor([&] { return !h.isRunning(); }));
        EXPECT_EQ(edges(), (std::vector<uint32_t>{0, 0, 0, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, AcqFailure, ::testing::Values(Form::continuous, Form::trigger, Form::single),
                         [](const auto& info) { return std::string(formName(info.param)); });

TEST(AcqFailures, MissingInputModuleLeavesNothingHeld) {
    HistRig rig;
    rig.layout.set_converter(15625, 4, 12, 8);
    rig.addHist({.log2_word = LOG2});
    // Channel 3's record fails to load: the converter has no channel 3.
    rig.load([](simboard::Image& img) {
        // The second metadata word is compared as the channel number, so records too short to have
        // one are passed over first.
        for (auto& r : img.records)
            if (r.tid == simboard::CHANNEL_TID && r.metadata.size() > 1 && r.metadata[1] == 3) r.tid = 0x0BADC0DE;
    });
    auto& h = rig.hist();
    const auto edgeOf = [&](uint32_t i) { return rig.conv->channel(i).word(ChannelModel::EDGETRIGGER); };
    // Choosing the absent input is accepted; the error comes when the acquisition asks for its
    // channel. As reference, that can be after the measurement input has been taken, hence the two
    // rounds.
    for (bool asReference : {false, true}) {
        SCOPED_TRACE(asReference ? "reference" : "measurement");
        if (asReference)
            h.setRefCh(3, QelChannel::RISING);
        else
            h.setMeasCh(3, QelChannel::RISING);
        auto fut = std::optional<std::future<QelHistogrammerModule::SingleResult>>();
        EXPECT_THROW(fut = h.enableSingle(1s), std::out_of_range);
        EXPECT_FALSE(h.isRunning());
        EXPECT_EQ(edgeOf(1), 0u);  // the measurement's request, if taken, is released
        EXPECT_EQ(edgeOf(0), 0u);
        if (asReference)
            h.setRefCh(0, QelChannel::RISING);
        else
            h.setMeasCh(1, QelChannel::RISING);
        auto next = h.enableSingle(0.75s);
        rig.model().step(1);
        EXPECT_NEAR(next.get().first, 0.75, 1e-12);
    }
}

class AcqLinkCut : public ::testing::TestWithParam<Form> {};

TEST_P(AcqLinkCut, EverythingReturns) {
    const Form form = GetParam();
    HistRig rig;
    setUp(rig);
    auto& h = rig.hist();
    CallLog calls;
    h.setGateLen(std::chrono::microseconds(10));
    h.setCallback(calls.callback());
    std::future<QelHistogrammerModule::SingleResult> fut;
    if (form == Form::single)
        fut = h.enableSingle(2s);
    else
        h.enable(1ms, 0);
    // One window of the three that 2 s takes, so the link is lost in the middle of the
    // acquisition.
    rig.model().step(1);
    rig.sim.unplug();

    EXPECT_TRUE(waitFor([&] { return !h.isRunning(); }));
    if (form == Form::single) {
        ASSERT_EQ(fut.wait_for(qel_test::answerTimeout), std::future_status::ready);
        // The exception tells the reasons apart: a lost link gives device_disconnected, a
        // disable() gives acquisition_aborted.
        EXPECT_THROW(fut.get(), mme_defs::device_disconnected);
        ASSERT_TRUE(h.getGateLen());  // restored without the bus
        EXPECT_NEAR(h.getGateLen()->count(), 8e-6, 1e-18);
        EXPECT_FALSE(h.getAccumulate());
    } else {
        ASSERT_TRUE(calls.waitCount(2));
        EXPECT_FALSE(calls.get().back().running);
    }
    // The request counts are checked and not the registers, since a release can't reach the board
    // any more.
    for (uint16_t i = 0; i < 2; ++i) EXPECT_EQ(qel_test::edgeCounts(h.converter.ch(i)), qel_test::EdgeCounts{});
    // A stop asked for by the caller reports the lost link, but the module must stay stopped all
    // the same.
    EXPECT_THROW(h.disable(true), mme_defs::device_disconnected);
    EXPECT_FALSE(h.isRunning());
    rig.backend.close();
}

INSTANTIATE_TEST_SUITE_P(Forms, AcqLinkCut, ::testing::Values(Form::continuous, Form::single),
                         [](const auto& info) { return std::string(formName(info.param)); });

TEST(AcqFailures, LinkCutWhileWaitingForTheEnd) {
    HistRig rig;
    setUp(rig);
    auto& h = rig.hist();
    rig.model().set_end_mode(HistModel::EndMode::never);
    auto fut = h.enableSingle(2s);
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        // The end marker never comes; the cut ends the wait, with or
        // without an error for the stop itself.
        try {
            h.disable(true);
        } catch (const mme_defs::device_disconnected&) {
        }
        returned = true;
    });
    // Idle shows that the stop has reached the board. A link cut before that would hit the stop's
    // own write and not the wait for the end marker.
    ASSERT_TRUE(waitFor([&] { return rig.model().state() == HistModel::Gen::idle; }));
    rig.sim.unplug();
    // Returns only when disable() does, so a wait that overlooked the cut would hold up the test
    // here.
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_THROW(fut.get(), mme_defs::device_disconnected);
    rig.backend.close();
}

TEST(AcqFailures, DestructorReturnsWithoutEndMarker) {
    // Limits how long the module waits on its way out for the end marker that the board never
    // sends.
    qel_hist_test::setStopWaitTimeout(100ms);
    {
        qeltest::LogCapture log;
        HistRig rig;
        setUp(rig);
        rig.model().set_end_mode(HistModel::EndMode::never);
        auto fut = rig.hist().enableSingle(2s);
        rig.model().step(1);
        // Closing the backend takes the module down in the middle of a run. The future outlives
        // it, and asking a future whose promise was destroyed unfulfilled raises
        // std::future_error.
        rig.backend.close();
        EXPECT_EQ(log.countContaining(libqelLog::WARN, "No end of acquisition from the board"), 1u);
        // The module is gone with its promise.
        EXPECT_THROW(fut.get(), std::future_error);
    }
    qel_hist_test::setStopWaitTimeout(0ms);
}

}  // namespace

}  // namespace hist_enable_test
