// Decoding of the time-tag stream: framing, END OF STREAM, discarding, sync
// reconstruction and collapse, resynchronisation after lost packets.
//
// Streams are built here from the stream format directly (tag packets opened
// whenever the shared upper timestamp bits change), not with the decoder's
// own masks.

#include "ttm_lossy_stream.h"
#include "ttmconversion.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <optional>
#include <vector>

namespace ttm_decoder_test {

namespace {

using Records = std::vector<ttm_measurement>;
constexpr uint8_t R = ttm_measurement::RISING;
constexpr uint8_t F = ttm_measurement::FALLING;

struct Format {
    uint32_t channel_bits;
    bool edge_bit;
    uint32_t tsWidth() const { return 32 - channel_bits - (edge_bit ? 1 : 0); }
};

uint32_t tagWord(const Format& f, const ttm_measurement& m) {
    const uint32_t w = f.tsWidth();
    uint32_t word = static_cast<uint32_t>(m.timestamp) & ((uint32_t(1) << w) - 1);
    if (f.edge_bit && m.edge == R) {
        word |= uint32_t(1) << w;
    }
    word |= uint32_t(m.channel) << (32 - f.channel_bits);
    return word;
}

// Tag packets for `tags`, a new packet whenever timestamp bits w..63 change
// or a packet reaches `max_tags`; optionally the END OF STREAM marker.
std::vector<uint32_t> buildStream(const Format& f, const Records& tags, std::size_t max_tags, bool end = true,
                                  std::vector<std::size_t>* packet_starts = nullptr) {
    const uint32_t w = f.tsWidth();
    const uint32_t header_bits = w >= 24 ? (0xFFFFFFFFu << w) : 0;
    std::vector<uint32_t> s;
    std::size_t i = 0;
    while (i < tags.size()) {
        const uint64_t upper = tags[i].timestamp >> w;
        std::size_t j = i;
        while (j < tags.size() && j - i < max_tags && (tags[j].timestamp >> w) == upper) {
            ++j;
        }
        if (packet_starts) {
            packet_starts->push_back(s.size());
        }
        const uint32_t n = static_cast<uint32_t>(j - i) + 1;
        s.push_back(n | (static_cast<uint32_t>(tags[i].timestamp) & header_bits));
        s.push_back(static_cast<uint32_t>(tags[i].timestamp >> 32));
        for (std::size_t k = i; k < j; ++k) {
            s.push_back(tagWord(f, tags[k]));
        }
        i = j;
    }
    if (end) {
        s.push_back(0);
    }
    return s;
}

// Random tags in time order, representable in format f (with fewer than 24
// timestamp bits in a tag word, bits w..31 cannot travel and stay 0).
Records randomTags(const Format& f, std::size_t count, uint32_t seed, uint64_t start = 0x123456789ull) {
    std::mt19937_64 rng(seed);
    const uint32_t w = f.tsWidth();
    const uint32_t channels = f.channel_bits >= 8 ? 256 : (1u << f.channel_bits);
    Records r;
    uint64_t t = start;
    for (std::size_t i = 0; i < count; ++i) {
        t += rng() % 5000;
        if (w < 24 && ((t >> w) & ((uint64_t(1) << (32 - w)) - 1)) != 0) {
            t = ((t >> 32) + 1) << 32;  // jump to the next value of bits 32..63
        }
        const auto ch = static_cast<uint8_t>(rng() % channels);
        const uint8_t e = f.edge_bit ? ((rng() & 1) ? R : F) : R;
        r.emplace_back(ch, e, t);
    }
    return r;
}

std::string show(const Records& r) {
    std::string s;
    for (const auto& m : r) {
        s += "(" + std::to_string(m.channel) + "," + (m.edge == R ? "R" : m.edge == F ? "F" : "?") + "," +
             std::to_string(m.timestamp) + ") ";
    }
    return s;
}

// A decoder with the layout most tests use (TS_WIDTH 27), its log lines and
// END OF STREAM count.
struct DecoderFixture : ::testing::Test {
    Format fmt{4, true};
    TTMDecoder dec{2, 4, true};
    std::vector<std::pair<TTMDecoder::LogLevel, std::string>> lines;
    int end_of_stream = 0;

    void SetUp() override {
        dec.setLogSink([this](TTMDecoder::LogLevel l, const std::string& s) { lines.emplace_back(l, s); });
    }
    void countEndOfStream() {
        dec.setEndOfStreamHook([this] {
            ++end_of_stream;
            dec.setDiscarding(false);
        });
    }
    std::vector<std::string> at(TTMDecoder::LogLevel level) const {
        std::vector<std::string> e;
        for (const auto& [l, s] : lines) {
            if (l == level) {
                e.push_back(s);
            }
        }
        return e;
    }
    std::vector<std::string> errors() const { return at(TTMDecoder::LogLevel::error); }
    std::vector<std::string> warnings() const { return at(TTMDecoder::LogLevel::warn); }
    // One packet per tag run sharing bits 27..63; sync period in tag units.
    std::vector<uint32_t> stream(const Records& tags, bool end = false) { return buildStream(fmt, tags, 1000, end); }
    void setPeriod(uint64_t tag_units) { dec.setSyncPeriodLsb(tag_units << dec.bitTrunc()); }
};

}  // namespace

TEST(TTMDecoderLayout, MasksFromRegisters) {
    TTMDecoder d(0, 4, true);
    EXPECT_EQ(d.tsWidth(), 27u);
    EXPECT_EQ(d.headerTimeMask(), 0xF8000000u);
    EXPECT_EQ(d.channelShift(), 28u);
    EXPECT_EQ(d.tsMask(), 0x07FFFFFFu);
    EXPECT_EQ(d.edgeMask(), 0x08000000u);
    EXPECT_EQ(d.channelMask(), 0xF0000000u);

    TTMDecoder narrow(0, 8, true);  // 23 timestamp bits: the header carries none
    EXPECT_EQ(narrow.tsWidth(), 23u);
    EXPECT_EQ(narrow.headerTimeMask(), 0u);
    EXPECT_EQ(narrow.edgeMask(), 0x00800000u);
    EXPECT_EQ(narrow.channelMask(), 0xFF000000u);

    EXPECT_THROW(TTMDecoder(0, 0, false), std::out_of_range);
    // A record's channel is one byte: channel 256 would read as channel 0.
    EXPECT_THROW(TTMDecoder(0, 9, false), std::out_of_range);
    EXPECT_THROW(TTMDecoder(0, 32, false), std::out_of_range);
}

TEST(TTMDecoderLayout, SyncPeriodIsStoredInTagUnits) {
    TTMDecoder d(3, 4, true);
    d.setSyncPeriodLsb(800);  // converter LSBs; a tag step is 2^3 of them
    EXPECT_EQ(d.syncPeriod(), 100u);
    d.setSyncPeriodLsb(0);
    EXPECT_EQ(d.syncPeriod(), 0u);
}

TEST_F(DecoderFixture, PacketWithEdgeBitAndHeaderTimeBits) {
    const Records out = dec.decode({0xE0000003, 0x00000001, 0x18000005, 0x10000005});
    EXPECT_EQ(out, (Records{{1, R, 0x1E0000005}, {1, F, 0x1E0000005}})) << show(out);
    EXPECT_EQ(dec.heldWords(), 0u);
    EXPECT_EQ(dec.captured(), 2u);
}

TEST_F(DecoderFixture, PacketSplitAcrossChunksDecodesOnceComplete) {
    const std::vector<uint32_t> words{0xE0000003, 0x00000001, 0x18000005, 0x10000005};
    for (std::size_t cut = 1; cut < words.size(); ++cut) {
        TTMDecoder d(0, 4, true);
        EXPECT_TRUE(d.decode({words.begin(), words.begin() + cut}).empty()) << "cut " << cut;
        EXPECT_EQ(d.heldWords(), cut);
        const Records out = d.decode({words.begin() + cut, words.end()});
        EXPECT_EQ(out, (Records{{1, R, 0x1E0000005}, {1, F, 0x1E0000005}})) << "cut " << cut;
        EXPECT_EQ(d.heldWords(), 0u);
    }
}

TEST_F(DecoderFixture, EndOfStreamEndsTheCallAndClearsDiscarding) {
    // Without a hook the decoder clears the flag itself.
    dec.setDiscarding(true);
    EXPECT_TRUE(dec.decode({0x00000000}).empty());
    EXPECT_FALSE(dec.discarding());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().second, "Received END OF STREAM");
    EXPECT_EQ(lines.back().first, TTMDecoder::LogLevel::debug);

    // Words after the marker wait for the next call.
    countEndOfStream();
    EXPECT_TRUE(dec.decode({0x00000000, 0xE0000003, 0x00000001, 0x18000005, 0x10000005}).empty());
    EXPECT_EQ(end_of_stream, 1);
    EXPECT_EQ(dec.heldWords(), 4u);
    EXPECT_EQ(dec.decode({}).size(), 2u);
}

