// The configuration-image reader: the .bit header, the format choice and the
// checked loading of whole images, without a board.

#include "bitstreamupdater/bitfile_builder.h"
#include "log_capture.h"
#include "modules/bitstreamupdatermodule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace bitfile_header_test {

using simboard::BitfileBuilder;
using simboard::standard_bitfile;
using fileFormat = BitstreamUpdaterModule::fileFormat;
using Bytes = std::vector<uint8_t>;

namespace {

// Reaches the protected static reader functions.
struct Reader : BitstreamUpdaterModule {
    using BitstreamUpdaterModule::loadImage;
    using BitstreamUpdaterModule::parseAndSeek;
};

// Copies by range, so zero bytes inside the image are kept and do not end the string.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Byte i is seed + 7 * i modulo 256, so pattern(3) gives 1, 8, 15. Neighbouring bytes differ and
// the sequence repeats only after 256 bytes, which makes a shifted or cut image compare unequal.
Bytes pattern(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Sets TZ for the test's life and restores the one before.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (const char* old = std::getenv("TZ")) previous = old;
        setenv("TZ", tz, 1);
        // The C library takes over the new zone only when tzset is called, hence the call after
        // each change.
        tzset();
    }
    ~ScopedTZ() {
        // A variable that was not set has to be removed again; setting it to an empty text would
        // not be the same state.
        if (previous)
            setenv("TZ", previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous;
};

class BitfileHeaderTest : public ::testing::Test {
protected:
    // Fixes the zone so that the expected compile times do not depend on the machine.
    ScopedTZ tz{"UTC0"};
    qeltest::LogCapture log;
};

// ---------------------------------------------------------------------------
// parseBitfileHeader

struct HeaderCase {
    const char* name;
    // A function, so the file is built when its test runs and not while the static table is being
    // set up.
    std::function<Bytes()> file;
    // Success: the fields and the part number expected.
    std::map<std::string, std::string> fields;
    std::string part;
    // Failure: the exception's text (and whether it is the runtime error).
    const char* error = nullptr;
    // True expects std::runtime_error, which the reader uses for a bad date; false expects
    // std::invalid_argument, used for damage to the header's structure.
    bool runtime = false;
};

// An item without a key goes under the last key seen, at first Name, and the first value of a key
// wins: "x;y" leaves Name = x, and in "K=1;2;Name=3" the 2 is dropped because K is already 1. The
// preamble takes 13 bytes, so a cut at 12 is an invalid header while a cut at 13 is an unexpected
// end. A field must end in a terminator, so length zero fails too. Reaching the body without a
// date is a date error, and the year 2300 lies beyond what 64-bit nanoseconds since 1970 can hold.
const HeaderCase headerCases[] = {
    {"ThreeItems", [] { return standard_bitfile(pattern(8)).bytes(); },
     {{"Name", "top"}, {"UserID", "0XFFFFFFFF"}, {"Version", "2020.2"}}, "7a35tcsg324"},
    {"ItemWithoutKeyFallsUnderName",
     [] { return BitfileBuilder().design("x;y").part("p").date("2020/01/02").time("03:04:05").body({1}).bytes(); },
     {{"Name", "x"}}, "p"},
    {"TrailingSemicolonAddsNothing",
     [] { return BitfileBuilder().design("top;A=1;").part("p").date("2020/01/02").time("03:04:05").bytes(); },
     {{"Name", "top"}, {"A", "1"}}, "p"},
    {"KeyIsNotResetAndFirstValueWins",
     [] { return BitfileBuilder().design("K=1;2;Name=3").part("p").date("2020/01/02").time("03:04:05").bytes(); },
     {{"K", "1"}, {"Name", "3"}}, "p"},
    {"FieldsInAnyOrderAndRepeated",
     [] {
         // Repeated fields follow two rules. Items keep their first value, so Name stays a and B
         // stays 2 while D is added; the part number is overwritten, so "second" remains.
         return BitfileBuilder()
             .time("03:04:05")
             .part("first")
             .design("a;B=2")
             .date("2020/01/02")
             .part("second")
             .design("c;B=3;D=4")
             .bytes();
     },
     {{"Name", "a"}, {"B", "2"}, {"D", "4"}}, "second"},
    {"ShortPreamble", [] { return simboard::cut(standard_bitfile({}).bytes(), 12); }, {}, "", "Invalid bitfile header"},
    {"WrongPreamble",
     [] {
         // The length stays right and one byte differs, so this case fails on content where
         // ShortPreamble fails on size.
         Bytes p = simboard::BITFILE_PREAMBLE;
         p[5] = 0;
         return standard_bitfile({}).preamble(p).bytes();
     },
     {}, "", "Invalid bitfile header"},
    {"CutAfterPreamble", [] { return simboard::cut(standard_bitfile({}).bytes(), 13); }, {}, "", "Unexpected EOF"},
    {"CutInLength", [] { return simboard::cut(standard_bitfile({}).bytes(), 15); }, {}, "", "Unexpected EOF"},
    {"CutInData", [] { return simboard::cut(standard_bitfile({}).bytes(), 20); }, {}, "", "Unexpected EOF"},
    {"CutInELength",
     [] {
         // The header ends with the length of the bitstream, so taking two bytes off its end cuts
         // through that number.
         auto b = BitfileBuilder().part("p").date("2020/01/02").time("03:04:05");
         return simboard::cut(b.bytes(), b.header_size() - 2);
     },
     {}, "", "Unexpected EOF"},
    {"CutAfterD", [] { return standard_bitfile({}).without_e().bytes(); }, {}, "", "Unexpected EOF"},
    {"ZeroLengthField", [] { return BitfileBuilder().raw_field('b', {}).bytes(); }, {}, "",
     "Invalid bitfile field terminator"},
    {"NoTerminator", [] { return BitfileBuilder().raw_field('b', {'a', 'b'}).bytes(); }, {}, "",
     "Invalid bitfile field terminator"},
    {"UnknownKey", [] { return BitfileBuilder().field('f', "x").bytes(); }, {}, "", "Unknown bitfile field"},
    {"EAfterPreamble", [] { return BitfileBuilder().body(pattern(4)).bytes(); }, {}, "",
     "Error while parsing datetime of bitfile", true},
    {"DashedDate",
     [] { return BitfileBuilder().part("p").date("2023-05-04").time("10:00:00").bytes(); }, {}, "",
     "Error while parsing datetime of bitfile", true},
    {"Year2300",
     [] { return BitfileBuilder().part("p").date("2300/01/01").time("00:00:00").bytes(); }, {}, "",
     "Error while parsing datetime of bitfile", true},
};

class HeaderTable : public BitfileHeaderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, ParsesOrThrowsAndSeeksBack) {
    const HeaderCase& c = GetParam();
    // The reader must work from the position it is given, not from the start of the stream; the
    // 100 filler bytes would make a seek to 0 show up.
    const std::string prefix(100, 'z');
    std::istringstream in(prefix + text(c.file()));
    in.seekg(100);
    if (!c.error) {
        const BitfileHeader h = parseBitfileHeader(in);
        EXPECT_EQ(h.fields, c.fields);
        EXPECT_EQ(h.partNumber, c.part);
        EXPECT_EQ(in.tellg(), std::streampos(100));
        return;
    }
    try {
        parseBitfileHeader(in);
        // Returns from the test, so a case that should fail but parses does not go on to the
        // position check.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(c.runtime);
        EXPECT_STREQ(e.what(), c.error);
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(c.runtime);
        EXPECT_STREQ(e.what(), c.error);
    }
    // A stream that ran out stays failed; otherwise it is back at its entry.
    if (in) {
        EXPECT_EQ(in.tellg(), std::streampos(100));
    }
}

INSTANTIATE_TEST_SUITE_P(Bitfile, HeaderTable, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BitfileHeaderTest, LengthOffsetAndTime) {
    const auto b = standard_bitfile(pattern(300));
    std::istringstream in(text(b.bytes()));
    const BitfileHeader h = parseBitfileHeader(in);
    EXPECT_EQ(h.bitstreamLength, 300u);
    // The offset is where the bitstream starts, directly after the header.
    EXPECT_EQ(static_cast<std::streamoff>(h.bitstreamOffset), static_cast<std::streamoff>(b.header_size()));
    // The time is held in nanoseconds since 1970, hence the seconds multiplied by 10^9.
    EXPECT_EQ(h.compileTime, int64_t{1683194400} * 1000000000);  // 2023-05-04 10:00:00 UTC
    EXPECT_EQ(in.tellg(), std::streampos(0));
}

TEST_F(BitfileHeaderTest, UnknownKeyIsReportedAfterItsData) {
    // The unknown field's bad terminator is found first.
    std::istringstream in(text(BitfileBuilder().raw_field('z', {'x'}).bytes()));
    // The inner handler checks the text and throws again, so that the outer macro can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                parseBitfileHeader(in);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid bitfile field terminator");
                throw;
            }
        },
        std::invalid_argument);
}

