// Saved states of the measurements: a part measured, saved, loaded into a
// fresh measurement (as after a trip to another process) and merged gives
// the result of one pass; bytes that are not such a state are refused and
// leave the measurement as it was.

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/counter.h"
#include "measurements/countrate.h"
#include "measurements/startstop.h"
#include "measure_pairs_support.h"
#include "measure_testsupport.h"
#include "measurements/measurementgroup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qel_measurements;
using namespace measure_pairs_support;

// One kind of measurement: how to make it with fixed parameters, and its
// result as text, so that two results compare in one EXPECT_EQ and a
// difference shows.
struct Kind {
    const char* name;
    // Each call gives a new measurement with the same parameters. The tests rely on that: a state
    // loads into a measurement of equal parameters and is refused by one that differs.
    std::function<std::unique_ptr<Measurement>()> make;
    std::function<std::string(Measurement&)> result;
};

// The reference form of dynamic_cast throws std::bad_cast on a mismatch, so a table row whose make
// and result disagree on the class fails loudly instead of reading a wrong object.
template <class T>
T& as(Measurement& m) {
    return dynamic_cast<T&>(m);
}

std::string join(const auto& v) {
    std::ostringstream o;
    // The unary plus promotes narrow integers to int; without it an 8-bit value would be printed
    // as a character. Each value is followed by a space, so callers append their next field
    // directly.
    for (const auto& x : v) o << +x << ' ';
    return o.str();
}

// The part of the text that the pair measurements share: measured and lost time in steps, the
// losses, the incomplete mark and the unit. Merging has to carry these over as well as the counts.
std::string spanText(const SpanAccount& s) {
    std::ostringstream o;
    o << "T " << s.measured_steps << " L " << s.lost_steps << " losses " << s.losses << " inc " << s.incomplete
      << " unit " << s.unit_fs;
    return o.str();
}

