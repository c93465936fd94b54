// The board's transaction handling, bus, pushes and faults, observed at the
// byte level: requests are fed as frames, answers decoded from the output.

#include "board.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace board_test {

using namespace simboard;
using namespace std::chrono_literals;

namespace {


class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.connect(
            [this](std::vector<uint8_t> bytes) {
                std::lock_guard lock(mutex);
                splitter.push(bytes, [this](std::span<const uint8_t> f) { frames.push_back(decode_packet(f)); });
                cv.notify_all();
            },
            [this] {
                unplugs.fetch_add(1);
                cv.notify_all();
            });
    }

    void send(uint8_t channel, std::vector<uint32_t> payload)
    {
        board.feed(encode_packet(channel, std::span<const uint32_t>(payload)));
    }
    void read(uint32_t id, uint32_t address, uint32_t count, Burst burst = Burst::incr)
    {
        send(0, {id, address, count_word(count, burst)});
    }
    void write(uint32_t id, uint32_t address, std::vector<uint32_t> data, bool respond = true,
               Burst burst = Burst::incr)
    {
        std::vector<uint32_t> p = {id, address, count_word(static_cast<uint32_t>(data.size()), burst, respond)};
        p.insert(p.end(), data.begin(), data.end());
        send(1, p);
    }

    // Waits for `n` frames in all and returns them.
    std::vector<DecodeResult> wait_frames(std::size_t n)
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, qel_test::answerTimeout, [&] { return frames.size() >= n; });
        return frames;
    }
    // The n-th answer as a packet (asserting it decoded).
    Packet answer(std::size_t i)
    {
        auto f = wait_frames(i + 1);
        if (f.size() <= i) {
            ADD_FAILURE() << "no frame " << i;
            return {};
        }
        EXPECT_EQ(f[i].error, FrameError::none);
        return f[i].packet;
    }
    std::size_t frame_count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    Board board;
    std::mutex mutex;
    std::condition_variable cv;
    FrameSplitter splitter;
    std::vector<DecodeResult> frames;
    std::atomic<int> unplugs{0};
};

using Words = std::vector<uint32_t>;

}  // namespace

TEST_F(BoardTest, ReadIncrAndFixed)
{
    board.bus().poke(0x100, {0xA, 0xB, 0xC});
    read(7, 0x100, 3);
    read(8, 0x100, 3, Burst::fixed);
    auto a = answer(0);
    EXPECT_EQ(a.channel(), 0);
    EXPECT_EQ(a.payload, (Words{7, 0x100, count_word(3), 0xA, 0xB, 0xC, 8}));
    auto b = answer(1);
    EXPECT_EQ(b.payload, (Words{8, 0x100, count_word(3, Burst::fixed), 0xA, 0xA, 0xA, 8}));
}

TEST_F(BoardTest, CountWordIsMaskedAndEchoed)
{
    board.bus().poke(0x40, {1, 2, 3});
    // Bits 21-23 and 26-31 are not part of the count; the echo keeps them.
    const uint32_t cw = 0xFCE00002u | BURST_INCR_BIT | RESPOND_BIT;
    send(0, {1, 0x40, cw});
    EXPECT_EQ(answer(0).payload, (Words{1, 0x40, cw, 1, 2, 8}));
}

TEST_F(BoardTest, WritesAnsweredOnlyWithBit25)
{
    write(3, 0x200, {5, 6}, true);
    write(4, 0x300, {9}, false);
    write(5, 0x400, {1, 2, 3}, true, Burst::fixed);
    ASSERT_TRUE(board.wait_idle());
    auto f = wait_frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].packet.channel(), 1);
    EXPECT_EQ(f[0].packet.payload, (Words{3, 0x200, count_word(2), 8}));
    EXPECT_EQ(f[1].packet.payload, (Words{5, 0x400, count_word(3, Burst::fixed), 8}));
    EXPECT_EQ(board.bus().peek(0x200, 2), (Words{5, 6}));
    EXPECT_EQ(board.bus().peek(0x300), 9u);
    EXPECT_EQ(board.bus().peek(0x400, 2), (Words{3, 0}));  // FIXED: the last word stays at one address
}

