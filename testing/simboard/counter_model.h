#pragma once
// Model of the board's event counter module (type identifier 0xED11E11A) on
// the simulated bus.
//
// Registers at the module's address `base` plus:
//   0x00   the type identifier (written by Image::place, plain memory)
//   0x04   integration time in ticks (read/write)
//   0x08   counter width in bits (read)
//   0x0C   bit 0: auto push (read/write; writing starts or stops the push timer)
//   0x100  the counter block, block_words() words (read): reading word 0
//          latches a fresh block, the other words come from that latch.
// Counter block: word 0 the ticks integrated; then per channel i
//   INPUTLOGIC (record type 1, and any type other than 0): word i+1 the count;
//   KOYL (record type 0): word 2i+1 the rising and 2i+2 the falling count.
//
// Count model: per-channel event rates (Hz of board time) set by the test,
// integrated over ticks x tick_period and rounded down. When channel models are given, the
// channel's EDGETRIGGER (+0x100), IL_DIVIDER (+0x10C) and KL_DIVIDER (+0x218)
// words come from them: the hardware counts divided events
// (INPUTLOGIC by IL_DIVIDER + 1, KOYL by (IL_DIVIDER + 1) x (KL_DIVIDER + 1)),
// and KOYL counts only the edges the input reacts to. Counts keep the low
// `width` bits. A block source set by the test replaces the count model.
//
// Push timer: while auto push is on, the block is latched and pushed as a
// device-initiated read at base + 0x100 once per integration time:
// ticks x tick_period of board time, times time_scale real seconds per board
// second (never faster than min_push_interval).
//
//   CounterModel counter(board, {.base = 0x30000, .type = 1, .channels = 4, .tick_period = 5e-9});
//   img.records.push_back(counter.record(converter_handle));
//   counter.set_rate(2, 1e6);
//   counter.push_block({1000, 1, 2, 3, 4});                      // one push now
//   counter.push(CounterModel::PushFault::wrong_length);         // a broken one
//   counter.fail_next_read();                                    // a forced read gets a slave error
//
// The model must be destroyed before its board. Tasks it posted on the board
// do nothing once it is gone.

#include "board.h"
#include "converter_model.h"
#include "image_builder.h"
#include "test_timeouts.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace simboard {

inline constexpr uint32_t COUNTER_TID = 0xED11E11Au;

class CounterModel {
public:
    enum class PushFault {
        none,
        wrong_length,   ///< the block without its last word
        other_address,  ///< the block pushed at base + 0x104 (inside the host's range)
        error_status,   ///< the block pushed with a slave-error status
    };

    struct Config {
        uint32_t base = 0;
        /// Metadata word 1 of the record: 0 KOYL layout, anything else the
        /// INPUTLOGIC layout.
        uint32_t type = 1;
        uint32_t channels = 4;
        /// Board seconds per integration tick.
        double tick_period = 5e-9;
        uint32_t ticks = 1000;
        uint32_t width = 32;
        bool auto_push = false;
        /// The channels, index = channel number (they must outlive the
        /// model); empty: no dividers, every edge counted.
        std::vector<const ChannelModel*> channel_models{};
        /// Real seconds per board second for the push timer.
        double time_scale = 1.0;
        std::chrono::microseconds min_push_interval{200};
    };

    CounterModel(Board& board, Config config);
    ~CounterModel();
    CounterModel(const CounterModel&) = delete;
    CounterModel& operator=(const CounterModel&) = delete;

    /// The counter's record: metadata {converter handle, type}.
    Record record(uint32_t converter_handle) const;
    uint32_t base() const;
    uint32_t block_address() const { return base() + 0x100; }
    /// n + 1 (INPUTLOGIC) or 2n + 1 (KOYL).
    uint32_t block_words() const;

    // ---- count model ----
    void set_rate(uint32_t channel, double rising_hz, double falling_hz = 0.0);
    /// Blocks come from `source` (argument: the latch number, from 0) instead
    /// of the rates; an empty function restores the count model.
    void set_block_source(std::function<std::vector<uint32_t>(uint64_t latch)> source);
    /// The block the count model gives with the current settings (no latch).
    std::vector<uint32_t> model_block() const;
    /// The block of the latest latch (empty before the first).
    std::vector<uint32_t> last_block() const;
    uint64_t latches() const;

    // ---- registers and timing ----
    uint32_t ticks() const;
    bool auto_push() const;
    /// Real time of one integration period (the push timer's interval).
    std::chrono::microseconds push_interval() const;
    void set_time_scale(double real_seconds_per_board_second);
    /// Stops (true) or restarts the push timer while auto push stays on, as
    /// a board whose pushes stopped.
    void stop_push_timer(bool stopped);

    // ---- pushes (sent on the board thread, in order) ----
    /// Latches a block and pushes it now, independent of auto push.
    void push(PushFault fault = PushFault::none);
    /// Pushes `words` as they are (no latch).
    void push_block(std::vector<uint32_t> words, PushFault fault = PushFault::none);
    /// The next `count` pushes of the timer carry `fault`.
    void inject(PushFault fault, int count = 1);
    /// Pushes queued for sending so far (timer and explicit).
    uint64_t pushes() const;
    bool wait_pushes(uint64_t n, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;

    // ---- forced reads of the block ----
    /// The next read of the block ends with `status` (its first word is refused).
    void fail_next_read(uint32_t status = STATUS_SLAVE_ERROR);
    /// The next read of the block is answered with only `keep_words` data
    /// words and status OK.
    void answer_next_read_short(uint32_t keep_words);

    struct State;

private:
    Board& board_;
    std::shared_ptr<State> state;
    int reg_hooks = 0;
    int block_hooks = 0;
};

}  // namespace simboard
