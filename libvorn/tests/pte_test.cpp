// The packet layer over the in-process transport double. Frames the host
// receives are made, and frames it sends are checked, by the simulated
// board's own codec, so both sides of the wire format are exercised.
#include "pte.h"

#include "board_codec.h"
#include "transport_double.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pte_test {

namespace {

using namespace std::chrono_literals;
using words = std::vector<uint32_t>;
using bytes = std::vector<uint8_t>;
using segments_t = std::vector<words>;

// Error codes are equal only if value and category both match, so comparing with these constants
// also checks that the layer passes codes on without translating them.
const std::error_code eio = std::make_error_code(std::errc::io_error);
const std::error_code too_short = make_error_code(pte_packet_error::packet_too_short);
const std::error_code malformed = make_error_code(pte_packet_error::malformed_encoding);
const std::error_code bad_crc = make_error_code(pte_packet_error::bad_crc);
const std::error_code eof = asio::error::make_error_code(asio::error::eof);

// Takes the full 32-bit channel word, not just a channel byte, so a test can set the upper bits as
// well.
bytes wire(uint32_t channel_word, const words& payload) {
    return simboard::encode_packet(channel_word, std::span<const uint32_t>(payload));
}

bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies each list into its own shared segment. An empty list becomes an empty segment, not a null
// pointer; the null case has to be built by hand.
pte::segment_list shared(std::initializer_list<words> segs) {
    pte::segment_list out;
    for (const auto& s : segs) out.push_back(std::make_shared<const words>(s));
    return out;
}

// The defaulted comparison is what lets EXPECT_EQ compare whole vectors, so channel, segment cuts
// and contents must match together.
struct received {
    uint8_t channel;
    segments_t segments;
    bool operator==(const received&) const = default;
};
struct reported {
    std::error_code ec;
    segments_t segments;
    bool operator==(const reported&) const = default;
};

// The test framework finds this by argument-dependent lookup, so it has to stay in the same
// namespace as received. The cast to int prints the channel as a number instead of a character.
void PrintTo(const received& r, std::ostream* os) {
    *os << "ch " << int(r.channel) << " " << ::testing::PrintToString(r.segments);
}
void PrintTo(const reported& r, std::ostream* os) {
    *os << r.ec.category().name() << ":" << r.ec.value() << " " << ::testing::PrintToString(r.segments);
}

// What the default handler and the error sink saw. Outlives the pte.
struct recorder {
    // Mutable so that the const counters can lock it.
    mutable std::mutex m;
    std::vector<received> packets;
    std::vector<reported> errors;

    // The returned function holds a pointer to this recorder, so the recorder has to stay in place
    // for as long as the handler may run.
    packetHandler handler() {
        return [this](uint8_t ch, segments_t s) {
            std::lock_guard lock(m);
            packets.push_back({ch, std::move(s)});
        };
    }
    errorCallback sink() {
        return [this](const std::error_code& ec, segments_t s) {
            std::lock_guard lock(m);
            errors.push_back({ec, std::move(s)});
        };
    }
    std::size_t packet_count() const {
        std::lock_guard lock(m);
        return packets.size();
    }
    std::size_t error_count() const {
        std::lock_guard lock(m);
        return errors.size();
    }
    // Hands over the packets and leaves the list empty. Later wait_packets calls therefore count
    // from the last take and not from the start of the test.
    std::vector<received> take_packets() {
        std::lock_guard lock(m);
        return std::exchange(packets, {});
    }
    std::vector<reported> take_errors() {
        std::lock_guard lock(m);
        return std::exchange(errors, {});
    }
};

class PteTest : public ::testing::Test {
protected:
    // Builds the layer without opening it, so that a test can set limits, handlers or a failing
    // open before the first read starts.
    void make(const pte::handler_table& handlers = {}, const pte::segmentation_table& seg = {},
              bool with_default = true) {
        auto t = std::make_unique<simboard::TransportDouble>();
        // The raw pointer must be taken before the transport is moved away. From then on the pte
        // owns the double, and dbl is valid only while p lives.
        dbl = t.get();
        p = std::make_unique<pte>(std::move(t), with_default ? rec.handler() : packetHandler{}, rec.sink(),
                                  handlers, seg);
    }
    void make_open(const pte::handler_table& handlers = {}, const pte::segmentation_table& seg = {}) {
        make(handlers, seg);
        // A fatal assertion inside a helper leaves the helper but not the calling test, which then
        // goes on with a link that is not open.
        ASSERT_FALSE(p->open("double", {}));
    }
    void TearDown() override {
        // These limits hold for every test here: one read and one write in flight at most. They
        // are checked before p.reset() because that destroys the double; a test that destroys p
        // itself sets dbl to null to skip them.
        if (dbl) {
            EXPECT_LE(dbl->max_outstanding_reads(), 1u);
            EXPECT_LE(dbl->max_outstanding_writes(), 1u);
        }
        p.reset();
    }
    bool wait(const std::function<bool()>& pred) { return dbl->wait_until(pred); }
    bool wait_packets(std::size_t n) {
        // Uses "at least", so surplus packets do not make the wait hang. The exact comparison that
        // follows in the tests catches them.
        return wait([&] { return rec.packet_count() >= n; });
    }
    bool wait_errors(std::size_t n) {
        return wait([&] { return rec.error_count() >= n; });
    }
    // Everything injected so far has been taken and handled.
    bool drained() { return dbl->wait_rx_drained(); }