// ---------------------------------------------------------------------------
// parseAndSeek

TEST_F(BitfileHeaderTest, BinTouchesNothingAndLogsNothing) {
    std::istringstream in(std::string(300, 'x'));
    in.seekg(100);
    EXPECT_EQ(Reader::parseAndSeek(in, fileFormat::BIN), fileFormat::BIN);
    EXPECT_EQ(in.tellg(), std::streampos(100));
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(BitfileHeaderTest, BitLogsTheHeaderAndSeeksToTheBitstream) {
    // The second part number replaces the first in the log. The body has 3 * 1048576 / 2 = 1572864
    // bytes, which is printed as 1.50 MiB.
    const auto b = BitfileBuilder()
                       .design("top;UserID=0XFFFFFFFF;Version=2020.2")
                       .part("7a35tcsg324")
                       .part("xc7a100t")
                       .date("2023/05/04")
                       .time("10:00:00")
                       .body(pattern(3 * 1048576 / 2));
    std::istringstream in(text(b.bytes()));
    EXPECT_EQ(Reader::parseAndSeek(in, fileFormat::BIT), fileFormat::BIT);
    EXPECT_EQ(static_cast<std::streamoff>(in.tellg()), static_cast<std::streamoff>(b.header_size()));
    const auto records = log.records();
    std::vector<std::pair<libqelLog::level_t, std::string>> got;
    // Only level and text are compared.
    for (const auto& r : records) got.emplace_back(r.level, r.text);
    // Fixed lines come first, then the items sorted by key as the map holds them. Item values are
    // padded to 15 characters, so the trailing blanks belong to the expected text.
    const std::vector<std::pair<libqelLog::level_t, std::string>> expected = {
        {libqelLog::INFO, "Part number       : xc7a100t"},
        {libqelLog::INFO, "Compile time      : 2023-05-04 10:00:00"},
        {libqelLog::TRACE, "Bitstream offset  : " + std::to_string(b.header_size())},
        {libqelLog::TRACE, "Bitstream length  : 1572864 (1.50 MiB)"},
        {libqelLog::INFO, "Name              : top            "},
        {libqelLog::INFO, "UserID            : 0XFFFFFFFF     "},
        {libqelLog::INFO, "Version           : 2020.2         "},
    };
    EXPECT_EQ(got, expected) << log.dump();
}

TEST(BitfileHeaderZone, SummerTimeHeaderIsStandardTimePrintedInLocalTime) {
    // The header's 10:00 is read as standard time, one hour ahead of UTC, which is 09:00 UTC.
    // Printing uses the rules in force on that day, summer time at two hours ahead, and so gives
    // 11:00.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    qeltest::LogCapture log;
    std::istringstream in(text(standard_bitfile(pattern(4)).bytes()));
    Reader::parseAndSeek(in, fileFormat::BIT);
    EXPECT_EQ(log.count(libqelLog::INFO, "Compile time      : 2023-05-04 11:00:00"), 1u) << log.dump();
}

TEST_F(BitfileHeaderTest, AutoOnARawImageFallsBackToBin) {
    std::istringstream in(std::string(150, 'r'));
    // The failed attempt to read a header must be undone: the fallback has to start at byte 20
    // again, not at 0 or behind the bytes already tried.
    in.seekg(20);
    EXPECT_EQ(Reader::parseAndSeek(in, fileFormat::AUTO), fileFormat::BIN);
    EXPECT_EQ(in.tellg(), std::streampos(20));
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Autodetected BIN format. BIN format is unsafe and AUTO to BIN detection may be deprecated in "
                        "future."),
              1u);
    EXPECT_EQ(log.count(libqelLog::INFO, "Specify format=BIN to suppress this warning"), 1u);
}

