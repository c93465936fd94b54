// The board against the host's own packet layer over the in-process
// transport: requests framed by the host are answered, the host accepts the
// board's answers and pushes, and the board's frame faults reach the host's
// error sink as the errors they stand for.

#include "inprocess.h"
#include "pte.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace host_stack_test {

using namespace simboard;
using namespace std::chrono_literals;
using Words = std::vector<uint32_t>;

namespace {

// Puts the host's packet layer on top of the board. Its two callbacks queue what they get in Sink,
// and the tests take it out in order with next_packet() and next_error().
class HostStackTest : public ::testing::Test {
protected:
    struct Received {
        uint8_t channel;
        std::vector<Words> segments;
    };
    struct Sink {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Received> packets;
        std::deque<std::error_code> errors;
    };

    void SetUp() override
    {
        auto link = connect_in_process();
        board = link.board;
        // The callbacks capture this copy of the pointer and not the fixture, so the queues live
        // as long as a callback can reach them.
        auto s = sink;
        // The segmentation table cuts channel 0 after 3 words, so header and remainder arrive as
        // two segments. Channels without an entry arrive as one.
        host = std::make_unique<pte>(
            std::move(link.transport),
            [s](uint8_t ch, std::vector<Words> segs) {
                std::lock_guard lock(s->mutex);
                s->packets.push_back({ch, std::move(segs)});
                s->cv.notify_all();
            },
            [s](const std::error_code& ec, std::vector<Words>) {
                std::lock_guard lock(s->mutex);
                s->errors.push_back(ec);
                s->cv.notify_all();
            },
            pte::handler_table{}, pte::segmentation_table{{0, {3}}});
        ASSERT_FALSE(host->open("sim", {}));
    }
    void TearDown() override { host.reset(); }

    // The payload is handed over in shared ownership, so it does not depend on this function's
    // local variables once it returns.
    void send(uint8_t channel, Words payload)
    {
        auto seg = std::make_shared<const Words>(std::move(payload));
        ASSERT_TRUE(host->send_packet(channel, {seg}, {}));
    }
    // A packet that came before the call is returned at once. On time-out the test is marked
    // failed and an empty result returned, because a fatal assertion cannot return a value.
    Received next_packet()
    {
        std::unique_lock lock(sink->mutex);
        if (!sink->cv.wait_for(lock, qel_test::answerTimeout, [&] { return !sink->packets.empty(); })) {
            ADD_FAILURE() << "no packet";
            return {};
        }
        auto p = std::move(sink->packets.front());
        sink->packets.pop_front();
        return p;
    }
    // Errors have a queue of their own, so waiting for one does not consume packets.
    std::error_code next_error()
    {
        std::unique_lock lock(sink->mutex);
        if (!sink->cv.wait_for(lock, qel_test::answerTimeout, [&] { return !sink->errors.empty(); })) {
            ADD_FAILURE() << "no error";
            return {};
        }
        auto e = sink->errors.front();
        sink->errors.pop_front();
        return e;
    }

    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<Board> board;
    std::unique_ptr<pte> host;
};

}  // namespace

TEST_F(HostStackTest, AnswersAndPushesReachTheHost)
{
    Words data(600);  // lanes with runs past one COBS block
    // The four bytes of a word are equal and run from 1 to 255, never 0. Each byte lane thus has
    // 600 non-zero bytes in a row, more than the 254 a COBS block can carry.
    for (uint32_t i = 0; i < data.size(); ++i)
        data[i] = 0x01010101u * (i % 255 + 1);
    board->bus().poke(0x4000, data);
    // Puts a zero word and an all-ones word at the start of the block that the next request reads
    // back.
    send(1, {5, 0x4000, count_word(2), 0, 0xFFFFFFFF});
    send(0, {6, 0x4000, count_word(600)});
    auto w = next_packet();
    EXPECT_EQ(w.channel, 1);
    ASSERT_EQ(w.segments.size(), 1u);
    EXPECT_EQ(w.segments[0], (Words{5, 0x4000, count_word(2), 8}));
    auto r = next_packet();
    EXPECT_EQ(r.channel, 0);
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0], (Words{6, 0x4000, count_word(600)}));
    // The read was sent after the write, so its data must show the two new words.
    data[0] = 0;
    data[1] = 0xFFFFFFFF;
    Words expect = data;
    expect.push_back(8);
    EXPECT_EQ(r.segments[1], expect);

    board->push_read(0x10, {1, 2});
    board->push_packet(7, {3});
    auto p = next_packet();
    // A pushed read has the shape of a read answer, with 0x80000000 in place of the request's
    // first word, and is cut after 3 words in the same way.
    EXPECT_EQ(p.segments[0], (Words{0x80000000u, 0x10, 2 | BURST_INCR_BIT}));
    EXPECT_EQ(p.segments[1], (Words{1, 2, 8}));
    auto q = next_packet();
    EXPECT_EQ(q.channel, 7);
    EXPECT_EQ(q.segments[0], Words{3});
}

TEST_F(HostStackTest, FrameFaultsAreTheHostsErrors)
{
    board->add_fault({.action = Fault::Action::corrupt_byte, .times = 1});
    // skip = 1 lets the first answer pass, which the other fault corrupts. This one then hits the
    // second answer, and the third is left whole.
    board->add_fault({.action = Fault::Action::remove_byte, .times = 1, .skip = 1});
    send(0, {1, 0, count_word(4)});
    // Waiting for the error before the next request ties each error to its own request.
    EXPECT_EQ(next_error(), make_error_code(pte_packet_error::bad_crc));
    send(0, {2, 0, count_word(4)});
    EXPECT_EQ(next_error(), make_error_code(pte_packet_error::malformed_encoding));
    send(0, {3, 0, count_word(4)});
    EXPECT_EQ(next_packet().segments[0][0], 3u);
}

TEST_F(HostStackTest, UnplugReachesTheHostAsItsDisconnectCode)
{
    board->unplug();
    // No request is pending here; the host learns of the loss from its open read alone.
    EXPECT_EQ(next_error(), host->disconnect_code());
}

}  // namespace host_stack_test
