/*
 * Simulates a histogram module on the board's bus: bus hooks turn register accesses into state
 * changes, while test calls supply events and time. Both accumulate during a session; reaching a
 * trigger, filling a bin with auto push on, or forcing a push sends all bins as tagged words and
 * clears them. Test threads and bus callbacks share this state under one mutex, which callers of
 * the functions ending in _locked must already hold.
 */
#include "oldhist_model.h"

#include "locked.h"

#include <algorithm>

namespace simboard {

namespace {

bool is_low_of_pair(uint32_t offset)
{
    return offset == OldHistModel::EVENTS_TRIG_LO || offset == OldHistModel::TIME_TRIG_LO;
}

}  // namespace

OldHistModel::OldHistModel(Board& board, uint32_t base, Config config)
    : board_(board), base_(base), config_(config), addr_width_register(config.bin_addr_width)
{
    // Bins are sized before the hooks go in, so an early access finds them ready. Their number is
    // 2 to the address width, for example 1024 for width 10.
    bins.assign(std::size_t{1} << config_.bin_addr_width, 0);
    hooks_handle = board_.bus().add_hooks(
        base_ + BIN_ADDR_WIDTH, base_ + WINDOW_LAST,
        [this](uint32_t address, uint32_t& status) { return on_read(address - base_, status); },
        [this](uint32_t address, uint32_t value, uint32_t& status) { on_write(address - base_, value, status); });
}

OldHistModel::~OldHistModel()
{
    board_.bus().remove_hooks(hooks_handle);
}

uint32_t OldHistModel::bin_count() const
{
    return static_cast<uint32_t>(bins.size());
}

SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, bool, started, is_started)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, bool, auto_push, auto_on)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, tag, session_tag)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, meas_word, meas)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, ref_word, ref)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, bit_trunc, trunc)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, time_offset, offset_word)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint64_t, events_trigger, events_trig)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint64_t, time_trigger, time_trig)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, std::vector<uint32_t>, counts, bins)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, std::vector<OldHistModel::Write>, writes, write_log)
SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, std::size_t, pushes_sent, sent)

void OldHistModel::preset_meas(uint32_t word) { set_locked(mutex, meas, word); }
void OldHistModel::preset_ref(uint32_t word) { set_locked(mutex, ref, word); }
void OldHistModel::preset_bit_trunc(uint32_t value) { set_locked(mutex, trunc, value & 0xFF); }
void OldHistModel::preset_time_offset(uint32_t value) { set_locked(mutex, offset_word, value); }
void OldHistModel::preset_events_trigger(uint64_t value) { set_locked(mutex, events_trig, value); }
void OldHistModel::preset_time_trigger(uint64_t value) { set_locked(mutex, time_trig, value); }
void OldHistModel::preset_auto_push(bool on) { set_locked(mutex, auto_on, on); }
// Changes only what the register reads; the bins keep the size set at construction.
void OldHistModel::preset_bin_addr_width_register(uint32_t value) { set_locked(mutex, addr_width_register, value); }

// Sets the flag and tag without the rest of a START write: no armed push goes out and nothing is
// logged.
void OldHistModel::preset_started(bool on, uint32_t tag)
{
    std::lock_guard lock(mutex);
    is_started = on;
    session_tag = tag & 0xF;
}

std::vector<uint32_t> OldHistModel::writes_to(uint32_t offset) const
{
    std::lock_guard lock(mutex);
    std::vector<uint32_t> out;
    for (const Write& w : write_log)
        if (w.offset == offset)
            out.push_back(w.value);
    return out;
}

void OldHistModel::clear_writes()
{
    std::lock_guard lock(mutex);
    write_log.clear();
}

std::vector<uint32_t> OldHistModel::make_push(std::span<const uint32_t> counts, uint32_t tag)
{
    std::vector<uint32_t> words(counts.size());
    // Bin i becomes word i, with the tag in bits 3..0 and the count above it: count 5 with tag 3
    // gives 0x53.
    for (std::size_t i = 0; i < counts.size(); ++i)
        words[i] = counts[i] << 4 | (tag & 0xF);
    return words;
}

