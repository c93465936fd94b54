// The FTDI USB 3 transport (async_d3xx) against the simulated D3XX library,
// on its own with a chip whose bytes the test scripts.

#include "async_d3xx.h"
#include "ftdi_test_support.h"
#include "sim_d3xx.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

namespace d3xx_test {

using namespace ftdi_test;
using Options = std::map<std::string, std::string>;

namespace {

// A joined thread may still be listed under /proc for a moment after its
// join returned; wait (bounded) until the listing shows no transport thread.
// A thread that runs stays listed, so this still fails when one was started.
bool d3xx_threads_gone() {
    // Bounded, so a transport thread that keeps running makes this return false instead of hanging
    // the test.
    const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    // The counts are added, so the loop ends only when neither the reader nor the writer thread is
    // listed.
    while (threads_named("vorn-d3xx-rd") + threads_named("vorn-d3xx-wr") != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The simulated library is declared before the transport and so outlives it; `chip` refers to a
// device that the library owns.
class D3xxTransport : public ::testing::Test {
protected:
    void TearDown() override {
        // Destroyed before the violations are read, so that wrong library calls made while closing
        // are reported too.
        transport.reset();
        for (const auto& v : usb.violations()) ADD_FAILURE() << v;
    }
    std::error_code open(const Options& options = {}) { return transport->open("T1", options); }

    simboard::SimD3xx usb;
    simboard::SimD3xxChip& chip = usb.add_device({.serial = "T1"});
    std::unique_ptr<async_d3xx> transport = std::make_unique<async_d3xx>();
};

}  // namespace

// Statuses 0 to 32 have a text of their own. Only 19 and 20 also map to generic conditions,
// time-out and cancellation, so that callers can test for them without knowing this category.
TEST(D3xxCategory, MessagesAndConditions) {
    auto code = [](int v) { return make_error_code(static_cast<ftd3xx_error>(v)); };
    EXPECT_STREQ(code(0).category().name(), "FTD3XX");
    // Every status the library reports, by value: an off-by-one in the table
    // would name every later status wrongly. The texts are spelled out here
    // on purpose: they are what callers see, not a copy to share.
    const char* const texts[] = {
        "Status OK",
        "The device handle is invalid",
        "Device not found",
        "Device is not open",
        "IO error",
        "Insufficient resources",
        "A parameter was invalid",
        "The requested baud rate is invalid",
        "Device not opened for erase",
        "Device not opened for write",
        "Failed to write to device",
        "Failed to read the device EEPROM",
        "Failed to write the device EEPROM",
        "Failed to erase the device EEPROM",
        "An EEPROM is not fitted to the device",
        "Device EEPROM is blank",
        "Invalid arguments",
        "Functionality not supported",
        "No more items",
        "Timed out",
        "Operation aborted",
        "Reserved pipe",
        "Invalid control request direction",
        "Invalid control request type",
        "IO pending",
        "IO incomplete",
        "End of file",
        "Busy",
        "No system resources",
        "Device not ready",
        "Device not connected",
        "Incorrect device path",
        "An other error has occurred",
    };
    // A text dropped from or added to the table fails to compile, instead of leaving the loop
    // below to read past its end or skip a status.
    static_assert(std::size(texts) == 33);
    for (int v = 0; v < 33; ++v) EXPECT_EQ(code(v).message(), texts[v]) << "status " << v;
    // 33 is the first value past the table, and the negative ones check the lower end, where a
    // lookup testing only the upper bound would read before the table.
    for (int v : {33, 34, 255, -1, -30}) EXPECT_EQ(code(v).message(), "Unknown error") << "status " << v;
    EXPECT_EQ(code(FT_TIMEOUT).value(), 19);
    EXPECT_EQ(code(FT_OPERATION_ABORTED).value(), 20);
    EXPECT_EQ(code(FT_DEVICE_NOT_CONNECTED).value(), 30);
    EXPECT_EQ(code(FT_OTHER_ERROR).value(), 32);
    // Comparing with std::errc goes through the category's default condition, which the two lines
    // after these check directly.
    EXPECT_EQ(code(19), std::errc::stream_timeout);
    EXPECT_EQ(code(20), std::errc::operation_canceled);
    EXPECT_EQ(code(19).default_error_condition(), std::error_condition(ETIME, std::generic_category()));
    EXPECT_EQ(code(20).default_error_condition(), std::error_condition(ECANCELED, std::generic_category()));
    // Other values keep their own number and category as condition, so none of them compares equal
    // to a generic error by accident.
    for (int v : {0, 1, 2, 4, 18, 21, 30, 32, 33, -1})
        EXPECT_EQ(code(v).default_error_condition(), std::error_condition(v, code(v).category())) << "status " << v;
    // The code is available from a transport that was never opened.
    EXPECT_EQ(async_d3xx().disconnect_code(), code(30));
}

TEST_F(D3xxTransport, OptionsAndConfiguration) {
    struct Row {
        Options options;
        uint8_t channel, out_pipe, in_pipe;
        uint32_t write_timeout;
    };
    // The pipes are 0x02 and 0x82 plus the channel, kept to 8 bits: channel 126 gives 0x80 and,
    // from 0x100, 0x00. Numbers wrap the same way: channel "257" becomes 1, write_timeout "-1"
    // becomes 0xFFFFFFFF and "4294967297", which is 2^32 + 1, becomes 1. Parsing stops at the
    // first odd character, so " +2x" is 2, and a write_timeout of "0" or "abc" falls back to 10.
    const Row rows[] = {
        {{}, 0, 0x02, 0x82, 10},
        {{{"channel", "1"}}, 1, 0x03, 0x83, 10},
        {{{"channel", "abc"}, {"write_timeout", "abc"}}, 0, 0x02, 0x82, 10},
        {{{"channel", "0"}, {"write_timeout", "0"}, {"read_timeout", "0"}}, 0, 0x02, 0x82, 10},
        {{{"channel", " +2x"}, {"write_timeout", "250"}, {"baudrate", "9600"}}, 2, 0x04, 0x84, 250},
        {{{"channel", "257"}, {"write_timeout", "-1"}}, 1, 0x03, 0x83, 0xFFFFFFFFu},
        {{{"channel", "126"}, {"write_timeout", "4294967297"}}, 126, 0x80, 0x00, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "channel " << int(row.channel));
        // A new library for each row, so that the counts and recorded calls below belong to this
        // row's open alone.
        simboard::SimD3xx lib;
        auto& c = lib.add_device({.serial = "T1"});
        auto t = std::make_unique<async_d3xx>();
        ASSERT_FALSE(t->open("T1", row.options));

        auto params = lib.transfer_params();
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(params[0].fifo, row.channel);
        // All 40 bytes are compared, so a byte set beyond these three fails the row too.
        std::vector<uint8_t> config(40, 0);
        config[0] = 40;
        config[5] = 1;
        config[21] = 1;
        EXPECT_EQ(params[0].bytes, config);
        EXPECT_EQ(lib.create_serials(), std::vector<std::string>{"T1"});
        EXPECT_EQ(c.read_pipe_ex_calls(), 1u);
        // The in pipe gets the longest time-out in every row, even with read_timeout "0": that
        // option does not reach the pipe.
        EXPECT_EQ(c.pipe_timeouts(), (std::map<uint8_t, uint32_t>{{row.out_pipe, row.write_timeout},
                                                                   {row.in_pipe, 0xFFFFFFFFu}}));

        // A read and a write show the pipes and the queried channel.
        Completions reads, writes;
        asio::streambuf buffer;
        c.inject(row.channel, bytes("ok\n"));
        t->async_read_until(buffer, until('\n'), reads.handler());
        std::vector<uint8_t> data = bytes("out");
        t->async_write(data, writes.handler());
        ASSERT_TRUE(reads.wait(1));
        ASSERT_TRUE(writes.wait(1));
        EXPECT_FALSE(reads.at(0).first);
        EXPECT_EQ(reads.at(0).second, 3u);
        // Success is compared as a code of the FTD3XX category with value 0, which is stricter
        // than testing for no error.
        EXPECT_EQ(writes.at(0), std::make_pair(make_error_code(static_cast<ftd3xx_error>(0)), std::size_t(3)));
        EXPECT_EQ(c.read_pipes(), std::set<uint8_t>{row.in_pipe});
        EXPECT_EQ(c.write_pipes(), std::set<uint8_t>{row.out_pipe});
        EXPECT_EQ(c.queried_channels(), std::set<uint8_t>{row.channel});
        EXPECT_EQ(c.written(), data);
        // Ends the transport before its closes are counted and before the library's violations are
        // read.
        t.reset();
        EXPECT_EQ(c.closes(), 1u);
        for (const auto& v : lib.violations()) ADD_FAILURE() << v;
    }
}

// Fails the open at each of its steps in turn. `creates` is 0 for the steps up to creating the
// handle and 1 for the later ones, where a handle exists and has to be closed again.
TEST_F(D3xxTransport, FailedOpenStepsStartNoThread) {
    struct Row {
        const char* step;
        std::function<void()> inject;
        int code;
        std::size_t creates;  // handles created (and so closed later)
    };
    const Row rows[] = {
        {"transfer params", [&] { usb.fail_set_transfer_params(FT_OTHER_ERROR); }, 32, 0},
        {"create", [&] { usb.fail_create(FT_DEVICE_NOT_FOUND); }, 2, 0},
        {"out pipe time-out", [&] { chip.inject_status("set_pipe_timeout_out", FT_INVALID_HANDLE); }, 1, 1},
        {"in pipe time-out", [&] { chip.inject_status("set_pipe_timeout_in", FT_IO_ERROR); }, 4, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        // The chip belongs to the fixture and counts on from row to row, so each row compares
        // differences.
        const std::size_t opens_before = chip.opens(), closes_before = chip.closes();
        // Each injected failure has to be used up by the open it hits: the third row gets through
        // create although the second made it fail.
        row.inject();
        auto t = std::make_unique<async_d3xx>();
        auto ec = t->open("T1", {});
        EXPECT_EQ(ec.value(), row.code);
        EXPECT_STREQ(ec.category().name(), "FTD3XX");
        EXPECT_TRUE(d3xx_threads_gone());
        EXPECT_EQ(chip.opens() - opens_before, row.creates);
        t.reset();  // releases a handle that was created
        EXPECT_EQ(chip.closes() - closes_before, row.creates);
        EXPECT_FALSE(chip.is_open());
    }
    // An unknown serial number gives the library's status.
    auto t = std::make_unique<async_d3xx>();
    EXPECT_EQ(t->open("no such board", {}).value(), 2);
}

// A match already in the buffer is answered from there. Both lines are 3 bytes long, and the
// device must not be asked at all, neither for data nor for its queue length.
TEST_F(D3xxTransport, LeftoverBytesCompleteWithoutDeviceCall) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    std::ostream(&buffer) << "ab\ncd\n";
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).second, 3u);
    // Even an immediate match is reported from another thread, so a caller may hold a lock while
    // it starts the read.
    EXPECT_NE(reads.thread_at(0), std::this_thread::get_id());
    buffer.consume(3);
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(2));
    EXPECT_EQ(reads.at(1).second, 3u);
    EXPECT_EQ(chip.read_calls(), 0u);
    EXPECT_EQ(chip.queue_queries(), 0u);
}

