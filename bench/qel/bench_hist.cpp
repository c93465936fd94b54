// The histogrammer's window path.
//
// BM_Decode*: one 16k-bin window (16387 values) expanded per iteration.
//   Dense: every word code 111 (one value each): raw words/s, target >= 250 M
//   (2.5x the ~100 M words/s of a USB 3 FIFO). Sparse: almost all words
//   0xC0000000: decoded values/s, target >= 700 M (the bus's decoded
//   maximum: 100 M words of seven values). Mixed: the board model's
//   compressor over counts of a few bits: both figures reported.
// BM_NewData/<accumulate>: merging a 16k-bin window into the accumulator,
//   bins/s, target >= 700 M.
// BM_RingHop: one window through the ring between two threads, ns per
//   window, with the allocations counted after warm-up.
// BM_InProcess*: windows pushed by the simulated board through the
//   in-process link to the callback: windows/s, and push-to-callback latency.
// BM_Construction: loading a board with 16 histogrammers: time and resident
//   memory per module.
// BM_EnableDisable: enable (continuous) then disable with wait, through the
//   in-process link: microseconds per cycle (edge requests, five enable
//   writes, the disable and the board's end marker).
// BM_SingleShot: enableSingle of one window, the board's window and end,
//   future ready: microseconds per acquisition.
// BM_GroupEnableDisable/<members>: a group's enable (hold, member enables,
//   one apply) and its waited disable (members waited for in parallel):
//   microseconds per cycle.

#include "hist_model.h"
#include "histwindowpath.h"
#include "modules/qelhistogrammermodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "spscringbuffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <malloc.h>

// Allocation counter for the ring benchmark.
namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
constexpr std::size_t BINS = 16384;

std::vector<uint32_t> header(uint32_t id) { return {0, id, 0}; }

std::vector<uint32_t> denseWindow() {
    std::mt19937 rng(1);
    std::vector<uint32_t> raw;
    for (uint32_t v : header(1)) raw.push_back(0xE0000000u | v);
    for (std::size_t i = 0; i < BINS; ++i) raw.push_back(0xE0000000u | (rng() & 0x1FFFFFFFu));
    return raw;
}

std::vector<uint32_t> sparseWindow() {
    // 16387 values: header, a few counts, zeros in runs of seven.
    std::vector<uint32_t> values = header(1);
    values.resize(BINS + 3, 0);
    for (std::size_t i = 3; i < values.size(); i += 1000) values[i] = 5;
    return simboard::HistModel::compress(values);
}

std::vector<uint32_t> mixedWindow() {
    std::mt19937 rng(2);
    std::vector<uint32_t> values = header(1);
    for (std::size_t i = 0; i < BINS; ++i) {
        const unsigned bits = rng() % 16;  // counts of 0 to 15 bits
        values.push_back(bits == 0 ? 0 : rng() & ((1u << bits) - 1));
    }
    return simboard::HistModel::compress(values);
}

