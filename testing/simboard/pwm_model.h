#pragma once
// Model of the pulse-output module (type identifier 0xF09F9388) on the
// simulated bus.
//
// Registers at the module's address `base` plus:
//   0x000  the type identifier (written by Image::place, plain memory)
//   0x100  number of channels (read)           0x10C  staged delay (write)
//   0x104  delay counter width (read)          0x110  staged tup (write)
//   0x108  period counter width (read)         0x114  staged tdown (write)
//   0x118  start pulse: channel mask (write)   0x11C  load pulse: channel mask (write)
// The read-only words ignore writes; the staging and pulse words read back
// what was last written.
//
// Pulse registers act on the transition from 0 to the mask: a write that
// follows a write of 0 to the same register is a pulse with the value
// written (mask 0 included), and the masked channels act (load: copy the
// staged delay, tup and tdown; start: run). A write that does not follow a 0
// (a mask written twice, or a first write without the 0) does nothing, so a
// host that forgets the 0 is seen. Mask bits of channels the module does not
// have are ignored. Bus errors come from Bus::set_status.
//
//   PwmModel pwm(board, {.base = 0x80000, .channels = 4, .delay_bits = 16, .period_bits = 16});
//   img.records.push_back(pwm.record(100000000));     // metadata word 0: clock in Hz
//   EXPECT_EQ(pwm.channel(3).tup, 20);
//
// The model must be destroyed before its board.

#include "board.h"
#include "image_builder.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace simboard {

inline constexpr uint32_t PWM_TID = 0xF09F9388u;

class PwmModel {
public:
    static constexpr uint32_t CH_NUM = 0x100;
    static constexpr uint32_t BIT_DELAY = 0x104;
    static constexpr uint32_t BIT_PERIOD = 0x108;
    static constexpr uint32_t DELAY = 0x10C;
    static constexpr uint32_t TUP = 0x110;
    static constexpr uint32_t TDOWN = 0x114;
    static constexpr uint32_t START = 0x118;
    static constexpr uint32_t LOAD = 0x11C;

    struct Config {
        uint32_t base = 0;
        /// The words at 0x100, 0x104 and 0x108.
        uint32_t channels = 4;
        uint32_t delay_bits = 16;
        uint32_t period_bits = 16;
    };

    /// One output as the hardware holds it.
    struct Channel {
        uint32_t delay = 0;
        uint32_t tup = 0;
        uint32_t tdown = 0;
        unsigned loads = 0;   ///< load pulses that reached it
        unsigned starts = 0;  ///< start pulses that reached it
        bool running = false;

        friend bool operator==(const Channel&, const Channel&) = default;
    };

    /// One write the module received (offset from base, value).
    struct Write {
        uint32_t offset;
        uint32_t value;
        friend bool operator==(const Write&, const Write&) = default;
    };

    /// One pulse that acted (register LOAD or START, and its mask).
    struct Pulse {
        uint32_t reg;
        uint32_t mask;
        friend bool operator==(const Pulse&, const Pulse&) = default;
    };

    PwmModel(Board& board, Config config);
    ~PwmModel();
    PwmModel(const PwmModel&) = delete;
    PwmModel& operator=(const PwmModel&) = delete;

    /// The module's record (version 1.0.0): metadata word 0 = `clock_hz`, or
    /// no metadata when empty.
    Record record(std::optional<uint32_t> clock_hz) const;
    uint32_t base() const { return cfg.base; }

    /// Channel c (c < channels; more than 32 channels: only the first 32 can
    /// be reached by a mask).
    Channel channel(uint32_t c) const;
    /// The staged (delay, tup, tdown).
    Channel staged() const;
    std::vector<Write> writes() const;
    std::vector<Pulse> pulses() const;
    /// Forgets the write and pulse logs (not the state).
    void clear_log();

private:
    void on_write(uint32_t offset, uint32_t value);

    Board& board_;
    const Config cfg;
    mutable std::mutex mutex;
    uint32_t stage_delay = 0, stage_tup = 0, stage_tdown = 0;
    uint32_t start_word = 0, load_word = 0;
    bool start_armed = false, load_armed = false;
    std::vector<Channel> channels;
    std::vector<Write> write_log;
    std::vector<Pulse> pulse_log;
    int hooks = 0;
};

}  // namespace simboard
