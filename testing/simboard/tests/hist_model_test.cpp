// The histogrammer and synchronizer models seen from the wire: registers,
// the window generator and its pushes, decoded from the board's output with
// a decoder written here from the stream format's code table.

#include "board.h"
#include "board_output.h"
#include "hist_model.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace hist_model_test {

using namespace simboard;

namespace {

constexpr uint32_t SYNC = 0x38000;
constexpr uint32_t HIST = 0x40000;
// windows() keeps the packets on this channel; a model on another channel does not disturb its
// counts.
constexpr uint8_t SID = 5;

// Code table: top bits -> (fields, width).
std::vector<uint32_t> expand(const std::vector<uint32_t>& raw, std::set<int>* codes = nullptr)
{
    std::vector<uint32_t> out;
    for (uint32_t w : raw) {
        unsigned n, width;
        int code;
        // The two-bit prefixes 00 and 01 are tested first, the rest by three bits. Values 2 and 3
        // of the top three bits belong to prefix 01, so codes 2 and 3 do not occur.
        if ((w >> 30) == 0) {
            code = 0; n = 2; width = 15;
        } else if ((w >> 30) == 1) {
            code = 1; n = 3; width = 10;
        } else if ((w >> 29) == 4) {
            code = 4; n = 4; width = 7;
        } else if ((w >> 29) == 5) {
            code = 5; n = 5; width = 5;
        } else if ((w >> 29) == 6) {
            code = 6; n = 7; width = 4;
        } else {
            code = 7; n = 1; width = 29;
        }
        if (codes) codes->insert(code);
        // The first value sits in the lowest bits. For example 0x00018001 has prefix 00 and gives
        // two 15-bit fields, 1 and then 3. Bits between the last field and the prefix are ignored.
        for (unsigned i = 0; i < n; ++i) out.push_back((w >> (i * width)) & ((1u << width) - 1));
    }
    return out;
}

class HistModelTest : public ::testing::Test {
protected:
    std::vector<Packet> wait_packets(std::size_t n) { return output.wait_packets(n); }
    /// Stream packets on SID, expanded.
    std::vector<std::vector<uint32_t>> windows()
    {
        // Output is delivered asynchronously, so the board must be idle before its packets are
        // counted. The result covers the whole test so far, end markers included, which is why the
        // expected sizes grow.
        EXPECT_TRUE(board.wait_idle());
        std::vector<std::vector<uint32_t>> out;
        for (const auto& p : output.packets())
            if (p.channel() == SID) out.push_back(expand(p.payload));
        return out;
    }
    std::size_t running_pushes()
    {
        EXPECT_TRUE(board.wait_idle());
        std::size_t n = 0;
        // The length is tested before the second word is read; that word holds the register
        // address of the push.
        for (const auto& p : output.packets())
            if (p.channel() == 0 && p.payload.size() >= 2 && p.payload[1] == HIST + histreg::RUNNING) ++n;
        return n;
    }
    // Goes straight to the bus, without a request frame, and drops the status.
    void write(uint32_t address, uint32_t value)
    {
        uint32_t st = STATUS_OK;
        board.bus().write(address, value, st);
    }
    uint32_t read(uint32_t address, uint32_t* status = nullptr)
    {
        uint32_t st = STATUS_OK;
        const uint32_t v = board.bus().read(address, st);
        if (status) *status = st;
        return v;
    }

