/*
 * Answers bus reads of the result words from an array, through hooks held from construction to
 * destruction. The setters change that array under the mutex the read hook takes, so a read sees a
 * whole word.
 */
#include "xadc_model.h"

#include <stdexcept>

namespace simboard {

namespace {

// Different junk in every word, so that a reader that keeps any of it gets a
// wrong code.
uint32_t junk_for(std::size_t i)
{
    // The odd factor gives each word its own upper half; the low digit runs from 9 to 15, never 0.
    return (0xA5C30000u + (static_cast<uint32_t>(i) << 16) * 0x9E37u) | (0x9u + static_cast<uint32_t>(i) % 7u);
}

}  // namespace

XadcModel::XadcModel(Board& board, uint32_t base)
    : board_(board), base_(base), words((LAST - FIRST) / 4 + 1)
{
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = junk_for(i) & 0xFFFF000Fu;
    hooks = board.bus().add_hooks(
        base + FIRST, base + LAST + 3,
        [this](uint32_t address, uint32_t&) -> uint32_t {
            std::lock_guard lock(mutex);
            return words[(address - base_ - FIRST) / 4];
        },
        [](uint32_t, uint32_t, uint32_t& status) { status = STATUS_SLAVE_ERROR; });
}

// The read hook captures this, so it must go before the words do.
XadcModel::~XadcModel() { board_.bus().remove_hooks(hooks); }

Record XadcModel::record() const
{
    return Record{.tid = XADC_TID, .version = version_word(3, 0, 0), .hwAddr = base_, .size = 0x400};
}

std::size_t XadcModel::index(uint32_t offset) const
{
    if (offset < FIRST || offset > LAST || offset % 4 != 0)
        throw std::out_of_range("XadcModel: no result word at this offset");
    return (offset - FIRST) / 4;
}

void XadcModel::set_code(uint32_t offset, uint16_t code)
{
    const std::size_t i = index(offset);
    if (code > 0xFFF)
        throw std::out_of_range("XadcModel: codes have 12 bits");
    std::lock_guard lock(mutex);
    // Code 1365 (0x555) at offset 0x204, index 1, gives 0x43FA555A: junk 0x43FA and 0xA around the
    // code.
    words[i] = (junk_for(i) & 0xFFFF000Fu) | (uint32_t{code} << 4);
}

void XadcModel::set_word(uint32_t offset, uint32_t word)
{
    const std::size_t i = index(offset);
    std::lock_guard lock(mutex);
    words[i] = word;
}

uint32_t XadcModel::word(uint32_t offset) const
{
    const std::size_t i = index(offset);
    std::lock_guard lock(mutex);
    return words[i];
}

}  // namespace simboard
