// The time-tag module against the simulated board: loading, edges and
// filter, streaming (raw and rescaled, with and without edge bit), the
// acquisition states and the callback's rules.

#include "ttm_rig.h"

#include "qelexceptions.h"
#include "ttmdecoder.h"
#include "test_timeouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace ttmmodule_test {

using namespace ttmtest;

namespace {

using u128 = unsigned __int128;

std::string fmtTag(const Meas& m) {
    return "(" + std::to_string(m.channel) + "," + std::to_string(m.edge) + "," + std::to_string(m.timestamp) + ")";
}

// First difference between two record lists, for failure messages.
std::string firstDifference(const std::vector<Meas>& got, const std::vector<Meas>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i])) return "at " + std::to_string(i) + ": got " + fmtTag(got[i]) + " want " + fmtTag(want[i]);
    return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
}

TEST(TTMModuleLoad, ReadsRegistersAndStartsQuiet) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    EXPECT_EQ(log.count(libqelLog::INFO, "Initialized TTM module: BIT_TRUNC = 0, TTM_BIT_NUM_CH = 4, "
                                         "INCLUDED_EDGE = YES, TS_WIDTH = 27, SID = 5"),
              1u)
        << log.dump();
    // Enable off, then a filter of NONE for every converter channel.
    EXPECT_EQ(rig.ttm.enable_writes(), std::vector<uint32_t>{0});
    EXPECT_EQ(rig.ttm.filter_writes(), (std::vector<uint32_t>{0x80, 0, 0, 0}));
    EXPECT_EQ(std::string(rig.module().name()), "TTM");
    EXPECT_EQ(rig.module().typeID(), 0x54544D20u);
    EXPECT_EQ(TTMModuleTestAccess::sid(rig.module()), 5);
}

TEST(TTMModuleLoad, KeepsTheLowByteOfSidAndReadsAMissingEdgeRegisterAsNoEdge) {
    qeltest::LogCapture log;
    TTMRig rig({.included_edge = true, .included_edge_slave_error = true, .sid_word = 0xABCD0107});
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    EXPECT_EQ(TTMModuleTestAccess::sid(rig.module()), 7);
    EXPECT_EQ(TTMModuleTestAccess::decoder(rig.module()).tsWidth(), 28u);
    EXPECT_EQ(log.countContaining(libqelLog::INFO, "INCLUDED_EDGE = NO, TS_WIDTH = 28, SID = 7"), 1u) << log.dump();
}

// ---------------------------------------------------------------------------
// Streaming: records equal what the board sent

struct StreamCase {
    const char* name;
    uint32_t bit_trunc;
    bool included_edge;
    uint64_t unit;   // 0: hardware units
    bool sync;       // sync tags on channel 0 (reconstruction on)
};

class TTMStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TTMStream, RecordsEqualThoseSent) {
    const StreamCase& c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig({.bit_trunc = c.bit_trunc, .included_edge = c.included_edge});
    // 100 us sync period in tag units, given in converter LSBs.
    const uint64_t sync_lsb = c.sync ? (uint64_t(100000) << c.bit_trunc) : 0;
    rig.ttm.set_stream({.rate = 150000, .sync_period_lsb = sync_lsb, .max_tags_per_packet = 300,
                        .min_packet_words = 1, .max_packet_words = 700, .seed = 7});
    rig.load();
    log.clear();
    TTMModule& m = rig.module();
    if (c.sync) {
        ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::decoder(m).syncPeriod() == 100000; }));
    }

    Collector got;
    m.enable(got.callback(), c.unit, {}, c.included_edge ? QelChannel::BOTH : QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(30000));
    ASSERT_TRUE(stopAndDrain(m));

    std::vector<Meas> want = records(rig.ttm.sent());
    ASSERT_GT(want.size(), 30000u);
    if (c.unit != 0) {
        // The factor by exact arithmetic: 2^bt * 4000 ps * 1000 / 2^12 per
        // tag unit, times 2^64, over the unit.
        const u128 hw_num = (u128(4000) * 1000) << c.bit_trunc;  // fs * 2^12
        const u128 factor = (hw_num << 52) / c.unit;              // hw/unit * 2^64 = hw_num * 2^(64-12) / unit
        ASSERT_EQ(m.get_conversion_factor(), static_cast<uint64_t>(factor));
        for (Meas& r : want) r.timestamp = static_cast<uint64_t>((u128(r.timestamp) * factor) >> 64);
    } else {
        EXPECT_EQ(m.get_conversion_factor(), 0u);
    }
    const std::vector<Meas> have = got.records();
    EXPECT_TRUE(have == want) << firstDifference(have, want);
    EXPECT_EQ(m.captured_events(), want.size());
    EXPECT_EQ(m.queue_size(), 0u);
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMStream,
    ::testing::Values(StreamCase{"raw_edge", 0, true, 0, false}, StreamCase{"raw_no_edge", 0, false, 0, false},
                      StreamCase{"rescaled_edge", 0, true, 1000, false},
                      StreamCase{"rescaled_no_edge_truncated", 2, false, 10007, false},
                      // With BIT_TRUNC 3 the sync period counts tag units of
                      // 8 LSBs: real syncs at that period need no synthetic
                      // ones and are all kept.
                      StreamCase{"sync_reconstruction_truncated", 3, true, 0, true},
                      StreamCase{"sync_reconstruction_rescaled", 0, true, 2000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TTMModuleStream, UnitFinerThanTheHardwareKeepsHardwareUnits) {
    TTMRig rig;
    rig.load();
    TTMModule& m = rig.module();
    // One hardware step is 976.5625 fs: 976 is finer.
    for (uint64_t unit : {uint64_t(0), uint64_t(976)}) {
        Collector got;
        m.enable(got.callback(), unit, {}, QelChannel::RISING);
        EXPECT_EQ(m.get_conversion_factor(), 0u);
        ASSERT_TRUE(stopAndDrain(m));
    }
    Collector got;
    m.enable(got.callback(), 977, {}, QelChannel::RISING);
    EXPECT_NE(m.get_conversion_factor(), 0u);
    ASSERT_TRUE(stopAndDrain(m));
}

// ---------------------------------------------------------------------------
// Edges and filter

TEST(TTMModuleEdges, ChannelMapOverridesTheDefault) {
    TTMRig rig;
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    m.enable(got.callback(), TTMModule::HW_LSB, {{3, QelChannel::FALLING}}, QelChannel::RISING);
    const auto writes = rig.ttm.filter_writes();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(writes.begin() + 4, writes.end()), (std::vector<uint32_t>{0x81, 1, 1, 2}));
    // Each input holds the edges the module asked for.
    EXPECT_EQ(rig.channel(0).word(ChannelModel::EDGETRIGGER), 1u);
    EXPECT_EQ(rig.channel(2).word(ChannelModel::EDGETRIGGER), 1u);
    EXPECT_EQ(rig.channel(3).word(ChannelModel::EDGETRIGGER), 2u);
    ASSERT_TRUE(stopAndDrain(m));
    // Disabling releases the requests.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rig.channel(i).word(ChannelModel::EDGETRIGGER), 0u) << i;
}

TEST(TTMModuleEdges, KeyBeyondTheChannelsIsRefusedBeforeAnythingIsWritten) {
    TTMRig rig;
    rig.load();
    TTMModule& m = rig.module();
    const auto filter_before = rig.ttm.filter_writes();
    const auto enable_before = rig.ttm.enable_writes();
    rig.channel(1).clear_log();
    Collector got;
    EXPECT_THROW(m.enable(got.callback(), 0, {{1, QelChannel::RISING}, {4, QelChannel::RISING}}, QelChannel::NONE),
                 std::invalid_argument);
    EXPECT_THROW((void)m.set_channels_edges({{200, QelChannel::BOTH}}, QelChannel::NONE), std::invalid_argument);
    EXPECT_EQ(rig.ttm.filter_writes(), filter_before);
    EXPECT_EQ(rig.ttm.enable_writes(), enable_before);
    EXPECT_TRUE(rig.channel(1).writes().empty());
    // The module is still idle and usable.
    m.enable(got.callback(), 0, {{3, QelChannel::RISING}}, QelChannel::NONE);
    ASSERT_TRUE(stopAndDrain(m));
}

