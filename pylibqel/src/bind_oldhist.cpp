// The Python class QelOldHistogrammerModule (the legacy histogrammer).
//
// Locks: the library calls the bins callback without its bins mutex; the
// adapter below locks it and then calls Python, which takes the interpreter
// lock (library lock first, interpreter lock second). Every call that reaches
// the bus or takes a lock of the module gives up the interpreter lock first
// (released()); only the reads of cached values keep it. Inside the bins
// callback, the calls that would lock the bins mutex again on the same thread
// raise instead (see data_callbacks.h); the state-change callable runs without the
// mutex and may make them.

#include "pylibqel.h"

#include "callback.h"
#include "data_callbacks.h"
#include "liveness.h"

#include "modules/qelchannel.h"
#include "modules/qeloldhistogrammermodule.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Hist = QelOldHistogrammerModule;
using Edge = QelChannel::edgeTrigger_type;

// Shared by each refusal in this binding through refuseInBinsCallback(), so the class and callback
// are named the same way whichever call is turned down.
const char* const className = "QelOldHistogrammerModule";
const char* const binsCallbackName = "bins callback";

// Wrappers call this before released(), so a refusal is raised while the interpreter lock is still
// held and before the library sees the call. Inside the bins callback the current thread already
// owns the bins mutex, and a second lock on it would never be granted. A new binding whose library
// call locks that mutex needs this check as its first statement.
void refuseInBinsCallback(const Hist* self, const char* call) {
    refuseUnderDataLock(self, call, className, binsCallbackName);
}

/// A getter with a bypassCache flag: the cached value keeps the interpreter
/// lock, the board read gives it up.
template <class R>
auto cachedOrRead(R (Hist::*getter)(bool)) {
    // The member pointer is captured by value because the returned lambda lives on in the Python
    // method long after cachedOrRead() has returned. The explicit return type makes both branches
    // yield the same R, which pybind11 converts only after the lambda ends, with the interpreter
    // lock held.
    return [getter](Hist* self, bool bypassCache) -> R {
        if (!bypassCache) return (liveModule(self).*getter)(false);
        // Waiting for the board with the interpreter lock held would stall the other Python
        // threads for the whole transfer. Capturing by reference is enough, since the inner lambda
        // has run by the time released() returns its result.
        return released(self, [&](Hist& module) { return (module.*getter)(true); });
    };
}

const char* const classDoc =
    ".. deprecated::\n"
    "    This module has been deprecated and will be removed soon, use\n"
    "    ::QelHistogrammerModule instead.\n"
    "\n"
    "Deprecated module, was used to create histograms of differences\n"
    "between events on Qel channels";

const char* const setAutoPushDoc =
    "Enable/disable auto push from hardware module\n"
    "\n"
    "Parameter ``x,``:\n"
    "    If true, enables autoPush, if false, disables autoPush";

// D1
const char* const isStartedDoc =
    "Check if histogram is running\n"
    "\n"
    "Parameter ``bypassCache``:\n"
    "    If true, the property value is read from hardware (and not from\n"
    "    software cache)\n"
    "\n"
    "Returns:\n"
    "    True if histogram is running (integrating measurements)";

const char* const forcePushDoc =
    "Forces the hardware histogram to push data\n"
    "\n"
    "If the auto push is enabled, the histogram automatically push data\n"
    "when one bin is almost full.\n"
    "\n"
    "Independently from auto push status (enabled or disabled) you can\n"
    "force data push in any moment by calling this function";

const char* const resetBinsCountDoc =
    "Stop the histogram and reset histograms bins count, both in software\n"
    "and hardware";

// D2, after its first line.
#define OLDHIST_D2_TAIL                                                \
    "\n"                                                               \
    "\n"                                                               \
    "Parameter ``ch``:\n"                                              \
    "    Channel (0 to N_CH)\n"                                        \
    "\n"                                                               \
    "Parameter ``edgeSensitivity``:\n"                                 \
    "    Edge sensitivity (on which edge the measure is acquired)\n"   \
    "\n"                                                               \
    "Parameter ``reset``:\n"                                           \
    "    If true, also calls resetBinsCount();"

