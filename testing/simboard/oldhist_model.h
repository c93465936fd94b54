#pragma once
// Model of the legacy histogrammer's board module: its registers (two-word
// registers included), the integration state, the board's bin counters and
// the pushes of the whole bin array as device-initiated read transfers.
//
// Registers, as offsets from the module's bus address (the word at +0 is the
// type identifier, placed by the image like any other module's):
//   +0x100 R   bin address width W (2^W bins; a push carries 2^W words)
//   +0x104 R   bin data width (counter bits of one bin)
//   +0x108 R   timestamp extension bits
//   +0x10C R   operation mode: bit 0 negative and positive events,
//              bit 1 multiple shots (clear: single shot)
//   +0x200 RW  measurement channel word (kept whole, bit 31 included)
//   +0x204 RW  reference channel word (same)
//   +0x208 RW  bit truncation (low 8 bits kept)
//   +0x20C RW  time offset
//   +0x210/+0x214 RW  events trigger (low word, high word; 0 disables)
//   +0x218/+0x21C RW  time trigger in Koyl ticks (low, high; 0 disables)
//   +0x400 W   reset: stop and clear the board's bins
//   +0x404 W   start with the written word's low 4 bits as session tag
//   +0x408 RW  read: 1 while integrating; write: pause
//   +0x40C W   push the bins now
//   +0x410 RW  read: 1 while auto push is on; write: auto push on
//   +0x414 W   auto push off
// Reading a write-only or writing a read-only register gives a slave error;
// other offsets in the window give a decode error.
//
// A push is 2^W words, word i = (count of bin i since the last push) << 4 |
// tag, sent to +0x300; the counts restart after each push. Triggers: forced
// (+0x40C), the time trigger (test-driven `tick`), the events trigger
// (`add_event`), auto push when a bin's counter is full. In single-shot mode
// the integration stops after a time- or events-trigger push.
//
//   simboard::OldHistModel hist(board, 0x4000, {.bin_addr_width = 4});
//   hist.preset_meas(0x80000002);       // the board holds channel 2, RISING
//   ... the driver starts the integration ...
//   hist.add_event(3, 5);               // five events in bin 3
//   hist.tick(1000);                    // the time trigger pushes

#include "board.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace simboard {

class OldHistModel {
public:
    static constexpr uint32_t TID = 0x21072017u;

    enum Offset : uint32_t {
        BIN_ADDR_WIDTH = 0x100,
        BIN_DATA_WIDTH = 0x104,
        OVERFLOW_BIT = 0x108,
        MODE = 0x10C,
        MEAS_CH = 0x200,
        REF_CH = 0x204,
        BIT_TRUNC = 0x208,
        TIME_OFFSET = 0x20C,
        EVENTS_TRIG_LO = 0x210,
        EVENTS_TRIG_HI = 0x214,
        TIME_TRIG_LO = 0x218,
        TIME_TRIG_HI = 0x21C,
        PUSH = 0x300,
        RESET = 0x400,
        START = 0x404,
        PAUSE = 0x408,  ///< read: integrating
        FORCE_PUSH = 0x40C,
        AUTO_PUSH_ON = 0x410,  ///< read: auto push enabled
        AUTO_PUSH_OFF = 0x414,
    };
    static constexpr uint32_t WINDOW_LAST = 0x41F;

    struct Config {
        uint32_t bin_addr_width = 4;
        uint32_t bin_data_width = 20;
        uint32_t overflow_bit = 4;
        uint32_t mode = 0x3;  ///< bit 0 both event signs, bit 1 multiple shots
    };

    /// One accepted register write.
    struct Write {
        uint32_t offset;
        uint32_t value;
        friend bool operator==(const Write&, const Write&) = default;
    };

    /// Installs the register hooks at `base` on the board's bus. The model
    /// must outlive every request the board handles for it (destroy it after
    /// the host has closed the link, or rely on the destructor removing the
    /// hooks).
    OldHistModel(Board& board, uint32_t base, Config config);
    OldHistModel(Board& board, uint32_t base) : OldHistModel(board, base, Config{}) {}
    ~OldHistModel();
    OldHistModel(const OldHistModel&) = delete;
    OldHistModel& operator=(const OldHistModel&) = delete;

