/*
 * Checks `crc32c::Extend` against known values and shows that its result can be passed back in to
 * continue over further bytes.
 */
#include "crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace crc32c_test {

TEST(Crc32c, CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc32c::Extend(0, reinterpret_cast<const uint8_t*>(text), 9), 0xE3069283u);
}

// No byte is read at length 0, so a null pointer is accepted.
TEST(Crc32c, EmptyInputKeepsValue) {
    EXPECT_EQ(crc32c::Extend(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32c::Extend(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32c, PacketWorkedExample) {
    // Channel word 1, payload 5 and 0x12345600, little-endian bytes.
    const uint32_t words[] = {1, 5, 0x12345600};
    uint8_t bytes[12];
    // Copies in host byte order, so the expected value holds on little-endian machines.
    std::memcpy(bytes, words, sizeof bytes);
    EXPECT_EQ(crc32c::Extend(0, bytes, sizeof bytes), 0xEBE751A4u);
}

TEST(Crc32c, ChainingAtEverySplitEqualsOnePass) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = crc32c::Extend(0, data.data(), data.size());
    // Includes 0 and 300, where one part is empty.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        uint32_t c = crc32c::Extend(0, data.data(), split);
        c = crc32c::Extend(c, data.data() + split, data.size() - split);
        ASSERT_EQ(c, whole) << "split at " << split;
    }
}

}  // namespace crc32c_test
