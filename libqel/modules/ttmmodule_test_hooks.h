#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "modules/ttmmodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class TTMDecoder;

namespace qel_test {

/// Intervals a time-tag module takes at construction; a zero or negative
/// value restores the default. Process-wide.
struct TTMTimings {
    /// The worker's wait for data before it looks at its flags (250 ms).
    std::chrono::milliseconds worker_wait{0};
    /// The pause between reads of the sync input's period (3000 ms).
    std::chrono::milliseconds sync_refresh{0};
    /// How long a disabled acquisition waits for its END OF STREAM marker
    /// with an empty queue before the worker ends the stream itself (2 s).
    std::chrono::milliseconds end_of_stream_grace{0};
};
QEL_EXPORT void setTTMTimings(TTMTimings timings);
QEL_EXPORT TTMTimings ttmTimings();

}  // namespace qel_test

struct QEL_EXPORT TTMModuleTestAccess {
    static TTMDecoder& decoder(TTMModule& m);
    static uint8_t sid(const TTMModule& m);
    static bool running(const TTMModule& m);
    static bool streamEnded(const TTMModule& m);
    /// Chunks the queue could not take since construction.
    static uint64_t droppedChunks(const TTMModule& m);
    /// Blocks of the queue's ring. Call only while no chunk can arrive.
    static std::size_t queueBlocks(const TTMModule& m);
    /// The queue's next `n` block allocations fail. Call while the link's
    /// handler is not registered or no chunk can arrive (before enable).
    static void failQueueAllocations(TTMModule& m, unsigned n);
    /// Holds the worker before it takes its next chunk (it finishes the one
    /// it has), or lets it go on.
    static void holdWorker(TTMModule& m, bool held);
    /// Whether the sync thread still runs.
    static bool syncThreadRunning(const TTMModule& m);
    /// The timings the module took at construction.
    static qel_test::TTMTimings timings(const TTMModule& m);
};
