#pragma once
// QelModule: the time-to-digital converter core. It publishes the converter's
// timing parameters (from its record's metadata), keeps the registry of its
// input channels by channel number and switches the virtual delay of all
// channels at once. Acquisition modules find it by module handle and reach
// the inputs through ch().
//
// Record metadata:
//   0 clock period in picoseconds (not 0)
//   1 number of channels
//   2 fine bits below one clock period (at most 30)
//   3 coarse (clock-counter) bits
//   4 clock of the on-board streaming bus (Koyl) in Hz
//   5 optional: width of the virtual-delay register (at most 31); absent or
//     0 on firmware without virtual delay
// A value out of these bounds refuses the record with std::out_of_range.
//
// Threads: the registry is written only while the backend loads and destroys
// modules; afterwards ch() may be called from any thread.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <map>
#include <memory>

class QelChannel;

class QEL_EXPORT QelModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x51454C4D;
    static constexpr char NAME[] = "QEL";
    /// Channel number of the sync input.
    static constexpr uint32_t SYNC_CH = 0;

    /// The factory's constructor. Throws std::out_of_range for a missing
    /// metadata word 0..4 and for refused values, BadMagicException when the
    /// record is not a converter record.
    QelModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node);
    ~QelModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// The channel registered under `index`; std::out_of_range ("map::at")
    /// when there is none.
    QelChannel& ch(uint16_t index);
    /// True when the firmware implements the virtual delay.
    bool virtualDelayPresent() const;
    /// Switches the virtual delay of every registered channel, in ascending
    /// channel number. std::runtime_error("Virtual delay not implemented")
    /// before any register is touched when the firmware has none; a register
    /// failure leaves the channels before it switched.
    void setVirtualDelayEnable(bool enable);
    /// True when every registered channel has its virtual delay on (asked in
    /// ascending number, stopping at the first that is off); true with no
    /// channel.
    bool virtualDelayEnabled() const;

    /// Clock period in seconds.
    const double period;
    /// Number of channels.
    const uint32_t ch_num;
    /// Clock-counter bits.
    const uint32_t bitCoarse;
    /// Interpolation bits below one clock period.
    const uint32_t bitResolution;
    /// Time of one timestamp unit in seconds: period / 2^bitResolution.
    const double LSB;
    /// Clock of the on-board streaming bus in Hz.
    const uint32_t koylFrequency;
    /// 2^m - 1 for a virtual-delay register of m bits; 0 without virtual delay.
    const uint32_t virtualDelayMask;

private:
    friend class QelChannel;
    friend struct QelModuleTestAccess;

    struct Parameters;
    QelModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node, const Parameters& p);

    /// Called by a channel's constructor as its last step.
    void registerChannel(QelChannel& channel);
    /// Called by a channel's destructor.
    void deleteChannel(QelChannel& channel);

    std::map<uint32_t, QelChannel*> channels;
};
