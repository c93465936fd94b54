// The decoder on streams that lost stream packets: random valid board
// streams with whole stream packets dropped (each followed by markGap() or
// markLoss()), gap marks where nothing was lost, END OF STREAM and
// finishHeldMarker() at random. No record the board never sent may come out,
// whatever was lost; what was complete before the first loss comes out at
// once; a loss costs only the packets it touched, the packet held at the
// mark and the words up to a confirmed chain; every word dropped is counted.
// The checks live in testing/ttm_lossy_stream.h (shared with the fuzz
// target).
//
// Two profiles: fuzzer-like streams (every layout, steps from 0 to the
// counter's range, short stream packets, up to three losses and extra gap
// marks) and link-like ones (the board's usual layout and filter, small time
// steps, stream packets of 16-1024 words, one or two losses).
//
// Counts: a few hundred thousand streams in an optimised build; a build
// without NDEBUG or with a sanitizer runs a twentieth of them. The test is
// an executable of its own, built with optimisation (libqel/CMakeLists.txt).
// TTM_LOSSY_STREAMS=<n> in the environment sets the count of each profile.

#include "ttm_lossy_stream.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ttm_decoder_lossy_test {

namespace {

using ttm_lossy::Delivery;
using ttm_lossy::Layout;
using ttm_lossy::Mark;
using ttm_lossy::Piece;
using ttm_lossy::Records;
using ttm_lossy::Stream;
constexpr uint8_t R = ttm_measurement::RISING;
constexpr uint8_t F = ttm_measurement::FALLING;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool SLOW_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool SLOW_BUILD = true;
#else
constexpr bool SLOW_BUILD = false;
#endif
#else
constexpr bool SLOW_BUILD = false;
#endif

std::size_t streamCount(std::size_t full) {
    if (const char* n = std::getenv("TTM_LOSSY_STREAMS")) return std::strtoull(n, nullptr, 10);
    return SLOW_BUILD ? full / 20 : full;
}

// splitmix64: cheap enough to draw a few numbers per word.
struct Rng {
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t operator()() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state;
};

uint64_t below(Rng& rng, uint64_t n) { return n == 0 ? 0 : rng() % n; }
bool chance(Rng& rng, unsigned one_in) { return rng() % one_in == 0; }

// Random losses: `lost` pieces dropped (never all), marks after them at
// random gap or loss; `extra_one_in`: a gap mark where nothing was lost
// before that many received pieces (0: none).
void loseAndMark(Rng& rng, Delivery& d, std::size_t lost, unsigned extra_one_in, bool spare_last) {
    const std::size_t n = d.pieces.size();
    const std::size_t candidates = spare_last && n > 1 ? n - 1 : n;
    for (std::size_t k = 0; k < lost && candidates > 1; ++k) d.pieces[below(rng, candidates)].lost = true;
    for (std::size_t i = 0; i < n; ++i) {
        Piece& p = d.pieces[i];
        if (p.lost) continue;
        if (i > 0 && d.pieces[i - 1].lost) {
            p.mark = chance(rng, 2) ? Mark::loss : Mark::gap;
        } else if (extra_one_in != 0 && chance(rng, extra_one_in)) {
            p.mark = Mark::gap;
        }
    }
}

// What the marks tell of the rejected frames' lengths: nothing; the words
// the stream lost there (or, where it lost none, any length: another
// channel's frame was rejected); or lengths drawn at random, mostly wrong.
enum class Told { nothing, right, wrong };

void tellLengths(Rng& rng, Delivery& d, Told told) {
    if (told == Told::nothing) return;
    uint64_t lost = 0;
    for (Piece& p : d.pieces) {
        if (p.lost) {
            lost += p.end - p.begin;
            continue;
        }
        if (p.mark != Mark::none) {
            if (told == Told::right) {
                if (lost > 0) p.words = lost;
                else if (chance(rng, 2)) p.words = below(rng, 12);
            } else if (chance(rng, 2)) {
                p.words = lost + below(rng, 9) - std::min<uint64_t>(lost, 4);
            } else {
                p.words = below(rng, 2000);
            }
        }
        lost = 0;
    }
}

// Layouts, steps and cuts as the fuzz target draws them from its input.
struct FuzzerLike {
    static std::pair<Stream, Delivery> make(Rng& rng) {
        Layout l;
        l.channel_bits = 1 + static_cast<uint32_t>(below(rng, 8));
        l.edge_bit = chance(rng, 2);
        l.bit_trunc = static_cast<uint32_t>(below(rng, 16));
        const std::size_t count = 1 + below(rng, chance(rng, 4) ? 300 : 40);
        const uint64_t top = l.top();
        Records tags;
        std::vector<uint8_t> ends_after;
        tags.resize(count);
        ends_after.resize(count);
        ttm_measurement* tag = tags.data();
        uint8_t* ends = ends_after.data();
        uint64_t now = 0;
        for (std::size_t i = 0; i < count; ++i) {
            uint64_t step = 0;
            switch (below(rng, 9)) {
                case 0: step = below(rng, 256); break;
                case 1: step = below(rng, 65536); break;
                case 2: step = below(rng, uint64_t(1) << 32); break;
                case 3: step = (uint64_t(1) << 44) + below(rng, 256) - 128; break;  // a quiet spell
                case 4: step = rng() >> (rng() & 63); break;
                case 5: step = (uint64_t(1) << below(rng, 64)) + below(rng, 256); break;
                case 6: step = chance(rng, 8) ? (top - now) - std::min<uint64_t>(top - now, below(rng, 65536)) : 0; break;
                default: step = below(rng, 16); break;
            }
            now = step > top - now ? top : l.carry(now + step);
            const auto channel = static_cast<uint8_t>(below(rng, l.channels()));
            const uint8_t edge = !l.edge_bit || chance(rng, 2) ? R : F;
            tag[i] = ttm_measurement(channel, edge, now);
            ends[i] = chance(rng, 8);
        }
        const std::size_t max_tags = 1 + below(rng, chance(rng, 4) ? 256 : 8);
        Stream s = ttm_lossy::encode(l, std::move(tags), max_tags, ends_after, !chance(rng, 4));

        Delivery d;
        for (std::size_t p = 0; p < s.words.size();) {
            std::size_t end = p + 1 + below(rng, chance(rng, 3) ? 64 : 8);
            if (chance(rng, 3)) {  // at a packet's end
                const auto it = std::upper_bound(s.packet_end.begin(), s.packet_end.end(), p);
                if (it != s.packet_end.end()) end = *it;
            }
            end = std::min(end, s.words.size());
            d.pieces.push_back({p, end, false, Mark::none, chance(rng, 4)});
            p = end;
        }
        loseAndMark(rng, d, 1 + below(rng, 3), 8, false);
        d.stop = chance(rng, 2) ? 0 : below(rng, d.pieces.size() + 1);
        d.finish = chance(rng, 2);
        d.use_filter = chance(rng, 2);
        if (d.use_filter) d.filter = ttm_lossy::filterOf(s);
        if (chance(rng, 4)) d.max_packet_words = static_cast<uint32_t>(max_tags + 1);
        return {std::move(s), std::move(d)};
    }
};

// What a board on a link delivers: its own layout (mostly 4 channel bits
// and the edge bit), the module's filter of four inputs, events microseconds
// apart, tag packets closed at every tick, stream packets of 16-1024 words,
// joined as the link's reads bring them, and one or two lost.
struct LinkLike {
    static std::pair<Stream, Delivery> make(Rng& rng) {
        Layout l;
        if (!chance(rng, 4)) {
            l.channel_bits = 2 + static_cast<uint32_t>(below(rng, 7));
            l.edge_bit = chance(rng, 2);
        }
        const uint32_t inputs = 4;
        TTMDecoder::TagFilter filter;
        filter.channels = inputs;
        filter.edges[0] = R;
        for (uint32_t c = 1; c < inputs; ++c) filter.edges[c] = static_cast<uint8_t>(1 + below(rng, 3));
        const std::size_t count = 200 + below(rng, 1800);
        const uint64_t mean = 1 + below(rng, chance(rng, 2) ? 200 : 20000);
        Records tags;
        std::vector<uint8_t> ends_after;
        tags.resize(count);
        ends_after.resize(count);
        ttm_measurement* tag = tags.data();
        uint8_t* ends = ends_after.data();
        uint64_t now = l.carry(below(rng, uint64_t(1) << (chance(rng, 2) ? 32 : 44)));
        const std::size_t tick = 1 + below(rng, chance(rng, 2) ? 8 : 400);
        for (std::size_t i = 0; i < count; ++i) {
            now = l.carry(now + below(rng, 2 * mean));
            const auto channel = static_cast<uint8_t>(below(rng, inputs));
            const uint8_t edges = filter.edges[channel];
            uint8_t edge = edges == (R | F) ? (chance(rng, 2) ? R : F) : edges;
            if (!l.edge_bit) edge = R;
            tag[i] = ttm_measurement(channel, edge, now);
            ends[i] = i % tick == tick - 1;
        }
        Stream s = ttm_lossy::encode(l, std::move(tags), 1000, ends_after, true);

        Delivery d;
        for (std::size_t p = 0; p < s.words.size();) {
            const std::size_t end = std::min(s.words.size(), p + 16 + below(rng, 1009));
            d.pieces.push_back({p, end, false, Mark::none, chance(rng, 2)});
            p = end;
        }
        loseAndMark(rng, d, 1 + below(rng, 2), 0, !chance(rng, 10));
        d.stop = d.pieces.size() - 1;  // the marker after the stop
        d.finish = true;
        d.use_filter = true;
        d.filter = filter;
        return {std::move(s), std::move(d)};
    }
};

// `ambiguous_per_million`: streams that may lose more than the packets a
// gap touched and the first ones after them. Where a plausible chain that
// starts inside the damaged data joins the board's framing later, the data
// cannot tell which is the board's, and the packets up to where they meet
// are lost, counted, never guessed; a generator that writes tag words that
// look like headers makes that happen now and then.
template <class Profile>
void runProfile(uint64_t seed, std::size_t count, std::size_t ambiguous_per_million, Told told = Told::nothing) {
    Rng rng(seed);
    std::map<std::string, std::size_t> failed;  // by kind
    std::map<std::string, std::string> example;
    std::size_t invented = 0;
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto [s, d] = Profile::make(rng);
        tellLengths(rng, d, told);
        const ttm_lossy::Verdict v = ttm_lossy::run(s, d);
        invented += v.invented;
        delivered += v.out.size();
        if (v.kind.empty()) continue;
        if (failed[v.kind]++ == 0)
            example[v.kind] = "stream " + std::to_string(i) + ": " + v.failure + "\n" + ttm_lossy::describe(s, d) +
                              "records out: " + ttm_lossy::show(v.out, 0, 48);
    }
    std::string report;
    for (const auto& [kind, n] : failed) report += "\n" + kind + ": " + std::to_string(n) + " streams, first:\n" + example[kind];
    EXPECT_EQ(invented, 0u) << invented << " invented records in " << delivered << " delivered";
    const std::size_t ambiguous = failed.count("lost beyond") != 0 ? failed["lost beyond"] : 0;
    EXPECT_LE(ambiguous * 1000000, ambiguous_per_million * count) << "of " << count << " streams:" << report;
    failed.erase("lost beyond");
    EXPECT_TRUE(failed.empty()) << "of " << count << " streams:" << report;
}

}  // namespace