TEST_F(BitfileHeaderTest, AutoOnABitFileParsesAsBit) {
    const auto b = standard_bitfile(pattern(10));
    std::istringstream in(text(b.bytes()));
    EXPECT_EQ(Reader::parseAndSeek(in, fileFormat::AUTO), fileFormat::BIT);
    EXPECT_EQ(static_cast<std::streamoff>(in.tellg()), static_cast<std::streamoff>(b.header_size()));
    EXPECT_EQ(log.count(libqelLog::INFO, "Autodetected BIT format."), 1u);
    EXPECT_EQ(log.count(libqelLog::INFO, "Part number       : 7a35tcsg324"), 1u);
}

// Falling back to BIN is for files whose header does not parse. A header that is intact except for
// its date stops the load, so such a .bit file is not taken for a raw image.
TEST_F(BitfileHeaderTest, AutoDoesNotCatchTheDateError) {
    std::istringstream in(text(BitfileBuilder().part("p").date("2023-05-04").time("10:00:00").bytes()));
    EXPECT_THROW(Reader::parseAndSeek(in, fileFormat::AUTO), std::runtime_error);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Autodetected BIN"), 0u);
}

TEST_F(BitfileHeaderTest, UnknownFormat) {
    std::istringstream in("x");
    try {
        // A value forced in by a cast, to reach the branch for formats the reader does not know.
        Reader::parseAndSeek(in, static_cast<fileFormat>(3));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown format");
    }
}

