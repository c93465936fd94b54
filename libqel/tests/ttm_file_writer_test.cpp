// The time-tag file writer on its own (no module): bytes of both formats,
// cycling by size, time and count, the final header, and the failures it
// reports instead of losing data.

#include "child_process.h"
#include "log_capture.h"
#include "modules/ttmfilewriter.h"
#include "ttm_files_read.h"
#include "ttmfilewriter_test_hooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ttm_file_writer_test {

namespace {

using namespace std::chrono_literals;
using namespace ttmfiles;
using Writer = TTMModule::file_writer;
using Header = TTMModule::file_writer::Header;

constexpr uint8_t R = QelChannel::RISING;
constexpr uint8_t F = QelChannel::FALLING;

// The result depends on the arguments alone, so a test can call it again to get the expected
// records instead of keeping them. Channels cycle 0 to 3, every third record starting with the
// first is falling, and timestamps step by 7: someRecords(3, 10) gives (0, F, 10), (1, R, 17), (2,
// R, 24). Each record takes 9 bytes in the binary format, which the size limits below rely on.
std::vector<Meas> someRecords(std::size_t n, uint64_t first = 1000) {
    std::vector<Meas> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(static_cast<uint8_t>(i % 4), (i % 3) ? R : F, first + 7 * i);
    return out;
}

// The struct handed over has lost_events filled in and nothing else. A test that needs two hooks
// at once must fill one FileWriterHooks itself, as the full-disk test does, rather than call two
// of these helpers in a row.
void setLostHook(std::function<uint64_t()> f) {
    qel_test::FileWriterHooks h;
    h.lost_events = std::move(f);
    qel_test::setFileWriterHooks(std::move(h));
}

void setClockHook(std::function<std::chrono::steady_clock::time_point()> f) {
    qel_test::FileWriterHooks h;
    h.steady_now = std::move(f);
    qel_test::setFileWriterHooks(std::move(h));
}

// Sets TZ for the test's duration.
class ScopedTZ {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may
    // stop being valid once the environment changes. tzset makes the C library take up the new
    // zone.
    explicit ScopedTZ(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTZ() {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which differs from set to an empty string: the destructor
    // then removes the variable instead of giving it a value.
    std::optional<std::string> saved;
};

// Base of all tests here: a temporary directory for the files, a capture of the log, and a record
// of each call to the stop callback. Writers made by make() hold a pointer to the fixture, so they
// must be gone before it is.
class FileWriterTest : public ::testing::Test {
protected:
    // The hooks are set through a free function and outlive the test body, and several of them
    // capture the test's locals by reference. Clearing them here keeps a later test from calling
    // into a dead stack frame.
    void TearDown() override { qel_test::setFileWriterHooks({}); }

    std::string path(const std::string& name) const { return dir.path() + name; }
    // A missing file fails the test without ending it; the caller goes on with an empty string, so
    // callers that index into the result assert its size first.
    std::string contents(const std::string& name) const {
        auto c = qeltest::readFile(path(name));
        EXPECT_TRUE(c.has_value()) << name;
        return c.value_or("");
    }

    // With the defaults there is one file and no limit: zero for size or time means that limit is
    // off. The stop callback stores the id of the thread it runs on, so tests can check both how
    // often and where it was called.
    std::unique_ptr<Writer> make(const std::string& name, Writer::file_format format, uint16_t count = 1,
                                 uint64_t size = 0, std::chrono::seconds time = 0s) {
        return std::make_unique<Writer>(path(name), format, false, nullptr, count, size, time,
                                        [this] { stops.push_back(std::this_thread::get_id()); });
    }

    qeltest::TempDir dir;
    qeltest::LogCapture log;
    // Not guarded by a lock. Where a second thread writes, the test joins it before looking here.
    std::vector<std::thread::id> stops;
};

// ---------------------------------------------------------------------------
// Bytes

struct RecordCase {
    Meas record;
    std::vector<uint8_t> binary;
    std::string text;
};

// In the binary form, bit 7 of the first byte is set for a rising edge and the low seven bits are
// the channel, so channel 3 rising is 0x80 | 3 = 0x83 and falling is 0x03. The timestamp follows
// as eight bytes, lowest first. The cases include channel 127 and timestamps with the top bit set,
// which would show a sign error.
const RecordCase RECORD_CASES[] = {
    {{3, R, 0x0102030405060708ull}, {0x83, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, "3,R,72623859790382856\n"},
    {{3, F, 0x0102030405060708ull}, {0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, "3,F,72623859790382856\n"},
    {{2, F, 5}, {0x02, 0x05, 0, 0, 0, 0, 0, 0, 0}, "2,F,5\n"},
    {{0, R, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0, 0}, "0,R,0\n"},
    {{127, R, ~uint64_t{0}}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "127,R,18446744073709551615\n"},
    {{127, F, 0x8000000000000000ull}, {0x7F, 0, 0, 0, 0, 0, 0, 0, 0x80}, "127,F,9223372036854775808\n"},
};

// All cases go out as one chunk, so the bytes also show that records follow each other without
// padding. The inner block destroys both writers before the files are read.
TEST_F(FileWriterTest, RecordBytesOfBothFormats) {
    std::vector<Meas> chunk;
    std::string binary, text;
    for (const RecordCase& c : RECORD_CASES) {
        chunk.push_back(c.record);
        binary.append(c.binary.begin(), c.binary.end());
        text += c.text;
    }
    {
        auto b = make("r.bin", Writer::BINARY);
        auto t = make("r.csv", Writer::CSV);
        b->write(chunk);
        t->write(chunk);
        // The size getters count record bytes and leave out the header: six records give 54 here,
        // while the file on disk has 80 + 54 = 134 bytes.
        EXPECT_EQ(b->get_total_size(), binary.size());
        EXPECT_EQ(t->get_total_size(), text.size());
        EXPECT_EQ(t->get_current_file_size(), text.size());
    }
    const std::string bin = contents("r.bin");
    ASSERT_EQ(bin.size(), 80 + binary.size());
    EXPECT_EQ(bin.substr(80), binary);

    const std::string csv = contents("r.csv");
    // Four header lines, then the records.
    std::size_t body = 0;
    // Each round moves body to just after the next newline, so after four rounds it is the offset
    // of the first record line.
    for (int i = 0; i < 4; ++i) body = csv.find('\n', body) + 1;
    EXPECT_EQ(csv.substr(body), text);
}

// Text lines are the formatter's "{:d},{:c},{:d}\n", byte for byte, over
// every channel and timestamps of every length.
TEST_F(FileWriterTest, TextLinesMatchTheFormatter) {
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 rng(5);
    std::vector<Meas> chunk;
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        // The random shift by 0 to 63 bits spreads the timestamps over all magnitudes; without it
        // nearly all would have 18 to 20 digits and short numbers would go untested.
        const uint64_t ts = rng() >> (rng() % 64);
        // The edge flips after every 256 records, so each channel from 0 to 255 appears with both
        // edges. Channels above 127 are fine in text, which has no edge bit to share a byte with.
        const Meas m(static_cast<uint8_t>(i % 256), (i / 256) % 2 ? R : F, ts);
        chunk.push_back(m);
        want += fmt::format("{:d},{:c},{:d}\n", unsigned(m.channel), m.edge == F ? 'F' : 'R', m.timestamp);
    }
    {
        auto t = make("f.csv", Writer::CSV);
        t->write(chunk);
        EXPECT_EQ(t->get_total_size(), want.size());
    }
    const std::string csv = contents("f.csv");
    std::size_t body = 0;
    for (int i = 0; i < 4; ++i) body = csv.find('\n', body) + 1;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 20000 lines.
    EXPECT_TRUE(csv.substr(body) == want);
}

// The header is ten little-endian 64-bit words, word k at offset 8 * k. Most fields get a value
// whose bytes all differ, so a swapped field or a wrong byte order shows. The time is cut to whole
// milliseconds: 1'700'000'000'123'456'789 ns becomes 1'700'000'000'123.
TEST_F(FileWriterTest, BinaryHeaderFieldsAtTheirOffsets) {
    Header h;
    h.acquisition_time = std::chrono::sys_time<std::chrono::nanoseconds>(1'700'000'000'123'456'789ns);
    h.file_index = 0x0000000000000007ull;
    h.lsb_numerator = 0x1122334455667788ull;
    h.conversion_factor = 0x99AABBCCDDEEFF00ull;
    h.lsb_shift = 12;
    h.channel_count = 0x0102;
    struct Case {
        bool valid;
        uint64_t count;
        // The last two words: whether the lost count is valid, and the count. When it is not valid
        // the count is written as all ones even though the header object holds 55, so a reader
        // cannot mistake "unknown" for a number; a valid count of 0 stays 0.
        uint64_t word8, word9;
    } cases[] = {{false, 55, 0, ALL_ONES}, {true, 0, 1, 0}, {true, 0x0123456789ABCDEFull, 1, 0x0123456789ABCDEFull}};
    for (const Case& c : cases) {
        h.lost_valid = c.valid;
        h.lost_count = c.count;
        std::ostringstream out;
        h.write_to_file(out, Writer::BINARY);
        const std::string b = out.str();
        ASSERT_EQ(b.size(), 80u);
        const std::string expected = le64Bytes(0x69B58C9FF09A8CE2ull) + le64Bytes(10) +
                                     le64Bytes(1'700'000'000'123ull) +
                                     le64Bytes(7) + le64Bytes(0x1122334455667788ull) +
                                     le64Bytes(0x99AABBCCDDEEFF00ull) + le64Bytes(12) + le64Bytes(0x0102) +
                                     le64Bytes(c.word8) + le64Bytes(c.word9);
        EXPECT_EQ(b, expected) << "lost_valid " << c.valid;
        // The magic's bytes as they lie in the file.
        EXPECT_EQ(static_cast<uint8_t>(b[0]), 0xE2);
        EXPECT_EQ(static_cast<uint8_t>(b[7]), 0x69);
    }
}

// Expected values come from the C library itself, so the header's rounding is held to that of "%g"
// with its six significant digits.
std::string printfG(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The zone is pinned to UTC because the text header prints local time with the zone's name. The
// 999 ms in the time are dropped, not rounded up to the next second, and the lost count set below
// must not appear in the text at all. A conversion factor of 0 leaves out the "2^64 /" term. With
// 18014398509481984000 that term is 1.024, and 976.5625 * 1.024 = 1000.
TEST_F(FileWriterTest, TextHeaderLines) {
    ScopedTZ tz("UTC");
    struct Case {
        uint64_t numerator, shift, factor;
        std::string lsb_line;
    } cases[] = {
        // 976.5625 is a tie at six digits: printf gives 976.562.
        {4000000, 12, 0, "# LSB: (4000000 / 2^12) fs ~= 976.562 fs"},
        {1005000, 12, 0, "# LSB: (1005000 / 2^12) fs ~= " + printfG(1005000.0 / 4096) + " fs"},
        {8000000, 13, 0, "# LSB: (8000000 / 2^13) fs ~= 976.562 fs"},
        {2500000, 0, 0, "# LSB: (2500000 / 2^0) fs ~= 2.5e+06 fs"},
        {3125, 7, 0, "# LSB: (3125 / 2^7) fs ~= " + printfG(3125.0 / 128) + " fs"},
        // 976.5625 fs rescaled to 1000 fs steps.
        {4000000, 12, 18014398509481984000ull,
         "# LSB: (4000000 / 2^12) * (2^64 / 18014398509481984000) fs ~= 1000 fs"},
        {4000000, 12, 3,
         "# LSB: (4000000 / 2^12) * (2^64 / 3) fs ~= " + printfG(976.5625 * (18446744073709551616.0 / 3)) + " fs"},
    };
    for (const Case& c : cases) {
        Header h;
        h.acquisition_time = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 14h + 7min + 9s + 999ms;
        h.file_index = 7;
        h.lsb_numerator = c.numerator;
        h.lsb_shift = c.shift;
        h.conversion_factor = c.factor;
        h.channel_count = 4;
        h.lost_valid = true;
        h.lost_count = 99;
        std::ostringstream out;
        h.write_to_file(out, Writer::CSV);
        EXPECT_EQ(out.str(), "# Acquistion time: 2024-03-05 14:07:09 UTC\n"
                             "# File index: 7\n" +
                                 c.lsb_line +
                                 "\n"
                                 "# Total number of channels: 4\n");
    }
    // Guards the literals in the table: they hold only if this platform's printf rounds the tie to
    // the even digit.
    EXPECT_EQ(printfG(976.5625), "976.562");
}

// In a TZ string the offset is what must be added to local time to get UTC, so "CET-1" is one hour
// ahead of UTC. 5 March lies before the switch on the last Sunday of March, hence 13:07:09 UTC
// prints as 14:07:09 CET and not CEST.
TEST_F(FileWriterTest, TextHeaderTimeIsLocal) {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    Header h;
    h.acquisition_time = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 13h + 7min + 9s;
    std::ostringstream out;
    h.write_to_file(out, Writer::CSV);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "# Acquistion time: 2024-03-05 14:07:09 CET");
}

TEST_F(FileWriterTest, FileHeadersFromTheWriter) {
    const auto before = std::chrono::system_clock::now();
    {
        // One record is 9 bytes and reaching the size limit is enough, so each write ends a file:
        // the first moves on to h1.bin, the second hits the count limit of 2.
        auto b = make("h{:d}.bin", Writer::BINARY, 2, 9);
        auto t = make("h.csv", Writer::CSV);
        b->write(someRecords(1));
        b->write(someRecords(1));
        t->write(someRecords(1));
    }
    const auto after = std::chrono::system_clock::now();
    const auto ms = [](auto t) {
        using std::chrono::milliseconds;
        return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
    };
    for (int i = 0; i < 2; ++i) {
        auto f = parseBinary(contents("h" + std::to_string(i) + ".bin"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header[W_MAGIC], MAGIC);
        EXPECT_EQ(f->header[W_VERSION], 10u);
        EXPECT_EQ(f->header[W_INDEX], uint64_t(i));
        EXPECT_GE(f->header[W_TIME_MS], ms(before) - 1);
        EXPECT_LE(f->header[W_TIME_MS], ms(after));
        // No module: no converter values and no lost count.
        EXPECT_EQ(f->header[W_LSB_NUM], 0u);
        EXPECT_EQ(f->header[W_CHANNELS], 0u);
        EXPECT_EQ(f->header[W_LOST_VALID], 0u);
        EXPECT_EQ(f->header[W_LOST], ALL_ONES);
        EXPECT_EQ(f->records, someRecords(1));
    }
    const TextFile t = parseText(contents("h.csv"));
    ASSERT_EQ(t.header_lines.size(), 4u);
    EXPECT_EQ(t.header_lines[0].rfind("# Acquistion time: ", 0), 0u);
    EXPECT_EQ(t.header_lines[1], "# File index: 0");
    EXPECT_EQ(t.header_lines[2], "# LSB: (0 / 2^0) fs ~= 0 fs");
    EXPECT_EQ(t.header_lines[3], "# Total number of channels: 0");
}

// ---------------------------------------------------------------------------
// Cycling

TEST_F(FileWriterTest, SizeLimitEndsAFileAtTheChunkBoundary) {
    // Twelve records are 108 bytes, above the limit of 100, yet all land in run0.bin, for 80 + 108
    // = 188 bytes: a chunk is not split over two files. The next file is opened within the same
    // write call, so the file count is 2 and the current size 0 before any record reaches it. The
    // finished file is already complete on disk while the writer lives.
    auto w = make("run{:d}.bin", Writer::BINARY, 3, 100);
    w->write(someRecords(12));
    EXPECT_EQ(contents("run0.bin").size(), 188u);
    EXPECT_TRUE(std::filesystem::exists(path("run1.bin")));
    EXPECT_EQ(w->get_total_size(), 108u);
    EXPECT_EQ(w->get_current_file_size(), 0u);
    EXPECT_EQ(w->get_file_count(), 2u);
    EXPECT_TRUE(w->is_running());

    // Below the limit nothing cycles; the chunk that passes it ends the file.
    w->write(someRecords(11));
    // 11 * 9 = 99, one byte short of the limit; the single record after it brings the file to 108.
    EXPECT_EQ(w->get_current_file_size(), 99u);
    EXPECT_EQ(w->get_file_count(), 2u);
    w->write(someRecords(1));
    // Counts files opened, not files finished. The third one is open and still writable, so the
    // stop callback has not run.
    EXPECT_EQ(w->get_file_count(), 3u);
    EXPECT_EQ(w->get_total_size(), 216u);
    EXPECT_EQ(contents("run1.bin").size(), 188u);
    EXPECT_TRUE(stops.empty());
}

// The write that fills the last file does the final work itself: it reads the lost count, puts it
// in the header and calls the stop callback, all on the writing thread. Later chunks are dropped
// without being counted, so the total is 9 + 18 = 27.
TEST_F(FileWriterTest, CountLimitWritesTheLastHeaderAndStopsOnce) {
    std::atomic<int> lost_reads{0};
    setLostHook([&] {
        ++lost_reads;
        return uint64_t{42};
    });
    auto w = make("c{:d}.bin", Writer::BINARY, 2, 9);
    std::thread::id writer_thread;
    std::thread t([&] {
        writer_thread = std::this_thread::get_id();
        w->write(someRecords(1, 10));
        EXPECT_TRUE(w->is_running());
        w->write(someRecords(2, 20));
        EXPECT_FALSE(w->is_running());
        w->write(someRecords(3, 30));  // dropped
    });
    t.join();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], writer_thread);
    EXPECT_EQ(w->get_total_size(), 27u);
    EXPECT_EQ(w->get_file_count(), 2u);
    // Destroying a writer that has already stopped must neither call the callback again nor read
    // the lost count a second time.
    w.reset();
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(lost_reads.load(), 1);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"c0.bin", "c1.bin"}));