TEST(TTMDecoderLossy, FuzzerLikeStreamsInventNothing) {
    runProfile<FuzzerLike>(0x5EED0001, streamCount(240000), 1000);
}

TEST(TTMDecoderLossy, LinkLikeStreamsInventNothing) { runProfile<LinkLike>(0x5EED0002, streamCount(40000), 0); }

// The rejected frames' lengths told with the marks: right ones place every
// loss, wrong ones may miss one, and neither ever makes a record the board
// did not send.
TEST(TTMDecoderLossy, FuzzerLikeStreamsWithTheirLengthsInventNothing) {
    runProfile<FuzzerLike>(0x5EED0003, streamCount(120000), 1000, Told::right);
}
TEST(TTMDecoderLossy, FuzzerLikeStreamsWithWrongLengthsInventNothing) {
    runProfile<FuzzerLike>(0x5EED0004, streamCount(120000), 1000, Told::wrong);
}
TEST(TTMDecoderLossy, LinkLikeStreamsWithTheirLengthsInventNothing) {
    runProfile<LinkLike>(0x5EED0005, streamCount(20000), 0, Told::right);
}
TEST(TTMDecoderLossy, LinkLikeStreamsWithWrongLengthsInventNothing) {
    runProfile<LinkLike>(0x5EED0006, streamCount(20000), 0, Told::wrong);
}

}  // namespace ttm_decoder_lossy_test