    // Declared before p, so it is destroyed after the layer whose callbacks write into it.
    recorder rec;
    simboard::TransportDouble* dbl = nullptr;
    std::unique_ptr<pte> p;
};

// ---------------------------------------------------------------- receive

TEST_F(PteTest, WorkedExampleArrives) {
    make_open();
    // SendWritesTheWorkedExample expects exactly these bytes for the same channel and payload, so
    // the two tests pin both directions to one frame.
    const bytes example = {0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05, 0x03, 0x03, 0x03,
                           0x02, 0x56, 0x34, 0x12, 0xA4, 0x51, 0xE7, 0xEB, 0x00, 0x00, 0x00, 0x00};
    dbl->inject(example);
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{1, {{0x00000005, 0x12345600}}}}));
    EXPECT_EQ(rec.error_count(), 0u);
}

TEST_F(PteTest, SplitsAtEveryPositionDeliverEachFrameOnce) {
    // Channel 0 gets a first segment of three words and a last one with the rest: {1, 2, 3, 4}
    // arrives as {1, 2, 3} and {4}.
    make_open({}, {{0, {3}}});
    // Zeros first, a read answer on the segmented channel, two frames back to
    // back with extra zeros, a frame with bits set above the channel byte.
    const bytes stream = join({{0, 0, 0}, wire(0, {1, 2, 3, 4}), wire(7, {0, 0xFFFFFFFF, 0x100}), {0, 0},
                               wire(0x12345609, {0xDEADBEEF}), wire(7, {})});
    // The channel word 0x12345609 is delivered as channel 9, its low byte. A packet without
    // payload still brings one segment, which is empty.
    const std::vector<received> expected = {
        {0, {{1, 2, 3}, {4}}}, {7, {{0, 0xFFFFFFFF, 0x100}}}, {9, {{0xDEADBEEF}}}, {7, {{}}}};

    // The stream is delivered whole, cut in two at every inner position, and byte by byte: size +
    // 1 deliveries for a stream of size bytes.
    std::vector<std::vector<bytes>> deliveries;
    deliveries.push_back({stream});
    for (std::size_t split = 1; split < stream.size(); ++split)
        deliveries.push_back({bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)),
                              bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end())});
    std::vector<bytes> single;
    for (uint8_t b : stream) single.push_back({b});
    deliveries.push_back(single);

    // All deliveries go through the same link, so a byte wrongly kept or dropped at the end of one
    // shows up in the next.
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        SCOPED_TRACE("delivery " + std::to_string(i));
        for (const auto& chunk : deliveries[i]) dbl->inject(chunk);
        // Waiting for the expected number alone would miss a duplicate that follows; draining
        // first makes the exact comparisons below meaningful.
        ASSERT_TRUE(wait_packets(expected.size()));
        ASSERT_TRUE(drained());
        EXPECT_EQ(rec.take_packets(), expected);
        EXPECT_EQ(rec.take_errors(), std::vector<reported>{});
    }
}

