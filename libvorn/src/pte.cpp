#include "pte.h"

#include "callback_guard.h"
#include "multicobs.h"

#include <asio/error.hpp>

#include <new>
#include <span>
#include <stdexcept>
#include <utility>

pte::pte(std::unique_ptr<asyncio_interface> transport_, packetHandler defaultHandler, errorCallback errorSink,
         const handler_table& handlers_, const segmentation_table& segmentation_)
    : transport(std::move(transport_)),
      default_handler(defaultHandler ? std::make_shared<const packetHandler>(std::move(defaultHandler)) : nullptr),
      error_sink(std::move(errorSink)) {
    auto t = std::make_shared<channel_table>();
    for (const auto& [channel, h] : handlers_)
        if (h) t->entries[channel].handler = std::make_shared<const packetHandler>(h);
    for (const auto& [channel, sizes] : segmentation_) t->entries[channel].sizes = sizes;
    table = std::move(t);
}

pte::~pte() {
    // No completion may run once the members it touches start to go away:
    // stop the transport, and destroy it while the frames its pending write
    // points at still exist. Queued frames, handlers and the error sink are
    // then released without being called.
    transport->close();
    transport.reset();
    std::deque<send_entry> dropped;
    {
        std::lock_guard lock(send_mutex);
        dropped.swap(send_queue);
    }
}

std::error_code pte::open(std::string port, const std::map<std::string, std::string>& options) {
    const std::error_code ec = transport->open(std::move(port), options);
    if (!ec) {
        // Nothing from an earlier connection belongs to this one.
        receive_buffer.consume(receive_buffer.size());
        consecutive_read_errors = 0;
        discarding_open_frame = false;
        start_async_read();
    }
    return ec;
}

std::error_code pte::close() {
    const std::error_code ec = transport->close();
    // The transport drops the completion of a write still pending, so the
    // queue would never advance again after a reopen: its frames go, their
    // callbacks uncalled, as on destruction.
    std::deque<send_entry> dropped;
    {
        std::lock_guard lock(send_mutex);
        dropped.swap(send_queue);
    }
    return ec;
}

const std::error_code& pte::disconnect_code() const {
    return transport->disconnect_code();
}

bool pte::send_packet(uint8_t channel, segment_list segments, sentCallback sent) {
    std::vector<std::span<const uint32_t>> spans;
    spans.reserve(segments.size());
    for (const auto& s : segments) {
        if (!s || s->empty()) return false;
        spans.emplace_back(*s);
    }
    std::vector<uint8_t> frame = multicobs::encode_packet(channel, spans);
    if (frame.empty()) return false;

    std::lock_guard lock(send_mutex);
    send_queue.push_back({std::move(frame), std::move(sent)});
    if (send_queue.size() == 1)
        transport->async_write(send_queue.front().frame, [this](const std::error_code& ec, std::size_t bytes) {
            internal_write_complete_handler(ec, bytes);
        });
    return true;
}

void pte::internal_write_complete_handler(const std::error_code& ec, std::size_t bytes) {
    sentCallback sent;
    {
        std::lock_guard lock(send_mutex);
        if (send_queue.empty()) return;
        sent = std::move(send_queue.front().sent);
        send_queue.pop_front();
        // The result is not examined: a failed frame is not retried and does
        // not hold back the ones behind it.
        if (!send_queue.empty())
            transport->async_write(send_queue.front().frame, [this](const std::error_code& e, std::size_t n) {
                internal_write_complete_handler(e, n);
            });
    }
    // Callbacks run on the transport's threads: what they throw is dropped
    // (libvorn does not log) and the transport goes on.
    if (sent) invoke_noexcept(sent, ec, bytes);
}

template <class Change>
void pte::update_table(Change change) {
    // The table that is replaced, and with it a replaced handler, is
    // released outside the lock: a handler's captures may call back into
    // this object. The reader may still hold the old table for the packet it
    // is delivering.
    std::shared_ptr<const channel_table> old;
    std::lock_guard lock(tables_mutex);
    auto fresh = std::make_shared<channel_table>(*table);
    change(*fresh);
    old = std::exchange(table, std::move(fresh));
    // Sequentially consistent, as the reader's load: a packet whose read
    // completes after this call has returned sees the new table.
    table_version.fetch_add(1, std::memory_order_seq_cst);
}

const pte::channel_table& pte::current_table() {
    const uint64_t v = table_version.load(std::memory_order_seq_cst);
    if (v != reader_version) {
        std::shared_ptr<const channel_table> old;
        {
            std::lock_guard lock(tables_mutex);
            old = std::exchange(reader_table, table);
            reader_version = table_version.load(std::memory_order_relaxed);
        }
    }
    return *reader_table;
}

