// The sink interface's shared parts, and the base of every sink that
// consumes on a thread of its own (ttmsink.h says why the worker never
// waits for such a sink).

#include "modules/ttmsink.h"

#include "qellogging.h"

#include <cxxabi.h>

#include <utility>

std::vector<ttm_measurement> ttm_chunk::take_records() const {
    if (!records) return {};
    // The records were made as a mutable vector and handed out as const so
    // that no sink changes what another reads: with no other reader they
    // may be taken. (The reference count alone cannot say so: another
    // sink's thread may have read them just before it let its reference go,
    // and the count is not read with the ordering that would make those
    // reads happen before the move.)
    if (sole) return std::move(const_cast<std::vector<ttm_measurement>&>(*records));
    return *records;
}

TTMSink::~TTMSink() = default;

bool TTMSink::wait_finished(std::chrono::milliseconds) {
    return true;
}

struct TTMQueuedSink::item {
    enum kind_type { START, CHUNK, DROP, END } kind = CHUNK;
    std::shared_ptr<const ttm_context> context;
    ttm_chunk chunk;
    uint64_t count = 0;
    ttm_end_reason reason = ttm_end_reason::END_OF_STREAM;
};

TTMQueuedSink::TTMQueuedSink(std::size_t max_records_)
    : max_records(max_records_ == 0 ? 1 : max_records_), thread(&TTMQueuedSink::run, this) {}

TTMQueuedSink::~TTMQueuedSink() {
    stop();
}

void TTMQueuedSink::stop() {
    {
        std::lock_guard lock(mutex);
        closed = true;
        queue.clear();
        queued_records = 0;
    }
    ready.notify_all();
    changed.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void TTMQueuedSink::start(const ttm_context& context) {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        // The earlier acquisition's end stays queued before this start.
        discarded = false;
        dropped_records = 0;
        item i;
        i.kind = item::START;
        i.context = std::make_shared<const ttm_context>(context);
        queue.push_back(std::move(i));
    }
    ready.notify_one();
}

void TTMQueuedSink::records(const ttm_chunk& chunk) {
    const std::size_t n = chunk.size();
    {
        std::lock_guard lock(mutex);
        if (closed || discarded) return;
        item i;
        // One chunk always gets in when nothing waits, whatever its size.
        if (queued_records != 0 && queued_records + n > max_records) {
            dropped_records += n;
            // Its own losses fall inside the dropped span: placed with it.
            i.kind = item::DROP;
            i.count = n;
            i.chunk.losses = chunk.losses;
        } else {
            i.kind = item::CHUNK;
            i.chunk = chunk;
            queued_records += n;
        }
        queue.push_back(std::move(i));
    }
    ready.notify_one();
}

void TTMQueuedSink::end(ttm_end_reason reason) {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        item i;
        i.kind = item::END;
        i.reason = reason;
        queue.push_back(std::move(i));
    }
    ready.notify_one();
}

void TTMQueuedSink::discard() {
    std::unique_lock lock(mutex);
    discarded = true;
    // Keep what starts or ends the acquisition; drop the records.
    std::deque<item> kept;
    for (item& i : queue)
        if (i.kind == item::START || i.kind == item::END) kept.push_back(std::move(i));
    queue.swap(kept);
    queued_records = 0;
    changed.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) return;
    // No consumption of records starts after this: wait for the one running.
    changed.wait(lock, [&] { return !busy || closed; });
}

bool TTMQueuedSink::discarding() const {
    std::lock_guard lock(mutex);
    return discarded;
}

bool TTMQueuedSink::idle() const {
    std::lock_guard lock(mutex);
    return closed || (queue.empty() && !busy);
}

bool TTMQueuedSink::wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    const auto done = [&] { return closed || (queue.empty() && !busy); };
    if (thread.get_id() == std::this_thread::get_id()) return done();
    if (timeout.count() == 0) {
        changed.wait(lock, done);
        return true;
    }
    return changed.wait_for(lock, timeout, done);
}

