// The IRPS5401 power controller behind the simulated bridge: readings in
// their order, the output-voltage format, status bits as faults, failures,
// and loading.

#include "iic/irps5401_model.h"
#include "iic_rig.h"
#include "log_capture.h"
#include "modules/iic/PMIC_IRPS5401.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace iic_irps5401_test {

using namespace iictest;
using simboard::Op;
using simboard::linear11;
using Fault = IIC_IRPS5401::Fault;

namespace {

constexpr uint16_t PMIC = 0x45;

// The hardware address is the chip's I2C device number below the bridge, not a bus address. No
// identifier word is placed in board memory, because the module recognises the chip by reading its
// maker and model over I2C.
simboard::Record pmicRecord() {
    return {.tid = IIC_IRPS5401::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = PMIC, .size = 0,
            .place_tid = false};
}

class Irps5401Test : public ::testing::Test {
protected:
    // The chip has to be attached before load(), which reads its identity. Both logs are emptied
    // afterwards, so that a test sees only the transactions and messages it causes itself.
    void SetUp() override {
        rig.bridge.attach(PMIC, &chip);
        rig.load({pmicRecord()});
        ASSERT_TRUE(rig.failures.empty());
        rig.bridge.clear_log();
        log.clear();
    }
    IIC_IRPS5401& pmic() { return rig.one<IIC_IRPS5401>(); }
    /// Commands read since the last call, after checking that the first
    /// transaction selected `page`.
    std::vector<uint8_t> readsAfterPage(uint8_t page) {
        const auto t = rig.bridge.transactions();
        // Emptying the log here lets a test call this after each step and get that step's commands
        // alone.
        rig.bridge.clear_log();
        std::vector<uint8_t> reads;
        EXPECT_FALSE(t.empty());
        // A fatal gtest assertion can't be used in a function that returns a value, so the early
        // return keeps t[0] from being read in an empty log.
        if (t.empty()) return reads;
        EXPECT_EQ(t[0].op, Op::write);
        EXPECT_EQ(t[0].reg, 0);
        EXPECT_EQ(t[0].bytes, std::vector<uint8_t>{page});
        // One page selection has to serve all following reads. A second page write would fail the
        // check on the operation.
        for (std::size_t i = 1; i < t.size(); ++i) {
            EXPECT_EQ(t[i].op, Op::read);
            reads.push_back(t[i].reg);
        }
        return reads;
    }

    // Declared before the rig, so it is destroyed after it: the simulated board holds a pointer to
    // the chip.
    simboard::Irps5401Model chip;
    IicRig rig;
    qeltest::LogCapture log;
};

TEST_F(Irps5401Test, Identity) {
    EXPECT_STREQ(pmic().name(), "IRPS5401 PMIC");
    EXPECT_EQ(pmic().typeID(), 0x12C05401u);
    // The descriptions are indexed by the enumerator, so a new fault needs its text at the same
    // position.
    EXPECT_STREQ(IIC_IRPS5401::Fault_description[IIC_IRPS5401::OKAY], "No errors or warnings");
    EXPECT_STREQ(IIC_IRPS5401::Fault_description[IIC_IRPS5401::UNKNWON], "Unknown error");
}

TEST_F(Irps5401Test, ReadingsInOrder) {
    // Both pages get the same values, so any difference between A and LDO comes from the driver's
    // handling of the output. The low five bits of 0x17 are 23, which as a signed number is 23 -
    // 32 = -9.
    for (uint8_t page : {0, 4}) {
        auto& p = chip.page(page);
        p.set_byte(0x20, 0x17);             // exponent -9
        p.set_word(0x8B, 0x0C00);           // 3072 / 512 = 6 V
        p.set_word(0x88, linear11(12, 0));  // 12 V in
        p.set_word(0x8C, linear11(3, -1));  // 1.5 A out
        p.set_word(0x89, linear11(1, -2));  // 0.25 A in
        p.set_word(0x96, linear11(9, 0));   // 9 W out
        p.set_word(0x97, linear11(10, 0));  // 10 W in
    }
    const auto a = pmic().getReadings(IIC_IRPS5401::A);
    // The output voltage word carries no exponent of its own, unlike the other readings. It is
    // scaled by the format byte at 0x20, which is read just ahead of it.
    EXPECT_EQ(readsAfterPage(0), (std::vector<uint8_t>{0x20, 0x8B, 0x88, 0x8C, 0x89, 0x96, 0x97}));
    EXPECT_EQ(a.out.V, 6.0);
    EXPECT_EQ(a.in.V, 12.0);
    EXPECT_EQ(a.out.I, 1.5);
    EXPECT_EQ(a.in.I, 0.25);
    EXPECT_EQ(a.out.P, 9.0);
    EXPECT_EQ(a.in.P, 10.0);
    // getReadings() leaves the temperature unset and sends no 0x8D; getTemperature() reads that
    // separately.
    EXPECT_TRUE(std::isnan(a.temp));

    const auto ldo = pmic().getReadings(IIC_IRPS5401::LDO);
    // No 0x89 for the LDO: its input current stays NaN even though the model holds 0.25 A on that
    // page.
    EXPECT_EQ(readsAfterPage(4), (std::vector<uint8_t>{0x20, 0x8B, 0x88, 0x8C, 0x96, 0x97}));
    EXPECT_EQ(ldo.out.V, 6.0);
    EXPECT_TRUE(std::isnan(ldo.in.I));
    EXPECT_TRUE(std::isnan(ldo.temp));
}

TEST_F(Irps5401Test, Temperature) {
    // 83 times 2 to the power of -1 is 41.5, which a double holds exactly.
    chip.page(2).set_word(0x8D, linear11(83, -1));
    EXPECT_EQ(pmic().getTemperature(IIC_IRPS5401::C), 41.5);
    EXPECT_EQ(readsAfterPage(2), std::vector<uint8_t>{0x8D});
}

struct StatusCase {
    uint8_t command;
    uint16_t value;
    std::vector<Fault> faults;
};

TEST_F(Irps5401Test, StatusBitsAsFaults) {
    // Faults are listed from the highest bit down: 0x0843 is 0x0800, 0x40, 0x02 and 0x01, in the
    // order of the four names. A bit without a fault is passed over, as 0x40 of command 0x7B
    // shows.
    const StatusCase cases[] = {
        {0x79, 0x0843, {Fault::POWER_GOOD, Fault::OFF, Fault::CML, Fault::UNKNWON}},
        {0x7A, 0x90, {Fault::VOUT_OV_FAULT, Fault::VOUT_UV_FAULT}},
        {0x7B, 0x40, {}},
        {0x7B, 0xA0, {Fault::IOUT_OC_FAULT, Fault::IOUT_OC_WARNING}},
        {0x7C, 0xB0, {Fault::VIN_OV_FAULT, Fault::VIN_UV_WARNING, Fault::VIN_UV_FAULT}},
        {0x7D, 0xA0, {Fault::OT_FAULT, Fault::OT_WARNING}},
        {0x79, 0x0000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.command));
        auto& p = chip.page(3);
        // The chip lives through the whole loop, so bits of the previous case would otherwise show
        // up in this one.
        for (uint8_t reg : {0x7A, 0x7B, 0x7C, 0x7D}) p.set_byte(reg, 0);
        p.set_word(0x79, 0);
        if (c.command == 0x79)
            p.set_word(0x79, c.value);
        else
            p.set_byte(c.command, static_cast<uint8_t>(c.value));
        EXPECT_EQ(pmic().getStatus(IIC_IRPS5401::D), c.faults);
        // All five registers are read in each case, even when the summary word at 0x79 is 0. The
        // cases for single registers depend on that.
        EXPECT_EQ(readsAfterPage(3), (std::vector<uint8_t>{0x79, 0x7A, 0x7B, 0x7C, 0x7D}));
    }
}

