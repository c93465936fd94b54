// The FTDI USB 2 transport (async_libftdi) over the fake libftdi1, on its own
// with a chip whose bytes the test scripts; and over the real libftdi1 on a
// machine without such a board.

#include "async_libftdi.h"
#include "fake_libftdi.h"
#include "ftdi_test_support.h"
#include "libftdi_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace libftdi_test {

using namespace ftdi_test;
using simboard::FakeLibftdi;

namespace {

// Takes a raw number so that expectations compare value and category together; a code of another
// category with the same number would not be equal.
std::error_code libftdi_code(int v) { return make_error_code(static_cast<LibFTDI_error>(v)); }

// The names carry no instance, so this count covers the whole process. A test that expects 2 or 0
// relies on no other open async_libftdi at that moment.
int transport_threads() { return threads_named("vorn-ftdi-rd") + threads_named("vorn-ftdi-wr"); }

// A joined thread may still be listed under /proc for a moment after its
// join returned; wait (bounded) until the listing catches up.
bool transport_threads_gone() {
    // The deadline is checked only after a count that was still above zero, so threads that are
    // already gone give true at once, without a sleep.
    const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    while (transport_threads() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LibftdiTransport : public ::testing::Test {
protected:
    void TearDown() override {
        // The counts below are only meaningful once the transport has given back its context and
        // transfers. Tests that have already reset it pass through here unharmed, since resetting
        // an empty unique_ptr does nothing.
        transport.reset();
        EXPECT_EQ(ftdi.live_contexts(), 0u);
        EXPECT_EQ(ftdi.live_transfers(), 0u);
        // Misuse that the fake notes while a test runs becomes a failure here, so the single tests
        // need no check of their own for it.
        for (const auto& v : ftdi.violations()) ADD_FAILURE() << v;
    }
    // The channel option does not change the interface that is selected: the expected calls show
    // set_interface(1) with it here and with the empty option list in FailedOpensStartNoThread.
    std::error_code open() { return transport->open("F1", {{"channel", "3"}}); }

    // Must be declared before the transport: the async_libftdi constructor already asks for a
    // context, so the fake has to be in place by then, and members are destroyed in reverse order.
    FakeLibftdi ftdi;
    simboard::FakeFtdiChip& chip = ftdi.add_device({.serial = "F1"});
    std::unique_ptr<async_libftdi> transport = std::make_unique<async_libftdi>();
};

}  // namespace

TEST(LibftdiCategory, Messages) {
    EXPECT_STREQ(libftdi_code(0).category().name(), "LibFTDI");
    EXPECT_EQ(libftdi_code(0).message(), "Status OK");
    // The text alone does not tell success: -4 shares it with 0, yet a code with that value still
    // converts to true.
    EXPECT_EQ(libftdi_code(-4).message(), "Status OK");
    EXPECT_EQ(libftdi_code(1).message(), "Unknown error");
    EXPECT_EQ(libftdi_code(12).message(), "Unknown error");
    // The condition keeps number and category instead of being mapped to a generic errno
    // condition, so 13 here never compares equal to the std::errc of the same number.
    EXPECT_EQ(libftdi_code(13).default_error_condition(), std::error_condition(13, libftdi_code(13).category()));
}

TEST(LibftdiConstruction, NoContext) {
    FakeLibftdi ftdi;
    ftdi.fail_new(true);
    try {
        // The exception leaves the constructor, so no destructor runs for t; the context count
        // after the catch shows that nothing was left behind.
        async_libftdi t;
        ADD_FAILURE() << "no exception";
    } catch (const async_libftdi::libftdi_exception& e) {
        EXPECT_STREQ(e.what(), "ftdi_new() failed");
    }
    EXPECT_EQ(ftdi.live_contexts(), 0u);
}

TEST_F(LibftdiTransport, OpenConfiguresTheChipInOrder) {
    // The disconnect code can be asked for before any open; it is a fixed value and not the record
    // of an event.
    EXPECT_EQ(transport->disconnect_code(), libftdi_code(12));
    auto ec = open();
    EXPECT_FALSE(ec);
    // EXPECT_FALSE looks at the value only. A default-constructed std::error_code would pass it
    // too but belongs to the system category, so the category is checked on its own.
    EXPECT_EQ(ec.category(), libftdi_category());
    // Comparing the whole list fixes the order and also rules out extra calls: the mode is set to
    // 0x00 first, then the buffers are flushed, and only then is 0x40 set.
    EXPECT_EQ(ftdi.calls(), (std::vector<std::string>{"open_desc(0403,6c68,null,F1)", "set_interface(1)",
                                                       "set_latency_timer(2)", "set_bitmode(0,0x00)", "tcioflush",
                                                       "set_bitmode(0,0x40)"}));
    EXPECT_EQ(transport_threads(), 2);
    EXPECT_EQ(open(), std::errc::already_connected);
    transport.reset();
    EXPECT_TRUE(transport_threads_gone());
    // The context is freed as the very last library call, after everything that still needs it.
    EXPECT_EQ(ftdi.calls().back(), "free");
}

TEST_F(LibftdiTransport, FailedOpensStartNoThread) {
    struct Row {
        const char* title;
        std::function<void()> inject;
        const char* serial;
        int code;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"unknown serial", [] {}, "nobody", 1, {"open_desc(0403,6c68,null,nobody)"}},
        {"open fails otherwise", [&] { ftdi.fail_open(-5); }, "F1", 13, {"open_desc(0403,6c68,null,F1)"}},
        {"interface fails", [&] { ftdi.fail_set_interface(-3); }, "F1", 13,
         {"open_desc(0403,6c68,null,F1)", "set_interface(1)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        // Cleared before the failure is injected and the row's open runs, so the list compared
        // below holds this row's calls alone. The third row also needs the open failure of the
        // second to be used up, as its own open has to succeed.
        ftdi.clear_calls();
        row.inject();
        auto t = std::make_unique<async_libftdi>();
        auto ec = t->open(row.serial, {});
        EXPECT_EQ(ec, libftdi_code(row.code));
        EXPECT_EQ(ftdi.calls(), row.calls);
        EXPECT_EQ(transport_threads(), 0);
        t.reset();
        // One context remains because the fixture's transport is alive but unopened; a count of 2
        // would mean that the failed transport kept its own.
        EXPECT_EQ(ftdi.live_contexts(), 1u);  // the fixture's transport
    }
}

TEST_F(LibftdiTransport, LeftoverMatchNeedsNoDeviceRead) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    // Both lines are in the buffer before the first read is asked for. Each is three bytes long
    // with its delimiter, hence the two results of 3.
    std::ostream(&buffer) << "ab\ncd\n";
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(1));
    // The transport leaves matched bytes in the buffer; without this consume the second read would
    // match "ab" again instead of "cd".
    buffer.consume(reads.at(0).second);
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(reads.wait(2));
    EXPECT_EQ(reads.at(0), std::make_pair(libftdi_code(0), std::size_t(3)));
    EXPECT_EQ(reads.at(1), std::make_pair(libftdi_code(0), std::size_t(3)));
    // Even a match that is there from the start is reported from another thread, so a caller is
    // not re-entered from inside async_read_until.
    EXPECT_NE(reads.thread_at(0), std::this_thread::get_id());
    EXPECT_EQ(ftdi.read_calls(), 0u);
}

TEST_F(LibftdiTransport, ReadsAcrossChunksAndRequestsAtMost4096) {
    ASSERT_FALSE(open());
    std::string big(50000, 'x');
    big.back() = '\n';
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // 50000 bytes in steps of 9999 make five full chunks and a last one of 5 bytes, which holds
    // the only newline. A full chunk needs at least three requests of 4096, so the match has to
    // survive both kinds of boundary.
    for (std::size_t at = 0; at < big.size(); at += 9999) chip.inject(bytes(big.substr(at, 9999)));
    ASSERT_TRUE(reads.wait(1));
    EXPECT_EQ(reads.at(0).second, big.size());
    EXPECT_EQ(contents(buffer), big);
    EXPECT_EQ(ftdi.largest_read_request(), 4096);
}

TEST_F(LibftdiTransport, ReadErrors) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    Completions reads;
    chip.inject(bytes("kept"));
    // A result of 0 means no data yet and must not end the read; only the -1 injected further down
    // does.
    ftdi.inject_read_result(0);
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // The error may be injected only after the four bytes have been taken from the chip, otherwise
    // it could overtake them and the check for "kept" would fail.
    ASSERT_TRUE(ftdi.wait_until([&] { return chip.queued() == 0; }));
    ftdi.inject_read_result(-1);
    ASSERT_TRUE(reads.wait(1));
    // The size is that of a match, not of the data received: it is 0 although four bytes arrived,
    // and those stay in the buffer for the next read.
    EXPECT_EQ(reads.at(0), std::make_pair(libftdi_code(13), std::size_t(0)));
    EXPECT_EQ(contents(buffer), "kept");
    // Reading goes on after an ordinary error; an unplug gives 12.
    transport->async_read_until(buffer, until('\n'), reads.handler());
    chip.unplug();
    ASSERT_TRUE(reads.wait(2));
    EXPECT_EQ(reads.at(1), std::make_pair(transport->disconnect_code(), std::size_t(0)));
}

