// The Python class QelCounterModule.
//
// Locks: the library hands its callback the counters mutex unlocked; the
// adapter below locks it, then Python runs with the interpreter lock taken
// inside the callable (library lock first, interpreter lock second). Every
// call that takes the counters mutex or waits for the callback thread gives
// up the interpreter lock first (released()), so that no thread ever holds
// the interpreter lock while it waits for that mutex.

#include "pylibqel.h"

#include "callback.h"
#include "data_callbacks.h"
#include "liveness.h"

#include "modules/qelcountermodule.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Seconds = std::chrono::duration<double>;

const char* const className = "QelCounterModule";
const char* const callbackName = "callback";

const char* const classDoc = "The QelCounterModule is used to get the average events frequency on\nQel channels";

const char* const setIntegrationTimeDoc =
    "Set the integration time, i.e. the time after wich the master counter\n"
    "will overflow and counters will be latched\n"
    "\n"
    "Parameter ``new_integrationTime``:\n"
    "    The New integration time\n"
    "\n"
    "Returns:\n"
    "    Pair of error code and the set integration time\n"
    "\n"
    "Remark:\n"
    "    Not every value can be set as integration time. In particular, are\n"
    "    allowed only multiples of the Koyl clock frequency. This\n"
    "    function rounds **down** the integration time to nearest allowed.\n"
    "    You can check the actual integration time set by looking at the\n"
    "    second element of the returned pair";

const char* const setIntegrationTimeRawDoc =
    "Set the integration time, i.e. the time after wich the master counter\n"
    "will overflow and counters will be latched\n"
    "\n"
    "Parameter ``new_integrationTime``:\n"
    "    The new integration time, expressed in multiples of Koyl clock\n"
    "    period";

const char* const setAutoPushDoc =
    "Enable/disable auto push from hardware module.\n"
    "\n"
    "Parameter ``x``:\n"
    "    If true, enables auto push, if false, disables auto push\n"
    "\n"
    "The auto push automatically send counter values to the computer upon\n"
    "counters latch. Auto push should be enabled in order to the user\n"
    "callback to be called.";

const char* const getIntegrationTimeDoc = "Get the integration time\n\nReturns:\n    Integration time, in seconds";

const char* const getIntegrationTimeRawDoc =
    "Get the integration time in multiples of Koyl clock period\n"
    "\n"
    "Returns:\n"
    "    Integration time, in Koyl clock cycles";

const char* const getCountsDoc =
    "\n"
    "\t\tGet the latest counters value\n"
    "\n"
    "\t\t.. ATTENTION::\n"
    "\t\t\tThis is a **blocking version** of QelCounterModule::getCounters(). It:\n"
    "\n"
    "\t\t\t1. calls QelCounterModule::getCounters()\n"
    "\t\t\t2. waits until the mutex is locked\n"
    "\t\t\t3. copies the counter values\n"
    "\t\t\t4. releases the lock and returns the copy\n";

const char* const setCallBackDoc =
    "\n"
    "\t\tSet the callback\n"
    "\n"
    "\t\t:param callback: the callback; it takes two arguments: the integration time in seconds (a float) and the\n"
    "\t\t\tcounter values, one per channel\n"
    "\n"
    "\t\t.. ATTENTION::\n"
    "\t\t\tThe mutex lock and release are done by the Python module\n"
    "\n"
    "\t\tThe callback is called each time the counters are updated, which happens only while \"Auto Push\" is\n"
    "\t\tenabled. It receives the current integration time and the counter values.\n"
    "\n"
    "\t\tThe callback should return quickly: counter values that arrive while it is still running are discarded.\n";

}  // namespace

void bindCounterModule(py::module_& m) {
    py::class_<QelCounterModule, QelSoftwareModule, ModuleHolder<QelCounterModule>> cls(m, "QelCounterModule",
                                                                                        classDoc);

    py::enum_<QelCounterModule::counterType_t>(cls, "counterType_t", "Type of counter, based on position")
        .value("KOYL", QelCounterModule::KOYL,
               "The counter is placed on data bus, thus counts the events processed by\nthe Qel")
        .value("INPUTLOGIC", QelCounterModule::INPUTLOGIC,
               "The counter is placed on FPGA input, thus counts the events received\non the Qel input")
        .export_values();

    cls.def_property_readonly("countersWidth", liveField(&QelCounterModule::countersWidth), "Counters width in bits");
    cls.def_property_readonly("counterType", liveField(&QelCounterModule::counterType),
                              "Type of counter (Koyl or input logic)");

    cls.def(
        "getCounts",
        [](QelCounterModule* self) {
            // Inside this counter's callback the mutex is this thread's own.
            refuseUnderDataLock(self, "getCounts()", className, callbackName);
            // The pair becomes (float, UInt32Vector) with the interpreter
            // lock back; the vector takes over the copy.
            return released(self, [](QelCounterModule& module) { return copyCounts(module); });
        },
        getCountsDoc);

    cls.def(
        "setIntegrationTime",
        [](QelCounterModule* self, double new_integrationTime) {
            return released(self, [&](QelCounterModule& module) {
                const auto [ec, applied] = module.setIntegrationTime(Seconds(new_integrationTime));
                return std::make_pair(ec, applied.count());
            });
        },
        py::arg("new_integrationTime"), setIntegrationTimeDoc);

    cls.def(
        "setIntegrationTime_raw",
        [](QelCounterModule* self, uint32_t intTime_raw) {
            return released(self, [&](QelCounterModule& module) { return module.setIntegrationTime(intTime_raw); });
        },
        py::arg("intTime_raw"), setIntegrationTimeRawDoc);

    cls.def("setAutoPush", releasedMethod(&QelCounterModule::setAutoPush), py::arg("enabled"), setAutoPushDoc);

    cls.def(
        "setCallBack",
        [](QelCounterModule* self, Callback<void(double, Counts)> callback) {
            std::function<void(double, Counts)> f = adapt(callback, self, "QelCounterModule callback");
            QelCounterModule::callback_type wrapped = countsCallback(std::move(f), self);
            released(self, [&](QelCounterModule& module) {
                // Returns once a running call of the replaced callback has
                // ended (at once from inside the callback): that call may be
                // waiting for the interpreter lock given up here.
                QelCounterModule::callback_type replaced = module.setCallback(std::move(wrapped));
                // Dropped here, without the interpreter lock.
                replaced = nullptr;
            });
        },
        py::arg("callback"), setCallBackDoc);

    cls.def(
        "getIntegrationTime", [](QelCounterModule* self) { return liveModule(self).getIntegrationTime().count(); },
        getIntegrationTimeDoc);

    cls.def(
        "getIntegrationTime_raw", [](QelCounterModule* self) { return liveModule(self).getIntegrationTimeRaw(); },
        getIntegrationTimeRawDoc);
}

}  // namespace pylibqel
