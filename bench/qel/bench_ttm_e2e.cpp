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

#include "board_codec.h"
#include "converter_model.h"
#include "modules/qelchannel.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"
#include "ttm_model.h"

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

constexpr uint32_t TTM_ADDR = 0x00040000;
constexpr std::size_t TAGS = 2'000'000;
constexpr std::size_t TAGS_PER_PACKET = 1000;
// Bytes per transport read: whole frames up to about this much, as a USB
// read of a busy link returns them.
constexpr std::size_t READ_BYTES = 64 * 1024;

// The model's default layout: 4 channel bits and an edge bit.
constexpr uint32_t CHANNEL_BITS = 4;
constexpr uint32_t TS_WIDTH = 27;

struct Encoded {
    std::vector<std::vector<uint8_t>> reads;  // transport reads, whole frames each
    std::size_t tags = 0;
    uint64_t checksum = 0;
    std::size_t frames = 0;
};

Encoded encode(std::size_t frame_words, uint8_t sid) {
    std::mt19937_64 rng(7);
    Encoded e;
    std::vector<uint32_t> words;
    words.reserve(TAGS + 2 * (TAGS / TAGS_PER_PACKET + 2));
    const uint32_t ts_mask = (uint32_t(1) << TS_WIDTH) - 1;
    uint64_t t = 0xFFFFF000ull;
    std::size_t made = 0;
    while (made < TAGS) {
        // A tag packet: tags that share the bits above TS_WIDTH.
        std::vector<uint32_t> tags;
        const uint64_t upper = t >> TS_WIDTH;
        while (made + tags.size() < TAGS && tags.size() < TAGS_PER_PACKET && (t >> TS_WIDTH) == upper) {
            const auto channel = static_cast<uint8_t>(1 + rng() % 3);
            const uint8_t edge = (rng() & 1) ? QelChannel::RISING : QelChannel::FALLING;
            uint32_t w = static_cast<uint32_t>(t) & ts_mask;
            if (edge == QelChannel::RISING) w |= uint32_t(1) << TS_WIDTH;
            w |= uint32_t(channel) << (32 - CHANNEL_BITS);
            tags.push_back(w);
            e.checksum += simboard::tag_checksum(channel, edge, t);
            t += 1 + rng() % 64;
        }
        words.push_back(static_cast<uint32_t>(tags.size() + 1) | (static_cast<uint32_t>(upper << TS_WIDTH)));
        words.push_back(static_cast<uint32_t>(upper >> (32 - TS_WIDTH)));
        words.insert(words.end(), tags.begin(), tags.end());
        made += tags.size();
    }
    e.tags = made;

    std::vector<uint8_t> read;
    for (std::size_t p = 0; p < words.size(); p += frame_words) {
        const std::size_t n = std::min(frame_words, words.size() - p);
        const std::vector<uint8_t> frame = simboard::encode_packet(sid, std::span<const uint32_t>(words.data() + p, n));
        if (!read.empty() && read.size() + frame.size() > READ_BYTES) e.reads.push_back(std::move(read)), read.clear();
        read.insert(read.end(), frame.begin(), frame.end());
        ++e.frames;
    }
    if (!read.empty()) e.reads.push_back(std::move(read));
    return e;
}

// The simulated board with a converter and a time-tag module, opened by a
// backend; the board's own streamer stays silent (rate 0, no sync), so the
// stream is only what the benchmark injects.
struct Rig {
    qeltest::SimLink sim{qeltest::Frontend::InProcess};
    simboard::ConverterBoard conv{sim.board()};
    simboard::TTMModel model{sim.board(), TTM_ADDR, {}, &conv.channel(0)};
    QelBackend backend;
    TTMModule* ttm = nullptr;

    Rig() {
        simboard::TTMStream quiet;
        quiet.rate = 0;
        quiet.record = false;
        model.set_stream(quiet);
        simboard::Image img = conv.image();
        img.records.push_back(simboard::ttm_record(TTM_ADDR));
        img.place(sim.bus(), 0);
        if (const std::error_code ec = backend.open(sim.device(), {}, qel_test::answerTimeout))
            throw std::runtime_error("cannot open the simulated board: " + ec.message());
        backend.loadModules();
        const auto modules = backend.getModules<TTMModule>();
        if (modules.empty()) throw std::runtime_error("the time-tag module did not load");
        ttm = modules.front();
        ttm->sync_enable_reconstruction = false;
    }
    ~Rig() { backend.close(); }
};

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