TEST_F(DecoderFixture, DiscardingSkipsPacketsButHonoursEndOfStream) {
    countEndOfStream();
    const Records tags = randomTags(fmt, 300, 5);
    std::vector<uint32_t> s = stream(tags, true);
    dec.setDiscarding(true);
    // Cut anywhere: partial packets are still held, then skipped whole.
    const std::size_t cut = s.size() / 3 + 1;
    EXPECT_TRUE(dec.decode({s.begin(), s.begin() + cut}).empty());
    EXPECT_TRUE(dec.discarding());
    EXPECT_TRUE(dec.decode({s.begin() + cut, s.end()}).empty());
    EXPECT_EQ(end_of_stream, 1);
    EXPECT_FALSE(dec.discarding());
    EXPECT_EQ(dec.heldWords(), 0u);
}

// The same stream, whole and cut at random points into chunks of 1 word up to
// a few packets, decodes to exactly the tags it was built from.
TEST(TTMDecoderStream, RandomCutsDecodeToTheTagsSent) {
    const Format formats[] = {{4, true}, {3, false}, {8, true}, {8, false}, {1, true}};
    for (const Format& f : formats) {
        SCOPED_TRACE("channel bits " + std::to_string(f.channel_bits) + (f.edge_bit ? " with" : " without") +
                     " edge bit");
        const Records tags = randomTags(f, 5000, f.channel_bits * 31 + 1);
        const std::vector<uint32_t> s = buildStream(f, tags, 37, true);

        TTMDecoder whole(0, f.channel_bits, f.edge_bit);
        EXPECT_EQ(whole.decode(s), tags);

        std::mt19937 rng(f.channel_bits);
        for (int round = 0; round < 20; ++round) {
            TTMDecoder d(0, f.channel_bits, f.edge_bit);
            int ends = 0;
            d.setEndOfStreamHook([&] { ++ends; });
            Records out;
            std::size_t p = 0;
            while (p < s.size()) {
                const std::size_t n = std::min<std::size_t>(s.size() - p, 1 + rng() % (round < 10 ? 8 : 200));
                Records part = d.decode({s.begin() + p, s.begin() + p + n});
                out.insert(out.end(), part.begin(), part.end());
                p += n;
            }
            ASSERT_EQ(out, tags) << "round " << round;
            EXPECT_EQ(ends, 1);
            EXPECT_EQ(d.heldWords(), 0u);
            EXPECT_EQ(d.captured(), tags.size());
        }
    }
}

// Reconstruction without collapse, P = 100, T = 25: the synthetic sync at
// 1400, put in before the event at 1405, is replaced by the real one at 1410.
TEST_F(DecoderFixture, ReconstructionReplacesSyntheticSyncInTheSameChunk) {
    setPeriod(100);
    const Records in{{0, R, 1000}, {1, R, 1350}, {1, R, 1405}, {0, R, 1410}};
    const Records out = dec.decode(stream(in));
    EXPECT_EQ(out, (Records{{0, R, 1000}, {0, R, 1100}, {0, R, 1200}, {0, R, 1300}, {1, R, 1350}, {1, R, 1405},
                            {0, R, 1410}}))
        << show(out);
    EXPECT_EQ(dec.nextSync(), 1510u);
}

TEST_F(DecoderFixture, ReconstructionDropsLateSyncWhoseSyntheticLeftEarlier) {
    setPeriod(100);
    const Records first = dec.decode(stream({{0, R, 1000}, {1, R, 1350}, {1, R, 1405}}));
    EXPECT_EQ(first, (Records{{0, R, 1000}, {0, R, 1100}, {0, R, 1200}, {0, R, 1300}, {1, R, 1350}, {0, R, 1400},
                              {1, R, 1405}}))
        << show(first);
    EXPECT_TRUE(dec.decode(stream({{0, R, 1410}})).empty());
    EXPECT_EQ(dec.nextSync(), 1510u);
}

// A second replacement in one call must not remove the record that moved
// into the place of the first removed synthetic sync.
TEST_F(DecoderFixture, SecondReplaceInOneCallRemovesNothing) {
    struct Case {
        const char* name;
        bool collapse;
        Records in;
        Records out;
        uint64_t next_sync;
    };
    const Case cases[] = {
        {"event moves into the removed place",
         false,
         {{0, R, 1000}, {1, R, 1405}, {0, R, 1410}, {0, R, 1420}},
         {{0, R, 1000}, {0, R, 1100}, {0, R, 1200}, {0, R, 1300}, {1, R, 1405}, {0, R, 1410}},
         1520},
        {"real sync moves into the removed place",
         false,
         {{0, R, 1000}, {0, R, 1100}, {0, R, 1105}},
         {{0, R, 1000}, {0, R, 1100}},
         1205},
        {"collapse: event moves into the removed place",
         true,
         {{0, R, 1000}, {1, R, 1010}, {0, R, 1001}, {0, R, 910}},
         {{1, R, 1010}},
         1010},
    };
    for (const Case& c : cases) {
        TTMDecoder d(0, 4, true);
        d.setSyncPeriodLsb(100);
        const Records out = d.decode(buildStream(fmt, c.in, 1000, false), {c.collapse, true});
        EXPECT_EQ(out, c.out) << c.name << ": " << show(out);
        EXPECT_EQ(d.nextSync(), c.next_sync) << c.name;
    }
}

TEST_F(DecoderFixture, CollapseWithoutReconstructionKeepsLastSyncBeforeEvent) {
    const Records out = dec.decode(stream({{0, F, 10}, {0, R, 20}, {2, F, 25}}), {true, true});
    EXPECT_EQ(out, (Records{{0, R, 20}, {2, F, 25}})) << show(out);
    EXPECT_FALSE(dec.pendingSync());

    // A sync held back at the end of a chunk goes out before the next event.
    EXPECT_TRUE(dec.decode(stream({{0, F, 40}}), {true, false}).empty());
    EXPECT_TRUE(dec.pendingSync());
    EXPECT_EQ(dec.decode(stream({{3, R, 45}}), {true, false}), (Records{{0, R, 40}, {3, R, 45}}));
}

TEST_F(DecoderFixture, CollapseWithReconstruction) {
    setPeriod(100);
    const Records out = dec.decode(stream({{0, R, 1000}, {1, R, 1010}, {1, R, 1020}, {1, R, 1130}}), {true, true});
    EXPECT_EQ(out, (Records{{0, R, 1000}, {1, R, 1010}, {1, R, 1020}, {0, R, 1100}, {1, R, 1130}})) << show(out);
    EXPECT_EQ(dec.nextSync(), 1200u);
}

TEST_F(DecoderFixture, ReconstructionOffOrNoPeriodPassesSyncsThrough) {
    const Records in{{0, R, 1000}, {1, R, 1350}, {0, R, 1410}};
    EXPECT_EQ(dec.decode(stream(in)), in);  // period still 0
    setPeriod(100);
    EXPECT_EQ(dec.decode(stream(in), {false, false}), in);
}

// A gap of many periods (here: a corrupted timestamp) is reported instead of
// being filled with synthetic syncs; the phase moves past the event.
TEST_F(DecoderFixture, OverlongSyncGapIsSkipped) {
    setPeriod(100);
    dec.setMaxSyntheticSyncs(10);
    const Records out = dec.decode(stream({{0, R, 1000}, {1, R, 1000 + 100 * 50 + 5}}));
    EXPECT_EQ(out, (Records{{0, R, 1000}, {1, R, 6005}})) << show(out);
    EXPECT_EQ(dec.nextSync(), 6100u);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("50 sync periods"), std::string::npos) << warnings()[0];
    EXPECT_EQ(dec.omittedSyncs(), 50u);
}

