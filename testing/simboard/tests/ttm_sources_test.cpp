// The correlated sources of the time-tag stream, taken straight from the
// generator: pair differences peak at the set delay with the set width,
// decays after the sync have the set lifetime, rates are the set rates, all
// within the counting statistics of a fixed seed; the events do not depend
// on how the stream is cut into windows. Then through the module's model:
// the tags on the wire (decoded here, from the bytes) are the generator's
// events in the board's time order, with the edges the filter asks for.

#include "board.h"
#include "board_output.h"
#include "converter_model.h"
#include "ttm_model.h"
#include "ttm_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ttm_sources_test {

using namespace simboard;

namespace {

// The board's own tag unit: a 4 ns converter period in 2^12 LSBs, BIT_TRUNC 0.
constexpr uint64_t BOARD_TAG_CLOCK = (uint64_t{1} << 12) * 1000000000000ull / 4000;
constexpr double BOARD_UNIT_PS = 1e12 / static_cast<double>(BOARD_TAG_CLOCK);  // 0.9765625
constexpr uint64_t START = 0xFFFFF000ull;

// Every event before `end` (tag units).
std::vector<SourceEvent> generate_until(const TTMSource& source, double unit_ps, uint64_t end, uint64_t seed,
                                        bool syncs = true)
{
    SourceGenerator g(source, unit_ps, START, seed);
    std::vector<SourceEvent> out;
    g.produce(end, syncs, out);
    return out;
}

std::vector<SourceEvent> generate(const TTMSource& source, double unit_ps, double seconds, uint64_t seed,
                                  bool syncs = true)
{
    return generate_until(source, unit_ps, START + static_cast<uint64_t>(seconds * 1e12 / unit_ps), seed, syncs);
}

std::map<uint8_t, std::vector<int64_t>> by_channel(const std::vector<SourceEvent>& events)
{
    std::map<uint8_t, std::vector<int64_t>> m;
    for (const SourceEvent& e : events)
        m[e.channel].push_back(static_cast<int64_t>(e.timestamp - START));
    return m;
}

// Five standard deviations of a count with mean n: a fixed seed lies well
// inside, a wrong rate (a factor, a lost source) far outside.
double bound(double n)
{
    return 5 * std::sqrt(std::max(n, 1.0));
}

// ---- pairs

struct PairCase {
    const char* name;
    double unit_ps;
    TTMPairs pairs;
    double seconds;
};

// The differences b - a (tag units) of every a and b within `lo`..`hi`.
std::vector<int64_t> differences(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t lo, int64_t hi)
{
    std::vector<int64_t> d;
    std::size_t first = 0;
    for (const int64_t ta : a) {
        while (first < b.size() && b[first] < ta + lo)
            ++first;
        for (std::size_t j = first; j < b.size() && b[j] <= ta + hi; ++j)
            d.push_back(b[j] - ta);
    }
    return d;
}

class PairSource : public ::testing::TestWithParam<PairCase> {};

// The peak of b - a sits at the delay with the jitter's width (plus the
// spread that stamping both events in whole units adds, 1/6 unit^2), over
// a flat floor of accidental pairs that the side bands measure.
TEST_P(PairSource, DifferencesPeakAtTheDelayWithTheJitter)
{
    const PairCase& c = GetParam();
    const TTMPairs& p = c.pairs;
    const auto events = generate(p, c.unit_ps, c.seconds, 11);
    auto ch = by_channel(events);
    ASSERT_EQ(ch.size(), 2u);

    const double d = p.delay_ps / c.unit_ps, s = p.jitter_ps / c.unit_ps;
    const double half = 6 * s + 3;
    const auto lo = static_cast<int64_t>(std::floor(d - half)), hi = static_cast<int64_t>(std::ceil(d + half));
    const int64_t width = hi - lo + 1;
    // Side bands of the same width on both sides, well clear of the peak.
    const auto side = [&](int64_t from) { return differences(ch[p.channel_a], ch[p.channel_b], from, from + width - 1); };
    const double floor_per_unit =
        static_cast<double>(side(hi + 2 * width).size() + side(lo - 3 * width).size()) / (2.0 * static_cast<double>(width));

    const std::vector<int64_t> peak = differences(ch[p.channel_a], ch[p.channel_b], lo, hi);
    double n = 0, s1 = 0, s2 = 0;
    for (const int64_t x : peak) {
        n += 1;
        s1 += static_cast<double>(x);
        s2 += static_cast<double>(x) * static_cast<double>(x);
    }
    for (int64_t x = lo; x <= hi; ++x) {  // the floor's share, taken off
        n -= floor_per_unit;
        s1 -= floor_per_unit * static_cast<double>(x);
        s2 -= floor_per_unit * static_cast<double>(x) * static_cast<double>(x);
    }
    const double pairs = p.rate * c.seconds;
    EXPECT_NEAR(n, pairs, bound(pairs) + bound(floor_per_unit * static_cast<double>(width)));
    const double mean = s1 / n;
    const double var = s2 / n - mean * mean;
    const double expected_var = s * s + 1.0 / 6;
    EXPECT_NEAR(mean * c.unit_ps, p.delay_ps, 5 * std::sqrt(expected_var / n) * c.unit_ps + 0.01);
    EXPECT_NEAR(std::sqrt(var) * c.unit_ps, std::sqrt(expected_var) * c.unit_ps,
                5 * std::sqrt(expected_var / (2 * n)) * c.unit_ps + 0.01);

    // Each input: its partners and its own background.
    for (const uint8_t input : {p.channel_a, p.channel_b}) {
        const double expected = (p.rate + p.background_rate) * c.seconds;
        EXPECT_NEAR(static_cast<double>(ch[input].size()), expected, bound(expected)) << int(input);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairSource,
    ::testing::Values(
        PairCase{"b_first_over_background", BOARD_UNIT_PS,
                 {.channel_a = 1, .channel_b = 2, .rate = 5e5, .delay_ps = -1500, .jitter_ps = 40,
                  .background_rate = 5e5},
                 0.2},
        PairCase{"b_later_wide_jitter", BOARD_UNIT_PS,
                 {.channel_a = 3, .channel_b = 0, .rate = 2e5, .delay_ps = 12500, .jitter_ps = 250,
                  .background_rate = 0},
                 0.25},
        PairCase{"coarse_units", 1000.0,
                 {.channel_a = 2, .channel_b = 1, .rate = 3e5, .delay_ps = 40000, .jitter_ps = 12000,
                  .background_rate = 1e5},
                 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// Without jitter the board stamps both events of a pair in whole units: b - a
// is the delay's whole units, or one more with the chance of its fraction.
TEST(PairSourceStamps, WithoutJitterTheDifferenceIsTheDelayInWholeUnits)
{
    const TTMPairs p{.channel_a = 1, .channel_b = 2, .rate = 2e5, .delay_ps = 3000.3, .jitter_ps = 0};
    auto ch = by_channel(generate(p, BOARD_UNIT_PS, 0.5, 3));
    const double d = p.delay_ps / BOARD_UNIT_PS;  // 3072.3072
    const auto whole = static_cast<int64_t>(std::floor(d));
    const std::vector<int64_t> diff = differences(ch[1], ch[2], whole - 5, whole + 5);
    ASSERT_EQ(diff.size(), ch[1].size());  // every pair, nothing else (no background)
    const auto up = static_cast<double>(std::count(diff.begin(), diff.end(), whole + 1));
    EXPECT_EQ(std::count(diff.begin(), diff.end(), whole) + static_cast<std::ptrdiff_t>(up),
              static_cast<std::ptrdiff_t>(diff.size()));
    const double n = static_cast<double>(diff.size()), f = d - std::floor(d);
    EXPECT_NEAR(up / n, f, 5 * std::sqrt(f * (1 - f) / n));
}

// ---- pulsed

struct PulsedCase {
    const char* name;
    double period_ps;
    std::vector<TTMDecay> decays;
    double background_rate;
    double seconds;
};

class PulsedSource : public ::testing::TestWithParam<PulsedCase> {};

// One sync tag per pulse on input 0; on a decay input, events at the set
// chance per pulse whose delay after the last sync is exponential with the
// lifetime (folded into one period: what the last sync sees).
TEST_P(PulsedSource, DecaysAfterTheSyncHaveTheLifetime)
{
    const PulsedCase& c = GetParam();
    const TTMPulsed src{.period_ps = c.period_ps, .decays = c.decays, .background_rate = c.background_rate};
    auto ch = by_channel(generate(src, BOARD_UNIT_PS, c.seconds, 5));
    const std::vector<int64_t>& sync = ch[0];

    const double period = c.period_ps / BOARD_UNIT_PS;
    const double pulses = std::floor(c.seconds * 1e12 / c.period_ps);
    EXPECT_NEAR(static_cast<double>(sync.size()), pulses, 1.0);
    ASSERT_GE(sync.size(), 2u);
    EXPECT_NEAR(static_cast<double>(sync.back() - sync.front()) / static_cast<double>(sync.size() - 1), period, 0.01);

    for (const TTMDecay& d : c.decays) {
        SCOPED_TRACE(testing::Message() << "input " << int(d.channel));
        const std::vector<int64_t>& ev = ch[d.channel];
        const double expected = pulses * d.probability + c.background_rate * c.seconds;
        EXPECT_NEAR(static_cast<double>(ev.size()), expected, bound(expected));
        if (c.background_rate > 0)
            continue;  // the background's delays are flat: no lifetime to see
        double n = 0, sum = 0, beyond = 0;
        std::size_t k = 0;
        for (const int64_t t : ev) {
            while (k + 1 < sync.size() && sync[k + 1] <= t)
                ++k;
            if (sync[k] > t)
                continue;  // before the first sync tag
            const double delay = static_cast<double>(t - sync[k]) * BOARD_UNIT_PS;
            n += 1;
            sum += delay;
            beyond += delay > d.lifetime_ps ? 1 : 0;
        }
        // An exponential folded into [0, P): mean tau - P q / (1 - q) with
        // q = exp(-P / tau); the share beyond tau (e^-1 - q) / (1 - q).
        const double tau = d.lifetime_ps, q = std::exp(-c.period_ps / tau);
        EXPECT_NEAR(sum / n, tau - c.period_ps * q / (1 - q), 5 * tau / std::sqrt(n));
        const double share = (std::exp(-1.0) - q) / (1 - q);
        EXPECT_NEAR(beyond / n, share, 5 * std::sqrt(share * (1 - share) / n));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulsedSource,
    ::testing::Values(
        // 99 999.7 ps is not a whole number of units: the sync stamps move.
        PulsedCase{"two_lifetimes", 99999.7,
                   {{.channel = 1, .lifetime_ps = 3000, .probability = 0.05},
                    {.channel = 3, .lifetime_ps = 20000, .probability = 0.02}},
                   0, 0.2},
        PulsedCase{"every_pulse", 1e6, {{.channel = 2, .lifetime_ps = 150000, .probability = 1}}, 0, 0.05},
        PulsedCase{"with_background", 50000, {{.channel = 1, .lifetime_ps = 5000, .probability = 0.1}}, 2e5,
                   0.1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- order and determinism

const TTMPairs NOISY_PAIRS{.channel_a = 1, .channel_b = 2, .rate = 3e5, .delay_ps = -700, .jitter_ps = 900,
                           .background_rate = 4e5};
const TTMPulsed LONG_DECAYS{.period_ps = 12500,
                            .decays = {{.channel = 1, .lifetime_ps = 30000, .probability = 0.3},
                                       {.channel = 2, .lifetime_ps = 800, .probability = 0.6}},
                            .background_rate = 1e5};

// Events come in time order (ties by input), each input's in its own order,
// although pairs reorder across the jitter and decays outlast the period.
TEST(SourceOrder, EventsComeInTimeOrder)
{
    for (const TTMSource& src : {TTMSource{NOISY_PAIRS}, TTMSource{LONG_DECAYS}}) {
        const auto events = generate(src, BOARD_UNIT_PS, 0.02, 9);
        ASSERT_GT(events.size(), 5000u);
        EXPECT_GE(events.front().timestamp, START);
        for (std::size_t i = 1; i < events.size(); ++i) {
            const SourceEvent &x = events[i - 1], &y = events[i];
            ASSERT_TRUE(x.timestamp < y.timestamp || (x.timestamp == y.timestamp && x.channel <= y.channel)) << i;
        }
    }
}

// The same seed gives the same events however the stream is cut into
// windows (the model cuts at its ticks, whose length real time decides);
// leaving the syncs out leaves every other event as it was; another seed
// gives other events.
TEST(SourceDeterminism, WindowsAndSyncsDoNotChangeTheEvents)
{
    for (const TTMSource& src : {TTMSource{NOISY_PAIRS}, TTMSource{LONG_DECAYS}}) {
        const double seconds = 0.01;
        const uint64_t end = START + static_cast<uint64_t>(seconds * 1e12 / BOARD_UNIT_PS);
        const auto whole = generate(src, BOARD_UNIT_PS, seconds, 21);

        SourceGenerator cut(src, BOARD_UNIT_PS, START, 21);
        std::vector<SourceEvent> pieces;
        std::mt19937_64 rng(4);
        for (uint64_t e = START; e < end;) {
            e = std::min(end, e + 1 + rng() % 200000);
            cut.produce(e, true, pieces);
        }
        EXPECT_EQ(pieces, whole);

        auto no_sync = whole;
        no_sync.erase(std::remove_if(no_sync.begin(), no_sync.end(), [](const SourceEvent& e) { return e.edges == 1; }),
                      no_sync.end());
        EXPECT_EQ(generate(src, BOARD_UNIT_PS, seconds, 21, false), no_sync);

        EXPECT_NE(generate(src, BOARD_UNIT_PS, seconds, 22), whole);
    }
}

// Partners that would fall before the acquisition's start are not there
// (not stamped before it, nor wrapped around to the end of time).
TEST(SourceStart, NoEventBeforeTheStart)
{
    for (const uint64_t start : {uint64_t{0}, uint64_t{1000}}) {
        SourceGenerator g(TTMPairs{.channel_a = 1, .channel_b = 2, .rate = 1e9, .delay_ps = -50000, .jitter_ps = 10},
                          BOARD_UNIT_PS, start, 2);
        std::vector<SourceEvent> out;
        g.produce(start + 200000, true, out);
        ASSERT_GT(out.size(), 100u);
        EXPECT_GE(out.front().timestamp, start);
        EXPECT_LT(out.back().timestamp, start + 200000);
    }
}

// ---- through the module's model

class SourceOnTheWire : public ::testing::Test {
protected:
    static constexpr uint32_t TTM_ADDR = 0x00040000;

    void write(uint32_t offset, uint32_t value)
    {
        uint32_t st = STATUS_OK;
        board.bus().write(TTM_ADDR + offset, value, st);
        ASSERT_EQ(st, STATUS_OK);
    }
    void set_filter(const std::vector<uint32_t>& edges)
    {
        for (std::size_t i = 0; i < edges.size(); ++i)
            write(TTMModel::EDGE_FILTER, edges[i] | (i == 0 ? 0x80u : 0u));
    }
    // Streams until `n` tags went out, then stops; the tags as the wire
    // carries them, decoded from the stream packets' words here.
    std::vector<SentTag> run(std::size_t n)
    {
        write(TTMModel::ENABLE, 1);
        EXPECT_TRUE(ttm.wait_sent(n));
        write(TTMModel::ENABLE, 0);
        EXPECT_TRUE(ttm.wait_ends(1));
        // The board hands its output on in order, on its own thread: what
        // it sent is all there once END OF STREAM is.
        std::vector<SentTag> tags;
        const auto deadline = std::chrono::steady_clock::now() + qel_test::answerTimeout;
        while (!parse(tags) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(parse(tags)) << "the stream does not end in END OF STREAM";
        return tags;
    }
    // Tag packets [N | bits 27-31, bits 32-63, N - 1 tag words] (4 channel
    // bits and the edge bit: TS_WIDTH 27), then the END OF STREAM word 0
    // where a header is due, last.
    bool parse(std::vector<SentTag>& tags)
    {
        std::vector<uint32_t> words;
        for (const Packet& p : output.packets())
            if (p.channel() == ttm.sid())
                words.insert(words.end(), p.payload.begin(), p.payload.end());
        tags.clear();
        std::size_t p = 0;
        while (p < words.size() && (words[p] & 0xFFFFFF) != 0) {
            const uint32_t count = words[p] & 0xFFFFFF;
            EXPECT_GE(count, 2u) << "a tag packet without tags at word " << p;
            if (p + count >= words.size())
                return false;
            const uint64_t base = (uint64_t{words[p + 1]} << 32) | (words[p] & 0xF8000000u);
            for (std::size_t i = p + 2; i <= p + count; ++i)
                tags.push_back({.channel = static_cast<uint8_t>(words[i] >> 28),
                                .edge = static_cast<uint8_t>((words[i] >> 27) & 1 ? 1 : 2),
                                .timestamp = base | (words[i] & 0x07FFFFFFu)});
            p += count + 1;
        }
        return p + 1 == words.size() && words[p] == 0;
    }

    Board board;
    BoardOutput output{board};
    ConverterBoard conv{board};
    TTMModel ttm{board, TTM_ADDR, {}, &conv.channel(0)};
};

// The wire carries the generator's events from the start, in their order,
// as the filter takes them: input 1 rising only, input 2 both edges (the
// event's coin), inputs 0 and 3 nothing.
TEST_F(SourceOnTheWire, PairsGoOutInTimeOrderWithTheFilteredEdges)
{
    const TTMPairs pairs{.channel_a = 1, .channel_b = 2, .rate = 2e6, .delay_ps = -300, .jitter_ps = 2000,
                         .background_rate = 1e6};
    ttm.set_stream({.tag_clock = BOARD_TAG_CLOCK, .max_packet_words = 300, .seed = 8, .source = pairs});
    set_filter({0, 1, 3, 0});
    const std::vector<SentTag> tags = run(30000);
    ASSERT_GE(tags.size(), 30000u);

    std::vector<SentTag> expected;
    for (const SourceEvent& e : generate_until(pairs, BOARD_UNIT_PS, tags.back().timestamp + 1, 8))
        if (e.channel == 1 || e.channel == 2)
            expected.push_back(
                {.channel = e.channel, .edge = e.channel == 1 ? uint8_t{1} : e.both_edge, .timestamp = e.timestamp});
    ASSERT_EQ(tags.size(), expected.size());
    for (std::size_t i = 0; i < tags.size(); ++i)
        ASSERT_TRUE(tags[i].same_tag(expected[i])) << i;
    EXPECT_GT(std::count_if(tags.begin(), tags.end(), [](const SentTag& t) { return t.edge == 2; }), 0);
}

// The pulsed sync: its period (in converter LSBs) is in the sync input's
// PERIOD register at once; its pulses go out as rising tags on input 0 when
// the filter takes rising edges, and not at all when it takes only falling
// ones, while the decays go on unchanged.
TEST_F(SourceOnTheWire, PulsedSyncFollowsTheFilterAndShowsItsPeriod)
{
    const TTMPulsed pulsed{.period_ps = 1e6, .decays = {{.channel = 3, .lifetime_ps = 5000, .probability = 0.5}}};
    ttm.set_stream({.tag_clock = BOARD_TAG_CLOCK, .seed = 4, .source = pulsed});
    EXPECT_EQ(conv.channel(0).word(ChannelModel::PERIOD_LSB), 1024000u);
    EXPECT_EQ(conv.channel(0).word(ChannelModel::PERIOD_MSB), 0u);

    for (const uint32_t sync_edges : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "sync filter " << sync_edges);
        ttm.clear_sent();
        set_filter({sync_edges, 0, 0, 1});
        const std::size_t ends = ttm.ends();
        write(TTMModel::ENABLE, 1);
        ASSERT_TRUE(ttm.wait_sent(3000));
        write(TTMModel::ENABLE, 0);
        ASSERT_TRUE(ttm.wait_ends(ends + 1));
        const std::vector<SentTag> sent = ttm.sent();
        std::vector<SentTag> expected;
        ASSERT_FALSE(sent.empty());
        for (const SourceEvent& e : generate_until(pulsed, BOARD_UNIT_PS, sent.back().timestamp + 1, 4, sync_edges == 1))
            expected.push_back({.channel = e.channel, .edge = 1, .timestamp = e.timestamp});
        ASSERT_EQ(sent.size(), expected.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            ASSERT_TRUE(sent[i].same_tag(expected[i])) << i;
        const auto syncs = std::count_if(sent.begin(), sent.end(), [](const SentTag& t) { return t.channel == 0; });
        if (sync_edges == 1)
            EXPECT_GT(syncs, 1000);
        else
            EXPECT_EQ(syncs, 0);
    }
}

// Settings the module cannot run are refused with the setting named, and
// leave the stream as it was.
TEST_F(SourceOnTheWire, BadSourcesAreRefused)
{
    struct Bad {
        TTMStream stream;
        const char* says;
    };
    const std::vector<Bad> cases = {
        {{.source = TTMPairs{.channel_a = 1, .channel_b = 1, .rate = 1}}, "must differ"},
        {{.source = TTMPairs{.channel_a = 1, .channel_b = 4, .rate = 1}}, "not an input"},
        {{.source = TTMPairs{.rate = -1}}, "pair rate"},
        {{.source = TTMPairs{.rate = 1, .jitter_ps = NAN}}, "jitter"},
        {{.source = TTMPairs{.rate = 1, .delay_ps = 2e9}}, "1 ms"},
        {{.source = TTMPulsed{.period_ps = 999}}, "sync period"},
        {{.source = TTMPairs{.rate = 2e9}}, "pair rate"},
        {{.source = TTMPulsed{.decays = {{.channel = 0}}}}, "input 0"},
        {{.source = TTMPulsed{.decays = {{.channel = 1}, {.channel = 1}}}}, "two decays"},
        {{.source = TTMPulsed{.decays = {{.channel = 1, .probability = 1.5}}}}, "probability"},
        {{.source = TTMPulsed{.decays = {{.channel = 1, .lifetime_ps = -1}}}}, "lifetime"},
        {{.source = TTMPulsed{.background_rate = INFINITY}}, "background rate"},
        {{.sync_period_lsb = 4096, .source = TTMPairs{.rate = 1}}, "sync_period_lsb"},
        {{.tag_clock = 0, .source = TTMPairs{.rate = 1}}, "tag clock"},
    };
    ttm.set_stream({.sync_period_lsb = 777});
    for (const Bad& b : cases) {
        try {
            ttm.set_stream(b.stream);
            ADD_FAILURE() << "accepted: " << b.says;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(conv.channel(0).word(ChannelModel::PERIOD_LSB), 777u);
}

}  // namespace

}  // namespace ttm_sources_test
