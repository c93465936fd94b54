// Throughput of the multiCOBS codec and of CRC-32C, in bytes per second of
// wire bytes (frame plus delimiter) for the codec and of data for the CRC.
// Payloads: random words, zero-heavy words (nine bytes in ten zero, as in
// sparse histograms and counters), and long zero runs (all-zero words in runs
// of 64 to 1023 between short stretches of random words).
#include "crc32c.h"
#include "multicobs.h"
#include "multicobs_before.inc"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

enum kind : int64_t { random_words, zero_heavy, zero_runs };

std::vector<uint32_t> payload(std::size_t words, int64_t kind) {
    std::mt19937 rng(static_cast<unsigned>(words * 3 + static_cast<std::size_t>(kind)));
    std::vector<uint32_t> w(words);
    if (kind == zero_runs) {
        for (std::size_t i = 0; i < words;) {
            i += 64 + rng() % 960;
            for (std::size_t n = 1 + rng() % 16; n > 0 && i < words; --n) w[i++] = rng() | 1;
        }
        return w;
    }
    for (auto& x : w) {
        x = rng();
        if (kind == zero_heavy)
            for (unsigned k = 0; k < 4; ++k)
                if (rng() % 10 != 0) x &= ~(0xFFu << (8 * k));
    }
    return w;
}

void label(benchmark::State& state) {
    static const char* const names[] = {"random", "zero-heavy", "zero-runs"};
    state.SetLabel(names[state.range(1)]);
}

// The codec alone: channel word, payload and CRC word to frame bytes.
void BM_Encode(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const uint32_t channel = 1;
    const uint32_t crc = 0x12345678;
    const std::span<const uint32_t> lists[] = {{&channel, 1}, data, {&crc, 1}};
    std::size_t wire = 0;
    for (auto _ : state) {
        auto frame = multicobs::encode(lists, multicobs::delimiter.size());
        wire = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire));
    label(state);
}

// What the packet layer does per packet it sends: CRC, then encoding.
void BM_EncodePacket(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const std::span<const uint32_t> segs[] = {data};
    std::size_t wire = 0;
    for (auto _ : state) {
        auto frame = multicobs::encode_packet(1, segs);
        wire = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire));
    label(state);
}

// What the packet layer does per frame it receives: trim, channel peek,
// decode into the segment vectors, CRC check.
void BM_DecodeCrc(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    const std::span<const uint32_t> segs[] = {data};
    const auto wire = multicobs::encode_packet(1, segs);
    for (auto _ : state) {
        const auto frame = multicobs::trim_zeros(wire);
        benchmark::DoNotOptimize(multicobs::peek_channel(frame));
        auto d = multicobs::decode(frame, {});
        if (multicobs::verify(d)) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(d.segments.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    label(state);
}

// Decoding and CRC check alone, the current decoder against the one it
// replaced (multicobs_before.inc), on the same frames in one run.
template <bool Before>
void BM_Decode(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1));
    const std::span<const uint32_t> segs[] = {data};
    const auto wire = multicobs::encode_packet(1, segs);
    const auto frame = multicobs::trim_zeros(wire);
    for (auto _ : state) {
        auto d = Before ? multicobs_before::decode(frame, {}) : multicobs::decode(frame, {});
        if (multicobs::verify(d) || d.segments.back() != data) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(d.segments.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    label(state);
}

// The same into the vectors of the previous packet, as a reader that gets
// its buffers back from the consumer does: no allocation, no zero-fill.
void BM_DecodeReused(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1));
    const std::span<const uint32_t> segs[] = {data};
    const auto wire = multicobs::encode_packet(1, segs);
    const auto frame = multicobs::trim_zeros(wire);
    multicobs::decoded d;
    for (auto _ : state) {
        multicobs::decode(frame, {}, d);
        if (multicobs::verify(d) || d.segments.back() != data) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(d.segments.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    label(state);
}

// Stream frames decoded and checked one after the other into one reused
// vector, as the packet layer joins the frames of one read: 16 frames per
// iteration.
void BM_DecodeAppend(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), state.range(1));
    const std::span<const uint32_t> segs[] = {data};
    const auto wire = multicobs::encode_packet(1, segs);
    const auto frame = multicobs::trim_zeros(wire);
    constexpr std::size_t frames = 16;
    std::vector<uint32_t> words;
    for (auto _ : state) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < frames; ++i)
            if (multicobs::decode_append(frame, words, used)) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(words.data());
        if (used != frames * data.size()) state.SkipWithError("words missing");
    }
    if (words.size() < frames * data.size() ||
        !std::equal(data.begin(), data.end(), words.begin() + static_cast<std::ptrdiff_t>((frames - 1) * data.size())))
        state.SkipWithError("frame decoded wrong");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size() * frames));
    label(state);
}

void BM_Crc32c(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), false);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const std::size_t n = data.size() * sizeof(uint32_t);
    for (auto _ : state) benchmark::DoNotOptimize(crc32c::Extend(0, bytes, n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t words : {2, 64, 1024, 65536})
        for (int64_t k : {random_words, zero_heavy}) b->Args({words, k});
    b->ArgNames({"words", "zero_heavy"});
}

void frame_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t words : {256, 4096})
        for (int64_t k : {random_words, zero_heavy, zero_runs}) b->Args({words, k});
    b->ArgNames({"words", "kind"});
}

BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_EncodePacket)->Apply(sizes);
BENCHMARK(BM_DecodeCrc)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Decode, true)->Name("BM_DecodeBefore")->Apply(frame_sizes);
BENCHMARK_TEMPLATE(BM_Decode, false)->Name("BM_Decode")->Apply(frame_sizes);
BENCHMARK(BM_DecodeReused)->Apply(frame_sizes);
BENCHMARK(BM_DecodeAppend)->Apply(frame_sizes);
BENCHMARK(BM_Crc32c)->Arg(2)->Arg(64)->Arg(1024)->Arg(65536)->ArgName("words");

}  // namespace

BENCHMARK_MAIN();
