// The converter core against the simulated board: parameters from the
// record's metadata, refused metadata, the channel registry and the virtual
// delay switch of all channels.

#include "converter_rig.h"
#include "qelchannel_test_hooks.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qelmodule_test {

using namespace convtest;
using simboard::ConverterLayout;

namespace {

// Where the converter sits in the simulated board; the refused cases also use it to tell a
// converter failure from a channel failure.
constexpr uint32_t QEL_ADDR = 0x00010000;

// By default no channel records are created, so only the converter is tested. The channel count in
// metadata word 1 is independent of the number of records: the converter may announce 8 and have
// none.
ConverterLayout coreOnly(std::vector<uint32_t> metadata, uint32_t channels = 0) {
    ConverterLayout l;
    l.converter_metadata = std::move(metadata);
    l.channels = channels;
    l.order_checker = false;
    return l;
}

// Word 5 is optional. When it is absent the node logs this error, but the converter still loads
// with virtual delay off.
const std::string missingWord5 =
    "Not enough metadata for module at 0x00010000, failed access to metadata with index 5";

// ---- parameters ----

struct MetadataCase {
    const char* name;
    std::vector<uint32_t> metadata;
    double period;
    double lsb;
    uint32_t mask;
    bool missingLine;    ///< word 5 absent: the node's error line
    const char* logLine;
};

// LSB is period / 2^fine bits: 4000 ps / 4096 = 976.56 fs. TS_WIDTH is fine plus coarse bits, 12 +
// 20 = 32. The mask is 2^bits - 1, so 8 gives 255 and 31 gives 0x7FFFFFFF. With 0 fine bits the
// LSB is the period itself, and 1 ps / 2^30 is so small that it prints as 0.00 fs.
const MetadataCase metadataCases[] = {
    {"Word5Absent", {4000, 8, 12, 20, 200000000}, 4e-9, 4e-9 / 4096, 0, true,
     "\t8 channels, QEL period = 4000.000000 ps, QEL LSB = 976.56 fs, TS_WIDTH = 32, Koyl frequency = 200.00 MHz"},
    {"Word5Zero", {4000, 8, 12, 20, 200000000, 0}, 4e-9, 4e-9 / 4096, 0, false, nullptr},
    {"Word5Eight", {4000, 8, 12, 20, 200000000, 8}, 4e-9, 4e-9 / 4096, 255, false, nullptr},
    {"LargestAccepted", {1, 2, 30, 1, 125000000, 31}, 1e-12, 1e-12 / 1073741824.0, 0x7FFFFFFF, false,
     "\t2 channels, QEL period = 1.000000 ps, QEL LSB = 0.00 fs, TS_WIDTH = 31, Koyl frequency = 125.00 MHz"},
    {"NoFineBits", {2500, 1, 0, 40, 250000000, 1}, 2.5e-9, 2.5e-9, 1, false, nullptr},
};

class Metadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(Metadata, Parameters) {
    const MetadataCase& c = GetParam();
    ConverterRig rig(coreOnly(c.metadata));
    // Created before load(), because the messages checked below are logged while the converter is
    // built.
    qeltest::LogCapture log;
    rig.load();
    ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
    QelModule& q = rig.qel();

    EXPECT_DOUBLE_EQ(q.period, c.period);
    EXPECT_DOUBLE_EQ(q.LSB, c.lsb);
    EXPECT_EQ(q.ch_num, c.metadata[1]);
    EXPECT_EQ(q.bitResolution, c.metadata[2]);
    EXPECT_EQ(q.bitCoarse, c.metadata[3]);
    EXPECT_EQ(q.koylFrequency, c.metadata[4]);
    EXPECT_EQ(q.virtualDelayMask, c.mask);
    EXPECT_EQ(q.virtualDelayPresent(), c.mask != 0);
    EXPECT_STREQ(q.name(), "QEL");
    EXPECT_EQ(q.typeID(), 0x51454C4Du);

