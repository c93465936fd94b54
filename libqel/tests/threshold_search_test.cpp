// The automatic threshold search against the simulated board: a counter on an
// accelerated clock whose counts come from the DAC outputs through the signal
// model. Results, the scan, aborts, the mended faults (DAC failures, missing
// samples, the counter's exact restore before the last report), the decided
// points (duplicates, close and destruction mid-search) and both forms.

#include "search_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace threshold_search_test {

using namespace searchtest;
using Result = std::tuple<uint16_t, std::error_code, double>;

namespace {

constexpr double R = 2.5;         // the AD5675R's full scale
constexpr double S = R / 256;      // fine step
constexpr double SC = R / 64;      // coarse step
const std::error_code OK{};
const std::error_code EIO_ = std::make_error_code(std::errc::io_error);

/// Counts: `plateauCount` from `lo` to `hi`, 0 above, and below `lo` noise
/// on top that rises a decade per 150 mV (never stable from one fine step to
/// the next).
simboard::SignalModel::Counts plateau(double lo, double hi, uint32_t plateauCount) {
    return [=](double v) {
        if (v > hi) return 0u;
        if (v >= lo) return plateauCount;
        return static_cast<uint32_t>(std::min(4e9, plateauCount + 1e4 * std::pow(10.0, (lo - v) / 0.15)));
    };
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// A counter callback of the test's own, to see it handed back.
struct OwnCallback {
    std::shared_ptr<int> tag = std::make_shared<int>(7);
    QelCounterModule::callback_type get() {
        auto t = tag;
        return [t](std::mutex&, std::chrono::duration<double>&, const std::vector<uint32_t>&) {};
    }
};

bool isOwn(const QelCounterModule::callback_type& cb) { return cb && cb.target_type() == OwnCallback().get().target_type(); }

}  // namespace

TEST(ThresholdSearch, NoiseFreePlateausGiveExactPoints) {
    SearchRig rig;
    rig.load();
    // Channel 0: plateau 0.5 .. 1.5 V. Coarse signal up to position 38
    // (1.484375 V): A = SC, B = 38 SC. Up: the counts are noise until A + 48 S
    // (the first step at or above 0.5 V); four plateau counts end at A + 51 S.
    // Down from B, all plateau (the first count, at V1, too): B - 3 S.
    rig.connectCounts(0, plateau(0.5, 1.5, 10000));
    // Channel 1: plateau 0.8 .. 2.0 V: A + 78 S is the first, V1 = A + 81 S;
    // B = 51 SC, V2 = B - 3 S.
    rig.connectCounts(1, plateau(0.8, 2.0, 20000));
    qeltest::LogCapture log;
    Reports reports;
    reports.expected = 2;
    ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
    ASSERT_TRUE(reports.wait(2));
    // The coarse map: position 0 never measured, signal up to 38 and 51.
    EXPECT_EQ(log.count(libqelLog::DEBUG, " Channel 0: _" + std::string(38, '#') + std::string(26, '_')), 1u)
        << log.dump();
    EXPECT_EQ(log.count(libqelLog::DEBUG, " Channel 1: _" + std::string(51, '#') + std::string(13, '_')), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Running coarse sweep: 64 steps (skipping the first 1 samples)"), 1u);
    const double v0 = ((SC + 51 * S) + (38 * SC - 3 * S)) / 2;
    const double v1 = ((SC + 81 * S) + (51 * SC - 3 * S)) / 2;
    EXPECT_EQ(reports.of(0), (Result{0, OK, v0}));
    EXPECT_EQ(reports.of(1), (Result{1, OK, v1}));
    EXPECT_EQ(rig.output(0), v0);
    EXPECT_EQ(rig.output(1), v1);
}

TEST(ThresholdSearch, NoisyChannelsEndMidPlateau) {
    SearchRig rig;
    rig.load();
    rig.signal.set_noise(true);
    // About 1e5 counts per 0.1 s on the plateau.
    rig.connect(0, simboard::SignalModel::pulses(0.3, 1.6, 1e6));
    rig.connect(1, simboard::SignalModel::pulses(0.5, 2.0, 1.2e6));
    Reports reports;
    ASSERT_TRUE(rig.th().autoThreshold({1, 0}, reports.completion()));
    ASSERT_TRUE(reports.wait(2));
    const auto r0 = reports.of(0), r1 = reports.of(1);
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(std::get<1>(*r0), OK);
    EXPECT_EQ(std::get<1>(*r1), OK);
    EXPECT_GT(std::get<2>(*r0), 0.3 + 0.2);
    EXPECT_LT(std::get<2>(*r0), 1.6 - 0.2);
    EXPECT_GT(std::get<2>(*r1), 0.5 + 0.2);
    EXPECT_LT(std::get<2>(*r1), 2.0 - 0.2);
    EXPECT_NEAR(rig.output(0), std::get<2>(*r0), R / 65536);
    EXPECT_NEAR(rig.output(1), std::get<2>(*r1), R / 65536);
}

TEST(ThresholdSearch, ConstantCountsAndBalance) {
    struct Case {
        const char* name;
        uint32_t high;  ///< counts from 1.25 V up (1000 below)
        bool adjusted;
    };
    for (const Case c : {Case{"constant", 1000, false}, Case{"2 %", 1020, false}, Case{"3.8 %", 1040, true}}) {
        SearchRig rig({.channels = 1});
        rig.load();
        const uint32_t high = c.high;
        rig.connectCounts(0, [high](double v) { return v < 1.25 ? 1000u : high; });
        qeltest::LogCapture log;
        Reports reports;
        ASSERT_TRUE(rig.th().autoThreshold({0}, reports.completion()));
        ASSERT_TRUE(reports.wait(1)) << c.name;
        const auto r = reports.of(0);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(std::get<1>(*r), OK) << c.name;
        EXPECT_EQ(log.count(libqelLog::DEBUG, "Channel 0: upper and lower limits count differ, needs adjustment"),
                  c.adjusted ? 1u : 0u)
            << c.name;
        if (!c.adjusted) {
            // Both sweeps stop at their fourth call: start + 3 steps (the
            // count from before the sweep matches, or is within 1.5 %).
            EXPECT_EQ(std::get<2>(*r), ((SC + 3 * S) + (R - 3 * S)) / 2) << c.name;
        } else {
            // The lower point was searched again up to counts within 3 % of
            // 1040: at or above 1.25 V.
            EXPECT_GE(std::get<2>(*r), (1.25 + (R - 4 * S)) / 2) << c.name;
            EXPECT_LT(std::get<2>(*r), R) << c.name;
        }
    }
}

TEST(ThresholdSearch, ScanReportsTouchNoDac) {
    SearchRig rig({.channels = 4});
    simboard::Image img = rig.image();
    auto& th = img.records.back().metadata;
    th[5] = simboard::NULL_HANDLE;  // channel 2 fixed at 1.5 V
    th[6] = 1500000;
    th.resize(7);                   // channel 3 without words
    rig.img = img;
    img.place(rig.sim.bus(), 0);
    ASSERT_FALSE(rig.backend.open(rig.sim.device(), {}, qel_test::answerTimeout));
    rig.backend.loadModules();
    for (auto& d : rig.dacs) d->clear_log();
    const bool autoPush = rig.counterModule().autoPushEnabled();
    Reports reports;
    ASSERT_TRUE(rig.th().autoThreshold({3, 2}, reports.completion()));
    ASSERT_TRUE(reports.wait(2));
    rig.th().abortAutoThreshold();  // joins the finished thread
    const auto r3 = reports.of(3), r2 = reports.of(2);
    ASSERT_TRUE(r3 && r2);
    EXPECT_EQ(std::get<1>(*r3), EIO_);
    EXPECT_TRUE(std::isnan(std::get<2>(*r3)));
    EXPECT_EQ(std::get<1>(*r2), std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_TRUE(std::isnan(std::get<2>(*r2)));
    EXPECT_EQ(rig.dacWrites(), 0u);
    EXPECT_EQ(rig.counterModule().autoPushEnabled(), autoPush);
}

TEST(ThresholdSearch, ChannelsWithoutAUsablePlateauFailAndGetTheirThresholdBack) {
    struct Case {
        const char* name;
        simboard::SignalModel::Counts counts;
    };
    const Case cases[] = {
        {"no signal", [](double) { return 0u; }},
        // Position 64 drives the DAC's top code, just under the full scale.
        {"signal only at the top", [](double v) { return v > 63.5 * SC ? 100u : 0u; }},
    };
    for (const auto& c : cases) {
        SearchRig rig({.channels = 2});
        rig.load();
        ASSERT_FALSE(rig.th().setVoltage(0, 0.625));
        rig.connectCounts(0, c.counts);
        rig.connectCounts(1, plateau(0.5, 1.5, 10000));
        qeltest::LogCapture log;
        Reports reports;
        ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
        ASSERT_TRUE(reports.wait(2)) << c.name;
        EXPECT_EQ(reports.of(0), (Result{0, EIO_, 0.0})) << c.name;
        if (std::string(c.name) == "no signal") {
            EXPECT_EQ(log.count(libqelLog::ERROR, "Auto threshold failed: no signal has been detected on channel 0 for "
                                                  "any available threshold voltage with integration period of 0.01s"),
                      1u);
        } else {
            EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Channel 0: auto threshold failed: reached voltage limit"),
                      1u);
        }
        EXPECT_EQ(std::get<1>(*reports.of(1)), OK) << c.name;
        EXPECT_EQ(rig.output(0), 0.625) << c.name;
    }
}

TEST(ThresholdSearch, AbortInEachPhaseRestoresEverything) {
    for (const char* phase : {"Running coarse sweep", "running fine sweep UP", "running fine sweep DOWN"}) {
        SearchRig rig({.channels = 2});
        rig.load();
        QelCounterModule& counter = rig.counterModule();
        ASSERT_FALSE(counter.setIntegrationTime(uint32_t{31}));
        OwnCallback own;
        counter.setCallback(own.get());
        ASSERT_FALSE(rig.th().setVoltage(std::vector<uint16_t>{0, 1}, 0.3125));
        // Long plateaus: the upward sweep runs long.
        rig.connectCounts(0, plateau(1.8, 2.2, 10000));
        rig.connectCounts(1, plateau(1.9, 2.3, 10000));
        qeltest::LogCapture log;
        Reports reports;
        ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
        ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, phase) > 0; })) << phase;
        EXPECT_TRUE(rig.th().abortAutoThreshold()) << phase;
        ASSERT_EQ(reports.list.size(), 2u) << phase;  // the thread has ended
        EXPECT_EQ(reports.of(0), (Result{0, std::make_error_code(std::errc::operation_canceled), 0.0})) << phase;
        EXPECT_EQ(reports.of(1), (Result{1, std::make_error_code(std::errc::operation_canceled), 0.0})) << phase;
        EXPECT_EQ(rig.output(0), 0.3125) << phase;
        EXPECT_EQ(rig.output(1), 0.3125) << phase;
        EXPECT_FALSE(counter.autoPushEnabled()) << phase;
        EXPECT_EQ(counter.getIntegrationTimeRaw(), 31u) << phase;
        EXPECT_TRUE(isOwn(counter.setCallback({}))) << phase;
        EXPECT_FALSE(rig.th().abortAutoThreshold()) << phase;
    }
}

