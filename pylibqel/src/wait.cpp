/*
 * Turns wait durations given from Python into whole microseconds or no limit, tracks when a wait
 * must end, and runs signal handlers for waits that do not hold the interpreter lock. An argument
 * enters through the type caster, becomes a WaitDuration, and WaitLimit::after fixes it to a
 * deadline at that moment; left() then measures against the clock the deadline belongs to.
 * SignalCheck keeps a handler's exception between the unlocked call that meets it and
 * raiseIfCaught, which needs the lock.
 */
#include "wait.h"

#include <datetime.h>

#include <cmath>
#include <stdexcept>

namespace pylibqel {

namespace {

using std::chrono::microseconds;

// Longer waits have no limit: far beyond any script's patience, and short
// enough that a clock's time point plus the duration cannot overflow.
constexpr int64_t unboundedSeconds = int64_t{100} * 365 * 86400;
constexpr int64_t unboundedMicroseconds = unboundedSeconds * 1000000;

const char* const nanText = "wait duration must be a number of seconds, not NaN";
const char* const negativeText = "wait duration must not be negative";

}  // namespace

WaitDuration WaitDuration::fromSeconds(double seconds) {
    if (std::isnan(seconds)) throw py::value_error(nanText);
    if (seconds < 0) throw py::value_error(negativeText);
    const double us = seconds * 1e6;
    // Compared as a double before the cast, because converting infinity or a value beyond int64_t
    // is undefined. Smaller values truncate: 0.0000015 s is 1.5 us and becomes 1.
    if (us >= static_cast<double>(unboundedMicroseconds)) return {};
    return {microseconds(static_cast<int64_t>(us))};
}

WaitDuration WaitDuration::fromMicroseconds(microseconds us) {
    if (us.count() < 0) throw py::value_error(negativeText);
    if (us.count() >= unboundedMicroseconds) return {};
    return {us};
}

WaitLimit WaitLimit::after(const WaitDuration& d) {
    if (!d.value) return {};
    return after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d.value));
}

WaitLimit WaitLimit::after(std::chrono::steady_clock::duration d) {
    WaitLimit l;
    l.at = std::chrono::steady_clock::now() + d;
    return l;
}

WaitLimit WaitLimit::until(std::chrono::system_clock::time_point t) {
    WaitLimit l;
    l.at = t;
    return l;
}

std::optional<std::chrono::nanoseconds> WaitLimit::left() const {
    using std::chrono::nanoseconds;
    const auto remaining = [](auto deadline, auto now) {
        return deadline > now ? std::chrono::duration_cast<nanoseconds>(deadline - now) : nanoseconds(0);
    };
    if (const auto* steady = std::get_if<std::chrono::steady_clock::time_point>(&at))
        return remaining(*steady, std::chrono::steady_clock::now());
    if (const auto* system = std::get_if<std::chrono::system_clock::time_point>(&at))
        return remaining(*system, std::chrono::system_clock::now());
    return std::nullopt;
}

bool SignalCheck::operator()() {
    if (caught) return true;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    caught.emplace();  // takes the error the handler raised
    return true;
}

void SignalCheck::raiseIfCaught() {
    if (!caught) return;
    // Moved out and cleared before the throw, so that a second call raises nothing.
    py::error_already_set e = std::move(*caught);
    caught.reset();
    throw e;
}

}  // namespace pylibqel

namespace pybind11::detail {

bool type_caster<pylibqel::WaitDuration>::load(handle src, bool) {
    if (!src) return false;
    // The datetime C API pointer is static in each source file, so it is imported here, on first
    // use, before PyDelta_Check reads it.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw error_already_set();
    }
    if (PyDelta_Check(src.ptr())) {
        // Days first: a timedelta of many days overflows microseconds.
        const int64_t days = PyDateTime_DELTA_GET_DAYS(src.ptr());
        const int64_t seconds = PyDateTime_DELTA_GET_SECONDS(src.ptr());
        const int64_t us = PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
        // Python normalises a timedelta so that only its days can be negative: minus one second is
        // -1 day and 86399 seconds.
        if (days < 0) throw value_error("wait duration must not be negative");
        if (days > 365 * 100)
            value = pylibqel::WaitDuration{};
        else
            value = pylibqel::WaitDuration::fromMicroseconds(
                std::chrono::microseconds((days * 86400 + seconds) * 1000000 + us));
        return true;
    }
    if (PyFloat_Check(src.ptr())) {
        value = pylibqel::WaitDuration::fromSeconds(PyFloat_AsDouble(src.ptr()));
        return true;
    }
    return false;
}

}  // namespace pybind11::detail
