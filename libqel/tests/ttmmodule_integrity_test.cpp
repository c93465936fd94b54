// The time-tag stream when the link or the host loses data: a stream packet
// rejected for its CRC, garbage on the wire, a late END OF STREAM marker, a
// callback slower than the stream. Whatever happens, every record delivered
// is one the board sent, in order, and every loss is counted.

#include "ttm_rig.h"

#include "child_process.h"

#include "modules/ttmfilewriter.h"
#include "spscblockqueue.h"
#include "ttm_files_read.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ttmmodule_integrity_test {

using namespace ttmtest;
using ttmfiles::firstDifference;

namespace {

// The board's tags minus those of every tag packet that touches stream
// packet `lost` (its header, its high word or a tag in it, or spanning it)
// and of the first UNCONFIRMED_AFTER_LOSS tag packets after them: what the
// host must decode when that packet never arrives.
std::vector<Meas> withoutPacket(const std::vector<SentTag>& sent, uint32_t lost) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> span;  // tag packet -> first, last stream packet
    for (const SentTag& t : sent) {
        auto [it, fresh] = span.try_emplace(t.tag_packet, t.header_packet, t.word_packet);
        if (!fresh) it->second.second = std::max(it->second.second, t.word_packet);
    }
    std::vector<Meas> out;
    std::set<uint32_t> after;  // the first tag packets after the damaged ones
    for (const SentTag& t : sent) {
        const auto& [first, last] = span.at(t.tag_packet);
        if (first <= lost && lost <= last) continue;
        if (first > lost && (after.count(t.tag_packet) != 0 || after.size() < UNCONFIRMED_AFTER_LOSS)) {
            after.insert(t.tag_packet);
            continue;
        }
        out.emplace_back(t.channel, t.edge, t.timestamp);
    }
    return out;
}

// Whether some tag packet spans stream packet `lost` without starting at its
// first word and ending at its last: the decoder must then skip words.
bool straddled(const std::vector<SentTag>& sent, uint32_t lost) {
    for (const SentTag& t : sent)
        if ((t.header_packet < lost && t.word_packet >= lost) || (t.header_packet == lost && t.word_packet > lost))
            return true;
    return false;
}


// "" when the records `have` of a stream whose stream packet `lost` was
// damaged are the board's tags less those of the tag packets that packet
// touched (`want`), with at most more of the board's own tags in their
// places: nothing invented, order kept, nothing lost that the loss did not
// touch (the tag packet held at the gap is one the loss touched).
std::string beyondTheLoss(const std::vector<Meas>& have, const std::vector<SentTag>& sent, uint32_t lost) {
    const std::vector<Meas> all = records(sent);
    std::size_t j = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
        while (j < all.size() && !(all[j] == have[i])) ++j;
        if (j == all.size())
            return "record " + std::to_string(i) + " " + ttmfiles::describe(have[i]) +
                   " is not the board's (or out of order)";
        ++j;
    }
    j = 0;
    for (const Meas& m : withoutPacket(sent, lost)) {
        while (j < have.size() && !(have[j] == m)) ++j;
        if (j == have.size()) return "lost beyond the damaged tag packets: " + ttmfiles::describe(m);
        ++j;
    }
    return "";
}

// The board's tags without the tag packet that spans the boundary before
// stream packet `at` (the one held when a gap is reported there), and that
// packet's word count.
std::pair<std::vector<Meas>, uint64_t> withoutHeldAt(const std::vector<SentTag>& sent, uint32_t at) {
    std::vector<Meas> out;
    uint64_t words = 0;
    for (std::size_t i = 0; i < sent.size();) {
        std::size_t k = i;
        while (k < sent.size() && sent[k].tag_packet == sent[i].tag_packet) ++k;
        const bool held = sent[i].header_packet < at && sent[k - 1].word_packet >= at;
        if (held) words += k - i + 2;  // header, high word, tags
        for (; i < k; ++i)
            if (!held) out.emplace_back(sent[i].channel, sent[i].edge, sent[i].timestamp);
    }
    return {out, words};
}

enum class Damage { bad_crc, garbage };