// Calls waiting in autoThreshold behind a running search (one of each form)
// when another thread aborts: the abort ends the running search and the ones
// about to run, and returns without waiting for any search after it. The
// waiting calls return, every channel of theirs is reported ECANCELED and
// nothing of the board is touched for them. A search started after the abort
// runs as usual.
TEST(ThresholdSearch, AbortEndsTheSearchesWaitingToRun) {
    SearchRig rig({.channels = 2});
    rig.load();
    QelCounterModule& counter = rig.counterModule();
    ASSERT_FALSE(counter.setIntegrationTime(uint32_t{31}));
    ASSERT_FALSE(rig.th().setVoltage(std::vector<uint16_t>{0, 1}, 0.3125));
    // Long plateaus: a search runs for a long while.
    rig.connectCounts(0, plateau(1.8, 2.2, 10000));
    rig.connectCounts(1, plateau(1.9, 2.3, 10000));
    qeltest::LogCapture log;
    Reports running;
    ASSERT_TRUE(rig.th().autoThreshold({0, 1}, running.completion()));
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, "Running coarse sweep") > 0; }));

    Reports waitingReports;
    std::vector<std::future<Result>> waitingFutures;
    std::thread withCompletion([&] { EXPECT_TRUE(rig.th().autoThreshold({1, 0}, waitingReports.completion())); });
    std::thread withFutures([&] { waitingFutures = rig.th().autoThreshold(std::vector<uint16_t>{0, 1}); });
    ASSERT_TRUE(waitFor([&] { return qel_test::autoThresholdCallsWaiting(rig.th()) == 2; }));

    auto aborted = std::async(std::launch::async, [&] { return rig.th().abortAutoThreshold(); });
    const bool returned = aborted.wait_for(qel_test::answerTimeout) == std::future_status::ready;
    withCompletion.join();
    withFutures.join();
    if (!returned) rig.th().abortAutoThreshold();  // ends what the first abort left running
    ASSERT_TRUE(returned);
    EXPECT_TRUE(aborted.get());

    const auto canceled = std::make_error_code(std::errc::operation_canceled);
    EXPECT_EQ(running.list.size(), 2u);  // the running search's thread has ended
    EXPECT_EQ(running.of(0), (Result{0, canceled, 0.0}));
    EXPECT_EQ(running.of(1), (Result{1, canceled, 0.0}));
    ASSERT_TRUE(waitingReports.wait(2));
    EXPECT_EQ(waitingReports.of(0), (Result{0, canceled, 0.0}));
    EXPECT_EQ(waitingReports.of(1), (Result{1, canceled, 0.0}));
    ASSERT_EQ(waitingFutures.size(), 2u);
    for (uint16_t i = 0; i < 2; ++i) {
        ASSERT_EQ(waitingFutures[i].wait_for(qel_test::answerTimeout), std::future_status::ready);
        EXPECT_EQ(waitingFutures[i].get(), (Result{i, canceled, 0.0}));
    }
    EXPECT_EQ(rig.output(0), 0.3125);
    EXPECT_EQ(rig.output(1), 0.3125);
    EXPECT_FALSE(counter.autoPushEnabled());
    EXPECT_EQ(counter.getIntegrationTimeRaw(), 31u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Running coarse sweep: 64 steps (skipping the first 1 samples)"), 1u);

    rig.connectCounts(0, plateau(0.5, 1.5, 10000));
    auto later = rig.th().autoThreshold(std::vector<uint16_t>{0});
    ASSERT_EQ(later[0].wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(std::get<1>(later[0].get()), OK);
}

TEST(ThresholdSearch, NextSearchTakesFreshSamples) {
    SearchRig rig({.channels = 4});
    rig.load();
    for (uint32_t i = 0; i < 4; ++i) rig.connectCounts(i, plateau(0.5 + 0.1 * i, 1.5, 10000));
    qeltest::LogCapture log;
    Reports first;
    ASSERT_TRUE(rig.th().autoThreshold({0}, first.completion()));
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, "running fine sweep UP") > 0; }));
    ASSERT_TRUE(rig.th().abortAutoThreshold());
    // Pushes go on until the counter is restored; a sample they leave must
    // not serve the next search, which has more channels.
    Reports second;
    ASSERT_TRUE(rig.th().autoThreshold({0, 1, 2, 3}, second.completion()));
    ASSERT_TRUE(second.wait(4));
    for (uint16_t c = 0; c < 4; ++c) EXPECT_EQ(std::get<1>(*second.of(c)), OK) << c;
}