    // An explicit 0 in word 5 gives the same mask as an absent word but must not log the error,
    // hence the exact count of 0 in those cases.
    EXPECT_EQ(log.count(libqelLog::ERROR, missingWord5), c.missingLine ? 1u : 0u) << log.dump();
    if (c.logLine) {
        EXPECT_EQ(log.count(libqelLog::DEBUG, c.logLine), 1u) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Converter, Metadata, ::testing::ValuesIn(metadataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refused records: the loader reports them ----

struct RefusedCase {
    const char* name;
    std::vector<uint32_t> metadata;
    uint32_t bitUncalibrated;
    uint32_t hwAddr;       ///< the record reported
    const char* kind;
    const char* message;   ///< the exception's text
};

// Each value is the first one past its limit or an extreme: 31 fine bits where 30 is accepted, 32
// delay bits where 31 is accepted, 25 table bits where 24 is accepted. A missing word 4 is fatal,
// unlike word 5, and surfaces as the standard library's own range error.
const RefusedCase refusedCases[] = {
    {"PeriodZero", {0, 4, 12, 20, 200000000}, 10, QEL_ADDR, "QEL",
     "QEL metadata word 0 (period in ps) out of range: 0"},
    {"FineBits31", {4000, 4, 31, 20, 200000000}, 10, QEL_ADDR, "QEL",
     "QEL metadata word 2 (fine bits) out of range: 31"},
    {"FineBitsHuge", {4000, 4, 0xFFFFFFFF, 20, 200000000}, 10, QEL_ADDR, "QEL",
     "QEL metadata word 2 (fine bits) out of range: 4294967295"},
    {"VirtualDelay32", {4000, 4, 12, 20, 200000000, 32}, 10, QEL_ADDR, "QEL",
     "QEL metadata word 5 (virtual delay bits) out of range: 32"},
    {"MissingWord4", {4000, 4, 12, 20}, 10, QEL_ADDR, "QEL", "vector::_M_range_check"},
    {"ChannelTableBits25", {4000, 4, 12, 20, 200000000}, 25, 0x00020000, "QEL Channel",
     "QEL Channel metadata word 2 (calibration table bits) out of range: 25"},
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, ReportedByLoader) {
    const RefusedCase& c = GetParam();
    ConverterLayout layout = coreOnly(c.metadata, 1);
    layout.bit_uncalibrated = c.bitUncalibrated;
    ConverterRig rig(layout);
    qeltest::LogCapture log;
    rig.load();

    ASSERT_FALSE(rig.failures.empty());
    const LoadFailure& f = rig.failures.front();
    EXPECT_EQ(f.hwAddr, c.hwAddr);
    EXPECT_EQ(f.kind, std::optional<std::string>(c.kind));
    EXPECT_EQ(f.reason, QelBackend::GENERIC_ERROR);
    // Only a part of the text is compared, since the range error of std::vector goes on with the
    // index and size.
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "can't be loaded: "), rig.failures.size()) << log.dump();

    if (c.hwAddr == QEL_ADDR) {
        // The channel then finds an empty slot under its converter handle.
        ASSERT_EQ(rig.failures.size(), 2u);
        EXPECT_EQ(rig.failures[1].message, "std::bad_cast");
        // The slot of a refused module is kept as null, so the handles of later records still
        // point to the right positions.
        EXPECT_EQ(rig.backend.getModules()[1], nullptr);
    } else {
        EXPECT_EQ(rig.failures.size(), 1u);
        // Here the converter is fine and only its channel is refused, so the converter must exist
        // with nothing registered.
        EXPECT_THROW(rig.qel().ch(0), std::out_of_range);
    }
}

INSTANTIATE_TEST_SUITE_P(Converter, Refused, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The upper edge of the accepted range; 25 is refused in the table above.
TEST(Converter, AcceptsLargestTableBits) {
    ConverterLayout layout = coreOnly({4000, 1, 12, 20, 200000000}, 1);
    layout.bit_uncalibrated = 24;
    ConverterRig rig(layout);
    rig.load();
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.ch(0).bitUncalibrated, 24u);
}

// ---- registry ----

TEST(Converter, DuplicateChannelIndexRefusesTheSecond) {
    ConverterRig rig(coreOnly({4000, 3, 12, 20, 200000000}, 3));
    qeltest::LogCapture log;
    // Records 0 and 1 are the master and the converter, so record 4 is channel 2. Its metadata
    // word 1 is the channel index, now equal to that of the channel loaded before it.
    rig.load([](simboard::Image& img) { img.records[4].metadata[1] = 1; });  // channel record 2 says "1"

    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, rig.models.layout().channel_addr(2));
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("QEL Channel"));
    EXPECT_EQ(rig.failures[0].message, "Duplicated channel index");
    EXPECT_EQ(log.count(libqelLog::ERROR, "A channel with index 1 was already registered on this QEL"), 1u);
    EXPECT_EQ(&rig.qel().ch(1), &rig.ch(1));  // the first stays registered
    // The refused channel must not turn up under its original number either.
    EXPECT_THROW(rig.qel().ch(2), std::out_of_range);
}

