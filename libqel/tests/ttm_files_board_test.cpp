// Time-tag files end to end: the simulated board streams through TTMModule
// into the file writer; the files read back hold exactly what the board
// sent, and the final header carries the board's lost-event count.

#include "child_process.h"
#include "modules/ttmfilereader.h"
#include "modules/ttmfilewriter.h"
#include "ttm_files_read.h"
#include "ttm_rig.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ttm_files_board_test {

using namespace ttmtest;
using ttmfiles::firstDifference;

namespace {

using Writer = TTMModule::file_writer;
using ttmfiles::ALL_ONES;
using ttmfiles::MAGIC;
using u128 = unsigned __int128;


// The callback keeps only a reference to the writer, so the writer must outlive every chunk the
// module may still deliver. The tests drain or empty the module's queue before they destroy it.
TTMModule::callback_type into(Writer& w) {
    return [&w](std::vector<Meas> chunk) { w.write(std::move(chunk)); };
}

// Every file of a run, in index order.
struct ReadBack {
    // All files' records joined in file order, so they compare directly with what the board sent.
    std::vector<Meas> records;
    std::vector<std::array<uint64_t, 10>> binary_headers;
    std::vector<std::vector<std::string>> text_headers;
    std::vector<std::size_t> file_sizes;  // record bytes per file
};

// File names count up from 0, matching the writer's {:d} pattern. A missing or unreadable file
// records a test failure and is skipped, which leaves the per-file vectors shorter than the file
// count and shifts later entries down.
ReadBack readRun(const qeltest::TempDir& dir, const std::string& stem, Writer::file_format format, unsigned files) {
    ReadBack out;
    for (unsigned i = 0; i < files; ++i) {
        const std::string name = dir.path() + stem + std::to_string(i) + (format == Writer::BINARY ? ".bin" : ".csv");
        const auto bytes = qeltest::readFile(name);
        if (!bytes) {
            ADD_FAILURE() << "missing " << name;
            continue;
        }
        if (format == Writer::BINARY) {
            auto f = ttmfiles::parseBinary(*bytes);
            if (!f) continue;
            out.binary_headers.push_back(f->header);
            out.file_sizes.push_back(bytes->size() - 80);
            out.records.insert(out.records.end(), f->records.begin(), f->records.end());
        } else {
            auto f = ttmfiles::parseText(*bytes);
            EXPECT_TRUE(f.well_formed) << name;
            out.text_headers.push_back(f.header_lines);
            std::size_t header_bytes = 0;
            // The parser strips the line feed from each line, so one byte per line is added back
            // before the header is subtracted from the file size.
            for (const auto& l : f.header_lines) header_bytes += l.size() + 1;
            out.file_sizes.push_back(bytes->size() - header_bytes);
            out.records.insert(out.records.end(), f.records.begin(), f.records.end());
        }
    }
    return out;
}

// The name becomes the test's suffix, so it may hold only letters, digits and underscores. A unit
// of 0 keeps timestamps in hardware steps; 1000 rescales them to steps of 1000 fs.
struct RunCase {
    const char* name;
    Writer::file_format format;
    uint64_t unit;
};

class BoardToFiles : public ::testing::TestWithParam<RunCase> {};

// Runs a whole acquisition, then checks the files twice: with the independent parsers of ttmfiles
// and with the library's series reader. Both must give the board's own list of sent tags.
TEST_P(BoardToFiles, FilesHoldExactlyWhatTheBoardSent) {
    const RunCase& c = GetParam();
    constexpr uint64_t FILE_LIMIT = 16 * 1024;
    // The low 32 bits stand 16 below their wrap, so adding 1234 carries into the upper half: 5 *
    // 2^32 + 0xFFFFFFF0 becomes 6 * 2^32 + 1218. A difference taken on the low word alone, or a
    // raw count in the header, would be noticed.
    constexpr uint64_t LOST_AT_ENABLE = (uint64_t(5) << 32) | 0xFFFFFFF0u;
    constexpr uint64_t LOST_DURING = 1234;

    qeltest::LogCapture log;
    qeltest::TempDir dir;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 150000, .max_tags_per_packet = 300, .min_packet_words = 1,
                        .max_packet_words = 700, .seed = 11});
    // Set before enable, so this is the count the acquisition starts from; the last header must
    // hold only the increase since then.
    rig.ttm.set_lost(LOST_AT_ENABLE);
    rig.load();
    // Drops what loading logged, so that the final check for errors covers the acquisition alone.
    log.clear();
    TTMModule& m = rig.module();

    std::atomic<int> stops{0};
    const std::string stem = "run";
    // The limit of 1000 files is far above what this run produces, and the size limit only starts
    // the next file. The stop callback must therefore stay silent, which the zero stop count
    // confirms later.
    auto w = std::make_unique<Writer>(dir.path() + stem + (c.format == Writer::BINARY ? "{:d}.bin" : "{:d}.csv"),
                                      c.format, false, &m, 1000, FILE_LIMIT, std::chrono::seconds(0),
                                      [&] { ++stops; });
    m.enable(into(*w), c.unit, {}, QelChannel::BOTH);
    ASSERT_TRUE(rig.ttm.wait_sent(20000));
    // Raised while the module is still enabled, so the increase belongs to this acquisition and is
    // in place before the last file is finished.
    rig.ttm.set_lost(LOST_AT_ENABLE + LOST_DURING);
    ASSERT_TRUE(stopAndDrain(m));
    const unsigned files = w->get_file_count();
    const uint64_t total = w->get_total_size();
    const uint64_t factor = m.get_conversion_factor();
    // The counters are read first because they go with the writer. Destroying it finishes the last
    // file, so the files can be read back only after this.
    w.reset();

    std::vector<Meas> want = records(rig.ttm.sent());
    ASSERT_GT(want.size(), 20000u);
    if (c.unit != 0) {
        // 976.5625 fs per hardware step: factor = 976.5625 / unit * 2^64.
        const u128 exact = ((u128(4000) * 1000) << 52) / c.unit;
        // The period is 4000000 / 2^12 fs, so multiplying by 2^64 leaves a shift of 52. The
        // shifted value needs 74 bits, hence the 128-bit type; with unit 1000 the quotient is 4000
        // * 2^52, which fits 64 bits again.
        ASSERT_EQ(factor, static_cast<uint64_t>(exact));
        // The product is truncated, not rounded: hardware count 1024 becomes 1000, and 1000
        // becomes 976 (from 976.5625). The expected values must drop the fraction just as the
        // module does.
        for (Meas& r : want) r.timestamp = static_cast<uint64_t>((u128(r.timestamp) * factor) >> 64);
    } else {
        ASSERT_EQ(factor, 0u);
    }

    EXPECT_GT(files, 3u);
    // The directory was empty at the start, so equal counts show that nothing but the numbered
    // files was left there.
    EXPECT_EQ(dir.entries().size(), files);
    const ReadBack back = readRun(dir, stem, c.format, files);
    EXPECT_TRUE(back.records == want) << firstDifference(back.records, want);

    // The library's reader of the series agrees, header by header.
    {
        TTMFileSeriesReader series(dir.path() + stem + (c.format == Writer::BINARY ? "{:d}.bin" : "{:d}.csv"));
        std::vector<Meas> got, block;
        std::vector<TTMFileHeader> headers{series.header()};
        while (series.next(block, 5000)) {
            // Collects one header for each file the reader moves into. With one header held, index
            // 0 adds nothing and index 1 adds the second; a skipped file would show up below as a
            // wrong file_index.
            if (series.fileIndex() + 1 > headers.size()) headers.push_back(series.header());
            got.insert(got.end(), block.begin(), block.end());
        }
        EXPECT_TRUE(got == want) << firstDifference(got, want);
        // One header may be absent: a last file without records yields no block, so the loop can
        // end before its header is taken.
        EXPECT_GE(headers.size() + 1, files);
        for (std::size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(headers[i].file_index, i);
            EXPECT_EQ(headers[i].conversion_factor, factor);
            EXPECT_EQ(headers[i].channel_count, 4u);
            if (c.format == Writer::BINARY) {
                // Compared with the writer's file count, not with the headers collected, so when
                // the last header is absent none of the others is expected to carry a lost count.
                const bool last = i + 1 == files;
                EXPECT_EQ(headers[i].lost_valid, last) << "file " << i;
                EXPECT_EQ(headers[i].lost_count, last ? LOST_DURING : 0u) << "file " << i;
            }
        }
    }
    uint64_t sum = 0;
    for (std::size_t i = 0; i < back.file_sizes.size(); ++i) {
        sum += back.file_sizes[i];
        // Every file but the last ended at the first chunk past the limit.
        if (i + 1 < back.file_sizes.size()) {
            EXPECT_GE(back.file_sizes[i], FILE_LIMIT) << "file " << i;
        }
    }
    // The writer's total counts record bytes only; headers are in neither side of this comparison.
    EXPECT_EQ(sum, total);
    EXPECT_EQ(stops.load(), 0);

    if (c.format == Writer::BINARY) {
        ASSERT_EQ(back.binary_headers.size(), files);
        for (unsigned i = 0; i < files; ++i) {
            const auto& h = back.binary_headers[i];
            EXPECT_EQ(h[ttmfiles::W_MAGIC], MAGIC);
            EXPECT_EQ(h[ttmfiles::W_INDEX], i);
            // 4000000 / 2^12 is 976.5625 fs, the hardware step. These two words stay the same when
            // timestamps are rescaled; only the factor word changes.
            EXPECT_EQ(h[ttmfiles::W_LSB_NUM], 4000000u);
            EXPECT_EQ(h[ttmfiles::W_LSB_SHIFT], 12u);
            EXPECT_EQ(h[ttmfiles::W_CHANNELS], 4u);
            EXPECT_EQ(h[ttmfiles::W_FACTOR], factor);
            const bool last = i + 1 == files;
            EXPECT_EQ(h[ttmfiles::W_LOST_VALID], last ? 1u : 0u) << "file " << i;
            // A file without a valid count stores all ones here, whereas the library's reader
            // reports 0 for the same file.
            EXPECT_EQ(h[ttmfiles::W_LOST], last ? LOST_DURING : ALL_ONES) << "file " << i;
        }
    } else {
        ASSERT_EQ(back.text_headers.size(), files);
        // The rescaled line multiplies by 2^64 / factor, the inverse of the conversion: 976.5625 /
        // 0.9765625 gives 1000 fs per count.
        const std::string lsb = factor == 0 ? "# LSB: (4000000 / 2^12) fs ~= 976.562 fs"
                                            : "# LSB: (4000000 / 2^12) * (2^64 / " + std::to_string(factor) +
                                                  ") fs ~= 1000 fs";
        for (unsigned i = 0; i < files; ++i) {
            const auto& h = back.text_headers[i];
            // A file opened by the last cycle may have received no chunk: it
            // is empty, without a header.
            if (i + 1 == files && h.empty() && back.file_sizes[i] == 0) continue;
            ASSERT_EQ(h.size(), 4u) << "file " << i;
            EXPECT_EQ(h[1], "# File index: " + std::to_string(i));
            EXPECT_EQ(h[2], lsb);
            EXPECT_EQ(h[3], "# Total number of channels: 4");
        }
    }
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardToFiles,
                         ::testing::Values(RunCase{"binary", Writer::BINARY, 0}, RunCase{"text", Writer::CSV, 0},
                                           RunCase{"binary_rescaled", Writer::BINARY, 1000},
                                           RunCase{"text_rescaled", Writer::CSV, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The count limit ends the run: the stop callback disables the module from
// the worker thread; the files hold the first records sent, and the last one
// has the lost count read when the limit was reached.
TEST(BoardToFilesLimit, StopCallbackEndsTheAcquisition) {
    qeltest::LogCapture log;
    qeltest::TempDir dir;
    TTMRig rig;
    // Rate 0 keeps the board from streaming by itself, so the tags injected below are the whole
    // input.
    rig.ttm.set_stream({.rate = 0, .max_tags_per_packet = 30, .min_packet_words = 20, .max_packet_words = 50});
    rig.load();
    log.clear();
    TTMModule& m = rig.module();

    std::atomic<int> stops{0};
    // Three files of at least 900 bytes each. At 9 bytes a record that is 100 records per file, so
    // the run must hold 300 or more before it stops.
    auto w = std::make_unique<Writer>(dir.path() + "lim{:d}.bin", Writer::BINARY, false, &m, 3, 900,
                                      std::chrono::seconds(0), [&] {
                                          // Disabling comes before the increment, so once the test
                                          // sees the count at 1 the module has already been told
                                          // to stop.
                                          m.disable();
                                          ++stops;
                                      });
    m.enable(into(*w), TTMModule::HW_LSB, {}, QelChannel::BOTH);
    // Must precede the injection: the count is read when the limit is reached, which can happen as
    // soon as tags arrive.
    rig.ttm.set_lost(77);
    std::vector<SentTag> tags;
    for (uint64_t i = 0; i < 2000; ++i)
        tags.push_back({.channel = static_cast<uint8_t>(1 + i % 3), .edge = static_cast<uint8_t>(1 + i % 2),
                        .timestamp = 0x100000000ull + 10 * i});
    rig.ttm.inject(tags);
    ASSERT_TRUE(waitFor([&] { return stops.load() == 1; }))
        << "files " << w->get_file_count() << ", bytes " << w->get_total_size() << ", sent " << rig.ttm.sent_count()
        << "\n"
        << log.dump();
    // Chunks still queued behind the limit have to pass through the callback before the writer is
    // examined and destroyed.
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    EXPECT_FALSE(w->is_running());
    EXPECT_EQ(w->get_file_count(), 3u);
    const uint64_t total = w->get_total_size();
    w.reset();
    // Checked again after destruction: neither the late chunks nor closing the writer may call the
    // callback a second time.
    EXPECT_EQ(stops.load(), 1);

    const ReadBack back = readRun(dir, "lim", Writer::BINARY, 3);
    ASSERT_EQ(back.binary_headers.size(), 3u);
    EXPECT_EQ(back.records.size() * 9, total);
    const std::vector<Meas> sent = records(rig.ttm.sent());
    // Fatal on failure because the three-iterator std::equal below reads as many elements of sent
    // as there are records read back.
    ASSERT_LE(back.records.size(), sent.size());
    EXPECT_GE(back.records.size(), 300u);
    EXPECT_TRUE(std::equal(back.records.begin(), back.records.end(), sent.begin()));
    EXPECT_EQ(back.binary_headers[0][ttmfiles::W_LOST_VALID], 0u);
    EXPECT_EQ(back.binary_headers[1][ttmfiles::W_LOST_VALID], 0u);
    EXPECT_EQ(back.binary_headers[2][ttmfiles::W_LOST_VALID], 1u);
    EXPECT_EQ(back.binary_headers[2][ttmfiles::W_LOST], 77u);
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

// The header's converter values: the period in whole femtoseconds from the
// picosecond metadata word, exactly.
TEST(BoardToFilesHeader, ConverterValuesInTheHeader) {
    // Each numerator is the period times 1000. The last period exceeds a signed 32-bit value and
    // its product exceeds 32 bits, so narrow arithmetic would fail there.
    struct Case {
        uint32_t period_ps;
        uint64_t numerator;
        std::string lsb_line;
    } cases[] = {
        {4000, 4000000, "# LSB: (4000000 / 2^12) fs ~= 976.562 fs"},
        // 1e15 x 1.005e-9 truncated would give 1004999.
        {1005, 1005000, "# LSB: (1005000 / 2^12) fs ~= 245.361 fs"},
        {1, 1000, "# LSB: (1000 / 2^12) fs ~= 0.244141 fs"},
        {3000000000u, 3000000000000ull, "# LSB: (3000000000000 / 2^12) fs ~= 7.32422e+08 fs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period_ps);
        qeltest::TempDir dir;
        ConverterLayout layout;
        layout.converter_metadata[0] = c.period_ps;
        TTMRig rig({}, layout);
        rig.ttm.set_lost(5);
        rig.load();
        ASSERT_TRUE(rig.loaded());
        {
            Writer b(dir.path() + "h.bin", Writer::BINARY, false, &rig.module(), 1, 0, std::chrono::seconds(0), {});
            Writer t(dir.path() + "h.csv", Writer::CSV, false, &rig.module(), 1, 0, std::chrono::seconds(0), {});
            // The text header is written with the first chunk, so an empty chunk brings it out
            // without any record. The binary writer needs no such call to produce its 80 bytes.
            t.write({});
        }
        const std::string bin = qeltest::readFile(dir.path() + "h.bin").value_or("");
        ASSERT_EQ(bin.size(), 80u);
        // The offsets are eight times the header word indexes: 32 is W_LSB_NUM and 72 is W_LOST.
        EXPECT_EQ(ttmfiles::le64(bin, 32), c.numerator);
        EXPECT_EQ(ttmfiles::le64(bin, 40), 0u);
        EXPECT_EQ(ttmfiles::le64(bin, 48), 12u);
        EXPECT_EQ(ttmfiles::le64(bin, 56), 4u);
        // Destroyed before any enable: the raw hardware count.
        EXPECT_EQ(ttmfiles::le64(bin, 64), 1u);
        EXPECT_EQ(ttmfiles::le64(bin, 72), 5u);
        const auto text = ttmfiles::parseText(qeltest::readFile(dir.path() + "h.csv").value_or(""));
        ASSERT_EQ(text.header_lines.size(), 4u);
        EXPECT_EQ(text.header_lines[2], c.lsb_line);
        EXPECT_EQ(text.header_lines[3], "# Total number of channels: 4");
        EXPECT_TRUE(text.records.empty());
    }
}

}  // namespace

namespace {

// A record has 7 channel bits: with more than 128 converter channels,
// channel 129 falling would be written as the byte of channel 1 rising.
TEST(BoardToFilesChannels, BinaryIsRefusedBeyond128ChannelsBeforeAnyFileAndTextStillWorks) {
    qeltest::LogCapture log;
    ConverterLayout layout;
    // Metadata word 1 is the converter's channel count; it must agree with the 130 channels given
    // to the rig.
    layout.converter_metadata[1] = 130;
    layout.channels = 0;  // no channel records: the converter's count is what matters
    TTMRig rig({.ttm_bit_num_ch = 8, .channels = 130}, layout);
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    TTMModule& m = rig.module();
    qeltest::TempDir dir;
    const std::string bin = dir.path() + "wide.bin";
    try {
        Writer w(bin, Writer::BINARY, false, &m, 1, 0, std::chrono::seconds(0), {});
        ADD_FAILURE() << "binary output accepted for 130 channels";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("130 channels"), std::string::npos) << e.what();
    }
    // The refusal has to come before the file is opened, so not even an empty one may remain.
    EXPECT_FALSE(std::filesystem::exists(bin));

    const std::string csv = dir.path() + "wide.csv";
    {
        Writer w(csv, Writer::CSV, false, &m, 1, 0, std::chrono::seconds(0), {});
        rig.ttm.set_stream({.rate = 0});
        m.enable(into(w), 0, {}, QelChannel::BOTH);
        // These two tags would share the first byte 0x81 in a binary record: 129 with the rising
        // bit clear, and 1 with it set. Text must keep them apart.
        rig.ttm.inject({{.channel = 129, .edge = 2, .timestamp = 0x100}, {.channel = 1, .edge = 1, .timestamp = 0x101}});
        ASSERT_TRUE(rig.ttm.wait_sent(2));
        // Drained inside the block, since the callback refers to the writer that is destroyed at
        // its end.
        ASSERT_TRUE(stopAndDrain(m));
    }
    const auto text = ttmfiles::parseText(qeltest::readFile(csv).value_or(""));
    EXPECT_EQ(text.records, (std::vector<Meas>{{129, QelChannel::FALLING, 0x100}, {1, QelChannel::RISING, 0x101}}));
}

}  // namespace

}  // namespace ttm_files_board_test