TEST(TTMModuleEdges, ConverterWithoutChannelsWritesNoFilterWord) {
    qeltest::LogCapture log;
    ConverterLayout layout;
    layout.channels = 0;
    layout.converter_metadata = {4000, 0, 12, 20, 200000000};
    TTMRig rig({}, layout);
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    TTMModule& m = rig.module();
    EXPECT_TRUE(rig.ttm.filter_writes().empty());
    EXPECT_FALSE(m.set_channels_edges({}, QelChannel::RISING));
    EXPECT_TRUE(rig.ttm.filter_writes().empty());
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Failed to set channel edges/filter"), 0u);
}

TEST(TTMModuleEdges, FailedFilterWriteIsAWarningAndEnablingGoesOn) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.load();
    TTMModule& m = rig.module();
    rig.sim.bus().set_status(TTM_ADDR + TTMModel::EDGE_FILTER, TTM_ADDR + TTMModel::EDGE_FILTER,
                             simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::persistent, simboard::Op::write);
    EXPECT_EQ(m.set_channels_edges({}, QelChannel::RISING), std::error_code(ENOSYS, std::generic_category()));
    log.clear();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Failed to set channel edges/filter. Missing TTM hardware support? "
                                                   "Error: "),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(libqelLog::WARN, "Error while setting channel edges"), 1u) << log.dump();
    EXPECT_TRUE(rig.ttm.streaming());
    ASSERT_TRUE(stopAndDrain(m));
}

// ---------------------------------------------------------------------------
// Acquisition states

// A running acquisition whose board sends no END OF STREAM: the test sends
// it when it is ready.
struct HeldEndAcquisition {
    HeldEndAcquisition() {
        rig.ttm.set_faults({.end = TTMModel::End::dropped});
        rig.load();
        enable();
    }
    void enable() { rig.module().enable(got.callback(), 0, {}, QelChannel::RISING); }
    void sendEnd() { rig.sim.board().push_packet(rig.ttm.sid(), {0}); }

    TTMRig rig;
    Collector got;
};

// The text of the std::logic_error that `f` throws.
template <class F>
std::string logicErrorText(F f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(TTMModuleStates, EnableIsRefusedWhileRunningAndWhileDraining) {
    HeldEndAcquisition a;
    TTMModule& m = a.rig.module();
    EXPECT_EQ(logicErrorText([&] { a.enable(); }), "TTM already running");
    EXPECT_THROW(m.queue_waitEmpty(0ms), std::logic_error);
    EXPECT_THROW(m.queue_discard(), std::logic_error);
    m.disable();
    EXPECT_EQ(logicErrorText([&] { a.enable(); }), "Previous acquisition queue is not yet empty");
    a.sendEnd();
    EXPECT_TRUE(m.queue_waitEmpty(0ms));
    a.rig.ttm.set_faults({});
    a.enable();
    ASSERT_TRUE(stopAndDrain(m));
}

TEST(TTMModuleStates, WaitEmptyTimesOutWithoutEndOfStream) {
    HeldEndAcquisition a;
    TTMModule& m = a.rig.module();
    m.disable();
    EXPECT_FALSE(m.queue_waitEmpty(50ms));
    EXPECT_FALSE(TTMModuleTestAccess::streamEnded(m));
    a.sendEnd();
    EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
}

TEST(TTMModuleStates, WaitEmptyReturnsOnlyAfterTheLastCallbackReturned) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 50000});
    rig.load();
    TTMModule& m = rig.module();
    Gate gate;
    std::atomic<bool> disabled{false};
    std::atomic<bool> blocked{false};
    std::atomic<bool> returned{false};
    // Blocks the first call after disable: the END OF STREAM marker comes
    // in that chunk or a later one, so the stream cannot be through before
    // the call returns.
    m.enable(
        [&](std::vector<Meas>) {
            if (disabled.load() && !blocked.exchange(true)) {
                gate.wait();
                returned = true;
            }
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(1000));
    disabled = true;
    m.disable();
    ASSERT_TRUE(gate.waitForWaiter());
    auto waiting = std::async(std::launch::async, [&] { return m.queue_waitEmpty(0ms); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(m.queue_waitEmpty(30ms));
    gate.open();
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(returned);
}

TEST(TTMModuleStates, DiscardWhileIdleKeepsTheCallback) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.load();
    TTMModule& m = rig.module();
    m.queue_discard();
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Called queue_discard"), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Ignored queue_discard: buffers already empty"), 1u);
    EXPECT_FALSE(TTMModuleTestAccess::decoder(m).discarding());
}

