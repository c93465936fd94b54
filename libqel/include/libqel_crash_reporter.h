#pragma once
// Crash reporter (Linux only): a QelBackend given a backtrace path installs
// one. It opens "<path>Backtrace_YYYY_MM_DD_hh_mm_ss.log" at once (the path is
// a prefix: normally a folder ending in a separator) and handles SIGINT,
// SIGILL, SIGSEGV, SIGTERM and SIGABRT by writing the signal number and the
// call stack into that file and ending the process with status 1. Destroyed
// without a crash, it restores the default handling of those signals and
// deletes the file if nothing was written.
//
// The dispositions are process-wide: the newest reporter receives the
// signals, and destroying any reporter restores the defaults, also while
// another one still exists.

#include "qel_export.h"

#if defined(__linux__)

#include <cstdio>
#include <string>

/// The open backtrace file.
struct QEL_EXPORT libqel_backtrace_logfile {
    /// Creates (or empties) the file. Throws std::system_error naming the
    /// file when it cannot be created.
    explicit libqel_backtrace_logfile(const std::string& path);
    /// Closes the file and deletes it when nothing was written and no other
    /// live reporter of the process holds the same file.
    ~libqel_backtrace_logfile();
    libqel_backtrace_logfile(const libqel_backtrace_logfile&) = delete;
    libqel_backtrace_logfile& operator=(const libqel_backtrace_logfile&) = delete;

    int fd = -1;
    std::string path;
    FILE* file = nullptr;
    long startPosition = 0;
};

class QEL_EXPORT libqel_crash_reporter {
public:
    /// `path` is the prefix of the file name. Throws std::system_error when
    /// the file cannot be created; no handler is installed then.
    explicit libqel_crash_reporter(const std::string& path);
    ~libqel_crash_reporter();
    libqel_crash_reporter(const libqel_crash_reporter&) = delete;
    libqel_crash_reporter& operator=(const libqel_crash_reporter&) = delete;

    /// Writes the record and the call stack to the file and ends the process
    /// with status 1. Uses only write(), backtrace() and backtrace_symbols_fd().
    [[noreturn]] void handleSignal(int signum);

private:
    libqel_backtrace_logfile logfile;
};

#endif
