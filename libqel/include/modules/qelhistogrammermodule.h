#pragma once
// QelHistogrammerModule: the windowed hardware histogrammer.
//
// The board measures the time from an event on the reference input to an
// event on the measurement input, shifts it by an offset, drops differences
// outside the window [left, right), counts the rest into bins of a
// power-of-two width (in converter LSBs) and, at the end of every window (a
// fixed integration time, or the interval between two trigger events),
// pushes the compressed bin counts on a stream channel of its own. This
// class configures the histogrammer and carries the windows to an
// accumulator and to the caller's callback.
//
// Record metadata:
//   0 module handle of the converter (QelModule)
//   1 optional: module handle of the histogram synchronizer
//     (QelHistSynchronizerModule); NULLALIAS or absent means none
//   2 the histogram's bit in that synchronizer (0 .. 127; another value
//     leaves the histogram without synchronizer, with a warning)
// The stream channel (register +0x100) is claimed in the backend for the
// module's life: 0, 1 (the transaction channels) and a channel another
// module streams on refuse the record with std::out_of_range.
//
// Settings (inputs, window edges, gating) can only be changed while the
// histogram is not running; they are cached after the first access, so
// reading them makes no bus transfer. The caches assume that nothing else
// writes the registers. Configuring one histogram from several threads at
// once is not supported.
//
// Windows: libvorn's reader thread hands each window to a bounded ring and
// never waits; a full ring drops the window (and the next window reports
// `lost`). The module's worker thread decodes the windows, merges them into
// the accumulator and calls the callback:
//   - the first window after every enable is merged (its bins are normally
//     zero) but reported neither to the callback nor through the
//     accumulator's condition variable;
//   - at the end of an acquisition the callback is called once more with
//     `running` false, and the accumulator's condition variable is notified.
// The callback runs on the worker thread with the accumulator's mutex held;
// it must not call setCallback (deadlock) or wait for the end of the
// acquisition. An exception it throws is logged; the worker goes on.
//
// Reading the accumulator: lock getAccumulator().mutex, and wait on its cv.
//
// Acquisitions: enable() runs windows of a fixed length (or windows opened
// by events on a trigger input) until disabled or until `count` windows;
// enableSingle() runs one acquisition of a given total time and delivers the
// summed bins through a future. isRunning() turns false only once the worker
// has processed the board's end of the acquisition. A failed enable leaves
// the histogram stopped with everything as before the call (inputs' edges,
// callback, accumulate flag, gate); the next enable works.
// A lost link ends a running acquisition locally within a few tens of
// milliseconds: the callback's final call is made, the inputs' edges are
// released, the histogram reads as stopped and a pending single acquisition
// fails with mme_defs::device_disconnected.
//
// Waiting for a stop (disable/pause with `wait`, waitStopped, the group's
// forms) returns once the board's end of the acquisition has been
// processed, however long that takes. The wait ends early in three ways:
//   - its time-out (none by default) passes: stop_timeout (disable, pause)
//     or false (waitStopped); the acquisition goes on stopping, and a later
//     wait waits for it again;
//   - the link is lost: mme_defs::device_disconnected, once the windows
//     received before have been processed (the acquisition has ended);
//   - the backend is closed from another thread: mme_defs::device_disconnected
//     at once; close waits for the waiting calls to leave the module before
//     it destroys it.
//
// Destruction leaves a histogram group first (disabling the group when it
// runs), stops the histogram (waiting a bounded time for the board's end of
// acquisition), removes the link callbacks (waiting for one that is
// running), joins the worker and releases the stream channel. The backend's
// close stops all its histograms (and the groups still running) before it
// destroys any, and waits for their ends in parallel, until one deadline:
// a board that never ends its acquisitions holds close up for one bound
// (5 s), not one per histogram.

#include "modules/qelchannel.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

class QelModule;
class QelHistSynchronizerModule;
class HistWindowPath;
struct QelHistogrammerTestAccess;