TEST_F(PteTest, FailureRowsReachTheSinkAndReadingGoesOn) {
    make_open({}, {{0, {3}}});
    // Follows every bad frame below. Its arrival shows that the failure cost no more than the one
    // frame.
    const bytes good = wire(7, {0xCAFE});
    // The changed byte stays non-zero and is data, not a block code, so the frame still decodes.
    // The first word turns from 0x11111111 into 0x11111133 and the CRC check alone can notice.
    bytes crc_broken = wire(7, {0x11111111, 0x22222222});
    crc_broken[8] = 0x33;  // a data byte of the first payload word (lane 0, slot 2)
    bytes removed = wire(7, {0x11111111, 0x22222222});
    // Bytes are interleaved over four lanes, so losing one shifts each later byte into the
    // neighbouring lane and upsets the block structure, not just one word.
    removed.erase(removed.begin() + 5);
    bytes crc_broken_segmented = wire(0, {1, 2, 3, 4});
    crc_broken_segmented[16] = 0x44;  // lane 0 of the third payload word (the channel's zero is a code)

    struct row {
        std::string name;
        bytes frame;
        reported expected;
        // What the report tells of the frame's payload words.
        std::optional<uint64_t> words = std::nullopt;
    };
    // On the segmented channel, a frame too short to fill the first segment is still reported in
    // the channel's shape: three zero words and an empty rest. The words that did arrive do not
    // appear, as the row with the single word 5 shows. Only the two CRC rows have a word count,
    // the sum over their segments: 3 + 1 = 4 for the segmented one.
    const std::vector<row> rows = {
        {"8 bytes", {0x01, 0x01, 0x01, 0x01, 0x02, 0x02, 0x02, 0x02, 0, 0, 0, 0}, {too_short, {}}},
        {"lone non-zero byte", {0x05, 0x00}, {too_short, {}}},
        {"first block runs past the frame", {0x04, 0x02, 0x02, 0x02, 0x05, 0x05, 0x05, 0x05, 0x05, 0, 0},
         {malformed, {}}},
        {"9 bytes", {0x02, 0x01, 0x01, 0x01, 0x07, 0x02, 0x02, 0x02, 0x05, 0}, {malformed, {{}}}},
        {"10 bytes", {0x02, 0x01, 0x01, 0x01, 0x07, 0x02, 0x02, 0x02, 0x05, 0x05, 0}, {malformed, {{}}}},
        {"11 bytes", {0x02, 0x01, 0x01, 0x01, 0x07, 0x02, 0x02, 0x02, 0x05, 0x05, 0x05, 0}, {malformed, {{}}}},
        {"9 bytes on the segmented channel", {0x01, 0x01, 0x01, 0x01, 0x02, 0x02, 0x02, 0x02, 0x05, 0},
         {malformed, {{0, 0, 0}, {}}}},
        {"changed data byte", crc_broken, {bad_crc, {{0x11111133, 0x22222222}}}, 2},
        {"changed data byte on the segmented channel", crc_broken_segmented,
         {bad_crc, {{1, 2, 0x44}, {4}}}, 4},
        {"removed byte", removed, {malformed, {}}},  // lane 0's first block now overruns
        {"segmented channel, no payload", wire(0, {}), {malformed, {{0, 0, 0}, {}}}},
        {"segmented channel, one word", wire(0, {5}), {malformed, {{0, 0, 0}, {}}}},
        {"lane ends inside a block", {0x03, 0x02, 0x02, 0x02, 0x07, 0x05, 0x05, 0x05, 0x09, 0x05, 0x05, 0x05, 0},
         {malformed, {{}}}},  // the one word decoded stands where the CRC would
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        dbl->inject(r.frame);
        dbl->inject(good);
        // The good packet comes after the bad frame, so once it has arrived and the input is
        // drained, the report is complete and must be exactly one.
        ASSERT_TRUE(wait_packets(1));
        ASSERT_TRUE(drained());
        const auto errors = rec.take_errors();
        EXPECT_EQ(errors, std::vector<reported>{r.expected});
        // The check above is not fatal, so the size is tested again before errors[0] is used.
        if (errors.size() == 1) {
            EXPECT_EQ(rejectedPayloadWords(errors[0].ec, errors[0].segments), r.words);
        }
        EXPECT_EQ(rec.take_packets(), (std::vector<received>{{7, {{0xCAFE}}}}));
    }
}

// A stream whose packets are joined per read: a frame that fails its CRC
// ends the run before it, is reported with every payload word it carried
// (the length a consumer may count as lost), and the run after it goes on.
TEST_F(PteTest, JoinedStreamReportsABadCrcFrameWithItsLength) {
    make_open();
    std::mutex m;
    std::vector<words> payloads;
    // The sink is filled in completely before it is registered, so the layer gets it with join and
    // callback already set.
    auto sink = std::make_shared<stream_sink>();
    sink->join = true;
    sink->callback = [&](uint8_t, words w) {
        std::lock_guard lock(m);
        payloads.push_back(std::move(w));
    };
    p->set_stream_sink(9, sink);
    bytes broken = wire(9, {0x10, 0x11, 0x12, 0x13, 0x14});
    // Flipping the lowest bit turns 0x11 into 0x10. The byte stays non-zero, so the framing
    // survives and the frame fails on its CRC with all five words decoded.
    broken[12] ^= 0x01;  // lane 0 of the second payload word
    // The two frames before the broken one join to {1, 2, 3} and the two after it to {4, 5, 6}.
    // Joining across the gap would hide from the consumer where words were lost.
    dbl->inject(join({wire(9, {1, 2}), wire(9, {3}), broken, wire(9, {4}), wire(9, {5, 6})}));
    // Unlike the inbox of the serial tests, this wait knows nothing of the local mutex, so the
    // predicate has to lock it itself.
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(m);
        return payloads.size() == 2;
    }));
    ASSERT_TRUE(drained());
    {
        std::lock_guard lock(m);
        EXPECT_EQ(payloads, (std::vector<words>{{1, 2, 3}, {4, 5, 6}}));
    }
    const auto errors = rec.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ec, bad_crc);
    EXPECT_EQ(rejectedPayloadWords(errors[0].ec, errors[0].segments), std::optional<uint64_t>(5));
    // Garbage tells no length.
    dbl->inject(join({bytes{0x07, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0, 0, 0, 0}, wire(9, {7})}));
    // The frame with 7 is the third call of the callback. It shows that garbage ahead of a frame
    // does not take that frame with it.
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(m);
        return payloads.size() == 3;
    }));
    ASSERT_TRUE(drained());
    const auto garbage = rec.take_errors();
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(rejectedPayloadWords(garbage[0].ec, garbage[0].segments), std::nullopt);
}

