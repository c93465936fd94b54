#pragma once
// The queue between the time-tag module's worker thread and the thread that
// hands decoded chunks to a Python callable as arrays (ttm_delivery.h).
// Plain C++ (no Python), so that its threading is tested alone, under the
// thread sanitizer too.
//
// The worker pushes each decoded chunk and returns at once: it never waits
// for the interpreter lock. The delivery thread takes everything queued in
// one go, in order (as the chunks, or concatenated into one block), and
// reports when the calls it made with them have returned. So while the
// delivery thread waits for the interpreter lock, chunks gather and the next
// take gets them all.
//
// Memory stays bounded: while `maxRecords` or more records wait, push waits
// for the delivery thread to take them (or for a discard or close). The
// worker then falls behind, and the module's own queue limit applies (its
// drops are counted in the acquisition state); nothing is dropped here
// except on discard and close.
//
// Threads: push on one producer thread (the module's worker), take and
// finished on one delivery thread; the rest from any thread. discard waits
// for the delivery thread's call in progress: never call it on that thread.

#include "modules/ttmmeasurement.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace pylibqel {

class TTMChunkQueue {
public:
    using Chunk = std::vector<ttm_measurement>;

    /// `maxRecords`: the records that may wait before push waits (at least 1
    /// is used; one chunk always gets in when nothing waits).
    explicit TTMChunkQueue(std::size_t maxRecords);
    TTMChunkQueue(const TTMChunkQueue&) = delete;
    TTMChunkQueue& operator=(const TTMChunkQueue&) = delete;

    /// Producer. Queues `chunk` (also an empty one); after a discard or a
    /// close it is dropped. Waits while the bound is reached.
    void push(Chunk&& chunk);

    /// Delivery thread. Waits until something is queued, then takes all of
    /// it, in order, and counts as busy until finished(). Nothing once
    /// closed (what was still queued is dropped).
    std::optional<std::vector<Chunk>> take();
    /// Delivery thread: the calls made with the last take have returned.
    void finished();
    /// The records of `chunks` in one chunk, in order (one chunk is moved).
    static Chunk concatenate(std::vector<Chunk>&& chunks);
    /// A discard or close has come: the delivery thread starts no further
    /// call with what it took.
    bool dropping() const;

    /// Nothing queued and no call in progress. With the producer done (the
    /// module's stream ended) this stays true.
    bool idle() const;
    /// Waits until idle, at most `limit`; returns idle().
    bool waitIdle(std::chrono::nanoseconds limit);

    /// Drops what is queued and every chunk pushed from now on, releases a
    /// waiting push, then waits until the call in progress, if any, has
    /// returned: after it no call starts with data of this queue.
    void discard();
    /// As discard without waiting; take() returns nothing from now on.
    void close();

    /// Records whose call has returned (test and benchmark figures).
    uint64_t delivered() const;

private:
    /// How long take looks for a chunk before it sleeps.
    static constexpr std::chrono::microseconds spinFor{50};

    const std::size_t maxRecords;
    mutable std::mutex mutex;
    /// For the delivery thread waiting in take.
    std::condition_variable ready;
    /// For pushes waiting for room, waits for idle, discard.
    std::condition_variable changed;
    /// Chunks are queued (read by take without the mutex).
    std::atomic<bool> pending{false};
    bool takerSleeps = false;
    std::vector<Chunk> chunks;
    std::size_t queuedRecords = 0;
    std::size_t takenRecords = 0;
    uint64_t deliveredRecords = 0;
    bool busy = false;
    bool drop = false;
    bool closed = false;
};

}  // namespace pylibqel
