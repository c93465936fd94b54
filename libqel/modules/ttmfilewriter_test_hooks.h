#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel_test {

/// Seams of the time-tag file writer. A writer takes the hooks set when it
/// is constructed; an empty hook keeps the real source. Process-wide.
struct FileWriterHooks {
    /// Replaces the steady clock that measures how long a file has been
    /// written (the time limit).
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    /// Replaces the module's lost_events in the final header (used with or
    /// without a module); it may throw like the bus read.
    std::function<uint64_t()> lost_events;
    /// Replaces the system's write(2) on the writer's files: (descriptor,
    /// data, size) -> bytes written, or -1 with errno set. A full disk is
    /// a hook that writes part and then fails with ENOSPC.
    std::function<long(int, const void*, std::size_t)> write;
};
QEL_EXPORT void setFileWriterHooks(FileWriterHooks hooks);

}  // namespace qel_test
