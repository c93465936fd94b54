#include "board_codec.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace simboard {

namespace {

// Reflected Castagnoli polynomial. Tables for eight bytes at a time
// (slicing-by-8): table[j][b] is the CRC contribution of byte b followed by j
// zero bytes. Built here rather than borrowed from the host, so that the two
// sides only meet on the wire.
constexpr uint32_t crc_poly = 0x82F63B78u;

struct CrcTables {
    uint32_t t[8][256];
    constexpr CrcTables() : t{}
    {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            for (int bit = 0; bit < 8; ++bit)
                c = (c >> 1) ^ (crc_poly & (0u - (c & 1u)));
            t[0][b] = c;
        }
        for (uint32_t b = 0; b < 256; ++b)
            for (int j = 1; j < 8; ++j)
                t[j][b] = (t[j - 1][b] >> 8) ^ t[0][t[j - 1][b] & 0xFF];
    }
};
constexpr CrcTables crc_tables{};

uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Works on the inverted register (no pre/post inversion).
uint32_t crc_table_raw(const uint8_t* p, std::size_t size, uint32_t c)
{
    const auto& t = crc_tables.t;
    while (size >= 8) {
        const uint64_t v = load_le64(p) ^ c;
        c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
            t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's CRC-32C instruction computes the same polynomial; the
// streaming board model needs it to keep up with hundreds of MB/s.
__attribute__((target("sse4.2"))) uint32_t crc_hw_raw(const uint8_t* p, std::size_t size, uint32_t c)
{
    uint64_t c64 = c;
    while (size >= 8) {
        uint64_t v;
        __builtin_memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
        p += 8;
        size -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c64);
    while (size-- > 0)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

const bool crc_hw = __builtin_cpu_supports("sse4.2");
#endif

uint32_t crc_raw(const uint8_t* p, std::size_t size, uint32_t c)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (crc_hw)
        return crc_hw_raw(p, size, c);
#endif
    return crc_table_raw(p, size, c);
}

}  // namespace

uint32_t crc32c(const void* data, std::size_t size, uint32_t crc)
{
    if (size == 0)
        return crc;
    return ~crc_raw(static_cast<const uint8_t*>(data), size, ~crc);
}

uint32_t crc32c_words(std::span<const uint32_t> words, uint32_t crc)
{
    if constexpr (std::endian::native == std::endian::little) {
        return crc32c(words.data(), words.size() * 4, crc);
    } else {
        for (uint32_t w : words) {
            const uint8_t bytes[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                      static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
            crc = crc32c(bytes, 4, crc);
        }
        return crc;
    }
}

namespace {

// Encodes words into the four lanes at once, straight into their final frame
// positions (lane k's slot s is frame byte 4s+k), piece by piece, so that a
// packet's channel word, payload and CRC word need not be gathered first.
class LaneEncoder {
public:
    explicit LaneEncoder(std::size_t words, std::size_t tail)
    {
        // Per lane at most one code byte per 254 data bytes, plus the first.
        frame.resize(4 * (words + words / 254 + 2) + tail);
        for (unsigned k = 0; k < 4; ++k) {
            code[k] = k;
            next[k] = k + 4;
        }
    }

    void add(std::span<const uint32_t> words)
    {
        uint8_t* const out = frame.data();
        std::size_t c0 = code[0], c1 = code[1], c2 = code[2], c3 = code[3];
        std::size_t n0 = next[0], n1 = next[1], n2 = next[2], n3 = next[3];
        std::size_t i = 0;
        const std::size_t size = words.size();
        while (i < size) {
            // Words that no lane's block can fill up in: up to there no block
            // needs closing, and a word without zero bytes is four plain
            // stores (a streaming board model frames hundreds of MB/s).
            const std::size_t used = std::max(std::max(n0 - c0, n1 - c1), std::max(n2 - c2, n3 - c3)) / 4;
            std::size_t batch = std::min<std::size_t>(255 - used, size - i);
            if (batch == 0) {
                // A full block is closed before the next byte is looked at,
                // so a zero right after 254 data bytes gets a block of its own.
                close_full(out, c0, n0);
                close_full(out, c1, n1);
                close_full(out, c2, n2);
                close_full(out, c3, n3);
                continue;
            }
            for (const std::size_t end = i + batch; i < end; ++i) {
                const uint32_t w = words[i];
                if (((w - 0x01010101u) & ~w & 0x80808080u) == 0) {
                    out[n0] = static_cast<uint8_t>(w);
                    out[n1] = static_cast<uint8_t>(w >> 8);
                    out[n2] = static_cast<uint8_t>(w >> 16);
                    out[n3] = static_cast<uint8_t>(w >> 24);
                } else {
                    put(out, c0, n0, static_cast<uint8_t>(w));
                    put(out, c1, n1, static_cast<uint8_t>(w >> 8));
                    put(out, c2, n2, static_cast<uint8_t>(w >> 16));
                    put(out, c3, n3, static_cast<uint8_t>(w >> 24));
                }
                n0 += 4;
                n1 += 4;
                n2 += 4;
                n3 += 4;
            }
        }
        code[0] = c0, code[1] = c1, code[2] = c2, code[3] = c3;
        next[0] = n0, next[1] = n1, next[2] = n2, next[3] = n3;
    }

    /// Closes the lanes, pads them to one length and returns the frame with
    /// `tail` zero bytes after it.
    std::vector<uint8_t> finish(std::size_t tail)
    {
        std::size_t slots = 0;
        for (unsigned k = 0; k < 4; ++k) {
            frame[code[k]] = static_cast<uint8_t>((next[k] - code[k]) / 4);
            slots = std::max(slots, (next[k] - k) / 4);
        }
        for (unsigned k = 0; k < 4; ++k)
            for (std::size_t pos = next[k]; pos < 4 * slots; pos += 4)
                frame[pos] = 0x01;
        frame.resize(4 * slots);
        frame.resize(4 * slots + tail, 0);
        return std::move(frame);
    }

private:
    // A lane whose block holds 254 data bytes ends it with code 0xFF.
    static void close_full(uint8_t* out, std::size_t& code, std::size_t& next)
    {
        if (next - code == 4 * 255) {
            out[code] = 0xFF;
            code = next;
            next += 4;
        }
    }
    // One byte of a lane; a zero ends the lane's block (the caller steps next).
    static void put(uint8_t* out, std::size_t& code, std::size_t next, uint8_t b)
    {
        if (b != 0) {
            out[next] = b;
        } else {
            out[code] = static_cast<uint8_t>((next - code) / 4);
            code = next;
        }
    }

    std::vector<uint8_t> frame;
    std::size_t code[4];  // frame position of each lane's open code byte
    std::size_t next[4];  // frame position of each lane's next slot
};

}  // namespace

std::vector<uint8_t> multicobs_encode(std::span<const uint32_t> words)
{
    LaneEncoder e(words.size(), 0);
    e.add(words);
    return e.finish(0);
}

bool multicobs_decode(std::span<const uint8_t> frame, std::vector<uint32_t>& words)
{
    words.clear();
    if (frame.empty() || frame.size() % 4 != 0)
        return false;
    const std::size_t slots = frame.size() / 4;
    words.assign(slots, 0);
    std::size_t count = slots;
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned shift = 8 * k;
        uint8_t code = frame[k];
        if (code == 0)
            return false;
        unsigned remaining = code - 1u;
        bool full = code == 0xFF;
        std::size_t produced = 0;
        for (std::size_t s = 1; s < slots; ++s) {
            const uint8_t b = frame[4 * s + k];
            if (b == 0)
                return false;
            if (remaining == 0) {
                if (!full)
                    ++produced;  // the implied zero byte; words are zero-filled already
                code = b;
                remaining = code - 1u;
                full = code == 0xFF;
            } else {
                words[produced++] |= static_cast<uint32_t>(b) << shift;
                --remaining;
            }
        }
        if (remaining != 0)
            return false;
        count = std::min(count, produced);
    }
    words.resize(count);
    return true;
}

const char* to_string(FrameError e)
{
    switch (e) {
    case FrameError::none: return "none";
    case FrameError::too_short: return "too short";
    case FrameError::malformed: return "malformed";
    case FrameError::bad_crc: return "bad CRC";
    }
    return "?";
}

std::vector<uint8_t> encode_packet(uint32_t channel_word, std::span<const uint32_t> payload, bool delimiter)
{
    const uint32_t head[1] = {channel_word};
    const uint32_t crc[1] = {crc32c_words(payload, crc32c_words(head))};
    const std::size_t tail = delimiter ? delimiter_size : 0;
    LaneEncoder e(payload.size() + 2, tail);
    e.add(head);
    e.add(payload);
    e.add(crc);
    return e.finish(tail);
}

DecodeResult decode_packet(std::span<const uint8_t> frame)
{
    DecodeResult r;
    std::size_t b = 0, e = frame.size();
    while (b < e && frame[b] == 0)
        ++b;
    while (e > b && frame[e - 1] == 0)
        --e;
    frame = frame.subspan(b, e - b);
    if (frame.size() <= 8) {
        r.error = FrameError::too_short;
        return r;
    }
    std::vector<uint32_t> words;
    if (!multicobs_decode(frame, words) || words.size() < 2) {
        r.error = FrameError::malformed;
        return r;
    }
    const uint32_t received = words.back();
    words.pop_back();
    if (crc32c_words(words) != received) {
        r.error = FrameError::bad_crc;
        return r;
    }
    r.packet.channel_word = words.front();
    r.packet.payload.assign(words.begin() + 1, words.end());
    return r;
}

void FrameSplitter::push(std::span<const uint8_t> bytes, const std::function<void(std::span<const uint8_t>)>& frame)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        if (bytes[i] == 0) {
            if (!partial.empty()) {
                frame(partial);
                partial.clear();
            }
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && bytes[j] != 0)
            ++j;
        if (j < n && partial.empty()) {
            frame(bytes.subspan(i, j - i));  // whole frame in this chunk: no copy
        } else {
            partial.insert(partial.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                           bytes.begin() + static_cast<std::ptrdiff_t>(j));
            if (j < n) {
                frame(partial);
                partial.clear();
            }
        }
        i = j;
    }
}

std::vector<DecodeResult> decode_stream(std::span<const uint8_t> bytes)
{
    std::vector<DecodeResult> out;
    FrameSplitter s;
    s.push(bytes, [&](std::span<const uint8_t> f) { out.push_back(decode_packet(f)); });
    return out;
}

std::string hex(std::span<const uint8_t> bytes)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace simboard
