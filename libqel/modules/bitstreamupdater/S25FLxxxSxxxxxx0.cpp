/*
 * Reads and sets the protected range of a flash memory whose BP bits select a fraction of its
 * size, counted from the end that TBPROT names. getProtectedRegion decodes both registers through
 * protParser; setProtectedRegion searches the BP values for the wanted half-open range and writes
 * STATUS alone, through writeReg, which needs the memory unlocked. Equal ends stand for no
 * protection.
 */
#include "modules/bitstreamupdater/S25FLxxxSxxxxxx0.h"

#include "qellogging.h"

#include <fmt/format.h>

#include <stdexcept>

namespace SPIMemory {

namespace {

constexpr std::size_t BP_SHIFT = 2;
constexpr std::size_t TBPROT_BIT = 5;  // of CONFIG

std::size_t bpOf(const std::bitset<8>& status) {
    return (status.to_ulong() >> BP_SHIFT) & 7u;
}

// bp must be 0 to 7; a larger value would change bits above the BP field.
std::bitset<8> withBP(std::bitset<8> status, std::size_t bp) {
    return std::bitset<8>((status.to_ulong() & ~(7ul << BP_SHIFT)) | (bp << BP_SHIFT));
}

}  // namespace

S25FLxxxSxxxxxx0::S25FLxxxSxxxxxx0(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                   QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule_v4(vorn, instance, backend, parent, std::move(node), REG_ACCESS_WORD) {
    QEL_LOG_TRACE("Created memory S25FLxxxSxxxxxx0");
    const auto [first, second] = getProtectedRegion();
    if (first == second)
        QEL_LOG_INFO("SPI memory is not protected");
    else
        QEL_LOG_INFO("SPI memory proteced range: [0x{:08x}, 0x{:08x})", first, second);
}

std::pair<uint32_t, uint32_t> S25FLxxxSxxxxxx0::protParser(bool TBPROT, std::size_t BP) const {
    const uint32_t size = static_cast<uint32_t>(memorySize);
    if (BP == 0) return {0, 0};
    // BP 1 protects 1/64 of the memory and each step doubles that, up to all of it at BP 7. For 16
    // MiB and BP 3, b = 16 MiB * 4 / 64 = 1 MiB: [0xF00000, 0x1000000) without TBPROT, [0,
    // 0x100000) with it. The product needs 64 bits, since 64 MiB << 6 is already 2^32.
    const uint32_t b = static_cast<uint32_t>((uint64_t{size} << (BP - 1)) / 64);
    return TBPROT ? std::pair<uint32_t, uint32_t>{0, b} : std::pair<uint32_t, uint32_t>{size - b, size};
}

std::pair<uint32_t, uint32_t> S25FLxxxSxxxxxx0::getProtectedRegion() {
    const std::bitset<8> status = readReg(STATUS);
    const std::bitset<8> config = readReg(CONFIG);
    QEL_LOG_TRACE("Status reg: {:s}", status.to_string());
    QEL_LOG_TRACE("Config reg: {:s}", config.to_string());
    return protParser(config[TBPROT_BIT], bpOf(status));
}

void S25FLxxxSxxxxxx0::setProtectedRegion(uint32_t first, uint32_t last) {
    std::bitset<8> status = readReg(STATUS);
    const std::bitset<8> config = readReg(CONFIG);
    const bool tbprot = config[TBPROT_BIT];
    QEL_LOG_INFO("Wanning: this function will not change the one-time-prog TBPROT bit value. Current value: {:d}",
                 tbprot ? 1 : 0);

    if (first == last) {
        QEL_LOG_INFO("Removing protection");
        QEL_LOG_INFO("Current status reg: {:s}", status.to_string());
        status = withBP(status, 0);
        QEL_LOG_INFO("New     status reg: {:s}", status.to_string());
        writeReg(STATUS, status);
        return;
    }
    for (std::size_t bp = 0; bp < 8; ++bp) {
        // TBPROT is fixed here, so only ranges at its end of the memory can match, besides the
        // whole memory, which BP 7 gives either way.
        if (protParser(tbprot, bp) != std::pair<uint32_t, uint32_t>{first, last}) continue;
        QEL_LOG_INFO("TBPROT = {}, BP = {}", tbprot, bp);
        QEL_LOG_INFO("Current status reg: {:s}", status.to_string());
        status = withBP(status, bp);
        QEL_LOG_INFO("New     status reg: {:s}", status.to_string());
        writeReg(STATUS, status);
        return;
    }
    // Thrown before any write, so STATUS is unchanged.
    throw std::invalid_argument("Invalid protection range. See memory datasheet");
}

}  // namespace SPIMemory
