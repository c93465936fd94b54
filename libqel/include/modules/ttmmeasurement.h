#pragma once
// One decoded time tag: the converter channel, the edge and the timestamp
// (hardware units, or the caller's unit once rescaled). Chunks of records
// travel as std::vector<ttm_measurement> by value.

#include "modules/qelchannel.h"

#include <cstdint>

struct ttm_measurement {
    /// Edge values: the converter's edge selection (QelChannel::edgeTrigger_type,
    /// one byte), so that a record's edge compares equal to QelChannel::RISING
    /// and QelChannel::FALLING.
    static constexpr uint8_t RISING = QelChannel::RISING;
    static constexpr uint8_t FALLING = QelChannel::FALLING;
    static_assert(sizeof(QelChannel::edgeTrigger_type) == sizeof(uint8_t));

    uint8_t channel = 0;
    uint8_t edge = 0;
    uint64_t timestamp = 0;

    ttm_measurement() = default;
    constexpr ttm_measurement(uint8_t channel_, uint8_t edge_, uint64_t timestamp_) noexcept
        : channel(channel_), edge(edge_), timestamp(timestamp_) {}

    friend constexpr bool operator==(const ttm_measurement&, const ttm_measurement&) = default;
};
