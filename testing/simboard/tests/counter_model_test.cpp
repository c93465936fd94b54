// The counter model seen from the wire: its registers, the block it latches
// and the frames of its pushes and of forced reads, decoded from the board's
// output.

#include "board.h"
#include "board_output.h"
#include "counter_model.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace counter_model_test {

using namespace simboard;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t BASE = 0x30000;
constexpr uint32_t CH0 = 0x11000;  // channel i at CH0 + 0x1000 * i

class CounterModelTest : public ::testing::Test {
protected:
    // The count is a total since the board started sending, not a number of further packets, so
    // successive calls in a test pass 1, 2, 3 and so on.
    std::vector<Packet> wait_packets(std::size_t n) { return output.wait_packets(n); }
    // Requests go in as an encoded host packet and the answer is collected from the output, unlike
    // reg() and write(), which access the bus directly.
    void read(uint32_t id, uint32_t address, uint32_t count)
    {
        std::vector<uint32_t> p = {id, address, count_word(count)};
        board.feed(encode_packet(uint8_t{0}, std::span<const uint32_t>(p)));
    }
    uint32_t reg(uint32_t address)
    {
        uint32_t st = STATUS_OK;
        return board.bus().read(address, st);
    }
    void write(uint32_t address, uint32_t value)
    {
        // The status is dropped here and in reg(), so a refused access does not fail a test by
        // itself; tests check the register values instead.
        uint32_t st = STATUS_OK;
        board.bus().write(address, value, st);
    }

    // Must stay declared before output, which is constructed from it and has to be destroyed
    // first.
    Board board;
    BoardOutput output{board};
};

// Payload of a pushed block: [0x80000000|n, address, count word, data..., status].
void expectPush(const Packet& p, uint32_t address, const std::vector<uint32_t>& data, uint32_t status = STATUS_OK)
{
    EXPECT_EQ(p.channel(), 0);
    // Guards the indexing below. It leaves only this helper, so the calling test carries on after
    // a wrong size.
    ASSERT_EQ(p.payload.size(), data.size() + 4);
    EXPECT_NE(p.payload[0] & PUSH_ID, 0u);
    EXPECT_EQ(p.payload[1], address);
    // The count word is derived from the data the caller expects, so a shortened push must
    // announce its shortened length.
    EXPECT_EQ(p.payload[2], count_word(static_cast<uint32_t>(data.size()), Burst::incr, false));
    EXPECT_EQ(std::vector<uint32_t>(p.payload.begin() + 3, p.payload.end() - 1), data);
    EXPECT_EQ(p.payload.back(), status);
}

TEST_F(CounterModelTest, RecordAndRegisters)
{
    CounterModel counter(board, {.base = BASE, .type = 0, .channels = 3, .ticks = 500, .width = 24});
    const Record r = counter.record(7);
    EXPECT_EQ(r.tid, COUNTER_TID);
    EXPECT_EQ(r.hwAddr, BASE);
    EXPECT_EQ(r.metadata, (std::vector<uint32_t>{7, 0}));
    // One word for the ticks plus a rising and a falling count for each of 3 channels: 1 + 2 * 3 =
    // 7. Type 1 has a single count per channel.
    EXPECT_EQ(counter.block_words(), 7u);
    EXPECT_EQ(reg(BASE + 0x04), 500u);
    EXPECT_EQ(reg(BASE + 0x08), 24u);
    EXPECT_EQ(reg(BASE + 0x0C), 0u);
    write(BASE + 0x04, 1234);
    write(BASE + 0x08, 1);  // read-only
    EXPECT_EQ(reg(BASE + 0x04), 1234u);
    EXPECT_EQ(reg(BASE + 0x08), 24u);
}

// Counts integrate the rates over ticks x tick period; the channel's dividers
// and edges shape what the hardware counts.
TEST_F(CounterModelTest, CountModelFollowsChannelWords)
{
    // Both counters below point to these channel models, so they are declared first and outlive
    // them.
    ChannelModel ch0(board, CH0), ch1(board, CH0 + 0x1000);
    CounterModel il(board, {.base = BASE, .type = 1, .channels = 2, .tick_period = 1e-3, .ticks = 1000,
                            .channel_models = {&ch0, &ch1}});
    CounterModel koyl(board, {.base = BASE + 0x10000, .type = 0, .channels = 2, .tick_period = 1e-3,
                              .ticks = 2000, .width = 16, .channel_models = {&ch0, &ch1}});
    il.set_rate(0, 100.5);  // 1 s: 100 events
    il.set_rate(1, 1000);
    koyl.set_rate(0, 100, 50);  // 2 s: 200 rising, 100 falling
    koyl.set_rate(1, 40000, 7);
    // With rising edges alone selected, the 100 falling edges of input 0 must read as 0 in the
    // type 0 block.
    ch0.set_word(0x100, 1);  // RISING
    ch1.set_word(0x100, 3);  // BOTH
    // Dividers are exponents of two: 1 halves the 1000 events to 500, and the 3 below divides by
    // 8.
    ch1.set_word(0x10C, 1);  // IL_DIVIDER 1
    ch1.set_word(0x218, 3);  // KL_DIVIDER 3
    EXPECT_EQ(il.model_block(), (std::vector<uint32_t>{1000, 100, 500}));
    // Channel 1: 80000 / 8 = 10000 rising, 14 / 8 = 1 falling; 16-bit counters.
    EXPECT_EQ(koyl.model_block(), (std::vector<uint32_t>{2000, 200, 0, 10000, 1}));
    koyl.set_rate(1, 1e6);  // 2e6 / 8 = 250000 wraps at 16 bits
    // Index 3 is channel 1's rising count, after the ticks and channel 0's pair; 250000 - 3 *
    // 65536 leaves 53392.
    EXPECT_EQ(koyl.model_block()[3], 250000u & 0xFFFFu);
}

