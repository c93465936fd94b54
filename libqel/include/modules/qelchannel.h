#pragma once
// QelChannel: one input of the converter. It reads and writes the input's
// registers by property name through a small cache, measures the period of
// the signal on the input, programs the dead time per edge and the virtual
// delay, hands out edge requests (EdgeRequest) so that several modules can
// share the input, and reads calibration tables.
//
// Record metadata:
//   0 module handle of the converter (QelModule); NULLALIAS means none
//   1 channel number (0 = the sync input, QelModule::SYNC_CH)
//   2 bits of the calibration-table address: a table has 2^word2 entries
//     (at most 24; a larger value refuses the record with std::out_of_range)
//
// Threads: every operation may be called from any thread. The property cache
// has a lock of its own that is never held across a bus transfer; edge
// requests and their register update are serialised per channel by a second
// lock. Register operations block on the bus, so none of them (and no
// EdgeRequest creation or release) may run on the link's reader thread.
//
// Lifetime: the backend destroys the channel after the modules created after
// it and before its converter. Every EdgeRequest must be released before the
// channel goes; running calibration-table tasks are aborted and waited for
// by the destructor.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

class QelModule;

class QEL_EXPORT QelChannel : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09F94A7;
    static constexpr char NAME[] = "QEL Channel";

    /// Edges an input reacts to: bit 0 the rising edge, bit 1 the falling
    /// edge. Also the edge of a time-tag record.
    enum edgeTrigger_type : uint8_t { NONE = 0, RISING = 1, FALLING = 2, BOTH = 3 };
    /// "NONE", "RISING", "FALLING", "BOTH", indexed by edgeTrigger_type.
    static constexpr const char* edgeTrigger_str[4] = {"NONE", "RISING", "FALLING", "BOTH"};

    /// The registers of an input (all read/write). Bus address: the channel's
    /// hwAddr + block * 0x100 + word * 4.
    enum channel_property {
        EDGETRIGGER = 0,              ///< block 1 word 0 (0x100)
        STRETCHERLENGTH = 1,          ///< block 1 word 1 (0x104)
        IL_DIVIDER = 2,               ///< block 1 word 3 (0x10C)
        GATE = 3,                     ///< block 1 word 2 (0x108)
        FORCECALIBRATE = 4,           ///< block 1 word 4 (0x110)
        CALIBRATED = 5,               ///< block 2 word 0 (0x200)
        PERIOD_LSB = 6,               ///< block 3 word 0 (0x300)
        PERIOD_MSB = 7,               ///< block 3 word 1 (0x304)
        BIT_TRUNC_REQ_SAMPLE = 8,     ///< block 2 word 5 (0x214)
        BIT_TRUNC_CAL_DOUT = 9,       ///< block 2 word 4 (0x210)
        BIT_TRUNC_UNCAL_ADDR = 10,    ///< block 2 word 3 (0x20C)
        STOP_CALIBRATION = 11,        ///< block 2 word 2 (0x208)
        RESTART_CALIBRATION = 12,     ///< block 2 word 1 (0x204)
        SUBINTERPOLATION_MATRIX = 13, ///< block 1 word 7 (0x11C)
        VALID_POSITION_TAP = 14,      ///< block 1 word 5 (0x114)
        VALID_NUMBER_OF_TDL = 15,     ///< block 1 word 6 (0x118)
        DEADTIME_R_LSB = 16,          ///< block 3 word 2 (0x308)
        DEADTIME_R_MSB = 17,          ///< block 3 word 3 (0x30C)
        DEADTIME_F_LSB = 18,          ///< block 3 word 4 (0x310)
        DEADTIME_F_MSB = 19,          ///< block 3 word 5 (0x314)
        DEADCOUNT_R = 20,             ///< block 3 word 6 (0x318)
        DEADCOUNT_F = 21,             ///< block 3 word 7 (0x31C)
        VIRTUALDELAY = 22,            ///< block 3 word 8 (0x320)
        VIRTUALDELAY_ENABLE = 23,     ///< block 3 word 9 (0x324)
        KL_DIVIDER = 24,              ///< block 2 word 6 (0x218)
    };
    static constexpr unsigned PROPERTY_COUNT = 25;

    class EdgeRequest;

    /// The factory's constructor: resolves the converter handle (null:
    /// std::logic_error "Invalid handle: null"; past the module list:
    /// dependency_error; empty slot or not a QelModule: std::bad_cast),
    /// checks the record and the hardware, writes EDGETRIGGER = NONE and
    /// registers with the converter (std::runtime_error "Duplicated channel
    /// index" when the number is taken).
    QelChannel(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node);
    /// Aborts and waits for running calibration-table tasks, then leaves the
    /// converter's registry.
    ~QelChannel() override;

    const char* name() const override;
    uint32_t typeID() const override;

    // ---- properties ----
    /// The register's value. With use_cache and a valid cache entry, the
    /// cached value without a bus read; otherwise a bus read that also
    /// refreshes the cache.
    uint32_t get(channel_property prop, bool use_cache = false) const;
    /// Writes the register, reads it back and caches (and returns) the value
    /// read. A failed read-back leaves the cache entry as it was.
    uint32_t set(channel_property prop, uint32_t value);

    /// Period of the signal on the input in converter LSBs (PERIOD_MSB * 2^32
    /// + PERIOD_LSB, both read from the bus); 0 without signal.
    uint64_t getPeriod() const;
    /// The edges the input reacts to (EDGETRIGGER's two lowest bits; other
    /// bits set are logged as a warning).
    edgeTrigger_type getEdge(bool use_cache = false) const;

    // ---- dead time (registers accessed directly, never cached) ----
    /// Dead time of RISING or FALLING in seconds; std::invalid_argument for
    /// other values.
    double getDeadTime(edgeTrigger_type edge) const;
    /// Sets the dead time of the selected edges to `seconds`, truncated to
    /// whole LSBs; returns the duration applied. Refuses (std::invalid_argument
    /// "Requested dead time exceed the maximum", nothing written) a count of
    /// 2^48 or more, a negative duration of one LSB or more, and NaN.
    double setDeadTime(double seconds, edgeTrigger_type edge);
    /// setDeadTime(0, edge).
    void clearDeadTime(edgeTrigger_type edge);

    // ---- virtual delay (registers accessed directly, never cached) ----
    /// The delay in LSBs; 0 when the firmware has no virtual delay or some
    /// channel of the converter has it switched off.
    int32_t getVirtualDelayRaw() const;
    /// Sets the delay in LSBs (minVirtualDelayRaw .. maxVirtualDelayRaw) and
    /// returns it. std::runtime_error "Virtual delay not implemented";
    /// returns 0 and writes nothing when some channel of the converter has
    /// the virtual delay off; std::invalid_argument "Requested delay exceed
    /// the maximum" / "... the minimum".
    int32_t setVirtualDelayRaw(int32_t raw);
    /// getVirtualDelayRaw() in seconds.
    double getVirtualDelay() const;
    /// setVirtualDelayRaw with seconds / LSB truncated toward zero (values
    /// beyond the int32 range, and NaN, count as beyond the maximum); returns
    /// the duration applied.
    double setVirtualDelay(double seconds);

    // ---- edge requests ----
    /// Requests `edges` on this input for the life of the returned object.
    /// On the sync input a falling edge is dropped from the request (with a
    /// warning). Makes bus transfers. A failed register update throws and
    /// leaves the request uncounted. std::invalid_argument for a value that
    /// is not an edgeTrigger_type.
    std::unique_ptr<EdgeRequest> requestEdge(edgeTrigger_type edges);
    /// Requests any single edge: satisfied by whichever of RISING or FALLING
    /// the input already uses, RISING otherwise.
    std::unique_ptr<EdgeRequest> requestEdge();

    // ---- calibration tables ----
    /// Requests the next calibration table, then reads it on a task of its
    /// own and returns its future (destroying the future waits for the
    /// task). The request is on the board when getCT returns. `timeout`
    /// bounds the wait for the table to start; 0 or less waits without
    /// limit. Throws std::runtime_error "Another CT acquisition is in
    /// progress. CT FSM status != IDLE" when the table machine is busy or an
    /// acquisition of this channel has not ended yet (its future is not
    /// ready). The future fails with std::runtime_error "Operation aborted"
    /// after abortCT, "Timeout waiting for calibration data. Is the channel
    /// receiving data?", the read and request errors, or
    /// mme_defs::device_disconnected when the link ends.
    std::future<std::vector<uint32_t>> getCT(std::chrono::seconds timeout);
    /// Aborts the calibration-table acquisition (any thread): one that waits
    /// for its table ends with "Operation aborted", also when it was
    /// requested just before and its task has not started yet; one reading
    /// its table ends with the entries read so far.
    void abortCT();

    /// Channel number.
    const uint32_t index;
    /// A calibration table has 2^bitUncalibrated entries.
    const uint32_t bitUncalibrated;

