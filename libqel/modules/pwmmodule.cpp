/*
 * Programs PWM channels in whole clock counts. Delay, high time and low time go into three stage
 * registers that carry no channel number; a pulse on the load register with a channel mask then
 * assigns them, and a pulse on the start register starts the channels. The overloads that take
 * durations, and setFrequency, convert to counts and end in the single-channel count overload,
 * which checks the limits. The stage writes and their load pulse belong together: values written
 * in between for another channel would be loaded instead.
 */
#include "modules/pwmmodule.h"

#include "qellogging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr uint32_t CH_NUM = 0x100;
constexpr uint32_t BIT_DELAY = 0x104;
constexpr uint32_t BIT_PERIOD = 0x108;
constexpr uint32_t STAGE_DELAY = 0x10C;
constexpr uint32_t STAGE_TUP = 0x110;
constexpr uint32_t STAGE_TDOWN = 0x114;
constexpr uint32_t START_PULSE = 0x118;
constexpr uint32_t LOAD_PULSE = 0x11C;

// Used both for a count beyond 32 bits and for one beyond the register width, so the caller sees
// the same text for either.
constexpr char DELAY_EXCEEDED[] = "Maximum delay exceeded";
constexpr char PERIOD_EXCEEDED[] = "Maximum period (Tup + Tdown) exceeded";

/// The pulse registers carry a 32-bit mask.
constexpr uint32_t MASK_BITS = 32;
/// Counts are 32-bit: 2^32 and above never fit.
constexpr double COUNT_LIMIT = 4294967296.0;

// Largest value of a register with that many bits: 16 gives 65535 and 0 gives 0. Widths of 32 and
// more take the full 32-bit range, which also keeps the shift defined.
uint32_t maxOfWidth(uint32_t bits) {
    return bits >= 32 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>((uint64_t{1} << bits) - 1);
}

/// Whole counts of a count computed in double: truncated toward zero, but a
/// value within 1e-12 × max(1, |x|) of a whole number is that number, so that
/// exact requests (590 ns at 100 MHz, 1 kHz, a duty cycle of 0.29 over 100
/// counts) do not lose a count to rounding. Infinities stay infinite.
double wholeCounts(double x) {
    const double nearest = std::round(x);
    // A product of 58.99999999999999 becomes 59, while 58.7 falls through and is cut to 58. For an
    // infinity the difference is NaN, the comparison fails and trunc returns the infinity.
    if (std::fabs(x - nearest) <= 1e-12 * std::max(1.0, std::fabs(x))) return nearest;
    return std::trunc(x);
}

/// `counts` (duration × clock) as a 32-bit count; refused before any
/// conversion that could be undefined.
uint32_t toCounts(double counts, const char* tooLarge) {
    // A tiny negative value is taken as rounding noise and ends as 0 below. Positive infinity
    // passes here and is refused by the limit check.
    if (std::isnan(counts) || counts < -1e-12) throw std::invalid_argument("Invalid duration");
    const double whole = wholeCounts(counts);
    if (whole >= COUNT_LIMIT) throw std::invalid_argument(tooLarge);
    return whole > 0 ? static_cast<uint32_t>(whole) : 0;
}

std::vector<uint32_t> toCounts(const std::vector<PWMModule::seconds>& durations, uint32_t clock,
                               const char* tooLarge) {
    std::vector<uint32_t> out;
    out.reserve(durations.size());
    for (const auto& d : durations) out.push_back(toCounts(d.count() * clock, tooLarge));
    return out;
}

}  // namespace

// Reads the node through this->node because the parameter has already been moved into the base.
// LSB is the length of one count in seconds, 1e-8 at 100 MHz. A zero clock is accepted: the count
// overloads still work, and requireClock refuses the calls that need a time base.
PWMModule::PWMModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
      clockFrequency(this->node->getMetadata(0)),
      LSB(clockFrequency ? 1.0 / clockFrequency : std::numeric_limits<double>::infinity()),
      ch_num(readWord(vorn, hwAddr + CH_NUM)),
      bitDelay(readWord(vorn, hwAddr + BIT_DELAY)),
      bitPeriod(readWord(vorn, hwAddr + BIT_PERIOD)),
      maxDelay(maxOfWidth(bitDelay)),
      maxPeriod(maxOfWidth(bitPeriod)) {
    checkTypeID();
    checkPresence();
    QEL_LOG_DEBUG("Initialized PWMModule");
}

PWMModule::~PWMModule() = default;

const char* PWMModule::name() const {
    return NAME;
}

uint32_t PWMModule::typeID() const {
    return TID;
}

// The second limit holds even if the board reports more than 32 channels, since a shift by 32 or
// more would be undefined in the mask.
void PWMModule::validateChannel(uint32_t channel) {
    if (channel >= ch_num || channel >= MASK_BITS) {
        QEL_LOG_WARN("Invalid channel number {:d}", channel);
        throw std::invalid_argument("Invalid channel number");
    }
}

void PWMModule::validateChannel(const std::vector<uint32_t>& channels) {
    for (uint32_t c : channels) validateChannel(c);
}

// Channels 0 and 3 give 0b1001, and a duplicate changes nothing. The channels must have been
// validated before.
uint32_t PWMModule::getChannelsBitMask(const std::vector<uint32_t>& channels) {
    uint32_t mask = 0;
    for (uint32_t c : channels) mask |= uint32_t{1} << c;
    return mask;
}

// The mask stays in the register after a pulse, so zero is written first; otherwise a repeated
// pulse for the same channels would not change the register.
void PWMModule::regPulse(uint32_t offset, uint32_t mask) {
    writeWord(vorn, hwAddr + offset, 0);
    writeWord(vorn, hwAddr + offset, mask);
}