TEST_F(Irps5401Test, Failures) {
    chip.set_nack_page(true);
    try {
        pmic().getReadings(IIC_IRPS5401::B);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error while changing page");
    }
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Error while changing page: "), 1u) << log.dump();
    // The page change has to work again, so that the next failure comes from a reading.
    chip.set_nack_page(false);

    // Output B is page 1. Three readings succeed before 0x8C is refused, yet the call throws and
    // returns no partly filled result.
    chip.page(1).set_nack(0x8C, true);
    try {
        pmic().getReadings(IIC_IRPS5401::B);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "I2C read returned error");
    }
}

struct LoadCase {
    const char* name;
    std::function<void(simboard::Irps5401Model&)> edit;
    std::vector<std::string> errorLines;
};

TEST(Irps5401Load, WrongOrUnreadableIdentity) {
    // Identity bytes arrive low byte first, so 0x52, 0x48 is logged as 0x4852. The first two cases
    // read well but don't match, and log what was received. The last two fail in the read itself
    // and have no values to show.
    const LoadCase cases[] = {
        {"OtherModel", [](simboard::Irps5401Model& c) { c.set_all(0x9A, {0x53, 0, 0, 0}, true); },
         {"Module is not a IRPS5401 chip!", "Received: MFR_ID = 0x00004952; MFR_MODEL = 0x00000053"}},
        {"OtherMaker", [](simboard::Irps5401Model& c) { c.set_all(0x99, {0x52, 0x48, 0x00}, true); },
         {"Module is not a IRPS5401 chip!", "Received: MFR_ID = 0x00004852; MFR_MODEL = 0x00000052"}},
        {"BlockMismatch", [](simboard::Irps5401Model& c) { c.page(0).set_block(0x99, {0x52, 0x49, 0x00}, 4); },
         {"Error reading MFR_ID/MFR_MODEL"}},
        {"Nack", [](simboard::Irps5401Model& c) { c.page(0).set_nack(0x9A, true); },
         {"Error reading MFR_ID/MFR_MODEL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simboard::Irps5401Model chip;
        c.edit(chip);
        IicRig rig;
        rig.bridge.attach(PMIC, &chip);
        qeltest::LogCapture log;
        rig.load({pmicRecord()});
        ASSERT_EQ(rig.failures.size(), 1u);
        EXPECT_EQ(rig.failures[0].reason, QelBackend::NOT_PRESENT);
        // The failure carries no module kind here, and even an unreadable identity counts as not
        // present.
        EXPECT_FALSE(rig.failures[0].kind.has_value());
        for (const auto& line : c.errorLines) EXPECT_EQ(log.count(libqelLog::ERROR, line), 1u) << log.dump();
    }
}

TEST(Irps5401Pty, LoadAndRead) {
    simboard::Irps5401Model chip;
    // Only the voltage word is set. 6 V comes out because the model starts with the exponent -9:
    // 3072 / 512.
    chip.page(0).set_word(0x8B, 0x0C00);
    IicRig rig(qeltest::Frontend::Pty);
    rig.bridge.attach(PMIC, &chip);
    rig.load({pmicRecord()});
    ASSERT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.one<IIC_IRPS5401>().getReadings(IIC_IRPS5401::A).out.V, 6.0);
}

}  // namespace

}  // namespace iic_irps5401_test
