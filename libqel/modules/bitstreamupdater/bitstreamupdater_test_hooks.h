#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it. Process-wide.

#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>

namespace qel_test {

/// Replaces the flash updaters' fixed pauses (the page window's 1.5 s,
/// 400 us and 500 ms); an empty function restores the real sleep. The
/// function runs on the thread of the write that pauses.
QEL_EXPORT void setUpdaterSleep(std::function<void(std::chrono::microseconds)> sleep);

/// How long a flash-controller request waits for its status push (3.5 s);
/// zero or negative restores the default.
QEL_EXPORT void setFlashRequestTimeout(std::chrono::nanoseconds timeout);

/// The largest image the page-window updater accepts (256 MiB); 0 restores
/// the default.
QEL_EXPORT void setPageWindowImageLimit(uint64_t bytes);

}  // namespace qel_test

class BitstreamUpdaterModule_v4;

struct QEL_EXPORT BitstreamUpdaterModule_v4TestAccess {
    /// One request of the flash controller, as the module's operations make
    /// them.
    static std::error_code sendRequest(BitstreamUpdaterModule_v4& m, uint32_t offset, uint32_t data);
};
