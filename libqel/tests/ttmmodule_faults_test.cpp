// The time-tag module when things go wrong: refused registers, a
// construction that fails after its threads started, the sync thread's
// failure classes, lost or corrupted END OF STREAM markers, a corrupted
// stream packet and a lost link.

#include "ttm_rig.h"

#include "qelexceptions.h"
#include "ttmdecoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace ttmmodule_faults_test {

using namespace ttmtest;

namespace {

// ---------------------------------------------------------------------------
// Registers refused at construction

struct RefusedCase {
    const char* name;
    TTMModel::Config config;
    const char* message;
};

class TTMRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TTMRefused, FailsTheLoadNamingTheValue) {
    const RefusedCase& c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig(c.config);
    rig.load();
    EXPECT_FALSE(rig.loaded());
    ASSERT_EQ(rig.failures.size(), 1u) << log.dump();
    EXPECT_EQ(rig.failures[0].hwAddr, TTM_ADDR);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("TTM"));
    EXPECT_EQ(rig.failures[0].reason, QelBackend::GENERIC_ERROR);
    EXPECT_EQ(rig.failures[0].message, c.message);
    // Nothing was started or written: the enable register was never touched.
    EXPECT_TRUE(rig.ttm.enable_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMRefused,
    ::testing::Values(
        RefusedCase{"no_channel_bits", {.ttm_bit_num_ch = 0}, "TTM_BIT_NUM_CH 0 out of range (1 to 8)"},
        RefusedCase{"channel_bits_beyond_a_byte", {.ttm_bit_num_ch = 9}, "TTM_BIT_NUM_CH 9 out of range (1 to 8)"},
        RefusedCase{"channel_bits_wrapping", {.ttm_bit_num_ch = 40}, "TTM_BIT_NUM_CH 40 out of range (1 to 8)"},
        RefusedCase{"bit_trunc", {.bit_trunc = 64}, "BIT_TRUNC 64 out of range (0 to 63)"},
        RefusedCase{"sid_read_channel", {.sid_word = 0x100},
                    "SID 0 out of range: channels 0 and 1 carry the bus transactions"},
        RefusedCase{"sid_write_channel", {.sid_word = 1},
                    "SID 1 out of range: channels 0 and 1 carry the bus transactions"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TTMRefusedClaim, SecondModuleOnAClaimedSidFailsAndTheFirstKeepsIt) {
    qeltest::LogCapture log;
    TTMRig rig;
    constexpr uint32_t second = 0x00048000;
    rig.sim.bus().poke(second + TTMModel::SID, 5);
    rig.sim.bus().poke(second + TTMModel::TTM_BIT_NUM_CH, 4);
    rig.load([&](simboard::Image& img) { img.records.push_back(simboard::ttm_record(second)); });
    ASSERT_EQ(rig.backend.getModules<TTMModule>().size(), 1u) << log.dump();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, second);
    // The refusal names the channel and the module that holds it.
    EXPECT_EQ(rig.failures[0].message,
              "SID 5 out of range: the stream channel is claimed by another module (TTM at 0x00040000)");
    // The first module still owns the stream.
    TTMModule& m = rig.module();
    rig.ttm.set_stream({.rate = 20000});
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(500));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

TEST(TTMRefusedClaim, FailureAfterTheThreadsStartedCleansUpAndReleasesTheSid) {
    qeltest::LogCapture log;
    TTMRig rig;
    // A first module record at another address with the same SID whose
    // enable register refuses the write made after the threads started.
    constexpr uint32_t first = 0x00048000;
    rig.sim.bus().poke(first + TTMModel::SID, 5);
    rig.sim.bus().poke(first + TTMModel::TTM_BIT_NUM_CH, 4);
    rig.sim.bus().set_status(first + TTMModel::ENABLE, first + TTMModel::ENABLE, simboard::STATUS_SLAVE_ERROR,
                             simboard::Bus::Mode::persistent, simboard::Op::write);
    rig.load([&](simboard::Image& img) {
        img.records.insert(img.records.end() - 1, simboard::ttm_record(first));
    });
    ASSERT_EQ(rig.failures.size(), 1u) << log.dump();
    EXPECT_EQ(rig.failures[0].hwAddr, first);
    ASSERT_EQ(rig.backend.getModules<TTMModule>().size(), 1u) << log.dump();
    TTMModule& m = rig.module();
    EXPECT_EQ(TTMModuleTestAccess::sid(m), 5);
    rig.ttm.set_stream({.rate = 20000});
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(500));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

// ---------------------------------------------------------------------------
// The sync thread's failure classes

enum class SyncFault { timeout, slave, decode, decode_and_slave, internal, missing_channel, unplug };

struct SyncCase {
    const char* name;
    SyncFault fault;
    bool thread_ends;
    bool period_cleared;  // else kept at its last value
    std::vector<std::pair<libqelLog::level_t, std::string>> lines;
};

class TTMSyncFailure : public ::testing::TestWithParam<SyncCase> {};

TEST_P(TTMSyncFailure, LogsItsLinesAndActsOnThePeriod) {
    const SyncCase& c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 20000, .sync_period_lsb = 400000});
    const uint32_t period_lsb = rig.conv.layout().channel_addr(0) + ChannelModel::PERIOD_LSB;
    if (c.fault == SyncFault::missing_channel) {
        // No record for channel 0: only channels 1..3 are loaded.
        rig.load([](simboard::Image& img) { img.records.erase(img.records.begin() + 2); });
    } else {
        rig.load();
    }
    ASSERT_TRUE(rig.loaded()) << log.dump();
    TTMModule& m = rig.module();
    TTMDecoder& dec = TTMModuleTestAccess::decoder(m);

    if (c.fault != SyncFault::missing_channel) {
        ASSERT_TRUE(waitFor([&] { return dec.syncPeriod() == 400000; }));
        log.clear();
        switch (c.fault) {
            case SyncFault::timeout:
                rig.backend.getVornHandler()->setTimeout(100ms);
                rig.channel(0).fail(ChannelModel::PERIOD_LSB, ChannelModel::Fail::no_answer, simboard::Op::read, 1);
                break;
            case SyncFault::slave:
                rig.channel(0).fail(ChannelModel::PERIOD_LSB, ChannelModel::Fail::slave, simboard::Op::read);
                break;
            case SyncFault::decode:
                rig.channel(0).fail(ChannelModel::PERIOD_LSB, ChannelModel::Fail::decode, simboard::Op::read);
                break;
            case SyncFault::decode_and_slave:
                rig.sim.bus().set_status(period_lsb, period_lsb, 6, simboard::Bus::Mode::persistent,
                                         simboard::Op::read);
                break;
            case SyncFault::internal:
                rig.sim.bus().set_status(period_lsb, period_lsb, 1, simboard::Bus::Mode::persistent,
                                         simboard::Op::read);
                break;
            case SyncFault::unplug: rig.sim.unplug(); break;
            case SyncFault::missing_channel: break;
        }
    }

    for (const auto& [level, text] : c.lines)
        ASSERT_TRUE(waitFor([&, level = level, text = text] { return log.count(level, text) >= 1; })) << log.dump();
    if (c.thread_ends) {
        ASSERT_TRUE(waitFor([&] { return !TTMModuleTestAccess::syncThreadRunning(m); })) << log.dump();
    } else {
        // The thread goes on: wait for the warning, then for another
        // successful refresh after it.
        ASSERT_TRUE(waitFor([&] { return log.count(c.lines.at(0).first, c.lines.at(0).second) >= 1; }))
            << log.dump();
        rig.channel(0).set_period(800000);
        ASSERT_TRUE(waitFor([&] { return dec.syncPeriod() == 800000; }));
        EXPECT_TRUE(TTMModuleTestAccess::syncThreadRunning(m));
    }
    for (const auto& [level, text] : c.lines) EXPECT_EQ(log.count(level, text), 1u) << text << "\n" << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "SYNC") + log.countContaining(libqelLog::ERROR, "SYNC") +
                  log.countContaining(libqelLog::WARN, "sync"),
              std::count_if(c.lines.begin(), c.lines.end(),
                            [](const auto& l) { return l.second.find("SYNC") != std::string::npos ||
                                                       l.second.find("sync") != std::string::npos; }))
        << log.dump();
    if (c.period_cleared) {
        EXPECT_EQ(dec.syncPeriod(), 0u);
    } else if (c.thread_ends) {
        EXPECT_EQ(dec.syncPeriod(), 400000u);
    }

    if (c.fault == SyncFault::missing_channel) {
        // Streaming works without reconstruction.
        EXPECT_EQ(log.count(libqelLog::WARN,
                            "No channel module loaded for converter input(s) 0: their edges are not requested"),
                  0u);
        Collector got;
        m.enable(got.callback(), 0, {}, QelChannel::RISING);
        EXPECT_EQ(log.count(libqelLog::WARN,
                            "No channel module loaded for converter input(s) 0: their edges are not requested"),
                  1u)
            << log.dump();
        ASSERT_TRUE(rig.ttm.wait_sent(1000));
        ASSERT_TRUE(stopAndDrain(m));
        std::vector<Meas> have = got.records();
        // The board still sends sync tags (its filter lets channel 0 pass);
        // without a period they come through as they are.
        EXPECT_TRUE(have == records(rig.ttm.sent()));
    }
}

