// A converter channel against the simulated board: construction, the
// property cache, dead time and virtual delay.

#include "converter_rig.h"
#include "qelexceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qelchannel_test {

using namespace convtest;
using simboard::ConverterLayout;
using simboard::Op;

namespace {

// A quiet NaN compares false with everything, so a range check has to be written so that NaN is
// refused; the tables below feed it in as an ordinary input.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The words are the converter record's metadata in order: period in ps, channel count, fine bits,
// coarse bits, frequency in Hz and, optionally, virtual delay bits. With {4000, 4, 12, ...} one
// LSB is 4000 ps / 2^12, about 0.977 ps.
ConverterLayout layoutWith(std::vector<uint32_t> metadata) {
    ConverterLayout l;
    l.converter_metadata = std::move(metadata);
    l.order_checker = false;
    return l;
}

// Loads a complete board before each test and hands over empty logs. The default metadata has no
// sixth word, so virtual delay is absent here; a derived fixture passes another layout to get it.
class ChannelTest : public ::testing::Test {
protected:
    explicit ChannelTest(ConverterLayout layout = layoutWith({4000, 4, 12, 20, 200000000}))
        : rig(std::move(layout)) {}
    // Construction itself writes a register and logs, so both the models' access logs and the
    // message log are emptied after the load. Without that, the exact counts in the tests would
    // include construction. The property cache is not reset and keeps what construction put there.
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
        for (uint32_t i = 0; i < rig.models.layout().channels; ++i) rig.model(i).clear_log();
        log.clear();
    }
    double lsb() { return rig.qel().LSB; }

    ConverterRig rig;
    // Declared after rig, so it is destroyed first and the modules' teardown is no longer captured
    // by it.
    qeltest::LogCapture log;
};

// ---- construction ----

TEST_F(ChannelTest, ConstructionSelectsNoEdgeAndRegisters) {
    for (uint32_t i = 0; i < 4; ++i) {
        QelChannel& c = rig.ch(i);
        EXPECT_EQ(c.index, i);
        EXPECT_EQ(c.bitUncalibrated, 10u);
        EXPECT_EQ(&rig.qel().ch(static_cast<uint16_t>(i)), &c);
        EXPECT_STREQ(c.name(), "QEL Channel");
        EXPECT_EQ(c.typeID(), 0xF09F94A7u);
        // 281474976710655 is 2^48 - 1, the largest dead time count, here scaled to seconds by the
        // LSB.
        EXPECT_DOUBLE_EQ(c.maxDeadTime, 281474976710655.0 * lsb());
        // Both limits are 0 because the fixture's metadata has no virtual delay bits.
        EXPECT_EQ(c.maxVirtualDelayRaw, 0);
        EXPECT_EQ(c.minVirtualDelayRaw, 0);
    }
}

// Builds its own rig instead of using the fixture, because the fixture clears exactly the writes
// and messages that are checked here. The capture has to exist before load() for the same reason.
TEST(ChannelConstruction, WritesEdgeTriggerNoneAndLogs) {
    ConverterRig rig(layoutWith({4000, 4, 12, 20, 200000000}));
    // Starting from 3 shows that construction really overwrites the register; from 0, a skipped
    // write would leave the same final value.
    rig.model(2).set_word(ChannelModel::EDGETRIGGER, 3);  // left over from an earlier session
    qeltest::LogCapture log;
    rig.load();
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(rig.model(i).writes(), (std::vector<ChannelModel::Write>{{ChannelModel::EDGETRIGGER, 0}}));
    EXPECT_EQ(rig.model(2).word(ChannelModel::EDGETRIGGER), 0u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Loaded QEL Channel N.2"), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Channel registered at index 2"), 1u);
}

// One bad converter handle in a channel record, with the exact text the loader must report for it.
struct HandleCase {
    const char* name;
    uint32_t handle;
    const char* message;
};

