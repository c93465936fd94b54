#pragma once
// Binning without a division per event: floor(x / d) for a divisor fixed
// when a measurement starts, as a multiplication by a precomputed
// fixed-point reciprocal and shifts (Granlund and Montgomery, "Division by
// invariant integers using multiplication", 1994), or a shift alone for a
// power of two. Exact for every 64-bit x.

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace qel_measurements {

class BinDivider {
public:
    BinDivider() : BinDivider(1) {}
    /// std::invalid_argument for a divisor of 0.
    explicit BinDivider(uint64_t divisor) : d(divisor) {
        if (divisor == 0) throw std::invalid_argument("The bin width must be at least one step");
        if (std::has_single_bit(divisor)) {
            pow2 = true;
            sh2 = static_cast<unsigned>(std::countr_zero(divisor));
            return;
        }
        const unsigned l = 64u - static_cast<unsigned>(std::countl_zero(divisor - 1));  // ceil(log2 d), >= 2
        // m = floor(2^64 * (2^l - d) / d) + 1; 2^l - d < d, so it fits.
        const unsigned __int128 num = ((static_cast<unsigned __int128>(1) << l) - divisor) << 64;
        m = static_cast<uint64_t>(num / divisor) + 1;
        sh2 = l - 1;
    }

    uint64_t divisor() const noexcept { return d; }

    uint64_t operator()(uint64_t x) const noexcept {
        if (pow2) return x >> sh2;
        const auto t1 = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * x) >> 64);
        return (t1 + ((x - t1) >> 1)) >> sh2;
    }

private:
    uint64_t d = 1;
    uint64_t m = 0;
    unsigned sh2 = 0;
    bool pow2 = false;
};

}  // namespace qel_measurements
