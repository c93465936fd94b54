#pragma once
// DACModule: the abstract base of the digital-to-analog converter modules. A
// DAC has channels numbered from 0, one output range for all of them, a
// status per output (on or high impedance) and a voltage per output. The
// threshold module drives converter input thresholds through these virtual
// operations without knowing the chip.
//
//   DACModule& dac = ...;
//   std::error_code ec = dac.setVoltage(std::vector<uint8_t>{0, 1}, 0.8);
//   ec = dac.setChannelStatus(std::vector<uint8_t>{0}, DACModule::Status::ON, DACModule::Status::HI_Z);
//   auto [rc, volts] = dac.getVoltage(0);
//
// Results are error codes: 0 of the system category on success, generic
// errno values for the module's own refusals, and the bus bridge's codes
// unchanged. Calls on one DAC are not serialised: callers do that.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

class QEL_EXPORT DACModule : public QelSoftwareModule {
public:
    /// Output status.
    enum class Status : int32_t {
        ON = 1,     ///< output enabled
        HI_Z = 0,   ///< output disabled, high impedance
        KEEP = -1,  ///< leave the output as it is
    };

    /// Output range shared by all channels.
    struct OutRange {
        uint32_t bitPrecision;  ///< code resolution in bits (0: a fixed voltage without DAC)
        double minVoltage;      ///< volts
        double maxVoltage;      ///< full-scale volts
    };

    ~DACModule() override;

    OutRange getRange() const;
    uint32_t getNumberOfChannels() const;

    /// One channel's status.
    virtual std::error_code setChannelStatus(uint8_t channel, Status status) = 0;
    /// Default: with `others` KEEP, the single-channel call with `status` for
    /// each listed channel in list order (a duplicate twice); otherwise for
    /// every channel 0 .. count - 1, `status` if listed, else `others`
    /// (listed numbers beyond the DAC are ignored). Last failure wins.
    virtual std::error_code setChannelStatus(const std::vector<uint8_t>& channels, Status status, Status others);
    /// One channel's voltage.
    virtual std::error_code setVoltage(uint8_t channel, double volts) = 0;
    /// Default: the single-channel call for each listed channel in list
    /// order. Last failure wins; an empty list succeeds without a call.
    virtual std::error_code setVoltage(const std::vector<uint8_t>& channels, double volts);
    /// The channel's voltage as the module knows it.
    virtual std::pair<std::error_code, double> getVoltage(uint8_t channel) const = 0;

protected:
    /// Passes the first six arguments to QelSoftwareModule and keeps the
    /// range and the channel count. No bus access, no check.
    DACModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node, Version software, OutRange range, uint32_t channels);

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};