const char* const TIMEOUT_LINE = "Can't update sync: timeout. System too busy?";
const char* const SLAVE_LINE =
    "Read of SYNC period failed with slave or decode error, continuing with SYNC reconstruction disabled";
const char* const FATAL_LINE = "Fatal error in SYNC reconstruction. SYNC reconstruction disabled";
const char* const UNBOUND_LINE = "SYNC channel is not binded to a software module";

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMSyncFailure,
    ::testing::Values(SyncCase{"timeout", SyncFault::timeout, false, false, {{libqelLog::WARN, TIMEOUT_LINE}}},
                      SyncCase{"slave", SyncFault::slave, true, true, {{libqelLog::WARN, SLAVE_LINE}}},
                      SyncCase{"decode", SyncFault::decode, true, true, {{libqelLog::WARN, SLAVE_LINE}}},
                      SyncCase{"decode_and_slave", SyncFault::decode_and_slave, true, true,
                               {{libqelLog::WARN, SLAVE_LINE}}},
                      SyncCase{"internal_error", SyncFault::internal, true, true, {{libqelLog::ERROR, FATAL_LINE}}},
                      SyncCase{"missing_channel_0", SyncFault::missing_channel, true, true,
                               {{libqelLog::ERROR, UNBOUND_LINE}, {libqelLog::ERROR, FATAL_LINE}}},
                      SyncCase{"link_lost", SyncFault::unplug, true, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Lost END OF STREAM: the worker ends the stream itself after the grace
// interval, and the next acquisition works.

enum class LostEnd { dropped, bad_crc, failed_enable_write };

class TTMLostEnd : public ::testing::TestWithParam<LostEnd> {};

TEST_P(TTMLostEnd, StreamEndsAfterTheGraceIntervalAndTheNextEnableWorks) {
    const LostEnd c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig({}, {}, testTimings(400ms));
    rig.ttm.set_stream({.rate = 50000});
    if (c == LostEnd::dropped) rig.ttm.set_faults({.end = TTMModel::End::dropped});
    if (c == LostEnd::bad_crc) rig.ttm.set_faults({.end = TTMModel::End::bad_crc});
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    if (c == LostEnd::failed_enable_write) {
        rig.sim.bus().set_status(TTM_ADDR + TTMModel::ENABLE, TTM_ADDR + TTMModel::ENABLE,
                                 simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once, simboard::Op::write);
        EXPECT_THROW(m.enable(got.callback(), 0, {}, QelChannel::RISING), CommunicationException);
        EXPECT_TRUE(TTMModuleTestAccess::running(m));
    } else {
        m.enable(got.callback(), 0, {}, QelChannel::RISING);
        ASSERT_TRUE(rig.ttm.wait_sent(1000));
    }
    m.disable();
    EXPECT_TRUE(m.queue_waitEmpty(0ms));
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "TTM END OF STREAM not received 400 ms after disable with the queue empty; acquisition ended"),
              1u)
        << log.dump();
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));

    // The next acquisition runs normally.
    rig.ttm.set_faults({});
    rig.ttm.clear_sent();
    Collector next;
    m.enable(next.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(1000));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(next.records() == records(rig.ttm.sent()));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TTMLostEnd,
                         ::testing::Values(LostEnd::dropped, LostEnd::bad_crc, LostEnd::failed_enable_write),
                         [](const auto& info) {
                             switch (info.param) {
                                 case LostEnd::dropped: return std::string("dropped");
                                 case LostEnd::bad_crc: return std::string("bad_crc");
                                 case LostEnd::failed_enable_write: break;
                             }
                             return std::string("failed_enable_write");
                         });

