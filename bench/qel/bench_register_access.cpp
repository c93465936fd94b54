// Register reads through the module helpers against the simulated board:
// calls per second and the 99th percentile of one call's latency, with one
// and four threads, in process and over a pseudo-terminal. Requests are
// pipelined by transaction identifier, so four threads should clearly beat
// one.

#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

// Reaches the protected static helpers.
struct Access : QelSoftwareModule {
    using QelSoftwareModule::readWord;
};

struct Setup {
    qeltest::SimLink sim;
    QelBackend backend;
    std::shared_ptr<Vorn> vorn;

    explicit Setup(qeltest::Frontend frontend) : sim(frontend), vorn(backend.getVornHandler()) {
        if (sim.open(*vorn, std::chrono::seconds(5))) throw std::runtime_error("cannot open the simulated board");
        for (uint32_t i = 0; i < 256; ++i) sim.bus().poke(0x1000 + 4 * i, i);
    }
};

Setup& setup(qeltest::Frontend frontend) {
    static Setup inProcess(qeltest::Frontend::InProcess);
    static Setup pty(qeltest::Frontend::Pty);
    return frontend == qeltest::Frontend::InProcess ? inProcess : pty;
}

void readWord(benchmark::State& state, qeltest::Frontend frontend) {
    Vorn& vorn = *setup(frontend).vorn;
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 64;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Access::readWord(vorn, 0x1000 + 4 * (i++ % 256)));
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!latencies.empty()) {
        auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), p99, latencies.end());
        state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
    }
}

void BM_ReadWord_InProcess(benchmark::State& state) {
    readWord(state, qeltest::Frontend::InProcess);
}
void BM_ReadWord_Pty(benchmark::State& state) {
    readWord(state, qeltest::Frontend::Pty);
}

BENCHMARK(BM_ReadWord_InProcess)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReadWord_Pty)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
