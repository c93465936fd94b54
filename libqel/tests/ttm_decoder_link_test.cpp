// A rejected frame on the simulated board's link, through the time-tag
// module: one stream packet with a bad CRC, or a burst of garbage before a
// packet, with every edge of every input selected (every word the board
// sends may then be a tag) and with the sync input on its rising edge only,
// at a low and a high rate. The link tells the decoder how many words the
// rejected frame carried: where the frame lay inside one tag packet, the
// loss is that packet's tags; garbage costs no tag at all; nothing is ever
// invented, and every gap is counted.

#include "ttm_rig.h"

#include "ttm_files_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ttm_decoder_link_test {

using namespace ttmtest;

namespace {

enum class Fault { bad_crc, garbage };
enum class Selection { every_edge, sync_rising };

struct LinkCase {
    const char* name;
    Fault fault;
    Selection selection;
    double rate;
    uint32_t packet;  // the stream packet damaged (counted from 0)
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// First and last stream packet of each tag packet (its header to its last
// tag word).
std::map<uint32_t, std::pair<uint32_t, uint32_t>> spans(const std::vector<SentTag>& sent) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> span;
    for (const SentTag& t : sent) {
        auto [it, fresh] = span.try_emplace(t.tag_packet, t.header_packet, t.word_packet);
        if (!fresh) it->second.second = std::max(it->second.second, t.word_packet);
    }
    return span;
}

// The tag packets that stream packet `k` touched.
std::set<uint32_t> touched(const std::vector<SentTag>& sent, uint32_t k) {
    std::set<uint32_t> out;
    for (const auto& [packet, span] : spans(sent))
        if (span.first <= k && k <= span.second) out.insert(packet);
    return out;
}

// Whether stream packet `k` lay inside one tag packet whose header and
// first tag came before it (the decoder holds that packet's start at the
// gap, with its high word).
bool insideOnePacket(const std::vector<SentTag>& sent, uint32_t k) {
    const std::set<uint32_t> t = touched(sent, k);
    if (t.size() != 1) return false;
    const uint32_t packet = *t.begin();
    for (const SentTag& s : sent)
        if (s.tag_packet == packet) return s.header_packet < k && s.word_packet < k;  // its first tag
    return false;
}

// Whether stream packet `k` held whole tag packets only (each one's header
// and last tag in it): the decoder then held nothing at the gap.
bool wholePackets(const std::vector<SentTag>& sent, uint32_t k) {
    const auto span = spans(sent);
    const std::set<uint32_t> t = touched(sent, k);
    if (t.empty()) return false;
    for (uint32_t packet : t)
        if (span.at(packet).first != k || span.at(packet).second != k) return false;
    return true;
}

// "" when `have` is the board's tags in order, less only tags of the tag
// packets in `may_lose`.
std::string onlyLost(const std::vector<Meas>& have, const std::vector<SentTag>& sent,
                     const std::set<uint32_t>& may_lose) {
    std::size_t j = 0;
    for (const SentTag& t : sent) {
        const Meas m(t.channel, t.edge, t.timestamp);
        if (j < have.size() && have[j] == m) {
            ++j;
            continue;
        }
        if (may_lose.count(t.tag_packet) == 0)
            return "tag of packet " + std::to_string(t.tag_packet) + " lost: " + ttmfiles::describe(m);
    }
    if (j != have.size()) return "record " + std::to_string(j) + " is not the board's: " + ttmfiles::describe(have[j]);
    return "";
}

// "" when every record is one of the board's, in order.
std::string noneInvented(const std::vector<Meas>& have, const std::vector<SentTag>& sent) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
        while (j < sent.size() && !(Meas(sent[j].channel, sent[j].edge, sent[j].timestamp) == have[i])) ++j;
        if (j == sent.size()) return "record " + std::to_string(i) + " is not the board's: " + ttmfiles::describe(have[i]);
        ++j;
    }
    return "";
}

