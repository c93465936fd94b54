#pragma once
// Model of an Analog Devices AD56xx DAC behind the bridge model (AD5671R,
// AD5675R: channel-number addressing, 8 channels; AD5694R, AD5695R, AD5696R:
// one-hot channel masks, 4 channels). Per channel an input register and a DAC
// register holding the code; a 16-bit power word (two bits per channel, 11 =
// three-state); a read-back flag. Data bytes come high byte first; codes are
// left-aligned in 16 bits.
//
// Commands (the register byte of a transaction), each write with two data bytes:
//   0x10 + c   input register of channel c (channel-number parts)
//   0x20       data 0x00, mask: input registers of the masked channels to their DACs
//   0x30 + x   input and DAC register: x = one-hot mask (mask parts) or channel c
//   0x40       power word
//   0x90       data 0x00 0x01 read-back on, 0x00 0x00 off (channel-number parts);
//              a read at 0x90 with read-back on returns the DAC registers
//   0xB0       input and DAC register of every channel of the chip
//   read at 0x00 (mask parts): the DAC registers
// Anything else NACKs, as does a 0x90 read with read-back off.
//
//   simboard::Ad56xxModel dac({.model = simboard::AD5675R, .fsr = 2.5});
//   bridge.attach(0x0C, &dac);
//   double v = dac.output(3);     // volts at output 3 (0 in three-state)

#include "iic_model.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace simboard {

inline constexpr uint32_t AD56XX_TID = 0x12C01000u;
/// Model codes: the four ASCII digits of the model number.
inline constexpr uint32_t AD5675R = 0x35363735u;
inline constexpr uint32_t AD5671R = 0x35363731u;
inline constexpr uint32_t AD5696R = 0x35363936u;
inline constexpr uint32_t AD5695R = 0x35363935u;
inline constexpr uint32_t AD5694R = 0x35363934u;

class Ad56xxModel : public IicChip {
public:
    struct Config {
        uint32_t model = AD5675R;
        double fsr = 2.5;                   ///< volts
        std::vector<uint32_t> codes = {};   ///< preset DAC (and input) codes; missing ones 0
        uint16_t power = 0;                 ///< preset power word
    };
    /// One transaction as the chip saw it.
    struct Entry {
        Op op;
        uint8_t reg;
        std::vector<uint8_t> data;  ///< bytes written; empty for reads
        std::size_t count;          ///< bytes read (0 for writes)
        bool acked;
    };

    explicit Ad56xxModel(Config config);

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    uint32_t bits() const { return bits_; }
    uint32_t channels() const { return channels_; }
    bool mask_addressing() const { return mask_; }

    uint32_t code(uint32_t channel) const;         ///< DAC register
    uint32_t input_code(uint32_t channel) const;   ///< input register
    uint16_t power() const;
    bool readback() const;
    /// The output's voltage: code * FSR / 2^bits, 0 V in three-state.
    double output(uint32_t channel) const;
    /// The output's voltage at `when`, as far as the model remembers: the
    /// present one when the last change came no later, else the one before
    /// the last change.
    double output_at(uint32_t channel, std::chrono::steady_clock::time_point when) const;

    /// NACKs writes at `reg` after `skip` of them, `times` times (-1: always).
    void nack_command(uint8_t reg, int times = 1, int skip = 0);
    void clear_nacks();

    std::vector<Entry> log() const;
    void clear_log();

private:
    struct Nack {
        uint8_t reg;
        int times, skip, seen = 0, applied = 0;
    };
    bool nacked_locked(uint8_t reg);
    IicAnswer write_locked(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes);
    double output_locked(uint32_t channel) const;
    void regs_out_locked(std::span<uint8_t> out) const;

    const double fsr;
    uint32_t bits_ = 16, channels_ = 8;
    bool mask_ = false;
    mutable std::mutex mutex;
    std::vector<uint32_t> input, dac;
    // Per output: the voltage before its last change, and when that came.
    std::vector<double> before;
    std::vector<std::chrono::steady_clock::time_point> changed;
    uint16_t power_word;
    bool readback_on = false;
    std::vector<Nack> nacks;
    std::vector<Entry> entries;
};

}  // namespace simboard
