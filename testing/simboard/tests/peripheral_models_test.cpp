// The system-monitor and pulse-output models on the bus: the junk around the
// monitor's codes, and the pulse registers that act only on a 0-then-mask
// pair.

#include "board.h"
#include "pwm_model.h"
#include "xadc_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace peripheral_models_test {

using namespace simboard;

namespace {

// Two peripheral models are exercised through bus reads and writes, each on a fresh board. The
// first test sets codes in the XADC model and picks them out of the words the bus returns, then
// tries refused writes and out-of-range arguments. The second runs one long write sequence on the
// PWM model, where each step depends on the previous ones, and compares channel state, pulse list
// and write log at points along it.
constexpr uint32_t XADC = 0x70000;
constexpr uint32_t PWM = 0x80000;

uint32_t read(Board& board, uint32_t address, uint32_t& status)
{
    status = STATUS_OK;
    return board.bus().read(address, status);
}

// Fails the test on any status but OK, so a write that should be refused has to call the bus
// directly.
void write(Board& board, uint32_t address, uint32_t value)
{
    uint32_t status = STATUS_OK;
    board.bus().write(address, value, status);
    EXPECT_EQ(status, STATUS_OK);
}

TEST(XadcModel, CodesSitAmongJunk)
{
    Board board;
    XadcModel xadc(board, XADC);
    for (uint32_t off = XadcModel::FIRST; off <= XadcModel::LAST; off += 4) {
        xadc.set_code(off, 0xABC);
        uint32_t status;
        const uint32_t w = read(board, XADC + off, status);
        EXPECT_EQ(status, STATUS_OK);
        // The 12-bit code sits in bits 4 to 15; the two checks below want nonzero bits above and
        // below it, so a reader that forgets to shift or mask gets a wrong value.
        EXPECT_EQ((w >> 4) & 0xFFF, 0xABCu) << off;
        EXPECT_NE(w >> 16, 0u) << off;
        EXPECT_NE(w & 0xF, 0u) << off;
    }
    xadc.set_word(XadcModel::TEMP_MIN, 0x9D20);
    uint32_t status;
    EXPECT_EQ(read(board, XADC + 0x290, status), 0x9D20u);
    board.bus().write(XADC + 0x200, 1, status);
    EXPECT_EQ(status, STATUS_SLAVE_ERROR);
    EXPECT_THROW(xadc.set_code(0x294, 1), std::out_of_range);
    // One past 0xFFF, the largest 12-bit code.
    EXPECT_THROW(xadc.set_code(0x200, 0x1000), std::out_of_range);
}

TEST(PwmModel, PulsesActOnZeroThenMask)
{
    Board board;
    PwmModel pwm(board, {.base = PWM, .channels = 4, .delay_bits = 16, .period_bits = 32});
    uint32_t status;
    EXPECT_EQ(read(board, PWM + 0x100, status), 4u);
    EXPECT_EQ(read(board, PWM + 0x104, status), 16u);
    EXPECT_EQ(read(board, PWM + 0x108, status), 32u);

    write(board, PWM + 0x10C, 1);
    write(board, PWM + 0x110, 2);
    write(board, PWM + 0x114, 3);
    write(board, PWM + 0x11C, 2);  // no 0 before: nothing
    EXPECT_EQ(pwm.channel(1), PwmModel::Channel{});
    write(board, PWM + 0x11C, 0);
    write(board, PWM + 0x11C, 0x12);  // channel 4 does not exist
    write(board, PWM + 0x11C, 0x12);  // twice without 0: nothing
    // Mask 0x12 has bits 1 and 4 set; bit 1 copies the staged 1, 2, 3 into channel 1, and the
    // repeated write adds no second load.
    EXPECT_EQ(pwm.channel(1), (PwmModel::Channel{1, 2, 3, 1, 0, false}));
    write(board, PWM + 0x118, 0);
    write(board, PWM + 0x118, 0);  // a pulse with mask 0
    // Still acts, because the write before it was a 0, even though that 0 also counted as a pulse.
    write(board, PWM + 0x118, 2);
    EXPECT_EQ(pwm.channel(1), (PwmModel::Channel{1, 2, 3, 1, 1, true}));
    EXPECT_EQ(pwm.pulses(), (std::vector<PwmModel::Pulse>{{0x11C, 0x12}, {0x118, 0}, {0x118, 2}}));
    // Three staged values, four writes to 0x11C and three to 0x118: writes without effect are
    // logged too.
    EXPECT_EQ(pwm.writes().size(), 10u);
    EXPECT_EQ(pwm.staged(), (PwmModel::Channel{.delay = 1, .tup = 2, .tdown = 3}));

    // Answered with STATUS_OK and ignored, whereas the XADC model refuses a write with an error.
    write(board, PWM + 0x100, 9);  // read-only
    EXPECT_EQ(read(board, PWM + 0x100, status), 4u);
    EXPECT_EQ(pwm.record(100000000).metadata, std::vector<uint32_t>{100000000});
    EXPECT_TRUE(pwm.record(std::nullopt).metadata.empty());
}

}  // namespace

}  // namespace peripheral_models_test
