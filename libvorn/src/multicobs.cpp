#include "multicobs.h"

#include "crc32c.h"
#include "vorn.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

// Word bytes are addressed in memory (byte k of a word at offset k) and the
// CRC runs over the words' memory: both need the wire's little-endian order.
static_assert(std::endian::native == std::endian::little, "multiCOBS codec assumes a little-endian host");

namespace multicobs {

namespace {

constexpr std::size_t slot_bytes = 4;
// A block holds at most 254 data bytes after its code byte.
constexpr std::size_t full_block_span = 255 * slot_bytes;

std::size_t total_words(std::span<const std::span<const uint32_t>> lists) {
    std::size_t w = 0;
    for (const auto& l : lists) w += l.size();
    return w;
}

// Decoding state of one lane. Each slot after the lane's first stands for at
// most one byte: a data byte, or the zero that ends a block shorter than 254
// bytes (emitted when the next code byte is reached). A code byte after a
// full block (0xFF) stands for nothing. Zero bytes need no writing: the
// destination is zero-filled.
struct lane_state {
    const uint8_t* src;  // the lane's byte in the next slot
    const uint8_t* end;  // past the lane's last slot
    // Data bytes left in the current block. A zero code byte claims -1: the
    // block never completes (only a corrupted frame handed over directly has
    // one; received frames contain no zero byte).
    std::size_t left;
    bool full;        // the current block's code is 0xFF
    std::size_t pos;  // bytes decoded so far
};

inline void take_code(lane_state& l, uint8_t code) {
    if (!l.full) ++l.pos;
    l.left = std::size_t{code} - 1;
    l.full = code == 0xFF;
}

// Slot by slot into words scattered over several vectors (`words` maps a byte
// index to its word), until the lane has decoded `until` bytes.
void decode_leading(lane_state& l, unsigned lane, std::size_t until, uint32_t* const* words) {
    while (l.pos < until && l.src < l.end) {
        const uint8_t b = *l.src;
        l.src += slot_bytes;
        if (l.left == 0) {
            take_code(l, b);
        } else {
            reinterpret_cast<uint8_t*>(words[l.pos])[lane] = b;
            ++l.pos;
            --l.left;
        }
    }
}

// The rest of one lane, block by block into consecutive words from `out`
// (the word of byte `first`). Fast for long blocks.
void decode_blocks(lane_state& l, unsigned lane, uint32_t* out, std::size_t first) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(out + (l.pos - first)) + lane;
    while (l.src < l.end) {
        if (l.left == 0) {
            const uint8_t b = *l.src;
            l.src += slot_bytes;
            if (!l.full) dst += slot_bytes;
            l.left = std::size_t{b} - 1;
            l.full = b == 0xFF;
            continue;
        }
        const std::size_t n = std::min(l.left, static_cast<std::size_t>(l.end - l.src) / slot_bytes);
        for (std::size_t i = 0; i < n; ++i) dst[i * slot_bytes] = l.src[i * slot_bytes];
        dst += n * slot_bytes;
        l.src += n * slot_bytes;
        l.left -= n;
    }
    l.pos = first + static_cast<std::size_t>(dst - (reinterpret_cast<uint8_t*>(out) + lane)) / slot_bytes;
}

// One slot of one lane while every slot stands for one byte (no full block
// pending), without branches on the data: zero-heavy frames are mostly short
// blocks, whose code bytes would defeat branch prediction. Returns the
// lane's bits of the mask that clears code bytes from the slot's word.
inline uint32_t lockstep_slot(std::size_t& left, uint8_t b, uint32_t lane_bits) {
    const std::size_t code_mask = std::size_t{0} - std::size_t{left == 0};
    left = (left ^ ((left ^ b) & code_mask)) - 1;
    return static_cast<uint32_t>(code_mask) & lane_bits;
}

inline void lockstep_word(const uint8_t* p, uint32_t* out, std::size_t& l0, std::size_t& l1, std::size_t& l2,
                          std::size_t& l3) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    const uint32_t codes = lockstep_slot(l0, p[0], 0x000000FFu) | lockstep_slot(l1, p[1], 0x0000FF00u) |
                           lockstep_slot(l2, p[2], 0x00FF0000u) | lockstep_slot(l3, p[3], 0xFF000000u);
    *out = w & ~codes;
}