void decode(benchmark::State& state, const std::vector<uint32_t>& raw) {
    std::size_t values = 0;
    for (auto _ : state) {
        auto out = HistWindowPath::decode(raw, BINS + 3);
        values = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["raw_words_per_s"] = benchmark::Counter(it * raw.size(), benchmark::Counter::kIsRate);
    state.counters["values_per_s"] = benchmark::Counter(it * values, benchmark::Counter::kIsRate);
    state.counters["words_per_window"] = static_cast<double>(raw.size());
}

void BM_DecodeDense(benchmark::State& state) { decode(state, denseWindow()); }
void BM_DecodeSparse(benchmark::State& state) { decode(state, sparseWindow()); }
void BM_DecodeMixed(benchmark::State& state) { decode(state, mixedWindow()); }
BENCHMARK(BM_DecodeDense);
BENCHMARK(BM_DecodeSparse);
BENCHMARK(BM_DecodeMixed);

void BM_NewData(benchmark::State& state) {
    HistWindowPath path(BINS);
    const auto window = HistWindowPath::decode(denseWindow(), BINS + 3);
    const bool accumulate = state.range(0) != 0;
    auto& acc = path.accumulator;
    const auto status = acc.status;
    for (auto _ : state) {
        acc.newData(window, status, accumulate);
        benchmark::DoNotOptimize(acc.bins.data());
        benchmark::ClobberMemory();
    }
    state.counters["bins_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BINS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewData)->Arg(0)->Arg(1);

void BM_RingHop(benchmark::State& state) {
    SpscRingBuffer<std::vector<uint32_t>> ring(1024);
    // A fixed set of windows circulates: the consumer hands each back.
    SpscRingBuffer<std::vector<uint32_t>> back(1024);
    for (int i = 0; i < 512; ++i) back.try_push(std::vector<uint32_t>(64, 1));
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (auto w = ring.wait_pop(1ms)) {
                while (!back.try_push(std::move(*w))) {
                }
            }
        }
    });
    // Warm-up: every slot used once.
    uint64_t allocBefore = 0;
    int64_t n = 0;
    for (auto _ : state) {
        if (n == 4096) allocBefore = allocations.load();
        auto w = back.wait_pop(1s);
        if (!w) {
            state.SkipWithError("ring stalled");
            break;
        }
        while (!ring.try_push(std::move(*w))) {
        }
        ++n;
    }
    const uint64_t allocAfter = allocations.load();
    stop = true;
    consumer.join();
    state.counters["ns_per_window"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate |
                                                                                    benchmark::Counter::kInvert);
    state.counters["allocs_after_warmup"] = n > 4096 ? static_cast<double>(allocAfter - allocBefore) : 0.0;
}
BENCHMARK(BM_RingHop)->UseRealTime()->MinTime(0.5);

// ---- through the link ----

struct Rig {
    qeltest::SimLink sim;
    std::unique_ptr<simboard::ConverterBoard> conv;
    std::unique_ptr<simboard::HistSyncModel> sync;
    std::vector<std::unique_ptr<simboard::HistModel>> models;
    QelBackend backend;
    simboard::HistLayout layout;

    explicit Rig(std::size_t hists, uint32_t log2 = 14, bool withSync = false) {
        layout.with_sync = withSync;
        for (std::size_t i = 0; i < hists; ++i) layout.add_hist();
        conv = std::make_unique<simboard::ConverterBoard>(sim.board(), layout.converter);
        if (withSync) sync = std::make_unique<simboard::HistSyncModel>(sim.board(), layout.sync_addr);
        for (std::size_t i = 0; i < hists; ++i)
            models.push_back(std::make_unique<simboard::HistModel>(
                sim.board(), simboard::HistModelConfig{.base = layout.hist_base(i),
                                                       .sid_word = 2 + static_cast<uint32_t>(i),
                                                       .log2_word = log2,
                                                       .sync = sync.get(),
                                                       .sync_bit = static_cast<uint32_t>(i)}));
        layout.image().place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, 5s)) throw std::runtime_error("cannot open the simulated board");
    }
    QelHistogrammerModule& hist(std::size_t i = 0) {
        return dynamic_cast<QelHistogrammerModule&>(*backend.getModules().at(layout.first_hist_handle() + i));
    }
};

