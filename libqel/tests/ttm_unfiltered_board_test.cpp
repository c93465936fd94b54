// A board whose time-tag module has no edge filter (the register refuses
// writes): it streams every edge its inputs capture, including edges that
// other holders of the inputs asked for. Every tag it sends is real data and
// is delivered; only what no board can send (a channel beyond the
// converter's) is still dropped.

#include "ttm_rig.h"

#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ttm_unfiltered_board_test {

using namespace ttmtest;
using E = QelChannel::edgeTrigger_type;

namespace {

constexpr const char* UNFILTERED_LINE = "TTM edge filter not set: every edge the inputs capture is delivered";

struct UnfilteredCase {
    const char* name;
    uint32_t channels;
    uint32_t channel_bits;
    bool included_edge;
    // The acquisition's own selection.
    TTMModule::channel_edges_type edges;
    E default_edges;
    // What other holders of the inputs ask for (an empty optional: any edge).
    std::vector<std::pair<uint32_t, std::optional<E>>> others;
    std::size_t tags;  // per acquisition
};

ConverterLayout layoutFor(uint32_t channels) {
    ConverterLayout layout;
    layout.converter_metadata[1] = channels;
    layout.channels = channels;
    // Clear of the time-tag module and the order checker, whatever the count.
    layout.channel_base = 0x00100000;
    return layout;
}

QelChannel& input(TTMRig& rig, uint32_t i) {
    return rig.backend.getModules<QelModule>().at(0)->ch(static_cast<uint16_t>(i));
}

// Tags of the edges the acquisition did not ask for: the ones a host-side
// check built from its own request would drop.
std::size_t foreignTags(const std::vector<SentTag>& sent, const UnfilteredCase& c) {
    std::size_t n = 0;
    for (const SentTag& t : sent) {
        const auto it = c.edges.find(t.channel);
        const E own = it != c.edges.end() ? it->second : c.default_edges;
        const unsigned asked = t.channel == 0 ? (own & E::RISING) : own;
        if (c.included_edge ? (asked & t.edge) == 0 : asked == 0) ++n;
    }
    return n;
}

class TTMUnfilteredBoard : public ::testing::TestWithParam<UnfilteredCase> {};

TEST_P(TTMUnfilteredBoard, EveryTagTheBoardSentIsDeliveredAndTheStreamIsComplete) {
    const UnfilteredCase& c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig({.ttm_bit_num_ch = c.channel_bits, .included_edge = c.included_edge, .channels = c.channels,
                .edge_filter = false},
               layoutFor(c.channels));
    std::vector<ChannelModel*> inputs;
    for (uint32_t i = 0; i < c.channels; ++i) inputs.push_back(&rig.channel(i));
    rig.ttm.set_inputs(inputs);
    rig.ttm.set_stream({.rate = 400000, .max_tags_per_packet = 200, .max_packet_words = 300});
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    TTMModule& m = rig.module();

    std::vector<std::unique_ptr<QelChannel::EdgeRequest>> others;
    for (const auto& [channel, edge] : c.others)
        others.push_back(edge ? input(rig, channel).requestEdge(*edge) : input(rig, channel).requestEdge());

    // Two acquisitions: the board is told nothing either time, the log says
    // so once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("acquisition " + std::to_string(round));
        rig.ttm.clear_sent();
        Collector got;
        m.enable(got.callback(), TTMModule::HW_LSB, c.edges, c.default_edges);
        ASSERT_TRUE(rig.ttm.wait_sent(c.tags));
        ASSERT_TRUE(stopAndDrain(m));

        const std::vector<SentTag> sent = rig.ttm.sent();
        // Not vacuous: the board sent tags of edges the acquisition did not
        // ask for.
        EXPECT_GT(foreignTags(sent, c), c.tags / 200);
        const auto have = got.records();
        EXPECT_EQ(have.size(), sent.size());
        EXPECT_TRUE(have == records(sent));
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_FALSE(state.incomplete());
        EXPECT_EQ(state.skipped_words, 0u);
        EXPECT_EQ(state.stream_gaps, 0u);
        EXPECT_FALSE(state.ended_without_marker);
    }
    EXPECT_EQ(log.countContaining(libqelLog::WARN, UNFILTERED_LINE), 1u) << log.dump();
    EXPECT_GE(log.countContaining(libqelLog::WARN, "Failed to set channel edges/filter. Missing TTM hardware support?"),
              2u);
    EXPECT_TRUE(rig.ttm.filter_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMUnfilteredBoard,
    ::testing::Values(
        // Another holder on two channels; one channel the acquisition leaves
        // out is held by someone else.
        UnfilteredCase{"second_holder",
                       4,
                       4,
                       true,
                       {{3, E::NONE}},
                       E::RISING,
                       {{1, E::FALLING}, {2, E::FALLING}, {3, E::BOTH}},
                       20000},
        // The acquisition asks for falling edges; the other holder's
        // rising ones come too.
        UnfilteredCase{"falling_asked_rising_held", 4, 4, true, {}, E::FALLING, {{2, E::RISING}}, 20000},
        // Without an edge bit every tag reads rising: a channel the
        // acquisition left out but another module holds still comes.
        UnfilteredCase{"no_edge_bit", 4, 4, false, {{1, E::NONE}}, E::RISING, {{1, std::nullopt}}, 20000},
        // 256 inputs (8 channel bits: headers carry no timestamp bits),
        // other holders spread over them.
        UnfilteredCase{"many_channels",
                       256,
                       8,
                       true,
                       {{5, E::NONE}, {7, E::FALLING}, {255, E::BOTH}},
                       E::RISING,
                       {{5, E::BOTH},
                        {7, E::RISING},
                        {9, E::FALLING},
                        {100, std::nullopt},
                        {128, E::FALLING},
                        {200, E::FALLING},
                        {254, E::FALLING}},
                       40000}),
    [](const auto& info) { return std::string(info.param.name); });

// The structural check stays: a channel beyond the converter's count is no
// input of this board, filter or not.
TEST(TTMUnfilteredBoardChecks, ChannelBeyondTheConverterIsStillDroppedAndCounted) {
    qeltest::LogCapture log;
    TTMRig rig({.edge_filter = false});
    std::vector<ChannelModel*> inputs;
    for (uint32_t i = 0; i < 4; ++i) inputs.push_back(&rig.channel(i));
    rig.ttm.set_inputs(inputs);
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    auto falling = input(rig, 2).requestEdge(E::FALLING);

    Collector got;
    m.enable(got.callback(), TTMModule::HW_LSB, {}, E::RISING);
    // One tag packet: channel 9 fits the 4 channel bits but not the
    // converter's 4 inputs.
    const std::vector<SentTag> tags = {{.channel = 1, .edge = 1, .timestamp = 0x100},
                                       {.channel = 2, .edge = 2, .timestamp = 0x101},
                                       {.channel = 9, .edge = 1, .timestamp = 0x102},
                                       {.channel = 3, .edge = 1, .timestamp = 0x103}};
    rig.ttm.inject(tags);
    ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_EQ(got.records(), (std::vector<Meas>{{1, E::RISING, 0x100}, {2, E::FALLING, 0x101}, {3, E::RISING, 0x103}}));
    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_EQ(state.skipped_words, 1u);
    EXPECT_TRUE(state.incomplete());
}

}  // namespace

}  // namespace ttm_unfiltered_board_test