namespace ttm_decoder_lossy_test {

namespace {

// One step of a reproduction: a chunk decoded, a chunk lost (the owner then
// reports it), or a gap reported where nothing was lost.
struct Step {
    enum Kind { chunk, lost, gap, loss } kind;
    std::vector<uint32_t> words{};
};

struct Reproduction {
    const char* name;
    std::vector<Step> steps;
    Records sent;  // every tag the board sent, in order
    Records want;  // what comes out, finishHeldMarker() included
    uint64_t skipped;
    // A packet that may come out as well (the whole of `want` then), with
    // its words skipped when it does not.
    Records maybe{};
};

}  // namespace

// Layout TTMDecoder(0, 4, true): TS_WIDTH 27, tag word = channel << 28 |
// rising << 27 | time. After a mark the packet held is dropped (its words
// counted), nothing is framed on a guess, and every whole packet after the
// gap from where the framing is certain comes out once a chain confirms it
// (here: the END OF STREAM behind it).
TEST(TTMDecoderLossyCases, NothingInventedAndEverythingConfirmedComesOut) {
    const Reproduction cases[] = {
        // The held packet's missing words replaced by a later packet's.
        {"held_packet_completed_by_a_later_packet",
         {{Step::chunk, {0x00000004, 0x00000000, 0x18000010}},
          {Step::lost, {0x18000020, 0x18000030, 0x00000002}},
          {Step::gap},
          {Step::chunk, {0x00000000, 0x28000040, 0x00000002, 0x00000000, 0x38000050, 0x00000002, 0x00000000,
                         0x18000060, 0x00000000}}},
         {{1, R, 0x10}, {1, R, 0x20}, {1, R, 0x30}, {2, R, 0x40}, {3, R, 0x50}, {1, R, 0x60}},
         {{3, R, 0x50}, {1, R, 0x60}},
         5},
        // Only the header was held: its base never existed. One packet far
        // ahead and a marker is too little to confirm it: it may be lost.
        {"held_header_only",
         {{Step::chunk, {0x00000003}},
          {Step::lost, {0x00000000, 0x18000010, 0x18000020}},
          {Step::gap},
          {Step::chunk, {0x00000002, 0x00000005, 0x28000030}},
          {Step::chunk, {0x00000000}}},
         {{1, R, 0x10}, {1, R, 0x20}, {2, R, 0x500000030}},
         {},
         1,
         {{2, R, 0x500000030}}},
        // A lone word 0 right after a gap: the high word of the packet
        // whose header was lost, not END OF STREAM.
        {"lone_zero_after_a_gap_is_data",
         {{Step::chunk, {0x00000002, 0x00000000, 0x18000010}},
          {Step::lost, {0x00000003}},
          {Step::gap},
          {Step::chunk, {0x00000000}},
          {Step::chunk, {0x28000020, 0x38000030, 0x00000002, 0x00000000, 0x18000040, 0x00000002, 0x00000000,
                         0x28000050, 0x00000000}}},
         {{1, R, 0x10}, {2, R, 0x20}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         {{1, R, 0x10}, {1, R, 0x40}, {2, R, 0x50}},
         3},
        // The same with nothing lost: the held header's packet goes on where
        // the words after it say, its high word the lone word 0.
        {"lone_zero_after_a_gap_that_lost_nothing",
         {{Step::chunk, {0x00000002, 0x00000000, 0x18000010, 0x00000003}},
          {Step::gap},
          {Step::chunk, {0x00000000}},
          {Step::chunk, {0x28000020, 0x38000030, 0x00000002, 0x00000000, 0x18000040, 0x00000002, 0x00000000,
                         0x28000050, 0x00000000}}},
         {{1, R, 0x10}, {2, R, 0x20}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         {{1, R, 0x10}, {2, R, 0x20}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         0},
        // A gap that lost nothing costs nothing: the packet it cut goes on
        // where the words after it say (only the header due there holds).
        {"gap_that_lost_nothing_costs_nothing",
         {{Step::chunk, {0x00000003, 0x00000000, 0x18000010}},
          {Step::gap},
          {Step::chunk, {0x18000020, 0x00000002, 0x00000000, 0x28000030, 0x00000002, 0x00000000, 0x38000040,
                         0x00000000}}},
         {{1, R, 0x10}, {1, R, 0x20}, {2, R, 0x30}, {3, R, 0x40}},
         {{1, R, 0x10}, {1, R, 0x20}, {2, R, 0x30}, {3, R, 0x40}},
         0},
        // markLoss() with nothing held: the packet after the loss is intact.
        {"loss_with_nothing_held",
         {{Step::chunk, {0x00000002, 0x00000000, 0x18000010}},
          {Step::lost, {0x00000002, 0x00000000, 0x28000020}},
          {Step::loss},
          {Step::chunk, {0x00000002, 0x00000000, 0x38000030, 0x00000002, 0x00000000, 0x18000040, 0x00000002,
                         0x00000000, 0x28000050, 0x00000000}}},
         {{1, R, 0x10}, {2, R, 0x20}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         {{1, R, 0x10}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         0},
        {"gap_with_nothing_held",
         {{Step::chunk, {0x00000002, 0x00000000, 0x18000010}},
          {Step::lost, {0x00000002, 0x00000000, 0x28000020}},
          {Step::gap},
          {Step::chunk, {0x00000002, 0x00000000, 0x38000030, 0x00000002, 0x00000000, 0x18000040, 0x00000002,
                         0x00000000, 0x28000050, 0x00000000}}},
         {{1, R, 0x10}, {2, R, 0x20}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         {{1, R, 0x10}, {3, R, 0x30}, {1, R, 0x40}, {2, R, 0x50}},
         0},
    };
    for (const Reproduction& c : cases) {
        SCOPED_TRACE(c.name);
        TTMDecoder d(0, 4, true);
        // The module's filter for a board with four inputs, the sync input
        // (0) on its rising edge: words with these small times that stand
        // where headers and high words do read as channel 0, falling - no
        // tag - which settles where the framing goes on after a gap.
        TTMDecoder::TagFilter filter;
        filter.channels = 4;
        filter.edges[0] = R;
        filter.edges[1] = filter.edges[2] = filter.edges[3] = R | F;
        d.setTagFilter(filter);
        int ends = 0;
        d.setEndOfStreamHook([&] { ++ends; });
        Records out;
        uint64_t marks = 0;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::lost: break;
                case Step::gap: d.markGap(); ++marks; break;
                case Step::loss: d.markLoss(); ++marks; break;
                case Step::chunk: {
                    const Records part = d.decode(s.words);
                    out.insert(out.end(), part.begin(), part.end());
                    break;
                }
            }
        }
        Records tail;
        if (ends == 0) d.finishHeldMarker(&tail, {});
        out.insert(out.end(), tail.begin(), tail.end());
        // Nothing invented.
        std::string invented;
        std::size_t j = 0;
        for (const ttm_measurement& r : out) {
            while (j < c.sent.size() && !(c.sent[j] == r)) ++j;
            if (j == c.sent.size()) {
                invented = ttm_lossy::show(r) + " is not one the board sent";
                break;
            }
            ++j;
        }
        EXPECT_EQ(invented, "");
        const bool maybe_out = !c.maybe.empty() && out == c.maybe;
        EXPECT_EQ(ttm_lossy::show(out), ttm_lossy::show(maybe_out ? c.maybe : c.want));
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(d.skippedWords(), c.skipped + (c.maybe.empty() || maybe_out ? 0 : c.maybe.size() + 2));
        EXPECT_EQ(d.streamGaps(), marks);
        EXPECT_EQ(d.heldWords(), 0u);
    }
}

}  // namespace ttm_decoder_lossy_test
