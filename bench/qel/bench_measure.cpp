// Measurements on the time-tag stream, beside the rate of the stream they
// measure.
//
// BM_Decoder: the replay stream of bench_ttm_e2e (about 2 M tags in
// 4096-word frames) through the in-process transport, the packet layer and a
// real TTMModule whose callback only counts; "tags/s" is the rate the host
// decodes, which every measurement must keep up with. The records it
// delivers are kept (once) and are what the measurements below take.
//
// BM_MeasureFed/<kind>: a group on the records, fed on this thread in
// chunks of 64 Ki records (start, every chunk, stop per iteration).
// BM_MeasureLive/<kind>: the same chunks pushed (shared, never copied) to
// the group's own thread, up to the end of the acquisition.
// kind 0: the group alone (its overhead: conversion, re-sorting behind the
// default tolerance, hand-on); 1: CountRate on the three inputs; 2: Counter
// on the three inputs, 1 ns bins, the last 2^16 kept; 3: both.
// 4: StartStop, start input 1, stop input 2, 100 ps bins, 10 ns;
// 5: Correlation of inputs 1 and 2, 10 ps bins, +-150 ps; 6: Coincidences
// of two groups, {1, 2} and {2, 3}, 1 ns window; 7: five measurements in one
// group (count rate, counter, start-stop, correlation, coincidences).
// "pairs_per_tag": the binned pairs of the start-stop and the correlation
// per record (what their cost grows with).
//
// "tags/s" is records per second; "of_decoder" the rate over BM_Decoder's
// (target: at least 1 for the count rate and the counter).

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/countrate.h"
#include "measurements/counter.h"
#include "measurements/measurementgroup.h"
#include "measurements/startstop.h"
#include "ttm_replay.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace qel_measurements;
using ttm_replay::Encoded;
using ttm_replay::Rig;

constexpr double UNIT_FS = 976.5625;
constexpr std::size_t CHUNK = std::size_t(1) << 16;

double decoder_rate = 0;

struct Stream {
    std::vector<ttm_measurement> records;
    std::vector<std::shared_ptr<const std::vector<ttm_measurement>>> chunks;
    std::string error;
};

// Runs the replay stream through the module: the records it delivers, and
// the seconds it took (iterations of the benchmark when `state` is given).
const Stream& stream() {
    static const Stream s = [] {
        Stream out;
        try {
            Rig rig;
            const Encoded enc = ttm_replay::encode(4096, rig.model.sid());
            std::mutex m;
            std::condition_variable cv;
            const auto cb = [&](std::vector<TTMModule::measurement> chunk) {
                std::lock_guard l(m);
                out.records.insert(out.records.end(), chunk.begin(), chunk.end());
                cv.notify_all();
            };
            rig.ttm->enable(cb, TTMModule::HW_LSB, {}, QelChannel::BOTH);
            std::vector<std::vector<uint8_t>> reads = enc.reads;
            for (auto& r : reads) rig.sim.board().send_bytes(std::move(r));
            {
                std::unique_lock l(m);
                cv.wait_for(l, qel_test::answerTimeout, [&] { return out.records.size() >= enc.tags; });
            }
            rig.ttm->disable();
            rig.ttm->queue_waitEmpty(qel_test::answerTimeout);
            if (out.records.size() != enc.tags) out.error = "the replay stream lost tags";
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        for (std::size_t p = 0; p < out.records.size(); p += CHUNK) {
            const std::size_t n = std::min(CHUNK, out.records.size() - p);
            out.chunks.push_back(std::make_shared<const std::vector<ttm_measurement>>(
                out.records.begin() + static_cast<std::ptrdiff_t>(p),
                out.records.begin() + static_cast<std::ptrdiff_t>(p + n)));
        }
        return out;
    }();
    return s;
}

void BM_Decoder(benchmark::State& state) {
    std::unique_ptr<Rig> rig;
    try {
        rig = std::make_unique<Rig>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const Encoded enc = ttm_replay::encode(4096, rig->model.sid());
    std::atomic<uint64_t> seen{0};
    std::mutex m;
    std::condition_variable cv;
    const auto cb = [&](std::vector<TTMModule::measurement> chunk) {
        const uint64_t now = seen.load(std::memory_order_relaxed) + chunk.size();
        seen.store(now, std::memory_order_release);
        if (now >= enc.tags) {
            std::lock_guard l(m);
            cv.notify_all();
        }
    };
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seen = 0;
        rig->ttm->enable(cb, TTMModule::HW_LSB, {}, QelChannel::BOTH);
        std::vector<std::vector<uint8_t>> reads = enc.reads;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& r : reads) rig->sim.board().send_bytes(std::move(r));
        {
            std::unique_lock l(m);
            cv.wait_for(l, qel_test::answerTimeout, [&] { return seen.load(std::memory_order_acquire) >= enc.tags; });
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        rig->ttm->disable();
        rig->ttm->queue_waitEmpty(qel_test::answerTimeout);
        const bool ok = seen.load() == enc.tags;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the replay stream lost tags");
            return;
        }
    }
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * enc.tags), benchmark::Counter::kIsRate);
    if (seconds > 0) decoder_rate = static_cast<double>(state.iterations() * enc.tags) / seconds;
}

