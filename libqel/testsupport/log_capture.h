#pragma once
// Capturing libQel's log lines in tests.
//
//   TEST_F(MyTest, LogsTheFailure) {
//       qeltest::LogCapture log;                 // or a fixture member
//       doSomethingThatLogs();
//       EXPECT_EQ(log.count(libqelLog::ERROR, "Error while reading word @ 0x00000010: ..."), 1u);
//       EXPECT_TRUE(log.records().empty());      // nothing else was logged
//   }
//
// A LogCapture sets the logger's level to TRACE (creating the logger if
// needed) and sees only the records logged after its construction (or its
// last clear()). The logger is asynchronous: every query first logs a marker
// record and waits until the logger's worker has passed it, so all records
// logged before the query are there. Records from other threads are
// captured too, in the order the worker wrote them.
//
// The capturing sink is added to the logger "libqel" once per process, before
// the first test runs (a test environment registered by including this
// header), so that it never races the worker. While it is installed the
// logger's own sinks are silenced; set QEL_TEST_LOG_ECHO=1 to keep them.

#include "libqellog.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qeltest {

struct LogRecord {
    libqelLog::level_t level;
    std::string file;      ///< base name of the source file
    int line;
    std::string function;
    std::string text;      ///< the formatted message
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every record since construction or the last clear(), in order.
    std::vector<LogRecord> records();
    /// Those of one level.
    std::vector<LogRecord> records(libqelLog::level_t level);
    /// Number of records of `level` whose text is exactly `text`.
    std::size_t count(libqelLog::level_t level, std::string_view text);
    /// Number of records of `level` whose text contains `part`.
    std::size_t countContaining(libqelLog::level_t level, std::string_view part);
    /// Forgets what was captured so far.
    void clear();
    /// All captured records, one per line ("level file:line text"), for
    /// failure messages.
    std::string dump();

private:
    std::size_t begin;
};

namespace detail {
bool registerCaptureEnvironment();
inline const bool captureEnvironmentRegistered = registerCaptureEnvironment();
}  // namespace detail

}  // namespace qeltest
