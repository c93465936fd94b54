#pragma once
// Builds Xilinx .bit files for tests and fuzz seeds, including broken ones.
//
// A .bit file: the 13-byte preamble, fields (a key letter, a 2-byte
// big-endian length, the data ending in a zero byte) in any order and
// repeated, then 'e' with a 4-byte big-endian bitstream length, then the
// bitstream.
//
//   auto bytes = simboard::BitfileBuilder()
//                    .design("top;UserID=0XFFFFFFFF;Version=2020.2")
//                    .part("7a35tcsg324")
//                    .date("2023/05/04").time("10:00:00")
//                    .body(std::vector<uint8_t>(300, 0xA5))
//                    .bytes();

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace simboard {

/// The .bit preamble.
extern const std::vector<uint8_t> BITFILE_PREAMBLE;

class BitfileBuilder {
public:
    /// Field 'a', 'b', 'c', 'd' with `text` and its terminating zero.
    BitfileBuilder& design(std::string_view text) { return field('a', text); }
    BitfileBuilder& part(std::string_view text) { return field('b', text); }
    BitfileBuilder& date(std::string_view text) { return field('c', text); }
    BitfileBuilder& time(std::string_view text) { return field('d', text); }
    /// Any key with `text` and its terminating zero.
    BitfileBuilder& field(char key, std::string_view text);
    /// Any key with `data` as it is (no zero added: a bad terminator or a
    /// zero-length field); `declared` replaces the length word.
    BitfileBuilder& raw_field(char key, std::vector<uint8_t> data, std::optional<uint16_t> declared = {});
    /// The bitstream; `declared` replaces the length in field 'e' (default:
    /// the body's size).
    BitfileBuilder& body(std::vector<uint8_t> bytes, std::optional<uint32_t> declared = {});
    /// Leaves field 'e' and the body out.
    BitfileBuilder& without_e();
    /// Replaces the preamble.
    BitfileBuilder& preamble(std::vector<uint8_t> bytes);

    /// The whole file.
    std::vector<uint8_t> bytes() const;
    /// Bytes before the bitstream (preamble, fields, 'e' and its length).
    std::size_t header_size() const;

private:
    std::vector<uint8_t> pre = BITFILE_PREAMBLE;
    std::vector<uint8_t> fields;
    std::vector<uint8_t> payload;
    std::optional<uint32_t> declared;
    bool with_e = true;
};

/// A valid file: design "top;UserID=0XFFFFFFFF;Version=2020.2", part
/// "7a35tcsg324", 2023/05/04 10:00:00, then `body`.
BitfileBuilder standard_bitfile(std::vector<uint8_t> body);

/// The first `n` bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, std::size_t n);

}  // namespace simboard
