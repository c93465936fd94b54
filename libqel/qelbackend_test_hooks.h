#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "qel_export.h"

#include <chrono>

namespace qel_test {

/// The time-out of the short read `QelBackend::open` makes before it returns
/// (10 ms); a zero or negative value restores the default. Process-wide.
/// Tests of what happens to that read lengthen it, so that a loaded machine
/// does not let it time out first.
QEL_EXPORT void setOpenProbeTimeout(std::chrono::milliseconds timeout);

}  // namespace qel_test