    auto f0 = parseBinary(contents("c0.bin"));
    auto f1 = parseBinary(contents("c1.bin"));
    ASSERT_TRUE(f0 && f1);
    EXPECT_EQ(f0->header[W_LOST_VALID], 0u);
    EXPECT_EQ(f0->header[W_LOST], ALL_ONES);
    EXPECT_EQ(f1->header[W_LOST_VALID], 1u);
    EXPECT_EQ(f1->header[W_LOST], 42u);
    EXPECT_EQ(f1->header[W_INDEX], 1u);
    EXPECT_EQ(f0->records, someRecords(1, 10));
    EXPECT_EQ(f1->records, someRecords(2, 20));
}

// Which files get the lost count: only the one open at the count limit or
// at destruction.
struct LastHeaderCase {
    const char* name;
    Writer::file_format format;
    uint16_t count;
    uint64_t size;
    // Number of records in each chunk, in the order written.
    std::vector<std::size_t> chunks;
    std::vector<bool> lost_valid;  // per file
};

class LastHeader : public FileWriterTest, public ::testing::WithParamInterface<LastHeaderCase> {};

// Besides the headers, the records of all files joined in index order must equal what was
// accepted, so nothing is lost, repeated or moved at a file change.
TEST_P(LastHeader, LandsOnlyInTheRightFiles) {
    const LastHeaderCase& c = GetParam();
    setLostHook([] { return uint64_t{7}; });
    std::vector<Meas> all;
    {
        auto w = make("l{:d}.bin", c.format, c.count, c.size);
        uint64_t ts = 0;
        for (std::size_t n : c.chunks) {
            auto chunk = someRecords(n, ts);
            // Steps far beyond the few timestamps in a chunk, so records of different chunks
            // cannot be taken for each other.
            ts += 1000;
            // Asked before the write: a chunk that meets a running writer is kept whole, even if
            // that same chunk makes it stop.
            if (w->is_running()) all.insert(all.end(), chunk.begin(), chunk.end());
            w->write(chunk);
        }
    }
    ASSERT_EQ(dir.entries().size(), c.lost_valid.size());
    std::vector<Meas> read;
    for (std::size_t i = 0; i < c.lost_valid.size(); ++i) {
        // With a maximum of one file the name is used literally, braces included; otherwise the
        // index replaces the placeholder.
        auto f = parseBinary(contents(c.count == 1 ? "l{:d}.bin" : "l" + std::to_string(i) + ".bin"));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header[W_LOST_VALID], c.lost_valid[i] ? 1u : 0u) << "file " << i;
        EXPECT_EQ(f->header[W_LOST], c.lost_valid[i] ? 7u : ALL_ONES) << "file " << i;
        read.insert(read.end(), f->records.begin(), f->records.end());
    }
    EXPECT_EQ(read, all);
}

