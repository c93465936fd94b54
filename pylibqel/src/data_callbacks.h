#pragma once
// The data path of the counter and legacy histogrammer classes: the library
// callbacks that lock the module's data mutex around a Python callable, the
// blocking copies of the latest values, and the mark of the thread that holds
// a data lock. Shared by the binders and the benchmarks.
//
// The adapters of the counter and legacy histogrammer callbacks lock the
// module's data mutex and then call Python (library lock first, interpreter
// lock second). A binding call on that same module that locks the mutex again
// would relock a non-recursive mutex on its own thread: it raises instead.
// The mark names the module, not the mutex, because some of those calls lock
// it inside the library (a forced counter read, a bins reset) where the
// binding cannot look first; and it is set only where the lock is held, so a
// callable that runs without it (a state-change callable) is not refused.

#include "modules/qelcountermodule.h"
#include "modules/qeloldhistogrammermodule.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

using Counts = std::vector<uint32_t>;
using Bins = std::vector<uint64_t>;

/// A copy of `bins`, made in blocks of 1 KiB. One copy of the whole would
/// reach the C library's "rep movsb" path, which on common x86 processors
/// runs some thirty times slower when the destination lies a few bytes past
/// a 4 KiB multiple from the source, where a freshly allocated vector
/// lands often enough; the block copies take the vector path, fast at any
/// offset.
inline Bins copyInBlocks(const Bins& bins) {
    constexpr std::size_t block = 1024 / sizeof(uint64_t);
    Bins copy;
    copy.reserve(bins.size());
    for (std::size_t first = 0; first < bins.size(); first += block) {
        const std::size_t last = std::min(bins.size(), first + block);
        copy.insert(copy.end(), bins.begin() + static_cast<std::ptrdiff_t>(first),
                    bins.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return copy;
}

/// The library's counter callback around `f` (empty for an empty `f`): locks
/// the counters mutex, marks the thread as holding it for `module`, copies
/// the values once and hands them to `f`, which takes the interpreter lock
/// and gives the copy to a new UInt32Vector.
inline QelCounterModule::callback_type countsCallback(std::function<void(double, Counts)> f, const void* module) {
    if (!f) return {};
    return [f = std::move(f), module](std::mutex& mutex, std::chrono::duration<double>& time, const Counts& values) {
        std::lock_guard lock(mutex);
        HeldDataLock held(module);
        f(time.count(), values);
    };
}

/// The library's bins callback around `f`, as countsCallback: one pass over
/// the bins under the bins mutex, and the copy moved into a new UInt64Vector.
inline QelOldHistogrammerModule::BinsCallback binsCallback(std::function<void(Bins)> f, const void* module) {
    if (!f) return {};
    return [f = std::move(f), module](std::mutex& mutex, const Bins& bins) {
        std::lock_guard lock(mutex);
        HeldDataLock held(module);
        f(copyInBlocks(bins));
    };
}

/// Without the interpreter lock: the integration time and the latest
/// counters, copied under the counters mutex (with auto push off the library
/// reads them from the board first).
inline std::pair<double, Counts> copyCounts(QelCounterModule& module) {
    auto [mutex, time, values] = module.getCounters();
    std::lock_guard lock(mutex);
    return {time.count(), values};
}

/// Without the interpreter lock: the bins, copied under the bins mutex.
inline Bins copyBins(QelOldHistogrammerModule& module) {
    auto [mutex, bins] = module.getBins();
    std::lock_guard lock(mutex);
    return copyInBlocks(bins);
}

}  // namespace pylibqel