struct DamageCase {
    const char* name;
    Damage damage;
    uint32_t packet;
    qeltest::Frontend frontend = qeltest::Frontend::InProcess;
    unsigned seeds = 8;
};

class TTMDamagedLink : public ::testing::TestWithParam<DamageCase> {};

// The fault showed in some runs only: each case runs with several seeds (the
// seed picks the events and the cuts into stream packets).
TEST_P(TTMDamagedLink, EveryRecordIsTheBoardsAndEveryLossIsCounted) {
    const DamageCase& c = GetParam();
    for (unsigned seed = 1; seed <= c.seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        qeltest::LogCapture log;
        TTMRig rig({}, {}, testTimings(400ms), c.frontend);
        // Both edges of three channels and the sync input's rising edge:
        // the filter the decoder checks against is not trivial.
        rig.ttm.set_stream({.rate = 100000, .sync_period_lsb = 4096 * 97, .max_packet_words = 64, .seed = seed});
        if (c.damage == Damage::bad_crc)
            rig.ttm.set_faults({.bad_crc_packet = c.packet});
        else
            rig.ttm.set_faults({.garbage_before_packet = c.packet});
        rig.load();
        TTMModule& m = rig.module();
        m.sync_enable_reconstruction = false;
        Collector got;
        m.enable(got.callback(), 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
        ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > c.packet + 30; })) << log.dump();
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();

        const std::vector<SentTag> sent = rig.ttm.sent();
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        const std::vector<Meas> have = got.records();
        // Garbage lost no word: the tag packet held at the gap goes on where
        // the words after it say, or, where they cannot settle it, goes
        // whole, counted.
        const auto [without_held, held_words] = withoutHeldAt(sent, c.packet);
        std::vector<Meas> all;
        for (const SentTag& t : sent) all.emplace_back(t.channel, t.edge, t.timestamp);
        const bool completed = c.damage == Damage::garbage && have == all;
        const std::vector<Meas> want =
            c.damage == Damage::bad_crc ? withoutPacket(sent, c.packet) : completed ? all : without_held;
        // The tags the board sent that the gap did not take: none invented,
        // none lost after the gap.
        if (c.damage == Damage::bad_crc) {
            EXPECT_EQ(beyondTheLoss(have, sent, c.packet), "") << firstDifference(have, want) << "\n" << log.dump();
        } else {
            EXPECT_TRUE(have == want) << firstDifference(have, want) << "\n" << log.dump();
        }
        EXPECT_GE(state.stream_gaps, 1u);
        EXPECT_TRUE(state.incomplete());
        if (c.damage == Damage::bad_crc && straddled(sent, c.packet)) EXPECT_GT(state.skipped_words, 0u);
        if (c.damage == Damage::garbage) {
            EXPECT_EQ(rig.ttm.garbage_bursts(), 1u);
            EXPECT_EQ(state.skipped_words, completed ? 0u : held_words);
        }
        EXPECT_EQ(state.host_lost_chunks, 0u);
        EXPECT_EQ(m.captured_events(), have.size());
        EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM stream gap:"), 1u) << log.dump();
        if (testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMDamagedLink,
    ::testing::Values(DamageCase{"bad_crc_early", Damage::bad_crc, 2}, DamageCase{"bad_crc_middle", Damage::bad_crc, 11},
                      DamageCase{"bad_crc_late", Damage::bad_crc, 37},
                      DamageCase{"garbage_early", Damage::garbage, 3},
                      DamageCase{"garbage_late", Damage::garbage, 29},
                      DamageCase{"bad_crc_over_the_pty", Damage::bad_crc, 9, qeltest::Frontend::Pty, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The words of the tag packets that a lost stream packet `lost` damages and
// of the first UNCONFIRMED_AFTER_LOSS tag packets after them, less the words
// that packet carried: what the host receives of them and may skip.
uint64_t damagedWordsReceived(const std::vector<SentTag>& sent, const std::vector<std::vector<uint32_t>>& packets,
                              uint32_t lost) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> span;  // tag packet -> first, last stream packet
    std::map<uint32_t, uint64_t> tags;
    for (const SentTag& t : sent) {
        auto [it, fresh] = span.try_emplace(t.tag_packet, t.header_packet, t.word_packet);
        if (!fresh) it->second.second = std::max(it->second.second, t.word_packet);
        ++tags[t.tag_packet];
    }
    uint64_t words = 0;
    uint32_t after = 0;
    for (const auto& [packet, range] : span) {
        if (range.first <= lost && lost <= range.second) {
            words += tags[packet] + 2;  // header, high word, tags
        } else if (range.first > lost && after < UNCONFIRMED_AFTER_LOSS) {
            ++after;
            words += tags[packet] + 2;
        }
    }
    return words - packets.at(lost).size();
}

// The word counts of the "out of sync" lines.
uint64_t loggedSkips(qeltest::LogCapture& log) {
    const std::string prefix = "TTM stream out of sync: skipped ";
    uint64_t sum = 0;
    for (const auto& r : log.records(libqelLog::ERROR))
        if (r.text.rfind(prefix, 0) == 0) sum += std::stoull(r.text.substr(prefix.size()));
    return sum;
}

// A damaged stream packet at every position of the first packets of an
// acquisition, many seeds, joined delivery: the loss is the tag packets that
// the damaged packet touched, nothing after them; the words received of them
// are skipped, counted and logged.
TEST(TTMDamagedEarly, LossIsTheDamagedPacketAndEverySkippedWordIsCountedAndLogged) {
    for (uint32_t lost = 0; lost < 10; ++lost) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("packet " + std::to_string(lost) + ", seed " + std::to_string(seed));
            qeltest::LogCapture log;
            TTMRig rig({}, {}, testTimings(400ms));
            rig.ttm.set_stream({.rate = 100000, .sync_period_lsb = 4096 * 97, .max_packet_words = 64,
                                .seed = seed * 7919 + lost});
            rig.ttm.set_faults({.bad_crc_packet = lost});
            rig.load();
            TTMModule& m = rig.module();
            m.sync_enable_reconstruction = false;
            Collector got;
            m.enable(got.callback(), 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
            ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > lost + 20; })) << log.dump();
            ASSERT_TRUE(stopAndDrain(m)) << log.dump();

            const std::vector<SentTag> sent = rig.ttm.sent();
            const TTMModule::acquisition_state state = m.get_acquisition_state();
            const std::vector<Meas> have = got.records();
            const std::vector<Meas> want = withoutPacket(sent, lost);
            EXPECT_EQ(beyondTheLoss(have, sent, lost), "") << firstDifference(have, want) << "\n" << log.dump();
            EXPECT_FALSE(state.ended_without_marker);
            EXPECT_GE(state.stream_gaps, 1u);
            // Every word received of the damaged tag packets is skipped, but
            // for those of its tags that still came through.
            EXPECT_LE(state.skipped_words, damagedWordsReceived(sent, rig.ttm.packets(), lost)) << log.dump();
            if (have == want)
                EXPECT_EQ(state.skipped_words, damagedWordsReceived(sent, rig.ttm.packets(), lost)) << log.dump();
            EXPECT_EQ(loggedSkips(log), state.skipped_words) << log.dump();
            EXPECT_EQ(m.captured_events(), have.size());
            if (testing::Test::HasFailure()) return;
        }
    }
}

