#include "ttmbuffersink.h"

#include "qellogging.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// How often a read with an interruption check asks it.
constexpr std::chrono::milliseconds INTERRUPT_INTERVAL{10};

}  // namespace

void TTMBufferSink::prepare(std::size_t max_tags, bool buffered_mode) {
    std::size_t unread = 0;
    {
        std::lock_guard lock(mutex);
        unread = buffered;
        chunks = {};
        buffered = 0;
        max = max_tags;
        mode = buffered_mode;
        ended_flag = false;
        ++generation;
        placed = {};
        waiting = {};
        kept_records = 0;
        has_last = false;
    }
    cv.notify_all();
    lost.store(0);
    warned.store(false);
    if (unread != 0)
        QEL_LOG_WARN("TTM buffer: {:d} record(s) of the last buffered acquisition were never read; dropped", unread);
}

void TTMBufferSink::records(const ttm_chunk& chunk) {
    const std::size_t n = chunk.size();
    if (n == 0 && chunk.losses.empty()) return;
    uint64_t dropped_now = 0;
    {
        std::lock_guard lock(mutex);
        const std::size_t room = max - std::min(max, buffered);
        std::size_t kept = 0;
        if (n != 0 && room != 0) {
            std::vector<ttm_measurement> r = chunk.take_records();
            if (r.size() > room) r.resize(room);  // the records that fit: the first ones
            try {
                kept = r.size();
                chunks.push_back(std::move(r));
                buffered += kept;
            } catch (const std::bad_alloc&) {
                kept = 0;
            }
        }
        dropped_now = n - kept;
        place(chunk, n, kept);
        if (dropped_now != 0) lost.fetch_add(dropped_now);
    }
    cv.notify_all();
    if (dropped_now != 0 && !warned.exchange(true))
        QEL_LOG_WARN("TTM buffer full ({:d} records): records are dropped and counted (buffer_lost) until read "
                     "takes them",
                     max);
}

void TTMBufferSink::place(const ttm_chunk& chunk, std::size_t n, std::size_t kept) {
    // The chunk's kept records are the last in `chunks` (moved there when
    // the chunk was this sink's alone, so the chunk may be empty now).
    const std::vector<ttm_measurement>* in = kept != 0 ? &chunks.back() : nullptr;
    if (kept != 0 && !waiting.empty()) {
        // The first record after the drops closes their span.
        for (ttm_loss& l : waiting)
            if (l.kind == ttm_loss::SINK_DROP && !l.has_to) {
                l.has_to = true;
                l.to = in->front().timestamp;
            }
        placed.insert(placed.end(), waiting.begin(), waiting.end());
        waiting.clear();
    }
    const uint64_t base = kept_records;
    const uint64_t drop_at = base + kept;
    if (kept < n) {
        ttm_loss drop;
        drop.kind = ttm_loss::SINK_DROP;
        drop.index = drop_at;
        drop.count = n - kept;
        drop.has_from = kept != 0 || has_last;
        drop.from = kept != 0 ? (*in)[kept - 1].timestamp : last_timestamp;
        if (!waiting.empty() && waiting.front().kind == ttm_loss::SINK_DROP && waiting.front().index == drop_at)
            waiting.front().count += drop.count;
        else
            waiting.push_back(drop);
    }
    for (ttm_loss l : chunk.losses) {
        const uint64_t at = l.index - chunk.first_index;
        // Among the records kept: at its place. Among the dropped ones (or
        // at the end while drops wait): beside the drops, inside their span.
        if (at < kept || waiting.empty()) {
            l.index = base + std::min<uint64_t>(at, kept);
            placed.push_back(l);
        } else {
            l.index = drop_at;
            waiting.push_back(l);
        }
    }
    kept_records += kept;
    if (kept != 0) {
        has_last = true;
        last_timestamp = (*in)[kept - 1].timestamp;
    }
}

void TTMBufferSink::end(ttm_end_reason) {
    {
        std::lock_guard lock(mutex);
        // Drops with no record after them: placed open.
        placed.insert(placed.end(), waiting.begin(), waiting.end());
        waiting.clear();
        ended_flag = true;
    }
    cv.notify_all();
}

void TTMBufferSink::discard() {
    {
        std::lock_guard lock(mutex);
        if (!mode) return;
        chunks = {};
        buffered = 0;
        placed = {};
        waiting = {};
        ended_flag = true;
    }
    cv.notify_all();
}

void TTMBufferSink::close() {
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    cv.notify_all();
}

std::vector<ttm_measurement> TTMBufferSink::read(std::chrono::milliseconds timeout, bool forever,
                                                 const std::function<bool()>& interrupt, bool* ended,
                                                 std::vector<ttm_loss>* losses) {
    using steady = std::chrono::steady_clock;
    const auto deadline = forever ? steady::time_point::max() : steady::now() + timeout;
    std::vector<std::vector<ttm_measurement>> taken;
    std::unique_lock lock(mutex);
    if (!mode) throw std::logic_error("The TTM acquisition is not buffered: start it with enableBuffered to read");
    const uint64_t mine = generation;
    // The end is marked after the stream's last records went in (or when the
    // queue was discarded): nothing more can come once it is.
    const auto finished = [&] { return generation != mine || ended_flag || closed; };
    const auto ready = [&] { return !chunks.empty() || finished(); };
    for (;;) {
        if (ready()) break;
        if (steady::now() >= deadline) break;
        if (!interrupt) {
            if (forever)
                cv.wait(lock, ready);
            else
                cv.wait_until(lock, deadline, ready);
            continue;
        }
        cv.wait_until(lock, std::min(deadline, steady::now() + INTERRUPT_INTERVAL), ready);
        if (ready()) break;
        lock.unlock();
        const bool stop = interrupt();
        lock.lock();
        if (stop) break;
    }
    if (losses) losses->clear();
    if (generation == mine && (!chunks.empty() || (!placed.empty() && finished()))) {
        // The losses go with the records they stand among (every placed
        // one stands at most after the last record buffered), so that each
        // reader's pair agrees. With no record buffered they wait for the
        // next records, or the end.
        taken.swap(chunks);
        buffered = 0;
        if (losses)
            losses->swap(placed);
        else
            placed.clear();
    }
    if (ended) *ended = generation != mine || (chunks.empty() && placed.empty() && finished());
    lock.unlock();
    if (taken.size() == 1) return std::move(taken.front());
    std::size_t n = 0;
    for (const auto& chunk : taken) n += chunk.size();
    std::vector<ttm_measurement> out;
    out.reserve(n);
    for (auto& chunk : taken) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        chunk = {};  // freed as it goes: the peak stays near one copy
    }
    return out;
}
