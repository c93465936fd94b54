#pragma once
// Model of an I2C EEPROM of the 24LC08B kind behind the bridge model: `size`
// bytes over size/256 device addresses from `base_device` (device = base +
// address bits above bit 7, register = the low 8 bits).
// - A write stores its bytes from the register on, wrapping inside its page
//   (a chunk that crosses a page boundary overwrites the page's start).
// - A read runs on across device blocks and rolls over at the end of memory.
// - After each write the chip is busy for `busy_time`: it answers no
//   transaction ("no slave" at the bridge).
// - `nack_transaction` n: the n-th transaction (1-based, reads and writes)
//   is refused with a NACK.
//
//   simboard::EepromModel eeprom({.base_device = 0x50, .size = 256, .page_size = 16});
//   bridge.attach(eeprom.first_device(), eeprom.last_device(), &eeprom);

#include "iic_model.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace simboard {

class EepromModel : public IicChip {
public:
    struct Config {
        uint16_t base_device = 0x50;
        uint32_t size = 256;        ///< bytes, a multiple of 256
        uint32_t page_size = 16;    ///< the chip's own write page
        std::chrono::microseconds busy_time{0};
        std::optional<std::size_t> nack_transaction{};
        uint8_t fill = 0xFF;        ///< contents of a new chip
    };

    explicit EepromModel(Config config);

    uint16_t first_device() const { return config.base_device; }
    uint16_t last_device() const { return static_cast<uint16_t>(config.base_device + config.size / 256 - 1); }

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    std::vector<uint8_t> contents() const;
    void set_contents(uint32_t address, std::span<const uint8_t> bytes);
    void set_busy_time(std::chrono::microseconds busy);
    void set_nack_transaction(std::optional<std::size_t> n);
    /// Transactions the chip took part in (refused ones included).
    std::size_t transactions() const;
    /// Writes refused because the chip was busy.
    std::size_t busy_refusals() const;

private:
    bool refuse_locked();  // counts the transaction; true = NACK

    const Config config;
    mutable std::mutex mutex;
    std::vector<uint8_t> memory;
    std::chrono::microseconds busy_time;
    std::optional<std::size_t> nack_at;
    std::chrono::steady_clock::time_point busy_until{};
    std::size_t count = 0;
    std::size_t busy_count = 0;
};

}  // namespace simboard