// Reads are chained from inside the handler. The injected pieces split "three" after "th", so the
// third frame has to be joined from two arrivals.
TEST_F(D3xxTransport, HandlerStartsTheNextRead) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    std::vector<std::string> frames;
    std::mutex m;
    std::condition_variable cv;
    // A named std::function, so that the lambda can pass itself on as the next handler. It
    // captures by reference, which is why the transport must be closed before this frame ends.
    std::function<void(const std::error_code&, std::size_t)> on_read = [&](const std::error_code& ec,
                                                                            std::size_t n) {
        // A failed ASSERT here leaves only the handler; no further read is started then, and the
        // test fails at the bounded wait below.
        ASSERT_FALSE(ec);
        // The frame is copied out before consume, which gives its bytes up. An asio streambuf's
        // data is one contiguous block, so a pointer and a length are enough.
        std::string frame(static_cast<const char*>(buffer.data().data()), n);
        buffer.consume(n);
        bool more;
        {
            std::lock_guard<std::mutex> lock(m);
            frames.push_back(frame);
            // False from the fourth frame on, so no read is left pending when the test has what it
            // needs.
            more = frames.size() < 4;
            cv.notify_all();
        }
        // As the packet layer does: the next request from inside the handler.
        if (more) transport->async_read_until(buffer, until('\n'), on_read);
    };
    transport->async_read_until(buffer, until('\n'), on_read);
    chip.inject(0, bytes("one\ntwo\nth"));
    chip.inject(0, bytes("ree\nfour\n"));
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, qel_test::answerTimeout, [&] { return frames.size() == 4; }));
    EXPECT_EQ(frames, (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n"}));
    lock.unlock();
    transport->close();  // the handler refers to this frame's locals
}

// The message spans three full read chunks and 123 bytes more, so it cannot arrive in a single
// library read.
TEST_F(D3xxTransport, LargeIntakeInChunksKeepsEveryByte) {
    ASSERT_FALSE(open());
    std::vector<uint8_t> big(3 * async_d3xx::read_chunk_size + 123);
    // Only letters, so the line feed put at the very end is the one possible match. The run of 26
    // also makes a lost or swapped piece visible.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('a' + i % 26);
    big.back() = '\n';
    // In odd pieces, so reads straddle them.
    for (std::size_t at = 0; at < big.size(); at += 700001)
        chip.inject(0, std::vector<uint8_t>(big.begin() + at, big.begin() + std::min(big.size(), at + 700001)));
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    EXPECT_FALSE(reads.at(0).first);
    ASSERT_EQ(reads.at(0).second, big.size());
    EXPECT_EQ(contents(buffer), std::string(big.begin(), big.end()));
}

// The read_timeout option limits one wait of the polling loop, not the request: the read stays
// pending until its data come.
TEST_F(D3xxTransport, PollingGoesOnPastTheReadTimeout) {
    ASSERT_FALSE(open({{"read_timeout", "5"}}));
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // Many read time-outs pass without completing the read.
    ASSERT_TRUE(usb.wait_until([&] { return chip.queue_queries() > 60; }));
    EXPECT_EQ(reads.size(), 0u);
    chip.inject(0, bytes("late\n"));
    ASSERT_TRUE(reads.wait(1));
    EXPECT_FALSE(reads.at(0).first);
    EXPECT_EQ(reads.at(0).second, 5u);
}

TEST_F(D3xxTransport, UnplugCompletesTheReadWithTheDisconnectCode) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    Completions reads;
    chip.inject(0, bytes("partial"));
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // The chip's queue is empty once the reader has taken "partial". Unplugging before that could
    // leave the bytes behind in the chip.
    ASSERT_TRUE(usb.wait_until([&] { return chip.queued(0) == 0; }));
    chip.unplug();
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).first, transport->disconnect_code());
    EXPECT_EQ(reads.at(0).second, 0u);
    EXPECT_EQ(contents(buffer), "partial");  // committed bytes stay
    // One abort, of the in pipe: the failed read has to be cleared in the library before anything
    // else uses that pipe.
    EXPECT_EQ(chip.aborted_pipes(), std::vector<uint8_t>{0x82});
    // Later requests fail at once too.
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // The second request gets an answer of its own, so a caller that keeps reading after an unplug
    // sees the error again and does not wait for ever.
    ASSERT_TRUE(reads.wait(2));
    EXPECT_EQ(reads.at(1).first.value(), 30);
    Completions writes;
    std::vector<uint8_t> data = bytes("x");
    transport->async_write(data, writes.handler());
    ASSERT_TRUE(writes.wait(1));
    EXPECT_EQ(writes.at(0).first.value(), 30);
}