    Board board;
    // Declared after board because it is built on it, and therefore destroyed before it.
    BoardOutput output{board};
};

TEST(HistCompressor, EmitsEveryCodeAndRoundTrips)
{
    // Each group has as many values as one word of its width holds, and its values need that
    // width, so the compressor has cause to use each code once.
    std::vector<uint32_t> values = {0, 0, 0, 0, 0, 0, 0,         // 7 zeros
                                    1, 2, 3, 4, 5, 6, 7,         // 7 x 4 bits
                                    20, 21, 22, 23, 24,          // 5 x 5 bits
                                    100, 101, 102, 103,          // 4 x 7 bits
                                    1000, 1001, 1002,            // 3 x 10 bits
                                    30000, 30001,                // 2 x 15 bits
                                    0x1FFFFFFF};                 // 1 x 29 bits
    std::set<int> codes;
    const auto raw = HistModel::compress(values);
    EXPECT_EQ(expand(raw, &codes), values);
    EXPECT_EQ(codes, (std::set<int>{0, 1, 4, 5, 6, 7}));
    // Prefix 110 with seven 4-bit fields, all zero.
    EXPECT_EQ(raw.front(), 0xC0000000u);
    // 0x20000000 is 2^29, one more than the widest field of 29 bits can hold.
    EXPECT_THROW(HistModel::compress({0x20000000}), std::invalid_argument);
}

TEST_F(HistModelTest, RegistersAndReset)
{
    HistModel m(board, {.base = HIST, .sid_word = 0x1200 | SID, .log2_word = 4});
    EXPECT_EQ(read(HIST + histreg::SID), 0x1200u | SID);
    // log2_word 4 means 16 bins, and the register holds that number less one.
    EXPECT_EQ(read(HIST + histreg::USED_BINS), 15u);
    write(HIST + histreg::OFFSET_LO, 0x11111111);
    write(HIST + histreg::OFFSET_HI, 0x22);
    write(HIST + histreg::MULTIHIT, 1);
    EXPECT_EQ(read(HIST + histreg::OFFSET_HI), 0x22u);
    EXPECT_EQ(read(HIST + histreg::MULTIHIT), 1u);
    // A value other than the key must leave the reset count alone.
    write(HIST + histreg::RESET, 0x1234);
    EXPECT_EQ(m.resets(), 0u);
    write(HIST + histreg::RESET, HIST_COMMAND_KEY);
    EXPECT_EQ(m.resets(), 1u);
    EXPECT_EQ(read(HIST + histreg::OFFSET_LO), 0x11111111u);  // settings stay
}

TEST_F(HistModelTest, UsedBinsVariants)
{
    HistModel ones(board, {.base = HIST, .used_bins = HistModelConfig::UsedBins::all_ones});
    EXPECT_EQ(read(HIST + histreg::USED_BINS), 0xFFFFFFFFu);
    HistModel absent(board, {.base = HIST + 0x1000, .used_bins = HistModelConfig::UsedBins::absent});
    uint32_t st = 0;
    read(HIST + 0x1000 + histreg::USED_BINS, &st);
    EXPECT_EQ(st, STATUS_DECODE_ERROR);
    // The register is missing from the bus, yet the model still knows its size, here 2^14 bins.
    EXPECT_EQ(absent.used_bins(), 16384u);
}

TEST_F(HistModelTest, GeneratorRunCountedWindowsThenEndMarker)
{
    HistModel m(board, {.base = HIST, .sid_word = SID, .log2_word = 3, .minor = 1, .hid = 9});
    // Three values for 2^3 = 8 bins; the other five are sent as zeros. With the ID word, the
    // window ID and the flags in front, a window has 11 words.
    m.set_bins({1, 2, 3});
    EXPECT_EQ(m.step(), 0u);  // not enabled
    // The count is set before ENABLE, since the write to ENABLE starts the run.
    write(HIST + histreg::WIN_COUNT, 2);
    write(HIST + histreg::ENABLE, 1);
    EXPECT_EQ(m.state(), HistModel::Gen::running);
    // Five windows are asked for, but the run ends at the count of 2. The window sent at the start
    // is not part of that count.
    EXPECT_EQ(m.step(5), 2u);
    EXPECT_EQ(m.state(), HistModel::Gen::finished);
    const auto w = windows();
    // The start window, two counted windows and the end marker.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], (std::vector<uint32_t>{9, 0x5A1E, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // stale ID, zero bins
    EXPECT_EQ(w[1], (std::vector<uint32_t>{9, 1, 0, 1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w[2], (std::vector<uint32_t>{9, 2, 2, 1, 2, 3, 0, 0, 0, 0, 0}));  // last-window flag
    // The end marker expands to a single value, which tells it from a window.
    EXPECT_EQ(w[3].size(), 1u);
    EXPECT_EQ(running_pushes(), 1u);
    // The host's 0 after the board stopped by itself sends nothing more.
    write(HIST + histreg::ENABLE, 0);
    EXPECT_EQ(windows().size(), 4u);
    // A new run starts again at 1, with the last ID as the stale one.
    write(HIST + histreg::WIN_COUNT, 0);
    write(HIST + histreg::ENABLE, 1);
    m.set_overflow(true);
    // Skips IDs 1 and 2, so the next window carries 3.
    m.skip_ids(2);
    m.step();
    write(HIST + histreg::ENABLE, 0);
    write(HIST + histreg::ENABLE, 0);  // only the transition ends the run
    const auto v = windows();
    // Four packets from the first run, then a start window, one window and one end marker.
    ASSERT_EQ(v.size(), 7u);
    // The start window carries 2, the last ID of the run before.
    EXPECT_EQ(v[4][1], 2u);
    EXPECT_EQ(v[5][1], 3u);
    EXPECT_EQ(v[5][2], 1u);
    EXPECT_EQ(v[6].size(), 1u);
    EXPECT_EQ(m.end_markers_sent(), 2u);
}

TEST_F(HistModelTest, SaturationSetsOverflow)
{
    HistModel m(board, {.base = HIST, .sid_word = SID, .log2_word = 1});
    // 2^29 does not fit 29 bits, so the bin is sent as 0x1FFFFFFF and bit 0 of the flags is set;
    // the bin of 5 is unchanged.
    m.push_window(3, {uint64_t(1) << 29, 5});
    const auto w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (std::vector<uint32_t>{0, 3, 1, 0x1FFFFFFF, 5}));
}

TEST_F(HistModelTest, NoStartOfAcquisitionPushBefore11_1)
{
    HistModel old(board, {.base = HIST, .sid_word = SID, .log2_word = 1, .minor = 0});
    write(HIST + histreg::ENABLE, 1);
    // The start window is still sent; what is missing with minor 0 is the push of the RUNNING
    // register.
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(running_pushes(), 0u);
    HistModel quiet(board, {.base = HIST + 0x1000, .sid_word = SID + 1, .log2_word = 1});
    quiet.set_soa_suppressed(true);
    write(HIST + 0x1000 + histreg::ENABLE, 1);
    EXPECT_EQ(quiet.soa_sent(), 0u);
}

TEST_F(HistModelTest, SynchronizerHoldsUntilApply)
{
    HistSyncModel sync(board, SYNC);
    // Bit 33 is bit 1 of the second mask word, hence the writes of 0x2 at BITMASK0 + 4 below.
    HistModel m(board, {.base = HIST, .sid_word = SID, .log2_word = 1, .sync = &sync, .sync_bit = 33});
    // Words start cleared: the histogram is held.
    write(HIST + histreg::ENABLE, 1);
    EXPECT_EQ(m.state(), HistModel::Gen::armed);
    write(SYNC + syncreg::BITMASK0 + 4, 0x2);
    EXPECT_EQ(m.state(), HistModel::Gen::armed);  // staged only
    write(SYNC + syncreg::APPLY, 0x77);
    EXPECT_EQ(m.state(), HistModel::Gen::armed);  // not the key
    write(SYNC + syncreg::APPLY, HIST_COMMAND_KEY);
    EXPECT_EQ(m.state(), HistModel::Gen::running);
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(m.step(), 1u);
    // Cleared and applied: held, no windows; the end marker still comes.
    write(SYNC + syncreg::BITMASK0 + 4, 0);
    write(SYNC + syncreg::APPLY, HIST_COMMAND_KEY);
    // Enabled but held: a step sends nothing, and the run is not over until ENABLE is cleared.
    EXPECT_EQ(m.step(), 0u);
    write(HIST + histreg::ENABLE, 0);
    // The start window, the one window stepped while released, and the end marker.
    EXPECT_EQ(windows().size(), 3u);
    // The write of 0x77 was no apply and is not counted.
    EXPECT_EQ(sync.apply_count(), 2u);
    uint32_t st = 0;
    read(SYNC + syncreg::OUTSIDE, &st);
    EXPECT_EQ(st, STATUS_DECODE_ERROR);
}

}  // namespace

}  // namespace hist_model_test
