/*
 * Turns the complete contents of a time-tag file, already in memory, into header data and a list
 * of measurements that tests can compare with what the board sent. The binary parser checks the
 * size before decoding words at fixed offsets, while the text parser goes line by line and keeps
 * what it can, reporting bad input through a flag. Two helpers then word the first mismatch for
 * failure messages.
 */
#pragma once
// Readers of time-tag files for the tests, written from the file layouts
// alone (they share no code with the writer).

#include "modules/ttmmodule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ttmfiles {

using Meas = TTMModule::measurement;

inline constexpr uint64_t MAGIC = 0x69B58C9FF09A8CE2ull;
// Content of the lost-count word in a file whose count is not valid.
inline constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Header word indexes.
enum Word : std::size_t {
    // The order is the order in the file: word i starts at byte 8 * i, and the ten words make up
    // the 80 header bytes.
    W_MAGIC, W_VERSION, W_TIME_MS, W_INDEX, W_LSB_NUM, W_FACTOR, W_LSB_SHIFT, W_CHANNELS, W_LOST_VALID, W_LOST
};

// Least significant byte first, whatever the host's order. The caller must ensure that eight bytes
// exist at the offset. The cast to uint8_t stops a negative char from filling the upper bits with
// ones.
inline uint64_t le64(std::string_view bytes, std::size_t offset) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return v;
}

inline std::string le64Bytes(uint64_t v) {
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

struct BinaryFile {
    std::array<uint64_t, 10> header{};
    std::vector<Meas> records;
};

/// A binary file: 80-byte header, then 9-byte records. nullopt (with a test
/// failure) when the size does not fit that layout.
inline std::optional<BinaryFile> parseBinary(const std::string& bytes) {
    // The first test also guards the second, whose unsigned subtraction would wrap below 80 bytes.
    // A bare header is valid and gives no records; 89 bytes give one.
    if (bytes.size() < 80 || (bytes.size() - 80) % 9 != 0) {
        ADD_FAILURE() << "binary time-tag file of " << bytes.size() << " bytes";
        return std::nullopt;
    }
    BinaryFile f;
    for (std::size_t i = 0; i < 10; ++i) f.header[i] = le64(bytes, 8 * i);
    for (std::size_t p = 80; p < bytes.size(); p += 9) {
        // Bit 7 is the edge and the rest the channel: 0x81 is channel 1 rising, 0x01 channel 1
        // falling.
        const auto b0 = static_cast<uint8_t>(bytes[p]);
        f.records.emplace_back(static_cast<uint8_t>(b0 & 0x7F),
                               static_cast<uint8_t>((b0 & 0x80) ? QelChannel::RISING : QelChannel::FALLING),
                               le64(bytes, p + 1));
    }
    return f;
}

// Parsing continues after most errors, so check well_formed before relying on the lists.
struct TextFile {
    std::vector<std::string> header_lines;
    std::vector<Meas> records;
    bool well_formed = true;
};

/// A text file: lines starting with '#' first, then "channel,R|F,timestamp"
/// lines, every line ended by a line feed.
inline TextFile parseText(const std::string& text) {
    TextFile f;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            f.well_formed = false;
            break;
        }
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line[0] == '#') {
            if (!f.records.empty()) f.well_formed = false;
            f.header_lines.emplace_back(line);
            continue;
        }
        unsigned channel = 0;
        uint64_t ts = 0;
        const char* p = line.data();
        const char* const e = line.data() + line.size();
        auto r = std::from_chars(p, e, channel);
        // The length is tested before the three characters are read. In "129,F,256" the pointer
        // stops at the first comma, and the timestamp begins three further on.
        if (r.ec != std::errc() || r.ptr + 3 > e || r.ptr[0] != ',' || r.ptr[2] != ',' ||
            (r.ptr[1] != 'R' && r.ptr[1] != 'F') || channel > 255) {
            f.well_formed = false;
            continue;
        }
        const char edge = r.ptr[1];
        auto r2 = std::from_chars(r.ptr + 3, e, ts);
        // Rejects an empty timestamp, one beyond 64 bits and trailing characters.
        if (r2.ec != std::errc() || r2.ptr != e) {
            f.well_formed = false;
            continue;
        }
        f.records.emplace_back(static_cast<uint8_t>(channel),
                               static_cast<uint8_t>(edge == 'R' ? QelChannel::RISING : QelChannel::FALLING), ts);
    }
    return f;
}

inline std::string describe(const Meas& m) {
    std::ostringstream s;
    s << "(" << unsigned(m.channel) << ", " << unsigned(m.edge) << ", " << m.timestamp << ")";
    return s.str();
}

// First difference between two record lists, for failure messages.
inline std::string firstDifference(const std::vector<Meas>& got, const std::vector<Meas>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i])) return "at " + std::to_string(i) + ": got " + describe(got[i]) + " want " + describe(want[i]);
    // Reached when the common part is equal, so the message is useful only for lists already known
    // to differ.
    return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
}

}  // namespace ttmfiles