    uint32_t base() const { return base_; }
    uint32_t push_address() const { return base_ + PUSH; }
    /// 2^W (no bounds check: tests configure W from 4 to 16, and bad widths
    /// only through presets of the register).
    uint32_t bin_count() const;
    const Config& config() const { return config_; }

    // ---- board state ----
    bool started() const;
    bool auto_push() const;
    uint32_t tag() const;
    uint32_t meas_word() const;
    uint32_t ref_word() const;
    uint32_t bit_trunc() const;
    uint32_t time_offset() const;
    uint64_t events_trigger() const;
    uint64_t time_trigger() const;
    /// The board's bin counters since the last push.
    std::vector<uint32_t> counts() const;

    // ---- presets (the state a board was left in; no write is logged) ----
    void preset_meas(uint32_t word);
    void preset_ref(uint32_t word);
    void preset_bit_trunc(uint32_t value);
    void preset_time_offset(uint32_t value);
    void preset_events_trigger(uint64_t value);
    void preset_time_trigger(uint64_t value);
    void preset_started(bool on, uint32_t tag = 0);
    void preset_auto_push(bool on);
    /// Overrides what +0x100 reads (a board with an oversized histogram).
    void preset_bin_addr_width_register(uint32_t value);

    // ---- write log ----
    std::vector<Write> writes() const;
    /// Values written to one register, in order.
    std::vector<uint32_t> writes_to(uint32_t offset) const;
    void clear_writes();

    // ---- events and triggers ----
    /// `n` events in bin `bin`, counted only while integrating; may fire the
    /// events trigger and auto push.
    void add_event(uint32_t bin, uint32_t n = 1);
    /// Koyl clock ticks; while integrating, each elapsed time-trigger period
    /// pushes.
    void tick(uint64_t ticks);
    /// Pushes the board's counts now (what +0x40C does).
    void push_now();

    // ---- hooks for faults ----
    /// A push as the board would send it: words (count << 4 | tag).
    static std::vector<uint32_t> make_push(std::span<const uint32_t> counts, uint32_t tag);
    /// Any words with any status to +0x300, as they are.
    void push_raw(std::vector<uint32_t> words, uint32_t status = STATUS_OK);
    /// The next `times` writes of the register at `offset` are refused with a
    /// slave error and change nothing; for a two-word register, `offset` is
    /// its low word and both words of the transfer are refused.
    void fail_write(uint32_t offset, int times = 1);
    /// The next start also pushes `counts` with the new tag, sent before the
    /// start's write answer leaves (a trigger firing at once).
    void push_on_next_start(std::vector<uint32_t> counts);
    /// Pushes sent so far (every kind).
    std::size_t pushes_sent() const;

private:
    uint32_t on_read(uint32_t offset, uint32_t& status);
    void on_write(uint32_t offset, uint32_t value, uint32_t& status);
    // Both run with `mutex` held.
    void push_locked(bool trigger);
    void count_locked(uint32_t bin, uint32_t n);

    Board& board_;
    const uint32_t base_;
    const Config config_;
    int hooks_handle = 0;

    mutable std::mutex mutex;
    uint32_t addr_width_register;
    uint32_t meas = 0, ref = 0, trunc = 0, offset_word = 0;
    uint64_t events_trig = 0, time_trig = 0;
    uint32_t events_lo_latch = 0, time_lo_latch = 0;
    bool is_started = false, auto_on = false;
    uint32_t session_tag = 0;
    std::vector<uint32_t> bins;
    uint64_t events_since_push = 0, ticks_since_push = 0;
    std::vector<Write> write_log;
    std::map<uint32_t, int> failing;
    bool fail_high_word = false;
    std::vector<uint32_t> start_push;
    bool start_push_armed = false;
    std::size_t sent = 0;
};

}  // namespace simboard
