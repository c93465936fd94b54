#pragma once
// The one way a Python callable reaches the library.
//
// A binding method that takes a callback declares its parameter as
// Callback<Signature>: None (only in the converting pass of overload
// resolution, as pybind11's own function caster does) or any callable. The
// method then hands the library adapt(callback, owner, where):
//
//   .def("setCallback", [](OrderChecker* self, Callback<void(uint32_t)> cb) {
//        auto fn = adapt(cb, self, "OrderChecker callback");
//        ... self->setCallback(std::move(fn)) with the lock released ...
//   })
//
// Rules the adapter keeps, whatever thread and lock the library calls from:
// - Copies and destruction of the std::function never need the interpreter
//   lock: every copy shares one reference to the callable; only the release
//   of the last copy takes the lock (and none while the interpreter
//   finalizes: the reference is then left to the dying interpreter).
//   pybind11's stock std::function caster takes the lock on every copy and
//   destruction, which deadlocks where the library copies or drops callbacks
//   under its own locks while a Python thread waits for those locks.
// - Each call takes the lock for the call only. A Python exception is logged
//   at error level and handed to sys.unraisablehook; the call then returns
//   (a default value for non-void signatures). Nothing else is caught, so
//   that the unwinding with which CPython ends a thread passes through.
// - During the call the thread is marked as running a callback of `owner`
//   (CallbackMark::current()), so that binding calls that would wait for
//   or join that very thread (closing the owner, say) refuse instead of
//   deadlocking.
// - Adapters of callables that the library calls on a link's reader thread
//   (adaptOnReader) also mark the thread as that link's reader thread
//   (ReaderThreadMark::current()) during the call: a binding call there that
//   would wait for an answer or a release only that thread can bring
//   refuses at once (Session::enter).

#include "pylibqel.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace pylibqel {

/// Marks the current thread as running a callback of `owner` for the
/// object's lifetime (nesting restores the previous mark).
class CallbackMark {
public:
    explicit CallbackMark(const void* owner) noexcept;
    ~CallbackMark();
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;

    /// The owner whose callback this thread runs; null outside callbacks.
    static const void* current() noexcept;

private:
    const void* previous;
};

/// Marks the current thread as the reader thread of the link of the
/// backend wrapper `link` for the object's lifetime, while it runs a
/// callable there (the connection-lost callable, the order checker's);
/// nesting restores the previous mark. Calls that could wait for a request
/// which only that thread completes or drops refuse there.
class ReaderThreadMark {
public:
    explicit ReaderThreadMark(const void* link) noexcept;
    ~ReaderThreadMark();
    ReaderThreadMark(const ReaderThreadMark&) = delete;
    ReaderThreadMark& operator=(const ReaderThreadMark&) = delete;

    /// The backend wrapper whose link this thread reads for; null elsewhere.
    static const void* current() noexcept;
    /// True while this thread runs under a mark (of any link).
    static bool active() noexcept { return current() != nullptr; }

private:
    const void* previous;
};

/// One reference to a Python callable, shared by every copy of an adapter.
class SharedCallable {
public:
    /// Needs the interpreter lock.
    explicit SharedCallable(py::object fn);
    /// Takes the lock when this thread does not hold it; while the
    /// interpreter finalizes the reference is dropped without touching it.
    ~SharedCallable();
    SharedCallable(const SharedCallable&) = delete;
    SharedCallable& operator=(const SharedCallable&) = delete;

    /// Needs the interpreter lock.
    py::handle get() const { return fn; }

private:
    PyObject* fn;
};

/// Logs the pending Python error at error level and passes it to
/// sys.unraisablehook with `where` as the object. Needs the lock.
void reportCallbackError(py::error_already_set& error, const char* where);

/// Holds the interpreter lock of a library thread for one callback call.
class CallbackLock {
public:
    CallbackLock() noexcept;
    ~CallbackLock();
    CallbackLock(const CallbackLock&) = delete;
    CallbackLock& operator=(const CallbackLock&) = delete;

private:
    PyGILState_STATE state;
};

/// A callback argument as Python passed it: empty for None.
template <class Signature>
struct Callback;

template <class R, class... Args>
struct Callback<R(Args...)> {
    py::object fn;
    explicit operator bool() const { return static_cast<bool>(fn); }
};

template <class R, class... Args>
class CallbackAdapter {
public:
    CallbackAdapter(std::shared_ptr<const SharedCallable> callable, const void* owner, const char* where,
                    const void* readerOf = nullptr)
        : callable(std::move(callable)), owner(owner), where(where), readerOf(readerOf) {}

    /// The callable every copy shares.
    const std::shared_ptr<const SharedCallable>& shared() const { return callable; }

    R operator()(Args... args) const {
        // A library thread that asks for the lock of a finalizing
        // interpreter is ended on the spot; better to drop the call.
        if (interpreterFinalizing()) return fallback();
        CallbackLock lock;
        CallbackMark mark(owner);
        ReaderThreadMark reader(readerOf);
        try {
            py::object result = callable->get()(std::forward<Args>(args)...);
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                py::detail::make_caster<R> caster;
                if (!caster.load(result, true)) {
                    PyErr_SetString(PyExc_TypeError, "callback returned a value of the wrong type");
                    throw py::error_already_set();
                }
                return py::detail::cast_op<R>(std::move(caster));
            }
        } catch (py::error_already_set& error) {
            reportCallbackError(error, where);
        }
        return fallback();
    }

private:
    static R fallback() {
        if constexpr (!std::is_void_v<R>) return R{};
    }

    std::shared_ptr<const SharedCallable> callable;
    const void* owner;
    const char* where;
    const void* readerOf;
};

/// The library form of `callback` (empty for None). Needs the lock.
/// `where` names the callback in error reports; it must be a literal.
template <class R, class... Args>
std::function<R(Args...)> adapt(const Callback<R(Args...)>& callback, const void* owner, const char* where) {
    if (!callback.fn || callback.fn.is_none()) return {};
    return CallbackAdapter<R, Args...>(std::make_shared<const SharedCallable>(callback.fn), owner, where);
}

/// As adapt, for a callable that the library calls on the reader thread of
/// the link of the backend wrapper `link` (see ReaderThreadMark).
template <class R, class... Args>
std::function<R(Args...)> adaptOnReader(const Callback<R(Args...)>& callback, const void* owner, const void* link,
                                        const char* where) {
    if (!callback.fn || callback.fn.is_none()) return {};
    return CallbackAdapter<R, Args...>(std::make_shared<const SharedCallable>(callback.fn), owner, where, link);
}

}  // namespace pylibqel

namespace pybind11::detail {

// Signatures show a callable returning nothing as "None", as pybind11's own
// function caster does.
template <class R>
using callback_result_t = conditional_t<std::is_void<R>::value, void_type, R>;

template <class R, class... Args>
struct type_caster<pylibqel::Callback<R(Args...)>> {
    PYBIND11_TYPE_CASTER(pylibqel::Callback<R(Args...)>,
                         const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], ") +
                             make_caster<callback_result_t<R>>::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (src.is_none()) {
            // As pybind11's function caster: None only when converting.
            if (!convert) return false;
            value.fn = object();
            return true;
        }
        if (!PyCallable_Check(src.ptr())) return false;
        value.fn = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const pylibqel::Callback<R(Args...)>& src, return_value_policy, handle) {
        if (!src.fn) return none().release();
        return src.fn.inc_ref();
    }
};

}  // namespace pybind11::detail
