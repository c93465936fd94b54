// The legacy histogrammer's push path, with the module's own code
// (oldhistpushpath.h).
//
// BM_FlushQueue/<bin address width>: the module thread's flush: take the
// queued pushes under userCaller_mtx, release it, add them into the 64-bit
// bins under histogramData_mtx and free them. 8 pushes per iteration;
// items/s counts bin words added. Target at width 16: 250 M words/s (2.5
// times what a USB 3 link can carry, 100 M words/s).
//
// BM_PushPathWait/<bin address width>: the benchmark thread plays libvorn's
// reader thread and queues pushes while the module's thread flushes them and
// a third thread keeps copying the bins under histogramData_mtx (a user
// callback or getBins). The time of each queueing is measured; "max_wait_us"
// is the longest, "p99_wait_us" the 99th percentile (on a loaded machine the
// maximum also shows the scheduler). It must not grow with the bin count, since the push path
// never waits for whoever holds the bins.
// BM_PushPathWaitLockedAdd/<width> is the same with a flush that keeps
// userCaller_mtx while it adds (the order the module does not use), for
// comparison: there the push path waits for the bins' holder and the add.

#include "oldhistpushpath.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qel_oldhist::Push;
using qel_oldhist::PushQueue;

constexpr uint32_t TAG = 3;

Push makePush(std::size_t words, uint32_t seed) {
    Push p(words);
    for (std::size_t i = 0; i < words; ++i) p[i] = static_cast<uint32_t>((i * 2654435761u + seed) & 0xFFF) << 4 | TAG;
    return p;
}

void BM_FlushQueue(benchmark::State& state) {
    const std::size_t words = std::size_t{1} << state.range(0);
    constexpr int pushesPerFlush = 8;
    std::mutex userCaller_mtx, histogramData_mtx;
    PushQueue pushQueue;
    std::vector<uint64_t> bins(words, 0);
    std::atomic<uint32_t> sessionCounter{TAG};
    const Push pattern = makePush(words, 1);

    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < pushesPerFlush; ++i) pushQueue.push_back(pattern);
        state.ResumeTiming();

        std::unique_lock lock(userCaller_mtx);
        PushQueue taken;
        taken.swap(pushQueue);
        lock.unlock();
        const auto r = qel_oldhist::addTaken(taken, histogramData_mtx, bins, sessionCounter);
        benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(bins.data());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pushesPerFlush * static_cast<int64_t>(words));
}
BENCHMARK(BM_FlushQueue)->Arg(10)->Arg(12)->Arg(14)->Arg(16)->Unit(benchmark::kMicrosecond);

template <bool lockedAdd>
void pushPathWait(benchmark::State& state) {
    const std::size_t words = std::size_t{1} << state.range(0);
    std::mutex userCaller_mtx, histogramData_mtx;
    std::condition_variable userCaller_cv;
    PushQueue pushQueue;
    std::vector<uint64_t> bins(words, 0);
    std::atomic<uint32_t> sessionCounter{TAG};
    std::atomic<bool> stop{false};
    std::atomic<int> pending{0};

    // The module's thread.
    std::thread worker([&] {
        std::unique_lock lock(userCaller_mtx);
        for (;;) {
            userCaller_cv.wait(lock, [&] { return stop.load() || !pushQueue.empty(); });
            if (stop) return;
            PushQueue taken;
            taken.swap(pushQueue);
            const int n = static_cast<int>(taken.size());
            if (!lockedAdd) lock.unlock();
            qel_oldhist::addTaken(taken, histogramData_mtx, bins, sessionCounter);
            if (!lockedAdd) lock.lock();
            pending -= n;
        }
    });
    // Whoever reads the bins: copies them under their mutex, over and over.
    std::thread holder([&] {
        std::vector<uint64_t> copy;
        while (!stop) {
            {
                std::lock_guard lock(histogramData_mtx);
                copy = bins;
            }
            benchmark::DoNotOptimize(copy.data());
            std::this_thread::yield();
        }
    });

    const Push pattern = makePush(words, 2);
    std::vector<double> waits;
    waits.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        // Keep a handful of pushes in flight, as a link would, outside the
        // measured part.
        while (pending.load() > 4) std::this_thread::yield();
        Push push = pattern;
        ++pending;
        const auto t0 = std::chrono::steady_clock::now();
        qel_oldhist::enqueuePush(userCaller_mtx, userCaller_cv, pushQueue, std::move(push));
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        waits.push_back(dt);
    }

    {
        std::lock_guard lock(userCaller_mtx);
        stop = true;
    }
    userCaller_cv.notify_all();
    worker.join();
    holder.join();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        state.counters["p99_wait_us"] = waits[waits.size() * 99 / 100] * 1e6;
        state.counters["max_wait_us"] = waits.back() * 1e6;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PushPathWait(benchmark::State& state) { pushPathWait<false>(state); }
void BM_PushPathWaitLockedAdd(benchmark::State& state) { pushPathWait<true>(state); }

BENCHMARK(BM_PushPathWait)->Arg(8)->Arg(12)->Arg(16)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushPathWaitLockedAdd)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
