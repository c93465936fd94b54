// The LMK61E2 oscillator behind the simulated bridge: properties by name,
// the integer-N frequency setter, EEPROM commits, and loading.

#include "iic/lmk61e2_model.h"
#include "iic_rig.h"
#include "log_capture.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace iic_lmk61e2_test {

using namespace iictest;
using simboard::IicTransaction;
using simboard::Op;

namespace {

constexpr uint16_t LMK = 0x58;

// The device number is the address below the bridge. As with other chips there, no identifier word
// is placed in board memory.
simboard::Record lmkRecord(uint16_t device = LMK) {
    return {.tid = IIC_LMK61E2::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = device, .size = 0,
            .place_tid = false};
}

/// (op, register, bytes) of a transaction, for comparisons.
struct T {
    Op op;
    uint8_t reg;
    std::vector<uint8_t> bytes;  ///< written bytes; for reads the count as one entry
    friend bool operator==(const T&, const T&) = default;
};

// gtest prints values through this operator, so a failed comparison shows readable transactions
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const T& t) {
    os << (t.op == Op::read ? "read " : "write ") << int(t.reg) << " {";
    for (uint8_t b : t.bytes) os << ' ' << int(b);
    return os << " }";
}

// A read has no bytes to compare, so its length takes their place. A read of two registers differs
// from a read of one, whatever the chip returned.
T rd(uint8_t reg, uint8_t count) { return {Op::read, reg, {count}}; }
T wr(uint8_t reg, std::vector<uint8_t> bytes) { return {Op::write, reg, std::move(bytes)}; }

class Lmk61e2Test : public ::testing::Test {
protected:
    void SetUp() override {
        rig.bridge.attach(LMK, &chip);
        rig.load({lmkRecord()});
        ASSERT_TRUE(rig.failures.empty());
        rig.bridge.clear_log();
    }
    IIC_LMK61E2& lmk() { return rig.one<IIC_LMK61E2>(); }
    // Returns what happened since the last call and empties the log. On the way it checks that
    // each transaction went to this chip's address.
    std::vector<T> take() {
        std::vector<T> out;
        for (const IicTransaction& t : rig.bridge.transactions()) {
            EXPECT_EQ(t.device, LMK);
            out.push_back(t.op == Op::read ? rd(t.reg, static_cast<uint8_t>(t.count)) : wr(t.reg, t.bytes));
        }
        rig.bridge.clear_log();
        return out;
    }

    // Comes before the rig so that it is destroyed last, as the simulated board keeps a pointer to
    // it.
    simboard::Lmk61e2Model chip;
    IicRig rig;
    qeltest::LogCapture log;
};

TEST_F(Lmk61e2Test, Identity) {
    EXPECT_STREQ(lmk().name(), "LMK61E2 Oscillator Module");
    EXPECT_EQ(lmk().typeID(), 0x12C02000u);
    // The limits follow from the divider ranges on a 100 MHz reference: 100 MHz * 46 / 511 is
    // about 9 MHz, and 100 MHz * 56 / 5 is 1.12 GHz.
    EXPECT_EQ(lmk().frequency_range.first, 4.6e9 / 511);
    EXPECT_EQ(lmk().frequency_range.second, 1.12e9);
    EXPECT_EQ(lmk().readRegister(IIC_LMK61E2::VID_PID), 0x100B33u);
    EXPECT_EQ(take(), std::vector<T>{rd(0, 3)});
}

// `act` makes the calls and checks the values. The transactions it must have caused, in order, are
// compared afterwards, and an empty list means the bus stayed silent.
struct PropertyCase {
    const char* name;
    std::function<void(IIC_LMK61E2&, simboard::Lmk61e2Model&)> act;
    std::vector<T> transactions;
};

