// A machine without FTDI's USB 3 library: LIBVORN_D3XX_LIBRARY names a file
// that does not exist. USB 3 lists nothing and cannot be opened; the reason
// is said once per process in a warning line and by the error of the USB 3
// open by description, while the open by serial number keeps the plain
// generic ENODEV of "no board matches". Serial ports and USB 2 boards are
// still listed. The stand-in library is loaded in this process and a
// simulated USB 3 chip is attached: libvorn must not fall back on them. The
// library is looked for once per process, so this program holds only this
// test.

#include "log_capture.h"
#include "qelbackend.h"

#include "device_listing.h"
#include "fake_libftdi.h"
#include "fake_tty_tree.h"
#include "sim_d3xx.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace d3xx_absent_test {

TEST(D3xxLibraryAbsent, NoUsb3DevicesPlainNoSuchDeviceOneWarningOtherTransportsList) {
    ASSERT_EQ(setenv("LIBVORN_D3XX_LIBRARY", "/nonexistent/qel-test/libftd3xx.so", 1), 0);
    ASSERT_EQ(Vorn::d3xxLibraryError(), "");

    simboard::FakeTtyTree tree;
    tree.add_usb_serial("ttyUSB0", {.manufacturer = "M", .product = "P", .serial = "TTY-1"});
    device_listing::set_serial_roots(tree.dev(), tree.sys());
    simboard::Board usb3Board, usb2Board;
    simboard::SimD3xx usb;
    usb.add_device({.serial = "QEL3-1"}, &usb3Board);
    simboard::FakeLibftdi ftdi;
    ftdi.add_device({.serial = "QEL2-1"}, &usb2Board);

    qeltest::LogCapture log;
    QelBackend backend;
    const std::string advice = " (install libftd3xx.so or name it in LIBVORN_D3XX_LIBRARY)";
    const auto warning = [&] {
        return "FTDI D3XX library not loaded, no USB 3 board can be listed or opened: " + Vorn::d3xxLibraryError() +
               advice;
    };

    // By serial number, before anything else has looked for the library:
    // the attached but unlistable USB 3 board and an unknown number both
    // give what "no board matches" gives with the library, and the first of
    // these calls has logged the reason.
    for (const char* asked : {"QEL3-1", "NOPE", "QEL3-1"}) {
        SCOPED_TRACE(asked);
        auto [ec, serial] = backend.open(asked, qel_test::answerTimeout);
        EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_device));
        EXPECT_EQ(&ec.category(), &std::generic_category());
        EXPECT_EQ(ec.value(), ENODEV);
        EXPECT_EQ(ec.message(), std::generic_category().message(ENODEV));
        EXPECT_EQ(serial, "");
        EXPECT_FALSE(backend.getVornHandler()->isConnected());
        EXPECT_EQ(log.count(libqelLog::WARN, warning()), 1u) << log.dump();
    }
    const std::string why = Vorn::d3xxLibraryError();
    EXPECT_NE(why.find("/nonexistent/qel-test/libftd3xx.so"), std::string::npos) << why;

    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing);
        auto [devices, transports] = backend.getDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].at("class"), "Serial");
        EXPECT_EQ(devices[0].at("serialNumber"), "TTY-1");
        EXPECT_EQ(devices[1].at("class"), "LibFTDI");
        EXPECT_EQ(devices[1].at("serialNumber"), "QEL2-1");
        // Listing nothing is not a failed listing.
        EXPECT_EQ(transports, (std::vector<std::string>{"Serial", "D3XX", "LibFTDI"}));
    }

    // The USB 3 board by its description: FTD3XX 2, "Device not found",
    // with the reason, since only this open names a USB 3 board.
    const std::error_code ec = backend.open({{"class", "D3XX"}, {"serialNumber", "QEL3-1"}}, {}, qel_test::answerTimeout);
    EXPECT_STREQ(ec.category().name(), "FTD3XX");
    EXPECT_EQ(ec.value(), 2);
    EXPECT_EQ(ec, std::error_condition(2, ec.category()));
    EXPECT_EQ(ec.message(),
              "Device not found (FTDI D3XX library not loaded: " + why + "; install libftd3xx.so or name it in "
              "LIBVORN_D3XX_LIBRARY)");
    EXPECT_EQ(log.count(libqelLog::ERROR, "Unable to open vorn: " + ec.message()), 1u) << log.dump();
    EXPECT_EQ(usb.create_serials().size(), 0u);  // the simulated chip was never asked

    // The USB 2 board is still opened by its serial number.
    auto [usb2ec, serial] = backend.open("", qel_test::answerTimeout);
    EXPECT_FALSE(usb2ec) << usb2ec.message();
    EXPECT_EQ(serial, "QEL2-1");
    backend.close();

    // One line for the whole process: three opens by serial number, two
    // listings and an open by description later, and at no other level.
    EXPECT_EQ(log.count(libqelLog::WARN, warning()), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "D3XX library"), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::INFO, "D3XX library"), 0u) << log.dump();
    device_listing::set_serial_roots("/dev", "/sys");
    for (const auto& v : usb.violations()) ADD_FAILURE() << v;
}

}  // namespace d3xx_absent_test
