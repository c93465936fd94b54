// The Python classes of the windowed histogrammer: FutureHistogram, then
// QelHistogrammerModule with its nested ChannelAndEdge, Status and Group.
//
// Locks. The worker of a histogrammer calls the Python callable holding the
// accumulator and callback mutexes, and then asks for the interpreter lock.
// So every call that may wait for the worker, for those mutexes or for the
// bus gives up the interpreter lock first (`released`), and no Python object
// is touched while a library mutex is held.
//
// In-callback rule. Inside a histogrammer's callback the worker holds those
// mutexes: the calls that would relock them or wait for the worker itself
// raise RuntimeError there instead of hanging (on that module, and on a group
// that holds it).
//
// Groups are owned by their Python objects. Each records the order in which
// its members were added: enableSingle returns the futures in that order, the
// library's own order being the one of the module objects' addresses, which
// a script cannot see. A group with members is tied to their session: close
// takes its library group from it, stops it with the other histograms (one
// bound for all) and lets the members leave it as they are destroyed.

#include "pylibqel.h"

#include "callback.h"
#include "future.h"
#include "hist_values.h"
#include "liveness.h"
#include "wait.h"

#include "modules/qelchannel.h"
#include "modules/qelhistogrammermodule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Hist = QelHistogrammerModule;
using Edge = QelChannel::edgeTrigger_type;
using ChannelAndEdge = Hist::ChannelAndEdge;
using Status = Hist::Status;
using Seconds = std::chrono::duration<double>;
using OptSeconds = std::optional<double>;

using FutureHistogram = PyFuture<HistogramResult>;

const char* const closedText = "This module object is no longer valid: its QelBackend was closed";
const char* const groupClosedText = "This Group is no longer valid: its QelBackend was closed";

bool inOwnCallback(const Hist* self) {
    return CallbackMark::current() == static_cast<const void*>(self);
}

void refuseInOwnCallback(const Hist* self, const char* what) {
    if (inOwnCallback(self))
        throw std::runtime_error(std::string(what) +
                                 " cannot be called from a callback of this QelHistogrammerModule: the thread that "
                                 "runs the callback holds the locks it takes, or it would wait for that thread");
}

std::string edgeName(Edge e) {
    switch (static_cast<int>(e)) {
        case QelChannel::NONE: return "NONE";
        case QelChannel::RISING: return "RISING";
        case QelChannel::FALLING: return "FALLING";
        case QelChannel::BOTH: return "BOTH";
        default: return std::to_string(static_cast<int>(e));
    }
}

/// Float seconds to the start-of-acquisition wait: whole milliseconds,
/// truncated; what has no such count is refused.
std::chrono::duration<int64_t, std::milli> soaMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // 2^63 ms: the first count the library's signed milliseconds cannot hold.
    if (!std::isfinite(seconds) || seconds < 0 || ms >= 9223372036854775808.0)
        throw std::invalid_argument("timeout must be a finite number of seconds from 0 to below 2^63 ms");
    return std::chrono::duration<int64_t, std::milli>(static_cast<int64_t>(ms));
}

std::optional<Seconds> toSeconds(const OptSeconds& s) {
    if (!s) return std::nullopt;
    return Seconds(*s);
}
OptSeconds fromSeconds(const std::optional<Seconds>& s) {
    if (!s) return std::nullopt;
    return s->count();
}

