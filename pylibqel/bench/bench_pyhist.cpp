// Histogram windows into Python, the accumulator copy and the single-shot
// result, through the binding's own conversions (hist_values.h).
//
// BM_Windows/<log2 bins>/<callback>: bursts of windows pushed by the
// simulated board through the in-process link to the histogrammer's worker,
// which calls a C++ no-op callback (0) or the adapted Python no-op callable
// (1: a copy of the bins, the interpreter lock, a new UInt64Vector and
// Status, the call). windows_per_s is what reached the callback; at 2^16
// bins the Python path should keep at least half the C++ rate.
//
// BM_GetAccumulator/<log2 bins>: getAccumulator's work: the copy under the
// accumulator mutex without the interpreter lock, then the tuple
// (UInt64Vector, Status) with it; microseconds per call.
//
// BM_FutureGet/<log2 bins>: FutureHistogram.get on a ready result: the bins
// move into the new UInt64Vector, so the time does not grow with the bins.
//
// Runs its own interpreter (embedded); --benchmark_min_time=0.001 finishes
// in a few seconds.

#include "pylibqel.h"

#include "future.h"
#include "hist_values.h"
#include "liveness.h"

#include "converter_model.h"
#include "hist_model.h"
#include "modules/qelhistogrammermodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

namespace py = pybind11;
using namespace std::chrono_literals;
using Hist = QelHistogrammerModule;

/// Member order: the backend closes first, then the link and the models.
struct Rig {
    qeltest::SimLink sim;
    simboard::HistLayout layout;
    std::unique_ptr<simboard::ConverterBoard> conv;
    std::unique_ptr<simboard::HistModel> model;
    QelBackend backend;

    explicit Rig(uint32_t log2) {
        layout.with_sync = false;
        layout.add_hist();
        conv = std::make_unique<simboard::ConverterBoard>(sim.board(), layout.converter);
        model = std::make_unique<simboard::HistModel>(
            sim.board(), simboard::HistModelConfig{.base = layout.hist_base(0), .sid_word = 2, .log2_word = log2});
        layout.image().place(sim.bus(), 0);
        sim.board().set_request_log_limit(0);
        if (backend.open(sim.device(), {}, 5s)) throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
    }
    Hist& hist() { return dynamic_cast<Hist&>(*backend.getModules().at(layout.first_hist_handle())); }
};

std::vector<uint32_t> header(uint32_t id) { return {0, id, 0}; }

void BM_Windows(benchmark::State& state) {
    const auto log2 = static_cast<uint32_t>(state.range(0));
    const bool python = state.range(1) == 1;
    Rig rig(log2);
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0;
    const auto count = [&] {
        std::lock_guard lock(m);
        ++received;
        cv.notify_all();
    };
    Hist::Callback inner;
    if (python) {
        py::gil_scoped_acquire locked;
        py::object noop = py::eval("lambda bins, status: None");
        inner = pylibqel::adaptWindowCallback(pylibqel::WindowCallable{noop}, &rig.hist());
    }
    rig.hist().setCallback([&, inner](const std::vector<uint64_t>& bins, Hist::Status s) {
        if (inner) inner(bins, s);
        count();
    });
    std::vector<uint32_t> bins(std::size_t(1) << log2, 0);
    for (std::size_t i = 0; i < bins.size(); i += 3) bins[i] = i & 0xFFF;
    const std::vector<uint32_t> body = simboard::HistModel::compress(bins);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) {
            std::vector<uint32_t> raw = simboard::HistModel::compress(header(static_cast<uint32_t>(++sent)));
            raw.insert(raw.end(), body.begin(), body.end());
            rig.sim.board().push_packet(2, std::move(raw));
        }
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 30s, [&] { return received == sent; })) {
            state.SkipWithError("windows lost");
            break;
        }
    }
    // The Python callable goes while the interpreter is there.
    rig.hist().setCallback(nullptr);
    {
        py::gil_scoped_acquire locked;
        inner = nullptr;
    }
    state.counters["windows_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.SetLabel(python ? "Python no-op callable" : "C++ no-op callback");
}
BENCHMARK(BM_Windows)->ArgsProduct({{14, 16}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetAccumulator(benchmark::State& state) {
    const auto log2 = static_cast<uint32_t>(state.range(0));
    Rig rig(log2);
    Hist& h = rig.hist();
    for (auto _ : state) {
        pylibqel::AccumulatorCopy copy = pylibqel::copyAccumulator(h);
        py::gil_scoped_acquire locked;
        py::tuple t = pylibqel::toPython(std::move(copy));
        benchmark::DoNotOptimize(t.ptr());
    }
    state.counters["bins"] = static_cast<double>(h.maxBins);
}
BENCHMARK(BM_GetAccumulator)->Arg(10)->Arg(14)->Arg(16)->Arg(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FutureGet(benchmark::State& state) {
    using F = pylibqel::PyFuture<pylibqel::HistogramResult>;
    const std::size_t bins = std::size_t(1) << state.range(0);
    // A session of its own owner: no thread is that owner's reader thread
    // (a null owner would match every unmarked thread).
    static const int owner = 0;
    auto session = std::make_shared<pylibqel::Session>(&owner);
    for (auto _ : state) {
        std::promise<Hist::SingleResult> p;
        p.set_value({0.75, std::vector<uint64_t>(bins, 7)});
        py::gil_scoped_acquire locked;
        auto f = std::make_unique<F>(p.get_future(), session);
        // Only the get: making and freeing 2^n bins is not its work.
        const auto start = std::chrono::steady_clock::now();
        py::object value = f->get();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(value.ptr());
    }
}
BENCHMARK(BM_FutureGet)->Arg(10)->Arg(16)->Arg(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

PYBIND11_EMBEDDED_MODULE(pyhist_bench, m) {
    // The Python classes the conversions produce, as the binding registers
    // them.
    py::bind_vector<std::vector<uint64_t>>(m, "UInt64Vector");
    py::class_<Hist::Status>(m, "Status");
    pylibqel::bindFuture<pylibqel::HistogramResult>(m);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    py::module_::import("pyhist_bench");
    {
        // The benchmarks run with the lock free, as library threads find it.
        py::gil_scoped_release unlocked;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
