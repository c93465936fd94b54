// The measurements from Python (the pylibqel module of the build tree,
// imported into an embedded interpreter) beside the same work in C++.
//
// BM_ResultIntoNumPy: Correlation.get_data() of a 2^20-bin result, one NumPy
// array (the copy out of the measurement is the only one). Target: under
// 5 ms an iteration.
// BM_FeedCpp: a CountRate on inputs 1-3 in a group fed 4 Mi random records
// in chunks of 64 Ki (start, chunks, stop per iteration) from C++.
// BM_FeedPython: the same records as NumPy arrays of
// TTMModule.measurement_dtype fed from a Python loop (`m.feed(chunk)`).
// "tags/s" is records per second; "of_cpp" BM_FeedPython's rate over
// BM_FeedCpp's (target: at least 0.8). A CountRate costs least per record,
// so the binding's share is the largest here.

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include "measurements/countrate.h"
#include "measurements/measurementgroup.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace py = pybind11;

namespace {

using namespace qel_measurements;

constexpr std::size_t RECORDS = std::size_t(1) << 22;
constexpr std::size_t CHUNK = std::size_t(1) << 16;
double cpp_rate = 0;

const std::vector<ttm_measurement>& records() {
    static const std::vector<ttm_measurement> v = [] {
        std::mt19937_64 rng(1);
        std::vector<ttm_measurement> out;
        out.reserve(RECORDS);
        uint64_t t = 1000;
        for (std::size_t i = 0; i < RECORDS; ++i) {
            t += rng() % 20;
            out.emplace_back(static_cast<uint8_t>(1 + rng() % 3), (rng() & 1) ? 1 : 2, t);
        }
        return out;
    }();
    return v;
}

void BM_ResultIntoNumPy(benchmark::State& state) {
    py::gil_scoped_acquire gil;
    py::module_ q = py::module_::import("pylibqel");
    py::object corr = q.attr("Correlation")(py::none(), 1, 2, 1, std::size_t(1) << 20);
    corr.attr("start")();
    py::array recs = py::module_::import("numpy").attr("zeros")(2, q.attr("TTMModule").attr("measurement_dtype"));
    auto* r = static_cast<ttm_measurement*>(recs.mutable_data());
    r[0] = {1, 1, 10};
    r[1] = {2, 1, 12};
    corr.attr("feed")(recs, 1000.0);
    corr.attr("stop")();
    for (auto _ : state) {
        py::object a = corr.attr("get_data")();
        benchmark::DoNotOptimize(a.ptr());
    }
}

void BM_FeedCpp(benchmark::State& state) {
    const auto& recs = records();
    CountRate rate({{1}, {2}, {3}});
    MeasurementGroup group;
    group.add(rate);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        group.start();
        for (std::size_t p = 0; p < recs.size(); p += CHUNK)
            group.feed(std::span(recs).subspan(p, std::min(CHUNK, recs.size() - p)), 976.5625);
        group.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        group.clear();
    }
    const double n = static_cast<double>(state.iterations() * recs.size());
    state.counters["tags/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    if (seconds > 0) cpp_rate = n / seconds;
}

void BM_FeedPython(benchmark::State& state) {
    const auto& recs = records();
    py::gil_scoped_acquire gil;
    py::module_ q = py::module_::import("pylibqel");
    py::array all = py::module_::import("numpy").attr("empty")(recs.size(), q.attr("TTMModule").attr("measurement_dtype"));
    std::memcpy(all.mutable_data(), recs.data(), recs.size() * sizeof(ttm_measurement));
    py::dict scope;
    scope["q"] = q;
    scope["records"] = all;
    scope["CHUNK"] = CHUNK;
    py::exec(R"(
chunks = [records[p:p + CHUNK] for p in range(0, len(records), CHUNK)]
m = q.CountRate(None, [1, 2, 3])
def run():
    m.start()
    for c in chunks:
        m.feed(c)
    m.stop()
    m.clear()
)", scope);
    py::object run = scope["run"];
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double n = static_cast<double>(state.iterations() * recs.size());
    state.counters["tags/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    if (seconds > 0 && cpp_rate > 0) state.counters["of_cpp"] = n / seconds / cpp_rate;
}

}  // namespace

BENCHMARK(BM_ResultIntoNumPy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedCpp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedPython)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    // The module of the build tree.
    py::module_::import("sys").attr("path").attr("insert")(0, PYLIBQEL_MODULE_DIR);
    py::module_::import("pylibqel");
    {
        py::gil_scoped_release released;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
