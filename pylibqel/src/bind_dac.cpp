// The Python classes of the digital-to-analog converters: the DAC base
// (DACModule with its status enumeration and output range), the future of
// the automatic threshold search's results, and the AD56xx chip.
//
// Locks: every IIC_AD56xx call holds the session's I2C lock (i2cReleased):
// the chip module keeps the codes and the power word it last wrote, and two
// Python threads interleaving one chip's calls would otherwise mix them.
// Status arguments are checked against the registered members first
// (pybind11 builds a member from any int: DACModule.status(5)).

#include "pylibqel.h"

#include "enum_guard.h"
#include "future.h"
#include "liveness.h"

#include "modules/dacmodule.h"
#include "modules/iic/dacmodule_AD56xx.h"

#include <cstdint>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Status = DACModule::Status;
using Channels = std::vector<uint8_t>;

const char* const dacDoc =
    "The DACModule class abstracts a generic hardware Digital-to-Analog\n"
    "Converter.\n"
    "\n"
    "Remark:\n"
    "    This class should not be used directly. To set QEL thresholds, see\n"
    "    ::ProgrammableThreshold instead.";

const char* const setChannelStatusDoc = "Enable or disable a specific channel";

const char* const setVoltageDoc =
    "Set voltage on DAC channel\n"
    "\n"
    "Parameter ``dacChannel``:\n"
    "    The DAC channel\n"
    "\n"
    "Parameter ``voltage``:\n"
    "    The voltage, in Volt";

const char* const setVoltagesDoc =
    "Set voltage on multiple DAC channels\n"
    "\n"
    "Parameter ``dacChannels``:\n"
    "    The DAC channels\n"
    "\n"
    "Parameter ``voltage``:\n"
    "    The voltage, in Volt\n"
    "\n"
    "Remark:\n"
    "    Where the chip can, the channels are set with its own all-channel\n"
    "    command; otherwise this is a loop of setVoltage(uint8_t, double)";

const char* const getVoltageDoc =
    "Get the voltage on specific channel\n"
    "\n"
    "Parameter ``dacChannel``:\n"
    "    The DAC channel to probe\n"
    "\n"
    "Returns:\n"
    "    Pair of errore code and double, which represents the voltage in\n"
    "    Volt";

/// The automatic threshold search's per-channel result.
struct DACAutoThresholdResult {
    using value_type = std::tuple<uint8_t, std::error_code, double>;
    static constexpr const char* name = "FutureDACAutoThresholdResult";
    static py::object toPython(value_type&& v) {
        return py::make_tuple(std::get<0>(v), std::move(std::get<1>(v)), std::get<2>(v));
    }
};

}  // namespace

void bindDAC(py::module_& m) {
    bindFuture<DACAutoThresholdResult>(m);

    py::class_<DACModule, QelSoftwareModule, ModuleHolder<DACModule>> cls(m, "DACModule", dacDoc);

    // Scoped in the library, so pybind11 keeps it strict: a member equals
    // only members, int() and `value` give the signed value.
    py::enum_<Status>(cls, "status")
        .value("ON", Status::ON, "Channel enabled")
        .value("HI_Z", Status::HI_Z, "Channel disabled (HI-Z)")
        .value("KEEP", Status::KEEP, "Leave untouched")
        .export_values();

    py::class_<DACModule::OutRange>(cls, "OutRange")
        .def_readonly("bitPrecision", &DACModule::OutRange::bitPrecision)
        .def_readonly("minVoltage", &DACModule::OutRange::minVoltage)
        .def_readonly("maxVoltage", &DACModule::OutRange::maxVoltage);
}

void bindAD56xx(py::module_& m) {
    // Members on IIC_AD56xx* (its registered address; DACModule lies at
    // offset 0, the I2C device base does not).
    py::class_<IIC_AD56xx, DACModule, ModuleHolder<IIC_AD56xx>> cls(m, "IIC_AD56xx", dacDoc);

    cls.def(
        "setChannelStatus",
        [](IIC_AD56xx* self, uint8_t channel, Status status) {
            requireMember(status, "status");
            return i2cReleased(self, [&](DACModule& dac) { return dac.setChannelStatus(channel, status); });
        },
        py::arg("channel"), py::arg("status"), setChannelStatusDoc);
    cls.def(
        "setChannelStatus",
        [](IIC_AD56xx* self, const Channels& channels_list, Status status, Status others_status) {
            requireMember(status, "status");
            requireMember(others_status, "others_status");
            Channels channels = channels_list;
            return i2cReleased(self,
                               [&](DACModule& dac) { return dac.setChannelStatus(channels, status, others_status); });
        },
        py::arg("channels_list"), py::arg("status"), py::arg("others_status"), setChannelStatusDoc);

    cls.def(
        "setVoltage",
        [](IIC_AD56xx* self, uint8_t dacChannel, double voltage) {
            return i2cReleased(self, [&](DACModule& dac) { return dac.setVoltage(dacChannel, voltage); });
        },
        py::arg("dacChannel"), py::arg("voltage"), setVoltageDoc);
    cls.def(
        "setVoltage",
        [](IIC_AD56xx* self, const Channels& dacChannels, double voltage) {
            Channels channels = dacChannels;
            return i2cReleased(self, [&](DACModule& dac) { return dac.setVoltage(channels, voltage); });
        },
        py::arg("dacChannels"), py::arg("voltage"), setVoltagesDoc);

    cls.def(
        "getVoltage",
        [](IIC_AD56xx* self, uint8_t channel) {
            return i2cReleased(self, [&](const DACModule& dac) { return dac.getVoltage(channel); });
        },
        py::arg("channel"), getVoltageDoc);
}

}  // namespace pylibqel
