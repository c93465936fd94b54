// The time-tag file reader: what the writer wrote reads back exactly (both
// formats, from a file, a stream and memory, in any block size, also against
// the tests' own parser of the layouts), the header's fields, cycled series,
// every unit and more than 128 channels from the simulated board, and
// truncated, foreign and damaged files (path and offset in the error, the
// records before the fault first).

#include "child_process.h"
#include "modules/ttmfilereader.h"
#include "modules/ttmfilewriter.h"
#include "ttmfilereader_test_hooks.h"
#include "ttm_files_read.h"
#include "ttm_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ttm_file_reader_test {

namespace {

using namespace std::chrono_literals;
using ttmfiles::firstDifference;
using Meas = TTMModule::measurement;
using Writer = TTMModule::file_writer;
using Header = TTMModule::file_writer::Header;
using u128 = unsigned __int128;

constexpr uint8_t R = QelChannel::RISING;
constexpr uint8_t F = QelChannel::FALLING;
// Also the largest timestamp a record can hold: eight 0xFF bytes in a binary record, the 20 digits
// 18446744073709551615 in a text line.
constexpr uint64_t MAX64 = ~uint64_t{0};

// Binary mode keeps line feeds and zero bytes as given, and trunc replaces a file already there,
// which the damage tests rely on when they write over a good file. A failed ASSERT here leaves
// only this helper; the calling test goes on.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Records with the edges of a file: 0, 1 and 2^64 - 1 among the timestamps,
// channels up to `max_channel`, crossing the reader's buffer several times.
std::vector<Meas> sample(std::size_t n, unsigned max_channel) {
    // The fixed seed gives the same records on every run, so a reported difference can be
    // reproduced.
    std::mt19937_64 rng(7);
    std::vector<Meas> out{{0, R, 0}, {static_cast<uint8_t>(max_channel), F, MAX64}, {1, F, 1}};
    uint64_t ts = 1000;
    // The loop fills up to n and one more record follows it, so the result has n + 1 records once
    // n is 3 or more: sample(70000, ...) returns 70001, sample(2000, ...) returns 2001.
    while (out.size() < n) {
        ts += rng() % 100000;
        // One draw serves both fields: the remainder gives a channel from 0 to max_channel, bit 20
        // gives the edge.
        const uint64_t r = rng();
        out.emplace_back(static_cast<uint8_t>(r % (max_channel + 1)), (r >> 20) & 1 ? R : F, ts);
    }
    out.emplace_back(static_cast<uint8_t>(max_channel), R, MAX64);
    return out;
}

// Drains a reader block by block, checking the block size.
std::vector<Meas> drain(TTMFileReader& r, std::size_t block) {
    std::vector<Meas> all, b;
    // A true result has to come with 1 to block records and a false one with an empty vector, so a
    // caller can loop on the result alone and never meets an empty block.
    while (r.next(b, block)) {
        EXPECT_LE(b.size(), block);
        EXPECT_FALSE(b.empty());
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(r.next(b, block)) << "the end stays the end";
    return all;
}

// gtest builds a new fixture object for each test, so each test, and each parameter of a
// parametrised one, has its own directory. The tests append file names straight to dir.path(),
// with no separator between.
class FileReaderTest : public ::testing::Test {
protected:
    qeltest::TempDir dir;
};

// ---- what the writer wrote -----------------------------------------------------

struct RoundTripCase {
    // Serves as the file name and as the suffix of the gtest name, so it may hold only letters,
    // digits and underscores.
    const char* name;
    Writer::file_format format;
    // A binary record shares its first byte between the edge (bit 7) and the channel, which leaves
    // channels 0 to 127; a text line spells the channel out and reaches 255.
    unsigned max_channel;
};

class RoundTrip : public FileReaderTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes one file, has the tests' own parser confirm its content, then reads the same bytes
// through each kind of source. The parser comes first so that a fault of the writer stops the test
// there and is not taken for one of the reader.
TEST_P(RoundTrip, EveryRecordBackFromFileStreamAndMemoryInAnyBlockSize) {
    const RoundTripCase& c = GetParam();
    const std::string path = dir.path() + c.name;
    const std::vector<Meas> want = sample(70000, c.max_channel);
    {
        // The inner scope destroys the writer before the file is read back; reading it while the
        // writer still lives could see an unfinished file.
        Writer w(path, c.format, false, nullptr, 1, 0, 0s, {});
        // Chunks as the module hands them over, an empty one among them.
        w.write({});
        // The 70001 records make 18 chunks: 17 of 4099 and a last one of 70001 - 69683 = 318,
        // which std::min cuts to size.
        for (std::size_t i = 0; i < want.size(); i += 4099)
            w.write(std::vector<Meas>(want.begin() + i, want.begin() + std::min(want.size(), i + 4099)));
    }
    const std::string bytes = qeltest::readFile(path).value();

    // The tests' own parser of the layouts agrees: the reader is not only
    // checked against the writer.
    if (c.format == Writer::BINARY) {
        const auto own = ttmfiles::parseBinary(bytes);
        ASSERT_TRUE(own);
        // The vectors are compared inside ASSERT_TRUE so that firstDifference supplies the
        // message, instead of gtest printing two vectors of 70001 records.
        ASSERT_TRUE(own->records == want) << firstDifference(own->records, want);
    } else {
        const auto own = ttmfiles::parseText(bytes);
        ASSERT_TRUE(own.well_formed);
        ASSERT_TRUE(own.records == want) << firstDifference(own.records, want);
    }

    // 70001 is 7 * 10000 + 1 and 17 * 4096 + 369, so blocks of 7 and 4096 do not divide the
    // records evenly; 2^20 is above the record count, so that limit is never reached.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(block);
        if (block == 1 && c.format == Writer::CSV) continue;  // slow and no different from 7
        TTMFileReader file(path);
        EXPECT_EQ(file.path(), path);
        EXPECT_EQ(file.header().format, c.format == Writer::BINARY ? TTMFileHeader::BINARY : TTMFileHeader::CSV);
        const std::vector<Meas> got = drain(file, block);
        EXPECT_TRUE(got == want) << firstDifference(got, want);
        EXPECT_EQ(file.records(), want.size());
        // At the end the offset is the size of the whole file, header included: 80 + 70001 * 9 =
        // 630089 in binary.
        EXPECT_EQ(file.offset(), bytes.size());
    }

    std::istringstream in(bytes);
    TTMFileReader stream(in, "stream");
    const std::vector<Meas> fromStream = drain(stream, 3000);
    EXPECT_TRUE(fromStream == want) << firstDifference(fromStream, want);

    // Small buffers: records and lines cut by the refills at every place.
    for (const std::size_t buffer : {std::size_t{1024}, std::size_t{1031}, std::size_t{4099}}) {
        SCOPED_TRACE(buffer);
        // None of the three sizes is a multiple of the 9 bytes of a binary record (1024 = 113 * 9
        // + 7, 1031 = 114 * 9 + 5, 4099 = 455 * 9 + 4), so the place where a refill cuts a record
        // moves from one refill to the next.
        qel_test::setFileReaderBufferSize(buffer);
        TTMFileReader file(path);
        std::istringstream again(bytes);
        TTMFileReader small(again, "stream");
        // Put back before either reader is drained: the setting is shared by the process, and only
        // these two readers are meant to have it. They therefore have to pick the size up when
        // they are constructed.
        qel_test::setFileReaderBufferSize(0);
        const std::vector<Meas> fromFile = drain(file, 5000);
        EXPECT_TRUE(fromFile == want) << firstDifference(fromFile, want);
        const std::vector<Meas> fromSmall = drain(small, 333);
        EXPECT_TRUE(fromSmall == want) << firstDifference(fromSmall, want);
    }

    TTMFileReader memory = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "memory");
    std::vector<Meas> all{{9, R, 9}};  // readAll appends
    memory.readAll(all);
    // An ASSERT, not an EXPECT: std::equal below reads want.size() elements from the second one on
    // and would run past the end of a shorter vector.
    ASSERT_EQ(all.size(), want.size() + 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), all.begin() + 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip,
                         ::testing::Values(RoundTripCase{"binary", Writer::BINARY, 127},
                                           // Text carries every channel a record can hold.
                                           RoundTripCase{"text", Writer::CSV, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three ways to have no records: a binary file and a text file that never got a chunk, and a text
// file that got an empty chunk and so has its header. Opening each must succeed, and both next and
// readAll must report the end without an error.
TEST_F(FileReaderTest, EmptyFilesOfBothFormats) {
    {
        Writer b(dir.path() + "empty.bin", Writer::BINARY, false, nullptr, 1, 0, 0s, {});
        Writer t(dir.path() + "empty.csv", Writer::CSV, false, nullptr, 1, 0, 0s, {});
        Writer h(dir.path() + "header.csv", Writer::CSV, false, nullptr, 1, 0, 0s, {});
        h.write({});
    }
    struct Case {
        const char* name;
        TTMFileHeader::format_type format;
        // For header.csv this is the size of the whole file, since nothing follows the header; the
        // array is filled after the writers' scope has closed, so that size is final. The binary
        // header is ten 64-bit words, 80 bytes.
        uint64_t header_size;
    } cases[] = {{"empty.bin", TTMFileHeader::BINARY, 80},
                 // The text writer leaves 0 bytes when no chunk came.
                 {"empty.csv", TTMFileHeader::CSV, 0},
                 {"header.csv", TTMFileHeader::CSV, qeltest::readFile(dir.path() + "header.csv").value().size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTMFileReader r(dir.path() + c.name);
        EXPECT_EQ(r.header().format, c.format);
        EXPECT_EQ(r.header().header_size, c.header_size);
        // Holds a record beforehand, so the check for an empty block shows that next cleared it
        // and did not just leave it alone.
        std::vector<Meas> block{{1, R, 1}};
        EXPECT_FALSE(r.next(block, 10));
        EXPECT_TRUE(block.empty());
        std::vector<Meas> all;
        r.readAll(all);
        EXPECT_TRUE(all.empty());
    }
}

// ---- the header --------------------------------------------------------------

struct HeaderCase {
    const char* name;
    Header header;
    // The expected length of one timestamp step: lsb_numerator / 2^lsb_shift without a conversion
    // factor, for example 4000000 / 4096 = 976.5625; with a factor, that value times 2^64 /
    // factor.
    double unit_fs;
};

TEST_F(FileReaderTest, HeaderFieldsOfBothFormats) {
    using namespace std::chrono;
    const auto when = sys_time<nanoseconds>(nanoseconds(1709647629123456789ll));  // 2024-03-05 14:07:09.123 UTC
    // Five neighbouring parameters are uint64_t, so swapped arguments would compile: the order is
    // file index, numerator, factor, shift, channel count.
    const auto header = [&](uint64_t index, uint64_t num, uint64_t factor, uint64_t shift, uint64_t channels,
                            bool valid, uint64_t lost) {
        Header h;
        h.acquisition_time = when;
        h.file_index = index;
        h.lsb_numerator = num;
        h.conversion_factor = factor;
        h.lsb_shift = shift;
        h.channel_count = channels;
        h.lost_valid = valid;
        h.lost_count = lost;
        return h;
    };
    // 976.5625 fs per step; the factor of 1000 fs: 976.5625 / 1000 * 2^64.
    const uint64_t ps = static_cast<uint64_t>((u128(4000000) << 52) / 1000);
    // The factor in the second case is 4000 * 2^52, just under 2^64; 4000000 << 52 on the way
    // there needs 74 bits, which is why it is computed in u128. The third case has a valid lost
    // count of all ones, so that value cannot double as a mark for "no count".
    const HeaderCase cases[] = {
        {"hardware units", header(0, 4000000, 0, 12, 4, false, 0), 976.5625},
        {"picoseconds, lost count", header(3, 4000000, ps, 12, 4, true, 77), 1000.0},
        {"all ones lost count, 200 channels", header(MAX64, 1005000, 0, 12, 200, true, MAX64), 1005000.0 / 4096},
        {"no converter", header(0, 0, 0, 0, 0, false, 0), 0.0},
    };
    // The text header prints local time with the zone's abbreviation, so the strings expected
    // below hold in UTC only. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const HeaderCase& c : cases) {
        for (const auto format : {Writer::BINARY, Writer::CSV}) {
            SCOPED_TRACE(std::string(c.name) + (format == Writer::BINARY ? " binary" : " text"));
            std::ostringstream out;
            c.header.write_to_file(out, format);
            // One record follows the header, the same in both formats: nine zero bytes are channel
            // 0, bit 7 clear for falling, timestamp 0, as is the line "0,F,0". Reading it at the
            // end of the loop shows that the records begin right where header_size says.
            const std::string bytes = out.str() + (format == Writer::BINARY ? std::string(9, '\0') : "0,F,0\n");
            TTMFileReader r = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "h");
            const TTMFileHeader& h = r.header();
            EXPECT_EQ(h.header_size, out.str().size());
            EXPECT_EQ(h.file_index, c.header.file_index);
            EXPECT_EQ(h.lsb_numerator, c.header.lsb_numerator);
            EXPECT_EQ(h.conversion_factor, c.header.conversion_factor);
            EXPECT_EQ(h.lsb_shift, c.header.lsb_shift);
            EXPECT_EQ(h.channel_count, c.header.channel_count);
            // The tolerance is relative, so for "no converter" it is 0 and unit_fs() must return
            // exactly 0.
            EXPECT_NEAR(h.unit_fs(), c.unit_fs, c.unit_fs * 1e-12);
            if (format == Writer::BINARY) {
                EXPECT_EQ(h.format_version, 10u);
                // The binary header stores milliseconds: of .123456789 s the .123 remains. The
                // text header, checked below, goes down to whole seconds only.
                EXPECT_EQ(h.acquisition_time, time_point_cast<milliseconds>(when));
                EXPECT_TRUE(h.acquisition_time_text.empty());
                EXPECT_EQ(h.lost_valid, c.header.lost_valid);
                // Without the flag the count must read as 0, so a caller that looks at the count
                // alone gets no stray number.
                EXPECT_EQ(h.lost_count, c.header.lost_valid ? c.header.lost_count : 0u);
            } else {
                EXPECT_EQ(h.format_version, 0u);
                EXPECT_EQ(h.acquisition_time_text, "2024-03-05 14:07:09 UTC");
                EXPECT_EQ(h.acquisition_time, time_point_cast<milliseconds>(floor<seconds>(when)));
                // False even for the cases written with a valid lost count: the text header has no
                // field for it.
                EXPECT_FALSE(h.lost_valid);
            }
            EXPECT_EQ(r.next(5), (std::vector<Meas>{{0, F, 0}}));
        }
    }
    // The zone belongs to the whole process, so the variable is taken back and tzset called once
    // more; otherwise tests that run later would still see UTC.
    unsetenv("TZ");
    tzset();
}

// The text header's time is local: the reader in the writer's zone gets the
// point in time back, in another zone it keeps the text only.
TEST_F(FileReaderTest, TextHeaderTimeInTheLocalZone) {
    using namespace std::chrono;
    Header h;
    h.acquisition_time = sys_time<nanoseconds>(seconds(1720000000));  // summer: CEST
    // A POSIX rule written out in full, so no zone database has to be installed. The sign counts
    // west of Greenwich, so CET-1 is UTC+1; summer time runs from the last Sunday of March to the
    // last Sunday of October.
    const char* const zone = "CET-1CEST,M3.5.0,M10.5.0/3";
    setenv("TZ", zone, 1);
    tzset();
    std::ostringstream out;
    h.write_to_file(out, Writer::CSV);
    const std::string bytes = out.str();
    TTMFileReader same = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "t");
    // The date, a space, the time and a second space take 10 + 1 + 8 + 1 = 20 characters, so the
    // abbreviation starts at index 20. Here the text reads 2024-07-03 11:46:40 CEST, which is
    // 09:46:40 UTC.
    EXPECT_EQ(same.header().acquisition_time_text.substr(20), "CEST");
    EXPECT_EQ(same.header().acquisition_time, sys_time<milliseconds>(seconds(1720000000)));
    // CEST is no abbreviation of this zone. Reading 11:46:40 as Japanese time would be seven hours
    // off, so no time at all is expected.
    setenv("TZ", "JST-9", 1);
    tzset();
    TTMFileReader other = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "t");
    EXPECT_FALSE(other.header().acquisition_time);
    EXPECT_EQ(other.header().acquisition_time_text, same.header().acquisition_time_text);
    unsetenv("TZ");
    tzset();
}

