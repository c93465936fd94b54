// The AD56xx DAC module against the chip model behind the bridge model,
// checked in the chip's byte log: metadata, read-back, cold and warm boot,
// conversions, the three send forms, the power word.

#include "dac_rig.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ad56xx_test {

using namespace dactest;
using simboard::Ad56xxModel;
using simboard::Op;
using Status = DACModule::Status;

namespace {

/// One AD56xx record below the bridge, loaded; the DAC module or null.
struct OneDac {
    // The record is loaded during construction, so the boot traffic is already in the chip's log
    // and the load's messages in `log` when a test gets the object. A test that looks only at its
    // own writes clears the chip's log first.
    explicit OneDac(std::vector<uint32_t> metadata, Ad56xxModel::Config chip = {}, uint16_t device = DAC8_DEVICE)
        : rig(chip, {.model = simboard::AD5696R}) {
        img = rig.baseImage({ad56xxRecord(device, std::move(metadata), "dac")});
        rig.load(img);
    }
    // `at` throws when the record's handle has no module, and the cast gives null for a module of
    // another class. Tests that expect a failed load therefore look at `rig.failures` and do not
    // call this.
    IIC_AD56xx* dac() { return dynamic_cast<IIC_AD56xx*>(rig.backend.getModules().at(img.handle("dac")).get()); }

    // Declared before `rig`, hence constructed first and destroyed last: it captures from before
    // the load until after the rig is gone.
    qeltest::LogCapture log;
    DacRig rig;
    simboard::Image img;
};

}  // namespace

// The metadata words are model, full-scale range in microvolts and number of channels. A range of
// 0 selects 2.5 V, 5000000 gives 5 V, and a missing third word gives 4 channels with a warning. A
// missing range word is refused.
TEST(Ad56xx, MetadataTable) {
    struct Case {
        const char* name;
        std::vector<uint32_t> metadata;
        uint32_t chipModel;  ///< the chip model behind it
        // When false, only `failure` is compared and the expected range and channel count are not
        // used.
        bool loads;
        uint32_t bits = 0;
        double fsr = 0;
        uint32_t channels = 0;
        const char* failure = "";
    };
    // The refused records have a working chip model behind them, so the refusal comes from the
    // metadata and not from a chip that does not answer.
    const Case cases[] = {
        {"AD5675R", {simboard::AD5675R, 0, 8}, simboard::AD5675R, true, 16, 2.5, 8},
        {"AD5671R", {simboard::AD5671R, 0, 8}, simboard::AD5671R, true, 12, 2.5, 8},
        {"AD5696R default count", {simboard::AD5696R, 0}, simboard::AD5696R, true, 16, 2.5, 4},
        {"AD5695R 5 V", {simboard::AD5695R, 5000000, 4}, simboard::AD5695R, true, 14, 5.0, 4},
        {"AD5694R 2 channels", {simboard::AD5694R, 0, 2}, simboard::AD5694R, true, 12, 2.5, 2},
        {"unknown model", {0x35363030, 0, 4}, simboard::AD5675R, false, 0, 0, 0, "Unsupported AD56xx model"},
        {"too many channels", {simboard::AD5696R, 0, 5}, simboard::AD5696R, false, 0, 0, 0, "Invalid number of channels"},
        {"no FSR word", {simboard::AD5675R}, simboard::AD5675R, false},
    };
    for (const auto& c : cases) {
        OneDac one(c.metadata, {.model = c.chipModel});
        if (!c.loads) {
            // The failure is collected in the rig instead of being thrown at the test. The
            // assertion also guards the index 0 used below it.
            ASSERT_EQ(one.rig.failures.size(), 1u) << c.name;
            EXPECT_EQ(one.rig.failures[0].kind, std::optional<std::string>("AD56xx DAC Module")) << c.name;
            EXPECT_NE(one.rig.failures[0].message.find(c.failure), std::string::npos)
                << c.name << ": " << one.rig.failures[0].message;
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, so `failures[0]` is not
        // touched on an empty list.
        ASSERT_TRUE(one.rig.failures.empty()) << c.name << ": " << one.rig.failures[0].message;
        IIC_AD56xx& dac = *one.dac();
        EXPECT_EQ(dac.getRange().bitPrecision, c.bits) << c.name;
        EXPECT_EQ(dac.getRange().minVoltage, 0.0) << c.name;
        EXPECT_EQ(dac.getRange().maxVoltage, c.fsr) << c.name;
        EXPECT_EQ(dac.getNumberOfChannels(), c.channels) << c.name;
        // Checked in both directions: one warning when the count is missing, none when it is
        // given, even if it is given as 4.
        EXPECT_EQ(one.log.count(libqelLog::WARN, "Using 4 as number of channels, update the metadata of this module"),
                  c.metadata.size() < 3 ? 1u : 0u)
            << c.name;
    }
    {
        OneDac one({0x35363030, 0, 4});
        EXPECT_EQ(one.log.count(libqelLog::ERROR, "Unsupported AD56xx model (0x35363030)"), 1u);
    }
    {
        // The limit is that of the model, not of the family: 5 channels would fit the 8-channel
        // parts but are refused for this one.
        OneDac one({simboard::AD5696R, 0, 5}, {.model = simboard::AD5696R});
        EXPECT_EQ(one.log.count(libqelLog::ERROR, "Specified number of channels (5) is over the maximum number "
                                                  "supported by this device (AD5696R, maximum 4 channels)"),
                  1u);
    }
}

// No parent and a parent of the wrong class are refused with the same message, and the first
// refusal does not keep the second record from being tried.
TEST(Ad56xx, ParentMustBeABridge) {
    DacRig rig;
    qeltest::LogCapture log;
    simboard::Image img = rig.baseImage({});
    // Top level: no parent.
    img.records.push_back(ad56xxRecord(DAC8_DEVICE, {simboard::AD5675R, 0, 8}));
    // Below the converter: a parent of another class.
    img.records[1].add(ad56xxRecord(DAC8_DEVICE, {simboard::AD5675R, 0, 8}));
    rig.load(img);
    ASSERT_EQ(rig.failures.size(), 2u);
    for (const auto& f : rig.failures) EXPECT_EQ(f.kind, std::optional<std::string>("AD56xx DAC Module"));
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "An I2C module can not be orphane - Please make me a children of IIC2AXI Module"),
              2u);
}