// The limit of 18 bytes is two records. In LimitReached the chunks of 2, 3 and 2 records fill
// files 0, 1 and 2, and the last chunk of 4 comes after the stop and is dropped. In
// DestroyedInFile1 the single record leaves file 1 below the limit, so the destructor writes its
// final header.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastHeader,
    ::testing::Values(
        // Count limit reached in file 2: files 0 and 1 keep no count.
        LastHeaderCase{"LimitReached", Writer::BINARY, 3, 18, {2, 3, 2, 4}, {false, false, true}},
        // Destroyed while file 1 is open.
        LastHeaderCase{"DestroyedInFile1", Writer::BINARY, 3, 18, {2, 1}, {false, true}},
        // Destroyed right after a cycle: the fresh file gets only the last header.
        LastHeaderCase{"DestroyedAfterCycle", Writer::BINARY, 3, 18, {2}, {false, true}},
        LastHeaderCase{"SingleFile", Writer::BINARY, 1, 0, {5, 5}, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileWriterTest, TimeLimitThroughTheClockHook) {
    // Shared with the hook, which stays installed until TearDown, after this function's locals are
    // gone.
    auto now = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
    setClockHook([now] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    });
    // Time is looked at when a chunk is written, and a file ends once it has been open for more
    // than 5 s. This differs from the size limit, where being equal is enough.
    auto w = make("t{:d}.csv", Writer::CSV, 2, 0, 5s);
    w->write(someRecords(3));
    EXPECT_EQ(w->get_file_count(), 1u);
    *now += 5'000'000'000;  // exactly the limit: not more than it
    w->write(someRecords(3));
    EXPECT_EQ(w->get_file_count(), 1u);
    *now += 1'000'000;
    w->write(someRecords(3));
    EXPECT_EQ(w->get_file_count(), 2u);
    EXPECT_TRUE(w->is_running());
    // The new file's time counts from its opening.
    *now += 5'000'000'000;
    w->write(someRecords(1));
    EXPECT_TRUE(w->is_running());
    *now += 1;
    w->write(someRecords(1));
    EXPECT_FALSE(w->is_running());
    EXPECT_EQ(stops.size(), 1u);
    w.reset();
    // The chunk that finds the time exceeded still goes into the old file, so t0 holds three
    // chunks of three records and t1 two single records.
    EXPECT_EQ(parseText(contents("t0.csv")).records.size(), 9u);
    EXPECT_EQ(parseText(contents("t1.csv")).records.size(), 2u);
}

