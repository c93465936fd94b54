/*
 * Collects the logger's records in an extra sink and lets each LogCapture view the part written
 * since its start. A query sends a numbered marker through the logger, waits until the sink has
 * seen it, and copies the records between the capture's begin and the marker's position. The sink
 * is shared by the whole process and never drops records, so a capture is just an index and
 * several can overlap. The sink must be installed before other threads log, since the logger's
 * sink list is changed without a lock.
 */
#include "log_capture.h"

#include "qellogging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace qeltest {
namespace {

// The leading control character keeps ordinary messages from being mistaken for markers.
constexpr std::string_view markerPrefix = "\x01qeltest-marker:";
constexpr auto markerTimeout = std::chrono::seconds(20);

std::string baseName(const char* path) {
    if (!path) return {};
    std::string_view p(path);
    const auto slash = p.find_last_of('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

class CaptureSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        // The logger's worker enters here while test threads query, so the lists are touched only
        // under the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        if (text.substr(0, markerPrefix.size()) == markerPrefix) {
            const auto id = std::stoull(std::string(text.substr(markerPrefix.size())));
            // Stores how many records came before the marker: if marker 3 arrives after five
            // records, markers[3] becomes 5. The marker itself is not recorded, so it never shows
            // up in a count.
            markers[id] = records.size();
            cv.notify_all();
            return;
        }
        // Text and names are copied because the message only refers to memory that is gone once
        // the call returns. A missing source location gives empty names.
        records.push_back(LogRecord{static_cast<libqelLog::level_t>(msg.level), baseName(msg.source.filename),
                                    msg.source.line, msg.source.funcname ? msg.source.funcname : "",
                                    std::string(text)});
    }
    void flush() override {}
    // Formatting is ignored: records keep the bare message, so tests do not depend on a log
    // pattern.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    /// Logs a marker and returns the number of records the worker had
    /// written before it.
    std::size_t mark() {
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A number of its own lets callers on different threads each wait for their own
            // marker.
            id = nextMarker++;
        }
        // The lock is released by now, because log() takes the same mutex when the marker reaches
        // the sink.
        spdlog::logger& logger = libqelLog::detail::logger();
        // Markers use the highest level, so only a logger switched off stops them. Failing at once
        // spares the test the full 20 second wait.
        if (!logger.should_log(spdlog::level::critical)) {
            ADD_FAILURE() << "LogCapture: the logger's level is OFF, markers cannot pass";
            std::lock_guard<std::mutex> lock(mutex);
            return records.size();
        }
        logger.log(spdlog::source_loc{}, spdlog::level::critical, "{}{}", markerPrefix, id);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting, so a marker that passed before this line is not
        // missed.
        if (!cv.wait_for(lock, markerTimeout, [&] { return markers.count(id) != 0; })) {
            ADD_FAILURE() << "LogCapture: the logger's worker did not pass a marker record";
            return records.size();
        }
        const std::size_t position = markers[id];
        markers.erase(id);
        return position;
    }

    std::vector<LogRecord> slice(std::size_t from, std::size_t to) {
        std::lock_guard<std::mutex> lock(mutex);
        // The range is half open and clamped: with five records, slice(3, 9) returns those at 3
        // and 4, and a start past the end returns nothing.
        if (to > records.size()) to = records.size();
        if (from > to) from = to;
        return std::vector<LogRecord>(records.begin() + static_cast<std::ptrdiff_t>(from),
                                      records.begin() + static_cast<std::ptrdiff_t>(to));
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LogRecord> records;
    std::map<uint64_t, std::size_t> markers;
    uint64_t nextMarker = 1;
};

std::shared_ptr<CaptureSink> installSink() {
    // The static's initialiser runs once, even with concurrent callers; later calls only return
    // the sink.
    static std::shared_ptr<CaptureSink> sink = [] {
        libqelLog::setLevel(libqelLog::TRACE);
        spdlog::logger& logger = libqelLog::detail::logger();
        const char* echo = std::getenv("QEL_TEST_LOG_ECHO");
        if (!echo || std::string(echo) != "1") {
            // The existing sinks are muted before the capturing one is added, so that one keeps
            // its own level and still receives everything.
            for (auto& s : logger.sinks()) s->set_level(spdlog::level::off);
        }
        auto capture = std::make_shared<CaptureSink>();
        logger.sinks().push_back(capture);
        return capture;
    }();
    return sink;
}

class CaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override { installSink(); }
};

}  // namespace

namespace detail {
bool registerCaptureEnvironment() {
    // The variable in the header calls this during static initialisation, before main runs the
    // tests. GoogleTest takes ownership of the environment object.
    static const bool registered = [] {
        ::testing::AddGlobalTestEnvironment(new CaptureEnvironment);
        return true;
    }();
    return registered;
}
}  // namespace detail

LogCapture::LogCapture() {
    // Set again for each capture, since an earlier test may have raised the level and so hidden
    // records.
    libqelLog::setLevel(libqelLog::TRACE);
    begin = installSink()->mark();
}

LogCapture::~LogCapture() = default;

std::vector<LogRecord> LogCapture::records() {
    auto sink = installSink();
    // The marker is passed before the copy is made, so what this thread logged earlier is
    // included. Each query repeats this and may see more than the last.
    return sink->slice(begin, sink->mark());
}

std::vector<LogRecord> LogCapture::records(libqelLog::level_t level) {
    std::vector<LogRecord> out;
    for (auto& r : records())
        if (r.level == level) out.push_back(std::move(r));
    return out;
}

std::size_t LogCapture::count(libqelLog::level_t level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : records())
        if (r.level == level && r.text == text) ++n;
    return n;
}

std::size_t LogCapture::countContaining(libqelLog::level_t level, std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : records())
        if (r.level == level && r.text.find(part) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    // Moves only this capture's start; the records stay in the sink for other captures.
    begin = installSink()->mark();
}

std::string LogCapture::dump() {
    std::ostringstream out;
    for (const auto& r : records()) out << r.level << ' ' << r.file << ':' << r.line << ' ' << r.text << '\n';
    return out.str();
}

}  // namespace qeltest
