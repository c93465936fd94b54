#pragma once
// The measured time behind a result of a pair measurement (start-stop,
// correlation, coincidences), and how much of it losses may cover.

#include <cstdint>

namespace qel_measurements {

struct SpanAccount {
    /// Femtoseconds of one timestamp step in force (0: never started since
    /// the last clear).
    double unit_fs = 0;
    /// Board time measured, in steps: the sum of the spans from onStart to
    /// onStop since the last clear; a running span counts up to its last
    /// event.
    uint64_t measured_steps = 0;
    /// Steps of the measured time that losses may cover (their union).
    int64_t lost_steps = 0;
    /// Losses placed in the measured spans.
    uint64_t losses = 0;
    /// Data may be missing from the result.
    bool incomplete = false;

    double measuredPs() const noexcept { return static_cast<double>(measured_steps) * unit_fs / 1000.0; }
    double lostPs() const noexcept { return static_cast<double>(lost_steps) * unit_fs / 1000.0; }
};

}  // namespace qel_measurements
