// The histogram window path without thread or link: decoding, the window
// table (IDs, lengths, flags, first window), the accumulator and the ring.

#include "histwindowpath.h"
#include "log_capture.h"
#include "spscringbuffer.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace hist_window_test {

using namespace std::chrono_literals;
using Status = QelHistogrammerModule::Status;

namespace {

// ---- decoding ----

struct DecodeCase {
    const char* name;
    std::vector<uint32_t> raw;
    std::vector<uint32_t> values;
};

std::vector<uint32_t> rep(uint32_t v, std::size_t n) { return std::vector<uint32_t>(n, v); }

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Words hand-built from the code table: top bits, then the fields from the
// least significant bits up.
const DecodeCase decodeCases[] = {
    {"SevenZeros", {0xC0000000}, rep(0, 7)},
    {"Code110LowField", {0xC0000001}, cat({{1}, rep(0, 6)})},
    {"Code110Fields", {0xC7654321}, {1, 2, 3, 4, 5, 6, 7}},
    {"Code110AllOnes", {0xDFFFFFFF}, rep(0xF, 7)},
    {"Code01AllOnes", {0x7FFFFFFF}, rep(0x3FF, 3)},
    {"Code01Fields", {0x40300801}, {1, 2, 3}},
    {"Code00Zero", {0x00000000}, {0, 0}},
    {"Code00AllOnes", {0x3FFFFFFF}, {0x7FFF, 0x7FFF}},
    {"Code00Fields", {0x00018005}, {5, 3}},
    {"Code100AllOnes", {0x9FFFFFFF}, rep(0x7F, 4)},
    {"Code100Fields", {0x8080C101}, {1, 2, 3, 4}},
    {"Code101AllOnes", {0xBFFFFFFF}, rep(0x1F, 5)},
    {"Code101Fields", {0xA0520C41}, {1, 2, 3, 4, 5}},
    {"Code111AllOnes", {0xFFFFFFFF}, {0x1FFFFFFF}},
    {"Code111Value", {0xE0000005}, {5}},
    {"Empty", {}, {}},
    {"MultiWordWindow",
     {0xE0000000, 0xE0000007, 0xE0000001, 0xC0000000, 0x00018005, 0xA0520C41, 0xE1234567},
     cat({{0, 7, 1}, rep(0, 7), {5, 3, 1, 2, 3, 4, 5, 0x01234567}})},
};

// The top bits of a raw word choose how the rest is split: 00 two 15-bit fields, 01 three of 10
// bits, 100 four of 7, 101 five of 5, 110 seven of 4, 111 one of 29. In 0x00018005 the low 15 bits
// are 5 and the next 15 are 3. Bits left over, such as bit 28 in 0xDFFFFFFF, are ignored.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

// The 16 does not cap the output: MultiWordWindow decodes to 3 + 7 + 2 + 5 + 1 = 18 values.
TEST_P(Decode, Values) { EXPECT_EQ(HistWindowPath::decode(GetParam().raw, 16), GetParam().values); }

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(decodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the window table ----

constexpr uint64_t MAX_BINS = 8;

// Builds a decoded window: three header words, with the ID second and the flags third, then the
// bins. Bit 0 of the flags means overflow.
std::vector<uint32_t> window(uint32_t id, std::vector<uint32_t> bins, uint32_t flags = 0) {
    std::vector<uint32_t> w = {0xAB, id, flags};
    w.insert(w.end(), bins.begin(), bins.end());
    return w;
}

/// Raw words of a decoded sequence: one code-111 word per value.
std::vector<uint32_t> raw111(const std::vector<uint32_t>& values) {
    std::vector<uint32_t> out;
    // Values must fit in 29 bits; the code sets the top three, so a larger value would reach the
    // decoder cut down.
    for (uint32_t v : values) out.push_back(0xE0000000u | v);
    return out;
}

struct Call {
    std::vector<uint64_t> bins;
    Status status;
};

class WindowPathTest : public ::testing::Test {
protected:
    WindowPathTest() : path(MAX_BINS) {
        // Four used bins of eight make a valid packet 3 + 4 = 7 words long, while the reported
        // bins still have eight entries. handle() runs the callback on the calling thread, so
        // calls needs no lock and can be checked right after it.
        path.usedBins = 4;
        path.setCallback([this](const std::vector<uint64_t>& bins, Status s) { calls.push_back({bins, s}); });
    }
    Status acc() {
        std::lock_guard lock(path.accumulator.mutex);
        return path.accumulator.status;
    }
    std::vector<uint64_t> accBins() {
        std::lock_guard lock(path.accumulator.mutex);
        return path.accumulator.bins;
    }

    qeltest::LogCapture log;
    HistWindowPath path;
    std::vector<Call> calls;
};

TEST_F(WindowPathTest, InitialState) {
    EXPECT_FALSE(path.accumulate.load());
    EXPECT_EQ(path.accumulator.bins, std::vector<uint64_t>(MAX_BINS, 0));
    EXPECT_FALSE(acc().running);
}

TEST_F(WindowPathTest, IdsAfterEnable) {
    // After an enable: IDs 5, 1, 2, 4.
    struct Row {
        uint32_t id;
        uint32_t reported;
        bool lost;
        bool called;
    };
    const Row rows[] = {{5, 0, false, false}, {1, 1, false, true}, {2, 2, false, true}, {4, 4, true, true}};
    // Marks the next window as the first after an enable. ID 5 is then taken as window 0 and not
    // passed to the callback; 1 and 2 follow without a gap, and 4 is flagged because 3 is missing.
    path.firstWindow = true;
    for (const Row& r : rows) {
        const std::size_t before = calls.size();
        ASSERT_EQ(path.handle(raw111(window(r.id, {1, 2, 3, 4}))), HistWindowPath::Kind::window);
        EXPECT_EQ(acc().winID, r.reported);
        EXPECT_EQ(acc().lost, r.lost) << "id " << r.id;
        EXPECT_TRUE(acc().running);
        ASSERT_EQ(calls.size(), before + (r.called ? 1 : 0)) << "id " << r.id;
        if (r.called) {
            EXPECT_EQ(calls.back().status.winID, r.reported);
            EXPECT_EQ(calls.back().status.lost, r.lost);
            EXPECT_TRUE(calls.back().status.running);
        }
    }
    EXPECT_EQ(log.count(libqelLog::TRACE, "Received first win. Integral: 0 - ID: 0x00000005"), 0u);
    // The first window held 1 + 2 + 3 + 4 = 10 events, so the warning takes the place of the quiet
    // trace line.
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "First window ID contains events (Integral = 10)"), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Lost 1 windows"), 1u);
    EXPECT_FALSE(path.firstWindow.load());
}

TEST_F(WindowPathTest, FirstWindowWithoutEventsIsQuiet) {
    path.firstWindow = true;
    path.handle(raw111(window(0x77, {0, 0, 0, 0})));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Received first win. Integral: 0 - ID: 0x00000077"), 1u);
    EXPECT_TRUE(log.records(libqelLog::WARN).empty());
    EXPECT_TRUE(calls.empty());
    // The first window counts as window 0, whatever its ID: the board's
    // windows of the acquisition follow from 1.
    path.handle(raw111(window(1, {1, 0, 0, 0})));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status.winID, 1u);
    EXPECT_FALSE(calls[0].status.lost);
}

