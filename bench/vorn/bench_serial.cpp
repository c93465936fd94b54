// The serial path end to end: bytes between a pseudo-terminal's master (the
// simulated board) and the packet layer over the serial transport. Rates are
// of wire bytes (frames with delimiters) and of frames.

#include "async_serial.h"
#include "board_codec.h"
#include "pte.h"
#include "pty_peer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using words = std::vector<uint32_t>;
using namespace std::chrono_literals;

// The fixed seed gives the same words for a given n on every run, so results stay comparable.
words random_words(std::size_t n)
{
    std::mt19937 rng(42);
    words w(n);
    for (auto& x : w)
        x = rng();
    return w;
}

// Packets the host has received, with a bounded wait.
struct counter {
    // Guards both counts, which the link's handlers raise while the benchmark thread waits.
    // Neither count is ever reset, so callers wait for running totals, not for per-iteration
    // numbers.
    std::mutex m;
    std::condition_variable cv;
    std::size_t packets = 0;
    std::size_t errors = 0;

    void add_packet()
    {
        std::lock_guard lock(m);
        ++packets;
        cv.notify_all();
    }
    void add_error()
    {
        std::lock_guard lock(m);
        ++errors;
        cv.notify_all();
    }
    // False on timeout or after an error. An error ends the wait at once instead of after 30 s,
    // and since it stays counted, later waits fail too.
    bool wait_packets(std::size_t n)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 30s, [&] { return packets >= n || errors > 0; }) && errors == 0;
    }
};

// The link is declared last and so destroyed first, while the peer and the counter its handlers
// write to still exist.
struct serial_link {
    simboard::PtyPeer peer;
    counter received;
    std::unique_ptr<pte> link;

    serial_link()
    {
        link = std::make_unique<pte>(
            std::make_unique<async_serial>(), [this](uint8_t, std::vector<words>) { received.add_packet(); },
            [this](const std::error_code&, std::vector<words>) { received.add_error(); }, pte::handler_table{},
            pte::segmentation_table{});
    }
    // The packet layer's open returns an error that is true on failure; here true means success.
    bool open() { return !link->open(peer.path(), {{"baudrate", "4000000"}}); }
};

// Frames of about 1 MiB in all per iteration, at least one.
std::size_t frames_per_batch(std::size_t frame_bytes)
{
    // The division rounds down: 65536 words are 262144 bytes, so with a little framing on top
    // three frames fit, not four. A frame over 1 MiB gives 0, raised to 1.
    return std::max<std::size_t>(1, (std::size_t{1} << 20) / frame_bytes);
}

// Call it after the timing loop, when the iteration count is final.
void report(benchmark::State& state, std::size_t bytes_per_iteration, std::size_t frames_per_iteration)
{
    const auto iterations = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(iterations * static_cast<int64_t>(bytes_per_iteration));
    state.SetItemsProcessed(iterations * static_cast<int64_t>(frames_per_iteration));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(iterations * static_cast<int64_t>(frames_per_iteration)),
                           benchmark::Counter::kIsRate);
}

// Board to host: the master writes frames, the host's packet layer decodes them.
void BM_SerialReceive(benchmark::State& state)
{
    serial_link s;
    if (!s.open()) {
        state.SkipWithError("open failed");
        return;
    }
    const words payload = random_words(static_cast<std::size_t>(state.range(0)));
    const auto frame = simboard::encode_packet(uint8_t{1}, std::span<const uint32_t>(payload));
    const std::size_t frames = frames_per_batch(frame.size());
    std::vector<uint8_t> batch;
    batch.reserve(frames * frame.size());
    for (std::size_t i = 0; i < frames; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());

    std::size_t expected = 0;
    for (auto _ : state) {
        expected += frames;
        // A batch is far larger than a pseudo-terminal buffers, so the write completes only while
        // the host side keeps reading.
        if (s.peer.write(batch, 30s) || !s.received.wait_packets(expected)) {
            state.SkipWithError("frames did not arrive");
            return;
        }
    }
    report(state, batch.size(), frames);
}
BENCHMARK(BM_SerialReceive)->Arg(2)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

// Host to board: the packet layer encodes and queues, the master reads.
void BM_SerialSend(benchmark::State& state)
{
    serial_link s;
    if (!s.open()) {
        state.SkipWithError("open failed");
        return;
    }
    const auto payload = std::make_shared<const words>(random_words(static_cast<std::size_t>(state.range(0))));
    // The board's encoder supplies the expected wire length. The read below counts bytes and
    // decodes nothing, so both encoders must produce frames of equal size; otherwise it would time
    // out or leave bytes for the next iteration.
    const std::size_t frame_bytes = simboard::encode_packet(uint8_t{1}, std::span<const uint32_t>(*payload)).size();
    const std::size_t frames = frames_per_batch(frame_bytes);
    std::vector<uint8_t> sink;
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames; ++i)
            s.link->send_packet(1, {payload}, nullptr);
        sink.clear();
        if (s.peer.read_exact(sink, frames * frame_bytes, 30s)) {
            state.SkipWithError("frames did not arrive");
            return;
        }
    }
    report(state, frames * frame_bytes, frames);
}
BENCHMARK(BM_SerialSend)->Arg(2)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

// One packet out and its echo back, one at a time: the rate a caller that
// waits for each answer sees.
void BM_SerialRoundTrip(benchmark::State& state)
{
    serial_link s;
    if (!s.open()) {
        state.SkipWithError("open failed");
        return;
    }
    std::atomic<bool> stop{false};
    // Plays the echoing board. The splitter lives outside the loop, so a frame cut across two
    // reads can be completed by the next chunk.
    std::thread board([&] {
        simboard::FrameSplitter splitter;
        std::vector<uint8_t> chunk;
        while (!stop) {
            chunk.clear();
            // The short timeout brings the loop back to check the stop flag, so the join at the
            // end waits about 20 ms at most on a quiet line.
            if (s.peer.read_some(chunk, 20ms))
                continue;
            splitter.push(chunk, [&](std::span<const uint8_t> f) {
                const auto r = simboard::decode_packet(f);
                s.peer.write(simboard::encode_packet(r.packet.channel(), std::span<const uint32_t>(r.packet.payload)));
            });
        }
    });
    const auto payload = std::make_shared<const words>(random_words(static_cast<std::size_t>(state.range(0))));
    const std::size_t frame_bytes = simboard::encode_packet(uint8_t{1}, std::span<const uint32_t>(*payload)).size();
    std::size_t expected = 0;
    for (auto _ : state) {
        s.link->send_packet(1, {payload}, nullptr);
        if (!s.received.wait_packets(++expected)) {
            state.SkipWithError("no answer");
            // Leaves the loop rather than the function: destroying a thread that was not joined
            // would terminate the program.
            break;
        }
    }
    // The thread uses the peer inside s, so it must end before s is destroyed.
    stop = true;
    board.join();
    // Each iteration moves the frame twice, out and back, but counts as one item.
    report(state, 2 * frame_bytes, 1);
}
BENCHMARK(BM_SerialRoundTrip)->Arg(3)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
