#pragma once
// Liveness of the library objects that Python borrows.
//
// The backend owns the modules; Python objects of modules are borrowed
// references (pybind11 instances holding a bare pointer). `close` destroys
// the modules while scripts may still hold such objects, and another Python
// thread may be inside a module call that gave up the interpreter lock. So
// every loaded set of modules belongs to a Session:
//
// - A module call enters the session (Session::Call, counted) before it
//   gives up the lock and leaves it when done. Attribute reads that keep the
//   lock only check that the session is open (liveModule).
// - `close` makes new calls raise (beginClose), waits without the lock for
//   the calls in flight, detaches the objects tied to the modules (edge
//   requests, calibration-table futures; later classes add theirs through
//   Session::Tied), and waits once more.
// - Then it retires the modules' Python objects (retireModules): pybind11
//   finds an instance by the C++ address it wraps, and a later module may
//   be allocated at the same address; each old instance is taken out of
//   pybind11's registry and pointed at a tombstone that no session knows,
//   so it can neither be handed out again nor reach the new module.
//
// The registry of live modules, the trackers of tied objects and the
// session's phase changes are guarded by the interpreter lock; the count of
// calls in flight by the session's own mutex (it is decremented and waited
// for without the interpreter lock).
//
// Module classes are registered with the holder ModuleHolder<T> (Python
// never frees a module) and bind every member as a function of `T*` (never
// `T&`: a retired instance points at the tombstone, which is no T).

#include "pylibqel.h"

#include "callback.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QelBackend;
class QelSoftwareModule;

namespace pylibqel {

template <class T>
using ModuleHolder = std::unique_ptr<T, py::nodelete>;

/// The error of a call on an object whose backend has been closed.
struct closed_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Session {
public:
    enum class Phase { open, closing, dead };

    /// An object tied to the session's modules that `close` must detach
    /// while the modules still exist (Python-owned edge requests, pending
    /// calibration-table futures, ...). Registered with track() while the
    /// session is open, untracked by its own destructor.
    class Tied {
    public:
        virtual ~Tied() = default;
        /// Detach orders: lower first. Acquisitions into files stop first,
        /// while the link and every module are still there.
        static constexpr int STOP_ACQUISITIONS = -1;
        static constexpr int WITHDRAW_REQUESTS = 0;
        static constexpr int END_THREADS = 1;
        virtual int closeOrder() const = 0;
        /// Called by close with the interpreter lock held, once: takes out
        /// of the object what refers to the modules and returns the work
        /// that finishes the detachment without the lock (bus transfers,
        /// joins); may return an empty function.
        virtual std::function<void()> detach() = 0;
    };

    /// One counted call on the session's modules.
    class Call {
    public:
        Call() = default;
        explicit Call(std::shared_ptr<Session> s) : session(std::move(s)) {}
        Call(Call&&) noexcept = default;
        Call& operator=(Call&& other) noexcept {
            if (this != &other) {
                leave();
                session = std::move(other.session);
            }
            return *this;
        }
        ~Call() { leave(); }
        explicit operator bool() const { return static_cast<bool>(session); }

    private:
        void leave() noexcept;
        std::shared_ptr<Session> session;
    };

    /// `owner`: the backend wrapper the session belongs to.
    explicit Session(const void* owner) : owner(owner) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Needs the lock. Enters a script call; closed_error(`what`) unless open.
    /// On the reader thread of the session's link (a callback there) it
    /// raises RuntimeError instead: the call would wait for that thread.
    static Call enter(const std::shared_ptr<Session>& s, const char* what);
    /// Needs the lock. Enters an internal call (a deleter's bus transfers):
    /// allowed until the modules are about to go; empty after.
    static std::optional<Call> enterInternal(const std::shared_ptr<Session>& s);

    Phase phase() const { return phase_.load(std::memory_order_acquire); }
    bool isOpen() const { return phase() == Phase::open; }

