// The pulse outputs against the simulated board: construction, the count
// and seconds forms of the configuration, pulses, conversion of seconds and
// frequencies to counts, and the refusals that must leave the outputs
// untouched.

#include "board_rig.h"
#include "log_capture.h"
#include "modules/pwmmodule.h"
#include "pwm_model.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pwm_module_test {

using simboard::PwmModel;
using Write = simboard::PwmModel::Write;
using Pulse = simboard::PwmModel::Pulse;
using Channel = simboard::PwmModel::Channel;
using s = PWMModule::seconds;
using U32 = std::vector<uint32_t>;
using Secs = std::vector<PWMModule::seconds>;

namespace {

constexpr uint32_t PWM = 0x00080000;
// At this clock one count lasts 10 ns, which is the basis of the expected counts in the conversion
// tests: 1e-6 s is 100 counts, and 1 MHz is a period of 100 counts.
constexpr uint32_t MHZ100 = 100000000;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The 16-bit defaults cap the delay and the period at 65535 counts each. Tests that need longer
// periods, such as 20 ms (2000000 counts), pass 32 for periodBits.
PwmModel::Config config(uint32_t channels = 4, uint32_t delayBits = 16, uint32_t periodBits = 16) {
    return {.base = PWM, .channels = channels, .delay_bits = delayBits, .period_bits = periodBits};
}

/// A board with the pulse outputs, loaded by a backend.
struct PwmRig {
    // Loading happens inside the constructor, so a test that inspects log messages from the load
    // must create its LogCapture before the rig. An empty clock yields a record without one, and
    // placeTid=false makes the module look absent; both end up in be.failures rather than as an
    // exception here.
    explicit PwmRig(PwmModel::Config cfg = config(), std::optional<uint32_t> clock = MHZ100,
                    qeltest::Frontend frontend = qeltest::Frontend::InProcess, bool placeTid = true)
        : rig(frontend), model(rig.board(), cfg), be(rig) {
        auto rec = model.record(clock);
        rec.place_tid = placeTid;
        be.load({rec});
    }
    PWMModule& pwm() { return be.module<PWMModule>(); }
    /// The writes since the last call.
    std::vector<Write> takeWrites() {
        // The copy has to be taken before the log is cleared. Clearing also means that a later
        // call to model.pulses() no longer shows what happened before this call.
        auto w = model.writes();
        model.clear_log();
        return w;
    }
    /// Whether the board received any write since the rig loaded.
    bool anyWrite() {
        // Searches the board's requests instead of the model's log, so a write to an address
        // outside the pulse outputs counts too.
        for (const auto& r : rig.board().requests())
            if (r.op == simboard::Op::write) return true;
        return false;
    }

