#pragma once
// ProgrammableThreshold: the input thresholds of the converter's channels, in
// converter-channel numbers. Each channel's threshold comes from one output of
// a DAC module, or is a fixed voltage of the board. The wiring comes from the
// record's metadata: word 0 the converter module's handle, then per converter
// channel i the words 2i+1 (a DAC module's handle, or 0xFFFFFFFF for a fixed
// threshold) and 2i+2 (the DAC channel, or the fixed threshold in
// microvolts). The modules it names must be loaded before it.
//
//   ProgrammableThreshold& th = *backend.getModules<ProgrammableThreshold>().front();
//   th.setVoltage(std::vector<uint16_t>{0, 1}, 0.25);     // one DAC call per DAC
//   auto [ec, volts] = th.getVoltage(0);
//
// The module keeps no lock: the map is read-only after loading, and calls
// reach the DAC modules unserialised.

#include "modules/dacmodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

class QEL_EXPORT ProgrammableThreshold : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09F90B0;
    static constexpr char NAME[] = "Programmable Threshold";

    /// Builds the channel map. Throws std::logic_error "Invalid handle: null"
    /// (converter handle 0xFFFFFFFF), dependency_error (a handle past the
    /// module list), std::bad_cast (an empty slot or not a converter module)
    /// and std::out_of_range (no metadata word 0). A problem of one channel
    /// only logs a warning and leaves the channel without DAC. A parent is
    /// unexpected (a warning).
    ProgrammableThreshold(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                          std::shared_ptr<const Node> node);
    ~ProgrammableThreshold() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    // Every operation throws std::out_of_range for a converter channel beyond
    // the map (list forms: before any DAC call).

    /// The DAC's single-channel status; an unmapped channel: a warning and
    /// EOPNOTSUPP.
    std::error_code setChannelStatus(uint16_t channel, DACModule::Status status);
    /// One list call per DAC, with that DAC's listed channels in list order
    /// (so `others` reaches every other output of that DAC; DACs without a
    /// listed channel are not touched). Channels without DAC are skipped (an
    /// info line) and count as success. The first DAC failure is returned.
    std::error_code setChannelStatus(const std::vector<uint16_t>& channels, DACModule::Status status,
                                     DACModule::Status others);
    /// The DAC's single-channel voltage; an unmapped channel: a warning and
    /// EOPNOTSUPP.
    std::error_code setVoltage(uint16_t channel, double volts);
    /// As the list setChannelStatus, with the voltage.
    std::error_code setVoltage(const std::vector<uint16_t>& channels, double volts);
    /// The DAC's voltage; a fixed channel's voltage with success; an unmapped
    /// channel without fixed voltage: std::out_of_range.
    std::pair<std::error_code, double> getVoltage(uint16_t channel) const;
    /// The DAC's range; a fixed channel: {0, V, V}; an unmapped channel
    /// without fixed voltage: std::out_of_range.
    DACModule::OutRange getRange(uint16_t channel) const;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};
