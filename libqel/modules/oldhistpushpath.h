#pragma once
// The legacy histogrammer's push path, shared by the module and its
// benchmarks: queueing a push on libvorn's reader thread, taking the queue
// over on the module's thread, and adding the pushes of the current session
// into the 64-bit bins.
//
// Locks: the queue is guarded by the module's userCaller_mtx, the bins by
// histogramData_mtx. The two are never held together: the module's thread
// takes the whole queue under userCaller_mtx and adds it under
// histogramData_mtx afterwards, so that whoever holds the bins (getBins, the
// bins callback) never makes the reader thread wait, and with it the answers
// of every read and write on the link.

#include "qellogging.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qel_oldhist {

/// One push: word i is (count of bin i since the board's previous push) << 4
/// | session tag. Moved from libvorn into the queue and on into the flush.
using Push = std::vector<uint32_t>;
using PushQueue = std::deque<Push>;

/// bins[i] += words[i] >> 4 for every bin; the tag bits of every word are
/// shifted out. No overflow check: 2^60 events per bin are out of reach.
inline void addPush(std::vector<uint64_t>& bins, const Push& words) noexcept {
    const std::size_t n = std::min(bins.size(), words.size());
    uint64_t* const b = bins.data();
    const uint32_t* const w = words.data();
    for (std::size_t i = 0; i < n; ++i) b[i] += w[i] >> 4;
}

/// Appends a push to the queue and wakes the module's thread. Runs on the
/// reader thread; holds userCaller_mtx only for the append.
inline void enqueuePush(std::mutex& userCaller_mtx, std::condition_variable& userCaller_cv, PushQueue& pushQueue,
                        Push&& words) {
    QEL_LOG_TRACE("Waiting for lock on userCaller_mtx");
    {
        std::lock_guard lock(userCaller_mtx);
        QEL_LOG_TRACE("Inserting in queue");
        pushQueue.push_back(std::move(words));
        QEL_LOG_TRACE("Queue size: {:d}. Queue empty? {:d}", pushQueue.size(), pushQueue.empty() ? 1 : 0);
    }
    userCaller_cv.notify_all();
}

struct FlushResult {
    bool added = false;  ///< at least one push was added into the bins
    bool found = false;  ///< at least one push was taken (added or dropped)
};

/// Adds the pushes taken out of the queue, oldest first, under
/// histogramData_mtx. A push whose word 0 does not carry the current session
/// tag (sessionCounter & 0xF, read for each push) is dropped with a warning.
/// `taken` ends empty; its pushes are freed after the bins are unlocked.
inline FlushResult addTaken(PushQueue& taken, std::mutex& histogramData_mtx, std::vector<uint64_t>& bins,
                            const std::atomic<uint32_t>& sessionCounter) {
    FlushResult result;
    {
        QEL_LOG_TRACE("Waiting for lock on histogramData_mtx");
        std::lock_guard lock(histogramData_mtx);
        QEL_LOG_TRACE("Locked");
        if (taken.empty()) {
            QEL_LOG_TRACE("Queue empty, doing nothing");
            return result;
        }
        result.found = true;
        for (const Push& push : taken) {
            // The push path queues only pushes of the full bin count, so
            // word 0 exists; an empty one is dropped all the same.
            const uint32_t got = push.empty() ? 0x10 : push[0] & 0xF;
            const uint32_t expected = sessionCounter.load() & 0xF;
            if (got != expected) {
                QEL_LOG_WARN("Discarding histogram data with bad TSG (got 0x{:08x} instead of 0x{:08x})", got,
                             expected);
                continue;
            }
            QEL_LOG_TRACE("Popping data with TSG OK (got 0x{:08x} == 0x{:08x})", got, expected);
            addPush(bins, push);
            result.added = true;
        }
    }
    taken.clear();
    return result;
}

}  // namespace qel_oldhist
