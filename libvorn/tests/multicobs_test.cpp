/*
 * Checks the multicobs packet codec by comparing encoded frames with hand-written bytes and by
 * decoding frames back into words. A word list is split into four byte lanes, one per byte of a
 * word; each lane is COBS-encoded on its own and the lanes are interleaved byte by byte. A packet
 * puts a channel word before the payload and a CRC word after it, then a delimiter of four zero
 * bytes, which the helpers strip before decoding. Decoding is two ordered steps: decode fills the
 * caller's fixed segments plus a final one for the rest, then verify checks the CRC and takes it
 * off that last segment. The remaining cases cover damaged frames, the search for a frame end in a
 * byte stream, and decoding into reused buffers.
 */
#include "multicobs.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace multicobs_test {

namespace {

using words = std::vector<uint32_t>;
using bytes = std::vector<uint8_t>;

const std::error_code malformed = make_error_code(pte_packet_error::malformed_encoding);
const std::error_code bad_crc = make_error_code(pte_packet_error::bad_crc);

// Encodes the words as a single list without channel, CRC or delimiter, so the bytes are the bare
// lanes. Decoding such a frame takes the first word as the channel word, and verify does not apply
// because no CRC was added.
bytes encode_words(const words& w) {
    const std::span<const uint32_t> one(w);
    return multicobs::encode(std::span(&one, 1));
}

// Collects the bytes of lane k by taking every fourth byte from offset k: slot s of lane k sits at
// frame index 4 * s + k.
bytes lane(const bytes& frame, unsigned k) {
    bytes out;
    for (std::size_t i = k; i < frame.size(); i += 4) out.push_back(frame[i]);
    return out;
}

// The frame as it arrives without its delimiter.
bytes trimmed(const bytes& wire) {
    auto t = multicobs::trim_zeros(wire);
    return bytes(t.begin(), t.end());
}

// Runs both decoding steps and drops verify's return value, because the outcome is also left in
// d.ec. A decode failure stays malformed through verify, and a checksum mismatch shows up as
// bad_crc. On success the last segment no longer contains the CRC word.
multicobs::decoded decode_checked(const bytes& frame, std::vector<std::size_t> sizes = {}) {
    auto d = multicobs::decode(frame, sizes);
    multicobs::verify(d);
    return d;
}

bytes repeat(std::size_t n, uint8_t v) { return bytes(n, v); }

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(MultiCobs, WorkedExampleEncodes) {
    // Four words (channel, two payload words, CRC) take five slots per lane, hence 20 frame bytes
    // and then the four delimiter zeros.
    const bytes expected = {0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05, 0x03, 0x03, 0x03,
                            0x02, 0x56, 0x34, 0x12, 0xA4, 0x51, 0xE7, 0xEB, 0x00, 0x00, 0x00, 0x00};
    const std::vector<words> segments = {{0x00000005, 0x12345600}};
    EXPECT_EQ(multicobs::encode_packet(1, segments), expected);

    const std::vector<uint32_t> payload = {0x00000005, 0x12345600};
    const std::span<const uint32_t> seg(payload);
    // The CRC covers the channel as well as the payload. It is sent as an ordinary little-endian
    // word, so its low byte 0xA4 ends lane 0 and its high byte 0xEB ends lane 3.
    EXPECT_EQ(multicobs::packet_crc(1, std::span(&seg, 1)), 0xEBE751A4u);
    const bytes f = trimmed(expected);
    // Lane 0 carries the low bytes 01 05 00 A4. Code 03 covers 01 05 and stands for the zero after
    // them, then code 02 covers A4, giving 03 01 05 02 A4.
    EXPECT_EQ(lane(f, 0), (bytes{0x03, 0x01, 0x05, 0x02, 0xA4}));
    EXPECT_EQ(lane(f, 1), (bytes{0x01, 0x01, 0x03, 0x56, 0x51}));
    EXPECT_EQ(lane(f, 2), (bytes{0x01, 0x01, 0x03, 0x34, 0xE7}));
    EXPECT_EQ(lane(f, 3), (bytes{0x01, 0x01, 0x03, 0x12, 0xEB}));
}

TEST(MultiCobs, WorkedExampleDecodes) {
    const bytes wire = {0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05, 0x03, 0x03, 0x03,
                        0x02, 0x56, 0x34, 0x12, 0xA4, 0x51, 0xE7, 0xEB, 0x00, 0x00, 0x00, 0x00};
    const bytes f = trimmed(wire);
    ASSERT_EQ(multicobs::peek_channel(f), uint8_t{1});
    auto d = multicobs::decode(f, {});
    ASSERT_FALSE(d.ec);
    EXPECT_EQ(d.channel_word, 1u);
    ASSERT_EQ(d.segments.size(), 1u);
    // Before verify runs, the CRC is still the last word of the final segment; verify removes it,
    // which the second comparison of the segment shows.
    EXPECT_EQ(d.segments[0], (words{0x00000005, 0x12345600, 0xEBE751A4}));
    EXPECT_FALSE(multicobs::verify(d));
    EXPECT_EQ(d.segments[0], (words{0x00000005, 0x12345600}));
}

// One lane's byte sequence and its COBS encoding. Every word repeats the byte
// in all four lanes, so all lanes must encode alike.
struct lane_case {
    std::string name;
    bytes data;
    bytes encoded;
};

// Concentrates on the 254-byte block limit. A code c below 0xFF means c - 1 data bytes followed by
// an implied zero, unless the lane ends there. 0xFF means 254 data bytes with no implied zero, so
// a real zero after a full block needs a code of its own: 254 bytes then zero gives FF, the data,
// 01 01.
std::vector<lane_case> lane_cases() {
    const bytes r253 = repeat(253, 0x5A);
    const bytes r254 = repeat(254, 0x5A);
    return {
        {"single zero", {0x00}, {0x01, 0x01}},
        {"single byte", {0x07}, {0x02, 0x07}},
        {"trailing zero ends with code 1", {0x07, 0x00}, {0x02, 0x07, 0x01}},
        {"zeros only", {0x00, 0x00, 0x00}, {0x01, 0x01, 0x01, 0x01}},
        {"zero between", {0x07, 0x00, 0x08}, {0x02, 0x07, 0x02, 0x08}},
        {"run of 253", r253, concat({{0xFE}, r253})},
        {"lane of exactly 254: 0xFF, no further code", r254, concat({{0xFF}, r254})},
        {"255th byte starts a new block", concat({r254, {0x11}}), concat({{0xFF}, r254, {0x02, 0x11}})},
        {"254 then zero", concat({r254, {0x00}}), concat({{0xFF}, r254, {0x01, 0x01}})},
        {"254 then zero then byte", concat({r254, {0x00, 0x22}}), concat({{0xFF}, r254, {0x01, 0x02, 0x22}})},
        {"two full blocks", concat({r254, r254}), concat({{0xFF}, r254, {0xFF}, r254})},
        {"zero then 254", concat({{0x00}, r254}), concat({{0x01, 0xFF}, r254})},
    };
}

// Encodes each case, compares the four lanes with the expected bytes, then decodes the same frame.
// Since no CRC was added, only decode is called here.
TEST(MultiCobs, LaneEncodingTable) {
    for (const auto& c : lane_cases()) {
        SCOPED_TRACE(c.name);
        words w;
        // Multiplying by 0x01010101 copies the byte into all four lanes without carries: 0x07
        // becomes 0x07070707.
        for (uint8_t b : c.data) w.push_back(0x01010101u * b);
        const bytes frame = encode_words(w);
        ASSERT_EQ(frame.size(), 4 * c.encoded.size());
        for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(lane(frame, k), c.encoded) << "lane " << k;
        EXPECT_LE(frame.size(), multicobs::encoded_bound(w.size()));
        // COBS output must contain no zero byte, since a zero is what marks the end of a frame on
        // the wire.
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 0);

        // Back: the first word is the channel word, the rest the payload.
        auto d = multicobs::decode(frame, {});
        ASSERT_FALSE(d.ec);
        EXPECT_EQ(d.channel_word, w[0]);
        EXPECT_EQ(d.segments.back(), words(w.begin() + 1, w.end()));
    }
}