// The first header does not go out when the file is opened: a text file without a chunk stays at
// zero bytes. A binary file gets its 80-byte header from the destructor, so it can be parsed even
// with no records.
TEST_F(FileWriterTest, DestroyedBeforeAnyChunk) {
    make("empty.bin", Writer::BINARY).reset();
    make("empty.csv", Writer::CSV).reset();
    const std::string bin = contents("empty.bin");
    ASSERT_EQ(bin.size(), 80u);
    EXPECT_EQ(le64(bin, 0), MAGIC);
    EXPECT_EQ(le64(bin, 40), 0u);  // conversion factor
    EXPECT_EQ(le64(bin, 64), 0u);  // no module: no lost count
    EXPECT_EQ(le64(bin, 72), ALL_ONES);
    EXPECT_EQ(contents("empty.csv"), "");
}

// The base is not treated as a format pattern when there is just one file, so braces in a user's
// name survive.
TEST_F(FileWriterTest, SingleFileKeepsTheBaseAsItStands) {
    auto w = make("a{:d}.bin", Writer::BINARY, 1);
    w.reset();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a{:d}.bin"});
}

// The getters are called from one thread while another writes. A chunk is 225 bytes and four of
// them reach the 900-byte limit, so 200 chunks fill exactly 50 files; the last chunk hits the
// count limit but is still written and counted.
TEST_F(FileWriterTest, GettersReadWhileWriting) {
    auto w = make("g{:d}.bin", Writer::BINARY, 50, 900);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) w->write(someRecords(25));
        done = true;
    });
    uint64_t last_total = 0;
    while (!done) {
        const uint64_t total = w->get_total_size();
        // The total may lag behind the writer but must not go backwards.
        EXPECT_GE(total, last_total);
        last_total = total;
        EXPECT_LE(w->get_current_file_size(), 900u + 225u);
        EXPECT_LE(w->get_file_count(), 50u);
        (void)w->is_running();
    }
    worker.join();
    EXPECT_EQ(w->get_total_size(), 200u * 225u);
    EXPECT_EQ(w->get_file_count(), 50u);
}