    // The declaration order matters: members are constructed top to bottom, and both the model and
    // the backend are built from the rig. They are destroyed in reverse, so the rig outlives its
    // users.
    rigtest::BoardRig rig;
    PwmModel model;
    rigtest::RigBackend be;
};

/// Runs `call`, expects std::invalid_argument with `text`.
void expectRefusal(const std::function<void()>& call, const std::string& text) {
    // The text must match exactly, not just contain the expected words. Only std::invalid_argument
    // is caught: a std::out_of_range, for example, is a sibling type, so it leaves this function
    // and fails the calling test.
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// ---- construction ----

struct WidthCase {
    // The maxima follow from the widths as 2^bits - 1, capped at what a uint32_t can hold: 24 bits
    // give 0xFFFFFF, 0 bits give 0, and both 32 and 40 bits give 0xFFFFFFFF. Widths of 32 and more
    // need their own case, because shifting a 32-bit value that far is undefined in C++.
    uint32_t channels, delayBits, periodBits;
    uint32_t maxDelay, maxPeriod;
};

TEST(PwmConstruction, MaximaAndReadsBeforeThePresenceCheck) {
    const WidthCase cases[] = {
        {4, 16, 16, 65535, 65535},
        {40, 32, 32, 0xFFFFFFFF, 0xFFFFFFFF},
        {8, 40, 24, 0xFFFFFFFF, 0xFFFFFF},
        {1, 0, 31, 0, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayBits);
        // Must exist before the rig, since the "Initialized PWMModule" message counted below is
        // logged while the rig is being constructed.
        qeltest::LogCapture log;
        PwmRig r(config(c.channels, c.delayBits, c.periodBits));
        ASSERT_TRUE(r.be.failures.empty());
        PWMModule& pwm = r.pwm();
        EXPECT_STREQ(pwm.name(), "PWM Module");
        EXPECT_EQ(pwm.typeID(), 0xF09F9388u);
        EXPECT_EQ(pwm.clockFrequency, MHZ100);
        // Exact comparison is intended: the expected value is the same double division of one by
        // the clock, so no rounding difference is tolerated.
        EXPECT_EQ(pwm.LSB, 1.0 / MHZ100);
        EXPECT_EQ(pwm.ch_num, c.channels);
        EXPECT_EQ(pwm.bitDelay, c.delayBits);
        EXPECT_EQ(pwm.bitPeriod, c.periodBits);
        EXPECT_EQ(pwm.maxDelay, c.maxDelay);
        EXPECT_EQ(pwm.maxPeriod, c.maxPeriod);
        std::vector<uint32_t> reads;
        for (const auto& q : r.be.loadRequests) {
            EXPECT_EQ(q.op, simboard::Op::read);
            reads.push_back(q.address);
        }
        // The order is part of the check: the three registers at 0x100 to 0x108 are read first and
        // the base address last, with no other reads during the load.
        EXPECT_EQ(reads, (U32{PWM + 0x100, PWM + 0x104, PWM + 0x108, PWM}));
        EXPECT_EQ(log.count(libqelLog::DEBUG, "Initialized PWMModule"), 1u);
        EXPECT_FALSE(r.anyWrite());
    }
}

TEST(PwmConstruction, AbsentModuleIsNotPresent) {
    PwmRig r(config(), MHZ100, qeltest::Frontend::InProcess, /*placeTid=*/false);
    // The load itself does not throw for an absent module. It records one failure that still names
    // the kind of module, and the backend hands out no module object.
    ASSERT_EQ(r.be.failures.size(), 1u);
    const auto& f = r.be.failures[0];
    EXPECT_EQ(f.hwAddr, PWM);
    EXPECT_EQ(f.reason, QelBackend::NOT_PRESENT);
    EXPECT_EQ(f.kind, std::optional<std::string>("PWM Module"));
    EXPECT_TRUE(r.be.backend.getModules<PWMModule>().empty());
}

TEST(PwmConstruction, MissingClockIsTheLoadersOutOfRangeReport) {
    // The message of a std::out_of_range from vector::at differs between standard libraries, so
    // the test provokes one itself and compares with that text instead of a fixed string.
    std::string expected;
    try {
        (void)std::vector<uint32_t>{}.at(0);
    } catch (const std::out_of_range& e) {
        expected = e.what();
    }
    qeltest::LogCapture log;
    PwmRig r(config(), std::nullopt);
    ASSERT_EQ(r.be.failures.size(), 1u);
    const auto& f = r.be.failures[0];
    EXPECT_EQ(f.reason, QelBackend::GENERIC_ERROR);
    EXPECT_EQ(f.kind, std::optional<std::string>("PWM Module"));
    EXPECT_EQ(f.message, expected);
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "failed access to metadata with index 0"), 1u) << log.dump();
    // The clock is taken before any register is read.
    EXPECT_TRUE(r.be.loadRequests.empty());
}

// ---- count forms ----

struct CountCase {
    const char* name;
    uint32_t periodBits;
    uint32_t channel, delay, tup, tdown;
    bool start;
    const char* refusal;  ///< null: accepted
};

