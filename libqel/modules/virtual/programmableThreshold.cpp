#include "modules/virtual/programmableThreshold.h"

#include "modulehandle.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qellogging.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

struct ProgrammableThreshold::impl {
    /// Per converter channel: the DAC (null: fixed or unmapped) and its channel.
    std::vector<std::pair<DACModule*, uint8_t>> map;
    std::map<uint32_t, double> fixed;

    const std::pair<DACModule*, uint8_t>& at(uint16_t channel) const {
        if (channel >= map.size())
            throw std::out_of_range(fmt::format("Converter channel {:d} beyond the threshold map ({:d} channels)",
                                                channel, map.size()));
        return map[channel];
    }
    double fixedVoltage(uint16_t channel) const {
        QEL_LOG_TRACE("Channel {:d} have a fixed threshold", channel);
        const auto it = fixed.find(channel);
        if (it == fixed.end())
            throw std::out_of_range(fmt::format("Channel {:d} has neither a DAC nor a fixed threshold", channel));
        return it->second;
    }

    // One call per DAC in the order of their first listed channel; channels
    // without DAC are skipped. Every channel is checked before any call.
    template <class Call>
    std::error_code forGroups(const std::vector<uint16_t>& channels, Call call) const {
        if (channels.empty()) return {};
        std::vector<std::pair<DACModule*, std::vector<uint8_t>>> groups;
        std::size_t skipped = 0;
        for (uint16_t c : channels) {
            const auto& [dac, dacChannel] = at(c);
            if (!dac) {
                ++skipped;
                continue;
            }
            auto g = std::find_if(groups.begin(), groups.end(), [dac = dac](const auto& x) { return x.first == dac; });
            if (g == groups.end()) g = groups.insert(groups.end(), {dac, {}});
            g->second.push_back(dacChannel);
        }
        if (skipped) QEL_LOG_INFO("Skipping {:d} qel channels that are not mapped to any DAC", skipped);
        std::error_code first;
        for (auto& [dac, list] : groups) {
            const std::error_code ec = call(*dac, list);
            if (ec && !first) first = ec;
        }
        return first;
    }
};

ProgrammableThreshold::ProgrammableThreshold(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                             QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
      pimpl(std::make_unique<impl>()) {
    if (parent) QEL_LOG_WARN("Unexpected parent");
    const QelModule& converter = qel_modules::moduleByHandle<QelModule>(backend, this->node->getMetadata(0));
    const auto& modules = backend.getModules();
    for (uint32_t i = 0; i < converter.ch_num; ++i) {
        try {
            const uint32_t handle = this->node->getMetadata(2 * std::size_t{i} + 1);
            if (handle == Node::NULLALIAS) {
                const double volts = this->node->getMetadata(2 * std::size_t{i} + 2) / 1e6;
                QEL_LOG_WARN("No dac for channel {:d}, fixed voltage to {:.2f}V", i, volts);
                pimpl->fixed[i] = volts;
                pimpl->map.emplace_back(nullptr, 0);
                continue;
            }
            DACModule* dac = handle < modules.size() ? dynamic_cast<DACModule*>(modules[handle].get()) : nullptr;
            if (!dac) {
                QEL_LOG_WARN("Invalid DAC handle for channel {:d} (handle: 0x{:04x})", i, handle);
                pimpl->map.emplace_back(nullptr, 0);
                continue;
            }
            pimpl->map.emplace_back(dac, static_cast<uint8_t>(this->node->getMetadata(2 * std::size_t{i} + 2) & 0xFF));
        } catch (const std::out_of_range&) {
            QEL_LOG_WARN("No mapping for channel {:d}", i);
            pimpl->map.emplace_back(nullptr, 0);
        }
    }
    QEL_LOG_TRACE("Threshold channel mapping: ");
    for (std::size_t i = 0; i < pimpl->map.size(); ++i) {
        const auto& [dac, ch] = pimpl->map[i];
        QEL_LOG_TRACE("\tQel Channel {:d} -> DAC: 0x{:08x} CH: {:d}", i, dac ? dac->hwAddr : 0xFFFFFFFFu, ch);
    }
}

ProgrammableThreshold::~ProgrammableThreshold() = default;

std::error_code ProgrammableThreshold::setChannelStatus(uint16_t channel, DACModule::Status status) {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (!dac) {
        QEL_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return dac->setChannelStatus(dacChannel, status);
}

std::error_code ProgrammableThreshold::setChannelStatus(const std::vector<uint16_t>& channels,
                                                        DACModule::Status status, DACModule::Status others) {
    return pimpl->forGroups(channels, [&](DACModule& dac, const std::vector<uint8_t>& list) {
        return dac.setChannelStatus(list, status, others);
    });
}

std::error_code ProgrammableThreshold::setVoltage(uint16_t channel, double volts) {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (!dac) {
        QEL_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return dac->setVoltage(dacChannel, volts);
}

std::error_code ProgrammableThreshold::setVoltage(const std::vector<uint16_t>& channels, double volts) {
    return pimpl->forGroups(channels,
                            [&](DACModule& dac, const std::vector<uint8_t>& list) { return dac.setVoltage(list, volts); });
}

std::pair<std::error_code, double> ProgrammableThreshold::getVoltage(uint16_t channel) const {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (dac) return dac->getVoltage(dacChannel);
    return {std::error_code(), pimpl->fixedVoltage(channel)};
}

DACModule::OutRange ProgrammableThreshold::getRange(uint16_t channel) const {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (dac) return dac->getRange();
    const double v = pimpl->fixedVoltage(channel);
    return {0, v, v};
}