// The tail macro is joined to the first line by literal concatenation, so the text before it must
// be a plain string literal. The tail begins with the line breaks that end that first line, so
// none are added here.
const char* const setMeasCHDoc = "Set measurement channel" OLDHIST_D2_TAIL;
const char* const setRefCHDoc = "Set reference channel" OLDHIST_D2_TAIL;

// D3
const char* const setBinWDoc =
    "Set BIT TRUNC to match the the desired bin width.\n"
    "\n"
    "Parameter ``x``:\n"
    "    Desired bin width, in seconds\n"
    "\n"
    "Not every bin with can be obtained. Even if no error is returned,\n"
    "check with getBinW() the real bin width. If the desired bin width can\n"
    "not be obtained exactly, it is approximated to the closest narrower\n"
    "bin with.";

const char* const getBinWDoc = "Get bins width\n\nReturns:\n    The current bins width, in seconds";

// D4
const char* const setFSRDoc =
    "Set BIT TRUNCT to match the desired full scale range of histogram\n"
    "\n"
    "Parameter ``x``:\n"
    "    desired FSR, in seconds\n"
    "\n"
    "Not every FSR value can be obtained. Even if no error is returned,\n"
    "check with getFSR() the real FSR value. If the desired FSR value can\n"
    "not be obtained exactly, it is approximated to the closest wider FSR\n"
    "value.";

const char* const getFSRDoc = "Get full scale range value\n\nReturns:\n    The current FSR, in seconds";

const char* const setBitTruncDoc =
    "Sets BIT TRUNC value, directly in bits (if 0, LSB of Qel is the bin\n"
    "width)\n"
    "\n"
    "Parameter ``bitTrunc``:\n"
    "    BIT TRUNC value. Refer to README.md section Histogram Window.";

// D5: the first line, the middle, the return text.
#define OLDHIST_D5(first, returns)                                          \
    first                                                                   \
    "\n"                                                                    \
    "\n"                                                                    \
    "Parameter ``bypassCache``:\n"                                          \
    "    If true, this value is read from hardware (and not from software\n" \
    "    cache)\n"                                                          \
    "\n"                                                                    \
    "Returns:\n"                                                            \
    "    " returns

// Both macro arguments must be string literals, because they are pasted between adjacent literals.
// The first becomes the summary line and the second follows the indent under "Returns:".
const char* const getBitTruncDoc = OLDHIST_D5("Get the BIT TRUNC value, in bits", "BIT TRUNC, in bits");
const char* const getTimeOffsetDoc =
    OLDHIST_D5("Get the TIME OFFSET value, in time units", "TIME OFFSET, in seconds");
const char* const getTimeOffsetBitDoc = OLDHIST_D5("Get the TIME OFFSET value, in bits", "TIME OFFSET, in bit");

#undef OLDHIST_D2_TAIL
#undef OLDHIST_D5

const char* const setTimeOffsetDoc =
    "Set TIME OFFSET value, to match the desired time offset\n"
    "\n"
    "Parameter ``time_offset``:\n"
    "    Time offset, in seconds. Refer to README.md section Histogram\n"
    "    Window.";

const char* const setTimeOffsetBitDoc =
    "Set TIME OFFSET value, directly in bit (0 is no offset)\n"
    "\n"
    "Parameter ``time_offset``:\n"
    "    TIME OFFSET value. Refer to README.md section Histogram Window.";

// D6
const char* const setTimeTrigDoc =
    "Enable time trigger, set time interval and reset bins\n"
    "\n"
    "Parameter ``x``:\n"
    "    Timer value, in seconds\n"
    "\n"
    "If time trigger is enabled, the data will be pushed after a certain\n"
    "amount of time.\n"
    "\n"
    "If x is smaller than TimeTrig_min() the time interval will be set to\n"
    "minimum_TimeTrig. If x is greather than TimeTrig_max() the behaviour\n"
    "is undefined";

