#pragma once
// Runs a program in a child process with a changed environment and collects
// its exit status and output: for behaviour that depends on the environment
// at the logger's creation, on process-wide signal handling, or that ends
// the process.

#include "test_paths.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qeltest {

struct ProcessResult {
    bool exited = false;   ///< ended by exit (then exitCode) rather than a signal
    int exitCode = -1;
    int signal = 0;        ///< the signal that ended it
    bool timedOut = false; ///< killed after the time-out
    std::string out;
    std::string err;
};

/// Runs argv[0] with the arguments that follow. `env` changes the inherited
/// environment: a value sets the variable, nullopt removes it. The child is
/// killed after `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

#ifdef QEL_PROBE_PATH
/// The helper program of the libQel tests (see tests/qel_probe_main.cpp);
/// QEL_PROBE_PATH is relative to the test executable's folder.
inline std::string probePath() {
    return qel_test::besideExecutable(QEL_PROBE_PATH);
}
#endif

/// A fresh directory under the system's temporary directory, removed with
/// its content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    /// The directory, with a trailing '/'.
    const std::string& path() const { return dir; }
    /// Names of the entries, sorted.
    std::vector<std::string> entries() const;

private:
    std::string dir;
};

/// The whole content of a file (binary); nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

}  // namespace qeltest
