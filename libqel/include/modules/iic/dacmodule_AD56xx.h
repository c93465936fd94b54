#pragma once
// IIC_AD56xx: an Analog Devices AD5671R, AD5675R, AD5694R, AD5695R or AD5696R
// digital-to-analog converter behind the I2C bridge. Record metadata: model
// code (the four ASCII digits, "5675" = 0x35363735), full-scale range in
// microvolts (0: the internal 2.5 V reference), channels in use (default 4).
// The record's hardware address is the chip's I2C address.
//
// At load the module reads the chip's DAC registers back; a chip that reads
// all zero (a cold boot) gets half the full scale on every channel. Then
// every channel is switched on.
//
//   IIC_AD56xx& dac = *backend.getModules<IIC_AD56xx>().front();
//   dac.setVoltage(std::vector<uint8_t>{2, 5}, 1.25);       // 0x12, 0x15, then 0x20 00 24
//   dac.setChannelStatus(3, DACModule::Status::HI_Z);       // one power-word write
//
// Voltages: code = volts / FSR * 2^bits, truncated and limited to 0 ..
// 2^bits - 1 (NaN is refused with EINVAL). getVoltage reports the code last
// written or read back, without touching the chip. Calls on one module are
// not serialised: callers do that (each bridge transfer is).

#include "modules/dacmodule.h"
#include "modules/iicmodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class QEL_EXPORT IIC_AD56xx : public DACModule, public IIC2AXI::IICDevice {
public:
    static constexpr uint32_t TID = 0x12C01000;
    static constexpr char NAME[] = "AD56xx DAC Module";

    /// Throws std::invalid_argument "Unsupported AD56xx model" (unknown model
    /// code) and "Invalid number of channels" (more than the model has),
    /// bad_parent (parent missing or not an IIC2AXI), std::runtime_error "I2C
    /// I/O error" (the chip cannot be read or initialised), std::out_of_range
    /// (metadata word 0 or 1 missing, or a short read-back), BadMagicException,
    /// mme_defs::device_disconnected; each failure from the board after an
    /// error line.
    IIC_AD56xx(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node);
    ~IIC_AD56xx() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    using DACModule::setChannelStatus;
    using DACModule::setVoltage;

    /// The list form with {channel} and others KEEP.
    std::error_code setChannelStatus(uint8_t channel, Status status) override;
    /// One power-word write (command 0x40). Start word: the stored word
    /// (others KEEP), all three-state (HI_Z) or all on (ON); each listed
    /// channel then gets on (ON), three-state (HI_Z) or its stored bits
    /// (KEEP). The word is stored before the write, whatever its outcome. A
    /// channel not below the count: EINVAL, nothing sent.
    std::error_code setChannelStatus(const std::vector<uint8_t>& channels, Status status, Status others) override;
    /// The list form with {channel}.
    std::error_code setVoltage(uint8_t channel, double volts) override;
    /// Writes one voltage to the listed channels with as few commands as the
    /// model allows; codes are kept only when the last write succeeded. A
    /// channel not below the count, or NaN volts: EINVAL, nothing sent.
    std::error_code setVoltage(const std::vector<uint8_t>& channels, double volts) override;
    /// The cached code in volts; EINVAL and 0.0 for a channel not below the count.
    std::pair<std::error_code, double> getVoltage(uint8_t channel) const override;

protected:
    /// Always true, without bus access: the chip has no identity register.
    bool isPresent() override { return true; }

private:
    struct Model {
        const char* name;
        uint32_t code;
        uint32_t bits;
        uint32_t maxChannels;
        uint32_t maskAddressing;
    };
    struct Config {
        const Model* model;
        double fsr;
        uint32_t channels;
    };
    static Config readConfig(const std::shared_ptr<const Node>& node);
    IIC_AD56xx(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node, Config config);

    struct impl;
    std::unique_ptr<impl> pimpl;
};
