/*
 * Builds a throwaway directory tree shaped like /dev and sysfs. Each port gets an empty file under
 * dev, and the variants differ in what its device entry under sys/class/tty is: a directory, a
 * link into a made-up USB device, or a broken link. The constructor creates the skeleton, the add
 * methods fill it, and the destructor deletes it.
 */
#include "fake_tty_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace simboard {

FakeTtyTree::FakeTtyTree() {
    std::string pattern = (fs::temp_directory_path() / "fake-tty-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(dev());
    fs::create_directories(sys() + "/class/tty");
    fs::create_directories(sys() + "/devices");
}

FakeTtyTree::~FakeTtyTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
}

void FakeTtyTree::write_file(const std::string& relative, const std::string& content) {
    fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void FakeTtyTree::add_node(const std::string& name) { write_file("dev/" + name, ""); }

void FakeTtyTree::add_plain(const std::string& name, std::optional<std::string> id) {
    add_node(name);
    std::string device = "sys/class/tty/" + name + "/device";
    fs::create_directories(fs::path(root) / device);
    if (id) write_file(device + "/id", *id);
}

void FakeTtyTree::add_usb(const std::string& name, const UsbAttributes& a, bool acm) {
    add_node(name);
    int port = next_port++;
    std::string usb_device = "sys/devices/usb1/1-" + std::to_string(port);
    std::string interface = usb_device + "/1-" + std::to_string(port) + ":1.0";
    // The first port, ttyUSB0, gets sys/devices/usb1/1-1/1-1:1.0/ttyUSB0; an ACM port there stops
    // at 1-1:1.0. A reader must therefore climb a different number of levels to the attributes.
    std::string target = acm ? interface : interface + "/" + name;
    fs::create_directories(fs::path(root) / target);
    if (a.manufacturer) write_file(usb_device + "/manufacturer", *a.manufacturer);
    if (a.product) write_file(usb_device + "/product", *a.product);
    if (a.serial) write_file(usb_device + "/serial", *a.serial);
    if (a.idVendor) write_file(usb_device + "/idVendor", *a.idVendor);
    if (a.idProduct) write_file(usb_device + "/idProduct", *a.idProduct);
    fs::path class_dir = fs::path(root) / "sys/class/tty" / name;
    fs::create_directories(class_dir);
    // Relative, as sysfs links are.
    fs::create_directory_symlink(fs::relative(fs::path(root) / target, class_dir), class_dir / "device");
}

void FakeTtyTree::add_usb_serial(const std::string& name, const UsbAttributes& attributes) {
    add_usb(name, attributes, false);
}

void FakeTtyTree::add_usb_acm(const std::string& name, const UsbAttributes& attributes) {
    add_usb(name, attributes, true);
}

void FakeTtyTree::add_dangling(const std::string& name) {
    add_node(name);
    fs::path class_dir = fs::path(root) / "sys/class/tty" / name;
    fs::create_directories(class_dir);
    // Three levels up from the port's class directory is sys, so the target falls under
    // sys/devices/nowhere, which add_dangling does not create.
    fs::create_directory_symlink("../../../devices/nowhere/" + name, class_dir / "device");
}

}  // namespace simboard