// The order of the rows matters: the refusal test picks its differing parameters by index, and
// takes the next row as the foreign kind. The vector is built on the first call and shared from
// then on.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"CountRate", [] { return std::make_unique<CountRate>(std::vector<Channel>{{0}, {1, R}, {2, F}}); },
         [](Measurement& m) {
             const auto d = as<CountRate>(m).getData();
             std::ostringstream o;
             o << join(d.counts) << "T " << d.measured_steps << " L " << d.lost_steps << " losses " << d.losses
               << " inc " << d.incomplete << " unit " << d.unit_fs;
             return o.str();
         }},
        {"Counter", [] { return std::make_unique<Counter>(std::vector<Channel>{{0}, {1}, {3, R}}, 7'000, 50); },
         [](Measurement& m) {
             const auto d = as<Counter>(m).getData();
             std::ostringstream o;
             o << join(d.counts) << "| " << join(d.lost) << "| " << join(d.edges_steps) << "| first " << d.first_bin
               << " w " << d.binwidth_steps << " losses " << d.losses << " inc " << d.incomplete;
             return o.str();
         }},
        {"StartStop", [] { return std::make_unique<StartStop>(Channel{0, R}, Channel{1}, 3'000, 40); },
         [](Measurement& m) {
             const auto r = as<StartStop>(m).getResult();
             std::ostringstream o;
             o << join(r.counts) << "| w " << r.binwidth_steps << " starts " << r.starts << " stops " << r.stops
               << " no start " << r.stops_without_start << " out " << r.stops_out_of_range << ' ' << spanText(r.span);
             return o.str();
         }},
        {"Correlation", [] { return std::make_unique<Correlation>(Channel{0}, Channel{1}, 5'000, 31); },
         [](Measurement& m) {
             auto& c = as<Correlation>(m);
             const auto r = c.getResult();
             std::ostringstream o;
             o << join(r.counts) << "| w " << r.binwidth_steps << " na " << r.n_a << " nb " << r.n_b << ' '
               << spanText(r.span) << " edges " << join(c.getBinEdges());
             return o.str();
         }},
        {"Correlation auto", [] { return std::make_unique<Correlation>(Channel{2}, Channel{2}, 4'000, 20); },
         [](Measurement& m) {
             const auto r = as<Correlation>(m).getResult();
             return join(r.counts) + spanText(r.span);
         }},
        {"Coincidences",
         [] {
             return std::make_unique<Coincidences>(
                 std::vector<std::vector<Channel>>{{{0}, {1}}, {{1, R}, {2}, {3}}}, 30'000);
         },
         [](Measurement& m) {
             const auto r = as<Coincidences>(m).getResult();
             return join(r.counts) + "w " + std::to_string(r.window_steps) + ' ' + spanText(r.span);
         }},
    };
    return k;
}

// Varies the stream with the seed. The mean gap is 10 + (seed % 3) * 15, so seeds 1 to 4 give 25,
// 40, 10 and 25; odd seeds lose records with probability 0.01, even seeds have no losses.
StreamSpec spec(uint64_t seed) {
    StreamSpec s;
    s.events = 1200;
    s.first = 1000;
    s.mean_gap = 10 + static_cast<int64_t>(seed % 3) * 15;
    s.losses = seed % 2 ? 0.01 : 0.0;
    s.jump = 2'000'000;
    return s;
}

// Stands for the trip to another process: nothing but the string passes from m to the measurement
// returned. k must be the kind m was made from, and m must not be running, since saveState throws
// then.
std::unique_ptr<Measurement> throughBytes(const Kind& k, const Measurement& m) {
    const std::string bytes = m.saveState();
    auto fresh = k.make();
    fresh->loadState(bytes);
    return fresh;
}

TEST(MeasureState, PartsSavedLoadedAndMergedEqualOnePass) {
    for (const Kind& k : kinds()) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            for (const std::size_t n_parts : {1u, 2u, 6u}) {
                SCOPED_TRACE(::testing::Message() << k.name << " seed " << seed << " parts " << n_parts);
                // The part count goes into the seed too, so each combination has its own stream:
                // seed 1 with 1, 2 and 6 parts gives 32, 33 and 37, seed 2 gives 63, 64 and 68.
                std::mt19937_64 rng(seed * 31 + n_parts);
                const Stream s = randomStream(rng, spec(seed));
                auto whole = k.make();
                // The reference is given the time range of the whole stream, from its first to its
                // last time, while each part below gets the range of its own cut.
                measure(*whole, s, firstTime(s), lastTime(s), rng);

                // Each part travels as bytes; so does the merged result
                // between merges, as a reducer in another process would.
                auto acc = k.make();
                for (const Part& p : cutParts(s, n_parts, rng)) {
                    auto part = k.make();
                    measure(*part, p.items, p.start, p.end, rng);
                    const auto back = throughBytes(k, *part);
                    // Compared before the merge, so that a fault in saving or loading shows here
                    // and is not taken for a fault in merging.
                    EXPECT_EQ(k.result(*back), k.result(*part));
                    // Parts must come in stream order, as mergeNext joins the part that follows.
                    // In the first round acc has measured nothing, so merging into an empty
                    // measurement is covered too.
                    acc->mergeNext(*back);
                    // The accumulated state is saved and reloaded after every merge, six times
                    // with six parts. What the next merge needs from the seam, beyond the visible
                    // counts, therefore has to be in the bytes.
                    acc = throughBytes(k, *acc);
                }
                EXPECT_EQ(k.result(*acc), k.result(*whole));
            }
        }
    }
}

TEST(MeasureState, EmptyAndClearedMeasurementsRoundTrip) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        // Never started: its state must be saveable and load to the same empty result.
        auto never = k.make();
        auto loaded = throughBytes(k, *never);
        EXPECT_EQ(k.result(*loaded), k.result(*never));

        std::mt19937_64 rng(3);
        const Stream s = randomStream(rng, spec(2));
        auto cleared = k.make();
        measure(*cleared, s, firstTime(s), lastTime(s), rng);
        // Clearing comes after real data, so anything onClear leaves behind would have to survive
        // the trip alike in both measurements.
        cleared->onClear();
        loaded = throughBytes(k, *cleared);
        EXPECT_EQ(k.result(*loaded), k.result(*cleared));
        // Both go on alike after the trip.
        StreamSpec later = spec(2);
        // The second stream begins 100 steps after the last time of the first, so time goes
        // forward for the measurement that has already run.
        later.first = lastTime(s) + 100;
        const Stream s2 = randomStream(rng, later);
        // Two generators with the same seed, so both measurements get the same draws. With one
        // shared generator the second call would continue where the first stopped, and the two
        // would be fed differently.
        std::mt19937_64 cuts_a(5), cuts_b(5);
        measure(*cleared, s2, firstTime(s2), lastTime(s2), cuts_a);
        measure(*loaded, s2, firstTime(s2), lastTime(s2), cuts_b);
        EXPECT_EQ(k.result(*loaded), k.result(*cleared));
    }
}

TEST(MeasureState, DamagedTruncatedOrForeignStatesAreRefusedAndChangeNothing) {
    for (std::size_t ki = 0; ki < kinds().size(); ++ki) {
        const Kind& k = kinds()[ki];
        SCOPED_TRACE(k.name);
        std::mt19937_64 rng(11);
        const Stream s = randomStream(rng, spec(1));
        auto m = k.make();
        measure(*m, s, firstTime(s), lastTime(s), rng);
        // Taken after a stream with losses (seed 1 is odd), so the damaged copies below come from
        // a state with content.
        const std::string good = m->saveState();

        // The target has measured nothing, so its result differs from the saved one and a partly
        // applied load can show.
        auto target = k.make();
        const std::string before = k.result(*target);
        // Checks both halves of the promise: the exception type, and a result equal to the one
        // before. The same target takes all the bad inputs, so a change left by one would also
        // fail those after it.
        const auto refused = [&](const std::string& bytes, const char* what) {
            SCOPED_TRACE(what);
            EXPECT_THROW(target->loadState(bytes), std::invalid_argument);
            EXPECT_EQ(k.result(*target), before);
        };
        // The step grows with the length: 0, 1, 2, 3, 5, 7, 10, 14 and so on. The beginning is
        // tried densely, while a long state still needs few loads.
        for (std::size_t len = 0; len < good.size(); len += 1 + len / 3) refused(good.substr(0, len), "truncated");
        // The growing steps may jump over this length, so the shortest possible cut is tried by
        // itself.
        refused(good.substr(0, good.size() - 1), "last byte missing");
        // Adding a char to a std::string appends a real byte even when it is zero, so the state is
        // one byte longer and must be refused although its beginning is intact.
        refused(good + '\0', "a byte added");
        for (std::size_t at = 0; at < good.size(); at += 1 + at / 5) {
            std::string bad = good;
            // Flips one bit, its position taken from the index: byte 9 gets mask 2, byte 14 gets
            // mask 64. The byte always changes, and the load must notice it even where the new
            // value would be a plausible count.
            bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
            refused(bad, "a bit flipped");
        }
        refused("not a state at all", "foreign bytes");
        // Another kind's state, and this kind's with other parameters.
        const Kind& other = kinds()[(ki + 1) % kinds().size()];
        refused(other.make()->saveState(), "another kind");
        std::unique_ptr<Measurement> other_params;
        // The cases follow the row order of kinds(). Each changes little: a shorter channel list,
        // 50 bins to 51, width 3'000 to 3'001, the two channels swapped, 20 bins to 21, one group
        // instead of two. A new row needs a case of its own, or it falls into the default.
        switch (ki) {
            case 0: other_params = std::make_unique<CountRate>(std::vector<Channel>{{0}}); break;
            case 1: other_params = std::make_unique<Counter>(std::vector<Channel>{{0}, {1}, {3, R}}, 7'000, 51); break;
            case 2: other_params = std::make_unique<StartStop>(Channel{0, R}, Channel{1}, 3'001, 40); break;
            case 3: other_params = std::make_unique<Correlation>(Channel{1}, Channel{0}, 5'000, 31); break;
            case 4: other_params = std::make_unique<Correlation>(Channel{2}, Channel{2}, 4'000, 21); break;
            default:
                other_params = std::make_unique<Coincidences>(std::vector<std::vector<Channel>>{{{0}, {1}}}, 30'000);
        }
        refused(other_params->saveState(), "other parameters");

        // A good state still loads after all that.
        target->loadState(good);
        // Shows that the refusals came from the bytes: the same target, untouched by them, accepts
        // the undamaged state and gives the full result.
        EXPECT_EQ(k.result(*target), k.result(*m));
    }
}

TEST(MeasureState, RunningMeasurementsNeitherSaveNorLoad) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        auto m = k.make();
        // A valid state is needed for the load below. std::invalid_argument derives from
        // std::logic_error, so with bad bytes the check would pass without proving that the
        // running measurement refused.
        const std::string idle = m->saveState();
        m->onStart(Timebase{BOARD_FS, 0});
        EXPECT_THROW(m->saveState(), std::logic_error);
        EXPECT_THROW(m->loadState(idle), std::logic_error);
        m->onStop(10);
        // The refusal ends with the run: after onStop the state can be saved again.
        EXPECT_NO_THROW(m->saveState());
    }
}

TEST(MeasureState, KindsWithoutStateSaySo) {
    // Overrides the event handlers and leaves saveState and loadState to the base class, whose
    // versions must throw.
    struct Plain : Measurement {
        void onStart(const Timebase&) override {}
        void onEvents(std::span<const Event>) override {}
        void onLoss(const LossSpan&) override {}
        void onStop(int64_t) override {}
        void onClear() override {}
    } plain;
    EXPECT_THROW(plain.saveState(), std::logic_error);
    EXPECT_THROW(plain.loadState("x"), std::logic_error);
}

// The group merges the parts with each measurement's lock held; the pair
// measurements once took it again in mergeNext and hung there.
TEST(MeasureState, FilesOnThreadsWithoutEmittersMergeEveryKind) {
    const auto recs = measure_test::randomStream({.seed = 9, .n = 8'000, .max_step = 40});
    measure_test::TempDir dir;
    const std::string bin = dir.file("run.bin");
    measure_test::writeFile(bin, recs, TTMModule::file_writer::BINARY);
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        // Two measurements of equal parameters read the same file, one directly and one through a
        // group, so a difference in the text comes from the way the file was read and merged.
        auto one = k.make(), parts = k.make();
        Measurement* const a[] = {one.get()};
        measure_file_with(bin, a, 1);
        MeasurementGroup g;
        g.add(*parts);
        g.measure_file(bin, 3, 997);
        EXPECT_EQ(k.result(*parts), k.result(*one));
    }
}

TEST(MeasureState, FilePartsMeasuredApartAndMergedEqualOnePass) {
    // Delays, disorder and far jumps move records across the part
    // boundaries.
    const auto recs = measure_test::randomStream(
        {.seed = 7, .n = 12'000, .max_step = 40, .jump = 0.001, .jump_size = 3'000'000, .disorder = 30});
    measure_test::TempDir dir;
    const std::string bin = dir.file("run.bin");
    measure_test::writeFile(bin, recs, TTMModule::file_writer::BINARY);
    // Shared by every group in this test. Delays and tolerance change which records meet, so the
    // parts equal the single pass only under the same settings.
    const auto configure = [](MeasurementGroup& g) {
        g.set_delay({1}, 4'000);
        g.set_delay({2, F}, -3'000);
        g.set_reorder_tolerance(40'000);
    };
    std::vector<std::unique_ptr<Measurement>> whole;
    {
        MeasurementGroup g;
        configure(g);
        // Here all kinds share one group, the emitter included; a whole-file pass takes that mix,
        // while measuring by parts refuses it, as the end of this test shows.
        for (const Kind& k : kinds()) {
            whole.push_back(k.make());
            g.add(*whole.back());
        }
        g.measure_file(bin);
    }
    // With 12'000 records, 997 gives 13 parts, the last of 36 records; 5000 gives 3, the last of
    // 2000; the full size gives a single part.
    for (const std::size_t count : {std::size_t(997), std::size_t(5000), recs.size()}) {
        SCOPED_TRACE(::testing::Message() << "parts of " << count);
        std::vector<std::unique_ptr<Measurement>> merged;
        for (const Kind& k : kinds()) merged.push_back(k.make());
        // Each part in a group of its own, its result as bytes; the parts
        // are measured last first, as independent workers may finish.
        std::vector<std::vector<std::string>> states;
        // Runs up from record 0, so states ends up in file order, one entry per part.
        for (uint64_t first = 0; first < recs.size(); first += count) {
            // An emitter (the coincidences) in a group of its own.
            MeasurementGroup g, emitters;
            configure(g);
            configure(emitters);
            std::vector<std::unique_ptr<Measurement>> ms;
            // ms keeps the order of kinds() although its members are spread over two groups, so
            // index i means the same kind in ms, states, merged and whole.
            for (const Kind& k : kinds()) {
                ms.push_back(k.make());
                (ms.back()->emits() ? emitters : g).add(*ms.back());
            }
            for (MeasurementGroup* part : {&g, &emitters}) {
                const FileResult r = part->measure_file_part(bin, first, count);
                // The last part may be shorter than count: at 997 it starts at record 11'964 and
                // has 36 left.
                EXPECT_EQ(r.records, std::min<uint64_t>(count, recs.size() - first));
            }
            states.emplace_back();
            for (const auto& m : ms) states.back().push_back(m->saveState());
        }
        // Parts outside, kinds inside: each kind gets its parts in file order, as mergeNext needs,
        // and each state is loaded into a fresh measurement first.
        for (const auto& part : states) {
            for (std::size_t i = 0; i < kinds().size(); ++i) {
                auto m = kinds()[i].make();
                m->loadState(part[i]);
                merged[i]->mergeNext(*m);
            }
        }
        for (std::size_t i = 0; i < kinds().size(); ++i)
            EXPECT_EQ(kinds()[i].result(*merged[i]), kinds()[i].result(*whole[i])) << kinds()[i].name;
    }
    MeasurementGroup g;
    CountRate r(std::vector<Channel>{{0}});
    g.add(r);
    // A part starting right at the end of the file has no records and is refused, not returned as
    // empty; so is a part of zero records.
    EXPECT_THROW(g.measure_file_part(bin, recs.size(), 10), std::invalid_argument);
    EXPECT_THROW(g.measure_file_part(bin, 0, 0), std::invalid_argument);
    Coincidences c({{{0}, {1}}}, 1000);
    g.add(c);
    // The range is valid here, so the exception is due to the mix: an emitter together with
    // another measurement cannot be measured by parts.
    EXPECT_THROW(g.measure_file_part(bin, 0, 10), std::logic_error);
}

}  // namespace
