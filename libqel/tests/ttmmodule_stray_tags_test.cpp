// A board that misbehaves without losing anything: a few tags of an edge
// that the acquisition did not request (6 in about 12,000), in tag packets
// split over two stream packets each, with and without sync
// reconstruction. Exactly those tags are dropped and counted; nothing else
// is lost, and no gap is counted: the framing never broke.

#include "ttm_rig.h"

#include "ttm_files_read.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ttmmodule_stray_tags_test {

using namespace ttmtest;
using ttmfiles::firstDifference;

namespace {

constexpr uint8_t R = QelChannel::RISING;
constexpr uint8_t F = QelChannel::FALLING;
using Packets = std::vector<std::vector<uint32_t>>;

// Requested: sync input 0 rising, input 1 rising, input 2 falling, input 3
// both. Sync tags on the sync grid every `period`, events between them;
// every 1500th event an edge that was not requested.
struct Stream {
    std::vector<SentTag> tags;
    std::vector<Meas> requested;
    std::size_t strays = 0;
};

Stream makeStream(uint64_t period) {
    Stream s;
    const uint64_t t0 = 0x5000000000ull;
    uint64_t k = 0;
    std::size_t n = 0;
    while (s.tags.size() < 12250) {
        const uint64_t grid = t0 + k * period;
        s.tags.push_back({.channel = 0, .edge = R, .timestamp = grid});
        for (uint64_t e = 1; e <= 3; ++e) {
            const auto channel = static_cast<uint8_t>(1 + (k + e) % 3);
            uint8_t edge = channel == 1 ? R : channel == 2 ? F : ((k + e) % 2 ? R : F);
            const uint64_t t = grid + e * period / 4;
            if (++n % 1500 == 0) {
                if (channel == 3)
                    s.tags.push_back({.channel = 0, .edge = F, .timestamp = t});  // the sync input's other edge
                else
                    edge = channel == 1 ? F : R;
            }
            s.tags.push_back({.channel = channel, .edge = edge, .timestamp = t + 1});
        }
        ++k;
    }
    for (const SentTag& t : s.tags) {
        const bool wanted = t.channel == 0   ? t.edge == R
                            : t.channel == 1 ? t.edge == R
                            : t.channel == 2 ? t.edge == F
                                             : true;
        if (wanted)
            s.requested.emplace_back(t.channel, t.edge, t.timestamp);
        else
            ++s.strays;
    }
    return s;
}

// Each tag packet cut in two stream packets, at a place that moves along.
Packets halves(const Packets& tag_packets) {
    Packets out;
    for (std::size_t i = 0; i < tag_packets.size(); ++i) {
        const std::vector<uint32_t>& p = tag_packets[i];
        const std::size_t at = 1 + i % (p.size() - 1);
        out.emplace_back(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
        out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    }
    return out;
}

class TTMStrayTags : public ::testing::TestWithParam<bool> {};

TEST_P(TTMStrayTags, OnlyTheStrayTagsAreLostAndNoGapIsCounted) {
    const bool reconstruction = GetParam();
    qeltest::LogCapture log;
    TTMRig rig;
    // A period of 2^20 tag units (about 1 us): the sync tags lie on its grid,
    // so reconstruction adds nothing to a whole stream.
    const uint64_t period = uint64_t(1) << 20;
    rig.ttm.set_stream({.rate = 0, .tag_clock = 0, .sync_period_lsb = period});
    rig.load();
    TTMModule& m = rig.module();
    m.sync_enable_reconstruction = reconstruction;
    ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::decoder(m).syncPeriod() == period; })) << log.dump();

    const Stream s = makeStream(period);
    ASSERT_EQ(s.strays, 6u);
    Collector got;
    m.enable(got.callback(), TTMModule::HW_LSB, {{0, QelChannel::RISING}, {1, QelChannel::RISING}, {2, QelChannel::FALLING}},
             QelChannel::BOTH);
    rig.ttm.send_packets(halves(rig.ttm.tag_packets(s.tags, 5)));
    ASSERT_TRUE(rig.ttm.wait_sent(s.tags.size())) << log.dump();
    ASSERT_TRUE(stopAndDrain(m)) << log.dump();

    ASSERT_EQ(rig.ttm.sent().size(), s.tags.size());
    const std::vector<Meas> have = got.records();
    EXPECT_TRUE(have == s.requested) << firstDifference(have, s.requested) << "\n" << log.dump();
    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_EQ(state.skipped_words, s.strays);
    EXPECT_EQ(state.stream_gaps, 0u);
    EXPECT_EQ(state.host_lost_chunks, 0u);
    EXPECT_EQ(state.omitted_syncs, 0u);
    EXPECT_TRUE(state.incomplete());  // words were dropped
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM stream gap"), 0u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Sync, TTMStrayTags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "reconstruction_on" : "reconstruction_off"; });

}  // namespace

}  // namespace ttmmodule_stray_tags_test
