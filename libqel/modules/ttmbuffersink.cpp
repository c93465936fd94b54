#include "ttmbuffersink.h"

#include "qellogging.h"

#include <algorithm>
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
    }
    cv.notify_all();
    lost.store(0);
    warned.store(false);
    if (unread != 0)
        QEL_LOG_WARN("TTM buffer: {:d} record(s) of the last buffered acquisition were never read; dropped", unread);
}

void TTMBufferSink::records(const ttm_chunk& chunk) {
    if (chunk.size() == 0) return;
    uint64_t dropped_now = 0;
    {
        std::lock_guard lock(mutex);
        const std::size_t room = max - std::min(max, buffered);
        if (room == 0) {
            dropped_now = chunk.size();
        } else {
            std::vector<ttm_measurement> r = chunk.take_records();
            if (r.size() > room) {
                dropped_now = r.size() - room;
                r.resize(room);  // the records that fit: the first ones
            }
            try {
                const std::size_t kept = r.size();
                chunks.push_back(std::move(r));
                buffered += kept;
            } catch (const std::bad_alloc&) {
                dropped_now += r.size();
            }
        }
        if (dropped_now != 0) lost.fetch_add(dropped_now);
    }
    cv.notify_all();
    if (dropped_now != 0 && !warned.exchange(true))
        QEL_LOG_WARN("TTM buffer full ({:d} records): records are dropped and counted (buffer_lost) until read "
                     "takes them",
                     max);
}

void TTMBufferSink::end(ttm_end_reason) {
    {
        std::lock_guard lock(mutex);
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
                                                 const std::function<bool()>& interrupt, bool* ended) {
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
    if (generation == mine && !chunks.empty()) {
        taken.swap(chunks);
        buffered = 0;
    }
    if (ended) *ended = generation != mine || (chunks.empty() && finished());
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
