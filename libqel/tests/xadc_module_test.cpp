// The system monitor against the simulated board: codes taken from bits
// 15..4 of a word full of junk, the voltage and temperature formulas, which
// register each call reads, refused channels and read errors.

#include "board_rig.h"
#include "log_capture.h"
#include "modules/xadcmodule.h"
#include "qelexceptions.h"
#include "xadc_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xadc_module_test {

using simboard::XadcModel;

namespace {

constexpr uint32_t XADC = 0x00070000;

// Each test gets its own board, model and loaded module. The tests compare the board's request log
// with exact lists, so a stray bus access, even one left over from loading, makes them fail.
class XadcTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading puts the model's record on the board and lets the backend create the module from
        // it. The ASSERT ends a test at once if that failed, before xadc() is asked for a module
        // that does not exist.
        be.load({model.record()});
        ASSERT_TRUE(be.failures.empty());
    }
    XADCModule& xadc() { return be.module<XADCModule>(); }
    /// Addresses of the board's requests since the last call.
    std::vector<uint32_t> takeReads() {
        // Checks while it collects: a write or a burst of several words fails the test here, so
        // callers need only compare addresses.
        std::vector<uint32_t> out;
        for (const auto& r : rig.board().requests()) {
            EXPECT_EQ(r.op, simboard::Op::read);
            EXPECT_EQ(r.count(), 1u);
            out.push_back(r.address);
        }
        // Emptying the log makes the next call start from nothing, which the loops below rely on
        // to check one round at a time.
        rig.board().clear_requests();
        return out;
    }

    // The order matters: model and backend are built on the rig, so it must be constructed first
    // and destroyed last.
    rigtest::BoardRig rig;
    XadcModel model{rig.board(), XADC};
    rigtest::RigBackend be{rig};
};

TEST_F(XadcTest, IdentityAndConstructionWithoutBusAccess) {
    EXPECT_STREQ(xadc().name(), "XADC");
    EXPECT_EQ(xadc().typeID(), 0x58414443u);
    EXPECT_EQ(xadc().hardwareVersion, QelSoftwareModule::Version(3, 0, 0));
    EXPECT_TRUE(be.loadRequests.empty());
}

// One register word with the 12-bit code and the voltage expected from it. For 0x00009D20, bits
// 15..4 are 0x9D2 = 2514, and 2514 / 4096 * 3.0 is about 1.841 V.
struct CodeCase {
    uint32_t word;
    uint16_t code;
    double volts;
};

// Exact values: the formula's order of operations gives them bit for bit.
const CodeCase codeCases[] = {
    {0x0000FFF0, 4095, 2.999267578125},
    {0x12348000, 2048, 1.5},
    {0xFFFF000F, 0, 0.0},
    {0x00009D20, 2514, 2514 * (1.0 / 4096) * 3.0},
};

// The same word goes into a main and an auxiliary register to show that both paths decode alike.
// The voltages are compared with EXPECT_EQ, without tolerance, so reordering the multiplications
// in the module can break this test.
TEST_F(XadcTest, CodesAndVoltsOfMainAndAuxiliaryInputs) {
    for (const auto& c : codeCases) {
        SCOPED_TRACE(c.word);
        model.set_word(XadcModel::main(XADCModule::VCC_INT), c.word);
        model.set_word(XadcModel::aux(15), c.word);
        EXPECT_EQ(xadc().read_raw(XADCModule::VCC_INT), c.code);
        EXPECT_EQ(xadc().read(XADCModule::VCC_INT), c.volts);
        EXPECT_EQ(xadc().read_aux_raw(15), c.code);
        EXPECT_EQ(xadc().read_aux(15), c.volts);
        // Four calls must give four reads, since nothing is cached between read_raw and read.
        // Auxiliary registers are one word apart, which puts input 15 at 0x240 + 15 * 4 = 0x27C.
        EXPECT_EQ(takeReads(), (std::vector<uint32_t>{XADC + 0x204, XADC + 0x204, XADC + 0x27C, XADC + 0x27C}));
    }
}