// Handles are positions in the module list: 0 is the master module, 1 the converter, 2 the first
// channel. So 0 resolves to a module of the wrong type, while 2 and 1000 point past what is loaded
// when the channel is built.
const HandleCase handleCases[] = {
    {"Null", 0xFFFFFFFF, "Invalid handle: null"},
    {"PastTheList", 1000, "Unsatisfied dependency"},
    {"JustPastTheList", 2, "Unsatisfied dependency"},  // the record's own slot is not there yet
    {"MasterModule", 0, "std::bad_cast"},
};

class Handle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(Handle, Refused) {
    const HandleCase& c = GetParam();
    ConverterLayout layout = layoutWith({4000, 4, 12, 20, 200000000});
    layout.channels = 1;
    ConverterRig rig(layout);
    // Patches the image before it is loaded. Record 2 is the only channel, and its metadata word 0
    // holds the handle of its converter.
    rig.load([&](simboard::Image& img) { img.records[2].metadata[0] = c.handle; });
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("QEL Channel"));
    EXPECT_EQ(rig.failures[0].message, c.message);
    EXPECT_TRUE(rig.model(0).writes().empty());  // nothing touched before the handle resolved
    // The converter itself loaded, but no channel was registered on it.
    EXPECT_THROW(rig.qel().ch(0), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(Channel, Handle, ::testing::ValuesIn(handleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelConstruction, EmptySlotIsBadCast) {
    // The refused converter leaves an empty slot, so the channel's handle is inside the list yet
    // leads to no module. That gives a bad cast, not an unsatisfied dependency. Failure 0 is the
    // converter, failure 1 the channel.
    ConverterLayout layout = layoutWith({4000, 4, 31, 20, 200000000});  // refused converter
    layout.channels = 1;
    ConverterRig rig(layout);
    rig.load();
    ASSERT_EQ(rig.failures.size(), 2u);
    EXPECT_EQ(rig.failures[1].message, "std::bad_cast");
}

// A channel may appear in the converter's registry only if its construction completes. Otherwise
// the converter would keep a reference to an object that never came to exist.
TEST(ChannelConstruction, FailedInitialWriteLeavesNoRegistration) {
    ConverterLayout layout = layoutWith({4000, 4, 12, 20, 200000000});
    layout.channels = 2;
    ConverterRig rig(layout);
    // The fault hits the edge trigger write made during construction of channel 1; channel 0 has
    // no fault and has to load normally.
    rig.model(1).fail(ChannelModel::EDGETRIGGER, ChannelModel::Fail::slave, Op::write);
    rig.load();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, layout.channel_addr(1));
    EXPECT_THROW(rig.qel().ch(1), std::out_of_range);
    EXPECT_NO_THROW(rig.qel().ch(0));
}

// ---- property cache ----

TEST_F(ChannelTest, CachedEdgeTriggerNeedsNoReadAfterConstruction) {
    // The entry was filled by the write during construction, so even the first cached get finds a
    // value and the register is not read.
    EXPECT_EQ(rig.ch(1).get(QelChannel::EDGETRIGGER, true), 0u);
    EXPECT_EQ(rig.model(1).reads(ChannelModel::EDGETRIGGER), 0u);
    // Counted before getEdge(true) is called, since that call goes through the same cached
    // property.
    EXPECT_EQ(log.count(libqelLog::TRACE, "Using cached result for prop 0"), 1u);
    EXPECT_EQ(rig.ch(1).getEdge(true), QelChannel::NONE);
    EXPECT_EQ(rig.model(1).reads(ChannelModel::EDGETRIGGER), 0u);
}

// Walks one entry through its states: empty (one read), filled (no read), then refreshed by an
// uncached get. Reads total 2 for four gets.
TEST_F(ChannelTest, PeriodLsbMissThenHit) {
    rig.model(2).set_period(0x0000000500000123ull);
    EXPECT_EQ(rig.ch(2).get(QelChannel::PERIOD_LSB, true), 0x123u);
    EXPECT_EQ(rig.model(2).reads(ChannelModel::PERIOD_LSB), 1u);
    EXPECT_EQ(rig.ch(2).get(QelChannel::PERIOD_LSB, true), 0x123u);
    EXPECT_EQ(rig.model(2).reads(ChannelModel::PERIOD_LSB), 1u);
    const auto traces = log.records(libqelLog::TRACE);
    ASSERT_EQ(traces.size(), 2u) << log.dump();
    EXPECT_EQ(traces[0].text, "Cache miss for prop 6");
    EXPECT_EQ(traces[1].text, "Using cached result for prop 6");

    // Without the cache: read and refreshed.
    rig.model(2).set_period(0x0000000500000456ull);
    // The register now holds 0x456 while the cache holds 0x123. An uncached get must return the
    // new value and also store it, which the cached get on the next line proves without a third
    // read.
    EXPECT_EQ(rig.ch(2).get(QelChannel::PERIOD_LSB), 0x456u);
    EXPECT_EQ(rig.ch(2).get(QelChannel::PERIOD_LSB, true), 0x456u);
    EXPECT_EQ(rig.model(2).reads(ChannelModel::PERIOD_LSB), 2u);
}

TEST_F(ChannelTest, GetPeriodReadsBothWordsEveryTime) {
    // The low word 0x80000001 has its top bit set, so joining the words through a signed 32-bit
    // type would corrupt the high word 0xA.
    rig.model(0).set_period(0x0000000A80000001ull);
    EXPECT_EQ(rig.ch(0).getPeriod(), 0x0000000A80000001ull);
    rig.model(0).set_period(0);
    EXPECT_EQ(rig.ch(0).getPeriod(), 0u);
    // Two getPeriod() calls, two reads of each word: the cache is not consulted, so a changed
    // period is seen at once.
    EXPECT_EQ(rig.model(0).reads(ChannelModel::PERIOD_LSB), 2u);
    EXPECT_EQ(rig.model(0).reads(ChannelModel::PERIOD_MSB), 2u);
}

TEST_F(ChannelTest, SetCachesTheValueReadBack) {
    constexpr uint32_t STRETCHER = 0x104;
    // The register takes 7 but answers 0x55. set() has to return and cache what the hardware
    // reports, not what was asked for.
    rig.model(1).set_readback(STRETCHER, 0x55);
    EXPECT_EQ(rig.ch(1).set(QelChannel::STRETCHERLENGTH, 7), 0x55u);
    EXPECT_EQ(rig.model(1).writes(STRETCHER), std::vector<uint32_t>{7});
    EXPECT_EQ(rig.ch(1).get(QelChannel::STRETCHERLENGTH, true), 0x55u);
    EXPECT_EQ(rig.model(1).reads(STRETCHER), 1u);  // the read-back only
}

// set() writes, reads back, and only then updates the cache. If the read-back fails, the register
// already holds 2 while the cache still says 1, so after an exception a cached get may differ from
// the hardware.
TEST_F(ChannelTest, FailedReadBackLeavesTheEntry) {
    constexpr uint32_t GATE = 0x108;
    EXPECT_EQ(rig.ch(1).set(QelChannel::GATE, 1), 1u);
    // The last argument limits the fault to a single read; later reads succeed again.
    rig.model(1).fail(GATE, ChannelModel::Fail::slave, Op::read, 1);
    EXPECT_THROW(rig.ch(1).set(QelChannel::GATE, 2), CommunicationException);
    EXPECT_EQ(rig.model(1).writes(GATE), (std::vector<uint32_t>{1, 2}));  // the register was written
    EXPECT_EQ(rig.ch(1).get(QelChannel::GATE, true), 1u);
    // 0x00021108 is channel 1's base 0x00021000 plus the GATE offset 0x108.
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Error while reading word @ 0x00021108"), 1u) << log.dump();

    // A failed read leaves an invalid entry invalid: the next cached get reads.
    rig.model(1).fail(0x11C, ChannelModel::Fail::decode, Op::read, 1);
    EXPECT_THROW(rig.ch(1).get(QelChannel::SUBINTERPOLATION_MATRIX, true), CommunicationException);
    rig.model(1).set_word(0x11C, 9);
    EXPECT_EQ(rig.ch(1).get(QelChannel::SUBINTERPOLATION_MATRIX, true), 9u);
}

TEST_F(ChannelTest, EveryPropertyAtItsAddress) {
    // Offsets are written out as numbers, not taken from the driver, so a changed mapping in the
    // library shows up here.
    const std::pair<QelChannel::channel_property, uint32_t> table[] = {
        {QelChannel::EDGETRIGGER, 0x100},          {QelChannel::STRETCHERLENGTH, 0x104},
        {QelChannel::IL_DIVIDER, 0x10C},           {QelChannel::GATE, 0x108},
        {QelChannel::FORCECALIBRATE, 0x110},       {QelChannel::CALIBRATED, 0x200},
        {QelChannel::PERIOD_LSB, 0x300},           {QelChannel::PERIOD_MSB, 0x304},
        {QelChannel::BIT_TRUNC_REQ_SAMPLE, 0x214}, {QelChannel::BIT_TRUNC_CAL_DOUT, 0x210},
        {QelChannel::BIT_TRUNC_UNCAL_ADDR, 0x20C}, {QelChannel::STOP_CALIBRATION, 0x208},
        {QelChannel::RESTART_CALIBRATION, 0x204},  {QelChannel::SUBINTERPOLATION_MATRIX, 0x11C},
        {QelChannel::VALID_POSITION_TAP, 0x114},   {QelChannel::VALID_NUMBER_OF_TDL, 0x118},
        {QelChannel::DEADTIME_R_LSB, 0x308},       {QelChannel::DEADTIME_R_MSB, 0x30C},
        {QelChannel::DEADTIME_F_LSB, 0x310},       {QelChannel::DEADTIME_F_MSB, 0x314},
        {QelChannel::DEADCOUNT_R, 0x318},          {QelChannel::DEADCOUNT_F, 0x31C},
        {QelChannel::VIRTUALDELAY, 0x320},         {QelChannel::VIRTUALDELAY_ENABLE, 0x324},
        {QelChannel::KL_DIVIDER, 0x218},
    };
    // Keeps the table complete: a property added to the enum without a row here fails the test.
    ASSERT_EQ(std::size(table), QelChannel::PROPERTY_COUNT);
    QelChannel& c = rig.ch(3);
    for (const auto& [prop, offset] : table) {
        SCOPED_TRACE(offset);
        // The value contains the offset, for example 0xC0DE0104 for 0x104, so two properties
        // swapped in the mapping cannot pass by accident.
        EXPECT_EQ(c.set(prop, 0xC0DE0000u | offset), 0xC0DE0000u | offset);
        EXPECT_EQ(rig.model(3).word(offset), 0xC0DE0000u | offset);
        rig.model(3).set_word(offset, 0xFFFFFFFFu);  // raw, no masking
        EXPECT_EQ(c.get(prop), 0xFFFFFFFFu);
    }
    // With 25 properties numbered from 0, 25 is the first value past the end and -1 the one just
    // before the start. Both must be refused, not used as an index.
    EXPECT_THROW(c.get(static_cast<QelChannel::channel_property>(25)), std::invalid_argument);
    EXPECT_THROW(c.set(static_cast<QelChannel::channel_property>(-1), 0), std::invalid_argument);
}

TEST_F(ChannelTest, GetEdgeWarnsAboutHighBits) {
    // 0x7 is 0b111: the low two bits give 3, which is BOTH, and the extra bit 2 causes the
    // warning. The value is masked, not refused. 0x2 below has no extra bits and must stay silent.
    rig.model(3).set_word(ChannelModel::EDGETRIGGER, 0x7);
    EXPECT_EQ(rig.ch(3).getEdge(), QelChannel::BOTH);
    EXPECT_EQ(log.count(libqelLog::WARN, "Unexpected value in EDGETRIGGER property: 0x00000007"), 1u);
    rig.model(3).set_word(ChannelModel::EDGETRIGGER, 0x2);
    log.clear();
    EXPECT_EQ(rig.ch(3).getEdge(), QelChannel::FALLING);
    EXPECT_TRUE(log.records(libqelLog::WARN).empty());
}

// ---- dead time ----

struct DeadTimeCase {
    const char* name;
    double lsbs;                  ///< the duration in LSBs (NaN and infinities as they are)
    std::optional<uint64_t> raw;  ///< the count written; empty: refused
};

// Below 2^53, so this value and the next integer are both exact as doubles and the boundary cases
// really sit on the boundary.
const double COUNT_MAX = 281474976710655.0;  // 2^48 - 1

const DeadTimeCase deadTimeCases[] = {
    {"Zero", 0.0, 0},
    {"OneAndAHalf", 1.5, 1},
    {"CrossesWords", 4294967296.0 + 5, 0x100000005ull},
    {"Largest", COUNT_MAX, 0xFFFFFFFFFFFFull},
    {"TwoPow48", COUNT_MAX + 1, std::nullopt},
    {"Huge", 1e300, std::nullopt},
    {"NegativeUnderOneLsb", -0.5, 0},
    {"NegativeOneLsb", -1.0, std::nullopt},
    {"NegativeMany", -1e20, std::nullopt},
    {"NaN", NaN, std::nullopt},
    {"PlusInfinity", Inf, std::nullopt},
    {"MinusInfinity", -Inf, std::nullopt},
};

// Runs each duration with each edge selection, so the limits are also checked when no edge is
// chosen.
class DeadTime : public ChannelTest,
                 public ::testing::WithParamInterface<std::tuple<DeadTimeCase, QelChannel::edgeTrigger_type>> {};

TEST_P(DeadTime, Set) {
    const auto& [c, edge] = GetParam();
    const double l = lsb();
    double seconds = c.lsbs * l;
    // Rounding of LSBs * LSB / LSB must not move a case across a count.
    const double target = c.raw ? static_cast<double>(*c.raw) : c.lsbs;
    // Since the count is truncated, a quotient a hair under the target would lose a whole count:
    // 4294967300.9999 would become ...300 instead of ...301. The loop nudges seconds up by the
    // smallest double step until the quotient reaches the target. Zero, negative and non-finite
    // inputs are left as they are.
    if (std::isfinite(seconds) && seconds > 0)
        while (seconds / l < target) seconds = std::nextafter(seconds, Inf);

    QelChannel& ch = rig.ch(2);
    if (!c.raw) {
        try {
            ch.setDeadTime(seconds, edge);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Requested dead time exceed the maximum");
        }
        // The check comes before the first write, so a refused value cannot leave one half of a
        // register pair changed.
        EXPECT_TRUE(rig.model(2).writes().empty());
        return;
    }
    const uint32_t low = static_cast<uint32_t>(*c.raw), high = static_cast<uint32_t>(*c.raw >> 32);
    EXPECT_DOUBLE_EQ(ch.setDeadTime(seconds, edge), static_cast<double>(*c.raw) * l);
    // For each selected edge the low word is written before the high word, and RISING comes before
    // FALLING. BOTH gives four writes. NONE gives no writes, yet the call still returns the
    // rounded duration.
    std::vector<ChannelModel::Write> expected;
    if (edge & QelChannel::RISING)
        expected.insert(expected.end(), {{ChannelModel::DEADTIME_R_LSB, low}, {ChannelModel::DEADTIME_R_MSB, high}});
    if (edge & QelChannel::FALLING)
        expected.insert(expected.end(), {{ChannelModel::DEADTIME_F_LSB, low}, {ChannelModel::DEADTIME_F_MSB, high}});
    EXPECT_EQ(rig.model(2).writes(), expected);
    // Each edge is read back by itself, because getDeadTime() takes one edge at a time. NONE skips
    // both blocks.
    if (edge & QelChannel::RISING) {
        EXPECT_EQ(log.countContaining(libqelLog::DEBUG,
                                      fmt::format("(MSB: 0x{:08x} - LSB: 0x{:08x})", high, low)),
                  1u)
            << log.dump();
        EXPECT_DOUBLE_EQ(ch.getDeadTime(QelChannel::RISING), static_cast<double>(*c.raw) * l);
    }
    if (edge & QelChannel::FALLING) {
        EXPECT_DOUBLE_EQ(ch.getDeadTime(QelChannel::FALLING), *c.raw * l);
    }
}

INSTANTIATE_TEST_SUITE_P(Channel, DeadTime,
                         ::testing::Combine(::testing::ValuesIn(deadTimeCases),
                                            ::testing::Values(QelChannel::RISING, QelChannel::FALLING,
                                                              QelChannel::BOTH, QelChannel::NONE)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    QelChannel::edgeTrigger_str[std::get<1>(info.param)];
                         });

// Looks at the shared bus log and not the per-register counters, since the order of the two reads
// is what matters.
TEST_F(ChannelTest, GetDeadTimeReadsHighThenLowAndRefusesOtherEdges) {
    QelChannel& c = rig.ch(1);
    rig.model(1).set_word(ChannelModel::DEADTIME_F_MSB, 2);
    rig.model(1).set_word(ChannelModel::DEADTIME_F_LSB, 3);
    rig.sim.bus().clear_log();
    // High word 2 and low word 3 make the count 2 * 2^32 + 3; swapped words would give 3 * 2^32 +
    // 2.
    EXPECT_DOUBLE_EQ(c.getDeadTime(QelChannel::FALLING), (2.0 * 4294967296.0 + 3.0) * lsb());
    const auto accesses = rig.sim.bus().accesses();
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].address, c.hwAddr + ChannelModel::DEADTIME_F_MSB);
    EXPECT_EQ(accesses[1].address, c.hwAddr + ChannelModel::DEADTIME_F_LSB);

    // The two edges can hold different dead times, so BOTH has no single answer and NONE has none
    // at all.
    for (auto edge : {QelChannel::BOTH, QelChannel::NONE}) {
        try {
            c.getDeadTime(edge);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Only RISING or FALLING dead time can be requested");
        }
    }
}