// ---------------------------------------------------------------------------
// Refusals and failures

TEST_F(FileWriterTest, ConstructorRefusals) {
    struct Case {
        const char* base;
        bool append;
        uint16_t count;
        std::string message;  // empty: the formatter's exception
    } cases[] = {
        {"x{:d}.bin", true, 0, "File count cannot be less than one"},
        {"x{:d}.bin", true, 2, "Append mode is no longer supported"},
        {"run.bin", false, 3, "does not change with the file index"},
        {"run{:d}{}.bin", false, 2, ""},
    };
    for (const Case& c : cases) {
        auto construct = [&] {
            Writer w(path(c.base), Writer::BINARY, c.append, nullptr, c.count, 0, 0s, {});
        };
        if (c.message.empty()) {
            EXPECT_THROW(construct(), fmt::format_error) << c.base;
        } else {
            try {
                construct();
                ADD_FAILURE() << c.base << ": no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
    // The arguments are checked before a file is opened, so a refusal leaves nothing behind on
    // disk.
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_THROW(Writer(path("f.bin"), static_cast<Writer::file_format>(2), false, nullptr, 1, 0, 0s, {}),
                 std::invalid_argument);
}

// While constructing, the exception is the sole report: the stop callback must not run, since the
// caller does not have a writer yet.
TEST_F(FileWriterTest, FirstFileThatCannotBeOpenedThrows) {
    const std::string missing = path("no-such-dir/run.bin");
    try {
        Writer w(missing, Writer::BINARY, false, nullptr, 1, 0, 0s, [this] { stops.push_back({}); });
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    EXPECT_TRUE(stops.empty());
}

// After construction there is no caller to throw to, so failing to open the next file stops the
// writer, logs once with the path and calls the callback. The 18 bytes that filled f0 stay valid
// and counted, and the file count stays 1 because f1 was not opened.
TEST_F(FileWriterTest, LaterFileThatCannotBeOpenedStops) {
    // File 1's name is taken by a directory.
    ASSERT_EQ(::mkdir(path("f1").c_str(), 0755), 0);
    auto w = make("f{:d}", Writer::BINARY, 3, 9);
    w->write(someRecords(2));
    EXPECT_FALSE(w->is_running());
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, path("f1")), 1u) << log.dump();
    w->write(someRecords(2));
    EXPECT_EQ(w->get_total_size(), 18u);
    EXPECT_EQ(w->get_file_count(), 1u);
    w.reset();
    EXPECT_EQ(stops.size(), 1u);
    auto f0 = parseBinary(contents("f0"));
    ASSERT_TRUE(f0);
    EXPECT_EQ(f0->records, someRecords(2));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"f0", "f1"}));
}

