#pragma once
// The simulated board's own wire codec: packets of 32-bit words, framed with
// multiCOBS (COBS on each of the four byte lanes of the words, lanes padded
// with 0x01 and interleaved), protected by a CRC-32C word.
//
// This is written independently of libvorn's codec on purpose: tests that pass
// frames between the two show that host and board agree on the wire format,
// which a shared implementation could not show.
//
// Packet as words: [channel word][payload ...][CRC-32C over the little-endian
// bytes of all preceding words]. The frame is followed by four zero bytes on
// the wire; any number of zero bytes may separate frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace simboard {

/// Standard CRC-32C (Castagnoli), table-driven (or the processor's CRC-32C
/// instruction where there is one). `crc` is a finished CRC of the
/// bytes before `data` (0 to start): chaining over any split of a buffer
/// equals the CRC of the whole ("123456789" -> 0xE3069283).
uint32_t crc32c(const void* data, std::size_t size, uint32_t crc = 0);
/// CRC-32C over the little-endian bytes of `words`, chained from `crc`.
uint32_t crc32c_words(std::span<const uint32_t> words, uint32_t crc = 0);

/// multiCOBS encoding of a word sequence, without the delimiter. The result
/// holds no zero byte and its length is a multiple of 4. Within a lane a
/// block of 254 data bytes is written with code 0xFF and stands for no zero;
/// the lane's last block carries no implied zero, so a lane of exactly 254
/// non-zero bytes ends right after them (no extra 01 code).
std::vector<uint8_t> multicobs_encode(std::span<const uint32_t> words);

/// Why a frame was refused.
enum class FrameError {
    none,
    too_short,  ///< 8 bytes or less after trimming zeros
    malformed,  ///< length not a multiple of 4, a lane not ending on a block boundary, a zero byte, no CRC word
    bad_crc,    ///< decoded, but the CRC word does not match
};
const char* to_string(FrameError e);

/// Decodes a multiCOBS frame (no delimiter) into words: each lane is decoded
/// on its own, the word count is that of the shortest decoded lane (padding
/// decodes to extra zeros, which are dropped). Returns false when the frame
/// is malformed (length not a multiple of 4, a zero byte, a lane ending
/// inside a block); `words` is then unspecified.
bool multicobs_decode(std::span<const uint8_t> frame, std::vector<uint32_t>& words);

/// A packet as it travels: channel word (channel in bits 0-7) and payload.
struct Packet {
    uint32_t channel_word = 0;
    std::vector<uint32_t> payload;

    uint8_t channel() const { return static_cast<uint8_t>(channel_word & 0xFF); }
};

/// The four delimiter bytes that end a frame on the wire.
inline constexpr std::size_t delimiter_size = 4;

/// Bytes on the wire for one packet: the frame of
/// [channel word, payload..., CRC] followed by four zero bytes (unless
/// `delimiter` is false). `channel_word` lets a test set bits 8-31.
std::vector<uint8_t> encode_packet(uint32_t channel_word, std::span<const uint32_t> payload, bool delimiter = true);
/// Same, channel number only.
inline std::vector<uint8_t> encode_packet(uint8_t channel, std::span<const uint32_t> payload, bool delimiter = true)
{
    return encode_packet(static_cast<uint32_t>(channel), payload, delimiter);
}
inline std::vector<uint8_t> encode_packet(uint8_t channel, std::initializer_list<uint32_t> payload,
                                          bool delimiter = true)
{
    return encode_packet(static_cast<uint32_t>(channel), std::span<const uint32_t>(payload.begin(), payload.size()),
                         delimiter);
}

/// Result of decoding one frame.
struct DecodeResult {
    FrameError error = FrameError::none;
    Packet packet;  ///< valid only when error is none
};

/// Decodes one frame. Leading and trailing zero bytes are trimmed first, so a
/// frame with its delimiter attached is accepted too.
DecodeResult decode_packet(std::span<const uint8_t> frame);

/// Cuts a byte stream into frames at zero bytes, across any chunking. Runs of
/// zero bytes between frames are skipped.
class FrameSplitter {
public:
    /// Calls `frame` for every frame completed by `bytes` (the span is valid
    /// only during the call). Bytes of an unfinished frame are kept.
    void push(std::span<const uint8_t> bytes, const std::function<void(std::span<const uint8_t>)>& frame);
    /// Drops the bytes of an unfinished frame.
    void reset() { partial.clear(); }
    std::size_t pending() const { return partial.size(); }

private:
    std::vector<uint8_t> partial;
};

/// All frames found in `bytes` (a convenience for tests), decoded.
std::vector<DecodeResult> decode_stream(std::span<const uint8_t> bytes);

/// "03 01 ..." form of bytes, for test messages.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace simboard
