#pragma once
// One decoded time tag: the converter channel, the edge and the timestamp
// (hardware units, or the caller's unit once rescaled). Chunks of records
// travel as std::vector<ttm_measurement> by value.

#include <cstdint>

struct ttm_measurement {
    /// Edge values, the numeric values of the converter's edge selection.
    static constexpr uint8_t RISING = 1;
    static constexpr uint8_t FALLING = 2;

    uint8_t channel = 0;
    uint8_t edge = 0;
    uint64_t timestamp = 0;

    ttm_measurement() = default;
    constexpr ttm_measurement(uint8_t channel_, uint8_t edge_, uint64_t timestamp_) noexcept
        : channel(channel_), edge(edge_), timestamp(timestamp_) {}

    friend constexpr bool operator==(const ttm_measurement&, const ttm_measurement&) = default;
};
