// A short, low-rate run of the time-tag soak (the full run is the soak_ttm
// program): the whole path from the simulated board to the callback, with
// the module's threads, under the thread sanitizer in CI.

#include "ttm_soak.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(TTMSoak, EveryTagArrivesAtALowRate) {
    qeltest::SoakOptions options;
    options.rates = {20000, 100000};
    options.step_time = std::chrono::milliseconds(400);
    options.stop_after_failures = 0;
    const auto steps = qeltest::runTTMSoak(options);
    ASSERT_EQ(steps.size(), 2u);
    for (const auto& s : steps) {
        EXPECT_TRUE(s.ok()) << "rate " << s.offered_rate << ": sent " << s.sent << ", received " << s.received
                            << ", checksum " << (s.checksum_ok ? "ok" : "bad") << ", drained " << s.drained
                            << ", max queue " << s.max_queue_bytes;
        EXPECT_GT(s.sent, 0u);
    }
}
