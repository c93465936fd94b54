// OrderChecker and PWMModule.
//
// The order checker's callable runs on the link's reader thread, straight
// from the library's push handler (the binding starts no thread): the
// adapter takes the interpreter lock per call and marks the thread as the
// link's reader thread, so that a call in the callable that would wait for
// that very thread refuses at once (Session::enter). setCallback gives the
// interpreter lock up before the library takes its callback lock, which the
// reader thread holds while it waits for the interpreter lock.
//
// The pulse-output module shares one set of staging registers between its
// channels: its bus calls hold the module's mutex (serialised), so that two
// Python threads, free to overlap once the interpreter lock is given up,
// never stage each other's values.

#include "pylibqel.h"

#include "callback.h"
#include "liveness.h"

#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using CountCallback = std::function<void(uint32_t)>;

/// The callable setCallback returns for the callback it replaced: it calls
/// the Python callable directly on the calling thread (no callback mark).
py::object previousCallable(CountCallback old) {
    using Adapter = CallbackAdapter<void, uint32_t>;
    if (const Adapter* adapter = old.target<Adapter>()) {
        std::shared_ptr<const SharedCallable> callable = adapter->shared();
        return py::cpp_function([callable](uint32_t count) { callable->get()(count); });
    }
    // Not installed by Python: called as the library would, without the lock.
    auto shared = std::make_shared<CountCallback>(std::move(old));
    return py::cpp_function([shared](uint32_t count) {
        py::gil_scoped_release unlocked;
        (*shared)(count);
    });
}

std::vector<PWMModule::seconds> toSeconds(const std::vector<double>& values) {
    std::vector<PWMModule::seconds> out;
    out.reserve(values.size());
    for (double v : values) out.emplace_back(v);
    return out;
}

const char* const configDoc =
    "Configures the parameters of the selected channel\n"
    "\n"
    "Parameter ``channel``:\n"
    "    channel index\n"
    "\n"
    "Parameter ``delay``:\n"
    "    number of clock periods of delay\n"
    "\n"
    "Parameter ``tup``:\n"
    "    number of clock periods for the high part of the wave\n"
    "\n"
    "Parameter ``tdown``:\n"
    "    number of clock periods for the low part of the wave\n"
    "\n"
    "Parameter ``start``:\n"
    "    if true, also starts the channel output (defaults to false)";

}  // namespace

void bindOrderChecker(py::module_& m) {
    py::class_<OrderChecker, QelSoftwareModule, ModuleHolder<OrderChecker>> cls(
        m, "OrderChecker",
        "The OrderChecker is used to check if there were non-ordered timestamp\n"
        "on the koyl");
    // Read from the board at every access.
    cls.def_property_readonly("errorCount", releasedMethod(&OrderChecker::errorCount));
    cls.def_property_readonly("filterEnabled", releasedMethod(&OrderChecker::filterEnabled));
    cls.def("enableFilter", releasedMethod(&OrderChecker::enableFilter), "Enable filtering for non-ordered events");
    cls.def("disableFilter", releasedMethod(&OrderChecker::disableFilter),
            "Disable filtering for non-ordered events");
    cls.def(
        "setCallback",
        [](OrderChecker* self, Callback<void(uint32_t)> callback) -> py::object {
            const void* link = sessionOf(static_cast<const void*>(&liveModule(self)))->owner;
            CountCallback fn = adaptOnReader(callback, self, link, "OrderChecker callback");
            CountCallback old =
                released(self, [&](OrderChecker& module) { return module.setCallback(std::move(fn)); });
            if (!old) return py::none();
            return previousCallable(std::move(old));
        },
        "Set the callback defined by the user, which will be called when non-\n"
        "ordered timestamps are detected\n"
        "\n"
        "When many non-ordered timestamps are detected, the calls may be rate-\n"
        "limited in hardware\n"
        "\n"
        "Parameter ``x``:\n"
        "    User callback (see also userCallback_t)\n"
        "\n"
        "Returns:\n"
        "    The previous callback, which this module will not call any more");
}