// A real tag that ends a gap of more periods than reconstruction fills is
// delivered, up to the longest gap a 64-bit timestamp allows; the periods
// left out are counted and reported once per gap.
TEST_F(DecoderFixture, RealTagAfterAnOverlongGapIsDelivered) {
    setPeriod(100);
    const uint64_t top = ~uint64_t(0);
    const uint64_t longest = 1000 + (top - 1000) / 100 * 100;  // the last sync time before 2^64
    struct Case {
        const char* name;
        Records in;
        Records out;
        uint64_t omitted;
    };
    const uint64_t over = TTMDecoder::DEFAULT_MAX_SYNTHETIC_SYNCS + 5;
    const Case cases[] = {
        {"sync_in_phase", {{0, R, 1000}, {0, R, 1000 + 100 * over}}, {{0, R, 1000}, {0, R, 1000 + 100 * over}},
         over - 1},
        {"sync_late_in_its_period", {{0, R, 1000}, {0, R, 1000 + 100 * over + 10}},
         {{0, R, 1000}, {0, R, 1000 + 100 * over + 10}}, over - 1},
        {"sync_out_of_phase", {{0, R, 1000}, {0, R, 1000 + 100 * over + 60}},
         {{0, R, 1000}, {0, R, 1000 + 100 * over + 60}}, over},
        {"event", {{0, R, 1000}, {2, F, 1000 + 100 * over + 5}}, {{0, R, 1000}, {2, F, 1000 + 100 * over + 5}}, over},
        {"sync_at_the_end_of_the_range", {{0, R, 1000}, {0, R, longest}}, {{0, R, 1000}, {0, R, longest}},
         (longest - 1000) / 100 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dec.reset();
        dec.resetCounters();
        lines.clear();
        // A packet that jumps this far ahead is taken once the stream goes on
        // from it; here the stream ends after it.
        const bool far = c.in.back().timestamp - c.in.front().timestamp > (uint64_t(1) << 44);
        const Records out = dec.decode(stream(c.in, far));
        EXPECT_EQ(out, c.out) << show(out);
        EXPECT_EQ(dec.omittedSyncs(), c.omitted);
        EXPECT_EQ(warnings().size(), 1u);
        // The phase goes on from the tag: the next period is filled again.
        if (c.out.back().channel == 0 && c.out.back().timestamp <= top - 250) {
            const uint64_t t = c.out.back().timestamp;
            const Records next = dec.decode(stream({{1, R, t + 250}}));
            EXPECT_EQ(next, (Records{{0, R, t + 100}, {0, R, t + 200}, {1, R, t + 250}})) << show(next);
        }
    }
}

// Up to the limit every missing period gets its synthetic sync.
TEST_F(DecoderFixture, GapAtTheLimitIsFilledCompletely) {
    setPeriod(100);
    const uint64_t periods = TTMDecoder::DEFAULT_MAX_SYNTHETIC_SYNCS - 1;
    const Records out = dec.decode(stream({{0, R, 1000}, {1, R, 1000 + 100 * periods + 50}}));
    ASSERT_EQ(out.size(), periods + 2);
    for (uint64_t i = 0; i < periods; ++i) {
        ASSERT_EQ(out[1 + i], ttm_measurement(0, R, 1100 + 100 * i));
    }
    EXPECT_EQ(dec.omittedSyncs(), 0u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(DecoderFixture, SyncTimesNearTheEndOfTheRangeDoNotWrap) {
    setPeriod(100);
    const uint64_t top = ~uint64_t(0);
    const Records out = dec.decode(stream({{0, R, top - 150}, {1, R, top}}));
    EXPECT_EQ(out, (Records{{0, R, top - 150}, {0, R, top - 50}, {1, R, top}})) << show(out);
    EXPECT_EQ(dec.nextSync(), TTMDecoder::NO_SYNC);
}

// State of one acquisition must not leak into the next: a held partial
// packet would misframe the new stream, a held sync would be emitted before
// its first event.
TEST_F(DecoderFixture, ResetForgetsPartialPacketAndPendingSync) {
    std::vector<uint32_t> s = stream({{0, R, 500}, {1, R, 600}, {2, R, 700}});
    s.pop_back();  // a partial packet is held
    EXPECT_TRUE(dec.decode(s).empty());
    EXPECT_GT(dec.heldWords(), 0u);
    dec.reset();
    EXPECT_EQ(dec.heldWords(), 0u);
    const Records fresh{{3, F, 900}};
    EXPECT_EQ(dec.decode(stream(fresh)), fresh);

    EXPECT_TRUE(dec.decode(stream({{0, R, 950}}), {true, false}).empty());
    ASSERT_TRUE(dec.pendingSync());
    setPeriod(100);
    EXPECT_EQ(dec.decode(stream({{0, R, 1000}}), {false, true}).size(), 1u);
    EXPECT_EQ(dec.nextSync(), 1100u);

    dec.requestReset();  // from another thread: applied by the next decode
    EXPECT_EQ(dec.decode(stream({{2, R, 2000}}), {true, false}), (Records{{2, R, 2000}}));
    EXPECT_EQ(dec.nextSync(), TTMDecoder::NO_SYNC);
    EXPECT_FALSE(dec.pendingSync());
}

TEST_F(DecoderFixture, ConversionFactorIsAppliedToEveryRecord) {
    setPeriod(100);
    // 4000 ps, 12 bits, BIT_TRUNC 2: one tag step is 3906.25 fs; unit 10 ps.
    dec.setConversionFactor(ttm_conversion::conversionFactor(4000, 2, 12, 10000));
    const Records out = dec.decode(stream({{0, R, 1000}, {1, R, 1150}}));
    // Synthetic syncs are converted as well.
    EXPECT_EQ(out, (Records{{0, R, 390}, {0, R, 429}, {1, R, 449}})) << show(out);
}

// A held partial packet gathering one-word chunks: each call only appends
// (quadratic copying would make this crawl), and the packet decodes once.
// ---------------------------------------------------------------------------
// A word 0 is END OF STREAM only where a header is due. Inside a tag packet it
// is data: the high word while timestamps are below 2^32, or a tag word;
// however the words fall into chunks, they are one sequence.

namespace {

using Chunks = std::vector<std::vector<uint32_t>>;

// The stream as the board cut it into stream packets, regrouped as the link
// may deliver it: one chunk per packet, all joined, or neighbours joined.
enum class Delivery { per_packet, joined, pairs };

Chunks deliver(const Chunks& packets, Delivery how) {
    if (how == Delivery::per_packet) return packets;
    Chunks out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (out.empty() || (how == Delivery::pairs && i % 2 == 0)) out.emplace_back();
        out.back().insert(out.back().end(), packets[i].begin(), packets[i].end());
    }
    return out;
}

struct ZeroCase {
    std::string name;
    Chunks packets;  // stream packets before the stop, as the board sent them
    Records want;
    uint64_t ignored = 0;  // late markers of an earlier acquisition among them
};

std::vector<ZeroCase> zeroCases() {
    std::vector<ZeroCase> cases;
    // The board's packets: headers, high words 0 and tag words each in a
    // stream packet of their own.
    cases.push_back({"header_word1_tags",
                     {{0x3}, {0x0}, {0xC8010000, 0x38010027}, {0x3}, {0x0}, {0x58010100, 0x78010200}},
                     {{12, R, 0x10000}, {3, R, 0x10027}, {5, R, 0x10100}, {7, R, 0x10200}}});
    // A tag word 0 (channel 0, falling, time 0) alone in a packet, and a
    // packet whose only tag word is 0.
    cases.push_back({"tag_word_0",
                     {{0x4, 0x0}, {0x18000005}, {0x0}, {0x28000007}, {0x2}, {0x0}, {0x0}, {0x3, 0x0, 0x3800000A}, {0x0}},
                     {{1, R, 5}, {0, F, 0}, {2, R, 7}, {0, F, 0}, {3, R, 10}, {0, F, 0}}});
    // Random tags below 2^32, split [header] [high word] [tags].
    {
        const Format f{4, true};
        Records tags = randomTags(f, 300, 5, 0x1000);
        for (auto& m : tags) m.timestamp &= 0xFFFFFFFFu;
        std::sort(tags.begin(), tags.end(),
                  [](const ttm_measurement& a, const ttm_measurement& b) { return a.timestamp < b.timestamp; });
        std::vector<std::size_t> starts;
        const std::vector<uint32_t> s = buildStream(f, tags, 7, false, &starts);
        Chunks packets;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
            packets.push_back({s[starts[i]]});
            packets.push_back({s[starts[i] + 1]});
            packets.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[i] + 2),
                                 s.begin() + static_cast<std::ptrdiff_t>(end));
        }
        cases.push_back({"random_below_2_32", packets, tags});
    }
    // A late marker of an earlier acquisition, where a header is due: it is
    // swallowed, and the zeros around it stay data.
    cases.push_back({"late_marker_between_packets",
                     {{0x3}, {0x0}, {0xC8010000, 0x38010027}, {0x0}, {0x3}, {0x0}, {0x58010100, 0x78010200}},
                     {{12, R, 0x10000}, {3, R, 0x10027}, {5, R, 0x10100}, {7, R, 0x10200}},
                     1});
    cases.push_back({"late_marker_first",
                     {{0x0}, {0x3}, {0x0}, {0xC8010000, 0x38010027}},
                     {{12, R, 0x10000}, {3, R, 0x10027}},
                     1});
    return cases;
}

}  // namespace