// A file acquisition with a damaged packet: the file holds the records that
// came through, and its final header says it is incomplete.
TEST(TTMDamagedLinkFile, FinalHeaderMarksTheFileIncomplete) {
    qeltest::LogCapture log;
    qeltest::TempDir dir;
    TTMRig rig({}, {}, testTimings(400ms));
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 64, .seed = 5});
    rig.ttm.set_faults({.bad_crc_packet = 7});
    rig.ttm.set_lost(12);
    rig.load();
    TTMModule& m = rig.module();
    const std::string name = dir.path() + "damaged.bin";
    {
        TTMModule::file_writer w(name, TTMModule::file_writer::BINARY, false, &m, 1, 0, std::chrono::seconds(0), {});
        // The sync input's rising edge only, as the other damage tests: a
        // high word then can be no tag, which settles where the framing goes
        // on soon after the damage (with every edge of every input allowed,
        // that takes up to the packet bound's words).
        m.enable([&w](std::vector<Meas> chunk) { w.write(std::move(chunk)); }, 0, {{0, QelChannel::RISING}},
                 QelChannel::BOTH);
        ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > 40; }));
        ASSERT_TRUE(stopAndDrain(m));
        EXPECT_FALSE(w.get_error());
    }
    const auto f = ttmfiles::parseBinary(qeltest::readFile(name).value_or(""));
    ASSERT_TRUE(f);
    EXPECT_EQ(beyondTheLoss(f->records, rig.ttm.sent(), 7), "");
    EXPECT_EQ(f->header[ttmfiles::W_LOST_VALID], 0u);
    EXPECT_EQ(f->header[ttmfiles::W_LOST], ttmfiles::ALL_ONES);

    // A clean acquisition next: its file has the board's lost count.
    rig.ttm.set_faults({});
    rig.ttm.clear_sent();
    const std::string clean = dir.path() + "clean.bin";
    {
        TTMModule::file_writer w(clean, TTMModule::file_writer::BINARY, false, &m, 1, 0, std::chrono::seconds(0), {});
        m.enable([&w](std::vector<Meas> chunk) { w.write(std::move(chunk)); }, 0, {}, QelChannel::BOTH);
        ASSERT_TRUE(rig.ttm.wait_sent(500));
        rig.ttm.set_lost(20);
        ASSERT_TRUE(stopAndDrain(m));
    }
    const auto g = ttmfiles::parseBinary(qeltest::readFile(clean).value_or(""));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->records, records(rig.ttm.sent()));
    EXPECT_EQ(g->header[ttmfiles::W_LOST_VALID], 1u);
    EXPECT_EQ(g->header[ttmfiles::W_LOST], 8u);
}

