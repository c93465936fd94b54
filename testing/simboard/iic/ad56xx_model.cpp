/*
 * Simulates multi-channel DACs on an I2C bus by decoding command bytes into input codes, DAC codes
 * and power bits. write() compares the outputs before and after write_locked() to record when each
 * one changed, which output_at() uses to answer for a past moment. Reads and writes both pass the
 * injected nack rules and are logged, acknowledged or not. Public methods take the mutex; those
 * ending in _locked expect it to be held.
 */
#include "iic/ad56xx_model.h"

#include <cmath>
#include <stdexcept>

namespace simboard {

Ad56xxModel::Ad56xxModel(Config config) : fsr(config.fsr), power_word(config.power)
{
    // mask_ selects the command dialect: the low four bits of a command are a channel bitmask when
    // set and a channel number when not.
    switch (config.model) {
    case AD5675R: bits_ = 16, channels_ = 8, mask_ = false; break;
    case AD5671R: bits_ = 12, channels_ = 8, mask_ = false; break;
    case AD5696R: bits_ = 16, channels_ = 4, mask_ = true; break;
    case AD5695R: bits_ = 14, channels_ = 4, mask_ = true; break;
    case AD5694R: bits_ = 12, channels_ = 4, mask_ = true; break;
    default: throw std::invalid_argument("unknown AD56xx model code");
    }
    dac.assign(channels_, 0);
    // Surplus codes are ignored and missing ones stay 0.
    for (std::size_t c = 0; c < config.codes.size() && c < channels_; ++c)
        dac[c] = config.codes[c];
    input = dac;
    before.assign(channels_, 0.0);
    changed.assign(channels_, std::chrono::steady_clock::time_point{});
    // Runs after the codes, resolution and power word are set, since output_locked() needs all
    // three.
    for (uint32_t c = 0; c < channels_; ++c)
        before[c] = output_locked(c);
}

double Ad56xxModel::output_locked(uint32_t channel) const
{
    // Each channel has two power bits, and any nonzero pair forces the output to 0. Channel 2 uses
    // bits 4 and 5.
    if ((power_word >> (2 * channel)) & 0x3)
        return 0.0;
    // With 16 bits and an fsr of 2.5, code 32768 gives 1.25.
    return dac.at(channel) * fsr / std::ldexp(1.0, static_cast<int>(bits_));
}

IicAnswer Ad56xxModel::write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    std::vector<double> old(channels_);
    for (uint32_t c = 0; c < channels_; ++c)
        old[c] = output_locked(c);
    const IicAnswer answer = write_locked(device, reg, bytes);
    const auto now = std::chrono::steady_clock::now();
    // Compares outputs and not codes, so powering a channel down counts as a change, while
    // rewriting the same code keeps the old time.
    for (uint32_t c = 0; c < channels_; ++c)
        if (output_locked(c) != old[c]) {
            before[c] = old[c];
            changed[c] = now;
        }
    return answer;
}

bool Ad56xxModel::nacked_locked(uint8_t reg)
{
    for (auto& n : nacks) {
        if (n.reg != reg)
            continue;
        // With skip 1 and times 2, the first matching command passes, the next two are refused and
        // later ones pass. A negative `times` refuses without end.
        if (n.seen++ < n.skip)
            continue;
        if (n.times >= 0 && n.applied >= n.times)
            continue;
        ++n.applied;
        return true;
    }
    return false;
}