TEST(ThresholdSearch, FailedDacWritesFailTheirChannel) {
    for (const char* phase : {"coarse", "up", "down"}) {
        // The fault of a fine sweep is set once its log line is seen; on a
        // loaded machine that sweep can be over by then (the channel then
        // succeeds, which proves nothing): such a round is run again.
        bool hit = false;
        for (int round = 0; round < 5 && !hit; ++round) {
            SearchRig rig({.channels = 2});
            rig.load();
            rig.connectCounts(0, plateau(0.5, 1.5, 10000));
            rig.connectCounts(1, plateau(0.5, 1.5, 10000));
            qeltest::LogCapture log;
            const std::string p = phase;
            if (p == "coarse") rig.dacOf(1).nack_command(0x11, -1);
            Reports reports;
            ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
            if (p != "coarse") {
                const char* marker =
                    p == "up" ? "Channel 1: running fine sweep UP" : "Channel 1: running fine sweep DOWN";
                ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, marker) > 0; })) << phase;
                rig.dacOf(1).nack_command(0x11, -1);
            }
            ASSERT_TRUE(reports.wait(2)) << phase;
            EXPECT_EQ(std::get<1>(*reports.of(0)), OK) << phase;
            if (p != "coarse" && std::get<1>(*reports.of(1)) == OK) continue;
            hit = true;
            EXPECT_EQ(reports.of(1), (Result{1, make_error_code(iic_error::no_write_ack), 0.0})) << phase;
        }
        EXPECT_TRUE(hit) << phase << ": the fault never met its sweep";
    }
}