    /// Needs the lock. New script calls raise from now on.
    void beginClose();
    /// Without the lock. Waits until no call is in flight.
    void drain();
    /// Without the lock. Waits until no call is in flight, then lets no
    /// further call in (the modules may go).
    void finish();

    /// Needs the lock; only while open.
    void track(Tied* t) { tied.insert(t); }
    /// Needs the lock.
    void untrack(Tied* t) { tied.erase(t); }
    /// Needs the lock: detaches every tracked object (in close order) and
    /// returns the works to run without the lock (deferred works first).
    std::vector<std::function<void()>> detachAll();

    /// Needs the lock. Work of a deleter that ran on a library thread (the
    /// garbage collector runs wherever Python code runs, also inside a
    /// callback): its bus transfers and joins could wait for that very
    /// thread. Run later by a script call or by close.
    void defer(std::function<void()> work) { deferred.push_back(std::move(work)); }
    /// Needs the lock. Takes the deferred works.
    std::vector<std::function<void()>> takeDeferred() { return std::exchange(deferred, {}); }
    /// Needs the lock. Work that must wait until the library's close has
    /// destroyed the modules (a detached histogram group: close stops it
    /// with the other histograms, under one bound, and its members leave it
    /// as they go); close runs it then, without the lock.
    void afterClose(std::function<void()> work) { closed.push_back(std::move(work)); }
    /// Needs the lock. Takes the works for after the library's close.
    std::vector<std::function<void()>> takeAfterClose() { return std::exchange(closed, {}); }

    /// The backend wrapper the session belongs to.
    const void* const owner;

