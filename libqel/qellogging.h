#pragma once
// Internal logging of libQel: every record goes through libqelLog::detail::log,
// which makes sure the logger exists, tests the level before anything is
// formatted, and passes the caller's file, line and function.
//
//   QEL_LOG_WARN("Bad magic at address 0x{:08x}", address);
//
// A disabled call costs one pointer load and one level compare. The message
// is formatted on the calling thread; the line pattern and the writing happen
// on the logger's worker thread.

#include "libqellog.h"
#include "qel_export.h"

#include <spdlog/logger.h>

#include <atomic>
#include <exception>
#include <utility>

namespace libqelLog::detail {

/// The process-wide logger once created; null before.
QEL_EXPORT extern std::atomic<spdlog::logger*> activeLogger;

/// Creates the logger unless it exists (the once-initialisation shared by the
/// backend's constructor and the level functions) and returns it. Throws
/// what the creation throws; a later call tries again.
QEL_EXPORT spdlog::logger& createOnce();

inline spdlog::logger& logger() {
    spdlog::logger* l = activeLogger.load(std::memory_order_acquire);
    return l ? *l : createOnce();
}

/// True when a record of `level` would be written (creates the logger if
/// needed; false when it cannot be created).
inline bool enabled(spdlog::level::level_enum level) noexcept {
    spdlog::logger* l = activeLogger.load(std::memory_order_acquire);
    if (!l) {
        try {
            l = &createOnce();
        } catch (const std::exception&) {
            return false;
        }
    }
    return l->should_log(level);
}

template <typename... Args>
inline void log(spdlog::source_loc loc, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                Args&&... args) {
    spdlog::logger* l = activeLogger.load(std::memory_order_acquire);
    if (!l) {
        // A log call never fails its caller: a logger that cannot be created
        // (an unopenable log file) drops the record; the level functions and
        // the backend's constructor report that failure.
        try {
            l = &createOnce();
        } catch (const std::exception&) {
            return;
        }
    }
    if (!l->should_log(level)) return;
    // spdlog catches formatting and sink errors itself (and lets a thread's
    // cancellation unwind, hence no noexcept here).
    l->log(loc, level, format, std::forward<Args>(args)...);
}

}  // namespace libqelLog::detail

#define QEL_LOG_AT(level, ...)                                                                                   \
    ::libqelLog::detail::log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, \
                             __VA_ARGS__)
#define QEL_LOG_TRACE(...) QEL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define QEL_LOG_DEBUG(...) QEL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QEL_LOG_INFO(...) QEL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QEL_LOG_WARN(...) QEL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QEL_LOG_ERROR(...) QEL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define QEL_LOG_CRITICAL(...) QEL_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