IicAnswer Ad56xxModel::write_locked(uint16_t, uint8_t reg, std::span<const uint8_t> bytes)
{
    Entry e{Op::write, reg, {bytes.begin(), bytes.end()}, 0, false};
    const auto done = [&](bool ack) {
        e.acked = ack;
        entries.push_back(e);
        return ack ? IicAnswer::ack : IicAnswer::nack;
    };
    // The length is tested first, so a malformed write does not use up a nack rule.
    if (bytes.size() != 2 || nacked_locked(reg))
        return done(false);
    const uint32_t word = (uint32_t{bytes[0]} << 8) | bytes[1];
    // Codes are left-aligned in the word: at 12 bits, 0xABC0 becomes 0xABC.
    const uint32_t code = word >> (16 - bits_);
    const uint32_t low = reg & 0x0F;
    switch (reg & 0xF0) {
    case 0x10:
        if (mask_ || low >= channels_)
            return done(false);
        // Changes the input code only; the output follows when command 0x20 copies it to the DAC
        // code.
        input[low] = code;
        return done(true);
    case 0x20:
        if (mask_ || bytes[0] != 0)
            return done(false);
        for (uint32_t c = 0; c < channels_; ++c)
            if (bytes[1] & (1u << c))
                dac[c] = input[c];
        return done(true);
    case 0x30:
        // Low bits 0101 select channels 0 and 2 as a mask, but channel 5 as a number. A number
        // beyond the last channel matches nothing and is refused below.
        for (uint32_t c = 0; c < channels_; ++c)
            if (mask_ ? (low & (1u << c)) != 0 : c == low)
                input[c] = dac[c] = code;
        return done(mask_ || low < channels_);
    case 0x40:
        power_word = static_cast<uint16_t>(word);
        return done(true);
    case 0x90:
        if (mask_ || low != 0 || bytes[0] != 0 || bytes[1] > 1)
            return done(false);
        readback_on = bytes[1] == 1;
        return done(true);
    case 0xB0:
        if (low != 0)
            return done(false);
        for (uint32_t c = 0; c < channels_; ++c)
            input[c] = dac[c] = code;
        return done(true);
    default:
        return done(false);
    }
}

void Ad56xxModel::regs_out_locked(std::span<uint8_t> out) const
{
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t c = i / 2;
        // Two bytes per channel, high byte first and left-aligned again: the 12-bit code 0xABC
        // reads as 0xAB, 0xC0. Bytes past the last channel are 0.
        const uint32_t w = c < channels_ ? dac[c] << (16 - bits_) : 0;
        out[i] = static_cast<uint8_t>(i % 2 == 0 ? w >> 8 : w);
    }
}

IicAnswer Ad56xxModel::read(uint16_t, uint8_t reg, std::span<uint8_t> out)
{
    std::lock_guard lock(mutex);
    // The nack rules are consulted first, so even a read that would be refused anyway advances
    // them.
    bool ok = !nacked_locked(reg) && ((mask_ && reg == 0x00) || (!mask_ && reg == 0x90 && readback_on));
    if (ok)
        regs_out_locked(out);
    entries.push_back({Op::read, reg, {}, out.size(), ok});
    return ok ? IicAnswer::ack : IicAnswer::nack;
}

uint32_t Ad56xxModel::code(uint32_t channel) const
{
    std::lock_guard lock(mutex);
    return dac.at(channel);
}

uint32_t Ad56xxModel::input_code(uint32_t channel) const
{
    std::lock_guard lock(mutex);
    return input.at(channel);
}

uint16_t Ad56xxModel::power() const
{
    std::lock_guard lock(mutex);
    return power_word;
}

bool Ad56xxModel::readback() const
{
    std::lock_guard lock(mutex);
    return readback_on;
}

double Ad56xxModel::output(uint32_t channel) const
{
    std::lock_guard lock(mutex);
    return output_locked(channel);
}

double Ad56xxModel::output_at(uint32_t channel, std::chrono::steady_clock::time_point when) const
{
    std::lock_guard lock(mutex);
    // Only the latest change is remembered, so any earlier moment gets the output from just before
    // it.
    return changed.at(channel) <= when ? output_locked(channel) : before[channel];
}

void Ad56xxModel::nack_command(uint8_t reg, int times, int skip)
{
    std::lock_guard lock(mutex);
    nacks.push_back({reg, times, skip});
}

void Ad56xxModel::clear_nacks()
{
    std::lock_guard lock(mutex);
    nacks.clear();
}

std::vector<Ad56xxModel::Entry> Ad56xxModel::log() const
{
    std::lock_guard lock(mutex);
    return entries;
}

void Ad56xxModel::clear_log()
{
    std::lock_guard lock(mutex);
    entries.clear();
}

}  // namespace simboard
