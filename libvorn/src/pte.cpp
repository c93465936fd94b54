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
      error_sink(std::move(errorSink)),
      segmentation(segmentation_) {
    for (const auto& [channel, h] : handlers_)
        if (h) handlers.emplace(channel, std::make_shared<const packetHandler>(h));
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

void pte::set_channel_handler(uint8_t channel, packetHandler handler) {
    // The replaced handler is destroyed outside the lock: its captures may
    // call back into this object.
    std::shared_ptr<const packetHandler> old;
    std::shared_ptr<const packetHandler> fresh =
        handler ? std::make_shared<const packetHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlers_mutex);
    auto it = handlers.find(channel);
    if (fresh) {
        if (it != handlers.end()) {
            old = std::exchange(it->second, std::move(fresh));
        } else {
            handlers.emplace(channel, std::move(fresh));
        }
    } else if (it != handlers.end()) {
        old = std::move(it->second);
        handlers.erase(it);
    }
}

void pte::set_segmentation(uint8_t channel, const std::vector<std::size_t>& sizes) {
    std::lock_guard lock(segmentation_mutex);
    if (sizes.empty())
        segmentation.erase(channel);
    else
        segmentation[channel] = sizes;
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

void pte::dispatch(uint8_t channel, std::vector<std::vector<uint32_t>> segments) {
    std::shared_ptr<const packetHandler> h;
    {
        std::lock_guard lock(handlers_mutex);
        auto it = handlers.find(channel);
        h = it != handlers.end() ? it->second : default_handler;
    }
    if (h && *h) invoke_noexcept(*h, channel, std::move(segments));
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
        std::vector<std::size_t> sizes;
        {
            std::lock_guard lock(segmentation_mutex);
            auto it = segmentation.find(*channel);
            if (it != segmentation.end()) sizes = it->second;
        }
        multicobs::decoded d;
        try {
            d = multicobs::decode(frame, sizes);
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
                dispatch(static_cast<uint8_t>(d.channel_word), std::move(d.segments));
            return;
        }
    }
    receive_buffer.consume(n);
    start_async_read();
    report(early, {});
}