// ---------------------------------------------------------------------------
// loadImage

// A stream buffer that serves `data` and then fails (throws) instead of
// reporting the end.
class FailingBuf : public std::streambuf {
public:
    explicit FailingBuf(std::string data) : data(std::move(data)) {
        // Names the member through this, because the parameter of the same name has just been
        // moved from. The whole text is the read area, so underflow is called only once all of it
        // has been read.
        setg(this->data.data(), this->data.data(), this->data.data() + this->data.size());
    }

protected:
    // The stream catches this exception and sets its bad bit, so the reader sees a broken stream
    // and not an end of file.
    int_type underflow() override { throw std::runtime_error("device error"); }
    // Turns each request into an absolute position for seekpos. A tell arrives here as an offset
    // of 0 from the current position and so yields the read pointer's distance from the start.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (dir == std::ios_base::cur) off += gptr() - eback();
        if (dir == std::ios_base::end) off += static_cast<off_type>(data.size());
        return seekpos(pos_type(off), which);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type at = pos;
        // The position just behind the last byte is allowed, and the next read from there fails in
        // underflow. Minus one is the standard answer for a failed seek.
        if (at < 0 || at > static_cast<off_type>(data.size())) return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return pos;
    }

private:
    std::string data;
};

struct LoadCase {
    const char* name;
    fileFormat format;
    std::function<Bytes()> file;
    // Expected image (nullopt: refused), and the error line of a refusal.
    std::function<std::optional<Bytes>()> image;
    // Matched as a part of the logged line, so a case may give only the piece that matters.
    const char* error = nullptr;
    // One GiB, far above the images in the table, so the limit plays a part only in the cases that
    // set it.
    uint64_t limit = uint64_t{1} << 30;
};

const char* const BAD = "Input file stream went bad before eof";

// The limit is inclusive: 1000 bytes pass and 1001 do not. The declared length acts as a minimum:
// 300 bytes declared as 200 load whole, while 300 declared as 301 are refused. Under AUTO, what
// counts is whether the stream ran out during the header attempt. Thirteen raw bytes are enough
// for the preamble check and load as BIN; twelve, or a header cut at 40 bytes, leave the stream
// failed and are refused.
const LoadCase loadCases[] = {
    {"BinWhole", fileFormat::BIN, [] { return pattern(1000); }, [] { return pattern(1000); }},
    {"BinAtLimit", fileFormat::BIN, [] { return pattern(1000); }, [] { return pattern(1000); }, nullptr, 1000},
    {"BinOverLimit", fileFormat::BIN, [] { return pattern(1001); }, [] { return std::nullopt; },
     "Image refused: more than 1000 bytes, the most this flash takes", 1000},
    {"BinEmpty", fileFormat::BIN, [] { return Bytes{}; }, [] { return std::nullopt; }, "Image refused: it is empty"},
    {"BitExact", fileFormat::BIT, [] { return standard_bitfile(pattern(300)).bytes(); },
     [] { return pattern(300); }},
    {"BitLongerThanDeclared", fileFormat::BIT, [] { return standard_bitfile(pattern(300)).body(pattern(300), 200).bytes(); },
     [] { return pattern(300); }},
    {"BitShorterThanDeclared", fileFormat::BIT,
     [] { return standard_bitfile(pattern(300)).body(pattern(300), 301).bytes(); }, [] { return std::nullopt; },
     "Image refused: the bitstream holds 300 bytes, its header declares 301"},
    {"BitCutInItsBitstream", fileFormat::BIT, [] { return simboard::cut(standard_bitfile(pattern(300)).bytes(), 200); },
     [] { return std::nullopt; }, "its header declares 300"},
    {"BitFourGiBDeclared", fileFormat::BIT,
     [] { return standard_bitfile(pattern(100)).body(pattern(100), 0xFFFFFFFFu).bytes(); },
     [] { return std::nullopt; }, "Image refused: the bitstream holds 100 bytes, its header declares 4294967295"},
    {"BitEmpty", fileFormat::BIT, [] { return standard_bitfile({}).bytes(); }, [] { return std::nullopt; },
     "Image refused: it is empty"},
    {"AutoBit", fileFormat::AUTO, [] { return standard_bitfile(pattern(300)).bytes(); }, [] { return pattern(300); }},
    {"AutoRawOf13", fileFormat::AUTO, [] { return pattern(13); }, [] { return pattern(13); }},
    {"AutoRawUnder13", fileFormat::AUTO, [] { return pattern(12); }, [] { return std::nullopt; }, BAD},
    {"AutoDamagedHeaderFallsBackToBin", fileFormat::AUTO,
     [] { return simboard::cut(standard_bitfile(pattern(300)).bytes(), 40); }, [] { return std::nullopt; }, BAD},
    {"AutoUnknownFieldFallsBackToBin", fileFormat::AUTO,
     [] {
         // The stream did not run out on the unknown field, so the fallback loads the file as it
         // is. The expected image is therefore the complete file, header included.
         return BitfileBuilder().field('z', "x").body(pattern(20)).bytes();
     },
     [] { return BitfileBuilder().field('z', "x").body(pattern(20)).bytes(); }},
};

