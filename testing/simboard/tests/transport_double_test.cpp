// The in-process transport double: the read-until contract, completion on its
// own thread, scripted errors and the write side.

#include "transport_double.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace transport_double_test {

using simboard::TransportDouble;
using namespace std::chrono_literals;

namespace {

// The tests queue input, errors or a disconnect on a TransportDouble, start asynchronous
// operations and wait for their handlers. start_read() turns a read into a future of read_result,
// which carries the error, the byte count and the thread that ran the handler. newline_match
// decides where a read ends and logs where each search began, so the tests can tell a resumed
// search from a repeated one. The fixture opens the transport before each test; bytes stay in the
// caller's buffer until the test consumes them.
struct read_result {
    std::error_code ec;
    std::size_t n = 0;
    std::thread::id thread;
};

// Ends a match at the first '\n' and records where each search started.
struct newline_match {
    // Shared, because the matcher is passed by value: every copy logs into the vector the test
    // holds.
    std::shared_ptr<std::vector<std::size_t>> starts = std::make_shared<std::vector<std::size_t>>();
    // Set by start_read(); while null, nothing is logged.
    const asio::streambuf* buffer = nullptr;

    std::pair<asyncio_interface::iterator, bool> operator()(asyncio_interface::iterator b,
                                                           asyncio_interface::iterator e) const
    {
        if (buffer)
            starts->push_back(static_cast<std::size_t>(b - asyncio_interface::iterator::begin(buffer->data())));
        auto it = std::find(b, e, '\n');
        // Returning the end makes the next search resume there, so bytes already looked at are not
        // scanned again.
        if (it == e)
            return {e, false};
        // One past the newline, so the byte count includes it: "abc\n" gives 4.
        return {it + 1, true};
    }
};

// The caller must keep buf alive until the future is ready, since both the read and the matcher
// refer to it.
std::future<read_result> start_read(TransportDouble& t, asio::streambuf& buf, newline_match m)
{
    // Shared with the handler, which runs after this function has returned.
    auto p = std::make_shared<std::promise<read_result>>();
    auto f = p->get_future();
    m.buffer = &buf;
    t.async_read_until(buf, m, [p](const std::error_code& ec, std::size_t n) {
        p->set_value({ec, n, std::this_thread::get_id()});
    });
    return f;
}

// Copies the readable bytes without consuming them.
std::string contents(const asio::streambuf& b)
{
    auto d = b.data();
    return std::string(asyncio_interface::iterator::begin(d), asyncio_interface::iterator::end(d));
}

class TransportDoubleTest : public ::testing::Test {
protected:
    // An error code converts to false on success, so ASSERT_FALSE means the open worked.
    void SetUp() override { ASSERT_FALSE(t.open("double", {})); }
    TransportDouble t;
};

TEST_F(TransportDoubleTest, ReadUntilSearchesFromItsPositionAndCountsFromTheBeginning)
{
    asio::streambuf buf;
    newline_match m;
    t.inject("ab");
    t.inject("c\nde\nf");
    auto r = start_read(t, buf, m).get();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 4u);
    EXPECT_NE(r.thread, std::this_thread::get_id());
    // The searches see "" from 0, "ab" from 0 (the first one ended at offset 0), then "abc\nde\nf"
    // from 2.
    EXPECT_EQ(*m.starts, (std::vector<std::size_t>{0, 0, 2}));  // the empty buffer is searched too
    EXPECT_EQ(contents(buf), "abc\nde\nf");  // the transport never consumes

    buf.consume(r.n);
    m.starts->clear();
    const auto reads_before = t.pending_rx_events();
    r = start_read(t, buf, m).get();  // complete from leftover bytes alone
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(*m.starts, (std::vector<std::size_t>{0}));
    // An unchanged count shows that the second read took nothing from the device.
    EXPECT_EQ(t.pending_rx_events(), reads_before);
    EXPECT_EQ(t.max_outstanding_reads(), 1u);
}