TEST_F(WindowPathTest, WrongLengthKeepsLastWinID) {
    path.handle(raw111(window(1, {1, 1, 1, 1})));
    EXPECT_EQ(path.handle(raw111(window(2, {1, 1, 1}))), HistWindowPath::Kind::wrongLength);
    EXPECT_EQ(log.count(libqelLog::WARN, "Received stream with wrong length: 6 instead of 7"), 1u);
    EXPECT_EQ(path.handle({}), HistWindowPath::Kind::wrongLength);
    EXPECT_EQ(log.count(libqelLog::WARN, "Received stream with wrong length: 0 instead of 7"), 1u);
    // A refused packet does not advance the last ID. Window 2 therefore counts as missing when
    // window 3 arrives: 3 - 1 - 1 = 1 lost.
    EXPECT_EQ(path.lastWinID, 1u);
    EXPECT_EQ(calls.size(), 1u);
    path.handle(raw111(window(3, {1, 1, 1, 1})));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].status.lost);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Lost 1 windows"), 1u);
}

TEST_F(WindowPathTest, FlagsWithAccumulateOnAndOff) {
    struct Row {
        uint32_t flags;
        bool skip;  // leave out an ID before this window
        bool accOverflow, accLost;
        std::vector<uint64_t> accOn;
    };
    for (bool accumulate : {true, false}) {
        SCOPED_TRACE(accumulate ? "accumulate" : "replace");
        path.accumulate = accumulate;
        {
            std::lock_guard lock(path.accumulator.mutex);
            path.accumulator.reset();
        }
        // The last ID belongs to the path and not to the accumulator reset above; without this
        // line the second pass would see window 1 after window 4.
        path.lastWinID = 0;
        calls.clear();
        // overflow, then a lost window, then a clean window.
        path.handle(raw111(window(1, {1, 2, 3, 4}, 1)));
        path.handle(raw111(window(3, {1, 1, 1, 1})));
        path.handle(raw111(window(4, {5, 0, 0, 5}, 2)));
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_TRUE(calls[0].status.overflow);
        // When accumulating, overflow and lost stick until a reset, because the sum still contains
        // the affected window. When replacing, they describe the newest window alone, so window 3
        // shows no overflow and window 4 no loss.
        EXPECT_EQ(calls[1].status.overflow, accumulate);
        EXPECT_TRUE(calls[1].status.lost);
        EXPECT_EQ(calls[2].status.overflow, accumulate);
        EXPECT_EQ(calls[2].status.lost, accumulate);
        // Summed, bin 0 is 1 + 1 + 5 = 7 and bin 3 is 4 + 1 + 5 = 10; replaced, just window 4
        // remains. Bins 4 to 7 are unused and stay zero.
        const std::vector<uint64_t> expected =
            accumulate ? std::vector<uint64_t>{7, 3, 4, 10, 0, 0, 0, 0} : std::vector<uint64_t>{5, 0, 0, 5, 0, 0, 0, 0};
        EXPECT_EQ(calls[2].bins, expected);
        EXPECT_EQ(accBins(), expected);
    }
}

