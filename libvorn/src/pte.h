#pragma once
// Packet layer: turns one transport's byte stream into CRC-checked packets
// (multiCOBS framing) and back, and dispatches received packets by channel.

#include "asyncio_interface.h"
#include "callback_guard.h"
#include "vorn.h"
#include "word_pool.h"

#include <asio/streambuf.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

/// A checked packet: channel and its segments (owned by the handler).
using packetHandler = std::function<void(uint8_t channel, std::vector<std::vector<uint32_t>> segments)>;

/// A stream consumer registered on the packet layer itself: it gets each
/// packet's payload as one vector, without the segment list in between.
struct stream_sink {
    /// Retiring it stops further calls and waits for a running one (may be
    /// empty: then the sink is called until it is replaced or removed).
    std::shared_ptr<callback_guard> guard;
    std::function<void(uint8_t channel, std::vector<uint32_t> payload)> callback;
    /// Consecutive packets of the channel found in one transport read come
    /// as one payload, in order. A packet never waits for a later one.
    bool join = false;
    /// Where the consumer gives payload vectors back for reuse (may be empty).
    std::shared_ptr<word_pool> pool;
};

class pte {
public:
    using segment_list = std::vector<std::shared_ptr<const std::vector<uint32_t>>>;
    using handler_table = std::map<uint8_t, packetHandler>;
    using segmentation_table = std::map<uint8_t, std::vector<std::size_t>>;

    /// Largest receive buffer by default: far above the largest frame the
    /// board sends (a 0x1FFFFF-word answer is about 8.5 MB on the wire).
    static constexpr std::size_t default_receive_limit = 64u << 20;
    /// Largest payload that joining consecutive stream packets builds: a
    /// consumer's queue limit is not met by one outsized chunk.
    static constexpr std::size_t max_joined_words = std::size_t{1} << 20;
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
    /// Non-empty: insert or replace the channel's entry with a stream sink
    /// (it replaces a packet handler too); empty: remove the entry.
    void set_stream_sink(uint8_t channel, std::shared_ptr<const stream_sink> sink);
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

    // What the reader needs per channel: its handler or stream sink and its
    // segment sizes. Registrations copy the table under `tables_mutex`,
    // publish the copy and count `table_version` up; the reader keeps its
    // own reference to the table and compares versions with one atomic load
    // per read, taking the lock only when the table has changed.
    struct channel_entry {
        std::shared_ptr<const packetHandler> handler;
        std::shared_ptr<const stream_sink> stream;
        std::vector<std::size_t> sizes;
    };
    struct channel_table {
        std::array<channel_entry, 256> entries;
    };
    std::mutex tables_mutex;
    std::shared_ptr<const channel_table> table;  // guarded by tables_mutex
    std::atomic<uint64_t> table_version{1};
    // The reader's copy; touched only by read completions.
    std::shared_ptr<const channel_table> reader_table;
    uint64_t reader_version = 0;
    const channel_table& current_table();
    template <class Change>
    void update_table(Change change);

    std::mutex send_mutex;
    std::deque<send_entry> send_queue;

    std::size_t receive_limit = default_receive_limit;
    unsigned consecutive_read_errors = 0;
    // Further private state may be added by the implementation.

    std::pair<asyncio_interface::iterator, bool> match_frame_end(asyncio_interface::iterator begin,
                                                                 asyncio_interface::iterator end);
    void report(const std::error_code& ec, std::vector<std::vector<uint32_t>> segments);
    void dispatch(const channel_entry& entry, uint8_t channel, std::vector<std::vector<uint32_t>> segments);
    bool receive_stream(const channel_entry& entry, uint8_t channel, std::span<const uint8_t> frame,
                        std::size_t n);
    static void deliver(const stream_sink& sink, uint8_t channel, std::vector<uint32_t> payload);

    // Set when bytes of a frame still open at the receive bound were dropped:
    // the rest of that frame, up to its end, is dropped without a report.
    // Touched only by read completions.
    bool discarding_open_frame = false;
    // Frames found ahead of the one just read, joined into one stream
    // payload. Touched only by read completions; kept for its storage.
    struct joined_frame {
        std::size_t offset;  // of the trimmed frame in the receive buffer
        std::size_t size;    // of the trimmed frame
        std::size_t end;     // past the frame's end in the receive buffer
    };
    std::vector<joined_frame> ahead;
    std::atomic<std::size_t> receive_peak{0};
};