// Loading reads the chip's codes to tell a cold boot from a warm one. All codes zero means cold:
// every channel is set to half scale. Any other pattern is taken as the running state and left
// alone. In both cases the power word is written last.
TEST(Ad56xx, ReadBackPerAddressingAndColdBoot) {
    {
        // Channel-number part, all zero: read-back on, read, off; then one
        // 0xB0 with half scale and the power word.
        OneDac one({simboard::AD5675R, 0, 8});
        // A copy, so the entries stay as they were whatever the chip logs later.
        const auto log = one.rig.dac8.log();
        ASSERT_EQ(log.size(), 5u);
        EXPECT_EQ(log[0].reg, 0x90);
        EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x00, 0x01}));
        EXPECT_EQ(log[1].op, Op::read);
        EXPECT_EQ(log[1].reg, 0x90);
        // Two bytes for each of the 8 channels.
        EXPECT_EQ(log[1].count, 16u);
        // Read-back is switched off again after the read, before any voltage is written.
        EXPECT_EQ(log[2].data, (std::vector<uint8_t>{0x00, 0x00}));
        EXPECT_EQ(log[3].reg, 0xB0);
        EXPECT_EQ(log[3].data, (std::vector<uint8_t>{0x80, 0x00}));
        EXPECT_EQ(log[4].reg, 0x40);
        EXPECT_EQ(log[4].data, (std::vector<uint8_t>{0x00, 0x00}));
        EXPECT_EQ(one.log.count(libqelLog::DEBUG, "Detected cold boot, writing 1/2 FSR on all channels"), 1u);
        // Half scale of the 2.5 V range, here on the last channel, which shows that the single
        // 0xB0 write updated the module's cached code for it too.
        EXPECT_EQ(one.dac()->getVoltage(7).second, 1.25);
    }
    {
        // Mask part: one read at 0x00, then one 0x3F write.
        OneDac one({simboard::AD5696R, 0, 4}, {.model = simboard::AD5696R});
        const auto log = one.rig.dac8.log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].op, Op::read);
        EXPECT_EQ(log[0].reg, 0x00);
        EXPECT_EQ(log[0].count, 8u);
        // The low four bits are a channel mask on this part, so 0x3F is command 3 for all four
        // channels at once.
        EXPECT_EQ(log[1].reg, 0x3F);
        EXPECT_EQ(log[2].reg, 0x40);
    }
    {
        // Warm boot: the codes stay and getVoltage reports them.
        OneDac one({simboard::AD5694R, 0, 4}, {.model = simboard::AD5694R, .codes = {0xABC, 0, 0x800, 1}});
        const auto log = one.rig.dac8.log();
        // Just the read and the power word: no voltage write in between.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].reg, 0x40);
        IIC_AD56xx& dac = *one.dac();
        EXPECT_EQ(dac.getVoltage(0).second, 0xABC * 2.5 / 4096);
        EXPECT_EQ(dac.getVoltage(1).second, 0.0);
        EXPECT_EQ(dac.getVoltage(2).second, 1.25);
        EXPECT_EQ(one.rig.dac8.code(0), 0xABCu);
        // Channels run from 0 to 3 here, so 4 is the first one refused. The voltage beside the
        // error is 0.
        const auto [ec, v] = dac.getVoltage(4);
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(v, 0.0);
    }
}

