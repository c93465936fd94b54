// Serial port enumeration over fake /dev and sysfs trees.

#include "fake_tty_tree.h"
#include "serial_list_ports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace list_ports_test {

using simboard::FakeTtyTree;
using simboard::UsbAttributes;

namespace {

struct Expected {
    std::string name;  // below dev/
    std::string description;
    std::string hardware_info;
};

// The order of the expected entries matters: they are compared with the listing index by index.
struct Case {
    const char* title;
    std::function<void(FakeTtyTree&)> build;
    std::vector<Expected> expected;
};

// An attribute given as std::nullopt in the cases below stands for one that is absent. The first
// three make up the description, the last two the VID:PID pair.
const UsbAttributes full{"M", "P", "S1", "0403", "6001"};

// Spaces in the expected texts are exact. A missing serial number leaves "M P " and the hardware
// text with a trailing space, and only when all three strings are missing does the description
// fall back to the node name.
const Case cases[] = {
    {"plain ports without id files",
     [](FakeTtyTree& t) {
         t.add_plain("ttyS0");
         t.add_plain("ttyS1");
     },
     {{"ttyS0", "ttyS0", "n/a"}, {"ttyS1", "ttyS1", "n/a"}}},
    {"usb serial converter",
     [](FakeTtyTree& t) { t.add_usb_serial("ttyUSB0", full); },
     {{"ttyUSB0", "M P S1", "USB VID:PID=0403:6001 SNR=S1"}}},
    {"usb converter without serial number",
     [](FakeTtyTree& t) { t.add_usb_serial("ttyUSB0", {"M", "P", std::nullopt, "0403", "6001"}); },
     {{"ttyUSB0", "M P ", "USB VID:PID=0403:6001 "}}},
    {"usb converter without strings",
     [](FakeTtyTree& t) { t.add_usb_serial("ttyUSB0", {std::nullopt, std::nullopt, std::nullopt, "0403", "6001"}); },
     {{"ttyUSB0", "ttyUSB0", "USB VID:PID=0403:6001 "}}},
    {"usb converter without identifiers",
     [](FakeTtyTree& t) { t.add_usb_serial("ttyUSB0", {"M", "P", "S1", std::nullopt, std::nullopt}); },
     {{"ttyUSB0", "M P S1", "USB VID:PID=: SNR=S1"}}},
    {"cdc-acm takes the directory one level up",
     [](FakeTtyTree& t) { t.add_usb_acm("ttyACM0", {"Acme", "Probe", "X9", "1234", "abcd"}); },
     {{"ttyACM0", "Acme Probe X9", "USB VID:PID=1234:abcd SNR=X9"}}},
    {"groups in pattern order whatever the numbers",
     [](FakeTtyTree& t) {
         // Added in an order unlike the expected one, so the result can only come from the pattern
         // order: ttyACM, then ttyS, then ttyUSB.
         t.add_usb_serial("ttyUSB0", full);
         t.add_plain("ttyS3");
         t.add_usb_acm("ttyACM7", {"A", "B", "C", "1111", "2222"});
     },
     {{"ttyACM7", "A B C", "USB VID:PID=1111:2222 SNR=C"},
      {"ttyS3", "ttyS3", "n/a"},
      {"ttyUSB0", "M P S1", "USB VID:PID=0403:6001 SNR=S1"}}},
    {"glob order: ttyS10 before ttyS2",
     [](FakeTtyTree& t) {
         // Names are compared as text, and '1' sorts before '2', so ttyS10 comes first although it
         // was added last and has the larger number.
         t.add_plain("ttyS2");
         t.add_plain("ttyS10");
     },
     {{"ttyS10", "ttyS10", "n/a"}, {"ttyS2", "ttyS2", "n/a"}}},
    {"id file: its first line",
     [](FakeTtyTree& t) { t.add_plain("ttyS4", "PNP0501\nsecond line\n"); },
     {{"ttyS4", "ttyS4", "PNP0501"}}},
    {"node without any sysfs entry",
     [](FakeTtyTree& t) {
         // Without a sysfs entry the node is still listed, with its own name as description and
         // "n/a" as hardware text.
         t.add_node("ttyUSB3");
         t.add_node("ttyS9");
     },
     {{"ttyS9", "ttyS9", "n/a"}, {"ttyUSB3", "ttyUSB3", "n/a"}}},
    {"unresolvable device link",
     [](FakeTtyTree& t) { t.add_dangling("ttyUSB1"); },
     {{"ttyUSB1", "ttyUSB1", "n/a"}}},
    {"usb-named node whose device entry is a plain directory",
     // The directory two levels up exists but holds no attributes: the
     // identification is built from empty texts.
     [](FakeTtyTree& t) { t.add_plain("ttyUSB2"); },
     {{"ttyUSB2", "ttyUSB2", "USB VID:PID=: "}}},
    {"other node patterns, in their order",
     [](FakeTtyTree& t) {
         // Created in the reverse of the expected order, for the same reason as in the mixed case
         // above.
         t.add_node("cu.usbserial");
         t.add_node("tty.usbserial");
         t.add_node("ttyUSB0");
     },
     {{"ttyUSB0", "ttyUSB0", "n/a"}, {"tty.usbserial", "tty.usbserial", "n/a"}, {"cu.usbserial", "cu.usbserial", "n/a"}}},
    {"nothing to list", [](FakeTtyTree&) {}, {}},
};

}  // namespace

TEST(ListPorts, FakeTrees) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new tree for each case, so that nodes of one case cannot show up in the next.
        FakeTtyTree tree;
        c.build(tree);
        auto ports = serial::list_ports_at(tree.dev(), tree.sys());
        // Has to be an ASSERT: the loop indexes both lists up to ports.size().
        ASSERT_EQ(ports.size(), c.expected.size());
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i].device_path, tree.dev() + "/" + c.expected[i].name);
            EXPECT_EQ(ports[i].description, c.expected[i].description);
            EXPECT_EQ(ports[i].hardware_info, c.expected[i].hardware_info);
        }
    }
}

TEST(ListPorts, MissingDevRootGivesNothing) {
    // A directory that cannot be read gives an empty list and no exception.
    EXPECT_TRUE(serial::list_ports_at("/nonexistent-dev-root", "/nonexistent-sys-root").empty());
}

TEST(ListPorts, LongTextsAreNotCut) {
    FakeTtyTree tree;
    // The description comes to 604 characters, 2 + 600 + 2, which a fixed text buffer of a few
    // hundred bytes would cut.
    std::string long_product(600, 'p');
    tree.add_usb_serial("ttyUSB0", {"M", long_product, "S", "0403", "6001"});
    auto ports = serial::list_ports_at(tree.dev(), tree.sys());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].description, "M " + long_product + " S");
}

TEST(ListPorts, RealMachineListingDoesNotThrow) {
    // Whatever this machine has; only the path prefix is certain.
    for (const auto& port : serial::list_ports()) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(port.device_path.rfind("/dev/", 0), 0u) << port.device_path;
        EXPECT_FALSE(port.description.empty());
        EXPECT_FALSE(port.hardware_info.empty());
    }
}

}  // namespace list_ports_test