// /dev/full opens normally and refuses every write with ENOSPC, so the constructor succeeds and
// the first chunk fails.
TEST_F(FileWriterTest, WriteFailureOnAFullDevice) {
    for (Writer::file_format format : {Writer::BINARY, Writer::CSV}) {
        stops.clear();
        log.clear();
        auto w = std::make_unique<Writer>("/dev/full", format, false, nullptr, 1, 0, 0s,
                                          [this] { stops.push_back(std::this_thread::get_id()); });
        EXPECT_TRUE(w->is_running());
        w->write(someRecords(100));
        // Checked right after the write: 900 bytes could sit in a stream buffer, so this holds
        // only if the data is pushed to the device before write returns.
        EXPECT_FALSE(w->is_running());
        EXPECT_EQ(stops.size(), 1u);
        EXPECT_EQ(w->get_total_size(), 0u);
        EXPECT_EQ(w->get_current_file_size(), 0u);
        EXPECT_EQ(log.countContaining(libqelLog::ERROR, "/dev/full"), 1u) << log.dump();
        w->write(someRecords(100));
        w.reset();
        EXPECT_EQ(stops.size(), 1u);
        // Neither the chunk after the failure nor the destructor may log a second error.
        EXPECT_EQ(log.records(libqelLog::ERROR).size(), 1u) << log.dump();
    }
}

