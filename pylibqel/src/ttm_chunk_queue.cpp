#include "ttm_chunk_queue.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace pylibqel {

namespace {

/// One step of a busy wait: lets the other hardware thread of the core run.
void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

TTMChunkQueue::TTMChunkQueue(std::size_t maxRecords) : maxRecords(std::max<std::size_t>(maxRecords, 1)) {}

void TTMChunkQueue::push(Chunk&& chunk) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return drop || queuedRecords < maxRecords; });
    if (drop) return;
    queuedRecords += chunk.size();
    chunks.push_back(std::move(chunk));
    pending.store(true, std::memory_order_release);
    // A wake-up is a system call: only for a delivery thread that sleeps.
    if (takerSleeps) ready.notify_one();
}

std::optional<std::vector<TTMChunkQueue::Chunk>> TTMChunkQueue::take() {
    std::vector<Chunk> got;
    // While the stream runs, chunks follow each other within microseconds:
    // waiting a moment before going to sleep spares the worker a wake-up
    // call per chunk.
    const auto until = std::chrono::steady_clock::now() + spinFor;
    for (unsigned i = 1; !pending.load(std::memory_order_acquire); ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        relax();
    }
    {
        std::unique_lock lock(mutex);
        takerSleeps = true;
        ready.wait(lock, [&] { return closed || !chunks.empty(); });
        takerSleeps = false;
        if (closed) return std::nullopt;
        got.swap(chunks);
        pending.store(false, std::memory_order_relaxed);
        takenRecords = std::exchange(queuedRecords, 0);
        busy = true;
    }
    // A waiting push may go on at once.
    changed.notify_all();
    return got;
}

TTMChunkQueue::Chunk TTMChunkQueue::concatenate(std::vector<Chunk>&& chunks) {
    if (chunks.size() == 1) return std::move(chunks.front());
    std::size_t records = 0;
    for (const Chunk& c : chunks) records += c.size();
    Chunk all;
    all.reserve(records);
    for (Chunk& c : chunks) {
        all.insert(all.end(), c.begin(), c.end());
        Chunk().swap(c);  // freed as it goes: the peak stays near one copy
    }
    return all;
}

bool TTMChunkQueue::dropping() const {
    std::lock_guard lock(mutex);
    return drop;
}

void TTMChunkQueue::finished() {
    {
        std::lock_guard lock(mutex);
        busy = false;
        deliveredRecords += std::exchange(takenRecords, 0);
    }
    changed.notify_all();
}

bool TTMChunkQueue::idle() const {
    std::lock_guard lock(mutex);
    return !busy && chunks.empty();
}

bool TTMChunkQueue::waitIdle(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !busy && chunks.empty(); });
}

void TTMChunkQueue::discard() {
    std::unique_lock lock(mutex);
    drop = true;
    chunks.clear();
    queuedRecords = 0;
    pending.store(false, std::memory_order_relaxed);
    changed.notify_all();
    changed.wait(lock, [&] { return !busy; });
}

void TTMChunkQueue::close() {
    {
        std::lock_guard lock(mutex);
        drop = true;
        closed = true;
        chunks.clear();
        queuedRecords = 0;
        pending.store(false, std::memory_order_relaxed);
    }
    changed.notify_all();
    ready.notify_all();
}

uint64_t TTMChunkQueue::delivered() const {
    std::lock_guard lock(mutex);
    return deliveredRecords;
}

}  // namespace pylibqel
