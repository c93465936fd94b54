// The Python class of the converter's input thresholds
// (ProgrammableThreshold).
//
// Locks: the set and get calls hold the session's I2C lock (i2cReleased):
// they reach the same AD56xx objects as IIC_AD56xx, whose cached codes and
// power word the library does not guard. Status arguments are checked
// against the registered members first (pybind11 builds a member from any
// int).

#include "pylibqel.h"

#include "enum_guard.h"
#include "liveness.h"

#include "modules/dacmodule.h"
#include "modules/virtual/programmableThreshold.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Status = DACModule::Status;
using Channels = std::vector<uint16_t>;
using PT = ProgrammableThreshold;

const char* const classDoc =
    "The ProgrammableThreshold class is used to manage voltage tresholds of\n"
    "the Qel channels\n"
    "\n"
    "This is a virtual module and uses one or more hardare digital-to-\n"
    "analog coverters (see ::DACModule) to manage the voltage levels.";

const char* const setChannelStatusDoc = "Enable or disable a specific channel";

const char* const setVoltageDoc =
    "Set voltage on Qel channel\n"
    "\n"
    "Parameter ``qelChannel``:\n"
    "    The Qel channel\n"
    "\n"
    "Parameter ``voltage``:\n"
    "    The voltage, in Volt";

const char* const setVoltagesDoc =
    "Set voltage on multiple Qel channels\n"
    "\n"
    "Parameter ``qelChannel``:\n"
    "    list of Qel channels\n"
    "\n"
    "Parameter ``voltage``:\n"
    "    The voltage to apply on all the channels\n"
    "\n"
    "Where a DAC has its own all-channel command it is used; otherwise\n"
    "this is a loop of setVoltage(uint8_t, double).";

const char* const getVoltageDoc =
    "Get the voltage on specific channel\n"
    "\n"
    "Parameter ``qelChannel``:\n"
    "    The Qel channel to probe\n"
    "\n"
    "Returns:\n"
    "    Pair of errore code and double, which represents the voltage in\n"
    "    Volt";

const char* const getRangeDoc =
    "Get the voltage output range and output precision of specific qel\n"
    "channel\n"
    "\n"
    "If channel has fixed voltage, bitPrecision is 0 and minVoltage =\n"
    "maxVoltage";

}  // namespace

void bindProgrammableThreshold(py::module_& m) {
    py::class_<PT, QelSoftwareModule, ModuleHolder<PT>> cls(m, "ProgrammableThreshold", classDoc);

    cls.def(
        "setChannelStatus",
        [](PT* self, uint16_t qelChannel, Status status) {
            requireMember(status, "status");
            return i2cReleased(self, [&](PT& th) { return th.setChannelStatus(qelChannel, status); });
        },
        py::arg("qelChannel"), py::arg("status"), setChannelStatusDoc);
    cls.def(
        "setChannelStatus",
        [](PT* self, const Channels& qelChannels, Status status, Status others) {
            requireMember(status, "status");
            requireMember(others, "others");
            return i2cReleased(self, [&](PT& th) { return th.setChannelStatus(qelChannels, status, others); });
        },
        py::arg("qelChannels"), py::arg("status"), py::arg("others") = Status::KEEP, setChannelStatusDoc);
    cls.def(
        "setVoltage",
        [](PT* self, uint16_t channel, double voltage) {
            return i2cReleased(self, [&](PT& th) { return th.setVoltage(channel, voltage); });
        },
        py::arg("channel"), py::arg("voltage"), setVoltageDoc);
    cls.def(
        "setVoltage",
        [](PT* self, const Channels& channel, double voltage) {
            return i2cReleased(self, [&](PT& th) { return th.setVoltage(channel, voltage); });
        },
        py::arg("channel"), py::arg("voltage"), setVoltagesDoc);
    cls.def(
        "getVoltage",
        [](PT* self, uint16_t channel) {
            return i2cReleased(self, [&](const PT& th) { return th.getVoltage(channel); });
        },
        py::arg("channel"), getVoltageDoc);
    cls.def(
        "getRange",
        [](PT* self, uint16_t channel) {
            return i2cReleased(self, [&](const PT& th) { return th.getRange(channel); });
        },
        py::arg("channel"), getRangeDoc);
}

}  // namespace pylibqel
