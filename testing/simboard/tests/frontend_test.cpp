// The board through both frontends, driven from the host's end of each: the
// transport double's host-side operations in process, and the slave device
// node of the pseudo-terminal. One parametrised fixture runs the same
// behaviours on both.

#include "board.h"
#include "inprocess.h"
#include "pty_board.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace frontend_test {

using namespace simboard;
using namespace std::chrono_literals;
using Words = std::vector<uint32_t>;

namespace {

// The host's end of a frontend: sends request bytes, receives decoded
// frames, notices a lost link and reconnects.
class HostEnd {
public:
    virtual ~HostEnd() = default;
    virtual Board& board() = 0;
    virtual void send(const std::vector<uint8_t>& bytes) = 0;
    /// Next decoded frame; empty on time-out.
    virtual std::optional<DecodeResult> receive(std::chrono::milliseconds timeout = qel_test::answerTimeout) = 0;
    /// True once the host's end reports the device gone.
    virtual bool wait_lost(std::chrono::milliseconds timeout = qel_test::answerTimeout) = 0;
    virtual void reconnect() = 0;
};

// Completion handlers fill State under its mutex, while receive() and wait_lost() sleep on its
// condition variable until their predicate holds or the time runs out.
class InProcessEnd : public HostEnd {
public:
    InProcessEnd()
    {
        auto link = connect_in_process();
        board_ = link.board;
        transport = std::move(link.transport);
        open();
    }
    // Takes the transport down while state and the board still exist. Left to declaration order,
    // state would be released before the transport.
    ~InProcessEnd() override { transport.reset(); }

    Board& board() override { return *board_; }

    void send(const std::vector<uint8_t>& bytes) override
    {
        // The write is asynchronous and the caller may pass a temporary, so the bytes are copied
        // and the completion handler holds the copy until the write has finished.
        auto keep = std::make_shared<std::vector<uint8_t>>(bytes);
        transport->async_write(*keep, [keep](const std::error_code&, std::size_t) {});
    }

    std::optional<DecodeResult> receive(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(state->mutex);
        if (!state->cv.wait_for(lock, timeout, [&] { return !state->frames.empty(); }))
            return std::nullopt;
        auto f = std::move(state->frames.front());
        state->frames.pop_front();
        return f;
    }

    bool wait_lost(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(state->mutex);
        return state->cv.wait_for(lock, timeout, [&] { return state->lost; });
    }

    void reconnect() override
    {
        transport->close();
        open();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<DecodeResult> frames;
        bool lost = false;
        // Has to outlive the pending read; the handler's captured shared_ptr to State sees to
        // that.
        asio::streambuf buffer;
    };

    // A new State per link starts with lost false and no frames. A late completion of the former
    // link writes to the State it captured, not to this one. The function returns void because
    // ASSERT_FALSE needs that, which is also why it cannot stand in the constructor.
    void open()
    {
        state = std::make_shared<State>();
        ASSERT_FALSE(transport->open("sim", {}));
        start_read(state);
    }

    // Reads one frame, queues it decoded and starts itself again from the handler, so one call at
    // open() keeps the link read until the disconnect code arrives.
    void start_read(std::shared_ptr<State> st)
    {
        // The frame ends just past the first zero that follows a non-zero byte.
        auto match = [](asyncio_interface::iterator b, asyncio_interface::iterator e) {
            // Zeros in front of a frame do not end it. In 00 03 11 22 00 the match falls on 22
            // followed by 00, and the returned position is 5, just past the closing zero.
            for (auto i = b; i != e; ++i)
                if (*i != 0 && i + 1 != e && *(i + 1) == 0)
                    return std::make_pair(i + 2, true);
            // Without a match the search resumes at the last byte, not after it, because a
            // non-zero byte may end one chunk and its zero begin the next. An empty range has no
            // last byte, hence the test.
            return std::make_pair(b == e ? b : e - 1, false);
        };
        transport->async_read_until(st->buffer, match, [this, st](const std::error_code& ec, std::size_t n) {
            std::lock_guard lock(st->mutex);
            if (ec) {
                // The transport's disconnect code ends the loop; another error leaves lost false
                // and a new read is started.
                st->lost = ec == transport->disconnect_code();
                st->cv.notify_all();
                if (st->lost)
                    return;
            } else {
                auto d = st->buffer.data();
                std::vector<uint8_t> frame(asyncio_interface::iterator::begin(d),
                                           asyncio_interface::iterator::begin(d) + static_cast<std::ptrdiff_t>(n));
                st->frames.push_back(decode_packet(frame));
                st->cv.notify_all();
            }
            // The buffer can hold bytes beyond this frame. Removing exactly n leaves them for the
            // next read, and it must come after the copy above.
            st->buffer.consume(n);
            start_read(st);
        });
    }