TEST(MultiCobs, ShorterLanesArePaddedAndDecodeToTheShortestCount) {
    // Lane 0 holds a zero every 100 words, lanes 1-3 none: 300 words give
    // lanes of 301 slots (lane 0) and 302 slots (a 254-byte block each).
    words w(300, 0x2A2A2A2Au);
    for (std::size_t i = 50; i < w.size(); i += 100) w[i] = 0x2A2A2A00u;
    const bytes frame = encode_words(w);
    ASSERT_EQ(frame.size(), 4u * 302);
    // The 0x01 is padding that brings lane 0 to the common length. Read as COBS it adds an implied
    // zero, so lane 0 decodes to 301 bytes while the others give 300; the shortest count decides
    // and the extra zero is dropped.
    EXPECT_EQ(lane(frame, 0).back(), 0x01);
    for (unsigned k = 1; k < 4; ++k) EXPECT_EQ(lane(frame, k)[0], 0xFF);

    auto d = multicobs::decode(frame, {});
    ASSERT_FALSE(d.ec);
    EXPECT_EQ(d.channel_word, w[0]);
    EXPECT_EQ(d.segments.back(), words(w.begin() + 1, w.end()));
}

TEST(MultiCobs, LongRunsOutOfStepBetweenLanesRoundTrip) {
    // Each lane gets zeros at its own period, so full blocks (254 bytes,
    // code 0xFF) end at different slots in different lanes, and lanes pad
    // to different lengths. Periods around the block size matter most.
    const std::vector<std::array<std::size_t, 4>> periods = {
        {253, 254, 255, 256}, {255, 0, 1, 2}, {0, 0, 0, 254}, {254, 254, 254, 254},
        {1, 509, 508, 0},     {3, 255, 2, 0}, {0, 0, 0, 0},   {2, 2, 2, 2},
    };
    for (const auto& per : periods) {
        // The lengths sit on either side of one block (254) and two blocks (508). The smallest,
        // 250, must not drop below the largest sum of fixed sizes used further down, 100 + 150, or
        // those segments could not be filled.
        for (std::size_t n : {250u, 253u, 254u, 255u, 507u, 508u, 509u, 2000u}) {
            SCOPED_TRACE(::testing::PrintToString(per) + " words " + std::to_string(n));
            words payload(n);
            for (std::size_t i = 0; i < n; ++i)
                for (unsigned k = 0; k < 4; ++k) {
                    const bool zero = per[k] != 0 && (i + 1) % per[k] == 0;
                    // The remainder plus one lies in 1 to 255, so a byte is zero only where the
                    // period asks for it. The |= relies on payload starting out zeroed.
                    payload[i] |= static_cast<uint32_t>(zero ? 0 : (i * 7 + k) % 255 + 1) << (8 * k);
                }
            const bytes f = trimmed(multicobs::encode_packet(3, std::vector<words>{payload}));
            // With 250 words the sizes 100 and 150 use up the payload exactly. The last segment
            // then holds only the CRC and is empty after verify, so joining the segments still
            // yields the payload.
            for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{}, {3}, {100, 150}}) {
                auto d = decode_checked(f, sizes);
                ASSERT_FALSE(d.ec);
                words joined;
                for (const auto& seg : d.segments) joined.insert(joined.end(), seg.begin(), seg.end());
                ASSERT_EQ(joined, payload);
            }
        }
    }
}