private:
    QelModule* const converter;

public:
    /// Largest dead time in seconds: (2^48 - 1) LSBs.
    const double maxDeadTime;
    /// Virtual-delay limits in seconds.
    const double maxVirtualDelay;
    const double minVirtualDelay;
    /// Virtual-delay limits in LSBs.
    const int32_t maxVirtualDelayRaw;
    const int32_t minVirtualDelayRaw;

protected:
    /// Writes VIRTUALDELAY_ENABLE (then waits 1 ms for the input to settle).
    void setVirtualDelayEnable(bool on);
    /// VIRTUALDELAY_ENABLE != 0.
    bool getVirtualDelayEnable() const;

private:
    friend class QelModule;
    friend struct QelChannelTestAccess;
    struct impl;

    void updateEdges();
    std::vector<uint32_t> getCT_internal(std::chrono::seconds timeout, std::chrono::steady_clock::time_point start);
    uint32_t propertyAddress(channel_property prop) const;
    uint32_t registerAddress(uint32_t block, uint32_t word) const;

    std::unique_ptr<impl> pimpl;
};

/// A live request for edges on one input; releasing it (destroying the
/// object) lets the input drop the edges no other request needs.
///
/// Creating and releasing a request read and may write the input's
/// EDGETRIGGER register, blocking on the bus: never do either on the link's
/// reader thread (inside a libvorn callback), whose answers they wait for.
/// Release every request before the channel is destroyed. Releasing never
/// throws: a lost link is ignored and other failures are logged; the
/// channel's counts go down in any case, and the next request or release
/// writes the register that matches them.
class QEL_EXPORT QelChannel::EdgeRequest {
public:
    ~EdgeRequest();
    EdgeRequest(const EdgeRequest&) = delete;
    EdgeRequest& operator=(const EdgeRequest&) = delete;
    EdgeRequest(EdgeRequest&&) = delete;
    EdgeRequest& operator=(EdgeRequest&&) = delete;

    QelChannel* const channel;
    /// The requested edges; empty for a request of any edge.
    const std::optional<edgeTrigger_type> edge;

private:
    friend class QelChannel;
    /// Counts the request and updates the register; on failure the count
    /// is taken back and the exception propagates.
    EdgeRequest(QelChannel* channel, edgeTrigger_type edge);
    /// The same for a request of any edge.
    explicit EdgeRequest(QelChannel* channel);
};
