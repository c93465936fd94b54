#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests reach them through it.

#include "histwindowpath.h"
#include "modules/qelhistogrammermodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>

class QelHistSynchronizerModule;

struct QEL_EXPORT QelHistogrammerTestAccess {
    /// The window path (accumulator, callback, window counters).
    static HistWindowPath& path(QelHistogrammerModule& m);
    /// Sets the running flag as an enable or the end of an acquisition
    /// would, notifying its waiters.
    static void setRunning(QelHistogrammerModule& m, bool running);
    static bool running(const QelHistogrammerModule& m);
    static uint8_t sid(const QelHistogrammerModule& m);
    static uint8_t log2MaxBins(const QelHistogrammerModule& m);
    static double overflowPeriod(const QelHistogrammerModule& m);
    static uint64_t usedBins(const QelHistogrammerModule& m);
    static QelHistSynchronizerModule* synchronizer(const QelHistogrammerModule& m);
    static uint16_t syncBit(const QelHistogrammerModule& m);
    static std::size_t ringCapacity(const QelHistogrammerModule& m);
    /// Whether the last start-of-acquisition push was received.
    static bool soaReceived(QelHistogrammerModule& m);
    /// The private disable: writes 0 to the enable register, and with `wait`
    /// waits for the end of the acquisition.
    static void internalDisable(QelHistogrammerModule& m, bool wait);
};
