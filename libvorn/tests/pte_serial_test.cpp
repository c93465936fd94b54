// The packet layer over the serial transport over a pseudo-terminal, end to
// end: the board side frames and checks packets with the simulated board's
// own codec, so host and board must agree on the wire format.

#include "async_serial.h"
#include "board_codec.h"
#include "pte.h"
#include "pty_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace pte_serial_test {

using simboard::PtyPeer;
using namespace std::chrono_literals;

namespace {

using words = std::vector<uint32_t>;

// The same seed gives the same words on every run, so a failing payload can be rebuilt. With
// zero_heavy, each byte is cleared on a coin flip, so about half of the bytes are zero and
// zero-free runs stay short; without it, zeros are rare and runs grow long.
words random_words(std::size_t n, unsigned seed, bool zero_heavy)
{
    std::mt19937 rng(seed);
    words w(n);
    for (auto& x : w) {
        x = rng();
        if (zero_heavy)
            for (int b = 0; b < 4; ++b)
                if (rng() & 1)
                    x &= ~(0xFFu << (8 * b));
    }
    return w;
}

// Flattens the segments so that comparisons look at the payload alone and not at how it was cut.
// No segments, or only empty ones, give an empty vector.
words concat(const std::vector<words>& segments)
{
    words all;
    for (const auto& s : segments)
        all.insert(all.end(), s.begin(), s.end());
    return all;
}

// What the host's packet layer hands up.
struct inbox {
    // Guards both vectors below: callbacks fill them while the test thread reads them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint8_t, words>> packets;
    std::vector<std::error_code> errors;

    void packet(uint8_t channel, std::vector<words> segments)
    {
        std::lock_guard lock(m);
        packets.emplace_back(channel, concat(segments));
        cv.notify_all();
    }
    void error(const std::error_code& ec)
    {
        std::lock_guard lock(m);
        errors.push_back(ec);
        cv.notify_all();
    }
    // The predicate runs with m held, so it must read packets and errors directly and must not
    // lock m itself. On timeout the result is the predicate's last value, so a false return means
    // the condition still does not hold.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::seconds timeout = 20s)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
};

// A payload size table that crosses the codec's block boundaries and ends at
// the largest packet the tests send.
const std::size_t sizes[] = {0, 1, 2, 63, 64, 253, 254, 255, 1000, 4096, 65535, 65536};

// The link's callbacks point into the fixture. Declaring link last, and resetting it in TearDown,
// ends the link before the inbox and the peer it uses are destroyed.
class PteSerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With both tables empty, packets on every channel reach the one default handler. The
        // error callback drops the segments, since these tests compare codes alone.
        link = std::make_unique<pte>(
            std::make_unique<async_serial>(),
            [this](uint8_t channel, std::vector<words> segments) { in.packet(channel, std::move(segments)); },
            [this](const std::error_code& ec, std::vector<words>) { in.error(ec); }, pte::handler_table{},
            pte::segmentation_table{});
        // An error_code converts to true when it holds an error, so ASSERT_FALSE here means that
        // the open succeeded.
        ASSERT_FALSE(link->open(peer.path(), {{"baudrate", "4000000"}}));
    }
    void TearDown() override { link.reset(); }

    PtyPeer peer;
    inbox in;
    std::unique_ptr<pte> link;
};

TEST_F(PteSerialTest, BoardToHostUpTo64KiWords)
{
    std::vector<std::pair<uint8_t, words>> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        for (const bool zero_heavy : {false, true}) {
            // The factor 37 spreads the 24 packets over distinct channels even after the cast to a
            // byte: i = 11 with zero_heavy gives 408, which becomes channel 152. A packet
            // delivered under another one's channel is therefore noticed.
            const auto channel = static_cast<uint8_t>(i * 37 + zero_heavy);
            words payload = random_words(sizes[i], static_cast<unsigned>(i * 2 + zero_heavy), zero_heavy);
            auto wire = simboard::encode_packet(channel, std::span<const uint32_t>(payload));
            // Extra zeros between frames are just filler.
            wire.insert(wire.end(), zero_heavy ? 3 : 0, 0);
            ASSERT_FALSE(peer.write(wire));
            sent.emplace_back(channel, std::move(payload));
        }
    }
    // Stopping at the first error as well makes a broken run fail at once instead of sitting out
    // the full timeout.
    ASSERT_TRUE(in.wait([&] { return in.packets.size() >= sent.size() || !in.errors.empty(); }));
    std::lock_guard lock(in.m);
    EXPECT_TRUE(in.errors.empty());
    // A fatal check, because the loop below indexes both vectors with the same i. Comparing by
    // index also demands that packets arrive in the order they were written.
    ASSERT_EQ(in.packets.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in.packets[i].first, sent[i].first);
        EXPECT_EQ(in.packets[i].second, sent[i].second);
    }
}