uint64_t TTMQueuedSink::dropped() const {
    std::lock_guard lock(mutex);
    return dropped_records;
}

void TTMQueuedSink::on_chunks(std::vector<ttm_chunk>& chunks) {
    for (const ttm_chunk& chunk : chunks) {
        if (discarding()) return;
        on_records(chunk);
    }
}

void TTMQueuedSink::note_drop(uint64_t count, const std::vector<ttm_loss>& losses) {
    ttm_loss loss;
    loss.kind = ttm_loss::SINK_DROP;
    loss.index = received;
    loss.count = count;
    loss.has_from = has_last;
    loss.from = last_timestamp;
    if (!pending.empty() && pending.back().kind == ttm_loss::SINK_DROP && pending.back().index == received) {
        pending.back().count += count;
    } else {
        pending.push_back(loss);
    }
    for (ttm_loss l : losses) {
        l.index = received;
        pending.push_back(l);
    }
}

ttm_chunk TTMQueuedSink::own_chunk(ttm_chunk&& queued) {
    ttm_chunk own;
    own.records = std::move(queued.records);
    own.sole = queued.sole;
    if (!own.records) own.records = std::make_shared<const std::vector<ttm_measurement>>();
    own.first_index = received;
    const std::vector<ttm_measurement>& r = *own.records;
    if (!pending.empty() && !r.empty()) {
        // The first record after the drops closes their span.
        for (ttm_loss& l : pending)
            if (l.kind == ttm_loss::SINK_DROP && !l.has_to) {
                l.has_to = true;
                l.to = r.front().timestamp;
            }
    }
    if (!pending.empty()) {
        own.losses = std::move(pending);
        pending.clear();
    }
    for (ttm_loss l : queued.losses) {
        l.index = received + (l.index - queued.first_index);
        own.losses.push_back(l);
    }
    received += r.size();
    if (!r.empty()) {
        has_last = true;
        last_timestamp = r.back().timestamp;
    }
    return own;
}

void TTMQueuedSink::flush_drops() {
    if (pending.empty()) return;
    // Drops with nothing after them: placed open, before the end.
    ttm_chunk tail;
    tail.records = std::make_shared<const std::vector<ttm_measurement>>();
    tail.first_index = received;
    tail.losses = std::move(pending);
    pending.clear();
    on_records(tail);
}

void TTMQueuedSink::run() {
    std::deque<item> taken;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            busy = false;
            changed.notify_all();
            ready.wait(lock, [&] { return closed || !queue.empty(); });
            if (closed) return;
            taken.swap(queue);
            queued_records = 0;
            busy = true;
        }
        std::vector<ttm_chunk> batch;
        // What one call throws is logged; the items after it still come.
        const auto guarded = [&](auto&& fn) {
            try {
                fn();
            } catch (const abi::__forced_unwind&) {
                std::lock_guard lock(mutex);
                busy = false;
                changed.notify_all();
                throw;
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("Exception in TTM sink {:s}: {:s}", name(), e.what());
            } catch (...) {
                QEL_LOG_ERROR("Exception of unknown type in TTM sink {:s}", name());
            }
        };
        const auto flush = [&] {
            if (batch.empty()) return;
            guarded([&] { on_chunks(batch); });
            batch.clear();
        };
        for (item& i : taken) {
            switch (i.kind) {
                case item::START:
                    flush();
                    received = 0;
                    has_last = false;
                    pending.clear();
                    guarded([&] { on_start(*i.context); });
                    break;
                case item::DROP:
                    note_drop(i.count, i.chunk.losses);
                    break;
                case item::CHUNK:
                    // Records of a discarded acquisition are not consumed.
                    if (discarding()) break;
                    batch.push_back(own_chunk(std::move(i.chunk)));
                    break;
                case item::END:
                    flush();
                    if (!discarding()) guarded([&] { flush_drops(); });
                    pending.clear();
                    guarded([&] { on_end(i.reason); });
                    break;
            }
        }
        flush();
        taken.clear();
    }
}
