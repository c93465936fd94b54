/*
 * Drives a multi-channel DAC over I2C, turning volts into codes and keeping a copy of the codes
 * and power bits in memory. Construction picks the model from the node's metadata, reads the
 * present codes back from the chip and, if all are zero, moves the outputs to half scale before
 * switching every channel on. Later voltage writes update the stored codes after the chip has
 * accepted them. Reading a voltage uses those codes and causes no bus traffic.
 */
#include "modules/iic/dacmodule_AD56xx.h"

#include "qellogging.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace {

// Command bytes. WRITE_INPUT takes a channel number in its low four bits, and
// WRITE_AND_UPDATE_BY_MASK takes a channel mask there.
constexpr uint8_t READ_MASK_PARTS = 0x00;
constexpr uint8_t WRITE_INPUT = 0x10;
constexpr uint8_t UPDATE_BY_MASK = 0x20;
constexpr uint8_t WRITE_AND_UPDATE_BY_MASK = 0x30;
constexpr uint8_t POWER = 0x40;
constexpr uint8_t READBACK = 0x90;
constexpr uint8_t WRITE_UPDATE_ALL = 0xB0;

std::shared_ptr<std::vector<uint32_t>> bytes(std::initializer_list<uint32_t> b) {
    return std::make_shared<std::vector<uint32_t>>(b);
}

}  // namespace

// State behind the public calls. Codes are right-aligned, model->bits wide and indexed by channel.
// powerMask holds two bits per channel, channel 0 lowest: 11 is high impedance and 00 is on.
struct IIC_AD56xx::impl {
    const Model* model;
    double fsr;
    uint32_t channels;
    std::vector<uint32_t> codes;
    uint16_t powerMask = 0;

    // The divisor is 2^bits, so the highest code lies one step below full scale. At 16 bits and
    // 2.5 V, code 32768 gives 1.25 V.
    double volts(uint32_t code) const { return code * fsr / std::ldexp(1.0, static_cast<int>(model->bits)); }
    // Refuses a channel the chip lacks before anything is sent.
    bool checkChannels(const std::vector<uint8_t>& list) const {
        for (uint8_t c : list) {
            if (c >= channels) {
                QEL_LOG_ERROR("Specified channel {} out of valid range (0 - {})", c, channels - 1);
                return false;
            }
        }
        return true;
    }
};

// Metadata word 0 selects the model, word 1 is the full scale in microvolts and word 2 the channel
// count. Only the channel count has a fallback for a missing word; an unknown model code throws.
IIC_AD56xx::Config IIC_AD56xx::readConfig(const std::shared_ptr<const Node>& node) {
    // Static because the returned Config, and later impl, keep a pointer to one of these entries.
    static const Model models[] = {
        {"AD5675R", 0x35363735, 16, 8, 0}, {"AD5671R", 0x35363731, 12, 8, 0}, {"AD5696R", 0x35363936, 16, 4, 1},
        {"AD5695R", 0x35363935, 14, 4, 1}, {"AD5694R", 0x35363934, 12, 4, 1},
    };
    if (!node) throw std::invalid_argument("QelSoftwareModule: null node");
    Config config{};
    try {
        config.channels = node->getMetadata(2);
    } catch (const std::out_of_range&) {
        QEL_LOG_WARN("Using 4 as number of channels, update the metadata of this module");
        config.channels = 4;
    }
    const uint32_t microvolts = node->getMetadata(1);
    // A zero selects 2.5 V; 5000000 gives 5.0 V.
    config.fsr = microvolts != 0 ? microvolts * 1e-6 : 2.5;
    const uint32_t code = node->getMetadata(0);
    const auto it = std::find_if(std::begin(models), std::end(models), [code](const Model& m) { return m.code == code; });
    if (it == std::end(models)) {
        QEL_LOG_ERROR("Unsupported AD56xx model (0x{:08x})", code);
        throw std::invalid_argument("Unsupported AD56xx model");
    }
    config.model = &*it;
    return config;
}

// Delegates so that the metadata is decoded before the base class needs the range and channel
// count. The node is copied, not moved, because readConfig(node) reads it in the same argument
// list, where evaluation order is not fixed.
IIC_AD56xx::IIC_AD56xx(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                       std::shared_ptr<const Node> node)
    : IIC_AD56xx(vorn, instance, backend, parent, node, readConfig(node)) {}