// Two payload words and the CRC exactly fill the three-word first segment. Nothing is left where
// the CRC is expected, so the frame counts as malformed and not as a CRC failure.
TEST_F(PteTest, SegmentedChannelTwoWordsHasNoCrcWord) {
    make_open({}, {{0, {3}}});
    dbl->inject(wire(0, {0xA, 0xB}));
    ASSERT_TRUE(wait_errors(1));
    const auto errors = rec.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ec, malformed);
    ASSERT_EQ(errors[0].segments.size(), 2u);
    EXPECT_EQ(errors[0].segments[1], words{});
    ASSERT_EQ(errors[0].segments[0].size(), 3u);  // the two words and the CRC, as decoded
    EXPECT_EQ(errors[0].segments[0][0], 0xAu);
    EXPECT_EQ(errors[0].segments[0][1], 0xBu);
}

TEST_F(PteTest, NextReadIsStartedBeforeTheCrcCheckAndTheHandler) {
    // The handler has to be registered before the open, so that the first read is already seen by
    // it; hence make() and not make_open().
    make();
    std::vector<std::size_t> reads_at_callback;
    std::mutex m;
    p->set_channel_handler(4, [&](uint8_t, segments_t) {
        std::lock_guard lock(m);
        reads_at_callback.push_back(dbl->reads_started());
    });
    ASSERT_FALSE(p->open("double", {}));
    bytes broken = wire(4, {0x01010101});
    broken[8] ^= 0x10;  // bad CRC
    dbl->inject(join({wire(4, {1}), broken, wire(4, {2})}));
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(m);
        return reads_at_callback.size() == 2;
    }));
    ASSERT_TRUE(wait_errors(1));
    // Completion k (from 1) runs while read k+1 is already started.
    EXPECT_EQ(reads_at_callback, (std::vector<std::size_t>{2, 4}));
}

TEST_F(PteTest, UnregisteredChannelWithoutDefaultIsDroppedSilently) {
    make({}, {}, false);
    ASSERT_FALSE(p->open("double", {}));
    std::atomic<int> calls{0};
    p->set_channel_handler(2, [&](uint8_t, segments_t) { ++calls; });
    // The packet on channel 3 goes first. When the one on channel 2 has been handled, the
    // unclaimed packet has already been passed over.
    dbl->inject(join({wire(3, {1}), wire(2, {1})}));
    ASSERT_TRUE(wait([&] { return calls.load() == 1; }));
    ASSERT_TRUE(drained());
    EXPECT_EQ(rec.error_count(), 0u);
}

// ------------------------------------------------------ receive-buffer bound

TEST_F(PteTest, GarbagePastTheBoundIsDroppedWithOneReportAndMemoryStaysBounded) {
    make();
    constexpr std::size_t limit = 4096;
    constexpr std::size_t chunk = 1000;
    p->set_receive_limit(limit);
    ASSERT_FALSE(p->open("double", {}));
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        bytes noise(chunk);
        // Values run from 1 to 255 and never hit zero, so the 50,000 bytes contain no frame end
        // and look like one endless frame.
        for (auto& b : noise) b = static_cast<uint8_t>(rng() % 255 + 1);
        dbl->inject(noise);
    }
    // The zeros end the garbage; the frame after them must arrive as if nothing had happened.
    dbl->inject(join({bytes(4, 0), wire(6, {0x600D})}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{6, {{0x600D}}}}));
    EXPECT_EQ(rec.take_errors(), (std::vector<reported>{{malformed, {}}}));
    // The buffer may pass the limit by about one chunk, since a chunk is taken in before the bound
    // can act. That allows for a little over 5,000 bytes against the 50,000 injected.
    EXPECT_LT(p->receive_high_water(), limit + chunk + 16);
}

TEST_F(PteTest, FillerZerosPastTheBoundAreDroppedSilently) {
    make();
    p->set_receive_limit(4096);
    ASSERT_FALSE(p->open("double", {}));
    for (int i = 0; i < 40; ++i) dbl->inject(bytes(1000, 0));
    // The 5000 zeros between the two frames exceed the limit on their own, so dropping filler is
    // also tested right before a valid frame. Neither frame may be lost and nothing may be
    // reported.
    dbl->inject(join({bytes(3, 0), wire(6, {1, 2}), bytes(5000, 0), wire(6, {3})}));
    ASSERT_TRUE(wait_packets(2));
    ASSERT_TRUE(drained());
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{6, {{1, 2}}}, {6, {{3}}}}));
    EXPECT_EQ(rec.error_count(), 0u);
    // The margin is wider than in the garbage test because the largest injection here is a little
    // over 5000 bytes.
    EXPECT_LT(p->receive_high_water(), 4096u + 6000);
}

TEST_F(PteTest, FrameOpenAtTheBoundEndingRightAfterTheCutLosesNoNextFrame) {
    make();
    p->set_receive_limit(4096);
    ASSERT_FALSE(p->open("double", {}));
    // Exactly the bound of frame bytes; its end (a zero) comes in the next
    // read, which then holds a valid frame.
    dbl->inject(bytes(4096, 0x41));
    // Waiting for the report makes sure that the cut has happened before the closing zeros arrive.
    ASSERT_TRUE(wait_errors(1));
    // The leading zeros end the frame that was cut. Skipping onwards to a later frame end instead
    // would swallow the valid frame behind them.
    dbl->inject(join({bytes(4, 0), wire(6, {7})}));
    // And a frame cut open whose rest (no zero yet) follows, then a frame.
    dbl->inject(bytes(4096, 0x42));
    // The 300 bytes still belong to the frame that was cut, so they are dropped without a report
    // of their own. That is why two oversized frames give two reports in the end.
    dbl->inject(join({bytes(300, 0x43), bytes(4, 0), wire(6, {8})}));
    ASSERT_TRUE(wait_packets(2));
    ASSERT_TRUE(drained());
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{6, {{7}}}, {6, {{8}}}}));
    EXPECT_EQ(rec.take_errors(), (std::vector<reported>{{malformed, {}}, {malformed, {}}}));
}

