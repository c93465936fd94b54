#pragma once
// QelOldHistogrammerModule: the legacy histogrammer. The board histograms the
// time differences between events of a reference and a measurement input of
// the converter into 2^BIN_ADDR_WIDTH bins and pushes the whole bin array on
// its own: when the time or events trigger fires, when a bin's counter is
// nearly full (auto push) or when asked to (forcePush). The module adds every
// push of the current session into 64-bit bins and reports them to a
// callback.
//
// Record metadata:
//   0 module handle of the converter (QelModule)
//
// Configuration operations run on the caller's thread and block on the bus.
// Those returning an error code give 0 (system category) on success, the
// bus's code after an error line when the board refuses a write, and EINVAL
// (generic category) for refused arguments; the cached configuration changes
// only on success. A dropped request (lost or closed link) throws
// mme_defs::device_disconnected. Callers serialise configuration calls.
//
// Sessions: every start writes a new 4-bit session tag; the board marks each
// pushed word with the tag it was started with, and pushes of any other
// session (on their way during a restart or a reset) are dropped.
//
// Threads: pushes arrive on the link's reader thread and are queued; the
// module's own thread adds them into the bins and calls the bins callback and
// the state change callback. The callbacks run with no lock of the module
// held; they should return quickly (pushes wait meanwhile) and must not
// destroy the module. Whoever locks the bins mutex (getBins, the bins
// callback) holds it only to read or copy the bins and makes no bus transfer
// meanwhile.

#include "modules/qelchannel.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

class QelModule;

