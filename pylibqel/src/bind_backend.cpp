#include "pylibqel.h"

#include "bind_ttm.h"
#include "callback.h"
#include "liveness.h"
#include "wait.h"

#include "modules/bitstreamupdatermodule.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/dacmodule.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/iicmemory.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"
#include "modules/qelchannel.h"
#include "modules/qelcountermodule.h"
#include "modules/qelhistogrammermodule.h"
#include "modules/qelmastermodule.h"
#include "modules/qeloldhistogrammermodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/qelmodule.h"
#include "modules/xadcmodule.h"
#include "qelbackend.h"
#include "qellogging.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using StringMap = std::map<std::string, std::string>;

/// The Python QelBackend: the library backend plus what the binding keeps
/// about it (the session of its loaded modules, the one-operation-at-a-time
/// token). Operations run with the interpreter lock held on entry and
/// release it around every library call that may wait.
class PyBackend {
public:
    PyBackend() = default;
    ~PyBackend();
    PyBackend(const PyBackend&) = delete;
    PyBackend& operator=(const PyBackend&) = delete;

    /// Needs the lock and the busy token: registers modules loaded since
    /// the last close with a session.
    void ensureSession();
    /// Needs the lock and the busy token: ends the session (calls in flight,
    /// tied objects, Python objects of the modules), then closes the
    /// library backend with the lock released. `interruptible`: the pending
    /// signal handlers run during the library close's wait for the
    /// histograms' ends, and what one raises (KeyboardInterrupt) ends that
    /// wait; the close is completed all the same, then it is raised.
    void shutdown(bool interruptible = false);

    std::unique_ptr<QelBackend> lib;
    std::shared_ptr<Session> session;

    // The busy token: open, loadModules, close, getDevices and the getters
    // run one at a time (the library's module list may not be read while
    // it changes). Never held while waiting for the interpreter lock.
    std::mutex busyMutex;
    std::condition_variable busyCv;
    bool busy = false;
};

// Guarded by the interpreter lock; never destroyed (read by the exit hook
// and by deleters late in the interpreter's shutdown).
std::set<PyBackend*>& liveBackends() {
    static auto* s = new std::set<PyBackend*>();
    return *s;
}
// Backends dropped inside one of their own callbacks, destroyed later on
// another thread.
std::vector<PyBackend*>& deferredBackends() {
    static auto* v = new std::vector<PyBackend*>();
    return *v;
}

/// Needs the lock. True when this thread runs a callback of `b` or of one
/// of its modules.
bool inCallbackOf(const PyBackend& b) {
    const void* owner = CallbackMark::current();
    if (!owner) return false;
    if (owner == &b) return true;
    const auto s = sessionOf(owner);
    return s && s->owner == &b;
}

void refuseInCallback(const PyBackend& b, const char* what) {
    if (inCallbackOf(b))
        throw std::runtime_error(std::string(what) +
                                 " called from a callback of this QelBackend: it would wait for the thread that runs "
                                 "the callback");
}