TEST(ThresholdSearch, MissingSamplesTimeOut) {
    qel_test::setAutoThresholdSampleGrace(100ms);
    struct Case {
        const char* name;
        std::function<void(SearchRig&)> arrange;
    };
    const Case cases[] = {
        {"auto push refused",
         [](SearchRig& r) {
             r.sim.bus().set_status(SEARCH_COUNTER + 0x0C, SEARCH_COUNTER + 0x0C, simboard::STATUS_SLAVE_ERROR,
                                    simboard::Bus::Mode::persistent, simboard::Op::write);
         }},
        {"pushes stopped", [](SearchRig& r) { r.counter.stop_push_timer(true); }},
    };
    for (const auto& c : cases) {
        SearchRig rig({.channels = 2});
        rig.load();
        QelCounterModule& counter = rig.counterModule();
        ASSERT_FALSE(counter.setIntegrationTime(uint32_t{31}));
        OwnCallback own;
        counter.setCallback(own.get());
        ASSERT_FALSE(rig.th().setVoltage(std::vector<uint16_t>{0, 1}, 0.3125));
        c.arrange(rig);
        Reports reports;
        ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
        ASSERT_TRUE(reports.wait(2)) << c.name;
        for (uint16_t ch : {0, 1})
            EXPECT_EQ(reports.of(ch), (Result{ch, std::make_error_code(std::errc::timed_out), 0.0})) << c.name;
        rig.th().abortAutoThreshold();
        EXPECT_EQ(rig.output(0), 0.3125) << c.name;
        EXPECT_EQ(counter.getIntegrationTimeRaw(), 31u) << c.name;
        EXPECT_TRUE(isOwn(counter.setCallback({}))) << c.name;
        rig.sim.bus().clear_status();
    }
    qel_test::setAutoThresholdSampleGrace(0ms);
}