// Every case is decoded as the first acquisition and after an earlier one,
// with the data arriving while the acquisition runs (a marker would be a late
// one) or after its stop (the board flushing), in every grouping of the
// board's packets: the records are the stream format's decoding, and no
// counter moves.
TEST(TTMDecoderZeroWords, ZeroInsideAPacketIsDataWhereverTheChunksFall) {
    for (const ZeroCase& c : zeroCases()) {
        for (const bool earlier : {false, true}) {
            for (const bool running : {true, false}) {
                if (c.ignored > 0 && !running) continue;  // a late marker comes while the next one runs
                for (const Delivery how : {Delivery::per_packet, Delivery::joined, Delivery::pairs}) {
                    SCOPED_TRACE(c.name + (earlier ? " after an earlier acquisition" : " first acquisition") +
                                 (running ? ", running" : ", after the stop") + ", delivery " +
                                 std::to_string(static_cast<int>(how)));
                    TTMDecoder d(0, 4, true);
                    // What the module accepts for 16 channels, both edges.
                    TTMDecoder::TagFilter filter;
                    filter.channels = 16;
                    filter.edges.fill(R | F);
                    d.setTagFilter(filter);
                    std::vector<std::string> logged;
                    d.setLogSink([&](TTMDecoder::LogLevel l, const std::string& text) {
                        if (l != TTMDecoder::LogLevel::debug) logged.push_back(text);
                    });
                    int ends = 0;
                    d.setEndOfStreamHook([&] { ++ends; });
                    if (earlier) {
                        const Format f{4, true};
                        const Records before = randomTags(f, 500, 9);
                        EXPECT_EQ(d.decode(buildStream(f, before, 40, true)), before);
                        ASSERT_EQ(ends, 1);
                        ends = 0;
                        d.requestReset();  // the next enable
                    }
                    d.setEndOfStreamAccepted(!running);
                    Records out;
                    Chunks chunks = deliver(c.packets, how);
                    if (!running) {
                        // After the stop the marker may ride with the data.
                        if (how == Delivery::joined) chunks.back().push_back(0);
                    }
                    for (const auto& chunk : chunks) {
                        const Records part = d.decode(chunk);
                        out.insert(out.end(), part.begin(), part.end());
                    }
                    if (running || how != Delivery::joined) {
                        d.setEndOfStreamAccepted(true);
                        const Records part = d.decode({0});
                        out.insert(out.end(), part.begin(), part.end());
                    }
                    EXPECT_EQ(out, c.want) << show(out);
                    EXPECT_EQ(ends, 1);
                    EXPECT_EQ(d.heldWords(), 0u);
                    EXPECT_EQ(d.streamGaps(), 0u);
                    EXPECT_EQ(d.skippedWords(), 0u);
                    EXPECT_EQ(d.omittedSyncs(), 0u);
                    EXPECT_EQ(d.ignoredMarkers(), c.ignored);
                    EXPECT_EQ(logged.size(), c.ignored) << (logged.empty() ? "" : logged.front());
                    if (testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// An earlier acquisition ended without its marker, which comes after this
// acquisition's stop, joined with (or just before) this acquisition's last
// words: it is swallowed, and the stream ends with its own marker. A held
// marker that nothing follows was the stream's own end.
TEST(TTMDecoderZeroWords, OwedMarkerAfterTheStopIsSwallowedWhenWordsFollowIt) {
    const std::vector<uint32_t> p1{0x3, 0x0, 0xC8010000, 0x38010027};
    const std::vector<uint32_t> p2{0x3, 0x0, 0x58010100, 0x78010200};
    const Records both{{12, R, 0x10000}, {3, R, 0x10027}, {5, R, 0x10100}, {7, R, 0x10200}};
    const Records one(both.begin(), both.begin() + 2);
    auto join = [](std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Chunks chunks;
        bool finish;  // no more data come: the owner ends the held marker
        Records want;
        uint64_t ignored;
    };
    const std::vector<uint32_t> end{0};
    const Case cases[] = {
        {"joined_with_the_tail", {join({p1, end, p2, end})}, false, both, 1},
        {"last_of_its_chunk", {join({p1, end}), join({p2, end})}, false, both, 1},
        {"alone_then_the_own_marker", {p1, end, end}, false, one, 1},
        {"never_came", {p1, end}, true, one, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTMDecoder d(0, 4, true);
        int ends = 0;
        d.setEndOfStreamHook([&] { ++ends; });
        d.setMarkerOwed(true);
        Records out;
        for (const auto& chunk : c.chunks) {
            const Records part = d.decode(chunk);
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(ends, c.finish ? 0 : 1);
        EXPECT_EQ(d.finishHeldMarker(), c.finish);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(out, c.want) << show(out);
        EXPECT_EQ(d.ignoredMarkers(), c.ignored);
        EXPECT_EQ(d.heldWords(), 0u);
        EXPECT_EQ(d.skippedWords() + d.streamGaps(), 0u);
        EXPECT_FALSE(d.markerOwed());
    }
}

// A packet whose base jumps far ahead of the last one (a quiet input) is
// taken at once. Misframed words give such bases too, and go on giving bases
// that run back: a far packet that the packets at hand after it refute is
// not taken, and never becomes the reference that drops the real packets
// after it.
TEST(TTMDecoderZeroWords, FarJumpIsTakenAtOnceUnlessThePacketsAfterItRunBack) {
    const Format f{4, true};
    const uint64_t start = 0x500000000ull;
    const Records first{{1, R, start + 1}, {2, F, start + 2}};
    const uint64_t quiet = start + (uint64_t(1) << 50);  // a long quiet spell
    const Records later{{3, R, quiet + 1}, {1, F, quiet + 2}, {2, R, quiet + (uint64_t(1) << 27) + 5},
                        {3, F, quiet + (uint64_t(2) << 27) + 9}};
    {
        SCOPED_TRACE("a quiet input");
        TTMDecoder d(0, 4, true);
        EXPECT_EQ(d.decode(buildStream(f, first, 10, false)), first);
        std::vector<std::size_t> starts;
        const std::vector<uint32_t> s = buildStream(f, later, 10, false, &starts);
        ASSERT_EQ(starts.size(), 3u);
        // Each packet comes out with the chunk that completes it.
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
            const Records out = d.decode({s.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                          s.begin() + static_cast<std::ptrdiff_t>(end)});
            const Records want = i == 0 ? Records(later.begin(), later.begin() + 2) : Records{later[i + 1]};
            EXPECT_EQ(out, want) << "packet " << i << ": " << show(out);
        }
        EXPECT_TRUE(d.decode({0}).empty());
        EXPECT_EQ(d.streamGaps(), 0u);
        EXPECT_EQ(d.skippedWords(), 0u);
        EXPECT_EQ(d.heldWords(), 0u);
    }
    {
        SCOPED_TRACE("a misframed packet");
        // The stream packet after a header is lost: its first tag word is
        // read as the high word, a base around 2^60, and the packets after
        // it are misframed too, until one runs back.
        TTMDecoder d(0, 4, true);
        // Inputs 1-3 as the module asks for them: the headers and high
        // words of these packets read as channel 0 and can be no tag.
        TTMDecoder::TagFilter filter;
        filter.channels = 4;
        filter.edges[1] = filter.edges[2] = filter.edges[3] = R | F;
        d.setTagFilter(filter);
        std::vector<std::string> errors;
        d.setLogSink([&](TTMDecoder::LogLevel l, const std::string& text) {
            if (l == TTMDecoder::LogLevel::error) errors.push_back(text);
        });
        Records next;
        for (uint64_t i = 0; i < 40; ++i) next.emplace_back(static_cast<uint8_t>(3 - i % 3), R, start + 100 + i * 7);
        std::vector<uint32_t> s = buildStream(f, first, 10, false);
        const std::size_t damaged = s.size();
        const std::vector<uint32_t> rest = buildStream(f, next, 8, true);
        s.insert(s.end(), rest.begin(), rest.end());
        Records out = d.decode({s.begin(), s.begin() + static_cast<std::ptrdiff_t>(damaged) + 1});
        d.markGap();
        const Records part = d.decode({s.begin() + static_cast<std::ptrdiff_t>(damaged) + 2, s.end()});
        out.insert(out.end(), part.begin(), part.end());
        // The damaged packet is lost (its header held at the gap, then its
        // tag words); every packet before and after it comes through.
        Records want = first;
        want.insert(want.end(), next.begin() + 8, next.end());
        EXPECT_EQ(out, want) << show(out);
        EXPECT_EQ(d.streamGaps(), 1u);
        EXPECT_EQ(d.skippedWords(), 9u);
        EXPECT_EQ(errors, (std::vector<std::string>{
                              "TTM stream out of sync: skipped 1 held words that the data after the gap cannot complete",
                              "TTM stream out of sync: skipped 8 words before the next packet header"}));
    }
}

// ---------------------------------------------------------------------------
// A clean stream, whatever the time between its packets: every tag comes out
// with the call that brings its packet's last word, and no counter moves.

namespace {

// Tags in time order with quiet spells: steps from 0 up to near the rest of
// the counter's range, around 2^44 among them.
Records quietTags(const Format& f, std::size_t count, uint32_t seed) {
    std::mt19937_64 rng(seed);
    const uint32_t w = f.tsWidth();
    const uint32_t channels = 1u << f.channel_bits;
    const uint64_t j44 = uint64_t(1) << 44;
    Records r;
    uint64_t t = rng() % 1000;
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t step = 0;
        switch (rng() % 8) {
            case 0: step = 0; break;
            case 1: step = j44 - 1 + rng() % 3; break;                     // 2^44 - 1, 2^44, 2^44 + 1
            case 2: step = (uint64_t(1) << 45) + rng() % (uint64_t(1) << 50); break;  // minutes to hours
            case 3: step = (~uint64_t(0) - t) / (2 + rng() % 8); break;   // a good part of what is left
            default: step = rng() % 5000; break;
        }
        if (~uint64_t(0) - t < step + (uint64_t(1) << 33)) step = 0;  // time never wraps
        t += step;
        if (w < 24 && ((t >> w) & ((uint64_t(1) << (32 - w)) - 1)) != 0) {
            t = ((t >> 32) + 1) << 32;  // bits w..31 cannot travel
        }
        const auto ch = static_cast<uint8_t>(rng() % channels);
        const uint8_t e = f.edge_bit ? ((rng() & 1) ? R : F) : R;
        r.emplace_back(ch, e, t);
    }
    return r;
}

}  // namespace

TEST(TTMDecoderClean, EveryTagOutWithTheCallThatCompletesItsPacket) {
    const Format formats[] = {{4, true}, {3, false}, {8, true}, {8, false}, {1, true}, {6, true}};
    for (const Format& f : formats) {
        for (uint32_t seed = 1; seed <= 30; ++seed) {
            SCOPED_TRACE("channel bits " + std::to_string(f.channel_bits) + (f.edge_bit ? " with" : " without") +
                         " edge bit, seed " + std::to_string(seed));
            const Records tags = quietTags(f, 300, seed * 7 + f.channel_bits);
            std::vector<std::size_t> starts;
            const std::vector<uint32_t> s = buildStream(f, tags, 1 + seed % 9, true, &starts);
            // Tags complete once the stream has reached their packet's end.
            std::vector<std::size_t> complete_at;  // per tag
            for (std::size_t k = 0; k < starts.size(); ++k) {
                const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size() - 1;
                for (std::size_t i = starts[k] + 2; i < end; ++i) complete_at.push_back(end);
            }
            ASSERT_EQ(complete_at.size(), tags.size());

            std::mt19937 rng(seed);
            TTMDecoder d(0, f.channel_bits, f.edge_bit);
            TTMDecoder::TagFilter filter;
            filter.channels = 1u << f.channel_bits;
            filter.edges.fill(R | F);
            if (seed % 3 == 0) d.setTagFilter(filter);
            int ends = 0;
            d.setEndOfStreamHook([&] { ++ends; });
            Records out;
            for (std::size_t p = 0; p < s.size();) {
                std::size_t n = 1 + rng() % (rng() % 2 ? 6 : 40);
                // Cuts right at packet ends, too.
                const auto next = std::upper_bound(starts.begin(), starts.end(), p);
                if (rng() % 3 == 0 && next != starts.end()) n = *next - p;
                n = std::min(n, s.size() - p);
                const Records part = d.decode({s.begin() + p, s.begin() + p + n});
                out.insert(out.end(), part.begin(), part.end());
                p += n;
                const auto due = static_cast<std::size_t>(
                    std::count_if(complete_at.begin(), complete_at.end(), [&](std::size_t e) { return e <= p; }));
                ASSERT_EQ(out.size(), due) << "after word " << p << ": " << show(part);
                ASSERT_EQ(ends, p == s.size() ? 1 : 0) << "after word " << p;
            }
            EXPECT_EQ(out, tags);
            EXPECT_EQ(d.streamGaps(), 0u);
            EXPECT_EQ(d.skippedWords(), 0u);
            EXPECT_EQ(d.ignoredMarkers(), 0u);
            EXPECT_EQ(d.heldWords(), 0u);
        }
    }
}

// The rejected frame's length, told with the mark, where every word could
// be a tag (every edge of every input): the packet held at the gap is
// completed where nothing was lost and dropped where the frame's words were
// the stream's, at once, with the loss placed before the first record after
// it; without a length the words after the gap still complete it where only
// the header due there holds, and a loss is placed after its held records.
TEST(TTMDecoderClean, TheRejectedFramesLengthSettlesTheFramingAtOnce) {
    constexpr uint32_t TAG = 0x18100000;  // channel 1, rising; times above any count
    // P0: 10 tags, then P1-P4 of 3 tags each, then END OF STREAM.
    std::vector<uint32_t> stream = {11, 0};
    for (uint32_t i = 0; i < 10; ++i) stream.push_back(TAG + i);
    for (uint32_t k = 1; k <= 4; ++k) {
        stream.insert(stream.end(), {4, 0});
        for (uint32_t i = 0; i < 3; ++i) stream.push_back(TAG + 16 * k + i);
    }
    stream.push_back(0);
    Records tags;
    for (uint32_t w : stream)
        if (w >= TAG) tags.emplace_back(uint8_t(1), R, uint64_t(w & 0x7FFFFFF));
    const auto words = [&](std::size_t from, std::size_t to) {
        return std::vector<uint32_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                     stream.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const auto loss = [](ttm_loss::kind_type kind, uint64_t index, uint64_t count) {
        ttm_loss l;
        l.kind = kind;
        l.index = index;
        l.count = count;
        return l;
    };
    const Records after_p0(tags.begin() + 10, tags.end());
    struct Case {
        const char* name;
        std::size_t lost;                  // stream words after the first 6 that never come
        std::optional<uint64_t> told;      // the length given with the mark
        Records second_call;               // what the call after the gap returns
        std::vector<ttm_loss> losses;      // placed in it
        uint64_t skipped;
    };
    const Case cases[] = {
        {"a stream frame of 3 words rejected", 3, 3, after_p0,
         {loss(ttm_loss::REJECTED_FRAME, 0, 3), loss(ttm_loss::SKIPPED_WORDS, 0, 9)}, 9},
        {"a 4-word register reply rejected", 0, 4, tags, {}, 0},
        {"a frame of 0 words rejected", 0, 0, tags, {}, 0},
        {"garbage", 0, std::nullopt, tags, {loss(ttm_loss::REJECTED_FRAME, 4, 0)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTMDecoder d(0, 4, true);
        TTMDecoder::TagFilter every;
        every.channels = 16;
        every.edges.fill(R | F);
        d.setTagFilter(every);
        int ends = 0;
        d.setEndOfStreamHook([&] { ++ends; });
        const Records first = d.decode(words(0, 6));  // P0's header, high word and 4 tags held
        EXPECT_TRUE(first.empty());
        EXPECT_TRUE(d.takeLosses().empty());
        d.markGap(c.told);
        const Records second = d.decode(words(6 + c.lost, stream.size()));
        EXPECT_EQ(second, c.second_call) << show(second);
        EXPECT_EQ(d.takeLosses(), c.losses);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(d.skippedWords(), c.skipped);
        EXPECT_EQ(d.streamGaps(), 1u);
        EXPECT_EQ(d.heldWords(), 0u);
    }
    // Without a filter, and the words after the gap in pieces: held until
    // they settle it.
    {
        TTMDecoder d(0, 4, true);
        (void)d.decode(words(0, 6));
        d.markGap(3);
        EXPECT_TRUE(d.decode(words(9, 14)).empty());
        EXPECT_TRUE(d.takeLosses().empty());
        const Records rest = d.decode(words(14, stream.size()));
        EXPECT_EQ(rest, after_p0) << show(rest);
        EXPECT_EQ(d.takeLosses(), (std::vector<ttm_loss>{loss(ttm_loss::REJECTED_FRAME, 0, 3),
                                                         loss(ttm_loss::SKIPPED_WORDS, 0, 9)}));
    }
}

// Gap reports where the rejected frame carried no stream words. A packet
// complete before the mark comes out at once; the packet held at the mark
// goes on where the header due after it holds (and no header of a loss
// would); everything after it comes out once a chain confirms the framing
// (here the END OF STREAM behind it), and a word 0 that is the high word of
// the next packet does not end the stream.
TEST(TTMDecoderClean, GapMarkWhereNothingWasLostCostsNothing) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> chunks;  // a gap is reported before the second
        Records first_call;                          // before the gap: at once
        Records all;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"nothing held, then a packet ending in a high word 0",
         {{0x2, 0x0, 0x18A00000}, {0x3, 0x0, 0x18A00002, 0x30A00003, 0x2, 0x0}, {0x18A00004, 0x0}},
         {{1, R, 0xA00000}},
         {{1, R, 0xA00000}, {1, R, 0xA00002}, {3, F, 0xA00003}, {1, R, 0xA00004}},
         0},
        {"nothing held, a tag word 1 that looks like a header",
         {{0x2, 0x0, 0x18000000}, {0x2, 0x0, 0x18000001, 0x2, 0x0}, {0x18000002, 0x0}},
         {{1, R, 0x0}},
         {{1, R, 0x0}, {1, R, 0x1}, {1, R, 0x2}},
         0},
        {"a packet held",
         {{0x2, 0x0, 0x18A00000, 0x3, 0x0, 0x18A00001}, {0x18A00002, 0x2, 0x0, 0x28A00003}, {0x0}},
         {{1, R, 0xA00000}},
         {{1, R, 0xA00000}, {1, R, 0xA00001}, {1, R, 0xA00002}, {2, R, 0xA00003}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTMDecoder d(0, 4, true);
        // Inputs 1-3 as the module asks for them: headers and high words of
        // these times read as channel 0, which no tag can be - where the
        // board's framing goes on is certain at the first of them.
        TTMDecoder::TagFilter filter;
        filter.channels = 4;
        filter.edges[1] = filter.edges[2] = filter.edges[3] = R | F;
        d.setTagFilter(filter);
        int ends = 0;
        d.setEndOfStreamHook([&] { ++ends; });
        Records out;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            if (i == 1) d.markGap();
            const Records part = d.decode(c.chunks[i]);
            if (i == 0) {
                EXPECT_EQ(part, c.first_call) << show(part);
            }
            if (i + 1 < c.chunks.size()) {
                EXPECT_EQ(ends, 0) << "call " << i;
            }
            out.insert(out.end(), part.begin(), part.end());
        }
        // Held for the words after the marker, none came: it ended the stream.
        Records tail;
        if (ends == 0) {
            EXPECT_TRUE(d.finishHeldMarker(&tail, {}));
        }
        out.insert(out.end(), tail.begin(), tail.end());
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(out, c.all) << show(out);
        EXPECT_EQ(d.streamGaps(), 1u);
        EXPECT_EQ(d.skippedWords(), c.skipped);
        EXPECT_EQ(d.heldWords(), 0u);
    }
}

TEST(TTMDecoderStream, LongPartialPacketGathersSmallChunks) {
    const Format f{4, true};
    Records tags;
    for (uint64_t i = 0; i < 60000; ++i) {
        tags.emplace_back(static_cast<uint8_t>(i % 16), R, (uint64_t(7) << 32) + i);
    }
    const std::vector<uint32_t> s = buildStream(f, tags, 60000, false);
    ASSERT_EQ(s.size(), 60002u);
    TTMDecoder d(0, 4, true);
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        ASSERT_TRUE(d.decode({s[i]}).empty());
    }
    EXPECT_EQ(d.heldWords(), s.size() - 1);
    EXPECT_EQ(d.decode({s.back()}), tags);
}

// One stream packet lost (a bad CRC, reported): the words after it are tag
// words of a packet whose header went missing, or the rest of a packet whose
// header was held. The decoder skips to a real header, says how many words it
// skipped, delivers every packet after the first ones after the gap and
// still sees END OF STREAM.
TEST(TTMDecoderResync, DroppedChunkIsSkippedAndEndOfStreamStillSeen) {
    const Format f{4, true};
    // Tag words whose low 24 bits exceed the packet bound cannot pass for a
    // header; that is what makes the bound useful.
    Records tags = randomTags(f, 4000, 77);
    for (auto& m : tags) {
        m.timestamp |= uint64_t(1) << 22;
        m.channel = m.channel % 2 ? 3 : 1;  // inputs 1 and 3
    }
    std::vector<std::size_t> starts;
    const std::vector<uint32_t> s = buildStream(f, tags, 40, true, &starts);

    std::mt19937 rng(3);
    std::vector<std::size_t> cuts{0};
    while (s.size() - cuts.back() >= 500) {
        cuts.push_back(cuts.back() + 50 + rng() % 400);
    }
    cuts.push_back(s.size());  // the last chunk, with END OF STREAM, keeps 50 words or more
    ASSERT_GT(cuts.size(), 10u);

    // Any chunk but the first and the last (which carries END OF STREAM).
    for (std::size_t drop = 1; drop + 2 < cuts.size(); ++drop) {
        SCOPED_TRACE("dropped chunk " + std::to_string(drop));
        TTMDecoder d(0, 4, true);
        // As the module asks for inputs 1 and 3: a header or a high word can
        // be no tag, which settles where the framing goes on.
        TTMDecoder::TagFilter filter;
        filter.channels = 4;
        filter.edges[1] = filter.edges[3] = R | F;
        d.setTagFilter(filter);
        std::vector<std::string> errors;
        d.setLogSink([&](TTMDecoder::LogLevel l, const std::string& text) {
            if (l == TTMDecoder::LogLevel::error) {
                errors.push_back(text);
            }
        });
        int ends = 0;
        d.setEndOfStreamHook([&] { ++ends; });
        Records out;
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            if (c == drop) {
                continue;
            }
            if (c == drop + 1) d.markGap();
            Records part = d.decode({s.begin() + cuts[c], s.begin() + cuts[c + 1]});
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(d.resynchronising());
        EXPECT_EQ(d.heldWords(), 0u);

        // Every packet that starts three packets' length after the gap is
        // delivered, in order, at the end of the output.
        const std::size_t safe = cuts[drop + 1] + 3 * 42;
        const auto first = std::lower_bound(starts.begin(), starts.end(), safe);
        ASSERT_NE(first, starts.end());
        std::size_t tag_index = 0;
        for (auto it = starts.begin(); it != first; ++it) {
            tag_index += (it + 1 == starts.end() ? s.size() - 1 : *(it + 1)) - *it - 2;
        }
        const Records expected_tail(tags.begin() + static_cast<std::ptrdiff_t>(tag_index), tags.end());
        ASSERT_GE(out.size(), expected_tail.size());
        EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), out.end() - expected_tail.size()));

        // Unless the gap fell exactly between packets, the framing was lost,
        // and the skip is reported with its size.
        const bool at_boundary = std::binary_search(starts.begin(), starts.end(), cuts[drop]) &&
                                 std::binary_search(starts.begin(), starts.end(), cuts[drop + 1]);
        if (!at_boundary) {
            ASSERT_GE(errors.size(), 1u);
            EXPECT_GT(d.skippedWords(), 0u);
            uint64_t logged = 0;
            for (const std::string& e : errors) {
                const std::string prefix = "TTM stream out of sync: skipped ";
                ASSERT_EQ(e.rfind(prefix, 0), 0u) << e;
                logged += std::stoull(e.substr(prefix.size()));
            }
            EXPECT_EQ(logged, d.skippedWords());
        }
    }
}

TEST(TTMDecoderResync, EndOfStreamMetWhileSkippingIsHonoured) {
    const Format f{4, true};
    Records tags = randomTags(f, 200, 8);
    for (auto& m : tags) {
        m.timestamp |= uint64_t(1) << 22;
    }
    const std::vector<uint32_t> s = buildStream(f, tags, 200, true);  // one packet
    TTMDecoder d(0, 4, true);
    std::vector<std::string> errors;
    d.setLogSink([&](TTMDecoder::LogLevel l, const std::string& text) {
        if (l == TTMDecoder::LogLevel::error) {
            errors.push_back(text);
        }
    });
    int ends = 0;
    d.setEndOfStreamHook([&] { ++ends; });
    // The header and the first tag words were lost; then the remaining tag
    // words and the END OF STREAM marker. No packet chains up to it: it may
    // still be data until nothing more comes, which the owner says.
    const std::vector<uint32_t> rest(s.begin() + 10, s.end());
    EXPECT_TRUE(d.decode(rest).empty());
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(d.heldWords(), 1u);
    EXPECT_TRUE(d.finishHeldMarker());
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "TTM stream out of sync: skipped " + std::to_string(s.size() - 11) +
                             " words before END OF STREAM");
    EXPECT_EQ(d.skippedWords(), s.size() - 11);
    // The next acquisition.
    const Records next{{5, R, 0x2000000}};
    EXPECT_EQ(d.decode(buildStream(f, next, 10, false)), next);
}

TEST(TTMDecoderResync, BoundIsASetting) {
    const Format f{4, true};
    Records tags;
    for (uint64_t i = 0; i < 100; ++i) {
        tags.emplace_back(1, R, (uint64_t(1) << 32) + (uint64_t(1) << 22) + i);
    }
    const std::vector<uint32_t> s = buildStream(f, tags, 100, true);  // N = 101
    TTMDecoder d(0, 4, true);
    EXPECT_EQ(d.maxPacketWords(), TTMDecoder::DEFAULT_MAX_PACKET_WORDS);
    d.setMaxPacketWords(100);
    int ends = 0;
    d.setEndOfStreamHook([&] { ++ends; });
    EXPECT_TRUE(d.decode(s).empty());  // the packet is over the bound: skipped
    EXPECT_TRUE(d.finishHeldMarker());  // nothing came after the marker
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(d.skippedWords(), s.size() - 1);
    EXPECT_THROW(d.setMaxPacketWords(0), std::invalid_argument);

    d.setMaxPacketWords(101);
    EXPECT_EQ(d.decode(s), tags);
}

// After a gap, a tag word that happens to look like a small header is not
// taken for one when the packet it would announce is followed by no
// plausible header; the packet the gap cut is dropped, not completed, and a
// lone packet before the marker is too little to confirm the framing.
TEST(TTMDecoderResync, FirstHeaderAfterAGapMustChain) {
    const Format f{4, true};
    auto tag = [&](uint8_t ch, uint64_t ts) { return tagWord(f, ttm_measurement(ch, R, ts)); };
    const uint32_t big = 0x00A00000;  // low 24 bits above the bound
    const std::vector<uint32_t> chunk1{3, 0, tag(1, big + 1), tag(2, big + 2),   // complete packet
                                       3, 0, tag(3, big + 3)};                    // held, one tag short
    // Lost: a packet header with 6 tags, its word 1 and its first tag.
    const std::vector<uint32_t> chunk3{tag(4, big + 5), tag(5, 2) /* low bits 2: looks like N = 2 */,
                                       tag(6, big + 7), tag(7, big + 8), tag(10, big + 9),
                                       3, 0, tag(8, big + 20), tag(9, big + 21), 0};
    TTMDecoder d(0, 4, true);
    std::vector<std::string> errors;
    d.setLogSink([&](TTMDecoder::LogLevel l, const std::string& text) {
        if (l == TTMDecoder::LogLevel::error) {
            errors.push_back(text);
        }
    });
    Records out = d.decode(chunk1);
    EXPECT_EQ(out, (Records{{1, R, big + 1}, {2, R, big + 2}}));
    d.markGap();
    out = d.decode(chunk3);
    // The packet after the damaged one is whole, but nothing ends where it
    // begins: it may lie inside the packet the gap cut. Held until the
    // words after the word 0 (none) decide, then lost with the rest.
    EXPECT_EQ(out, Records{}) << show(out);
    Records tail;
    EXPECT_TRUE(d.finishHeldMarker(&tail, {}));
    EXPECT_EQ(tail, Records{}) << show(tail);
    EXPECT_EQ(d.skippedWords(), 12u);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "TTM stream out of sync: skipped 3 held words that the data after the gap cannot complete",
                          "TTM stream out of sync: skipped 9 words before END OF STREAM"}));
}

