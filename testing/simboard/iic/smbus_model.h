#pragma once
// Model of an SMBus/PMBus chip behind the bridge model. Each command code has
// its answer bytes:
// - byte and word commands answer their bytes from the command on (a word low
//   byte first); bytes past them read 0xFF;
// - block commands answer a count byte, then the data; every read of the
//   command starts again at the count. A block may give a different count on
//   every second read (the host reads a block twice: count, then count and
//   data), to show a count that changes between the two reads.
// - a command may be NACKed; an unknown command is NACKed.
//
//   simboard::SmbusChipModel chip;
//   chip.set_word(0x8B, 0xF801);                     // LINEAR11 0.5
//   chip.set_block(0x9A, {'I', 'R', 'P', 'S'});
//   bridge.attach(0x40, &chip);

#include "iic_model.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace simboard {

/// PMBus LINEAR11 word of mantissa * 2^exponent (mantissa -1024..1023,
/// exponent -16..15).
uint16_t linear11(int mantissa, int exponent);

class SmbusChipModel : public IicChip {
public:
    void set_byte(uint8_t command, uint8_t value);
    void set_word(uint8_t command, uint16_t value);
    /// Any answer bytes (a register longer than a word).
    void set_bytes(uint8_t command, std::vector<uint8_t> bytes);
    /// A block: count byte data.size(), then the data; `second_count` is
    /// answered as the count on every second read of the command.
    void set_block(uint8_t command, std::vector<uint8_t> data, std::optional<uint8_t> second_count = std::nullopt);
    void set_nack(uint8_t command, bool nack);

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    /// Reads of `command` so far.
    std::size_t reads(uint8_t command) const;

private:
    struct Command {
        std::vector<uint8_t> bytes;
        bool block = false;
        std::optional<uint8_t> second_count;
        bool nack = false;
        std::size_t reads = 0;
    };
    mutable std::mutex mutex;
    std::map<uint8_t, Command> commands;
};

}  // namespace simboard