/// Needs the lock; gives it up while it waits. Waits until every histogram
/// of `hists` (all of `session`) has processed the end of its acquisition,
/// in slices (wait.h): Ctrl-C raises KeyboardInterrupt and leaves the
/// histograms stopping; a closing backend raises closed_error(`closedWhat`)
/// at once (close waits for this call). What a histogram's wait throws (a
/// lost link: "Communication device not connected") is raised once all have
/// ended, the first in the order of `hists`.
void waitStoppedInSlices(const std::vector<Hist*>& hists, const Session& session, const char* closedWhat) {
    std::vector<bool> ended(hists.size(), false);
    std::vector<std::exception_ptr> errors(hists.size());
    waitInSlices([&](std::chrono::nanoseconds slice) {
        if (!session.isOpen()) throw closed_error(closedWhat);
        // The first histogram still stopping gets the slice, the others are
        // only looked at: at least 1 ms each (0 is the library's "no limit").
        std::chrono::milliseconds wait =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(slice), std::chrono::milliseconds(1));
        bool all = true;
        for (std::size_t i = 0; i < hists.size(); ++i) {
            if (ended[i]) continue;
            try {
                ended[i] = hists[i]->waitStopped(wait);
            } catch (const std::exception&) {
                ended[i] = true;
                errors[i] = std::current_exception();
            }
            wait = std::chrono::milliseconds(1);
            all = all && ended[i];
        }
        return all;
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

/// Needs the lock. A Python future for a library future of `self`'s session.
py::object pyFuture(std::future<Hist::SingleResult> f, std::shared_ptr<Session> session) {
    return py::cast(std::make_unique<FutureHistogram>(std::move(f), std::move(session)));
}

// ---- groups ----

/// The library group and the lock that lets one of its operations run at a
/// time. Shared with the works that close or a deferred drop run later.
struct GroupCore {
    std::mutex op;
    /// Null once close has emptied the group (a call still holding this
    /// core then refuses).
    std::unique_ptr<Hist::Group> group = std::make_unique<Hist::Group>();
};

/// Without the lock: disables and empties the library group of `core` (the
/// library group's destructor), after an operation still running on it.
void releaseGroup(const std::shared_ptr<GroupCore>& core) {
    std::unique_ptr<Hist::Group> g;
    {
        std::lock_guard lock(core->op);
        g = std::move(core->group);
    }
    g.reset();
}

class PyGroup final : public Session::Tied {
public:
    PyGroup() = default;
    PyGroup(const PyGroup&) = delete;
    PyGroup& operator=(const PyGroup&) = delete;

    // Runs with the lock held (Python frees the object).
    ~PyGroup() override {
        std::shared_ptr<GroupCore> c = std::move(core);
        if (!session) {
            // No members: nothing to disable or remove.
            ReleaseIfHeld unlocked;
            c.reset();
            return;
        }
        session->untrack(this);
        if (inLibraryCallback() && session->phase() != Session::Phase::dead) {
            // Disabling waits for the members' workers, possibly the one that
            // runs this: a later script call or close does it.
            session->defer([c]() mutable {
                releaseGroup(c);
                c.reset();
            });
            return;
        }
        auto call = Session::enterInternal(session);
        if (!call) {
            // The members are gone; cannot happen, since close empties every
            // tracked group first. Leave the library group alone.
            new std::shared_ptr<GroupCore>(std::move(c));
            return;
        }
        ReleaseIfHeld unlocked;
        releaseGroup(c);
        c.reset();
    }

    int closeOrder() const override { return WITHDRAW_REQUESTS; }
    std::function<void()> detach() override {
        // The tracking is already gone; the group starts over empty. The
        // library group goes only after the library's close: close stops it
        // with the other histograms under one bound (releasing it now would
        // wait for its members on its own first), and its members leave it
        // as they are destroyed.
        std::shared_ptr<GroupCore> c = std::exchange(core, std::make_shared<GroupCore>());
        session->afterClose([c]() mutable {
            releaseGroup(c);
            c.reset();
        });
        session.reset();
        added.clear();
        return {};
    }

    /// Needs the lock. Counted calls on the members' session (and on that of
    /// `h` when it differs); empty for an empty group.
    std::vector<Session::Call> enter(Hist* h = nullptr) {
        std::vector<Session::Call> calls;
        if (h) {
            calls.push_back(enterModule(h));
            runDeferred(h);
        }
        if (session && (!h || sessionOf(h) != session)) {
            calls.push_back(Session::enter(session, groupClosedText));
            if (!added.empty()) runDeferred(added.front());
        }
        return calls;
    }

    /// Needs the lock.
    void checkLive() const {
        if (session && !session->isOpen()) throw closed_error(groupClosedText);
    }

    /// Needs the lock. Whether this thread runs a callback of a member.
    bool inMemberCallback() const {
        const void* owner = CallbackMark::current();
        if (!owner) return false;
        return std::any_of(added.begin(), added.end(),
                           [owner](const Hist* h) { return static_cast<const void*>(h) == owner; });
    }
    void refuseInMemberCallback(const char* what) const {
        if (inMemberCallback())
            throw std::runtime_error(std::string(what) +
                                     " cannot be called from a callback of a histogram of this group: it would wait "
                                     "for the thread that runs the callback, or relock what that thread holds");
    }

    /// Without the lock: the operation lock of `c`. Inside a library
    /// callback it is not waited for: its holder may be waiting for this
    /// very thread.
    static std::unique_lock<std::mutex> lockOp(GroupCore& c) {
        std::unique_lock lock(c.op, std::defer_lock);
        if (!inLibraryCallback()) {
            lock.lock();
        } else if (!lock.try_lock()) {
            throw std::runtime_error("This Group is busy in another thread, which may wait for the thread of this "
                                     "callback");
        }
        if (!c.group) throw closed_error(groupClosedText);
        return lock;
    }

    /// Needs the lock. Brings the record of additions in line with the
    /// library's members: drops what left, appends what joined.
    void syncMembers(const std::vector<Hist*>& members) {
        added.erase(std::remove_if(added.begin(), added.end(),
                                   [&](Hist* h) {
                                       return std::find(members.begin(), members.end(), h) == members.end();
                                   }),
                    added.end());
        for (Hist* h : members)
            if (std::find(added.begin(), added.end(), h) == added.end()) added.push_back(h);
    }

    /// Needs the lock. A counted call that runs `op` on the library group
    /// without the lock, holding the group's operation lock.
    template <class F>
    auto runOnGroup(F&& op) {
        auto calls = enter();
        std::shared_ptr<GroupCore> c = core;
        py::gil_scoped_release unlocked;
        auto lock = lockOp(*c);
        return op(*c->group);
    }

    /// Needs the lock. Adds or removes `h` (`change` is the library group's
    /// addHistogram or removeHistogram) without the lock, then brings the
    /// record of members in line with the library's, also when the change
    /// throws: a histogram leaves even when the bus fails. Returns what
    /// `change` returned.
    bool changeMembers(Hist* h, bool (Hist::Group::*change)(Hist&)) {
        auto calls = enter(h);
        std::shared_ptr<GroupCore> c = core;
        bool changed = false;
        std::vector<Hist*> members;
        {
            py::gil_scoped_release unlocked;
            auto lock = lockOp(*c);
            try {
                changed = (c->group.get()->*change)(*h);
            } catch (...) {
                members = c->group->members();
                py::gil_scoped_acquire locked;
                syncMembers(members);
                updateSession();
                throw;
            }
            members = c->group->members();
        }
        syncMembers(members);
        updateSession();
        return changed;
    }

    /// Needs the lock. Ties the group to its members' session while it has
    /// members (one synchronizer: all come from one backend).
    void updateSession() {
        if (added.empty()) {
            if (session) session->untrack(this);
            session.reset();
            return;
        }
        const std::shared_ptr<Session> s = sessionOf(added.front());
        if (!s || session == s) return;
        if (session) session->untrack(this);
        session = s;
        session->track(this);
    }

    std::shared_ptr<GroupCore> core = std::make_shared<GroupCore>();
    /// Members in the order they were added; guarded by the lock.
    std::vector<Hist*> added;
    /// The members' session; null while the group is empty.
    std::shared_ptr<Session> session;
};

// ---- docstrings ----

const char* const classDoc =
    "The QelHistogrammerModule is used to plot time difference histogram\n"
    "between events on different qel channels";

const char* const setMeasChDoc =
    "Set the measure channel and edge\n"
    "\n"
    "Throws:\n"
    "    std::runtime_error if called while the histogram is running";

const char* const setRefChDoc =
    "Set the reference channel and edge\n"
    "\n"
    "Throws:\n"
    "    std::runtime_error if called while the histogram is running";

const char* const setBoundsDoc =
    "Set the left and right bounds, and the bin width\n"
    "\n"
    "Parameter ``left``:\n"
    "    The left edge of the window, or None\n"
    "\n"
    "Parameter ``right``:\n"
    "    The right edge of the window, or None\n"
    "\n"
    "Parameter ``binWidth``:\n"
    "    The bin width, or None\n"
    "\n"
    "At least two of the three parameters must be specified. If only left\n"
    "and right are specified, the smallest possible bin width is applied.\n"
    "If the bin width and one edge are specified, the other edge is placed\n"
    "so that the window is the widest possible. If all three are\n"
    "specified, the edges are applied and the bin width is rounded down to\n"
    "a possible value.\n"
    "\n"
    "Throws:\n"
    "    std::runtime_error if called while the histogram is running\n"
    "\n"
    "Throws:\n"
    "    std::invalid_argument if less than two parameters are specified\n"
    "\n"
    "Throws:\n"
    "    std::invalid_argument if left is not smaller than right";

const char* const getAccumulatorDoc =
    "\n"
    "\t\tGet the accumulator\n"
    "\n"
    "\t\tATTENTION: this refers to QelHistogrammerModule::getAccumulator(), but the module itself\n"
    "\t\ttakes and releases the accumulator lock: no lock has to be taken by the caller.\n"
    "\n"
    "\t\t:return: a tuple [bins, status], see QelHistogrammerModule::Status";

const char* const setCallbackDoc =
    "Set a callback that will be called every time a new window has been\n"
    "received\n"
    "\n"
    "Parameter ``callback``:\n"
    "    The callback, taking the bins and the status\n"
    "\n"
    "The callback receives the bins: the accumulator if accumulate is\n"
    "true, otherwise the last window. It is called once more with\n"
    "Status::running false when the acquisition stops; the bins are then\n"
    "undefined. If accumulate is true, the accumulator lock is held during\n"
    "the call. Calling this function with the default argument clears the\n"
    "callback for good.\n"
    "\n"
    ".. warning::\n"
    "    This function waits for a running callback to return, so it must\n"
    "    not be called from inside the callback";

const char* const enableWaitForSOADoc =
    "Configure enable functions to wait for actual start-of-acquisition\n"
    "(SOA) before return\n"
    "\n"
    "Parameter ``timeout``:\n"
    "    The longest wait; 0 (the default state) disables the wait\n"
    "\n"
    "The hardware starts the acquisition at the next internal reference or\n"
    "external trigger. With a nonzero timeout, enable() and enableSingle()\n"
    "wait up to that time for the start of acquisition.";

const char* const enableDoc =
    "Enable the histogram\n"
    "\n"
    "Parameter ``integrationTime``:\n"
    "    The length of each window\n"
    "\n"
    "Parameter ``count``:\n"
    "    The number of windows after which the histogram stops; 0 = never\n"
    "    stop\n"
    "\n"
    "A paused histogram keeps its accumulator when enabled again, while a\n"
    "disabled one resets it.\n"
    "\n"
    "Returns:\n"
    "    The actual integration time\n"
    "\n"
    "Throws:\n"
    "    QelHistogrammerModule::group_error if the histogram is part of a\n"
    "    group\n"
    "\n"
    "Throws:\n"
    "    std::runtime_error if the histogram is already running";

const char* const gateLenDoc =
    "Enable gated mode and set gate length\n"
    "\n"
    "Parameter ``gateLen``:\n"
    "    The desired gate length.\n"
    "\n"
    "If gated mode is enabled, the histogram will consider only measure\n"
    "events that falls between the start of the new window (t0) and t0 +\n"
    "gateLen\n"
    "\n"
    "Returns:\n"
    "    The actual gate length";

const char* const enableSingleDoc =
    "Helper to acquire a single histogram window with specific length\n"
    "\n"
    "Parameter ``duration_s``:\n"
    "    The length of the acquisition\n"
    "\n"
    "Returns:\n"
    "    A future of the window length and the bins\n"
    "\n"
    "When the future is set, the histogram is no longer running. A second\n"
    "call must wait until the future of the previous one is set. disable()\n"
    "aborts the acquisition and sets the future to\n"
    "QelHistogrammerModule::acquisition_aborted. Gated mode is suspended\n"
    "for the acquisition and restored afterwards.\n"
    "\n"
    "Throws:\n"
    "    QelHistogrammerModule::group_error if the histogram is part of a\n"
    "    group\n"
    "\n"
    "Throws:\n"
    "    std::runtime_error if the histogram is already running";

const char* const disableDoc =
    "Disable the histogram\n"
    "\n"
    "Parameter ``wait``:\n"
    "    if true, block until the last windows have been received and\n"
    "    processed\n"
    "\n"
    "It also aborts an acquisition started with enableSingle(). With wait =\n"
    "false the histogram may run on until all windows are transferred.\n"
    "\n"
    "The wait with wait = true ends early on Ctrl-C (KeyboardInterrupt; the\n"
    "histogram goes on stopping), when the link is lost (RuntimeError\n"
    "\"Communication device not connected\") and when the backend is closed\n"
    "from another thread (RuntimeError).\n"
    "\n"
    ".. warning::\n"
    "    Do not call it from the callback with wait = true";

const char* const groupDoc =
    "The Group class is used to define a group of histograms that will be\n"
    "started and stopped synchronously\n"
    "\n"
    "If an histogram is added to a group, it will be no longer be possible\n"
    "to enable or disable the histogram directly (instead, you should use\n"
    "Group::enable() or Group::enableSingle()) until it is removed from the\n"
    "group.";

const char* const addHistogramDoc =
    "Add histogram to group\n"
    "\n"
    "Throws:\n"
    "    std::logic_error if the group is running\n"
    "\n"
    "Throws:\n"
    "    std::logic_error if the histogram is running\n"
    "\n"
    "Returns:\n"
    "    true if the histogram was added, false if it was already present\n"
    "    in the group";

const char* const removeHistogramDoc =
    "Remove histogram from group\n"
    "\n"
    "Throws:\n"
    "    std::logic_error if the histogram group is running\n"
    "\n"
    "Returns:\n"
    "    true if the histogram was removed, false if it was not in the\n"
    "    group";

const char* const groupEnableSingleDoc =
    "group version of QelHistogrammerModule::enable()\n"
    "\n"
    "Returns:\n"
    "    vector of futures associated with each histogram in the group";

const char* const groupEnableDoc =
    "group version of QelHistogrammerModule::enable()\n"
    "\n"
    "Returns:\n"
    "    the actual refresh rate";

const char* const groupDisableDoc =
    "Disable histogram group\n"
    "\n"
    "Parameter ``wait``:\n"
    "    if true, wait for the last window to be transferred before\n"
    "    returning\n"
    "\n"
    "See also:\n"
    "    QelHistogrammerModule::disable()";

const char* const winIDDoc =
    "Window ID, a progressive number associated with each histogram window.\n"
    "\n"
    "Remark:\n"
    "    In case a window is lost, the Window ID will no longer be\n"
    "    progressive, and the number of lost windows can be inferred using\n"
    "    the Window ID difference";

const char* const overflowDoc =
    "if true, at least one bin saturated\n"
    "\n"
    "if accumulate=false, this flag resets for each window acquistion,\n"
    "otherwise it is resetted when acquisition is disabled and re-enabled";

const char* const runningDoc =
    "true if histogram is running. If false, this signals that the\n"
    "acquisition stopped. If false, overflow, winID and lost have undefined\n"
    "values.";

const char* const lostDoc =
    "true if at least one window has been lost\n"
    "\n"
    "if accumulate=false, this flag resets for each window acquistion,\n"
    "otherwise it is resetted when acquisition is disabled and re-enabled";

/// setMeasCh() or setRefCh() (`set`): the channel and the edge as two
/// positional arguments.
auto setChannel(void (Hist::*set)(ChannelAndEdge)) {
    return [set](Hist* self, uint16_t channel, Edge edge) {
        released(self, [&](Hist& h) { (h.*set)(ChannelAndEdge(channel, edge)); });
    };
}

/// Group.addHistogram() or Group.removeHistogram(): `change` is the library
/// group's method of the same name.
void defMembership(py::class_<PyGroup>& cls, const char* name, bool (Hist::Group::*change)(Hist&), const char* doc) {
    cls.def(
        name,
        [change, refusal = std::string(name) + "() needs a QelHistogrammerModule"](PyGroup& g, Hist* h) {
            if (!h) throw py::type_error(refusal);
            return g.changeMembers(h, change);
        },
        py::arg().none(false), doc);
}

void bindGroup(py::class_<Hist, QelSoftwareModule, ModuleHolder<Hist>>& hist) {
    py::class_<PyGroup> cls(hist, "Group", groupDoc);
    cls.def(py::init<>());
    defMembership(cls, "addHistogram", &Hist::Group::addHistogram, addHistogramDoc);
    defMembership(cls, "removeHistogram", &Hist::Group::removeHistogram, removeHistogramDoc);
    cls.def(
        "enableSingle",
        [](PyGroup& g, double duration_s) {
            g.refuseInMemberCallback("Group.enableSingle()");
            auto calls = g.enter();
            std::shared_ptr<GroupCore> core = g.core;
            std::vector<std::future<Hist::SingleResult>> futures;
            std::vector<Hist*> members;
            {
                py::gil_scoped_release unlocked;
                auto lock = PyGroup::lockOp(*core);
                futures = core->group->enableSingle(Seconds(duration_s));
                members = core->group->members();
            }
            // In the order the histograms were added.
            py::list out;
            std::vector<bool> taken(futures.size(), false);
            const auto put = [&](std::size_t i) {
                taken[i] = true;
                out.append(pyFuture(std::move(futures[i]), g.session));
            };
            for (Hist* h : g.added) {
                const auto it = std::find(members.begin(), members.end(), h);
                const auto i = static_cast<std::size_t>(it - members.begin());
                if (it != members.end() && i < futures.size() && !taken[i]) put(i);
            }
            for (std::size_t i = 0; i < futures.size(); ++i)
                if (!taken[i]) put(i);
            return out;
        },
        py::arg("duration_s"), groupEnableSingleDoc);
    cls.def(
        "enable",
        [](PyGroup& g, double refreshRate, uint32_t count) {
            g.refuseInMemberCallback("Group.enable()");
            return g.runOnGroup([&](Hist::Group& group) { return group.enable(Seconds(refreshRate), count).count(); });
        },
        py::arg("refreshRate") = 0.5, py::arg("count") = uint32_t{0}, groupEnableDoc);
    cls.def(
        "enable",
        [](PyGroup& g, ChannelAndEdge trigCH, uint32_t count) {
            g.refuseInMemberCallback("Group.enable()");
            g.runOnGroup([&](Hist::Group& group) { group.enable(trigCH, count); });
        },
        py::arg("trigCH"), py::arg("count") = uint32_t{0}, groupEnableDoc);
    cls.def(
        "disable",
        [](PyGroup& g, bool wait) {
            if (!wait) {
                g.runOnGroup([](Hist::Group& group) { group.disable(false); });
                return;
            }
            g.refuseInMemberCallback("Group.disable(True)");
            // The library's disable(true) as its two halves: the stop, then a
            // wait for every member that Ctrl-C and close can end.
            auto calls = g.enter();
            std::shared_ptr<GroupCore> core = g.core;
            const std::shared_ptr<Session> session = g.session;
            std::unique_lock<std::mutex> op;
            std::vector<Hist*> members;
            {
                py::gil_scoped_release unlocked;
                op = PyGroup::lockOp(*core);
                core->group->disable(false);
                members = core->group->members();
            }
            // Held through the wait (never waited for with the interpreter
            // lock held), so no other operation of the group runs meanwhile.
            if (!members.empty()) waitStoppedInSlices(members, *session, groupClosedText);
        },
        py::arg("wait") = false, groupDisableDoc);
    // Read from the record of members: the library's member set may be
    // changing in another thread's call, which holds no interpreter lock.
    cls.def_property_readonly("running", [](const PyGroup& g) {
        g.checkLive();
        return std::any_of(g.added.begin(), g.added.end(), [](const Hist* h) { return h->isRunning(); });
    });
}

}  // namespace

void bindQelHistogrammer(py::module_& m) {
    bindFuture<HistogramResult>(m);

    py::class_<Hist, QelSoftwareModule, ModuleHolder<Hist>> cls(m, "QelHistogrammerModule", classDoc);

    // Nested types first, so that the members' signatures name them.
    py::class_<ChannelAndEdge>(cls, "ChannelAndEdge", "Holds a channel and edge pair")
        .def(py::init<uint16_t, Edge>())
        .def_readwrite("channel", &ChannelAndEdge::channel)
        .def_readwrite("edge", &ChannelAndEdge::edge)
        .def("__repr__", [](const ChannelAndEdge& c) {
            return "<ChannelAndEdge object with channel = " + std::to_string(c.channel) +
                   " and edge = " + edgeName(c.edge) + ">";
        });

    py::class_<Status>(cls, "Status", "Hold status information about acquisition")
        .def_property_readonly("winID", [](const Status& s) { return s.winID; }, winIDDoc)
        .def_property_readonly("overflow", [](const Status& s) { return s.overflow; }, overflowDoc)
        .def_property_readonly("running", [](const Status& s) { return s.running; }, runningDoc)
        .def_property_readonly("lost", [](const Status& s) { return s.lost; }, lostDoc);

    bindGroup(cls);

    cls.def_property_readonly("running", [](Hist* self) { return liveModule(self).isRunning(); });
    cls.def("setMeasCh", setChannel(&Hist::setMeasCh), setMeasChDoc);
    cls.def("getMeasCh", releasedMethod(&Hist::getMeasCh), "Get the current measure channel and edge");
    cls.def("setRefCh", setChannel(&Hist::setRefCh), setRefChDoc);
    cls.def("getRefCh", releasedMethod(&Hist::getRefCh), "Get the current reference channel and edge");
    cls.def(
        "setBounds",
        [](Hist* self, OptSeconds left, OptSeconds right, OptSeconds binWidth) {
            // By name: the library's Bounds lists the bin width before the
            // right edge.
            Hist::Bounds b;
            b.left = toSeconds(left);
            b.right = toSeconds(right);
            b.binWidth = toSeconds(binWidth);
            released(self, [&](Hist& h) { h.setBounds(b); });
        },
        setBoundsDoc);
    cls.def(
        "getBounds",
        [](Hist* self) {
            const Hist::Bounds b = released(self, [](const Hist& h) { return h.getBounds(); });
            return py::make_tuple(fromSeconds(b.left), fromSeconds(b.right), fromSeconds(b.binWidth));
        },
        "Get current bounds");
    cls.def(
        "getAccumulator",
        [](Hist* self) {
            refuseInOwnCallback(self, "getAccumulator()");
            AccumulatorCopy copy = released(self, [](const Hist& h) { return copyAccumulator(h); });
            // Python objects only once the interpreter lock is back.
            return toPython(std::move(copy));
        },
        getAccumulatorDoc);
    cls.def_property(
        "multiHit", releasedMethod(&Hist::getMultiHit), releasedMethod(&Hist::setMultiHit),
        "enale or disable hardware multi-hit capability");
    cls.def_property(
        "accumulate", [](Hist* self) { return liveModule(self).getAccumulate(); },
        [](Hist* self, bool on) { liveModule(self).setAccumulate(on); },
        "enable or disable interal accumulation\n"
        "\n"
        "If set to true, windows sent from hardware are integrated, otherwise\n"
        "old windows are overwrited by new ones.");
    cls.def(
        "setCallback",
        [](Hist* self, WindowCallable callback) {
            refuseInOwnCallback(self, "setCallback()");
            Hist::Callback fn = adaptWindowCallback(callback, self);
            released(self, [&](Hist& h) { h.setCallback(std::move(fn)); });
        },
        py::arg("callback") = py::none(), setCallbackDoc);
    cls.def(
        "enableWaitForSOA",
        [](Hist* self, double timeout) {
            const auto ms = soaMilliseconds(timeout);
            released(self, [&](Hist& h) { h.enableWaitForSOA(ms); });
        },
        py::arg("timeout"), enableWaitForSOADoc);
    cls.def(
        "enable",
        [](Hist* self, double refreshRate, uint32_t count) {
            refuseInOwnCallback(self, "enable()");
            return released(self, [&](Hist& h) { return h.enable(Seconds(refreshRate), count).count(); });
        },
        py::arg("refreshRate") = 0.5, py::arg("count") = uint32_t{0}, enableDoc);
    cls.def(
        "enable",
        [](Hist* self, ChannelAndEdge trigCH, uint32_t count) {
            refuseInOwnCallback(self, "enable()");
            released(self, [&](Hist& h) { h.enable(trigCH, count); });
        },
        py::arg("trigCH"), py::arg("count") = uint32_t{0}, enableDoc);
    cls.def_property(
        "gateLen",
        [](Hist* self) { return fromSeconds(released(self, [](const Hist& h) { return h.getGateLen(); })); },
        [](Hist* self, double gateLen) { released(self, [&](Hist& h) { h.setGateLen(Seconds(gateLen)); }); },
        gateLenDoc);
    cls.def("disableGate", releasedMethod(&Hist::disableGate), "Disable gated mode");
    cls.def(
        "enableSingle",
        [](Hist* self, double duration_s) {
            refuseInOwnCallback(self, "enableSingle()");
            auto f = released(self, [&](Hist& h) { return h.enableSingle(Seconds(duration_s)); });
            return pyFuture(std::move(f), sessionOf(self));
        },
        py::arg("duration_s"), enableSingleDoc);
    cls.def(
        "disable",
        [](Hist* self, bool wait) {
            if (!wait) {
                released(self, [](Hist& h) { h.disable(false); });
                return;
            }
            refuseInOwnCallback(self, "disable(True)");
            // The library's disable(true) as its two halves: the stop, then a
            // wait that Ctrl-C and close can end.
            Session::Call call = enterModule(self);
            runDeferred(self);
            const std::shared_ptr<Session> session = sessionOf(self);
            {
                py::gil_scoped_release unlocked;
                self->disable(false);
            }
            waitStoppedInSlices({self}, *session, closedText);
        },
        py::arg("wait") = false, disableDoc);
}

}  // namespace pylibqel