// Any failure of the read-back makes the load fail, since the module could not tell cold from warm
// and might overwrite voltages in use. Once read-back is on, the module switches it off even if
// the read fails.
TEST(Ad56xx, ReadBackFailures) {
    struct Case {
        const char* name;
        std::function<void(DacRig&)> arrange;
        // Counts both the write that switches read-back on and the one that switches it off. A
        // refused write counts as well.
        std::size_t writesOf0x90;  ///< read-back writes that reached the chip
        const char* line;
    };
    // Each I2C device has 1024 bytes of the bridge's address space: 256 command bytes times 4.
    // Command 0x90 is therefore at offset 0x240 of this window.
    const uint32_t window = DAC_BRIDGE_ADDR + (DAC8_DEVICE << 10);
    const Case cases[] = {
        {"read-back on refused", [](DacRig& r) { r.dac8.nack_command(0x90, 1); }, 1,
         "Could not write readback register: No write ACK received"},
        {"read refused, off still sent", [](DacRig& r) { r.dac8.nack_command(0x90, 1, 1); }, 2,
         "Could not read voltages 144: No read ACK received"},
        // A clean transfer cut to 6 of 16 bytes (the 7th word, 0x08 = the
        // high byte of channel 3's preset code, stands as its status).
        {"short answer",
         [window](DacRig& r) {
             // First and last address are equal, so only the read at 0x90 is cut short and the
             // writes pass.
             r.sim.board().add_fault({.action = simboard::Fault::Action::short_answer, .op = Op::read,
                                      .first = window + (0x90 << 2), .last = window + (0x90 << 2), .keep_words = 10});
         },
         2, "Could not read voltages 144: Input/output error"},
    };
    for (const auto& c : cases) {
        // The codes go out high byte first, as 00 01 00 01 00 01 08 00, so the seventh byte is
        // 0x08.
        DacRig rig({.model = simboard::AD5675R, .codes = {1, 1, 1, 0x0800}});
        qeltest::LogCapture log;
        // The faults must be in place before the load, because the read-back happens while the
        // module is created.
        c.arrange(rig);
        const simboard::Image img = rig.baseImage({ad56xxRecord(DAC8_DEVICE, {simboard::AD5675R, 0, 8}, "dac")});
        rig.load(img);
        ASSERT_EQ(rig.failures.size(), 1u) << c.name;
        // The load failure has the same general text in all three cases; what went wrong is told
        // only by the log line checked below.
        EXPECT_NE(rig.failures[0].message.find("I2C I/O error"), std::string::npos) << c.name;
        std::size_t n = 0;
        for (const auto& e : rig.dac8.log()) n += e.op == Op::write && e.reg == 0x90;
        EXPECT_EQ(n, c.writesOf0x90) << c.name;
        EXPECT_EQ(log.countContaining(libqelLog::ERROR, c.line), 1u) << c.name << log.dump();
    }
}