TEST_F(BoardTest, WriteWithFewerWordsThanAnnounced)
{
    send(1, {9, 0x10, count_word(3), 0xAA});
    EXPECT_EQ(answer(0).payload, (Words{9, 0x10, count_word(3), 1}));
    EXPECT_EQ(board.bus().peek(0x10), 0xAAu);
}

TEST_F(BoardTest, StatusPerAddress)
{
    auto& bus = board.bus();
    bus.poke(0x1000, {1, 2, 3, 4});
    bus.unmap(0x2000, 0x2FFF);
    bus.set_status(0x1004, 0x1004, STATUS_SLAVE_ERROR);
    bus.set_status(0x3000, 0x3000, 0x18);
    bus.set_status(0x3004, 0x3004, 15);
    bus.set_status(0x3008, 0x3008, 0);
    bus.set_status(0x300C, 0x300C, STATUS_OK);  // forces success on an address refused below
    bus.set_status(0x300C, 0x300C, STATUS_SLAVE_ERROR, Bus::Mode::once);

    struct Case {
        uint32_t address, count, status;
        Words data;
    };
    const Case cases[] = {
        {0x1000, 1, 8, {1}},
        {0x1004, 1, 4, {0}},
        {0x2000, 1, 2, {0}},
        {0x3000, 1, 0x18, {0}},
        {0x3004, 1, 15, {0}},
        {0x3008, 1, 0, {0}},
        {0x300C, 1, 4, {0}},       // the one-shot override, newest first
        {0x300C, 1, 8, {0}},       // then the persistent one
        {0x1000, 3, 4, {1, 0, 3}},
        {0x1FFC, 3, 2, {0, 0, 0}}, // 0x1FFC is memory (0), then unmapped
    };
    uint32_t id = 100;
    for (const auto& c : cases)
        read(id++, c.address, c.count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        Words expect = {static_cast<uint32_t>(100 + i), c.address, count_word(c.count)};
        expect.insert(expect.end(), c.data.begin(), c.data.end());
        expect.push_back(c.status);
        EXPECT_EQ(answer(i).payload, expect);
    }
    // A transfer touching refused and unmapped words reports both bits.
    bus.unmap(0x1008, 0x1008);
    read(200, 0x1000, 3);
    EXPECT_EQ(answer(std::size(cases)).payload.back(), 6u);
}

TEST_F(BoardTest, RefusedWritesStoreNothing)
{
    board.bus().set_status(0x50, 0x57, STATUS_SLAVE_ERROR, Bus::Mode::persistent, Op::write);
    write(1, 0x50, {7, 8});
    write(2, 0x58, {9});
    EXPECT_EQ(answer(0).payload.back(), 4u);
    EXPECT_EQ(answer(1).payload.back(), 8u);
    EXPECT_EQ(board.bus().peek(0x50, 3), (Words{0, 0, 9}));
    // Reads of the range are not affected (write-only override).
    board.bus().poke(0x50, 0x77);
    read(3, 0x50, 1);
    EXPECT_EQ(answer(2).payload, (Words{3, 0x50, count_word(1), 0x77, 8}));
}

TEST_F(BoardTest, DefaultUnmappedWithMemoryWindows)
{
    board.bus().set_default_mapped(false);
    board.bus().map_memory(0x8000, 0x80FF);
    write(1, 0x8000, {1});
    write(2, 0x9000, {1});
    EXPECT_EQ(answer(0).payload.back(), 8u);
    EXPECT_EQ(answer(1).payload.back(), 2u);
}

TEST_F(BoardTest, HooksModelRegisters)
{
    uint32_t counter = 0;
    Words written;
    const int h = board.bus().add_hooks(
        0x500, 0x50F,
        [&](uint32_t address, uint32_t& status) -> uint32_t {
            if (address == 0x50C) {
                status = STATUS_SLAVE_ERROR;
                return 0;
            }
            return address == 0x500 ? ++counter : board.bus().peek(address);
        },
        [&](uint32_t address, uint32_t value, uint32_t& status) {
            written.push_back(value);
            board.bus().poke(address, value + 1);
        });
    read(1, 0x500, 1);
    read(2, 0x500, 1, Burst::fixed);
    write(3, 0x504, {41});
    read(4, 0x504, 3);
    EXPECT_EQ(answer(0).payload[3], 1u);
    EXPECT_EQ(answer(1).payload[3], 2u);
    EXPECT_EQ(answer(2).payload.back(), 8u);
    EXPECT_EQ(answer(3).payload, (Words{4, 0x504, count_word(3), 42, 0, 0, 4}));
    EXPECT_EQ(written, Words{41});
    board.bus().remove_hooks(h);
    read(5, 0x500, 1);
    EXPECT_EQ(answer(4).payload[3], 0u);  // plain memory again
}