// One empty list among the inputs makes the whole result empty, even when other lists have words.
// Callers must leave out empty segments rather than pass them, which is different from passing no
// segments at all.
TEST(MultiCobs, EmptyListEncodesToNothing) {
    const words a = {1, 2};
    const words none;
    const std::span<const uint32_t> lists[] = {a, none};
    EXPECT_TRUE(multicobs::encode(lists).empty());
    EXPECT_TRUE(multicobs::encode_packet(3, std::vector<words>{a, none}).empty());
    // No payload segment at all is a valid packet: channel and CRC word.
    const bytes f = trimmed(multicobs::encode_packet(3, std::vector<words>{}));
    auto d = decode_checked(f);
    EXPECT_FALSE(d.ec);
    EXPECT_EQ(d.channel_word, 3u);
    EXPECT_EQ(d.segments, std::vector<words>{words{}});
}

// The second argument of encode asks for extra zero bytes after the frame, so a delimiter can
// follow without growing the buffer. The encoded part must be the same with or without the tail.
TEST(MultiCobs, EncodeKeepsTailForTheDelimiter) {
    const words w = {0x01020304, 0};
    const std::span<const uint32_t> one(w);
    const bytes plain = multicobs::encode(std::span(&one, 1));
    const bytes tailed = multicobs::encode(std::span(&one, 1), multicobs::delimiter.size());
    ASSERT_EQ(tailed.size(), plain.size() + 4);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), tailed.begin()));
    EXPECT_EQ(std::count(tailed.end() - 4, tailed.end(), 0), 4);
}

