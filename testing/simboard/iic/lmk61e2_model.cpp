/*
 * Serves a flat register array in which a per-register mask decides what the bus may change, while
 * set() bypasses the mask. Writes are applied byte by byte in register order, and the unlock and
 * EEPROM commands take effect as their registers are passed.
 */
#include "iic/lmk61e2_model.h"

namespace simboard {

namespace {

constexpr uint8_t NVMCNT = 48;
constexpr uint8_t NVMCTL = 49;
constexpr uint8_t NVMUNLK = 56;

/// Bits of each register that a write may change.
uint8_t writable(unsigned reg)
{
    switch (reg) {
    case 0: case 1: case 2: case 3: case 8: case 9: case 47: case 48: case 52: case 66:
        return 0x00;
    case NVMCTL:
        return static_cast<uint8_t>(~0x24u);  // NVMCRCERR (bit 5) and NVMBUSY (bit 2) are the chip's
    default:
        return 0xFF;
    }
}

}  // namespace

Lmk61e2Model::Lmk61e2Model()
{
    regs[0] = 0x10;
    regs[1] = 0x0B;
    regs[2] = 0x33;
}

IicAnswer Lmk61e2Model::write(uint16_t, uint8_t reg, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    // The range is checked before the loop, so a refused transfer changes nothing: two bytes at
    // register 72 give 74 > 73.
    if (reg + bytes.size() > REGISTERS)
        return IicAnswer::nack;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned r = reg + static_cast<unsigned>(i);
        const uint8_t mask = writable(r);
        // Masked-out bits keep their old value: register 49 holding 0x24 and written with 0x01
        // becomes 0x25.
        regs[r] = static_cast<uint8_t>((regs[r] & ~mask) | (bytes[i] & mask));
        if (r == NVMUNLK)
            unlock = bytes[i] == 0xBE;
        // Register 49 comes before 56, so one burst over both tests the lock state from before the
        // burst. The unlock stays in force after a program or erase, until another value is
        // written to 56.
        if (r == NVMCTL && unlock) {
            if (bytes[i] & 0x02)
                ++erase_count;
            if (bytes[i] & 0x01) {
                ++program_count;
                ++regs[NVMCNT];
            }
        }
    }
    return IicAnswer::ack;
}

IicAnswer Lmk61e2Model::read(uint16_t, uint8_t reg, std::span<uint8_t> out)
{
    std::lock_guard lock(mutex);
    if (reg + out.size() > REGISTERS)
        return IicAnswer::nack;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = regs[reg + i];
    return IicAnswer::ack;
}

void Lmk61e2Model::set(uint8_t reg, uint8_t value)
{
    std::lock_guard lock(mutex);
    regs.at(reg) = value;
}

uint8_t Lmk61e2Model::get(uint8_t reg) const
{
    std::lock_guard lock(mutex);
    return regs.at(reg);
}

unsigned Lmk61e2Model::programs() const
{
    std::lock_guard lock(mutex);
    return program_count;
}

unsigned Lmk61e2Model::erases() const
{
    std::lock_guard lock(mutex);
    return erase_count;
}

bool Lmk61e2Model::unlocked() const
{
    std::lock_guard lock(mutex);
    return unlock;
}

}  // namespace simboard