// ------------------------------------------------------------ read errors

TEST_F(PteTest, SingleErrorKeepsReading) {
    make_open();
    // A failed read carries no frame, so it is reported with no segments, and the next read is
    // started as usual.
    dbl->inject_read_error(eio);
    dbl->inject(wire(1, {42}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_errors(), (std::vector<reported>{{eio, {}}}));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{1, {{42}}}}));
}

TEST_F(PteTest, PersistentErrorGivesOneDisconnectReportAndNoMoreReads) {
    make_open();
    dbl->set_persistent_read_error(eio);
    // One report for each failed read up to the limit, plus the disconnect code that ends the
    // link.
    ASSERT_TRUE(wait_errors(pte::max_consecutive_read_errors + 1));
    ASSERT_TRUE(wait([&] { return !dbl->read_pending(); }));
    const std::size_t reads = dbl->reads_started();
    EXPECT_EQ(reads, pte::max_consecutive_read_errors);
    // With the error lifted and a valid frame waiting, a read started by mistake would now succeed
    // and show itself as a packet.
    dbl->set_persistent_read_error({});
    dbl->inject(wire(1, {1}));
    std::this_thread::sleep_for(50ms);  // give a wrong extra read a chance to show
    EXPECT_EQ(dbl->reads_started(), reads);
    EXPECT_EQ(rec.packet_count(), 0u);
    const auto errors = rec.take_errors();
    ASSERT_EQ(errors.size(), pte::max_consecutive_read_errors + 1);
    // The bound i + 1 < size leaves out the last entry, the disconnect code, which is checked
    // separately.
    for (std::size_t i = 0; i + 1 < errors.size(); ++i) EXPECT_EQ(errors[i].ec, eio);
    EXPECT_EQ(errors.back().ec, p->disconnect_code());
}

TEST_F(PteTest, ErrorsSeparatedByAGoodReadDoNotEndTheLink) {
    make_open();
    for (int round = 0; round < 3; ++round) {
        // Each round stops one error short of the limit and then reads well. The link survives
        // three rounds only because a good read resets the count; the errors do not add up over
        // its lifetime.
        for (unsigned i = 0; i + 1 < pte::max_consecutive_read_errors; ++i) dbl->inject_read_error(eio);
        dbl->inject(wire(1, {static_cast<uint32_t>(round)}));
    }
    ASSERT_TRUE(wait_packets(3));
    ASSERT_TRUE(drained());
    const auto errors = rec.take_errors();
    EXPECT_EQ(errors.size(), 3 * (pte::max_consecutive_read_errors - 1));
    EXPECT_TRUE(std::all_of(errors.begin(), errors.end(), [](const reported& r) { return r.ec == eio; }));
}

TEST_F(PteTest, NothingIsReadAfterTheDisconnectCode) {
    make_open();
    // Injected before the disconnect, so it must still be delivered although the link ends right
    // after it.
    dbl->inject(wire(1, {1}));
    dbl->inject_disconnect();
    ASSERT_TRUE(wait_errors(1));
    ASSERT_TRUE(wait([&] { return !dbl->read_pending(); }));
    const std::size_t reads = dbl->reads_started();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dbl->reads_started(), reads);
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{1, {{1}}}}));
    // The disconnect code ends reading at its first appearance, with one report and no series of
    // retries.
    EXPECT_EQ(rec.take_errors(), (std::vector<reported>{{eof, {}}}));
}

