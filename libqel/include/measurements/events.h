#pragma once
// What a measurement on the time-tag stream works on: events in time order,
// after the group's channel delays, and the spans of board time where data
// may be missing, in order with them. Shared by every measurement and by the
// group that feeds them.

#include "modules/qelchannel.h"

#include <cstdint>
#include <span>

namespace qel_measurements {

/// A channel a measurement listens to: an input with one edge (RISING or
/// FALLING) or both (BOTH). Inputs from VIRTUAL_BASE up are virtual channels
/// that a coincidence group emits.
struct Channel {
    static constexpr uint16_t VIRTUAL_BASE = 256;
    uint16_t input = 0;
    uint8_t edge = QelChannel::BOTH;

    friend constexpr bool operator==(const Channel&, const Channel&) = default;
};

/// One event: `time` in timestamp steps of the source (signed: a negative
/// delay may move an event before 0), `key` its channel and edge as
/// input * 4 + edge (edge QelChannel::RISING or FALLING).
struct Event {
    int64_t time = 0;
    uint32_t key = 0;

    static constexpr uint32_t makeKey(uint16_t input, uint8_t edge) noexcept {
        return (static_cast<uint32_t>(input) << 2) | (edge & 3u);
    }
    constexpr uint16_t input() const noexcept { return static_cast<uint16_t>(key >> 2); }
    constexpr uint8_t edge() const noexcept { return static_cast<uint8_t>(key & 3u); }

    friend constexpr bool operator==(const Event&, const Event&) = default;
};

/// Whether `e` is on channel `c` (BOTH matches either edge).
constexpr bool matches(const Channel& c, const Event& e) noexcept {
    return e.input() == c.input && (c.edge == QelChannel::BOTH || e.edge() == c.edge);
}

/// Board time where data may be missing, between the events processed before
/// it and those after: from `from` to `to` (steps, from <= to). An open side
/// (no event before, or none after it) extends to the start or the end of
/// the measured span.
struct LossSpan {
    int64_t from = 0;
    int64_t to = 0;
    bool open_from = false;
    bool open_to = false;

    friend constexpr bool operator==(const LossSpan&, const LossSpan&) = default;
};

}  // namespace qel_measurements