// An error other than the disconnect ends one request only. The four bytes stay queued in the chip
// across the failed read, and the next request receives them whole.
TEST_F(D3xxTransport, OtherReadErrorsAbortTheInPipeAndReadingGoesOn) {
    ASSERT_FALSE(open());
    chip.inject_status("read_pipe", FT_IO_ERROR);
    chip.inject(0, bytes("abc\n"));
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).first.value(), 4);
    // The abort is expected after this error as well, not just after an unplug.
    EXPECT_EQ(chip.aborted_pipes(), std::vector<uint8_t>{0x82});
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(2));
    EXPECT_FALSE(reads.at(1).first);
    EXPECT_EQ(contents(buffer), "abc\n");
}

// The stalled chip takes 5 of the 10 bytes, and the count handed to the handler says so. The
// remaining "56789" is not sent again, so the chip ends up with "01234second".
TEST_F(D3xxTransport, StalledWriteTimesOutAndLaterWritesPass) {
    ASSERT_FALSE(open({{"write_timeout", "20"}}));
    chip.set_write_stall(true, 5);
    Completions writes;
    std::vector<uint8_t> first = bytes("0123456789"), second = bytes("second");
    transport->async_write(first, writes.handler());
    ASSERT_TRUE(writes.wait(1));
    EXPECT_EQ(writes.at(0).first.value(), 19);
    EXPECT_EQ(writes.at(0).first, std::errc::stream_timeout);
    EXPECT_EQ(writes.at(0).second, 5u);
    // A write that timed out has its out pipe aborted, so that the next write does not run into
    // the old one.
    EXPECT_EQ(chip.aborted_pipes(), std::vector<uint8_t>{0x02});
    chip.set_write_stall(false);
    transport->async_write(second, writes.handler());
    ASSERT_TRUE(writes.wait(2));
    EXPECT_FALSE(writes.at(1).first);
    EXPECT_EQ(writes.at(1).second, second.size());
    EXPECT_EQ(chip.written(), bytes("01234second"));
}