TEST_F(BoardTest, TransferHooksSeeWholeRequests)
{
    struct Seen {
        Op op;
        uint32_t address, count;
        Burst burst;
        Words data;
    };
    std::vector<Seen> seen;
    bool decline = false;
    board.bus().add_hooks(0x600, 0x6FF, [](uint32_t, uint32_t&) { return 0xEEu; });  // bypassed
    const int h = board.bus().add_transfer_hook(
        0x600, 0x6FF, [&](Op op, uint32_t address, uint32_t count, Burst burst, Words& data) -> std::optional<uint32_t> {
            if (decline)
                return std::nullopt;
            seen.push_back({op, address, count, burst, data});
            if (op == Op::read)
                for (uint32_t i = 0; i < count; ++i)
                    data[i] = 100 + i;
            return STATUS_SLAVE_ERROR;
        });
    read(1, 0x6F8, 4);  // the first address decides, the burst may run past the range
    write(2, 0x600, {7, 8}, true, Burst::fixed);
    EXPECT_EQ(answer(0).payload, (Words{1, 0x6F8, count_word(4), 100, 101, 102, 103, 4}));
    EXPECT_EQ(answer(1).payload.back(), 4u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].op, Op::read);
    EXPECT_EQ(seen[0].address, 0x6F8u);
    EXPECT_EQ(seen[0].count, 4u);
    EXPECT_EQ(seen[0].burst, Burst::incr);
    EXPECT_EQ(seen[1].op, Op::write);
    EXPECT_EQ(seen[1].burst, Burst::fixed);
    EXPECT_EQ(seen[1].data, (Words{7, 8}));

    // A status override on the first address wins over the hook.
    board.bus().set_status(0x600, 0x600, STATUS_DECODE_ERROR, Bus::Mode::once);
    read(3, 0x600, 2);
    EXPECT_EQ(answer(2).payload, (Words{3, 0x600, count_word(2), 0, 0xEE, 2}));
    // A declined request goes word by word.
    decline = true;
    read(4, 0x600, 1);
    EXPECT_EQ(answer(3).payload, (Words{4, 0x600, count_word(1), 0xEE, 8}));
    EXPECT_EQ(seen.size(), 2u);
    board.bus().remove_transfer_hook(h);
    decline = false;
    read(5, 0x600, 1);
    EXPECT_EQ(answer(4).payload.back(), 8u);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BoardTest, RequestAndAccessLogs)
{
    board.bus().poke(0x10, {1, 2});
    read(1, 0x10, 2);
    write(2, 0x20, {3}, false);
    send(9, {0xDEAD, 0xBEEF});
    ASSERT_TRUE(board.wait_requests(2));
    ASSERT_TRUE(board.wait_idle());
    auto reqs = board.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].op, Op::read);
    EXPECT_EQ(reqs[0].address, 0x10u);
    EXPECT_EQ(reqs[0].count(), 2u);
    EXPECT_TRUE(reqs[0].respond());
    EXPECT_EQ(reqs[1].op, Op::write);
    EXPECT_EQ(reqs[1].data, Words{3});
    EXPECT_FALSE(reqs[1].respond());
    auto acc = board.bus().accesses();
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_EQ(acc[0].address, 0x10u);
    EXPECT_EQ(acc[1].address, 0x14u);
    EXPECT_EQ(acc[1].value, 2u);
    EXPECT_EQ(acc[2].op, Op::write);
    auto pk = board.packets();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].channel(), 9);
    EXPECT_EQ(pk[0].payload, (Words{0xDEAD, 0xBEEF}));
    board.clear_requests();
    board.bus().clear_log();
    EXPECT_TRUE(board.requests().empty());
    EXPECT_TRUE(board.bus().accesses().empty());
}