// A damaged time line (a year of many digits) gives no point in time - the
// text is kept - instead of a value beyond the clock's range.
TEST_F(FileReaderTest, TextHeaderTimeBeyondTheClockIsNone) {
    const std::string bytes =
        "# Acquistion time: 7777777772025-03-05 14:07:09 UTC\n# File index: 0\n"
        "# LSB: (4000000 / 2^12) fs ~= 976.562 fs\n# Total number of channels: 4\n3,R,100\n";
    // The constructor must accept this file: a time that cannot be converted does not make the
    // header damaged, whereas a bad file index or LSB line in damageCases() does.
    TTMFileReader r = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "t");
    EXPECT_FALSE(r.header().acquisition_time);
    EXPECT_EQ(r.header().acquisition_time_text, "7777777772025-03-05 14:07:09 UTC");
}

// ---- series --------------------------------------------------------------------

TEST_F(FileReaderTest, CycledSeriesInIndexOrderEndsBeforeAnotherAcquisitionsFile) {
    for (const auto format : {Writer::BINARY, Writer::CSV}) {
        SCOPED_TRACE(format);
        const std::string ext = format == Writer::BINARY ? ".bin" : ".csv";
        const std::string pattern = dir.path() + "run{:d}" + ext;
        const std::vector<Meas> want = sample(2000, 127);
        uint64_t files = 0;
        {
            // A chunk of 300 records takes at least 2700 bytes and passes the limit of 2000, so
            // each full chunk ends its file. The 2001 records make six such chunks and one of 201.
            // In binary that last one comes to 80 + 201 * 9 = 1889 bytes, under the limit, so file
            // 6 stays the last; its text lines are longer and pass it.
            Writer w(pattern, format, false, nullptr, 100, 2000, 0s, {});
            for (std::size_t i = 0; i < want.size(); i += 300)
                w.write(std::vector<Meas>(want.begin() + i, want.begin() + std::min(want.size(), i + 300)));
            files = w.get_file_count();
            ASSERT_GT(files, 3u);
        }
        // A file of an earlier, longer acquisition right after the series.
        {
            // The old file carries the very index its name has, so the index cannot give it away;
            // its acquisition time of 1000 s after the epoch is what sets it apart. It holds one
            // well-formed record, which would turn up in got if the series ran on into it.
            Header old;
            old.acquisition_time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1000));
            old.file_index = files;
            std::ofstream out(TTMFileSeriesReader::fileName(pattern, files), std::ios::binary);
            old.write_to_file(out, format);
            out << (format == Writer::BINARY ? std::string(9, '\x81') : std::string("1,R,1\n"));
        }

        TTMFileSeriesReader series(pattern);
        EXPECT_EQ(series.path(), TTMFileSeriesReader::fileName(pattern, 0));
        std::vector<Meas> got, block;
        uint64_t last = 0;
        while (series.next(block, 250)) {
            EXPECT_LE(block.size(), 250u);
            // Not strictly greater: a file of 300 records needs at least two blocks of up to 250,
            // so the index repeats between calls.
            EXPECT_GE(series.fileIndex(), last);
            last = series.fileIndex();
            EXPECT_EQ(series.header().file_index, series.fileIndex());
            EXPECT_EQ(series.path(), TTMFileSeriesReader::fileName(pattern, last));
            got.insert(got.end(), block.begin(), block.end());
        }
        EXPECT_TRUE(got == want) << firstDifference(got, want);
        // 300 records fill a file: the last of the 7 chunks is in file 6 (a
        // text file 7 was opened after it, and stays empty).
        EXPECT_EQ(last, 6u);
    }
}

