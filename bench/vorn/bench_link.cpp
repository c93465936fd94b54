// The link's costs: round trip of a one-word read, throughput with many reads
// outstanding, and the receive path (wire bytes through the transport double,
// the packet layer and the read engine or a stream) in MB/s.

#include "vorn.h"
#include "vorn_test_hooks.h"

#include "board.h"
#include "board_codec.h"
#include "inprocess.h"
#include "pty_board.h"
#include "transport_double.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using mme_common::BurstType;

namespace {

// Opens `vorn` on whatever transport `make` returns.
void openThroughHook(Vorn& vorn, std::function<std::unique_ptr<asyncio_interface>()> make) {
    vorn_test::set_transport_factory(
        [make](const std::map<std::string, std::string>&) -> std::unique_ptr<asyncio_interface> { return make(); });
    auto ec = vorn.open({{"class", "Serial"}, {"name", "bench"}}, {}, 0, 1);
    vorn_test::set_transport_factory({});
    if (ec) throw std::runtime_error("open failed: " + ec.message());
}

// Counts completions and lets the benchmark wait for a number of them.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    uint64_t done = 0;
    uint64_t failed = 0;

    void add(bool ok) {
        std::lock_guard<std::mutex> lock(m);
        ++done;
        if (!ok) ++failed;
        cv.notify_all();
    }
    void waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, 60s, [&] { return done >= n; })) throw std::runtime_error("completions timed out");
    }
};

