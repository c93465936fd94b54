// Fuzzes the packet layer's receive path: arbitrary bytes arrive in
// arbitrary chunks (with read errors in between) through the frame-end search
// into `pte`, with a segmentation and a receive bound taken from the input.
// Beyond memory safety it checks that every delivered packet re-encodes to a
// frame that decodes to the same words, that reported failures carry the
// channel's segment layout, and that the receive buffer stays bounded.
// Channel 2 is a stream channel with joined delivery whose payload vectors
// go back to a pool for reuse; a second packet layer, fed the same reads,
// takes that channel packet by packet: both must deliver the same words in
// the same order, and the same packets on the other channels.
//
// Input layout:
//   byte 0: bits 0-1 number of fixed segment sizes, bit 2 segment channel 0
//           (else channel 1), bits 3-7 receive bound in units of 64 bytes
//           (0: the default bound)
//   next 0-3 bytes: the fixed sizes (each byte % 8 + 1; the size 0 from bit 7)
//   rest: records of a length byte and that many bytes (a chunk for one
//         device read); length 0 is a failed read, 0xFF a read completed as
//         "buffer full"

#include "multicobs.h"
#include "pte.h"
#include "word_pool.h"

#include <asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr uint8_t stream_channel = 2;

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            __builtin_trap();                                                                \
        }                                                                                    \
    } while (0)

// A transport run by the fuzzer's thread: completions happen in `deliver`,
// never inside the call that started the operation.
class fuzz_transport : public asyncio_interface {
public:
    std::error_code open(std::string, const std::map<std::string, std::string>&) override { return {}; }
    std::error_code close() override {
        read.reset();
        writes.clear();
        return {};
    }
    void async_write(const std::vector<uint8_t>&, handler h) override { writes.push_back(std::move(h)); }
    void async_read_until(asio::streambuf& buffer, match_condition match, handler h) override {
        read = std::make_unique<read_op>(read_op{&buffer, std::move(match), std::move(h), 0});
    }
    const std::error_code& disconnect_code() const override { return lost; }

    // One device read: the pending read gets `bytes`, and completes as often
    // as the buffer holds frame ends (each completion starts the next read).
    void deliver(std::span<const uint8_t> bytes) {
        if (!read) return;
        auto space = read->buffer->prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        read->buffer->commit(bytes.size());
        search();
    }
    void fail(const std::error_code& ec) {
        if (!read) return;
        complete(ec, 0);
        search();
    }

private:
    struct read_op {
        asio::streambuf* buffer;
        match_condition match;
        handler done;
        std::size_t position;
    };

    void search() {
        while (read) {
            const auto data = read->buffer->data();
            const auto begin = iterator::begin(data);
            const auto end = iterator::end(data);
            FUZZ_CHECK(read->position <= read->buffer->size());
            const auto r = read->match(begin + static_cast<std::ptrdiff_t>(read->position), end);
            const auto at = static_cast<std::size_t>(r.first - begin);
            FUZZ_CHECK(at <= read->buffer->size());
            if (!r.second) {
                read->position = at;
                return;
            }
            complete({}, at);
        }
    }
    void complete(const std::error_code& ec, std::size_t n) {
        auto op = std::move(read);
        op->done(ec, n);  // may start the next read
    }

    std::unique_ptr<read_op> read;
    std::vector<handler> writes;
    const std::error_code lost = asio::error::make_error_code(asio::error::eof);
};

std::vector<uint32_t> flatten(const std::vector<std::vector<uint32_t>>& segments) {
    std::vector<uint32_t> all;
    for (const auto& s : segments) all.insert(all.end(), s.begin(), s.end());
    return all;
}

// A delivered packet re-encodes to a frame that decodes to the same words.
void check_round_trip(uint8_t channel, const std::vector<std::vector<uint32_t>>& segments,
                      const std::vector<std::size_t>& sizes) {
    const auto payload = flatten(segments);
    std::vector<std::span<const uint32_t>> spans;
    if (!payload.empty()) spans.emplace_back(payload);
    const auto wire = multicobs::encode_packet(channel, spans);
    FUZZ_CHECK(wire.size() >= 12 && wire.size() % 4 == 0);
    const auto frame = std::span<const uint8_t>(wire).first(wire.size() - multicobs::delimiter.size());
    const auto end = multicobs::find_frame_end(wire.data(), wire.size());
    FUZZ_CHECK(end.second && end.first == frame.size() + 1);
    FUZZ_CHECK(multicobs::peek_channel(frame) == channel);
    auto d = multicobs::decode(frame, sizes);
    FUZZ_CHECK(!multicobs::verify(d));
    FUZZ_CHECK(d.channel_word == channel);
    FUZZ_CHECK(d.segments == segments);
}