TEST_F(LibftdiTransport, WritesCompleteOnTheTransferDoneThread) {
    ASSERT_FALSE(open());
    ftdi.set_write_delay(std::chrono::milliseconds(5));
    std::vector<uint8_t> data = bytes("payload");
    Completions writes;
    transport->async_write(data, writes.handler());
    ASSERT_TRUE(writes.wait(1));
    EXPECT_EQ(writes.at(0), std::make_pair(libftdi_code(0), data.size()));
    EXPECT_NE(writes.thread_at(0), std::this_thread::get_id());
    EXPECT_EQ(chip.written(), data);

    ftdi.fail_completion(-7);
    transport->async_write(data, writes.handler());
    ASSERT_TRUE(writes.wait(2));
    // A failed completion reports zero bytes, not the length that was asked for, and the raw -7 is
    // not passed on but turned into 13.
    EXPECT_EQ(writes.at(1), std::make_pair(libftdi_code(13), std::size_t(0)));
}

TEST_F(LibftdiTransport, FailedSubmissionReportsFromAnotherThread) {
    ASSERT_FALSE(open());
    // Just one submission fails, so the second write shows that the transport still works after
    // the first was refused.
    ftdi.fail_submits(1);
    std::vector<uint8_t> first = bytes("first"), second = bytes("second");
    Completions writes;
    transport->async_write(first, writes.handler());
    ASSERT_TRUE(writes.wait(1));
    EXPECT_EQ(writes.at(0), std::make_pair(libftdi_code(13), std::size_t(0)));
    EXPECT_NE(writes.thread_at(0), std::this_thread::get_id());
    transport->async_write(second, writes.handler());
    ASSERT_TRUE(writes.wait(2));
    EXPECT_EQ(writes.at(1), std::make_pair(libftdi_code(0), second.size()));
    EXPECT_EQ(chip.written(), second);
}

