// The time-tag path end to end, in process.
//
// BM_TTMEndToEnd/<frame words>: a stream of about 2 M tags, cut into stream
// frames of <frame words> payload words each and encoded the way the board
// sends them (multiCOBS, CRC word, delimiter), is pushed through the
// in-process transport (the simulated board's frontend) into the packet layer
// and a real TTMModule whose callback only counts the records and sums a
// checksum over them. Tag packets of 1000 tags run on across frames, as the
// firmware's do. An iteration lasts from the first byte handed to the
// transport until the callback has seen the last tag; the frames are encoded
// once, outside the timed region, and each iteration's acquisition is
// enabled and disabled outside it too (its tags start again from the same
// time). Nothing may be lost: the record count, the checksum and the
// module's integrity counters are checked after every iteration, and a
// mismatch fails the benchmark.
//
// "tags/s" is the rate the host takes. Targets: at least 200 M tags/s with
// 256-word frames and at least 400 M tags/s with 4096-word frames (a USB 3
// link carries about 100 M tags/s).

#include "ttm_replay.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ttm_replay::Encoded;
using ttm_replay::Rig;
using ttm_replay::encode;

void BM_TTMEndToEnd(benchmark::State& state) {
    const auto frame_words = static_cast<std::size_t>(state.range(0));
    std::unique_ptr<Rig> rig;
    try {
        rig = std::make_unique<Rig>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    TTMModule& m = *rig->ttm;
    const Encoded enc = encode(frame_words, rig->model.sid());

    // Written by the module's worker only; the main thread reads them once
    // `seen` says the last tag is in (or after the drain).
    uint64_t checksum = 0;
    std::atomic<uint64_t> seen{0};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    const auto callback = [&](std::vector<TTMModule::measurement> chunk) {
        uint64_t sum = 0;
        for (const auto& r : chunk) sum += simboard::tag_checksum(r.channel, r.edge, r.timestamp);
        checksum += sum;
        const uint64_t now = seen.load(std::memory_order_relaxed) + chunk.size();
        seen.store(now, std::memory_order_release);
        if (now >= enc.tags) {
            std::lock_guard lock(done_mutex);
            done_cv.notify_all();
        }
    };

    std::string failure;
    for (auto _ : state) {
        state.PauseTiming();
        checksum = 0;
        seen.store(0);
        m.enable(callback, TTMModule::HW_LSB, {}, QelChannel::BOTH);
        std::vector<std::vector<uint8_t>> reads = enc.reads;
        state.ResumeTiming();

        for (auto& r : reads) rig->sim.board().send_bytes(std::move(r));
        {
            // Lost tags leave the count short: the deadline ends the wait.
            std::unique_lock lock(done_mutex);
            done_cv.wait_for(lock, qel_test::answerTimeout,
                             [&] { return seen.load(std::memory_order_acquire) >= enc.tags; });
        }

        state.PauseTiming();
        m.disable();
        const bool drained = m.queue_waitEmpty(qel_test::answerTimeout);
        const TTMModule::acquisition_state st = m.get_acquisition_state();
        if (!drained)
            failure = "the stream did not end";
        else if (seen.load() != enc.tags)
            failure = "tags lost or duplicated: " + std::to_string(seen.load()) + " of " + std::to_string(enc.tags);
        else if (checksum != enc.checksum)
            failure = "checksum mismatch";
        else if (st.stream_gaps != 0 || st.skipped_words != 0 || st.host_lost_chunks != 0)
            failure = "the module reported gaps, skipped words or dropped chunks";
        state.ResumeTiming();
        if (!failure.empty()) break;
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * enc.tags), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(enc.frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.tags * 4));
}

}  // namespace

BENCHMARK(BM_TTMEndToEnd)
    ->ArgName("frame_words")
    ->Arg(256)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
