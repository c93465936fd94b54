// The process-wide logger: its environment is read once, at creation, so
// those cases run in a fresh child process each (the qel_probe helper).

#include "child_process.h"
#include "libqellog.h"
#include "log_capture.h"
#include "qellogging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace logger_test {

using qeltest::runProcess;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
// Checks the level, layout, target and creation of the process-wide logger. The LoggerEnvironment
// and LoggerProcess tests start the probe program with chosen environment variables and a mode
// name; the probe reports facts as key=value lines on standard error, while its log lines go to
// standard output or to the log file. The LoggerInProcess tests log in this process and look at
// the records through a LogCapture. They share one logger level, so a test that changes it sets it
// back to TRACE. This counter records how often a Counted argument was really formatted.
int formatted = 0;
struct Counted {};
}  // namespace

}  // namespace logger_test

// A specialization has to stand outside logger_test, which is why that namespace is closed and
// opened again around it. Parsing of the format text is inherited from the int formatter. Each
// formatting raises the counter and prints 7, so a test can tell whether an argument was formatted
// or skipped.
template <>
struct fmt::formatter<logger_test::Counted> : fmt::formatter<int> {
    auto format(logger_test::Counted, fmt::format_context& ctx) const {
        ++logger_test::formatted;
        return fmt::formatter<int>::format(7, ctx);
    }
};

