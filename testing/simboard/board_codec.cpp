#include "board_codec.h"

#include <algorithm>
#include <cstdio>

namespace simboard {

uint32_t crc32c(const void* data, std::size_t size, uint32_t crc)
{
    // Reflected Castagnoli polynomial; one bit at a time, no table, so that
    // nothing is shared with the host's table-driven code.
    constexpr uint32_t poly = 0x82F63B78u;
    auto p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (poly & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t crc32c_words(std::span<const uint32_t> words, uint32_t crc)
{
    for (uint32_t w : words) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                                  static_cast<uint8_t>(w >> 24)};
        crc = crc32c(bytes, 4, crc);
    }
    return crc;
}

std::vector<uint8_t> multicobs_encode(std::span<const uint32_t> words)
{
    const std::size_t n = words.size();
    std::vector<uint8_t> lanes[4];
    for (unsigned k = 0; k < 4; ++k) {
        auto& out = lanes[k];
        out.reserve(n + n / 254 + 2);
        std::size_t code_pos = 0;
        out.push_back(0);
        unsigned run = 0;
        for (uint32_t w : words) {
            const auto b = static_cast<uint8_t>(w >> (8 * k));
            // A full block is closed before the next byte is looked at, so a
            // zero right after 254 data bytes gets a block of its own.
            if (run == 254) {
                out[code_pos] = 0xFF;
                code_pos = out.size();
                out.push_back(0);
                run = 0;
            }
            if (b != 0) {
                out.push_back(b);
                ++run;
            } else {
                out[code_pos] = static_cast<uint8_t>(run + 1);
                code_pos = out.size();
                out.push_back(0);
                run = 0;
            }
        }
        out[code_pos] = static_cast<uint8_t>(run + 1);
    }
    std::size_t slots = 0;
    for (auto& l : lanes)
        slots = std::max(slots, l.size());
    std::vector<uint8_t> frame(4 * slots, 0x01);
    for (unsigned k = 0; k < 4; ++k)
        for (std::size_t s = 0; s < lanes[k].size(); ++s)
            frame[4 * s + k] = lanes[k][s];
    return frame;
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
    std::vector<uint32_t> words;
    words.reserve(payload.size() + 2);
    words.push_back(channel_word);
    words.insert(words.end(), payload.begin(), payload.end());
    words.push_back(crc32c_words(words));
    auto bytes = multicobs_encode(words);
    if (delimiter)
        bytes.insert(bytes.end(), delimiter_size, 0);
    return bytes;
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
