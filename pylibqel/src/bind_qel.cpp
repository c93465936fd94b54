/*
 * Exposes the Qel core and its channels to Python, together with two objects that a channel hands
 * out: edge requests and calibration-table futures. Most channel methods are bound directly
 * through releasedMethod or liveField. getCT and the edge requests instead wrap the library's
 * result in an object that registers itself with the session, so that closing the backend can
 * withdraw the request or end the acquisition while the channel still exists. Their destructors do
 * the same work early when Python drops the object, or defer it when they run inside a library
 * callback. Creating, waiting and closing are kept apart by the session's calls.
 */
#include "pylibqel.h"

#include "liveness.h"
#include "wait.h"

#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qellogging.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace pylibqel {

namespace {

using Table = std::vector<uint32_t>;
using TableFuture = std::future<Table>;
using namespace std::chrono_literals;

// Repeat of the abort while a dropped acquisition has not ended: a safety
// net for a board that lets an abort pass unnoticed (the library's abort
// ends an acquisition, started or not, that waits for its table).
constexpr auto abortRepeat = 100ms;

const char* const requestClosed = "This EdgeRequest is no longer valid: its QelBackend was closed";
const char* const futureClosed = "This FutureCT is no longer valid: its QelBackend was closed";

// Polls without blocking. The future must be valid, which callers test first. A deferred future
// would never report ready, so abortUntilDone relies on the acquisition running on its own.
bool ready(const TableFuture& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// Ends an acquisition whose result nobody will read. Without the lock.
void abortUntilDone(QelChannel& channel, const TableFuture& f) {
    // Only a ready future ends the loop; a failed abort does not. The exception is swallowed below
    // because this runs from destructors, where letting it escape would end the process.
    while (!ready(f)) {
        try {
            channel.abortCT();
        } catch (const std::exception& e) {
            // A lost link ends the acquisition by itself.
            QEL_LOG_DEBUG("Abort of a dropped calibration-table acquisition failed: {:s}", e.what());
        }
        // Sleeps at most one repeat interval but wakes as soon as the result arrives. An
        // acquisition that ends 30 ms after the first abort costs 30 ms and no second abort; one
        // that ignored it is aborted again after 100 ms.
        f.wait_for(abortRepeat);
    }
}

/// A Python-owned edge request. `close` withdraws it while the link is
/// still open; afterwards the object is inert.
class PyEdgeRequest final : public Session::Tied {
public:
    // Members are initialised in the order of their declaration, so channel and edge are read
    // through r before request takes it over. Declaring request above them would make these reads
    // go through a null pointer. The caller must pass a non-null r.
    PyEdgeRequest(std::unique_ptr<QelChannel::EdgeRequest> r, std::shared_ptr<Session> s)
        : channel(r->channel), edge(r->edge), request(std::move(r)), session(std::move(s)) {
        // Comes last, once the members are filled in, because from here on the session may call
        // detach. The session keeps the bare address, so the object must stay where it is until
        // untrack.
        session->track(this);
    }

    // Runs with the lock held (Python frees the object).
    ~PyEdgeRequest() override {
        // First, so that the session no longer knows an object whose members are about to go.
        session->untrack(this);
        // Null means that detach has already moved the request out; whoever holds the function it
        // returned carries out the withdrawal.
        if (!request) return;
        if (inLibraryCallback() && session->phase() != Session::Phase::dead) {
            // detach cannot return an empty function here, since request was found non-null above.
            // The deferred function owns the request and does not refer to this object, which is
            // gone by the time it runs.
            session->defer(detach());
            return;
        }
        // Kept in a local so that it covers the withdrawal below. An empty result means the
        // library can no longer be entered, and then the request must not be destroyed, as that
        // would reach for its channel.
        auto call = Session::enterInternal(session);
        if (!call) {
            // The channel is gone; this cannot happen, since close withdraws
            // every tracked request before the modules go.
            (void)request.release();
            return;
        }
        // Declared after call, so on the way out the interpreter lock is taken back before the
        // call ends. The explicit reset matters: left to the member's own destruction, the
        // withdrawal would run after this scope, with the lock held again.
        ReleaseIfHeld unlocked;
        request.reset();
    }

    int closeOrder() const override { return WITHDRAW_REQUESTS; }
    std::function<void()> detach() override {
        // std::function needs a copyable target, which a lambda holding a unique_ptr is not; hence
        // the move into a shared_ptr. It also leaves request null, so a second detach, or the
        // destructor, finds nothing to do.
        std::shared_ptr<QelChannel::EdgeRequest> r(std::move(request));
        if (!r) return {};
        // Running the function drops its reference, and with no other copy of the function alive
        // this destroys the request and so withdraws it. mutable is needed because reset changes
        // the captured pointer.
        return [r]() mutable { r.reset(); };
    }

    // Guards the Python properties: once the backend is closed the channel pointer may refer to
    // nothing.
    void checkLive() const {
        if (!session->isOpen()) throw closed_error(requestClosed);
    }

    // Not owned. It is copied out of the request so that it can still be read after request has
    // been emptied, but it may be followed only while the session is open.
    QelChannel* const channel;
    const std::optional<QelChannel::edgeTrigger_type> edge;

private:
    // Null once detach has handed the request over; the destructor tells the two cases apart by
    // this.
    std::unique_ptr<QelChannel::EdgeRequest> request;
    // Shared ownership keeps the session object usable after the backend is closed, so that a late
    // destructor can still call untrack and ask for the phase.
    const std::shared_ptr<Session> session;
};

/// A Python-owned calibration-table future. The library's future waits for
/// its acquisition thread when destroyed; the future is shared with close,
/// which may end that thread while another thread drops the object.
class PyFutureCT final : public Session::Tied {
public:
    // The future goes into a shared_ptr because detach and the destructor hand it to functions
    // that may outlive this object.
    PyFutureCT(TableFuture f, QelChannel* channel, std::shared_ptr<Session> s)
        : future(std::make_shared<TableFuture>(std::move(f))), channel(channel), session(std::move(s)) {
        session->track(this);
    }

    // Runs with the lock held (Python frees the object).
    ~PyFutureCT() override {
        session->untrack(this);
        // Unlike an edge request, this defers even when the result is ready, because destroying
        // the future may wait for its thread, and that must not happen inside the callback.
        if (inLibraryCallback() && session->phase() != Session::Phase::dead) {
            // The acquisition is ended and its thread joined later, elsewhere.
            std::shared_ptr<TableFuture> f = std::move(future);
            // A local copy, so that the lambda captures the pointer itself and not this, which no
            // longer exists when the function runs.
            QelChannel* c = channel;
            session->defer([c, f]() mutable {
                // The order of the tests matters: after get the future is invalid and must not be
                // polled. Only an acquisition still under way is aborted.
                if (f->valid() && !ready(*f)) abortUntilDone(*c, *f);
                // Drops the last reference held by this function; if no one else shares the
                // future, this is where its thread is joined.
                f.reset();
            });
            return;
        }
        // A future already consumed by get, or one with its result waiting, needs no abort and
        // goes straight to the release below.
        if (future->valid() && !ready(*future)) {
            // Nobody can read the result any more: abort the acquisition
            // rather than wait for a table that may never come.
            if (auto call = Session::enterInternal(session)) {
                // Without this, the thread that has to finish could wait for the interpreter lock
                // while this one waits for it. When enterInternal yields nothing, the channel is
                // not touched at all.
                ReleaseIfHeld unlocked;
                abortUntilDone(*channel, *future);
            }
        }
        // The release above ended with its block, so the lock is given up once more: reset may
        // block until the acquisition thread has finished. If close shares the future at that
        // moment, only a reference is dropped here.
        ReleaseIfHeld unlocked;
        future.reset();
    }

    int closeOrder() const override { return END_THREADS; }
    std::function<void()> detach() override {
        // An empty function tells the session there is nothing to end. The future is shared rather
        // than moved out, as the request is, so a thread still waiting on this object keeps a
        // usable future.
        if (!future->valid() || ready(*future)) return {};
        // Captures copies of the pointer and of the shared future, never this, since Python may
        // drop the object while the function is running.
        return [channel = channel, f = future] { abortUntilDone(*channel, *f); };
    }

    Session::Call enter() const { return Session::enter(session, futureClosed); }
    void checkLive() const {
        if (!session->isOpen()) throw closed_error(futureClosed);
    }
    // Waiting on an invalid std::future is undefined behaviour, so this comes before any wait. A
    // future becomes invalid when get has taken its table; a second get therefore raises no_state.
    void checkValid() const {
        if (!future->valid()) throw std::future_error(std::future_errc::no_state);
    }

    /// Waits until the result is ready or `limit` has passed (see
    /// waitInSlices); gives up when the backend closes.
    void waitUntil(const WaitLimit& limit) const {
        // A result that is already there wins over the limit: even a deadline in the past returns
        // normally.
        if (ready(*future)) return;
        waitInSlices(
            [this](std::chrono::nanoseconds slice) {
                // Tested before each slice, which is how a long wait notices that the backend was
                // closed. The exception leaves waitInSlices and reaches the Python caller.
                if (!session->isOpen()) throw closed_error(futureClosed);
                return future->wait_for(slice) == std::future_status::ready;
            },
            limit);
    }

    // Filled in by the constructor and emptied only by the destructor, so the methods may
    // dereference it without a test. Whether the future inside is valid is a separate question,
    // answered by checkValid.
    std::shared_ptr<TableFuture> future;
    QelChannel* const channel;
    const std::shared_ptr<Session> session;
};

/// The waits of FutureCT: a counted call on a valid future that waits until
/// the result is ready or `limit` has passed.
void waitCounted(const PyFutureCT& f, const WaitLimit& limit) {
    // The call lasts until the function returns and so spans the whole wait. It is made before the
    // validity test, so a closed backend is reported as such and not as a missing result.
    auto call = f.enter();
    f.checkValid();
    f.waitUntil(limit);
}

/// With the lock: an edge request made by `make(channel)` without it, owned
/// by Python; None when the channel grants no request object.
template <class Make>
std::unique_ptr<PyEdgeRequest> pyEdgeRequest(QelChannel* self, Make&& make) {
    // Covers both making the request and tracking it in the PyEdgeRequest constructor. If it ended
    // in between, close could pass over a request that exists but is not yet known to the session.
    auto call = enterModule(self);
    std::unique_ptr<QelChannel::EdgeRequest> request;
    {
        // make runs without the interpreter lock and must not touch Python objects. The inner
        // scope takes the lock back before the wrapper is built, as tracking happens with it held.
        py::gil_scoped_release unlocked;
        request = make(*self);
    }
    // A null unique_ptr reaches Python as None. The test also protects the PyEdgeRequest
    // constructor, which reads through the pointer.
    if (!request) return nullptr;
    return std::make_unique<PyEdgeRequest>(std::move(request), sessionOf(self));
}

}  // namespace

void bindQelModule(py::module_& m) {
    py::class_<QelModule, QelSoftwareModule, ModuleHolder<QelModule>> cls(m, "QelModule", "");
    // This and the four properties below bind data members, not calls, and are read-only because
    // no setter is given.
    cls.def_property_readonly("ch_num", liveField(&QelModule::ch_num), "Number of channels of Qel core");
    cls.def_property_readonly("period", liveField(&QelModule::period), "Period of the Qel core clock");
    cls.def_property_readonly("bitCoarse", liveField(&QelModule::bitCoarse), "BIT COARSE number");
    cls.def_property_readonly("bitResolution", liveField(&QelModule::bitResolution), "BIT RESOLUTION number");
    cls.def_property_readonly("LSB", liveField(&QelModule::LSB), "LSB of the Qel core timestamps");
    // The channel belongs to the module, so the reference policy keeps Python from ever deleting
    // it. The explicit pointer return type is needed: a deduced one would not change ownership,
    // but the address operator makes plain that no copy is made.
    cls.def(
        "ch", [](QelModule* self, uint16_t index) -> QelChannel* { return &liveModule(self).ch(index); },
        py::return_value_policy::reference,
        "Access Qel channels configurations\n"
        "\n"
        "Parameter ``index``:\n"
        "    the channel index\n"
        "\n"
        "Returns:\n"
        "    a reference to the QelChannel object with the requested index");
    // Called with the interpreter lock held, unlike the two methods below, which go through
    // releasedMethod.
    cls.def(
        "virtualDelayPresent", [](QelModule* self) { return liveModule(self).virtualDelayPresent(); },
        "Check if virtual delay is implemented in FW\n"
        "\n"
        "Returns:\n"
        "    true if virtual delay is implemented, false otherwise");
    cls.def(
        "setVirtualDelayEnable", releasedMethod(&QelModule::setVirtualDelayEnable),
        py::arg("enable"),
        "Parameter ``enable``:\n"
        "    true to enable virtual delay, false otherwise");
    cls.def(
        "virtualDelayEnabled", releasedMethod(&QelModule::virtualDelayEnabled),
        "Check if virtual delay is enabled\n"
        "\n"
        "Returns:\n"
        "    true if virtual delay is enabled on every channel, false otherwise");
}

void bindQelChannel(py::module_& m) {
    using Edge = QelChannel::edgeTrigger_type;
    using Prop = QelChannel::channel_property;

    // Shared by valid and __nonzero__. True until get has taken the table, whether or not the
    // acquisition has finished; on a closed backend it raises instead of answering.
    const auto valid = [](PyFutureCT& f) {
        f.checkLive();
        return f.future->valid();
    };
    py::class_<PyFutureCT>(m, "FutureCT")
        .def("get",
             [](PyFutureCT& f) {
                 // Held until the table has been moved out. The wait comes first because the
                 // library's get would block by itself, without noticing a close. If the
                 // acquisition failed or was aborted, get rethrows that error here. Either way the
                 // future is invalid afterwards, so the table can be fetched once.
                 auto call = f.enter();
                 f.checkValid();
                 f.waitUntil(WaitLimit::none());
                 // Ready: get does not block.
                 return f.future->get();
             })
        .def("valid", valid)
        .def("wait", [](PyFutureCT& f) { waitCounted(f, WaitLimit::none()); })
        .def(
            "wait_for",
            [](PyFutureCT& f, const WaitDuration& timeout) { waitCounted(f, WaitLimit::after(timeout)); },
            py::arg("timeout_duration"))
        .def(
            "wait_until",
            [](PyFutureCT& f, std::chrono::system_clock::time_point deadline) {
                // The deadline is a point on the wall clock, which pybind11 converts from a Python
                // datetime, whereas wait_for takes a length of time.
                waitCounted(f, WaitLimit::until(deadline));
            },
            py::arg("timeout_time"))
        .def("__nonzero__", valid);

    py::class_<QelChannel, QelSoftwareModule, ModuleHolder<QelChannel>> cls(
        m, "QelChannel",
        "The QelChannel class abstracts a single Qel hardware channel\n"
        "\n"
        "The class exposes properties and provides methods to readout channels\n"
        "calibration table");

    py::enum_<Prop>(cls, "channel_property")
        .value("EDGETRIGGER", QelChannel::EDGETRIGGER)
        .value("STRETCHERLENGTH", QelChannel::STRETCHERLENGTH)
        .value("IL_DIVIDER", QelChannel::IL_DIVIDER)
        .value("KL_DIVIDER", QelChannel::KL_DIVIDER)
        .value("GATE", QelChannel::GATE)
        .value("FORCECALIBRATE", QelChannel::FORCECALIBRATE)
        .value("CALIBRATED", QelChannel::CALIBRATED)
        .value("PERIOD_LSB", QelChannel::PERIOD_LSB)
        .value("PERIOD_MSB", QelChannel::PERIOD_MSB)
        .value("BIT_TRUNC_REQ_SAMPLE", QelChannel::BIT_TRUNC_REQ_SAMPLE)
        .value("BIT_TRUNC_CAL_DOUT", QelChannel::BIT_TRUNC_CAL_DOUT)
        .value("BIT_TRUNC_UNCAL_ADDR", QelChannel::BIT_TRUNC_UNCAL_ADDR)
        .value("STOP_CALIBRATION", QelChannel::STOP_CALIBRATION)
        .value("RESTART_CALIBRATION", QelChannel::RESTART_CALIBRATION)
        .value("SUBINTERPOLATION_MATRIX", QelChannel::SUBINTERPOLATION_MATRIX)
        .value("VALID_POSITION_TAP", QelChannel::VALID_POSITION_TAP)
        .value("VALID_NUMBER_OF_TDL", QelChannel::VALID_NUMBER_OF_TDL)
        .value("DEADTIME_R_LSB", QelChannel::DEADTIME_R_LSB)
        .value("DEADTIME_R_MSB", QelChannel::DEADTIME_R_MSB)
        .value("DEADTIME_F_LSB", QelChannel::DEADTIME_F_LSB)
        .value("DEADTIME_F_MSB", QelChannel::DEADTIME_F_MSB)
        .value("DEADCOUNT_R", QelChannel::DEADCOUNT_R)
        .value("DEADCOUNT_F", QelChannel::DEADCOUNT_F)
        .value("VIRTUALDELAY", QelChannel::VIRTUALDELAY)
        .export_values();

    // Has to stand before setDeadTime and clearDeadTime: their default BOTH is converted to a
    // Python object during registration, which needs this type to be known.
    py::enum_<Edge>(cls, "edgeTrigger_type")
        .value("NONE", QelChannel::NONE)
        .value("RISING", QelChannel::RISING)
        .value("FALLING", QelChannel::FALLING)
        .value("BOTH", QelChannel::BOTH)
        .export_values();

    // Registered before the methods that return it, so that their
    // signatures name it.
    py::class_<PyEdgeRequest> edgeRequest(cls, "EdgeRequest",
                                          "This object holds a request of an edge to this channel. When\n"
                                          "destroyed, request is cleared.");

    cls.def_property_readonly("index", liveField(&QelChannel::index), "Number of channel");
    cls.def_property_readonly("bitUncalibrated", liveField(&QelChannel::bitUncalibrated), "Bit uncalibrated");
    cls.def_property_readonly("maxDeadTime", liveField(&QelChannel::maxDeadTime), "Maximum deadTime");
    cls.def_property_readonly("maxVirtualDelay", liveField(&QelChannel::maxVirtualDelay), "Maximum delay");
    cls.def_property_readonly("minVirtualDelay", liveField(&QelChannel::minVirtualDelay), "Minimum delay");
    // Looks like a field from Python, but every access calls getPeriod through releasedMethod, so
    // a script that needs the value twice should keep it in a variable.
    cls.def_property_readonly(
        "period", releasedMethod(&QelChannel::getPeriod),
        "Get the period of the signal on the channel\n"
        "\n"
        "Returns:\n"
        "    the period of the signal in Qel LSBs, or 0 if there is no signal\n"
        "    on the channel or the hardware lacks the capability");
    cls.def(
        "setDeadTime", releasedMethod(&QelChannel::setDeadTime),
        py::arg("deadTime_s"), py::arg("edge") = QelChannel::BOTH,
        "Set the soft dead time on channel for rising or falling events (or\n"
        "both)\n"
        "\n"
        "Parameter ``deadTime_s``:\n"
        "    the dead time in seconds\n"
        "\n"
        "Parameter ``edge``:\n"
        "    the edge(s) the dead time applies to\n"
        "\n"
        "Returns:\n"
        "    the dead time actually applied, in seconds");
    cls.def(
        "getDeadTime", releasedMethod(&QelChannel::getDeadTime),
        py::arg("edge"),
        "Get the soft dead time on channel for rising or falling events\n"
        "\n"
        "Parameter ``edge``:\n"
        "    RISING or FALLING\n"
        "\n"
        "Returns:\n"
        "    the dead time in seconds");
    cls.def(
        "clearDeadTime", releasedMethod(&QelChannel::clearDeadTime),
        py::arg("edge") = QelChannel::BOTH,
        "Disable soft dead time on channel\n"
        "\n"
        "Parameter ``edge``:\n"
        "    the edge(s) whose dead time is cleared");
    cls.def(
        "setVirtualDelay", releasedMethod(&QelChannel::setVirtualDelay),
        py::arg("virtualDelay_s"),
        "Set the soft delay on channel\n"
        "\n"
        "Parameter ``virtualDelay_s``:\n"
        "    the delay in seconds\n"
        "\n"
        "Returns:\n"
        "    the delay actually applied, in seconds");
    cls.def(
        "setVirtualDelayRaw", releasedMethod(&QelChannel::setVirtualDelayRaw),
        py::arg("virtualDelay_s"),
        "Set the soft delay on channel in Qel LSB\n"
        "\n"
        "Parameter ``virtualDelay_s``:\n"
        "    the delay in Qel LSB\n"
        "\n"
        "Returns:\n"
        "    the delay actually applied, in Qel LSB");
    cls.def(
        "getVirtualDelay", releasedMethod(&QelChannel::getVirtualDelay),
        "Get the soft delay on channel\n"
        "\n"
        "Returns:\n"
        "    the delay in seconds");
    cls.def(
        "getVirtualDelayRaw", releasedMethod(&QelChannel::getVirtualDelayRaw),
        "Get the soft delay on channel in Qel LSB\n"
        "\n"
        "Returns:\n"
        "    the delay in Qel LSB");
    // No argument names are given, so both arguments are positional: ch.set(QelChannel.GATE, 1).
    cls.def(
        "set", releasedMethod(&QelChannel::set),
        "Set a channel property\n"
        "\n"
        "Parameter ``prop``:\n"
        "    the property to set\n"
        "\n"
        "Parameter ``value``:\n"
        "    the value to write\n"
        "\n"
        "Returns:\n"
        "    the value kept by the channel\n"
        "\n"
        ".. warning::\n"
        "    Properties spanning several registers (DEADTIME, PERIOD) must go\n"
        "    through their dedicated methods (setDeadTime, getPeriod) to be\n"
        "    handled atomically");
    cls.def(
        "get", releasedMethod(&QelChannel::get),
        py::arg("property"), py::arg("use_cache") = false,
        "Get a channel property\n"
        "\n"
        "Parameter ``prop``:\n"
        "    the property to read\n"
        "\n"
        "Parameter ``use_cache``:\n"
        "    false forces a hardware read; with true the cached value is\n"
        "    returned, and a cache miss still triggers a hardware read\n"
        "\n"
        "Returns:\n"
        "    the property's value\n"
        "\n"
        ".. warning::\n"
        "    Properties spanning several registers (DEADTIME, PERIOD) must go\n"
        "    through their dedicated methods (setDeadTime, getPeriod) to be\n"
        "    handled atomically");
    cls.def(
        "getCT",
        [](QelChannel* self, uint32_t timeout) {
            // Spans the start of the acquisition and the construction of the wrapper, so the
            // future is tracked before the call ends and a close cannot miss its thread.
            auto call = enterModule(self);
            TableFuture f;
            {
                py::gil_scoped_release unlocked;
                // The future is declared outside this scope so that it survives the return of the
                // interpreter lock. timeout is a whole number, so a Python float such as 1.5 is
                // refused by pybind11 before the lambda runs.
                f = self->getCT(std::chrono::seconds(timeout));
            }
            return std::make_unique<PyFutureCT>(std::move(f), self, sessionOf(self));
        },
        py::arg("timeout") = 0,
        "Acquire CT from channel\n"
        "\n"
        "Parameter ``timeout``:\n"
        "    time limit in whole seconds for the calibration data to arrive\n"
        "    (0: no limit)\n"
        "\n"
        "Returns:\n"
        "    a future of the CT");
    cls.def(
        "abortCT", releasedMethod(&QelChannel::abortCT),
        "Abort CT readout\n"
        "\n"
        "The futures obtained from getCT() then receive a runtime error with\n"
        "the text \"Operation aborted\". Nothing happens when no acquisition is\n"
        "running.");
    cls.def(
        "getEdges", releasedMethod(&QelChannel::getEdge),
        py::arg("use_cache") = false,
        "Get the current requested edge(s)\n"
        "\n"
        "Parameter ``use_cache``:\n"
        "    false forces a hardware read\n"
        "\n"
        "Returns:\n"
        "    the edges the channel is sensitive to");

    static const char* const requestEdgeDoc =
        "Set the edge sensibility on a channel\n"
        "\n"
        "Parameter ``edges``:\n"
        "    the requested edge(s)\n"
        "\n"
        "Returns:\n"
        "    a request object: the lifetime of the object is the lifetime of\n"
        "    the request\n"
        "\n"
        "Every channel starts with NONE; the channel's real sensitivity is the\n"
        "OR of all live requests.";
    // The result must be kept in a variable: CPython frees an unused return value at once, which
    // withdraws the request again. With one live request for RISING and one for FALLING the
    // channel reacts to both edges; dropping the first leaves FALLING.
    cls.def(
        "requestEdge",
        [](QelChannel* self, Edge edge) {
            return pyEdgeRequest(self, [edge](QelChannel& c) { return c.requestEdge(edge); });
        },
        requestEdgeDoc);
    // Calls the library's overload without an argument and returns the same kind of object, with
    // the same lifetime rule as requestEdge.
    cls.def(
        "requestAnyEdge",
        [](QelChannel* self) { return pyEdgeRequest(self, [](QelChannel& c) { return c.requestEdge(); }); },
        requestEdgeDoc);


    // The class object was created before the methods that return it; only its properties are
    // added here. Without a bound constructor, Python obtains requests only through a channel.
    edgeRequest
        .def_property_readonly(
            "channel",
            [](PyEdgeRequest& r) {
                // Must precede the return: handing out the pointer after a close would give Python
                // a reference to a channel that may be gone.
                r.checkLive();
                return r.channel;
            },
            py::return_value_policy::reference)
        .def_property_readonly("edge", [](PyEdgeRequest& r) {
            // The optional is returned by value; an empty one appears in Python as None.
            r.checkLive();
            return r.edge;
        });
}

}  // namespace pylibqel