// ---------------------------------------------------------------------------
// Stream checks: no record that the board did not send.

namespace {

TTMDecoder::TagFilter filterOf(uint32_t channels, std::vector<uint8_t> edges) {
    TTMDecoder::TagFilter f;
    f.channels = channels;
    for (std::size_t i = 0; i < edges.size(); ++i) f.edges[i] = edges[i];
    return f;
}

}  // namespace

// Tag words with a channel beyond the converter or an edge not requested on
// their channel are dropped and counted, in every sync mode.
TEST_F(DecoderFixture, TagFilterDropsWordsTheBoardCannotSend) {
    // Channels 0..3: 0 rising only, 1 both, 2 falling only, 3 none.
    dec.setTagFilter(filterOf(4, {R, R | F, F, 0}));
    const Records in{{0, R, 100}, {0, F, 110}, {1, R, 120}, {1, F, 130}, {2, R, 140},
                     {2, F, 150}, {3, R, 160}, {7, R, 170}, {15, F, 180}, {1, R, 190}};
    const Records kept{{0, R, 100}, {1, R, 120}, {1, F, 130}, {2, F, 150}, {1, R, 190}};
    struct Mode {
        const char* name;
        TTMDecoder::SyncOptions options;
        uint64_t period;
    };
    for (const Mode& mode : {Mode{"plain", {false, false}, 0}, Mode{"collapse", {true, false}, 0},
                             Mode{"reconstruct", {false, true}, 1000000}}) {
        SCOPED_TRACE(mode.name);
        dec.reset();
        dec.resetCounters();
        setPeriod(mode.period);
        const Records out = dec.decode(stream(in), mode.options);
        TTMDecoder clean(2, 4, true);
        clean.setSyncPeriodLsb(mode.period << 2);
        EXPECT_EQ(out, clean.decode(stream(kept), mode.options)) << show(out);
        EXPECT_EQ(dec.skippedWords(), in.size() - kept.size());
        EXPECT_EQ(dec.streamGaps(), 0u);
    }

    // Without an edge bit every tag reads rising: a channel passes when any
    // edge was asked for.
    TTMDecoder edgeless(0, 4, false);
    edgeless.setTagFilter(filterOf(3, {F, 0, R | F}));
    const Format f{4, false};
    const Records out = edgeless.decode(buildStream(f, {{0, R, 1}, {1, R, 2}, {2, R, 3}, {5, R, 4}}, 10, false));
    EXPECT_EQ(out, (Records{{0, R, 1}, {2, R, 3}}));
    EXPECT_EQ(edgeless.skippedWords(), 2u);
}