TEST(ThresholdSearch, LostLinkReportsEveryChannel) {
    qel_test::setAutoThresholdSampleGrace(100ms);
    // The link is cut once a fine sweep's log line is seen; on a loaded
    // machine both searches can be over by then, which proves nothing: such
    // a round is run again.
    bool hit = false;
    for (int round = 0; round < 5 && !hit; ++round) {
        SearchRig rig({.channels = 2});
        rig.load();
        rig.connectCounts(0, plateau(1.0, 2.0, 10000));
        rig.connectCounts(1, plateau(1.0, 2.0, 10000));
        qeltest::LogCapture log;
        Reports reports;
        ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
        ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, "running fine sweep UP") > 0; }));
        rig.sim.unplug();
        ASSERT_TRUE(reports.wait(2));
        rig.th().abortAutoThreshold();
        if (std::get<1>(*reports.of(0)) == OK && std::get<1>(*reports.of(1)) == OK) continue;
        hit = true;
        for (uint16_t ch : {0, 1}) EXPECT_NE(std::get<1>(*reports.of(ch)), OK) << ch;
    }
    EXPECT_TRUE(hit) << "the unplug never met a running search";
    qel_test::setAutoThresholdSampleGrace(0ms);
}

TEST(ThresholdSearch, CounterIsBackInsideTheLastReport) {
    SearchRig rig({.channels = 2});
    rig.load();
    QelCounterModule& counter = rig.counterModule();
    ASSERT_FALSE(counter.setIntegrationTime(uint32_t{31}));  // 124 ns: the seconds form would give 30 back
    rig.connectCounts(0, plateau(0.5, 1.5, 10000));
    rig.connectCounts(1, [](double) { return 0u; });  // fails early
    Reports reports;
    reports.expected = 2;
    std::atomic<bool> autoPush{true};
    std::atomic<uint32_t> ticks{0};
    reports.onLast = [&] {
        autoPush = counter.autoPushEnabled();
        ticks = counter.getIntegrationTimeRaw();
    };
    ASSERT_TRUE(rig.th().autoThreshold({0, 1}, reports.completion()));
    ASSERT_TRUE(reports.wait(2));
    rig.th().abortAutoThreshold();
    EXPECT_FALSE(autoPush.load());
    EXPECT_EQ(ticks.load(), 31u);
}