// Four failures of a series: a pattern with no place for the index, no file 0, a file whose header
// has another index than its name, and a file that cannot be read. The first two are thrown on
// construction, the others by the next call that reaches the file, after the records of file 0.
TEST_F(FileReaderTest, SeriesErrors) {
    EXPECT_THROW(TTMFileSeriesReader(dir.path() + "run.bin"), std::invalid_argument);
    try {
        TTMFileSeriesReader s(dir.path() + "none{:d}.bin");
        ADD_FAILURE() << "no file 0";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("none0.bin"), std::string::npos) << e.what();
    }
    // A file of the same acquisition at the wrong place.
    {
        // With a limit of 9 bytes a single record fills a file, so the two writes land in x0.bin
        // and x1.bin.
        Writer w(dir.path() + "x{:d}.bin", Writer::BINARY, false, nullptr, 3, 9, 0s, {});
        w.write({{1, R, 1}});
        w.write({{2, R, 2}});
    }
    // Moved out of the way first because copy_file, without options, fails when its target exists.
    // The new name does not match the pattern.
    std::filesystem::rename(dir.path() + "x1.bin", dir.path() + "x2.bin.keep");
    std::filesystem::copy_file(dir.path() + "x0.bin", dir.path() + "x1.bin");
    TTMFileSeriesReader s(dir.path() + "x{:d}.bin");
    EXPECT_EQ(s.next(10), (std::vector<Meas>{{1, R, 1}}));
    try {
        s.next(10);
        ADD_FAILURE() << "file 1 that says it is file 0 read";
    } catch (const TTMFileError& e) {
        EXPECT_EQ(e.path(), dir.path() + "x1.bin");
        // The file index is the fourth 64-bit word of the header, after magic, version and time: 3
        // * 8 = 24.
        EXPECT_EQ(e.offset(), 24u);
    }
    // A file of the series that the system cannot read is named, not the
    // file before it.
    {
        Writer w(dir.path() + "y{:d}.bin", Writer::BINARY, false, nullptr, 3, 9, 0s, {});
        w.write({{1, R, 1}});
    }
    std::filesystem::remove(dir.path() + "y1.bin");
    // A directory can be opened for reading, but the first read from it fails, so the error comes
    // from the system and is a TTMFileIOError, not the TTMFileError of bad content.
    std::filesystem::create_directory(dir.path() + "y1.bin");
    TTMFileSeriesReader y(dir.path() + "y{:d}.bin");
    EXPECT_EQ(y.next(10), (std::vector<Meas>{{1, R, 1}}));
    try {
        y.next(10);
        ADD_FAILURE() << "a directory read as file 1";
    } catch (const TTMFileIOError& e) {
        EXPECT_EQ(e.path(), dir.path() + "y1.bin");
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
}