const PropertyCase propertyCases[] = {
    {"FieldRead",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model& c) {
         // 0xB6 ends in the bits 10, and OUT_SEL is the lowest two bits, so the property reads 2.
         c.set(21, 0xB6);
         EXPECT_EQ(m.readRegister(IIC_LMK61E2::OUT_SEL), 2u);
     },
     {rd(21, 1)}},
    {"FieldWriteKeepsTheOtherBits",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model& c) {
         c.set(21, 0xB6);
         // The register is read first because OUT_SEL shares it with other bits: 0xB6 without its
         // two low bits is 0xB4, and with the new value 1 it becomes 0xB5.
         m.writeRegister(IIC_LMK61E2::OUT_SEL, 1);
         EXPECT_EQ(c.get(21), 0xB5);
     },
     {rd(21, 1), wr(21, {0xB5})}},
    {"WholeRowsWithoutRead",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model& c) {
         // A property that fills its registers has no neighbours to keep, so it is written without
         // a read. The high byte goes to the lowest register: 0x0123 puts 0x01 in 22 and 0x23 in
         // 23.
         m.writeRegister(IIC_LMK61E2::OUT_DIV, 0x0123);
         EXPECT_EQ(m.readRegister(IIC_LMK61E2::OUT_DIV), 0x0123u);
         m.writeRegister(IIC_LMK61E2::PLL_NUM, 0xABCDEF);
         EXPECT_EQ(c.get(27), 0xAB);
         EXPECT_EQ(c.get(29), 0xEF);
     },
     {wr(22, {0x01, 0x23}), rd(22, 2), wr(27, {0xAB, 0xCD, 0xEF})}},
    {"CalReadsRegister66Whole",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model& c) {
         // Both names return the whole register and not a single bit, so a caller has to pick the
         // bits out.
         c.set(66, 0x5A);
         EXPECT_EQ(m.readRegister(IIC_LMK61E2::CAL), 0x5Au);
         EXPECT_EQ(m.readRegister(IIC_LMK61E2::LOL), 0x5Au);
     },
     {rd(66, 1), rd(66, 1)}},
    {"ReadOnlyRefused",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model&) {
         // The check comes before the bus, hence the empty transaction list. The value 0 would fit
         // each property, so the refusal is about the register and not the width.
         for (auto p : {IIC_LMK61E2::VNDRID, IIC_LMK61E2::NVMCNT, IIC_LMK61E2::NVMBUSY, IIC_LMK61E2::CAL}) {
             try {
                 m.writeRegister(p, 0);
                 ADD_FAILURE() << p;
             } catch (const std::invalid_argument& e) {
                 EXPECT_STREQ(e.what(), "Can't write in read only register");
             }
         }
     },
     {}},
    {"TooWideRefused",
     [](IIC_LMK61E2& m, simboard::Lmk61e2Model&) {
         // Each value is the smallest that no longer fits: 4 for two bits, 2 for one bit, 0x10000
         // for two registers and 0x100 for one. They are refused and not cut down, since a cut
         // value would set something the caller didn't ask for.
         EXPECT_THROW(m.writeRegister(IIC_LMK61E2::OUT_SEL, 4), std::invalid_argument);
         EXPECT_THROW(m.writeRegister(IIC_LMK61E2::NVMPROG, 2), std::invalid_argument);
         EXPECT_THROW(m.writeRegister(IIC_LMK61E2::PLL_NDIV, 0x10000), std::invalid_argument);
         EXPECT_THROW(m.writeRegister(IIC_LMK61E2::NVMCTL, 0x100), std::invalid_argument);
         // A number that is no known property is refused in the same way, before a register
         // address is formed from it.
         EXPECT_THROW(m.readRegister(static_cast<IIC_LMK61E2::Regs>(53)), std::invalid_argument);
     },
     {}},
};

class Lmk61e2Property : public Lmk61e2Test, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(Lmk61e2Property, Transactions) {
    // The action has to run first, because take() reports what is in the log at that moment.
    GetParam().act(lmk(), chip);
    EXPECT_EQ(take(), GetParam().transactions);
}