TEST_F(BoardTest, Pushes)
{
    board.push_read(0x700, {1, 2, 3});
    board.push_write(0x800, 4, STATUS_SLAVE_ERROR, Burst::fixed, 0x1234);
    board.push_packet(5, {10, 20});
    board.push_read(0x900, {7}, 8, Burst::incr, 0x7FFFFFFF);
    auto a = answer(0), b = answer(1), c = answer(2), d = answer(3);
    EXPECT_EQ(a.channel(), 0);
    EXPECT_EQ(a.payload, (Words{0x80000000u, 0x700, 3 | BURST_INCR_BIT, 1, 2, 3, 8}));
    EXPECT_EQ(b.channel(), 1);
    EXPECT_EQ(b.payload, (Words{0x80001234u, 0x800, 4, 4}));
    EXPECT_EQ(c.channel(), 5);
    EXPECT_EQ(c.payload, (Words{10, 20}));
    EXPECT_EQ(d.payload[0], 0xFFFFFFFFu);
    ASSERT_TRUE(board.wait_idle());
    EXPECT_EQ(board.stats().pushes, 4u);
}

TEST_F(BoardTest, OtherChannelsAndBadInput)
{
    std::vector<Packet> seen;
    std::mutex m;
    board.set_packet_handler([&](uint8_t ch, Words p) {
        std::lock_guard lock(m);
        seen.push_back({ch, std::move(p)});
    });
    auto good = encode_packet(uint8_t{1}, {0x00000005u, 0x12345600u}, false);
    auto bad = good;
    bad[13] ^= 0x03;  // a data byte
    std::vector<uint8_t> stream(bad.begin(), bad.end());
    stream.insert(stream.end(), {0, 1, 1, 1, 0, 0});          // too short
    stream.insert(stream.end(), good.begin(), good.end() - 1); // one byte missing
    stream.insert(stream.end(), {0, 0, 0, 0});
    board.feed(stream);
    send(0, {1, 2});                    // a read request without count word
    send(3, {42});
    read(9, 0, 1);                      // still answered after all that
    EXPECT_EQ(answer(0).payload[0], 9u);
    ASSERT_TRUE(board.wait_idle());
    auto st = board.stats();
    EXPECT_EQ(st.bad_crc, 1u);
    EXPECT_EQ(st.too_short, 1u);
    EXPECT_EQ(st.malformed, 1u);
    EXPECT_EQ(st.short_requests, 1u);
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].channel_word, 3u);
    EXPECT_EQ(seen[0].payload, Words{42});
}

TEST_F(BoardTest, ConfigurableChannels)
{
    Board other(Board::Options{.read_channel = 4, .write_channel = 6});
    std::mutex m;
    std::vector<Packet> got;
    FrameSplitter s;
    other.connect([&](std::vector<uint8_t> b) {
        std::lock_guard lock(m);
        s.push(b, [&](std::span<const uint8_t> f) { got.push_back(decode_packet(f).packet); });
    });
    other.bus().poke(0, 5);
    other.feed(encode_packet(uint8_t{4}, {1, 0, count_word(1)}));
    other.feed(encode_packet(uint8_t{6}, {2, 0, count_word(1), 6}));
    other.feed(encode_packet(uint8_t{0}, {3, 0, count_word(1)}));  // an ordinary packet here
    ASSERT_TRUE(other.wait_idle());
    std::lock_guard lock(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].channel(), 4);
    EXPECT_EQ(got[0].payload, (Words{1, 0, count_word(1), 5, 8}));
    EXPECT_EQ(got[1].channel(), 6);
    EXPECT_EQ(other.packets().size(), 1u);
}

// ---- faults

TEST_F(BoardTest, DelayLetsLaterAnswersOvertake)
{
    board.add_fault({.action = Fault::Action::delay, .op = Op::read, .first = 0x10, .last = 0x10, .delay = 300ms});
    read(1, 0x10, 1);
    read(2, 0x20, 1);
    EXPECT_EQ(answer(0).payload[0], 2u);
    EXPECT_EQ(answer(1).payload[0], 1u);
}

TEST_F(BoardTest, AnswerDelayKeepsOrder)
{
    board.set_answer_delay(50ms);
    for (uint32_t i = 0; i < 5; ++i)
        read(i, 4 * i, 1);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(answer(i).payload[0], i);
}

