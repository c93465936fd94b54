#pragma once
// multiCOBS framing: the words of a packet are split into four byte lanes
// (byte k of every word, little-endian byte order), each lane is COBS-encoded
// on its own, the shorter lanes are padded with 0x01 and the lanes are
// interleaved slot by slot. A frame therefore contains no zero byte; on the
// wire it is followed by the four zero bytes of `delimiter`.
//
// Packet content: channel word, payload words (segment after segment), then
// the CRC-32C of the little-endian bytes of all preceding words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace multicobs {

/// Ends every frame on the wire.
inline constexpr std::array<uint8_t, 4> delimiter{0, 0, 0, 0};

/// Upper bound of the encoded size of `words` words (delimiter excluded).
constexpr std::size_t encoded_bound(std::size_t words) {
    return 4 * words + (4 * words) / 254 + 4;
}

/// Encodes the concatenation of `lists`. Returns an empty vector when any
/// list is empty. `tail` zero-initialised bytes are kept after the frame (room
/// for the delimiter without a second allocation); the result is allocated
/// once.
std::vector<uint8_t> encode(std::span<const std::span<const uint32_t>> lists, std::size_t tail = 0);

/// Channel word, payload segments and CRC word encoded, followed by the
/// delimiter: exactly the bytes a packet occupies on the wire. Empty when a
/// segment is empty.
std::vector<uint8_t> encode_packet(uint8_t channel, std::span<const std::span<const uint32_t>> segments);
std::vector<uint8_t> encode_packet(uint8_t channel, const std::vector<std::vector<uint32_t>>& segments);

/// CRC-32C of the channel word followed by the segments, chained from 0.
uint32_t packet_crc(uint32_t channel_word, std::span<const std::span<const uint32_t>> segments);

/// The frame-end test over received bytes [data, data+n): the first
/// non-zero byte followed by a zero byte ends a frame just past that zero.
/// Returns (offset of that end, true), or (n-1, false) so that a search
/// resumed there still sees a pair split between two reads; (0, false) for
/// n == 0.
std::pair<std::size_t, bool> find_frame_end(const uint8_t* data, std::size_t n);

/// The match condition of a transport read: `find_frame_end` on a
/// contiguous range given by iterators (asio's buffers_iterator over a single
/// buffer, or a pointer).
template <typename Iterator>
std::pair<Iterator, bool> frame_end(Iterator begin, Iterator end) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (n == 0) return {begin, false};
    const auto r = find_frame_end(reinterpret_cast<const uint8_t*>(&*begin), n);
    return {begin + static_cast<std::ptrdiff_t>(r.first), r.second};
}

/// `frame` without its leading and trailing zero bytes.
std::span<const uint8_t> trim_zeros(std::span<const uint8_t> frame);

/// The channel of a trimmed frame read before decoding (lane 0's first
/// byte), or nothing when lane 0's first block runs past the frame.
std::optional<uint8_t> peek_channel(std::span<const uint8_t> frame);

/// Result of decoding one frame.
struct decoded {
    /// `pte_packet_error::success`, `malformed_encoding` or `bad_crc`.
    std::error_code ec;
    uint32_t channel_word = 0;
    /// One vector per fixed segment size, then the rest of the payload.
    /// After `decode` the rest still ends with the CRC word; `verify` removes
    /// it. On failure the vectors hold what was decoded.
    std::vector<std::vector<uint32_t>> segments;
};

/// Decodes a trimmed frame straight into the segment vectors: one of each
/// size in `sizes`, then one with the remaining words. Fails with
/// `malformed_encoding` when the length is not a multiple of 4, a size is 0,
/// the frame is too short for the fixed sizes, or a lane does not end on a
/// block boundary.
decoded decode(std::span<const uint8_t> frame, std::span<const std::size_t> sizes);

/// The same into `d`, reusing the storage of its last vector (the rest of
/// an earlier packet, e.g. handed back by its consumer): when that vector is
/// large enough the words are decoded in place, without allocating or
/// zero-filling. The other vectors of `d` are replaced.
void decode(std::span<const uint8_t> frame, std::span<const std::size_t> sizes, decoded& d);

/// Decodes a trimmed frame of a channel without segment sizes and checks
/// its CRC: on success the payload words stand at `words[used..]` and `used`
/// grows by their number. `words` is grown when too small to take the frame
/// after `used` words (its size may end up larger than `used`: the caller
/// trims it once); words before `used` are kept. On failure `used` is
/// unchanged and the code is `malformed_encoding` or `bad_crc` as for
/// `decode` and `verify`.
std::error_code decode_append(std::span<const uint8_t> frame, std::vector<uint32_t>& words, std::size_t& used);

/// Completes a decode: removes the CRC word from the last vector and checks
/// it (`bad_crc` on mismatch; `malformed_encoding` when no word is left for
/// it). After a failed decode only removes the word that stands in the CRC's
/// place. Returns the final code, also stored in `d.ec`.
std::error_code verify(decoded& d);

}  // namespace multicobs