TEST_F(PteSerialTest, HostToBoardUpTo64KiWords)
{
    // Senders on two threads, so writes start from callers' threads while the
    // I/O thread reads and completes.
    struct expected {
        uint8_t channel;
        words payload;
        std::size_t wire_size;
    };
    // Filled completely before the senders start and only read afterwards, so the threads share it
    // without a lock. Skipping size 0 leaves 11 entries on channels 2 to 12, each channel used
    // once, which lets a frame be matched by its channel later.
    std::vector<expected> table;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        if (sizes[i] == 0)
            continue;  // an empty segment is refused; covered by the codec tests
        words payload = random_words(sizes[i], static_cast<unsigned>(100 + i), i % 2 == 1);
        // The board codec's encoding is made for its length alone: the byte count given to the
        // send callback must equal it.
        const auto wire = simboard::encode_packet(static_cast<uint8_t>(i + 1), std::span<const uint32_t>(payload));
        table.push_back({static_cast<uint8_t>(i + 1), std::move(payload), wire.size()});
    }

    std::atomic<std::size_t> sent_ok{0}, sent_bad{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            // Thread 0 takes the even entries and thread 1 the odd ones, six and five of the 11.
            for (std::size_t i = static_cast<std::size_t>(t); i < table.size(); i += 2) {
                // Sizes 1 and 2 give a cut of 0. The first segment would then be empty and the
                // whole packet refused, so it is left out. A size of 63 splits into 21 and 42
                // words.
                const auto& e = table[i];
                // Two segments: the layer joins them into one payload.
                const std::size_t cut = e.payload.size() / 3;
                pte::segment_list segments;
                if (cut > 0)
                    segments.push_back(std::make_shared<const words>(e.payload.begin(), e.payload.begin() + cut));
                segments.push_back(std::make_shared<const words>(e.payload.begin() + cut, e.payload.end()));
                // The expected size is copied into the callback because e is a loop-local
                // reference that is gone by the time the write completes.
                const bool queued =
                    link->send_packet(e.channel, segments, [&, size = e.wire_size](const std::error_code& ec, std::size_t n) {
                        ++((!ec && n == size) ? sent_ok : sent_bad);
                    });
                EXPECT_TRUE(queued);
            }
        });
    }
    // Nothing has been read on the board side yet, so joining here relies on send_packet returning
    // once the frame is queued, not once its bytes have left.
    for (auto& s : senders)
        s.join();

    simboard::FrameSplitter splitter;
    std::vector<simboard::DecodeResult> frames;
    std::vector<uint8_t> chunk;
    while (frames.size() < table.size()) {
        chunk.clear();
        // The timeout applies to each read, not to the whole transfer. A chunk may end anywhere in
        // a frame; the splitter keeps the unfinished part for the next push.
        ASSERT_FALSE(peer.read_some(chunk, 20s)) << frames.size() << " frames so far";
        splitter.push(chunk, [&](std::span<const uint8_t> f) { frames.push_back(simboard::decode_packet(f)); });
    }
    ASSERT_TRUE(in.wait([&] { return sent_ok + sent_bad == table.size(); }));
    EXPECT_EQ(sent_bad.load(), 0u);
    // Nothing may be left over after the last frame, such as the start of an unexpected one.
    EXPECT_EQ(splitter.pending(), 0u);

    // Each sender's frames leave in its own call order; match by channel.
    std::vector<bool> seen(table.size());
    for (const auto& f : frames) {
        ASSERT_EQ(f.error, simboard::FrameError::none) << simboard::to_string(f.error);
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const expected& e) { return e.channel == f.packet.channel(); });
        ASSERT_NE(it, table.end());
        const auto index = static_cast<std::size_t>(it - table.begin());
        // A channel seen twice means that a frame was sent twice. As there are at least as many
        // frames as entries, passing this check for every frame also proves that no entry is
        // missing.
        EXPECT_FALSE(seen[index]);
        seen[index] = true;
        EXPECT_EQ(f.packet.channel_word, it->channel);  // bits 8-31 are 0
        EXPECT_EQ(f.packet.payload, it->payload);
    }
}