// D7
const char* const getTimeTrigDoc =
    "Get time trigger time\n"
    "\n"
    "Parameter ``bypassCache``:\n"
    "    If true, this value is read from hardware (and not from software\n"
    "    cache)\n"
    "\n"
    "Returns:\n"
    "    Pair of: bool that is true if time trigger enabled, Time trigger\n"
    "    timer (in seconds)";

const char* const disableTimeTrigDoc =
    "Disable time trigger operation and reset bins\n"
    "\n"
    "If time trigger is not enabled, does nothing";

// D8
const char* const setCallbackDoc =
    "\n"
    "\t\tSet the callback\n"
    "\n"
    "\t\t:param fun: the callback; it takes one argument: the list with the count of each bin\n"
    "\n"
    "\t\t.. ATTENTION::\n"
    "\t\t\tThe mutex lock and release are done by the Python module\n"
    "\n"
    "\t\tThe callback is called every time the hardware histogram sends data, which happens when a bin counter is\n"
    "\t\tabout to overflow and \"auto push\" is enabled, when the time trigger timer elapses, or when forcePush() is\n"
    "\t\tcalled.\n"
    "\n"
    "\t\tThe list is ordered by bin and already summed with the previous windows: unless resetBinsCount() is\n"
    "\t\tcalled, each call receives the previous histogram plus the events captured since.\n"
    "\n"
    "\t\tThe callback should return quickly. Data that arrive while it runs wait in a queue, but the callback is\n"
    "\t\tcalled again only when the next data arrive from the hardware.\n";

const char* const setStateChangeCallbackDoc =
    "Set callback that will be called when the histogram changes state\n"
    "pause/running\n"
    "\n"
    "Parameter ``fun``:\n"
    "    callback";

// D9
const char* const getBinsDoc =
    "\n"
    "\t\tGet the latest integrated bins value\n"
    "\n"
    "\t\t.. ATTENTION::\n"
    "\t\t\tThis is a **blocking version** of QelOldHistogrammerModule::getBins(). It:\n"
    "\n"
    "\t\t\t1. calls QelOldHistogrammerModule::getBins()\n"
    "\t\t\t2. waits until the mutex is locked\n"
    "\t\t\t3. copies the bins vector\n"
    "\t\t\t4. releases the lock and returns the copy\n";

/// setMeasCH and setRefCH.
auto channelSetter(std::error_code (Hist::*setter)(uint16_t, Edge, bool), const char* call) {
    // The lambda keeps only the pointer in call, not a copy of the text, so callers must pass a
    // string with static lifetime such as a literal. The refusal depends on reset: with false the
    // bins are left alone and the change is allowed even from the bins callback.
    return [setter, call](Hist* self, uint16_t ch, Edge edgeSensitivity, bool reset) {
        // The reset zeroes the bins under their mutex.
        if (reset) refuseInBinsCallback(self, call);
        // The setter's std::error_code is handed back as it is, and its conversion for Python
        // happens after released() has taken the interpreter lock again.
        return released(self, [&](Hist& module) { return (module.*setter)(ch, edgeSensitivity, reset); });
    };
}

/// A method whose library operation zeroes the bins under their mutex.
template <class... A>
auto resettingMethod(std::error_code (Hist::*method)(A...), const char* call) {
    // The pack A is deduced from the method's signature, so the lambda shows pybind11 the exact
    // parameter types and one helper serves methods with different argument lists. As in
    // channelSetter(), call must be a string with static lifetime.
    return [method, call](Hist* self, A... args) {
        // Unconditional, unlike in channelSetter(): these methods have no argument that would
        // leave the bins untouched.
        refuseInBinsCallback(self, call);
        return released(self, [&](Hist& module) { return (module.*method)(args...); });
    };
}

}  // namespace