// ---------------------------------------------------------------------------
// A late END OF STREAM: the grace interval ended the first acquisition; its
// marker arrives while the second one runs and must not end it.

// The first acquisition, ended by the grace interval: its marker goes out
// 1.5 s after its stop.
class TTMLateMarker : public ::testing::Test {
protected:
    void SetUp() override {
        rig.ttm.set_stream({.rate = 50000, .max_packet_words = 40});
        rig.ttm.set_faults({.end = TTMModel::End::delayed, .end_delay = std::chrono::milliseconds(1500)});
        rig.load();
        TTMModule& m = rig.module();
        m.enable(first.callback(), 0, {}, QelChannel::BOTH);
        ASSERT_TRUE(rig.ttm.wait_sent(200));
        ASSERT_TRUE(stopAndDrain(m));
        ASSERT_TRUE(m.get_acquisition_state().ended_without_marker);
    }

    qeltest::LogCapture log;
    // Before the rig: it outlives the module, whose callback uses it.
    Collector first;
    TTMRig rig{{}, {}, testTimings(200ms)};
};

TEST_F(TTMLateMarker, SecondAcquisitionRunsToItsOwnEnd) {
    qeltest::TempDir dir;
    TTMModule& m = rig.module();
    EXPECT_EQ(rig.ttm.ends(), 0u);  // the marker is still on its way

    rig.ttm.set_faults({});
    rig.ttm.clear_sent();
    const std::string name = dir.path() + "second.bin";
    {
        TTMModule::file_writer w(name, TTMModule::file_writer::BINARY, false, &m, 1, 0, std::chrono::seconds(0), {});
        m.enable([&w](std::vector<Meas> chunk) { w.write(std::move(chunk)); }, 0, {}, QelChannel::BOTH);
        // The old marker goes out in the middle of this stream.
        ASSERT_TRUE(rig.ttm.wait_ends(1, 10s));
        const std::size_t at_marker = rig.ttm.sent_count();
        ASSERT_TRUE(rig.ttm.wait_sent(at_marker + 300));
        EXPECT_FALSE(m.get_acquisition_state().stream_ended);
        m.disable();
        // Its disable waits for its own tail.
        ASSERT_TRUE(m.queue_waitEmpty(10s));
        EXPECT_EQ(rig.ttm.ends(), 2u);
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_FALSE(state.ended_without_marker);
        EXPECT_EQ(state.stream_gaps, 0u);
        EXPECT_EQ(state.skipped_words, 0u);
        // The marker came while this acquisition ran, or (on a slow machine)
        // before it started; either way it was not its end.
        EXPECT_EQ(state.ignored_markers + log.count(libqelLog::ERROR, "TTM received extra data while stopped"), 1u)
            << log.dump();
    }
    const auto f = ttmfiles::parseBinary(qeltest::readFile(name).value_or(""));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->records == records(rig.ttm.sent())) << firstDifference(f->records, records(rig.ttm.sent()));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received"), 1u) << log.dump();
}