/// The busy token of a backend for one operation. Needs the lock.
class Busy {
public:
    explicit Busy(PyBackend& b) : backend(b) {
        {
            std::lock_guard lock(b.busyMutex);
            if (!b.busy) {
                b.busy = true;
                return;
            }
        }
        // The holder may be waiting for the very thread that runs this
        // callback; waiting here would never end.
        if (inCallbackOf(b))
            throw std::runtime_error("QelBackend is busy in another thread (open, loadModules or close) that may "
                                     "wait for the thread of this callback");
        py::gil_scoped_release unlocked;
        std::unique_lock lock(b.busyMutex);
        b.busyCv.wait(lock, [&b] { return !b.busy; });
        b.busy = true;
    }
    ~Busy() {
        {
            std::lock_guard lock(backend.busyMutex);
            backend.busy = false;
        }
        backend.busyCv.notify_all();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    PyBackend& backend;
};

/// Needs the lock. Destroys the backends whose destruction was deferred,
/// unless this thread runs one of their callbacks.
void reapDeferred() {
    auto& deferred = deferredBackends();
    for (std::size_t i = 0; i < deferred.size();) {
        PyBackend* b = deferred[i];
        if (inCallbackOf(*b)) {
            ++i;
            continue;
        }
        deferred.erase(deferred.begin() + static_cast<std::ptrdiff_t>(i));
        delete b;
    }
}

/// How Python frees a QelBackend: at once, except inside one of its own
/// callbacks, whose thread the destruction would join.
struct BackendDeleter {
    void operator()(PyBackend* b) const {
        if (!interpreterFinalizing() && inCallbackOf(*b)) {
            py::error_scope keep;  // an error in flight stays as it was
            PyErr_SetString(PyExc_RuntimeError,
                            "QelBackend destroyed from one of its own callbacks: its destruction would wait for the "
                            "thread that runs the callback; it is deferred to the next QelBackend operation on "
                            "another thread or to the exit of the interpreter");
            PyErr_WriteUnraisable(nullptr);
            deferredBackends().push_back(b);
            return;
        }
        delete b;
    }
};

void PyBackend::ensureSession() {
    if (session || lib->getModules().empty()) return;
    session = std::make_shared<Session>(this);
    registerModules(*lib, session);
}

void PyBackend::shutdown(bool interruptible) {
    ensureSession();
    std::vector<const void*> keys;
    std::vector<std::function<void()>> afterClose;
    if (auto s = std::exchange(session, nullptr)) {
        s->beginClose();
        {
            py::gil_scoped_release unlocked;
            s->drain();
        }
        // Edge requests first, while the link is still open; then the
        // calibration-table threads.
        runWorks(s->detachAll());
        {
            py::gil_scoped_release unlocked;
            s->finish();
        }
        // Deleters on library threads may have deferred work meanwhile; the
        // modules are still there.
        runWorks(s->takeDeferred());
        afterClose = s->takeAfterClose();
        keys = retireModules(*lib);
    }
    SignalCheck signals;
    {
        py::gil_scoped_release unlocked;
        if (interruptible)
            lib->close([&signals] { return signals(); });
        else
            lib->close();
    }
    forgetModules(keys);
    runWorks(std::move(afterClose));
    signals.raiseIfCaught();
}

PyBackend::~PyBackend() {
    liveBackends().erase(this);
    if (!lib) return;
    if (!interpreterFinalizing()) {
        try {
            Busy busy(*this);
            shutdown();
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Closing a destroyed QelBackend failed: {:s}", e.what());
        }
    }
    ReleaseIfHeld unlocked;
    lib.reset();
}

using BackendClass = py::class_<PyBackend, std::unique_ptr<PyBackend, BackendDeleter>>;

PyBackend* makeBackend(std::string backtracePath, const Callback<void()>& connectionLost) {
    reapDeferred();
    auto b = std::make_unique<PyBackend>();
    // The library calls it on the link's reader thread.
    b->lib = std::make_unique<QelBackend>(
        std::move(backtracePath), adaptOnReader(connectionLost, b.get(), b.get(), "QelBackend connectionLost callback"));
    liveBackends().insert(b.get());
    return b.release();
}

void closeBackend(PyBackend& b, const char* what) {
    refuseInCallback(b, what);
    reapDeferred();
    Busy busy(b);
    b.shutdown(true);
}

/// The loaded modules of class T (or derived), borrowed.
template <class T>
py::list listModules(PyBackend& b) {
    reapDeferred();
    Busy busy(b);
    b.ensureSession();
    py::list found;
    for (T* module : b.lib->getModules<T>()) found.append(py::cast(module, py::return_value_policy::reference));
    return found;
}

/// Time-tag modules come as new binding objects on every call (they carry
/// file acquisitions), not as borrowed module objects.
py::list listTTMModules(PyBackend& b) {
    reapDeferred();
    Busy busy(b);
    b.ensureSession();
    return newTTMObjects(*b.lib, b.session);
}

/// The deprecated alias of getAD56xx(): one warning per call, pointing at
/// the caller.
py::list listAD569x(PyBackend& b) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, "getAD569x() is deprecated, use getAD56xx() instead", 1) != 0)
        throw py::error_already_set();
    return listModules<IIC_AD56xx>(b);
}

struct ModuleGetter {
    const char* name;
    py::list (*list)(PyBackend&);
};

