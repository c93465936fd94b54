// Listing and opening boards through the backend: by description (in
// process and over a pseudo-terminal) and by serial number (simulated USB 3
// and USB 2 chips, a fake serial-port tree).

#include "log_capture.h"
#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "qelbackend_test_hooks.h"
#include "sim_link.h"

#include "device_listing.h"
#include "fake_libftdi.h"
#include "fake_tty_tree.h"
#include "image_builder.h"
#include "sim_d3xx.h"
#include "test_timeouts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace backend_open_test {

using namespace std::chrono_literals;
using qeltest::Frontend;

namespace {

// Polls at 10 ms steps, up to 1000 times, so it gives up after about ten seconds. The tests use it
// after an unplug, because the loss is noticed some time after the call that caused it. False
// means the line had not shown up by then.
bool waitForLine(qeltest::LogCapture& log, libqelLog::level_t level, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        if (log.count(level, text) >= 1) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---------------------------------------------------------------------------
// open(device, arguments, timeout)

class OpenByDescription : public ::testing::TestWithParam<Frontend> {
protected:
    // Declared before the backend so that it is destroyed after it: members go in reverse order,
    // and the backend may still hold its link to this board until its own destructor ends.
    qeltest::SimLink sim{GetParam()};
    QelBackend backend;
};

// Opening must leave the handler with the caller's time-out, whatever the dummy read itself ran
// with, and must send the board exactly one request: a single word read at address 0.
TEST_P(OpenByDescription, DummyReadThenTheCallersTimeOut) {
    qeltest::LogCapture log;
    ASSERT_FALSE(backend.open(sim.device(), {}, 2500ms));
    EXPECT_EQ(backend.getVornHandler()->getTimeout(), 2500ms);

    // The board may take the request later than open returns, so the test waits for it before it
    // copies the list.
    ASSERT_TRUE(sim.board().wait_requests(1));
    const auto requests = sim.board().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].op, simboard::Op::read);
    EXPECT_EQ(requests[0].address, 0u);
    EXPECT_EQ(requests[0].count(), 1u);
    EXPECT_EQ(requests[0].burst(), simboard::Burst::incr);

    // The fixture built the backend before this capture began, so its "Backend started" line is
    // not among the two records.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::TRACE);
    // Only the start is fixed here, since the rest of the line is the message of the read's
    // result; the mute-board test pins that message for a time-out.
    EXPECT_TRUE(records[0].text.starts_with("Dummy read returned: ")) << records[0].text;
    EXPECT_EQ(records[1].level, libqelLog::DEBUG);
    EXPECT_EQ(records[1].text, "Vorn openend. timeout: 2500 ms");
}

TEST_P(OpenByDescription, MuteBoardStillOpens) {
    // The fault covers address 0 only and fires once, so it swallows the dummy read and leaves the
    // later read at 0x100 alone.
    sim.board().add_fault({.action = simboard::Fault::Action::swallow, .op = simboard::Op::read, .first = 0,
                           .last = 0, .times = 1});
    qeltest::LogCapture log;
    // A dummy read that times out is no failure of open: the result is still "no error" and the
    // caller's 3000 ms are set as usual.
    ASSERT_FALSE(backend.open(sim.device(), {}, 3000ms));
    EXPECT_EQ(backend.getVornHandler()->getTimeout(), 3000ms);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::TRACE);
    EXPECT_EQ(records[0].text, "Dummy read returned: " + make_error_code(mme_error::timed_out).message());
    EXPECT_EQ(records[1].text, "Vorn openend. timeout: 3000 ms");
    // The link works after the silence.
    sim.bus().poke(0x100, 77);
    EXPECT_EQ(backend.getVornHandler()->read(0x100, 1, mme_common::BurstType::INCR).get().second.at(0), 77u);
}


// Loaded modules block a new open, and losing the link does not lift that block. The refusal comes
// before anything is sent or logged, and the module list stays as it was.
TEST_P(OpenByDescription, RefusedWhileModulesAreLoadedAlsoAfterALostLink) {
    simboard::Image image;
    // One master record is enough for loadModules to yield one module, which the size check at the
    // end of the loop counts on.
    image.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "t"));
    image.place(sim.bus(), 0);
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();
    // Loading reads from the board. The test lets that traffic end and then forgets it, so that a
    // request seen later can only come from the refused open.
    ASSERT_TRUE(sim.board().wait_idle());
    sim.board().clear_requests();

    // The connected case has to run first, because the unplug of the second pass is not undone.
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost);
        qeltest::LogCapture log;
        if (lost) {
            sim.unplug();
            // Without this wait the loss could be logged after the clear below and spoil the check
            // that open itself logs nothing.
            ASSERT_TRUE(waitForLine(log, libqelLog::ERROR, "Connection with device lost"));
            log.clear();
        }
        const std::error_code ec = backend.open(sim.device(), {}, qel_test::answerTimeout);
        EXPECT_EQ(ec, std::make_error_code(std::errc::already_connected));
        EXPECT_EQ(&ec.category(), &std::generic_category());
        EXPECT_TRUE(log.records().empty()) << log.dump();
        EXPECT_TRUE(sim.board().wait_idle());
        EXPECT_TRUE(sim.board().requests().empty());
        EXPECT_EQ(backend.getModules().size(), 1u);
    }
}

