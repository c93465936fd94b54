#include "libqel_crash_reporter.h"

#if defined(__linux__)

#include "qellogging.h"

#include <execinfo.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

constexpr int handledSignals[] = {SIGINT, SIGILL, SIGSEGV, SIGTERM, SIGABRT};
constexpr int maxFrames = 128;

// The newest reporter's handler, called by the installed trampoline.
std::function<void(int)> signalHandlerSlot;
const libqel_crash_reporter* slotOwner = nullptr;
std::mutex slotMutex;

void signalTrampoline(int signum) {
    if (signalHandlerSlot) signalHandlerSlot(signum);
    // No reporter bound: behave as if the signal were not handled.
    ::signal(signum, SIG_DFL);
    ::raise(signum);
}

// Backtrace files held by the live reporters of this process, by identity
// (device, inode) with the number of holders. Two backends created in the
// same second with the same path share one file; the first one destroyed
// must not delete it while the other still writes its crash record there.
using FileIdentity = std::pair<dev_t, ino_t>;
std::mutex heldFilesMutex;
std::map<FileIdentity, unsigned> heldFiles;

bool identify(int fd, FileIdentity& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

std::string backtraceFileName(const std::string& prefix) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return prefix + fmt::format("Backtrace_{:%Y_%m_%d_%H_%M_%S}.log", local);
}

}  // namespace

libqel_backtrace_logfile::libqel_backtrace_logfile(const std::string& path) : path(path) {
    QEL_LOG_DEBUG("Backtrace file name: {:s}", path);
    file = std::fopen(path.c_str(), "w");
    if (!file) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "Unable to create backtrace file " + path);
    }
    startPosition = std::ftell(file);
    fd = ::fileno(file);
    FileIdentity id;
    if (identify(fd, id)) {
        std::lock_guard<std::mutex> lock(heldFilesMutex);
        ++heldFiles[id];
    }
}

libqel_backtrace_logfile::~libqel_backtrace_logfile() {
    bool lastHolder = true;
    FileIdentity id;
    if (identify(fd, id)) {
        std::lock_guard<std::mutex> lock(heldFilesMutex);
        auto it = heldFiles.find(id);
        if (it != heldFiles.end() && --it->second == 0) {
            heldFiles.erase(it);
        } else if (it != heldFiles.end()) {
            lastHolder = false;
        }
    }
    const long position = std::ftell(file);
    std::fclose(file);  // a failure here changes nothing
    if (position == startPosition && lastHolder) {
        QEL_LOG_DEBUG("Empty backtrace, deleting logfile...");
        std::remove(path.c_str());  // a failure here changes nothing
    }
}

libqel_crash_reporter::libqel_crash_reporter(const std::string& path) : logfile(backtraceFileName(path)) {
    // backtrace() may allocate on its first call (it loads the unwinder);
    // do that now, not inside the handler.
    void* frames[1];
    ::backtrace(frames, 1);

    std::lock_guard<std::mutex> lock(slotMutex);
    signalHandlerSlot = [this](int signum) { handleSignal(signum); };
    slotOwner = this;
    for (int signum : handledSignals) ::signal(signum, signalTrampoline);
}

libqel_crash_reporter::~libqel_crash_reporter() {
    std::lock_guard<std::mutex> lock(slotMutex);
    for (int signum : handledSignals) ::signal(signum, SIG_DFL);
    if (slotOwner == this) {
        signalHandlerSlot = nullptr;
        slotOwner = nullptr;
    }
}

void libqel_crash_reporter::handleSignal(int signum) {
    // 34 characters of text, three digits, ':', newline and a zero byte.
    char record[40] = "Signal handler called with signal ";
    record[34] = static_cast<char>('0' + (signum / 100) % 10);
    record[35] = static_cast<char>('0' + (signum / 10) % 10);
    record[36] = static_cast<char>('0' + signum % 10);
    record[37] = ':';
    record[38] = '\n';
    record[39] = '\0';
    [[maybe_unused]] ssize_t written = ::write(logfile.fd, record, sizeof record);

    void* frames[maxFrames];
    const int count = ::backtrace(frames, maxFrames);
    ::backtrace_symbols_fd(frames, count, logfile.fd);
    // _exit, not exit: atexit handlers and static destructors (the logger's
    // worker joins its thread) must not run inside a signal handler.
    ::_exit(1);
}

#endif