namespace logger_test {

namespace {

// Returns the text after "key=" on the first line that starts with it: "level=6" gives "6". rfind
// with position 0 tests the prefix only. A missing key gives a marker text, so the failed
// comparison names the key.
std::string reportValue(const std::string& err, const std::string& key) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing " + key + ">";
}

// A final newline adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Which "probe <level>" lines a run wrote, in order: e.g. "info,warn,error,critical".
std::string levelsWritten(const std::string& out) {
    std::string seen;
    // Static, so the expression is compiled once. It demands the probe text at the end of the
    // line; other log lines are passed over.
    static const std::regex probeLine(R"(:: probe (\w+) \d$)");
    for (const auto& line : lines(out)) {
        std::smatch m;
        if (std::regex_search(line, m, probeLine)) seen += (seen.empty() ? "" : ",") + m[1].str();
    }
    return seen;
}

// An absent level and an empty one are different cases, hence the optional. The written field is
// in the form that levelsWritten returns.
struct EnvCase {
    const char* name;
    std::optional<std::string> level;
    int expectedLevel;
    const char* written;
};

class LoggerEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(LoggerEnvironment, LevelFromLibqelLogLevel) {
    const EnvCase& c = GetParam();
    auto r = runProcess({qeltest::probePath(), "levels"},
                        {{"LIBQEL_LOG_LEVEL", c.level}, {"LIBQEL_LOG_FILE", std::nullopt}});
    // Checked before the exit code, which means something only for a process that ended by itself.
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(reportValue(r.err, "level"), std::to_string(c.expectedLevel));
    EXPECT_EQ(levelsWritten(r.out), c.written) << r.out;
    // levelsWritten skips lines that are not from the probe, so an empty list alone does not prove
    // silence. With logging off, the output must be empty altogether.
    if (std::string(c.written).empty()) {
        EXPECT_EQ(r.out, "");
    }
}

// Level 6 is off, and text without a usable number falls back to it. A number is taken from the
// front of the text, after blanks: "3x" gives 3 and " 4" gives 4. Each level also lets through the
// ones above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerEnvironment,
    ::testing::Values(EnvCase{"Unset", std::nullopt, 6, ""},
                      EnvCase{"Two", "2", 2, "info,warn,error,critical"},
                      EnvCase{"Zero", "0", 0, "trace,debug,info,warn,error,critical"},
                      EnvCase{"Six", "6", 6, ""},
                      EnvCase{"NotANumber", "abc", 6, ""},
                      EnvCase{"Empty", "", 6, ""},
                      EnvCase{"TrailingText", "3x", 3, "warn,error,critical"},
                      EnvCase{"LeadingBlank", " 4", 4, "error,critical"},
                      // Above the highest level: off, not a level outside the enumeration.
                      EnvCase{"Seven", "7", 6, ""},
                      // Would be -1 as a 32-bit signed level.
                      EnvCase{"AllOnes", "4294967295", 6, ""},
                      EnvCase{"OutOfRange", "99999999999999999999999", 6, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerProcess, SetLevelBeforeAnyBackendCreatesTheOneLogger) {
    auto r = runProcess({qeltest::probePath(), "set-then-backend"}, {{"LIBQEL_LOG_LEVEL", std::nullopt}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The level set first must survive the creation of the backend. The start line below proves
    // it: at the default of 6 it would not be written.
    EXPECT_EQ(reportValue(r.err, "set"), "0");
    EXPECT_EQ(reportValue(r.err, "same"), "1");
    EXPECT_THAT(r.out, HasSubstr(":: Backend started"));
}

TEST(LoggerProcess, SetLevelClampsOutOfRangeLevels) {
    // Below 0 becomes 0 and above 6 becomes 6, so -100 writes trace lines and 7 writes none.
    struct {
        int given;
        int set;
        bool traceWritten;
    } cases[] = {{-1, 0, true}, {-100, 0, true}, {0, 0, true}, {3, 3, false}, {6, 6, false}, {7, 6, false}};
    for (const auto& c : cases) {
        // The environment starts the logger at off, so a trace line can only come from the level
        // set by the call.
        auto r = runProcess({qeltest::probePath(), "set-level", std::to_string(c.given)},
                            {{"LIBQEL_LOG_LEVEL", "6"}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(reportValue(r.err, "set"), std::to_string(c.set)) << c.given;
        EXPECT_EQ(reportValue(r.err, "get"), std::to_string(c.set)) << c.given;
        EXPECT_EQ(r.out.find("probe trace") != std::string::npos, c.traceWritten) << c.given;
    }
}

TEST(LoggerProcess, WarnLineLayout) {
    auto r = runProcess({qeltest::probePath(), "warn-line"}, {{"LIBQEL_LOG_LEVEL", "0"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The probe reports the source line of its own log call, so edits to the probe do not break
    // this test.
    const std::string line = reportValue(r.err, "line");
    std::string lineField = line;
    // Pads the number with blanks on the right, "57" to "57  ". The file name has 18 characters,
    // which leaves the 12 leading blanks of the expression for a field of 30.
    lineField.resize(4, ' ');
    // day month hh:mm:ss : <file right-aligned in 30>:<line left-aligned in 4> [<level in 8>] :: text
    const std::regex layout("^\\d\\d [A-Z][a-z]{2} \\d\\d:\\d\\d:\\d\\d :  {12}qel_probe_main\\.cpp:" + lineField +
                            " \\[warning \\] :: probe warn line$");
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(out[0], layout)) << out[0];
}

TEST(LoggerProcess, FileModeAppends) {
    qeltest::TempDir dir;
    const std::string file = dir.path() + "libqel.log";
    {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the child opens it.
        std::ofstream(file) << "earlier content\n";
    }
    auto r = runProcess({qeltest::probePath(), "levels"}, {{"LIBQEL_LOG_LEVEL", "4"}, {"LIBQEL_LOG_FILE", file}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With a log file set, nothing goes to standard output.
    EXPECT_EQ(r.out, "");
    auto content = qeltest::readFile(file);
    ASSERT_TRUE(content);
    auto written = lines(*content);
    // The earlier line plus error and critical, the two that level 4 lets through.
    ASSERT_EQ(written.size(), 3u) << *content;
    EXPECT_EQ(written[0], "earlier content");
    EXPECT_EQ(levelsWritten(*content), "error,critical");
}

// A process that dies (no exit handlers, no logger shutdown) keeps the
// warnings it logged in its log file.
TEST(LoggerProcess, FileModeWarningsSurviveADeadProcess) {
    qeltest::TempDir dir;
    const std::string file = dir.path() + "libqel.log";
    auto r = runProcess({qeltest::probePath(), "warn-then-die"}, {{"LIBQEL_LOG_LEVEL", "0"}, {"LIBQEL_LOG_FILE", file}});
    // Exit code 3 is the probe's planned death, which tells it apart from a run that failed sooner
    // or ended normally.
    ASSERT_EQ(r.exitCode, 3) << r.err;
    auto content = qeltest::readFile(file);
    ASSERT_TRUE(content);
    // The info line logged ahead of the warning must be in the file as well.
    EXPECT_NE(content->find("probe info before death"), std::string::npos) << *content;
    EXPECT_NE(content->find("probe warn before death"), std::string::npos) << *content;
}

TEST(LoggerProcess, ConcurrentFirstCallsCreateOneLogger) {
    auto r = runProcess({qeltest::probePath(), "concurrent", "12"}, {{"LIBQEL_LOG_LEVEL", "2"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Whichever thread comes first, no call may fail, one logger is registered, and all callers
    // get that same one.
    EXPECT_EQ(reportValue(r.err, "failures"), "0");
    EXPECT_EQ(reportValue(r.err, "registered"), "1");
    EXPECT_EQ(reportValue(r.err, "same"), "1");
}

TEST(LoggerProcess, FailedCreationLeavesNothingAndIsRetried) {
    qeltest::TempDir dir;
    const std::string good = dir.path() + "good.log";
    // Below a regular file: no folder can be made there.
    const std::string notAFolder = dir.path() + "plain";
    std::ofstream(notAFolder) << "x";
    // The first target is the impossible path from the environment; the good one is handed over as
    // an argument for the second try.
    auto r = runProcess({qeltest::probePath(), "retry", good},
                        {{"LIBQEL_LOG_LEVEL", "2"}, {"LIBQEL_LOG_FILE", notAFolder + "/libqel.log"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Both ways to the first creation throw, and neither leaves a registered or active logger
    // behind, which would block the retry. The second try succeeds with level 2 from the
    // environment.
    EXPECT_EQ(reportValue(r.err, "backend"), "threw");
    EXPECT_EQ(reportValue(r.err, "first"), "threw");
    EXPECT_EQ(reportValue(r.err, "registered"), "0");
    EXPECT_EQ(reportValue(r.err, "active"), "0");
    EXPECT_EQ(reportValue(r.err, "second"), "2");
    auto content = qeltest::readFile(good);
    ASSERT_TRUE(content);
    EXPECT_THAT(*content, HasSubstr(":: probe after retry"));
    // The line logged while there was no logger is lost, not kept for later.
    EXPECT_THAT(*content, Not(HasSubstr("probe dropped")));
}

// ---- in process, through the capture fixture ----

TEST(LoggerInProcess, MinLevelIsTrace) {
    EXPECT_EQ(libqelLog::getMinLevel(), libqelLog::TRACE);
}

TEST(LoggerInProcess, RecordsCarrySourceAndRespectTheLevel) {
    qeltest::LogCapture log;
    // Must stay directly above the log call, whose line number it predicts.
    const int line = __LINE__ + 1;
    QEL_LOG_INFO("value {:08x} and {:s}", 0xabcu, "text");
    libqelLog::setLevel(libqelLog::WARN);
    QEL_LOG_INFO("hidden");
    QEL_LOG_ERROR("shown");
    // The level belongs to the whole process, so it is raised again for the tests that follow.
    libqelLog::setLevel(libqelLog::TRACE);
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::INFO);
    // 08x pads 0xabc with zeros to eight digits.
    EXPECT_EQ(records[0].text, "value 00000abc and text");
    EXPECT_EQ(records[0].file, "logger_test.cpp");
    EXPECT_EQ(records[0].line, line);
    EXPECT_EQ(records[0].function, "TestBody");
    EXPECT_EQ(records[1].level, libqelLog::ERROR);
    EXPECT_EQ(records[1].text, "shown");
}

TEST(LoggerInProcess, CaptureSeesOnlyItsOwnLinesAndOtherThreads) {
    QEL_LOG_INFO("before the capture");
    qeltest::LogCapture log;
    // Joined before the count, so the record is complete when it is looked up.
    std::thread([] { QEL_LOG_WARN("from another thread"); }).join();
    EXPECT_EQ(log.count(libqelLog::WARN, "from another thread"), 1u);
    EXPECT_EQ(log.countContaining(libqelLog::INFO, "before"), 0u);
    log.clear();
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST(LoggerInProcess, DisabledCallDoesNotFormatItsArguments) {
    qeltest::LogCapture log;
    // The counter is shared by the whole file, so it starts from 0 here.
    formatted = 0;
    libqelLog::setLevel(libqelLog::INFO);
    QEL_LOG_DEBUG("counted {}", Counted{});
    EXPECT_EQ(formatted, 0);
    libqelLog::setLevel(libqelLog::TRACE);
    QEL_LOG_DEBUG("counted {}", Counted{});
    // The same call with the level lowered formats exactly once, which shows that the 0 above came
    // from the level and not from a counter that does not work.
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "counted 7"), 1u) << log.dump();
}

}  // namespace

}  // namespace logger_test