// The common filters - the first n channels, all with the same edges - in
// every sync mode, with packets long and short: exactly the words of other
// channels and edges are dropped.
TEST(TTMDecoderFilter, SameEdgesOnTheFirstChannels) {
    struct Case {
        Format format;
        uint32_t channels;
        uint8_t edges;
    };
    struct Mode {
        const char* name;
        TTMDecoder::SyncOptions options;
        uint64_t period;
    };
    for (const Case& c : {Case{{4, true}, 4, R}, Case{{4, true}, 3, F}, Case{{4, true}, 12, R | F},
                          Case{{4, true}, 7, R | F}, Case{{3, false}, 5, R}, Case{{8, true}, 130, F}}) {
        for (const Mode& mode : {Mode{"plain", {false, false}, 0}, Mode{"collapse", {true, false}, 0},
                                 Mode{"reconstruct", {false, true}, 20000}}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(c.format.channel_bits) + " channel bits, " +
                         std::to_string(c.channels) + " channels, edges " + std::to_string(c.edges));
            const Records in = randomTags(c.format, 3000, c.channels);
            Records kept;
            for (const auto& m : in) {
                const bool edge_ok = !c.format.edge_bit || (m.edge & c.edges) != 0;
                if (m.channel < c.channels && edge_ok) kept.push_back(m);
            }
            ASSERT_LT(kept.size(), in.size());
            TTMDecoder dec(0, c.format.channel_bits, c.format.edge_bit);
            TTMDecoder::TagFilter filter;
            filter.channels = c.channels;
            for (uint32_t i = 0; i < c.channels; ++i) filter.edges[i] = c.edges;
            dec.setTagFilter(filter);
            dec.setSyncPeriodLsb(mode.period);
            TTMDecoder clean(0, c.format.channel_bits, c.format.edge_bit);
            clean.setSyncPeriodLsb(mode.period);
            // Every tag word dropped is counted, each alone: the framing
            // holds, also for a packet without one tag the board could send.
            uint64_t dropped = 0;
            for (const std::size_t per_packet : {std::size_t(3), std::size_t(61)}) {
                std::vector<std::size_t> starts;
                const std::vector<uint32_t> s = buildStream(c.format, in, per_packet, false, &starts);
                for (std::size_t k = 0; k < starts.size(); ++k) {
                    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
                    std::size_t bad = 0;
                    for (std::size_t i = starts[k] + 2; i < end; ++i) {
                        const uint32_t x = s[i];
                        const uint32_t ch = x >> (32 - c.format.channel_bits);
                        const bool rising = (x >> c.format.tsWidth() & 1u) != 0;
                        const bool edge_ok = !c.format.edge_bit || (c.edges & (rising ? R : F)) != 0;
                        if (ch >= c.channels || !edge_ok) ++bad;
                    }
                    dropped += bad;
                }
                const Records out = dec.decode(s, mode.options);
                EXPECT_EQ(out, clean.decode(buildStream(c.format, kept, per_packet, false), mode.options));
                dec.reset();
                clean.reset();
            }
            EXPECT_EQ(dec.skippedWords(), dropped);
        }
    }
}

