#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "qel_export.h"

#include <chrono>

class ProgrammableThreshold;

namespace qel_test {

/// How long an automatic threshold search waits for a counter sample beyond
/// twice the integration time in force (1 s); zero or negative restores the
/// default. Process-wide.
QEL_EXPORT void setAutoThresholdSampleGrace(std::chrono::milliseconds grace);

/// autoThreshold calls of the module that have not started their search yet
/// (most of them waiting for the previous search to end).
QEL_EXPORT unsigned autoThresholdCallsWaiting(const ProgrammableThreshold& threshold);

}  // namespace qel_test
