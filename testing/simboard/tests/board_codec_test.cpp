// The board's own codec: the worked example, lane block boundaries, round
// trips, refused frames, stream splitting, and frames exchanged with the
// host's codec in both directions.

#include "board_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#if __has_include("multicobs.h")
#include "multicobs.h"
#include "vorn.h"

namespace board_codec_test {
#define SIMBOARD_HAVE_HOST_CODEC 1
#endif

using namespace simboard;

namespace {

std::vector<uint8_t> bytes_of(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Words whose byte `lane` is `value` and whose other bytes are non-zero.
std::vector<uint32_t> lane_run(std::size_t n, unsigned lane, uint8_t value)
{
    std::vector<uint32_t> w(n, 0x11111111u);
    for (auto& x : w)
        x = (x & ~(0xFFu << (8 * lane))) | (static_cast<uint32_t>(value) << (8 * lane));
    return w;
}

// Lane k of a frame (every fourth byte).
std::vector<uint8_t> lane_of(const std::vector<uint8_t>& frame, unsigned k)
{
    std::vector<uint8_t> out;
    for (std::size_t i = k; i < frame.size(); i += 4)
        out.push_back(frame[i]);
    return out;
}

std::vector<uint32_t> random_words(std::mt19937& rng, std::size_t n)
{
    std::vector<uint32_t> w(n);
    for (auto& x : w) {
        // Mix of zero bytes, runs and random values.
        switch (rng() % 4) {
        case 0: x = 0; break;
        case 1: x = rng() & 0x00FF00FFu; break;
        default: x = rng(); break;
        }
    }
    return w;
}

}  // namespace

TEST(BoardCodec, CrcCheckValueAndChaining)
{
    const std::string text = "123456789";
    EXPECT_EQ(crc32c(text.data(), text.size()), 0xE3069283u);
    const uint32_t part = crc32c(text.data(), 4);
    EXPECT_EQ(crc32c(text.data() + 4, 5, part), 0xE3069283u);
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
}

TEST(BoardCodec, WorkedExample)
{
    const auto wire = encode_packet(uint8_t{1}, {0x00000005u, 0x12345600u});
    EXPECT_EQ(hex(wire), "03 01 01 01 01 01 01 01 05 03 03 03 02 56 34 12 A4 51 E7 EB 00 00 00 00");
    const uint32_t words[] = {1, 5, 0x12345600u};
    EXPECT_EQ(crc32c_words(words), 0xEBE751A4u);

    auto r = decode_packet(wire);
    ASSERT_EQ(r.error, FrameError::none);
    EXPECT_EQ(r.packet.channel(), 1);
    EXPECT_EQ(r.packet.payload, (std::vector<uint32_t>{5, 0x12345600u}));
}

// Block boundaries of one lane: 254 non-zero bytes fill a block (code 0xFF)
// that stands for no zero byte; the lane's last block has no implied zero.
TEST(BoardCodec, LaneBlockBoundaries)
{
    struct Case {
        std::size_t run;    // non-zero bytes in lane 1
        bool zero_after;    // then one zero byte
        std::vector<uint8_t> codes;  // code bytes of lane 1, in order
        std::size_t lane_length;
    };
    const Case cases[] = {
        {253, false, {0xFE}, 254},
        {254, false, {0xFF}, 255},              // no extra 01 after a full last block
        {255, false, {0xFF, 0x02}, 257},
        {253, true, {0xFE, 0x01}, 255},
        {254, true, {0xFF, 0x01, 0x01}, 257},   // the zero gets a block of its own
        {508, false, {0xFF, 0xFF}, 510},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("run " + std::to_string(c.run) + (c.zero_after ? " + zero" : ""));
        auto words = lane_run(c.run, 1, 0xAB);
        if (c.zero_after)
            words.push_back(0x11110011u);  // byte 1 zero
        const auto frame = multicobs_encode(words);
        ASSERT_EQ(frame.size() % 4, 0u);
        for (uint8_t b : frame)
            ASSERT_NE(b, 0);
        const auto lane = lane_of(frame, 1);
        // Walk lane 1's blocks: its own length, then 0x01 padding.
        std::vector<uint8_t> codes;
        std::size_t pos = 0;
        while (pos < c.lane_length) {
            codes.push_back(lane[pos]);
            pos += lane[pos];
        }
        EXPECT_EQ(pos, c.lane_length);
        EXPECT_EQ(codes, c.codes);
        std::vector<uint32_t> back;
        ASSERT_TRUE(multicobs_decode(frame, back));
        EXPECT_EQ(back, words);
    }
}

TEST(BoardCodec, TrailingZeroAndPaddedLanes)
{
    // Lane 0 ends with a zero (code 01 last); lane 3 is longer than the others.
    const std::vector<uint32_t> words = {0xFF000001u, 0xFF000000u, 0xFF000002u, 0x00000000u};
    const auto frame = multicobs_encode(words);
    std::vector<uint32_t> back;
    ASSERT_TRUE(multicobs_decode(frame, back));
    EXPECT_EQ(back, words);
    EXPECT_EQ(lane_of(frame, 0).back(), 0x01);
}

TEST(BoardCodec, RoundTrips)
{
    std::mt19937 rng(12345);
    for (std::size_t n : {0u, 1u, 2u, 3u, 253u, 254u, 255u, 256u, 600u, 5000u}) {
        for (int rep = 0; rep < 4; ++rep) {
            const auto payload = random_words(rng, n);
            const uint32_t channel = rng() % 256;
            const auto wire = encode_packet(channel, payload);
            auto r = decode_packet(wire);
            ASSERT_EQ(r.error, FrameError::none) << n;
            EXPECT_EQ(r.packet.channel_word, channel);
            EXPECT_EQ(r.packet.payload, payload);
        }
    }
}

TEST(BoardCodec, RefusedFrames)
{
    const auto good = encode_packet(uint8_t{1}, {0x00000005u, 0x12345600u}, false);
    auto bad_crc = good;
    bad_crc[13] = 0x57;  // a data byte of lane 1 (0x56 -> 0x57)
    std::vector<uint8_t> removed(good.begin(), good.begin() + 10);  // byte 10 left out
    removed.insert(removed.end(), good.begin() + 11, good.end());
    auto zero_inside = good;
    zero_inside[8] = 0;
    auto block_overrun = good;
    block_overrun[12] = 0x03;  // lane 0's last code claims a byte past the end

    EXPECT_EQ(decode_packet(bad_crc).error, FrameError::bad_crc);
    EXPECT_EQ(decode_packet(removed).error, FrameError::malformed);
    EXPECT_EQ(decode_packet(block_overrun).error, FrameError::malformed);
    EXPECT_EQ(decode_packet(bytes_of({1, 1, 1, 1, 1, 1, 1, 1})).error, FrameError::too_short);
    EXPECT_EQ(decode_packet(bytes_of({0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0})).error, FrameError::too_short);
    EXPECT_EQ(decode_packet(bytes_of({1, 1, 1, 1, 1, 1, 1, 1, 1})).error, FrameError::malformed);
    // Three slots of 01 codes decode to two zero words: a channel word 0 and
    // a CRC word 0, which is not the CRC of the channel word.
    EXPECT_EQ(decode_packet(bytes_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})).error, FrameError::bad_crc);
    std::vector<uint32_t> w;
    EXPECT_FALSE(multicobs_decode(zero_inside, w));
}

