#pragma once
// Internal steps of Vorn's device listing, split out so that tests can feed
// each conversion hand-made input.

#include "async_d3xx.h"
#include "serial_list_ports.h"
#include "vorn.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

/// One device found through libftdi1.
struct LibFTDIDeviceInfo {
    std::string description;
    std::string manufacturer;
    std::string serialNumber;
};

/// One entry of the D3XX library's device information list.
struct D3XXDeviceInfo {
    uint64_t flags;
    uint64_t type;
    uint64_t id;
    uint32_t locationID;
    std::string serialNumber;
    std::string description;
};

/// USB 2 boards with the given identity; throws
/// async_libftdi::libftdi_exception when libftdi1 cannot search. Devices
/// whose USB strings cannot be read are left out.
std::vector<LibFTDIDeviceInfo> findLibFTDIDevices(uint16_t vendor, uint16_t product);
/// The same for vendor 0x0403, product 0x6C68.
std::vector<LibFTDIDeviceInfo> findLibFTDIDevices();

/// The D3XX device list; a failing library call gives its status and an
/// empty list.
std::pair<std::error_code, std::vector<D3XXDeviceInfo>> getD3XXDeviceInfoList();

namespace device_listing {

/// Appends one description per port (ports under /dev/ttyS are skipped).
/// A hardware text too short for the positions it names fills what it can
/// and leaves the other fields empty.
void append_serial_devices(const std::string& className, const std::vector<serial::PortInfo>& ports,
                           Vorn::DeviceList& devices);
void append_d3xx_devices(const std::string& className, const std::vector<D3XXDeviceInfo>& infos,
                         Vorn::DeviceList& devices);
void append_libftdi_devices(const std::string& className, const std::vector<LibFTDIDeviceInfo>& infos,
                            Vorn::DeviceList& devices);

/// Test hook: where `Vorn::getSerialDevices` looks for device nodes and
/// sysfs (default "/dev" and "/sys").
VORN_EXPORT void set_serial_roots(std::string devRoot, std::string sysRoot);

}  // namespace device_listing