TEST_F(TransportDoubleTest, CompletionNeverRunsInsideTheStartingCall)
{
    // A handler that takes a lock the caller holds while starting the
    // operation deadlocks an inline completion.
    auto queue_lock = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto f = done->get_future();
    std::vector<uint8_t> data{1, 2, 3};
    {
        std::lock_guard hold(*queue_lock);
        // The handler owns the lock and the promise jointly with the test, so both outlive a test
        // that gives up at the time-out below.
        t.async_write(data, [queue_lock, done](const std::error_code& ec, std::size_t n) {
            { std::lock_guard again(*queue_lock); }
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, 3u);
            done->set_value(std::this_thread::get_id());
        });
    }
    // A bounded wait, so that a lost completion fails the test and does not hang it.
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    EXPECT_EQ(t.writes(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
}

TEST_F(TransportDoubleTest, ReadErrorsKeepAppendedBytes)
{
    asio::streambuf buf;
    const std::error_code eio(EIO, asio::error::get_system_category());
    t.inject("partial");
    t.inject_read_error(eio);
    t.inject("line\n");
    auto r = start_read(t, buf, {}).get();
    EXPECT_EQ(r.ec, eio);
    // The count is 0 on an error even though seven bytes reached the buffer.
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(contents(buf), "partial");
    r = start_read(t, buf, {}).get();  // the error was one-shot
    EXPECT_FALSE(r.ec);
    // "partial" kept from the failed read plus "line\n": 7 + 5 bytes.
    EXPECT_EQ(r.n, 12u);

    buf.consume(r.n);
    t.set_persistent_read_error(eio);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(start_read(t, buf, {}).get().ec, eio);
    // An empty error code ends the persistent error.
    t.set_persistent_read_error({});
    t.inject("x\n");
    EXPECT_EQ(start_read(t, buf, {}).get().n, 2u);
}

TEST_F(TransportDoubleTest, DisconnectIsFinalUntilReopen)
{
    asio::streambuf buf;
    t.inject_disconnect();
    t.inject("late\n");
    EXPECT_EQ(start_read(t, buf, {}).get().ec, asio::error::make_error_code(asio::error::eof));
    EXPECT_EQ(t.disconnect_code(), asio::error::make_error_code(asio::error::eof));
    // Fails again although "late\n" is queued; only the close and open below let a read reach
    // those five bytes.
    EXPECT_EQ(start_read(t, buf, {}).get().ec, t.disconnect_code());
    EXPECT_TRUE(t.unplugged());
    EXPECT_FALSE(t.close());
    EXPECT_FALSE(t.open("double", {}));
    EXPECT_EQ(start_read(t, buf, {}).get().n, 5u);
}

TEST_F(TransportDoubleTest, FullBufferCompletesWithNotFound)
{
    // Limited to four bytes, so the buffer fills with "abcd" before a newline can arrive.
    asio::streambuf buf(4);
    t.inject("abcdef\n");
    auto r = start_read(t, buf, {}).get();
    EXPECT_EQ(r.ec, asio::error::make_error_code(asio::error::not_found));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(contents(buf), "abcd");
    buf.consume(4);
    EXPECT_EQ(start_read(t, buf, {}).get().n, 3u);  // the rest stayed in the device
}

TEST_F(TransportDoubleTest, WriteSideFailsDelaysAndAnswers)
{
    asio::streambuf buf;
    const std::error_code eio(EIO, asio::error::get_system_category());
    t.set_write_hook([this](const std::vector<uint8_t>& w) {
        t.inject(std::string(w.begin(), w.end()) + "\n");  // echo as a line
    });
    // Applies to one write: a fails and is neither recorded nor echoed by the hook, while b goes
    // through.
    t.fail_next_write(eio);
    t.set_write_delay(2ms);
    std::vector<uint8_t> a{'a'}, b{'b'};
    auto first = std::make_shared<std::promise<std::error_code>>();
    auto second = std::make_shared<std::promise<std::error_code>>();
    t.async_write(a, [first](const std::error_code& ec, std::size_t) { first->set_value(ec); });
    t.async_write(b, [second](const std::error_code& ec, std::size_t) { second->set_value(ec); });
    EXPECT_EQ(first->get_future().get(), eio);
    EXPECT_FALSE(second->get_future().get());
    EXPECT_EQ(t.writes(), (std::vector<std::vector<uint8_t>>{{'b'}}));
    EXPECT_EQ(t.writes_failed(), 1u);
    auto r = start_read(t, buf, {}).get();
    EXPECT_EQ(r.n, 2u);
    EXPECT_EQ(contents(buf), "b\n");
    t.set_write_hook(nullptr);
}

TEST_F(TransportDoubleTest, CloseDropsPendingHandlersUncalled)
{
    asio::streambuf buf;
    std::atomic<int> called{0};
    // Long enough that the write is certainly still pending when close() is called.
    t.set_write_delay(std::chrono::seconds(100));
    std::vector<uint8_t> data{1};
    t.async_write(data, [&](const std::error_code&, std::size_t) { ++called; });
    t.async_read_until(buf, newline_match{}, [&](const std::error_code&, std::size_t) { ++called; });
    ASSERT_TRUE(t.wait_rx_drained());
    EXPECT_TRUE(t.read_pending());
    EXPECT_FALSE(t.close());
    EXPECT_FALSE(t.is_open());
    EXPECT_FALSE(t.read_pending());
    t.set_write_delay(0us);
    ASSERT_FALSE(t.open("double", {}));
    t.inject("x\n");
    // A new read completing normally shows that the dropped one no longer claims input; the zero
    // count below shows its handler was not run late.
    EXPECT_EQ(start_read(t, buf, {}).get().n, 2u);
    EXPECT_EQ(called.load(), 0);
    // The open in SetUp() and the reopen above.
    EXPECT_EQ(t.open_calls(), 2u);
    EXPECT_EQ(t.close_calls(), 1u);
}

}  // namespace

}  // namespace transport_double_test
