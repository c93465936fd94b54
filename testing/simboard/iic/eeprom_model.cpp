/*
 * Keeps the EEPROM contents in one flat byte vector and maps each device and register pair onto an
 * index in it. Reads and writes first pass two gates under the same mutex: the busy window left by
 * the last accepted write, then the planned NACK. Only a transaction that passes both touches
 * memory, and only such a write starts a new busy window.
 */
#include "iic/eeprom_model.h"

#include <algorithm>
#include <stdexcept>

namespace simboard {

EepromModel::EepromModel(Config config)
    : config(config), memory(config.size, config.fill), busy_time(config.busy_time), nack_at(config.nack_transaction)
{
    if (config.size == 0 || config.size % 256 != 0)
        throw std::invalid_argument("EEPROM model size must be a non-zero multiple of 256");
    if (config.page_size == 0 || (config.page_size & (config.page_size - 1)) != 0 || config.page_size > 256)
        throw std::invalid_argument("EEPROM model page size must be a power of two up to 256");
}

bool EepromModel::refuse_locked()
{
    ++count;
    return nack_at && *nack_at == count;
}

IicAnswer EepromModel::write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // A busy refusal counts as a transaction but skips the NACK check, so if the planned n-th
    // transaction falls here, that NACK never happens.
    if (now < busy_until) {
        ++count;
        ++busy_count;
        return IicAnswer::absent;
    }
    if (refuse_locked())
        return IicAnswer::nack;
    // With base 0x50, device 0x51, register 0x1E and 16-byte pages, the address is 0x11E, the page
    // starts at 0x110 and the offset is 14. Four bytes then land at 0x11E, 0x11F, 0x110 and 0x111.
    const uint32_t address = (static_cast<uint32_t>(device - config.base_device) << 8) | reg;
    const uint32_t page_start = address & ~(config.page_size - 1);
    uint32_t offset = address - page_start;
    for (uint8_t b : bytes) {
        memory[page_start + offset] = b;
        offset = (offset + 1) % config.page_size;
    }
    busy_until = now + busy_time;
    return IicAnswer::ack;
}

IicAnswer EepromModel::read(uint16_t device, uint8_t reg, std::span<uint8_t> out)
{
    std::lock_guard lock(mutex);
    if (std::chrono::steady_clock::now() < busy_until) {
        ++count;
        ++busy_count;
        return IicAnswer::absent;
    }
    if (refuse_locked())
        return IicAnswer::nack;
    uint32_t address = (static_cast<uint32_t>(device - config.base_device) << 8) | reg;
    for (auto& b : out) {
        b = memory[address];
        address = (address + 1) % config.size;
    }
    return IicAnswer::ack;
}

std::vector<uint8_t> EepromModel::contents() const
{
    std::lock_guard lock(mutex);
    return memory;
}

void EepromModel::set_contents(uint32_t address, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    if (address + bytes.size() > memory.size())
        throw std::out_of_range("EEPROM model contents past the end");
    std::copy(bytes.begin(), bytes.end(), memory.begin() + address);
}

void EepromModel::set_busy_time(std::chrono::microseconds busy)
{
    std::lock_guard lock(mutex);
    busy_time = busy;
}

// Restarts the count, so n is relative to this call and transactions() begins again at zero.
void EepromModel::set_nack_transaction(std::optional<std::size_t> n)
{
    std::lock_guard lock(mutex);
    nack_at = n;
    count = 0;
}

std::size_t EepromModel::transactions() const
{
    std::lock_guard lock(mutex);
    return count;
}

std::size_t EepromModel::busy_refusals() const
{
    std::lock_guard lock(mutex);
    return busy_count;
}

}  // namespace simboard
