#pragma once
// Test support for the measurements: random record streams (several
// channels, both edges, ties, far jumps, disorder within a bound), random
// chunk cuts, a fake live source that pushes chunks with placed losses into
// a group the way the time-tag module does, and time-tag files written in
// the writer's layouts. Reusable by every measurement's tests.

#include "measurements/measurementgroup.h"
#include "modules/ttmfilewriter.h"
#include "modules/ttmloss.h"
#include "modules/ttmmeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace measure_test {

/// A live queue that never fills in tests that compare results (the fake
/// source pushes faster than any group measures).
inline constexpr std::size_t BIG_QUEUE = std::size_t(1) << 22;

struct StreamSpec {
    uint64_t seed = 1;
    std::size_t n = 10'000;
    /// Inputs 0 .. channels - 1, both edges.
    unsigned channels = 4;
    /// Steps between records: 0 .. max_step (0 gives ties).
    uint64_t max_step = 50;
    /// Probability of a tie with the record before.
    double tie = 0.1;
    /// Probability and size of a far jump.
    double jump = 0.001;
    uint64_t jump_size = 1'000'000'000;
    /// Records moved back by up to this many steps (out of time order, never
    /// more than this behind the largest timestamp before them).
    uint64_t disorder = 0;
    double disorder_share = 0.05;
    uint64_t start = 1'000;
};

inline std::vector<ttm_measurement> randomStream(const StreamSpec& s) {
    std::mt19937_64 rng(s.seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<ttm_measurement> out;
    out.reserve(s.n);
    uint64_t t = s.start;
    for (std::size_t i = 0; i < s.n; ++i) {
        if (i > 0 && u(rng) >= s.tie) t += (u(rng) < s.jump) ? s.jump_size : 1 + rng() % (s.max_step + 1);
        uint64_t ts = t;
        if (s.disorder > 0 && u(rng) < s.disorder_share) ts -= std::min<uint64_t>(ts, rng() % (s.disorder + 1));
        out.emplace_back(static_cast<uint8_t>(rng() % s.channels),
                         (rng() & 1) ? ttm_measurement::RISING : ttm_measurement::FALLING, ts);
    }
    return out;
}

/// Chunk boundaries: 0 = c0 < c1 < ... < ck = n, chunks of 1 .. max_chunk
/// records (empty chunks too when `empty` is set).
inline std::vector<std::size_t> randomCuts(std::size_t n, uint64_t seed, std::size_t max_chunk, bool empty = false) {
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> cuts{0};
    std::size_t p = 0;
    while (p < n) {
        const std::size_t len = empty ? rng() % (max_chunk + 1) : 1 + rng() % max_chunk;
        p = std::min(n, p + len);
        cuts.push_back(p);
    }
    if (cuts.size() == 1) cuts.push_back(0);
    return cuts;
}

/// Losses with index (records before them) in [from, to), made relative to
/// `from`.
inline std::vector<ttm_loss> lossesIn(std::span<const ttm_loss> losses, std::size_t from, std::size_t to,
                                      bool global, bool last) {
    std::vector<ttm_loss> out;
    for (ttm_loss l : losses) {
        if (l.index < from || l.index > to || (l.index == to && !last)) continue;
        if (!global) l.index -= from;
        out.push_back(l);
    }
    return out;
}

/// Feeds `records` cut at `cuts`, with `losses` placed by index.
inline void feedChunks(qel_measurements::MeasurementGroup& g, std::span<const ttm_measurement> records,
                       const std::vector<std::size_t>& cuts, double unit_fs, std::span<const ttm_loss> losses = {}) {
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const auto ls = lossesIn(losses, cuts[k], cuts[k + 1], false, k + 2 == cuts.size());
        g.feed(records.subspan(cuts[k], cuts[k + 1] - cuts[k]), ls, unit_fs);
    }
}

/// The time-tag module's side of a live acquisition: chunks shared
/// read-only, losses placed by the acquisition's record count, then the end.
inline void pushChunks(qel_measurements::MeasurementGroup& g, std::span<const ttm_measurement> records,
                       const std::vector<std::size_t>& cuts, double unit_fs, std::span<const ttm_loss> losses = {},
                       ttm_end_reason reason = ttm_end_reason::END_OF_STREAM) {
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        auto chunk = std::make_shared<const std::vector<ttm_measurement>>(records.begin() + cuts[k],
                                                                          records.begin() + cuts[k + 1]);
        EXPECT_TRUE(g.push(std::move(chunk), lossesIn(losses, cuts[k], cuts[k + 1], true, k + 2 == cuts.size()),
                           unit_fs));
    }
    g.end(reason);
}

/// A folder removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("qel_measure_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

/// A time-tag file in the writer's layout. The unit is lsb_numerator /
/// 2^lsb_shift femtoseconds (250000 / 2^8 = 976.5625, the board's).
/// `complete`: a binary file's final header says nothing was lost.
inline void writeFile(const std::string& path, std::span<const ttm_measurement> records,
                      TTMModule::file_writer::file_format format, uint64_t lsb_numerator = 250000,
                      uint64_t lsb_shift = 8, bool complete = true) {
    TTMModule::file_writer::Header h;
    h.lsb_numerator = lsb_numerator;
    h.lsb_shift = lsb_shift;
    h.channel_count = 16;
    h.lost_valid = complete;
    h.lost_count = complete ? 0 : ~uint64_t{0};
    std::ofstream out(path, std::ios::binary);
    h.write_to_file(out, format);
    for (const ttm_measurement& r : records) {
        if (format == TTMModule::file_writer::BINARY) {
            char b[9];
            b[0] = static_cast<char>((r.channel & 0x7F) | (r.edge == ttm_measurement::RISING ? 0x80 : 0));
            for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(r.timestamp >> (8 * i));
            out.write(b, 9);
        } else {
            out << unsigned(r.channel) << ',' << (r.edge == ttm_measurement::RISING ? 'R' : 'F') << ','
                << r.timestamp << '\n';
        }
    }
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace measure_test