INSTANTIATE_TEST_SUITE_P(Lmk61e2, Lmk61e2Property, ::testing::ValuesIn(propertyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed transfer: CommunicationException from the fixed address 0x12C
// alone (no claim of a failed read for a failed write), after an error line
// that says what failed and why.
struct FailureCase {
    const char* name;
    simboard::IicFault fault;
    std::function<void(IIC_LMK61E2&)> call;
    const char* line;
};

// The two field writes make the same call and differ only in the operation the fault matches. That
// picks which half of the read and write-back fails, and the log line has to name that half.
// setFrequency() fails at R25 because that is the first register it writes.
const FailureCase failureCases[] = {
    {"Read", {.device = LMK, .status_bits = simboard::IIC_NO_READ_ACK},
     [](IIC_LMK61E2& m) { m.readRegister(IIC_LMK61E2::OUT_DIV); },
     "LMK61E2 at 0x58: reading 2 byte(s) from R22 failed: No read ACK received"},
    {"WholeRegisterWrite", {.device = LMK, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK},
     [](IIC_LMK61E2& m) { m.writeRegister(IIC_LMK61E2::OUT_DIV, 5); },
     "LMK61E2 at 0x58: writing 2 byte(s) to R22 failed: No write ACK received"},
    {"FieldWriteRead", {.device = LMK, .op = Op::read, .status_bits = simboard::IIC_NO_READ_ACK},
     [](IIC_LMK61E2& m) { m.writeRegister(IIC_LMK61E2::OUT_SEL, 1); },
     "LMK61E2 at 0x58: reading 1 byte(s) from R21 failed: No read ACK received"},
    {"FieldWriteWrite", {.device = LMK, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK},
     [](IIC_LMK61E2& m) { m.writeRegister(IIC_LMK61E2::OUT_SEL, 1); },
     "LMK61E2 at 0x58: writing 1 byte(s) to R21 failed: No write ACK received"},
    {"SetFrequency", {.device = LMK, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK},
     [](IIC_LMK61E2& m) { m.setFrequency(100e6); },
     "LMK61E2 at 0x58: writing 2 byte(s) to R25 failed: No write ACK received"},
};

class Lmk61e2Failure : public Lmk61e2Test, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Lmk61e2Failure, CommunicationExceptionFromTheAddressAlone) {
    rig.bridge.add_fault(GetParam().fault);
    // Removes the messages of loading, so that the count below covers this failure alone.
    log.clear();
    try {
        GetParam().call(lmk());
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        EXPECT_EQ(e.address, 0x12Cu);
        // noCode is printed as 4294967295, the largest 32-bit number. The exception carries no
        // cause, so code that catches it can't tell a missing read ACK from a missing write ACK.
        EXPECT_EQ(e.code, CommunicationException::noCode);
        EXPECT_FALSE(e.errorCode);
        EXPECT_STREQ(e.what(), "Communication error: Unknown (QelErrcode: 4294967295; Addr: 0x12c)");
    }
    // The device number, the register and the cause are found only in this log line, not in the
    // exception.
    EXPECT_EQ(log.count(libqelLog::ERROR, GetParam().line), 1u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Lmk61e2, Lmk61e2Failure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FrequencyCase {
    double request;
    uint16_t n, d;
};

TEST_F(Lmk61e2Test, SetFrequencyDividers) {
    // Expected dividers on the 100 MHz reference. 125 MHz is 100 * 50 / 40. When several pairs
    // fit, as for 100 MHz, the smallest N is taken. Requests outside the range are moved to its
    // nearest end: 2 GHz gives 56 / 5, and all low ones give 46 / 511, down to 1e-300, where a
    // plain division would ask for an enormous divider.
    const FrequencyCase cases[] = {
        {100e6, 46, 46}, {125e6, 50, 40}, {2e9, 56, 5}, {1e6, 46, 511}, {1e3, 46, 511}, {1e-300, 46, 511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Starting each case with the doubler off makes the setter turn it on: 0x0F becomes 0x2F,
        // and the low bits are kept.
        chip.set(34, 0x0F);  // PLL_CP set, doubler off
        const double f = lmk().setFrequency(c.request);
        // The caller gets the frequency actually reached, which may differ from the request:
        // asking for 1 MHz returns about 9 MHz.
        EXPECT_EQ(f, 1e8 * c.n / c.d);
        const uint8_t nHi = c.n >> 8, nLo = c.n & 0xFF, dHi = c.d >> 8, dLo = c.d & 0xFF;
        // Register 72 is written only after the N divider, the doubler and the output divider are
        // in place. The three reads at the end fetch those same settings again, so the returned
        // frequency comes from the chip and not from the request.
        EXPECT_EQ(take(), (std::vector<T>{wr(25, {nHi, nLo}), rd(34, 1), wr(34, {0x2F}), wr(22, {dHi, dLo}),
                                          wr(72, {2}), rd(25, 2), rd(22, 2), rd(34, 1)}));
    }
    // The registers are set by hand, so getFrequency() is checked independently of the setter: 100
    // MHz * 56 / 5 is 1.12 GHz.
    chip.set(25, 0);
    chip.set(26, 56);
    chip.set(22, 0);
    chip.set(23, 5);
    EXPECT_EQ(lmk().getFrequency(), 1.12e9);
    chip.set(34, 0);  // no doubler: 50 MHz reference
    EXPECT_EQ(lmk().getFrequency(), 0.56e9);
}

TEST_F(Lmk61e2Test, SetFrequencyRefusesBeforeTheBus) {
    // These have no nearest valid setting and are refused, while positive finite requests outside
    // the range are moved to its edge. NaN needs care, because it fails every ordered comparison
    // and would slip through a plain test for f <= 0.
    for (double f : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(lmk().setFrequency(f), std::invalid_argument) << f;
    EXPECT_TRUE(take().empty());
}

struct EepromCase {
    uint8_t count, ctl, written;
};

TEST_F(Lmk61e2Test, Write2EepromNeverErases) {
    // In the second write to register 49, bit 0 is set, bit 1 is cleared and the rest is kept:
    // 0x10 becomes 0x11 and 0x03 becomes 0x01. The 0x03 case matters most, since a bit 1 left over
    // from earlier must not start an erase.
    const EepromCase cases[] = {{7, 0x10, 0x11}, {0, 0x01, 0x01}, {3, 0x03, 0x01}, {99, 0x00, 0x01}};
    unsigned programs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ctl));
        chip.set(48, c.count);
        chip.set(49, c.ctl);
        // Register 48 is read once, before programming, so the result is that old count plus one
        // and not a value read back afterwards.
        EXPECT_EQ(lmk().write2EEPROM(), c.count + 1u);
        // The commit bit 0x40 is added to the old content in a write of its own. The programming
        // write that follows doesn't carry it.
        const uint8_t withCommit = c.ctl | 0x40;
        // The order is the point of this check: 0xBE goes to register 56 right before the
        // programming write, and 0 right after it.
        EXPECT_EQ(take(), (std::vector<T>{rd(48, 1), rd(49, 1), rd(49, 1), wr(49, {withCommit}), wr(56, {0xBE}),
                                          wr(49, {c.written}), wr(56, {0})}));
        // The same chip serves all cases, so the total grows by one each time. A second
        // programming run within one call would show here.
        EXPECT_EQ(chip.programs(), ++programs);
        EXPECT_EQ(chip.erases(), 0u);
        EXPECT_EQ(chip.get(48), c.count + 1);
        // The closing 0 in register 56 locks the EEPROM again, so a later stray write can't
        // program it.
        EXPECT_FALSE(chip.unlocked());
    }
}

TEST(Lmk61e2Load, WrongIdentityIsNotPresent) {
    simboard::Lmk61e2Model chip;
    // Changes the last of the three identity bytes, so the chip reads 0x100B34 instead of
    // 0x100B33. A single differing byte must be enough to refuse it.
    chip.set(2, 0x34);
    IicRig rig;
    rig.bridge.attach(LMK, &chip);
    rig.load({lmkRecord()});
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, LMK);
    EXPECT_EQ(rig.failures[0].reason, QelBackend::NOT_PRESENT);
    // This module's name is reported even though its identity check failed.
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("LMK61E2 Oscillator Module"));
}