// The code is the voltage over the range times 2^bits, limited to the valid codes, and it is sent
// aligned to the top of the 16-bit word. For 2.5 / 3 V on the 14-bit part: 16384 / 3 gives 5461 =
// 0x1555, shifted left by 2 gives 0x5554. Full scale would be 65536 on 16 bits and is limited to
// 0xFFFF.
TEST(Ad56xx, Conversions) {
    struct Case {
        uint32_t model;
        double volts;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {simboard::AD5696R, 1.25, {0x80, 0x00}},
        {simboard::AD5696R, 2.5, {0xFF, 0xFF}},
        {simboard::AD5696R, 1e300, {0xFF, 0xFF}},
        {simboard::AD5696R, std::numeric_limits<double>::infinity(), {0xFF, 0xFF}},
        {simboard::AD5696R, -0.1, {0x00, 0x00}},
        {simboard::AD5696R, -std::numeric_limits<double>::infinity(), {0x00, 0x00}},
        {simboard::AD5694R, 0xABC * 2.5 / 4096, {0xAB, 0xC0}},
        {simboard::AD5695R, 2.5 / 3, {0x55, 0x54}},
    };
    for (const auto& c : cases) {
        OneDac one({c.model, 0, 4}, {.model = c.model});
        one.rig.dac8.clear_log();
        IIC_AD56xx& dac = *one.dac();
        EXPECT_FALSE(dac.setVoltage(1, c.volts)) << c.volts;
        const W w = writes(one.rig.dac8);
        ASSERT_EQ(w.size(), 1u);
        // Command 3 with mask bit 1, which is channel 1 alone.
        EXPECT_EQ(w[0].first, 0x32);
        EXPECT_EQ(w[0].second, c.bytes) << c.volts;
        // What the chip holds is what the module reports.
        EXPECT_EQ(dac.getVoltage(1).second, one.rig.dac8.output(1)) << c.volts;
    }
    // NaN: refused before anything is sent, cache unchanged.
    OneDac one({simboard::AD5675R, 0, 8});
    one.rig.dac8.clear_log();
    IIC_AD56xx& dac = *one.dac();
    // NaN compares false with both limits, so limiting alone would not catch it.
    EXPECT_EQ(dac.setVoltage(std::vector<uint8_t>{1, 3}, std::nan("")), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(one.rig.dac8.log().empty());
    // Still the half scale from the cold boot.
    EXPECT_EQ(dac.getVoltage(1).second, 1.25);
    EXPECT_EQ(one.log.countContaining(libqelLog::ERROR, "1 3 "), 1u) << one.log.dump();
}

// A list with all channels takes one broadcast write. On a channel-number part a shorter list
// loads each channel's input register with 0x1n, then updates the outputs together with one 0x20
// and a mask. On a mask part one write covers any list.
TEST(Ad56xx, SendForms) {
    OneDac one({simboard::AD5675R, 0, 8});
    IIC_AD56xx& dac = *one.dac();
    auto& chip = one.rig.dac8;
    // Clears the chip's log before the call, so that the result holds this call's writes only.
    const auto sent = [&](std::vector<uint8_t> list, double v) {
        chip.clear_log();
        const std::error_code ec = dac.setVoltage(list, v);
        EXPECT_FALSE(ec) << ec.message();
        return writes(chip);
    };
    EXPECT_EQ(sent({0, 1, 2, 3, 4, 5, 6, 7}, 0.625), (W{{0xB0, {0x40, 0x00}}}));
    // Channels go out in ascending order whatever the order of the list. The update mask has bits
    // 2 and 5 set: 0x04 + 0x20 = 0x24.
    EXPECT_EQ(sent({5, 2}, 1.25), (W{{0x12, {0x80, 0x00}}, {0x15, {0x80, 0x00}}, {0x20, {0x00, 0x24}}}));
    one.log.clear();
    // A repeated channel is written once, while the log line shows the list as it was passed.
    EXPECT_EQ(sent({2, 2}, 0.3125), (W{{0x12, {0x20, 0x00}}, {0x20, {0x00, 0x04}}}));
    EXPECT_EQ(one.log.countContaining(libqelLog::DEBUG, "Set DAC voltage of channel(s) 2 2 to: 0.31"), 1u)
        << one.log.dump();
    EXPECT_EQ(chip.output(2), 0.3125);
    // The second update named channel 2 only, so channel 5 keeps its earlier voltage.
    EXPECT_EQ(chip.output(5), 1.25);

    // A NACK on 0x15: no 0x20, codes unchanged, the bridge's code returned.
    chip.clear_log();
    chip.nack_command(0x15);
    // 2.0 / 2.5 * 65536 is 52428.8 and the fraction is dropped, giving 52428 = 0xCCCC; rounding
    // would give 0xCCCD.
    EXPECT_EQ(dac.setVoltage(std::vector<uint8_t>{2, 5}, 2.0), make_error_code(iic_error::no_write_ack));
    EXPECT_EQ(writes(chip), (W{{0x12, {0xCC, 0xCC}}, {0x15, {0xCC, 0xCC}}}));
    // Channel 2's input register was already loaded, but without the 0x20 its output did not
    // change, so the old value is still the right one to report.
    EXPECT_EQ(dac.getVoltage(2).second, 0.3125);
    EXPECT_EQ(dac.getVoltage(5).second, 1.25);

    // Channel N: EINVAL, nothing sent.
    chip.clear_log();
    // The whole list is checked before the first write: channel 1 is valid and still not sent.
    EXPECT_EQ(dac.setVoltage(std::vector<uint8_t>{1, 8}, 1.0), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(dac.setChannelStatus(8, Status::ON), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(chip.log().empty());
    EXPECT_EQ(one.log.count(libqelLog::ERROR, "Specified channel 8 out of valid range (0 - 7)"), 2u);

    // Mask part: {0, 2} in one 0x35.
    OneDac mask({simboard::AD5696R, 0, 4}, {.model = simboard::AD5696R});
    mask.rig.dac8.clear_log();
    EXPECT_FALSE(mask.dac()->setVoltage(std::vector<uint8_t>{2, 0}, 1.25));
    // The mask is the sum of bits 0 and 2, 0x05, and does not depend on the order of the list.
    EXPECT_EQ(writes(mask.rig.dac8), (W{{0x35, {0x80, 0x00}}}));
}

// Each channel has two bits in the power word, channel 0 lowest: 00 is on, 11 is high impedance.
// The first status applies to the listed channels, the second to the others, and KEEP retains the
// bits from the stored word.
TEST(Ad56xx, PowerWord) {
    OneDac one({simboard::AD5675R, 0, 8});
    IIC_AD56xx& dac = *one.dac();
    auto& chip = one.rig.dac8;
    // The log is not cleared in this test, so there is at least the power word from the boot to
    // return.
    const auto word = [&] { return writes(chip).back().second; };

    // Channel 1 has bits 3 and 2, hence 0x000C; the next call is the inverse, 0xFFF3.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{1}, Status::HI_Z, Status::ON));
    EXPECT_EQ(word(), (std::vector<uint8_t>{0x00, 0x0C}));
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{1}, Status::ON, Status::HI_Z));
    EXPECT_EQ(word(), (std::vector<uint8_t>{0xFF, 0xF3}));
    // Channel 5 on, others kept: bits 11 and 10 clear.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{5}, Status::ON, Status::KEEP));
    EXPECT_EQ(word(), (std::vector<uint8_t>{0xF3, 0xF3}));
    EXPECT_EQ(chip.power(), 0xF3F3);

    // KEEP leaves a listed output as it is: alone, beside ON channels, and
    // in the single-channel form.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{0, 1}, Status::KEEP, Status::KEEP));
    EXPECT_EQ(chip.power(), 0xF3F3);
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{1, 5}, Status::KEEP, Status::ON));
    EXPECT_EQ(chip.power(), 0x0000);  // 1 and 5 were on and stay on, the others on
    // Bits 7 and 6 belong to channel 3, so the word becomes 0x00C0.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{3}, Status::HI_Z, Status::KEEP));
    EXPECT_FALSE(dac.setChannelStatus(3, Status::KEEP));
    EXPECT_EQ(chip.power(), 0x00C0);
    // With KEEP the listed channels may differ: 3 stays in high impedance and 4 stays on, though
    // both are in one list.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{3, 4}, Status::KEEP, Status::ON));
    EXPECT_EQ(chip.power(), 0x00C0);
    // The channel still has its half-scale code from the boot; the chip model gives 0 because the
    // output is off.
    EXPECT_EQ(chip.output(3), 0.0);

    // A failed write leaves the new word stored: the next KEEP write sends it.
    chip.nack_command(0x40);
    // The stored word becomes 0x00C3 while the chip stays at 0x00C0. This differs from a failed
    // voltage write, after which the cached codes are unchanged.
    EXPECT_EQ(dac.setChannelStatus(std::vector<uint8_t>{0}, Status::HI_Z, Status::KEEP),
              make_error_code(iic_error::no_write_ack));
    EXPECT_EQ(chip.power(), 0x00C0);
    // An empty list is accepted and still causes a write. As all channels are then "others" and
    // kept, it sends the stored word as it is.
    EXPECT_FALSE(dac.setChannelStatus(std::vector<uint8_t>{}, Status::ON, Status::KEEP));
    EXPECT_EQ(chip.power(), 0x00C3);
}

}  // namespace ad56xx_test