// Every register holds a different code, 100 + c for main and 200 + k for auxiliary inputs, so a
// swapped or shifted address shows up as a wrong value. All codes are set before the first read
// for the same reason.
TEST_F(XadcTest, EveryChannelReadsItsOwnRegister) {
    for (uint32_t c = 0; c <= XADCModule::V_BRAM; ++c) model.set_code(XadcModel::main(c), uint16_t(100 + c));
    for (uint32_t k = 0; k < 16; ++k) model.set_code(XadcModel::aux(k), uint16_t(200 + k));
    for (uint32_t c = 0; c <= XADCModule::V_BRAM; ++c)
        EXPECT_EQ(xadc().read_raw(static_cast<XADCModule::main_channels>(c)), 100 + c);
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(xadc().read_aux_raw(k), 200 + k);
    // The temperature channel read as a voltage gets the voltage formula.
    model.set_word(XadcModel::TEMP_CURRENT, 0x9D20);
    EXPECT_EQ(xadc().read(XADCModule::TEMPERATURE), 2514 * (1.0 / 4096) * 3.0);
}

struct TempCase {
    uint32_t which;
    uint32_t offset;
};

// The last case passes 7, which is none of the named choices, and expects the current
// temperature's register. The selector is thus not refused as a bad channel number is.
TEST_F(XadcTest, TemperatureRegisterByMinMax) {
    const TempCase cases[] = {{XADCModule::MIN, 0x290},
                              {XADCModule::MAX, 0x280},
                              {XADCModule::CURRENT, 0x200},
                              {7, 0x200}};
    // With code 2514 the formula gives about 309.32 - 273.15 = 36.17 degrees. The EXPECT_NEAR
    // checks this test's own arithmetic before the module is compared with it exactly.
    const double expected = 2514 * 503.975 * (1.0 / 4096) - 273.15;
    EXPECT_NEAR(expected, 36.17, 0.005);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        // Clearing the three registers first means that only the one at c.offset holds the code;
        // reading another would give -273.15.
        for (uint32_t off : {XadcModel::TEMP_CURRENT, XadcModel::TEMP_MAX, XadcModel::TEMP_MIN})
            model.set_code(off, 0);
        // The junk in the upper half and in the lowest four bits must be masked away, leaving
        // 0x9D2.
        model.set_word(c.offset, 0xBEEF9D2Fu);
        EXPECT_EQ(xadc().getTemperature(static_cast<XADCModule::minmax>(c.which)), expected);
        EXPECT_EQ(takeReads(), std::vector<uint32_t>{XADC + c.offset});
    }
}

// Uses the first numbers past the end, 7 and 16, and the largest 32-bit value, which a signed
// comparison would take for -1 and let through.
TEST_F(XadcTest, NoSuchChannelBeforeAnyBusAccess) {
    const std::function<void(XADCModule&)> calls[] = {
        [](XADCModule& m) { m.read_raw(static_cast<XADCModule::main_channels>(7)); },
        [](XADCModule& m) { m.read(static_cast<XADCModule::main_channels>(7)); },
        [](XADCModule& m) { m.read_raw(static_cast<XADCModule::main_channels>(0xFFFFFFFF)); },
        [](XADCModule& m) { m.read_aux_raw(16); },
        [](XADCModule& m) { m.read_aux(16); },
    };
    for (const auto& call : calls) {
        try {
            call(xadc());
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "No such ADC channel");
        }
    }
    EXPECT_TRUE(rig.board().requests().empty());
}

TEST_F(XadcTest, SlaveErrorBecomesCommunicationException) {
    // The range starts and ends at the same address, so only the temperature register fails and
    // the auxiliary read below can still succeed.
    rig.bus().set_status(XADC + 0x200, XADC + 0x200, simboard::STATUS_SLAVE_ERROR);
    qeltest::LogCapture log;
    EXPECT_THROW(xadc().getTemperature(XADCModule::CURRENT), CommunicationException);
    EXPECT_THROW(xadc().read(XADCModule::TEMPERATURE), CommunicationException);
    // One line for each of the two failed calls: the error is logged as well as thrown.
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Error while reading word @ 0x00070200"), 2u) << log.dump();
    // Other registers still answer.
    model.set_code(XadcModel::aux(0), 7);
    EXPECT_EQ(xadc().read_aux_raw(0), 7);
}

// Builds its own rig instead of using the fixture, whose SetUp would already have loaded the
// module from an unchanged record.
TEST(XadcLoad, NoPresenceCheck) {
    rigtest::BoardRig rig;
    XadcModel model(rig.board(), XADC);
    rigtest::RigBackend be(rig);
    auto rec = model.record();
    rec.place_tid = false;  // the address does not hold the identifier; it loads all the same
    be.load({rec});
    EXPECT_TRUE(be.failures.empty());
    EXPECT_EQ(be.backend.getModules<XADCModule>().size(), 1u);
    EXPECT_TRUE(be.loadRequests.empty());
}

}  // namespace

}  // namespace xadc_module_test