// Runs once while the Python module is being set up. QelSoftwareModule must already be registered
// with pybind11 by then, because naming an unregistered base class makes the import fail.
void bindOldHistogrammerModule(py::module_& m) {
    py::class_<Hist, QelSoftwareModule, ModuleHolder<Hist>> cls(m, "QelOldHistogrammerModule", classDoc);

    cls.def_property_readonly("BIN_DATA_WIDTH", liveField(&Hist::BIN_DATA_WIDTH),
                              "Width (in bits) of the counter that stores counts for each bin");
    // The bin count follows from this width: a value of 8, for example, would mean 2^8 = 256 bins,
    // numbered 0 to 255.
    cls.def_property_readonly("BIN_ADDR_WIDTH", liveField(&Hist::BIN_ADDR_WIDTH),
                              "Width of address of bin. Number of bins will be 2^BIN_ADDR_WIDTH");
    cls.def_property_readonly("OVERFLOW_BIT", liveField(&Hist::OVERFLOW_BIT),
                              "Number of bit of extension of the Qel timestamp");

    // Bound without a bins callback refusal, as are the other methods that go through
    // releasedMethod() directly. If the library version of one of them starts to lock the bins
    // mutex, it has to move to resettingMethod() or a similar guard.
    cls.def("startIntegration", releasedMethod(&Hist::startIntegration), "Start measurements aquisition");
    cls.def("pauseIntegration", releasedMethod(&Hist::pauseIntegration), "Pause measurements acquisition");
    cls.def("setAutoPush", releasedMethod(&Hist::setAutoPush), py::arg("enable"), setAutoPushDoc);
    // isStarted() answers from the cache and keeps the interpreter lock; isStarted(True) goes to
    // the board and gives it up meanwhile.
    cls.def("isStarted", cachedOrRead(&Hist::isStarted), py::arg("bypassCache") = false, isStartedDoc);
    cls.def("forcePush", releasedMethod(&Hist::forcePush), forcePushDoc);
    cls.def("resetBinsCount", resettingMethod(&Hist::resetBinsCount, "resetBinsCount()"), resetBinsCountDoc);
    // Since reset defaults to true, setMeasCH(ch, edge) raises inside the bins callback, while
    // setMeasCH(ch, edge, False) goes through. The call text says "with reset" because only that
    // form is refused.
    cls.def("setMeasCH", channelSetter(&Hist::setMeasCH, "setMeasCH() with reset"), py::arg("ch"),
            py::arg("edgeSensitivity"), py::arg("reset") = true, setMeasCHDoc);
    // Reads a cached value, so it is called directly with the interpreter lock held. Should the
    // library getter ever reach the bus or take a module lock, it would have to go through
    // released() instead.
    cls.def(
        "getMeasCH", [](Hist* self) { return liveModule(self).getMeasCH(); }, "");
    cls.def("setRefCH", channelSetter(&Hist::setRefCH, "setRefCH() with reset"), py::arg("ch"),
            py::arg("edgeSensitivity"), py::arg("reset") = true, setRefCHDoc);
    cls.def(
        "getRefCH", [](Hist* self) { return liveModule(self).getRefCH(); }, "");
    cls.def("setBinW", releasedMethod(&Hist::setBinW), py::arg("binWidth"), setBinWDoc);
    cls.def(
        "getBinW", [](Hist* self) { return liveModule(self).getBinW(); }, getBinWDoc);
    cls.def("setFSR", releasedMethod(&Hist::setFSR), py::arg("FSR"), setFSRDoc);
    cls.def(
        "getFSR", [](Hist* self) { return liveModule(self).getFSR(); }, getFSRDoc);
    cls.def("setBitTrunc", releasedMethod(&Hist::setBitTrunc), py::arg("bitTrunc"), setBitTruncDoc);
    cls.def("getBitTrunc", cachedOrRead(&Hist::getBitTrunc), py::arg("bypassCache") = false, getBitTruncDoc);
    cls.def("setTimeOffset", releasedMethod(&Hist::setTimeOffset), py::arg("timeOffset"), setTimeOffsetDoc);
    cls.def("getTimeOffset", cachedOrRead(&Hist::getTimeOffset), py::arg("bypassCache") = false,
            getTimeOffsetDoc);
    // Takes a signed bit count. A negative offset ends up as its two's complement pattern in the
    // register word, which getTimeOffsetBit below turns back into a negative number.
    cls.def("setTimeOffsetBit", releasedMethod(&Hist::setTimeOffsetBit), py::arg("time_offset"),
            setTimeOffsetBitDoc);
    // cachedOrRead() is used here as a factory whose result is called at once, so the cache and
    // lock handling stays the same as in the other getters and only the cast is added. A word of
    // 0xFFFFFFF6 comes back as -10 and not 4294967286, while 5 stays 5. Python callers must pass
    // bypassCache, as it has no default here.
    cls.def(
        "getTimeOffsetBit",
        [](Hist* self, bool bypassCache) {
            // The library keeps the register word as it is; the value is the
            // signed offset that setTimeOffsetBit wrote.
            return static_cast<int32_t>(cachedOrRead(&Hist::getTimeOffsetBit)(self, bypassCache));
        },
        py::arg("bypassCache"), getTimeOffsetBitDoc);
    // The binding passes x on without comparing it with TimeTrig_min() or TimeTrig_max(), so
    // keeping it at or below the maximum is up to the caller.
    cls.def("setTimeTrig", resettingMethod(&Hist::setTimeTrig, "setTimeTrig()"), py::arg("x"), setTimeTrigDoc);
    cls.def("getTimeTrig", cachedOrRead(&Hist::getTimeTrig), py::arg("bypassCache") = false, getTimeTrigDoc);
    cls.def(
        "TimeTrig_min", [](Hist* self) { return liveModule(self).TimeTrig_min(); },
        "Returns the minimum time for time trigger operation");
    cls.def(
        "TimeTrig_max", [](Hist* self) { return liveModule(self).TimeTrig_max(); },
        "Returns the maximum time for time trigger operation");
    // The refusal comes before the library is asked whether the trigger is enabled. Inside the
    // bins callback this therefore raises even when there would be nothing to disable.
    cls.def("disableTimeTrig", resettingMethod(&Hist::disableTimeTrig, "disableTimeTrig()"), disableTimeTrigDoc);

    cls.def(
        "setCallback",
        [](Hist* self, Callback<void(Bins)> fun) {
            // First layer: the Python callable becomes a std::function that enters Python under
            // the interpreter lock. It is built before released(), since handling a Python object
            // needs that lock.
            std::function<void(Bins)> f = adapt(fun, self, "QelOldHistogrammerModule bins callback");
            // Second layer, outside the first, so the bins mutex is locked before the interpreter
            // lock is requested. With the layers swapped, the data thread could hold the
            // interpreter lock while waiting for the mutex, and block for good against a thread
            // holding them the other way round.
            Hist::BinsCallback wrapped = binsCallback(std::move(f), self);
            // Installing may wait for a library lock. If the interpreter lock were kept, a
            // callback that holds that lock and wants to enter Python could never finish.
            released(self, [&](Hist& module) { module.setCallback(std::move(wrapped)); });
        },
        py::arg("fun"), setCallbackDoc);

    cls.def(
        "setStateChangeCallback",
        [](Hist* self, Callback<void(bool)> fun) {
            // Needs only the one adapter layer: the callable receives a plain bool rather than the
            // bins, so no bins mutex has to be taken around it.
            Hist::StateChangeCallback f = adapt(fun, self, "QelOldHistogrammerModule state change callback");
            released(self, [&](Hist& module) { module.setStateChangeCallback(std::move(f)); });
        },
        py::arg("fun"), setStateChangeCallbackDoc);

    cls.def(
        "getBins",
        [](Hist* self) {
            // Waiting here for the bins mutex would hang, as the callback's own thread holds it.
            // The callback has no need of this call, because it receives the bins as its argument.
            // Elsewhere, released() drops the interpreter lock before copyBins() waits for the
            // mutex; otherwise a running bins callback, holding the mutex and waiting to enter
            // Python, would deadlock with this thread.
            refuseInBinsCallback(self, "getBins()");
            // Becomes a UInt64Vector with the interpreter lock back.
            return released(self, [](Hist& module) { return copyBins(module); });
        },
        getBinsDoc);
}

}  // namespace pylibqel
