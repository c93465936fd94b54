/*
 * Finds serial device nodes by glob patterns and describes each from sysfs. The node's base name
 * selects its entry under class/tty; for ttyUSB and ttyACM nodes the entry's link is resolved and
 * climbed to the USB device's directory, whose attribute files give the texts. A file that cannot
 * be read comes back as an empty string, and empty results become the fallbacks at the end of the
 * loop. Nothing is kept between calls.
 */
#include "serial_list_ports.h"

#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace serial {

namespace {

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and "/" both give "/", so repeated
// climbing stops at the root.
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// realpath allocates the result with malloc when given a null buffer, hence free as the deleter.
// Links must be resolved before parent_of is applied, since the textual parent of
// ".../ttyUSB0/device" is the tty entry and not a USB directory.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

// The texts are joined as printf's "%s" would: each part up to its first NUL.
std::string as_c_text(const std::string& s) { return std::string(s.c_str()); }

std::string usb_description(const std::string& dir) {
    auto manufacturer = as_c_text(first_line(dir + "/manufacturer"));
    auto product = as_c_text(first_line(dir + "/product"));
    auto serial = as_c_text(first_line(dir + "/serial"));
    // Only when all three are missing is the result empty, which selects the node name as the
    // description. A single missing part leaves its blanks in place: "A", no product and "9" give
    // "A  9".
    if (manufacturer.empty() && product.empty() && serial.empty()) return {};
    return manufacturer + " " + product + " " + serial;
}

// Never empty, even with no file readable, so "n/a" does not appear once the USB directory exists.
// Without a serial number the text ends in a blank, as in "USB VID:PID=0403:6014 ".
std::string usb_hardware_id(const std::string& dir) {
    auto serial = as_c_text(first_line(dir + "/serial"));
    std::string snr = serial.empty() ? std::string() : "SNR=" + serial;
    auto vid = as_c_text(first_line(dir + "/idVendor"));
    auto pid = as_c_text(first_line(dir + "/idProduct"));
    return "USB VID:PID=" + vid + ":" + pid + " " + snr;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> device_nodes(const std::string& devRoot) {
    static const char* const patterns[] = {"/ttyACM*", "/ttyS*", "/ttyUSB*", "/tty.*", "/cu.*"};
    glob_t found{};
    int flags = 0;
    for (const char* pattern : patterns) {
        // A pattern without matches or a failing glob adds nothing.
        glob((devRoot + pattern).c_str(), flags, nullptr, &found);
        // The first call must run without GLOB_APPEND because it sets up the result; later calls
        // add to it, which keeps the groups in pattern order.
        flags = GLOB_APPEND;
    }
    std::vector<std::string> paths;
    paths.reserve(found.gl_pathc);
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return paths;
}

}  // namespace

std::vector<PortInfo> list_ports_at(const std::string& devRoot, const std::string& sysRoot) {
    std::vector<PortInfo> ports;
    for (auto& path : device_nodes(devRoot)) {
        std::string name = base_name(path);
        std::string device_dir = sysRoot + "/class/tty/" + name + "/device";
        std::string description;
        std::string hardware_info;
        if (starts_with(name, "ttyUSB") || starts_with(name, "ttyACM")) {
            // For example, ttyUSB0 resolves to ".../1-2/1-2:1.0/ttyUSB0" and needs two steps up to
            // reach "1-2"; ttyACM0 resolves to ".../1-2/1-2:1.0" and needs one.
            std::string usb_dir = resolved(device_dir);
            if (!usb_dir.empty()) {
                usb_dir = parent_of(usb_dir);
                // A USB serial converter's node sits in an interface below
                // the USB device; a CDC-ACM node's device entry is the
                // interface itself.
                if (starts_with(name, "ttyUSB")) usb_dir = parent_of(usb_dir);
            }
            if (exists(usb_dir)) {
                description = usb_description(usb_dir);
                hardware_info = usb_hardware_id(usb_dir);
            }
        } else if (exists(device_dir + "/id")) {
            hardware_info = first_line(device_dir + "/id");
        }
        if (description.empty()) description = name;
        if (hardware_info.empty()) hardware_info = "n/a";
        ports.push_back({std::move(path), std::move(description), std::move(hardware_info)});
    }
    return ports;
}

std::vector<PortInfo> list_ports() { return list_ports_at("/dev", "/sys"); }

}  // namespace serial