    /// The I2C lock: serialises the chip calls of Python threads on the
    /// session's bridges (raw transfers, DAC and threshold chip calls),
    /// whose chip state the library leaves to its callers. Taken only
    /// without the interpreter lock, through i2cReleased().
    std::mutex i2c;

private:
    std::atomic<Phase> phase_{Phase::open};
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t calls = 0;
    std::set<Tied*> tied;
    std::vector<std::function<void()>> deferred;
    std::vector<std::function<void()>> closed;
};

/// Runs works without the lock (released here if held), logging what they
/// throw; the works are destroyed without the lock too.
void runWorks(std::vector<std::function<void()>> works);

/// True when this thread runs a callback for the library (any owner).
bool inLibraryCallback();

/// Needs the lock. Registers every module of `backend`'s list with `s`
/// (modules already registered keep their session).
void registerModules(const QelBackend& backend, const std::shared_ptr<Session>& s);
/// Needs the lock. Retires the Python objects of `backend`'s modules (call
/// before the modules are destroyed); returns the modules' keys for
/// forgetModules.
std::vector<const void*> retireModules(const QelBackend& backend);
/// Needs the lock. Forgets the modules (call once they are destroyed: until
/// then their closing session stays known, so that callback threads of the
/// modules are still recognised).
void forgetModules(const std::vector<const void*>& keys);
/// Needs the lock. The session of a live module; null for a module that is
/// not (or no longer) registered and for the tombstone.
std::shared_ptr<Session> sessionOf(const void* module);

/// Needs the lock. Checks that `module` is alive (its session open).
template <class T>
T& liveModule(T* module) {
    const auto s = module ? sessionOf(static_cast<const void*>(module)) : nullptr;
    if (!s || !s->isOpen())
        throw closed_error("This module object is no longer valid: its QelBackend was closed");
    return *module;
}

/// Needs the lock. Enters a call on `module`; throws closed_error as above.
template <class T>
Session::Call enterModule(T* module) {
    const auto s = module ? sessionOf(static_cast<const void*>(module)) : nullptr;
    if (!s) throw closed_error("This module object is no longer valid: its QelBackend was closed");
    return Session::enter(s, "This module object is no longer valid: its QelBackend was closed");
}

/// Needs the lock. Runs the deferred works of `module`'s session, unless
/// this thread runs a library callback.
void runDeferred(const void* module);

/// Releases the interpreter lock if this thread holds it (deleters run
/// with and without it). Keeps it while the interpreter finalizes: the
/// library threads are gone by then, and giving the lock away at that point
/// would let dying daemon threads run.
class ReleaseIfHeld {
public:
    ReleaseIfHeld()
        : state(!interpreterFinalizing() && PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~ReleaseIfHeld() {
        if (state) PyEval_RestoreThread(state);
    }
    ReleaseIfHeld(const ReleaseIfHeld&) = delete;
    ReleaseIfHeld& operator=(const ReleaseIfHeld&) = delete;

private:
    PyThreadState* state;
};

/// Calls `f(*module)` as a counted call with the interpreter lock released:
/// the pattern of every module method that may wait on the bus, a library
/// thread or a library lock. Arguments are converted before, the result
/// after (by pybind11, with the lock held again).
template <class T, class F>
auto released(T* module, F&& f) -> decltype(f(*module)) {
    Session::Call call = enterModule(module);
    runDeferred(module);
    py::gil_scoped_release unlocked;
    return f(*module);
}

/// Needs the lock and an entered call on `module`'s session. The binding's
/// own mutex of `module`, kept for the session's life: it serialises the
/// calls of one module that the library leaves to its callers to
/// serialise (shared staging registers, one request at a time).
std::shared_ptr<std::mutex> moduleMutex(const void* module, const std::shared_ptr<Session>& session);

/// As released, holding the module's mutex (moduleMutex) too: taken after
/// the interpreter lock is given up, freed before it is taken back.
template <class T, class F>
auto serialised(T* module, F&& f) -> decltype(f(*module)) {
    Session::Call call = enterModule(module);
    runDeferred(module);
    const std::shared_ptr<std::mutex> mutex =
        moduleMutex(static_cast<const void*>(module), sessionOf(static_cast<const void*>(module)));
    py::gil_scoped_release unlocked;
    std::lock_guard lock(*mutex);
    return f(*module);
}

/// A module method as a Python method of the same parameters: a serialised
/// call without the lock (see serialised).
template <class T, class R, class... A>
auto serialisedMethod(R (T::*method)(A...)) {
    return [method](T* self, A... args) -> R {
        return serialised(self, [&](T& module) -> R { return (module.*method)(args...); });
    };
}

/// As released(), and with the session's I2C lock held around the call:
/// taken after the interpreter lock is given up, freed before it is taken
/// back, never held while waiting for the interpreter lock. Refused on the
/// link's reader thread (the connection-lost callable): a holder of the I2C
/// lock may be waiting for a request that only that thread drops.
template <class T, class F>
auto i2cReleased(T* module, F&& f) -> decltype(f(*module)) {
    if (ReaderThreadMark::active())
        throw std::runtime_error(
            "I2C calls are not allowed from the connection-lost callable: it runs on the link's reader thread");
    Session::Call call = enterModule(module);
    const std::shared_ptr<Session> s = sessionOf(static_cast<const void*>(module));
    runDeferred(module);
    py::gil_scoped_release unlocked;
    std::lock_guard i2cLock(s->i2c);
    return f(*module);
}

/// A constant of a live module, read with the lock (no bus access).
template <class T, class V>
auto liveField(V T::*field) {
    return [field](T* self) { return liveModule(self).*field; };
}

/// A module method as a Python method of the same parameters: a counted
/// call without the lock (see released).
template <class T, class R, class... A>
auto releasedMethod(R (T::*method)(A...)) {
    return [method](T* self, A... args) -> R {
        return released(self, [&](T& module) -> R { return (module.*method)(args...); });
    };
}
template <class T, class R, class... A>
auto releasedMethod(R (T::*method)(A...) const) {
    return [method](T* self, A... args) -> R {
        return released(self, [&](const T& module) -> R { return (module.*method)(args...); });
    };
}

}  // namespace pylibqel
