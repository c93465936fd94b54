// Vorn over both FTDI transports against the simulated board: the board sits
// behind a simulated D3XX chip (USB 3) or a fake libftdi1 chip (USB 2), and
// Vorn opens it by "class" and "serialNumber" as it would a real board.

#include "async_d3xx.h"
#include "async_libftdi.h"
#include "board.h"
#include "fake_libftdi.h"
#include "link_test_support.h"
#include "sim_d3xx.h"
#include "test_timeouts.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ftdi_vorn_test {

using namespace std::chrono_literals;
using mme_common::BurstType;
using namespace link_test;

namespace {

// The test parameter: which transport a run of the suite uses.
enum class Kind { d3xx, libftdi };

// Becomes the suffix of the test names, so the texts must differ and hold only letters, digits or
// underscores.
std::string kind_name(const testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::d3xx ? "D3XX" : "LibFTDI";
}

// Runs each TEST_P once per transport with the same board behind it. Only the fake library that
// the parameter selects is created; the other optional stays empty, and TearDown uses that to
// decide what to check.
class FtdiVorn : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::d3xx) {
            d3xx.emplace();
            d3xx_chip = &d3xx->add_device({.serial = "USB3-1"}, &board);
        } else {
            ftdi.emplace();
            ftdi_chip = &ftdi->add_device({.serial = "USB2-1"}, &board);
        }
    }
    void TearDown() override {
        // Vorn goes first: its contexts and transfers have to be released before they are counted
        // below, and the fakes must still exist while that happens.
        vorn.reset();
        if (d3xx)
            for (const auto& v : d3xx->violations()) ADD_FAILURE() << v;
        if (ftdi) {
            EXPECT_EQ(ftdi->live_contexts(), 0u);
            EXPECT_EQ(ftdi->live_transfers(), 0u);
            for (const auto& v : ftdi->violations()) ADD_FAILURE() << v;
        }
    }

    Vorn::DeviceDescription device() const {
        if (GetParam() == Kind::d3xx) return {{"class", "D3XX"}, {"serialNumber", "USB3-1"}};
        return {{"class", "LibFTDI"}, {"serialNumber", "USB2-1"}};
    }
    /// Opens the board, with the tests' answer time-out for its requests.
    std::error_code open(Vorn::DeviceDescription options = {}) {
        const std::error_code ec = vorn->open(device(), options, 0, 1);
        // Set only after a successful open; on failure the caller gets the error code with the
        // time-out untouched.
        if (!ec) vorn->setTimeout(qel_test::answerTimeout);
        return ec;
    }

    // Members are destroyed in reverse order, so the board and the fakes outlive the Vorn declared
    // last.
    simboard::Board board;
    std::optional<simboard::SimD3xx> d3xx;
    std::optional<simboard::FakeLibftdi> ftdi;
    simboard::SimD3xxChip* d3xx_chip = nullptr;
    simboard::FakeFtdiChip* ftdi_chip = nullptr;

    // Atomic because the callbacks can run on Vorn's reader thread while the test reads the
    // counts. Both are declared before vorn, whose callbacks refer to them.
    std::atomic<int> disconnects{0};
    std::atomic<int> errors{0};
    std::unique_ptr<Vorn> vorn = std::make_unique<Vorn>(
        [this](const std::error_code&, std::vector<std::vector<uint32_t>>) { ++errors; }, [this] { ++disconnects; });
};

}  // namespace