// ---- from the simulated board --------------------------------------------------

TTMModule::callback_type into(Writer& w) {
    // The callback keeps a reference to the writer, so no chunk may arrive after the writer is
    // gone. The tests below call stopAndDrain inside the writer's scope for that reason; moving it
    // out would leave a dangling reference.
    return [&w](std::vector<Meas> chunk) { w.write(std::move(chunk)); };
}

// Every unit, both formats: the records the board sent, rescaled as the
// module does, and the header's unit.
TEST_F(FileReaderTest, EveryUnitFromTheBoard) {
    ttmtest::TTMRig rig;
    // The records are compared one for one with the injected tags, so the board must send nothing
    // of its own accord.
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    // Channels 1 to 3 and edges 1 and 2 go through all six pairs. The timestamps start at 2^32, so
    // a value cut to 32 bits would show, and i % 7 keeps the spacing uneven.
    std::vector<simboard::SentTag> tags;
    for (uint64_t i = 0; i < 300; ++i)
        tags.push_back({.channel = static_cast<uint8_t>(1 + i % 3), .edge = static_cast<uint8_t>(1 + i % 2),
                        .timestamp = 0x100000000ull + i * 0x12345679ull + (i % 7)});
    // Hardware units; units finer than the hardware's keep them; coarser
    // ones rescale.
    for (const uint64_t unit : {uint64_t{0}, uint64_t{1}, uint64_t{976}, uint64_t{977}, uint64_t{1000},
                                uint64_t{1000000}, uint64_t{1000000000000}}) {
        for (const auto format : {Writer::BINARY, Writer::CSV}) {
            SCOPED_TRACE(std::to_string(unit) + (format == Writer::BINARY ? " binary" : " text"));
            const std::string path = dir.path() + "unit" + std::to_string(unit) + std::to_string(format);
            uint64_t factor = 0;
            {
                Writer w(path, format, false, &m, 1, 0, 0s, {});
                // Done before every pass, since wait_sent and sent() would otherwise count the
                // tags of the passes before. The writer already exists when enable sets the unit,
                // so the header has to take up the factor later than the writer's construction.
                rig.ttm.clear_sent();
                m.enable(into(w), unit, {}, QelChannel::BOTH);
                rig.ttm.inject(tags);
                ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
                // Stops the board and waits for the outstanding chunks while the writer still
                // lives; without it the last records could fail to reach the file.
                ASSERT_TRUE(ttmtest::stopAndDrain(m));
                factor = m.get_conversion_factor();
            }
            std::vector<Meas> want = ttmtest::records(rig.ttm.sent());
            ASSERT_EQ(want.size(), tags.size());
            // The product needs 128 bits, and the shift drops the fraction. With a unit of 1000
            // the timestamp 4294967296 becomes 4294967296 * 0.9765625 = 4194304000; with 10^12 it
            // becomes 4. A factor of 0 means hardware units and leaves the records alone.
            for (Meas& r : want)
                if (factor) r.timestamp = static_cast<uint64_t>((u128(r.timestamp) * factor) >> 64);
            TTMFileReader r(path);
            EXPECT_EQ(r.header().conversion_factor, factor);
            EXPECT_EQ(r.header().channel_count, 4u);
            const double unit_fs = factor ? static_cast<double>(unit) : 976.5625;
            // Looser than in the header test because the factor is a whole number: for 10^12 fs it
            // is about 1.8 * 10^10, so dropping its fraction alone can shift the unit by some 5
            // parts in 10^11.
            EXPECT_NEAR(r.header().unit_fs(), unit_fs, unit_fs * 1e-9);
            if (format == Writer::BINARY) {
                EXPECT_TRUE(r.header().lost_valid);
            }
            std::vector<Meas> got;
            r.readAll(got);
            EXPECT_TRUE(got == want) << firstDifference(got, want);
        }
    }
}

