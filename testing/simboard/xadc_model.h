#pragma once
// Model of the FPGA system monitor (type identifier 0x58414443, "XADC") on the
// simulated bus.
//
// Registers at the module's address `base` plus:
//   0x000          the type identifier (written by Image::place, plain memory)
//   0x200..0x290   result words (read only; writes get a slave error):
//                  0x200 + 4c main channel c (0x200 the current temperature),
//                  0x240 + 4k auxiliary input k, 0x280 the highest and 0x290
//                  the lowest temperature.
// A result is a 12-bit code in bits 15..4; the model fills bits 31..16 and
// 3..0 of every word with junk that a reader must ignore. Bus errors come from
// Bus::set_status.
//
//   XadcModel xadc(board, 0x70000);
//   img.records.push_back(xadc.record());
//   xadc.set_code(XadcModel::main(1), 1365);          // VCC_INT about 1.0 V
//   xadc.set_word(XadcModel::TEMP_CURRENT, 0x9D20);   // raw word, no junk added
//
// The model must be destroyed before its board.

#include "board.h"
#include "image_builder.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace simboard {

inline constexpr uint32_t XADC_TID = 0x58414443u;

class XadcModel {
public:
    static constexpr uint32_t FIRST = 0x200;
    static constexpr uint32_t LAST = 0x290;
    static constexpr uint32_t TEMP_CURRENT = 0x200;
    static constexpr uint32_t TEMP_MAX = 0x280;
    static constexpr uint32_t TEMP_MIN = 0x290;
    /// Offset of main channel c / auxiliary input k.
    static constexpr uint32_t main(uint32_t c) { return 0x200 + 4 * c; }
    static constexpr uint32_t aux(uint32_t k) { return 0x240 + 4 * k; }

    XadcModel(Board& board, uint32_t base);
    ~XadcModel();
    XadcModel(const XadcModel&) = delete;
    XadcModel& operator=(const XadcModel&) = delete;

    /// The monitor's record (version 3.0.0, no metadata).
    Record record() const;
    uint32_t base() const { return base_; }

    /// The word at `offset` (0x200..0x290) becomes `code` << 4 with junk in
    /// the bits a reader ignores.
    void set_code(uint32_t offset, uint16_t code);
    /// The word at `offset` becomes `word`, as it is.
    void set_word(uint32_t offset, uint32_t word);
    uint32_t word(uint32_t offset) const;

private:
    std::size_t index(uint32_t offset) const;

    Board& board_;
    const uint32_t base_;
    mutable std::mutex mutex;
    std::vector<uint32_t> words;
    int hooks = 0;
};

}  // namespace simboard