TEST(TTMModuleStates, DiscardWhileDrainingDropsTheRestAndEndsAtEndOfStream) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 200000, .max_packet_words = 200});
    rig.load();
    TTMModule& m = rig.module();
    Gate gate;
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> discarded{false};
    std::atomic<std::size_t> calls_after_discard{0};
    m.enable(
        [&](std::vector<Meas>) {
            if (discarded) ++calls_after_discard;
            if (++calls == 1) gate.wait();  // let the queue fill up
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(gate.waitForWaiter());
    ASSERT_TRUE(rig.ttm.wait_sent(20000));
    m.disable();
    ASSERT_TRUE(rig.ttm.wait_ends(1));
    // queue_discard waits for the blocked call; open the gate meanwhile.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    EXPECT_GT(m.queue_size(), 0u);
    m.queue_discard();
    discarded = true;
    opener.join();
    EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    EXPECT_EQ(calls_after_discard, 0u);
    EXPECT_FALSE(TTMModuleTestAccess::decoder(m).discarding());
    EXPECT_EQ(m.queue_size(), 0u);
    // The next acquisition is delivered normally.
    rig.ttm.clear_sent();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(500));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

TEST(TTMModuleStates, LostEventsCountFromEnable) {
    TTMRig rig;
    rig.ttm.set_lost((uint64_t(3) << 32) | 0xFFFFFFF0u);
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    EXPECT_EQ(m.lost_events(), 0u);
    rig.ttm.set_lost((uint64_t(4) << 32) | 0x5u);
    EXPECT_EQ(m.lost_events(), 0x15u);
    rig.sim.bus().set_status(TTM_ADDR + TTMModel::LOST_LSW, TTM_ADDR + TTMModel::LOST_LSW, simboard::STATUS_SLAVE_ERROR,
                             simboard::Bus::Mode::once, simboard::Op::read);
    qeltest::LogCapture log;
    try {
        (void)m.lost_events();
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        EXPECT_EQ(e.address, TTM_ADDR + TTMModel::LOST_MSW);
    }
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "lost events @ 0x00040108"), 1u) << log.dump();
    ASSERT_TRUE(stopAndDrain(m));
}

TEST(TTMModuleStates, ExtraDataWhileStoppedIsLoggedNotDelivered) {
    qeltest::LogCapture log;
    TTMRig rig;
    // A complete tag packet after the END OF STREAM: one tag on channel 1.
    // The marker leaves after the answer to the disabling write (which the
    // board would otherwise send last), so the words come while stopped.
    rig.ttm.set_faults({.end = TTMModel::End::delayed,
                        .end_delay = 500ms,
                        .after_end = {0x00000002, 0x00000001, 0x18000005}});
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(100));
    ASSERT_TRUE(stopAndDrain(m));
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::ERROR, "TTM received extra data while stopped") == 1; }))
        << log.dump();
    ASSERT_TRUE(waitFor([&] { return m.queue_size() == 0; }));
    EXPECT_EQ(log.count(libqelLog::TRACE, "00000 : 00000002"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "00001 : 00000001"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "00002 : 18000005"), 1u);
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

TEST(TTMModuleStates, ThrowingCallbackIsLoggedAndTheWorkerGoesOn) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    auto collect = got.callback();
    std::atomic<int> calls{0};
    m.enable(
        [&](std::vector<Meas> chunk) {
            if (++calls == 1) throw std::runtime_error("callback failed");
            collect(std::move(chunk));
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(5000));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_EQ(log.count(libqelLog::ERROR, "Exception in TTM callback: callback failed"), 1u) << log.dump();
    EXPECT_GT(calls.load(), 2);
    EXPECT_GT(got.size(), 0u);
}

