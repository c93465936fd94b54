// Coincidences: against a reference that evaluates the definition from
// scratch at every tag, on random streams cut into random chunks (counts
// and virtual events), merged parts against one pass, the rule on a short
// sequence, losses, far jumps, and parameter errors.

#include "measure_pairs_support.h"
#include "measurements/coincidences.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace measure_coincidences_test {

using namespace measure_pairs_support;
using qel_measurements::Coincidences;
using Groups = std::vector<std::vector<Channel>>;

namespace {

/// Whether every channel of `g` has an event among `prefix` within W before t.
bool allWithin(const Groups::value_type& g, std::span<const Event> prefix, int64_t t, int64_t w) {
    // Each channel needs a matching event of its own in the prefix. The window is closed at both
    // ends, so a distance of 0 or of exactly w counts.
    for (const Channel& c : g) {
        bool found = false;
        for (const Event& e : prefix) {
            // Two 64-bit times can lie almost 2^64 apart, so the difference is taken in 128 bits;
            // in 64 bits it would overflow.
            const __int128 d = static_cast<__int128>(t) - e.time;
            if (matches(c, e) && d >= 0 && d <= w) found = true;
        }
        if (!found) return false;
    }
    return true;
}

// Counts are per group, in the order of the groups. The virtual events are kept in the order they
// arise, because the tests compare the sequence too.
struct Reference {
    std::vector<uint64_t> counts;
    std::vector<Event> virtuals;
};

/// A coincidence begins at event i of a group it is on when every channel
/// is within the window after it and not before it (the AND rises).
Reference reference(const std::vector<Stream>& spans, const Groups& groups, int64_t w) {
    Reference r;
    r.counts.assign(groups.size(), 0);
    // Each span is evaluated by itself and the counts add up, so no coincidence joins tags of two
    // spans.
    for (const Stream& s : spans) {
        const std::vector<Event> e = eventsOf(s);
        for (std::size_t i = 0; i < e.size(); ++i) {
            // With the groups in the inner loop, one tag that completes several groups gives their
            // virtual events in ascending group order.
            for (std::size_t g = 0; g < groups.size(); ++g) {
                bool on = false;
                for (const Channel& c : groups[g]) on = on || matches(c, e[i]);
                // An event on none of the group's channels cannot change the outcome of the two
                // checks below, so skipping it only saves time.
                if (!on) continue;
                const std::span<const Event> all(e);
                // Both checks look from the time of event i, first without it and then with it.
                // With w = 10 and tags at 0 on a, 5 on b and 8 on a, the tag at 5 completes the
                // group and counts; at 8 the tags at 0 and 5 already fill the window, so nothing
                // new begins.
                if (!allWithin(groups[g], all.first(i), e[i].time, w) &&
                    allWithin(groups[g], all.first(i + 1), e[i].time, w)) {
                    ++r.counts[g];
                    r.virtuals.push_back(
                        ev(e[i].time, static_cast<uint16_t>(Channel::VIRTUAL_BASE + g), QelChannel::RISING));
                }
            }
        }
    }
    return r;
}

struct Case {
    Groups groups;
    int64_t window_ps;
};

// The last case puts both edges of channel 1 into one group. That is allowed because the two share
// no event, unlike BOTH together with R.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {{{{0, R}, {1, BOTH}}, {{2, BOTH}, {3, F}}}, 30},
        // A three-fold group, and a channel in two groups.
        {{{{0, BOTH}, {1, BOTH}, {2, BOTH}}, {{0, BOTH}, {3, BOTH}}}, 50},
        // Equal times only.
        {{{{0, BOTH}, {1, BOTH}}}, 0},
        {{{{1, F}, {1, R}}, {{2, R}, {0, F}, {3, BOTH}}}, 1000},
    };
    return c;
}

// Odd seeds add losses. The mean gap runs through 35, 65, 5, 35 and 65 steps for seeds 1 to 5,
// giving dense and sparse streams against the same windows.
StreamSpec spec(uint64_t seed) {
    StreamSpec s;
    s.events = 700;
    s.losses = seed % 2 ? 0.02 : 0.0;
    s.mean_gap = 5 + static_cast<int64_t>(seed % 3) * 30;
    // Starting at -3 * 2^61 leaves room for almost seven jumps of 2^61 before the signed range
    // ends, so distances can exceed what 64 bits hold.
    if (seed == 5) {
        s.first = -(int64_t{3} << 61);
        s.jump = int64_t{1} << 61;
        s.jumps = 0.005;
    }
    return s;
}

