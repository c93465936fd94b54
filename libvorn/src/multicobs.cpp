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
// full block (0xFF) stands for nothing. Every decoded byte is written, zeros
// too: the destination may hold the words of an earlier packet.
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

// Copies lane `lane` of `n` slots from `src` (a slot's first byte) into the
// same lane of `n` words at `dst`, leaving the other lanes' bytes as they
// are. The lanes of slots and words line up, so a masked merge of whole
// words does it, 32 bytes at a time where the block is long enough.
inline void copy_lane(uint32_t* dst, const uint8_t* src, std::size_t n, unsigned lane) {
    const uint32_t mask = 0xFFu << (8 * lane);
    std::size_t i = 0;
#if defined(__GNUC__)
    // Two vectors of the width every x86-64 and AArch64 unit has: a 32-byte
    // vector type on a target without 32-byte registers went through the
    // stack, at several times the cost of the merge itself.
    typedef uint32_t words4 __attribute__((vector_size(16)));
    constexpr std::size_t vec = sizeof(words4) / sizeof(uint32_t);
    const words4 m = {mask, mask, mask, mask};
    for (; i + 2 * vec <= n; i += 2 * vec) {
        words4 s0, s1, d0, d1;
        std::memcpy(&s0, src + i * slot_bytes, sizeof s0);
        std::memcpy(&s1, src + (i + vec) * slot_bytes, sizeof s1);
        std::memcpy(&d0, dst + i, sizeof d0);
        std::memcpy(&d1, dst + i + vec, sizeof d1);
        d0 = (d0 & ~m) | (s0 & m);
        d1 = (d1 & ~m) | (s1 & m);
        std::memcpy(dst + i, &d0, sizeof d0);
        std::memcpy(dst + i + vec, &d1, sizeof d1);
    }
#endif
    for (; i < n; ++i) reinterpret_cast<uint8_t*>(dst + i)[lane] = src[i * slot_bytes + lane];
}

