/*
 * Holds a table of canned answers by command code, filled by the setters and replayed by read().
 * Writes are only acknowledged or refused by that table; their data is dropped. Each command also
 * counts its answered reads, which decides which block count is given.
 */
#include "iic/smbus_model.h"

namespace simboard {

uint16_t linear11(int mantissa, int exponent)
{
    // Masking keeps the two's complement low bits: mantissa 3 and exponent -2 give 0xF000 | 3 =
    // 0xF003, which is 0.75. Values out of range lose their upper bits.
    return static_cast<uint16_t>(((static_cast<unsigned>(exponent) & 0x1Fu) << 11) |
                                 (static_cast<unsigned>(mantissa) & 0x7FFu));
}

void SmbusChipModel::set_byte(uint8_t command, uint8_t value)
{
    set_bytes(command, {value});
}

void SmbusChipModel::set_word(uint8_t command, uint16_t value)
{
    set_bytes(command, {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

void SmbusChipModel::set_bytes(uint8_t command, std::vector<uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    // Replacing the answer keeps the command's NACK setting and its read count.
    Command& c = commands[command];
    c.bytes = std::move(bytes);
    c.block = false;
    c.second_count.reset();
}

void SmbusChipModel::set_block(uint8_t command, std::vector<uint8_t> data, std::optional<uint8_t> second_count)
{
    std::lock_guard lock(mutex);
    Command& c = commands[command];
    c.bytes = std::move(data);
    c.block = true;
    c.second_count = second_count;
}

void SmbusChipModel::set_nack(uint8_t command, bool nack)
{
    std::lock_guard lock(mutex);
    // This creates the command if it is new, so even a false makes it known: it then acknowledges,
    // and reads give 0xFF.
    commands[command].nack = nack;
}

IicAnswer SmbusChipModel::write(uint16_t, uint8_t reg, std::span<const uint8_t>)
{
    std::lock_guard lock(mutex);
    const auto it = commands.find(reg);
    return it == commands.end() || it->second.nack ? IicAnswer::nack : IicAnswer::ack;
}

IicAnswer SmbusChipModel::read(uint16_t, uint8_t reg, std::span<uint8_t> out)
{
    std::lock_guard lock(mutex);
    const auto it = commands.find(reg);
    if (it == commands.end() || it->second.nack)
        return IicAnswer::nack;
    Command& c = it->second;
    // Counted before the parity test, so the first read is odd and gives the true size. NACKed
    // reads do not count, and set_block() does not restart the sequence.
    ++c.reads;
    std::vector<uint8_t> answer;
    if (c.block) {
        const bool second = c.reads % 2 == 0;
        answer.push_back(second && c.second_count ? *c.second_count : static_cast<uint8_t>(c.bytes.size()));
    }
    answer.insert(answer.end(), c.bytes.begin(), c.bytes.end());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = i < answer.size() ? answer[i] : 0xFF;
    return IicAnswer::ack;
}

std::size_t SmbusChipModel::reads(uint8_t command) const
{
    std::lock_guard lock(mutex);
    const auto it = commands.find(command);
    return it == commands.end() ? 0 : it->second.reads;
}

}  // namespace simboard