TEST(TTMModuleStates, CallbackMayDisableButNotDiscardOrEnable) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 50000});
    rig.load();
    TTMModule& m = rig.module();
    std::atomic<bool> first{true};
    std::atomic<bool> done{false};
    std::string discard_error, enable_error;
    m.enable(
        [&](std::vector<Meas>) {
            if (!first.exchange(false)) return;
            m.disable();
            try {
                m.queue_discard();
            } catch (const std::logic_error& e) {
                discard_error = e.what();
            }
            try {
                m.enable([](std::vector<Meas>) {}, 0, {}, QelChannel::RISING);
            } catch (const std::logic_error& e) {
                enable_error = e.what();
            }
            done = true;
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    EXPECT_FALSE(discard_error.empty());
    EXPECT_FALSE(enable_error.empty());
    EXPECT_FALSE(rig.ttm.streaming());
}

TEST(TTMModuleStates, ChunkTheQueueCannotTakeIsCountedAndLogged) {
    qeltest::LogCapture log;
    TTMRig rig;
    // Many small packets: the first block fills at once, while the stream stays
    // light enough that the stop's answer is not queued behind a flood on a
    // loaded machine.
    rig.ttm.set_stream({.rate = 20000, .min_packet_words = 1, .max_packet_words = 4});
    rig.load();
    TTMModule& m = rig.module();
    Gate gate;
    std::atomic<int> calls{0};
    TTMModuleTestAccess::failQueueAllocations(m, 1);
    m.enable(
        [&](std::vector<Meas>) {
            if (++calls == 1) gate.wait();
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(gate.waitForWaiter());
    // More chunks than the first block holds arrive while the worker waits.
    ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::droppedChunks(m) >= 1; }));
    gate.open();
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_EQ(TTMModuleTestAccess::droppedChunks(m), 1u);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM queue at its limit"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::WARN, "TTM queue takes data again after 1 dropped chunk(s)"), 1u) << log.dump();
    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_EQ(state.host_lost_chunks, 1u);
    EXPECT_GT(state.host_lost_words, 0u);
    EXPECT_GE(state.stream_gaps, 1u);
    EXPECT_TRUE(state.incomplete());
    EXPECT_EQ(m.queue_size(), 0u);
}

TEST(TTMModuleStates, NoStaleStateCarriesIntoTheNextAcquisition) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    m.sync_collapse = true;
    m.sync_enable_reconstruction = false;

    // Run 1 ends on a sync tag, which collapse holds back.
    Collector first;
    m.enable(first.callback(), 0, {}, QelChannel::RISING);
    rig.ttm.inject({{.channel = 1, .edge = 1, .timestamp = 100}, {.channel = 0, .edge = 1, .timestamp = 200}});
    ASSERT_TRUE(rig.ttm.wait_sent(2));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(first.records() == std::vector<Meas>{Meas(1, 1, 100)});

    // Run 2 starts with an event: no sync of run 1 may precede it.
    Collector second;
    m.enable(second.callback(), 0, {}, QelChannel::RISING);
    rig.ttm.inject({{.channel = 2, .edge = 1, .timestamp = 1000}});
    ASSERT_TRUE(rig.ttm.wait_sent(3));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(second.records() == std::vector<Meas>{Meas(2, 1, 1000)})
        << second.records().size() << " records, first " << fmtTag(second.records().at(0));
}

