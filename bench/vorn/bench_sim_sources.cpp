// The simulated board's correlated time-tag sources: events drawn per second
// of one core, in the windows the time-tag model draws them in (about 8 k
// events each). "events/s" well above the stream's rate means the source is
// not what limits a simulated acquisition (the model frames the packets on a
// thread of its own).
//
// BM_SourcePairs: pairs with jitter over a background (2 M pairs/s, 1 M/s
// of background per input: 6 M events per second of board time).
// BM_SourcePulsed: a 10 MHz sync with two decay inputs and background, with
// the sync tags (/1) or with the sync input filtered out (/0).

#include "ttm_sources.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr double UNIT_PS = 0.9765625;  // the board's own tag unit

void run(benchmark::State& state, const simboard::TTMSource& source, bool syncs)
{
    simboard::SourceGenerator g(source, UNIT_PS, 0, 1);
    const double per_unit = g.rate_per_unit(syncs);
    const auto window = static_cast<uint64_t>(8192 / per_unit);
    std::vector<simboard::SourceEvent> out;
    out.reserve(1 << 15);
    uint64_t end = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        out.clear();
        end += window;
        g.produce(end, syncs, out);
        events += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_SourcePairs(benchmark::State& state)
{
    run(state,
        simboard::TTMPairs{.channel_a = 1, .channel_b = 2, .rate = 2e6, .delay_ps = -1500, .jitter_ps = 50,
                           .background_rate = 1e6},
        true);
}
BENCHMARK(BM_SourcePairs);

void BM_SourcePulsed(benchmark::State& state)
{
    run(state,
        simboard::TTMPulsed{.period_ps = 100000,
                            .decays = {{.channel = 1, .lifetime_ps = 3000, .probability = 0.2},
                                       {.channel = 2, .lifetime_ps = 20000, .probability = 0.1}},
                            .background_rate = 1e5},
        state.range(0) != 0);
}
BENCHMARK(BM_SourcePulsed)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
