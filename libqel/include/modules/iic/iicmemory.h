#pragma once
// IICMemory: an EEPROM (a 24LC08B kind of memory) behind the I2C bridge. Its
// record's hardware address is the I2C device address of memory addresses 0
// to 255; the memory address bits above bit 7 are added to that device
// address, the low 8 bits are the register. Four metadata words describe
// the memory: identifier, size, page size and write cycle time.
//
//   IICMemory& eeprom = *backend.getModules<IICMemory>().front();
//   auto [ec, bytes] = eeprom.read(0, 16);
//   ec = eeprom.write(0x20, std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
//
// Reads go in chunks of up to 16 bytes; writes go page by page with a pause
// of the write cycle time after each page. Calls block their caller; each
// bridge transfer is serialised by the bridge, a whole read or write is not.

#include "modules/iicmodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

class QEL_EXPORT IICMemory : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x12C04000;
    static constexpr char NAME[] = "IIC memory";

    /// Checks the type identifier, the parent (bad_parent, after an error
    /// line, when it is missing or not an IIC2AXI) and the metadata
    /// (missing_required_metadata below four words; std::out_of_range for a
    /// page size that is 0, not a power of two, or above 256). No bus access.
    IICMemory(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node);
    ~IICMemory() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    /// Metadata word 0: tells otherwise identical memories apart.
    uint32_t memoryID() const;
    /// Metadata word 1: size in bytes.
    uint32_t size() const;
    /// Metadata word 2: write page size in bytes.
    uint32_t pageSize() const;
    /// Metadata word 3: the pause after each page write.
    std::chrono::milliseconds writeCycleTime() const;

    /// Reads `count` bytes from memory address `address`. Past the end of the
    /// memory: generic EFAULT, no vector, no bus access. Otherwise a vector of
    /// `count` bytes; on a failed chunk its code, with the chunks before it
    /// filled and the rest 0. A lost link throws
    /// mme_defs::device_disconnected.
    std::pair<std::error_code, std::unique_ptr<std::vector<uint8_t>>> read(uint32_t address, uint32_t count) const;
    /// Writes `data` from memory address `address`, one page at a time,
    /// pausing writeCycleTime() after each page write (the failing one too).
    /// Past the end: generic EFAULT, nothing written. Returns the first
    /// failing page's code, or the last page's; empty data returns 0 with no
    /// bus access. A lost link throws mme_defs::device_disconnected.
    std::error_code write(uint32_t address, std::shared_ptr<const std::vector<uint8_t>> data);

private:
    uint16_t device(uint32_t address) const;

    IIC2AXI* bridge = nullptr;
};