// setDeadTime() and clearDeadTime() write the registers without touching the property cache. The
// entry stays at the 17 read earlier while the register goes to 100 and then 0, so callers wanting
// the current count need an uncached get.
TEST_F(ChannelTest, DeadTimeBypassesTheCache) {
    QelChannel& c = rig.ch(1);
    rig.model(1).set_word(ChannelModel::DEADTIME_R_LSB, 17);
    EXPECT_EQ(c.get(QelChannel::DEADTIME_R_LSB), 17u);
    c.setDeadTime(100 * lsb(), QelChannel::RISING);
    EXPECT_EQ(rig.model(1).word(ChannelModel::DEADTIME_R_LSB), 100u);
    EXPECT_EQ(c.get(QelChannel::DEADTIME_R_LSB, true), 17u);
    c.clearDeadTime(QelChannel::BOTH);
    EXPECT_EQ(rig.model(1).word(ChannelModel::DEADTIME_R_LSB), 0u);
    EXPECT_EQ(c.get(QelChannel::DEADTIME_R_LSB, true), 17u);
}

// ---- virtual delay (mask 255) ----

class VirtualDelay : public ChannelTest {
protected:
    // The sixth metadata word, 8, gives the mask 2^8 - 1 = 255.
    VirtualDelay() : ChannelTest(layoutWith({4000, 4, 12, 20, 200000000, 8})) {}
    // Switches the delay on in all four channels, because a single channel that is off disables it
    // for all of them. set_word() changes the model directly and does not count as a write, so the
    // logs stay empty.
    void SetUp() override {
        ChannelTest::SetUp();
        for (uint32_t i = 0; i < 4; ++i) rig.model(i).set_word(ChannelModel::VIRTUALDELAY_ENABLE, 1);
    }
};