/// One getter per module class, in the order of the module body.
const ModuleGetter moduleGetters[] = {
    {"getQelMasterModule", &listModules<QelMasterModule>},
    {"getQel", &listModules<QelModule>},
    {"getQelChannel", &listModules<QelChannel>},
    {"getIIC", &listModules<IIC2AXI>},
    {"getQelCounter", &listModules<QelCounterModule>},
    {"getQelOldHistogrammer", &listModules<QelOldHistogrammerModule>},
    {"getQelHistogrammer", &listModules<QelHistogrammerModule>},
    {"getTTMModule", &listTTMModules},
    {"getXADC", &listModules<XADCModule>},
    {"getDAC", &listModules<DACModule>},
    {"getProgrammableThreshold", &listModules<ProgrammableThreshold>},
    {"getAD56xx", &listModules<IIC_AD56xx>},
    {"getOscillator", &listModules<OscillatorModule>},
    {"getLMK61E2", &listModules<IIC_LMK61E2>},
    {"getSI5338", &listModules<IIC_SI5338>},
    {"getIICMemory", &listModules<IICMemory>},
    {"getIRPS5401", &listModules<IIC_IRPS5401>},
    {"getAD569x", &listAD569x},
    {"getOrderChecker", &listModules<OrderChecker>},
    {"getPWMModule", &listModules<PWMModule>},
    {"getBitstreamUpdater", &listModules<BitstreamUpdaterModule>},
};

/// Closes every live backend before the interpreter shuts down: their
/// threads enter Python, which they cannot once it finalizes.
void closeAllAtExit() {
    reapDeferred();
    const std::vector<PyBackend*> backends(liveBackends().begin(), liveBackends().end());
    for (PyBackend* b : backends) {
        if (!liveBackends().count(b)) continue;
        try {
            Busy busy(*b);
            b->shutdown();
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Closing a QelBackend at exit failed: {:s}", e.what());
        }
    }
}

const char* const initDoc =
    "Default constructor.\n"
    "\n"
    "Parameter ``backtrace_path``:\n"
    "    Folder where to save the backtrace file in case of crash. Pass an\n"
    "    empty string to save no backtrace at all.\n"
    "\n"
    "Parameter ``connectionLost``:\n"
    "    Callback called when connection with the device is lost\n"
    "\n"
    "If connection with device is lost, all calls to read/write operation\n"
    "will throw runtime error (\"Communication device not connected\"). The\n"
    "only operation allowed is calling Vorn::close(). You can later re-open\n"
    "the device.\n"
    "\n"
    "Remark:\n"
    "    No calls to Vorn methods can be performe from connectionLost\n"
    "    callback or while connectionLost callback is running. Excetpion is\n"
    "    Vorn::isConnected(): this method can be called safely.";

const char* const openDoc =
    "Opens a device and sets timeout\n"
    "\n"
    "Parameter ``device``:\n"
    "    Device to open (map element from vector of\n"
    "    QelBackend::getDevices())\n"
    "\n"
    "Parameter ``arguments``:\n"
    "    Arguments passed to device driver\n"
    "\n"
    "Parameter ``timeout``:\n"
    "    The timeout\n"
    "\n"
    "Returns:\n"
    "    The error, as an error code";

}  // namespace

/// Seconds to the library's milliseconds: the fraction of a millisecond is
/// dropped; values without a meaning as a 32-bit count are refused.
std::chrono::milliseconds toMilliseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967.296 || seconds * 1000.0 >= 4294967296.0)
        throw std::invalid_argument("timeout must be a finite number of seconds from 0 to below 4294967.296");
    return std::chrono::milliseconds(static_cast<uint32_t>(seconds * 1000.0));
}

