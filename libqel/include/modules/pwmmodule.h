#pragma once
// PWMModule: the board's pulse outputs. Each channel produces a periodic wave
// of three counts of the module clock: a delay before the wave starts, a
// high time (tup) and a low time (tdown).
//
// The hardware has one set of staging registers shared by all channels and
// two pulse registers that act on a channel mask (bit c = channel c): a load
// pulse copies the staged values into the masked channels, a start pulse
// starts them. Channels can so be loaded one by one and started together.
//
// Registers (offsets from hwAddr, one 32-bit word each):
//   0x100 r  number of channels        0x10C w  staged delay
//   0x104 r  delay counter width       0x110 w  staged tup
//   0x108 r  period counter width      0x114 w  staged tdown
//   0x118 w  start pulse (mask)        0x11C w  load pulse (mask)
// A pulse is two writes: 0, then the mask.
//
// Record metadata: word 0 the counter clock in Hz.
//
// Checks: every refusal is a std::invalid_argument thrown before the first
// write of the channel it concerns: "Invalid channel number" (a channel at
// or above ch_num, or at or above 32, which no mask can name; also logged as
// a warning), "Maximum delay exceeded", "Maximum period (Tup + Tdown)
// exceeded", and for the seconds forms and setFrequency "Invalid duration",
// "Invalid frequency", "Invalid duty cycle" and "Clock frequency is zero".
// Register write errors: CommunicationException; a lost link:
// mme_defs::device_disconnected.
//
// Seconds become counts by duration × clockFrequency, truncated toward zero,
// except that a value within 1e-12 × max(1, |x|) of a whole number counts as
// that number (so 590 ns at 100 MHz is 59 counts, not 58).
//
// Threads: the module holds no lock and the staging registers are shared by
// all channels: configure one module from one thread at a time. Never call it
// on the link's reader thread.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QEL_EXPORT PWMModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09F9388;
    static constexpr char NAME[] = "PWM Module";

    using seconds = std::chrono::duration<double>;

    /// The factory's constructor: takes the clock from metadata word 0 (a
    /// record without it: std::out_of_range), reads the channel count and
    /// counter widths, then checks the type identifier and the module's
    /// presence (BadMagicException, not_present, communication exceptions).
    PWMModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node);
    ~PWMModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Counter clock in Hz (metadata word 0). With 0 the count forms still
    /// work; the seconds forms and setFrequency refuse.
    const uint32_t clockFrequency;
    /// Length of one count in seconds: 1 / clockFrequency (infinite for 0).
    const double LSB;
    /// Number of channels.
    const uint32_t ch_num;
    /// Width of the delay counter in bits.
    const uint32_t bitDelay;
    /// Width of the period counter in bits.
    const uint32_t bitPeriod;
    /// 2^bitDelay − 1 (2^32 − 1 for widths of 32 and more).
    const uint32_t maxDelay;
    /// 2^bitPeriod − 1 (2^32 − 1 for widths of 32 and more): the largest
    /// tup + tdown.
    const uint32_t maxPeriod;

    /// Stages delay, tup and tdown (counts), loads them into `channel` and,
    /// if `start`, starts it.
    void configChannels(uint32_t channel, uint32_t delay, uint32_t tup, uint32_t tdown, bool start);
    /// The same in seconds; every duration is converted (and checked) before
    /// anything is written.
    void configChannels(uint32_t channel, seconds delay, seconds tup, seconds tdown, bool start);
    /// Entry i of each timing vector for channels[i]: every channel is
    /// checked first, then each is staged and loaded with its own load pulse;
    /// if `start`, one start pulse with all listed channels follows (an empty
    /// list pulses mask 0). A timing vector shorter than `channels` throws
    /// std::out_of_range at the missing index; the channels before it stay
    /// configured. So do they when a channel's timing is refused.
    void configChannels(const std::vector<uint32_t>& channels, const std::vector<uint32_t>& delays,
                        const std::vector<uint32_t>& tups, const std::vector<uint32_t>& tdowns, bool start);
    /// The same in seconds; every duration of the three vectors is converted
    /// (and checked) before anything is written.
    void configChannels(const std::vector<uint32_t>& channels, const std::vector<seconds>& delays,
                        const std::vector<seconds>& tups, const std::vector<seconds>& tdowns, bool start);

    /// Starts a channel, or all listed channels together.
    void startPWM(uint32_t channel);
    void startPWM(const std::vector<uint32_t>& channels);

    /// Sets the output of a channel, or of all listed channels, constant low:
    /// stages tup 0, then loads and starts them. The staged delay and tdown
    /// keep their last values.
    void resetPWM(uint32_t channel);
    void resetPWM(const std::vector<uint32_t>& channels);

    /// Configures and starts `channel` with no delay at `frequency` (Hz) and
    /// `dutyCycle` (0 to 1): period N = 1 / (frequency × LSB) counts, tup =
    /// dutyCycle × N, tdown = N − tup. Returns the frequency and duty cycle
    /// actually set: (1 / (N × LSB), tup / N). A frequency that is not finite
    /// and positive, or gives N < 1: "Invalid frequency"; a duty cycle NaN or
    /// negative: "Invalid duty cycle"; above 1, or a period beyond the
    /// counter: "Maximum period (Tup + Tdown) exceeded".
    std::pair<double, double> setFrequency(uint32_t channel, double frequency, double dutyCycle);

private:
    void validateChannel(uint32_t channel);
    void validateChannel(const std::vector<uint32_t>& channels);
    uint32_t getChannelsBitMask(const std::vector<uint32_t>& channels);
    /// Writes 0, then `mask`, to the pulse register at `offset`.
    void regPulse(uint32_t offset, uint32_t mask);
    /// Throws "Clock frequency is zero" when seconds cannot become counts.
    void requireClock() const;
};
