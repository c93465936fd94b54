#pragma once
// One direction of bus transactions over one packet channel: reads
// (mme_simplex<true>) or writes (mme_simplex<false>). Numbers each request,
// keeps it pending with its own steady timer until the board answers or the
// time-out expires, and calls the request's result handler exactly once.
// Transfers the board starts itself (identifier bit 31 set) go to the handler
// that the lookup names for their address.

#include "pte.h"
#include "vorn.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace mme_wire {
/// Largest word count the request's count field carries.
constexpr uint32_t max_count = 0x1FFFFF;
constexpr uint32_t count_mask = 0x1FFFFF;
constexpr uint32_t burst_incr_bit = 1u << 24;
constexpr uint32_t respond_bit = 1u << 25;
constexpr uint32_t device_initiated_bit = 0x80000000u;
constexpr uint32_t identifier_mask = 0x7FFFFFFF;
/// The status the engine itself reports for an expired time-out.
constexpr uint32_t status_timed_out = 15;

/// The board's status word as a result code. Whole words are compared: only
/// the listed values have a meaning, everything else is unknown.
std::error_code status_to_error(uint32_t status) noexcept;
}  // namespace mme_wire

template <bool IsRead>
class mme_simplex {
public:
    using handler_type = std::conditional_t<IsRead, readCallback, writeCallback>;
    using lookup_type = std::function<handler_type(uint32_t address)>;

    /// The per-direction identifier counter, shared by every engine of that
    /// direction in the process and never reset.
    struct id_source {
        id_source();
        static constexpr uint32_t mask = mme_wire::identifier_mask;
        std::atomic<uint32_t> counter;
        uint32_t next() noexcept { return counter.fetch_add(1, std::memory_order_relaxed) & mask; }
    };
    static id_source ids;

    /// Registers the channel on `packets` (the read engine its segmentation
    /// first) and starts the timer thread.
    mme_simplex(pte& packets, uint8_t channel, lookup_type lookup, std::chrono::milliseconds timeout);
    /// Stops and joins the timer thread, then releases the pending records
    /// without calling their handlers. The transport must have stopped
    /// delivering packets before.
    ~mme_simplex();
    mme_simplex(const mme_simplex&) = delete;
    mme_simplex& operator=(const mme_simplex&) = delete;

    /// Read: issues a read of `count` words (1 .. 0x1FFFFF, otherwise
    /// std::invalid_argument before anything is sent).
    uint32_t transfer(uint32_t address, uint32_t count, mme_common::BurstType burst, readCallback handler,
                      sentCallback sent)
        requires IsRead;
    /// Write: issues a write of `data` (1 .. 0x1FFFFF words, otherwise
    /// std::invalid_argument). Without `respond` the board does not answer
    /// and the handler is dropped.
    uint32_t transfer(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data, bool respond,
                      mme_common::BurstType burst, writeCallback handler, sentCallback sent)
        requires(!IsRead);

    std::chrono::milliseconds get_timeout() const noexcept;
    /// Applies to transfers issued afterwards.
    void set_timeout(std::chrono::milliseconds timeout) noexcept;

    /// Drops every pending request at once (handlers released uncalled) and
    /// every request issued afterwards: the link is gone.
    void drop_pending();

    /// The channel handler (transport's reader thread).
    void response_received(std::vector<std::vector<uint32_t>> segments);

    /// The thread on which time-outs are reported.
    std::thread::id timer_thread_id() const noexcept { return thread.get_id(); }
    /// Requests still waiting for their answer.
    std::size_t pending_count() const;

private:
    struct pending_transaction {
        uint64_t serial;  // tells a re-used identifier from the one a timer was armed for
        uint32_t address;
        uint32_t count;
        mme_common::BurstType burst;
        handler_type handler;
        std::optional<asio::steady_timer> timer;
    };
    using record_ptr = std::unique_ptr<pending_transaction>;

    void arm(uint32_t id, uint32_t address, uint32_t count, mme_common::BurstType burst, handler_type handler);
    void timeout_expired(const std::error_code& ec, uint32_t id, uint64_t serial);
    /// Takes the pending record of `id` out, or null.
    record_ptr take(uint32_t id);
    void complete(pending_transaction& rec, uint32_t address, std::vector<uint32_t> data, uint32_t count,
                  mme_common::BurstType burst, std::error_code ec, uint32_t id);

    pte& packets;
    const uint8_t channel;
    lookup_type lookup;
    asio::io_context timer_context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::atomic<uint32_t> timeout_ms;

    mutable std::mutex mutex;
    std::unordered_map<uint32_t, record_ptr> pending;
    uint64_t next_serial = 0;
    bool dropping = false;

    std::thread thread;
};

extern template class mme_simplex<true>;
extern template class mme_simplex<false>;
