// The demo board's models against what its records declare: time tags in
// the converter's units, a calibration table of the declared length on every
// input, and counts at the thresholds the host set.

#include "board.h"
#include "board_output.h"
#include "demo_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace demo_board_test {

using namespace simboard;

namespace {

class DemoBoardTest : public ::testing::Test {
protected:
    uint32_t reg(uint32_t address)
    {
        uint32_t st = STATUS_OK;
        const uint32_t v = board.bus().read(address, st);
        EXPECT_EQ(st, STATUS_OK) << std::hex << address;
        return v;
    }
    void write(uint32_t address, uint32_t value)
    {
        uint32_t st = STATUS_OK;
        board.bus().write(address, value, st);
        EXPECT_EQ(st, STATUS_OK) << std::hex << address;
    }

    Board board;
    BoardOutput output{board};
    std::unique_ptr<DemoModels> models = load_demo(board);

    void TearDown() override { models.reset(); }
};

// One tag unit is 2^BIT_TRUNC LSBs of the converter record (period / 2^fine
// bits): the random events, 10 k per second of real time, must come at that
// rate when their timestamps are read in those units. Counting the events
// per unit of tag time needs no clock of the test's.
TEST_F(DemoBoardTest, TimeTagsCountTheConverterUnits)
{
    EXPECT_EQ(reg(DEMO_TTM_ADDRESS + TTMModel::BIT_TRUNC), DEMO_TTM_CONFIG.bit_trunc);
    const double unit = demo_lsb() * std::ldexp(1.0, static_cast<int>(DEMO_TTM_CONFIG.bit_trunc));
    EXPECT_DOUBLE_EQ(static_cast<double>(demo_tag_clock()) * unit, 1.0);

    TTMStream stream = demo_ttm_stream();
    EXPECT_FALSE(stream.record);
    stream.record = true;
    models->ttm().set_stream(stream);
    // Rising edges of inputs 1 to 3 (input 0 none; bit 7 restarts at input 0).
    write(DEMO_TTM_ADDRESS + TTMModel::EDGE_FILTER, 0x80);
    for (int i = 1; i < 4; ++i)
        write(DEMO_TTM_ADDRESS + TTMModel::EDGE_FILTER, 1);
    write(DEMO_TTM_ADDRESS + TTMModel::ENABLE, 1);
    constexpr std::size_t N = 1000;
    ASSERT_TRUE(models->ttm().wait_sent(N));
    write(DEMO_TTM_ADDRESS + TTMModel::ENABLE, 0);
    ASSERT_TRUE(models->ttm().wait_ends(1));

    const std::vector<SentTag> tags = models->ttm().sent();
    ASSERT_GE(tags.size(), N);
    for (std::size_t i = 1; i < tags.size(); ++i)
        ASSERT_LE(tags[i - 1].timestamp, tags[i].timestamp) << i;
    const double seconds = static_cast<double>(tags.back().timestamp - tags.front().timestamp) * unit;
    const double rate = static_cast<double>(tags.size() - 1) / seconds;
    // A Poisson count of 1000 strays by a few percent; a wrong unit by
    // orders of magnitude.
    EXPECT_GT(rate, 0.8e4);
    EXPECT_LT(rate, 1.25e4);
}

// Every input hands out a table of 2^bitUncalibrated entries, at every
// request, through the registers a host reads it from.
TEST_F(DemoBoardTest, ChannelsHandOutACalibrationTable)
{
    const std::size_t n = std::size_t{1} << DEMO_BIT_UNCALIBRATED;
    const double full = std::ldexp(1.0, static_cast<int>(DEMO_CONVERTER_METADATA[2]));
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i) {
        const std::vector<uint32_t> expected = demo_calibration_table(i);
        ASSERT_EQ(expected.size(), n);
        // Strictly rising over one period, starting near 0 and ending near
        // the full scale.
        for (std::size_t k = 1; k < n; ++k)
            ASSERT_LT(expected[k - 1], expected[k]) << i << " " << k;
        EXPECT_LT(expected.front(), 2 * full / n);
        EXPECT_GT(expected.back(), full - 2 * full / n);
        EXPECT_LT(expected.back(), full);
        if (i > 0)
            EXPECT_NE(expected, demo_calibration_table(0));

        const uint32_t base = DEMO_CHANNEL_BASE + i * DEMO_CHANNEL_STRIDE;
        for (int request = 0; request < 2; ++request) {
            SCOPED_TRACE(testing::Message() << "channel " << i << " request " << request);
            EXPECT_EQ(reg(base + ChannelModel::CT_STATUS), 1u);
            write(base + ChannelModel::CT_REQUEST, ChannelModel::CT_REQUEST_WORD);
            EXPECT_EQ(reg(base + ChannelModel::CT_STATUS), 3u);
            std::vector<uint32_t> table;
            while (table.size() <= n && reg(base + ChannelModel::CT_STATUS) != 1)
                table.push_back(reg(base + ChannelModel::CT_DATA));
            EXPECT_EQ(table, expected);
        }
    }
}

// A count is the rate at the threshold that held when its period began: the
// first latch after a long pause (the first push once auto push is on)
// counts at the thresholds set since, not at the DAC's power-up 0 V, deep in
// the noise (which once showed as 2^32 - 1); latches a period apart count at
// the threshold of the previous latch.
TEST_F(DemoBoardTest, CountsFollowTheThresholdAtThePeriodStart)
{
    constexpr uint32_t BLOCK = DEMO_COUNTER_ADDRESS + 0x100;
    const auto set_threshold = [&](uint32_t input, double volts) {
        const auto code = static_cast<uint32_t>(volts / 2.5 * 65536);
        const uint8_t bytes[] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        models->dac().write(DEMO_DAC_DEVICE, static_cast<uint8_t>(0x30 + input), bytes);
        ASSERT_NEAR(models->dac().output(input), volts, 1e-4);
    };
    const auto latch = [&] {
        std::vector<uint32_t> counts;
        reg(BLOCK);  // word 0 latches the block
        for (uint32_t i = 0; i < DEMO_CHANNELS; ++i)
            counts.push_back(reg(BLOCK + 4 * (i + 1)));
        return counts;
    };
    // Between each input's noise (up to 0.2 + 0.1 i V) and its amplitude
    // (1.0 + 0.2 i V): 1 MHz.
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i)
        set_threshold(i, 0.6 + 0.1 * i);

    // 1 ms periods (250000 ticks of 4 ns), the last latch far back.
    write(DEMO_COUNTER_ADDRESS + 0x04, 250000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (uint32_t c : latch())
        EXPECT_NEAR(c, 1000, 1);

    // The longest period (17 s): the next latch lies within it and counts at
    // the threshold of the latch before, the one after at the new one.
    write(DEMO_COUNTER_ADDRESS + 0x04, 0xFFFFFFFFu);
    const double seconds = 0xFFFFFFFFu * 4e-9;
    latch();
    set_threshold(0, 0.0);
    EXPECT_NEAR(latch()[0], 1e6 * seconds, 1e6 * seconds * 1e-6);
    EXPECT_NEAR(latch()[0], 1.01e8 * seconds, 1.01e8 * seconds * 1e-6);
}

}  // namespace

}  // namespace demo_board_test
