#pragma once
// A counting semaphore for one waiter and one signaller that polls its
// counter for a while before it sleeps in the kernel.
//
// Data handed from libvorn's reader thread to a module's worker arrive in
// bursts; a worker that is already awake picks the next unit up by polling
// the counter, so a steady stream costs no system call on either side. Only
// when the counter stays empty for the whole poll does the waiter announce
// itself (a negative count) and block on a POSIX semaphore, which a later
// signal then posts exactly once.
//
// The blocking wait measures its deadline on CLOCK_MONOTONIC: a wall-clock
// step must neither stretch a worker's wait (and with it every shutdown that
// waits for the worker) nor cut it short.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <new>
#include <system_error>

#include <semaphore.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

class SpinSemaphore {
public:
    /// Number of polls of the counter, after the first look, before a wait
    /// blocks.
    static constexpr int SPIN_COUNT = 1024;

    explicit SpinSemaphore(int64_t initial = 0) : count(initial) {
        if (sem_init(&sema, 0, 0) != 0) {
            throw std::system_error(errno, std::generic_category(), "sem_init");
        }
    }
    ~SpinSemaphore() { sem_destroy(&sema); }

    SpinSemaphore(const SpinSemaphore&) = delete;
    SpinSemaphore& operator=(const SpinSemaphore&) = delete;

    /// Makes one unit available; posts the kernel semaphore only when the
    /// waiter has announced that it blocks.
    void signal() noexcept {
        const int64_t old = count.fetch_add(1, std::memory_order_seq_cst);
        if (old < 0) {
            while (sem_post(&sema) != 0) {
                // sem_post fails only on a counter overflow, which the single
                // outstanding post excludes; retry rather than lose a wake-up.
            }
        }
    }

    /// Takes a unit when one is available; never blocks.
    bool tryWait() noexcept {
        int64_t c = count.load(std::memory_order_relaxed);
        while (c > 0) {
            if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    /// Takes a unit, polling first and then blocking at most `timeout`.
    /// False when the time-out passed without a unit.
    bool wait(std::chrono::nanoseconds timeout) noexcept {
        if (tryWait()) {
            return true;
        }
        for (int i = 0; i < SPIN_COUNT; ++i) {
            cpuRelax();
            if (count.load(std::memory_order_relaxed) > 0 && tryWait()) {
                return true;
            }
        }

        if (count.fetch_sub(1, std::memory_order_seq_cst) > 0) {
            return true;
        }

        const timespec deadline = deadlineAfter(timeout);
        for (;;) {
            if (sem_clockwait(&sema, CLOCK_MONOTONIC, &deadline) == 0) {
                acquireFromSignaller();
                return true;
            }
            if (errno != EINTR) {
                break;  // time-out, or a failure treated as one
            }
        }

        // Undo the announcement. A signal that came in between has seen the
        // negative count and posted (or is about to post) the kernel
        // semaphore; that post belongs to this wait and must be consumed
        // here, or the next wait would wake up for a unit already counted.
        for (;;) {
            if (count.fetch_add(1, std::memory_order_seq_cst) < 0) {
                return false;
            }
            if (count.fetch_sub(1, std::memory_order_seq_cst) > 0) {
                int r;
                do {
                    r = sem_trywait(&sema);
                } while (r != 0 && errno == EINTR);
                if (r == 0) {
                    acquireFromSignaller();
                    return true;
                }
            }
        }
    }

    /// The counter: units available when positive, minus the number of
    /// blocked waiters when negative. A momentary figure.
    int64_t value() const noexcept { return count.load(std::memory_order_relaxed); }

private:
    static void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static timespec deadlineAfter(std::chrono::nanoseconds timeout) noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (timeout.count() < 0) {
            timeout = std::chrono::nanoseconds(0);
        }
        constexpr int64_t NS = 1'000'000'000;
        const int64_t add_s = timeout.count() / NS;
        int64_t ns = now.tv_nsec + timeout.count() % NS;
        int64_t s = static_cast<int64_t>(now.tv_sec) + add_s + ns / NS;
        ns %= NS;
        return timespec{static_cast<time_t>(s), static_cast<long>(ns)};
    }

    // The kernel semaphore orders the signaller's earlier writes before the
    // waiter's later reads, but not every race detector sees through
    // sem_clockwait; reading the counter (which the signal's increment
    // released) makes the ordering visible to them as well.
    void acquireFromSignaller() noexcept { (void)count.load(std::memory_order_acquire); }

    alignas(64) std::atomic<int64_t> count;
    sem_t sema;
};
