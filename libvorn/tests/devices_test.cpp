// Device listing: the conversions of each transport's devices into device
// descriptions, the library queries behind them (simulated D3XX library,
// fake libftdi1, fake tty tree) and Vorn::getDevices.

#include "async_libftdi.h"
#include "device_listing.h"
#include "fake_libftdi.h"
#include "fake_tty_tree.h"
#include "libftdi_seam.h"
#include "sim_d3xx.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace devices_test {

using Description = Vorn::DeviceDescription;
using Names = std::vector<std::string>;

namespace {

// A missing key gives nullopt while a key holding an empty text gives "", so the tests can tell an
// absent field from an empty one. The serial rows below depend on that difference.
std::optional<std::string> get(const Description& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Points the serial listing at an empty tree for the test's lifetime, so the
// machine's own ports stay out of the results.
struct SerialRoots {
    // Takes effect for the whole process, so a guard has to exist before the listing runs. The
    // tests create the tree first and the guard second; destruction then runs in reverse, and the
    // roots are reset before the tree goes away.
    explicit SerialRoots(const simboard::FakeTtyTree& tree) { device_listing::set_serial_roots(tree.dev(), tree.sys()); }
    // Goes back to the fixed system paths, not to whatever was set before, so two guards must not
    // be nested.
    ~SerialRoots() { device_listing::set_serial_roots("/dev", "/sys"); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Serial ports

TEST(SerialListing, HardwareTexts) {
    // One port's hardware text and the fields expected from it.
    struct Row {
        const char* path;
        const char* hardware;
        // std::nullopt demands that the key is absent, "" that it is present and empty.
        std::optional<std::string> vendor, product, device, serial;
    };
    // The expected fields fit a cut at fixed positions: after the 12 characters of "USB VID:PID="
    // come up to four for the vendor, then a separator, then the product. "USB VID:PID=: " has
    // only ": " left after the prefix, so that becomes the vendor and the product is empty. The
    // serial number ends at the next space, which drops " LOC=1". Texts without the USB prefix
    // give an empty vendorID and deviceID and no productID.
    const Row rows[] = {
        {"/dev/ttyUSB0", "USB VID:PID=0403:6015 SNR=FT12AB", "0403", "6015", std::nullopt, "FT12AB"},
        {"/dev/ttyUSB1", "USB VID:PID=0403:6015 SNR=FT12AB LOC=1", "0403", "6015", std::nullopt, "FT12AB"},
        {"/dev/ttyUSB2", "USB VID:PID=0403:6001 ", "0403", "6001", std::nullopt, ""},
        {"/dev/ttyACM0", "n/a", "", std::nullopt, "", ""},
        {"/dev/ttyAMA0", "PNP0501", "", std::nullopt, "", ""},
        // Identifiers unreadable in sysfs: the fields the text does not reach
        // stay empty, and the port is kept.
        {"/dev/ttyUSB3", "USB VID:PID=: ", ": ", "", std::nullopt, ""},
        {"/dev/ttyUSB4", "USB VID:PID=04", "04", "", std::nullopt, ""},
        {"/dev/ttyUSB5", "x SNR", "", std::nullopt, "", ""},
        {"/dev/ttyUSB6", "SNR=", "", std::nullopt, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hardware);
        // A new list for each row keeps index 0 the entry under test.
        Vorn::DeviceList list;
        device_listing::append_serial_devices("Serial", {{row.path, "desc", row.hardware}}, list);
        // ASSERT leaves the test at once, because list[0] below would read past the end of an
        // empty list.
        ASSERT_EQ(list.size(), 1u);
        const auto& d = list[0];
        EXPECT_EQ(get(d, "class"), "Serial");
        EXPECT_EQ(get(d, "name"), row.path);
        EXPECT_EQ(get(d, "description"), "desc");
        EXPECT_EQ(get(d, "vendorID"), row.vendor);
        EXPECT_EQ(get(d, "productID"), row.product);
        EXPECT_EQ(get(d, "deviceID"), row.device);
        EXPECT_EQ(get(d, "serialNumber"), row.serial);
    }
}

// The skipped ports carry "n/a" and "PNP0501", texts that HardwareTexts accepts for ttyACM0 and
// ttyAMA0, so it is the path that rules them out. The port with unreadable identifiers stands
// between them to show that it does not end the loop.
TEST(SerialListing, SkipsTtySAndKeepsGoingAfterAnOddPort) {
    Vorn::DeviceList list{{{"class", "earlier"}}};
    device_listing::append_serial_devices("Serial",
                                          {{"/dev/ttyS0", "ttyS0", "n/a"},
                                           {"/dev/ttyUSB0", "a", "USB VID:PID=: "},
                                           {"/dev/ttyS12", "ttyS12", "PNP0501"},
                                           {"/dev/ttyUSB1", "b", "USB VID:PID=0403:6015 SNR=X"}},
                                          list);
    ASSERT_EQ(list.size(), 3u);  // appended, never cleared
    EXPECT_EQ(get(list[0], "class"), "earlier");
    EXPECT_EQ(get(list[1], "name"), "/dev/ttyUSB0");
    EXPECT_EQ(get(list[2], "name"), "/dev/ttyUSB1");
    EXPECT_EQ(get(list[2], "serialNumber"), "X");
}

// ---------------------------------------------------------------------------
// FTDI USB 3 (D3XX)

TEST(D3xxListing, Conversion) {
    // The first four members are the raw device values, the rest the texts expected from them.
    struct Row {
        uint64_t flags, type, id;
        uint32_t location;
        const char *busy, *speed, *type_text, *location_text, *device_id;
    };
    // Bit 0 of the flags gives busy, bit 2 superSpeed and bit 1 hiSpeed, with bit 2 winning when
    // both are set: 6 is superSpeed, 3 is busy and hiSpeed. The id is lower-case hex padded to at
    // least four digits, so 0x12 becomes "0012" and 0x0403601F becomes "403601f"; the location is
    // hex without padding. The type 0x100000258 has 600 in its low 32 bits and must still be
    // UNDEFINED, which catches a comparison that narrows the value.
    const Row rows[] = {
        {5, 601, 0x601F, 5, "1", "superSpeed", "601", "5", "601f"},
        {2, 600, 0x12, 0x1A, "0", "hiSpeed", "600", "1a", "0012"},
        {0, 603, 0x0403601F, 0, "0", "fullSpeed", "603", "0", "403601f"},
        {6, 602, 0, 0xFFFFFFFF, "0", "superSpeed", "602", "ffffffff", "0000"},
        {1, 605, 0xABCDE, 0x100, "1", "fullSpeed", "UNDEFINED", "100", "abcde"},
        {3, 599, 0x1, 1, "1", "hiSpeed", "UNDEFINED", "1", "0001"},
        {0, 0x100000258, 0x601F, 1, "0", "fullSpeed", "UNDEFINED", "1", "601f"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type_text);
        Vorn::DeviceList list;
        device_listing::append_d3xx_devices("D3XX", {{r.flags, r.type, r.id, r.location, "SN", "Desc"}}, list);
        ASSERT_EQ(list.size(), 1u);
        // Comparing the whole map also catches surplus keys. The vendorID is "0403" in each row,
        // even where the id has no vendor part.
        const Description expected{{"class", "D3XX"},        {"busy", r.busy},
                                   {"speed", r.speed},       {"type", r.type_text},
                                   {"locationID", r.location_text}, {"vendorID", "0403"},
                                   {"deviceID", r.device_id}, {"serialNumber", "SN"},
                                   {"description", "Desc"}};
        EXPECT_EQ(list[0], expected);
    }
}

// The blocks share one simulated library and run in order, each changing what it reports before
// asking again. Two devices stay attached throughout.
TEST(D3xxListing, LibraryQueries) {
    simboard::SimD3xx usb;
    usb.add_device({.serial = "ABC", .description = "Board one", .flags = 4, .type = 601, .id = 0x0403601F,
                    .location = 0x21});
    // Both arrays are filled to the last byte, so reading them as C strings would run past their
    // end.
    char serial[32], description[32];
    std::memset(serial, 'S', 32);
    std::memset(description, 'D', 32);
    usb.add_raw_device({.flags = 1, .type = 600, .id = 0x601E, .location = 2}, serial, description);

    {
        auto [ec, infos] = getD3XXDeviceInfoList();
        EXPECT_FALSE(ec);
        // A default-constructed error_code also means success but belongs to the system category,
        // so the name shows that the code comes from the D3XX side.
        EXPECT_EQ(ec.category().name(), std::string("FTD3XX"));
        ASSERT_EQ(infos.size(), 2u);
        EXPECT_EQ(infos[0].serialNumber, "ABC");
        EXPECT_EQ(infos[0].description, "Board one");
        EXPECT_EQ(infos[0].id, 0x0403601Fu);
        EXPECT_EQ(infos[0].locationID, 0x21u);
        // Texts filling their whole 32-byte field carry no NUL.
        EXPECT_EQ(infos[1].serialNumber, std::string(32, 'S'));
        EXPECT_EQ(infos[1].description, std::string(32, 'D'));
    }
    {
        // The library reports more devices than the nodes it was given: only
        // the nodes are read.
        usb.report_device_count(40);
        auto [ec, infos] = getD3XXDeviceInfoList();
        EXPECT_FALSE(ec);
        EXPECT_EQ(infos.size(), 2u);
    }
    {
        // The opposite case to the one above: the result is the smaller of the reported count and
        // the nodes, here 1 of 2 where it was 2 of 40.
        usb.report_device_count(1);
        auto [ec, infos] = getD3XXDeviceInfoList();
        EXPECT_FALSE(ec);
        EXPECT_EQ(infos.size(), 1u);
    }
    {
        usb.fail_create_device_info_list(FT_IO_ERROR);
        auto [ec, infos] = getD3XXDeviceInfoList();
        // The library's status number arrives unchanged as the error value, under the D3XX
        // category.
        EXPECT_EQ(ec.value(), 4);
        EXPECT_TRUE(infos.empty());
    }
    {
        usb.fail_get_device_info_list(FT_DEVICE_NOT_CONNECTED);
        auto [ec, infos] = getD3XXDeviceInfoList();
        // Getting 30 and not 4 also shows that the creation failure set in the previous block is
        // no longer in force.
        EXPECT_EQ(ec.value(), 30);
        EXPECT_TRUE(infos.empty());
        // Through the lister: nothing appended, no exception.
        usb.fail_get_device_info_list(FT_DEVICE_NOT_CONNECTED);
        Vorn::DeviceList list;
        EXPECT_NO_THROW(Vorn::getD3XXDevices("D3XX", list));
        EXPECT_TRUE(list.empty());
    }
    EXPECT_TRUE(usb.violations().empty());
}

// No SimD3xx object is alive here, so the query reaches the D3XX library the tests are linked
// with. An empty list has to come with success, not with an error.
TEST(D3xxListing, ProductionStandInListsNothing) {
    auto [ec, infos] = getD3XXDeviceInfoList();
    EXPECT_FALSE(ec);
    EXPECT_TRUE(infos.empty());
}

// ---------------------------------------------------------------------------
// FTDI USB 2 (libftdi1)

class LibftdiListing : public ::testing::Test {
protected:
    // Runs after each test body while the fake is still alive, so a context or list node left
    // behind by a search is counted here.
    void TearDown() override {
        EXPECT_EQ(ftdi.live_contexts(), 0u);
        EXPECT_EQ(ftdi.live_list_nodes(), 0u);
        EXPECT_TRUE(ftdi.violations().empty());
    }
    // Each test gets its own fixture object and so starts with no devices and no failures set.
    simboard::FakeLibftdi ftdi;
};

TEST_F(LibftdiListing, FindsBoardsWithTheirStrings) {
    ftdi.add_device({.serial = "S1", .description = "D1", .manufacturer = "M1"});
    ftdi.add_device({.serial = "other", .product = 0x6001});  // another product: not searched
    ftdi.add_device({.serial = "S2", .strings_fail = true});  // unreadable strings: skipped
    // 300 characters are more than the string buffer takes; the result below is cut to 256.
    ftdi.add_device({.serial = std::string(300, 's'), .description = "D3", .manufacturer = "M3"});

    auto found = findLibFTDIDevices();
    // Two of the four remain, in the order they were added, so found[1] is the fourth device.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serialNumber, "S1");
    EXPECT_EQ(found[0].description, "D1");
    EXPECT_EQ(found[0].manufacturer, "M1");
    EXPECT_EQ(found[1].serialNumber, std::string(256, 's'));  // bounded by its buffer

    // The same devices through the lister, which passes on just the three strings and the class
    // name.
    Vorn::DeviceList list;
    Vorn::getLibFTDIDevices("LibFTDI", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Description{{"class", "LibFTDI"},
                                    {"description", "D1"},
                                    {"manufacturer", "M1"},
                                    {"serialNumber", "S1"}}));

    // With an explicit product the search finds only the device that the default search passed
    // over.
    auto other = findLibFTDIDevices(0x0403, 0x6001);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].serialNumber, "other");
}

TEST_F(LibftdiListing, SearchFailuresThrowTheirMessages) {
    ftdi.add_device({.serial = "S1"});
    // The codes -3, -5 and -6 have texts of their own; other negative results, here -7 and -1,
    // share the fallback text.
    const std::pair<int, const char*> rows[] = {
        {-3, "ftdi_usb_find_all() failed: out of memory"},
        {-5, "ftdi_usb_find_all() failed: libusb_get_device_list() failed"},
        {-6, "ftdi_usb_find_all() failed: libusb_get_device_descriptor() failed"},
        {-7, "ftdi_usb_find_all() failed: unknown error."},
        {-1, "ftdi_usb_find_all() failed: unknown error."},
    };
    for (auto [result, message] : rows) {
        // Each code is tried once with a list built part-way before the failure and once without,
        // as the cleanup differs between the two.
        for (bool partial : {true, false}) {
            SCOPED_TRACE(result);
            ftdi.fail_find_all(result, partial);
            try {
                findLibFTDIDevices();
                // Reached only when the search returns normally. An exception of another type is
                // not caught here and fails the test through the framework.
                ADD_FAILURE() << "no exception";
            } catch (const async_libftdi::libftdi_exception& e) {
                EXPECT_STREQ(e.what(), message);
            }
            // A list built part-way and the context are released.
            EXPECT_EQ(ftdi.live_list_nodes(), 0u);
            // Checking in each round ties a leak to the result code in the trace, which TearDown
            // could not do.
            EXPECT_EQ(ftdi.live_contexts(), 0u);
        }
    }
}

// Creation fails before there is anything to search or free, so the message names ftdi_new and the
// counts in TearDown must still be zero.
TEST_F(LibftdiListing, NoContext) {
    ftdi.fail_new(true);
    try {
        findLibFTDIDevices();
        ADD_FAILURE() << "no exception";
    } catch (const async_libftdi::libftdi_exception& e) {
        EXPECT_STREQ(e.what(), "ftdi_new() failed");
    }
}

// A plain TEST without the fixture: no FakeLibftdi exists, so the calls go to the installed
// library.
TEST(LibftdiListingReal, NoDeviceAttached) {
    // The real libftdi1 on a machine without such a board.
    ftdi_context* probe = ftdi_new();
    if (!probe) GTEST_SKIP() << "libftdi1 cannot create a context here";
    // The probe only answers whether a context can be created; the listing below does not use it.
    ftdi_free(probe);
    Vorn::DeviceList list;
    try {
        Vorn::getLibFTDIDevices("LibFTDI", list);
    } catch (const async_libftdi::libftdi_exception& e) {
        // A machine where USB enumeration is not possible says nothing about the listing, so the
        // test is skipped, not failed.
        GTEST_SKIP() << "libusb cannot search on this machine: " << e.what();
    }
    EXPECT_TRUE(list.empty());
}

// ---------------------------------------------------------------------------
// Vorn::getDevices

TEST(GetDevices, NothingAttached) {
    simboard::FakeTtyTree tree;
    SerialRoots roots(tree);
    Vorn vorn(nullptr, nullptr);
    auto [list, names] = vorn.getDevices();
    EXPECT_TRUE(list.empty());
    // Real libftdi1: only its own machine decides whether it can search.
    ftdi_context* probe = ftdi_new();
    // The test repeats the search by hand to learn which outcome to expect, because getDevices
    // leaves out the name of a transport whose search throws.
    bool libftdi_usable = probe != nullptr;
    if (probe) {
        ftdi_device_list* devices = nullptr;
        // ftdi_usb_find_all returns the number of devices found or a negative code. Zero devices
        // is a usable library, hence >= 0.
        libftdi_usable = ftdi_usb_find_all(probe, &devices, 0x0403, 0x6C68) >= 0;
        // The list is freed before the context. The pointer starts as null, so this also holds
        // when the search produced nothing.
        ftdi_list_free(&devices);
        ftdi_free(probe);
    }
    if (libftdi_usable)
        EXPECT_EQ(names, (Names{"Serial", "D3XX", "LibFTDI"}));
    else
        EXPECT_EQ(names, (Names{"Serial", "D3XX"}));
}

// One device on each transport fixes the order of both results: Serial, D3XX, LibFTDI. Failures
// are then added step by step on the same Vorn object.
TEST(GetDevices, OrderNamesAndRebuild) {
    simboard::FakeTtyTree tree;
    tree.add_usb_serial("ttyUSB0", {"FTDI", "FT232R", "FT12AB", "0403", "6015"});
    SerialRoots roots(tree);
    simboard::SimD3xx usb;
    usb.add_device({.serial = "U3"});
    simboard::FakeLibftdi ftdi;
    ftdi.add_device({.serial = "U2"});

    Vorn vorn(nullptr, nullptr);
    // The list part of the returned pair is a reference, so first.first shows the rebuilt entries
    // after the next call; its contents have to be checked before that.
    auto first = vorn.getDevices();
    EXPECT_EQ(first.second, (Names{"Serial", "D3XX", "LibFTDI"}));
    ASSERT_EQ(first.first.size(), 3u);
    EXPECT_EQ(get(first.first[0], "class"), "Serial");
    EXPECT_EQ(get(first.first[0], "name"), tree.dev() + "/ttyUSB0");
    EXPECT_EQ(get(first.first[0], "serialNumber"), "FT12AB");
    EXPECT_EQ(get(first.first[1], "class"), "D3XX");
    EXPECT_EQ(get(first.first[1], "serialNumber"), "U3");
    EXPECT_EQ(get(first.first[2], "class"), "LibFTDI");
    EXPECT_EQ(get(first.first[2], "serialNumber"), "U2");

    // A second call rebuilds the same list object.
    usb.fail_create_device_info_list(FT_OTHER_ERROR);
    ftdi.fail_find_all(-5);
    auto second = vorn.getDevices();
    EXPECT_EQ(&second.first, &first.first);
    // A failing D3XX query lists nothing but keeps its name; a failing
    // libftdi1 search leaves "LibFTDI" out and keeps the others' entries.
    EXPECT_EQ(second.second, (Names{"Serial", "D3XX"}));
    ASSERT_EQ(second.first.size(), 1u);
    EXPECT_EQ(get(second.first[0], "class"), "Serial");

    ftdi.fail_new(true);
    auto third = vorn.getDevices();
    EXPECT_EQ(third.second, (Names{"Serial", "D3XX"}));
    // Back to two entries: the D3XX failure applied to the second call only, so U3 is listed again
    // beside the serial port.
    EXPECT_EQ(third.first.size(), 2u);
    // This test has no fixture, so it checks for leaks itself, after both the failed search and
    // the failed context creation.
    EXPECT_EQ(ftdi.live_contexts(), 0u);
    EXPECT_EQ(ftdi.live_list_nodes(), 0u);
}

}  // namespace devices_test
