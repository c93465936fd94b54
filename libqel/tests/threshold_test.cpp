// The programmable threshold module over two AD56xx DACs behind the bridge
// model: the map built from the record, single and list calls, failures, and
// one load over the pseudo-terminal.

#include "dac_rig.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

namespace threshold_test {

using namespace dactest;
using simboard::Op;
using Status = DACModule::Status;

namespace {

struct Loaded {
    explicit Loaded(qeltest::Frontend frontend = qeltest::Frontend::InProcess)
        : rig({.model = simboard::AD5675R}, {.model = simboard::AD5696R}, frontend), img(rig.standardImage()) {
        rig.load(img);
        EXPECT_TRUE(rig.failures.empty()) << (rig.failures.empty() ? "" : rig.failures[0].message);
        rig.dac8.clear_log();
        rig.dac4.clear_log();
    }
    ProgrammableThreshold& th() { return rig.at<ProgrammableThreshold>(img, "threshold"); }

    qeltest::LogCapture log;
    DacRig rig;
    simboard::Image img;
};

}  // namespace

TEST(Threshold, MapFromTheRecord) {
    Loaded l;
    ProgrammableThreshold& th = l.th();
    EXPECT_STREQ(th.name(), "Programmable Threshold");
    EXPECT_EQ(l.log.count(libqelLog::WARN, "No dac for channel 2, fixed voltage to 1.50V"), 1u);
    EXPECT_EQ(l.log.count(libqelLog::WARN, "No mapping for channel 4"), 1u);
    EXPECT_EQ(l.log.count(libqelLog::TRACE, "Threshold channel mapping: "), 1u);
    EXPECT_EQ(l.log.count(libqelLog::TRACE, "\tQel Channel 1 -> DAC: 0x0000000d CH: 1"), 1u) << l.log.dump();
    EXPECT_EQ(l.log.count(libqelLog::TRACE, "\tQel Channel 2 -> DAC: 0xffffffff CH: 0"), 1u);

    // Mapped channels reach their DAC channel.
    EXPECT_FALSE(th.setVoltage(0, 0.625));
    EXPECT_FALSE(th.setVoltage(1, 0.3125));
    EXPECT_EQ(l.rig.dac8.output(2), 0.625);
    EXPECT_EQ(l.rig.dac4.output(1), 0.3125);
    EXPECT_EQ(th.getVoltage(0), std::make_pair(std::error_code(), 0.625));
    EXPECT_EQ(th.getRange(3).bitPrecision, 16u);
    EXPECT_FALSE(th.setChannelStatus(3, Status::HI_Z));
    EXPECT_EQ(l.rig.dac8.power(), 0x0C00);

    // The fixed channel.
    EXPECT_EQ(th.getVoltage(2), std::make_pair(std::error_code(), 1.5));
    const DACModule::OutRange r = th.getRange(2);
    EXPECT_EQ(r.bitPrecision, 0u);
    EXPECT_EQ(r.minVoltage, 1.5);
    EXPECT_EQ(r.maxVoltage, 1.5);
    l.log.clear();
    EXPECT_EQ(th.setVoltage(2, 1.0), std::make_error_code(std::errc::operation_not_supported));
    EXPECT_EQ(th.setChannelStatus(4, Status::ON), std::make_error_code(std::errc::operation_not_supported));
    EXPECT_EQ(l.log.count(libqelLog::WARN, "Channel 2 is not mapped to any DAC"), 1u);
    EXPECT_EQ(l.log.count(libqelLog::WARN, "Channel 4 is not mapped to any DAC"), 1u);

    // Unmapped without a fixed voltage, and beyond the map.
    EXPECT_THROW(th.getVoltage(4), std::out_of_range);
    EXPECT_THROW(th.getRange(4), std::out_of_range);
    EXPECT_THROW(th.getVoltage(5), std::out_of_range);
    EXPECT_THROW(th.setVoltage(5, 1.0), std::out_of_range);
    EXPECT_THROW(th.setChannelStatus(5, Status::ON), std::out_of_range);
}

TEST(Threshold, ListCallsGroupPerDac) {
    Loaded l;
    ProgrammableThreshold& th = l.th();
    l.log.clear();
    // One call per DAC with its channels in list order; the fixed and the
    // unmapped channel are skipped and count as success.
    EXPECT_FALSE(th.setVoltage(std::vector<uint16_t>{3, 2, 1, 4, 0}, 1.25));
    EXPECT_EQ(writes(l.rig.dac8), (W{{0x12, {0x80, 0x00}}, {0x15, {0x80, 0x00}}, {0x20, {0x00, 0x24}}}));
    EXPECT_EQ(writes(l.rig.dac4), (W{{0x32, {0x80, 0x00}}}));
    EXPECT_EQ(l.log.count(libqelLog::INFO, "Skipping 2 qel channels that are not mapped to any DAC"), 1u);
    EXPECT_FALSE(th.setVoltage(std::vector<uint16_t>{}, 1.0));

    // others reaches every other output of a DAC with a listed channel;
    // a DAC without a listed channel is not touched.
    l.rig.dac8.clear_log();
    l.rig.dac4.clear_log();
    EXPECT_FALSE(th.setChannelStatus(std::vector<uint16_t>{0}, Status::ON, Status::HI_Z));
    EXPECT_EQ(l.rig.dac8.power(), 0xFFCF);
    EXPECT_TRUE(l.rig.dac4.log().empty());

    // A channel beyond the map throws before any DAC is called.
    l.rig.dac8.clear_log();
    EXPECT_THROW(th.setVoltage(std::vector<uint16_t>{0, 1, 9}, 1.0), std::out_of_range);
    EXPECT_THROW(th.setChannelStatus(std::vector<uint16_t>{0, 9}, Status::ON, Status::KEEP), std::out_of_range);
    EXPECT_TRUE(l.rig.dac8.log().empty());
    EXPECT_TRUE(l.rig.dac4.log().empty());

    // The first failure wins (dac8's group is called first here), and NaN
    // is refused by every DAC.
    l.rig.dac8.nack_command(0x15);
    l.rig.dac4.nack_command(0x32);
    EXPECT_EQ(th.setVoltage(std::vector<uint16_t>{3, 1}, 0.5), make_error_code(iic_error::no_write_ack));
    EXPECT_EQ(th.setVoltage(std::vector<uint16_t>{1, 0}, std::nan("")), std::make_error_code(std::errc::invalid_argument));
    l.rig.dac4.nack_command(0x40);
    EXPECT_EQ(th.setChannelStatus(std::vector<uint16_t>{1, 0}, Status::ON, Status::KEEP),
              make_error_code(iic_error::no_write_ack));
}

TEST(Threshold, ConverterHandleFailuresAreReported) {
    struct Case {
        const char* name;
        std::function<uint32_t(const simboard::Image&)> word0;
        std::string message;
    };
    const Case cases[] = {
        {"null", [](const simboard::Image&) { return simboard::NULL_HANDLE; }, "Invalid handle: null"},
        {"past the list", [](const simboard::Image&) { return 200u; }, dependency_error().what()},
        {"not a converter", [](const simboard::Image& img) { return img.handle("dac8"); }, std::bad_cast().what()},
    };
    for (const auto& c : cases) {
        DacRig rig;
        simboard::Image img = rig.standardImage();
        img.records.back().metadata[0] = c.word0(img);
        rig.load(img);
        ASSERT_EQ(rig.failures.size(), 1u) << c.name;
        EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Programmable Threshold")) << c.name;
        EXPECT_EQ(rig.failures[0].message, c.message) << c.name;
    }
}

TEST(Threshold, BadDacHandlesAndParentWarn) {
    DacRig rig;
    qeltest::LogCapture log;
    simboard::Image img = rig.baseImage({ad56xxRecord(DAC8_DEVICE, {simboard::AD5675R, 0, 8}, "dac8"),
                                         ad56xxRecord(DAC4_DEVICE, {simboard::AD5696R, 0, 4}, "dac4")});
    // The threshold as the bridge's first child: an unexpected parent, and
    // both DACs load after it.
    auto& children = img.records.back().children;
    children.insert(children.begin(), DacRig::thresholdRecord(img));
    simboard::Record& th = children.front();
    th.metadata[1] = img.handle("converter");  // channel 0 names the converter
    th.metadata[3] = 0x7777;                   // channel 1 past the list
    th.metadata[7] = img.handle("dac8");       // channel 3: not created yet
    rig.load(img);
    ASSERT_TRUE(rig.failures.empty()) << rig.failures[0].message;
    EXPECT_EQ(log.count(libqelLog::WARN, "Unexpected parent"), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN, "Invalid DAC handle for channel 0 (handle: 0x0001)"), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN, "Invalid DAC handle for channel 1 (handle: 0x7777)"), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Invalid DAC handle for channel 3 (handle: 0x000" + std::to_string(img.handle("dac8")) + ")"),
              1u)
        << log.dump();
    ProgrammableThreshold& t = rig.at<ProgrammableThreshold>(img, "threshold");
    EXPECT_EQ(t.setVoltage(3, 1.0), std::make_error_code(std::errc::operation_not_supported));
}

TEST(Threshold, OverThePseudoTerminal) {
    Loaded l(qeltest::Frontend::Pty);
    ProgrammableThreshold& th = l.th();
    EXPECT_FALSE(th.setVoltage(std::vector<uint16_t>{0, 1, 3}, 0.75));
    for (uint16_t c : {0, 1, 3}) {
        const auto [ec, v] = th.getVoltage(c);
        EXPECT_FALSE(ec);
        EXPECT_NEAR(v, 0.75, 2.5 / 65536) << c;
    }
    EXPECT_NEAR(l.rig.dac8.output(2), 0.75, 2.5 / 65536);
    EXPECT_NEAR(l.rig.dac4.output(1), 0.75, 2.5 / 65536);
}

}  // namespace threshold_test
