// The Python class of the converter's input thresholds
// (ProgrammableThreshold).
//
// Locks: the set and get calls hold the session's I2C lock (i2cReleased):
// they reach the same AD56xx objects as IIC_AD56xx, whose cached codes and
// power word the library does not guard. Status arguments are checked
// against the registered members first (pybind11 builds a member from any
// int).
//
// The automatic search runs on a library thread that reports through the
// completion callable (or fills futures) and drops and reinstalls the
// counter's Python callback. autoThreshold and abortAutoThreshold may wait
// for an earlier search's thread, so they give up the interpreter lock and
// take no I2C lock; inside the completion callable of this module they
// raise instead of waiting for the very thread they run on.

#include "pylibqel.h"

#include "callback.h"
#include "enum_guard.h"
#include "future.h"
#include "liveness.h"

#include "modules/dacmodule.h"
#include "modules/virtual/programmableThreshold.h"

#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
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

const char* const autoThresholdDoc =
    "Automatically tune the threshold of the channels, setting it in the\n"
    "middle of the signal dynamics\n"
    "\n"
    "Parameter ``qelChannels``:\n"
    "    Channels to tune\n"
    "\n"
    "Parameter ``completionCallback``:\n"
    "    Function which will be called each time a channel tuning has\n"
    "    completed\n"
    "\n"
    "Returns:\n"
    "    True if the procedure has been started correctly, false if not.\n"
    "\n"
    "During the operation no other operations can be done on the specified\n"
    "Qel channel(s) and all the data coming from it has to be considered\n"
    "invalid. If successful, the Qel voltage will be set to the found\n"
    "voltage, otherwise it will be set to the previous voltage.";

const char* const autoThresholdFuturesDoc =
    "Automatically tune threshold of the channels, setting it in the middle\n"
    "\n"
    "Parameter ``qelChannels``:\n"
    "    Channels to tune\n"
    "\n"
    "Returns:\n"
    "    One future per channel, holding the result of that channel\n"
    "\n"
    "This is autoThreshold(qelChannels, completionCallback) returning\n"
    "futures instead of taking a callback.";

const char* const abortDoc =
    "Abort a running autoThreshold()\n"
    "\n"
    "Returns:\n"
    "    Whether there was a running autoThreshold thread";

/// One channel's search result.
struct PTAutoThresholdResult {
    using value_type = std::tuple<uint16_t, std::error_code, double>;
    static constexpr const char* name = "FuturePTAutoThresholdResult";
    static py::object toPython(value_type&& v) {
        return py::make_tuple(std::get<0>(v), std::move(std::get<1>(v)), std::get<2>(v));
    }
};

using Completion = Callback<void(uint16_t, std::error_code, double)>;

/// The search calls wait for the search thread, which may be the caller.
void refuseInOwnCallback(const PT* self, const char* what) {
    if (CallbackMark::current() == static_cast<const void*>(self))
        throw std::runtime_error(std::string(what) +
                                 " cannot be called from the completion callback of this ProgrammableThreshold: it "
                                 "would wait for the thread that runs the callback");
}

}  // namespace

void bindProgrammableThreshold(py::module_& m) {
    bindFuture<PTAutoThresholdResult>(m);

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
    cls.def(
        "autoThreshold",
        [](PT* self, Channels channels, const Completion& completionCallback) {
            refuseInOwnCallback(self, "autoThreshold");
            auto completion = adapt(completionCallback, self, "ProgrammableThreshold completion callback");
            // A None callable still runs the search; the library gets a
            // function that reports nowhere.
            if (!completion) completion = [](uint16_t, std::error_code, double) {};
            return released(self, [&](PT& th) { return th.autoThreshold(std::move(channels), std::move(completion)); });
        },
        py::arg("channels"), py::arg("completionCallback"), autoThresholdDoc);
    cls.def(
        "autoThreshold",
        [](PT* self, Channels channels) {
            refuseInOwnCallback(self, "autoThreshold");
            const std::shared_ptr<Session> session = sessionOf(self);
            auto futures = released(self, [&](PT& th) { return th.autoThreshold(std::move(channels)); });
            py::list out;
            for (auto& f : futures)
                out.append(py::cast(std::make_unique<PyFuture<PTAutoThresholdResult>>(std::move(f), session)));
            return out;
        },
        py::arg("channels"), autoThresholdFuturesDoc);
    cls.def(
        "abortAutoThreshold",
        [](PT* self) {
            refuseInOwnCallback(self, "abortAutoThreshold");
            return released(self, [](PT& th) { return th.abortAutoThreshold(); });
        },
        abortDoc);
}

}  // namespace pylibqel