// The metadata announces four channels but only three have records. The registry is filled by the
// channels themselves, so index 3 throws even though it is below the announced count.
TEST(Converter, ChBeforeRegistration) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000}, 3));
    rig.load();
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(&rig.qel().ch(i), &rig.ch(i));
    try {
        rig.qel().ch(3);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

// Removal goes by object identity, not by index alone. The three outcomes are: registered to this
// object, not registered, and registered to another object. The hook calls the removal directly,
// so the channel object outlives its registration.
TEST(Converter, DeleteChannelCases) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000}, 2));
    rig.load();
    QelModule& q = rig.qel();
    QelChannel& first = rig.ch(1);
    qeltest::LogCapture log;

    // Registered to this very object: removed.
    qel_test::deleteChannel(q, first);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Channel deleted from QEL"), 1u);
    EXPECT_THROW(q.ch(1), std::out_of_range);

    // Not registered: refused with a warning.
    log.clear();
    qel_test::deleteChannel(q, first);
    EXPECT_EQ(log.count(libqelLog::WARN, "Can't delete channel: not registered"), 1u);

    // Another channel object under the same number: left in place.
    auto node = std::make_shared<QelSoftwareModule::Node>(simboard::CHANNEL_TID, simboard::version_word(3, 0, 0),
                                                          first.hwAddr, 0x500);
    // Handle 1 is the converter, then channel index 1, then 10 table bits. Index 1 is free again
    // after the removal above, so this second object can register there.
    node->metadata = {1, 1, 10};
    auto second = std::make_unique<QelChannel>(*rig.backend.getVornHandler(), 9, rig.backend, nullptr, node);
    EXPECT_EQ(&q.ch(1), second.get());
    log.clear();
    // The first channel must not remove the entry that now belongs to the second; matching by
    // index alone would do that.
    qel_test::deleteChannel(q, first);
    EXPECT_EQ(log.count(libqelLog::WARN, "Can't delete channel: different channel at same index"), 1u);
    EXPECT_EQ(&q.ch(1), second.get());

    // Must happen before the backend closes, because the destructor still calls into the
    // converter.
    second.reset();  // its destructor removes it
    EXPECT_THROW(q.ch(1), std::out_of_range);
    log.clear();
    // Closing destroys both loaded channels. Channel 1 was already removed by hand, so its
    // destructor warns; channel 0 is still registered and is deleted normally.
    rig.backend.close();  // channel 1's destructor: not registered
    EXPECT_EQ(log.count(libqelLog::WARN, "Can't delete channel: not registered"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Channel deleted from QEL"), 1u) << log.dump();  // channel 0
}

// ---- virtual delay switch ----

TEST(Converter, VirtualDelayEnabledWithoutChannels) {
    // "All channels are on" holds trivially for none, so the answer is true even though this
    // metadata has no virtual delay bits. A caller that needs to know whether the feature exists
    // must ask virtualDelayPresent().
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000}));
    rig.load();
    EXPECT_TRUE(rig.qel().virtualDelayEnabled());
}

TEST(Converter, SetVirtualDelayEnableWithoutVirtualDelayWritesNothing) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000, 0}, 2));
    rig.load();
    // Loading writes each channel's edge trigger, which would break the check that no write
    // happens.
    rig.sim.bus().clear_log();
    try {
        rig.qel().setVirtualDelayEnable(true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Virtual delay not implemented");
    }
    // Reads are allowed; only writes would mean that some channel was switched before the refusal.
    for (const auto& a : rig.sim.bus().accesses()) EXPECT_NE(a.op, simboard::Op::write) << std::hex << a.address;
}

