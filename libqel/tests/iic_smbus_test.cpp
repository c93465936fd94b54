// SMBus reads and PMBus decoding through the I2C bridge, against an SMBus
// chip model.

#include "iic/smbus_model.h"
#include "iic_rig.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace iic_smbus_test {

using namespace iictest;
using Smbus = IIC2AXI::SMBUSDevice;
using simboard::Op;

namespace {

// Checks how an SMBus device object turns reads through the I2C bridge into bytes, packed words
// and decoded numbers. SmbusTest attaches a chip model to the rig's bridge, and each fixture test
// fills the chip's registers, reads through the device and compares the result with the log and
// with the bridge's record of transactions. Faults are injected either at the bridge, as NACKs or
// junk bits, or at the board, as answers that do not arrive. The decoding test needs no board at
// all.
constexpr uint16_t DEVICE = 0x40;

class SmbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.bridge.attach(DEVICE, &chip);
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        device = std::make_unique<Smbus>(&rig.iic(), DEVICE);
        // From here on transactions() starts with the test's own first read, so the tests can
        // index it from 0.
        rig.bridge.clear_log();
    }

    simboard::SmbusChipModel chip;  // outlives the board that calls it
    IicRig rig;
    std::unique_ptr<Smbus> device;
};

}  // namespace

TEST(SmbusDecode, Linear11AndSignExtension) {
    struct Case {
        std::vector<uint8_t> bytes;
        double value;
    };
    // The bytes come low first. The top 5 bits are a signed exponent, the lower 11 a signed
    // mantissa: {0x01, 0xF8} is 0xF801, exponent -1 and mantissa 1, so 0.5. {0x01, 0x08} has
    // exponent 1 and gives 2.0. A third byte does not change the result.
    for (const Case& c : {Case{{0x00, 0xF8}, 0.0}, Case{{0x01, 0xF8}, 0.5}, Case{{0xFF, 0x03}, 1023.0},
                          Case{{0xFF, 0x07}, -1.0}, Case{{0x00, 0x04}, -1024.0}, Case{{0x01, 0x08}, 2.0},
                          Case{{0x01, 0xF8, 0x77}, 0.5}})
        EXPECT_EQ(Smbus::decode(c.bytes, Smbus::DataType::LINEAR11), c.value)
            << std::hex << int(c.bytes[0]) << " " << int(c.bytes[1]);
    // RAW has no numeric meaning, so the value is NaN, even without bytes. NaN compares unequal to
    // itself, hence isnan.
    EXPECT_TRUE(std::isnan(Smbus::decode({0x01, 0xF8}, Smbus::DataType::RAW)));
    EXPECT_TRUE(std::isnan(Smbus::decode({}, Smbus::DataType::RAW)));
    EXPECT_THROW(Smbus::decode({0x01}, Smbus::DataType::LINEAR11), std::out_of_range);
    EXPECT_THROW(Smbus::decode({0x01, 0x02}, static_cast<Smbus::DataType>(7)), std::runtime_error);

    struct Signed {
        uint64_t value, bits;
        int64_t expected;
    };
    // With the top bit of the field set, 2^bits is subtracted: 0x1F in 5 bits is 31 - 32 = -1, and
    // 0x400 in 11 bits is 1024 - 2048 = -1024.
    for (const Signed& s : {Signed{0x1F, 5, -1}, Signed{0x0F, 5, 15}, Signed{0x10, 5, -16}, Signed{0x400, 11, -1024},
                            Signed{0x3FF, 11, 1023}, Signed{2, 2, -2}, Signed{uint64_t{1} << 62, 63, -(int64_t{1} << 62)}})
        EXPECT_EQ(Smbus::raw_to_signed(s.value, s.bits), s.expected) << s.value << "/" << s.bits;
    // The accepted widths run from 2 to 63, both of which are covered above; the values on either
    // side are refused.
    for (uint64_t bits : {0u, 1u, 64u, 65u}) EXPECT_THROW(Smbus::raw_to_signed(1, bits), std::invalid_argument) << bits;
}

TEST_F(SmbusTest, ConstructionLogsTheDevice) {
    qeltest::LogCapture log;
    Smbus other(&rig.iic(), 0x41);
    EXPECT_EQ(log.count(libqelLog::INFO, "Loaded SMBUS device @ 0x41"), 1u);
    EXPECT_THROW(Smbus(nullptr, 0x41), bad_parent);
}

