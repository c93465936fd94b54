/*
 * Collects the parts of a .bit image and joins them on request. Fields are encoded as they are
 * added, in call order, while the bitstream and its length are kept apart until bytes() writes
 * them last. A declared length replaces only the length word, never the data, so the two can be
 * made to disagree. Building changes nothing in the builder, so it can be altered and built again.
 */
#include "bitfile_builder.h"

#include <algorithm>

namespace simboard {

const std::vector<uint8_t> BITFILE_PREAMBLE = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                               0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

BitfileBuilder& BitfileBuilder::field(char key, std::string_view text)
{
    std::vector<uint8_t> data(text.begin(), text.end());
    // The zero is part of the field's length: "abc" is declared as 4 bytes.
    data.push_back(0);
    return raw_field(key, std::move(data));
}

BitfileBuilder& BitfileBuilder::raw_field(char key, std::vector<uint8_t> data, std::optional<uint16_t> length)
{
    // The cast keeps the low 16 bits: 65537 bytes without a given length are declared as 1.
    const uint16_t n = length ? *length : static_cast<uint16_t>(data.size());
    fields.push_back(static_cast<uint8_t>(key));
    fields.push_back(static_cast<uint8_t>(n >> 8));
    fields.push_back(static_cast<uint8_t>(n));
    fields.insert(fields.end(), data.begin(), data.end());
    return *this;
}

BitfileBuilder& BitfileBuilder::body(std::vector<uint8_t> bytes, std::optional<uint32_t> length)
{
    payload = std::move(bytes);
    declared = length;
    return *this;
}

BitfileBuilder& BitfileBuilder::without_e()
{
    // A payload set earlier or later stays stored, but bytes() returns before reaching it.
    with_e = false;
    return *this;
}

BitfileBuilder& BitfileBuilder::preamble(std::vector<uint8_t> bytes)
{
    pre = std::move(bytes);
    return *this;
}

std::vector<uint8_t> BitfileBuilder::bytes() const
{
    std::vector<uint8_t> out = pre;
    out.insert(out.end(), fields.begin(), fields.end());
    if (!with_e)
        return out;
    const uint32_t n = declared ? *declared : static_cast<uint32_t>(payload.size());
    out.push_back('e');
    // High byte first: a length of 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::size_t BitfileBuilder::header_size() const
{
    // The 5 is the letter 'e' and its four length bytes.
    return pre.size() + fields.size() + (with_e ? 5 : 0);
}

BitfileBuilder standard_bitfile(std::vector<uint8_t> body)
{
    BitfileBuilder b;
    b.design("top;UserID=0XFFFFFFFF;Version=2020.2")
        .part("7a35tcsg324")
        .date("2023/05/04")
        .time("10:00:00")
        .body(std::move(body));
    return b;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, std::size_t n)
{
    // The minimum keeps resize() from padding with zeros when `n` exceeds the size.
    bytes.resize(std::min(n, bytes.size()));
    return bytes;
}

}  // namespace simboard
