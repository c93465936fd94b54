// Throughput of the multiCOBS codec and of CRC-32C, in bytes per second of
// wire bytes (frame plus delimiter) for the codec and of data for the CRC.
// Payloads: random words, and zero-heavy words (nine bytes in ten zero, as in
// sparse histograms and counters).
#include "crc32c.h"
#include "multicobs.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

std::vector<uint32_t> payload(std::size_t words, bool zero_heavy) {
    std::mt19937 rng(static_cast<unsigned>(words * 2 + zero_heavy));
    std::vector<uint32_t> w(words);
    for (auto& x : w) {
        x = rng();
        if (zero_heavy)
            for (unsigned k = 0; k < 4; ++k)
                if (rng() % 10 != 0) x &= ~(0xFFu << (8 * k));
    }
    return w;
}

void label(benchmark::State& state) {
    state.SetLabel(state.range(1) ? "zero-heavy" : "random");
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

void BM_Crc32c(benchmark::State& state) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)), false);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const std::size_t n = data.size() * sizeof(uint32_t);
    for (auto _ : state) benchmark::DoNotOptimize(crc32c::Extend(0, bytes, n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t words : {2, 64, 1024, 65536})
        for (int64_t zero_heavy : {0, 1}) b->Args({words, zero_heavy});
    b->ArgNames({"words", "zero_heavy"});
}

BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_EncodePacket)->Apply(sizes);
BENCHMARK(BM_DecodeCrc)->Apply(sizes);
BENCHMARK(BM_Crc32c)->Arg(2)->Arg(64)->Arg(1024)->Arg(65536)->ArgName("words");

}  // namespace

BENCHMARK_MAIN();