// A bad word in a packet whose real sync replaced a synthetic one of the
// packet before: the packet is done again word by word from where it began.
TEST_F(DecoderFixture, BadWordAfterAReplacedSyntheticSyncIsUndoneCleanly) {
    dec.setTagFilter(filterOf(4, {R, R | F, R | F, R | F}));
    setPeriod(100);
    const Format f = fmt;
    std::vector<uint32_t> s = buildStream(f, {{0, R, 1000}, {1, R, 1350}, {1, R, 1405}}, 1000, false);
    const std::vector<uint32_t> second = buildStream(f, {{0, R, 1410}, {2, F, 1420}}, 1000, false);
    s.insert(s.end(), second.begin(), second.end());
    s.back() = tagWord(f, {9, R, 1420});  // a channel beyond the converter's
    const Records out = dec.decode(s);
    EXPECT_EQ(out, (Records{{0, R, 1000}, {0, R, 1100}, {0, R, 1200}, {0, R, 1300}, {1, R, 1350}, {1, R, 1405},
                            {0, R, 1410}}))
        << show(out);
    EXPECT_EQ(dec.nextSync(), 1510u);
    EXPECT_EQ(dec.skippedWords(), 1u);
}

// Gaps reported where nothing was lost (garbage rejected between two
// packets): the packet each one cut goes on where the words after it say (a
// header due there holds, none due after a loss does), so nothing is lost
// and nothing invented. Each gap still places a loss where the cut packet's
// held part ends (no length was told, so nothing proves the garbage carried
// none of the stream). A second gap before the words after the first have
// settled it (three packets) leaves both to the usual re-synchronisation.
TEST_F(DecoderFixture, GapWithNothingLostCostsNothing) {
    Records tags = randomTags(fmt, 3000, 11);
    for (auto& m : tags) m.channel = m.channel % 2 ? 3 : 1;
    ttm_lossy::Layout layout;
    layout.bit_trunc = 2;
    const ttm_lossy::Stream ls = ttm_lossy::encode(layout, tags, 50, {}, true);
    ASSERT_EQ(ls.words, buildStream(fmt, tags, 50, true));
    ttm_lossy::Delivery d;
    d.use_filter = true;
    d.filter = filterOf(4, {0, R | F, 0, R | F});
    std::mt19937 rng(4);
    std::size_t marks = 0;
    for (std::size_t p = 0; p < ls.words.size();) {
        const std::size_t n = std::min<std::size_t>(ls.words.size() - p, 1 + rng() % 90);
        const bool mark = rng() % 12 == 0;
        marks += mark;
        d.pieces.push_back({p, p + n, false, mark ? ttm_lossy::Mark::gap : ttm_lossy::Mark::none});
        p += n;
    }
    d.finish = true;
    const ttm_lossy::Verdict v = ttm_lossy::run(ls, d);
    EXPECT_EQ(v.kind, "") << v.failure;
    EXPECT_EQ(v.invented, 0u);
    EXPECT_GE(v.losses.size(), marks);
    // The packets each gap cut that came out whole.
    std::size_t completed = 0;
    for (const ttm_lossy::Piece& piece : d.pieces) {
        if (piece.mark == ttm_lossy::Mark::none) continue;
        const auto k = static_cast<std::size_t>(
            std::upper_bound(ls.packet_begin.begin(), ls.packet_begin.end(), piece.begin) - ls.packet_begin.begin());
        if (k == 0 || ls.packet_end[k - 1] <= piece.begin) continue;  // at a packet boundary
        bool whole = true;
        for (std::size_t t = ls.first_tag[k - 1]; t < ls.first_tag[k]; ++t)
            whole = whole && std::find(v.out.begin(), v.out.end(), ls.tags[t]) != v.out.end();
        completed += whole;
    }
    EXPECT_GE(completed * 2, marks) << completed << " of " << marks << " cut packets came out whole";
    EXPECT_GT(v.out.size(), tags.size() * 85 / 100) << "records " << v.out.size() << " of " << tags.size();
}

