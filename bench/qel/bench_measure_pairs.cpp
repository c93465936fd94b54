// The pair measurements on one core: start-stop and correlation at about one
// binned pair per tag, coincidences of two groups.
//
// Streams of 2 M events (mean gap 64 steps, exponential, with ties) are made
// outside the timed region and handed over in blocks of 64 Ki events, as a
// measurement group does; each iteration is one measured span (onStart, the
// blocks, onStop). items_per_second counts events; pairs_per_tag is what the
// stream gave.
//
// BM_StartStop/<binwidth_ps>: a start on input 0 every 64 events, stops on
//   input 1 otherwise; the range (8192 steps) covers two start periods, so
//   every stop is binned: 63/64 pairs per tag.
// BM_StartStopMixed: inputs 0-3 at random, start 0, stop 1: the cost of a
//   stream whose channels come in no pattern.
// BM_CorrelationTwoInputs/<binwidth_ps>: every tag on a (input 0) or b
//   (input 1), at random, a range of 256 steps: about one pair per tag.
// BM_Correlation/<binwidth_ps>: inputs 0-3 at random, a = 0, b = 1, a range
//   of about 1024 steps: about one pair per tag of the stream (two per tag
//   on a or b; range / (16 * mean gap)).
// BM_CorrelationDensity/<range_steps>: as BM_Correlation with one-step
//   bins, from no pairs to four per tag.
// BM_Coincidences/<window_ps>: inputs 0-3 at random, groups {0, 1} and
//   {2, 3}.
// Widths: 8 ps is 8 steps (a shift), 10 ps 10 steps (the reciprocal), 97 ps
// 99 steps.
//
// Target: at least 150 M tags/s on one core for each.

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/startstop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

using namespace qel_measurements;

constexpr std::size_t EVENTS = 2'000'000;
constexpr std::size_t BLOCK = 65536;
constexpr double BOARD_FS = 976.5625;
constexpr uint8_t R = QelChannel::RISING;

/// `sync`: input 0 every 64 events and input 1 otherwise; else `inputs`
/// inputs at random.
std::vector<Event> makeStream(bool sync, int inputs = 4) {
    std::mt19937_64 rng(1);
    std::exponential_distribution<double> gap(1.0 / 64);
    std::uniform_int_distribution<int> input(0, inputs - 1);
    std::vector<Event> v;
    v.reserve(EVENTS);
    int64_t t = 0;
    for (std::size_t i = 0; i < EVENTS; ++i) {
        t += static_cast<int64_t>(gap(rng));
        const int in = sync ? (i % 64 == 0 ? 0 : 1) : input(rng);
        v.push_back({t, Event::makeKey(static_cast<uint16_t>(in), R)});
    }
    return v;
}

const std::vector<Event>& syncStream() {
    static const std::vector<Event> s = makeStream(true);
    return s;
}
const std::vector<Event>& pairStream() {
    static const std::vector<Event> s = makeStream(false, 2);
    return s;
}
const std::vector<Event>& randomStream() {
    static const std::vector<Event> s = makeStream(false);
    return s;
}

std::size_t binsFor(int64_t range_steps, int64_t width_ps) {
    const auto w = static_cast<int64_t>(static_cast<double>(width_ps) * 1000.0 / BOARD_FS + 0.5);
    return static_cast<std::size_t>((range_steps + w - 1) / w);
}

void run(benchmark::State& state, Measurement& m, const std::vector<Event>& s) {
    for (auto _ : state) {
        m.onStart(Timebase{BOARD_FS, 0});
        for (std::size_t i = 0; i < s.size(); i += BLOCK)
            m.onEvents(std::span<const Event>(s).subspan(i, std::min(BLOCK, s.size() - i)));
        m.onStop(s.back().time);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

double perTag(const std::vector<uint64_t>& counts, benchmark::State& state) {
    uint64_t total = 0;
    for (const auto c : counts) total += c;
    return static_cast<double>(total) / static_cast<double>(state.iterations() * EVENTS);
}

void BM_StartStop(benchmark::State& state) {
    StartStop m({0, R}, {1, R}, state.range(0), binsFor(8192, state.range(0)));
    run(state, m, syncStream());
    state.counters["pairs_per_tag"] = perTag(m.getData(), state);
}

void BM_StartStopMixed(benchmark::State& state) {
    StartStop m({0, R}, {1, R}, 10, binsFor(8192, 10));
    run(state, m, randomStream());
    state.counters["pairs_per_tag"] = perTag(m.getData(), state);
}

void BM_CorrelationTwoInputs(benchmark::State& state) {
    Correlation m({0, R}, {1, R}, state.range(0), binsFor(256, state.range(0)));
    run(state, m, pairStream());
    state.counters["pairs_per_tag"] = perTag(m.getData(), state);
}

void BM_Correlation(benchmark::State& state) {
    Correlation m({0, R}, {1, R}, state.range(0), binsFor(1024, state.range(0)));
    run(state, m, randomStream());
    state.counters["pairs_per_tag"] = perTag(m.getData(), state);
}

void BM_CorrelationDensity(benchmark::State& state) {
    Correlation m({0, R}, {1, R}, 1, static_cast<std::size_t>(state.range(0)));
    run(state, m, randomStream());
    state.counters["pairs_per_tag"] = perTag(m.getData(), state);
}

void BM_Coincidences(benchmark::State& state) {
    Coincidences m({{{0, R}, {1, R}}, {{2, R}, {3, R}}}, state.range(0));
    run(state, m, randomStream());
    state.counters["coincidences_per_tag"] = perTag(m.getData(), state);
}

}  // namespace

BENCHMARK(BM_StartStop)->Arg(8)->Arg(10)->Arg(97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartStopMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrelationTwoInputs)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Correlation)->Arg(8)->Arg(10)->Arg(97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrelationDensity)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Coincidences)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
