// Helper program of the libQel tests, run in a child process so that each
// case starts with a fresh process: no logger yet, default signal handling,
// and an environment of the test's choosing.
//
// Reports go to standard error, one "key=value" line each; standard output
// carries only what the logger writes there.
//
//   qel_probe levels                      log one line per level, report the level
//   qel_probe set-level N                 setLevel(N) first, then log a trace line
//   qel_probe warn-line                   one warn line; reports its line number
//   qel_probe concurrent N                N threads make their first logger call at once
//   qel_probe retry GOODFILE              creation fails (bad LIBQEL_LOG_FILE), then succeeds
//   qel_probe set-then-backend            setLevel(TRACE), then a backend
//   qel_probe backend-bad-backtrace PFX   backend with an uncreatable backtrace file
//   qel_probe backend-life PFX DIR        backend with a backtrace path, destroyed
//   qel_probe crash PFX SIGNUM            reporter installed, then the signal
//   qel_probe reporter-life PFX DIR       reporter created and destroyed
//   qel_probe reporter-shared PFX DIR     two reporters sharing one file
//   qel_probe signals-after-destroy PFX   two reporters, the first destroyed
//   qel_probe reporter-bad PFX            reporter with an uncreatable file
//   qel_probe warn-then-die               info and warn lines, then ends without draining the logger

#include "libqel_crash_reporter.h"
#include "libqellog.h"
#include "qelbackend.h"
#include "qellogging.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

void report(const std::string& key, const std::string& value) {
    std::fprintf(stderr, "%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stderr);
}

// Lets the asynchronous logger write everything queued before the process
// ends.
void drainLogger() {
    spdlog::shutdown();
}

std::string entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

std::string dispositions() {
    const int signals[] = {SIGINT, SIGILL, SIGSEGV, SIGTERM, SIGABRT};
    std::string out;
    for (int s : signals) {
        struct sigaction sa {};
        sigaction(s, nullptr, &sa);
        out += (out.empty() ? "" : ",");
        out += sa.sa_handler == SIG_DFL ? "default" : "handled";
    }
    return out;
}

int levels() {
    QEL_LOG_TRACE("probe trace {:d}", 0);
    QEL_LOG_DEBUG("probe debug {:d}", 1);
    QEL_LOG_INFO("probe info {:d}", 2);
    QEL_LOG_WARN("probe warn {:d}", 3);
    QEL_LOG_ERROR("probe error {:d}", 4);
    QEL_LOG_CRITICAL("probe critical {:d}", 5);
    report("level", std::to_string(libqelLog::getLevel()));
    drainLogger();
    return 0;
}

int setLevel(int level) {
    const auto set = libqelLog::setLevel(static_cast<libqelLog::level_t>(level));
    report("set", std::to_string(set));
    report("get", std::to_string(libqelLog::getLevel()));
    QEL_LOG_TRACE("probe trace");
    drainLogger();
    return 0;
}

int warnLine() {
    const int line = __LINE__ + 1;
    QEL_LOG_WARN("probe warn line");
    report("line", std::to_string(line));
    drainLogger();
    return 0;
}

int concurrent(int threads) {
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            try {
                switch (i % 3) {
                case 0: libqelLog::getLevel(); break;
                case 1: libqelLog::setLevel(libqelLog::INFO); break;
                default: QEL_LOG_INFO("probe concurrent {:d}", i); break;
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    go = true;
    for (auto& t : pool) t.join();
    int registered = 0;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        if (l->name() == "libqel") ++registered;
    });
    report("failures", std::to_string(failures.load()));
    report("registered", std::to_string(registered));
    report("same", spdlog::get("libqel").get() == libqelLog::detail::activeLogger.load() ? "1" : "0");
    drainLogger();
    return 0;
}

int retry(const std::string& goodFile) {
    // A log call never throws, even when the logger cannot be created.
    QEL_LOG_ERROR("probe dropped");
    try {
        QelBackend backend;
        report("backend", "ok");
    } catch (const std::exception& e) {
        report("backend", "threw");
    }
    try {
        libqelLog::getLevel();
        report("first", "ok");
    } catch (const std::exception& e) {
        report("first", "threw");
    }
    report("registered", spdlog::get("libqel") ? "1" : "0");
    report("active", libqelLog::detail::activeLogger.load() ? "1" : "0");
    setenv("LIBQEL_LOG_FILE", goodFile.c_str(), 1);
    try {
        report("second", std::to_string(libqelLog::getLevel()));
    } catch (const std::exception& e) {
        report("second", std::string("threw ") + e.what());
    }
    QEL_LOG_ERROR("probe after retry");
    drainLogger();
    return 0;
}

int setThenBackend() {
    report("set", std::to_string(libqelLog::setLevel(libqelLog::TRACE)));
    spdlog::logger* before = spdlog::get("libqel").get();
    {
        QelBackend backend;
    }
    spdlog::logger* after = spdlog::get("libqel").get();
    report("same", before && before == after && after == libqelLog::detail::activeLogger.load() ? "1" : "0");
    drainLogger();
    return 0;
}

int backendBadBacktrace(const std::string& prefix) {
    report("baseline", dispositions());
    try {
        QelBackend backend(prefix);
        report("threw", "no");
    } catch (const std::system_error& e) {
        report("threw", e.what());
    }
    report("signals", dispositions());
    drainLogger();
    return 0;
}

int backendLife(const std::string& prefix, const std::string& dir) {
    {
        QelBackend backend(prefix);
        report("during", entries(dir));
        report("during-signals", dispositions());
    }
    report("after", entries(dir));
    report("signals", dispositions());
    drainLogger();
    return 0;
}

int crash(const std::string& prefix, int signum) {
    // Must not run: the handler ends the process without exit handlers.
    std::atexit([] { report("atexit", "ran"); });
    libqel_crash_reporter reporter(prefix);
    report("installed", dispositions());
    ::raise(signum);
    return 99;
}

int reporterLife(const std::string& prefix, const std::string& dir) {
    {
        libqel_crash_reporter reporter(prefix);
        report("during", entries(dir));
    }
    report("after", entries(dir));
    report("signals", dispositions());
    drainLogger();
    return 0;
}

int reporterShared(const std::string& prefix, const std::string& dir) {
    // Both must be created within the same second to share a name; retry
    // when a second boundary falls between them.
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto first = std::make_unique<libqel_crash_reporter>(prefix);
        auto second = std::make_unique<libqel_crash_reporter>(prefix);
        const std::string names = entries(dir);
        if (names.find(',') != std::string::npos) {
            second.reset();
            first.reset();
            continue;
        }
        report("shared", names);
        first.reset();
        report("after-first", entries(dir));
        second.reset();
        report("after-second", entries(dir));
        drainLogger();
        return 0;
    }
    report("shared", "never");
    return 2;
}

