#pragma once
// The waits of the binding. Every binding call that waits without the
// interpreter lock (for a future, for the time-tag queue, for the end of a
// stream, ...) waits through this header, so that all of them:
//
// - give up the interpreter lock while they wait (a library thread may need
//   it to run a Python callback before the awaited thing can happen);
// - wait in slices of at most `waitSlice` and, between slices, take the lock
//   back and run the pending signal handlers: Ctrl-C (SIGINT) raises
//   KeyboardInterrupt within a slice, whatever the handler raises leaves the
//   call as it is, and the awaited operation itself goes on (a later wait,
//   or closing the backend, still works);
// - notice in every slice what the caller's `poll` checks (a closing
//   backend, a lost link);
// - take their durations from Python in one way: `WaitDuration`, a
//   datetime.timedelta or float seconds (an int is refused with TypeError),
//   NaN or negative raising ValueError.
//
// A wait on a library future, bounded by a Python time-out:
//
//   .def("wait_for", [](PyFuture& f, WaitDuration timeout) {
//       auto call = f.enter();
//       waitInSlices([&](std::chrono::nanoseconds slice) {
//           f.checkLive();  // throws when the backend closed
//           return f.future->wait_for(slice) == std::future_status::ready;
//       }, WaitLimit::after(timeout));
//   }, py::arg("timeout_duration"))
//
// Code that runs its slices itself without the interpreter lock (plain C++
// that knows nothing of Python, such as TTMFileAcquisition::stop) polls a
// `SignalCheck` between its slices instead, and raises what it caught once
// the lock is back.

#include "pylibqel.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <variant>

namespace pylibqel {

/// The longest a wait goes without running the pending signal handlers.
inline constexpr std::chrono::milliseconds waitSlice{20};

/// A wait's duration from Python: a datetime.timedelta or float seconds,
/// converted to whole microseconds (a float truncated). As an argument
/// type: an int is refused like any argument that does not convert
/// (TypeError); NaN and negative durations raise ValueError. A duration
/// beyond what the clocks can count (infinity included) has no limit.
struct WaitDuration {
    /// Empty: no limit.
    std::optional<std::chrono::microseconds> value;

    /// Float seconds; ValueError for NaN and negative values.
    static WaitDuration fromSeconds(double seconds);
    /// ValueError for a negative duration.
    static WaitDuration fromMicroseconds(std::chrono::microseconds us);
};

/// When a wait gives up: never, after a duration (steady clock), or at a
/// time point of the system clock.
class WaitLimit {
public:
    /// No limit.
    WaitLimit() = default;
    static WaitLimit none() { return {}; }
    /// After `d` from now (measured on the steady clock); `d` without a
    /// value: no limit.
    static WaitLimit after(const WaitDuration& d);
    static WaitLimit after(std::chrono::steady_clock::duration d);
    /// At `t` of the system clock (a time already past: at once).
    static WaitLimit until(std::chrono::system_clock::time_point t);

    /// The time left (zero when the limit has passed); empty: no limit.
    std::optional<std::chrono::nanoseconds> left() const;

private:
    std::variant<std::monostate, std::chrono::steady_clock::time_point, std::chrono::system_clock::time_point> at;
};

/// Runs the pending signal handlers from code that does not hold the
/// interpreter lock: each call takes the lock for the check. What a handler
/// raises is kept until `raiseIfCaught` (with the lock) raises it.
class SignalCheck {
public:
    SignalCheck() = default;
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;

    /// Without the interpreter lock: true when a signal handler raised (now
    /// or at an earlier call). The wait should then end.
    bool operator()();
    /// With the interpreter lock: raises what a handler raised, if any.
    void raiseIfCaught();

private:
    std::optional<py::error_already_set> caught;
};

/// Needs the interpreter lock; gives it up while it waits. Calls
/// `poll(slice)` without the lock until it returns true (it waits at most
/// `slice`, a positive duration, for the awaited thing and tells whether it
/// has happened) or `limit` has passed; between calls it takes the lock and
/// runs the pending signal handlers, and raises what they raise. What
/// `poll` throws leaves as it is. Returns true when `poll` did, false when
/// the limit passed first (a limit already past: at once, without calling
/// `poll`).
template <class Poll>
bool waitInSlices(Poll&& poll, const WaitLimit& limit = WaitLimit::none()) {
    SignalCheck signals;
    bool done = false;
    {
        py::gil_scoped_release unlocked;
        for (;;) {
            std::chrono::nanoseconds slice = waitSlice;
            if (const auto left = limit.left()) {
                if (left->count() <= 0) break;
                slice = std::min(slice, *left);
            }
            if (poll(slice)) {
                done = true;
                break;
            }
            if (signals()) break;
        }
    }
    signals.raiseIfCaught();
    return done;
}

}  // namespace pylibqel

namespace pybind11::detail {

/// WaitDuration as an argument: datetime.timedelta or float (not int).
template <>
struct type_caster<pylibqel::WaitDuration> {
    PYBIND11_TYPE_CASTER(pylibqel::WaitDuration, const_name("datetime.timedelta | float"));
    bool load(handle src, bool);
};

}  // namespace pybind11::detail