struct segmentation_case {
    std::string name;
    words payload;
    // An empty initializer gives a default error_code, which means success.
    std::error_code ec;
    std::vector<words> segments;  // what the sink or the handler receives
};

// Decodes with one fixed segment of three words. Its failures are of two kinds: too few words to
// fill the segment, which leaves it zeroed at full size, and a filled segment with nothing left
// for the CRC, which keeps the decoded words but is still malformed.
TEST(MultiCobs, ReadChannelSegmentationTable) {
    const std::vector<segmentation_case> cases = {
        {"no payload: too short for the fixed segment", {}, malformed, {{0, 0, 0}, {}}},
        {"one word: too short for the fixed segment", {0x11}, malformed, {{0, 0, 0}, {}}},
        // Two payload words and the CRC fill the fixed segment: no word is
        // left for the CRC.
        {"two words: no CRC word", {0x11, 0x22}, malformed, {{0x11, 0x22, 0 /* CRC, below */}, {}}},
        {"three words", {0x11, 0x22, 0x33}, {}, {{0x11, 0x22, 0x33}, {}}},
        {"four words", {0x11, 0x22, 0x33, 0x44}, {}, {{0x11, 0x22, 0x33}, {0x44}}},
        {"many words", {1, 2, 3, 4, 5, 6}, {}, {{1, 2, 3}, {4, 5, 6}}},
    };
    // Copied by value because the two-word case patches its expected CRC below.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<words> sent;
        // With an empty payload no segment is added, since an empty segment would make
        // encode_packet return nothing instead of a channel and CRC packet.
        if (!c.payload.empty()) sent.push_back(c.payload);
        const bytes f = trimmed(multicobs::encode_packet(0, sent));
        if (c.payload.size() == 2) {
            const std::span<const uint32_t> s(c.payload);
            // Channel word, 0x11, 0x22 and CRC are four words. After the channel word the fixed
            // segment takes the other three, so the CRC lands in its third place.
            c.segments[0][2] = multicobs::packet_crc(0, std::span(&s, 1));
        }
        auto d = decode_checked(f, {3});
        EXPECT_EQ(d.ec, c.ec);
        EXPECT_EQ(d.segments, c.segments);
    }
}

// Decodes one frame under several size lists. The fixed sizes may total at most 5, since the
// channel and the CRC use two of the 7 words. A failed decode still returns each fixed segment at
// its full size in zeros, with an empty last segment.
TEST(MultiCobs, FixedSegmentSizesTable) {
    // 7 words (channel, 5 payload, CRC) in 8 slots per lane.
    const words payload = {1, 2, 3, 4, 5};
    const bytes f = trimmed(multicobs::encode_packet(0, std::vector<words>{payload}));
    ASSERT_EQ(f.size(), 4u * 8);
    const std::span<const uint32_t> p(payload);
    const uint32_t crc = multicobs::packet_crc(0, std::span(&p, 1));
    struct sizes_case {
        std::vector<std::size_t> sizes;
        std::error_code ec;
        std::vector<words> segments;
    };
    // The size list {2, 0} is malformed although two words would fit: a fixed segment of size zero
    // is refused. In {3, 2} the payload is used up exactly, so the last segment is empty once the
    // CRC is gone.
    const std::vector<sizes_case> cases = {
        {{2, 0}, malformed, {{0, 0}, {}, {}}},
        {{3, 4}, malformed, {{0, 0, 0}, {0, 0, 0, 0}, {}}},  // 1 + 7 fixed words leave no slot
        {{3, 3}, malformed, {{1, 2, 3}, {4, 5, crc}, {}}},   // decodes, but no word for the CRC
        {{3, 2}, {}, {{1, 2, 3}, {4, 5}, {}}},
        {{3, 1}, {}, {{1, 2, 3}, {4}, {5}}},
        {{5}, {}, {{1, 2, 3, 4, 5}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sizes));
        auto d = decode_checked(f, c.sizes);
        EXPECT_EQ(d.ec, c.ec);
        EXPECT_EQ(d.segments, c.segments);
    }
}

