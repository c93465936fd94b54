#pragma once
// A fake /dev and sysfs tree in a temporary directory, for listing serial
// ports without touching the machine's own (serial::list_ports_at). Removed
// by the destructor.
//
//   simboard::FakeTtyTree tree;
//   tree.add_usb_serial("ttyUSB0", {.manufacturer = "M", .product = "P", .serial = "S1"});
//   auto ports = serial::list_ports_at(tree.dev(), tree.sys());

#include <optional>
#include <string>

namespace simboard {

/// Attribute files of a USB device directory; an empty optional leaves the
/// file out.
struct UsbAttributes {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> idVendor = "0403";
    std::optional<std::string> idProduct = "6001";
};

class FakeTtyTree {
public:
    FakeTtyTree();
    ~FakeTtyTree();
    FakeTtyTree(const FakeTtyTree&) = delete;
    FakeTtyTree& operator=(const FakeTtyTree&) = delete;

    std::string dev() const { return root + "/dev"; }
    std::string sys() const { return root + "/sys"; }

    /// A node in dev only (no sysfs entry).
    void add_node(const std::string& name);
    /// A node with sys/class/tty/<name>/device as a directory, with an "id"
    /// file holding `id` when given (e.g. a PNP port).
    void add_plain(const std::string& name, std::optional<std::string> id = std::nullopt);
    /// A USB serial converter: the device link points at an interface
    /// directory below the USB device directory, which holds the attributes
    /// (ttyUSB layout: .../usbB/B-P/B-P:1.0/<name>).
    void add_usb_serial(const std::string& name, const UsbAttributes& attributes);
    /// A CDC-ACM device: the device link points at the interface directory
    /// itself (.../usbB/B-P/B-P:1.0).
    void add_usb_acm(const std::string& name, const UsbAttributes& attributes);
    /// A node whose device link points nowhere.
    void add_dangling(const std::string& name);
    /// Writes `content` as it is into `relative` (below the root).
    void write_file(const std::string& relative, const std::string& content);

private:
    void add_usb(const std::string& name, const UsbAttributes& attributes, bool acm);

    std::string root;
    int next_port = 1;
};

}  // namespace simboard
