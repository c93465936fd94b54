#pragma once
// Serial ports of a Linux machine, found under /dev and described from sysfs.

#include "vorn.h"

#include <string>
#include <vector>

namespace serial {

struct PortInfo {
    /// Path of the device node as found, e.g. /dev/ttyUSB0.
    std::string device_path;
    /// USB ports: manufacturer, product and serial number; otherwise the
    /// node's base name.
    std::string description;
    /// USB ports: "USB VID:PID=vvvv:pppp SNR=serial"; others: the first line
    /// of the port's sysfs "id" file; "n/a" when nothing is known.
    std::string hardware_info;
};

/// The serial ports, ttyACM first, then ttyS, ttyUSB, tty.* and cu.* nodes,
/// each group in glob's sorted order. Never fails: missing sysfs files only
/// leave the fallbacks.
VORN_EXPORT std::vector<PortInfo> list_ports();

/// As `list_ports`, with the device nodes under `devRoot` and sysfs at
/// `sysRoot` (list_ports passes "/dev" and "/sys"), so tests can list a
/// tree of their own.
std::vector<PortInfo> list_ports_at(const std::string& devRoot, const std::string& sysRoot);

}  // namespace serial
