#pragma once
// Model of an IRPS5401 power controller behind the bridge model: an SMBus
// chip with pages. A one-byte write at command 0 (PMBus PAGE) selects the
// page (0..4: regulators A..D and the LDO); every read answers from the
// selected page's SmbusChipModel. Every page starts with the chip's identity
// blocks MFR_ID (0x99) 52 49 00 and MFR_MODEL (0x9A) 52 00 00 00, VOUT_MODE
// (0x20) 0x17 and zero readings and status registers.
//
//   simboard::Irps5401Model pmic;
//   bridge.attach(0x45, &pmic);
//   pmic.page(4).set_word(0x8B, 0x0C00);

#include "iic/smbus_model.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace simboard {

class Irps5401Model : public IicChip {
public:
    static constexpr unsigned PAGES = 5;

    Irps5401Model();

    IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) override;
    IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) override;

    /// The commands of page p (set answers, NACKs; count reads).
    SmbusChipModel& page(unsigned p) { return pages.at(p); }
    /// The same change on every page.
    void set_all(uint8_t command, std::vector<uint8_t> bytes, bool block);
    /// Page writes are NACKed while true.
    void set_nack_page(bool nack);
    /// The pages selected so far, in order.
    std::vector<uint8_t> selections() const;
    uint8_t selected() const;

private:
    std::array<SmbusChipModel, PAGES> pages;
    mutable std::mutex mutex;
    uint8_t current = 0;
    bool nack_page = false;
    std::vector<uint8_t> selected_log;
};

}  // namespace simboard
