#pragma once
// A time-tag stream replayed at decoder speed: about 2 M tags, cut into
// stream frames and encoded the way the board sends them (multiCOBS, CRC
// word, delimiter), grouped into transport reads, ready to be pushed through
// the in-process transport of the simulated board into the packet layer and
// a real TTMModule (Rig). Tag packets of 1000 tags run on across frames, as
// the firmware's do. Shared by the end-to-end benchmarks of libQel and of
// the binding, so that their figures are of the same stream.

#include "board_codec.h"
#include "converter_model.h"
#include "modules/qelchannel.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"
#include "ttm_model.h"

#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ttm_replay {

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

inline Encoded encode(std::size_t frame_words, uint8_t sid) {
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

}  // namespace ttm_replay