class QEL_EXPORT QelHistogrammerModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09F94A5;
    static constexpr char NAME[] = "Qel New Histogram";

    /// An input and the edge taken on it. The measurement and reference
    /// inputs accept only RISING and FALLING.
    struct QEL_EXPORT ChannelAndEdge {
        uint16_t channel;
        QelChannel::edgeTrigger_type edge;

        ChannelAndEdge(uint16_t channel, QelChannel::edgeTrigger_type edge) : channel(channel), edge(edge) {}
        friend bool operator==(const ChannelAndEdge&, const ChannelAndEdge&) = default;
    };

    /// Window edges and bin width in converter LSBs.
    struct BoundsRaw {
        std::optional<int64_t> left;
        std::optional<uint64_t> binWidth;
        std::optional<int64_t> right;
    };

    /// Window edges and bin width in seconds.
    struct Bounds {
        std::optional<std::chrono::duration<double>> left;
        std::optional<std::chrono::duration<double>> binWidth;
        std::optional<std::chrono::duration<double>> right;
    };

    /// What a window reports.
    class QEL_EXPORT Status {
    public:
        Status(const Status&) = default;
        Status& operator=(const Status&) = default;

        /// Window ID; the first window after an enable is reported as 0.
        uint32_t winID;
        /// At least one bin saturated.
        bool overflow;
        /// True for a window; false in the one call made when the
        /// acquisition has stopped (the other fields then mean nothing).
        bool running;
        /// At least one window was lost before this one.
        bool lost;

    private:
        Status() : winID(0), overflow(false), running(false), lost(false) {}
        Status(uint32_t winID, bool overflow, bool running, bool lost)
            : winID(winID), overflow(overflow), running(running), lost(lost) {}
        friend class QelHistogrammerModule;
        friend class HistWindowPath;
    };

    /// The sums (or the last window) and the status of the last window.
    /// Lock `mutex` to read; `cv` is notified after every reported window
    /// and at the end of an acquisition.
    struct QEL_EXPORT Accumulator {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        /// maxBins entries; a window updates the first usedBins.
        std::vector<uint64_t> bins;
        Status status;

        Accumulator();
        /// Zeroes the bins and clears `overflow` and `lost`; `winID` and
        /// `running` keep their values. The caller holds `mutex`.
        void reset();
        /// Merges a decoded window ([word 0, ID, flags, bins...]): adds its
        /// bins (accumulate true, flags ORed in) or replaces them (false,
        /// flags copied); `winID` and `running` come from `s`. Bins beyond
        /// the window keep their values. The caller holds `mutex`.
        void newData(const std::vector<uint32_t>& window, const Status& s, bool accumulate);
    };

    /// Histograms started and stopped together through one synchronizer.
    class Group;

    struct QEL_EXPORT acquisition_aborted : std::logic_error {
        acquisition_aborted() : std::logic_error("Acquisition aborted by caller") {}
    };
    struct QEL_EXPORT group_error : std::logic_error {
        group_error() : std::logic_error("Not permitted: histogram is part of group") {}
    };
    struct QEL_EXPORT SOA_timeout : std::runtime_error {
        SOA_timeout() : std::runtime_error("Timeout waiting for start of acquisition") {}
    };
    /// A stop's wait whose time-out passed before the board's end of the
    /// acquisition: the histogram is still stopping.
    struct QEL_EXPORT stop_timeout : std::runtime_error {
        stop_timeout() : std::runtime_error("Timeout waiting for end of acquisition") {}
    };

    using Callback = std::function<void(const std::vector<uint64_t>&, Status)>;
    /// What a single acquisition delivers: the time the windows integrated
    /// (seconds) and the summed bins (maxBins entries).
    using SingleResult = std::pair<double, std::vector<uint64_t>>;

    /// The factory's constructor. Besides the record checks it resets the
    /// histogrammer, claims its stream channel, starts the worker and sets
    /// the default inputs (measurement 1 RISING, reference 0 RISING) where
    /// the registers hold their reset state. A failure after the link
    /// callbacks were registered removes them and joins the worker before
    /// the exception leaves.
    QelHistogrammerModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                          std::shared_ptr<const Node> node);
    ~QelHistogrammerModule() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    // ---- inputs ----
    /// Channel 0 (the sync input): std::invalid_argument "Sync channel (0)
    /// can't be used as measure channel". Also the refusals of setRefCh.
    void setMeasCh(ChannelAndEdge ch);
    void setMeasCh(uint16_t channel, QelChannel::edgeTrigger_type edge) { setMeasCh(ChannelAndEdge(channel, edge)); }
    /// Refuses while running (std::runtime_error "Can't change channels while
    /// histogram is running"), an edge other than RISING or FALLING
    /// (std::invalid_argument "Only RISING or FALLING edge are supported") and
    /// a channel the converter does not have (std::invalid_argument "Invalid
    /// channel number").
    void setRefCh(ChannelAndEdge ch);
    void setRefCh(uint16_t channel, QelChannel::edgeTrigger_type edge) { setRefCh(ChannelAndEdge(channel, edge)); }
    ChannelAndEdge getMeasCh() const;
    ChannelAndEdge getRefCh() const;

    // ---- window ----
    /// Sets the window from any two of its left edge, right edge and bin
    /// width (all three: the edges set the window, the bin width may only
    /// widen the bins), in LSBs. The bin width becomes a power of two: the
    /// narrowest for which the bin memory covers the window, or the one
    /// asked for when it is wider (rounded down to a power of two). With one
    /// edge and the bin width, the window spans the whole bin memory.
    /// Results are limited to OFFSET_MIN .. OFFSET_MAX and FSR_MIN ..
    /// FSR_MAX. Also sets the number of bins sent per window. Returns
    /// getBoundsRaw().
    /// Refusals (nothing written or cached): std::runtime_error while
    /// running, std::invalid_argument "Left edge should be greater than right
    /// one", "At least two parameters should be specified", std::logic_error
    /// "right + offset < 0".
    BoundsRaw setBoundsRaw(BoundsRaw b);
    BoundsRaw setBoundsRaw(std::optional<int64_t> left, std::optional<uint64_t> binWidth,
                           std::optional<int64_t> right) {
        return setBoundsRaw(BoundsRaw{left, binWidth, right});
    }
    /// left = -offset, binWidth = 2^bit_trunc, right = user_fsr - offset.
    BoundsRaw getBoundsRaw() const;
    /// setBoundsRaw in seconds, each field truncated to whole LSBs (edges
    /// limited to +-FSR_MAX). std::invalid_argument "Bin width can't be
    /// negative", and "Invalid bounds" for a field that is not finite.
    /// Returns getBounds().
    Bounds setBounds(Bounds b);
    Bounds setBounds(std::optional<std::chrono::duration<double>> left,
                     std::optional<std::chrono::duration<double>> binWidth,
                     std::optional<std::chrono::duration<double>> right) {
        return setBounds(Bounds{left, binWidth, right});
    }
    Bounds getBounds() const;

    // ---- gating ----
    /// Counts only measurement events within `gateLen` of each window's
    /// start. The length is a whole number (at least 1) of converter
    /// overflow periods, truncated; returns the length applied.
    /// std::runtime_error while running; std::invalid_argument "Invalid gate
    /// length" when not finite or negative.
    std::chrono::duration<double> setGateLen(std::chrono::duration<double> gateLen);
    /// std::runtime_error while running.
    void disableGate();
    /// Empty while gating is off.
    std::optional<std::chrono::duration<double>> getGateLen() const;

    // ---- multi-hit ----
    void setMultiHit(bool on);
    bool getMultiHit() const;

    // ---- windows ----
    /// Installs the window callback (empty: none). Waits until a running
    /// call of the previous callback returns; the previous callback is never
    /// called again afterwards. Must not be called from the callback.
    void setCallback(Callback fn);
    const Accumulator& getAccumulator() const;
    void resetAccumulator();
    /// True: windows are summed into the accumulator; false (the initial
    /// mode): each window replaces it.
    void setAccumulate(bool on);
    bool getAccumulate() const;

    // ---- acquisition ----
    /// Starts windows of `integrationTime` each (a whole number of converter
    /// overflow periods, truncated, at least one and at most 2^32 - 1) and
    /// returns the window length applied. The board stops by itself after
    /// `count` windows (0: never). Refusals: group_error in a group;
    /// std::runtime_error "Histogram already running"; std::invalid_argument
    /// for a time that is not positive and finite. With a start-of-
    /// acquisition wait (enableWaitForSOA) it returns once the board reports
    /// the start, or throws SOA_timeout after disabling the histogram.
    std::chrono::duration<double> enable(std::chrono::duration<double> integrationTime, uint32_t count);
    /// Windows opened by events on `trigCH` (its edge is requested on that
    /// input while enabled). The trigger is checked as setRefCh checks an
    /// input, and must be neither the measurement nor the reference input
    /// (std::invalid_argument), before anything is written.
    void enable(ChannelAndEdge trigCH, uint32_t count);
    /// One acquisition of about `integrationTime`, in ceil(T / 0.75 s)
    /// windows, with gating off and windows summed; the callback is not
    /// called meanwhile. Gate, callback and accumulate flag are restored at
    /// the end. The future holds (time integrated, bins); acquisition_aborted
    /// when disabled before the end; mme_defs::device_disconnected when the
    /// link is lost. Refusals: group_error, std::runtime_error "Already
    /// running" and "Previous future not yet populated",
    /// std::invalid_argument for a time that is not positive and finite.
    std::future<SingleResult> enableSingle(std::chrono::duration<double> integrationTime);
    /// Enables wait up to `timeout` for the board's start of acquisition (0,
    /// the initial value: no wait). Hardware 11.0 has no such report:
    /// std::runtime_error. A negative time: std::invalid_argument.
    void enableWaitForSOA(std::chrono::duration<int64_t, std::milli> timeout);
    /// Stops the acquisition; with `wait`, returns once its last window has
    /// been processed (never call it so from the callback). group_error in a
    /// group. `timeout` bounds the wait (0, the default: no limit; negative:
    /// std::invalid_argument before anything is written); when it passes
    /// first, stop_timeout is thrown and the histogram is still stopping.
    /// A lost link, or close of the backend from another thread, ends the
    /// wait with mme_defs::device_disconnected (see the top of this file).
    void disable(bool wait, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    /// disable(), but the next enable keeps the accumulated bins and flags
    /// (also when the wait ends early).
    void pause(bool wait, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    /// Waits, without stopping anything, until the acquisition running when
    /// called has ended (stopped by disable or pause, or by the board after
    /// its window count) and its end has been processed: true then (at once
    /// when nothing runs), false when `timeout` (0: no limit) passed first.
    /// mme_defs::device_disconnected when that acquisition ended because the
    /// link was lost, or when the backend is closed meanwhile;
    /// std::invalid_argument for a negative time-out. Never call it from the
    /// callback (the worker would wait for itself).
    bool waitStopped(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    bool isRunning() const;

    /// The converter module.
    QelModule& converter;
    /// Size of the bin memory: 2^(register +0x104, 0 .. 24).
    const uint64_t maxBins;
    const int64_t OFFSET_MIN = -(int64_t(1) << 44);
    const int64_t OFFSET_MAX = (int64_t(1) << 44) - 1;
    const uint64_t FSR_MIN = 1;
    const uint64_t FSR_MAX = uint64_t(1) << 44;

private:
    friend class HistWindowPath;
    friend class QelBackend;
    friend struct QelHistogrammerTestAccess;
    struct impl;
    class StopCall;

    QelModule& findConverter();
    uint64_t probeBinMemory();

    void checkInput(ChannelAndEdge ch) const;
    void setChannel(uint32_t address, ChannelAndEdge ch);
    ChannelAndEdge getChannel(uint32_t address) const;
    void setUsedBins(uint32_t n);
    void runningCallback(std::vector<uint32_t> words, std::error_code ec);
    uint32_t overflowCount(double seconds) const;
    std::chrono::duration<double> internalEnable(std::chrono::duration<double> integrationTime, uint32_t count,
                                                 std::optional<ChannelAndEdge> trigger, bool waitSOA = true);
    std::future<SingleResult> internalEnableSingle(std::chrono::duration<double> integrationTime,
                                                   bool waitSOA = true);
    std::chrono::milliseconds soaTimeoutSetting() const;
    bool waitForSOA(std::chrono::steady_clock::time_point deadline);
    void stopAfterMissedSOA() noexcept;
    void endLocallyAndWait();
    void restoreGate(std::chrono::duration<double> gate, bool write) noexcept;
    // The stops of callers (disable, pause, the group's): `deadline` bounds
    // the wait; stop_timeout when it passes first. Ended by close.
    void internalDisable(bool wait,
                         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void internalPause(bool wait,
                       std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void callerStop(bool pause, bool wait, std::chrono::steady_clock::time_point deadline);
    // Writes the stop; the flags as a disable leaves them.
    void writeStop();
    // Waits for the end of the acquisition running now: true once it ended,
    // false at `deadline`; mme_defs::device_disconnected when it ended with
    // the link, or (`endOnClose`) when the backend closes.
    bool awaitEnd(std::chrono::steady_clock::time_point deadline, bool endOnClose);
    // The module's own bounded stop (destructor, missed start): not ended
    // by close; true when the end came before `deadline`.
    bool disableAndWait(bool wait, std::chrono::steady_clock::time_point deadline);
    // The wait of disableAndWait without the stop: true when the end came
    // (also with the link) before `deadline`.
    bool endedBy(std::chrono::steady_clock::time_point deadline);
    // Waiting stops end with mme_defs::device_disconnected, and this returns
    // once no stop call is left in the module.
    void endWaitingStops() noexcept;
    // The backend's close, before any module goes: ends the waiting stops of
    // `hists`, writes every stop (a running group's through the group), then
    // waits for all their ends until one deadline, the longest of their
    // destructor bounds after the start. `interrupted` (may be empty) is
    // asked between slices of that wait; true ends it at once. The
    // destructors that follow wait no longer than that deadline (or the
    // interruption) and write no stop of their own.
    static void stopForClose(const std::vector<QelHistogrammerModule*>& hists,
                             const std::function<bool()>& interrupted) noexcept;
    static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout);
    void leaveGroup() noexcept;
    // The warning of a destructor (or close) that could not stop or release
    // the histogram as it should.
    void warnNotRestored(const char* what) const noexcept;
    Group*& groupSlot() const;
    QelHistSynchronizerModule* synchronizerModule() const;
    uint16_t synchronizerBit() const;
    static std::chrono::milliseconds destructorWaitBound();
    void reset();
    void internalCallback(uint8_t channel, std::vector<uint32_t> words);
    std::vector<uint32_t> decodeHist(const std::vector<uint32_t>& raw) const;
    void worker();
    void endIfAbandoned(bool idle);
    void stopSequence();
    void releaseLinkAndWorker() noexcept;

    std::unique_ptr<impl> pimpl;
};

/// Histograms of one synchronizer started and stopped at one instant. The
/// caller creates and owns the group; it does not own its members. Members
/// are walked (and enableSingle's futures returned) in the order of the
/// module objects' addresses, not in the order they were added. While in a
/// group, a histogram's own enable, enableSingle, disable and pause throw
/// group_error. One group must not be used from several threads at once, and
/// its members must not be configured while a group operation runs. Destroy
/// the group before the backend closes; a member destroyed first leaves the
/// group by itself (a group still running when the backend closes is
/// stopped by close with the other histograms, under the same deadline).
class QEL_EXPORT QelHistogrammerModule::Group {
public:
    Group();
    /// Disables the members (waiting a bounded time for each) and removes
    /// them; lets nothing out.
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    Group(Group&&) = delete;
    Group& operator=(Group&&) = delete;

    /// True while any member runs.
    bool isRunning() const;
    /// The members, in the order in which the group walks them: the order
    /// of enableSingle's futures (the i-th future is the i-th member's).
    std::vector<QelHistogrammerModule*> members() const;
    /// Holds `h` (clears its synchronizer bit and applies) and adds it.
    /// Refusals (std::logic_error, nothing changed): the group runs, `h`
    /// runs, `h` has no synchronizer, `h` is in a group already, `h` has
    /// another synchronizer than the group. A bus error while holding it
    /// leaves both unchanged (the bit is set back where possible).
    bool addHistogram(QelHistogrammerModule& h);
    /// Releases `h` (sets its bit and applies); false when not a member.
    /// std::logic_error while the group runs. `h` leaves the group even when
    /// the bus fails (the error is then rethrown).
    bool removeHistogram(QelHistogrammerModule& h);
    /// Enables every member while holding them, then starts all with one
    /// apply; returns the last member's window length. Members with a
    /// start-of-acquisition wait are waited for after that apply (a miss
    /// disables the group and throws SOA_timeout). An error midway leaves the
    /// members enabled before it held; disable() stops them.
    std::chrono::duration<double> enable(std::chrono::duration<double> integrationTime, uint32_t count);
    void enable(ChannelAndEdge trigCH, uint32_t count);
    /// One future per member, in member order.
    std::vector<std::future<SingleResult>> enableSingle(std::chrono::duration<double> integrationTime);
    /// Holds all members at once, then disables (pauses) each; with `wait`
    /// the members are waited for in parallel, and the first error in member
    /// order is rethrown once all have ended. `timeout` bounds the wait of
    /// every member (0: no limit), with the errors of the members' own
    /// stops: stop_timeout, and mme_defs::device_disconnected for a lost
    /// link or a backend closed from another thread.
    void disable(bool wait, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    void pause(bool wait, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

private:
    friend class QelHistogrammerModule;
    struct impl;

    void disable_pause(std::function<void(QelHistogrammerModule*, bool)> op, bool wait);
    template <class EnableMember>
    void startAll(EnableMember enableMember);
    void forget(QelHistogrammerModule& h) noexcept;

    std::unique_ptr<impl> pimpl;
};