TEST(Lmk61e2Load, ParentMustBeTheBridge) {
    simboard::Lmk61e2Model chip;
    IicRig rig;
    // Starts before loading, because the message checked below is written while the records are
    // loaded.
    qeltest::LogCapture log;
    // Below a record of another module class (an unknown type leaves its
    // children orphaned): both refused.
    simboard::Record other{.tid = 0x7E57AAAA, .version = simboard::version_word(1, 0, 0), .hwAddr = 0x30000,
                           .size = 0x100};
    other.add(lmkRecord());
    rig.loadImage({std::move(other)});
    // The unknown parent is reported first and its child second, so index 1 is the oscillator. The
    // check is fatal because of that index.
    ASSERT_EQ(rig.failures.size(), 2u);
    EXPECT_EQ(rig.failures[1].reason, QelBackend::GENERIC_ERROR);
    // The text is taken from the exception itself, which shows that the loader passes it on
    // unchanged.
    EXPECT_EQ(rig.failures[1].message, bad_parent().what());
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "An I2C module can not be orphane - Please make me a children of IIC2AXI Module"),
              1u)
        << log.dump();
}

TEST(Lmk61e2Pty, LoadAndSetFrequency) {
    simboard::Lmk61e2Model chip;
    IicRig rig(qeltest::Frontend::Pty);
    rig.bridge.attach(LMK, &chip);
    rig.load({lmkRecord()});
    ASSERT_TRUE(rig.failures.empty());
    // Runs setter and read-back through the other front end. 100 MHz * 50 / 40 meets the request
    // exactly, so no tolerance is needed.
    EXPECT_EQ(rig.one<IIC_LMK61E2>().setFrequency(125e6), 125e6);
}

}  // namespace

}  // namespace iic_lmk61e2_test