// Text only, since the channel of a binary record has 7 bits. Channels 128 and 129 would come back
// as 0 and 1 if bit 7 were lost anywhere on the way, and 199 is the highest of 200 channels.
TEST_F(FileReaderTest, TextWithMoreThan128ChannelsFromTheBoard) {
    simboard::ConverterLayout layout;
    layout.converter_metadata[1] = 200;
    layout.channels = 0;
    ttmtest::TTMRig rig({.ttm_bit_num_ch = 8, .channels = 200}, layout);
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    ASSERT_TRUE(rig.loaded());
    TTMModule& m = rig.module();
    const std::string path = dir.path() + "wide.csv";
    const std::vector<simboard::SentTag> tags = {
        {.channel = 199, .edge = 2, .timestamp = 0x100}, {.channel = 128, .edge = 1, .timestamp = 0x101},
        {.channel = 1, .edge = 1, .timestamp = 0x102}, {.channel = 129, .edge = 2, .timestamp = 0x103}};
    {
        Writer w(path, Writer::CSV, false, &m, 1, 0, 0s, {});
        m.enable(into(w), 0, {}, QelChannel::BOTH);
        rig.ttm.inject(tags);
        ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
        ASSERT_TRUE(ttmtest::stopAndDrain(m));
    }
    TTMFileReader r(path);
    EXPECT_EQ(r.header().channel_count, 200u);
    EXPECT_EQ(r.next(100), (std::vector<Meas>{{199, F, 0x100}, {128, R, 0x101}, {1, R, 0x102}, {129, F, 0x103}}));
}

// ---- truncated, foreign and damaged files --------------------------------------

std::string le64(uint64_t v) {
    return ttmfiles::le64Bytes(v);
}

// Ten little-endian words: magic at byte 0, version at 8, time in milliseconds at 16, file index
// at 24, numerator at 32, factor at 40, shift at 48, channel count at 56, lost flag at 64, lost
// count at 72. The defaults make a header the reader accepts; each damage case changes one
// argument.
std::string binaryHeader(uint64_t version = 10, uint64_t flag = 1, uint64_t lost = 5, uint64_t channels = 4) {
    std::string h = le64(ttmfiles::MAGIC) + le64(version);
    for (uint64_t w : {uint64_t{1709647629123}, uint64_t{0}, uint64_t{4000000}, uint64_t{0}, uint64_t{12},
                       channels})
        h += le64(w);
    return h + le64(flag) + le64(lost);
}