// The rest of one lane, block by block into consecutive words from `out`
// (the word of byte `first`). Fast for long blocks.
void decode_blocks(lane_state& l, unsigned lane, uint32_t* out, std::size_t first) {
    uint32_t* dst = out + (l.pos - first);
    const uint8_t* src = l.src - lane;  // first byte of the lane's next slot
    const uint8_t* const end = l.end - lane;
    while (src < end) {
        if (l.left == 0) {
            const uint8_t b = src[lane];
            src += slot_bytes;
            if (!l.full) reinterpret_cast<uint8_t*>(dst++)[lane] = 0;
            l.left = std::size_t{b} - 1;
            l.full = b == 0xFF;
            continue;
        }
        const std::size_t n = std::min(l.left, static_cast<std::size_t>(end - src) / slot_bytes);
        copy_lane(dst, src, n, lane);
        dst += n;
        src += n * slot_bytes;
        l.left -= n;
    }
    l.src = src + lane;
    l.pos = first + static_cast<std::size_t>(dst - out);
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

// Copy and patch while the four lanes stay in step (every slot stands for
// one byte, so slot s holds the bytes of one word): the slots are copied as
// words, then each lane's code bytes are overwritten with the zeros they
// stand for. Only the code bytes cost a step, and the four lanes' code
// chains are followed side by side so that their load latencies overlap.
// A lane that takes 0xFF as a code leaves step where that full block ends
// (its next code stands for no byte): the region ends at the first such
// end of any lane. Needs a frame without zero bytes. Returns the slot the
// region ended at, where the lanes are then positioned, and adds the number
// of rounds of the walk (the code bytes of the lane with the most) to
// `rounds`.
// One lane's code chain inside the copied slots.
struct chain {
    std::size_t next;  // the next code slot
    std::size_t last;  // the last code slot taken (from - 1: none)
    std::size_t lim;   // where the lane leaves step, at most the region's stop
    bool full;         // the last code taken is 0xFF
};

// Takes the lane's next code when it lies before `lim`; false when the
// chain has reached `lim`.
inline bool chain_step(chain& c, const uint8_t* lane_src, uint8_t* lane_dst) {
    const std::size_t p = c.next;
    if (p >= c.lim) return false;
    const uint8_t code = lane_src[p * slot_bytes];
    lane_dst[p * slot_bytes] = 0;
    c.last = p;
    c.full = code == 0xFF;
    c.lim = c.full && p + 255 < c.lim ? p + 255 : c.lim;
    c.next = p + code;
    return true;
}

std::size_t decode_in_step(const uint8_t* frame, std::size_t from, std::size_t stop, lane_state (&lanes)[4],
                           uint32_t* out, std::size_t& rounds) {
    std::memcpy(out, frame + from * slot_bytes, (stop - from) * slot_bytes);
    // Slot s of lane k sits at src[4s + k] and its byte goes to dst[4s + k].
    const uint8_t* const src = frame + from * slot_bytes;
    uint8_t* const dst = reinterpret_cast<uint8_t*>(out);
    chain c0{lanes[0].left, std::size_t{0} - 1, stop - from, lanes[0].full};
    chain c1{lanes[1].left, std::size_t{0} - 1, stop - from, lanes[1].full};
    chain c2{lanes[2].left, std::size_t{0} - 1, stop - from, lanes[2].full};
    chain c3{lanes[3].left, std::size_t{0} - 1, stop - from, lanes[3].full};
    // Bitwise or: every lane takes its step in each round.
    while (chain_step(c0, src, dst) | chain_step(c1, src + 1, dst + 1) | chain_step(c2, src + 2, dst + 2) |
           chain_step(c3, src + 3, dst + 3)) {
        ++rounds;
    }
    chain* const cs[4] = {&c0, &c1, &c2, &c3};
    const std::size_t end = std::min(std::min(c0.lim, c1.lim), std::min(c2.lim, c3.lim));
    for (unsigned k = 0; k < 4; ++k) {
        lane_state& l = lanes[k];
        chain& c = *cs[k];
        if (c.last + 1 > end) {
            // The lane ran past where another left step: find its state at
            // `end` again (rare: only frames with full blocks get here).
            c.next = l.left;
            c.full = l.full;
            while (c.next < end) {
                const uint8_t code = src[c.next * slot_bytes + k];
                c.full = code == 0xFF;
                c.next += code;
            }
        }
        l.src += end * slot_bytes;
        l.pos += end;
        l.left = c.next - end;
        l.full = c.full;
    }
    return from + end;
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
    decode(frame, sizes, d);
    return d;
}

namespace {

// Decodes a trimmed frame: the channel word, the fixed segments (`fixed`,
// one vector per entry of `sizes`, already of those sizes) and the rest of
// the words into `rest` from index `base` on. `rest` only grows here, to
// hold every word the frame can carry; words before `base` are kept. Sets
// `rest_words` to the number of words decoded for the rest (the CRC word
// included). Returns `malformed_encoding` for the failures `decode` names,
// with `rest_words` 0 for those found before decoding.
std::error_code decode_core(std::span<const uint8_t> frame, std::span<const std::size_t> sizes,
                            uint32_t& channel_word, std::vector<std::vector<uint32_t>>& fixed,
                            std::vector<uint32_t>& rest, std::size_t base, std::size_t& rest_words) {
    rest_words = 0;
    const auto malformed = make_error_code(pte_packet_error::malformed_encoding);
    if (frame.size() % slot_bytes != 0 || frame.empty()) return malformed;
    const std::size_t L = frame.size() / slot_bytes;
    std::size_t total_fixed = 0;
    for (const std::size_t s : sizes) {
        if (s == 0) return malformed;
        total_fixed = s > std::numeric_limits<std::size_t>::max() - total_fixed ? std::numeric_limits<std::size_t>::max()
                                                                                : total_fixed + s;
    }
    if (!sizes.empty() && total_fixed >= L - 1) return malformed;

    // Each slot after a lane's first stands for at most one byte, so a lane
    // decodes at most L-1 bytes: the channel word, the fixed segments and
    // L-1-fixed words for the rest is room enough (fixed < L-1 here, or 0).
    // Growing is the only case that allocates and fills; storage handed back
    // by a consumer is large enough already.
    if (rest.size() < base + (L - 1 - total_fixed)) rest.resize(base + (L - 1 - total_fixed));
    uint32_t* const rest_out = rest.data() + base;
    const std::size_t leading = 1 + total_fixed;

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
        words[n++] = &channel_word;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            for (auto& w : fixed[i]) words[n++] = &w;
        for (unsigned k = 0; k < 4; ++k) decode_leading(lanes[k], k, leading, words);
    }

    // The rest: in step while the lanes stand at the same slot and word, up
    // to the end of a full block still open; then lane by lane.
    const std::size_t slot = static_cast<std::size_t>(lanes[0].src - frame.data()) / slot_bytes;
    bool in_step = std::memchr(frame.data(), 0, frame.size()) == nullptr;
    std::size_t stop = L;
    for (unsigned k = 0; k < 4; ++k) {
        const lane_state& l = lanes[k];
        in_step = in_step && l.pos == leading && l.src == frame.data() + slot * slot_bytes + k;
        if (l.full) stop = std::min(stop, slot + l.left);
    }
    if (in_step) {
        // Lockstep pays a fixed price per slot, copy and patch a step per
        // code byte: zero-heavy data has a code in most slots of every lane,
        // random data one in a hundred. Copy and patch goes chunk by chunk
        // and hands over to lockstep where a chunk turns out dense; lockstep
        // hands back where it stops, before a lane takes 0xFF as a code.
        // The first choice goes by a sample: 0x01 is the code byte of a zero
        // byte before a zero byte, and rare otherwise.
        constexpr std::size_t chunk = 128;
        constexpr std::size_t sample = 32;
        bool dense = false;
        if (frame.size() - slot * slot_bytes >= sample) {
            const uint8_t* const first = frame.data() + slot * slot_bytes;
            unsigned ones = 0;
            for (std::size_t i = 0; i < sample; ++i) ones += first[i] == 0x01;
            dense = ones * 4 > sample;
        }
        std::size_t s = slot;
        while (s < stop) {
            uint32_t* const out = rest_out + (s - slot);
            std::size_t reached;
            if (dense) {
                reached = decode_lockstep(frame.data(), s, stop, lanes, out);
                dense = false;
            } else {
                const std::size_t e = std::min(stop, s + chunk);
                std::size_t rounds = 0;
                reached = decode_in_step(frame.data(), s, e, lanes, out, rounds);
                if (reached < e) break;  // a lane left step
                dense = rounds * 2 > reached - s;
            }
            s = reached;
            for (const lane_state& l : lanes)
                if (l.full) stop = std::min(stop, s + l.left);
        }
    }

    std::size_t count = std::numeric_limits<std::size_t>::max();
    bool boundary = true;
    for (unsigned k = 0; k < 4; ++k) {
        lane_state& l = lanes[k];
        if (l.pos >= leading) decode_blocks(l, k, rest_out, leading);
        count = std::min(count, l.pos);
        boundary = boundary && l.left == 0;
    }

    // Padded lanes decode extra zero bytes: the shortest lane gives the word
    // count. Its share for the rest may be negative when a lane fell short
    // of the fixed segments.
    rest_words = count > leading ? count - leading : 0;
    return boundary ? std::error_code{} : malformed;
}

}  // namespace

