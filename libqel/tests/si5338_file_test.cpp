// The SI5338 register-file reader on its own: records, comments, malformed
// and unconvertible lines, page switches, line ends, long lines, unreadable
// streams, and its match against the POSIX regular-expression reference.

#include "iic/si5338_register_file.h"

#include <gtest/gtest.h>

#include <regex.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace si5338_file_test {

using si5338_file::Level;
using si5338_file::LogLine;
using si5338_file::Record;

namespace {

struct Case {
    const char* name;
    std::string text;
    bool ignorePageSel;
    std::vector<Record> records;
    std::vector<LogLine> log;
};

// Rows worth tracing: in Octal, "08" stops at the 8 and gives 0, while "010" gives 8. In
// PageSwitch the 255 lines yield a trace line and no record, and 0x10 becomes 16 + 256 = 272 until
// page 0 is chosen again. In PageOffsetBeyond511 the value 3 still means an offset of 256, so 300
// + 256 = 556 is refused and 254 + 256 = 510 is kept. A page value that does not convert leaves
// the offset as it was. With ignorePageSel the 255 line is an ordinary record.
const Case cases[] = {
    {"Plain", "12,0xFF,0xFF\n0x1,0,0\n10, 20, 30\n", false, {{12, 255, 255}, {1, 0, 0}, {10, 20, 30}}, {}},
    {"SurroundedBySpacesAndBraces", "{ 23, 66,90 };\n", false, {{23, 66, 90}}, {}},
    {"LeftmostMatchOnly", "A=0x10,0x55,0xFF; 1,2,3\n", false, {{16, 0x55, 0xFF}}, {}},
    {"Octal", "08,010,0x1f\n", false, {{0, 8, 31}}, {}},
    {"Comments", "# a,b,c\n/ 1,2,3\n//x\n", false, {}, {}},
    {"EmptyLines", "\n\r\n1,2,3\n", false, {{1, 2, 3}},
     {{Level::debug, "Skipping empty line 1"}, {Level::debug, "Skipping empty line 2"}}},
    {"Malformed", "hello\n1,2\n1,2,\n1;2;3\n", false, {},
     {{Level::warn, "Skipping malformed line 1"},
      {Level::warn, "Skipping malformed line 2"},
      {Level::warn, "Skipping malformed line 3"},
      {Level::warn, "Skipping malformed line 4"}}},
    {"ConversionFails", "x,1,1\n1, ,1\n512,1,1\n1,256,1\n1,1,0x100\n99999999999999999999999,1,1\n7,7,7\n", false,
     {{7, 7, 7}},
     {{Level::warn, "Error parsing line 1"},
      {Level::warn, "Error parsing line 2"},
      {Level::warn, "Error parsing line 3"},
      {Level::warn, "Error parsing line 4"},
      {Level::warn, "Error parsing line 5"},
      {Level::warn, "Error parsing line 6"}}},
    {"LargestFields", "511,255,255\n", true, {{511, 255, 255}}, {}},
    {"PageSwitch", "255,1,255\n0x10,0x55,0xFF\n255,0,255\n3,4,5\n", false, {{272, 0x55, 0xFF}, {3, 4, 5}},
     {{Level::trace, "PAGE_SEL write detected at line 1 - next lines addresses will be offset by 256"},
      {Level::trace, "PAGE_SEL write detected at line 3 - next lines addresses will be offset by 0"}}},
    {"PageSwitchIgnored", "255,1,255\n0x10,0x55,0xFF\n", true, {{255, 1, 255}, {16, 0x55, 0xFF}}, {}},
    {"PageOffsetBeyond511", "255,3,255\n300,1,1\n254,1,1\n", false, {{510, 1, 1}},
     {{Level::trace, "PAGE_SEL write detected at line 1 - next lines addresses will be offset by 256"},
      {Level::warn, "Error parsing line 2"}}},
    {"PageSwitchWithBadValue", "255,256,255\n1,1,1\n", false, {{1, 1, 1}}, {{Level::warn, "Error parsing line 1"}}},
    {"NoFinalNewline", "1,2,3\n4,5,6", false, {{1, 2, 3}, {4, 5, 6}}, {}},
    {"CrLf", "1,2,3\r\n4,5,6\r\n", false, {{1, 2, 3}, {4, 5, 6}}, {}},
    {"Empty", "", false, {}, {}},
};

class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, RecordsAndLogLines) {
    std::istringstream in(GetParam().text);
    const auto r = si5338_file::read(in, GetParam().ignorePageSel);
    EXPECT_FALSE(r.unreadable);
    EXPECT_EQ(r.records, GetParam().records);
    EXPECT_EQ(r.log, GetParam().log);
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Si5338File, Reader, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each "1,2;" begins like a record and breaks off at the semicolon, so a line of exactly 1048576
// bytes holds 262144 near misses.
TEST(Si5338File, MegabyteLines) {
    std::string noRecord;
    while (noRecord.size() < (1u << 20)) noRecord += "1,2;";
    {
        std::istringstream in(noRecord + "\n");
        const auto r = si5338_file::read(in, false);
        EXPECT_TRUE(r.records.empty());
        EXPECT_EQ(r.log, (std::vector<LogLine>{{Level::warn, "Skipping malformed line 1"}}));
    }
    {
        // The semicolon before the 7 keeps the earlier fields out of the match, so the record at
        // the very end is found, even without a newline.
        std::istringstream in(noRecord + "7,8,9");
        const auto r = si5338_file::read(in, false);
        EXPECT_EQ(r.records, (std::vector<Record>{{7, 8, 9}}));
        EXPECT_TRUE(r.log.empty());
    }
}

// An open that fails must be told apart from an empty file, which gives no records either but is
// not unreadable.
TEST(Si5338File, FailedStreamIsUnreadable) {
    std::ifstream missing("/nonexistent-dir/registers.csv");
    const auto r = si5338_file::read(missing, false);
    EXPECT_TRUE(r.unreadable);
    EXPECT_TRUE(r.records.empty());
}

struct LimitCase {
    const char* name;
    std::size_t size;  ///< bytes of the text
    std::size_t limit;
    bool tooLarge;
};

// A text of exactly the limit is complete; a single byte more sets tooLarge. Going over the limit
// is not a read error, and the records inside the limit are still returned.
TEST(Si5338File, ReadingStopsAtTheLimit) {
    const LimitCase cases[] = {
        {"UpToTheLimit", 4096, 4096, false},
        {"OneByteMore", 4097, 4096, true},
        {"FarBeyond", 100000, 4096, true},
        {"EmptyWithNoRoom", 0, 0, false},
    };
    for (const LimitCase& c : cases) {
        // Records of 8 bytes ("1,2,255\n"), the last one cut where the text ends.
        std::string text;
        while (text.size() < c.size) text += "1,2,255\n";
        // The loop overshoots to whole records: for 4097 bytes it builds 4104, which is cut back
        // here.
        text.resize(c.size);
        std::istringstream in(text);
        const auto r = si5338_file::read(in, false, c.limit);
        EXPECT_EQ(r.tooLarge, c.tooLarge) << c.name;
        EXPECT_FALSE(r.unreadable) << c.name;
        // Rounds up so that a cut record would count as well. The first three rows all give (4096
        // + 7) / 8 = 512, and the empty one gives 0.
        EXPECT_EQ(r.records.size(), (std::min(c.size, c.limit) + 7) / 8) << c.name;
    }
}

TEST(Si5338File, SourceWithoutEndCostsNoMoreThanTheLimit) {
    std::ifstream zero("/dev/zero", std::ios::binary);
    ASSERT_TRUE(zero.is_open());
    // Leaves the limit at its default. The source never ends, so the call returns only because of
    // that limit.
    const auto r = si5338_file::read(zero, false);
    EXPECT_TRUE(r.tooLarge);
    EXPECT_FALSE(r.unreadable);
    EXPECT_TRUE(r.records.empty());
    // One line of NUL bytes, cut at the limit.
    EXPECT_EQ(r.log, (std::vector<LogLine>{{Level::warn, "Skipping malformed line 1"}}));
}

/// Hands out `text`, then fails.
class BrokenBuf : public std::streambuf {
public:
    // The parameter hides the member and has been moved from by now, so the pointers must come
    // from this->text.
    explicit BrokenBuf(std::string text) : text(std::move(text)) { setg(this->text.data(), this->text.data(),
                                                                        this->text.data() + this->text.size()); }

protected:
    // Called once the text is used up. The input functions of std::istream catch the exception and
    // set badbit, which is how the reader gets to see the error.
    int_type underflow() override { throw std::runtime_error("read error"); }

private:
    std::string text;
};

// The two complete lines survive the error. The "7,8" cut off by it has only two fields and gives
// no record.
TEST(Si5338File, ReadErrorKeepsWhatCameBefore) {
    BrokenBuf buf("1,2,3\n4,5,6\n7,8");
    std::istream in(&buf);
    const auto r = si5338_file::read(in, false);
    EXPECT_TRUE(r.unreadable);
    EXPECT_EQ(r.records, (std::vector<Record>{{1, 2, 3}, {4, 5, 6}}));
}

// The C library serves as the reference, so the odd fields follow its rules: "0xg" gives 0, "12
// 34" gives 12, and "ffff" has no digits in base 0 and fails.
TEST(Si5338File, ConvertIsStrtoulWithBaseZero) {
    const char* fields[] = {"0", "7", " 42", "0x1F", "0xg", "0x", "08", "019", "  0x0a ", "12 34",
                            "ffff", "x1", " ", "18446744073709551615", "18446744073709551616"};
    for (const char* f : fields) {
        SCOPED_TRACE(f);
        char* end = nullptr;
        // strtoul leaves errno alone on success, so an old ERANGE would spoil the check below.
        errno = 0;
        const unsigned long expected = std::strtoul(f, &end, 0);
        // end == f means that no digit was read; ERANGE marks a number too large for unsigned
        // long, as for the last field.
        const bool expectedOk = end != f && errno != ERANGE;
        // None of the fields converts to this value, so a success that forgets to store its result
        // shows up.
        uint64_t v = 12345;
        EXPECT_EQ(si5338_file::convert(f, v), expectedOk);
        if (expectedOk) EXPECT_EQ(v, expected);
    }
}

TEST(Si5338File, SpanEqualsRegexec) {
    regex_t re;
    ASSERT_EQ(regcomp(&re, "[0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+", REG_EXTENDED), 0);
    // The fixed seed gives the same 20000 lines on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char alphabet[] = "01ax ,,;gX";
    for (int n = 0; n < 20000; ++n) {
        std::string line(rng() % 24, ' ');
        // Leaves out the closing NUL, which would end the line early for regexec but not for
        // findRecord.
        for (char& c : line) c = alphabet[rng() % (sizeof alphabet - 1)];
        regmatch_t m;
        const bool found = regexec(&re, line.c_str(), 1, &m, 0) == 0;
        const auto span = si5338_file::findRecord(line);
        // Both sides must agree on whether there is a match and on its borders: the leftmost
        // start, and the longest match from there, with end one past the last character.
        ASSERT_EQ(span.begin != std::string::npos, found) << '"' << line << '"';
        if (found) {
            ASSERT_EQ(span.begin, static_cast<std::size_t>(m.rm_so)) << '"' << line << '"';
            ASSERT_EQ(span.end, static_cast<std::size_t>(m.rm_eo)) << '"' << line << '"';
        }
    }
    regfree(&re);
}

}  // namespace

}  // namespace si5338_file_test
