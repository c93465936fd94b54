/*
 * Keeps a bitmask with one bit per histogram in a run of 32-bit registers, and changes it by
 * reading, modifying and writing back whole words. Construction sets every bit and then applies
 * the mask, so a new object starts with all histograms enabled whatever the board held before.
 * Both setBit overloads write only the mask words, so a caller follows one or more of them with
 * apply().
 */
#include "modules/qelhistsyncrhonizermodule.h"

#include "qelcommandkey.h"
#include "qellogging.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr uint32_t APPLY = 0x200;
constexpr uint32_t BITMASK0 = 0x204;
// The division is exact only while MAX_BIT + 1 is a multiple of 32: 127 gives 4 words, at 0x204 to
// 0x210.
constexpr uint32_t WORDS = (QelHistSynchronizerModule::MAX_BIT + 1) / 32;

// The hardware has exactly four bitmask words; the register after them is
// outside the module's map, so a bit beyond them must be refused before any
// access rather than turned into a stray read or write.
void checkBit(uint32_t bit) {
    if (bit > QelHistSynchronizerModule::MAX_BIT) throw std::invalid_argument("Invalid bit number");
}

}  // namespace

struct QelHistSynchronizerModule::impl {};

QelHistSynchronizerModule::QelHistSynchronizerModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                     QelSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
      pimpl(std::make_unique<impl>()) {
    checkTypeID();
    checkPresence();
    for (uint32_t w = 0; w < WORDS; ++w) writeWord(vorn, hwAddr + BITMASK0 + 4 * w, 0xFFFFFFFFu);
    apply();
    QEL_LOG_DEBUG("All histograms enabled");
}

QelHistSynchronizerModule::~QelHistSynchronizerModule() = default;

void QelHistSynchronizerModule::apply() {
    QEL_LOG_TRACE("Applying bitmasks");
    writeWord(vorn, hwAddr + APPLY, qel_command::KEY);
}

void QelHistSynchronizerModule::setBit(uint32_t bit, bool value) {
    checkBit(bit);
    // Bit 37 falls in word 1, at offset 0x208, with mask 1 << 5 = 0x20.
    const uint32_t address = hwAddr + BITMASK0 + 4 * (bit / 32);
    uint32_t word = readWord(vorn, address);
    const uint32_t mask = uint32_t(1) << (bit % 32);
    word = value ? (word | mask) : (word & ~mask);
    QEL_LOG_TRACE("Writing 0x{:08x} to 0x{:08x}", word, address);
    writeWord(vorn, address, word);
}

void QelHistSynchronizerModule::setBit(std::vector<uint32_t> bits, bool value) {
    // Checking the whole list first means one bad bit throws before any register is touched.
    std::for_each(bits.begin(), bits.end(), checkBit);
    std::array<uint32_t, WORDS> words{};
    for (uint32_t w = 0; w < WORDS; ++w) words[w] = readWord(vorn, hwAddr + BITMASK0 + 4 * w);
    // Changes gather in the local copy, so each register is written once however many bits it
    // holds, and duplicates do no harm.
    for (uint32_t bit : bits) {
        const uint32_t mask = uint32_t(1) << (bit % 32);
        uint32_t& word = words[bit / 32];
        word = value ? (word | mask) : (word & ~mask);
    }
    for (uint32_t w = 0; w < WORDS; ++w) {
        const uint32_t address = hwAddr + BITMASK0 + 4 * w;
        QEL_LOG_TRACE("Writing 0x{:08x} to 0x{:08x}", words[w], address);
        writeWord(vorn, address, words[w]);
    }
}