// The same three records as LINES, 9 bytes each: 0x83 is channel 3 rising, 0x02 channel 2 falling,
// 0x80 channel 0 rising. Behind the 80-byte header they start at bytes 80, 89 and 98, and the file
// ends at 107.
const std::string RECORDS = std::string("\x83") + le64(5) + std::string("\x02") + le64(MAX64) + std::string("\x80") +
                            le64(0);
const std::string TEXT_HEADER =
    "# Acquistion time: 2024-03-05 14:07:09 UTC\n# File index: 0\n# LSB: (4000000 / 2^12) fs ~= 976.562 fs\n"
    "# Total number of channels: 4\n";
const std::string LINES = "3,R,5\n2,F,18446744073709551615\n0,R,0\n";
// Where the record lines start.
const std::size_t L1 = TEXT_HEADER.size(), L2 = L1 + 6, L3 = L2 + 25;

// Works on a copy, so the good file can be used again for the next case. A length of 0 inserts.
// The argument order differs from std::string::replace: the length comes last.
std::string replaced(std::string s, std::size_t at, const std::string& with, std::size_t length) {
    return s.replace(at, length, with);
}

struct DamageCase {
    const char* name;
    std::string bytes;
    // Records before the fault; -1: the header itself is refused.
    int before;
    // For a header that ends early this is the end of the file; for a record that is cut short it
    // is the record's first byte; otherwise it is the byte or field that cannot be right.
    uint64_t offset;
    // Only a part of the expected reason, searched for within the error's text.
    const char* reason;
    // The text line of the fault; 0: binary, or neither format.
    uint64_t line = 0;
};

// Every case starts from a good file or header and spoils one thing, apart from the two foreign
// ones. A short file counts as truncated only if it begins like a time-tag file: five bytes of the
// magic do, "{}" does not. A last text line needs its line feed, because without it a timestamp
// such as 0 could be the start of a longer number.
std::vector<DamageCase> damageCases() {
    const std::string bin = binaryHeader() + RECORDS;
    const std::string text = TEXT_HEADER + LINES;
    // Places in the LSB line count from here. "# LSB: (4000000 / 2^12)" is 23 characters long, so
    // the factor is inserted at lsb + 23, and the 0 in " * (2^64 / 0)" is 11 further on, at lsb +
    // 34.
    const std::size_t lsb = TEXT_HEADER.find("# LSB");
    return {
        {"binary_cut_in_the_magic", bin.substr(0, 5), -1, 5, "truncated"},
        {"binary_cut_in_the_header", bin.substr(0, 50), -1, 50, "truncated"},
        {"foreign", "PK\x03\x04 something else entirely, longer than a header.", -1, 0, "not a time-tag file"},
        {"foreign_short", "{}", -1, 0, "not a time-tag file"},
        {"binary_magic_damaged", replaced(bin, 3, std::string(1, '\0'), 1), -1, 0, "not a time-tag file"},
        {"binary_version_11", binaryHeader(11) + RECORDS, -1, 8, "version 11"},
        {"binary_lost_flag_2", binaryHeader(10, 2) + RECORDS, -1, 64, "flag 2"},
        {"binary_count_without_flag", binaryHeader(10, 0, 5) + RECORDS, -1, 72, "lost count 5"},
        {"binary_cut_in_the_first_record", bin.substr(0, 84), 0, 80, "4 of its 9 bytes"},
        {"binary_cut_in_the_third_record", bin.substr(0, 106), 2, 98, "8 of its 9 bytes"},
        // A flipped bit turns channel 2 into 34; a 4 where a 4-channel file
        // has channels 0 to 3 (rising: bit 7 does not hide it).
        {"binary_channel_bit_flipped", replaced(bin, 89, "\x22", 1), 1, 89, "channel 34 is not below"},
        {"binary_channel_of_the_count", replaced(bin, 98, "\x84", 1), 2, 98, "channel 4 is not below"},
        {"binary_channel_127_first", replaced(bin, 80, "\x7f", 1), 0, 80, "channel 127 is not below"},
        {"text_cut_in_the_first_line", text.substr(0, 10), -1, 10, "truncated", 1},
        {"text_cut_in_the_lsb_line", text.substr(0, lsb + 20), -1, lsb + 20, "line 3", 3},
        {"text_file_index_damaged", replaced(text, TEXT_HEADER.find("0\n#"), "x", 1), -1,
         TEXT_HEADER.find("0\n#"), "line 2", 2},
        {"text_lsb_factor_0", replaced(text, lsb + 23, " * (2^64 / 0)", 0), -1, lsb + 34, "factor of 0", 3},
        {"text_header_line_missing", replaced(text, lsb, "", TEXT_HEADER.find("# Total") - lsb), -1, lsb + 2,
         "line 3", 3},
        {"text_edge_x", replaced(text, L2 + 2, "X", 1), 1, L2 + 2, "edge", 6},
        // The edges a record must not have, as digits and letters.
        {"text_edge_0", replaced(text, L2 + 2, "0", 1), 1, L2 + 2, "edge", 6},
        {"text_edge_3", replaced(text, L2 + 2, "3", 1), 1, L2 + 2, "edge", 6},
        {"text_edge_both", replaced(text, L2 + 2, "B", 1), 1, L2 + 2, "edge", 6},
        {"text_edge_lower_case", replaced(text, L1 + 2, "r", 1), 0, L1 + 2, "edge", 5},
        {"text_channel_256", replaced(text, L2, "256", 1), 1, L2, "channel 256", 6},
        {"text_channel_of_the_count", replaced(text, L2, "4", 1), 1, L2, "channel 4 is not below", 6},
        {"text_channel_above_128", replaced(text, L3, "200", 1), 2, L3, "channel 200 is not below", 7},
        {"text_timestamp_2_64", replaced(text, L2 + 4, "18446744073709551616", 20), 1, L2 + 4, "above 2^64 - 1", 6},
        {"text_leading_zero", replaced(text, L1, "03", 1), 0, L1, "channel", 5},
        {"text_crlf", replaced(text, L1 + 5, "\r\n", 1), 0, L1 + 5, "goes on", 5},
        {"text_last_line_without_line_feed", text.substr(0, text.size() - 1), 2, L3, "cut short", 7},
        {"text_comment_after_a_record", replaced(text, L2, "# note\n", 0), 1, L2, "channel", 6},
        {"text_empty_line", replaced(text, L2, "\n", 0), 1, L2, "channel", 6},
    };
}