class LoadTable : public BitfileHeaderTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, LoadsOrRefuses) {
    const LoadCase& c = GetParam();
    std::istringstream in(text(c.file()));
    // Starts with a stray byte, to show that the old content is replaced on success and cleared on
    // refusal.
    Bytes image = {0xEE};
    // The result is true for a refusal, not for success.
    const bool refused = Reader::loadImage(in, c.format, c.limit, image);
    const auto expected = c.image();
    if (expected) {
        EXPECT_FALSE(refused) << log.dump();
        EXPECT_EQ(image, *expected);
        EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
    } else {
        EXPECT_TRUE(refused);
        EXPECT_TRUE(image.empty());
        // A refusal logs one error and no more, so the caller need not sort out several reasons.
        ASSERT_EQ(log.records(libqelLog::ERROR).size(), 1u) << log.dump();
        EXPECT_NE(log.records(libqelLog::ERROR)[0].text.find(c.error), std::string::npos) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Loader, LoadTable, ::testing::ValuesIn(loadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BitfileHeaderTest, BinFromItsEntryPosition) {
    std::istringstream in(text(pattern(500)));
    // The image runs from the current position to the end: 400 of the 500 bytes, beginning with
    // byte 100.
    in.seekg(100);
    Bytes image;
    EXPECT_FALSE(Reader::loadImage(in, fileFormat::BIN, 1000, image));
    const Bytes all = pattern(500);
    EXPECT_EQ(image, Bytes(all.begin() + 100, all.end()));
}

TEST_F(BitfileHeaderTest, FailedStreamIsRefusedInBinAndAuto) {
    for (fileFormat f : {fileFormat::BIN, fileFormat::AUTO}) {
        log.clear();
        std::istringstream in(text(pattern(100)));
        // The stream has failed before the loader touches it. AUTO must not take that for an empty
        // or raw image and ends with the same error as BIN.
        in.setstate(std::ios::failbit);
        Bytes image;
        EXPECT_TRUE(Reader::loadImage(in, f, 1000, image));
        EXPECT_EQ(log.count(libqelLog::ERROR, BAD), 1u) << log.dump();
    }
}

TEST_F(BitfileHeaderTest, StreamFailingMidImageIsRefused) {
    for (fileFormat f : {fileFormat::BIN, fileFormat::BIT}) {
        log.clear();
        const Bytes file = f == fileFormat::BIT ? standard_bitfile(pattern(5000)).bytes() : pattern(5000);
        // The cut at 3000 bytes leaves the .bit header whole, so both formats break off in the
        // image data. The error must name the bad stream and not a length that falls short of the
        // header.
        FailingBuf buf(text(simboard::cut(file, 3000)));
        std::istream in(&buf);
        Bytes image;
        EXPECT_TRUE(Reader::loadImage(in, f, 1 << 20, image));
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(log.count(libqelLog::ERROR, BAD), 1u) << log.dump();
    }
}

TEST_F(BitfileHeaderTest, HeaderErrorsOfABitImagePropagate) {
    std::istringstream in(text(simboard::cut(standard_bitfile(pattern(300)).bytes(), 40)));
    Bytes image;
    // The same damage that AUTO answers with a fallback leaves loadImage as an exception when the
    // caller asked for BIT. Callers must therefore expect both a true result and a throw.
    EXPECT_THROW(Reader::loadImage(in, fileFormat::BIT, 1000, image), std::invalid_argument);
}

}  // namespace

}  // namespace bitfile_header_test
