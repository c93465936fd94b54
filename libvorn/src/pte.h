#pragma once
// Packet layer: turns one transport's byte stream into CRC-checked packets
// (multiCOBS framing) and back, and dispatches received packets by channel.

#include "asyncio_interface.h"
#include "vorn.h"

#include <asio/streambuf.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

/// A checked packet: channel and its segments (owned by the handler).
using packetHandler = std::function<void(uint8_t channel, std::vector<std::vector<uint32_t>> segments)>;

class pte {
public:
    using segment_list = std::vector<std::shared_ptr<const std::vector<uint32_t>>>;
    using handler_table = std::map<uint8_t, packetHandler>;
    using segmentation_table = std::map<uint8_t, std::vector<std::size_t>>;

    /// Largest receive buffer by default: far above the largest frame the
    /// board sends (a 0x1FFFFF-word answer is about 8.5 MB on the wire).
    static constexpr std::size_t default_receive_limit = 64u << 20;
    /// Consecutive read errors after which the transport is taken as lost.
    static constexpr unsigned max_consecutive_read_errors = 100;

    /// Takes the transport; neither opens nor reads.
    pte(std::unique_ptr<asyncio_interface> transport, packetHandler defaultHandler, errorCallback errorSink,
        const handler_table& handlers, const segmentation_table& segmentation);
    /// Stops the transport first, then drops queued frames and handlers
    /// without calling them.
    ~pte();
    pte(const pte&) = delete;
    pte& operator=(const pte&) = delete;

    /// Opens the transport; on success starts the receive loop.
    std::error_code open(std::string port, const std::map<std::string, std::string>& options);
    std::error_code close();
    const std::error_code& disconnect_code() const;

    /// Encodes and queues one packet. False (nothing queued, `sent` never
    /// called) when a segment is empty. Segments are only read.
    bool send_packet(uint8_t channel, segment_list segments, sentCallback sent);
    /// Non-empty: insert or replace the channel's handler; empty: remove it.
    void set_channel_handler(uint8_t channel, packetHandler handler);
    /// Non-empty: insert or replace the channel's segment sizes; empty:
    /// remove them.
    void set_segmentation(uint8_t channel, const std::vector<std::size_t>& sizes);

    /// Test hook: bound of the receive buffer. Call before `open`.
    void set_receive_limit(std::size_t bytes);
    /// Test hook: the most bytes the receive buffer has held.
    std::size_t receive_high_water() const;

private:
    void start_async_read();
    void eof_received(const std::error_code& ec, std::size_t n);
    void internal_write_complete_handler(const std::error_code& ec, std::size_t bytes);

    struct send_entry {
        std::vector<uint8_t> frame;
        sentCallback sent;
    };

    asio::streambuf receive_buffer;
    std::unique_ptr<asyncio_interface> transport;
    std::shared_ptr<const packetHandler> default_handler;
    errorCallback error_sink;

    std::mutex handlers_mutex;
    std::map<uint8_t, std::shared_ptr<const packetHandler>> handlers;

    std::mutex segmentation_mutex;
    segmentation_table segmentation;

    std::mutex send_mutex;
    std::deque<send_entry> send_queue;

    std::size_t receive_limit = default_receive_limit;
    unsigned consecutive_read_errors = 0;
    // Further private state may be added by the implementation.

    std::pair<asyncio_interface::iterator, bool> match_frame_end(asyncio_interface::iterator begin,
                                                                 asyncio_interface::iterator end);
    void report(const std::error_code& ec, std::vector<std::vector<uint32_t>> segments);
    void dispatch(uint8_t channel, std::vector<std::vector<uint32_t>> segments);

    // Set when bytes of a frame still open at the receive bound were dropped:
    // the rest of that frame, up to its end, is dropped without a report.
    // Touched only by read completions.
    bool discarding_open_frame = false;
    std::atomic<std::size_t> receive_peak{0};
};