// All four lanes side by side, one word per slot, while they stay in step:
// until a lane meets the code byte that ends a full block (it stands for no
// byte) or takes 0xFF as a code. 0xFF bytes are found ahead with memchr, so
// only their slots are checked. Needs a frame without zero bytes. Returns
// the slot it stopped at.
std::size_t decode_lockstep(const uint8_t* frame, std::size_t from, std::size_t stop, lane_state (&lanes)[4],
                            uint32_t* out) {
    std::size_t l0 = lanes[0].left, l1 = lanes[1].left, l2 = lanes[2].left, l3 = lanes[3].left;
    std::size_t s = from;
    while (s < stop) {
        const void* ff = std::memchr(frame + s * slot_bytes, 0xFF, (stop - s) * slot_bytes);
        const std::size_t plain =
            ff ? static_cast<std::size_t>(static_cast<const uint8_t*>(ff) - frame) / slot_bytes : stop;
        for (; s < plain; ++s, ++out) lockstep_word(frame + s * slot_bytes, out, l0, l1, l2, l3);
        if (s == stop) break;
        const uint8_t* p = frame + s * slot_bytes;
        if ((l0 == 0 && p[0] == 0xFF) || (l1 == 0 && p[1] == 0xFF) || (l2 == 0 && p[2] == 0xFF) ||
            (l3 == 0 && p[3] == 0xFF))
            break;
        lockstep_word(p, out, l0, l1, l2, l3);
        ++s;
        ++out;
    }
    const std::size_t steps = s - from;
    const std::size_t left[4] = {l0, l1, l2, l3};
    for (unsigned k = 0; k < 4; ++k) {
        lanes[k].src += steps * slot_bytes;
        lanes[k].pos += steps;
        lanes[k].left = left[k];
    }
    return s;
}

}  // namespace

std::vector<uint8_t> encode(std::span<const std::span<const uint32_t>> lists, std::size_t tail) {
    for (const auto& l : lists)
        if (l.empty()) return {};
    const std::size_t W = total_words(lists);
    std::vector<uint8_t> out(encoded_bound(W) + tail);
    uint8_t* o = out.data();

    std::size_t lane_len[4];
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned shift = 8 * k;
        std::size_t code = k;
        std::size_t w = k;
        for (const auto& l : lists) {
            for (const uint32_t word : l) {
                const uint8_t b = static_cast<uint8_t>(word >> shift);
                w += slot_bytes;
                if (w - code == full_block_span) {
                    o[code] = 0xFF;
                    code = w;
                    w += slot_bytes;
                }
                if (b != 0) {
                    o[w] = b;
                } else {
                    o[code] = static_cast<uint8_t>((w - code) / slot_bytes);
                    code = w;
                }
            }
        }
        o[code] = static_cast<uint8_t>((w - code) / slot_bytes + 1);
        lane_len[k] = (w - k) / slot_bytes + 1;
    }

    const std::size_t L = *std::max_element(lane_len, lane_len + 4);
    for (unsigned k = 0; k < 4; ++k)
        for (std::size_t s = lane_len[k]; s < L; ++s) o[s * slot_bytes + k] = 0x01;

    // Shrinking keeps the single allocation; the bytes past the frame were
    // never written, so the tail is zero.
    out.resize(L * slot_bytes + tail);
    return out;
}

uint32_t packet_crc(uint32_t channel_word, std::span<const std::span<const uint32_t>> segments) {
    uint32_t crc = crc32c::Extend(0, reinterpret_cast<const uint8_t*>(&channel_word), sizeof channel_word);
    for (const auto& s : segments)
        crc = crc32c::Extend(crc, reinterpret_cast<const uint8_t*>(s.data()), s.size() * sizeof(uint32_t));
    return crc;
}

std::vector<uint8_t> encode_packet(uint8_t channel, std::span<const std::span<const uint32_t>> segments) {
    const uint32_t channel_word = channel;
    const uint32_t crc = packet_crc(channel_word, segments);
    std::vector<std::span<const uint32_t>> lists;
    lists.reserve(segments.size() + 2);
    lists.emplace_back(&channel_word, 1);
    lists.insert(lists.end(), segments.begin(), segments.end());
    lists.emplace_back(&crc, 1);
    auto frame = encode(lists, delimiter.size());
    if (!frame.empty()) std::copy(delimiter.begin(), delimiter.end(), frame.end() - delimiter.size());
    return frame;
}

std::vector<uint8_t> encode_packet(uint8_t channel, const std::vector<std::vector<uint32_t>>& segments) {
    std::vector<std::span<const uint32_t>> spans(segments.begin(), segments.end());
    return encode_packet(channel, spans);
}

std::pair<std::size_t, bool> find_frame_end(const uint8_t* data, std::size_t n) {
    if (n == 0) return {0, false};
    // Look at each zero byte from the second position on: the first one with
    // a non-zero predecessor ends the frame.
    std::size_t from = 1;
    while (from < n) {
        const void* z = std::memchr(data + from, 0, n - from);
        if (z == nullptr) break;
        const std::size_t i = static_cast<std::size_t>(static_cast<const uint8_t*>(z) - data);
        if (data[i - 1] != 0) return {i + 1, true};
        from = i + 1;
    }
    return {n - 1, false};
}

std::span<const uint8_t> trim_zeros(std::span<const uint8_t> frame) {
    std::size_t b = 0;
    std::size_t e = frame.size();
    while (b < e && frame[b] == 0) ++b;
    while (e > b && frame[e - 1] == 0) --e;
    return frame.subspan(b, e - b);
}