// With no modules loaded the backend does not refuse by itself: it passes the call on, and the
// link's own error is logged and returned. The first connection survives the failed attempt.
TEST_P(OpenByDescription, SecondOpenWithoutModulesGoesToTheLink) {
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    qeltest::LogCapture log;
    const std::error_code ec = backend.open(sim.device(), {}, qel_test::answerTimeout);
    EXPECT_TRUE(ec);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Unable to open vorn: " + ec.message()), 1u) << log.dump();
    EXPECT_TRUE(backend.getVornHandler()->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Frontends, OpenByDescription, ::testing::Values(Frontend::InProcess, Frontend::Pty),
                         [](const auto& info) { return std::string(qeltest::frontendName(info.param)); });

// In process the lost link drops the dummy read before its time-out (made
// generous here: a loaded machine may take longer than its 10 ms); over a
// pseudo-terminal the serial transport may notice the loss only after the
// read has timed out, and then open succeeds as for a mute board.
TEST(OpenUnplug, BoardUnpluggingOnTheDummyReadThrowsDisconnected) {
    // Set through a free function, so the value is not tied to one backend and would carry over
    // into later tests. EXPECT_THROW does not leave the test when it fails, so the reset at the
    // end is reached either way.
    qel_test::setOpenProbeTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(qel_test::answerTimeout));
    qeltest::SimLink sim(Frontend::InProcess);
    QelBackend backend;
    sim.board().add_fault({.action = simboard::Fault::Action::unplug, .op = simboard::Op::read, .first = 0,
                           .last = 0});
    // A board that vanishes is reported by an exception, unlike a mute one, for which open returns
    // success.
    EXPECT_THROW(backend.open(sim.device(), {}, 1000ms), mme_defs::device_disconnected);
    qel_test::setOpenProbeTimeout(0ms);
}

TEST(OpenFailure, TransportErrorIsLoggedAndReturned) {
    QelBackend backend;
    qeltest::LogCapture log;
    const std::error_code ec = backend.open({{"class", "Serial"}, {"name", "/nonexistent/qel-tty"}}, {}, 1000ms);
    ASSERT_TRUE(ec);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::ERROR);
    EXPECT_EQ(records[0].text, "Unable to open vorn: " + ec.message());
    EXPECT_FALSE(backend.getVornHandler()->isConnected());
}

// The description has no "name", which the Serial transport needs. The failed lookup leaves open
// as an exception and is not turned into an error code.
TEST(OpenFailure, DescriptionWithoutAKeyTheTransportNeeds) {
    QelBackend backend;
    EXPECT_THROW(backend.open({{"class", "Serial"}}, {}, 1000ms), std::out_of_range);
}

// ---------------------------------------------------------------------------
// getDevices and open(serialNumber, timeout)

// Devices of every kind that the listing finds, each with a board behind it;
// the machine's own ports are hidden behind a fake port tree.
class Attached : public ::testing::Test {
protected:
    // The roots are set by a free function outside the fixture, so TearDown must put the real ones
    // back for the tests that follow.
    void SetUp() override { device_listing::set_serial_roots(tree.dev(), tree.sys()); }
    void TearDown() override { device_listing::set_serial_roots("/dev", "/sys"); }

    // The serial numbers given here are the ones the case table asks for. The serial port is only
    // an entry in the fake tree, with no board attached to it.
    void attach(bool usb3, bool usb2, bool serialPort) {
        if (usb3) usb.add_device({.serial = "QEL3-1"}, &usb3Board);
        if (usb2) ftdi.add_device({.serial = "QEL2-1"}, &usb2Board);
        if (serialPort) tree.add_usb_serial("ttyUSB0", {.manufacturer = "M", .product = "P", .serial = "TTY-1"});
    }

