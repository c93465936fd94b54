/*
 * Holds the output range and channel count of a DAC and spreads settings for several channels over
 * the single-channel calls. A failing channel does not stop the rest, and the last error seen is
 * returned.
 */
#include "modules/dacmodule.h"

#include <algorithm>

struct DACModule::impl {
    OutRange range;
    uint32_t channels;
};

DACModule::DACModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node, Version software, OutRange range, uint32_t channels)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), software),
      pimpl(std::make_unique<impl>(impl{range, channels})) {}

// Defined here because destroying pimpl needs the complete impl type.
DACModule::~DACModule() = default;

DACModule::OutRange DACModule::getRange() const { return pimpl->range; }

uint32_t DACModule::getNumberOfChannels() const { return pimpl->channels; }

std::error_code DACModule::setChannelStatus(const std::vector<uint8_t>& channels, Status status, Status others) {
    std::error_code result;
    // With KEEP, only listed channels are touched. Otherwise each channel below the count is set
    // once: with 4 channels and {1, 3} listed, 0 and 2 get others.
    if (others == Status::KEEP) {
        for (uint8_t c : channels)
            if (const std::error_code ec = setChannelStatus(c, status)) result = ec;
        return result;
    }
    for (uint32_t i = 0; i < pimpl->channels; ++i) {
        const bool listed = std::find(channels.begin(), channels.end(), i) != channels.end();
        if (const std::error_code ec = setChannelStatus(static_cast<uint8_t>(i), listed ? status : others)) result = ec;
    }
    return result;
}

std::error_code DACModule::setVoltage(const std::vector<uint8_t>& channels, double volts) {
    std::error_code result;
    for (uint8_t c : channels)
        if (const std::error_code ec = setVoltage(c, volts)) result = ec;
    return result;
}