TEST_F(VirtualDelay, Limits) {
    QelChannel& c = rig.ch(1);
    // The raw limit is 255 / 2 in integers, 127, while the limit in seconds keeps the half: 127.5
    // LSBs. The register holds raw + 127, so raw 0 sits at 127.
    EXPECT_EQ(c.maxVirtualDelayRaw, 127);
    EXPECT_EQ(c.minVirtualDelayRaw, -127);
    EXPECT_DOUBLE_EQ(c.maxVirtualDelay, 127.5 * lsb());
    EXPECT_DOUBLE_EQ(c.minVirtualDelay, -127.5 * lsb());
}

// Either raw is set and selects the integer call, or it is empty and lsbs and seconds together
// make the argument. Likewise either word or refusal is set.
struct DelayCase {
    const char* name;
    std::optional<int32_t> raw;     ///< setVirtualDelayRaw argument
    double lsbs;                    ///< otherwise setVirtualDelay with this many LSBs ...
    double seconds;                 ///< ... plus these seconds
    std::optional<uint32_t> word;   ///< the register written
    const char* refusal;            ///< or the refusal
};

// The register word is the truncated delay plus 127: 3.5 becomes 3 and then 130, -3.5 becomes -3
// and then 124. The int32_t extremes require the limit check before the offset is added, as the
// maximum plus 127 would overflow. NaN is reported as above the maximum.
const DelayCase delayCases[] = {
    {"RawMin", -127, 0, 0, 0u, nullptr},
    {"RawMax", 127, 0, 0, 254u, nullptr},
    {"RawZero", 0, 0, 0, 127u, nullptr},
    {"RawAboveMax", 128, 0, 0, std::nullopt, "Requested delay exceed the maximum"},
    {"RawBelowMin", -128, 0, 0, std::nullopt, "Requested delay exceed the minimum"},
    {"RawInt32Max", std::numeric_limits<int32_t>::max(), 0, 0, std::nullopt, "Requested delay exceed the maximum"},
    {"RawInt32Min", std::numeric_limits<int32_t>::min(), 0, 0, std::nullopt, "Requested delay exceed the minimum"},
    {"SecondsPositive", std::nullopt, 3.5, 0, 130u, nullptr},
    {"SecondsNegative", std::nullopt, -3.5, 0, 124u, nullptr},
    {"OneSecond", std::nullopt, 0, 1.0, std::nullopt, "Requested delay exceed the maximum"},
    {"MinusOneSecond", std::nullopt, 0, -1.0, std::nullopt, "Requested delay exceed the minimum"},
    {"NaN", std::nullopt, 0, NaN, std::nullopt, "Requested delay exceed the maximum"},
    {"PlusInfinity", std::nullopt, 0, Inf, std::nullopt, "Requested delay exceed the maximum"},
    {"MinusInfinity", std::nullopt, 0, -Inf, std::nullopt, "Requested delay exceed the minimum"},
};