/// Like feed(), through emit(): the virtual events of every block.
std::vector<Event> feedEmitting(Coincidences& m, const Stream& items, std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> size(0, 48);
    std::vector<Event> out, chunk;
    std::size_t want = size(rng);
    auto flush = [&] {
        // All blocks share one output vector, so emit() has to append to it and leave the earlier
        // events in place.
        m.emit(chunk, out);
        chunk.clear();
        want = size(rng);
    };
    for (const Item& i : items) {
        if (i.is_loss) {
            // Events gathered before a loss must reach the measurement before it does. If nothing
            // was gathered, this passes an empty block, which has to be harmless.
            flush();
            m.onLoss(i.loss);
            continue;
        }
        chunk.push_back(i.event);
        // A drawn size of 0 still sends one event, because the check follows the push.
        if (chunk.size() >= want) flush();
    }
    flush();
    return out;
}

TEST(CoincidencesTest, EqualsTheDefinitionInRandomChunksAndSpans) {
    for (const Case& c : cases()) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(::testing::Message() << "window " << c.window_ps << " seed " << seed);
            std::mt19937_64 rng(seed);
            const Stream s = randomStream(rng, spec(seed));
            const auto parts = cutParts(s, 2, rng);
            // One object measures both spans in turn. Its counts run on across onStop() and the
            // next onStart(), but its tags must not, or pairs across the cut would exceed the
            // reference.
            Coincidences m(c.groups, c.window_ps);
            std::vector<Event> virtuals;
            for (const Part& p : parts) {
                m.onStart({BOARD_FS, p.start});
                const auto v = feedEmitting(m, p.items, rng);
                virtuals.insert(virtuals.end(), v.begin(), v.end());
                m.onStop(p.end);
            }
            // A window of 0 must stay at 0 steps, meaning equal times only, so it does not go
            // through stepsOf().
            const int64_t w = c.window_ps == 0 ? 0 : stepsOf(c.window_ps, BOARD_FS);
            EXPECT_EQ(m.windowSteps(), w);
            const Reference want = reference({parts[0].items, parts[1].items}, c.groups, w);
            EXPECT_EQ(m.getData(), want.counts);
            EXPECT_EQ(virtuals, want.virtuals);
            // Guards against a stream without coincidences, for which the comparisons above would
            // prove nothing.
            EXPECT_GT(want.virtuals.size(), 0u);
        }
    }
}

TEST(CoincidencesTest, MergedPartsEqualOnePassInEitherOrder) {
    for (const Case& c : cases()) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            for (const std::size_t n_parts : {2u, 8u}) {
                SCOPED_TRACE(::testing::Message() << "window " << c.window_ps << " seed " << seed << " parts " << n_parts);
                std::mt19937_64 rng(seed * 100 + n_parts);
                const Stream s = randomStream(rng, spec(seed));
                Coincidences whole(c.groups, c.window_ps);
                measure(whole, s, firstTime(s), lastTime(s), rng);
                const auto want = whole.getResult();

                const auto parts = cutParts(s, n_parts, rng);
                // mergeNext() changes the object it is called on, so each order of merging needs
                // its own set of measured parts.
                std::vector<std::unique_ptr<Coincidences>> left, right;
                for (const Part& p : parts) {
                    for (auto* v : {&left, &right}) {
                        v->push_back(std::make_unique<Coincidences>(c.groups, c.window_ps));
                        measure(*v->back(), p.items, p.start, p.end, rng);
                    }
                }
                // The left fold begins with an object that was never started, which must act as a
                // neutral element.
                Coincidences acc(c.groups, c.window_ps);
                for (const auto& p : left) acc.mergeNext(*p);
                // Merges from the back: with 8 parts, i runs from 6 down to 0 and part 0 ends up
                // holding everything. The decrement inside the condition keeps the unsigned index
                // from passing below zero.
                for (std::size_t i = right.size() - 1; i-- > 0;) right[i]->mergeNext(*right[i + 1]);
                for (const Coincidences* got : {&acc, right[0].get()}) {
                    const auto r = got->getResult();
                    EXPECT_EQ(r.counts, want.counts);
                    EXPECT_EQ(r.span.measured_steps, want.span.measured_steps);
                    EXPECT_EQ(r.span.lost_steps, want.span.lost_steps);
                    EXPECT_EQ(r.span.losses, want.span.losses);
                }
            }
        }
    }
}

constexpr double PS = 1000.0;