// The late marker reached the queue before the next enable, but the worker
// only after it: it is still the earlier acquisition's, and ends nothing.
TEST_F(TTMLateMarker, QueuedBeforeTheNextEnableDoesNotEndIt) {
    TTMModule& m = rig.module();
    TTMModuleTestAccess::holdWorker(m, true);
    struct Release {
        TTMModule& m;
        ~Release() { TTMModuleTestAccess::holdWorker(m, false); }
    } release{m};
    ASSERT_TRUE(rig.ttm.wait_ends(1, 10s));
    ASSERT_TRUE(waitFor([&] { return m.queue_size() > 0; }));  // the marker, queued
    rig.ttm.set_faults({});
    rig.ttm.clear_sent();
    Collector second;
    m.enable(second.callback(), 0, {}, QelChannel::BOTH);
    TTMModuleTestAccess::holdWorker(m, false);

    ASSERT_TRUE(rig.ttm.wait_sent(300));
    ASSERT_TRUE(waitFor([&] { return second.size() > 0; }));
    EXPECT_FALSE(m.get_acquisition_state().stream_ended);
    EXPECT_TRUE(m.get_acquisition_state().running);
    ASSERT_TRUE(stopAndDrain(m));
    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_FALSE(state.ended_without_marker);
    EXPECT_EQ(state.ignored_markers, 1u);
    EXPECT_EQ(rig.ttm.ends(), 2u);
    EXPECT_EQ(second.records(), records(rig.ttm.sent()));
}

// A word 0 that arrives alone while a tag packet is split across stream
// packets is that packet's tag word, not a marker; a late marker is
// recognised where the next header is due.
TEST(TTMLateMarkerDecoder, LoneZeroInsideASplitPacketIsItsTagWord) {
    TTMDecoder d(0, 4, true);
    TTMDecoder::TagFilter filter;
    filter.channels = 16;
    filter.edges.fill(3);
    d.setTagFilter(filter);
    d.setEndOfStreamAccepted(false);
    const uint32_t tag1 = (1u << 28) | (1u << 27) | 5;
    const uint32_t tag2 = (2u << 28) | 6;
    EXPECT_TRUE(d.decode({3, 0, tag1}).empty());  // header, high word, first tag: held
    EXPECT_EQ(d.decode({0}),                      // its second tag: channel 0, falling, time 0
              (std::vector<Meas>{{1, QelChannel::RISING, 5}, {0, QelChannel::FALLING, 0}}));
    EXPECT_TRUE(d.decode({0}).empty());  // where a header is due: the late marker
    EXPECT_EQ(d.decode({2, 0, tag2}), (std::vector<Meas>{{2, QelChannel::FALLING, 6}}));
    EXPECT_EQ(d.ignoredMarkers(), 1u);
    EXPECT_EQ(d.skippedWords(), 0u);
    EXPECT_EQ(d.streamGaps(), 0u);
}

// ---------------------------------------------------------------------------
// A callback slower than the stream: the queue stays under its limit, the
// host's losses are counted, the stream recovers, memory goes back.