TEST_F(SmbusTest, ByteWordAndBlockReads) {
    chip.set_byte(0x19, 0x5A);
    chip.set_word(0x8B, simboard::linear11(1, -1));
    chip.set_block(0x9A, {'I', 'R', 'P', 'S'});
    qeltest::LogCapture log;

    EXPECT_EQ(device->smbus_read_raw(0x19, Smbus::TransferType::BYTE, 1), (std::vector<uint8_t>{0x5A}));
    // The low byte 0x01 arrives first and lands in the low bits of raw, which gives 0xF801.
    const Smbus::Result word = device->smbus_read({0x8B, 2, Smbus::TransferType::WORD, Smbus::DataType::LINEAR11});
    EXPECT_EQ(word.raw, 0xF801u);
    EXPECT_EQ(word.value, 0.5);
    EXPECT_EQ(word.type, Smbus::DataType::LINEAR11);
    EXPECT_EQ(device->smbus_read_raw(0x9A, Smbus::TransferType::BLOCK, 4), (std::vector<uint8_t>{'I', 'R', 'P', 'S'}));
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Reading 4+1 bytes @ 0x9a for SMBUS block read"), 1u);

    // Four transactions for three reads: byte and word take one each, a block takes two, because
    // its length must be known before the data can be requested.
    const auto t = rig.bridge.transactions();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].count, 1u);
    EXPECT_EQ(t[1].count, 2u);
    EXPECT_EQ(t[2].count, 1u);  // the count
    EXPECT_EQ(t[3].count, 5u);  // the count again, then the data
    for (const auto& x : t) EXPECT_EQ(x.op, Op::read);
    EXPECT_TRUE(log.records(libqelLog::WARN).empty()) << log.dump();
}

TEST_F(SmbusTest, RawPackingAndWarnings) {
    chip.set_block(0x9A, {0x01, 0x02, 0x03, 0x04, 0x05});
    chip.set_byte(0x19, 0x5A);
    qeltest::LogCapture log;
    const Smbus::Result r = device->smbus_read({0x9A, 5, Smbus::TransferType::BLOCK, Smbus::DataType::RAW});
    // The first byte goes to the lowest bits, so bytes 1 to 4 give 0x04030201 and the fifth, 0x05,
    // is dropped with a warning.
    EXPECT_EQ(r.raw, 0x04030201u);
    EXPECT_TRUE(std::isnan(r.value));
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Warning: requested more than 4 bytes using smbus_read! value will be trunacated to 4 LSBytes"),
              1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Reading 5 bytes from 0x9a"), 1u);

    // A wrong expected length is no error here: the caller gets the one byte that came, and a
    // warning.
    EXPECT_EQ(device->smbus_read_raw(0x19, Smbus::TransferType::BYTE, 2).size(), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "SMBUS read - Device 0x40 Register 0x19 - Requested 2 bytes, but 1 were transferred"),
              1u);
    // expected 0: no comparison.
    device->smbus_read_raw(0x19, Smbus::TransferType::BYTE, 0);
    // The two are the truncation and the length warning from above; the read with 0 added none.
    EXPECT_EQ(log.records(libqelLog::WARN).size(), 2u) << log.dump();
}

TEST_F(SmbusTest, EmptyBlockReadsTheCountTwice) {
    chip.set_block(0x9A, {});
    const Smbus::Result r = device->smbus_read({0x9A, 0, Smbus::TransferType::BLOCK, Smbus::DataType::RAW});
    EXPECT_EQ(r.raw, 0u);
    const auto t = rig.bridge.transactions();
    // A count of 0 does not end the read early: the second transaction asks for 0 + 1 bytes, just
    // the count.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].count, 1u);
    EXPECT_EQ(t[1].count, 1u);
}