// A write that fails after good ones: the process's file size limit makes
// the second chunk fail part way, inside its fifth record.
TEST_F(FileWriterTest, WriteFailureAfterGoodChunksCountsOnlyThem) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, the write past the limit fails with an error
    // code that the writer can handle.
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    {
        auto w = make("limit.bin", Writer::BINARY);
        struct rlimit lim = old;
        // Room for the header, the first chunk of 90 bytes and 40 more: four records of 9 bytes
        // and 4 bytes of the fifth.
        lim.rlim_cur = 80 + 90 + 40;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        w->write(someRecords(10));
        w->write(someRecords(10, 5000));
        // The limit applies to the whole process, so it is lifted before the checks and before the
        // destructor touches the file again.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_FALSE(w->is_running());
        // Four whole records of the second chunk reached the file.
        EXPECT_EQ(w->get_total_size(), 90u + 36u);
        EXPECT_EQ(stops.size(), 1u);
        ASSERT_TRUE(w->get_error());
        EXPECT_NE(w->get_error()->find(path("limit.bin")), std::string::npos) << *w->get_error();
        w->write(someRecords(10));
    }
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, path("limit.bin")), 1u) << log.dump();
    // Whole records only, as many as counted; the final header says the file
    // is incomplete.
    const std::string b = contents("limit.bin");
    // 80 + 90 + 36 = 206, though the limit let 210 bytes through: the 4 stray bytes of the broken
    // record are no longer in the file.
    ASSERT_EQ(b.size(), 80u + 126u);
    auto f = parseBinary(b);
    ASSERT_TRUE(f);
    std::vector<Meas> want = someRecords(10);
    const std::vector<Meas> second = someRecords(4, 5000);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(f->records, want);
    EXPECT_EQ(f->header[W_LOST_VALID], 0u);
    EXPECT_EQ(f->header[W_LOST], ALL_ONES);
}

// A disk that fills up, through the writer's write hook: the disk takes
// `space` more bytes over all files, then every write fails with ENOSPC.
struct FullDiskCase {
    const char* name;
    Writer::file_format format;
    // Bytes the disk still takes, headers included.
    uint64_t space;
    std::size_t chunks;  // of 10 records each
    uint16_t max_file_count;
    uint64_t max_file_size;
};

class FullDisk : public FileWriterTest, public ::testing::WithParamInterface<FullDiskCase> {};

// Wherever the space runs out, the files must parse, hold a prefix of what was sent and agree with
// the counted bytes, and the error text must stay available from get_error.
TEST_P(FullDisk, WholeRecordsCountsThatAgreeAndTheErrorKept) {
    const FullDiskCase& c = GetParam();
    // Shared so that copies of the hook draw on the same remaining space.
    auto space = std::make_shared<uint64_t>(c.space);
    qel_test::FileWriterHooks h;
    // Gives the writer a count it could store. Without this, the "not valid" mark checked in the
    // last header would prove nothing, as a writer with no module has no count anyway.
    h.lost_events = [] { return uint64_t{0}; };
    h.write = [space](int fd, const void* data, std::size_t size) -> long {
        if (*space == 0) {
            errno = ENOSPC;
            return -1;
        }
        // Behaves like a real disk: a write that does not fit is taken in part and returns the
        // short length, and the next call fails with -1 and errno set.
        const std::size_t n = std::min<uint64_t>(size, *space);
        const long done = ::write(fd, data, n);
        if (done > 0) *space -= static_cast<uint64_t>(done);
        return done;
    };
    qel_test::setFileWriterHooks(std::move(h));

    const std::string base = c.max_file_count > 1 ? "disk{:d}" : "disk";
    auto w = make(base, c.format, c.max_file_count, c.max_file_size);
    std::vector<Meas> sent;
    for (std::size_t i = 0; i < c.chunks; ++i) {
        // Chunks keep coming after the writer has stopped, so sent may hold far more than the
        // files do.
        const std::vector<Meas> chunk = someRecords(10, 1000 + 1000 * i);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        w->write(chunk);
    }
    EXPECT_FALSE(w->is_running());
    EXPECT_EQ(stops.size(), 1u);
    ASSERT_TRUE(w->get_error());
    EXPECT_NE(w->get_error()->find("No space left on device"), std::string::npos) << *w->get_error();
    const uint64_t total = w->get_total_size();
    const uint16_t files = w->get_file_count();
    w.reset();
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "No space left on device"), 1u) << log.dump();

    // The files hold whole records, a prefix of what was written, exactly
    // as many bytes as counted.
    std::vector<Meas> got;
    uint64_t record_bytes = 0;
    for (uint16_t i = 0; i < files; ++i) {
        const std::string name = c.max_file_count > 1 ? fmt::format("disk{:d}", i) : "disk";
        const std::string bytes = contents(name);
        if (c.format == Writer::BINARY) {
            if (bytes.empty()) continue;  // not even the header fitted
            auto f = parseBinary(bytes);
            ASSERT_TRUE(f) << name;
            record_bytes += bytes.size() - 80;
            got.insert(got.end(), f->records.begin(), f->records.end());
            // Earlier files were finished before the disk filled up; the failure belongs to the
            // last one, whose header must not claim a lost count.
            if (i + 1 == files) {
                EXPECT_EQ(f->header[W_LOST_VALID], 0u) << name;
                EXPECT_EQ(f->header[W_LOST], ALL_ONES) << name;
            }
        } else {
            const TextFile f = parseText(bytes);
            EXPECT_TRUE(f.well_formed) << name << "\n" << bytes;
            std::size_t header_bytes = 0;
            // Plus one for the newline, which the parsed lines do not contain.
            for (const auto& l : f.header_lines) header_bytes += l.size() + 1;
            record_bytes += bytes.size() - header_bytes;
            got.insert(got.end(), f.records.begin(), f.records.end());
        }
    }
    EXPECT_EQ(record_bytes, total);
    // Must hold before the comparison below, which would otherwise read past the end of sent.
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

