/*
 * Simulates a pulse-output module's registers through bus hooks. Host writes are logged and delay,
 * tup and tdown land in staging words shared by the channels; a load pulse copies them into the
 * masked channels, and a start pulse marks the masked channels as running. Tests get copies of
 * channels and logs, taken under the mutex that the hooks also hold.
 */
#include "pwm_model.h"

#include <stdexcept>

namespace simboard {

PwmModel::PwmModel(Board& board, Config config) : board_(board), cfg(config), channels(config.channels)
{
    // Installed in the body, once the members the hooks use are built. The window ends at the last
    // byte of LOAD, and clearing the low two bits maps an address inside a word to its register:
    // base + 0x11E gives 0x11C, LOAD.
    hooks = board.bus().add_hooks(
        cfg.base + CH_NUM, cfg.base + LOAD + 3,
        [this](uint32_t address, uint32_t&) -> uint32_t {
            std::lock_guard lock(mutex);
            switch ((address - cfg.base) & ~3u) {
            case CH_NUM:
                return cfg.channels;
            case BIT_DELAY:
                return cfg.delay_bits;
            case BIT_PERIOD:
                return cfg.period_bits;
            case DELAY:
                return stage_delay;
            case TUP:
                return stage_tup;
            case TDOWN:
                return stage_tdown;
            case START:
                return start_word;
            case LOAD:
                return load_word;
            }
            return 0;
        },
        [this](uint32_t address, uint32_t value, uint32_t&) { on_write((address - cfg.base) & ~3u, value); });
}

// The hooks capture this, so they are removed before the members go.
PwmModel::~PwmModel() { board_.bus().remove_hooks(hooks); }

void PwmModel::on_write(uint32_t offset, uint32_t value)
{
    std::lock_guard lock(mutex);
    write_log.push_back({offset, value});
    switch (offset) {
    case DELAY:
        stage_delay = value;
        return;
    case TUP:
        stage_tup = value;
        return;
    case TDOWN:
        stage_tdown = value;
        return;
    case START:
    case LOAD:
        break;
    default:  // the read-only words
        return;
    }
    const bool load = offset == LOAD;
    // Each pulse register has its own flag. Writing 0, 5, 5 to START gives one pulse, for channels
    // 0 and 2: the 0 arms, the first 5 fires and disarms, the second finds the flag clear.
    bool& armed = load ? load_armed : start_armed;
    (load ? load_word : start_word) = value;
    // Read before the update: a 0 that follows a 0 is itself a pulse with an empty mask, and
    // leaves the register armed.
    const bool pulse = armed;
    armed = value == 0;
    if (!pulse)
        return;
    pulse_log.push_back({offset, value});
    // The limit of 32 keeps the shift below the width of uint32_t; a larger one is undefined.
    for (uint32_t c = 0; c < channels.size() && c < 32; ++c) {
        if (!(value & (1u << c)))
            continue;
        Channel& ch = channels[c];
        if (load) {
            ch.delay = stage_delay;
            ch.tup = stage_tup;
            ch.tdown = stage_tdown;
            ++ch.loads;
        } else {
            ch.running = true;
            ++ch.starts;
        }
    }
}

Record PwmModel::record(std::optional<uint32_t> clock_hz) const
{
    Record r{.tid = PWM_TID, .version = version_word(1, 0, 0), .hwAddr = cfg.base, .size = 0x200};
    if (clock_hz)
        r.metadata = {*clock_hz};
    return r;
}

PwmModel::Channel PwmModel::channel(uint32_t c) const
{
    std::lock_guard lock(mutex);
    if (c >= channels.size())
        throw std::out_of_range("PwmModel: no such channel");
    return channels[c];
}

PwmModel::Channel PwmModel::staged() const
{
    std::lock_guard lock(mutex);
    return Channel{.delay = stage_delay, .tup = stage_tup, .tdown = stage_tdown};
}

std::vector<PwmModel::Write> PwmModel::writes() const
{
    std::lock_guard lock(mutex);
    return write_log;
}

std::vector<PwmModel::Pulse> PwmModel::pulses() const
{
    std::lock_guard lock(mutex);
    return pulse_log;
}

// The arm flags stay, so a 0 written before this call still lets the next write pulse.
void PwmModel::clear_log()
{
    std::lock_guard lock(mutex);
    write_log.clear();
    pulse_log.clear();
}

}  // namespace simboard
