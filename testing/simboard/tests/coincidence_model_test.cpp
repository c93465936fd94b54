// The delays the demo board's histogrammers measure, and the pacer that makes
// the histogrammer models send windows and pushes in real time, seen from
// the wire.

#include "board.h"
#include "board_output.h"
#include "coincidence_model.h"
#include "hist_model.h"
#include "oldhist_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace coincidence_model_test {

using namespace simboard;

namespace {

constexpr double LSB = 1e-12;  // delays below in picoseconds
constexpr uint32_t SYNC = 0x38000;
constexpr uint32_t HIST = 0x40000;
constexpr uint32_t OLDHIST = 0x50000;
constexpr uint8_t SID = 6;

// The window stream's codes: top bits -> fields of a width; 111 is one
// 29-bit field, 110 with all fields zero seven zeros.
std::vector<uint32_t> expand(const std::vector<uint32_t>& raw)
{
    std::vector<uint32_t> out;
    for (uint32_t w : raw) {
        unsigned n = 1, width = 29;
        if ((w >> 30) == 0) n = 2, width = 15;
        else if ((w >> 30) == 1) n = 3, width = 10;
        else if ((w >> 29) == 4) n = 4, width = 7;
        else if ((w >> 29) == 5) n = 5, width = 5;
        else if ((w >> 29) == 6) n = 7, width = 4;
        for (unsigned i = 0; i < n; ++i)
            out.push_back((w >> (i * width)) & ((1u << width) - 1));
    }
    return out;
}

std::size_t argmax(const std::vector<uint32_t>& v, std::size_t from = 0)
{
    return static_cast<std::size_t>(std::max_element(v.begin() + static_cast<std::ptrdiff_t>(from), v.end()) -
                                    v.begin()) - from;
}

void write(Board& board, uint32_t address, uint32_t value)
{
    uint32_t st = STATUS_OK;
    board.bus().write(address, value, st);
    ASSERT_EQ(st, STATUS_OK) << std::hex << address;
}

// The stream packets on `sid`, expanded, once there are `n` of them.
std::vector<std::vector<uint32_t>> wait_windows(BoardOutput& output, uint8_t sid, std::size_t n)
{
    std::vector<std::vector<uint32_t>> out;
    const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        out.clear();
        for (const auto& p : output.packets())
            if (p.channel() == sid)
                out.push_back(expand(p.payload));
        if (out.size() < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

}  // namespace

TEST(CoincidenceModel, ExpectedCountsFollowThePeakAndTheFloor)
{
    // A floor of 1e9 pairs per second and second of delay: 1 per ns and second.
    CoincidenceModel m({.peak_delay = 10e-9, .peak_sigma = 0.2e-9, .peak_rate = 1000, .floor_density = 1e9}, LSB);
    struct Case {
        double lo, hi, seconds, want;
    } cases[] = {
        {0, 20000, 1, 1000 + 20},           // the whole peak on 20 ns of floor
        {0, 20000, 0.5, 500 + 10},          // half the time
        {0, 5000, 1, 5},                    // floor only
        {10000, 10000 + 1e9, 1, 500 + 1e6}, // the upper half of the peak
        {10000, 10000, 1, 0},               // empty range
        {5, 1, 1, 0},                       // reversed range
        {0, 20000, 0, 0},                   // no time
    };
    for (const auto& c : cases)
        EXPECT_NEAR(m.expected(c.lo, c.hi, c.seconds), c.want, 1e-6 * std::max(1.0, c.want))
            << c.lo << " " << c.hi << " " << c.seconds;
}

TEST(CoincidenceModel, CountsDrawTheExpectedShapeAndStopAtTheRightEdge)
{
    const CoincidenceModel::Shape shape{.peak_delay = 10.1e-9, .peak_sigma = 0.2e-9, .peak_rate = 1e5,
                                        .floor_density = 1e12};
    CoincidenceModel m(shape, LSB, 7);
    // 100 bins of 200 ps from -1 ns, cut at 15 ns (bin 80).
    const auto counts = m.counts(-1000, 200, 100, 1.0, 15000);
    ASSERT_EQ(counts.size(), 100u);
    const auto peak = std::max_element(counts.begin(), counts.end()) - counts.begin();
    EXPECT_EQ(peak, 55);  // [10 ns, 10.2 ns)
    const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    const double want = m.expected(-1000, 15000, 1.0);
    EXPECT_NEAR(static_cast<double>(total), want, 6 * std::sqrt(want));
    for (std::size_t i = 80; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], 0u) << i;
    EXPECT_GT(counts[79], 0u);
    // Seeded: the same draws again.
    CoincidenceModel again(shape, LSB, 7);
    EXPECT_EQ(again.counts(-1000, 200, 100, 1.0, 15000), counts);
}

// Internal windows: nothing while the synchronizer holds the histogrammer;
// once applied, the pacer sends the counted windows with the delays in the
// configured geometry, and the generator ends the run with its end marker.
TEST(HistogramPacer, SendsTheWindowsOfARunningHistogrammer)
{
    Board board;
    BoardOutput output{board};
    HistSyncModel sync(board, SYNC);
    HistModel hist(board, {.base = HIST, .sid_word = SID, .log2_word = 6, .sync = &sync, .sync_bit = 0});
    HistogramPacer pacer({.overflow_period = 1e-3,
                          .lsb = LSB,
                          .tick = std::chrono::microseconds(500),
                          .shape = {.peak_delay = 5e-9, .peak_sigma = 0.05e-9, .peak_rate = 1e6, .floor_density = 0}});
    pacer.add(hist);
    pacer.start();

    // Window from -1 ns (offset 1000), bins of 2^8 ps, 40 bins, cut at 9 ns.
    write(board, HIST + histreg::OFFSET_LO, 1000);
    write(board, HIST + histreg::FSR_LO, 10000);
    write(board, HIST + histreg::BIT_TRUNC, 8);
    write(board, HIST + histreg::USED_BINS, 39);
    write(board, HIST + histreg::WIN_LEN, 2);  // 2 ms
    write(board, HIST + histreg::WIN_COUNT, 3);
    write(board, HIST + histreg::ENABLE, 1);
    EXPECT_EQ(hist.state(), HistModel::Gen::armed);  // held: bit 0 cleared
    write(board, SYNC + syncreg::BITMASK0, 1);
    write(board, SYNC + syncreg::APPLY, HIST_COMMAND_KEY);

    // The first window (stale, empty), three counted ones, the end marker.
    const auto windows = wait_windows(output, SID, 5);
    ASSERT_EQ(windows.size(), 5u);
    EXPECT_EQ(windows[0].size(), 3u + 40u);
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(windows[i].size(), 3u + 40u) << i;
        EXPECT_EQ(windows[i][1], i);
        // 5 ns lies in bin (5000 + 1000) / 256 = 23.
        EXPECT_EQ(argmax(windows[i], 3), 23u) << i;
        EXPECT_GT(windows[i][3 + 23], 1000u) << i;  // about 2000 pairs in 2 ms
    }
    EXPECT_EQ(windows[4].size(), 1u);  // the end marker
    EXPECT_EQ(hist.state(), HistModel::Gen::finished);
    EXPECT_EQ(pacer.windows(), 3u);
}