// The rows come in pairs around each limit. With 16 bits, 40000 + 25535 = 65535 still fits and
// 40000 + 25536 = 65536 does not. With 32 bits, 0xFFFFFFFF + 1 and 0x80000000 + 0x80000000 both
// wrap to 0 in uint32_t arithmetic, so a limit check on the plain 32-bit sum would accept them.
const CountCase countCases[] = {
    {"Load", 16, 3, 10, 20, 30, false, nullptr},
    {"LoadAndStart", 16, 3, 10, 20, 30, true, nullptr},
    {"LargestDelay", 16, 0, 65535, 1, 1, false, nullptr},
    {"DelayTooLarge", 16, 0, 65536, 1, 1, false, "Maximum delay exceeded"},
    {"LargestPeriod", 16, 1, 0, 40000, 25535, true, nullptr},
    {"PeriodTooLarge", 16, 1, 0, 40000, 25536, true, "Maximum period (Tup + Tdown) exceeded"},
    {"LargestPeriod32", 32, 2, 0, 0xFFFFFFFF, 0, true, nullptr},
    {"PeriodWraps32", 32, 2, 0, 0xFFFFFFFF, 1, true, "Maximum period (Tup + Tdown) exceeded"},
    {"PeriodWraps32Both", 32, 2, 0, 0x80000000, 0x80000000, false, "Maximum period (Tup + Tdown) exceeded"},
    {"ChannelCount", 16, 4, 0, 1, 1, true, "Invalid channel number"},
    {"HugeChannel", 16, 0xFFFFFFFF, 0, 1, 1, true, "Invalid channel number"},
};

class PwmCountForm : public ::testing::TestWithParam<CountCase> {};

TEST_P(PwmCountForm, WritesOrRefusesBeforeWriting) {
    const CountCase& c = GetParam();
    qeltest::LogCapture log;
    PwmRig r(config(4, 16, c.periodBits));
    // Drops the messages of the load, so that the counts below cover only the call under test.
    log.clear();
    if (c.refusal) {
        expectRefusal([&] { r.pwm().configChannels(c.channel, c.delay, c.tup, c.tdown, c.start); }, c.refusal);
        EXPECT_FALSE(r.anyWrite());
        // Only a bad channel is logged as a warning, once and with its number. For the delay and
        // period refusals the same search must find nothing.
        const bool badChannel = std::string(c.refusal) == "Invalid channel number";
        EXPECT_EQ(log.count(libqelLog::WARN, "Invalid channel number " + std::to_string(c.channel)),
                  badChannel ? 1u : 0u)
            << log.dump();
        return;
    }
    r.pwm().configChannels(c.channel, c.delay, c.tup, c.tdown, c.start);
    const uint32_t bit = 1u << c.channel;
    // Addresses are offsets from the base. The three timing values are written first, and then 0
    // followed by the channel's bit at 0x11C makes the pulse that loads them into the channel. For
    // channel 3 the bit is 8. Pulsing earlier would load whatever timing was staged before.
    std::vector<Write> expected = {{0x10C, c.delay}, {0x110, c.tup}, {0x114, c.tdown}, {0x11C, 0}, {0x11C, bit}};
    // Starting uses the same 0-then-bit pulse at 0x118, and it has to come after the load so that
    // the channel starts with the new timing.
    if (c.start) expected.insert(expected.end(), {{0x118, 0}, {0x118, bit}});
    EXPECT_EQ(r.takeWrites(), expected);
    const Channel ch = r.model.channel(c.channel);
    // After the three timings come the number of loads, the number of starts and whether the
    // channel runs. A channel loaded without a start has 1, 0 and false.
    EXPECT_EQ(ch, (Channel{c.delay, c.tup, c.tdown, 1, c.start ? 1u : 0u, c.start}));
}

