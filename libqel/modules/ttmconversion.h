#pragma once
// Conversion of time-tag timestamps from hardware units to the caller's unit,
// in exact integer arithmetic.
//
// One hardware timestamp step is 2^bit_trunc converter LSBs, and one LSB is
// the converter period divided by 2^bit_resolution. With the period given in
// whole picoseconds (the converter's metadata word 0) the step is exactly
//
//     hardware unit = 2^bit_trunc * period_ps * 1000 / 2^bit_resolution  fs,
//
// a rational number with a power-of-two denominator. A timestamp t becomes
// t * hardware unit / unit through one 64x64 -> 128-bit product with a
// fixed-point factor of 64 fractional bits:
//
//     factor = floor(hardware unit * 2^64 / unit),   rescale(t) = (t * factor) >> 64.
//
// Floating point would be wrong here: with 4096 ps and 12 bits the hardware
// unit is exactly 1000 fs, a double gives 999.9999999999999, and the
// "finer than the hardware" test then picks a factor of 2^64, which does not
// fit the 64-bit factor at all.
//
// A unit the hardware cannot resolve (at most one hardware step, or 0) gives
// factor 0: timestamps stay in hardware units.

#include "ttmmeasurement.h"

#include <cstdint>
#include <vector>

namespace ttm_conversion {

using u128 = unsigned __int128;

/// True when one hardware step, rounded down to whole femtoseconds, is at
/// least `unit_fs`; always true for unit 0.
constexpr bool hardwareUnitAtLeast(uint32_t period_ps, uint32_t bit_trunc, uint32_t bit_resolution,
                                   uint64_t unit_fs) noexcept {
    if (unit_fs == 0) {
        return true;
    }
    // floor(A * 2^bt / 2^br) >= unit  <=>  A * 2^bt >= unit * 2^br  (unit integer)
    const u128 a = u128(period_ps) * 1000u;
    const uint32_t common = bit_trunc < bit_resolution ? bit_trunc : bit_resolution;
    const uint32_t bt = bit_trunc - common;
    const uint32_t br = bit_resolution - common;
    if (br == 0) {
        if (a == 0) {
            return false;
        }
        if (bt >= 64) {
            return true;  // a * 2^bt >= 2^64 > unit
        }
        return (a << bt) >= unit_fs;  // a < 2^42, so a << 63 still fits
    }
    if (br >= 64) {
        return false;  // unit * 2^br >= 2^64 > a
    }
    return a >= (u128(unit_fs) << br);
}

/// The fixed-point factor for `unit_fs` (femtoseconds), or 0 when timestamps
/// stay in hardware units.
constexpr uint64_t conversionFactor(uint32_t period_ps, uint32_t bit_trunc, uint32_t bit_resolution,
                                    uint64_t unit_fs) noexcept {
    if (hardwareUnitAtLeast(period_ps, bit_trunc, bit_resolution, unit_fs)) {
        return 0;
    }
    // Here a * 2^bt < unit * 2^br, so the quotient is below 2^64. Cancel the
    // common power of two; then one of the two shifts is 0.
    const u128 a = u128(period_ps) * 1000u;
    const uint32_t common = bit_trunc < bit_resolution ? bit_trunc : bit_resolution;
    const uint32_t bt = bit_trunc - common;
    const uint32_t br = bit_resolution - common;
    if (br == 0) {
        const u128 x = a << bt;  // x < unit < 2^64
        return static_cast<uint64_t>((x << 64) / unit_fs);
    }
    // floor(floor(a * 2^64 / unit) / 2^br) = floor(a * 2^64 / (unit * 2^br))
    const u128 q = (a << 64) / unit_fs;  // a < 2^42: no overflow
    return br >= 128 ? 0 : static_cast<uint64_t>(q >> br);
}

/// One timestamp in the caller's unit: the upper half of t * factor.
constexpr uint64_t rescale(uint64_t timestamp, uint64_t factor) noexcept {
    return static_cast<uint64_t>((u128(timestamp) * factor) >> 64);
}

/// Every timestamp of a chunk, in place.
inline void rescale(std::vector<ttm_measurement>& records, uint64_t factor) noexcept {
    for (ttm_measurement& m : records) {
        m.timestamp = rescale(m.timestamp, factor);
    }
}

}  // namespace ttm_conversion
