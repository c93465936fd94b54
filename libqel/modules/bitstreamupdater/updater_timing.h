#pragma once
// The flash updaters' pauses, replaceable by tests (see
// bitstreamupdater_test_hooks.h).

#include <chrono>
#include <cstdint>

namespace qel_updater {

/// Sleeps for `duration` (resumed after a signal), or runs the test's
/// replacement.
void pause(std::chrono::microseconds duration);

/// How long a flash-controller request waits for its status (3.5 s).
std::chrono::nanoseconds requestTimeout();

/// The page-window updater's image limit.
uint64_t pageWindowImageLimit();

}  // namespace qel_updater