TEST(BoardCodec, SplitterAcrossChunks)
{
    std::vector<uint8_t> stream = {0, 0, 0};
    std::vector<std::vector<uint32_t>> sent;
    for (uint32_t i = 0; i < 5; ++i) {
        std::vector<uint32_t> p(i * 100 + 1, 0x01020304u + i);
        sent.push_back(p);
        auto f = encode_packet(uint8_t(i), p);
        stream.insert(stream.end(), f.begin(), f.end());
        stream.insert(stream.end(), i, 0);  // extra zeros between frames
    }
    for (std::size_t chunk : {1u, 3u, 7u, 64u, 100000u}) {
        FrameSplitter s;
        std::vector<std::vector<uint32_t>> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - i);
            s.push(std::span<const uint8_t>(stream).subspan(i, n), [&](std::span<const uint8_t> f) {
                auto r = decode_packet(f);
                ASSERT_EQ(r.error, FrameError::none);
                got.push_back(r.packet.payload);
            });
        }
        EXPECT_EQ(got, sent) << "chunk " << chunk;
        EXPECT_EQ(s.pending(), 0u);
    }
}

#ifdef SIMBOARD_HAVE_HOST_CODEC

// Frames of one side decoded by the other: lane runs around the block size,
// zero-heavy words and random packets.
TEST(BoardCodecCross, HostAndBoardAcceptEachOthersFrames)
{
    std::mt19937 rng(777);
    std::vector<std::vector<uint32_t>> payloads;
    for (unsigned lane = 0; lane < 4; ++lane)
        for (std::size_t n : {252u, 253u, 254u, 255u, 508u, 509u})
            payloads.push_back(lane_run(n, lane, 0x5A));
    payloads.push_back(std::vector<uint32_t>(300, 0));
    payloads.push_back(std::vector<uint32_t>(254, 0xFFFFFFFFu));
    for (std::size_t n : {1u, 2u, 3u, 4u, 17u, 1000u, 4096u})
        payloads.push_back(random_words(rng, n));

    for (const auto& p : payloads) {
        SCOPED_TRACE("payload of " + std::to_string(p.size()) + " words");
        const uint8_t channel = static_cast<uint8_t>(rng() % 256);
        const std::vector<std::vector<uint32_t>> segs{p};
        const auto host_wire = multicobs::encode_packet(channel, segs);
        const auto board_wire = encode_packet(channel, p);
        EXPECT_EQ(host_wire, board_wire);

        auto r = decode_packet(host_wire);
        ASSERT_EQ(r.error, FrameError::none);
        EXPECT_EQ(r.packet.channel(), channel);
        EXPECT_EQ(r.packet.payload, p);

        const auto trimmed = multicobs::trim_zeros(board_wire);
        auto d = multicobs::decode(trimmed, {});
        ASSERT_FALSE(d.ec);
        ASSERT_FALSE(multicobs::verify(d));
        EXPECT_EQ(d.channel_word, channel);
        ASSERT_EQ(d.segments.size(), 1u);
        EXPECT_EQ(d.segments[0], p);
    }
}

TEST(BoardCodecCross, HostSeesBoardFaultsAsTheirErrors)
{
    const std::vector<uint32_t> p = {1, 2, 3, 0x12345678u};
    auto frame = encode_packet(uint8_t{0}, p, false);
    auto corrupt = frame;
    corrupt[frame.size() - 1] ^= 0x01;  // a CRC byte (non-zero either way here)
    ASSERT_NE(corrupt.back(), 0);
    auto d = multicobs::decode(corrupt, {});
    EXPECT_EQ(multicobs::verify(d), make_error_code(pte_packet_error::bad_crc));
    auto removed = frame;
    removed.erase(removed.begin() + 5);
    EXPECT_EQ(multicobs::decode(removed, {}).ec, make_error_code(pte_packet_error::malformed_encoding));
}

#endif

}  // namespace board_codec_test