// The parameter is an index into damageCases(), which both the test and the name generator call
// again.
class Damaged : public FileReaderTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Damaged, RecordsBeforeTheFaultFirstThenPathAndOffset) {
    const DamageCase c = damageCases()[GetParam()];
    const std::string path = dir.path() + c.name;
    writeBytes(path, c.bytes);
    const std::vector<Meas> all = {{3, R, 5}, {2, F, MAX64}, {0, R, 0}};
    // A before of -1 becomes an empty list here; the sign is looked at again below to tell a
    // refused header from a fault in the first record.
    const std::vector<Meas> before(all.begin(), all.begin() + std::max(c.before, 0));

    const auto check = [&](const TTMFileError& e, const std::string& name) {
        EXPECT_EQ(e.path(), name);
        EXPECT_EQ(e.offset(), c.offset) << e.what();
        EXPECT_EQ(e.line(), c.line) << e.what();
        EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
        const std::string what = e.what();
        EXPECT_NE(what.find(name), std::string::npos) << what;
        EXPECT_NE(what.find("(byte " + std::to_string(c.offset) + ")"), std::string::npos) << what;
    };
    // The bytes in memory are given the file's path as their name, so the same check fits both
    // sources.
    const auto open = [&](int source) {
        if (source == 0) return TTMFileReader(path);
        return TTMFileReader::fromMemory(c.bytes.data(), c.bytes.size(), path);
    };
    for (const int source : {0, 1}) {
        SCOPED_TRACE(source == 0 ? "file" : "memory");
        // A damaged header must be refused by the construction itself, so there is no reader left
        // to go on with.
        if (c.before < 0) {
            try {
                open(source);
                ADD_FAILURE() << "header accepted";
            } catch (const TTMFileError& e) {
                check(e, path);
            }
            continue;
        }
        TTMFileReader r = open(source);
        std::vector<Meas> block;
        if (!before.empty()) {
            // The block could take 100 records, but the call must return those before the fault
            // and hold the error back for the next call. With no record before it, the first call
            // throws at once.
            ASSERT_TRUE(r.next(block, 100));
            EXPECT_EQ(block, before);
        }
        // Asked twice: a reader that has met a fault must report the same one again, and neither
        // step over it nor claim the end of the file.
        for (int again = 0; again < 2; ++again) {
            try {
                r.next(block, 100);
                ADD_FAILURE() << "fault not reported";
            } catch (const TTMFileError& e) {
                check(e, path);
            }
        }
        // One record a block: the same records, then the same fault.
        TTMFileReader one = open(source);
        for (const Meas& m : before) EXPECT_EQ(one.next(1), std::vector<Meas>{m});
        EXPECT_THROW(one.next(1), TTMFileError);
        // readAll keeps them too.
        TTMFileReader whole = open(source);
        std::vector<Meas> got;
        EXPECT_THROW(whole.readAll(got), TTMFileError);
        // The caller keeps what was read although readAll threw: the good records are appended
        // before the error leaves it.
        EXPECT_EQ(got, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::Range<std::size_t>(0, damageCases().size()),
                         [](const auto& info) { return std::string(damageCases()[info.param].name); });

// Every first byte a binary record can have: its channel is checked against
// the header's count (bit 7, the edge, neither hides nor makes damage); a
// count of 0 (no converter) or of 128 bounds nothing the byte can hold.
TEST_F(FileReaderTest, EveryFirstByteOfABinaryRecordAgainstTheChannelCount) {
    for (const uint64_t channels : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{127}, uint64_t{128},
                                    uint64_t{200}}) {
        // Seven bits hold channels 0 to 127, so a count of 128 or more cannot rule any of them
        // out, and a count of 0 is taken as unknown. With 4 channels the bytes 0x03 and 0x83 pass
        // while 0x04 and 0x84 are refused; with 127 only 0x7F and 0xFF are.
        const unsigned limit = channels == 0 || channels > 128 ? 128u : static_cast<unsigned>(channels);
        for (unsigned b = 0; b < 256; ++b) {
            SCOPED_TRACE(std::to_string(channels) + " channels, byte " + std::to_string(b));
            const std::string bytes =
                binaryHeader(10, 1, 5, channels) + std::string(1, '\x80') + le64(1) + char(b) + le64(2);
            TTMFileReader r = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "b");
            std::vector<Meas> got;
            // A good record of channel 0 stands first, valid for every count tried, so a refusal
            // must come at byte 80 + 9 = 89 with that record already delivered.
            const Meas first{0, R, 1}, second{static_cast<uint8_t>(b & 0x7F), b & 0x80 ? R : F, 2};
            if ((b & 0x7Fu) < limit) {
                r.readAll(got);
                EXPECT_EQ(got, (std::vector<Meas>{first, second}));
                continue;
            }
            try {
                r.readAll(got);
                ADD_FAILURE() << "accepted";
            } catch (const TTMFileError& e) {
                EXPECT_EQ(e.offset(), 89u);
                EXPECT_EQ(e.line(), 0u);
            }
            EXPECT_EQ(got, std::vector<Meas>{first});
        }
    }
}