// Marks the code bytes of one encoded lane.
std::vector<bool> code_slots(const bytes& lane_bytes) {
    std::vector<bool> code(lane_bytes.size(), false);
    // A code byte c covers itself and c - 1 data bytes, so adding it leads to the next code. For
    // 03 01 05 02 A4 this marks slots 0 and 3. The lane must be free of zero bytes, because a zero
    // would never advance the loop.
    for (std::size_t s = 0; s < lane_bytes.size(); s += lane_bytes[s]) code[s] = true;
    return code;
}

// Alters each data byte in turn and expects intact framing with a CRC failure, then removes each
// byte in turn and expects a framing failure. Code bytes are left out of the first part because
// changing one moves block boundaries instead of a single value.
TEST(MultiCobs, ChangedDataByteIsBadCrcRemovedByteIsMalformed) {
    // Fewer than 254 words: every slot after the first stands for the byte
    // of the word before it.
    const words payload = {0x11223344, 0x55667788, 0x99AABBCC, 0x00EEFF11, 0x0A0B000D};
    const bytes f = trimmed(multicobs::encode_packet(9, std::vector<words>{payload}));
    ASSERT_EQ(f.size(), 4u * 8);
    std::size_t data_bytes = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const auto code = code_slots(lane(f, k));
        for (std::size_t s = 1; s < code.size(); ++s) {
            if (code[s]) continue;
            ++data_bytes;
            const std::size_t i = 4 * s + k;
            SCOPED_TRACE("byte " + std::to_string(i));
            bytes changed = f;
            // The new value must differ from the old and must not be zero, as a zero would break
            // the framing rather than the CRC. 0xFF therefore wraps to 0x01.
            changed[i] = static_cast<uint8_t>(changed[i] == 0xFF ? 0x01 : changed[i] + 1);
            auto d = decode_checked(changed);
            EXPECT_EQ(d.ec, bad_crc);
            // The sink gets the decoded payload: one byte differs, unless the
            // change hit the channel word or the CRC word.
            ASSERT_EQ(d.segments.size(), 1u);
            // Slot 0 is the first code, so slot s holds a byte of word s - 1. Word 0 is the
            // channel, 1 to 5 the payload and 6 the CRC.
            const std::size_t word = s - 1;  // in channel, payload, CRC
            words expected = payload;
            // A change in the channel or CRC word leaves the payload as sent, yet the result is
            // still bad_crc. For payload words, slot 2 of lane 1 is byte 1 of payload[0];
            // addressing it through a byte pointer assumes a little-endian host.
            if (word >= 1 && word <= payload.size())
                reinterpret_cast<uint8_t*>(expected.data())[(word - 1) * 4 + k] = changed[i];
            EXPECT_EQ(d.segments[0], expected);
        }
    }
    // Guards against the loop passing without checking anything. Of the 28 slots after the first
    // ones, 5 stand for zeros in the channel and payload, which leaves 23 less any zero bytes in
    // the CRC.
    EXPECT_GE(data_bytes, 20u);
    for (std::size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE("removed byte " + std::to_string(i));
        bytes shorter = f;
        shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
        // 31 bytes cannot form four lanes of equal length, so the result is malformed whichever
        // byte is gone.
        EXPECT_EQ(decode_checked(shorter).ec, malformed);
        EXPECT_EQ(decode_checked(shorter, {3}).segments, (std::vector<words>{{0, 0, 0}, {}}));
    }
}

