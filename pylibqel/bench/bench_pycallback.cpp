// The callback adapter's cost: calls of a no-op Python callable through the
// std::function the library receives, made from a library-like thread (a
// C++ thread without Python state, as libvorn's reader thread is) and from a
// thread that already has Python state; and the copy of the std::function,
// which the library makes under its own locks and which must never need the
// interpreter lock.
//
// Runs its own interpreter (embedded); items/s is calls/s.

#include "pylibqel.h"

#include "callback.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace {

namespace py = pybind11;
using pylibqel::adapt;
using pylibqel::Callback;

int owner;  // any address: the adapter only marks the calling thread with it

std::function<void(uint32_t)> noOpAdapter() {
    py::gil_scoped_acquire gil;
    Callback<void(uint32_t)> cb{py::eval("lambda value: None")};
    return adapt(cb, &owner, "benchmark callback");
}

void BM_CallFromLibraryThread(benchmark::State& state) {
    const auto fn = noOpAdapter();
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        std::chrono::steady_clock::duration elapsed{};
        std::thread worker([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < batch; ++i) fn(static_cast<uint32_t>(i));
            elapsed = std::chrono::steady_clock::now() - start;
        });
        worker.join();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CallFromLibraryThread)->Arg(1000)->UseManualTime();

void BM_CallFromThreadWithPythonState(benchmark::State& state) {
    const auto fn = noOpAdapter();
    uint32_t i = 0;
    for (auto _ : state) fn(i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFromThreadWithPythonState);

void BM_CopyWithoutLock(benchmark::State& state) {
    const auto fn = noOpAdapter();
    for (auto _ : state) {
        std::function<void(uint32_t)> copy = fn;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyWithoutLock);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    {
        // The benchmarks run with the lock free, as library threads find it.
        py::gil_scoped_release unlocked;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