    // Order matters: the simulated chips are handed pointers to the boards, so the boards come
    // first and die last. The backend comes at the end and is destroyed before everything it may
    // be connected to.
    simboard::Board usb3Board;
    simboard::Board usb2Board;
    simboard::SimD3xx usb;
    simboard::FakeLibftdi ftdi;
    simboard::FakeTtyTree tree;
    QelBackend backend;
};

// Pins the order of the listing as well as its content: serial ports, then USB 3, then USB 2.
// Opening without a serial number relies on it to prefer USB 3.
TEST_F(Attached, GetDevicesIsTheLinksListing) {
    attach(true, true, true);
    auto [devices, transports] = backend.getDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].at("class"), "Serial");
    EXPECT_EQ(devices[1].at("class"), "D3XX");
    EXPECT_EQ(devices[1].at("serialNumber"), "QEL3-1");
    EXPECT_EQ(devices[2].at("class"), "LibFTDI");
    EXPECT_EQ(devices[2].at("serialNumber"), "QEL2-1");
    EXPECT_EQ(transports, (std::vector<std::string>{"Serial", "D3XX", "LibFTDI"}));
}

struct SerialCase {
    const char* name;
    bool usb3, usb2, serialPort;
    bool failCreate;  // the USB 3 chip cannot be opened
    // Empty asks for any FTDI device.
    std::string asked;
    bool opens;
    // The serial number of the chosen device, filled in even when opening it fails; empty only
    // when no device matched.
    std::string returned;
    const char* openedClass;  // null: none
};

class OpenBySerial : public Attached, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(OpenBySerial, PicksTheFirstMatchingFtdiDevice) {
    const SerialCase& c = GetParam();
    attach(c.usb3, c.usb2, c.serialPort);
    // The chip stays in the listing and fails only when it is opened, so the choice is made first
    // and the error comes after it.
    if (c.failCreate) usb.fail_create(FT_DEVICE_NOT_FOUND);

    qeltest::LogCapture log;
    const auto [ec, serial] = backend.open(c.asked, 2000ms);
    EXPECT_EQ(serial, c.returned);
    EXPECT_EQ(!ec, c.opens) << ec.message();
    EXPECT_EQ(backend.getVornHandler()->isConnected(), c.opens);
    // No match means no attempt: the error is the backend's own and the log stays empty.
    if (!c.openedClass) {
        EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_device));
        EXPECT_TRUE(log.records().empty()) << log.dump();
        return;
    }
    EXPECT_EQ(log.count(libqelLog::DEBUG, fmt::format("Opening {:s} device with S/N = {:s}", c.openedClass, c.returned)),
              1u)
        << log.dump();
    if (!c.opens) {
        EXPECT_EQ(log.count(libqelLog::ERROR, "Unable to open vorn: " + ec.message()), 1u) << log.dump();
        return;
    }
    // The dummy read reached the board behind the chosen device only.
    simboard::Board& opened = std::string(c.openedClass) == "D3XX" ? usb3Board : usb2Board;
    simboard::Board& other = &opened == &usb3Board ? usb2Board : usb3Board;
    // Waiting for the chosen board first gives the check on the other one its meaning, since by
    // then the dummy read has arrived somewhere.
    EXPECT_TRUE(opened.wait_requests(1));
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(backend.getVornHandler()->getTimeout(), 2000ms);
}

// Serial ports are never picked, neither for an empty number, though they are listed first, nor by
// their own number TTY-1. In the last case the USB 3 chip fails while a USB 2 chip is present: the
// result names QEL3-1, and the second chip is not tried instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenBySerial,
    ::testing::Values(
        SerialCase{"AnyPrefersUsb3", true, true, true, false, "", true, "QEL3-1", "D3XX"},
        SerialCase{"GivenUsb2Serial", true, true, true, false, "QEL2-1", true, "QEL2-1", "LibFTDI"},
        SerialCase{"GivenUsb3Serial", true, true, false, false, "QEL3-1", true, "QEL3-1", "D3XX"},
        SerialCase{"OnlyUsb2", false, true, false, false, "", true, "QEL2-1", "LibFTDI"},
        SerialCase{"SerialPortsOnly", false, false, true, false, "", false, "", nullptr},
        SerialCase{"SerialPortsNumberNotOpened", false, false, true, false, "TTY-1", false, "", nullptr},
        SerialCase{"UnknownSerial", true, true, true, false, "NOPE", false, "", nullptr},
        SerialCase{"FailingOpenStillNamesTheDevice", true, true, false, true, "", false, "QEL3-1", "D3XX"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace backend_open_test