// A lost chunk, reported: whatever the seed, every record out is one of the
// tags in, in order, and everything after the first packets that follow the
// lost ones comes through.
TEST_F(DecoderFixture, LostChunkNeverInventsARecord) {
    dec.setTagFilter(filterOf(10, {R, R | F, R | F, R, F, R | F, R | F, R | F, R | F, R | F}));
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        dec.reset();
        dec.resetCounters();
        Records tags = randomTags(fmt, 2000, seed);
        std::mt19937 rng(seed);
        for (auto& m : tags) {
            m.channel = static_cast<uint8_t>(rng() % 10);
            m.edge = m.channel == 0 || m.channel == 3 ? R : m.channel == 4 ? F : m.edge;
        }
        std::vector<std::size_t> starts;
        const std::vector<uint32_t> s = buildStream(fmt, tags, 30, true, &starts);
        std::vector<std::size_t> cuts{0};
        while (s.size() - cuts.back() > 150) cuts.push_back(cuts.back() + 1 + rng() % 120);
        cuts.push_back(s.size());
        const std::size_t lost = 1 + rng() % (cuts.size() - 3);
        Records out;
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            if (c == lost) continue;
            if (c == lost + 1) dec.markGap();
            const Records part = dec.decode({s.begin() + cuts[c], s.begin() + cuts[c + 1]});
            out.insert(out.end(), part.begin(), part.end());
        }
        std::size_t j = 0;
        for (const auto& r : out) {
            while (j < tags.size() && !(tags[j] == r)) ++j;
            ASSERT_LT(j, tags.size()) << "invented " << show({r});
            ++j;
        }
        // Every packet that starts after the lost words comes through, but
        // the first two (where the framing goes on is confirmed only where
        // a packet ends).
        auto first = std::lower_bound(starts.begin(), starts.end(), cuts[lost + 1]);
        for (int k = 0; k < 2 && first != starts.end(); ++k) ++first;
        ASSERT_NE(first, starts.end());
        std::size_t tag_index = 0;
        for (auto it = starts.begin(); it != first; ++it)
            tag_index += (it + 1 == starts.end() ? s.size() - 1 : *(it + 1)) - *it - 2;
        const Records tail(tags.begin() + static_cast<std::ptrdiff_t>(tag_index), tags.end());
        ASSERT_GE(out.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - tail.size()));
        EXPECT_EQ(dec.streamGaps(), 1u);
    }
}

}  // namespace ttm_decoder_test

namespace ttm_decoder_test {

namespace {

// Feeds chunks (an empty chunk stands for markGap()), then finishHeldMarker();
// returns every record that came out.
Records feedWithGaps(TTMDecoder& dec, const std::vector<std::vector<uint32_t>>& chunks) {
    Records out;
    for (const auto& c : chunks) {
        if (c.empty()) {
            dec.markGap();
            continue;
        }
        const Records r = dec.decode(c);
        out.insert(out.end(), r.begin(), r.end());
    }
    Records tail;
    (void)dec.finishHeldMarker(&tail, {});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

// One tag packet [24 words: high word 0, 23 tags at times 4-7] whose header
// and high word arrive before a gap where nothing was lost, then its tags and
// END OF STREAM. Tag words 0x5 and 0x4 read as headers form a chain of two
// whole packets and the header of a third that runs past the marker: not the
// three whole packets a chain needs after a gap. No tag the board sent has a
// time above 7.
TEST(TTMDecoderResyncReview, ChainIsNotConfirmedByAThirdPacketThatRunsPastTheData) {
    TTMDecoder dec(0, 8, true);  // TS_WIDTH 23
    const Records out = feedWithGaps(
        dec, {{0x3}, {0x0}, {0x4}, {0x1000004}, {0x18}, {0x0}, {}, {0xF4000004}, {0x4}, {0x4}, {0x4},
              {0x2B000004, 0x4, 0x4, 0x60000005, 0x5, 0x5, 0x5, 0x5, 0x5, 0x5, 0x5, 0x5, 0x30000006, 0x6, 0x7, 0x7,
               0x7, 0x7, 0x7},
              {0x0}});
    for (const auto& r : out) EXPECT_LE(r.timestamp, 7u) << "invented " << show({r});
}

// One tag packet of 25 tags (channel 0 falling at time 2, but one), cut by a
// gap before its first tag, a second gap inside it, then END OF STREAM. Six
// tag words 0x2 before the marker read as two packets [2, 2, 2] that end at
// it; no reference base to judge them against. The board sent no time above
// 2.
TEST(TTMDecoderResyncReview, TwoPacketsAndAMarkerAfterAGapAreNotEnough) {
    TTMDecoder dec(0, 8, true);  // TS_WIDTH 23
    std::vector<std::vector<uint32_t>> chunks{{0x1A}, {0x0}, {}, {0x2}, {0x2}, {0x2}, {0x2}, {0x2B000002}};
    for (int i = 0; i < 11; ++i) chunks.push_back({0x2});
    chunks.push_back({});
    for (int i = 0; i < 3; ++i) chunks.push_back({0x2});
    chunks.push_back({0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x0});
    const Records out = feedWithGaps(dec, chunks);
    for (const auto& r : out) EXPECT_LE(r.timestamp, 2u) << "invented " << show({r});
}

// A valid stream whose tag words carry a second chain of plausible packets,
// parallel to the board's and never meeting it: packets [3 | time bits,
// high, (1,R,base|3), (2,R,base|0x10)]. After a gap the data never tell the
// two apart: nothing may come out, and what the decoder holds stays within
// the longest chain it may follow (then it drops what it held, counted).
TEST(TTMDecoderResyncReview, TwoParallelChainsDoNotHoldWithoutBound) {
    TTMDecoder dec(0, 4, true);  // TS_WIDTH 27
    dec.setMaxPacketWords(4);
    const auto packet = [](uint32_t k) {
        return std::vector<uint32_t>{3u | ((k & 31) << 27), k >> 5, 0x18000003u, 0x28000010u};
    };
    (void)dec.decode(packet(0));
    (void)dec.decode(packet(1));
    dec.markGap();
    std::size_t out = 0;
    for (uint32_t k = 2; k < 500; ++k) {
        out += dec.decode(packet(k)).size();
        ASSERT_LE(dec.heldWords(), (ttm_lossy::LONGEST_CHAIN + 2) * 5) << "after packet " << k;
    }
    EXPECT_EQ(out, 0u);
    dec.reset();
    EXPECT_EQ(dec.skippedWords(), 498u * 4);
}

}  // namespace ttm_decoder_test
