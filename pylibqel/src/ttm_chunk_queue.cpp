#include "ttm_chunk_queue.h"

#include <algorithm>
#include <utility>

namespace pylibqel {

TTMChunkQueue::TTMChunkQueue(std::size_t maxRecords) : maxRecords(std::max<std::size_t>(maxRecords, 1)) {}

void TTMChunkQueue::push(Chunk&& chunk) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return drop || queuedRecords < maxRecords; });
    if (drop) return;
    queuedRecords += chunk.size();
    chunks.push_back(std::move(chunk));
    // Only the delivery thread waits for a push.
    changed.notify_all();
}

std::optional<std::vector<TTMChunkQueue::Chunk>> TTMChunkQueue::take() {
    std::vector<Chunk> got;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || !chunks.empty(); });
        if (closed) return std::nullopt;
        got.swap(chunks);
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
    }
    changed.notify_all();
}

uint64_t TTMChunkQueue::delivered() const {
    std::lock_guard lock(mutex);
    return deliveredRecords;
}

}  // namespace pylibqel
