#pragma once
#include <cstddef>
#include <cstdint>

namespace crc32c {
/// Extends a standard CRC-32C (Castagnoli) value over `n` more bytes. Chaining
/// from 0 over any split of a buffer gives the CRC of the whole buffer
/// ("123456789" -> 0xE3069283).
uint32_t Extend(uint32_t crc, const uint8_t* data, std::size_t n);
}  // namespace crc32c
