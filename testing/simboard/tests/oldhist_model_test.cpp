// The legacy histogrammer model seen from the wire: registers, triggers and
// the frames of its pushes, decoded from the board's output.

#include "board.h"
#include "board_output.h"
#include "oldhist_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace oldhist_model_test {

using namespace simboard;

namespace {

// Every test puts an OldHistModel at BASE on the fixture's board and drives it two ways: bus
// writes through write(), and direct calls such as add_event() and tick() that stand in for
// detector events and passing time. Results are read back as registers through reg(), as model
// state, and as packets that wait_packets() takes from the board's output. expectPush() then
// checks each packet's whole frame, so a test only spells out the bin words.
constexpr uint32_t BASE = 0x40000;

class OldHistModelTest : public ::testing::Test {
protected:
    std::vector<Packet> wait_packets(std::size_t n) { return output.wait_packets(n); }
    uint32_t reg(uint32_t offset, uint32_t expected_status = STATUS_OK)
    {
        uint32_t st = STATUS_OK;
        const uint32_t v = board.bus().read(BASE + offset, st);
        // A non-fatal check, because gtest's fatal assertions only compile in functions that
        // return void.
        EXPECT_EQ(st, expected_status) << std::hex << offset;
        return v;
    }
    void write(uint32_t offset, uint32_t value, uint32_t expected_status = STATUS_OK)
    {
        uint32_t st = STATUS_OK;
        board.bus().write(BASE + offset, value, st);
        EXPECT_EQ(st, expected_status) << std::hex << offset;
    }

    Board board;
    // Built from board, so it must be declared after it: members are constructed in this order and
    // destroyed in reverse.
    BoardOutput output{board};
};

void expectPush(const Packet& p, const std::vector<uint32_t>& data)
{
    EXPECT_EQ(p.channel(), 0);
    // Four frame words surround the data: id, address and count in front, status behind. The check
    // is fatal because the indexing below relies on that size.
    ASSERT_EQ(p.payload.size(), data.size() + 4);
    EXPECT_NE(p.payload[0] & PUSH_ID, 0u);
    EXPECT_EQ(p.payload[1], BASE + OldHistModel::PUSH);
    EXPECT_EQ(p.payload[2], count_word(static_cast<uint32_t>(data.size()), Burst::incr, false));
    EXPECT_EQ(std::vector<uint32_t>(p.payload.begin() + 3, p.payload.end() - 1), data);
    EXPECT_EQ(p.payload.back(), STATUS_OK);
}

TEST_F(OldHistModelTest, RegistersTwoWordRegistersAndRefusals)
{
    OldHistModel hist(board, BASE, {.bin_addr_width = 4, .bin_data_width = 20, .overflow_bit = 4, .mode = 0x2});
    EXPECT_EQ(reg(0x100), 4u);
    EXPECT_EQ(reg(0x104), 20u);
    EXPECT_EQ(reg(0x108), 4u);
    EXPECT_EQ(reg(0x10C), 2u);
    write(0x200, 0x80000003);
    EXPECT_EQ(reg(0x200), 0x80000003u);  // kept whole
    write(0x208, 0x1234);
    // Only the low 8 bits are kept, unlike the register at 0x200.
    EXPECT_EQ(reg(0x208), 0x34u);
    write(0x210, 5);
    write(0x214, 1);
    // The low word is at 0x210 and the high word at 0x214, giving 4294967301 here.
    EXPECT_EQ(hist.events_trigger(), (uint64_t{1} << 32) + 5);
    EXPECT_EQ(reg(0x210), 5u);
    EXPECT_EQ(reg(0x214), 1u);
    write(0x100, 1, STATUS_SLAVE_ERROR);
    reg(0x404, STATUS_SLAVE_ERROR);
    reg(0x220, STATUS_DECODE_ERROR);

    // The failure covers one write of the pair: the retry below succeeds, and the refused 7 shows
    // up neither in the trigger nor in writes_to().
    hist.fail_write(0x218);
    write(0x218, 7, STATUS_SLAVE_ERROR);
    write(0x21C, 7, STATUS_SLAVE_ERROR);  // the pair's high word goes with it
    write(0x218, 9);
    write(0x21C, 0);
    EXPECT_EQ(hist.time_trigger(), 9u);
    EXPECT_EQ(hist.writes_to(0x218), (std::vector<uint32_t>{9}));
}

TEST_F(OldHistModelTest, StartCountsTriggersPushAndCountsRestart)
{
    OldHistModel hist(board, BASE, {.bin_addr_width = 2, .bin_data_width = 8, .mode = 0x2});
    hist.add_event(1);  // not integrating: not counted
    write(0x218, 100);
    write(0x21C, 0);
    write(0x404, 0x13);  // tag 3
    EXPECT_EQ(reg(0x408), 1u);
    hist.add_event(1, 2);
    hist.add_event(3, 5);
    hist.tick(99);
    EXPECT_TRUE(wait_packets(0).empty());
    hist.tick(1);  // one period: a push, the counts restart
    hist.add_event(0);
    write(0x40C, 0);  // forced
    const auto p = wait_packets(2);
    ASSERT_EQ(p.size(), 2u);
    // One word per bin in bin order, the count above a 4-bit tag: bin 1 holds 2, so 2 << 4 | 3 =
    // 0x23. An empty bin still carries the tag.
    expectPush(p[0], {0x3, 2 << 4 | 3, 0x3, 5 << 4 | 3});
    expectPush(p[1], {1 << 4 | 3, 0x3, 0x3, 0x3});
    EXPECT_TRUE(hist.started());  // multiple shots

    write(0x408, 0);  // pause
    EXPECT_EQ(reg(0x408), 0u);
    hist.add_event(2);
    EXPECT_EQ(hist.counts(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(OldHistModelTest, SingleShotEventsTriggerStopsAndAutoPushFiresOnAFullBin)
{
    // Two bins, each counting to at most 7.
    OldHistModel hist(board, BASE, {.bin_addr_width = 1, .bin_data_width = 3, .mode = 0x0});
    write(0x210, 4);
    write(0x214, 0);
    write(0x404, 5);
    hist.add_event(0, 3);
    hist.add_event(1, 1);  // the fourth event: push and stop
    EXPECT_FALSE(hist.started());
    EXPECT_EQ(reg(0x408), 0u);

    // Zero turns the events trigger off; left at 4, it would stop the run during the nine events
    // below.
    write(0x210, 0);
    write(0x214, 0);
    // The write itself switches auto push on, even with value 0; a write to 0x414 switches it off.
    write(0x410, 0);
    EXPECT_EQ(reg(0x410), 1u);
    write(0x404, 6);
    hist.add_event(1, 9);  // the counter is full at 7: pushed, the rest stays
    EXPECT_EQ(hist.counts(), (std::vector<uint32_t>{0, 2}));
    write(0x414, 0);
    EXPECT_EQ(reg(0x410), 0u);
    const auto p = wait_packets(2);
    ASSERT_EQ(p.size(), 2u);
    expectPush(p[0], {3 << 4 | 5, 1 << 4 | 5});
    expectPush(p[1], {0x6, 7 << 4 | 6});
    EXPECT_TRUE(hist.started());  // auto push does not end a single shot

    write(0x400, 0);  // reset: stops and clears
    EXPECT_FALSE(hist.started());
}

}  // namespace

}  // namespace oldhist_model_test