// Sends the words as given and counts the push, but leaves bins, session and trigger progress
// alone.
void OldHistModel::push_raw(std::vector<uint32_t> words, uint32_t status)
{
    {
        std::lock_guard lock(mutex);
        ++sent;
    }
    board_.push_read(base_ + PUSH, std::move(words), status);
}

void OldHistModel::fail_write(uint32_t offset, int times)
{
    std::lock_guard lock(mutex);
    // Repeated calls add up; on_write uses up one for each write it refuses at this offset.
    failing[offset] += times;
}

void OldHistModel::push_on_next_start(std::vector<uint32_t> counts)
{
    std::lock_guard lock(mutex);
    start_push = std::move(counts);
    start_push_armed = true;
}

void OldHistModel::push_locked(bool trigger)
{
    // make_push copies the bins before they are cleared. Both trigger counters restart whatever
    // caused the push, so an event trigger also restarts the time period.
    board_.push_read(base_ + PUSH, make_push(bins, session_tag));
    ++sent;
    std::fill(bins.begin(), bins.end(), 0u);
    events_since_push = 0;
    ticks_since_push = 0;
    // Single shot: a trigger ends the integration after its push.
    if (trigger && !(config_.mode & 0x2))
        is_started = false;
}

void OldHistModel::count_locked(uint32_t bin, uint32_t n)
{
    const uint64_t full = (uint64_t{1} << config_.bin_data_width) - 1;
    bins.at(bin);
    // Events arrive one by one on the board: the count is taken in steps up
    // to the next trigger point, so that a push carries exactly what the
    // board had counted when it fired.
    uint64_t left = n;
    while (left > 0 && is_started) {
        // With a trigger at 10, 7 events since the last push, 5 arriving and auto push off, the
        // first step takes 3 and pushes. In repeating mode the other 2 go into the cleared bin; in
        // single shot the loop ends and they are dropped.
        uint64_t step = left;
        if (auto_on)
            step = std::min<uint64_t>(step, full > bins[bin] ? full - bins[bin] : 0);
        // A trigger lowered below the events already counted gives step 0, and the push below
        // fires without counting more.
        if (events_trig != 0)
            step = std::min<uint64_t>(step, events_trig > events_since_push ? events_trig - events_since_push : 0);
        if (step > 0) {
            bins[bin] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bins[bin]} + step, full));  // saturates
            // Events that a full bin cannot hold still advance the trigger.
            events_since_push += step;
            left -= step;
        }
        const bool trigger = events_trig != 0 && events_since_push >= events_trig;
        const bool nearly_full = auto_on && bins[bin] >= full;
        if (trigger || nearly_full)
            push_locked(trigger);
    }
}

void OldHistModel::add_event(uint32_t bin, uint32_t n)
{
    std::lock_guard lock(mutex);
    if (!is_started)
        return;
    count_locked(bin, n);
}

void OldHistModel::tick(uint64_t ticks)
{
    std::lock_guard lock(mutex);
    // One call can push several times: in repeating mode, 25 ticks with a period of 10 push at 10
    // and 20 and leave 5 toward the next. Single shot stops at the first push, and a period of 0
    // turns the timer off.
    while (ticks > 0 && is_started && time_trig != 0) {
        if (ticks_since_push >= time_trig) {  // the period was shortened meanwhile
            push_locked(true);
            continue;
        }
        const uint64_t step = std::min(ticks, time_trig - ticks_since_push);
        ticks -= step;
        ticks_since_push += step;
        if (ticks_since_push >= time_trig)
            push_locked(true);
    }
}

void OldHistModel::push_now()
{
    std::lock_guard lock(mutex);
    // Works outside a session too, with the last tag; false keeps a running session going.
    push_locked(false);
}