TEST_F(BoardTest, DropAndSwallow)
{
    board.add_fault({.action = Fault::Action::drop, .op = Op::write, .times = 1});
    board.add_fault({.action = Fault::Action::swallow, .op = Op::read, .first = 0x40, .last = 0x40, .times = 1});
    write(1, 0x30, {7});
    read(2, 0x40, 1);
    write(3, 0x30, {8});
    read(4, 0x40, 1);
    EXPECT_EQ(answer(0).payload[0], 3u);
    EXPECT_EQ(answer(1).payload[0], 4u);
    ASSERT_TRUE(board.wait_idle());
    EXPECT_EQ(frame_count(), 2u);
    EXPECT_EQ(board.bus().peek(0x30), 8u);
    EXPECT_EQ(board.requests().size(), 4u);
    // The dropped write was carried out; the swallowed read touched nothing.
    auto acc = board.bus().accesses();
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_EQ(acc[0].value, 7u);
    EXPECT_EQ(acc[1].value, 8u);
    EXPECT_EQ(acc[2].op, Op::read);
}

TEST_F(BoardTest, SkipAndTimes)
{
    board.add_fault({.action = Fault::Action::drop, .op = Op::read, .count = 2, .times = 2, .skip = 1});
    for (uint32_t i = 0; i < 5; ++i)
        read(i, 0, 2);
    read(9, 0, 1);
    ASSERT_TRUE(board.wait_idle());
    auto f = wait_frames(4);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].packet.payload[0], 0u);
    EXPECT_EQ(f[1].packet.payload[0], 3u);
    EXPECT_EQ(f[2].packet.payload[0], 4u);
    EXPECT_EQ(f[3].packet.payload[0], 9u);
}

TEST_F(BoardTest, DuplicateAndWrongId)
{
    board.add_fault({.action = Fault::Action::duplicate, .times = 1});
    board.add_fault({.action = Fault::Action::wrong_id, .times = 1});
    board.add_fault({.action = Fault::Action::wrong_id, .op = Op::write, .id_xor = 0x1});
    read(0x10, 0, 1);
    write(0x20, 0, {1});
    EXPECT_EQ(answer(0).payload[0], 0x40000010u);  // the copy with the wrong identifier first
    EXPECT_EQ(answer(1).payload[0], 0x10u);
    EXPECT_EQ(answer(2).payload[0], 0x21u);
}

TEST_F(BoardTest, Reorder)
{
    board.add_fault({.action = Fault::Action::reorder, .times = 1});
    read(1, 0, 1);
    read(2, 0, 1);
    read(3, 0, 1);
    EXPECT_EQ(answer(0).payload[0], 2u);
    EXPECT_EQ(answer(1).payload[0], 1u);
    EXPECT_EQ(answer(2).payload[0], 3u);
}

TEST_F(BoardTest, ReorderedAnswerLeavesAfterItsHoldTime)
{
    board.add_fault({.action = Fault::Action::reorder, .times = 1, .delay = 20ms});
    read(1, 0, 1);
    EXPECT_EQ(answer(0).payload[0], 1u);
}

TEST_F(BoardTest, ShortAnswers)
{
    board.add_fault({.action = Fault::Action::short_answer, .op = Op::read, .times = 1});
    board.add_fault({.action = Fault::Action::short_answer, .op = Op::write, .times = 1, .keep_words = 2});
    read(1, 0, 4);
    write(2, 0, {1});
    EXPECT_EQ(answer(0).payload, (Words{1, 0, count_word(4)}));
    EXPECT_EQ(answer(1).payload, (Words{2, 0}));
}

TEST_F(BoardTest, CorruptAndRemovedBytes)
{
    board.add_fault({.action = Fault::Action::corrupt_byte, .times = 1});
    board.add_fault({.action = Fault::Action::remove_byte, .times = 1, .skip = 1});
    read(1, 0, 3);
    read(2, 0, 3);
    read(3, 0, 3);
    auto f = wait_frames(3);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].error, FrameError::bad_crc);
    EXPECT_EQ(f[1].error, FrameError::malformed);
    EXPECT_EQ(f[2].error, FrameError::none);
}

