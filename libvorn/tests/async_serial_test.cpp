// The serial transport against a pseudo-terminal: options read back through
// the master, the read-until contract over a real tty, unplugging, and what
// close and destruction do to pending operations.

#include "async_serial.h"
#include "pty_peer.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace async_serial_test {

using simboard::PtyPeer;
using namespace std::chrono_literals;

namespace {

using options_map = std::map<std::string, std::string>;

// Counts the process's threads as the entries of /proc/self/task, one directory per thread; the
// names starting with a dot are "." and "..". A directory that cannot be opened gives 0.
std::size_t thread_count()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// A joined thread may still be listed under /proc for a moment after its
// join returned: wait (bounded) until the listing shows `n` threads.
bool thread_count_settles_at(std::size_t n)
{
    const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    // The deadline is looked at only after a mismatch, so a count that already fits returns true
    // without sleeping.
    while (thread_count() != n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a handler received, plus the thread it ran on, so that a test can tell a completion on the
// I/O thread from one on its own.
struct completion {
    std::error_code ec;
    std::size_t n = 0;
    std::thread::id thread;
};

// Completion of one operation, kept alive by the handler itself.
struct pending {
    // Declared before `future`, whose initialiser uses it. The handler holds its own reference, so
    // a completion that comes after this object is gone still writes into a live promise.
    std::shared_ptr<std::promise<completion>> promise = std::make_shared<std::promise<completion>>();
    std::future<completion> future = promise->get_future();

    asyncio_interface::handler handler() const
    {
        return [p = promise](const std::error_code& ec, std::size_t n) {
            // A promise takes one value: a second call would throw std::future_error, so each
            // operation needs a `pending` of its own.
            p->set_value({ec, n, std::this_thread::get_id()});
        };
    }
    // The bounded wait turns a lost completion into a failed test instead of a hang. Call it once,
    // since taking the value leaves the future without a state.
    completion get()
    {
        if (future.wait_for(qel_test::answerTimeout) != std::future_status::ready)
            throw std::runtime_error("operation did not complete");
        return future.get();
    }
};

// Frame-like end: just past the first '\n'. Signals its first call, which
// tells that the read has started on the I/O thread.
struct line_end {
    // Both members are shared pointers so that copies of the matcher signal and count together:
    // the test watches its copy while the transport calls another.
    std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // Answers as an asio match condition does: the iterator just past the match with true, or the
    // end with false. For "early\nlate\n" it points 6 bytes in, so the line feed belongs to the
    // match.
    std::pair<asyncio_interface::iterator, bool> operator()(asyncio_interface::iterator b,
                                                           asyncio_interface::iterator e) const
    {
        // fetch_add returns the count before the call, so exactly one caller sees 0. Setting the
        // promise a second time would throw on the I/O thread.
        if (calls->fetch_add(1) == 0)
            started->set_value();
        const auto it = std::find(b, e, '\n');
        return it == e ? std::make_pair(e, false) : std::make_pair(it + 1, true);
    }
    // May be called once per matcher, copies included, because a promise hands out its future only
    // once.
    bool wait_started() const
    {
        return started->get_future().wait_for(qel_test::answerTimeout) == std::future_status::ready;
    }
    // A second call means device bytes have arrived.
    bool wait_calls(int n) const
    {
        // Gives up after 10000 sleeps of at least 1 ms, so ten seconds or more. The load after the
        // loop decides, which also counts a call made during the last sleep.
        for (int i = 0; i < 10000 && calls->load() < n; ++i)
            std::this_thread::sleep_for(1ms);
        return calls->load() >= n;
    }
};

// Copies the readable bytes without consuming them, so a test can compare the buffer and go on
// using it.
std::string contents(const asio::streambuf& b)
{
    const auto d = b.data();
    return {asyncio_interface::iterator::begin(d), asyncio_interface::iterator::end(d)};
}

// Error codes compare equal only when value and category both match, so the expected code has to
// be built in asio's system category.
std::error_code system_error_of(int value)
{
    return {value, asio::error::get_system_category()};
}

// Members are destroyed in reverse order: the transport goes first, while the pseudo-terminal it
// may still have open exists.
class AsyncSerialTest : public ::testing::Test {
protected:
    PtyPeer peer;
    async_serial serial;
};

// The option is read as a leading number: "57600baud" gives 57600 and "  +9600" gives 9600.
// Absent, "0" and "abc" fall back to 115200, while a number that is no supported rate, such as
// 12345 or -9600, is refused instead of being replaced by the default.
TEST_F(AsyncSerialTest, BaudRateOptionsReadBackThroughTheMaster)
{
    struct row {
        const char* name;
        std::optional<std::string> value;
        unsigned expected;  // 0: refused with EINVAL
    };
    const row rows[] = {
        {"absent", std::nullopt, 115200}, {"zero", "0", 115200},        {"letters", "abc", 115200},
        {"9600", "9600", 9600},           {"spaces+sign", "  +9600", 9600}, {"suffix", "57600baud", 57600},
        {"50", "50", 50},                 {"4000000", "4000000", 4000000}, {"1152000", "1152000", 1152000},
        {"1500000", "1500000", 0},        {"2500000", "2500000", 0},     {"odd", "12345", 0},
        {"negative", "-9600", 0},         {"huge", "99999999999999999999", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        options_map options{{"hardware_flowcontrol", "false"}};
        if (r.value)
            options["baudrate"] = *r.value;
        // A known different rate first, so a setting that is not applied shows.
        termios t = peer.attributes();
        ::cfsetspeed(&t, r.expected == 300 ? B600 : B300);
        ASSERT_EQ(::tcsetattr(peer.master_fd(), TCSANOW, &t), 0);

        // Taken before the open, so that a refused open can be shown to leave no thread behind.
        const std::size_t threads = thread_count();
        const std::error_code ec = serial.open(peer.path(), options);
        if (r.expected != 0) {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(peer.baud_rate(), r.expected);
            t = peer.attributes();
            EXPECT_EQ(::cfgetispeed(&t), ::cfgetospeed(&t));
            EXPECT_FALSE(serial.close());
            continue;
        }
        EXPECT_EQ(ec, system_error_of(EINVAL));
        EXPECT_STREQ(ec.category().name(), "asio.system");
        EXPECT_EQ(thread_count(), threads);  // no I/O thread
        // 300 is the rate set through the master above; finding it again shows that the refusal
        // came before the line settings were touched.
        EXPECT_EQ(peer.baud_rate(), 300u);   // nothing applied
        // The port is closed again: the master sees no slave holder, and a
        // good open succeeds instead of reporting "already open".
        std::vector<uint8_t> ignored;
        // On Linux a master read fails with EIO when no slave descriptor is open, so a descriptor
        // leaked by the refused open would show here.
        EXPECT_EQ(peer.read_some(ignored, 0ms), std::errc::io_error);
        ASSERT_FALSE(serial.open(peer.path(), {}));
        EXPECT_FALSE(serial.close());
    }
}

// Only the exact text "true" turns hardware flow control on; "TRUE", "1" and an absent option
// leave it off. The framing must come out as eight data bits, no parity and one stop bit in every
// row.
TEST_F(AsyncSerialTest, FlowControlAndFramingSettings)
{
    struct row {
        const char* name;
        std::optional<std::string> value;
        bool hardware;
    };
    const row rows[] = {
        {"true", "true", true},   {"TRUE", "TRUE", false},         {"1", "1", false},
        {"false", "false", false}, {"absent", std::nullopt, false}, {"true again", "true", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Start from the opposite flow control and from framing the transport
        // must replace: software flow, parity, two stop bits, seven bits.
        termios t = peer.attributes();
        // CSIZE covers several bits and is cleared first: CS7 or-ed onto CS8 would still read as
        // CS8 on Linux. CRTSCTS is dropped and then set only for rows that expect it off.
        t.c_cflag = (t.c_cflag & ~(CSIZE | CRTSCTS)) | CS7 | CSTOPB | PARENB | PARODD | (r.hardware ? 0 : CRTSCTS);
        t.c_iflag |= IXON | IXOFF;
        t.c_iflag &= ~IGNPAR;
        ASSERT_EQ(::tcsetattr(peer.master_fd(), TCSANOW, &t), 0);

        options_map options;
        if (r.value)
            options["hardware_flowcontrol"] = *r.value;
        ASSERT_FALSE(serial.open(peer.path(), options));
        t = peer.attributes();
        EXPECT_EQ(peer.hardware_flow_control(), r.hardware);
        EXPECT_FALSE(peer.software_flow_control());
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD), 0u);
        EXPECT_NE(t.c_iflag & IGNPAR, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(peer.baud_rate(), 115200u);
        EXPECT_FALSE(serial.close());
    }
}

// The system's own error comes through unchanged, no I/O thread is started, and a close after the
// failed open has nothing to report.
TEST_F(AsyncSerialTest, MissingNodeIsEnoent)
{
    const std::size_t threads = thread_count();
    const std::error_code ec = serial.open("/dev/vorn-no-such-node", {});
    EXPECT_EQ(ec, system_error_of(ENOENT));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(serial.close());
}

// Closing a port that was never opened is no error, even twice. A second open is refused and must
// leave the first one in a state that closes normally.
TEST_F(AsyncSerialTest, CloseOfNeverOpenedAndDoubleOpen)
{
    EXPECT_FALSE(serial.close());
    EXPECT_EQ(serial.close().value(), 0);
    ASSERT_FALSE(serial.open(peer.path(), {}));
    EXPECT_EQ(serial.open(peer.path(), {}), asio::error::make_error_code(asio::error::already_open));
    EXPECT_FALSE(serial.close());
}

TEST_F(AsyncSerialTest, SecondMatchCompletesFromLeftoverBytes)
{
    // Two lines of 6 and 5 bytes in one write: the first read takes both from the device but
    // reports only the first.
    ASSERT_FALSE(peer.write("early\nlate\n"));  // waits in the slave until opened
    ASSERT_FALSE(serial.open(peer.path(), {}));
    asio::streambuf buffer;
    pending first;
    serial.async_read_until(buffer, line_end{}, first.handler());
    const completion a = first.get();
    ASSERT_FALSE(a.ec);
    EXPECT_EQ(a.n, 6u);
    EXPECT_NE(a.thread, std::this_thread::get_id());
    ASSERT_EQ(contents(buffer), "early\nlate\n");  // one device read took both
    // Consuming is the caller's part. Without it the second search would find "early\n" again and
    // report 6 instead of 5.
    buffer.consume(a.n);

    // Nothing more comes from the device; the leftover bytes hold the match.
    pending second;
    serial.async_read_until(buffer, line_end{}, second.handler());
    const completion b = second.get();
    ASSERT_FALSE(b.ec);
    EXPECT_EQ(b.n, 5u);
    EXPECT_EQ(contents(buffer), "late\n");  // never consumed by the transport
}

// A write must get through while a read is pending, and that read must still complete afterwards.
TEST_F(AsyncSerialTest, WritesReachThePeerAndCompleteOnTheIoThread)
{
    ASSERT_FALSE(serial.open(peer.path(), {}));
    asio::streambuf buffer;
    pending read;
    line_end match;
    serial.async_read_until(buffer, match, read.handler());
    // Makes sure the read is under way before the write starts; otherwise the two might never
    // overlap.
    ASSERT_TRUE(match.wait_started());

    // The handler takes a lock that the caller holds while starting the
    // write: a completion inside async_write would deadlock.
    std::vector<uint8_t> data(100000);
    // 7 is odd, so any 256 bytes in a row take every value once (1, 8, 15, and at index 37, 260 -
    // 256 = 4). Control characters and line ends are among them, so a tty that still translated or
    // interpreted bytes would spoil the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    auto queue_lock = std::make_shared<std::mutex>();
    pending write;
    {
        std::lock_guard hold(*queue_lock);
        serial.async_write(data, [queue_lock, h = write.handler()](const std::error_code& ec, std::size_t n) {
            { std::lock_guard again(*queue_lock); }
            h(ec, n);
        });
    }
    std::vector<uint8_t> received;
    // The peer drains the bytes before the write is waited for. A tty buffers a limited amount, so
    // waiting for the write first could leave it stuck with nobody reading.
    ASSERT_FALSE(peer.read_exact(received, data.size()));
    const completion w = write.get();
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, data.size());
    EXPECT_NE(w.thread, std::this_thread::get_id());
    EXPECT_EQ(received, data);

    ASSERT_FALSE(peer.write("pong\n"));
    EXPECT_EQ(read.get().n, 5u);
}

// A hang-up must reach the reader as the transport's own disconnect code, which callers compare
// against to tell an unplug from other errors.
TEST_F(AsyncSerialTest, UnplugEndsThePendingReadWithTheDisconnectCode)
{
    ASSERT_FALSE(serial.open(peer.path(), {}));
    EXPECT_EQ(serial.disconnect_code(), asio::error::make_error_code(asio::error::eof));
    EXPECT_STREQ(serial.disconnect_code().category().name(), "asio.misc");
    EXPECT_EQ(serial.disconnect_code().value(), 2);

    asio::streambuf buffer;
    ASSERT_FALSE(peer.write("partial"));
    line_end match;
    pending read;
    serial.async_read_until(buffer, match, read.handler());
    // The first call sees the empty buffer and the second the bytes of "partial". Unplugging
    // earlier could lose them and fail the last check.
    ASSERT_TRUE(match.wait_calls(2));  // unread input is flushed by the hang-up
    peer.unplug();
    completion c = read.get();
    // The hang-up may first surface as EIO; a reader that tries again then
    // sees the end of the stream.
    for (int retries = 0; c.ec == system_error_of(EIO) && retries < 10; ++retries) {
        // A new `pending` for each try, since a promise is used up by one completion. The buffer
        // stays the same, so the partial bytes are carried along.
        pending again;
        serial.async_read_until(buffer, line_end{}, again.handler());
        c = again.get();
    }
    EXPECT_EQ(c.ec, serial.disconnect_code());
    // The count speaks of a match, not of bytes received: it is 0 although 7 bytes sit in the
    // buffer.
    EXPECT_EQ(c.n, 0u);
    EXPECT_EQ(contents(buffer), "partial");  // appended bytes stay
}

// Uses a transport of its own rather than the fixture's, so that it can be destroyed in the middle
// of the test.
TEST_F(AsyncSerialTest, DestructionWithAReadPendingDropsItsHandler)
{
    auto transport = std::make_unique<async_serial>();
    ASSERT_FALSE(transport->open(peer.path(), {}));
    asio::streambuf buffer;
    auto called = std::make_shared<std::atomic<int>>(0);
    line_end match;
    transport->async_read_until(buffer, match, [called](const std::error_code&, std::size_t) { ++*called; });
    ASSERT_TRUE(match.wait_started());
    // Counted while the I/O thread is known to run, so one thread fewer is expected once the
    // destructor has ended it.
    const std::size_t threads = thread_count();
    transport.reset();
    EXPECT_EQ(called->load(), 0);
    EXPECT_TRUE(thread_count_settles_at(threads - 1));
}

// A read dropped by close must not come back to life when the same object opens again and starts a
// new I/O thread.
TEST_F(AsyncSerialTest, CloseWithAReadPendingThenReopenNeverRunsTheStaleHandler)
{
    asio::streambuf stale_buffer;
    auto stale_calls = std::make_shared<std::atomic<int>>(0);
    line_end stale_match;
    ASSERT_FALSE(serial.open(peer.path(), {}));
    serial.async_read_until(stale_buffer, stale_match,
                            [stale_calls](const std::error_code&, std::size_t) { ++*stale_calls; });
    ASSERT_TRUE(stale_match.wait_started());
    EXPECT_FALSE(serial.close());

    // Two rounds, so that a reopen is also tried after a session that completed its read normally.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t threads = thread_count();
        ASSERT_FALSE(serial.open(peer.path(), {}));
        EXPECT_EQ(thread_count(), threads + 1);
        asio::streambuf buffer;
        pending read;
        serial.async_read_until(buffer, line_end{}, read.handler());
        ASSERT_FALSE(peer.write("fresh\n"));
        const completion c = read.get();
        EXPECT_FALSE(c.ec);
        EXPECT_EQ(c.n, 6u);
        EXPECT_FALSE(serial.close());
    }
    EXPECT_EQ(stale_calls->load(), 0);
    // The single call is the one on the empty buffer before close. A second one would mean that
    // "fresh\n" had been offered to the dropped read.
    EXPECT_EQ(stale_match.calls->load(), 1);
    EXPECT_EQ(stale_buffer.size(), 0u);
}

// An operation may be started before open; it is kept, and runs once there is a port.
TEST_F(AsyncSerialTest, OperationsStartedWhileClosedWaitForTheNextOpen)
{
    asio::streambuf buffer;
    pending read;
    serial.async_read_until(buffer, line_end{}, read.handler());
    ASSERT_FALSE(peer.write("queued\n"));
    // The line is already waiting in the pseudo-terminal, so only the closed port can be holding
    // the read back.
    EXPECT_EQ(read.future.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE(serial.open(peer.path(), {}));
    EXPECT_EQ(read.get().n, 7u);
}

}  // namespace

}  // namespace async_serial_test