TEST_P(FtdiVorn, ReadsWritesAndPushes) {
    ASSERT_FALSE(open());
    ASSERT_TRUE(vorn->isConnected());

    EXPECT_FALSE(vorn->write(0x100, words({1, 2, 3}), BurstType::INCR).get());
    auto [ec, data] = vorn->read(0x100, 3, BurstType::INCR).get();
    EXPECT_FALSE(ec);
    EXPECT_EQ(data, (std::vector<uint32_t>{1, 2, 3}));

    // A large read: many device reads fill one answer.
    std::vector<uint32_t> big(100000);
    // The multiplier is odd, so the products modulo 2^32 differ for each i, and a lost, repeated
    // or swapped word shows up in the comparison.
    for (uint32_t i = 0; i < big.size(); ++i) big[i] = i * 2654435761u;
    // Puts the words straight into the board's memory, so only the read travels over the link.
    board.bus().poke(0x10000, big);
    auto large = vorn->read(0x10000, static_cast<uint32_t>(big.size()), BurstType::INCR).get();
    EXPECT_FALSE(large.first);
    EXPECT_EQ(large.second, big);

    // A promise accepts one value, so each callback may fire only once; a second call would throw.
    std::promise<std::vector<uint32_t>> pushed, streamed;
    // The push to 0x2010 further down lies inside this range.
    ASSERT_FALSE(vorn->setRangeCallback(
        0x2000, 0x2FFF,
        [&](uint32_t, std::vector<uint32_t> d, BurstType, std::error_code, uint32_t) { pushed.set_value(d); }, {}));
    vorn->setStreamCallback(2, [&](uint8_t, std::vector<uint32_t> p) { streamed.set_value(p); });
    board.push_read(0x2010, {7, 8, 9});
    board.push_packet(2, {0xAA, 0xBB});
    // Taking the futures after the pushes loses nothing, since a promise keeps a value that was
    // set earlier.
    auto f1 = pushed.get_future(), f2 = streamed.get_future();
    ASSERT_EQ(f1.wait_for(qel_test::answerTimeout), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(f1.get(), (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(f2.get(), (std::vector<uint32_t>{0xAA, 0xBB}));
    EXPECT_EQ(errors.load(), 0);
    // Closed here because the callbacks refer to promises that end with this function.
    vorn->close();
}

TEST_P(FtdiVorn, UnplugEndsTheLinkAndPendingRequests) {
    ASSERT_FALSE(open());
    vorn->setTimeout(0ms);  // nothing but the lost link can end this request
    // The board takes the read request and never answers it, which leaves the future pending.
    board.add_fault({.action = simboard::Fault::Action::swallow, .op = simboard::Op::read});
    auto pending = vorn->read(0x40, 1, BurstType::INCR);
    // Unplugging before the board has the request would test a failed send and not a pending
    // answer.
    ASSERT_TRUE(board.wait_requests(1));
    board.unplug();
    ASSERT_EQ(pending.wait_for(qel_test::answerTimeout), std::future_status::ready) << "disconnects " << disconnects.load() << " errors " << errors.load() << " connected " << vorn->isConnected();
    // The loss is reported after the requests are dropped; waiting for it
    // first keeps get() from racing the reader thread's release of the
    // promise (exception_ptr counts are invisible to TSan).
    ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
    EXPECT_THROW(pending.get(), mme_defs::device_disconnected);
    EXPECT_FALSE(vorn->isConnected());
    EXPECT_EQ(errors.load(), 0);
    // Once the link is lost the call itself throws; no future is returned.
    EXPECT_THROW(vorn->read(0x40, 1, BurstType::INCR), mme_defs::device_disconnected);
    vorn->close();
    // Closing after the loss must not report a second disconnect.
    EXPECT_EQ(disconnects.load(), 1);
}

TEST_P(FtdiVorn, UnknownSerialNumber) {
    Vorn::DeviceDescription d = device();
    d["serialNumber"] = "nobody";
    auto ec = vorn->open(d, {}, 0, 1);
    // Each transport reports the missing device in its own error category: status 2 for D3XX,
    // device_not_found for LibFTDI.
    if (GetParam() == Kind::d3xx)
        EXPECT_EQ(ec, make_error_code(static_cast<ftd3xx_error>(2)));
    else
        EXPECT_EQ(ec, make_error_code(LibFTDI_error::device_not_found));
    EXPECT_FALSE(vorn->isConnected());
    // The object opens the right board afterwards.
    ASSERT_FALSE(open());
    // A completed write proves that the failed attempt left nothing behind that blocks the link.
    EXPECT_FALSE(vorn->write(0x0, words({5}), BurstType::INCR).get());
}

TEST_P(FtdiVorn, CloseAndReopen) {
    // The rounds write 0, 1 and 2 through the same Vorn object, so the 2 checked at the end can
    // only come from the last reopened link.
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(open());
        EXPECT_FALSE(vorn->write(0x8, words({uint32_t(round)}), BurstType::INCR).get());
        vorn->close();
    }
    EXPECT_EQ(board.bus().peek(0x8), 2u);
}

// Gives test names such as Usb/FtdiVorn.CloseAndReopen/D3XX.
INSTANTIATE_TEST_SUITE_P(Usb, FtdiVorn, testing::Values(Kind::d3xx, Kind::libftdi), kind_name);

// ---------------------------------------------------------------------------
// USB 3 only

class D3xxVorn : public ::testing::Test {
protected:
    void TearDown() override {
        // Ends the link before the violations are read, so those made while closing are included.
        vorn.reset();
        for (const auto& v : usb.violations()) ADD_FAILURE() << v;
    }
    simboard::Board board;
    simboard::SimD3xx usb;
    // Initialised in declaration order: board and usb must stay above this member, since the
    // initialiser uses both.
    simboard::SimD3xxChip& chip = usb.add_device({.serial = "U3"}, &board);
    std::unique_ptr<Vorn> vorn = std::make_unique<Vorn>(nullptr, nullptr);
};

// The board is attached to channel 1 and Vorn is told so by the "channel" option; an exchange
// works only if both agree.
TEST_F(D3xxVorn, SecondFifoChannel) {
    chip.set_board_channel(1);
    ASSERT_FALSE(vorn->open({{"class", "D3XX"}, {"serialNumber", "U3"}}, {{"channel", "1"}}, 0, 1));
    vorn->setTimeout(qel_test::answerTimeout);
    EXPECT_FALSE(vorn->write(0x10, words({42}), BurstType::INCR).get());
    EXPECT_EQ(vorn->read(0x10, 1, BurstType::INCR).get().second, std::vector<uint32_t>{42});
    vorn->close();
    // Channel 1 uses the pipes one above those of channel 0: 0x03 for writing where the default is
    // 0x02, and 0x83 for reading. Sets with a single element also show that no other pipe was
    // touched.
    EXPECT_EQ(chip.read_pipes(), std::set<uint8_t>{0x83});
    EXPECT_EQ(chip.write_pipes(), std::set<uint8_t>{0x03});
    EXPECT_EQ(chip.queried_channels(), std::set<uint8_t>{1});
}

TEST_F(D3xxVorn, StalledWriteReportsTimeoutAndTheLinkGoesOn) {
    // Two time-outs are at work: this option limits the write to the device, while setTimeout
    // below limits the wait for the board's answer.
    ASSERT_FALSE(vorn->open({{"class", "D3XX"}, {"serialNumber", "U3"}}, {{"write_timeout", "20"}}, 0, 1));
    chip.set_write_stall(true, 0);  // nothing of the frame gets through
    std::promise<std::pair<std::error_code, std::size_t>> sent;
    vorn->setTimeout(100ms);
    // The callback reports how the sending went and the future how the request ended, so one
    // stalled write is seen twice with different errors.
    auto stalled = vorn->write(0x20, words({1}), BurstType::INCR,
                               [&](const std::error_code& ec, std::size_t n) { sent.set_value({ec, n}); });
    auto result = sent.get_future().get();
    EXPECT_EQ(result.first.value(), 19);
    EXPECT_EQ(result.second, 0u);
    // The stalled pipe is aborted exactly once, which clears it for the next write.
    EXPECT_EQ(chip.aborted_pipes(), std::vector<uint8_t>{0x02});
    EXPECT_EQ(stalled.get(), mme_error::timed_out);  // the board never saw it
    // Lifted before the next request, which would otherwise stall in the same way.
    chip.set_write_stall(false);
    vorn->setTimeout(qel_test::answerTimeout);
    EXPECT_FALSE(vorn->write(0x20, words({2}), BurstType::INCR).get());
    // Finding 2 shows that the second write arrived on the link that had stalled, without
    // reopening it.
    EXPECT_EQ(board.bus().peek(0x20), 2u);
    vorn->close();
}

// ---------------------------------------------------------------------------
// USB 2 only

class LibftdiVorn : public ::testing::Test {
protected:
    void TearDown() override {
        // Contexts and transfers belong to the open link, so the counts below are only meaningful
        // once Vorn is gone.
        vorn.reset();
        EXPECT_EQ(ftdi.live_contexts(), 0u);
        EXPECT_EQ(ftdi.live_transfers(), 0u);
        for (const auto& v : ftdi.violations()) ADD_FAILURE() << v;
    }
    Vorn::DeviceDescription device{{"class", "LibFTDI"}, {"serialNumber", "U2"}};
    simboard::Board board;
    simboard::FakeLibftdi ftdi;
    // Needs ftdi and board to be constructed already, so it stays below them.
    simboard::FakeFtdiChip& chip = ftdi.add_device({.serial = "U2"}, &board);
    std::unique_ptr<Vorn> vorn = std::make_unique<Vorn>(nullptr, nullptr);
};

// A missing context is thrown as an exception, unlike an unknown serial number, which open returns
// as an error code. The second open shows that the same object remains usable.
TEST_F(LibftdiVorn, NoLibraryContextThrowsFromOpen) {
    ftdi.fail_new(true);
    EXPECT_THROW(vorn->open(device, {}, 0, 1), async_libftdi::libftdi_exception);
    EXPECT_FALSE(vorn->isConnected());
    ftdi.fail_new(false);
    EXPECT_FALSE(vorn->open(device, {}, 0, 1));
}

TEST_F(LibftdiVorn, FailedSubmissionThenMoreWrites) {
    ASSERT_FALSE(vorn->open(device, {}, 0, 1));
    // Short on purpose, because the lost request below has to run into it.
    vorn->setTimeout(100ms);
    // Only the next submission fails; the later write goes through without resetting anything.
    ftdi.fail_submits(1);
    std::promise<std::error_code> sent;
    auto lost = vorn->write(0x30, words({1}), BurstType::INCR,
                            [&](const std::error_code& ec, std::size_t) { sent.set_value(ec); });
    EXPECT_EQ(sent.get_future().get(), make_error_code(LibFTDI_error::failure));
    // The failed submission does not end the request: it stays pending until its answer time-out.
    EXPECT_EQ(lost.get(), mme_error::timed_out);
    vorn->setTimeout(qel_test::answerTimeout);
    EXPECT_FALSE(vorn->write(0x30, words({2}), BurstType::INCR).get());
    EXPECT_EQ(board.bus().peek(0x30), 2u);
    vorn->close();
}

TEST_F(LibftdiVorn, FaithfulLibraryUnderASlowStream) {
    // A steady trickle of pushes (about 100 kB/s) keeps every USB transfer
    // busy; answers must still come back (how fast is the benchmarks' job).
    ftdi.set_faithful(true);
    ASSERT_FALSE(vorn->open(device, {}, 0, 1));
    // Counts words, not bytes.
    std::atomic<std::size_t> streamed{0};
    vorn->setStreamCallback(3, [&](uint8_t, std::vector<uint32_t> p) { streamed += p.size(); });
    std::atomic<bool> feeding{true};
    // Each round pushes 20 words, 80 bytes of payload, about once a millisecond, from a thread of
    // its own so that the reads below overlap with the stream.
    std::thread feeder([&] {
        while (feeding) {
            board.push_packet(3, std::vector<uint32_t>(20, 0x01020304));
            std::this_thread::sleep_for(1ms);
        }
    });
    // With 20 words a packet, more than 200 means at least eleven packets have arrived, so the
    // stream is running before the first read.
    ASSERT_TRUE(eventually([&] { return streamed.load() > 200; }));
    vorn->setTimeout(qel_test::answerTimeout);
    // One read at a time; each must be answered while packets keep coming in.
    for (int i = 0; i < 5; ++i) {
        auto [ec, data] = vorn->read(0x0, 1, BurstType::INCR).get();
        EXPECT_FALSE(ec) << ec.message();
    }
    // The feeder uses the board and this flag, so it is stopped and joined before either can go
    // away.
    feeding = false;
    feeder.join();
    vorn->close();  // the stream callback counts into this frame
}

}  // namespace ftdi_vorn_test
