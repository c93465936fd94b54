// The legacy histogrammer's bins into Python, at BIN_ADDR_WIDTH 10, 14 and
// 16 (8 KiB, 128 KiB and 512 KiB of 64-bit bins).
//
// BM_GetBins/<width>: what QelOldHistogrammerModule.getBins() does on a
// module loaded from the simulated board behind the simulated USB 3 chip:
// the copy under the bins mutex without the interpreter lock, then the new
// UInt64Vector that takes the copy over, with the lock. The time per call is
// the wall time of one getBins(); bytes_per_second is the bins copied.
//
// BM_DeliverBins/<width>: the binding's bins callback around a no-op Python
// callable, called on a library-like thread (no Python state of its own
// beyond the one kept after its first call) the way the module's thread
// calls it: bins mutex, one pass over the bins, interpreter lock, a new
// UInt64Vector, the call. An iteration is a batch of 20 calls; "per_call" is
// the time of one, bytes_per_second the bins delivered.
//
// The copies are the design (a UInt64Vector owns its values; no buffer
// protocol): expect at least 2 GB/s, one pass over the bins under the bins
// mutex and no Python object per bin.
//
// Runs its own interpreter (embedded) with a UInt64Vector class registered
// as the module registers it.

#include "pylibqel.h"

#include "callback.h"
#include "data_callbacks.h"

#include "converter_model.h"
#include "modules/qeloldhistogrammermodule.h"
#include "oldhist_model.h"
#include "qelbackend.h"
#include "sim_d3xx.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace py = pybind11;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using pylibqel::Bins;

constexpr uint32_t HIST_ADDR = 0x00040000;
int owner;  // any address: the adapter only marks the calling thread with it

/// Member order: the backend closes first, then the chip goes, then the
/// models, then the board.
struct UsbBoard {
    simboard::Board board;
    simboard::ConverterBoard conv{board};
    simboard::OldHistModel hist;
    simboard::SimD3xx usb;
    QelBackend backend;
    QelOldHistogrammerModule* module = nullptr;

    explicit UsbBoard(uint32_t width) : hist(board, HIST_ADDR, {.bin_addr_width = width}) {
        simboard::Image img = conv.image();
        img.records.push_back({.tid = simboard::OldHistModel::TID,
                               .version = simboard::version_word(5, 0, 0),
                               .hwAddr = HIST_ADDR,
                               .size = 0x1000,
                               .metadata = {1}});
        img.place(board.bus(), 0);
        board.set_request_log_limit(0);
        usb.add_device({.serial = "BENCH-PYOLDHIST"}, &board);
        if (backend.open({{"class", "D3XX"}, {"serialNumber", "BENCH-PYOLDHIST"}}, {}, 5s))
            throw std::runtime_error("cannot open the simulated USB 3 board");
        backend.loadModules();
        const auto found = backend.getModules<QelOldHistogrammerModule>();
        if (found.empty()) throw std::runtime_error("the legacy histogrammer did not load");
        module = found.front();
    }
    ~UsbBoard() { backend.close(); }
};

void BM_GetBins(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    UsbBoard setup(width);
    std::size_t bytes = 0;
    {
        py::gil_scoped_acquire gil;
        for (auto _ : state) {
            Bins copy;
            {
                py::gil_scoped_release unlocked;
                copy = pylibqel::copyBins(*setup.module);
            }
            bytes += copy.size() * sizeof(uint64_t);
            py::object result = py::cast(std::move(copy));
            benchmark::DoNotOptimize(result.ptr());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GetBins)->Arg(10)->Arg(14)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_DeliverBins(benchmark::State& state) {
    const std::size_t bins = std::size_t{1} << state.range(0);
    constexpr int batch = 20;
    std::mutex mutex;
    const Bins values(bins, 7);
    QelOldHistogrammerModule::BinsCallback fn;
    {
        py::gil_scoped_acquire gil;
        pylibqel::Callback<void(Bins)> cb{py::eval("lambda bins: None")};
        fn = pylibqel::binsCallback(pylibqel::adapt(cb, &owner, "benchmark bins callback"), &owner);
    }
    for (auto _ : state) {
        std::chrono::steady_clock::duration elapsed{};
        std::thread library([&] {
            fn(mutex, values);  // the thread's Python state, once, as on the module's thread
            const auto start = steady::now();
            for (int i = 0; i < batch; ++i) fn(mutex, values);
            elapsed = steady::now() - start;
        });
        library.join();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    {
        py::gil_scoped_acquire gil;
        fn = nullptr;
    }
    const auto calls = static_cast<double>(state.iterations() * batch);
    state.SetBytesProcessed(static_cast<int64_t>(calls * bins * sizeof(uint64_t)));
    state.counters["per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeliverBins)->Arg(10)->Arg(14)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

PYBIND11_EMBEDDED_MODULE(pyoldhist_bench, m) {
    py::bind_vector<Bins>(m, "UInt64Vector");
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    py::module_::import("pyoldhist_bench");
    {
        // The benchmarks run with the lock free, as library threads find it.
        py::gil_scoped_release unlocked;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
