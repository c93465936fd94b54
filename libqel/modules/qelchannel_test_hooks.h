#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>

namespace qel_test {

/// The pause between polls of a calibration-table acquisition (250 ms);
/// a zero or negative value restores the default. Process-wide.
QEL_EXPORT void setCTPollPeriod(std::chrono::microseconds period);
QEL_EXPORT std::chrono::microseconds ctPollPeriod();

/// The channel's live edge-request counts.
struct EdgeCounts {
    uint32_t rising = 0;
    uint32_t falling = 0;
    uint32_t any = 0;
    friend bool operator==(const EdgeCounts&, const EdgeCounts&) = default;
};
QEL_EXPORT EdgeCounts edgeCounts(const QelChannel& channel);
/// Overwrites the counts (to reach states the public operations never
/// produce) and runs the channel's register update with them.
QEL_EXPORT void updateEdgesWith(QelChannel& channel, EdgeCounts counts);
/// Number of calibration-table tasks running on the channel.
QEL_EXPORT unsigned runningCTTasks(const QelChannel& channel);

/// Runs the converter's removal of `channel` from its registry, as the
/// channel's destructor does (to reach the registry's refusals).
QEL_EXPORT void deleteChannel(QelModule& converter, QelChannel& channel);

}  // namespace qel_test
