#pragma once
// Model of a TI LMK61E2 oscillator behind the bridge model: byte registers
// 0..72 with auto-increment; registers 0..2 read 10 0B 33 (vendor 0x100B,
// product 0x33). Read-only registers (0..3, 8, 9, 47, 48, 52, 66) and
// read-only bits (NVMCRCERR and NVMBUSY of register 49) ignore writes.
// Writing 0xBE to NVMUNLK (56) unlocks the EEPROM; while unlocked, a write
// of register 49 with NVMPROG (bit 0) set programs the EEPROM (NVMCNT, 48,
// counts up) and one with NVMERASE (bit 1) set erases it; both are recorded.
// A transfer that runs past register 72 is NACKed.
//
//   simboard::Lmk61e2Model lmk;
//   bridge.attach(0x58, &lmk);
//   lmk.set(21, 0xB6);

#include "iic_model.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace simboard {

class Lmk61e2Model : public IicChip {
public:
    static constexpr unsigned REGISTERS = 73;

    Lmk61e2Model();

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    /// Sets a register as the chip holds it (read-only ones too).
    void set(uint8_t reg, uint8_t value);
    uint8_t get(uint8_t reg) const;
    /// EEPROM programming and erase operations so far.
    unsigned programs() const;
    unsigned erases() const;
    bool unlocked() const;

private:
    mutable std::mutex mutex;
    std::array<uint8_t, REGISTERS> regs{};
    bool unlock = false;
    unsigned program_count = 0;
    unsigned erase_count = 0;
};

}  // namespace simboard