void pte::set_channel_handler(uint8_t channel, packetHandler handler) {
    std::shared_ptr<const packetHandler> fresh =
        handler ? std::make_shared<const packetHandler>(std::move(handler)) : nullptr;
    update_table([&](channel_table& t) {
        t.entries[channel].handler = std::move(fresh);
        t.entries[channel].stream = nullptr;
    });
}

void pte::set_stream_sink(uint8_t channel, std::shared_ptr<const stream_sink> sink) {
    update_table([&](channel_table& t) {
        t.entries[channel].handler = nullptr;
        t.entries[channel].stream = std::move(sink);
    });
}

void pte::set_segmentation(uint8_t channel, const std::vector<std::size_t>& sizes) {
    update_table([&](channel_table& t) { t.entries[channel].sizes = sizes; });
}

void pte::set_receive_limit(std::size_t bytes) {
    receive_limit = bytes;
}

std::size_t pte::receive_high_water() const {
    return receive_peak.load(std::memory_order_relaxed);
}

void pte::start_async_read() {
    transport->async_read_until(
        receive_buffer,
        [this](asyncio_interface::iterator begin, asyncio_interface::iterator end) {
            return match_frame_end(begin, end);
        },
        [this](const std::error_code& ec, std::size_t n) { eof_received(ec, n); });
}

std::pair<asyncio_interface::iterator, bool> pte::match_frame_end(asyncio_interface::iterator begin,
                                                                   asyncio_interface::iterator end) {
    auto r = multicobs::frame_end(begin, end);
    const std::size_t held = receive_buffer.size();
    if (held > receive_peak.load(std::memory_order_relaxed)) receive_peak.store(held, std::memory_order_relaxed);
    // Bytes that never end a frame must not grow the buffer without bound:
    // complete the read with everything held, and let the completion drop it.
    if (!r.second && held >= receive_limit) return {end, true};
    return r;
}

void pte::report(const std::error_code& ec, std::vector<std::vector<uint32_t>> segments) {
    if (error_sink) invoke_noexcept(error_sink, ec, std::move(segments));
}

void pte::deliver(const stream_sink& sink, uint8_t channel, std::vector<uint32_t> payload) {
    if (!sink.guard) {
        invoke_noexcept(sink.callback, channel, std::move(payload));
        return;
    }
    callback_guard::scope call(*sink.guard);
    if (call.entered()) invoke_noexcept(sink.callback, channel, std::move(payload));
}

void pte::dispatch(const channel_entry& entry, uint8_t channel, std::vector<std::vector<uint32_t>> segments) {
    if (entry.stream) {
        // A stream on a segmented channel (the read channel) arrives in
        // pieces: the sink gets the whole payload.
        std::vector<uint32_t> payload;
        if (segments.size() == 1) {
            payload = std::move(segments.front());
        } else if (!segments.empty()) {
            std::size_t total = 0;
            for (const auto& seg : segments) total += seg.size();
            payload.reserve(total);
            for (const auto& seg : segments) payload.insert(payload.end(), seg.begin(), seg.end());
        }
        deliver(*entry.stream, channel, std::move(payload));
        return;
    }
    const packetHandler* h = entry.handler ? entry.handler.get() : default_handler.get();
    if (h && *h) invoke_noexcept(*h, channel, std::move(segments));
}

