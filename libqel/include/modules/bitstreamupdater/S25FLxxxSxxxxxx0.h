#pragma once
// SPIMemory::S25FLxxxSxxxxxx0: the flash updater on a Cypress S25FL128S or
// S25FL256S, whose protection the chip keeps in STATUS bits 2-4 (BP: 1/64 of
// the memory, doubling per step) and CONFIG bit 5 (TBPROT: the range starts
// at 0; one-time programmable, so only read here).

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "qel_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace SPIMemory {

class QEL_EXPORT S25FLxxxSxxxxxx0 : public BitstreamUpdaterModule_v4 {
public:
    /// The register-access word of this family.
    static constexpr uint32_t REG_ACCESS_WORD = 0x53464C53;

    /// Reads the protection and reports it; a register read that fails
    /// throws std::runtime_error (nothing is left registered).
    S25FLxxxSxxxxxx0(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node);

    std::pair<uint32_t, uint32_t> getProtectedRegion() override;
    /// Protects exactly [first, last) (nothing when first == last) with the
    /// first BP that gives it under the chip's TBPROT; the other STATUS bits
    /// and CONFIG are kept. std::invalid_argument "Invalid protection range.
    /// See memory datasheet" when none does (nothing written). Needs
    /// `unlock`.
    void setProtectedRegion(uint32_t first, uint32_t last) override;

private:
    std::pair<uint32_t, uint32_t> protParser(bool TBPROT, std::size_t BP) const;
};

}  // namespace SPIMemory