TEST_F(SmbusTest, BlockCountMismatchThrows) {
    chip.set_block(0x9A, {1, 2, 3}, 5);
    qeltest::LogCapture log;
    // EXPECT_THROW checks the type alone, so the inner handler compares the text and throws the
    // exception on.
    EXPECT_THROW(
        {
            try {
                device->smbus_read_raw(0x9A, Smbus::TransferType::BLOCK, 3);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "SMBUS block length mismatch");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Read 3 words, but the block header says 5"), 1u);
}

TEST_F(SmbusTest, JunkAboveTheCountByteIsIgnored) {
    chip.set_block(0x9A, {7, 8, 9});
    // Every word of both reads carries junk in bits 31..8.
    rig.bridge.add_fault({.device = DEVICE, .junk = 0xABCDEF, .times = 2});
    // Without masking, the first word would give a count of 0xABCDEF03 instead of 3.
    EXPECT_EQ(device->smbus_read_raw(0x9A, Smbus::TransferType::BLOCK, 3), (std::vector<uint8_t>{7, 8, 9}));
    const auto t = rig.bridge.transactions();
    ASSERT_EQ(t.size(), 2u);
    // The count byte and three data bytes.
    EXPECT_EQ(t[1].count, 4u);
}

TEST_F(SmbusTest, FailedReadsThrowAfterTheErrorLine) {
    struct Case {
        const char* name;
        Smbus::TransferType transfer;
        int skip;          ///< transactions that pass before the failing one
        bool noAnswer;     ///< the failing read gets no answer (no words at all), else a NACK
        const char* line;
    };
    chip.set_block(0x9A, {1, 2, 3});
    chip.set_word(0x8B, 0x1234);
    // Kept in a named string because the cases hold pointers into it.
    const std::string timedOut = "Error reading I2C: " + make_error_code(mme_error::timed_out).message();
    const Case cases[] = {
        {"word NACK", Smbus::TransferType::WORD, 0, false, "Error reading I2C: No read ACK received"},
        {"block count NACK", Smbus::TransferType::BLOCK, 0, false, "Error reading I2C: No read ACK received"},
        {"block data NACK", Smbus::TransferType::BLOCK, 1, false, "Error reading I2C: No read ACK received"},
        {"block count lost", Smbus::TransferType::BLOCK, 0, true, timedOut.c_str()},
        {"block data lost", Smbus::TransferType::BLOCK, 1, true, timedOut.c_str()},
    };
    // The lost answers run into the link's time-out, which is what they test.
    rig.vorn().setTimeout(50ms);
    // For a block, skip 0 hits the count read and skip 1 lets it pass and hits the data read.
    for (const Case& c : cases) {
        const uint8_t command = c.transfer == Smbus::TransferType::WORD ? 0x8B : 0x9A;
        // A lost answer is made at the board, by address: the device owns a window of 0x400 bytes
        // at its number shifted left by 10, here offsets 0x10000 to 0x103FF. A NACK is made in the
        // bridge's status bits.
        if (c.noAnswer)
            rig.sim.board().add_fault({.action = simboard::Fault::Action::swallow, .op = Op::read,
                                       .first = BRIDGE_ADDR + (DEVICE << 10), .last = BRIDGE_ADDR + (DEVICE << 10) + 0x3FF,
                                       .times = 1, .skip = c.skip});
        else
            rig.bridge.add_fault({.device = DEVICE, .status_bits = simboard::IIC_NO_READ_ACK, .times = 1, .skip = c.skip});
        qeltest::LogCapture log;
        try {
            device->smbus_read_raw(command, c.transfer, 0);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            // The exception text is the same for all cases; the cause is told by the log line
            // alone.
            EXPECT_STREQ(e.what(), "I2C read returned error") << c.name;
        }
        EXPECT_EQ(log.count(libqelLog::ERROR, c.line), 1u) << c.name << log.dump();
        // Both fault lists are emptied so that a fault left unused cannot hit the next case.
        rig.sim.board().clear_faults();
        rig.bridge.clear_faults();
    }
    // Back to the normal time-out, so that the last read does not run with 50 ms.
    rig.vorn().setTimeout(qel_test::answerTimeout);
    // A NACK of the chip itself.
    chip.set_nack(0x8B, true);
    // The failure also gets through smbus_read, which does not turn it into a NaN result.
    EXPECT_THROW(device->smbus_read({0x8B, 2, Smbus::TransferType::WORD, Smbus::DataType::LINEAR11}), std::runtime_error);
}

}  // namespace iic_smbus_test
