// The crash reporter changes process-wide signal handling and ends the
// process on a signal: every case runs in a child process (qel_probe).

#include "child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

namespace crash_reporter_test {

using qeltest::runProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Returns what follows "key=" on the first line of the child's stderr that starts with it. A key
// that was never printed gives "<missing key>", so an absent report can't pass for an empty value:
// "after=" yields "", no such line yields "<missing after>".
std::string reportValue(const std::string& err, const std::string& key) {
    std::istringstream in(err);
    std::string line;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
    // "=" belongs to the prefix, which keeps "after" from matching "after-first=...".
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<missing " + key + ">";
}

// Used with regex_match, which must cover the whole string: a leading directory or a second file
// name in the reported value makes the match fail.
const std::string fileName = R"(Backtrace_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.log)";
const std::string allDefault = "default,default,default,default,default";
const std::string allHandled = "handled,handled,handled,handled,handled";

TEST(CrashReporter, NormalDestructionDeletesTheEmptyFile) {
    qeltest::TempDir dir;
    // The reporter's prefix comes first, then the directory whose contents the probe reports. The
    // log level is set for this run because the last two checks look for debug lines on stdout.
    auto r = runProcess({qeltest::probePath(), "reporter-life", dir.path(), dir.path()}, {{"LIBQEL_LOG_LEVEL", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(reportValue(r.err, "during"), std::regex(fileName))) << r.err;
    EXPECT_EQ(reportValue(r.err, "after"), "");
    EXPECT_EQ(reportValue(r.err, "signals"), allDefault);
    EXPECT_THAT(r.out, HasSubstr("[debug   ] :: Backtrace file name: " + dir.path() + "Backtrace_"));
    EXPECT_THAT(r.out, HasSubstr("[debug   ] :: Empty backtrace, deleting logfile..."));
}

TEST(CrashReporter, PrefixWithoutSeparator) {
    qeltest::TempDir dir;
    // The prefix is joined to the file name as it stands, with no separator added: "logs" gives
    // "logsBacktrace_..." in the temporary directory, not a file inside a "logs" directory.
    auto r = runProcess({qeltest::probePath(), "reporter-life", dir.path() + "logs", dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(reportValue(r.err, "during"), std::regex("logs" + fileName))) << r.err;
    EXPECT_EQ(reportValue(r.err, "after"), "");
}

// The digits are the signal number padded to three places. They serve both as the text expected in
// the record and as the suffix of the test name.
struct SignalCase {
    int signum;
    const char* digits;
};

class CrashSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CrashSignal, WritesRecordAndStackThenExitsWithOne) {
    qeltest::TempDir dir;
    auto r = runProcess({qeltest::probePath(), "crash", dir.path(), std::to_string(GetParam().signum)});
    // A child killed by the signal itself has no exit code to compare, so a normal exit is
    // required first.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(reportValue(r.err, "installed"), allHandled);
    // Ended by _exit: no exit handler (nor static destructor) ran.
    EXPECT_EQ(reportValue(r.err, "atexit"), "<missing atexit>");
    // A file with content stays behind, unlike the empty one of a normal destruction. Exactly one
    // entry is required before names[0] is used.
    auto names = dir.entries();
    ASSERT_EQ(names.size(), 1u);
    auto content = qeltest::readFile(dir.path() + names[0]);
    ASSERT_TRUE(content);
    // The record ends in a NUL byte after the newline. It is added as a one-character string
    // because appending the literal "\0" would stop at its terminator and add nothing. For signal
    // 11 the record is 34 + 3 + 2 + 1 = 40 bytes long.
    const std::string record = std::string("Signal handler called with signal ") + GetParam().digits + ":\n" +
                               std::string(1, '\0');
    // At least one byte must follow the record. This also keeps the substr calls below within the
    // content.
    ASSERT_GE(content->size(), record.size() + 1);
    EXPECT_EQ(content->substr(0, record.size()), record);
    // Then the frames, one per line, as backtrace_symbols_fd writes them.
    const std::string frames = content->substr(record.size());
    // Only a lower bound, since the depth of the stack depends on how the probe was built.
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2) << frames;
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignal,
                         ::testing::Values(SignalCase{SIGSEGV, "011"}, SignalCase{SIGINT, "002"},
                                           SignalCase{SIGILL, "004"}, SignalCase{SIGTERM, "015"},
                                           SignalCase{SIGABRT, "006"}),
                         [](const auto& info) { return std::string("sig") + info.param.digits; });

// Two reporters created in the same second share one file name. The file
// stays while either lives and goes with the last one.
TEST(CrashReporter, TwoReportersSharingAFile) {
    qeltest::TempDir dir;
    auto r = runProcess({qeltest::probePath(), "reporter-shared", dir.path(), dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string shared = reportValue(r.err, "shared");
    // Makes sure that a real file name was reported before the later values are compared with it.
    ASSERT_TRUE(std::regex_match(shared, std::regex(fileName))) << r.err;
    EXPECT_EQ(reportValue(r.err, "after-first"), shared);
    EXPECT_EQ(reportValue(r.err, "after-second"), "");
}

TEST(CrashReporter, DestroyingOneOfTwoRestoresAllDefaults) {
    qeltest::TempDir dir;
    auto r = runProcess({qeltest::probePath(), "signals-after-destroy", dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // All five states are compared at once, so a single signal in the wrong state fails the check,
    // here and after the destruction.
    EXPECT_EQ(reportValue(r.err, "before"), allHandled);
    EXPECT_EQ(reportValue(r.err, "after"), allDefault);
}

TEST(CrashReporter, UncreatableFileThrowsAndInstallsNothing) {
    qeltest::TempDir dir;
    // One prefix names a missing directory under a writable one, the other a place in /proc where
    // directories can't be created at all.
    for (const std::string& prefix : {dir.path() + "missing/", std::string("/proc/self/no-such-dir/")}) {
        auto r = runProcess({qeltest::probePath(), "reporter-bad", prefix});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string what = reportValue(r.err, "threw");
        EXPECT_THAT(what, StartsWith("Unable to create backtrace file " + prefix + "Backtrace_")) << r.err;
        // Compared with the child's own baseline, not with the defaults, because a process can
        // inherit ignored signals. If both lines were absent the check would still fail, as the
        // two "<missing ...>" texts differ.
        EXPECT_EQ(reportValue(r.err, "signals"), reportValue(r.err, "baseline"));
    }
}

TEST(CrashReporter, BackendInstallsAndRemovesTheReporter) {
    qeltest::TempDir dir;
    auto r = runProcess({qeltest::probePath(), "backend-life", dir.path(), dir.path()}, {{"LIBQEL_LOG_LEVEL", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_match(reportValue(r.err, "during"), std::regex(fileName))) << r.err;
    // The handlers must be in place while the backend lives, and back at their defaults after it.
    EXPECT_EQ(reportValue(r.err, "during-signals"), allHandled);
    EXPECT_EQ(reportValue(r.err, "after"), "");
    EXPECT_EQ(reportValue(r.err, "signals"), allDefault);
    EXPECT_THAT(r.out, HasSubstr(":: Empty backtrace, deleting logfile..."));
}

TEST(CrashReporter, BackendWithUncreatableFileThrows) {
    qeltest::TempDir dir;
    auto r = runProcess({qeltest::probePath(), "backend-bad-backtrace", dir.path() + "missing/"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(reportValue(r.err, "threw"), StartsWith("Unable to create backtrace file " + dir.path() + "missing/"));
    EXPECT_EQ(reportValue(r.err, "signals"), reportValue(r.err, "baseline"));
}

}  // namespace

}  // namespace crash_reporter_test
