#pragma once
// Model of a Silicon Labs Si5338 clock generator behind the bridge model.
// - Two pages of 256 byte registers; register 255 (PAGE_SEL) is the same on
//   both and its bit 0 selects the page of every other access. Transfers
//   auto-increment within the page.
// - Register 2 reads 0xE6 (device 0x26 in bits 5..0, upper bits set).
// - Register 218 (status): bit 2 (input clock lost) reads set for the first
//   `clock_after_reads` reads of the register, or for good; bits 4 and 0
//   (PLL not locked, calibration running) are set by a soft reset (bit 1
//   written to register 246 on page 0) and read set for the next
//   `lock_after_reads` reads, or for good.
// - Registers 235..237 of page 0 hold the calibration values (set_fcal).
// - Register 230 bit 4 disables the outputs (outputs_disabled()).
// - Every byte access is traced as (page, register, value, direction).
//
//   simboard::Si5338Model si({.clock_after_reads = 2, .lock_after_reads = 1});
//   bridge.attach(0x70, &si);

#include "iic_model.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace simboard {

class Si5338Model : public IicChip {
public:
    struct Config {
        /// Reads of register 218 with the input clock lost; empty: for good.
        std::optional<unsigned> clock_after_reads = 0;
        /// Reads of register 218 after a soft reset before the lock; empty:
        /// never locks.
        std::optional<unsigned> lock_after_reads = 0;
    };

    struct Access {
        uint8_t page;
        uint8_t reg;
        uint8_t value;
        Op op;
        friend bool operator==(const Access&, const Access&) = default;
    };

    Si5338Model() : Si5338Model(Config{}) {}
    explicit Si5338Model(Config config);

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    /// Register `reg` of `page` as the chip holds it.
    void set(uint8_t page, uint8_t reg, uint8_t value);
    uint8_t get(uint8_t page, uint8_t reg) const;
    void set_fcal(uint8_t r235, uint8_t r236, uint8_t r237);
    uint8_t page() const;
    bool outputs_disabled() const;
    unsigned soft_resets() const;

    std::vector<Access> trace() const;
    void clear_trace();

private:
    uint8_t read_locked(uint8_t reg);
    void write_locked(uint8_t reg, uint8_t value);

    const Config cfg;
    mutable std::mutex mutex;
    std::array<std::array<uint8_t, 256>, 2> regs{};
    uint8_t page_ = 0;
    unsigned status_reads = 0;
    std::optional<unsigned> lock_reads_left = 0;  // empty: never locks
    unsigned resets = 0;
    std::vector<Access> log;
};

}  // namespace simboard