void PWMModule::requireClock() const {
    if (clockFrequency == 0) throw std::invalid_argument("Clock frequency is zero");
}

// Every check comes before the first write, so a refused request leaves the registers as they
// were. The limits are inclusive: with a 16-bit period, 40000 + 25535 is accepted and one count
// more is not.
void PWMModule::configChannels(uint32_t channel, uint32_t delay, uint32_t tup, uint32_t tdown, bool start) {
    validateChannel(channel);
    if (delay > maxDelay) throw std::invalid_argument(DELAY_EXCEEDED);
    // In 64 bits: with 32-bit counters 0xFFFFFFFF + 1 must not wrap to 0.
    if (uint64_t{tup} + tdown > maxPeriod) throw std::invalid_argument(PERIOD_EXCEEDED);
    writeWord(vorn, hwAddr + STAGE_DELAY, delay);
    writeWord(vorn, hwAddr + STAGE_TUP, tup);
    writeWord(vorn, hwAddr + STAGE_TDOWN, tdown);
    const uint32_t mask = uint32_t{1} << channel;
    regPulse(LOAD_PULSE, mask);
    if (start) regPulse(START_PULSE, mask);
}

void PWMModule::configChannels(uint32_t channel, seconds delay, seconds tup, seconds tdown, bool start) {
    validateChannel(channel);
    requireClock();
    const uint32_t d = toCounts(delay.count() * clockFrequency, DELAY_EXCEEDED);
    const uint32_t up = toCounts(tup.count() * clockFrequency, PERIOD_EXCEEDED);
    const uint32_t down = toCounts(tdown.count() * clockFrequency, PERIOD_EXCEEDED);
    configChannels(channel, d, up, down, start);
}

// A delay, tup or tdown list shorter than the channel list throws std::out_of_range, and surplus
// entries are ignored. Channels before a failing one are already loaded by then, but not started.
void PWMModule::configChannels(const std::vector<uint32_t>& channels, const std::vector<uint32_t>& delays,
                               const std::vector<uint32_t>& tups, const std::vector<uint32_t>& tdowns, bool start) {
    validateChannel(channels);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const uint32_t delay = delays.at(i);
        const uint32_t tup = tups.at(i);
        const uint32_t tdown = tdowns.at(i);
        configChannels(channels[i], delay, tup, tdown, false);
    }
    // One pulse with the combined mask, so that the channels start together and not one after the
    // other.
    if (start) regPulse(START_PULSE, getChannelsBitMask(channels));
}

void PWMModule::configChannels(const std::vector<uint32_t>& channels, const std::vector<seconds>& delays,
                               const std::vector<seconds>& tups, const std::vector<seconds>& tdowns, bool start) {
    requireClock();
    // All three lists are converted before anything is written, so a bad duration anywhere leaves
    // the board untouched.
    const auto d = toCounts(delays, clockFrequency, DELAY_EXCEEDED);
    const auto up = toCounts(tups, clockFrequency, PERIOD_EXCEEDED);
    const auto down = toCounts(tdowns, clockFrequency, PERIOD_EXCEEDED);
    configChannels(channels, d, up, down, start);
}

void PWMModule::startPWM(uint32_t channel) {
    validateChannel(channel);
    regPulse(START_PULSE, uint32_t{1} << channel);
}

void PWMModule::startPWM(const std::vector<uint32_t>& channels) {
    validateChannel(channels);
    regPulse(START_PULSE, getChannelsBitMask(channels));
}

void PWMModule::resetPWM(uint32_t channel) {
    resetPWM(std::vector<uint32_t>{channel});
}

// Loads a high time of zero and starts the channels with it. The stage registers for delay and low
// time keep the values last written.
void PWMModule::resetPWM(const std::vector<uint32_t>& channels) {
    validateChannel(channels);
    const uint32_t mask = getChannelsBitMask(channels);
    writeWord(vorn, hwAddr + STAGE_TUP, 0);
    regPulse(LOAD_PULSE, mask);
    regPulse(START_PULSE, mask);
}

// Returns the frequency and duty cycle actually reached, which differ from the request when the
// counts are cut. At 100 MHz, 30 MHz with a duty cycle of 0.5 gives a period of 3 counts and a
// high time of 1, so about 33.3 MHz and 0.333 come back.
std::pair<double, double> PWMModule::setFrequency(uint32_t channel, double frequency, double dutyCycle) {
    validateChannel(channel);
    requireClock();
    if (!std::isfinite(frequency) || frequency <= 0) throw std::invalid_argument("Invalid frequency");
    if (std::isnan(dutyCycle) || dutyCycle < 0) throw std::invalid_argument("Invalid duty cycle");
    const double step = frequency * LSB;
    // A frequency so low that the product underflows has an endless period.
    const double period = step > 0 ? wholeCounts(1.0 / step) : std::numeric_limits<double>::infinity();
    if (period >= COUNT_LIMIT) throw std::invalid_argument(PERIOD_EXCEEDED);
    // Above the clock the period is no count at all: nothing to start.
    if (period < 1) throw std::invalid_argument("Invalid frequency");
    const uint32_t n = static_cast<uint32_t>(period);
    const double high = wholeCounts(dutyCycle * n);
    // Also refuses an infinite duty cycle. The comparison uses whole counts, so 1.005 over 100
    // counts is cut to 100 and passes. It also keeps n - tup below from wrapping.
    if (high > n) throw std::invalid_argument(PERIOD_EXCEEDED);
    const uint32_t tup = static_cast<uint32_t>(high);
    configChannels(channel, 0u, tup, n - tup, true);
    return {1.0 / (n * LSB), static_cast<double>(tup) / n};
}