TEST(MultiCobs, LaneEndingInsideABlockIsMalformed) {
    bytes f = trimmed(multicobs::encode_packet(2, std::vector<words>{{0x01020304, 0x05060708}}));
    // Index 1 is the first slot of lane 1. Four words give five slots per lane, but code 0x09
    // calls for eight data bytes.
    f[1] = 0x09;  // lane 1 now claims more data bytes than the frame holds
    EXPECT_EQ(decode_checked(f).ec, malformed);
    bytes z = trimmed(multicobs::encode_packet(2, std::vector<words>{{0x01020304, 0x05060708}}));
    // Lane 2 of the channel word is zero, so its first code is 01 and the next code stands in slot
    // 1, at index 4 * 1 + 2 = 6.
    z[6] = 0x00;  // a zero where a code byte of lane 2 stands
    EXPECT_EQ(decode_checked(z).ec, malformed);
}

// Only lane 0's first block is used. The other lanes carry 06 07 08 as upper channel bytes and do
// not affect the result. Code 01 means the channel byte is zero, otherwise it is the byte in slot
// 1. Code 03 needs three slots where the frame has two, so there is no value.
TEST(MultiCobs, PeekChannel) {
    EXPECT_EQ(multicobs::peek_channel(bytes{0x01, 0x02, 0x02, 0x02, 0x05, 0x06, 0x07, 0x08}), uint8_t{0});
    EXPECT_EQ(multicobs::peek_channel(bytes{0x02, 0x02, 0x02, 0x02, 0x07, 0x06, 0x07, 0x08}), uint8_t{7});
    EXPECT_EQ(multicobs::peek_channel(bytes{0x03, 0x02, 0x02, 0x02, 0x07, 0x06, 0x07, 0x08}), std::nullopt)
        << "first block runs past the frame";
    EXPECT_EQ(multicobs::peek_channel(bytes{}), std::nullopt);
}

// A frame ends at the first zero that follows a non-zero byte, so leading zeros are skipped. When
// found, the position is one past that zero: 05 06 00 07 00 gives 3. When not found, it is the
// index of the last byte, or 0 for empty input, because that byte may be the first half of a pair
// completed by later data.
TEST(MultiCobs, FrameEndSearch) {
    struct fe_case {
        bytes data;
        std::size_t at;
        bool found;
    };
    const std::vector<fe_case> cases = {
        {{}, 0, false},
        {{0x00}, 0, false},
        {{0x05}, 0, false},
        {{0x05, 0x05}, 1, false},
        {{0x00, 0x00, 0x00}, 2, false},
        {{0x05, 0x00}, 2, true},
        {{0x00, 0x00, 0x05, 0x00, 0x00}, 4, true},
        {{0x05, 0x06, 0x00, 0x07, 0x00}, 3, true},
        {{0x00, 0x00, 0x05, 0x06}, 3, false},
    };
    for (const auto& c : cases) {
        const auto r = multicobs::find_frame_end(c.data.data(), c.data.size());
        EXPECT_EQ(r.first, c.at);
        EXPECT_EQ(r.second, c.found);
        const auto t = multicobs::frame_end(c.data.data(), c.data.data() + c.data.size());
        EXPECT_EQ(t.first, c.data.data() + c.at);
    }
}

TEST(MultiCobs, FrameEndResumedSearchFindsASplitPair) {
    // Resuming where the previous attempt stopped finds every end exactly
    // where a search over all bytes does, however the bytes arrive.
    const bytes stream = concat({{0x00, 0x00}, trimmed(multicobs::encode_packet(1, std::vector<words>{{7, 8}})),
                                 {0x00, 0x00, 0x00, 0x00}});
    const auto whole = multicobs::find_frame_end(stream.data(), stream.size());
    ASSERT_TRUE(whole.second);
    // Cuts the stream at each inner position. When the cut falls between the frame's last byte and
    // the first delimiter zero, the first search returns the index of that last byte, so the
    // second search starts on it and sees the pair.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        auto first = multicobs::find_frame_end(stream.data(), split);
        std::size_t end = first.first;
        if (!first.second) {
            auto second = multicobs::find_frame_end(stream.data() + first.first, stream.size() - first.first);
            ASSERT_TRUE(second.second) << "split " << split;
            // The second search counts from its own start, so the resume offset is added back.
            end = first.first + second.first;
        }
        EXPECT_EQ(end, whole.first) << "split " << split;
    }
}

