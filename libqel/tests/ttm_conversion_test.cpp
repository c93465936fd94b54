// Unit conversion of time tags in exact integer arithmetic, checked against
// an exact rational reference computed a different way.

#include "ttmconversion.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ttm_conversion_test {

namespace {

using u128 = unsigned __int128;
using ttm_conversion::conversionFactor;
using ttm_conversion::rescale;

// floor(x * 2^64 / y) for x < y, one quotient bit at a time (restoring
// division), so it shares no step with the implementation.
uint64_t referenceFactor(u128 x, u128 y) {
    u128 r = x;
    uint64_t q = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r <<= 1;
        if (r >= y) {
            r -= y;
            q |= uint64_t(1) << bit;
        }
    }
    return q;
}

std::string u128str(u128 v) {
    std::string s;
    do {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

// One hardware step of a 4 ns converter with 12 bits is 976.5625 fs.
TEST(TTMConversion, HardwareUnitOf976_5625fs) {
    EXPECT_EQ(conversionFactor(4000, 0, 12, 0), 0u);    // HW_LSB
    EXPECT_EQ(conversionFactor(4000, 0, 12, 1), 0u);
    EXPECT_EQ(conversionFactor(4000, 0, 12, 976), 0u);  // finer than the hardware
    const uint64_t f977 = conversionFactor(4000, 0, 12, 977);
    EXPECT_NE(f977, 0u);
    EXPECT_EQ(rescale(977000, f977), 976562u);  // 977000 * 976.5625 / 977 = 976562.5
    const uint64_t f1000 = conversionFactor(4000, 0, 12, 1000);
    // 976.5625 / 1000 = 0.9765625 = 125/128 exactly.
    EXPECT_EQ(f1000, uint64_t(125) << 57);
    EXPECT_EQ(rescale(1000000, f1000), 976562u);
}

// Where double precision went wrong: an exact hardware unit equal to the
// requested one must give factor 0 and leave timestamps untouched.
TEST(TTMConversion, HardwareUnitEqualToRequestedUnitKeepsTimestamps) {
    struct Case {
        uint32_t period_ps, bits;
        uint64_t unit;
    };
    for (const Case c : {Case{4096, 12, 1000}, Case{1152, 10, 1125}}) {
        SCOPED_TRACE(std::to_string(c.period_ps) + " ps, " + std::to_string(c.bits) + " bits");
        EXPECT_TRUE(ttm_conversion::hardwareUnitAtLeast(c.period_ps, 0, c.bits, c.unit));
        const uint64_t factor = conversionFactor(c.period_ps, 0, c.bits, c.unit);
        EXPECT_EQ(factor, 0u);
        // One step coarser than the hardware is a real conversion.
        EXPECT_NE(conversionFactor(c.period_ps, 0, c.bits, c.unit + 1), 0u);

        // Through the decoder: 1e9 stays 1e9.
        TTMDecoder d(0, 4, true);
        d.setConversionFactor(factor);
        const uint64_t t = 1000000000;
        const std::vector<uint32_t> packet{2 | (uint32_t(t) & 0xF8000000u), uint32_t(t >> 32),
                                           (1u << 28) | (1u << 27) | (uint32_t(t) & 0x07FFFFFFu)};
        const auto out = d.decode(packet);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].timestamp, t);
    }
}

TEST(TTMConversion, BitTruncScalesTheHardwareUnit) {
    // 4000 ps, 12 bits, 2 bits dropped: 3906.25 fs per step.
    EXPECT_EQ(conversionFactor(4000, 2, 12, 3906), 0u);
    EXPECT_NE(conversionFactor(4000, 2, 12, 3907), 0u);
    EXPECT_EQ(rescale(1000, conversionFactor(4000, 2, 12, 1000000)), 3u);  // 3.90625 ns in ns
    // BIT_TRUNC above the resolution: 1 ns, 4 bits, 6 dropped = 4 ns per step.
    EXPECT_EQ(conversionFactor(1000, 6, 4, 4000000), 0u);
    EXPECT_EQ(rescale(10, conversionFactor(1000, 6, 4, 4000001)), 9u);
}

// A grid of periods, resolutions, dropped bits and units against the exact
// rational value of one hardware step: h = period * 1000 * 2^bt / 2^br fs.
TEST(TTMConversion, GridAgainstExactReference) {
    const uint32_t periods[] = {1, 1000, 1152, 3333, 4000, 4096, 5000, 8000, 65535, 1000000};
    const uint32_t resolutions[] = {0, 1, 7, 10, 12, 16, 20};
    const uint32_t truncs[] = {0, 1, 3, 8};
    const uint64_t units[] = {1, 2, 7, 999, 1000, 1001, 1125, 4096, 976563, 1000000, 1000000007, 1000000000000ull};
    const uint64_t stamps[] = {0, 1, 2, 12345, 0xFFFFFFFFull, 0x100000007ull, 1ull << 40, 0x123456789ABCDEFull,
                               ~uint64_t(0) >> 1, ~uint64_t(0)};
    int converted = 0;
    for (uint32_t period : periods) {
        for (uint32_t br : resolutions) {
            for (uint32_t bt : truncs) {
                const u128 num = u128(period) * 1000 << bt;  // h = num / den
                const u128 den_step = u128(1) << br;
                for (uint64_t unit : units) {
                    const u128 den = u128(unit) << br;
                    const uint64_t factor = conversionFactor(period, bt, br, unit);
                    const std::string where = std::to_string(period) + " ps, br " + std::to_string(br) + ", bt " +
                                              std::to_string(bt) + ", unit " + std::to_string(unit);
                    const bool coarse = num / den_step >= unit;  // floor(h) >= unit
                    ASSERT_EQ(ttm_conversion::hardwareUnitAtLeast(period, bt, br, unit), coarse) << where;
                    if (coarse) {
                        ASSERT_EQ(factor, 0u) << where;
                        continue;
                    }
                    ++converted;
                    ASSERT_EQ(factor, referenceFactor(num, den)) << where;
                    for (uint64_t t : stamps) {
                        // exact = floor(t * h / unit); the fixed-point factor
                        // is at most one unit short of it.
                        const u128 exact = u128(t) * num / den;
                        const u128 got = rescale(t, factor);
                        ASSERT_TRUE(got == exact || got + 1 == exact)
                            << where << ", t " << t << ": " << u128str(got) << " vs " << u128str(exact);
                        if ((u128(factor) * den) == (num << 64)) {
                            ASSERT_EQ(got, exact) << where << ", t " << t << " (exact factor)";
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(converted, 500);
}

TEST(TTMConversion, RescaleVectorInPlace) {
    std::vector<ttm_measurement> v{{1, 1, 1000000}, {0, 2, 0}, {3, 1, 2000000}};
    ttm_conversion::rescale(v, conversionFactor(4000, 0, 12, 1000));
    EXPECT_EQ(v, (std::vector<ttm_measurement>{{1, 1, 976562}, {0, 2, 0}, {3, 1, 1953125}}));
}

}  // namespace ttm_conversion_test