// One register read at a time through the in-process board. Besides the
// time, counts the thread wake-ups of a round trip: how often the transport's
// worker (the reader, which also runs the writes) woke from its wait, plus one
// for the caller, who always sleeps in the future until the answer is there
// ("wakeups"); and separately how often the board's own thread woke
// ("board_wakeups": the device, which on real hardware is no host thread).
void BM_RoundTrip_InProcess(benchmark::State& state) {
    auto board = std::make_shared<simboard::Board>();
    Vorn vorn({}, {});
    simboard::TransportDouble* device = nullptr;
    openThroughHook(vorn, [board, &device] {
        auto t = simboard::make_transport(board);
        device = t.get();
        return t;
    });
    board->set_request_log_limit(0);
    board->bus().set_log_limit(0);
    // Settle first: the open's own start-up must not count.
    (void)vorn.read(0x100, 1, BurstType::INCR).get();
    const std::size_t workerBefore = device->worker_wakeups();
    const std::size_t boardBefore = board->stats().wakeups;
    for (auto _ : state) {
        auto [ec, data] = vorn.read(0x100, 1, BurstType::INCR).get();
        if (ec) state.SkipWithError(ec.message().c_str());
        benchmark::DoNotOptimize(data);
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["wakeups"] = static_cast<double>(device->worker_wakeups() - workerBefore) / n + 1.0;
    state.counters["board_wakeups"] = static_cast<double>(board->stats().wakeups - boardBefore) / n;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip_InProcess)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RoundTrip_Pty(benchmark::State& state) {
    simboard::PtyBoard pty;
    pty.board().set_request_log_limit(0);
    pty.board().bus().set_log_limit(0);
    Vorn vorn({}, {});
    auto ec = vorn.open({{"class", "Serial"}, {"name", pty.path()}}, {}, 0, 1);
    if (ec) {
        state.SkipWithError(ec.message().c_str());
        return;
    }
    vorn.setTimeout(2000ms);
    for (auto _ : state) {
        auto [rec, data] = vorn.read(0x100, 1, BurstType::INCR).get();
        if (rec) state.SkipWithError(rec.message().c_str());
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip_Pty)->UseRealTime();

// Keeps `outstanding` reads of `words` words in flight: each completion
// issues the next read until the iteration's batch is done.
void BM_Outstanding_InProcess(benchmark::State& state) {
    const auto outstanding = static_cast<uint64_t>(state.range(0));
    const auto words = static_cast<uint32_t>(state.range(1));
    auto board = std::make_shared<simboard::Board>();
    board->set_request_log_limit(0);
    board->bus().set_log_limit(0);
    Vorn vorn({}, {});
    openThroughHook(vorn, [board] { return simboard::make_transport(board); });
    vorn.setTimeout(10000ms);
    Completions c;
    const uint64_t batch = std::max<uint64_t>(outstanding * 4, 1024);
    std::atomic<uint64_t> issued{0};
    std::function<void()> issue;
    readCallback onResult = [&](uint32_t, std::vector<uint32_t> d, BurstType, std::error_code ec, uint32_t) {
        c.add(!ec && d.size() == words);
        if (issued.fetch_add(1) < batch) issue();
    };
    issue = [&] { vorn.asyncRead(0x1000, words, BurstType::INCR, onResult, {}); };
    uint64_t target = 0;
    for (auto _ : state) {
        issued = outstanding;
        target += batch;
        for (uint64_t i = 0; i < outstanding; ++i) issue();
        c.waitFor(target);
    }
    vorn.close();
    if (c.failed) state.SkipWithError("some reads failed");
    state.SetItemsProcessed(static_cast<int64_t>(target));
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(target) * words, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Outstanding_InProcess)
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({4096, 1})
    ->Args({64, 256})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The receive path alone: frames made once, injected into the transport
// double, decoded by the packet layer and handed to the read engine (a
// board-initiated read answer routed to a range) or to a stream callback.
void receivePath(benchmark::State& state, bool throughEngine) {
    const auto payloadWords = static_cast<std::size_t>(state.range(0));
    simboard::TransportDouble* device = nullptr;
    Vorn vorn({}, {});
    openThroughHook(vorn, [&device] {
        auto t = std::make_unique<simboard::TransportDouble>();
        device = t.get();
        return t;
    });
    Completions c;
    std::vector<uint32_t> payload;
    uint8_t channel;
    if (throughEngine) {
        channel = 0;
        payload = {0x80000000u, 0x2000, static_cast<uint32_t>(payloadWords) | (1u << 24)};
        for (std::size_t i = 0; i < payloadWords; ++i) payload.push_back(static_cast<uint32_t>(i * 0x01010101u));
        payload.push_back(8);
        vorn.setRangeCallback(0x2000, 0x2FFF,
                              [&](uint32_t, std::vector<uint32_t> d, BurstType, std::error_code ec, uint32_t) {
                                  c.add(!ec && d.size() == payloadWords);
                              },
                              {});
    } else {
        channel = 2;
        for (std::size_t i = 0; i < payloadWords; ++i) payload.push_back(static_cast<uint32_t>(i * 0x01010101u));
        vorn.setStreamCallback(2, [&](uint8_t, std::vector<uint32_t> d) { c.add(d.size() == payloadWords); });
    }
    const auto frame = simboard::encode_packet(channel, std::span<const uint32_t>(payload));
    // Several frames per chunk, as a USB transfer carries them.
    constexpr int perChunk = 8;
    std::vector<uint8_t> chunk;
    for (int i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
    uint64_t target = 0;
    for (auto _ : state) {
        target += perChunk;
        device->inject(chunk);
        c.waitFor(target);
    }
    vorn.close();
    if (c.failed) state.SkipWithError("payloads arrived damaged");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
    state.SetItemsProcessed(static_cast<int64_t>(target));
}

void BM_Receive_ReadEngine(benchmark::State& state) { receivePath(state, true); }
void BM_Receive_Stream(benchmark::State& state) { receivePath(state, false); }
BENCHMARK(BM_Receive_ReadEngine)->Arg(256)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK(BM_Receive_Stream)->Arg(256)->Arg(16384)->Arg(262144)->UseRealTime();

// Stream frames of `words` payload words through the transport double, the
// packet layer and a stream callback, about 1 MiB of frames per transport
// read (a USB 3 transfer). The callback counts the words and sums them, so
// nothing lost or damaged goes unnoticed. Delivery: 0 one call per packet,
// 1 the packets of a read joined, 2 joined and every payload vector given
// back for reuse once counted (as a consumer that is done with it would).
void BM_StreamFrames(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    const auto mode = state.range(1);
    simboard::TransportDouble* device = nullptr;
    Vorn vorn({}, {});
    openThroughHook(vorn, [&device] {
        auto t = std::make_unique<simboard::TransportDouble>();
        device = t.get();
        return t;
    });
    std::vector<uint32_t> payload(words);
    uint32_t x = 0x12345678u;
    uint64_t frameSum = 0;
    for (auto& w : payload) {
        x = x * 1664525u + 1013904223u;
        w = x;
        frameSum += w;
    }
    const auto frame = simboard::encode_packet(uint8_t{2}, std::span<const uint32_t>(payload));
    const std::size_t perChunk = std::max<std::size_t>(1, (1u << 20) / frame.size());
    std::vector<uint8_t> chunk;
    chunk.reserve(perChunk * frame.size());
    for (std::size_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());

    // Written by the reader thread only; the benchmark thread sleeps until
    // the target is reached, so the callback wakes it once per read.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> target{0};
    uint64_t count = 0;
    uint64_t sum = 0;
    vorn.setStreamCallback(
        2,
        [&](uint8_t, std::vector<uint32_t> d) {
            for (const uint32_t w : d) sum += w;
            count += d.size();
            if (mode == 2) vorn.recycleStreamBuffer(std::move(d));
            received.store(count, std::memory_order_release);
            if (count >= target.load(std::memory_order_relaxed)) received.notify_all();
        },
        mode == 0 ? StreamDelivery::perPacket : StreamDelivery::joined);
    uint64_t want = 0;
    for (auto _ : state) {
        want += perChunk * words;
        target.store(want, std::memory_order_relaxed);
        device->inject(chunk);
        for (uint64_t r = received.load(std::memory_order_acquire); r < want;
             r = received.load(std::memory_order_acquire))
            received.wait(r, std::memory_order_acquire);
    }
    vorn.deleteStreamCallback(2);
    vorn.close();
    if (count != want || sum != want / words * frameSum) state.SkipWithError("stream words lost or damaged");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
    state.SetItemsProcessed(static_cast<int64_t>(want / words));
    state.counters["words/s"] = benchmark::Counter(static_cast<double>(want), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamFrames)
    ->ArgNames({"words", "delivery"})
    ->ArgsProduct({{256, 4096}, {0, 1, 2}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
