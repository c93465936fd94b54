#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "qel_export.h"

#include <cstddef>

namespace qel_test {

/// Buffer of the time-tag file readers constructed from now on (files and
/// streams), in bytes; at least 1024 is used. 0 restores the default.
/// Small buffers make small inputs cross the buffer's refills.
/// Process-wide.
QEL_EXPORT void setFileReaderBufferSize(std::size_t bytes);

}  // namespace qel_test