// External windows: the pacer's trigger events open and close them; the
// histogrammer counts only the edge its trigger register names.
TEST(HistogramPacer, TriggerEventsCloseExternalWindows)
{
    Board board;
    BoardOutput output{board};
    HistModel hist(board, {.base = HIST, .sid_word = SID, .log2_word = 4});
    HistogramPacer pacer({.overflow_period = 1e-3,
                          .lsb = LSB,
                          .trigger_period = std::chrono::microseconds(2000),
                          .tick = std::chrono::microseconds(500)});
    pacer.add(hist);
    pacer.start();
    write(board, HIST + histreg::TRIGGER, 0xC0000003u);  // input 3, rising
    write(board, HIST + histreg::WIN_COUNT, 2);
    write(board, HIST + histreg::ENABLE, 1);
    const auto windows = wait_windows(output, SID, 4);
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[1][1], 1u);
    EXPECT_EQ(windows[2][1], 2u);
    EXPECT_EQ(windows[3].size(), 1u);
    EXPECT_EQ(pacer.windows(), 2u);
}

// The legacy histogrammer: while integrating, the delays land in the bins
// its offset and truncation select, and the Koyl clock drives its time
// trigger; a pause stops both.
TEST(HistogramPacer, FillsAndPushesTheLegacyHistogrammer)
{
    Board board;
    BoardOutput output{board};
    OldHistModel hist(board, OLDHIST, {.bin_addr_width = 5});
    HistogramPacer pacer({.lsb = LSB,
                          .koyl_frequency = 1e6,
                          .tick = std::chrono::microseconds(500),
                          .shape = {.peak_delay = 5e-9, .peak_sigma = 0.05e-9, .peak_rate = 1e6, .floor_density = 0}});
    pacer.add(hist);
    pacer.start();
    write(board, OLDHIST + OldHistModel::TIME_OFFSET, 1000);  // bins from -1 ns
    write(board, OLDHIST + OldHistModel::BIT_TRUNC, 8);       // of 256 ps
    write(board, OLDHIST + OldHistModel::TIME_TRIG_LO, 2000); // 2 ms of a 1 MHz clock
    write(board, OLDHIST + OldHistModel::TIME_TRIG_HI, 0);
    write(board, OLDHIST + OldHistModel::START, 5);

    std::vector<std::vector<uint32_t>> pushes;
    const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    while (pushes.size() < 2 && std::chrono::steady_clock::now() < end) {
        pushes.clear();
        for (const auto& p : output.packets())
            if (p.channel() == 0 && p.payload.size() == 4 + 32 && p.payload[1] == OLDHIST + OldHistModel::PUSH)
                pushes.emplace_back(p.payload.begin() + 3, p.payload.end() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(pushes.size(), 2u);
    // On a loaded machine the pacer's ticks can fall behind the trigger, so
    // one push may hold few or no delays: the peak is looked for in all of
    // them together.
    std::vector<uint32_t> counts(pushes[0].size(), 0);
    for (const auto& push : pushes) {
        EXPECT_EQ(push[0] & 0xFu, 5u);  // the session tag
        for (std::size_t i = 0; i < push.size(); ++i)
            counts[i] += push[i] >> 4;
    }
    ASSERT_GT(std::accumulate(counts.begin(), counts.end(), uint64_t(0)), 0u);
    EXPECT_EQ(argmax(counts), 23u);  // (5000 + 1000) / 256
    write(board, OLDHIST + OldHistModel::PAUSE, 0);
    EXPECT_FALSE(hist.started());
}

}  // namespace coincidence_model_test
