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
//
// Automatic threshold search: autoThreshold puts each listed channel's
// threshold mid-plateau of its event rate, measured with the first counter
// module of the backend, on a thread of its own. It reports every listed
// channel once, through a completion function or a future per channel:
//   (ch, 0, V)               found and set
//   (ch, EIO, NaN)           the channel's voltage cannot be read
//   (ch, EPERM, NaN)         a fixed threshold
//   (ch, ENODEV, NaN)        the counter module does not count this channel
//   (ch, EIO, 0.0)           no signal, or a sweep reached its limit
//   (ch, <DAC's code>, 0.0)  a DAC write failed
//   (ch, ETIMEDOUT, 0.0)     no counter sample within twice the integration
//                            time plus 1 s
//   (ch, ECANCELED, 0.0)     aborted (abortAutoThreshold, the destructor,
//                            QelBackend::close)
//   (ch, EIO, 0.0)           the search stopped on an error (a lost link)
// A channel that fails or is aborted gets its threshold from before the
// search back. The counter module's callback, auto push and integration time
// are borrowed and given back before the last report is made. The searched
// channels must not be used by anyone else while a search runs.
//
// A completion function runs on the search thread. It must not call
// autoThreshold or abortAutoThreshold, destroy this module, or close or
// destroy the backend: each of these waits for the search thread. An
// exception it throws is logged and stops the search (the pending channels
// are then reported EIO).

#include "modules/dacmodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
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
    /// Ends a running search as abortAutoThreshold does.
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

    /// Starts a search of `channels` and returns true; `completion` (may be
    /// empty) gets one report per channel on the search thread. Waits first
    /// for an earlier search to end. No counter module: an error line and
    /// false, nothing started. A channel listed twice: std::invalid_argument
    /// before anything else.
    bool autoThreshold(std::vector<uint16_t> channels,
                       std::function<void(uint16_t, std::error_code, double)> completion);
    /// The same with one future per listed channel, in list order. No
    /// counter module: an error line and every future ready with ENODEV and
    /// 0.0. A channel listed twice: std::invalid_argument before anything
    /// else (the earlier futures stay as they are).
    std::vector<std::future<std::tuple<uint16_t, std::error_code, double>>> autoThreshold(
        std::vector<uint16_t> channels);
    /// Stops a running search: its unfinished channels are reported
    /// ECANCELED and restored. A search that an autoThreshold call was
    /// waiting to start is aborted too: that call returns (true, or its
    /// futures) and every channel of it is reported ECANCELED, untouched.
    /// Returns once the thread of the search that ran has ended (it does not
    /// wait for a search started after it); true when a search was running.
    bool abortAutoThreshold();

private:
    friend struct ProgrammableThresholdTestAccess;
    struct impl;
    std::unique_ptr<impl> pimpl;
};