TEST(TTMLostEndLink, LinkLostMidStreamNeverHangsTheCaller) {
    qeltest::LogCapture log;
    TTMRig rig({}, {}, testTimings(400ms));
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.ttm.set_faults({.unplug_after_packets = 20});
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(waitFor([&] { return !rig.ttm.streaming(); }));
    // The end is already the link's: the stop completes, with a warning.
    EXPECT_NO_THROW(m.disable());
    EXPECT_FALSE(TTMModuleTestAccess::running(m));
    EXPECT_TRUE(m.queue_waitEmpty(0ms));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received"), 1u) << log.dump();
    // What arrived before the link went is complete up to the last whole
    // tag packet of the last packet the host received.
    const auto have = got.records();
    const auto sent = records(rig.ttm.sent());
    ASSERT_LE(have.size(), sent.size());
    EXPECT_TRUE(std::equal(have.begin(), have.end(), sent.begin()));
    EXPECT_GT(have.size(), 0u);
    rig.backend.close();
}

// ---------------------------------------------------------------------------
// A corrupted stream packet: the decoder resynchronises and still sees the
// END OF STREAM marker.

TEST(TTMCorruptedPacket, DecoderResynchronisesAndTheStreamStillEnds) {
    qeltest::LogCapture log;
    TTMRig rig({}, {}, testTimings(5000ms));
    // Tag packets of exactly 8 tags (10 words: the header bits change every
    // 8 tags), stream packets of 7 words: the damaged packet 10 holds words
    // 70..76, so the host loses the start of tag packet 7 and meets its last
    // three tag words where it expects a header. No tag word and no high
    // word could pass for a header (their low 24 bits are far above the
    // packet bound), and the header of packet 8 cannot be a tag (its time
    // bits read as channel 4, beyond the converter's): the framing goes on
    // there for sure.
    rig.ttm.set_stream({.rate = 0, .min_packet_words = 7, .max_packet_words = 7});
    rig.ttm.set_faults({.bad_crc_packet = 10});
    std::vector<SentTag> tags;
    for (uint64_t i = 0; i < 1024; ++i)
        tags.push_back({.channel = static_cast<uint8_t>(1 + i % 3),
                        .edge = static_cast<uint8_t>(1 + i % 2),
                        .timestamp = ((0x00ABCDEFull + (i >> 8)) << 32) | ((i & 0xFF) << 24) | 0x00C00000u | i});
    rig.load();
    TTMModule& m = rig.module();
    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::BOTH);
    rig.ttm.inject(tags);
    ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received"), 0u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::ERROR, "VORN error: Bad CRC value"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::ERROR, "TTM stream out of sync: skipped 3 words before the next packet header"), 1u)
        << log.dump();

    // Tag packets 0..6 came whole before the damage; 7 is lost; 8 on follow.
    const auto sent = rig.ttm.sent();
    ASSERT_EQ(sent.size(), tags.size());
    ASSERT_EQ(sent[63].tag_packet, 7u);
    ASSERT_EQ(sent[64].tag_packet, 8u);
    std::vector<Meas> want;
    for (const SentTag& t : sent)
        if (t.tag_packet != 7) want.emplace_back(t.channel, t.edge, t.timestamp);
    ASSERT_EQ(want.size(), tags.size() - 8);
    EXPECT_TRUE(got.records() == want);
}

}  // namespace

}  // namespace ttmmodule_faults_test