IIC_AD56xx::IIC_AD56xx(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                       std::shared_ptr<const Node> node, Config config)
    : DACModule(vorn, instance, backend, parent, node, Version(1, 0, 0), OutRange{config.model->bits, 0.0, config.fsr},
                config.channels),
      IIC2AXI::IICDevice(dynamic_cast<IIC2AXI*>(parent), static_cast<uint16_t>(node->hwAddr & 0xFFFF)) {
    checkTypeID();
    const Model& model = *config.model;
    if (model.maxChannels < config.channels) {
        QEL_LOG_ERROR("Specified number of channels ({}) is over the maximum number supported by this device ({}, "
                      "maximum {} channels)",
                      config.channels, model.name, model.maxChannels);
        throw std::invalid_argument("Invalid number of channels");
    }
    QEL_LOG_DEBUG("Loaded {}, resolution = {:d} bit, FSR = {:.3f} V", model.name, model.bits, config.fsr);
    // Must precede the setVoltage() and setChannelStatus() calls below, which work on this state.
    pimpl = std::make_unique<impl>(impl{&model, config.fsr, config.channels, std::vector<uint32_t>(config.channels, 0)});

    const uint16_t count = static_cast<uint16_t>(2 * config.channels);
    const uint8_t command = model.maskAddressing ? READ_MASK_PARTS : READBACK;
    std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> readBack;
    // Mask-addressed models are read directly. The others have read-back switched on by a write
    // first.
    if (model.maskAddressing) {
        readBack = IICDevice::read(command, count);
    } else {
        if (const std::error_code ec = IICDevice::write(READBACK, bytes({0x00, 0x01}))) {
            QEL_LOG_ERROR("Could not write readback register: {:s}", ec.message());
            throw std::runtime_error("I2C I/O error");
        }
        readBack = IICDevice::read(command, count);
        // Read-back goes off again whatever the read gave.
        if (const std::error_code ec = IICDevice::write(READBACK, bytes({0x00, 0x00}))) {
            QEL_LOG_ERROR("Could not write readback register: {:s}", ec.message());
            throw std::runtime_error("I2C I/O error");
        }
    }
    if (readBack.first) {
        QEL_LOG_ERROR("Could not read voltages {}: {:s}", command, readBack.first.message());
        throw std::runtime_error("I2C I/O error");
    }
    const std::vector<uint32_t>& words = *readBack.second;
    if (words.size() < count)
        throw std::out_of_range("AD56xx read-back returned fewer bytes than its channels need");
    // The chip's codes are left-aligned in 16 bits. For a 14-bit model the shift is 2, so bytes
    // 0x80 0x00 become 0x2000, which is half scale.
    const uint32_t shift = 16 - model.bits;
    // A single nonzero code is enough to leave all output voltages as they were found.
    bool cold = true;
    for (uint32_t c = 0; c < config.channels; ++c) {
        const uint32_t w = ((words[2 * c] & 0xFF) << 8) | (words[2 * c + 1] & 0xFF);
        pimpl->codes[c] = w >> shift;
        cold = cold && pimpl->codes[c] == 0;
    }

    std::error_code ec;
    if (cold) {
        QEL_LOG_DEBUG("Detected cold boot, writing 1/2 FSR on all channels");
        std::vector<uint8_t> all(config.channels);
        for (uint32_t c = 0; c < config.channels; ++c) all[c] = static_cast<uint8_t>(c);
        ec = setVoltage(all, 0.5 * config.fsr);
    }
    // Naming channel 0 and passing ON for the others clears the whole power word, so every channel
    // is switched on whichever way the codes were obtained.
    if (!ec) ec = setChannelStatus(std::vector<uint8_t>{0}, Status::ON, Status::ON);
    if (ec) {
        QEL_LOG_ERROR("Could not initialise the DAC outputs: {:s}", ec.message());
        throw std::runtime_error("I2C I/O error");
    }
}

IIC_AD56xx::~IIC_AD56xx() = default;

std::error_code IIC_AD56xx::setChannelStatus(uint8_t channel, Status status) {
    return setChannelStatus(std::vector<uint8_t>{channel}, status, Status::KEEP);
}

std::error_code IIC_AD56xx::setVoltage(uint8_t channel, double volts) {
    return setVoltage(std::vector<uint8_t>{channel}, volts);
}