TEST(CoincidencesTest, ACoincidenceIsCountedOnceWhileEveryChannelStaysWithinTheWindow) {
    Coincidences m({{{0, R}, {1, R}}}, 10);
    m.onStart({PS, 0});
    std::vector<Event> out;
    // The tag at 30 begins nothing, as the last one on channel 1, at 12, is 18 steps back. The one
    // at 38 finds channel 0 at 35 and begins a new coincidence.
    m.emit(std::vector<Event>{ev(0, 0), ev(5, 1),  // begins at 5
                              ev(8, 0), ev(12, 1),  // extends it: both held throughout
                              ev(30, 0), ev(35, 0), ev(38, 1),  // a new one at 38
                              ev(50, 1), ev(61, 0),  // 11 apart: none
                              ev(75, 1), ev(75, 0)},  // equal times: at the second
           out);
    // Across a loss, tags that came still coincide.
    m.emit(std::vector<Event>{ev(100, 0)}, out);
    m.onLoss({100, 110, false, false});
    // The tag at 110 is exactly 10 steps after the one at 100, the full window, and still counts
    // although the loss lies between them.
    m.emit(std::vector<Event>{ev(110, 1)}, out);
    m.onStop(200);
    const uint16_t v = Channel::VIRTUAL_BASE;
    EXPECT_EQ(out, (std::vector<Event>{ev(5, v), ev(38, v), ev(75, v), ev(110, v)}));
    EXPECT_EQ(Coincidences::virtualChannel(0), (Channel{v, R}));
    const auto r = m.getResult();
    EXPECT_EQ(r.counts, std::vector<uint64_t>{4});
    EXPECT_EQ(r.window_steps, 10);
    EXPECT_EQ(r.span.losses, 1u);
    EXPECT_EQ(r.span.lost_steps, 10);
    EXPECT_TRUE(r.span.incomplete);
}

TEST(CoincidencesTest, DifferencesBeyondTheSignedRangeNeverWrapIntoTheWindow) {
    // 2^64 - 2 steps apart: a wrapped 64-bit difference would read -2.
    Coincidences m({{{0, R}, {1, R}}}, int64_t{1} << 61);
    // The span covers the whole signed range, so both tags lie inside it and only their distance
    // can keep them from coinciding.
    m.onStart({PS, INT64_MIN});
    m.onEvents(std::vector<Event>{ev(INT64_MIN + 1, 0), ev(INT64_MAX - 1, 1)});
    m.onStop(INT64_MAX);
    EXPECT_EQ(m.getData(), std::vector<uint64_t>{0});
}

TEST(CoincidencesTest, BadParametersGiveClearErrors) {
    // Most cases fail in the constructor. The window limit is in steps and needs the step length,
    // so it shows only at onStart(). Virtual channel numbers end at 65535, so one group more than
    // 65536 - VIRTUAL_BASE has no number left.
    const std::pair<const char*, std::function<void()>> bad[] = {
        {"no group", [] { Coincidences({}, 10); }},
        {"one channel", [] { Coincidences({{{0, R}}}, 10); }},
        {"channels sharing events", [] { Coincidences({{{0, BOTH}, {0, R}}}, 10); }},
        {"the same channel twice", [] { Coincidences({{{1, R}, {2, R}, {1, R}}}, 10); }},
        {"negative window", [] { Coincidences({{{0, R}, {1, R}}}, -1); }},
        {"no edge", [] { Coincidences({{{0, R}, {1, QelChannel::NONE}}}, 10); }},
        {"window beyond 2^62 steps",
         [] {
             Coincidences m({{{0, R}, {1, R}}}, int64_t{1} << 62);
             m.onStart({BOARD_FS, 0});
         }},
        {"more groups than virtual inputs",
         [] { Coincidences(Groups(65536 - Channel::VIRTUAL_BASE + 1, {{0, R}, {1, R}}), 10); }},
    };
    for (const auto& [what, make] : bad) EXPECT_THROW(make(), std::invalid_argument) << what;

    Coincidences m({{{0, R}, {1, R}}}, 10);
    m.onStart({PS, 0});
    std::vector<Event> out;
    // Tags within a block must not go back in time; 4 after 5 is refused.
    EXPECT_THROW(m.emit(std::vector<Event>{ev(5, 0), ev(4, 1)}, out), std::invalid_argument);
    m.onStop(10);
    Coincidences other({{{0, R}, {2, R}}}, 10);
    // Only measurements of the same groups can be merged, otherwise counts of different
    // coincidences would be added.
    EXPECT_THROW(m.mergeNext(other), std::logic_error);
}

}  // namespace

}  // namespace measure_coincidences_test