INSTANTIATE_TEST_SUITE_P(Pwm, PwmCountForm, ::testing::ValuesIn(countCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PwmWrites, BusErrorBecomesCommunicationException) {
    PwmRig r;
    // Only the high time register answers with an error. The delay write before it succeeds, but
    // the exception ends the call before the load pulse, so channel 0 keeps its default state.
    r.rig.bus().set_status(PWM + 0x110, PWM + 0x110, simboard::STATUS_SLAVE_ERROR);
    EXPECT_THROW(r.pwm().configChannels(0, 1, 2, 3, true), CommunicationException);
    EXPECT_EQ(r.model.channel(0), Channel{});
}

// ---- vector forms ----

TEST(PwmVectorForm, BadChannelInLastPlaceWritesNothing) {
    PwmRig r;
    // Channels 0 and 1 are valid and come first, so an implementation that checked each channel
    // just before writing it would already have changed them. The whole channel list has to be
    // checked before the first write.
    expectRefusal([&] { r.pwm().configChannels(U32{0, 1, 4}, U32{1, 1, 1}, U32{2, 2, 2}, U32{3, 3, 3}, true); },
                  "Invalid channel number");
    // The timing lists are empty, so touching them would end in a different exception. Getting the
    // channel refusal shows that channels are checked before the timings are used.
    expectRefusal([&] { r.pwm().configChannels(U32{0, 1, 4}, Secs{}, Secs{}, Secs{}, true); },
                  "Invalid channel number");
    expectRefusal([&] { r.pwm().startPWM(U32{0, 4}); }, "Invalid channel number");
    expectRefusal([&] { r.pwm().resetPWM(U32{0, 4}); }, "Invalid channel number");
    EXPECT_FALSE(r.anyWrite());
}

TEST(PwmVectorForm, OneLoadPerChannelThenOneStart) {
    PwmRig r;
    r.pwm().configChannels(U32{0, 2}, U32{1, 2}, U32{3, 4}, U32{5, 6}, true);
    // The timing registers are shared by all channels, so each channel needs its own load pulse:
    // masks 1 and 4 for channels 0 and 2. The start is a single pulse with the combined mask 1 | 4
    // = 5, which starts both at the same moment.
    EXPECT_EQ(r.model.pulses(), (std::vector<Pulse>{{0x11C, 1}, {0x11C, 4}, {0x118, 5}}));
    EXPECT_EQ(r.takeWrites(), (std::vector<Write>{{0x10C, 1}, {0x110, 3}, {0x114, 5}, {0x11C, 0}, {0x11C, 1},
                                                  {0x10C, 2}, {0x110, 4}, {0x114, 6}, {0x11C, 0}, {0x11C, 4},
                                                  {0x118, 0}, {0x118, 5}}));
    EXPECT_EQ(r.model.channel(0), (Channel{1, 3, 5, 1, 1, true}));
    EXPECT_EQ(r.model.channel(2), (Channel{2, 4, 6, 1, 1, true}));
    EXPECT_EQ(r.model.channel(1), Channel{});

    r.model.clear_log();
    r.pwm().configChannels(U32{1, 3}, U32{7, 8}, U32{9, 10}, U32{11, 12}, false);
    // Without the start flag the sequence ends after the loads, here with masks 2 and 8 for
    // channels 1 and 3.
    EXPECT_EQ(r.model.pulses(), (std::vector<Pulse>{{0x11C, 2}, {0x11C, 8}}));
    EXPECT_FALSE(r.model.channel(3).running);
}

TEST(PwmVectorForm, EmptyListPulsesMaskZero) {
    PwmRig r;
    r.pwm().configChannels(U32{}, U32{}, U32{}, U32{}, true);
    // With no channels there is nothing to load, but the start pulse is still written with its
    // mask of 0, so both of its writes carry 0. With start=false the same call writes nothing.
    EXPECT_EQ(r.takeWrites(), (std::vector<Write>{{0x118, 0}, {0x118, 0}}));
    r.pwm().configChannels(U32{}, Secs{}, Secs{}, Secs{}, true);
    EXPECT_EQ(r.model.pulses(), (std::vector<Pulse>{{0x118, 0}, {0x118, 0}}));
    r.model.clear_log();
    r.pwm().configChannels(U32{}, U32{}, U32{}, U32{}, false);
    EXPECT_TRUE(r.takeWrites().empty());
}

TEST(PwmVectorForm, ShortTimingVectorStopsAtItsIndex) {
    PwmRig r;
    // The high time list has two entries for three channels. Unlike channel numbers, list lengths
    // are not checked up front: channels 0 and 1 are loaded, then the missing entry throws. The
    // start comes after all loads, so neither of the loaded channels runs.
    EXPECT_THROW(r.pwm().configChannels(U32{0, 1, 2}, U32{1, 2, 3}, U32{4, 5}, U32{7, 8, 9}, true),
                 std::out_of_range);
    EXPECT_EQ(r.model.channel(0), (Channel{1, 4, 7, 1, 0, false}));
    EXPECT_EQ(r.model.channel(1), (Channel{2, 5, 8, 1, 0, false}));
    EXPECT_EQ(r.model.channel(2), Channel{});
    EXPECT_EQ(r.model.pulses(), (std::vector<Pulse>{{0x11C, 1}, {0x11C, 2}}));
    // The seconds form stops the same way, with the seconds converted.
    r.model.clear_log();
    EXPECT_THROW(r.pwm().configChannels(U32{3, 2}, Secs{s(10e-9), s(20e-9)}, Secs{s(30e-9), s(40e-9)},
                                        Secs{s(50e-9)}, false),
                 std::out_of_range);
    // At 10 ns per count, 10, 30 and 50 ns become 1, 3 and 5. Channel 3 is first in the list and
    // gets loaded; channel 2 has no low time and stays untouched.
    EXPECT_EQ(r.model.channel(3), (Channel{1, 3, 5, 1, 0, false}));
    EXPECT_EQ(r.model.channel(2), Channel{});
}

TEST(PwmPulses, ResetKeepsTheStagedDelayAndLowTime) {
    PwmRig r;
    r.pwm().configChannels(U32{0, 2}, U32{11, 12}, U32{13, 14}, U32{15, 16}, true);
    r.model.clear_log();
    // A reset writes only a high time of 0 and then loads and starts with the combined mask. Delay
    // and low time are not rewritten, so the channels receive what the last configuration left in
    // the shared registers: channel 0 ends with channel 2's delay 12 and low time 16, not its own
    // 11 and 15.
    r.pwm().resetPWM(U32{0, 2});
    EXPECT_EQ(r.takeWrites(),
              (std::vector<Write>{{0x110, 0}, {0x11C, 0}, {0x11C, 5}, {0x118, 0}, {0x118, 5}}));
    // Both channels take the staged values: tup 0 (constant low), the delay
    // and low time last staged.
    EXPECT_EQ(r.model.channel(0), (Channel{12, 0, 16, 2, 2, true}));
    EXPECT_EQ(r.model.channel(2), (Channel{12, 0, 16, 2, 2, true}));
    r.pwm().resetPWM(1);
    EXPECT_EQ(r.takeWrites(),
              (std::vector<Write>{{0x110, 0}, {0x11C, 0}, {0x11C, 2}, {0x118, 0}, {0x118, 2}}));
}

TEST(PwmPulses, StartBothForms) {
    PwmRig r;
    r.pwm().startPWM(3);
    EXPECT_EQ(r.takeWrites(), (std::vector<Write>{{0x118, 0}, {0x118, 8}}));
    r.pwm().startPWM(U32{1, 3});
    // The mask for channels 1 and 3 is 2 | 8 = 10. A start involves no timing write and no load
    // pulse, and starting the already running channel 3 again simply counts as a second start.
    EXPECT_EQ(r.takeWrites(), (std::vector<Write>{{0x118, 0}, {0x118, 10}}));
    EXPECT_EQ(r.model.channel(3).starts, 2u);
    EXPECT_EQ(r.model.channel(1).starts, 1u);
    expectRefusal([&] { r.pwm().startPWM(4); }, "Invalid channel number");
    EXPECT_TRUE(r.takeWrites().empty());
}

// ---- conversions ----

struct SecondsCase {
    double delay, tup, tdown;
    uint32_t d, u, dn;
};

TEST(PwmConversion, SecondsToCounts) {
    // Counts are truncated, not rounded to nearest: 5.99e-9 s is 0.599 counts and gives 0. A
    // product that misses a whole number only by floating-point error must still reach it, so
    // 590e-9 s gives 59 and not 58. The last row goes beyond 2147483647 counts, so a signed 32-bit
    // intermediate would not do.
    const SecondsCase cases[] = {
        {590e-9, 590e-9, 590e-9, 59, 59, 59},  // 58.99999999999999 in double
        {5.99e-9, 10e-9, 1e-6, 0, 1, 100},
        {0, -1e-21, 0.29e-6, 0, 0, 29},  // a negative rounding error is 0
        {655.35e-6, 20e-3, 22.94967295, 65535, 2000000, 2294967295u},
    };
    PwmRig r(config(4, 16, 32));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        r.pwm().configChannels(1, s(c.delay), s(c.tup), s(c.tdown), true);
        EXPECT_EQ(r.model.channel(1).delay, c.d);
        EXPECT_EQ(r.model.channel(1).tup, c.u);
        EXPECT_EQ(r.model.channel(1).tdown, c.dn);
    }
    // The vector form converts the same way.
    r.pwm().configChannels(U32{0, 2}, Secs{s(590e-9), s(5.99e-9)}, Secs{s(1e-6), s(0.29e-6)},
                           Secs{s(10e-9), s(590e-9)}, true);
    EXPECT_EQ(r.model.channel(0), (Channel{59, 100, 1, 1, 1, true}));
    EXPECT_EQ(r.model.channel(2), (Channel{0, 29, 59, 1, 1, true}));
}

