/*
 * Supplies the pause and the limits used by the flash updaters, each with a default that tests can
 * replace at run time. The sleep hook is guarded by a mutex, while the two numbers are atomics and
 * need no lock.
 */
#include "updater_timing.h"

#include "bitstreamupdater_test_hooks.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr uint64_t DEFAULT_PAGE_WINDOW_LIMIT = uint64_t{256} << 20;

std::mutex sleepMutex;
std::shared_ptr<const std::function<void(std::chrono::microseconds)>> sleepHook;
std::atomic<uint64_t> pageWindowLimit{DEFAULT_PAGE_WINDOW_LIMIT};
constexpr std::chrono::nanoseconds DEFAULT_REQUEST_TIMEOUT{3500000000};
std::atomic<int64_t> requestTimeoutNs{DEFAULT_REQUEST_TIMEOUT.count()};

}  // namespace

namespace qel_updater {

void pause(std::chrono::microseconds duration) {
    std::shared_ptr<const std::function<void(std::chrono::microseconds)>> hook;
    {
        // The lock covers only the copy. The hook then runs unlocked, so it may take long or be
        // replaced meanwhile, and the copy keeps it alive until it returns.
        std::lock_guard lock(sleepMutex);
        hook = sleepHook;
    }
    if (hook) {
        (*hook)(duration);
        return;
    }
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(duration);
}

std::chrono::nanoseconds requestTimeout() {
    return std::chrono::nanoseconds(requestTimeoutNs.load());
}

uint64_t pageWindowImageLimit() {
    return pageWindowLimit.load();
}

}  // namespace qel_updater

namespace qel_test {

void setUpdaterSleep(std::function<void(std::chrono::microseconds)> sleep) {
    // An empty function becomes a null hook, which brings back the real sleep.
    auto hook = sleep ? std::make_shared<const std::function<void(std::chrono::microseconds)>>(std::move(sleep))
                      : nullptr;
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(hook);
}

void setFlashRequestTimeout(std::chrono::nanoseconds timeout) {
    // Zero or a negative timeout restores the default of 3.5 s.
    requestTimeoutNs = timeout.count() > 0 ? timeout.count() : DEFAULT_REQUEST_TIMEOUT.count();
}

void setPageWindowImageLimit(uint64_t bytes) {
    pageWindowLimit = bytes ? bytes : DEFAULT_PAGE_WINDOW_LIMIT;
}

}  // namespace qel_test