void check_frame_end(const uint8_t* data, std::size_t n) {
    const auto r = multicobs::find_frame_end(data, n);
    std::size_t expect = n == 0 ? 0 : n - 1;
    bool found = false;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (data[i] != 0 && data[i + 1] == 0) {
            expect = i + 2;
            found = true;
            break;
        }
    FUZZ_CHECK(r.first == expect && r.second == found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::size_t at = 1;
    std::vector<std::size_t> sizes;
    for (unsigned i = 0; i < (control & 3u) && at < size; ++i, ++at)
        sizes.push_back((data[at] & 0x80) ? 0 : data[at] % 8 + 1);
    const uint8_t seg_channel = (control & 4u) ? 0 : 1;
    const std::size_t limit = (control >> 3) * std::size_t{64};

    // Direct codec checks on the raw input.
    check_frame_end(data, size);
    {
        const auto frame = multicobs::trim_zeros(std::span<const uint8_t>(data, size));
        auto d = multicobs::decode(frame, sizes);
        FUZZ_CHECK(d.segments.size() == sizes.size() + 1);
        if (!multicobs::verify(d)) check_round_trip(static_cast<uint8_t>(d.channel_word), d.segments, sizes);
    }

    const pte::segmentation_table seg = {{seg_channel, sizes}};
    // The per-packet reference: the stream channel's words and the packets
    // of the other channels it delivers.
    auto reference_owned = std::make_unique<fuzz_transport>();
    fuzz_transport* reference_transport = reference_owned.get();
    std::vector<uint32_t> reference_stream;
    std::size_t reference_delivered = 0;
    pte reference(
        std::move(reference_owned),
        [&](uint8_t, std::vector<std::vector<uint32_t>>) { ++reference_delivered; },
        [](const std::error_code&, std::vector<std::vector<uint32_t>>) {}, {}, seg);
    {
        auto sink = std::make_shared<stream_sink>();
        sink->callback = [&](uint8_t channel, std::vector<uint32_t> payload) {
            FUZZ_CHECK(channel == stream_channel);
            reference_stream.insert(reference_stream.end(), payload.begin(), payload.end());
        };
        reference.set_stream_sink(stream_channel, std::move(sink));
    }

    auto owned = std::make_unique<fuzz_transport>();
    fuzz_transport* transport = owned.get();
    std::size_t delivered = 0;
    std::vector<uint32_t> joined_stream;
    auto pool = std::make_shared<word_pool>();
    pte link(
        std::move(owned),
        [&](uint8_t channel, std::vector<std::vector<uint32_t>> segments) {
            ++delivered;
            const std::vector<std::size_t> none;
            const auto& mine = channel == seg_channel ? sizes : none;
            FUZZ_CHECK(segments.size() == mine.size() + 1);
            for (std::size_t i = 0; i < mine.size(); ++i) FUZZ_CHECK(segments[i].size() == mine[i]);
            check_round_trip(channel, segments, mine);
        },
        [&](const std::error_code& ec, std::vector<std::vector<uint32_t>> segments) {
            if (ec.category() == make_error_code(pte_packet_error::success).category()) {
                FUZZ_CHECK(ec.value() >= 1 && ec.value() <= 3);
                // Either nothing, or the layout of some channel's segments.
                FUZZ_CHECK(segments.empty() || segments.size() == 1 || segments.size() == sizes.size() + 1);
            } else {
                FUZZ_CHECK(segments.empty());
            }
        },
        {}, seg);
    {
        auto sink = std::make_shared<stream_sink>();
        sink->join = true;
        sink->pool = pool;
        sink->callback = [&](uint8_t channel, std::vector<uint32_t> payload) {
            FUZZ_CHECK(channel == stream_channel);
            joined_stream.insert(joined_stream.end(), payload.begin(), payload.end());
            // Given back, the vector is decoded into again with its old
            // words still in it.
            pool->give(std::move(payload));
        };
        link.set_stream_sink(stream_channel, std::move(sink));
    }
    if (limit) {
        link.set_receive_limit(limit);
        reference.set_receive_limit(limit);
    }
    FUZZ_CHECK(!link.open("fuzz", {}));
    FUZZ_CHECK(!reference.open("fuzz", {}));

    std::size_t largest_chunk = 0;
    while (at < size) {
        const std::size_t len = data[at++];
        if (len == 0) {
            transport->fail(std::make_error_code(std::errc::io_error));
            reference_transport->fail(std::make_error_code(std::errc::io_error));
        } else if (len == 0xFF) {
            transport->fail(asio::error::make_error_code(asio::error::not_found));
            reference_transport->fail(asio::error::make_error_code(asio::error::not_found));
        } else {
            const std::size_t n = std::min(len, size - at);
            transport->deliver(std::span<const uint8_t>(data + at, n));
            reference_transport->deliver(std::span<const uint8_t>(data + at, n));
            largest_chunk = std::max(largest_chunk, n);
            at += n;
        }
    }
    const std::size_t bound = limit ? limit : pte::default_receive_limit;
    FUZZ_CHECK(link.receive_high_water() < bound + largest_chunk + 1);
    FUZZ_CHECK(joined_stream == reference_stream);
    FUZZ_CHECK(delivered == reference_delivered);
    return 0;
}