TEST(ThresholdSearch, DuplicatesAreRefusedBeforeAnything) {
    SearchRig rig;
    rig.load();
    rig.connectCounts(0, plateau(0.5, 1.5, 10000));
    auto futures = rig.th().autoThreshold(std::vector<uint16_t>{0});
    try {
        rig.th().autoThreshold(std::vector<uint16_t>{1, 0, 1});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Channel 1"), std::string::npos) << e.what();
    }
    EXPECT_THROW(rig.th().autoThreshold({1, 1}, [](uint16_t, std::error_code, double) {}), std::invalid_argument);
    // The earlier search and its future are intact.
    ASSERT_EQ(futures.size(), 1u);
    ASSERT_EQ(futures[0].wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(std::get<1>(futures[0].get()), OK);
}

TEST(ThresholdSearch, FuturesInListOrderAndSearchesOneAfterTheOther) {
    SearchRig rig({.channels = 3});
    rig.load();
    for (uint32_t i = 0; i < 3; ++i) rig.connectCounts(i, plateau(0.5, 1.5, 10000));
    auto futures = rig.th().autoThreshold(std::vector<uint16_t>{2, 0});
    // A second search waits for the first to end.
    Reports second;
    ASSERT_TRUE(rig.th().autoThreshold({1}, second.completion()));
    for (auto& f : futures) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(std::get<0>(futures[0].get()), 2);
    EXPECT_EQ(std::get<0>(futures[1].get()), 0);
    ASSERT_TRUE(second.wait(1));
    EXPECT_EQ(std::get<1>(*second.of(1)), OK);
}

TEST(ThresholdSearch, WithoutCounterModule) {
    SearchRig rig({.channels = 2, .withCounter = false});
    rig.load();
    qeltest::LogCapture log;
    EXPECT_FALSE(rig.th().autoThreshold({0}, [](uint16_t, std::error_code, double) { ADD_FAILURE(); }));
    auto futures = rig.th().autoThreshold(std::vector<uint16_t>{1, 0});
    ASSERT_EQ(futures.size(), 2u);
    EXPECT_EQ(futures[0].get(), (Result{1, std::make_error_code(std::errc::no_such_device), 0.0}));
    EXPECT_EQ(futures[1].get(), (Result{0, std::make_error_code(std::errc::no_such_device), 0.0}));
    EXPECT_EQ(log.count(libqelLog::ERROR, "Unable to automatically set DAC threshold: no QelCounterModule found"), 2u);
}

TEST(ThresholdSearch, ThrowingCompletionIsLoggedAndTheCounterRestored) {
    SearchRig rig({.channels = 2});
    rig.load();
    QelCounterModule& counter = rig.counterModule();
    ASSERT_FALSE(counter.setIntegrationTime(uint32_t{31}));
    rig.connectCounts(0, [](double) { return 0u; });  // reported first
    rig.connectCounts(1, plateau(0.5, 1.5, 10000));
    qeltest::LogCapture log;
    std::atomic<int> calls{0};
    ASSERT_TRUE(rig.th().autoThreshold({0, 1}, [&](uint16_t, std::error_code, double) {
        ++calls;
        throw std::runtime_error("boom");
    }));
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
    rig.th().abortAutoThreshold();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_GE(log.countContaining(libqelLog::ERROR, "boom"), 1u);
    EXPECT_EQ(counter.getIntegrationTimeRaw(), 31u);
    EXPECT_FALSE(counter.autoPushEnabled());
}

TEST(ThresholdSearch, CloseAndDestructionMidSearch) {
    {
        // The counter loaded after the threshold module goes first in close.
        SearchRig rig({.channels = 2, .counterAfter = true});
        rig.load();
        rig.connectCounts(0, plateau(1.8, 2.2, 10000));
        rig.connectCounts(1, plateau(1.8, 2.2, 10000));
        qeltest::LogCapture log;
        auto futures = rig.th().autoThreshold(std::vector<uint16_t>{0, 1});
        ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, "Running coarse sweep") > 0; }));
        rig.backend.close();
        for (auto& f : futures)
            EXPECT_EQ(std::get<1>(f.get()), std::make_error_code(std::errc::operation_canceled));
    }
    {
        auto rig = std::make_unique<SearchRig>(Options{.channels = 2});
        rig->load();
        rig->connectCounts(0, plateau(1.8, 2.2, 10000));
        qeltest::LogCapture log;
        Reports reports;
        ASSERT_TRUE(rig->th().autoThreshold({0, 1}, reports.completion()));
        ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::DEBUG, "Running coarse sweep") > 0; }));
        rig.reset();  // the backend's destructor
        EXPECT_EQ(reports.list.size(), 2u);
    }
}

TEST(ThresholdSearch, OverThePseudoTerminal) {
    SearchRig rig({.channels = 1, .frontend = qeltest::Frontend::Pty});
    rig.load();
    rig.connectCounts(0, plateau(0.5, 1.5, 10000));
    auto futures = rig.th().autoThreshold(std::vector<uint16_t>{0});
    ASSERT_EQ(futures[0].wait_for(qel_test::answerTimeout), std::future_status::ready);
    const auto [ch, ec, v] = futures[0].get();
    EXPECT_EQ(ec, OK);
    EXPECT_EQ(v, ((SC + 51 * S) + (38 * SC - 3 * S)) / 2);
}

}  // namespace threshold_search_test