// Garbage after a valid header reads as no record the board sent: refused
// at the first record whose channel the header does not have, with exactly
// the records before it, whatever the garbage.
TEST_F(FileReaderTest, GarbageAfterAValidHeaderIsRefusedAtItsFirstImpossibleChannel) {
    std::mt19937 rng(52);
    uint64_t refusedAtFirst = 0;
    for (int run = 0; run < 300; ++run) {
        // 900 bytes are exactly 100 records, so no run can end in a cut record and a wrong channel
        // is the one possible fault.
        std::string garbage(900, '\0');
        for (char& c : garbage) c = static_cast<char>(rng());
        const std::string bytes = binaryHeader() + garbage;
        // The tests' own reading of the bytes: where the first channel of 4
        // or more stands.
        std::size_t first = 0;
        while (first < 100 && (static_cast<uint8_t>(garbage[9 * first]) & 0x7F) < 4) ++first;
        ASSERT_LT(first, 100u) << "a run of 100 valid channels: pick another seed";
        refusedAtFirst += first == 0;
        TTMFileReader r = TTMFileReader::fromMemory(bytes.data(), bytes.size(), "garbage");
        std::vector<Meas> got;
        try {
            r.readAll(got);
            ADD_FAILURE() << "garbage read as records";
        } catch (const TTMFileError& e) {
            EXPECT_EQ(e.offset(), 80 + 9 * first);
            EXPECT_NE(e.reason().find("channel count 4"), std::string::npos) << e.what();
        }
        ASSERT_EQ(got.size(), first);
        for (std::size_t i = 0; i < first; ++i) {
            const auto b0 = static_cast<uint8_t>(garbage[9 * i]);
            EXPECT_EQ(got[i], Meas(b0 & 0x7F, b0 & 0x80 ? R : F, ttmfiles::le64(garbage, 9 * i + 1)));
        }
    }
    // Nearly every run is refused before its first record.
    EXPECT_GT(refusedAtFirst, 250u);
}

// A file the board's acquisition wrote, damaged by one byte: the records
// before the damage are the board's, then the error names the file, the
// byte and (text) the line.
TEST_F(FileReaderTest, AFlippedChannelInAFileFromTheBoardIsRefusedAtItsRecord) {
    ttmtest::TTMRig rig;
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    std::vector<simboard::SentTag> tags;
    for (uint64_t i = 0; i < 1000; ++i)
        tags.push_back({.channel = static_cast<uint8_t>(1 + i % 3), .edge = static_cast<uint8_t>(1 + i % 2),
                        .timestamp = 0x100000000ull + i * 977});
    for (const auto format : {Writer::BINARY, Writer::CSV}) {
        SCOPED_TRACE(format == Writer::BINARY ? "binary" : "text");
        const std::string path = dir.path() + (format == Writer::BINARY ? "board.bin" : "board.csv");
        {
            Writer w(path, format, false, &m, 1, 0, 0s, {});
            rig.ttm.clear_sent();
            m.enable(into(w), 0, {}, QelChannel::BOTH);
            rig.ttm.inject(tags);
            ASSERT_TRUE(rig.ttm.wait_sent(tags.size()));
            ASSERT_TRUE(ttmtest::stopAndDrain(m));
        }
        const std::vector<Meas> sent = ttmtest::records(rig.ttm.sent());
        ASSERT_EQ(sent.size(), tags.size());
        std::string bytes = qeltest::readFile(path).value();
        // Reads the undamaged bytes first, to learn where the header ends and to make sure that
        // the count is 4, on which the choice of the damage below rests.
        TTMFileReader clean = TTMFileReader::fromMemory(bytes.data(), bytes.size(), path);
        ASSERT_EQ(clean.header().channel_count, 4u);
        const uint64_t headerSize = clean.header().header_size;

        // Record 600's channel: bit 4 in binary, its digit in text.
        uint64_t at = 0, line = 0;
        if (format == Writer::BINARY) {
            at = headerSize + 9 * 600;
            // Record 600, counted from 0, is channel 1 rising: 0x81 becomes 0x91, channel 17. The
            // flip adds 16 to any of the channels 1 to 3, so the result is never below 4.
            bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        } else {
            at = headerSize;
            // Steps over 600 line feeds from the first record line on, which leaves at on the
            // first character of record 600, its single channel digit.
            for (int i = 0; i < 600; ++i) at = bytes.find('\n', at) + 1;
            bytes[at] = '7';
            line = 5 + 600;
        }
        writeBytes(path, bytes);
        TTMFileReader r(path);
        std::vector<Meas> got;
        try {
            r.readAll(got);
            ADD_FAILURE() << "damage read";
        } catch (const TTMFileError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(e.offset(), at);
            EXPECT_EQ(e.line(), line);
        }
        EXPECT_TRUE(got == std::vector<Meas>(sent.begin(), sent.begin() + 600)) << firstDifference(got, sent);
    }
}

TEST_F(FileReaderTest, FilesTheSystemCannotOpenOrReadNameThePathAndOffset) {
    try {
        TTMFileReader r(dir.path() + "missing.bin");
        ADD_FAILURE() << "opened";
    } catch (const TTMFileIOError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos);
        EXPECT_EQ(e.path(), dir.path() + "missing.bin");
        // No byte was read when opening fails, so there is no offset; a failing first read, as
        // below, gives offset 0 instead. A caller can tell the two apart by this.
        EXPECT_FALSE(e.offset());
    }
    // A directory opens, and its first read fails.
    try {
        TTMFileReader r(dir.path());
        ADD_FAILURE() << "read";
    } catch (const TTMFileIOError& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
        EXPECT_EQ(e.path(), dir.path());
        EXPECT_EQ(e.offset(), 0u);
    }
}

}  // namespace

}  // namespace ttm_file_reader_test