// Builds n words whose bytes are zeroed with the given percentage. At 0 a randomly drawn zero is
// raised to 1, so runs are never broken and full blocks occur; at 100 each draw from 0 to 99 is
// below the limit and the words are all zero.
words random_words(std::mt19937& rng, std::size_t n, int zero_percent) {
    words w(n);
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& x : w) {
        x = 0;
        for (unsigned k = 0; k < 4; ++k) {
            uint32_t b = static_cast<uint8_t>(rng());
            if (pct(rng) < zero_percent) b = 0;
            if (zero_percent == 0 && b == 0) b = 1;
            x |= b << (8 * k);
        }
    }
    return w;
}

TEST(MultiCobs, RandomRoundTrips) {
    // A fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(12345);
    for (int zero_percent : {0, 2, 50, 95, 100}) {
        for (int iteration = 0; iteration < 60; ++iteration) {
            const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 1000)(rng);
            const words payload = random_words(rng, n, zero_percent);
            const auto channel = static_cast<uint8_t>(rng());
            // Random sending segmentation.
            std::vector<words> sent;
            for (std::size_t i = 0; i < n;) {
                // Lengths start at 1 because an empty segment would make encode_packet return
                // nothing. With n = 0 the loop does not run and the packet has no segments.
                const std::size_t len = std::uniform_int_distribution<std::size_t>(1, n - i)(rng);
                sent.emplace_back(payload.begin() + i, payload.begin() + i + len);
                i += len;
            }
            // Random receiving segmentation that the payload can fill.
            std::vector<std::size_t> sizes;
            std::size_t left = n;
            // Stops at random or once the payload is used up. The sizes never add up to more than
            // n and none is zero, so decoding must succeed, with whatever remains going to the
            // last segment.
            while (left > 0 && rng() % 3 != 0) {
                const std::size_t s = std::uniform_int_distribution<std::size_t>(1, left)(rng);
                sizes.push_back(s);
                left -= s;
            }
            SCOPED_TRACE("zeros " + std::to_string(zero_percent) + "% words " + std::to_string(n));
            const bytes wire = multicobs::encode_packet(channel, sent);
            ASSERT_GE(wire.size(), 8u);
            ASSERT_TRUE(std::equal(multicobs::delimiter.begin(), multicobs::delimiter.end(), wire.end() - 4));
            const bytes f(wire.begin(), wire.end() - 4);
            ASSERT_EQ(std::count(f.begin(), f.end(), 0), 0);
            ASSERT_EQ(f.size() % 4, 0u);
            // The bound is taken for n + 2 words, as the frame also carries the channel and CRC
            // words.
            ASSERT_LE(f.size(), multicobs::encoded_bound(n + 2));
            // The search stops one past the first delimiter zero, not after all four, hence
            // f.size() + 1.
            ASSERT_EQ(multicobs::find_frame_end(wire.data(), wire.size()),
                      (std::pair<std::size_t, bool>{f.size() + 1, true}));
            ASSERT_EQ(multicobs::peek_channel(f), channel);

            auto d = decode_checked(f, sizes);
            ASSERT_FALSE(d.ec) << d.ec.message();
            ASSERT_EQ(d.channel_word, channel);
            ASSERT_EQ(d.segments.size(), sizes.size() + 1);
            std::size_t at = 0;
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                ASSERT_EQ(d.segments[i], words(payload.begin() + at, payload.begin() + at + sizes[i]));
                at += sizes[i];
            }
            ASSERT_EQ(d.segments.back(), words(payload.begin() + at, payload.end()));
        }
    }
}

