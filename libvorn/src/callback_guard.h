#pragma once
// Lets the owner of a registered callback remove it with a firm promise:
// once `callback_guard::retire` returns, no call of the callback is running
// and none will start. A call runs inside a `callback_guard::scope`; retiring
// from inside such a call (on the same thread) does not wait for that call,
// which would wait for itself.
//
// The fast path is two atomic read-modify-writes per call; retiring waits on
// the call counter with the standard atomic wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include <cxxabi.h>

class callback_guard {
public:
    callback_guard() = default;
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;

    /// One call of the guarded callback. `entered()` is false once the guard
    /// is retired: the call must then not run.
    class scope {
    public:
        explicit scope(callback_guard& g);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        bool entered() const noexcept { return guard != nullptr; }

    private:
        friend class callback_guard;
        callback_guard* guard;
        scope* outer;  // the calls this thread is running, innermost first
    };

    /// From now on no call starts; returns once the calls running on other
    /// threads have ended. Idempotent.
    void retire() noexcept;
    bool retired() const noexcept { return retired_flag.load(std::memory_order_acquire); }

private:
    friend class scope;
    std::atomic<uint32_t> running{0};
    std::atomic<bool> retired_flag{false};
};

/// Runs `f(args...)` and swallows anything it throws: a callback's exception
/// must not end a library thread. A forced unwind (thread cancellation) is
/// let through, as it has to be.
template <class F, class... Args>
inline void invoke_noexcept(F& f, Args&&... args) {
    try {
        f(std::forward<Args>(args)...);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}