struct FrequencyCase {
    double f, dc;
    uint32_t tup, tdown;
    double actualF, actualDc;
};

TEST(PwmConversion, SetFrequency) {
    // The period in counts is cut to a whole number first, then the high time, and the low time is
    // the remainder. For 3 MHz at 0.5: 100e6 / 3e6 = 33.3 gives 33, half of it gives 16, and 17
    // are left. The returned pair describes this real output, 100e6 / 33 Hz and 16 / 33. At 100
    // MHz the period is one count, so a duty of 0.5 becomes 0.
    const FrequencyCase cases[] = {
        {1e6, 0.25, 25, 75, 1e6, 0.25},
        {3e6, 0.5, 16, 17, 1.0 / (33 * 1e-8), 16.0 / 33},
        {1e3, 0.5, 50000, 50000, 1e3, 0.5},
        {1e6, 0.29, 29, 71, 1e6, 0.29},
        {1e6, 1.0, 100, 0, 1e6, 1.0},
        {1e6, 0.0, 0, 100, 1e6, 0.0},
        {100e6, 0.5, 0, 1, 100e6, 0.0},
    };
    PwmRig r(config(4, 16, 32));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        SCOPED_TRACE(c.dc);
        r.model.clear_log();
        const auto [f, dc] = r.pwm().setFrequency(2, c.f, c.dc);
        EXPECT_DOUBLE_EQ(f, c.actualF);
        EXPECT_DOUBLE_EQ(dc, c.actualDc);
        // setFrequency uses a delay of 0 and both loads and starts the channel; 4 is the bit of
        // channel 2.
        EXPECT_EQ(r.takeWrites(), (std::vector<Write>{{0x10C, 0}, {0x110, c.tup}, {0x114, c.tdown}, {0x11C, 0},
                                                      {0x11C, 4}, {0x118, 0}, {0x118, 4}}));
    }
    const auto [f, dc] = r.pwm().setFrequency(0, 3e6, 0.5);
    EXPECT_NEAR(f, 3.0303e6, 1e2);
    EXPECT_NEAR(dc, 0.4848, 1e-4);
}