// Each write is started by the handler of the one before it, and the bytes must reach the chip in
// that order without gaps.
TEST_F(D3xxTransport, WritesChainedFromTheirHandlers) {
    ASSERT_FALSE(open());
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(bytes("frame" + std::to_string(i) + ";"));
    std::atomic<int> next{0};
    Completions done;
    std::function<void(const std::error_code&, std::size_t)> on_write = [&](const std::error_code& ec,
                                                                             std::size_t n) {
        done.add(ec, n);
        // The count after this completion is also the index of the next frame. The fiftieth
        // completion gives 50, which is past the last frame, so the chain ends.
        int i = ++next;
        if (i < 50) transport->async_write(frames[i], on_write);
    };
    transport->async_write(frames[0], on_write);
    ASSERT_TRUE(done.wait(50));
    std::vector<uint8_t> expected;
    for (auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(chip.written(), expected);
    transport->close();  // the last handler may still be running on this frame's locals
}

// The read time-out is a minute, so a close that waited for it to run out would hold the test up
// visibly.
TEST_F(D3xxTransport, CloseWithReadPendingDropsTheHandler) {
    ASSERT_FALSE(open({{"read_timeout", "60000"}}));
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // Several queue queries show that the reader is in its polling loop, so close meets a read in
    // progress and not one still waiting to start.
    ASSERT_TRUE(usb.wait_until([&] { return chip.queue_queries() > 2; }));
    EXPECT_FALSE(transport->close());
    // Nothing is reported for the dropped read, neither an error nor a cancellation.
    EXPECT_EQ(reads.size(), 0u);
    EXPECT_EQ(chip.closes(), 1u);
    // A second close, and the destructor, touch no handle.
    EXPECT_FALSE(transport->close());
    transport.reset();
    EXPECT_EQ(chip.closes(), 1u);
}

// Checks that a waiting read blocks inside the library instead of polling, and that close wakes it
// there.
TEST_F(D3xxTransport, ReadWaitsInTheLibraryAndCloseAbortsTheWait) {
    ASSERT_FALSE(open());
    // From here on a wait for data ends only through data, an abort or an
    // unplug: a close that relied on the wait running out would hang (until
    // the test's own time-out).
    chip.hold_read_timeouts(true);
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // Holds only while the reader is blocked in a library read, so the data injected next have to
    // end that wait.
    ASSERT_TRUE(usb.wait_until([&] { return chip.waiting_reads() == 1; }));
    // Arriving data end the wait at once.
    chip.inject(0, bytes("answer\n"));
    ASSERT_TRUE(reads.wait(1));
    EXPECT_FALSE(reads.at(0).first);
    EXPECT_EQ(reads.at(0).second, 7u);
    buffer.consume(7);

    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(usb.wait_until([&] { return chip.waiting_reads() == 1; }));
    EXPECT_FALSE(transport->close());
    // Exactly one wait was cut short, the second read's; the first ended through its data.
    EXPECT_EQ(chip.aborted_reads(), 1u);
    EXPECT_EQ(chip.waiting_reads(), 0u);
    // Still the one completion from "answer\n": the aborted read's handler is dropped and not
    // called with the abort status.
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_TRUE(d3xx_threads_gone());
}

TEST_F(D3xxTransport, CloseWithWriteBlockedByLongTimeout) {
    // 600000 ms are ten minutes, so a close that waited for the blocked write would not return
    // within a sensible test run.
    ASSERT_FALSE(open({{"write_timeout", "600000"}}));
    chip.set_write_stall(true);
    Completions writes;
    std::vector<uint8_t> data = bytes("stuck");
    transport->async_write(data, writes.handler());
    // The writer has entered the library call, so close has to break into a write that is already
    // blocked.
    ASSERT_TRUE(usb.wait_until([&] { return chip.write_calls() == 1; }));
    EXPECT_FALSE(transport->close());  // returns without waiting for the write time-out
    EXPECT_EQ(writes.size(), 0u);
}

TEST_F(D3xxTransport, CloseWhileReadingDataStream) {
    // The reader is busy in pipe calls, not polling, when close comes.
    chip.set_stream_source(0, bytes("0123456789abcdef"), 1 << 16);
    ASSERT_FALSE(open());
    // The streamed pattern holds no line feed, so the read can never match. The buffer's limit of
    // 8 MiB is what may end it, and that is the one completion allowed below.
    asio::streambuf buffer(8u << 20);
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // More than three pipe reads show that the stream is flowing when close is called.
    ASSERT_TRUE(usb.wait_until([&] { return chip.read_calls() > 3; }));
    EXPECT_FALSE(transport->close());
    EXPECT_LE(reads.size(), 1u);  // at most the buffer-full report, never after close
}

// A transport that was never opened makes no device call, neither on close nor on destruction. An
// open one refuses a second open but can be opened again after a close.
TEST_F(D3xxTransport, NeverOpenedAndReopened) {
    {
        async_d3xx never;
        EXPECT_FALSE(never.close());
        EXPECT_FALSE(never.close());
    }
    EXPECT_EQ(chip.device_calls(), 0u);

    ASSERT_FALSE(open());
    EXPECT_EQ(open(), std::errc::already_connected);
    EXPECT_FALSE(transport->close());
    ASSERT_FALSE(open());  // closed transports open again
    chip.inject(0, bytes("again\n"));
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).second, 6u);
    transport.reset();
    // Two, for the first open and the reopen: the refused open in between never got as far as
    // creating a handle.
    EXPECT_EQ(chip.opens(), 2u);
    EXPECT_EQ(chip.closes(), 2u);
}

// An exception that left the reader thread's function would end the whole process, so the
// transport has to catch what a handler throws and keep reading.
TEST_F(D3xxTransport, ThrowingHandlerDoesNotEndTheReader) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    chip.inject(0, bytes("a\nb\n"));
    // Atomic, because the handler sets it on the reader thread while the test polls it from its
    // own.
    std::atomic<bool> thrown{false};
    transport->async_read_until(buffer, until('\n'), [&](const std::error_code&, std::size_t) {
        thrown = true;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(usb.wait_until([&] { return thrown.load(); }));
    ASSERT_EQ(buffer.size(), 4u);
    // The throwing handler consumed nothing, so "a\n" is removed here. The next read then has to
    // find "b\n" among the leftover bytes, which takes a reader that is still running.
    buffer.consume(2);
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).second, 2u);
}

}  // namespace d3xx_test
