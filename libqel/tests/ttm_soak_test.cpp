// A short, low-rate run of the time-tag soak (the full run is the soak_ttm
// program): the whole path from the simulated board to the callback, with
// the module's threads, under the thread sanitizer in CI.

#include "ttm_rig.h"
#include "ttm_soak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace ttm_soak_test {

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

// The host closes the backend in the middle of a fast stream (the caller
// never disables): nothing hangs, and the board model, whose framing thread
// may still have packets in flight, shuts down cleanly afterwards.
TEST(TTMSoak, HostClosingMidStreamEndsCleanly) {
    ttmtest::TTMRig rig;
    rig.ttm.set_stream({.rate = 2e7, .min_packet_words = 1024, .max_packet_words = 16384, .record = false});
    rig.load();
    std::atomic<uint64_t> received{0};
    rig.module().enable([&](std::vector<TTMModule::measurement> chunk) { received += chunk.size(); },
                        TTMModule::HW_LSB, {}, QelChannel::RISING);
    ASSERT_TRUE(rig.ttm.wait_sent(200000));
    rig.backend.close();
    EXPECT_GT(received.load(), 0u);
    EXPECT_GE(rig.ttm.sent_count(), 200000u);
}

}  // namespace ttm_soak_test