TEST(Converter, SetVirtualDelayEnableSwitchesEveryChannelInOrder) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000, 8}, 4));
    rig.load([](simboard::Image& img) {
        // Swaps the indices of the first and last channel records: the one at channel_addr(0)
        // becomes channel 3 and the one at channel_addr(3) becomes channel 0.
        std::swap(img.records[2].metadata[1], img.records[5].metadata[1]);  // records out of channel order
    });
    ASSERT_TRUE(rig.failures.empty());
    rig.sim.bus().clear_log();
    rig.qel().setVirtualDelayEnable(true);

    std::vector<uint32_t> order;
    for (const auto& a : rig.sim.bus().accesses())
        if (a.op == simboard::Op::write) {
            // The low 12 bits are the register offset and the rest is the channel's base address,
            // as channels lie 0x1000 apart.
            EXPECT_EQ(a.address & 0xFFF, ChannelModel::VIRTUALDELAY_ENABLE);
            EXPECT_EQ(a.value, 1u);
            order.push_back(a.address & ~0xFFFu);
        }
    const auto& l = rig.models.layout();
    // The writes follow the channel index, not the record order: indices 0, 1, 2, 3 now live at
    // addresses 3, 1, 2, 0.
    EXPECT_EQ(order, (std::vector<uint32_t>{l.channel_addr(3), l.channel_addr(1), l.channel_addr(2),
                                            l.channel_addr(0)}));
    EXPECT_TRUE(rig.qel().virtualDelayEnabled());

    rig.qel().setVirtualDelayEnable(false);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rig.model(i).word(ChannelModel::VIRTUALDELAY_ENABLE), 0u);
}

// There is no rollback. When channel 2 fails, channels 0 and 1 stay switched on and channel 3 is
// never reached, so after the exception the channels can disagree.
TEST(Converter, SetVirtualDelayEnableStopsAtAFailingChannel) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000, 8}, 4));
    rig.load();
    rig.model(2).fail(ChannelModel::VIRTUALDELAY_ENABLE, ChannelModel::Fail::slave, simboard::Op::write);
    EXPECT_THROW(rig.qel().setVirtualDelayEnable(true), CommunicationException);
    EXPECT_EQ(rig.model(0).writes(ChannelModel::VIRTUALDELAY_ENABLE), std::vector<uint32_t>{1});
    EXPECT_EQ(rig.model(1).writes(ChannelModel::VIRTUALDELAY_ENABLE), std::vector<uint32_t>{1});
    // The failed write is not recorded by the model, so the list is empty here too.
    EXPECT_TRUE(rig.model(2).writes(ChannelModel::VIRTUALDELAY_ENABLE).empty());
    EXPECT_TRUE(rig.model(3).writes(ChannelModel::VIRTUALDELAY_ENABLE).empty());
}

// Channels are asked in index order and the first one that is off settles the answer, so channels
// 2 and 3 cost no bus access.
TEST(Converter, VirtualDelayEnabledStopsAtTheFirstChannelOff) {
    ConverterRig rig(coreOnly({4000, 4, 12, 20, 200000000, 8}, 4));
    rig.load();
    for (uint32_t i = 0; i < 4; ++i) rig.model(i).set_word(ChannelModel::VIRTUALDELAY_ENABLE, i == 1 ? 0 : 1);
    // Starts the read counts from zero, so only the reads of the call below are counted.
    for (uint32_t i = 0; i < 4; ++i) rig.model(i).clear_log();
    EXPECT_FALSE(rig.qel().virtualDelayEnabled());
    EXPECT_EQ(rig.model(0).reads(ChannelModel::VIRTUALDELAY_ENABLE), 1u);
    EXPECT_EQ(rig.model(1).reads(ChannelModel::VIRTUALDELAY_ENABLE), 1u);
    EXPECT_EQ(rig.model(2).reads(ChannelModel::VIRTUALDELAY_ENABLE), 0u);
    EXPECT_EQ(rig.model(3).reads(ChannelModel::VIRTUALDELAY_ENABLE), 0u);

    rig.model(1).set_word(ChannelModel::VIRTUALDELAY_ENABLE, 7);  // any non-zero value is on
    EXPECT_TRUE(rig.qel().virtualDelayEnabled());
}

}  // namespace

}  // namespace qelmodule_test