// The sync options are taken at enable. The caller changes them while an
// acquisition runs and while the idle module decodes stray words that came
// after the stream's end: each acquisition is decoded with the options of its
// own enable, and the thread-sanitizer build sees no race on them.
TEST(TTMModuleStates, SyncOptionsAreTakenAtEnable) {
    qeltest::LogCapture log;
    TTMRig rig;
    // Sync period 100 tag units (a quarter period 25). The board streams no
    // tag of its own: no events, and sync tags only for a rising edge on
    // channel 0, where the tags below are falling edges.
    rig.ttm.set_stream({.rate = 0, .sync_period_lsb = 100});
    rig.load();
    TTMModule& m = rig.module();
    ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::decoder(m).syncPeriod() == 100; }));

    constexpr uint8_t R = QelChannel::RISING;
    constexpr uint8_t F = QelChannel::FALLING;
    constexpr uint64_t B = 0x10000;
    // Two syncs in one period, then an event two and a half periods later.
    const std::vector<SentTag> tags{{.channel = 0, .edge = F, .timestamp = B},
                                    {.channel = 0, .edge = F, .timestamp = B + 10},
                                    {.channel = 1, .edge = R, .timestamp = B + 250}};
    struct Options {
        const char* name;
        bool collapse;
        bool reconstruction;
        std::vector<Meas> want;
    };
    const Options plain{"plain", false, false, {{0, F, B}, {0, F, B + 10}, {1, R, B + 250}}};
    // The second sync keeps the phase only; synthetic syncs one and two
    // periods after it.
    const Options reconstruct{
        "reconstruction", false, true, {{0, F, B}, {0, R, B + 110}, {0, R, B + 210}, {1, R, B + 250}}};
    // The last sync before the event, as a rising edge.
    const Options collapse{"collapse", true, false, {{0, R, B + 10}, {1, R, B + 250}}};
    // The last expected sync before the event.
    const Options both{"collapse and reconstruction", true, true, {{0, R, B + 210}, {1, R, B + 250}}};
    // Every option changes between some two acquisitions, alone and together.
    const Options* const runs[] = {&plain,       &both, &reconstruct, &collapse, &plain,
                                   &reconstruct, &both, &collapse,    &plain};

    const auto set = [&](bool collapse_on, bool reconstruction_on) {
        m.sync_collapse = collapse_on;
        m.sync_enable_reconstruction = reconstruction_on;
    };
    set(runs[0]->collapse, runs[0]->reconstruction);
    constexpr std::size_t N = std::size(runs);
    for (std::size_t i = 0; i < N; ++i) {
        const Options& o = *runs[i];
        SCOPED_TRACE(std::string("acquisition ") + std::to_string(i) + ": " + o.name);
        rig.ttm.clear_sent();
        Collector got;
        m.enable(got.callback(), 0, {{0, QelChannel::FALLING}}, QelChannel::RISING);
        // Changed before the acquisition's tags are sent: they are decoded
        // with the options of the enable all the same.
        set(!o.collapse, !o.reconstruction);
        rig.ttm.inject(tags);
        ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();
        const std::vector<Meas> have = got.records();
        EXPECT_TRUE(have == o.want) << firstDifference(have, o.want);
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_FALSE(state.incomplete());
        EXPECT_EQ(state.omitted_syncs, 0u);

        if (i + 1 == N) break;
        // Stray words at the idle module, after the END OF STREAM: a tag
        // packet of two falling syncs on channel 0 and a rising event on
        // channel 1 (edge bit 27, channel in bits 28-31). The worker decodes
        // them while the caller sets the next acquisition's options.
        const Options& next = *runs[i + 1];
        const uint32_t t = 0x20000 + static_cast<uint32_t>(i) * 0x1000;
        rig.ttm.send_packets({{0x4, 0x0, t, t + 10, 0x18000000 | (t + 250)}});
        set(next.collapse, !next.reconstruction);
        ASSERT_TRUE(waitFor([&] {
            return log.count(libqelLog::ERROR, "TTM received extra data while stopped") == i + 1;
        })) << log.dump();
        ASSERT_TRUE(waitFor([&] { return m.queue_size() == 0; }));
        set(next.collapse, next.reconstruction);
    }
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM"), 0u) << log.dump();
}

TEST(TTMModuleLifetime, DestructionWhileStreamingStopsEverything) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 500000});
    rig.load();
    TTMModule& m = rig.module();
    std::atomic<bool> closed{false};
    std::atomic<int> late_calls{0};
    Collector got;
    auto collect = got.callback();
    m.enable(
        [&](std::vector<Meas> chunk) {
            if (closed) ++late_calls;
            collect(std::move(chunk));
        },
        0, {}, QelChannel::RISING);
    ASSERT_TRUE(got.waitSize(10000));
    rig.backend.close();
    closed = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_FALSE(rig.ttm.streaming());
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Can't propertly restore"), 0u) << log.dump();
}

}  // namespace

}  // namespace ttmmodule_test
