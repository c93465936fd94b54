#pragma once
// Which module's data lock the current thread holds for a Python callable.
//
// The adapters of the counter and legacy histogrammer callbacks lock the
// module's data mutex and then call Python (library lock first, interpreter
// lock second). A binding call on that same module that locks the mutex again
// would relock a non-recursive mutex on its own thread: it raises instead.
// The mark names the module, not the mutex, because some of those calls lock
// it inside the library (a forced counter read, a bins reset) where the
// binding cannot look first; and it is set only where the lock is held, so a
// callable that runs without it (a state-change callable) is not refused.

#include <stdexcept>
#include <string>

namespace pylibqel {

class HeldDataLock {
public:
    /// Marks this thread as holding `module`'s data lock for the object's
    /// lifetime; set right after the lock is taken.
    explicit HeldDataLock(const void* module) noexcept : module(module), previous(top) { top = this; }
    ~HeldDataLock() { top = previous; }
    HeldDataLock(const HeldDataLock&) = delete;
    HeldDataLock& operator=(const HeldDataLock&) = delete;

    /// True when this thread holds `module`'s data lock through an adapter.
    static bool heldFor(const void* module) noexcept {
        for (const HeldDataLock* m = top; m; m = m->previous)
            if (m->module == module) return true;
        return false;
    }

private:
    const void* const module;
    const HeldDataLock* const previous;
    static inline thread_local const HeldDataLock* top = nullptr;
};

/// Raises RuntimeError when this thread holds `module`'s data lock: `call`
/// ("getBins()") of class `className` would wait for this very thread.
inline void refuseUnderDataLock(const void* module, const char* call, const char* className,
                                const char* callbackName) {
    if (HeldDataLock::heldFor(module))
        throw std::runtime_error(std::string(call) + " cannot be called from the " + callbackName + " of this " +
                                 className + ": the callback's thread holds the data lock that the call would wait for");
}

}  // namespace pylibqel
