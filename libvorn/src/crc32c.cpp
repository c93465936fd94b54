#include "crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace crc32c {

uint32_t Extend(uint32_t crc, const uint8_t* data, std::size_t n) {
    // ISA-L's crc32_iscsi neither inverts on entry nor on exit; the standard
    // CRC-32C does both, so wrap it. Its length is an int: feed large inputs
    // in slices.
    uint32_t state = ~crc;
    constexpr std::size_t slice = static_cast<std::size_t>(INT_MAX) & ~static_cast<std::size_t>(0xFFFF);
    while (n > 0) {
        std::size_t part = n < slice ? n : slice;
        state = crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(part), state);
        data += part;
        n -= part;
    }
    return ~state;
}

}  // namespace crc32c