void bindPWMModule(py::module_& m) {
    using Seconds = PWMModule::seconds;
    using Channels = std::vector<uint32_t>;

    py::class_<PWMModule, QelSoftwareModule, ModuleHolder<PWMModule>> cls(
        m, "PWMModule", "The PWMModule is used to program the PWM_Controller IP");
    cls.def_property_readonly("clockFrequency", liveField(&PWMModule::clockFrequency),
                              "Clock frequency used by the PWM module (read from master_module.json)");
    cls.def_property_readonly("LSB", liveField(&PWMModule::LSB), "Clock period of the PWM module (1/clockFrequency)");
    cls.def_property_readonly("ch_num", liveField(&PWMModule::ch_num),
                              "Number of channels of the PWM_Controller implementation");
    cls.def_property_readonly("bitDelay", liveField(&PWMModule::bitDelay),
                              "Number of bits for the delay counter of the PWM_Controller\n"
                              "implementation");
    cls.def_property_readonly("bitPeriod", liveField(&PWMModule::bitPeriod),
                              "Number of bits for the PWM counter of the PWM_Controller\n"
                              "implementation");
    cls.def_property_readonly("maxDelay", liveField(&PWMModule::maxDelay),
                              "Maximum number of clock periods of delay of the PWM_Controller\n"
                              "implementation");
    cls.def_property_readonly("maxPeriod", liveField(&PWMModule::maxPeriod),
                              "Maximum number of clock periods of the pwm (Tup+Tdown) of the\n"
                              "PWM_Controller implementation");

    const char* const startDoc =
        "Starts the selected channel PWM output\n"
        "\n"
        "Parameter ``channel``:\n"
        "    channel index to be started";
    cls.def(
        "startPWM",
        [](PWMModule* self, uint32_t channel) { serialised(self, [&](PWMModule& pwm) { pwm.startPWM(channel); }); },
        py::arg("channel"), startDoc);
    cls.def(
        "startPWM",
        [](PWMModule* self, Channels channels) {
            serialised(self, [&](PWMModule& pwm) { pwm.startPWM(channels); });
        },
        py::arg("channels"), startDoc);

    const char* const resetDoc =
        "Resets the selected channel PWM output to constant zero\n"
        "\n"
        "Parameter ``channel``:\n"
        "    channel index to be reset";
    cls.def(
        "resetPWM",
        [](PWMModule* self, uint32_t channel) { serialised(self, [&](PWMModule& pwm) { pwm.resetPWM(channel); }); },
        py::arg("channel"), resetDoc);
    cls.def(
        "resetPWM",
        [](PWMModule* self, Channels channels) {
            serialised(self, [&](PWMModule& pwm) { pwm.resetPWM(channels); });
        },
        py::arg("channels"), resetDoc);

    // Tried in this order: all-int timings are clock counts; a float among
    // them makes the call a seconds form.
    cls.def(
        "configChannels",
        [](PWMModule* self, uint32_t channel, uint32_t delay, uint32_t tup, uint32_t tdown, bool start) {
            serialised(self, [&](PWMModule& pwm) { pwm.configChannels(channel, delay, tup, tdown, start); });
        },
        py::arg("channel"), py::arg("delay"), py::arg("tup"), py::arg("tdown"), py::arg("start") = false, configDoc);
    cls.def(
        "configChannels",
        [](PWMModule* self, Channels channels, Channels delay, Channels tup, Channels tdown, bool start) {
            serialised(self, [&](PWMModule& pwm) { pwm.configChannels(channels, delay, tup, tdown, start); });
        },
        py::arg("channels"), py::arg("delay"), py::arg("tup"), py::arg("tdown"), py::arg("start") = false,
        configDoc);
    cls.def(
        "configChannels",
        [](PWMModule* self, uint32_t channel, double delay, double tup, double tdown, bool start) {
            serialised(self, [&](PWMModule& pwm) {
                pwm.configChannels(channel, Seconds(delay), Seconds(tup), Seconds(tdown), start);
            });
        },
        py::arg("channel"), py::arg("delay"), py::arg("tup"), py::arg("tdown"), py::arg("start") = false, configDoc);
    cls.def(
        "configChannels",
        [](PWMModule* self, Channels channels, const std::vector<double>& delay, const std::vector<double>& tup,
           const std::vector<double>& tdown, bool start) {
            const auto delays = toSeconds(delay);
            const auto tups = toSeconds(tup);
            const auto tdowns = toSeconds(tdown);
            serialised(self, [&](PWMModule& pwm) { pwm.configChannels(channels, delays, tups, tdowns, start); });
        },
        py::arg("channels"), py::arg("delay"), py::arg("tup"), py::arg("tdown"), py::arg("start") = false,
        configDoc);

    cls.def(
        "setFrequency",
        [](PWMModule* self, uint32_t channel, double freq, double dutyCycle) {
            return serialised(self, [&](PWMModule& pwm) { return pwm.setFrequency(channel, freq, dutyCycle); });
        },
        py::arg("channel"), py::arg("freq_Hz"), py::arg("DC") = 0.5,
        "Helper to set specific frequency on a channel\n"
        "\n"
        "Parameter ``channel``:\n"
        "    channel index\n"
        "\n"
        "Parameter ``freq_Hz``:\n"
        "    the waveform frequency in Hertz\n"
        "\n"
        "Parameter ``DC``:\n"
        "    duty cycle, from 0 to 1\n"
        "\n"
        "Returns:\n"
        "    a pair: the actual frequency and the actual duty cycle");
}

}  // namespace pylibqel
