#include "ttm_chunk_queue.h"

#include <algorithm>
#include <utility>

namespace pylibqel {

TTMChunkQueue::TTMChunkQueue(std::size_t maxRecords) : maxRecords(std::max<std::size_t>(maxRecords, 1)) {}

void TTMChunkQueue::push(Chunk&& chunk) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return dropping || queuedRecords < maxRecords; });
    if (dropping) return;
    queuedRecords += chunk.size();
    chunks.push_back(std::move(chunk));
    // Only the delivery thread waits for a push.
    changed.notify_all();
}

std::optional<TTMChunkQueue::Chunk> TTMChunkQueue::take() {
    std::deque<Chunk> got;
    std::size_t records = 0;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || !chunks.empty(); });
        if (closed) return std::nullopt;
        got.swap(chunks);
        records = std::exchange(queuedRecords, 0);
        takenRecords = records;
        busy = true;
    }
    // A waiting push may go on at once; the copy below runs outside the lock.
    changed.notify_all();
    if (got.size() == 1) return std::move(got.front());
    Chunk all;
    all.reserve(records);
    for (Chunk& c : got) all.insert(all.end(), c.begin(), c.end());
    return all;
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
    dropping = true;
    chunks.clear();
    queuedRecords = 0;
    changed.notify_all();
    changed.wait(lock, [&] { return !busy; });
}

void TTMChunkQueue::close() {
    {
        std::lock_guard lock(mutex);
        dropping = true;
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
