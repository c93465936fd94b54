#include "mme_simplex.h"

#include "callback_guard.h"

#include <limits>
#include <random>
#include <stdexcept>

namespace {

uint32_t count_word(uint32_t count, mme_common::BurstType burst, bool respond) {
    uint32_t word = count & mme_wire::count_mask;
    if (burst == mme_common::BurstType::INCR) word |= mme_wire::burst_incr_bit;
    if (respond) word |= mme_wire::respond_bit;
    return word;
}

mme_common::BurstType burst_of(uint32_t countWord) {
    return (countWord & mme_wire::burst_incr_bit) ? mme_common::BurstType::INCR : mme_common::BurstType::FIXED;
}

void check_count(std::size_t count) {
    if (count == 0) throw std::invalid_argument("Can't execute transfer of zero words");
    // The request's count field has 21 bits: a larger count would silently
    // become another transfer on the board.
    if (count > mme_wire::max_count)
        throw std::invalid_argument("Can't execute transfer of more than 2097151 (0x1FFFFF) words");
}

}  // namespace

template <bool IsRead>
mme_simplex<IsRead>::id_source::id_source() : counter(static_cast<uint32_t>(std::random_device{}())) {}

template <bool IsRead>
typename mme_simplex<IsRead>::id_source mme_simplex<IsRead>::ids;

template <bool IsRead>
mme_simplex<IsRead>::mme_simplex(pte& packets_, uint8_t channel_, lookup_type lookup_,
                                 std::chrono::milliseconds timeout)
    : packets(packets_), channel(channel_), lookup(std::move(lookup_)), work(asio::make_work_guard(timer_context)),
      timeout_ms(0) {
    set_timeout(timeout);
    pending.reserve(256);
    // The board may push on the read channel at any time: the handler relies
    // on the header arriving as a segment of its own, so the segmentation
    // goes in first.
    if constexpr (IsRead) packets.set_segmentation(channel, {3});
    packets.set_channel_handler(channel, [this](uint8_t, std::vector<std::vector<uint32_t>> segments) {
        response_received(std::move(segments));
    });
    thread = std::thread([this] {
        for (;;) {
            try {
                timer_context.run();
                return;
            } catch (...) {
                // Nothing posted here throws; keep serving time-outs anyway.
            }
        }
    });
}

template <bool IsRead>
mme_simplex<IsRead>::~mme_simplex() {
    work.reset();
    timer_context.stop();
    if (thread.joinable()) thread.join();
    std::unordered_map<uint32_t, record_ptr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(pending);
    }
    // Handlers are released uncalled; timers go before their context.
    dropped.clear();
}

template <bool IsRead>
std::chrono::milliseconds mme_simplex<IsRead>::get_timeout() const noexcept {
    return std::chrono::milliseconds(timeout_ms.load(std::memory_order_relaxed));
}

template <bool IsRead>
void mme_simplex<IsRead>::set_timeout(std::chrono::milliseconds timeout) noexcept {
    auto ms = timeout.count();
    if (ms < 0) ms = 0;
    if (ms > std::numeric_limits<uint32_t>::max()) ms = std::numeric_limits<uint32_t>::max();
    timeout_ms.store(static_cast<uint32_t>(ms), std::memory_order_relaxed);
}

template <bool IsRead>
std::size_t mme_simplex<IsRead>::pending_count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

template <bool IsRead>
uint32_t mme_simplex<IsRead>::transfer(uint32_t address, uint32_t count, mme_common::BurstType burst,
                                       readCallback handler, sentCallback sent)
    requires IsRead
{
    const uint32_t id = ids.next();
    check_count(count);
    auto header = std::make_shared<std::vector<uint32_t>>(
        std::initializer_list<uint32_t>{id, address, count_word(count, burst, true)});
    arm(id, address, count, burst, std::move(handler));
    pte::segment_list segments;
    segments.reserve(1);
    segments.push_back(std::move(header));
    packets.send_packet(channel, std::move(segments), std::move(sent));
    return id;
}

template <bool IsRead>
uint32_t mme_simplex<IsRead>::transfer(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                                       bool respond, mme_common::BurstType burst, writeCallback handler,
                                       sentCallback sent)
    requires(!IsRead)
{
    const uint32_t id = ids.next();
    const std::size_t size = data ? data->size() : 0;
    check_count(size);
    const uint32_t count = static_cast<uint32_t>(size);
    auto header = std::make_shared<std::vector<uint32_t>>(
        std::initializer_list<uint32_t>{id, address, count_word(count, burst, respond)});
    if (respond) arm(id, address, count, burst, std::move(handler));
    pte::segment_list segments;
    segments.reserve(2);
    segments.push_back(std::move(header));
    segments.push_back(std::move(data));  // encoded straight from the caller's words
    packets.send_packet(channel, std::move(segments), std::move(sent));
    return id;
}