void decode(std::span<const uint8_t> frame, std::span<const std::size_t> sizes, decoded& d) {
    // The rest vector keeps its storage and its words: every word the
    // packet ends up with is overwritten in all four lanes, so neither an
    // allocation nor a zero-fill is needed when it is large enough already.
    std::vector<uint32_t> reused;
    if (!d.segments.empty()) reused = std::move(d.segments.back());
    d.ec = {};
    d.channel_word = 0;
    d.segments.clear();
    d.segments.reserve(sizes.size() + 1);
    for (const std::size_t s : sizes) d.segments.emplace_back(s, 0u);
    auto& rest = d.segments.emplace_back(std::move(reused));
    std::size_t words = 0;
    d.ec = decode_core(frame, sizes, d.channel_word, d.segments, rest, 0, words);
    rest.resize(words);
}

std::error_code decode_append(std::span<const uint8_t> frame, std::vector<uint32_t>& words, std::size_t& used) {
    uint32_t channel_word = 0;
    std::vector<std::vector<uint32_t>> none;
    std::size_t n = 0;
    if (words.size() < used) words.resize(used);
    const std::error_code ec = decode_core(frame, {}, channel_word, none, words, used, n);
    if (ec) return ec;
    if (n == 0) return make_error_code(pte_packet_error::malformed_encoding);
    const uint32_t* const payload = words.data() + used;
    uint32_t crc = crc32c::Extend(0, reinterpret_cast<const uint8_t*>(&channel_word), sizeof channel_word);
    crc = crc32c::Extend(crc, reinterpret_cast<const uint8_t*>(payload), (n - 1) * sizeof(uint32_t));
    if (crc != payload[n - 1]) return make_error_code(pte_packet_error::bad_crc);
    used += n - 1;
    return {};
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
