#pragma once
// Python futures of the library's single-use results (std::future<T>).
//
// One class template for every future class of the binding whose value is
// simply taken out: a traits type names the Python class and turns the
// library value into Python objects.
//
//   struct HistogramResult {
//       using value_type = std::pair<double, std::vector<uint64_t>>;
//       static constexpr const char* name = "FutureHistogram";
//       static py::object toPython(value_type&& v);  // lock held
//   };
//   bindFuture<HistogramResult>(m);                 // registers the class
//   py::cast(std::make_unique<PyFuture<HistogramResult>>(std::move(f), session));
//
// Python members: get, valid, wait, wait_for(timeout_duration),
// wait_until(timeout_time), __nonzero__.
// - `get` waits without the interpreter lock, moves the value out of the
//   library future (no copy of its contents) and converts it once the lock
//   is back; the future is invalid afterwards, also when it held an error.
//   Calls on an invalid future raise the future error (RuntimeError).
// - `wait_for` takes a datetime.timedelta or a float of seconds (an int is
//   refused, as pybind11's duration conversion refuses it), in whole
//   microseconds, truncated: WaitDuration of wait.h. Zero returns at once,
//   NaN and negative durations raise ValueError, a wait too long for the
//   clocks waits as `wait`. `wait_until` takes a naive local
//   datetime.datetime.
// - Every wait is a counted call on the session the future came from and
//   runs in slices (waitInSlices of wait.h): between slices it gives up when
//   the backend closes (RuntimeError) and lets Python handle pending signals
//   (Ctrl-C raises KeyboardInterrupt; the future stays as it was).
// - After `close` every member raises RuntimeError.
// - Dropping a future never waits: the library's futures of this kind do
//   not block in their destructor.

#include "pylibqel.h"

#include "liveness.h"
#include "wait.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pylibqel {

template <class Traits>
class PyFuture {
public:
    using value_type = typename Traits::value_type;

    /// `session`: the session of the module the future came from.
    PyFuture(std::future<value_type> f, std::shared_ptr<Session> s)
        : future(std::move(f)), hasState(future.valid()), session(std::move(s)),
          closedText(std::string("This ") + Traits::name + " is no longer valid: its QelBackend was closed") {}
    PyFuture(const PyFuture&) = delete;
    PyFuture& operator=(const PyFuture&) = delete;

    /// Needs the lock.
    bool valid() const {
        checkLive();
        return hasState.load(std::memory_order_acquire);
    }

    /// Needs the lock; gives it up while it waits.
    py::object get() {
        Session::Call call = enter();
        checkValid();
        waitSliced(WaitLimit::none());
        std::optional<value_type> value;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard lock(mutex);
            if (!future.valid()) throw std::future_error(std::future_errc::no_state);
            // get() leaves the future invalid also when it throws.
            struct Taken {
                std::atomic<bool>& flag;
                ~Taken() { flag.store(false, std::memory_order_release); }
            } taken{hasState};
            value.emplace(future.get());
        }
        return Traits::toPython(std::move(*value));
    }

    /// Needs the lock; gives it up while it waits.
    void wait() {
        Session::Call call = enter();
        checkValid();
        waitSliced(WaitLimit::none());
    }

    /// Needs the lock; gives it up while it waits.
    void waitFor(const WaitDuration& timeout) {
        Session::Call call = enter();
        checkValid();
        if (timeout.value && timeout.value->count() == 0) return;
        waitSliced(WaitLimit::after(timeout));
    }

    /// Needs the lock; gives it up while it waits.
    void waitUntil(std::chrono::system_clock::time_point deadline) {
        Session::Call call = enter();
        checkValid();
        waitSliced(WaitLimit::until(deadline));
    }

private:
    Session::Call enter() const { return Session::enter(session, closedText.c_str()); }
    void checkLive() const {
        if (!session->isOpen()) throw closed_error(closedText);
    }
    void checkValid() const {
        if (!hasState.load(std::memory_order_acquire)) throw std::future_error(std::future_errc::no_state);
    }

    /// Without the lock: waits at most `slice`; true once the value or an
    /// error is there. Waits of several threads take turns.
    bool waitSliceReady(std::chrono::nanoseconds slice) {
        std::lock_guard lock(mutex);
        if (!future.valid()) throw std::future_error(std::future_errc::no_state);
        return future.wait_for(slice) == std::future_status::ready;
    }

    /// Needs the lock: waits without it until the result is there or
    /// `limit` has passed.
    void waitSliced(const WaitLimit& limit) {
        waitInSlices(
            [this](std::chrono::nanoseconds slice) {
                if (!session->isOpen()) throw closed_error(closedText);
                return waitSliceReady(slice);
            },
            limit);
    }

    // Guards `future`; taken only without the interpreter lock.
    std::mutex mutex;
    std::future<value_type> future;
    // Whether `future` still has a state: read with the interpreter lock,
    // where `mutex` may not be waited for.
    std::atomic<bool> hasState;
    const std::shared_ptr<Session> session;
    const std::string closedText;
};

/// Registers the Python class of PyFuture<Traits> in `scope` (no
/// constructor, no docstrings).
template <class Traits>
py::class_<PyFuture<Traits>> bindFuture(py::handle scope) {
    using F = PyFuture<Traits>;
    py::class_<F> cls(scope, Traits::name);
    cls.def("get", &F::get)
        .def("valid", &F::valid)
        .def("wait", &F::wait)
        .def("wait_for", &F::waitFor, py::arg("timeout_duration"))
        .def("wait_until", &F::waitUntil,
             py::arg("timeout_time"))
        .def("__nonzero__", &F::valid);
    return cls;
}

}  // namespace pylibqel