void BM_InProcessWindows(benchmark::State& state) {
    const uint32_t log2 = static_cast<uint32_t>(state.range(0));
    Rig rig(1, log2);
    rig.backend.loadModules();
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0;
    rig.hist().setCallback([&](const std::vector<uint64_t>&, QelHistogrammerModule::Status) {
        std::lock_guard lock(m);
        ++received;
        cv.notify_all();
    });
    // The bins compressed once; each window gets its own header words.
    std::vector<uint32_t> bins(std::size_t(1) << log2, 0);
    for (std::size_t i = 0; i < bins.size(); i += 3) bins[i] = i & 0xFFF;
    const std::vector<uint32_t> body = simboard::HistModel::compress(bins);
    uint64_t sent = 0;
    for (auto _ : state) {
        // A burst of 64 windows, then wait for all of them.
        for (int i = 0; i < 64; ++i) {
            std::vector<uint32_t> raw = simboard::HistModel::compress(header(static_cast<uint32_t>(++sent)));
            raw.insert(raw.end(), body.begin(), body.end());
            rig.sim.board().push_packet(2, std::move(raw));
        }
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return received == sent; })) {
            state.SkipWithError("windows lost");
            break;
        }
    }
    state.counters["windows_per_s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["raw_words_per_window"] = static_cast<double>(body.size() + 3);
}
BENCHMARK(BM_InProcessWindows)->Arg(10)->Arg(14)->UseRealTime();

void BM_InProcessLatency(benchmark::State& state) {
    Rig rig(1, 10);
    rig.backend.loadModules();
    std::mutex m;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point arrived;
    bool done = false;
    rig.hist().setCallback([&](const std::vector<uint64_t>&, QelHistogrammerModule::Status) {
        std::lock_guard lock(m);
        arrived = std::chrono::steady_clock::now();
        done = true;
        cv.notify_all();
    });
    std::vector<uint32_t> values = header(0);
    values.resize(1024 + 3, 0);
    uint32_t id = 0;
    std::vector<double> us;
    for (auto _ : state) {
        values[1] = ++id;
        auto raw = simboard::HistModel::compress(values);
        std::unique_lock lock(m);
        done = false;
        const auto start = std::chrono::steady_clock::now();
        rig.sim.board().push_packet(2, std::move(raw));
        if (!cv.wait_for(lock, 10s, [&] { return done; })) {
            state.SkipWithError("window lost");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}
BENCHMARK(BM_InProcessLatency)->UseRealTime();

// Heap in use (small blocks and mapped chunks), in KiB: unlike the resident
// size, it does not hide memory reused from an earlier iteration.
long heapKiB() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

void BM_Construction(benchmark::State& state) {
    constexpr std::size_t N = 16;
    double kib = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>(N);
        const long before = heapKiB();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        rig->backend.loadModules();
        state.PauseTiming();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kib = static_cast<double>(heapKiB() - before) / N;
        rig.reset();
        state.ResumeTiming();
    }
    // The load also makes the converter and its four channels.
    state.counters["ms_per_load_of_16"] = seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["KiB_per_module"] = kib;
}
BENCHMARK(BM_Construction)->Iterations(5)->UseRealTime();

void reportMicros(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_EnableDisable(benchmark::State& state) {
    Rig rig(1, 10);
    rig.backend.loadModules();
    auto& h = rig.hist();
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        h.enable(1ms, 0);
        h.disable(true);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportMicros(state, us);
}
BENCHMARK(BM_EnableDisable)->UseRealTime();

void BM_SingleShot(benchmark::State& state) {
    Rig rig(1, 10);
    rig.backend.loadModules();
    auto& h = rig.hist();
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto fut = h.enableSingle(std::chrono::milliseconds(500));
        rig.models[0]->step(1);
        if (fut.wait_for(10s) != std::future_status::ready) {
            state.SkipWithError("single acquisition never ended");
            break;
        }
        benchmark::DoNotOptimize(fut.get());
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportMicros(state, us);
}
BENCHMARK(BM_SingleShot)->UseRealTime();

void BM_GroupEnableDisable(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Rig rig(n, 10, true);
    rig.backend.loadModules();
    QelHistogrammerModule::Group group;
    for (std::size_t i = 0; i < n; ++i) group.addHistogram(rig.hist(i));
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        group.enable(1ms, 0);
        group.disable(true);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportMicros(state, us);
    state.counters["us_per_member"] =
        benchmark::Counter(us.empty() ? 0.0 : us[us.size() / 2] / static_cast<double>(n));
}
BENCHMARK(BM_GroupEnableDisable)->Arg(2)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