TEST_F(PteTest, FailedOpenStartsNoRead) {
    make();
    dbl->set_open_result(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(p->open("nowhere", {{"baudrate", "9600"}}), std::make_error_code(std::errc::no_such_file_or_directory));
    // The open error goes back to the caller, and no read may be started on a port that is not
    // open. The port name and options must still have reached the transport unchanged.
    EXPECT_EQ(dbl->reads_started(), 0u);
    EXPECT_EQ(dbl->last_port(), "nowhere");
    EXPECT_EQ(dbl->last_options().at("baudrate"), "9600");
}

// ------------------------------------------------------------------- send

simboard::Packet sent_packet(const bytes& frame) {
    // A frame that fails to decode is recorded as a test failure with its bytes in hex, but the
    // caller goes on with whatever packet the decoder returned.
    const auto r = simboard::decode_packet(frame);
    EXPECT_EQ(r.error, simboard::FrameError::none) << simboard::hex(frame);
    return r.packet;
}

TEST_F(PteTest, SendWritesTheWorkedExample) {
    make_open();
    // The callback may run on another thread, so its result travels through a promise. The promise
    // also enforces a single call, since setting its value twice throws.
    std::promise<std::pair<std::error_code, std::size_t>> done;
    ASSERT_TRUE(p->send_packet(1, shared({{0x00000005, 0x12345600}}),
                               [&](const std::error_code& ec, std::size_t n) { done.set_value({ec, n}); }));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const auto [ec, n] = f.get();
    EXPECT_FALSE(ec);
    // The count covers the whole frame on the wire, closing zeros included, and not just the 8
    // payload bytes.
    EXPECT_EQ(n, 24u);
    const bytes expected = {0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05, 0x03, 0x03, 0x03,
                            0x02, 0x56, 0x34, 0x12, 0xA4, 0x51, 0xE7, 0xEB, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(dbl->writes(), std::vector<bytes>{expected});
}

TEST_F(PteTest, EmptySegmentIsRefused) {
    make_open();
    bool called = false;
    auto cb = [&](const std::error_code&, std::size_t) { called = true; };
    // One empty segment is enough to refuse the packet, even next to a filled one. A refusal is
    // told by the return value alone: the callback is not called.
    EXPECT_FALSE(p->send_packet(1, shared({{1}, {}}), cb));
    EXPECT_FALSE(p->send_packet(1, pte::segment_list{nullptr}, cb));
    // No segment at all is a valid packet.
    EXPECT_TRUE(p->send_packet(2, {}, {}));
    // Frames go out in call order, so a refused packet that had been queued after all would be the
    // first write here instead of the packet on channel 2.
    ASSERT_TRUE(dbl->wait_writes(1));
    const auto writes = dbl->writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto pk = sent_packet(writes[0]);
    EXPECT_EQ(pk.channel_word, 2u);
    EXPECT_TRUE(pk.payload.empty());
    EXPECT_FALSE(called);
}

TEST_F(PteTest, ConcurrentSendersKeepCallOrder) {
    make_open();
    // Slow writes keep frames waiting in the queue, so the threads really compete for their places
    // in it.
    dbl->set_write_delay(50us);
    constexpr int threads = 4;
    constexpr uint32_t per_thread = 150;
    std::mutex m;
    std::vector<uint32_t> sent_order;  // (thread << 16 | seq) as sentCallbacks ran
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (uint32_t i = 0; i < per_thread; ++i) {
                // Thread 2 with sequence number 5 gives 0x20005. The tag fills the whole payload,
                // so any word of a frame tells who sent it and when.
                const uint32_t tag = static_cast<uint32_t>(t) << 16 | i;
                // Sizes vary so that encoding times differ between threads.
                words payload(1 + (i * 37 + static_cast<uint32_t>(t)) % 300, tag);
                EXPECT_TRUE(p->send_packet(static_cast<uint8_t>(t), shared({payload}),
                                           [&, tag](const std::error_code& ec, std::size_t) {
                                               EXPECT_FALSE(ec);
                                               std::lock_guard lock(m);
                                               sent_order.push_back(tag);
                                           }));
            }
        });
    }
    for (auto& th : pool) th.join();
    ASSERT_TRUE(dbl->wait_writes(threads * per_thread));
    // A write may be recorded before its callback has run, so the callbacks are awaited separately
    // from the writes.
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(m);
        return sent_order.size() == threads * per_thread;
    }));
    std::vector<uint32_t> wire_order;
    for (const auto& w : dbl->writes()) {
        const auto pk = sent_packet(w);
        ASSERT_FALSE(pk.payload.empty());
        // The channel is the thread number, which is also the upper half of the tag. A mismatch
        // would mean that one sender's channel was joined to another's payload.
        EXPECT_EQ(pk.channel_word, pk.payload[0] >> 16);
        wire_order.push_back(pk.payload[0]);
    }
    std::lock_guard lock(m);
    // Callbacks have to run in the order the frames left, whichever threads queued them.
    EXPECT_EQ(wire_order, sent_order);
    // Holds the next sequence number expected from each thread. Threads may interleave freely, but
    // within one thread nothing may be skipped or swapped.
    std::vector<uint32_t> next(threads, 0);
    for (uint32_t tag : wire_order) {
        EXPECT_EQ(tag & 0xFFFF, next[tag >> 16]);
        // Continues from the number actually seen, so a single gap gives a single failure and not
        // one for every later frame.
        next[tag >> 16] = (tag & 0xFFFF) + 1;
    }
}

TEST_F(PteTest, FailedWriteReachesOnlyItsCallbackAndTheNextFrameGoes) {
    make_open();
    dbl->set_write_delay(2ms);  // both frames are queued before the first write completes
    dbl->fail_next_write(eio);
    std::mutex m;
    std::vector<std::pair<int, std::error_code>> results;
    // Makes a callback that knows its frame. The id is captured by value because the parameter is
    // gone once this factory returns.
    auto cb = [&](int id) {
        return [&, id](const std::error_code& ec, std::size_t) {
            std::lock_guard lock(m);
            results.emplace_back(id, ec);
        };
    };
    ASSERT_TRUE(p->send_packet(1, shared({{0xA}}), cb(1)));
    ASSERT_TRUE(p->send_packet(1, shared({{0xB}}), cb(2)));
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(m);
        return results.size() == 2;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(results, (std::vector<std::pair<int, std::error_code>>{{1, eio}, {2, {}}}));
    }
    const auto writes = dbl->writes();
    // The double does not list the failed write, so the one entry must be the second frame. The
    // first is not tried again.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(sent_packet(writes[0]).payload, words{0xB});
    // Write errors belong to the sender; the error sink hears nothing of them.
    EXPECT_EQ(rec.error_count(), 0u);
}