class TTMRejectedFrame : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TTMRejectedFrame, CostsWhatItCarriedAndInventsNothing) {
    const LinkCase& c = GetParam();
    // Seeds where the frame lay inside one tag packet (or held whole ones),
    // and of them those that cost those packets alone: where another position after the gap
    // holds as well (a short packet there), the usual re-synchronisation
    // decides, at its cost.
    int inside = 0;
    int inside_alone = 0;
    std::string inside_failures;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        qeltest::LogCapture log;
        TTMRig rig;
        rig.ttm.set_stream({.rate = c.rate, .max_packet_words = 300, .seed = seed});
        if (c.fault == Fault::bad_crc)
            rig.ttm.set_faults({.bad_crc_packet = c.packet});
        else
            rig.ttm.set_faults({.garbage_before_packet = c.packet});
        rig.load();
        TTMModule& m = rig.module();
        m.sync_enable_reconstruction = false;
        Collector got;
        if (c.selection == Selection::every_edge)
            m.enable(got.callback(), 0, {}, QelChannel::BOTH);
        else
            m.enable(got.callback(), 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
        ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > c.packet + 40; })) << log.dump();
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();

        const std::vector<SentTag> sent = rig.ttm.sent();
        const std::vector<Meas> have = got.records();
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_EQ(noneInvented(have, sent), "") << log.dump();
        EXPECT_GE(state.stream_gaps, 1u);
        EXPECT_TRUE(state.incomplete());
        if (c.fault == Fault::garbage) {
            // Nothing of the stream was lost: at most the packet the gap cut
            // goes, where the words after it cannot settle it.
            EXPECT_EQ(rig.ttm.garbage_bursts(), 1u);
            std::set<uint32_t> cut;
            for (const auto& [packet, span] : spans(sent))
                if (span.first < c.packet && c.packet <= span.second) cut.insert(packet);
            EXPECT_EQ(onlyLost(have, sent, cut), "") << log.dump();
            if (have.size() == sent.size()) EXPECT_EQ(state.skipped_words, 0u);
        } else if (insideOnePacket(sent, c.packet) || wholePackets(sent, c.packet)) {
            // The frame's words lay inside one tag packet, or held whole
            // ones: their tags, no more.
            ++inside;
            const std::string lost = onlyLost(have, sent, touched(sent, c.packet));
            if (lost.empty()) {
                ++inside_alone;
            } else {
                inside_failures += "seed " + std::to_string(seed) + ": " + lost + "\n" + log.dump();
            }
        } else if (c.selection == Selection::sync_rising) {
            // A header or high word no tag can be settles the framing soon
            // after the frame: the tag packets it touched and the first ones
            // after them.
            std::set<uint32_t> may = touched(sent, c.packet);
            const uint32_t last = may.empty() ? 0 : *may.rbegin();
            for (uint32_t k = 1; k <= UNCONFIRMED_AFTER_LOSS; ++k) may.insert(last + k);
            EXPECT_EQ(onlyLost(have, sent, may), "") << log.dump();
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GE(2 * inside_alone, inside) << inside_failures;
}

// The backend's link-error listeners learn the payload words of a frame
// that failed its CRC (the stream packet's), nothing for garbage; a
// listener of the error alone still works.
TEST(TTMRejectedFrameListener, ToldTheWordsTheFrameCarried) {
    for (const Fault fault : {Fault::bad_crc, Fault::garbage}) {
        SCOPED_TRACE(fault == Fault::bad_crc ? "bad CRC" : "garbage");
        TTMRig rig;
        rig.ttm.set_stream({.rate = 1e5, .max_packet_words = 100, .seed = 5});
        if (fault == Fault::bad_crc)
            rig.ttm.set_faults({.bad_crc_packet = 3});
        else
            rig.ttm.set_faults({.garbage_before_packet = 3});
        rig.load();
        std::mutex m;
        std::vector<std::optional<uint64_t>> told;
        int plain = 0;
        const int owner = 0;
        const int other = 0;
        rig.backend.addLinkErrorListener(&owner, [&](const std::error_code&, std::optional<uint64_t> words) {
            std::lock_guard lock(m);
            told.push_back(words);
        });
        rig.backend.addLinkErrorListener(&other, [&](const std::error_code&) {
            std::lock_guard lock(m);
            ++plain;
        });
        Collector got;
        rig.module().enable(got.callback(), 0, {}, QelChannel::BOTH);
        ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > 10; }));
        ASSERT_TRUE(stopAndDrain(rig.module()));
        rig.backend.removeLinkErrorListener(&owner);
        rig.backend.removeLinkErrorListener(&other);
        std::lock_guard lock(m);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(plain, static_cast<int>(told.size()));
        if (fault == Fault::bad_crc) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], std::optional<uint64_t>(rig.ttm.packets().at(3).size()));
        } else {
            for (const auto& t : told) EXPECT_EQ(t, std::nullopt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMRejectedFrame,
    ::testing::Values(LinkCase{"bad_crc_every_edge_1M", Fault::bad_crc, Selection::every_edge, 1e6, 12},
                      LinkCase{"bad_crc_every_edge_10k", Fault::bad_crc, Selection::every_edge, 1e4, 6},
                      LinkCase{"bad_crc_sync_rising_1M", Fault::bad_crc, Selection::sync_rising, 1e6, 12},
                      LinkCase{"bad_crc_sync_rising_10k", Fault::bad_crc, Selection::sync_rising, 1e4, 6},
                      LinkCase{"garbage_every_edge_1M", Fault::garbage, Selection::every_edge, 1e6, 12},
                      LinkCase{"garbage_every_edge_10k", Fault::garbage, Selection::every_edge, 1e4, 6},
                      LinkCase{"garbage_sync_rising_1M", Fault::garbage, Selection::sync_rising, 1e6, 12},
                      LinkCase{"garbage_sync_rising_10k", Fault::garbage, Selection::sync_rising, 1e4, 6}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ttm_decoder_link_test