TEST(TTMStalledCallback, QueueStaysUnderItsLimitAndRecovers) {
    qeltest::LogCapture log;
    // Before the rig: they outlive its module, whose callback uses them; the
    // gate opens on every way out, so the module's worker can be joined.
    Gate gate;
    Collector got;
    struct Opener {
        Gate& g;
        ~Opener() { g.open(); }
    } opener{gate};
    TTMRig rig;
    // Packets of 32 to 64 words: their words are most of what the queue
    // counts, and the ring grows well past its reserve before the limit. A
    // light stream, so that the link still answers the stop in time on a
    // loaded machine.
    rig.ttm.set_stream({.rate = 80000, .min_packet_words = 32, .max_packet_words = 64});
    rig.load();
    TTMModule& m = rig.module();
    EXPECT_GT(m.get_queue_limit(), 0u);
    EXPECT_LE(m.get_queue_limit(), TTMModule::DEFAULT_QUEUE_LIMIT);
    EXPECT_THROW(m.set_queue_limit(0), std::invalid_argument);
    constexpr uint64_t limit = 256 * 1024;
    m.set_queue_limit(limit);
    EXPECT_EQ(m.get_queue_limit(), limit);

    std::atomic<bool> stalled{true};
    auto collect = got.callback();
    m.enable(
        [&](std::vector<Meas> chunk) {
            if (stalled.exchange(false)) gate.wait();
            collect(std::move(chunk));
        },
        0, {}, QelChannel::BOTH);
    ASSERT_TRUE(gate.waitForWaiter());
    // The queue fills up to its limit, then chunks are dropped.
    uint64_t largest = 0;
    ASSERT_TRUE(waitFor([&] {
        largest = std::max(largest, m.queue_size());
        return m.get_acquisition_state().host_lost_chunks >= 20;
    }));
    largest = std::max(largest, m.queue_size());
    EXPECT_LE(largest, limit);
    EXPECT_GT(largest, limit / 2);
    const std::size_t sent_at_release = rig.ttm.sent_count();
    const std::size_t blocks_at_peak = TTMModuleTestAccess::queueBlocks(m);  // the producer only adds
    gate.open();

    // The stream recovers: data flow again without drops.
    ASSERT_TRUE(waitFor([&] { return got.size() > 0 && m.queue_size() < limit / 4; }));
    const uint64_t lost_after_drain = m.get_acquisition_state().host_lost_chunks;
    ASSERT_TRUE(rig.ttm.wait_sent(sent_at_release + 5000));
    // Two laps of the largest block after the drain: the producer gives the
    // empty blocks back as it goes round.
    const std::size_t packets_now = rig.ttm.packets().size();
    ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() >= packets_now + 2 * SpscBlockQueue<int>::MAX_BLOCK_SIZE; }));
    ASSERT_TRUE(stopAndDrain(m));

    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_EQ(state.host_lost_chunks, lost_after_drain);
    EXPECT_GT(state.host_lost_words, 0u);
    EXPECT_TRUE(state.incomplete());
    // One warning per episode, and every episode's end told. A slow machine
    // may fill the queue again while the backlog drains.
    const std::size_t episodes = log.countContaining(libqelLog::WARN, "TTM queue at its limit of 262144 bytes");
    EXPECT_GE(episodes, 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM queue takes data again"), episodes) << log.dump();

    // Every record is the board's, in order, and the tail after the drops
    // is whole.
    const std::vector<Meas> have = got.records();
    const std::vector<Meas> sent = records(rig.ttm.sent());
    std::size_t j = 0;
    for (const Meas& r : have) {
        while (j < sent.size() && !(sent[j] == r)) ++j;
        ASSERT_LT(j, sent.size()) << "a record the board did not send: " << ttmfiles::describe(r);
        ++j;
    }
    ASSERT_GE(have.size(), 1000u);
    EXPECT_TRUE(std::equal(have.end() - 1000, have.end(), sent.end() - 1000));

    // The ring grew during the stall and gave its blocks back once drained.
    EXPECT_GT(blocks_at_peak, SpscBlockQueue<int>::RESERVE_BLOCKS + 1);
    EXPECT_LE(TTMModuleTestAccess::queueBlocks(m), SpscBlockQueue<int>::RESERVE_BLOCKS + 1);
    EXPECT_EQ(m.queue_size(), 0u);
}

}  // namespace

}  // namespace ttmmodule_integrity_test