class Delay : public VirtualDelay, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delay, Set) {
    const DelayCase& c = GetParam();
    QelChannel& ch = rig.ch(2);
    const double seconds = c.lsbs * lsb() + c.seconds;
    try {
        if (c.raw) {
            EXPECT_EQ(ch.setVirtualDelayRaw(*c.raw), *c.raw);
        } else {
            const double applied = ch.setVirtualDelay(seconds);
            EXPECT_DOUBLE_EQ(applied, std::trunc(c.lsbs) * lsb());
        }
        // Reached only if the call did not throw, so a case that expects a refusal fails here
        // instead of passing silently.
        ASSERT_FALSE(c.refusal) << "accepted";
    } catch (const std::invalid_argument& e) {
        ASSERT_TRUE(c.refusal) << e.what();
        EXPECT_STREQ(e.what(), c.refusal);
    }
    if (c.word) {
        EXPECT_EQ(rig.model(2).writes(ChannelModel::VIRTUALDELAY), std::vector<uint32_t>{*c.word});
        // Reads the register back through the driver, undoing the offset: 130 - 127 = 3.
        EXPECT_EQ(ch.getVirtualDelayRaw(), static_cast<int32_t>(*c.word) - 127);
        EXPECT_DOUBLE_EQ(ch.getVirtualDelay(), (static_cast<int32_t>(*c.word) - 127) * lsb());
    } else {
        EXPECT_TRUE(rig.model(2).writes(ChannelModel::VIRTUALDELAY).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Channel, Delay, ::testing::ValuesIn(delayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The switch is a property of the whole converter. With channel 3 off, setters on every channel
// return 0 without writing or throwing, even for values that would otherwise be refused.
TEST_F(VirtualDelay, OneChannelOffMakesEveryChannelIgnoreIt) {
    rig.model(3).set_word(ChannelModel::VIRTUALDELAY_ENABLE, 0);
    // Would read as 200 - 127 = 73 if the delay were on; getVirtualDelayRaw() must still give 0.
    rig.model(1).set_word(ChannelModel::VIRTUALDELAY, 200);
    for (uint32_t i = 0; i < 4; ++i) {
        QelChannel& c = rig.ch(i);
        EXPECT_EQ(c.setVirtualDelayRaw(5), 0);
        EXPECT_EQ(c.setVirtualDelayRaw(1000), 0);  // the switch is asked before the limits
        EXPECT_DOUBLE_EQ(c.setVirtualDelay(NaN), 0.0);
        EXPECT_EQ(c.getVirtualDelayRaw(), 0);
    }
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(rig.model(i).writes().empty()) << i;
}

// Goes through the converter's switch instead of presetting the models: it has to turn on all
// channels before the delay of channel 0 takes effect. Raw -1 then becomes 126.
TEST_F(VirtualDelay, ModuleSwitchThenDelay) {
    for (uint32_t i = 0; i < 4; ++i) rig.model(i).set_word(ChannelModel::VIRTUALDELAY_ENABLE, 0);
    EXPECT_FALSE(rig.qel().virtualDelayEnabled());
    rig.qel().setVirtualDelayEnable(true);
    EXPECT_TRUE(rig.qel().virtualDelayEnabled());
    EXPECT_EQ(rig.ch(0).setVirtualDelayRaw(-1), -1);
    EXPECT_EQ(rig.model(0).word(ChannelModel::VIRTUALDELAY), 126u);
}

// The mask is 0 here although every enable register says on, so the refusal can only come from the
// converter's metadata.
TEST_F(ChannelTest, NoVirtualDelay) {
    for (uint32_t i = 0; i < 4; ++i) rig.model(i).set_word(ChannelModel::VIRTUALDELAY_ENABLE, 1);
    QelChannel& c = rig.ch(1);
    // The unary plus turns each lambda into a plain function pointer; without it the two have
    // different types and cannot share one list. Raw 0 and NaN show that presence is tested before
    // the value.
    for (auto call : {+[](QelChannel& c) { c.setVirtualDelayRaw(0); }, +[](QelChannel& c) { c.setVirtualDelay(NaN); }}) {
        try {
            call(c);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Virtual delay not implemented");
        }
    }
    // Getters do not throw where setters do: without virtual delay the answer is 0, whatever the
    // register holds.
    rig.model(1).set_word(ChannelModel::VIRTUALDELAY, 50);
    EXPECT_EQ(c.getVirtualDelayRaw(), 0);
    EXPECT_TRUE(rig.model(1).writes().empty());
}

}  // namespace

}  // namespace qelchannel_test