    std::shared_ptr<Board> board_;
    std::unique_ptr<asyncio_interface> transport;
    std::shared_ptr<State> state;
};

// Nothing runs in the background here: bytes are read while receive() or wait_lost() is being
// called, so frames and lost need no lock.
class PtyEnd : public HostEnd {
public:
    PtyEnd() { open(); }
    ~PtyEnd() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    Board& board() override { return pty.board(); }

    void send(const std::vector<uint8_t>& bytes) override
    {
        std::size_t done = 0;
        // write() may take fewer bytes than offered, so the rest is sent in further rounds.
        while (done < bytes.size()) {
            const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(r, 0) << "write to " << pty.path();
            done += static_cast<std::size_t>(r);
        }
    }

    std::optional<DecodeResult> receive(std::chrono::milliseconds timeout) override
    {
        // A fixed deadline keeps a frame that trickles in from restarting the time-out with every
        // piece.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (frames.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // read_more() returns true for a partial frame too, and then the loop goes on. It
            // returns false on time-out and on a lost link, so a hang-up ends the wait early.
            if (left.count() <= 0 || !read_more(left))
                return std::nullopt;
        }
        auto f = std::move(frames.front());
        frames.pop_front();
        return f;
    }

    bool wait_lost(std::chrono::milliseconds timeout) override
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!lost) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // The result is ignored because lost and the deadline steer the loop. Frames that
            // arrive on the way are queued for a later receive().
            read_more(left);
        }
        return true;
    }

    void reconnect() override
    {
        ::close(fd);
        // Forgets the closed descriptor before replug(), so the destructor cannot close the same
        // number twice. open() then asks for the path afresh.
        fd = -1;
        pty.replug();
        open();
    }

private:
    void open()
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << pty.path();
        lost = false;
        // Drops a half-received frame of the former link, which would otherwise run into the first
        // bytes of the new one. Complete frames already queued stay.
        splitter.reset();
    }

    bool read_more(std::chrono::milliseconds timeout)
    {
        pollfd p{fd, POLLIN, 0};
        // Time-out and poll error both return false and leave lost alone. A hang-up makes poll()
        // return a positive count even without POLLIN, so the read below finds it.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        uint8_t buf[4096];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) {
            lost = true;  // end of file or EIO: the master is gone
            return false;
        }
        // One read may hold several frames or part of one; the splitter keeps the remainder for
        // the next call.
        splitter.push(std::span<const uint8_t>(buf, static_cast<std::size_t>(r)),
                      [&](std::span<const uint8_t> f) { frames.push_back(decode_packet(f)); });
        return true;
    }

    PtyBoard pty;
    int fd = -1;
    FrameSplitter splitter;
    std::deque<DecodeResult> frames;
    bool lost = false;
};

enum class Frontend { in_process, pty };

