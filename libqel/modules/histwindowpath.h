#pragma once
// The histogrammer's window path after the ring: decoding a raw window,
// checking its length and ID, merging it into the accumulator and calling
// the user callback; and the first half of the end-of-acquisition handling.
//
// It runs on the histogrammer's worker thread, but needs neither that thread
// nor a link: tests and benchmarks feed it raw or decoded windows directly.
//
// Stream format: every raw word carries 1 to 7 values, selected by its top
// bits (first value in the least significant bits):
//   00  2 x 15 bits    01  3 x 10 bits    100 4 x 7 bits
//   101 5 x 5 bits     110 7 x 4 bits     111 1 x 29 bits
// 0xC0000000 (seven zeros) is by far the most common word of a sparse
// histogram and is handled first. A decoded window is [word 0 (unused),
// window ID, flags (bit 0 overflow, bit 1 last window), usedBins bins]; a
// packet that decodes to one word marks the end of the acquisition.

#include "modules/qelhistogrammermodule.h"
#include "qel_export.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class QEL_EXPORT HistWindowPath {
public:
    using Status = QelHistogrammerModule::Status;
    using Accumulator = QelHistogrammerModule::Accumulator;
    using Callback = QelHistogrammerModule::Callback;

    enum class Kind { window, end, wrongLength };

    /// Accumulator bins sized `maxBins`; usedBins starts at maxBins;
    /// accumulate starts false.
    explicit HistWindowPath(uint64_t maxBins);
    HistWindowPath(const HistWindowPath&) = delete;
    HistWindowPath& operator=(const HistWindowPath&) = delete;

    /// Expands a raw window; `expected` only sizes the first allocation.
    static std::vector<uint32_t> decode(const std::vector<uint32_t>& raw, std::size_t expected = 0);

    /// One packet from the ring: decodes it, adds to the totals, then
    /// processes a window of usedBins + 3 words, runs the end of acquisition
    /// for a single word, and drops anything else with a warning.
    Kind handle(std::vector<uint32_t> raw);
    /// A decoded window of the right length: ID check, merge, callback and
    /// notification (none for the first window after an enable).
    void processWindow(const std::vector<uint32_t>& window);
    /// The end marker: its log lines, then finish().
    void endOfAcquisition();
    /// The end of an acquisition (also one ended without the board's
    /// marker): the callback's call with `running` false, then the module's
    /// part (`setOnEnd`), then the accumulator's cv is notified.
    void finish();

    /// Replaces the user callback under callbackMutex; the previous one is
    /// destroyed while the mutex is held, so it never runs afterwards.
    void setCallback(Callback fn);
    /// The owner's part of the end of acquisition (releasing the inputs,
    /// the running flag, ...). Set before windows flow.
    void setOnEnd(std::function<void()> fn) { onEnd = std::move(fn); }

    Accumulator accumulator;
    /// Bins per window; changed only while the histogram is stopped.
    std::atomic<uint64_t> usedBins;
    std::atomic<bool> accumulate{false};
    /// Set by every enable; the next window is reported as window 0.
    std::atomic<bool> firstWindow{false};
    /// Worker only; meaningful after the first window.
    uint32_t lastWinID = 0;
    /// Raw and decoded words since the last enable.
    std::atomic<uint64_t> rawWordsTotal{0};
    std::atomic<uint64_t> decodedWordsTotal{0};

    /// Guards userCallback; held while the callback runs (after the
    /// accumulator's mutex).
    std::mutex callbackMutex;
    Callback userCallback;

private:
    // Calls userCallback (callbackMutex held); an exception is logged.
    void callUser(const Status& s);

    std::function<void()> onEnd;
};

// Test hooks; exported from libqel.so but absent from its public headers.
namespace qel_hist_test {

/// Window ring slots of histogrammers constructed afterwards (rounded up to
/// a power of two); 0 restores the default.
QEL_EXPORT void setRingCapacity(std::size_t slots);
/// Longest wait for the board's end of acquisition in a destructor (also
/// for a running group it leaves) and after a missed start of acquisition,
/// for histogrammers constructed afterwards; a group's destructor reads it
/// when it runs. The backend's close waits for all its histograms together
/// until one deadline: the longest of their bounds after the close began.
/// Zero restores the default (5 s).
QEL_EXPORT void setStopWaitTimeout(std::chrono::milliseconds timeout);
/// Called on the waiting thread whenever a histogrammer begins one of its
/// bounded waits for the board's end of an acquisition (the backend's
/// close, a destructor, leaving a running group, a group's destructor, the
/// stop after a missed start), with the module and the wait's deadline.
/// Empty (the default): none. Set it while no such wait can begin.
QEL_EXPORT void setBoundedWaitObserver(
    std::function<void(const QelHistogrammerModule&, std::chrono::steady_clock::time_point)> observer);

}  // namespace qel_hist_test