TEST_F(CounterModelTest, TimerPushesWhileAutoPushIsOn)
{
    // A period is 10 ticks of 1 ms, so 1000 and 300 events per second give the counts 10 and 3 in
    // each push.
    CounterModel counter(board, {.base = BASE, .type = 1, .channels = 2, .tick_period = 1e-3, .ticks = 10});
    counter.set_rate(0, 1000);
    counter.set_rate(1, 300);
    write(BASE + 0x0C, 1);
    EXPECT_TRUE(counter.auto_push());
    ASSERT_TRUE(counter.wait_pushes(3));
    write(BASE + 0x0C, 0);
    // Lets the board settle before the push total is read, since that total must equal the number
    // of packets.
    ASSERT_TRUE(board.wait_idle());
    const uint64_t sent = counter.pushes();
    auto p = wait_packets(sent);
    ASSERT_EQ(p.size(), sent);
    for (const auto& packet : p)
        expectPush(packet, BASE + 0x100, {10, 10, 3});
    // Stopped: no further push.
    std::this_thread::sleep_for(50ms);
    // The 50 ms wait spans five periods, enough for a timer that was still running to show up.
    EXPECT_EQ(counter.pushes(), sent);
}

TEST_F(CounterModelTest, PushVariants)
{
    CounterModel counter(board, {.base = BASE, .type = 1, .channels = 2});
    counter.push_block({5, 6, 7});
    counter.push_block({5, 6, 7}, CounterModel::PushFault::wrong_length);
    counter.push_block({5, 6, 7}, CounterModel::PushFault::other_address);
    counter.push_block({5, 6, 7}, CounterModel::PushFault::error_status);
    auto p = wait_packets(4);
    ASSERT_EQ(p.size(), 4u);
    expectPush(p[0], BASE + 0x100, {5, 6, 7});
    // The faulty length drops the last word, and the count word says 2 to match.
    expectPush(p[1], BASE + 0x100, {5, 6});
    expectPush(p[2], BASE + 0x104, {5, 6, 7});
    expectPush(p[3], BASE + 0x100, {5, 6, 7}, STATUS_SLAVE_ERROR);
}

TEST_F(CounterModelTest, ForcedReads)
{
    CounterModel counter(board, {.base = BASE, .type = 1, .channels = 3});
    uint64_t latch = 0;
    counter.set_block_source([&](uint64_t n) {
        // Records the latch number passed in and puts it into word 1, so each answer shows which
        // latch it came from.
        latch = n;
        return std::vector<uint32_t>{100, uint32_t(n), 2, 3};
    });
    // Faults are armed for the next read the board carries out: one read at a time.
    read(1, BASE + 0x100, 4);
    wait_packets(1);
    counter.fail_next_read();
    read(2, BASE + 0x100, 4);
    wait_packets(2);
    counter.answer_next_read_short(2);
    read(3, BASE + 0x100, 4);
    wait_packets(3);
    read(4, BASE + 0x100, 4);
    auto p = wait_packets(4);
    ASSERT_EQ(p.size(), 4u);
    auto data = [](const Packet& q) { return std::vector<uint32_t>(q.payload.begin() + 3, q.payload.end() - 1); };
    EXPECT_EQ(p[0].payload[0], 1u);
    EXPECT_EQ(data(p[0]), (std::vector<uint32_t>{100, 0, 2, 3}));
    EXPECT_EQ(p[0].payload.back(), STATUS_OK);
    EXPECT_EQ(p[1].payload[0], 2u);
    EXPECT_EQ(p[1].payload.back(), STATUS_SLAVE_ERROR);
    EXPECT_EQ(p[2].payload[0], 3u);
    // A short answer still carries the requested count of 4 although only two data words follow,
    // unlike the shortened push.
    EXPECT_EQ(p[2].payload[2], count_word(4));
    EXPECT_EQ(data(p[2]), (std::vector<uint32_t>{100, 1}));
    EXPECT_EQ(p[2].payload.back(), STATUS_OK);
    EXPECT_EQ(p[3].payload[0], 4u);
    // The failed read used up no latch number: the three successful reads saw 0, 1 and 2, so four
    // reads end with latch at 2.
    EXPECT_EQ(data(p[3]), (std::vector<uint32_t>{100, 2, 2, 3}));
    EXPECT_EQ(latch, 2u);
}

}  // namespace

}  // namespace counter_model_test
