// The process-wide logger "libqel".

#include "libqellog.h"

#include "qellogging.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace libqelLog::detail {

std::atomic<spdlog::logger*> activeLogger{nullptr};

namespace {

constexpr const char* loggerName = "libqel";
constexpr const char* linePattern = "%^%d %3!b %H:%M:%S : %30s:%-4# [%-8l] :: %v%$";

// Owns the logger for the rest of the process (the registry also holds it).
// Never destroyed: a thread that logs while the process exits must not meet a
// freed logger.
std::shared_ptr<spdlog::logger>* processLogger = nullptr;

// The once-initialisation of the logger. A plain mutex and an atomic instead
// of std::call_once: a creation that throws must leave the flag unset so the
// next caller retries, which GCC's call_once over pthread_once (and the
// sanitizers' interceptors of it) do not guarantee.
std::mutex loggerOnce;

level_t levelFromEnvironment() {
    const char* text = std::getenv("LIBQEL_LOG_LEVEL");
    if (!text) return OFF;
    unsigned long value = 0;
    try {
        value = std::stoul(text, nullptr, 10);
    } catch (const std::logic_error&) {  // invalid_argument, out_of_range
        return OFF;
    }
    // A number beyond the highest level would be a level outside level_t
    // ("4294967295" taken as a 32-bit signed level is even -1: everything
    // logged); it switches logging off like any other unusable value.
    if (value > static_cast<unsigned long>(OFF)) return OFF;
    return static_cast<level_t>(value);
}

std::shared_ptr<spdlog::logger> createLogger() {
    const level_t level = levelFromEnvironment();
    std::shared_ptr<spdlog::logger> logger;
    // create_async registers the logger only once its sink exists, so a file
    // that cannot be opened leaves nothing behind.
    if (const char* file = std::getenv("LIBQEL_LOG_FILE")) {
        logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(loggerName, std::string(file), false);
    } else {
        logger = spdlog::create_async<spdlog::sinks::stdout_color_sink_mt>(loggerName, spdlog::color_mode::automatic);
    }
    try {
        logger->set_pattern(linePattern, spdlog::pattern_time_type::local);
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
        // A file sink buffers its lines until the process ends; warnings and
        // errors are what a process that then crashes or is killed must not
        // lose, so they reach the file (or terminal) at once.
        logger->flush_on(spdlog::level::warn);
    } catch (...) {
        spdlog::drop(loggerName);
        throw;
    }
    return logger;
}

}  // namespace

spdlog::logger& createOnce() {
    if (spdlog::logger* l = activeLogger.load(std::memory_order_acquire)) return *l;
    std::lock_guard<std::mutex> lock(loggerOnce);  // std::system_error when it fails
    if (spdlog::logger* l = activeLogger.load(std::memory_order_relaxed)) return *l;
    auto holder = std::make_unique<std::shared_ptr<spdlog::logger>>();
    *holder = createLogger();
    processLogger = holder.release();
    activeLogger.store(processLogger->get(), std::memory_order_release);
    return **processLogger;
}

}  // namespace libqelLog::detail

namespace libqelLog {

level_t getLevel() {
    return static_cast<level_t>(detail::logger().level());
}

level_t setLevel(level_t level) {
    spdlog::logger& logger = detail::logger();
    if (level < TRACE) level = TRACE;
    if (level > OFF) level = OFF;
    logger.set_level(static_cast<spdlog::level::level_enum>(level));
    return level;
}

level_t getMinLevel() {
    // Every level is compiled in: the macros test the level at run time.
    return TRACE;
}

}  // namespace libqelLog