TEST_F(WindowPathTest, EndMarkerCallsOnceWithRunningFalse) {
    int ends = 0;
    path.setOnEnd([&] { ++ends; });
    path.handle(raw111(window(1, {1, 1, 1, 1})));
    // One raw word is the end marker, judged by its length and not by its content. It runs the
    // callback and the end handler, and a second marker calls back again although the run has
    // already ended.
    EXPECT_EQ(path.handle({0xE0000000u}), HistWindowPath::Kind::end);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].status.running);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(acc().running);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Received packet with size = 1, hw histogram stopped"), 1u);
    // Whatever the marker carries, and whatever code it uses.
    EXPECT_EQ(path.handle({0xFFFFFFFFu}), HistWindowPath::Kind::end);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(WindowPathTest, ThrowingCallbackIsLogged) {
    path.setCallback([](const std::vector<uint64_t>&, Status s) {
        if (s.winID == 1) throw std::runtime_error("boom");
    });
    path.handle(raw111(window(1, {1, 1, 1, 1})));
    path.handle(raw111(window(2, {1, 1, 1, 1})));
    EXPECT_EQ(log.count(libqelLog::ERROR, "Histogram callback threw an exception: boom"), 1u);
    EXPECT_EQ(acc().winID, 2u);
}

TEST_F(WindowPathTest, TotalsCountRawAndDecodedWords) {
    // The three words decode to 7 + 1 + 2 = 10 values. The totals count dropped packets too, so
    // they measure traffic and not accepted windows.
    path.handle({0xC0000000, 0xE0000001, 0x00000000});  // 10 values: wrong length
    path.handle(raw111(window(1, {0, 0, 0, 0})));
    EXPECT_EQ(path.rawWordsTotal.load(), 3u + 7u);
    EXPECT_EQ(path.decodedWordsTotal.load(), 10u + 7u);
}

// ---- accumulator ----