// ---- refusals: nothing written, nothing started ----

struct RefusalCase {
    const char* name;
    std::function<void(PWMModule&)> call;
    const char* refusal;
};

// Huge and infinite values must be refused while still doubles, since converting an out-of-range
// double to an integer is undefined. 0.01 Hz needs 1e10 counts, and 5e-324 Hz makes the quotient
// infinite. NaN compares false with everything, so it needs a check that does not rely on being
// below a limit. A duty of 1.5 is reported as a period error because its high time, 150 counts,
// exceeds the period of 100. A low time of -1e-9 s is -0.1 counts, too much to pass as rounding
// error.
const RefusalCase refusalCases[] = {
    {"AboveTheClock", [](PWMModule& m) { m.setFrequency(0, 200e6, 0.5); }, "Invalid frequency"},
    {"ZeroFrequency", [](PWMModule& m) { m.setFrequency(0, 0, 0.5); }, "Invalid frequency"},
    {"NegativeFrequency", [](PWMModule& m) { m.setFrequency(0, -1, 0.5); }, "Invalid frequency"},
    {"NaNFrequency", [](PWMModule& m) { m.setFrequency(0, NaN, 0.5); }, "Invalid frequency"},
    {"InfiniteFrequency", [](PWMModule& m) { m.setFrequency(0, Inf, 0.5); }, "Invalid frequency"},
    {"PeriodBeyond32Bits", [](PWMModule& m) { m.setFrequency(0, 0.01, 0.5); },
     "Maximum period (Tup + Tdown) exceeded"},
    {"TinyFrequency", [](PWMModule& m) { m.setFrequency(0, 5e-324, 0.5); }, "Maximum period (Tup + Tdown) exceeded"},
    {"NegativeDuty", [](PWMModule& m) { m.setFrequency(0, 1e6, -0.1); }, "Invalid duty cycle"},
    {"NaNDuty", [](PWMModule& m) { m.setFrequency(0, 1e6, NaN); }, "Invalid duty cycle"},
    {"DutyAboveOne", [](PWMModule& m) { m.setFrequency(0, 1e6, 1.5); }, "Maximum period (Tup + Tdown) exceeded"},
    {"InfiniteDuty", [](PWMModule& m) { m.setFrequency(0, 1e6, Inf); }, "Maximum period (Tup + Tdown) exceeded"},
    {"FrequencyBadChannel", [](PWMModule& m) { m.setFrequency(4, 1e6, 0.5); }, "Invalid channel number"},
    {"NegativeDelay", [](PWMModule& m) { m.configChannels(0, s(-1), s(0), s(0), true); }, "Invalid duration"},
    {"NaNHighTime", [](PWMModule& m) { m.configChannels(0, s(0), s(NaN), s(0), true); }, "Invalid duration"},
    {"NegativeLowTime", [](PWMModule& m) { m.configChannels(0, s(0), s(0), s(-1e-9), true); }, "Invalid duration"},
    {"HugeDelay", [](PWMModule& m) { m.configChannels(0, s(1e10), s(0), s(0), true); }, "Maximum delay exceeded"},
    {"InfiniteDelay", [](PWMModule& m) { m.configChannels(0, s(Inf), s(0), s(0), true); }, "Maximum delay exceeded"},
    {"HugeHighTime", [](PWMModule& m) { m.configChannels(0, s(0), s(1e10), s(0), true); },
     "Maximum period (Tup + Tdown) exceeded"},
    {"HugeLowTime", [](PWMModule& m) { m.configChannels(0, s(0), s(0), s(1e10), true); },
     "Maximum period (Tup + Tdown) exceeded"},
    {"DelayAboveTheCounter", [](PWMModule& m) { m.configChannels(0, s(655.36e-6), s(0), s(0), true); },
     "Maximum delay exceeded"},
    {"VectorLastDelayHuge",
     [](PWMModule& m) { m.configChannels(U32{0, 1, 2}, Secs{s(0), s(0), s(1e10)}, Secs{}, Secs{}, true); },
     "Maximum delay exceeded"},
    {"VectorLastHighTimeNegative",
     [](PWMModule& m) {
         // The first two channels are fully valid and only the last high time is bad. Since
         // nothing may be written, all values have to be converted and checked before the first
         // channel is loaded.
         m.configChannels(U32{0, 1, 2}, Secs{s(0), s(0), s(0)}, Secs{s(1e-6), s(1e-6), s(-1)},
                          Secs{s(1e-6), s(1e-6), s(1e-6)}, true);
     },
     "Invalid duration"},
    {"VectorLastLowTimeNaN",
     [](PWMModule& m) {
         // The same with the bad value in the very last entry of the last list, so no part of the
         // conversion can be left until after the first write.
         m.configChannels(U32{0, 1, 2}, Secs{s(0), s(0), s(0)}, Secs{s(1e-6), s(1e-6), s(1e-6)},
                          Secs{s(1e-6), s(1e-6), s(NaN)}, true);
     },
     "Invalid duration"},
    {"SecondsBadChannel", [](PWMModule& m) { m.configChannels(4, s(0), s(1e-6), s(1e-6), true); },
     "Invalid channel number"},
};

class PwmRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PwmRefusal, NothingWrittenNothingStarted) {
    // The 16-bit delay makes 655.36e-6 s, which is 65536 counts, exactly one too many. The 32-bit
    // period leaves room for the rows that must fail for another reason.
    PwmRig r(config(4, 16, 32));
    expectRefusal([&] { GetParam().call(r.pwm()); }, GetParam().refusal);
    EXPECT_FALSE(r.anyWrite());
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(r.model.channel(c), Channel{});
}

INSTANTIATE_TEST_SUITE_P(Pwm, PwmRefusal, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- decided points ----

TEST(PwmDecided, ChannelsAboveTheMaskAreRefused) {
    qeltest::LogCapture log;
    // The board reports 40 channels, but load and start masks are 32-bit words, so channels 32 to
    // 39 have no bit in them. They are refused although they are below ch_num; channel 31, with
    // mask 0x80000000, is the highest usable one.
    PwmRig r(config(40, 16, 16));
    log.clear();
    expectRefusal([&] { r.pwm().configChannels(32, 0, 1, 1, true); }, "Invalid channel number");
    expectRefusal([&] { r.pwm().startPWM(U32{0, 33}); }, "Invalid channel number");
    expectRefusal([&] { r.pwm().resetPWM(39); }, "Invalid channel number");
    EXPECT_FALSE(r.anyWrite());
    EXPECT_EQ(log.count(libqelLog::WARN, "Invalid channel number 32"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::WARN, "Invalid channel number 33"), 1u) << log.dump();
    r.pwm().configChannels(31, 0, 1, 1, true);
    EXPECT_EQ(r.model.pulses(), (std::vector<Pulse>{{0x11C, 0x80000000u}, {0x118, 0x80000000u}}));
    EXPECT_EQ(r.model.channel(31), (Channel{0, 1, 1, 1, 1, true}));
}

TEST(PwmDecided, ZeroClockLoadsAndOnlyCountFormsWork) {
    // A clock of 0 is different from a missing one: the module loads, and its LSB is 1.0 / 0,
    // which is infinity in floating point.
    PwmRig r(config(), 0u);
    ASSERT_TRUE(r.be.failures.empty());
    EXPECT_EQ(r.pwm().clockFrequency, 0u);
    EXPECT_TRUE(std::isinf(r.pwm().LSB));
    // The durations are all zero and one call has empty lists, so there is nothing in the
    // arguments to object to. The clock must be checked even when there is no value to convert.
    const std::function<void(PWMModule&)> calls[] = {
        [](PWMModule& m) { m.configChannels(0, s(0), s(0), s(0), true); },
        [](PWMModule& m) { m.configChannels(U32{0}, Secs{s(0)}, Secs{s(0)}, Secs{s(0)}, true); },
        [](PWMModule& m) { m.configChannels(U32{}, Secs{}, Secs{}, Secs{}, true); },
        [](PWMModule& m) { m.setFrequency(0, 1e6, 0.5); },
    };
    for (const auto& call : calls) expectRefusal([&] { call(r.pwm()); }, "Clock frequency is zero");
    EXPECT_FALSE(r.anyWrite());
    // Counts need no conversion, so this form works without a known clock.
    r.pwm().configChannels(0, 1, 2, 3, true);
    EXPECT_EQ(r.model.channel(0), (Channel{1, 2, 3, 1, 1, true}));
}

// ---- over the pseudo-terminal ----

TEST(PwmPty, LoadAndConfigure) {
    // Repeats load, register reads and one full configuration through the pseudo-terminal instead
    // of in-process calls; the results must be the same. 1 MHz at a duty of 0.25 gives 25 counts
    // high and 75 low.
    PwmRig r(config(), MHZ100, qeltest::Frontend::Pty);
    ASSERT_TRUE(r.be.failures.empty());
    EXPECT_EQ(r.pwm().ch_num, 4u);
    const auto [f, dc] = r.pwm().setFrequency(1, 1e6, 0.25);
    EXPECT_DOUBLE_EQ(f, 1e6);
    EXPECT_DOUBLE_EQ(dc, 0.25);
    EXPECT_EQ(r.model.channel(1), (Channel{0, 25, 75, 1, 1, true}));
}

}  // namespace

}  // namespace pwm_module_test