class FrontendTest : public ::testing::TestWithParam<Frontend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Frontend::in_process)
            host = std::make_unique<InProcessEnd>();
        else
            host = std::make_unique<PtyEnd>();
    }

    // Reports a missing frame as a non-fatal failure and returns an empty packet, since the fatal
    // macros cannot be used in a function that returns a value.
    Packet expect_packet()
    {
        auto f = host->receive();
        if (!f) {
            ADD_FAILURE() << "no frame from the board";
            return {};
        }
        EXPECT_EQ(f->error, FrameError::none);
        return f->packet;
    }

    std::unique_ptr<HostEnd> host;
};

}  // namespace

TEST_P(FrontendTest, WriteThenReadBack)
{
    host->send(encode_packet(uint8_t{1}, {11, 0x1000, count_word(3), 7, 8, 9}));
    host->send(encode_packet(uint8_t{0}, {12, 0x1000, count_word(3)}));
    // An answer repeats the three header words and ends with a status word. The write's answer
    // leaves the data out, the read's puts it in between.
    EXPECT_EQ(expect_packet().payload, (Words{11, 0x1000, count_word(3), 8}));
    auto r = expect_packet();
    EXPECT_EQ(r.channel(), 0);
    EXPECT_EQ(r.payload, (Words{12, 0x1000, count_word(3), 7, 8, 9, 8}));
}

TEST_P(FrontendTest, LargeReadAndPushes)
{
    Words data(4096);
    // Every word differs, so a shifted or repeated stretch would show. The 16384 data bytes also
    // exceed the 4096-byte buffer of the pty end, so a frame there takes several reads.
    for (uint32_t i = 0; i < data.size(); ++i)
        data[i] = i ^ 0xA5A50000u;
    host->board().bus().poke(0x20000, data);
    host->send(encode_packet(uint8_t{0}, {1, 0x20000, count_word(4096)}));
    auto a = expect_packet();
    // 3 header words, 4096 data words and 1 status word. It is fatal because the iterators below
    // rely on that length.
    ASSERT_EQ(a.payload.size(), 4100u);
    EXPECT_EQ(Words(a.payload.begin() + 3, a.payload.end() - 1), data);
    host->board().push_packet(2, {0xCAFE});
    auto p = expect_packet();
    EXPECT_EQ(p.channel(), 2);
    EXPECT_EQ(p.payload, Words{0xCAFE});
}

TEST_P(FrontendTest, UnplugThenReconnect)
{
    // With times = 1 the fault is spent on the first read of 0x40, so the same read is answered
    // after the reconnect.
    host->board().add_fault({.action = Fault::Action::unplug, .op = Op::read, .first = 0x40, .last = 0x40,
                             .times = 1});
    host->send(encode_packet(uint8_t{0}, {1, 0x40, count_word(1)}));
    EXPECT_TRUE(host->wait_lost());
    EXPECT_FALSE(host->board().plugged());
    host->reconnect();
    EXPECT_TRUE(host->board().plugged());
    host->send(encode_packet(uint8_t{0}, {2, 0x40, count_word(1)}));
    EXPECT_EQ(expect_packet().payload[0], 2u);
    // The request that pulled the plug is recorded too, and the record survives the reconnect.
    EXPECT_EQ(host->board().requests().size(), 2u);
}

TEST_P(FrontendTest, CorruptAnswerThenGoodOne)
{
    // The fault names no operation or address, so it hits the first answer. The second must still
    // decode, which shows that the reader finds the next frame after a bad one.
    host->board().add_fault({.action = Fault::Action::corrupt_byte, .times = 1});
    host->send(encode_packet(uint8_t{0}, {1, 0, count_word(2)}));
    host->send(encode_packet(uint8_t{0}, {2, 0, count_word(2)}));
    auto f = host->receive();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, FrameError::bad_crc);
    EXPECT_EQ(expect_packet().payload[0], 2u);
}

INSTANTIATE_TEST_SUITE_P(Frontends, FrontendTest, ::testing::Values(Frontend::in_process, Frontend::pty),
                         [](const auto& info) { return info.param == Frontend::in_process ? "InProcess" : "Pty"; });

}  // namespace frontend_test
