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
// BM_ModelPairs/<pairs per second>: the time-tag model streaming pairs (and
// as much background on each input) for 0.5 s of real time, framing its
// stream packets onto a board whose output goes nowhere; "offered" is the
// source's events per second, "achieved" what the model streamed per
// second. Equal figures: the model keeps up. BM_ModelUncorrelated: the
// uncorrelated events at the same rate on the same inputs, beside it.

#include "board.h"
#include "converter_model.h"
#include "ttm_model.h"
#include "ttm_sources.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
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

// The model streaming `stream` for 0.5 s of real time per iteration.
void stream_for_a_while(benchmark::State& state, simboard::TTMStream stream, double offered)
{
    simboard::Board board;
    board.connect([](std::vector<uint8_t>) {});
    simboard::ConverterBoard conv(board);
    constexpr uint32_t ADDR = 0x00040000;
    simboard::TTMModel ttm(board, ADDR, {}, &conv.channel(0));
    const auto write = [&](uint32_t offset, uint32_t value) {
        uint32_t st = simboard::STATUS_OK;
        board.bus().write(ADDR + offset, value, st);
    };
    stream.tag_clock = static_cast<uint64_t>(1e12 / UNIT_PS);
    stream.min_packet_words = 1024;
    stream.max_packet_words = 16384;
    stream.record = false;
    ttm.set_stream(stream);
    for (const uint32_t word : {0x80u, 1u, 1u, 0u})
        write(simboard::TTMModel::EDGE_FILTER, word);
    for (auto _ : state) {
        ttm.clear_sent();
        write(simboard::TTMModel::ENABLE, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["achieved"] = ttm.achieved_rate();
        write(simboard::TTMModel::ENABLE, 0);
    }
    state.counters["offered"] = offered;
    board.disconnect();
}

void BM_ModelPairs(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    simboard::TTMStream stream;
    stream.source = simboard::TTMPairs{.channel_a = 1, .channel_b = 2, .rate = rate, .delay_ps = -1500,
                                       .jitter_ps = 50, .background_rate = rate};
    stream_for_a_while(state, stream, 4 * rate);
}
BENCHMARK(BM_ModelPairs)->Arg(500000)->Arg(2000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The uncorrelated events at the same rate on the same inputs, for
// comparison.
void BM_ModelUncorrelated(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    stream_for_a_while(state, {.rate = 4 * rate, .event_channels = {1, 2}}, 4 * rate);
}
BENCHMARK(BM_ModelUncorrelated)->Arg(500000)->Arg(2000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
