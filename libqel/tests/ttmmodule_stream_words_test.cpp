// The time-tag stream is one sequence of words, whatever stream packets and
// chunks they travel in: a word 0 inside a tag packet (the high word of
// timestamps below 2^32, a tag word) is data, and END OF STREAM is a word 0
// where a header is due. Against the simulated board, in process and over
// the pseudo-terminal; a late marker of an earlier acquisition joined with
// the next acquisition's data ends nothing and costs nothing.

#include "ttm_rig.h"

#include "ttm_files_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ttmmodule_stream_words_test {

using namespace ttmtest;

namespace {

constexpr uint8_t R = QelChannel::RISING;

// A converter of 16 inputs: the tags below use channels up to 12.
ConverterLayout sixteenChannels() {
    ConverterLayout layout;
    layout.converter_metadata = {4000, 16, 12, 20, 200000000};
    layout.channels = 16;
    return layout;
}

TTMModel::Config sixteenFilterEntries() {
    TTMModel::Config config;
    config.channels = 16;
    return config;
}

std::string describe(const std::vector<Meas>& records) {
    std::string s;
    for (const Meas& m : records) s += ttmfiles::describe(m) + " ";
    return s;
}

struct WordsCase {
    const char* name;
    qeltest::Frontend frontend;
    bool earlier;     // an acquisition ran before this one
    bool after_stop;  // the board sends the packets after the stop, before its END OF STREAM
};

class TTMZeroWords : public ::testing::TestWithParam<WordsCase> {};

// The board's stream packets: headers, high words 0 and tag words each in
// packets of their own. The stream format decodes them to four tags.
TEST_P(TTMZeroWords, EveryRecordIsTheFormatsDecodingAndNoCounterMoves) {
    const WordsCase& c = GetParam();
    const std::vector<std::vector<uint32_t>> packets{{0x3}, {0x0}, {0xC8010000, 0x38010027},
                                                     {0x3}, {0x0}, {0x58010100, 0x78010200}};
    const std::vector<Meas> want{{12, R, 0x10000}, {3, R, 0x10027}, {5, R, 0x10100}, {7, R, 0x10200}};

    qeltest::LogCapture log;
    TTMRig rig(sixteenFilterEntries(), sixteenChannels(), testTimings(), c.frontend);
    rig.load();
    TTMModule& m = rig.module();
    if (c.earlier) {
        rig.ttm.set_stream({.rate = 50000, .max_packet_words = 40});
        Collector first;
        m.enable(first.callback(), 0, {}, QelChannel::BOTH);
        ASSERT_TRUE(rig.ttm.wait_sent(300));
        ASSERT_TRUE(stopAndDrain(m));
        EXPECT_EQ(first.records(), records(rig.ttm.sent()));
        rig.ttm.clear_sent();
    }
    // Nothing but these packets: no events, no sync tags.
    TTMModel::Stream stream{.rate = 0};
    if (c.after_stop) stream.final_packets = packets;
    rig.ttm.set_stream(stream);

    Collector got;
    m.enable(got.callback(), 0, {}, QelChannel::BOTH);
    if (!c.after_stop) {
        rig.ttm.send_packets(packets);
        // Decoded while the acquisition runs.
        ASSERT_TRUE(got.waitSize(want.size())) << describe(got.records()) << log.dump();
    }
    ASSERT_TRUE(stopAndDrain(m)) << log.dump();

    EXPECT_EQ(got.records(), want) << describe(got.records()) << log.dump();
    EXPECT_EQ(records(rig.ttm.sent()), want);  // the board's own reading
    EXPECT_EQ(m.captured_events(), want.size());
    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_FALSE(state.ended_without_marker);
    EXPECT_EQ(state.stream_gaps, 0u);
    EXPECT_EQ(state.skipped_words, 0u);
    EXPECT_EQ(state.omitted_syncs, 0u);
    EXPECT_EQ(state.ignored_markers, 0u);
    EXPECT_EQ(state.host_lost_chunks, 0u);
    EXPECT_FALSE(state.incomplete());
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM") + log.countContaining(libqelLog::ERROR, "TTM"), 0u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMZeroWords,
    ::testing::Values(WordsCase{"first_running", qeltest::Frontend::InProcess, false, false},
                      WordsCase{"first_after_stop", qeltest::Frontend::InProcess, false, true},
                      WordsCase{"earlier_running", qeltest::Frontend::InProcess, true, false},
                      WordsCase{"earlier_after_stop", qeltest::Frontend::InProcess, true, true},
                      WordsCase{"pty_first_running", qeltest::Frontend::Pty, false, false},
                      WordsCase{"pty_earlier_after_stop", qeltest::Frontend::Pty, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Tag packets split into stream packets [header] [high word] [tags], with
// high words 0 (timestamps below 2^32), one acquisition after another: the
// records are the board's, no counter moves.
TEST(TTMZeroWordsStream, SplitPacketsWithZeroHighWordsManyAcquisitions) {
    qeltest::LogCapture log;
    TTMRig rig(sixteenFilterEntries(), sixteenChannels());
    rig.load();
    TTMModule& m = rig.module();
    for (uint32_t round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<uint32_t>> packets;
        std::vector<Meas> want;
        for (uint32_t k = 0; k < 30; ++k) {
            // Header bits 27..31 change every packet; bits 32..63 stay 0.
            const uint32_t upper = k + round % 2;
            const uint32_t tags = 1 + (k * 7 + round) % 5;
            packets.push_back({(tags + 1) | (upper << 27)});
            packets.push_back({0x0});
            std::vector<uint32_t> words;
            for (uint32_t i = 0; i < tags; ++i) {
                const uint32_t channel = (k + i) % 16;
                const uint32_t low = 1 + k * 131 + i * 17;
                // Channel 0, falling, time 0 within the packet: a tag word 0.
                const uint32_t word = (k % 9 == 0 && i == 0) ? 0u : (channel << 28) | (1u << 27) | low;
                words.push_back(word);
                const bool rising = word != 0;
                want.emplace_back(static_cast<uint8_t>(word >> 28), rising ? R : QelChannel::FALLING,
                                  (uint64_t(upper) << 27) | (word & 0x7FFFFFF));
            }
            packets.push_back(words);
        }
        // The board sends them in random groups; half of the rounds after the
        // stop.
        const bool after_stop = round % 2 == 1;
        TTMModel::Stream stream{.rate = 0};
        if (after_stop) stream.final_packets = packets;
        rig.ttm.set_stream(stream);
        rig.ttm.clear_sent();
        Collector got;
        m.enable(got.callback(), 0, {}, QelChannel::BOTH);
        if (!after_stop) {
            for (std::size_t i = 0; i < packets.size(); i += 1 + (i + round) % 4)
                rig.ttm.send_packets({packets.begin() + static_cast<std::ptrdiff_t>(i),
                                      packets.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(packets.size(), i + 1 + (i + round) % 4))});
        }
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();
        EXPECT_EQ(records(rig.ttm.sent()), want);
        EXPECT_EQ(got.records(), want) << describe(got.records());
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_FALSE(state.ended_without_marker);
        EXPECT_FALSE(state.incomplete());
        EXPECT_EQ(state.skipped_words + state.stream_gaps + state.ignored_markers + state.omitted_syncs, 0u);
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM") + log.countContaining(libqelLog::ERROR, "TTM"), 0u) << log.dump();
}

// The simulated board's late marker: the grace interval ends the first
// acquisition, its END OF STREAM goes out while the next one streams and
// reaches the decoder joined with that one's data, where a header is due. It
// is swallowed, and nothing of the running acquisition is lost. Many rounds:
// where the marker falls among the packets differs from round to round.
TEST(TTMLateMarkerJoined, OwedMarkerCostsTheRunningAcquisitionNothing) {
    qeltest::LogCapture log;
    Collector first;
    TTMRig rig({}, {}, testTimings(40ms));
    rig.load();
    TTMModule& m = rig.module();
    std::size_t late = 0;
    for (uint32_t round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        rig.ttm.set_stream({.rate = 200000, .max_packet_words = 24, .seed = round + 1});
        rig.ttm.set_faults({.end = TTMModel::End::delayed, .end_delay = std::chrono::milliseconds(250)});
        first.clear();
        const std::size_t ends_before = rig.ttm.ends();
        m.enable(first.callback(), 0, {}, QelChannel::BOTH);
        ASSERT_TRUE(rig.ttm.wait_sent(rig.ttm.sent_count() + 100));
        ASSERT_TRUE(stopAndDrain(m));
        const bool was_late = m.get_acquisition_state().ended_without_marker;

        rig.ttm.set_faults({});
        rig.ttm.clear_sent();
        Collector second;
        const std::size_t extra_before = log.count(libqelLog::ERROR, "TTM received extra data while stopped");
        m.enable(second.callback(), 0, {}, QelChannel::BOTH);
        // The owed marker goes out while this acquisition streams.
        ASSERT_TRUE(rig.ttm.wait_ends(ends_before + 1, 10s));
        ASSERT_TRUE(rig.ttm.wait_sent(rig.ttm.sent_count() + 2000));
        EXPECT_FALSE(m.get_acquisition_state().stream_ended);
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();
        EXPECT_EQ(rig.ttm.ends(), ends_before + 2);

        const TTMModule::acquisition_state state = m.get_acquisition_state();
        const std::vector<Meas> have = second.records();
        const std::vector<Meas> want = records(rig.ttm.sent());
        std::size_t same = 0;
        while (same < have.size() && same < want.size() && have[same] == want[same]) ++same;
        EXPECT_TRUE(have == want) << have.size() << " of " << want.size() << " records, the first " << same
                                  << " alike\n"
                                  << log.dump();
        EXPECT_FALSE(state.ended_without_marker);
        EXPECT_EQ(state.stream_gaps, 0u);
        EXPECT_EQ(state.skipped_words, 0u);
        if (was_late) {
            ++late;
            // Swallowed while this acquisition ran, or (a slow machine) before
            // it started.
            EXPECT_EQ(state.ignored_markers +
                          (log.count(libqelLog::ERROR, "TTM received extra data while stopped") - extra_before),
                      1u)
                << log.dump();
        }
        if (testing::Test::HasFailure()) break;
    }
    // The grace interval is far shorter than the marker's delay.
    EXPECT_GE(late, 10u);
}

}  // namespace

}  // namespace ttmmodule_stream_words_test