// A frame on a stream channel without segment sizes: decoded straight into
// one payload vector (one the consumer gave back, when there is one), and,
// when the sink joins packets, followed by the complete frames of the same
// channel that the same read brought along. False, with nothing consumed,
// when the first frame fails a check: the ordinary path then reports it.
bool pte::receive_stream(const channel_entry& entry, uint8_t channel, std::span<const uint8_t> frame,
                         std::size_t n) {
    const stream_sink& sink = *entry.stream;
    const auto* data = static_cast<const uint8_t*>(receive_buffer.data().data());
    const std::size_t held = receive_buffer.size();

    // Whole frames of this channel already behind this one. A frame that
    // ends elsewhere, is incomplete or belongs to another channel ends the
    // run: nothing waits for more data.
    ahead.clear();
    std::size_t bound = frame.size() / 4;
    if (sink.join) {
        std::size_t pos = n;
        while (pos < held && bound < max_joined_words) {
            const auto [end, found] = multicobs::find_frame_end(data + pos, held - pos);
            if (!found) break;
            const auto next = multicobs::trim_zeros(std::span<const uint8_t>(data + pos, end));
            if (next.size() <= 8) break;
            const auto c = multicobs::peek_channel(next);
            if (!c || *c != channel) break;
            ahead.push_back({static_cast<std::size_t>(next.data() - data), next.size(), pos + end});
            bound += next.size() / 4;
            pos += end;
        }
    }

    std::vector<uint32_t> words = sink.pool ? sink.pool->take(bound) : std::vector<uint32_t>{};
    std::size_t used = 0;
    try {
        // One size for the whole run: a vector handed back is large enough
        // already, and a fresh one is allocated (and filled) once, with room
        // to spare, so that once given back it also fits the somewhat
        // larger reads that come (reads of whole frames vary in size).
        if (words.size() < bound) {
            if (words.capacity() < bound) {
                std::vector<uint32_t>().swap(words);
                words.reserve((bound + bound / 16 + 1023) & ~std::size_t{1023});
            }
            words.resize(bound);
        }
        if (multicobs::decode_append(frame, words, used)) {
            if (sink.pool) sink.pool->give(std::move(words));
            return false;
        }
        std::size_t consumed = n;
        for (const joined_frame& f : ahead) {
            // A damaged frame ends the run; the next read reports it.
            if (multicobs::decode_append(std::span<const uint8_t>(data + f.offset, f.size), words, used)) break;
            consumed = f.end;
        }
        n = consumed;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // The words no longer depend on the buffer: release the frames and read
    // on before delivering them.
    receive_buffer.consume(n);
    start_async_read();
    words.resize(used);
    deliver(sink, channel, std::move(words));
    return true;
}

void pte::eof_received(const std::error_code& ec, std::size_t n) {
    const std::size_t held = receive_buffer.size();
    // A transport that honours a capped buffer reports a full one as
    // not_found with 0 bytes; take that as the bound being reached.
    const bool full = ec == asio::error::make_error_code(asio::error::not_found) && held > 0;

    if (ec && !full) {
        const bool lost = ec == transport->disconnect_code();
        receive_buffer.consume(std::min(n, held));
        ++consecutive_read_errors;
        report(ec, {});
        if (lost) return;
        if (consecutive_read_errors >= max_consecutive_read_errors) {
            // A descriptor stuck in an error would spin here for ever: take
            // the link as lost.
            report(transport->disconnect_code(), {});
            return;
        }
        start_async_read();
        return;
    }
    consecutive_read_errors = 0;
    if (full) n = held;
    n = std::min(n, held);

    const auto* data = static_cast<const uint8_t*>(receive_buffer.data().data());
    const std::span<const uint8_t> chunk(data, n);
    // Bytes right after a frame dropped at the bound continue it unless a
    // zero came first.
    const bool continues = discarding_open_frame && n > 0 && data[0] != 0;
    discarding_open_frame = false;

    const bool frame_ends = n >= 2 && data[n - 1] == 0 && data[n - 2] != 0;
    if (!frame_ends) {
        // Completed at the bound: zeros, then possibly the start of a frame.
        const bool open_frame = n > 0 && data[n - 1] != 0;
        receive_buffer.consume(n);
        discarding_open_frame = open_frame;
        start_async_read();
        if (open_frame && !continues) report(make_error_code(pte_packet_error::malformed_encoding), {});
        return;
    }
    if (continues) {
        receive_buffer.consume(n);
        start_async_read();
        return;
    }

    const auto frame = multicobs::trim_zeros(chunk);
    std::error_code early;
    if (frame.size() <= 8) {
        early = make_error_code(pte_packet_error::packet_too_short);
    } else if (const auto channel = multicobs::peek_channel(frame); !channel) {
        early = make_error_code(pte_packet_error::malformed_encoding);
    } else {
        // The reader's copy of the table stays alive, with the handler in
        // it, until the packet is delivered: a registration from inside the
        // handler publishes a new table, which the next read picks up.
        // (Completions run one at a time, so no other one replaces it.)
        const channel_entry& entry = current_table().entries[*channel];
        if (entry.stream && entry.sizes.empty() && receive_stream(entry, *channel, frame, n)) return;
        const std::span<const std::size_t> sizes = entry.sizes;
        multicobs::decoded d;
        try {
            multicobs::decode(frame, sizes, d);
        } catch (const std::bad_alloc&) {
            early = make_error_code(pte_packet_error::malformed_encoding);
        } catch (const std::length_error&) {
            early = make_error_code(pte_packet_error::malformed_encoding);
        }
        if (!early) {
            // The words no longer depend on the buffer: release the frame and
            // read on before checking and delivering it.
            receive_buffer.consume(n);
            start_async_read();
            multicobs::verify(d);
            if (d.ec)
                report(d.ec, std::move(d.segments));
            else
                dispatch(entry, static_cast<uint8_t>(d.channel_word), std::move(d.segments));
            return;
        }
    }
    receive_buffer.consume(n);
    start_async_read();
    report(early, {});
}