TEST_F(PteTest, HandlerMaySendAndReRegisterFromInsideItsCall) {
    make_open();
    std::atomic<int> second_calls{0};
    std::atomic<bool> nested_sent{false};
    // The handler replaces itself, then goes on using its own captures: the
    // table must not destroy it while it runs.
    auto label = std::make_shared<std::string>("first handler");
    // The handler holds a copy of label, which makes its lifetime visible: using label after the
    // replacement needs the running handler to be alive, and the use count at the end tells
    // whether it was released.
    p->set_channel_handler(5, [this, label, &second_calls, &nested_sent](uint8_t ch, segments_t s) {
        p->set_channel_handler(5, [&second_calls](uint8_t, segments_t) { ++second_calls; });
        p->set_segmentation(5, {1});
        EXPECT_EQ(*label, "first handler");
        // The payload still arrives in one segment, because the segmentation set just above can
        // only affect later packets.
        EXPECT_TRUE(p->send_packet(ch, shared({s[0]}), [this, &nested_sent](const std::error_code&, std::size_t) {
            // From a sentCallback too.
            nested_sent = p->send_packet(9, shared({{9}}), {});
        }));
    });
    dbl->inject(wire(5, {77}));
    // The echo on channel 5 and the packet sent from its callback on channel 9, in that order.
    ASSERT_TRUE(dbl->wait_writes(2));
    ASSERT_TRUE(wait([&] { return nested_sent.load(); }));
    const auto writes = dbl->writes();
    EXPECT_EQ(sent_packet(writes[0]).payload, words{77});
    EXPECT_EQ(sent_packet(writes[1]).channel_word, 9u);
    dbl->inject(wire(5, {1, 2}));
    ASSERT_TRUE(wait([&] { return second_calls.load() == 1; }));
    EXPECT_EQ(label.use_count(), 1) << "the replaced handler has been released";
}

TEST_F(PteTest, SinkMayRegisterFromInsideItsCall) {
    auto t = std::make_unique<simboard::TransportDouble>();
    dbl = t.get();
    std::atomic<int> errors{0};
    // The sink is built before the layer exists, so it reaches the layer through this pointer. It
    // is set before the open, and thus before a read can trigger the sink.
    pte* self = nullptr;
    p = std::make_unique<pte>(std::move(t), rec.handler(),
                              [&](const std::error_code&, segments_t) {
                                  ++errors;
                                  self->set_segmentation(3, {2});
                                  self->set_channel_handler(3, {});
                                  self->send_packet(3, shared({{1}}), {});
                              },
                              pte::handler_table{}, pte::segmentation_table{});
    self = p.get();
    ASSERT_FALSE(p->open("double", {}));
    dbl->inject(bytes{0x05, 0x00});
    // The sink sends last, so once this write appears, its segmentation and handler changes are in
    // force for the next packet.
    ASSERT_TRUE(dbl->wait_writes(1));
    dbl->inject(wire(3, {1, 2, 3}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{3, {{1, 2}, {3}}}}));
    EXPECT_EQ(errors.load(), 1);
    // An empty segmentation removes the channel's entry, and the payload comes back in one piece.
    p->set_segmentation(3, {});
    dbl->inject(wire(3, {1, 2, 3}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{3, {{1, 2, 3}}}}));
}

TEST_F(PteTest, EmptyHandlerFallsBackToTheDefault) {
    std::atomic<int> own{0};
    make_open({{5, [&](uint8_t, segments_t) { ++own; }}});
    dbl->inject(wire(5, {1}));
    ASSERT_TRUE(wait([&] { return own.load() == 1; }));
    // An empty handler unregisters the channel instead of being called, so the next packet goes to
    // the default handler.
    p->set_channel_handler(5, {});
    dbl->inject(wire(5, {2}));
    ASSERT_TRUE(wait_packets(1));
    EXPECT_EQ(rec.take_packets(), (std::vector<received>{{5, {{2}}}}));
    // A second handler replaces the first.
    std::atomic<int> other{0};
    p->set_channel_handler(5, [&](uint8_t, segments_t) { ++own; });
    p->set_channel_handler(5, [&](uint8_t, segments_t) { ++other; });
    dbl->inject(wire(5, {3}));
    ASSERT_TRUE(wait([&] { return other.load() == 1; }));
    // Still 1 from the first packet: after the second registration the packet goes to the newer
    // handler alone.
    EXPECT_EQ(own.load(), 1);
}