TEST_F(LibftdiTransport, DestroyWhileReadWaits) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    // More than two read calls show that the reader thread is polling for this request, so the
    // destructor meets a running loop and not a thread that is only starting.
    ASSERT_TRUE(ftdi.wait_until([&] { return ftdi.read_calls() > 2; }));
    transport.reset();
    EXPECT_EQ(reads.size(), 0u);
    EXPECT_TRUE(transport_threads_gone());
}

TEST_F(LibftdiTransport, CloseWhileReadingStopsThreadsFirst) {
    ASSERT_FALSE(open());
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    ASSERT_TRUE(ftdi.wait_until([&] { return ftdi.read_calls() > 2; }));
    EXPECT_FALSE(transport->close());
    EXPECT_TRUE(transport_threads_gone());
    EXPECT_EQ(reads.size(), 0u);
    // Closing gives up the USB device but not the context; that is freed when the transport is
    // destroyed, as "free" at the end of the open test shows.
    EXPECT_EQ(ftdi.calls().back(), "usb_close");
    EXPECT_FALSE(transport->close());  // nothing left to close
    // No read reached the closed device (the fake records that as a violation).
}

TEST_F(LibftdiTransport, DestroyWhileWriteInFlight) {
    ASSERT_FALSE(open());
    ftdi.set_write_delay(std::chrono::milliseconds(100));
    auto data = std::make_unique<std::vector<uint8_t>>(bytes("in flight"));
    Completions writes;
    transport->async_write(*data, writes.handler());
    transport.reset();
    // Freed only now: the fake reads a buffer at completion, so a transfer
    // that outlived the transport would read freed memory under ASan.
    data.reset();
    EXPECT_EQ(writes.size(), 0u);
    EXPECT_EQ(ftdi.live_transfers(), 0u);
    // The destructor may let the transfer finish or cancel it, depending on timing; what must hold
    // is that exactly one of the two happened.
    EXPECT_EQ(ftdi.completions() + ftdi.cancels(), 1u);
}

