#pragma once
// SPIMemory::S25FL064L: the flash updater on a Cypress S25FL064L, whose
// protection the chip keeps in STATUS bits 2-4 (BP), 5 (TBPROT: the range
// starts at 0) and 6 (SEC: 4 KiB based granules instead of 128 KiB), and
// CONFIG bit 6 (CMP: the complement is protected; never changed here).

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "qel_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace SPIMemory {

class QEL_EXPORT S25FL064L : public BitstreamUpdaterModule_v4 {
public:
    /// The register-access word of this part.
    static constexpr uint32_t REG_ACCESS_WORD = 0x53464C4C;

    /// Reads the protection and reports it; a register read that fails
    /// throws std::runtime_error (nothing is left registered).
    S25FL064L(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node);

    std::pair<uint32_t, uint32_t> getProtectedRegion() override;
    /// Protects exactly [first, last) (nothing when first == last) with the
    /// first SEC, TBPROT, BP combination (in that order of search, each clear
    /// first) that gives it under the chip's CMP; the other STATUS bits and
    /// CONFIG are kept. std::invalid_argument "Invalid protection range. See
    /// memory datasheet" when none does (nothing written). Needs `unlock`.
    void setProtectedRegion(uint32_t first, uint32_t last) override;

private:
    std::pair<uint32_t, uint32_t> protParser(bool CMP, bool SEC, bool TBPROT, std::size_t BP) const;
};

}  // namespace SPIMemory