// A reader that recycles its buffers decodes into vectors still holding an
// earlier packet's words: every byte of the new packet must be written,
// zeros included, whichever way a stretch of the frame is decoded (random
// data, zero-heavy data, long zero runs, lanes out of step after full
// blocks), and nothing of the old words may show.
TEST(MultiCobs, DecodeIntoUsedVectorsOverwritesEveryByte) {
    std::mt19937 rng(777);
    std::vector<words> payloads;
    for (int zero_percent : {0, 2, 50, 95, 100})
        for (std::size_t n : {std::size_t{1}, std::size_t{37}, std::size_t{256}, std::size_t{4096}})
            payloads.push_back(random_words(rng, n, zero_percent));
    // Zero runs between random stretches, and lanes that run full blocks at
    // different places (byte 1 zero only now and then).
    words runs(3000, 0);
    // Writes 20 words without zero bytes every 700 words, so long zero runs alternate with short
    // dense stretches. The last one covers 2900 to 2919 and stays inside the 3000 words.
    for (std::size_t i = 100; i < runs.size(); i += 700)
        for (std::size_t j = i; j < i + 20; ++j) runs[j] = rng() | 0x01010101u;
    payloads.push_back(runs);
    words skewed(2000);
    // Or-ing with 0x01010101 makes each byte non-zero, then byte 1 is cleared at 7, 307, 607 and
    // so on. Lanes 0, 2 and 3 therefore run full blocks without a break while lane 1 restarts its
    // blocks at other places.
    for (std::size_t i = 0; i < skewed.size(); ++i) skewed[i] = (rng() | 0x01010101u) & (i % 300 == 7 ? 0xFFFF00FFu : ~0u);
    payloads.push_back(skewed);

    // Declared outside the loops so its vectors carry over from one decode to the next. Even with
    // stale 0, each decode after the first starts on the words of the packet before it.
    multicobs::decoded d;
    for (const std::size_t stale : {std::size_t{0}, std::size_t{5000}}) {
        for (const auto& payload : payloads) {
            SCOPED_TRACE("words " + std::to_string(payload.size()) + " stale " + std::to_string(stale));
            // 5000 words exceed the longest payload of 4096, so decode also has to shrink the
            // vector. Any leftover shows up as 0xA5 bytes in the comparison.
            if (stale > 0) d.segments.assign(1, words(stale, 0xA5A5A5A5u));
            const std::span<const uint32_t> segs[] = {payload};
            const bytes f = trimmed(multicobs::encode_packet(9, segs));
            multicobs::decode(f, {}, d);
            ASSERT_FALSE(multicobs::verify(d)) << d.ec.message();
            EXPECT_EQ(d.channel_word, 9u);
            ASSERT_EQ(d.segments.size(), 1u);
            ASSERT_EQ(d.segments.back(), payload);
        }
    }

    // Fixed segments are fresh each time; a failure leaves the rest empty.
    const words w = {0, 0x01000000u, 0xFFFFFFFFu, 7, 0};
    const std::span<const uint32_t> segs[] = {w};
    const bytes f = trimmed(multicobs::encode_packet(3, segs));
    // Both the fixed and the last segment begin with 100 stale words, so each must be cut to its
    // new length as well as overwritten.
    d.segments.assign(2, words(100, 0xA5A5A5A5u));
    const std::size_t sizes[] = {3};
    multicobs::decode(f, sizes, d);
    ASSERT_FALSE(multicobs::verify(d));
    EXPECT_EQ(d.segments, (std::vector<words>{{0, 0x01000000u, 0xFFFFFFFFu}, {7, 0}}));
    d.segments.back().assign(100, 0xA5A5A5A5u);
    // Dropping the last byte breaks the multiple-of-four length. The fixed segment held decoded
    // words from the call above and must come back as zeros, and the refilled last segment must
    // come back empty.
    multicobs::decode(bytes(f.begin(), f.end() - 1), sizes, d);
    EXPECT_EQ(d.ec, malformed);
    EXPECT_EQ(d.segments, (std::vector<words>{{0, 0, 0}, {}}));
}

}  // namespace

}  // namespace multicobs_test