int signalsAfterDestroy(const std::string& prefix) {
    auto first = std::make_unique<libqel_crash_reporter>(prefix);
    auto second = std::make_unique<libqel_crash_reporter>(prefix);
    report("before", dispositions());
    first.reset();
    report("after", dispositions());
    second.reset();
    drainLogger();
    return 0;
}

int reporterBad(const std::string& prefix) {
    // Sanitizers install handlers of their own: compare with the start.
    report("baseline", dispositions());
    try {
        libqel_crash_reporter reporter(prefix);
        report("threw", "no");
    } catch (const std::system_error& e) {
        report("threw", e.what());
    }
    report("signals", dispositions());
    return 0;
}

// The lines a process logged before it died (killed, crashed: no atexit,
// no logger shutdown). Waits until the logger's worker has flushed the warn
// line, then leaves as a signal would.
int warnThenDie() {
    QEL_LOG_INFO("probe info before death");
    QEL_LOG_WARN("probe warn before death");
    const char* file = std::getenv("LIBQEL_LOG_FILE");
    for (int i = 0; file && i < 3000; ++i) {
        std::FILE* f = std::fopen(file, "r");
        std::string content;
        if (f) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
            std::fclose(f);
        }
        if (content.find("probe warn before death") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string cmd = argv[1];
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (cmd == "levels") return levels();
    if (cmd == "set-level") return setLevel(std::atoi(argv[2]));
    if (cmd == "warn-line") return warnLine();
    if (cmd == "concurrent") return concurrent(std::atoi(argv[2]));
    if (cmd == "retry") return retry(arg(2));
    if (cmd == "set-then-backend") return setThenBackend();
    if (cmd == "backend-bad-backtrace") return backendBadBacktrace(arg(2));
    if (cmd == "backend-life") return backendLife(arg(2), arg(3));
    if (cmd == "crash") return crash(arg(2), std::atoi(argv[3]));
    if (cmd == "reporter-life") return reporterLife(arg(2), arg(3));
    if (cmd == "reporter-shared") return reporterShared(arg(2), arg(3));
    if (cmd == "signals-after-destroy") return signalsAfterDestroy(arg(2));
    if (cmd == "reporter-bad") return reporterBad(arg(2));
    if (cmd == "warn-then-die") return warnThenDie();
    return 64;
}