// The whole channel list is checked before the first transfer, so one bad channel means that
// nothing is sent. Voltages outside the range are limited to the lowest or highest code, but NaN
// is refused.
std::error_code IIC_AD56xx::setVoltage(const std::vector<uint8_t>& channels, double volts) {
    impl& d = *pimpl;
    std::set<uint8_t> set;
    uint32_t mask = 0;
    std::string text;
    for (uint8_t c : channels) {
        if (!d.checkChannels({c})) return std::make_error_code(std::errc::invalid_argument);
        // Duplicates collapse here, which the comparison with the channel count below relies on:
        // {0, 0, 1, 1} must not pass for all four channels.
        set.insert(c);
        mask |= 1u << c;
        text += std::to_string(c) + " ";
    }
    if (std::isnan(volts)) {
        // A NaN has no code: converting it to an integer is undefined.
        QEL_LOG_ERROR("Invalid voltage {} for DAC channel(s) {}", volts, text);
        return std::make_error_code(std::errc::invalid_argument);
    }
    const double top = std::ldexp(1.0, static_cast<int>(d.model->bits)) - 1;
    // Limited while still a double: the conversion of an out-of-range value
    // (1e300, infinity) to an integer is undefined.
    const double scaled = std::clamp(volts / d.fsr * std::ldexp(1.0, static_cast<int>(d.model->bits)), 0.0, top);
    // Truncates toward zero. At 12 bits and 2.5 V, 1.0 V scales to 1638.4 and becomes code 1638,
    // later reported as about 0.9998 V.
    const uint32_t code = static_cast<uint32_t>(scaled);
    // Left-aligns the code as the chip expects: 1638 at 12 bits becomes 0x6660, sent as 0x66 and
    // 0x60.
    const uint32_t w = code << (16 - d.model->bits);
    const uint32_t hi = (w >> 8) & 0xFF, lo = w & 0xFF;
    QEL_LOG_DEBUG("Set DAC voltage of channel(s) {}to: {:.3f} V", text, d.volts(code));
    // Comes after the NaN check, so an empty list succeeds without a transfer only for a real
    // number.
    if (set.empty()) return {};

    std::error_code ec;
    // One transfer loads and updates the chosen channels; channels 0 and 2 give mask 5 and command
    // 0x35.
    if (d.model->maskAddressing) {
        ec = IICDevice::write(static_cast<uint8_t>(WRITE_AND_UPDATE_BY_MASK + mask), bytes({hi, lo}));
    } else if (set.size() == d.channels) {
        QEL_LOG_TRACE("setVoltage() called on all channels, using WriteUpdateAllChn");
        ec = IICDevice::write(WRITE_UPDATE_ALL, bytes({hi, lo}));
    } else {
        // Loads the input registers one by one, then updates the outputs together. A failure on
        // the way returns before the update command and leaves the stored codes unchanged.
        for (uint8_t c : set)
            if ((ec = IICDevice::write(static_cast<uint8_t>(WRITE_INPUT + c), bytes({hi, lo})))) return ec;
        ec = IICDevice::write(UPDATE_BY_MASK, bytes({0x00, mask}));
    }
    if (!ec)
        for (uint8_t c : set) d.codes[c] = code;
    return ec;
}

// Builds the complete power word, as the chip takes all channels at once. It starts from what the
// unlisted channels should get, then replaces the two bits of each listed one. Channel 2 at HI_Z
// with the others ON gives 0x0030.
std::error_code IIC_AD56xx::setChannelStatus(const std::vector<uint8_t>& channels, Status status, Status others) {
    impl& d = *pimpl;
    if (!d.checkChannels(channels)) return std::make_error_code(std::errc::invalid_argument);
    uint16_t word = others == Status::KEEP ? d.powerMask : others == Status::HI_Z ? 0xFFFF : 0x0000;
    for (uint8_t c : std::set<uint8_t>(channels.begin(), channels.end())) {
        // Two bits per channel fill the 16-bit word exactly at eight channels.
        const uint16_t bits = static_cast<uint16_t>(0x3u << (2 * c));
        word = static_cast<uint16_t>(word & ~bits);
        if (status == Status::HI_Z) word |= bits;
        // KEEP leaves the output as it is: its bits come from the stored word.
        else if (status == Status::KEEP) word |= d.powerMask & bits;
    }
    d.powerMask = word;
    QEL_LOG_DEBUG("Set DAC channels enable bitmask (0x{:04x})", word);
    return IICDevice::write(POWER, bytes({static_cast<uint32_t>(word >> 8), static_cast<uint32_t>(word & 0xFF)}));
}

// Returns the voltage of the stored code, so the result shows the rounding and limiting done by
// setVoltage(). A channel out of range gives an error with 0.0, so check the error first.
std::pair<std::error_code, double> IIC_AD56xx::getVoltage(uint8_t channel) const {
    if (channel >= pimpl->channels) {
        QEL_LOG_ERROR("Specified channel {} out of valid range (0 - {})", channel, pimpl->channels - 1);
        return {std::make_error_code(std::errc::invalid_argument), 0.0};
    }
    return {std::error_code(), pimpl->volts(pimpl->codes[channel])};
}
