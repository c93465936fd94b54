#pragma once
// The byte layout of a measurement's saved state (Measurement::saveState),
// so that the result of a part measured in another process can travel back
// and be merged.
//
//   "QELMSTAT"             8 bytes, tells a state from other bytes
//   version                u16, the layout below (STATE_VERSION)
//   kind                   u8, which measurement (Kind)
//   payload length         u64
//   payload                the measurement's parameters, then its result
//   CRC-32 (IEEE 802.3)    u32 over everything before it
//
// Every number is little-endian whatever the machine; a double is its
// IEEE 754 bits. The checksum comes first when reading, so a flipped bit
// anywhere is refused before a single field is trusted; lengths are bounded
// by what is left, so a damaged length never allocates beyond the input.

#include "measurements/events.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qel_measurements::state {

enum class Kind : uint8_t { COUNT_RATE = 1, COUNTER = 2, START_STOP = 3, CORRELATION = 4, COINCIDENCES = 5 };

constexpr uint16_t STATE_VERSION = 1;
constexpr std::string_view MAGIC{"QELMSTAT", 8};
constexpr std::size_t HEADER = 8 + 2 + 1 + 8;

inline const char* kindName(Kind k) {
    switch (k) {
        case Kind::COUNT_RATE: return "CountRate";
        case Kind::COUNTER: return "Counter";
        case Kind::START_STOP: return "StartStop";
        case Kind::CORRELATION: return "Correlation";
        case Kind::COINCIDENCES: return "Coincidences";
    }
    return "an unknown measurement";
}

inline uint32_t crc32(const unsigned char* p, std::size_t n) noexcept {
    static constexpr auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class Writer {
public:
    explicit Writer(Kind kind) {
        out.append(MAGIC);
        u16(STATE_VERSION);
        u8(static_cast<uint8_t>(kind));
        u64(0);  // payload length, filled in by finish()
    }
    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { le(v); }
    void u32(uint32_t v) { le(v); }
    void u64(uint64_t v) { le(v); }
    void i64(int64_t v) { le(static_cast<uint64_t>(v)); }
    void f64(double v) { le(std::bit_cast<uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    template <class T>
    void vec(const std::vector<T>& v) {
        u64(v.size());
        for (const T& x : v) {
            if constexpr (std::is_signed_v<T>)
                i64(x);
            else
                le(static_cast<uint64_t>(x));
        }
    }
    std::string finish() && {
        const uint64_t len = out.size() - HEADER;
        for (int i = 0; i < 8; ++i) out[HEADER - 8 + i] = static_cast<char>((len >> (8 * i)) & 0xFFu);
        u32(crc32(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
        return std::move(out);
    }

private:
    template <class T>
    void le(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
    }
    std::string out;
};

/// Every fault is std::invalid_argument naming the measurement and what is
/// wrong.
class Reader {
public:
    Reader(std::string_view in, Kind kind) : kind(kind) {
        if (in.size() < HEADER + 4 || in.substr(0, MAGIC.size()) != MAGIC)
            fail("these bytes are not a saved measurement state");
        const auto* b = reinterpret_cast<const unsigned char*>(in.data());
        uint32_t stored = 0;
        for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(b[in.size() - 4 + i]) << (8 * i);
        data = in;
        pos = MAGIC.size();
        const uint16_t version = u16();
        const auto k = static_cast<Kind>(u8());
        const uint64_t len = u64();
        if (len != in.size() - HEADER - 4)
            fail("the state is truncated or has bytes added (its length does not match)");
        if (crc32(b, in.size() - 4) != stored) fail("the state is damaged (its checksum does not match)");
        if (version != STATE_VERSION)
            fail("the state has layout version " + std::to_string(version) + ", this library reads version " +
                 std::to_string(STATE_VERSION));
        if (k != kind) fail(std::string("the state is one of ") + kindName(k));
        data = in.substr(0, in.size() - 4);
    }

    uint8_t u8() { return static_cast<uint8_t>(le(1)); }
    uint16_t u16() { return static_cast<uint16_t>(le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
    int64_t i64() { return static_cast<int64_t>(le(8)); }
    double f64() { return std::bit_cast<double>(le(8)); }
    bool flag() {
        const uint8_t v = u8();
        if (v > 1) fail("a flag is neither 0 nor 1");
        return v == 1;
    }
    /// A length of at most `most` items of `item_bytes` each that the rest
    /// of the state can hold.
    std::size_t length(uint64_t most, std::size_t item_bytes) {
        const uint64_t n = u64();
        if (n > most || n > (data.size() - pos) / item_bytes) fail("a length is out of range");
        return static_cast<std::size_t>(n);
    }
    template <class T>
    std::vector<T> vec(uint64_t most) {
        std::vector<T> v(length(most, 8));
        for (T& x : v) {
            const uint64_t r = le(8);
            x = static_cast<T>(r);
            if constexpr (!std::is_signed_v<T> && sizeof(T) < 8)
                if (r > static_cast<uint64_t>(T(~T(0)))) fail("a value is out of range");
        }
        return v;
    }
    /// Every byte of the payload was read.
    void end() {
        if (pos != data.size()) fail("the state has bytes after its last field");
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument(std::string("Cannot load the state of a ") + kindName(kind) + ": " + what);
    }
    void check(bool ok, const char* what) const {
        if (!ok) fail(what);
    }

private:
    uint64_t le(std::size_t n) {
        if (data.size() - pos < n) fail("the state is truncated");
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
        pos += n;
        return v;
    }
    Kind kind;
    std::string_view data;
    std::size_t pos = 0;
};

inline void writeChannels(Writer& w, const std::vector<Channel>& cs) {
    w.u64(cs.size());
    for (const Channel& c : cs) {
        w.u16(c.input);
        w.u8(c.edge);
    }
}

inline std::vector<Channel> readChannels(Reader& r) {
    std::vector<Channel> cs(r.length(UINT32_MAX, 3));
    for (Channel& c : cs) {
        c.input = r.u16();
        c.edge = r.u8();
    }
    return cs;
}

}  // namespace qel_measurements::state