void bindBackend(py::module_& m) {
    BackendClass cls(m, "QelBackend",
                     "The QelBackend manages the communication with the board and the\n"
                     "instantiation of software module (i.e., the drivers for hardware\n"
                     "modules)\n"
                     "\n"
                     "Devices can be listed using QelBackend::getDevices(), then connect\n"
                     "using QelBackend::open()\n"
                     "\n"
                     "Then, when QelBackend::loadModules() is called, for each hardware\n"
                     "module present in hardware, the backend instantiate the correspondent\n"
                     "software module object.\n"
                     "\n"
                     "To get modules, QelBackend::getModules() and\n"
                     "QelBackend::getModules<typename QelModuleType>() function can be used.\n"
                     "\n"
                     "Software modules are destroyed when QelBackend object is destroyed.");

    cls.def(py::init([]() { return makeBackend("", {}); }), initDoc);
    cls.def(py::init([](std::string path) { return makeBackend(std::move(path), {}); }), initDoc);
    cls.def(py::init([](std::string path, Callback<void()> connectionLost) {
                return makeBackend(std::move(path), connectionLost);
            }),
            initDoc);

    cls.def(
        "getDevices",
        [](PyBackend& b) {
            reapDeferred();
            Busy busy(b);
            py::gil_scoped_release unlocked;
            auto [devices, transports] = b.lib->getDevices();
            return std::make_pair(std::vector<StringMap>(devices.begin(), devices.end()), std::move(transports));
        },
        "List the attached devices\n"
        "\n"
        "Returns:\n"
        "    A pair: the property map of every device found (serial ports,\n"
        "    then FTDI USB 3 and FTDI USB 2 devices), and the device classes\n"
        "    whose listing succeeded");

    cls.def(
        "open",
        [](PyBackend& b, const StringMap& device, const StringMap& arguments, double timeout) {
            const auto ms = toMilliseconds(timeout);
            refuseInCallback(b, "QelBackend.open()");
            reapDeferred();
            Busy busy(b);
            py::gil_scoped_release unlocked;
            return b.lib->open(device, arguments, ms);
        },
        py::arg("device"), py::arg("arguments") = StringMap{}, py::arg("timeout") = 5.0, openDoc);
    cls.def(
        "open",
        [](PyBackend& b, std::string serialNumber, double timeout) {
            const auto ms = toMilliseconds(timeout);
            refuseInCallback(b, "QelBackend.open()");
            reapDeferred();
            Busy busy(b);
            py::gil_scoped_release unlocked;
            return b.lib->open(std::move(serialNumber), ms);
        },
        py::arg("serialNumber") = std::string(), py::arg("timeout") = 5.0, openDoc);

    cls.def(
        "loadModules",
        [](PyBackend& b, uint32_t address) {
            reapDeferred();
            Busy busy(b);
            try {
                py::gil_scoped_release unlocked;
                b.lib->loadModules(address);
            } catch (...) {
                b.ensureSession();  // what was created stays loaded
                throw;
            }
            b.ensureSession();
        },
        py::arg("MMAddr") = 0,
        "Creates Master Module object and load software modules.\n"
        "\n"
        "Parameter ``MMAddr``:\n"
        "    master module address (default is ``0x00000000`` )\n"
        "\n"
        "After calling this function, pointers to software module objects will\n"
        "be available using QelBackend::getModules()");
    cls.def(
        "loadModules",
        [](PyBackend& b, std::string filename) {
            reapDeferred();
            Busy busy(b);
            try {
                py::gil_scoped_release unlocked;
                b.lib->loadModules(std::move(filename));
            } catch (...) {
                b.ensureSession();
                throw;
            }
            b.ensureSession();
        },
        py::arg("MMAddr") = 0,
        "Creates Master Module object and load software modules.\n"
        "\n"
        "Parameter ``filename``:\n"
        "    master module content binary file");

    cls.def(
        "close", [](PyBackend& b) { closeBackend(b, "QelBackend.close()"); },
        "Close the previously opened device\n"
        "\n"
        "Stops the histograms still running and waits for the board's ends of\n"
        "their acquisitions, at most 5 s for all of them together; Ctrl-C ends\n"
        "that wait. The backend is closed in either case (KeyboardInterrupt is\n"
        "raised afterwards).");

    cls.def(
        "getVornHandler", [](PyBackend& b) { return b.lib->getVornHandler(); },
        "Get a shared pointer to the Vorn object used for communication\n"
        "\n"
        "Using this function is possible to perform raw AXI operations, for\n"
        "development purposes or for transferring streams without the overhead\n"
        "of the mme memory-mapped infrastracture");

    cls.def("__enter__", [](py::object self) { return self; });
    cls.def("__exit__", [](PyBackend& b, py::object, py::object, py::object) {
        closeBackend(b, "QelBackend.__exit__()");
    });

    cls.def_static("version", &QelBackend::version, "");
    cls.def_static("buildInfo", &QelBackend::buildInfo, "");

    for (const ModuleGetter& getter : moduleGetters) cls.def(getter.name, getter.list);

    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAllAtExit));
}

}  // namespace pylibqel