TEST_F(PteSerialTest, EchoBothWaysAtOnce)
{
    // The board answers every packet with its payload on channel + 1 while
    // the host keeps sending.
    std::atomic<bool> stop{false};
    std::atomic<int> board_errors{0};
    std::thread board([&] {
        simboard::FrameSplitter splitter;
        std::vector<uint8_t> chunk;
        // A read that times out after 50 ms counts as "nothing yet" and leads back to this check,
        // so the thread notices stop soon even when the line is silent.
        while (!stop) {
            chunk.clear();
            const auto ec = peer.read_some(chunk, 50ms);
            if (ec)
                continue;
            splitter.push(chunk, [&](std::span<const uint8_t> f) {
                const auto r = simboard::decode_packet(f);
                if (r.error != simboard::FrameError::none) {
                    ++board_errors;
                    return;
                }
                if (peer.write(simboard::encode_packet(static_cast<uint8_t>(r.packet.channel() + 1),
                                                       std::span<const uint32_t>(r.packet.payload))))
                    ++board_errors;
            });
        }
    });

    std::vector<words> payloads;
    for (std::size_t i = 0; i < 24; ++i) {
        // Sizes run from 1 to 4096 words in powers of two, start again at 1 for i = 13, and finish
        // with one packet of 65536 words.
        const std::size_t n = i == 23 ? 65536 : std::size_t{1} << (i % 13);
        payloads.push_back(random_words(n, static_cast<unsigned>(500 + i), i % 3 == 0));
        // Requests use even channels and answers come back on the odd one above, so an answer
        // cannot be taken for a request. The words are copied into the shared segment, so growing
        // payloads later does not touch them.
        ASSERT_TRUE(link->send_packet(static_cast<uint8_t>(2 * i),
                                      {std::make_shared<const words>(payloads.back())}, nullptr));
    }
    // The result is kept and asserted only after the join: a fatal assertion returns from the
    // test, and destroying a thread that is still joinable terminates the program.
    const bool all = in.wait([&] { return in.packets.size() >= payloads.size() || !in.errors.empty(); });
    stop = true;
    board.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(board_errors.load(), 0);
    std::lock_guard lock(in.m);
    EXPECT_TRUE(in.errors.empty());
    ASSERT_EQ(in.packets.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in.packets[i].first, 2 * i + 1);
        EXPECT_EQ(in.packets[i].second, payloads[i]);
    }
}

TEST_F(PteSerialTest, UnplugReportsTheDisconnectCodeOnce)
{
    const words payload{1, 2, 3};
    ASSERT_FALSE(peer.write(simboard::encode_packet(uint8_t{7}, std::span<const uint32_t>(payload))));
    // The packet must be in before the hang-up, so that the unplugging cannot race with its
    // delivery.
    ASSERT_TRUE(in.wait([&] { return in.packets.size() == 1; }));
    peer.unplug();
    ASSERT_TRUE(in.wait([&] {
        return std::count(in.errors.begin(), in.errors.end(), link->disconnect_code()) > 0;
    }));
    // The link is closed before the final count, so the "exactly once" below is checked on a link
    // that has stopped.
    link->close();
    std::lock_guard lock(in.m);
    EXPECT_EQ(std::count(in.errors.begin(), in.errors.end(), link->disconnect_code()), 1);
    EXPECT_EQ(in.errors.back(), link->disconnect_code());  // nothing read after it
    // The hang-up may surface as EIO before the end of the stream.
    for (const auto& ec : in.errors)
        EXPECT_TRUE(ec == link->disconnect_code() || ec.value() == EIO) << ec.message();
}

}  // namespace

}  // namespace pte_serial_test