class QEL_EXPORT QelOldHistogrammerModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x21072017;
    static constexpr char NAME[] = "Qel Old Histogrammer";

    /// An input selection: channel number and edge.
    using ChannelSelection = std::pair<uint16_t, QelChannel::edgeTrigger_type>;
    /// Receives the mutex guarding the bins (unlocked: lock it while reading
    /// and unlock it before returning) and the running sums of all bins.
    using BinsCallback = std::function<void(std::mutex& histogramData_mtx, const std::vector<uint64_t>& bins)>;
    /// Receives the integration state read from the board (true while
    /// integrating).
    using StateChangeCallback = std::function<void(bool started)>;

    /// The factory's constructor. Reads the widths and the configuration
    /// the board holds (writing nothing), resolves the converter (null
    /// handle: std::logic_error; past the list: dependency_error; empty slot
    /// or another class: std::bad_cast), registers for the pushes and starts
    /// the module's thread. A board with more than 2^24 bins is refused with
    /// std::out_of_range; a push range that cannot be registered with
    /// std::runtime_error.
    QelOldHistogrammerModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                             std::shared_ptr<const Node> node);
    /// Pauses the integration (errors ignored), stops the pushes reaching the
    /// module (waiting for one being delivered), joins the thread (a callback
    /// in progress finishes first) and releases the edge requests.
    ~QelOldHistogrammerModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Width in bits of a bin's counter on the board (logged only).
    const uint32_t BIN_DATA_WIDTH;
    /// The histogram has 2^BIN_ADDR_WIDTH bins; a push carries that many words.
    const uint32_t BIN_ADDR_WIDTH;
    /// Extension bits of the converter's timestamp.
    const uint32_t OVERFLOW_BIT;

    // ---- state and configuration, from the cache unless bypassCache ----
    bool isStarted(bool bypassCache = false);
    bool getAutoPush(bool bypassCache = false);
    uint8_t getBitTrunc(bool bypassCache = false);
    /// Time offset in converter LSBs (two's complement of the signed value).
    uint32_t getTimeOffsetBit(bool bypassCache = false);
    /// Time offset in seconds.
    double getTimeOffset(bool bypassCache = false);
    /// Width of one bin in seconds: LSB * 2^bitTrunc.
    double getBinW();
    /// Full-scale range in seconds: getBinW() * 2^BIN_ADDR_WIDTH.
    double getFSR();
    /// Cached selections (never read from the board).
    ChannelSelection getMeasCH();
    ChannelSelection getRefCH();
    /// (enabled, period in seconds). bypassCache reads the two words first;
    /// a failed read logs and throws CommunicationException.
    std::pair<bool, double> getTimeTrig(bool bypassCache = false);
    /// (enabled, count). bypassCache as getTimeTrig.
    std::pair<bool, uint64_t> getEventsTrig(bool bypassCache = false);
    /// Shortest and longest time-trigger period in seconds (100 and 2^64
    /// Koyl clock ticks).
    double TimeTrig_min() const;
    double TimeTrig_max() const;

    /// Select the measurement / reference input and its edge (RISING or
    /// FALLING). Always pauses the integration first, also when the
    /// arguments are then refused (EINVAL: channel not below the
    /// converter's channel count, or another edge). With reset, the
    /// histogram is reset afterwards and its result returned.
    std::error_code setMeasCH(uint16_t ch, QelChannel::edgeTrigger_type edgeSensitivity, bool reset = true);
    std::error_code setRefCH(uint16_t ch, QelChannel::edgeTrigger_type edgeSensitivity, bool reset = true);
    /// Bit truncation; values above the board's maximum are capped (warning).
    std::error_code setBitTrunc(uint8_t bitTrunc);
    /// The widest bit truncation whose bin width does not exceed x seconds
    /// (the narrowest when x is below one LSB). EINVAL for x <= 0 or not
    /// finite.
    std::error_code setBinW(double x);
    /// The narrowest bit truncation whose full-scale range reaches x seconds.
    /// EINVAL for x <= 0 or not finite.
    std::error_code setFSR(double x);
    std::error_code setTimeOffsetBit(int32_t time_offset);
    /// time_offset / LSB truncated toward zero; EINVAL when that is not
    /// finite or outside the int32 range.
    std::error_code setTimeOffset(double time_offset);
    /// Time-trigger period in seconds: below 100 ticks (negative included)
    /// capped to 100 with a warning, 2^64 ticks or more give 2^64 - 1, NaN is
    /// EINVAL. Resets the histogram on success (the integration stops).
    std::error_code setTimeTrig(double x);
    std::error_code disableTimeTrig();
    /// Events-trigger count; resets the histogram on success.
    std::error_code setEventsTrig(uint64_t count);
    std::error_code disableEventsTrig();
    std::error_code setAutoPush(bool x);
    /// The board pushes its bins now.
    std::error_code forcePush();
    /// Requests the selected edges on both inputs (when not yet started) and
    /// starts a new session. A start while started begins the next session
    /// and keeps the bins. Lets std::out_of_range pass when a selected
    /// channel is not registered on the converter.
    std::error_code startIntegration();
    /// Pauses (bins kept) and releases the edge requests.
    std::error_code pauseIntegration();
    /// Stops and clears the board's histogram, drops pushes still on their
    /// way and zeroes the bins.
    std::error_code resetBinsCount();

    // ---- data ----
    /// The mutex guarding the bins and the bins (running sums since
    /// construction or the last reset). Lock the mutex while reading.
    std::pair<std::mutex&, const std::vector<uint64_t>&> getBins();
    /// Replaces the bins callback (empty: none). Once it returns, the
    /// replaced callback is not running and is never called again (so what
    /// it captured may go): it waits for a running call of it, except when
    /// called from inside that call. The replaced callback is destroyed
    /// before it returns, or, from inside its own call, when that call ends.
    void setCallback(BinsCallback cb);
    /// Replaces the state change callback (empty: none), with the same
    /// guarantee as setCallback.
    void setStateChangeCallback(StateChangeCallback cb);

    struct impl;

private:
    std::error_code setCH(uint16_t ch, QelChannel::edgeTrigger_type edge, bool reset, ChannelSelection& selection,
                          uint32_t offset, const char* label);

    std::unique_ptr<impl> pimpl;
};
