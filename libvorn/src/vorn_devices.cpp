// Vorn's device listing: serial ports, FTDI USB 3 (D3XX) and FTDI USB 2
// (libftdi1) boards, as device descriptions that Vorn::open accepts.

#include "async_libftdi.h"
#include "d3xx_library.h"
#include "device_listing.h"
#include "libftdi_seam.h"
#include "vorn_impl.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Guards both roots as a pair, so a listing never combines the device root of one setting with the
// sysfs root of another.
std::mutex serial_roots_mutex;
std::string serial_dev_root = "/dev";
std::string serial_sys_root = "/sys";

// Lower-case hexadecimal, padded with zeros to min_digits but never cut: hex(0x1f, 4) is "001f"
// and hex(0x12345, 4) is "12345". A 64-bit value has at most 16 digits, so the buffer has room for
// the small widths used here.
std::string hex(uint64_t value, int min_digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llx", min_digits, static_cast<unsigned long long>(value));
    return text;
}

// Up to the first NUL, never past the field.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The part of `text` from `pos` on, at most `count` characters; empty when
// `pos` lies past its end.
std::string piece(const std::string& text, std::size_t pos, std::size_t count = std::string::npos) {
    // substr throws when the position is past the end, so that case is caught first; a position
    // equal to the size already gives an empty string.
    return pos > text.size() ? std::string() : text.substr(pos, count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library queries

std::vector<LibFTDIDeviceInfo> findLibFTDIDevices(uint16_t vendor, uint16_t product) {
    const auto& ftdi = libftdi_seam::api();
    ftdi_context* ctx = ftdi.new_context();
    if (!ctx) throw async_libftdi::libftdi_exception("ftdi_new() failed");

    // Released on every way out, exceptions included.
    ftdi_device_list* list = nullptr;
    // Holds the list pointer by reference because the guard is built before usb_find_all fills it
    // in. The list is freed before the context it was obtained with.
    struct release {
        const libftdi_seam::calls& ftdi;
        ftdi_context* ctx;
        ftdi_device_list*& list;
        ~release() {
            if (list) ftdi.list_free(&list);
            ftdi.free_context(ctx);
        }
    } guard{ftdi, ctx, list};

    // A negative result is an error and throws; zero devices is a normal result and gives an empty
    // vector.
    int found = ftdi.usb_find_all(ctx, &list, vendor, product);
    if (found < 0) {
        switch (found) {
        case -3: throw async_libftdi::libftdi_exception("ftdi_usb_find_all() failed: out of memory");
        case -5:
            throw async_libftdi::libftdi_exception("ftdi_usb_find_all() failed: libusb_get_device_list() failed");
        case -6:
            throw async_libftdi::libftdi_exception(
                "ftdi_usb_find_all() failed: libusb_get_device_descriptor() failed");
        default: throw async_libftdi::libftdi_exception("ftdi_usb_find_all() failed: unknown error.");
        }
    }

    std::vector<LibFTDIDeviceInfo> devices;
    for (ftdi_device_list* node = list; node; node = node->next) {
        char manufacturer[256] = {};
        char description[256] = {};
        char serial[256] = {};
        // A device whose strings cannot be read is skipped, and the others are still listed.
        if (ftdi.usb_get_strings2(ctx, node->dev, manufacturer, sizeof manufacturer, description,
                                  sizeof description, serial, sizeof serial) != 0)
            continue;
        // The description comes first here, although the library call fills in the manufacturer
        // first.
        devices.push_back({field_text(description), field_text(manufacturer), field_text(serial)});
    }
    return devices;
}

std::vector<LibFTDIDeviceInfo> findLibFTDIDevices() {
    return findLibFTDIDevices(async_libftdi::vendor_id, async_libftdi::product_id);
}

// Queries in two steps that must stay in this order: the first call builds the library's device
// list and gives its size, the second copies the entries out. Any failing step returns its status
// with an empty vector.
std::pair<std::error_code, std::vector<D3XXDeviceInfo>> getD3XXDeviceInfoList() {
    const ftd3xx::functions& ft = d3xx_library::get();
    uint32_t count = 0;
    if (FT_STATUS st = ft.FT_CreateDeviceInfoList(&count); st != FT_OK)
        return {make_error_code(static_cast<ftd3xx_error>(st)), {}};
    if (count == 0) return {make_error_code(static_cast<ftd3xx_error>(FT_OK)), {}};

    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    std::memset(nodes.data(), 0, nodes.size() * sizeof(FT_DEVICE_LIST_INFO_NODE));
    uint32_t reported = count;
    if (FT_STATUS st = ft.FT_GetDeviceInfoList(nodes.data(), &reported); st != FT_OK)
        return {make_error_code(static_cast<ftd3xx_error>(st)), {}};

    std::vector<D3XXDeviceInfo> infos;
    // The library may report more devices than there were nodes (one plugged
    // in between the two calls); only the nodes it could fill are read.
    const uint32_t n = std::min(reported, count);
    // With 2 nodes and 3 devices reported, n is 2; with 1 reported, n is 1 and the untouched
    // zeroed node is not listed.
    infos.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const auto& node = nodes[i];
        infos.push_back({node.flags, node.type, node.id, node.location_id, field_text(node.serial_number),
                         field_text(node.description)});
    }
    return {make_error_code(static_cast<ftd3xx_error>(FT_OK)), std::move(infos)};
}

// ---------------------------------------------------------------------------
// Conversions

namespace device_listing {

// Like the other append functions, adds to the list without clearing it, so the results of several
// transports can be gathered in one list.
void append_serial_devices(const std::string& className, const std::vector<serial::PortInfo>& ports,
                           Vorn::DeviceList& devices) {
    for (const auto& port : ports) {
        // The comparison uses the full path, so ttyS nodes are left out only under /dev; those
        // below another root set by set_serial_roots are listed.
        if (port.device_path.rfind("/dev/ttyS", 0) == 0) continue;
        auto& device = devices.emplace_back();
        device["class"] = className;
        device["name"] = port.device_path;
        device["description"] = port.description;

        // A hardware text cut short (e.g. "USB VID:PID=: " when sysfs gave no
        // identifiers) leaves the fields it does not reach empty instead of
        // losing this port and every later one.
        const std::string& hw = port.hardware_info;
        // The offsets follow the layout written by usb_hardware_id. In "USB VID:PID=0403:6014
        // SNR=AB12", p is 4, so the vendor starts at 12 and the product at 17, past the colon.
        if (auto p = hw.find("VID:PID"); p != std::string::npos) {
            device["vendorID"] = piece(hw, p + 8, 4);
            device["productID"] = piece(hw, p + 13, 4);
        } else {
            device["vendorID"] = "";
            device["deviceID"] = "";
        }
        // The value starts after the four characters "SNR=" and runs to the next blank or the end
        // of the text. A serial number that contains a blank is therefore cut there: "SNR=AB 12"
        // gives "AB".
        if (auto s = hw.find("SNR"); s != std::string::npos) {
            auto blank = s + 4 <= hw.size() ? hw.find(' ', s + 4) : std::string::npos;
            device["serialNumber"] =
                blank == std::string::npos ? piece(hw, s + 4) : hw.substr(s + 4, blank - (s + 4));
        } else {
            device["serialNumber"] = "";
        }
    }
}

void append_d3xx_devices(const std::string& className, const std::vector<D3XXDeviceInfo>& infos,
                         Vorn::DeviceList& devices) {
    for (const auto& info : infos) {
        auto& device = devices.emplace_back();
        device["class"] = className;
        device["busy"] = (info.flags & 1) ? "1" : "0";
        // Bit 2 is tested before bit 1, so flags of 6 give "superSpeed", 2 gives "hiSpeed" and 0
        // gives "fullSpeed".
        device["speed"] = (info.flags & 4) ? "superSpeed" : (info.flags & 2) ? "hiSpeed" : "fullSpeed";
        // Types 600 to 603 are passed on as decimal text, such as "601"; other values become
        // "UNDEFINED".
        device["type"] = (info.type >= 600 && info.type <= 603) ? std::to_string(info.type) : "UNDEFINED";
        device["locationID"] = hex(info.locationID, 1);
        device["vendorID"] = "0403";
        device["deviceID"] = hex(info.id, 4);
        device["serialNumber"] = info.serialNumber;
        device["description"] = info.description;
    }
}

void append_libftdi_devices(const std::string& className, const std::vector<LibFTDIDeviceInfo>& infos,
                            Vorn::DeviceList& devices) {
    for (const auto& info : infos) {
        auto& device = devices.emplace_back();
        device["class"] = className;
        device["description"] = info.description;
        device["manufacturer"] = info.manufacturer;
        // Vorn::open uses this entry as the port for libftdi devices, so the key must be present
        // even when the text is empty.
        device["serialNumber"] = info.serialNumber;
    }
}

// Affects listings that start afterwards; one already running keeps the copies it took.
void set_serial_roots(std::string devRoot, std::string sysRoot) {
    std::lock_guard<std::mutex> lock(serial_roots_mutex);
    serial_dev_root = std::move(devRoot);
    serial_sys_root = std::move(sysRoot);
}

}  // namespace device_listing

// ---------------------------------------------------------------------------
// Vorn

void Vorn::getSerialDevices(std::string className, DeviceList& devices) {
    // Copied so that the lock is not held while the file system is searched.
    std::string devRoot, sysRoot;
    {
        std::lock_guard<std::mutex> lock(serial_roots_mutex);
        devRoot = serial_dev_root;
        sysRoot = serial_sys_root;
    }
    device_listing::append_serial_devices(className, serial::list_ports_at(devRoot, sysRoot), devices);
}

void Vorn::getD3XXDevices(std::string className, DeviceList& devices) {
    // A failing query lists nothing; it is not an error of the listing.
    device_listing::append_d3xx_devices(className, getD3XXDeviceInfoList().second, devices);
}

std::string Vorn::d3xxLibraryError() { return d3xx_library::error(); }

// Unlike the D3XX query, a failing libftdi query throws out of this function. It does so before
// anything is appended, so the list is left as it was.
void Vorn::getLibFTDIDevices(std::string className, DeviceList& devices) {
    device_listing::append_libftdi_devices(className, findLibFTDIDevices(), devices);
}

// Rebuilds the list held by this object and returns a reference to it, so the next call, or moving
// the object's link elsewhere, changes what the caller sees. The names are those of the listers
// that returned without throwing; a failed D3XX query still counts, because its status is dropped.
std::pair<const Vorn::DeviceList&, std::vector<std::string>> Vorn::getDevices() {
    DeviceList& devices = pimpl->devices;
    devices.clear();
    std::vector<std::string> names;
    using lister = void (*)(std::string, DeviceList&);
    const std::pair<const char*, lister> listers[] = {
        {IFSerialName, &Vorn::getSerialDevices},
        {IFd3xxName, &Vorn::getD3XXDevices},
        {IFlibftdiName, &Vorn::getLibFTDIDevices},
    };
    for (const auto& [name, list] : listers) {
        // One transport's failure leaves only its own name out.
        try {
            list(name, devices);
            // Reached only after the lister has returned, which is what keeps a throwing
            // transport's name out.
            names.emplace_back(name);
        } catch (const abi::__forced_unwind&) {
            // glibc cancels a thread by unwinding with this exception. It must be passed on, since
            // swallowing it in the catch-all below would abort the process.
            throw;
        } catch (...) {
        }
    }
    return {devices, std::move(names)};
}
