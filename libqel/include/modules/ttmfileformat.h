#pragma once
// The layout of time-tag files, in one place for the writer
// (modules/ttmfilewriter.h) and the reader (modules/ttmfilereader.h): files
// outlive the program that wrote them, so every byte here is fixed, and a
// change on one side only would make the other misread them.
//
// Binary file: an 80-byte header of ten unsigned 64-bit little-endian words
//   0 magic 0x69B58C9FF09A8CE2      5 conversion factor (0: hardware units)
//   1 format version 10             6 LSB shift (the converter's fine bits)
//   2 acquisition time, ms since    7 channel count
//     the epoch                     8 1 when word 9 holds the lost count
//   3 file index (from 0)           9 events the hardware lost, or all ones
//   4 LSB numerator: the converter period in fs
// then 9 bytes per record: channel in bits 0-6 and bit 7 set for a rising
// edge (clear: falling), then the timestamp as an unsigned 64-bit
// little-endian integer. One timestamp unit is lsb_numerator / 2^lsb_shift
// fs, times 2^64 / conversion_factor when that is not 0.
//
// Text file: four header lines
//   # Acquistion time: 2024-03-05 14:07:09 CET     (local time, "%F %T %Z")
//   # File index: 0
//   # LSB: (4000000 / 2^12) fs ~= 976.562 fs       (with a conversion factor:
//   # LSB: (4000000 / 2^12) * (2^64 / <factor>) fs ~= <value> fs)
//   # Total number of channels: 4
// then one line "channel,R|F,timestamp" per record (decimal, ended by a line
// feed). Text files carry no lost count.
//
// A record belongs to its file only when its channel is below the header's
// channel count (see channelLimit) and its edge is rising or falling. The
// binary record's one edge bit can only say rising or falling; the text
// record's letter can say anything else, and that is damage.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ttm_file {

/// The two formats; the values are those of the Python enumeration and of
/// scripts that pass plain integers.
enum file_format : int32_t { BINARY = 0, CSV = 1 };

namespace binary {

inline constexpr uint64_t MAGIC = 0x69B58C9FF09A8CE2ull;
inline constexpr uint64_t FORMAT_VERSION = 10;

/// The header's words, in file order.
enum header_word : std::size_t {
    MAGIC_WORD,
    VERSION_WORD,
    TIME_WORD,
    FILE_INDEX_WORD,
    LSB_NUMERATOR_WORD,
    CONVERSION_FACTOR_WORD,
    LSB_SHIFT_WORD,
    CHANNEL_COUNT_WORD,
    LOST_VALID_WORD,
    LOST_COUNT_WORD,
    HEADER_WORDS
};
inline constexpr std::size_t WORD_SIZE = 8;
/// Bytes of the header; the first record starts there.
inline constexpr std::size_t HEADER_SIZE = HEADER_WORDS * WORD_SIZE;
/// Word 9 when word 8 is 0: no count.
inline constexpr uint64_t LOST_UNKNOWN = ~uint64_t{0};

/// Bytes of one record.
inline constexpr std::size_t RECORD_SIZE = 9;
inline constexpr uint8_t CHANNEL_MASK = 0x7F;
inline constexpr uint8_t RISING_BIT = 0x80;
/// Channels a record can tell apart (7 bits).
inline constexpr uint32_t MAX_CHANNELS = 128;

}  // namespace binary

namespace text {

/// The header's lines, as far as they are fixed; each ends with a line feed.
inline constexpr std::string_view TIME_LINE = "# Acquistion time: ";
/// strftime's format of the local time that follows TIME_LINE.
inline constexpr const char* TIME_FORMAT = "%F %T %Z";
inline constexpr std::string_view INDEX_LINE = "# File index: ";
/// "# LSB: (" numerator " / 2^" shift ")" [" * (2^64 / " factor ")"] " fs ~= " value " fs",
/// value printed as printf's %g.
inline constexpr std::string_view LSB_LINE = "# LSB: (";
inline constexpr std::string_view LSB_SHIFT = " / 2^";
inline constexpr std::string_view LSB_CLOSE = ")";
inline constexpr std::string_view LSB_FACTOR = " * (2^64 / ";
inline constexpr std::string_view LSB_VALUE = " fs ~= ";
inline constexpr std::string_view LSB_UNIT = " fs";
inline constexpr std::string_view CHANNELS_LINE = "# Total number of channels: ";
/// Lines of the header.
inline constexpr unsigned HEADER_LINES = 4;

inline constexpr char RISING = 'R';
inline constexpr char FALLING = 'F';
/// Channels a record can name: a record's channel is one byte.
inline constexpr uint32_t MAX_CHANNELS = 256;
/// Longest record line: "255,R,18446744073709551615\n".
inline constexpr std::size_t MAX_RECORD_LINE = 3 + 1 + 1 + 1 + 20 + 1;

}  // namespace text

/// One more than the highest channel a record of `format` may carry in a
/// file whose header gives `channel_count`: the count, but no more than the
/// record can hold. A count of 0 is what a writer without a converter
/// writes (its unit is unknown too): it bounds nothing beyond the record.
constexpr uint32_t channelLimit(file_format format, uint64_t channel_count) noexcept {
    const uint32_t most = format == BINARY ? binary::MAX_CHANNELS : text::MAX_CHANNELS;
    return channel_count == 0 || channel_count >= most ? most : static_cast<uint32_t>(channel_count);
}

}  // namespace ttm_file