std::optional<uint8_t> peek_channel(std::span<const uint8_t> frame) {
    if (frame.empty()) return std::nullopt;
    const std::size_t c = frame[0];
    if (c == 0 || slot_bytes * c > frame.size()) return std::nullopt;
    return c == 1 ? uint8_t{0} : frame[slot_bytes];
}

decoded decode(std::span<const uint8_t> frame, std::span<const std::size_t> sizes) {
    decoded d;
    d.segments.reserve(sizes.size() + 1);
    for (const std::size_t s : sizes) d.segments.emplace_back(s, 0u);
    d.segments.emplace_back();

    const auto malformed = make_error_code(pte_packet_error::malformed_encoding);
    if (frame.size() % slot_bytes != 0 || frame.empty()) {
        d.ec = malformed;
        return d;
    }
    const std::size_t L = frame.size() / slot_bytes;
    std::size_t fixed = 0;
    for (const std::size_t s : sizes) {
        if (s == 0) {
            d.ec = malformed;
            return d;
        }
        fixed = s > std::numeric_limits<std::size_t>::max() - fixed ? std::numeric_limits<std::size_t>::max()
                                                                    : fixed + s;
    }
    if (!sizes.empty() && fixed >= L - 1) {
        d.ec = malformed;
        return d;
    }

    // Each slot after a lane's first stands for at most one byte, so a lane
    // decodes at most L-1 bytes: the channel word, the fixed segments and
    // L-1-fixed words for the rest is room enough (fixed < L-1 here, or 0).
    auto& rest = d.segments.back();
    rest.resize(L - 1 - fixed);
    const std::size_t leading = 1 + fixed;

    lane_state lanes[4];
    for (unsigned k = 0; k < 4; ++k) {
        const uint8_t c = frame[k];
        lanes[k] = {frame.data() + slot_bytes + k, frame.data() + frame.size() + k, std::size_t{c} - 1, c == 0xFF, 0};
    }

    // The channel word and the fixed segments, through a table of their words.
    {
        // Usually a handful of words: no allocation then.
        constexpr std::size_t inline_words = 16;
        uint32_t* inline_table[inline_words];
        std::vector<uint32_t*> table;
        if (leading > inline_words) table.resize(leading);
        uint32_t** words = leading > inline_words ? table.data() : inline_table;
        std::size_t n = 0;
        words[n++] = &d.channel_word;
        for (std::size_t i = 0; i + 1 < d.segments.size(); ++i)
            for (auto& w : d.segments[i]) words[n++] = &w;
        for (unsigned k = 0; k < 4; ++k) decode_leading(lanes[k], k, leading, words);
    }

    // The rest: in lockstep while the lanes stand at the same slot and word,
    // up to the end of a full block still open; then lane by lane.
    const std::size_t slot = static_cast<std::size_t>(lanes[0].src - frame.data()) / slot_bytes;
    bool in_step = std::memchr(frame.data(), 0, frame.size()) == nullptr;
    std::size_t stop = L;
    for (unsigned k = 0; k < 4; ++k) {
        const lane_state& l = lanes[k];
        in_step = in_step && l.pos == leading && l.src == frame.data() + slot * slot_bytes + k;
        if (l.full) stop = std::min(stop, slot + l.left);
    }
    if (in_step && slot < stop) decode_lockstep(frame.data(), slot, stop, lanes, rest.data());

    std::size_t count = std::numeric_limits<std::size_t>::max();
    bool boundary = true;
    for (unsigned k = 0; k < 4; ++k) {
        lane_state& l = lanes[k];
        if (l.pos >= leading) decode_blocks(l, k, rest.data(), leading);
        count = std::min(count, l.pos);
        boundary = boundary && l.left == 0;
    }

    // Padded lanes decode extra zero bytes: the shortest lane gives the word
    // count. Its share for the rest may be negative when a lane fell short
    // of the fixed segments.
    rest.resize(count > leading ? count - leading : 0);
    if (!boundary) d.ec = malformed;
    return d;
}

std::error_code verify(decoded& d) {
    auto& rest = d.segments.back();
    if (d.ec) {
        if (!rest.empty()) rest.pop_back();
        return d.ec;
    }
    if (rest.empty()) {
        d.ec = make_error_code(pte_packet_error::malformed_encoding);
        return d.ec;
    }
    const uint32_t received = rest.back();
    rest.pop_back();
    uint32_t crc = crc32c::Extend(0, reinterpret_cast<const uint8_t*>(&d.channel_word), sizeof d.channel_word);
    for (const auto& s : d.segments)
        crc = crc32c::Extend(crc, reinterpret_cast<const uint8_t*>(s.data()), s.size() * sizeof(uint32_t));
    if (crc != received) d.ec = make_error_code(pte_packet_error::bad_crc);
    return d.ec;
}

}  // namespace multicobs
