#include "pylibqel.h"

#include "callback.h"
#include "qellogging.h"

namespace pylibqel {

namespace {

thread_local const void* currentOwner = nullptr;
thread_local const void* currentLink = nullptr;

// A library thread that enters Python keeps one Python thread state for the
// rest of its life: creating and deleting one per call would cost far more
// than the call. Released when the thread ends, unless the interpreter is
// finalizing by then (it then reclaims the state itself).
struct LibraryThreadState {
    PyThreadState* tstate = nullptr;
    PyGILState_STATE outer{};

    void primeIfNeeded() noexcept {
        if (tstate || PyGILState_GetThisThreadState()) return;
        outer = PyGILState_Ensure();
        tstate = PyEval_SaveThread();
    }
    ~LibraryThreadState() {
        if (!tstate || interpreterFinalizing()) return;
        PyEval_RestoreThread(tstate);
        PyGILState_Release(outer);
    }
};
thread_local LibraryThreadState libraryThreadState;

PyGILState_STATE ensureLock() noexcept {
    libraryThreadState.primeIfNeeded();
    return PyGILState_Ensure();
}

}  // namespace

CallbackLock::CallbackLock() noexcept : state(ensureLock()) {}

CallbackMark::CallbackMark(const void* owner) noexcept : previous(currentOwner) {
    currentOwner = owner;
}

CallbackMark::~CallbackMark() {
    currentOwner = previous;
}

const void* CallbackMark::current() noexcept {
    return currentOwner;
}

ReaderThreadMark::ReaderThreadMark(const void* link) noexcept : previous(currentLink) {
    if (link) currentLink = link;
}

ReaderThreadMark::~ReaderThreadMark() {
    currentLink = previous;
}

const void* ReaderThreadMark::current() noexcept {
    return currentLink;
}

bool interpreterFinalizing() noexcept {
    if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

CallbackLock::~CallbackLock() {
    // CPython ends a thread that asks for the lock while it finalizes; its
    // unwinding passes here without the lock, which must then not be
    // released.
    if (!interpreterFinalizing()) PyGILState_Release(state);
}

SharedCallable::SharedCallable(py::object callable) : fn(callable.release().ptr()) {}

SharedCallable::~SharedCallable() {
    if (interpreterFinalizing()) return;
    if (PyGILState_Check()) {
        Py_DECREF(fn);
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(fn);
    PyGILState_Release(state);
}

void reportCallbackError(py::error_already_set& error, const char* where) {
    QEL_LOG_ERROR("Python exception in {:s}: {:s}", where, error.what());
    error.discard_as_unraisable(where);
}

}  // namespace pylibqel