TEST_F(LibftdiTransport, SubmittedWriteIsCancelledAtShutdown) {
    // The transfer-done thread is busy in a write handler that has just
    // submitted the next write (as the packet layer does) when the transport
    // is closed: that write is cancelled, unread, and its handler dropped.
    ASSERT_FALSE(open());
    std::vector<uint8_t> first = bytes("first"), second = bytes("second");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> second_called{false};
    Completions writes;
    transport->async_write(first, [&](const std::error_code& ec, std::size_t n) {
        transport->async_write(second, [&](const std::error_code&, std::size_t) { second_called = true; });
        // Recorded after the nested async_write, so the wait for one result also proves that the
        // second write has been submitted.
        writes.add(ec, n);  // the second write is submitted by now
        released.wait();
    });
    ASSERT_TRUE(writes.wait(1));
    // close cannot finish while the handler blocks, and the handler is released only further down
    // by this thread, so close needs a thread of its own.
    std::thread closer([&] { transport->close(); });
    // The reader thread ends as soon as the stop is set.
    ASSERT_TRUE(ftdi.wait_until([] { return threads_named("vorn-ftdi-rd") == 0; }));
    release.set_value();
    closer.join();
    EXPECT_FALSE(second_called);
    EXPECT_EQ(ftdi.cancels(), 1u);
    EXPECT_EQ(chip.written(), first);  // the second write's buffer was never read
    EXPECT_EQ(ftdi.live_transfers(), 0u);
}

TEST_F(LibftdiTransport, WritesAfterCloseAreDropped) {
    ASSERT_FALSE(open());
    EXPECT_FALSE(transport->close());
    std::vector<uint8_t> data = bytes("late");
    Completions writes;
    transport->async_write(data, writes.handler());
    // The write is dropped before it reaches the library, and its handler is not called later
    // either, not even when the transport is destroyed.
    EXPECT_EQ(ftdi.submits(), 0u);
    transport.reset();
    EXPECT_EQ(writes.size(), 0u);
}

TEST_F(LibftdiTransport, FaithfulReadsUnderASlowStreamStayShort) {
    // libftdi1 fills a request until a USB transfer brings nothing: with a
    // steady trickle a large request would never end. Requests of 4096 bytes
    // come back within a few dozen milliseconds.
    ftdi.set_faithful(true);
    ASSERT_FALSE(open());
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            chip.inject(std::vector<uint8_t>(100, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    asio::streambuf buffer;
    Completions reads;
    transport->async_read_until(buffer, until('\n'), reads.handler());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    chip.inject(bytes("\n"));
    bool done = reads.wait(1);
    // The feeder is stopped and joined before the assertion, because a failing ASSERT returns from
    // the test and destroying a joinable std::thread ends the process.
    feeding = false;
    feeder.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(ftdi.largest_read_request(), 4096);
}

TEST(LibftdiReal, UnknownSerialWithoutDevice) {
    ftdi_context* probe = ftdi_new();
    if (!probe) GTEST_SKIP() << "libftdi1 cannot create a context here";
    ftdi_free(probe);
    async_libftdi t;
    auto ec = t.open("QEL-no-such-board", {});
    // With the real library an unknown serial gives the same code 1 as the fake does in
    // FailedOpensStartNoThread.
    EXPECT_EQ(ec, libftdi_code(1)) << ec.value();
    EXPECT_EQ(transport_threads(), 0);
}

}  // namespace libftdi_test
