/*
 * Handles every bus transfer as a series of single-byte accesses, each of which sees the page,
 * counters and log left by the one before. Status reads are computed from countdowns instead of
 * the stored register, and a soft reset reloads the lock countdown.
 */
#include "iic/si5338_model.h"

namespace simboard {

namespace {

constexpr uint8_t PAGE_SEL = 255;
constexpr uint8_t STATUS = 218;
constexpr uint8_t SOFT_RESET = 246;
constexpr uint8_t OEB = 230;

}  // namespace

Si5338Model::Si5338Model(Config config) : cfg(config)
{
    regs[0][2] = 0xE6;
    regs[1][2] = 0xE6;
}

uint8_t Si5338Model::read_locked(uint8_t reg)
{
    // The stored byte is only the default: the page register answers from page_, and status on
    // page 0 is built afresh, so values put there with set() are not seen by reads.
    uint8_t value = regs[page_][reg];
    if (reg == PAGE_SEL)
        value = page_;
    if (reg == STATUS && page_ == 0) {
        value = 0;
        // With clock_after_reads = 2, status_reads is 0 and 1 on the first two reads, which show
        // the bit; the third does not.
        if (!cfg.clock_after_reads || status_reads < *cfg.clock_after_reads)
            value |= 0x04;
        ++status_reads;
        if (!lock_reads_left) {
            value |= 0x11;
        } else if (*lock_reads_left > 0) {
            // The countdown starts at zero, so the lock bits stay clear until a soft reset reloads
            // it.
            value |= 0x11;
            --*lock_reads_left;
        }
    }
    log.push_back({page_, reg, value, Op::read});
    return value;
}

void Si5338Model::write_locked(uint8_t reg, uint8_t value)
{
    log.push_back({page_, reg, value, Op::write});
    if (reg == PAGE_SEL) {
        // The trace entry above therefore carries the page in force before the switch.
        page_ = value & 1;
        return;
    }
    regs[page_][reg] = value;
    if (reg == SOFT_RESET && page_ == 0 && (value & 0x02)) {
        ++resets;
        lock_reads_left = cfg.lock_after_reads;
    }
}

IicAnswer Si5338Model::write(uint16_t, uint8_t reg, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    // The register number wraps from 255 to 0, and a burst that passes 255 goes on in the page it
    // has just selected.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        write_locked(static_cast<uint8_t>(reg + i), bytes[i]);
    return IicAnswer::ack;
}

IicAnswer Si5338Model::read(uint16_t, uint8_t reg, std::span<uint8_t> out)
{
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = read_locked(static_cast<uint8_t>(reg + i));
    return IicAnswer::ack;
}

void Si5338Model::set(uint8_t page, uint8_t reg, uint8_t value)
{
    std::lock_guard lock(mutex);
    regs.at(page).at(reg) = value;
}

uint8_t Si5338Model::get(uint8_t page, uint8_t reg) const
{
    std::lock_guard lock(mutex);
    return regs.at(page).at(reg);
}

void Si5338Model::set_fcal(uint8_t r235, uint8_t r236, uint8_t r237)
{
    std::lock_guard lock(mutex);
    regs[0][235] = r235;
    regs[0][236] = r236;
    regs[0][237] = r237;
}

uint8_t Si5338Model::page() const
{
    std::lock_guard lock(mutex);
    return page_;
}

bool Si5338Model::outputs_disabled() const
{
    std::lock_guard lock(mutex);
    return (regs[0][OEB] & 0x10) != 0;
}

unsigned Si5338Model::soft_resets() const
{
    std::lock_guard lock(mutex);
    return resets;
}

std::vector<Si5338Model::Access> Si5338Model::trace() const
{
    std::lock_guard lock(mutex);
    return log;
}

void Si5338Model::clear_trace()
{
    std::lock_guard lock(mutex);
    log.clear();
}

}  // namespace simboard