template <bool IsRead>
void mme_simplex<IsRead>::arm(uint32_t id, uint32_t address, uint32_t count, mme_common::BurstType burst,
                              handler_type handler) {
    auto rec = std::make_unique<pending_transaction>();
    rec->address = address;
    rec->count = count;
    rec->burst = burst;
    rec->handler = std::move(handler);
    const uint32_t ms = timeout_ms.load(std::memory_order_relaxed);
    if (ms != 0) rec->timer.emplace(timer_context);

    std::unique_lock<std::mutex> lock(mutex);
    if (dropping) {
        // The link is lost: the request can never be answered. Its handler
        // (and with it a future's promise) is released at once, unlocked.
        lock.unlock();
        return;
    }
    rec->serial = next_serial++;
    if (ms != 0) {
        // Armed while the record is published under the lock: whoever takes
        // it out later (answer, disconnect sweep, a stray answer with this
        // identifier) then uses a timer whose wait is fully set up.
        using clock = asio::steady_timer::clock_type;
        const auto now = clock::now();
        const auto span = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(ms));
        const auto expiry = (now > clock::time_point::max() - span) ? clock::time_point::max() : now + span;
        rec->timer->expires_at(expiry);
        rec->timer->async_wait(
            [this, id, serial = rec->serial](const std::error_code& ec) { timeout_expired(ec, id, serial); });
    }
    auto [it, inserted] = pending.try_emplace(id, nullptr);
    record_ptr displaced;
    if (!inserted) displaced = std::move(it->second);  // only after 2^31 requests still pending
    it->second = std::move(rec);
    lock.unlock();
}

template <bool IsRead>
typename mme_simplex<IsRead>::record_ptr mme_simplex<IsRead>::take(uint32_t id) {
    record_ptr rec;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return nullptr;
        rec = std::move(it->second);
        pending.erase(it);
    }
    if (rec->timer) rec->timer->cancel();
    return rec;
}

template <bool IsRead>
void mme_simplex<IsRead>::drop_pending() {
    std::unordered_map<uint32_t, record_ptr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropping = true;
        dropped.swap(pending);
    }
    dropped.clear();
}

template <bool IsRead>
void mme_simplex<IsRead>::complete(pending_transaction& rec, uint32_t address, std::vector<uint32_t> data,
                                   uint32_t count, mme_common::BurstType burst, std::error_code ec, uint32_t id) {
    if (!rec.handler) return;
    if constexpr (IsRead)
        invoke_noexcept(rec.handler, address, std::move(data), burst, ec, id);
    else
        invoke_noexcept(rec.handler, address, count, burst, ec, id);
}

template <bool IsRead>
void mme_simplex<IsRead>::response_received(std::vector<std::vector<uint32_t>> segments) {
    if (segments.empty() || segments[0].empty()) return;  // not even an identifier
    std::vector<uint32_t>& head = segments[0];

    // Bring the payload into the layout this direction expects: reads a
    // header of 3 words and a data segment ending with the status, writes
    // one segment of at least header and status.
    bool complete_layout;
    if constexpr (IsRead) {
        if (segments.size() == 1 && head.size() > 3) {
            // No segmentation on the channel (someone removed it): split here.
            segments.emplace_back(head.begin() + 3, head.end());
            head.resize(3);
        }
        complete_layout = segments.size() >= 2 && head.size() == 3 && !segments[1].empty();
    } else {
        for (std::size_t i = 1; i < segments.size(); ++i)
            head.insert(head.end(), segments[i].begin(), segments[i].end());
        complete_layout = head.size() >= 4;
    }

    const uint32_t id = head[0];
    if (!complete_layout) {
        // Too short to carry a result: end the waiting request at once
        // rather than letting it run into its time-out; pushes are dropped.
        if (id & mme_wire::device_initiated_bit) return;
        record_ptr rec = take(id);
        if (rec) complete(*rec, rec->address, {}, 0, rec->burst, make_error_code(mme_error::unknown_error), id);
        return;
    }

    const uint32_t address = head[1];
    const uint32_t cw = head[2];
    const mme_common::BurstType burst = burst_of(cw);
    uint32_t status;
    std::vector<uint32_t> data;
    if constexpr (IsRead) {
        data = std::move(segments[1]);
        status = data.back();
        data.pop_back();
    } else {
        status = head.back();
    }
    const std::error_code ec = mme_wire::status_to_error(status);

    if (id & mme_wire::device_initiated_bit) {
        if (!lookup) return;
        handler_type handler = lookup(address);
        if (!handler) return;
        if constexpr (IsRead)
            invoke_noexcept(handler, address, std::move(data), burst, ec, id);
        else
            invoke_noexcept(handler, address, cw & mme_wire::count_mask, burst, ec, id);
        return;
    }

    record_ptr rec = take(id);
    if (!rec) return;  // late after its time-out, answered twice, or never issued
    complete(*rec, address, std::move(data), cw & mme_wire::count_mask, burst, ec, id);
}

template <bool IsRead>
void mme_simplex<IsRead>::timeout_expired(const std::error_code& ec, uint32_t id, uint64_t serial) {
    if (ec == asio::error::operation_aborted) return;
    record_ptr rec;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end() || it->second->serial != serial) return;  // the answer won
        rec = std::move(it->second);
        pending.erase(it);
    }
    // Completed directly: the request's own address, count and burst.
    complete(*rec, rec->address, {}, rec->count & mme_wire::count_mask, rec->burst,
             make_error_code(mme_error::timed_out), id);
}

template class mme_simplex<true>;
template class mme_simplex<false>;
