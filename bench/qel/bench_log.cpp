// A log call whose level is disabled: it must cost no more than a pointer
// load and a level compare, whatever its arguments (nothing is formatted).

#include "libqellog.h"
#include "qellogging.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_DisabledLogCallWithArguments(benchmark::State& state) {
    libqelLog::setLevel(libqelLog::INFO);
    const std::string text = "a message argument";
    uint32_t address = 0x1000;
    for (auto _ : state) {
        QEL_LOG_DEBUG("Error while reading word @ 0x{:08x}: {:s} ({:d})", address, text, 42);
        benchmark::DoNotOptimize(address += 4);
    }
}
BENCHMARK(BM_DisabledLogCallWithArguments)->Threads(1)->Threads(4);

void BM_LevelQuery(benchmark::State& state) {
    libqelLog::setLevel(libqelLog::INFO);
    for (auto _ : state) benchmark::DoNotOptimize(libqelLog::detail::enabled(spdlog::level::debug));
}
BENCHMARK(BM_LevelQuery);

}  // namespace

BENCHMARK_MAIN();
