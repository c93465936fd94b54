/*
 * Translates between an address range and the protection bits of a flash memory's registers.
 * protParser turns bits into a range; getProtectedRegion feeds it the registers as read, and
 * setProtectedRegion tries bit settings on it until one yields the wanted range. Ranges are
 * half-open, and equal ends mean that nothing is protected. Changing the range needs the memory
 * unlocked, since writeReg refuses otherwise.
 */
#include "modules/bitstreamupdater/S25FL064L.h"

#include "qellogging.h"

#include <fmt/format.h>

#include <stdexcept>

namespace SPIMemory {

namespace {

constexpr std::size_t BP_SHIFT = 2;
constexpr std::size_t TBPROT_BIT = 5;
constexpr std::size_t SEC_BIT = 6;
// Same number as SEC_BIT, but a bit of CONFIG; the positions above belong to STATUS.
constexpr std::size_t CMP_BIT = 6;

std::size_t bpOf(const std::bitset<8>& status) {
    return (status.to_ulong() >> BP_SHIFT) & 7u;
}

// Replaces bits 2 to 4 only: status 0x60 with bp 6 gives 0x78. bp must stay within 0 to 7, as 8
// would spill into TBPROT_BIT.
std::bitset<8> withBP(std::bitset<8> status, std::size_t bp) {
    return std::bitset<8>((status.to_ulong() & ~(7ul << BP_SHIFT)) | (bp << BP_SHIFT));
}

}  // namespace

S25FL064L::S25FL064L(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule_v4(vorn, instance, backend, parent, std::move(node), REG_ACCESS_WORD) {
    QEL_LOG_TRACE("Created memory S25FL064L");
    // Sends requests to the flash controller, so construction throws when one of them fails.
    const auto [first, second] = getProtectedRegion();
    if (first == second)
        QEL_LOG_INFO("Warning: SPI memory is not protected");
    else if (first == 0 && second == memorySize / 2)
        QEL_LOG_TRACE("First half of SPI memory is protected - [0x{:08x}, 0x{:08x})", 0, second);
    else
        QEL_LOG_INFO("SPI memory proteced range: [0x{:08x}, 0x{:08x})", first, second);
}

std::pair<uint32_t, uint32_t> S25FL064L::protParser(bool CMP, bool SEC, bool TBPROT, std::size_t BP) const {
    const uint32_t size = static_cast<uint32_t>(memorySize);
    if (BP == 0) return CMP ? std::pair<uint32_t, uint32_t>{0, size} : std::pair<uint32_t, uint32_t>{0, 0};
    if (BP >= 7) return CMP ? std::pair<uint32_t, uint32_t>{0, 0} : std::pair<uint32_t, uint32_t>{0, size};
    // Each BP step doubles the size, from 128 KiB, or with SEC from 4 KiB up to 32 KiB, where BP
    // 4, 5 and 6 mean the same. With 8 MiB of memory, SEC = 0, TBPROT = 1 and BP = 6 give a =
    // 131072 << 5 = 0x400000, so [0, 0x400000); with CMP set it is the rest, [0x400000, 0x800000).
    const uint32_t a = SEC && BP > 4 ? 32768u : (SEC ? 4096u : 131072u) << (BP - 1);
    if (!CMP) return TBPROT ? std::pair<uint32_t, uint32_t>{0, a} : std::pair<uint32_t, uint32_t>{size - a, size};
    return TBPROT ? std::pair<uint32_t, uint32_t>{a, size} : std::pair<uint32_t, uint32_t>{0, size - a};
}

std::pair<uint32_t, uint32_t> S25FL064L::getProtectedRegion() {
    const std::bitset<8> status = readReg(STATUS);
    const std::bitset<8> config = readReg(CONFIG);
    QEL_LOG_TRACE("Status reg: {:s}", status.to_string());
    QEL_LOG_TRACE("Config reg: {:s}", config.to_string());
    return protParser(config[CMP_BIT], status[SEC_BIT], status[TBPROT_BIT], bpOf(status));
}

void S25FL064L::setProtectedRegion(uint32_t first, uint32_t last) {
    std::bitset<8> status = readReg(STATUS);
    const std::bitset<8> config = readReg(CONFIG);
    const bool cmp = config[CMP_BIT];
    QEL_LOG_INFO("Currently, this function will not change the CMP bit value. Current value: {:d}", cmp ? 1 : 0);

    if (first == last) {
        QEL_LOG_INFO("Removing protection");
        QEL_LOG_INFO("Current status reg: {:s}", status.to_string());
        // Either means nothing protected.
        status = withBP(status, cmp ? 7 : 0);
        QEL_LOG_INFO("New     status reg: {:s}", status.to_string());
        writeReg(STATUS, status);
        return;
    }

    const std::pair<uint32_t, uint32_t> wanted{first, last};
    for (bool sec : {false, true}) {
        for (bool tbprot : {false, true}) {
            for (std::size_t bp = 0; bp < 8; ++bp) {
                // The first match wins where several settings give the same range.
                if (protParser(cmp, sec, tbprot, bp) != wanted) continue;
                QEL_LOG_INFO("SEC = {}, TBPROT = {}, BP = {}", sec, tbprot, bp);
                QEL_LOG_INFO("Current status reg: {:s}", status.to_string());
                status[SEC_BIT] = sec;
                status[TBPROT_BIT] = tbprot;
                status = withBP(status, bp);
                QEL_LOG_INFO("New     status reg: {:s}", status.to_string());
                writeReg(STATUS, status);
                return;
            }
        }
    }
    // No register has been written at this point, so the old protection stays.
    throw std::invalid_argument("Invalid protection range. See memory datasheet");
}

}  // namespace SPIMemory