TEST_F(BoardTest, UnplugOnRequest)
{
    board.add_fault({.action = Fault::Action::unplug, .op = Op::read, .first = 0x44, .last = 0x44});
    write(1, 0x44, {5});
    read(2, 0x44, 1);
    write(3, 0x48, {6});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, qel_test::answerTimeout, [&] { return unplugs.load() == 1; }));
    }
    ASSERT_TRUE(board.wait_idle());
    EXPECT_FALSE(board.plugged());
    EXPECT_EQ(frame_count(), 1u);  // only the write before the unplug was answered
    EXPECT_EQ(board.bus().peek(0x48), 0u);
    board.push_packet(3, {1});      // dropped while unplugged
    ASSERT_TRUE(board.wait_idle());
    EXPECT_EQ(frame_count(), 1u);
}

TEST_F(BoardTest, ReconnectAfterUnplug)
{
    board.unplug();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, qel_test::answerTimeout, [&] { return unplugs.load() == 1; }));
    }
    // Half a frame before the unplug must not spoil the first frame after it.
    auto f = encode_packet(uint8_t{0}, {1, 0, count_word(1)}, false);
    board.feed(std::span<const uint8_t>(f).first(5));
    SetUp();
    read(7, 0, 1);
    EXPECT_EQ(answer(0).payload[0], 7u);
}

TEST_F(BoardTest, PostedTasksRunOnTheBoardThread)
{
    std::promise<std::thread::id> first, second;
    board.post([&] {
        first.set_value(std::this_thread::get_id());
        board.push_packet(2, {1});
    });
    board.post([&] { second.set_value(std::this_thread::get_id()); }, 20ms);
    EXPECT_EQ(answer(0).channel(), 2);
    auto f1 = first.get_future(), f2 = second.get_future();
    ASSERT_EQ(f2.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const auto id = f1.get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, f2.get());
}

// A model that queues output from a thread of its own (the time-tag
// streamer frames its packets that way) can keep the output queue from ever
// running empty; requests still get their turn and are answered.
TEST(BoardOutput, RequestsAreAnsweredWhileAnotherThreadKeepsTheOutputQueueFull)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t emitted = 0;
    std::vector<Packet> answers;
    FrameSplitter splitter;
    Board board;  // after what its sink uses: its thread stops first
    board.bus().poke(0x100, 0xABCDu);
    // A slow link: the queue stays full as long as the other thread fills it.
    board.connect([&](std::vector<uint8_t> bytes) {
        std::this_thread::sleep_for(20us);
        std::lock_guard lock(mutex);
        ++emitted;
        splitter.push(bytes, [&](std::span<const uint8_t> f) {
            auto r = decode_packet(f);
            if (r.error == FrameError::none && r.packet.channel() == 0)
                answers.push_back(r.packet);
        });
        cv.notify_all();
    });
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> queued{0};
    const auto outstanding = [&] {
        std::lock_guard lock(mutex);
        return queued - emitted;
    };
    std::thread flood([&] {
        const auto frame = encode_packet(uint8_t{5}, {1, 2, 3});
        while (!stop) {
            if (outstanding() < 200) {
                board.send_bytes(frame);
                ++queued;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    });
    while (queued < 200)
        std::this_thread::yield();
    board.feed(encode_packet(uint8_t{0}, {7, 0x100, count_word(1)}));
    bool answered = false;
    {
        std::unique_lock lock(mutex);
        answered = cv.wait_for(lock, qel_test::answerTimeout, [&] { return !answers.empty(); });
    }
    stop = true;
    flood.join();
    ASSERT_TRUE(answered);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers.front().payload, (Words{7, 0x100, count_word(1), 0xABCDu, STATUS_OK}));
}

TEST_F(BoardTest, LargeReadAndByteByByteFeed)
{
    Words data(5000);
    for (uint32_t i = 0; i < data.size(); ++i)
        data[i] = i * 0x01010101u;  // every 256th word is zero in every lane
    board.bus().poke(0x10000, data);
    auto f = encode_packet(uint8_t{0}, {1, 0x10000, count_word(5000)});
    for (uint8_t b : f)
        board.feed(std::span<const uint8_t>(&b, 1));
    auto a = answer(0);
    ASSERT_EQ(a.payload.size(), 5004u);
    EXPECT_EQ(Words(a.payload.begin() + 3, a.payload.end() - 1), data);
}

}  // namespace board_test