// The first case leaves 40 bytes for the second chunk, so 4 records stay and 4 bytes are cut; the
// next leaves 45, exactly 5 records with nothing to cut. In the second-file case, file 0 takes 170
// bytes and reaches its limit of 90, then file 1 gets its header and 20 bytes: 2 records and 2
// bytes to cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    ::testing::Values(FullDiskCase{"binary_inside_a_record", Writer::BINARY, 80 + 90 + 40, 3, 1, 0},
                      FullDiskCase{"binary_at_a_record_boundary", Writer::BINARY, 80 + 90 + 45, 3, 1, 0},
                      FullDiskCase{"binary_inside_the_header", Writer::BINARY, 50, 2, 1, 0},
                      FullDiskCase{"binary_in_the_second_file", Writer::BINARY, 80 + 90 + 80 + 20, 4, 3, 90},
                      FullDiskCase{"text_inside_a_line", Writer::CSV, 400, 20, 1, 0},
                      FullDiskCase{"text_inside_the_header", Writer::CSV, 30, 2, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The lost count is read while a destructor runs, where an escaping exception would end the
// process. It is caught and logged as a warning, once for each of the two writers, and the records
// are kept.
TEST_F(FileWriterTest, FailingLostCountKeepsTheFirstHeader) {
    setLostHook([]() -> uint64_t { throw std::runtime_error("bus gone"); });
    {
        auto w = make("k.bin", Writer::BINARY);
        w->write(someRecords(4));
        auto e = make("k-empty.bin", Writer::BINARY);
    }  // neither destructor throws
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "bus gone"), 2u) << log.dump();
    auto f = parseBinary(contents("k.bin"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header[W_LOST_VALID], 0u);
    EXPECT_EQ(f->header[W_LOST], ALL_ONES);
    EXPECT_EQ(f->records, someRecords(4));
    // A file that never got its first header still gets one, without a count.
    auto g = parseBinary(contents("k-empty.bin"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->header[W_MAGIC], MAGIC);
    EXPECT_EQ(g->header[W_LOST_VALID], 0u);
    EXPECT_EQ(g->header[W_LOST], ALL_ONES);
}

TEST_F(FileWriterTest, UnseekableFileKeepsItsFirstHeader) {
    // A pipe cannot seek back to the header.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a pipe for writing blocks until someone opens it for reading, so the reader must be
    // started before the writer is constructed. It sees the end of the data when the writer closes
    // the pipe, and received may be read only after the join.
    std::thread reader([&] { received = qeltest::readFile(fifo).value_or(""); });
    setLostHook([] { return uint64_t{3}; });
    {
        Writer w(fifo, Writer::BINARY, false, nullptr, 1, 0, 0s, {});
        w.write(someRecords(2));
    }
    reader.join();
    EXPECT_EQ(log.count(libqelLog::WARN, "Cannot seek to beginning of file, header will miss some informations"), 1u)
        << log.dump();
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
    auto f = parseBinary(received);
    ASSERT_TRUE(f);
    // The hook offers a count of 3, but it would have to go into bytes already sent down the pipe.
    // The header stays as first written, and this is a warning rather than an error because all
    // records arrived.
    EXPECT_EQ(f->header[W_LOST_VALID], 0u);
    EXPECT_EQ(f->records, someRecords(2));
}

}  // namespace

}  // namespace ttm_file_writer_test