TEST_F(PteTest, ThrowingCallbacksDoNotStopTheLink) {
    auto t = std::make_unique<simboard::TransportDouble>();
    dbl = t.get();
    std::atomic<int> sink_calls{0};
    p = std::make_unique<pte>(
        std::move(t), [](uint8_t, segments_t) { throw std::runtime_error("default handler"); },
        [&](const std::error_code&, segments_t) {
            ++sink_calls;
            // An int is not a std::exception, so catching that type alone would let this one
            // escape from the layer.
            throw 42;
        },
        pte::handler_table{}, pte::segmentation_table{});
    ASSERT_FALSE(p->open("double", {}));
    std::atomic<int> good{0};
    p->set_channel_handler(2, [&](uint8_t, segments_t) { ++good; });
    // The first frame makes the default handler throw and the second makes the sink throw. The
    // third is handled only if the link outlives both.
    dbl->inject(join({wire(1, {1}), bytes{0x05, 0x00}, wire(2, {2})}));
    ASSERT_TRUE(wait([&] { return good.load() == 1; }));
    EXPECT_EQ(sink_calls.load(), 1);
    // The same for send callbacks: the second packet's callback must still come after the first
    // one has thrown.
    ASSERT_TRUE(p->send_packet(1, shared({{1}}), [](const std::error_code&, std::size_t) {
        throw std::logic_error("sent");
    }));
    std::atomic<bool> second{false};
    ASSERT_TRUE(p->send_packet(1, shared({{2}}), [&](const std::error_code&, std::size_t) { second = true; }));
    ASSERT_TRUE(wait([&] { return second.load(); }));
}

TEST_F(PteTest, DestructionDropsQueuedFramesUncalled) {
    make_open();
    // Long enough for the first write to be still in progress when the layer is destroyed, with
    // the other four frames queued behind it.
    dbl->set_write_delay(200ms);
    std::atomic<int> called{0};
    // Every callback keeps a copy, so the use count shows whether callbacks that never ran were at
    // least destroyed.
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(p->send_packet(1, shared({{static_cast<uint32_t>(i)}}),
                                   [&called, token](const std::error_code&, std::size_t) { ++called; }));
    auto handler_token = std::make_shared<int>(0);
    p->set_channel_handler(1, [handler_token](uint8_t, segments_t) {});
    // Makes sure that the destruction meets a write in flight and not just a queue that has not
    // been started.
    ASSERT_TRUE(dbl->wait_until([&] { return dbl->writes_started() >= 1; }));
    // The null also tells TearDown to skip its checks on a double that no longer exists.
    dbl = nullptr;  // owned and destroyed by the packet layer
    p.reset();
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(token.use_count(), 1) << "queued callbacks released";
    EXPECT_EQ(handler_token.use_count(), 1) << "handlers released";
}

TEST_F(PteTest, CloseDropsQueuedFramesAndReopenSendsAgain) {
    make_open();
    dbl->set_write_delay(100ms);
    std::atomic<int> called{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(p->send_packet(1, shared({{1}}), [&](const std::error_code&, std::size_t) { ++called; }));
    EXPECT_FALSE(p->close());
    EXPECT_EQ(called.load(), 0);
    dbl->set_write_delay(0us);
    // Forgets whatever was recorded before the close, so the single write checked below can only
    // come from the reopened link.
    dbl->take_writes();
    ASSERT_FALSE(p->open("double", {}));
    ASSERT_TRUE(p->send_packet(1, shared({{2}}), [&](const std::error_code&, std::size_t) { ++called; }));
    // The count was 0 after the close, so a dropped frame that came back on reopening would push
    // it past 1 or show up among the writes.
    ASSERT_TRUE(wait([&] { return called.load() == 1; }));
    const auto writes = dbl->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(sent_packet(writes[0]).payload, words{2});
    // Reading runs again too.
    dbl->inject(wire(1, {3}));
    ASSERT_TRUE(wait_packets(1));
}

// -------------------------------------------------------------- category

TEST(PtePacketErrorCategory, NamesMessagesAndConditions) {
    // Categories are compared by address, so every enumerator has to refer to the same category
    // object, as checked two lines down.
    const auto& cat = make_error_code(pte_packet_error::success).category();
    EXPECT_STREQ(cat.name(), "Packet Transmission Engine");
    EXPECT_EQ(&make_error_code(pte_packet_error::bad_crc).category(), &cat);
    struct row {
        int value;
        const char* message;
        bool bad_message;
    };
    const row rows[] = {
        {0, "Success", false},
        {1, "Bad CRC value", true},
        {2, "Malformed multiCOBS encoding", true},
        {3, "Malformed packet, too short", true},
        {4, "Unknown error", false},
        {-1, "Unknown error", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        const std::error_code ec(r.value, cat);
        EXPECT_EQ(ec.message(), r.message);
        // The three packet errors map to the generic bad_message condition, so callers can test
        // for it without knowing this category. Success and unknown values stay in the category
        // with their value unchanged.
        const auto cond = cat.default_error_condition(r.value);
        if (r.bad_message) {
            EXPECT_EQ(cond, std::errc::bad_message);
            EXPECT_EQ(ec, std::errc::bad_message);
        } else {
            EXPECT_EQ(&cond.category(), &cat);
            EXPECT_EQ(cond.value(), r.value);
        }
    }
    // An enumerator converts implicitly.
    const std::error_code conv = pte_packet_error::packet_too_short;
    // The conversion yields the same code as make_error_code, category included.
    EXPECT_EQ(conv, too_short);
}

}  // namespace

}  // namespace pte_test