uint32_t OldHistModel::on_read(uint32_t offset, uint32_t& status)
{
    std::lock_guard lock(mutex);
    switch (offset) {
    case BIN_ADDR_WIDTH: return addr_width_register;
    case BIN_DATA_WIDTH: return config_.bin_data_width;
    case OVERFLOW_BIT: return config_.overflow_bit;
    case MODE: return config_.mode;
    case MEAS_CH: return meas;
    case REF_CH: return ref;
    case BIT_TRUNC: return trunc;
    case TIME_OFFSET: return offset_word;
    case EVENTS_TRIG_LO: return static_cast<uint32_t>(events_trig);
    case EVENTS_TRIG_HI: return static_cast<uint32_t>(events_trig >> 32);
    case TIME_TRIG_LO: return static_cast<uint32_t>(time_trig);
    case TIME_TRIG_HI: return static_cast<uint32_t>(time_trig >> 32);
    case PAUSE: return is_started ? 1u : 0u;
    case AUTO_PUSH_ON: return auto_on ? 1u : 0u;
    // These offsets exist but cannot be read, hence a slave error; unknown ones get a decode
    // error.
    case PUSH:
    case RESET:
    case START:
    case FORCE_PUSH:
    case AUTO_PUSH_OFF: status = STATUS_SLAVE_ERROR; return 0;
    default: status = STATUS_DECODE_ERROR; return 0;
    }
}

void OldHistModel::on_write(uint32_t offset, uint32_t value, uint32_t& status)
{
    std::lock_guard lock(mutex);
    // Refusals scripted by the test: the low word of a pair takes its high
    // word down with it, as one refused transfer.
    if (fail_high_word && (offset == EVENTS_TRIG_HI || offset == TIME_TRIG_HI)) {
        fail_high_word = false;
        status = STATUS_SLAVE_ERROR;
        return;
    }
    // Any other write ends the pairing, so a high word is refused this way only directly after its
    // refused low word.
    fail_high_word = false;
    if (auto it = failing.find(offset); it != failing.end() && it->second > 0) {
        if (--it->second == 0)
            failing.erase(it);
        // Without this, the high word would be committed together with an older low latch.
        fail_high_word = is_low_of_pair(offset);
        status = STATUS_SLAVE_ERROR;
        return;
    }

    switch (offset) {
    case MEAS_CH: meas = value; break;
    case REF_CH: ref = value; break;
    case BIT_TRUNC: trunc = value & 0xFF; break;
    case TIME_OFFSET: offset_word = value; break;
    // The low word only waits in a latch, and reads still show the old trigger; writing the high
    // word commits both. Low 5, then high 1, gives 0x100000005.
    case EVENTS_TRIG_LO: events_lo_latch = value; break;
    case EVENTS_TRIG_HI: events_trig = uint64_t{value} << 32 | events_lo_latch; break;
    case TIME_TRIG_LO: time_lo_latch = value; break;
    case TIME_TRIG_HI: time_trig = uint64_t{value} << 32 | time_lo_latch; break;
    // Drops the counts without pushing them; tag, triggers and auto push keep their settings.
    case RESET:
        is_started = false;
        std::fill(bins.begin(), bins.end(), 0u);
        events_since_push = 0;
        ticks_since_push = 0;
        break;
    case START:
        // Bins are not cleared, so a START after PAUSE goes on counting. The tag is set first
        // because the armed push below carries it.
        session_tag = value & 0xF;
        is_started = true;
        if (start_push_armed) {
            start_push_armed = false;
            // Queued on the board thread before the answer of this write.
            board_.push_read(base_ + PUSH, make_push(start_push, session_tag));
            ++sent;
        }
        break;
    case PAUSE: is_started = false; break;
    case FORCE_PUSH: push_locked(false); break;
    case AUTO_PUSH_ON: auto_on = true; break;
    case AUTO_PUSH_OFF: auto_on = false; break;
    case BIN_ADDR_WIDTH:
    case BIN_DATA_WIDTH:
    case OVERFLOW_BIT:
    case MODE:
    case PUSH: status = STATUS_SLAVE_ERROR; return;
    default: status = STATUS_DECODE_ERROR; return;
    }
    // Refused writes return earlier, so only accepted ones are logged, with the raw value: 0x1FF
    // written to BIT_TRUNC is logged whole though the register keeps 0xFF.
    write_log.push_back({offset, value});
}

}  // namespace simboard