// The measurements of one kind, in a group.
struct Setup {
    std::vector<std::unique_ptr<Measurement>> ms;
    MeasurementGroup group;
    explicit Setup(int64_t kind) {
        const std::vector<Channel> ch{{1}, {2}, {3}};
        if (kind == 1 || kind == 3) ms.push_back(std::make_unique<CountRate>(ch));
        if (kind == 2 || kind == 3 || kind == 7) ms.push_back(std::make_unique<Counter>(ch, 1000, std::size_t(1) << 16));
        if (kind == 7) ms.push_back(std::make_unique<CountRate>(ch));
        if (kind == 4 || kind == 7) ms.push_back(std::make_unique<StartStop>(Channel{1}, Channel{2}, 100, 100));
        if (kind == 5 || kind == 7) ms.push_back(std::make_unique<Correlation>(Channel{1}, Channel{2}, 10, 30));
        if (kind == 6 || kind == 7)
            ms.push_back(std::make_unique<Coincidences>(std::vector<std::vector<Channel>>{{{1}, {2}}, {{2}, {3}}}, 1000));
        for (auto& m : ms) group.add(*m);
    }
};

uint64_t binnedPairs(const Setup& setup) {
    uint64_t n = 0;
    for (const auto& m : setup.ms) {
        std::vector<uint64_t> c;
        if (const auto* ss = dynamic_cast<const StartStop*>(m.get())) c = ss->getData();
        if (const auto* co = dynamic_cast<const Correlation*>(m.get())) c = co->getData();
        for (uint64_t x : c) n += x;
    }
    return n;
}

void report(benchmark::State& state, std::size_t records) {
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
    if (decoder_rate > 0) {
        state.counters["of_decoder"] = benchmark::Counter(
            static_cast<double>(state.iterations() * records) / decoder_rate, benchmark::Counter::kIsRate);
    }
}

void BM_MeasureFed(benchmark::State& state) {
    const Stream& s = stream();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Setup setup(state.range(0));
    for (auto _ : state) {
        setup.group.start();
        for (const auto& c : s.chunks) setup.group.feed(*c, UNIT_FS);
        setup.group.stop();
        state.PauseTiming();
        state.counters["pairs_per_tag"] = static_cast<double>(binnedPairs(setup)) / static_cast<double>(s.records.size());
        setup.group.clear();
        state.ResumeTiming();
    }
    report(state, s.records.size());
}

void BM_MeasureLive(benchmark::State& state) {
    const Stream& s = stream();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Setup setup(state.range(0));
    for (auto _ : state) {
        setup.group.start();
        for (const auto& c : s.chunks) {
            if (!setup.group.push(c, {}, UNIT_FS)) {
                state.SkipWithError("the group dropped a chunk");
                return;
            }
        }
        setup.group.end(ttm_end_reason::END_OF_STREAM);
        if (setup.group.wait_until_finished(qel_test::answerTimeout) != MeasurementGroup::WaitResult::SOURCE_ENDED) {
            state.SkipWithError("the group did not finish");
            return;
        }
        setup.group.stop();
        state.PauseTiming();
        setup.group.clear();
        state.ResumeTiming();
    }
    report(state, s.records.size());
}

}  // namespace

BENCHMARK(BM_Decoder)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureFed)->ArgName("kind")->DenseRange(0, 7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureLive)->ArgName("kind")->DenseRange(0, 7)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