TEST(Accumulator, NewDataAndReset) {
    HistWindowPath path(4);
    auto& acc = path.accumulator;
    std::lock_guard lock(acc.mutex);
    // A window shorter than the bins updates only its own.
    acc.newData(window(9, {1, 2}), path.accumulator.status, true);
    EXPECT_EQ(acc.bins, (std::vector<uint64_t>{1, 2, 0, 0}));
    // A longer one stops at the bins' end.
    acc.newData(window(9, {1, 1, 1, 1, 1, 1}), path.accumulator.status, true);
    EXPECT_EQ(acc.bins, (std::vector<uint64_t>{2, 3, 1, 1}));
    // With false as the last argument the window replaces instead of adding, but just in the bins
    // it brings: bin 0 is overwritten and 3, 1, 1 stay.
    acc.newData(window(9, {0xFFFFFFFF}), path.accumulator.status, false);
    EXPECT_EQ(acc.bins, (std::vector<uint64_t>{0xFFFFFFFF, 3, 1, 1}));
    acc.newData({1, 2}, path.accumulator.status, true);  // under three words: no bins
    EXPECT_EQ(acc.bins[0], 0xFFFFFFFFu);
    acc.status.winID = 7;
    acc.status.running = true;
    acc.status.overflow = acc.status.lost = true;
    // Clears the bins and the overflow and lost flags but keeps the window ID and the running
    // flag, which describe the acquisition and not the sum.
    acc.reset();
    EXPECT_EQ(acc.bins, (std::vector<uint64_t>(4, 0)));
    EXPECT_EQ(acc.status.winID, 7u);
    EXPECT_TRUE(acc.status.running);
    EXPECT_FALSE(acc.status.overflow);
    EXPECT_FALSE(acc.status.lost);
}

// ---- ring ----

TEST(Ring, FifoRoundsUpAndRefusesWhenFull) {
    SpscRingBuffer<std::vector<uint32_t>> ring(3);
    // A request for 3 gives 4 slots, and the four pushes below must all fit: no slot is kept free
    // to tell full from empty.
    ASSERT_EQ(ring.capacity(), 4u);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(ring.try_push({i, i}));
    std::vector<uint32_t> extra = {99};
    EXPECT_FALSE(ring.try_push(std::move(extra)));
    EXPECT_EQ(extra, std::vector<uint32_t>{99});  // refused items stay with the caller
    EXPECT_EQ(ring.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        auto v = ring.wait_pop(1s);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, (std::vector<uint32_t>{i, i}));
    }
    EXPECT_FALSE(ring.wait_pop(1ms));
    // Wraps around.
    for (uint32_t round = 0; round < 3; ++round) {
        // Nine items in three rounds pass through four slots, so the positions run past the end
        // and start over while the order is kept.
        for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ring.try_push({round, i}));
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*ring.wait_pop(1s), (std::vector<uint32_t>{round, i}));
    }
}

TEST(Ring, ExactlyOnceAcrossThreads) {
    // A small ring keeps both sides at its edges: full for the producer,
    // empty (and blocking) for the consumer.
    SpscRingBuffer<std::vector<uint32_t>> ring(8);
    constexpr uint32_t N = 20000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < N;) {
            // The complement in the second word exposes an item whose two words come from
            // different pushes.
            std::vector<uint32_t> item = {i, ~i};
            // i moves on only after an accepted push; a refused item is built anew and tried
            // again, so none is skipped.
            if (ring.try_push(std::move(item)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint32_t next = 0;
    bool inOrder = true;
    while (next < N) {
        auto v = ring.wait_pop(qel_test::answerTimeout);
        // With an item lost, the wait for the last one times out, and next stays below N for the
        // check after the join.
        if (!v) break;
        inOrder = inOrder && v->size() == 2 && (*v)[0] == next && (*v)[1] == ~next;
        ++next;
    }
    producer.join();
    EXPECT_EQ(next, N);
    EXPECT_TRUE(inOrder);
    // Nothing may be left after N items; an extra one would mean a duplicate.
    EXPECT_FALSE(ring.wait_pop(1ms));
}

}  // namespace

}  // namespace hist_window_test
