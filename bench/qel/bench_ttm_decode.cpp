// Time-tag stream decoding on one core.
//
// BM_Decode/<tags per packet>/<chunk bytes>/<mode>: a stream of about 2 M
// tags (one sync on channel 0 per 100 tags, at exact multiples of the sync
// period) cut into chunks, decoded chunk by chunk. Modes: 0 plain, 1 plain
// with unit conversion, 2 sync collapse, 3 sync reconstruction, 4 discarding.
// The stream and the chunk copies handed to the decoder are made outside the
// timed region; the output allocation and its release are part of decoding.
//
// The last argument picks the decoder: 1 the library's, with its stream
// checks on (a tag filter of 16 channels, both edges: every tag of the
// stream passes, so the cost of checking is all that differs), 0 the decoder
// as it was before the checks (bench/qel/baseline), so that one run shows
// both side by side. The checks may cost at most 10 %.
//
// Targets: decode + rescale at least 200 M tags/s (twice the ~100 M tags/s a
// USB 3 FIFO can carry), reconstruction at least 150 M tags/s.

#include "baseline/ttmdecoder_before.h"
#include "ttmconversion.h"
#include "ttmdecoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint32_t CHANNEL_BITS = 4;  // with an edge bit: 27 timestamp bits
constexpr uint32_t TS_WIDTH = 27;
constexpr uint64_t SYNC_PERIOD = 10000;  // tag units; 100 tags per period
constexpr std::size_t TAGS = 2'000'000;

struct Stream {
    std::vector<uint32_t> words;
    std::size_t tags = 0;
};

Stream buildStream(std::size_t tags_per_packet) {
    std::mt19937_64 rng(42);
    std::vector<ttm_measurement> tags;
    tags.reserve(TAGS);
    for (uint64_t period = 1; tags.size() < TAGS; ++period) {
        const uint64_t start = period * SYNC_PERIOD;
        tags.emplace_back(uint8_t(0), ttm_measurement::RISING, start);
        for (uint64_t j = 1; j < 100; ++j) {
            const auto ch = static_cast<uint8_t>(1 + rng() % 15);
            const uint8_t edge = (rng() & 1) ? ttm_measurement::RISING : ttm_measurement::FALLING;
            tags.emplace_back(ch, edge, start + j * (SYNC_PERIOD / 100) + rng() % (SYNC_PERIOD / 100));
        }
    }
    Stream s;
    s.tags = tags.size();
    s.words.reserve(tags.size() + 2 * (tags.size() / tags_per_packet + 1));
    const uint32_t ts_mask = (uint32_t(1) << TS_WIDTH) - 1;
    std::size_t i = 0;
    while (i < tags.size()) {
        const uint64_t upper = tags[i].timestamp >> TS_WIDTH;
        std::size_t j = i;
        while (j < tags.size() && j - i < tags_per_packet && (tags[j].timestamp >> TS_WIDTH) == upper) {
            ++j;
        }
        s.words.push_back(static_cast<uint32_t>(j - i + 1) | (static_cast<uint32_t>(tags[i].timestamp) & ~ts_mask));
        s.words.push_back(static_cast<uint32_t>(tags[i].timestamp >> 32));
        for (std::size_t k = i; k < j; ++k) {
            uint32_t w = static_cast<uint32_t>(tags[k].timestamp) & ts_mask;
            if (tags[k].edge == ttm_measurement::RISING) {
                w |= uint32_t(1) << TS_WIDTH;
            }
            w |= uint32_t(tags[k].channel) << (32 - CHANNEL_BITS);
            s.words.push_back(w);
        }
        i = j;
    }
    return s;
}

const Stream& streamFor(std::size_t tags_per_packet) {
    static std::vector<std::pair<std::size_t, Stream>> cache;
    for (const auto& [n, s] : cache) {
        if (n == tags_per_packet) {
            return s;
        }
    }
    cache.emplace_back(tags_per_packet, buildStream(tags_per_packet));
    return cache.back().second;
}

template <class Decoder>
void run(benchmark::State& state, Decoder& decoder) {
    const auto tags_per_packet = static_cast<std::size_t>(state.range(0));
    const auto chunk_words = static_cast<std::size_t>(state.range(1)) / 4;
    const auto mode = state.range(2);
    const Stream& stream = streamFor(tags_per_packet);

    typename Decoder::SyncOptions options{mode == 2, mode == 3};
    if (mode == 1) {
        decoder.setConversionFactor(ttm_conversion::conversionFactor(4000, 0, 12, 1000));
    }
    if (mode == 3) {
        decoder.setSyncPeriodLsb(SYNC_PERIOD);
    }
    decoder.setDiscarding(mode == 4);

    std::vector<std::vector<uint32_t>> chunks;
    std::size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        chunks.clear();
        for (std::size_t p = 0; p < stream.words.size(); p += chunk_words) {
            const std::size_t n = std::min(chunk_words, stream.words.size() - p);
            chunks.emplace_back(stream.words.begin() + static_cast<std::ptrdiff_t>(p),
                                stream.words.begin() + static_cast<std::ptrdiff_t>(p + n));
        }
        decoder.reset();
        state.ResumeTiming();
        for (auto& chunk : chunks) {
            std::vector<ttm_measurement> out = decoder.decode(std::move(chunk), options);
            records += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.tags));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.words.size() * 4));
    state.counters["records/tag"] =
        static_cast<double>(records) / static_cast<double>(state.iterations() * stream.tags);
}

void BM_Decode(benchmark::State& state) {
    if (state.range(3) == 0) {
        ttm_before::TTMDecoder decoder(0, CHANNEL_BITS, true);
        run(state, decoder);
        return;
    }
    TTMDecoder decoder(0, CHANNEL_BITS, true);
    TTMDecoder::TagFilter filter;
    filter.channels = 16;
    filter.edges.fill(3);
    decoder.setTagFilter(filter);
    run(state, decoder);
    if (decoder.skippedWords() != 0) {
        state.SkipWithError("the checks dropped words of a clean stream");
    }
}

void decodeArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tags_per_packet", "chunk_bytes", "mode", "checked"});
    for (int64_t mode = 0; mode <= 4; ++mode) {
        for (int64_t packet : {16, 256, 4096}) {
            for (int64_t chunk : {1 << 10, 1 << 16, 1 << 20}) {
                b->Args({packet, chunk, mode, 0});
                b->Args({packet, chunk, mode, 1});
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_Decode)->Apply(decodeArgs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
