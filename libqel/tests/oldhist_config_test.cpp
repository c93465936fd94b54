// The legacy histogrammer's construction, configuration, triggers and
// sessions against the simulated board.

#include "oldhist_rig.h"
#include "qelexceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>

namespace oldhist_config_test {

using namespace std::chrono_literals;
using namespace oldhisttest;
using Edge = QelChannel::edgeTrigger_type;
using Write = OldHistModel::Write;

namespace {

// Equality of std::error_code compares the category as well as the value, so these constants pin
// both: success has to come back in the system category and a refused argument in the generic one.
// A zero of another category would not equal OK.
const std::error_code OK(0, std::system_category());
const std::error_code EINVAL_CODE = std::make_error_code(std::errc::invalid_argument);
const std::error_code SLAVE = make_error_code(mme_error::slave_error);

// Same form as the module's log lines, 0x and eight hex digits. With the histogrammer at
// 0x00040000, addr(0x210) gives 0x00040210.
std::string addr(uint32_t offset) { return fmt::format("0x{:08x}", HIST_ADDR + offset); }

// Bin width 2^8 bins, 4 extension bits: bit truncation at most 20.
const OldHistModel::Config CONFIG{.bin_addr_width = 8, .bin_data_width = 20, .overflow_bit = 4, .mode = 0x3};

// Gives a test a freshly loaded module on the CONFIG board of 256 bins. What loading left in the
// model's writes, the board's requests and the log is cleared, so a test can compare whole lists
// instead of searching them for its own entries.
class OldHistTest : public ::testing::Test {
protected:
    OldHistTest() : rig(CONFIG) {}
    void SetUp() override {
        rig.load();
        // The streamed message is evaluated only when the assertion fails, so front() is not
        // reached on an empty list. A fatal failure here also makes GoogleTest skip the test body,
        // which would otherwise run without a module; TearDown still runs.
        ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
        rig.hist.clear_writes();
        rig.sim.board().clear_requests();
        log.clear();
    }
    QelOldHistogrammerModule& m() { return rig.mod(); }

    // A failed test must not leave the module waiting for a closed gate.
    void TearDown() override { gate.release(); }

    // Captured by callbacks: they outlive the module.
    Gate gate;
    OldHistRig rig;
    // Declared after rig and so destroyed before it: the module is torn down when this capture is
    // already gone.
    qeltest::LogCapture log;
};

// ---- construction ----

TEST(OldHistConstruction, ReadsInOrderWritesNothingAndCachesTheBoardsState) {
    // The presets have to come before load(), because the module takes over the board's state by
    // reading it while it is constructed. A preset made later would not reach the caches compared
    // below.
    OldHistRig rig(CONFIG);
    rig.hist.preset_meas(0x80000002);  // channel 2, RISING
    rig.hist.preset_ref(0x00000001);   // channel 1, FALLING
    // Wider than the field on purpose: the module has to report 7 and ignore the 0x1200 above it.
    rig.hist.preset_bit_trunc(0x1207);
    // As a signed 32-bit number this is -2, hence the -2 * LSB expected from getTimeOffset(),
    // while getTimeOffsetBit() returns the raw word.
    rig.hist.preset_time_offset(0xFFFFFFFE);
    rig.hist.preset_auto_push(true);
    rig.hist.preset_time_trigger(0x100000064);  // 2^32 + 100 ticks
    rig.hist.preset_events_trigger(0);
    // Has to exist before load(), since the DEBUG lines counted at the end are logged while the
    // module is constructed.
    qeltest::LogCapture log;
    rig.load();
    ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
    auto& m = rig.mod();

    struct Expected {
        uint32_t offset;
        uint32_t count;
    };
    // The whole sequence of 13 transfers. Each 64-bit trigger is one transfer of two words, so
    // 0x21C and 0x214 do not show up as addresses of their own, and 0x10C is read a second time at
    // the very end. Adding, dropping or reordering a read in the constructor has to be matched
    // here.
    const Expected order[] = {{0x104, 1}, {0x100, 1}, {0x108, 1}, {0x10C, 1}, {0x000, 1}, {0x208, 1}, {0x20C, 1},
                              {0x410, 1}, {0x200, 1}, {0x204, 1}, {0x218, 2}, {0x210, 2}, {0x10C, 1}};
    const auto requests = rig.histRequests();
    // Fatal, because the loop below uses the request's index on order as well and would run past
    // its end if more requests had arrived.
    ASSERT_EQ(requests.size(), std::size(order));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].op, simboard::Op::read);
        EXPECT_EQ(requests[i].address, HIST_ADDR + order[i].offset);
        EXPECT_EQ(requests[i].count(), order[i].count);
        EXPECT_EQ(requests[i].burst(), simboard::Burst::incr);
    }
    EXPECT_TRUE(rig.hist.writes().empty());

    EXPECT_EQ(m.BIN_DATA_WIDTH, 20u);
    EXPECT_EQ(m.BIN_ADDR_WIDTH, 8u);
    EXPECT_EQ(m.OVERFLOW_BIT, 4u);
    EXPECT_EQ(m.getMeasCH(), (QelOldHistogrammerModule::ChannelSelection{2, QelChannel::RISING}));
    EXPECT_EQ(m.getRefCH(), (QelOldHistogrammerModule::ChannelSelection{1, QelChannel::FALLING}));
    EXPECT_EQ(m.getBitTrunc(), 7);
    EXPECT_EQ(m.getTimeOffsetBit(), 0xFFFFFFFEu);
    EXPECT_DOUBLE_EQ(m.getTimeOffset(), -2 * LSB);
    EXPECT_TRUE(m.getAutoPush());
    EXPECT_FALSE(m.isStarted());
    // The value needs both words: 2^32 + 100 ticks at 200 MHz are about 21.47 s, while the low
    // word alone would give 100 ticks, or 0.5 us. The pair is compared exactly, so the module has
    // to get there by the same single division.
    EXPECT_EQ(m.getTimeTrig(), (std::pair<bool, double>{true, 4294967396.0 / KOYL_HZ}));
    EXPECT_EQ(m.getEventsTrig(), (std::pair<bool, uint64_t>{false, 0}));
    EXPECT_DOUBLE_EQ(m.TimeTrig_min(), 100.0 / KOYL_HZ);
    // This is 2^64 ticks. The largest count the two registers can hold is 2^64 - 1, but a double
    // cannot tell the two apart, so the limit and the saturated setting compare equal in seconds.
    EXPECT_DOUBLE_EQ(m.TimeTrig_max(), 18446744073709551616.0 / KOYL_HZ);

    for (const char* line : {"BIN_DATA_WIDTH: 20", "BIN_ADDR_WIDTH: 8", "OVERFLOW_BIT  : 4",
                             "Operation mode: Negative and positive events, multiple shots  (0x00000003)"})
        EXPECT_EQ(log.count(libqelLog::DEBUG, line), 1u) << line << "\n" << log.dump();
}

TEST(OldHistConstruction, ModeTextOfASingleShotPositiveOnlyBoard) {
    // Both low mode bits are clear here and both are set in CONFIG, so the two tests together see
    // both halves of the mode text change.
    OldHistRig rig({.bin_addr_width = 4, .mode = 0x0});
    qeltest::LogCapture log;
    rig.load();
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Operation mode: Positive events only, single shot  (0x00000000)"), 1u)
        << log.dump();
}

struct LoadErrorCase {
    const char* name;
    // A case can spoil either side of the loading: the register model through the rig, or the list
    // of records through the image. Both are edited before any module is built.
    std::function<void(OldHistRig&, simboard::Image&)> edit;
    // Looked for as a substring, so a case does not have to spell out what the loader or the
    // library puts around it.
    std::string messagePart;
    bool foreignRange = false;  ///< someone else registered the push address first
};

// GoogleTest finds PrintTo through the parameter's namespace and uses it to show the case in its
// output. Without it the struct, which holds a std::function, would be printed as raw bytes.
void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

// The last record is the histogrammer's, and its metadata holds the handle of the converter it
// depends on. The image has the handles 0 to 6, so 7 is the first one past the list; 2 exists but
// belongs to a channel, so the cast to the converter type fails; 0xFFFFFFFF is the null handle.
// The two width cases leave the image alone and change what the board reports.
const LoadErrorCase loadErrorCases[] = {
    {"BinAddressWidth25", [](OldHistRig& r, simboard::Image&) { r.hist.preset_bin_addr_width_register(25); },
     "bin address width 25"},
    {"BinAddressWidth32", [](OldHistRig& r, simboard::Image&) { r.hist.preset_bin_addr_width_register(32); },
     "bin address width 32"},
    {"NullConverterHandle",
     [](OldHistRig&, simboard::Image& img) { img.records.back().metadata = {0xFFFFFFFF}; }, "Invalid handle: null"},
    {"HandlePastTheList", [](OldHistRig&, simboard::Image& img) { img.records.back().metadata = {7}; },
     "Unsatisfied dependency"},
    {"HandleOfAChannel", [](OldHistRig&, simboard::Image& img) { img.records.back().metadata = {2}; }, "bad_cast"},
    {"MissingMetadata", [](OldHistRig&, simboard::Image& img) { img.records.back().metadata = {}; }, ""},
    {"RefusedRangeRegistration", [](OldHistRig&, simboard::Image&) {},
     "Unable to register the push callback at 0x00040300", true},
    {"ReadFailsAfterRegistration",
     [](OldHistRig& r, simboard::Image&) {
         // 0x20C comes midway in the constructor's reads, right after 0x208, so the constructor is
         // left by an exception with part of its work done. The test then checks that the push
         // address has been given back.
         r.sim.bus().set_status(HIST_ADDR + 0x20C, HIST_ADDR + 0x20C, simboard::STATUS_SLAVE_ERROR);
     },
     "Communication error"},
};

class OldHistLoadError : public ::testing::TestWithParam<LoadErrorCase> {};

// A record that cannot be built must cost just itself: one failure is listed with address, kind
// and message, and the push address ends up as it was before the attempt. Who holds that address
// afterwards is found out by trying to delete or register a range there.
TEST_P(OldHistLoadError, RecordIsReportedAndThePushAddressIsLeftAsFound) {
    const auto& c = GetParam();
    OldHistRig rig(CONFIG);
    const uint32_t push = HIST_ADDR + 0x300;
    // The first function edits the image. The second runs once the connection exists but before
    // the histogrammer is built, which is the moment at which another owner can still take the
    // push address.
    rig.load([&](simboard::Image& img) { c.edit(rig, img); },
             [&] {
                 if (c.foreignRange) {
                     // The call returns an error code, so false means it succeeded. The fatal
                     // assertion leaves just this lambda, not the test.
                     ASSERT_FALSE(rig.vorn().setRangeCallback(push, push, {}, {}));
                 }
             });
    // Exactly one: the other records still have to load although the histogrammer's does not.
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, HIST_ADDR);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Qel Old Histogrammer"));
    EXPECT_NE(rig.failures[0].message.find(c.messagePart), std::string::npos) << rig.failures[0].message;
    // The failed record keeps its place in the module list as a null pointer, so the handles of
    // the other modules do not shift. Code that walks the list has to expect such gaps.
    EXPECT_EQ(rig.backend.getModules().at(HIST_HANDLE), nullptr);
    if (c.foreignRange) {
        // The other owner's range is still there.
        EXPECT_EQ(rig.vorn().deleteRangeCallback(push), make_error_code(vornError::no_error));
    } else {
        // Nothing of the failed module stays registered.
        EXPECT_FALSE(rig.vorn().setRangeCallback(push, push, {}, {}));
    }
}

// The case name becomes the end of the test's name, so names in the table have to be unique and
// consist of letters, digits and underscores; GoogleTest refuses others.
INSTANTIATE_TEST_SUITE_P(Cases, OldHistLoadError, ::testing::ValuesIn(loadErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- configuration: one table ----

struct ConfigCase {
    const char* name;
    std::function<std::error_code(QelOldHistogrammerModule&)> act;
    std::error_code result;
    // The complete list in order, compared as a whole, so an extra write fails the case too.
    // Trigger setters end with a reset, because bins collected under the old setting must not mix
    // with new ones. Channel setters pause first and check afterwards, which is why their refusals
    // still show {PAUSE, 0}, whereas refusals in the other setters leave the list empty.
    std::vector<Write> writes;
    /// Exact lines expected once each (level, text); the text may name the
    /// histogrammer's registers through addr().
    std::vector<std::pair<libqelLog::level_t, std::string>> lines;
    // Runs last and looks at the state left behind: a getter called without an argument answers
    // from the cache, one called with true reads the board again.
    std::function<void(QelOldHistogrammerModule&)> check;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// 100 ticks are 0.5 us, less than the six decimals of {:f} can show, so the expected text is made
// with the same format and division as the module's rather than typed in.
std::string capLine() { return fmt::format("Capping time trigger to {:f} s", 100.0 / KOYL_HZ); }
constexpr uint32_t RESET = 0x400, PAUSE = 0x408;

// Bin width rounds down to a power of two and range rounds up. LSB * 47 lies between 2^5 and 2^6
// and gives 5; a range of LSB * 256 * 9 needs 9 LSB per bin, between 2^3 and 2^4, and gives 4.
// Both stop at the cap of 20. Time triggers are clamped to 100 ticks below and 2^64 - 1 above, so
// 1e20 s fills both words with ones. Offsets are cut toward zero, -3.7 to -3, and refused outside
// int32, where -2147483648 still fits and +2147483648 does not.
const ConfigCase configCases[] = {
    {"TimeTriggerZeroIsCappedTo100Ticks", [](auto& m) { return m.setTimeTrig(0.0); }, OK,
     {{0x218, 100}, {0x21C, 0}, {RESET, 0}},
     {{libqelLog::WARN, capLine()}, {libqelLog::DEBUG, fmt::format("Setting time trigger to 100 ({:f} s)", 100 / KOYL_HZ)}},
     [](auto& m) { EXPECT_EQ(m.getTimeTrig(true), (std::pair<bool, double>{true, 100 / KOYL_HZ})); }},
    {"TimeTriggerOfExactly100Ticks", [](auto& m) { return m.setTimeTrig(100 / KOYL_HZ); }, OK,
     {{0x218, 100}, {0x21C, 0}, {RESET, 0}}, {}, [](auto&) {}},
    {"TimeTriggerNegativeIsCapped", [](auto& m) { return m.setTimeTrig(-1.0); }, OK,
     {{0x218, 100}, {0x21C, 0}, {RESET, 0}}, {{libqelLog::WARN, capLine()}}, [](auto&) {}},
    {"TimeTriggerMinusInfinityIsCapped", [](auto& m) { return m.setTimeTrig(-INFINITY); }, OK,
     {{0x218, 100}, {0x21C, 0}, {RESET, 0}}, {{libqelLog::WARN, capLine()}}, [](auto&) {}},
    {"TimeTriggerOfOneSecond", [](auto& m) { return m.setTimeTrig(1.0); }, OK,
     {{0x218, 200000000}, {0x21C, 0}, {RESET, 0}}, {}, [](auto&) {}},
    {"TimeTriggerBeyond2To64TicksIsTheLargest", [](auto& m) { return m.setTimeTrig(1e20); }, OK,
     {{0x218, 0xFFFFFFFF}, {0x21C, 0xFFFFFFFF}, {RESET, 0}}, {},
     [](auto& m) { EXPECT_EQ(m.getTimeTrig(true).second, 18446744073709551615.0 / KOYL_HZ); }},
    {"TimeTriggerInfinityIsTheLargest", [](auto& m) { return m.setTimeTrig(INFINITY); }, OK,
     {{0x218, 0xFFFFFFFF}, {0x21C, 0xFFFFFFFF}, {RESET, 0}}, {}, [](auto&) {}},
    {"TimeTriggerNaNIsRefused", [](auto& m) { return m.setTimeTrig(NAN); }, EINVAL_CODE, {},
     {{libqelLog::ERROR, "Invalid time trigger: nan s"}}, [](auto& m) { EXPECT_FALSE(m.getTimeTrig().first); }},
    {"DisableTimeTrigger", [](auto& m) { return m.disableTimeTrig(); }, OK, {{0x218, 0}, {0x21C, 0}, {RESET, 0}}, {},
     [](auto& m) { EXPECT_EQ(m.getTimeTrig(), (std::pair<bool, double>{false, 0.0})); }},
    {"EventsTrigger2To32Plus5", [](auto& m) { return m.setEventsTrig((uint64_t{1} << 32) + 5); }, OK,
     {{0x210, 5}, {0x214, 1}, {RESET, 0}}, {{libqelLog::DEBUG, "Setting events trigger to 4294967301"}},
     [](auto& m) { EXPECT_EQ(m.getEventsTrig(true), (std::pair<bool, uint64_t>{true, (uint64_t{1} << 32) + 5})); }},
    {"DisableEventsTrigger", [](auto& m) { return m.disableEventsTrig(); }, OK, {{0x210, 0}, {0x214, 0}, {RESET, 0}},
     {}, [](auto& m) { EXPECT_EQ(m.getEventsTrig(true), (std::pair<bool, uint64_t>{false, 0})); }},
    {"MeasurementChannelLastWithRising", [](auto& m) { return m.setMeasCH(3, QelChannel::RISING); }, OK,
     {{PAUSE, 0}, {0x200, 0x80000003}, {RESET, 0}}, {{libqelLog::DEBUG, "Setting measure channel to 3"}},
     [](auto& m) { EXPECT_EQ(m.getMeasCH(), (QelOldHistogrammerModule::ChannelSelection{3, QelChannel::RISING})); }},
    {"MeasurementChannelCountIsRefusedAfterThePause", [](auto& m) { return m.setMeasCH(4, QelChannel::RISING); },
     EINVAL_CODE, {{PAUSE, 0}}, {{libqelLog::WARN, "Wrong channel number 4 for measure channel"}},
     [](auto& m) { EXPECT_EQ(m.getMeasCH().first, 0); }},
    {"MeasurementBothIsRefusedAfterThePause", [](auto& m) { return m.setMeasCH(1, QelChannel::BOTH); }, EINVAL_CODE,
     {{PAUSE, 0}}, {{libqelLog::WARN, "Only RISING and FALLING edge edgeSensitivity is supported!"}},
     [](auto& m) { EXPECT_EQ(m.getMeasCH().first, 0); }},
    {"MeasurementNoneIsRefusedAfterThePause", [](auto& m) { return m.setMeasCH(1, QelChannel::NONE); }, EINVAL_CODE,
     {{PAUSE, 0}}, {{libqelLog::WARN, "Only RISING and FALLING edge edgeSensitivity is supported!"}}, [](auto&) {}},
    {"ReferenceChannelFallingWithoutReset", [](auto& m) { return m.setRefCH(2, QelChannel::FALLING, false); }, OK,
     {{PAUSE, 0}, {0x204, 2}}, {{libqelLog::DEBUG, "Setting reference channel to 2"}},
     [](auto& m) { EXPECT_EQ(m.getRefCH(), (QelOldHistogrammerModule::ChannelSelection{2, QelChannel::FALLING})); }},
    {"BitTrunc255IsCappedTo20", [](auto& m) { return m.setBitTrunc(255); }, OK, {{0x208, 20}},
     {{libqelLog::WARN, "BIT trunc too large. Capping to 20"}, {libqelLog::DEBUG, "Setting bit trunc to 255"}},
     [](auto& m) { EXPECT_EQ(m.getBitTrunc(), 20); }},
    {"BitTrunc20IsKept", [](auto& m) { return m.setBitTrunc(20); }, OK, {{0x208, 20}}, {}, [](auto&) {}},
    {"BinWidthOfAPowerOfTwo", [](auto& m) { return m.setBinW(LSB * 32); }, OK, {{0x208, 5}}, {},
     [](auto& m) { EXPECT_DOUBLE_EQ(m.getBinW(), LSB * 32); }},
    {"BinWidthInBetweenGivesTheNarrower", [](auto& m) { return m.setBinW(LSB * 47); }, OK, {{0x208, 5}}, {},
     [](auto&) {}},
    {"BinWidthBelowOneLsbGivesTheNarrowest", [](auto& m) { return m.setBinW(LSB / 4); }, OK, {{0x208, 0}}, {},
     [](auto& m) { EXPECT_EQ(m.getBitTrunc(), 0); }},
    {"BinWidthHugeMeetsTheCap", [](auto& m) { return m.setBinW(1e300); }, OK, {{0x208, 20}},
     {{libqelLog::WARN, "BIT trunc too large. Capping to 20"}}, [](auto&) {}},
    {"BinWidthZeroIsRefused", [](auto& m) { return m.setBinW(0.0); }, EINVAL_CODE, {},
     {{libqelLog::ERROR, "Invalid bin width: 0 s"}}, [](auto&) {}},
    {"BinWidthNegativeIsRefused", [](auto& m) { return m.setBinW(-LSB); }, EINVAL_CODE, {}, {}, [](auto&) {}},
    {"BinWidthNaNIsRefused", [](auto& m) { return m.setBinW(NAN); }, EINVAL_CODE, {},
     {{libqelLog::ERROR, "Invalid bin width: nan s"}}, [](auto&) {}},
    {"BinWidthInfinityIsRefused", [](auto& m) { return m.setBinW(INFINITY); }, EINVAL_CODE, {}, {}, [](auto&) {}},
    {"RangeOfAPowerOfTwo", [](auto& m) { return m.setFSR(LSB * 256 * 8); }, OK, {{0x208, 3}}, {},
     [](auto& m) { EXPECT_DOUBLE_EQ(m.getFSR(), LSB * 256 * 8); }},
    {"RangeInBetweenGivesTheWider", [](auto& m) { return m.setFSR(LSB * 256 * 9); }, OK, {{0x208, 4}}, {},
     [](auto&) {}},
    {"RangeBelowTheBinCountGivesTheNarrowest", [](auto& m) { return m.setFSR(LSB * 3); }, OK, {{0x208, 0}}, {},
     [](auto&) {}},
    {"RangeHugeMeetsTheCap", [](auto& m) { return m.setFSR(1e300); }, OK, {{0x208, 20}}, {}, [](auto&) {}},
    {"RangeZeroIsRefused", [](auto& m) { return m.setFSR(0.0); }, EINVAL_CODE, {},
     {{libqelLog::ERROR, "Invalid full-scale range: 0 s"}}, [](auto&) {}},
    {"RangeNegativeIsRefused", [](auto& m) { return m.setFSR(-1.0); }, EINVAL_CODE, {}, {}, [](auto&) {}},
    {"RangeNaNIsRefused", [](auto& m) { return m.setFSR(NAN); }, EINVAL_CODE, {}, {}, [](auto&) {}},
    {"TimeOffsetNegative", [](auto& m) { return m.setTimeOffset(-3 * LSB); }, OK, {{0x20C, 0xFFFFFFFD}},
     {{libqelLog::DEBUG, "Setting time offset to -3"}},
     [](auto& m) { EXPECT_DOUBLE_EQ(m.getTimeOffset(true), -3 * LSB); }},
    {"TimeOffsetTruncatesTowardZero", [](auto& m) { return m.setTimeOffset(-3.7 * LSB); }, OK,
     {{0x20C, 0xFFFFFFFD}}, {}, [](auto&) {}},
    {"TimeOffsetSmallestInt32", [](auto& m) { return m.setTimeOffset(-2147483648.0 * LSB); }, OK,
     {{0x20C, 0x80000000}}, {}, [](auto&) {}},
    {"TimeOffsetBeyondInt32IsRefused", [](auto& m) { return m.setTimeOffset(2147483648.0 * LSB); }, EINVAL_CODE, {},
     {}, [](auto& m) { EXPECT_EQ(m.getTimeOffsetBit(), 0u); }},
    {"TimeOffsetBelowInt32IsRefused", [](auto& m) { return m.setTimeOffset(-3e-3); }, EINVAL_CODE, {}, {},
     [](auto&) {}},
    {"TimeOffsetNaNIsRefused", [](auto& m) { return m.setTimeOffset(NAN); }, EINVAL_CODE, {}, {}, [](auto&) {}},
    {"TimeOffsetInfinityIsRefused", [](auto& m) { return m.setTimeOffset(INFINITY); }, EINVAL_CODE, {}, {},
     [](auto&) {}},
    {"TimeOffsetBit", [](auto& m) { return m.setTimeOffsetBit(-1); }, OK, {{0x20C, 0xFFFFFFFF}}, {},
     [](auto& m) { EXPECT_EQ(m.getTimeOffsetBit(), 0xFFFFFFFFu); }},
    {"AutoPushOn", [](auto& m) { return m.setAutoPush(true); }, OK, {{0x410, 0}},
     {{libqelLog::DEBUG, "Enabling auto push"}},
     [](auto& m) {
         // The cache first, then the board: the first call shows that the setter updated the
         // module's copy, the second that the register reads back the same.
         EXPECT_TRUE(m.getAutoPush());
         EXPECT_TRUE(m.getAutoPush(true));
     }},
    {"AutoPushOff", [](auto& m) { return m.setAutoPush(false); }, OK, {{0x414, 0}},
     {{libqelLog::DEBUG, "Disabling auto push"}}, [](auto& m) { EXPECT_FALSE(m.getAutoPush(true)); }},
    {"ForcePush", [](auto& m) { return m.forcePush(); }, OK, {{0x40C, 0}}, {{libqelLog::DEBUG, "Forcing data push"}},
     [](auto&) {}},
};

// Uses WithParamInterface rather than TestWithParam, because OldHistTest already derives from
// ::testing::Test and a second Test base would make the class ambiguous.
class OldHistConfig : public OldHistTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(OldHistConfig, WritesCachesAndLogs) {
    const auto& c = GetParam();
    auto& mod = m();
    const std::error_code ec = c.act(mod);
    EXPECT_EQ(ec, c.result) << ec.message();
    // SetUp cleared the model's list after loading, so what is here comes from c.act alone.
    EXPECT_EQ(rig.hist.writes(), c.writes);
    for (const auto& [level, text] : c.lines) EXPECT_EQ(log.count(level, text), 1u) << text << "\n" << log.dump();
    // Picks out the refusals made before anything was written. The channel setters' refusals are
    // not covered by this: they have already paused the board and log a warning instead of an
    // error.
    if (c.result == EINVAL_CODE && c.writes.empty()) {
        EXPECT_EQ(log.records(libqelLog::ERROR).size(), 1u) << "a refusal logs one error line\n" << log.dump();
    }
    c.check(mod);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldHistConfig, ::testing::ValuesIn(configCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs through the whole permitted range of 0 to 20. The comparisons can be exact because scaling
// a double by a power of two loses no bits: t = 5 gives a width of 32 LSB and a range of 8192 LSB.
TEST_F(OldHistTest, FullScaleRangeIsTheBinWidthTimesTheBinCountForEveryBitTruncation) {
    for (unsigned t = 0; t <= 20; ++t) {
        ASSERT_EQ(m().setBitTrunc(static_cast<uint8_t>(t)), OK);
        EXPECT_EQ(m().getBinW(), std::ldexp(LSB, static_cast<int>(t))) << t;
        EXPECT_EQ(m().getFSR(), m().getBinW() * 256) << t;
    }
}

// A 64-bit register sent as two separate transfers could be seen half updated, so both setters and
// both re-reads must use one transfer of two words. For 64 s the count is 12800000000 = 2 * 2^32 +
// 0xFAF08000, which is why the second pair is {0xFAF08000, 2}.
TEST_F(OldHistTest, TwoWordRegistersAreOneIncrementingTransferLowWordFirst) {
    ASSERT_EQ(m().setEventsTrig(0x0000000700000009ull), OK);
    ASSERT_EQ(m().setTimeTrig(64.0), OK);  // 12800000000 ticks
    m().getEventsTrig(true);
    m().getTimeTrig(true);
    std::vector<simboard::Request> pairs;
    for (auto& r : rig.histRequests())
        if (r.address == HIST_ADDR + 0x210 || r.address == HIST_ADDR + 0x218) pairs.push_back(r);
    // The filter leaves out the resets that the two setters send in between. What remains is in
    // call order: events write, time write, events read, time read.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].op, simboard::Op::write);
    EXPECT_EQ(pairs[0].data, (std::vector<uint32_t>{9, 7}));
    EXPECT_EQ(pairs[1].data, (std::vector<uint32_t>{0xFAF08000, 2}));
    for (auto& r : pairs) {
        EXPECT_EQ(r.count(), 2u);
        EXPECT_EQ(r.burst(), simboard::Burst::incr);
    }
    EXPECT_EQ(pairs[2].op, simboard::Op::read);
    EXPECT_EQ(m().getEventsTrig(), (std::pair<bool, uint64_t>{true, 0x0000000700000009ull}));
    EXPECT_EQ(rig.hist.time_trigger(), 12800000000ull);
}

// ---- error codes of the board ----

struct Snapshot {
    // Holds what the getters report from the module's caches, so that two copies taken around a
    // failing call show whether it changed anything.
    uint8_t bitTrunc;
    uint32_t timeOffset;
    bool autoPush;
    std::pair<bool, double> timeTrig;
    std::pair<bool, uint64_t> eventsTrig;
    QelOldHistogrammerModule::ChannelSelection meas, ref;
    bool started;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Calls the getters without an argument, so it causes no bus traffic. That is what lets the
// lost-link test take a second snapshot after the board has gone.
Snapshot snapshot(QelOldHistogrammerModule& m) {
    return {m.getBitTrunc(), m.getTimeOffsetBit(), m.getAutoPush(), m.getTimeTrig(), m.getEventsTrig(),
            m.getMeasCH(),   m.getRefCH(),         m.isStarted()};
}

struct WriteErrorCase {
    const char* name;
    // The register whose write the board refuses. For the 64-bit triggers it is the low word,
    // where the transfer starts; for the channel setters it is the channel register, so the pause
    // before it still succeeds.
    uint32_t offset;
    std::function<std::error_code(QelOldHistogrammerModule&)> act;
    std::string line;  ///< the error line; {} stands for the error's message
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

// One row for each kind of write. The channel setters name the channel in their error line instead
// of the error's message, so their text has no {} in it.
const WriteErrorCase writeErrorCases[] = {
    {"TimeOffset", 0x20C, [](auto& m) { return m.setTimeOffsetBit(5); }, "Failed to set time offset: {}"},
    {"EventsTrigger", 0x210, [](auto& m) { return m.setEventsTrig(9); }, "Failed to set events trigger: {}"},
    {"DisableEventsTrigger", 0x210, [](auto& m) { return m.disableEventsTrig(); },
     "Failed to disable events trigger: {}"},
    {"TimeTrigger", 0x218, [](auto& m) { return m.setTimeTrig(1.0); }, "Failed to set time trigger: {}"},
    {"DisableTimeTrigger", 0x218, [](auto& m) { return m.disableTimeTrig(); }, "Failed to disable time trigger: {}"},
    {"AutoPushOn", 0x410, [](auto& m) { return m.setAutoPush(true); }, "Failed to enable auto push: {}"},
    {"AutoPushOff", 0x414, [](auto& m) { return m.setAutoPush(false); }, "Failed to disable auto push: {}"},
    {"ForcePush", 0x40C, [](auto& m) { return m.forcePush(); }, "Failed to force data push: {}"},
    {"BitTrunc", 0x208, [](auto& m) { return m.setBitTrunc(9); }, "Failed to set bit trunc: {}"},
    {"MeasurementChannel", 0x200, [](auto& m) { return m.setMeasCH(2, QelChannel::RISING); },
     "Failed to set measure channel: 2"},
    {"ReferenceChannel", 0x204, [](auto& m) { return m.setRefCH(3, QelChannel::RISING); },
     "Failed to set reference channel: 3"},
    {"Start", 0x404, [](auto& m) { return m.startIntegration(); }, "Failed to start integration: {}"},
    {"Pause", 0x408, [](auto& m) { return m.pauseIntegration(); }, "Failed to pause integration: {}"},
    {"Reset", 0x400, [](auto& m) { return m.resetBinsCount(); }, "Resetting failed: {}"},
};

class OldHistWriteError : public OldHistTest, public ::testing::WithParamInterface<WriteErrorCase> {};

// Setters may update their cache only after the board has accepted the write. Otherwise the module
// would report a setting that the board does not have, and the snapshots taken before and after
// would differ.
TEST_P(OldHistWriteError, ReturnsTheCodeAfterItsLineAndKeepsTheCache) {
    const auto& c = GetParam();
    auto& mod = m();
    const Snapshot before = snapshot(mod);
    rig.hist.fail_write(c.offset);
    EXPECT_EQ(c.act(mod), SLAVE);
    // The format comes from the table and is not a compile-time constant, hence fmt::runtime. For
    // rows without {} the surplus argument is ignored.
    const std::string line = fmt::format(fmt::runtime(c.line), SLAVE.message());
    EXPECT_EQ(log.count(libqelLog::ERROR, line), 1u) << log.dump();
    // Together with the count above this means that exactly the expected line was logged and no
    // second error line from a deeper layer.
    EXPECT_EQ(log.records(libqelLog::ERROR).size(), 1u) << log.dump();
    EXPECT_TRUE(snapshot(mod) == before);
    // Nothing after the refused write: no reset, no state change written.
    for (const Write& w : rig.hist.writes()) EXPECT_EQ(w.offset, 0x408u) << "only the pause of setCH";
}

INSTANTIATE_TEST_SUITE_P(Cases, OldHistWriteError, ::testing::ValuesIn(writeErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tag has to advance before the start is written, since pushes of the new session may arrive
// right after it. If the write is refused the step is undone: the second start therefore sends 3
// again, where a forgotten step back would send 4.
TEST_F(OldHistTest, ARefusedStartTakesItsSessionStepBack) {
    rig.hist.fail_write(0x404);
    EXPECT_EQ(m().startIntegration(), SLAVE);
    EXPECT_EQ(m().startIntegration(), OK);
    EXPECT_EQ(rig.hist.writes_to(0x404), (std::vector<uint32_t>{3}));
}

TEST_F(OldHistTest, AFailedTwoWordReadThrowsAfterItsLineAndKeepsTheCache) {
    for (uint32_t offset : {0x210u, 0x218u}) {
        SCOPED_TRACE(offset);
        log.clear();
        const Snapshot before = snapshot(m());
        // Makes just the second word of the pair fail, once and for reads, so the error arises in
        // the middle of a transfer. The exception and the log line still name the address of the
        // first word, because the two words are one request.
        rig.sim.bus().set_status(HIST_ADDR + offset + 4, HIST_ADDR + offset + 4, simboard::STATUS_SLAVE_ERROR,
                                 simboard::Bus::Mode::once, simboard::Op::read);
        try {
            if (offset == 0x210)
                m().getEventsTrig(true);
            else
                m().getTimeTrig(true);
            // Reached only if the read returned normally, which would mean that half-read data had
            // been accepted.
            ADD_FAILURE() << "no exception";
        } catch (const CommunicationException& e) {
            EXPECT_EQ(e.address, HIST_ADDR + offset);
            EXPECT_EQ(e.code, 1u);
            EXPECT_EQ(e.errorCode, SLAVE);
        }
        EXPECT_EQ(log.count(libqelLog::ERROR, fmt::format("Error reading 2 words from {}: {}", addr(offset),
                                                          SLAVE.message())),
                  1u)
            << log.dump();
        EXPECT_TRUE(snapshot(m()) == before);
    }
}

TEST_F(OldHistTest, ALostLinkThrowsDisconnectedAndChangesNoCache) {
    const Snapshot before = snapshot(m());
    rig.sim.unplug();
    // The loss is noticed by the connection's own thread, so the test waits for it. Without the
    // wait the calls below could still meet a connection that counts as up.
    ASSERT_TRUE(waitFor([&] { return !rig.vorn().isConnected(); }));
    // A lost link is thrown, unlike an error status from the board, which these setters return as
    // a code.
    EXPECT_THROW(m().setBitTrunc(3), mme_defs::device_disconnected);
    EXPECT_THROW(m().startIntegration(), mme_defs::device_disconnected);
    EXPECT_TRUE(snapshot(m()) == before);
}

// ---- sessions ----

struct SessionCase {
    const char* name;
    std::vector<const char*> steps;  ///< "start" or "reset"
    std::vector<uint32_t> tags;      ///< written to +0x404
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// The tag counter of a new module stands at 2, and a start and a reset each add one. So a first
// start sends 3, and a reset before it makes that 4. In start, reset, start the reset uses up 4
// without writing it to 0x404, which leaves 3 and 5.
const SessionCase sessionCases[] = {
    {"FirstStart", {"start"}, {3}},
    {"StartTwice", {"start", "start"}, {3, 4}},
    {"ResetThenStart", {"reset", "start"}, {4}},
    {"StartResetStart", {"start", "reset", "start"}, {3, 5}},
};

class OldHistSession : public OldHistTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(OldHistSession, WritesTheTags) {
    for (const char* step : GetParam().steps)
        ASSERT_EQ(std::string(step) == "start" ? m().startIntegration() : m().resetBinsCount(), OK);
    EXPECT_EQ(rig.hist.writes_to(0x404), GetParam().tags);
    EXPECT_EQ(rig.hist.tag(), GetParam().tags.back());
}

INSTANTIATE_TEST_SUITE_P(Cases, OldHistSession, ::testing::ValuesIn(sessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting a running module opens a new session under a new tag but keeps what has been counted.
// Edge requests already made to the channels must not be made a second time.
TEST_F(OldHistTest, ASecondStartTakesNoNewEdgeRequestsAndKeepsTheBins) {
    ASSERT_EQ(m().setMeasCH(2, QelChannel::RISING), OK);  // resets: the next tag is 4
    ASSERT_EQ(m().startIntegration(), OK);
    const auto edgeWrites = rig.channelModel(2).writes(simboard::ChannelModel::EDGETRIGGER);
    ASSERT_FALSE(edgeWrites.empty());
    std::vector<uint32_t> counts(256, 0);
    counts[7] = 11;
    rig.hist.push_raw(OldHistModel::make_push(counts, 4));
    ASSERT_TRUE(waitFor([&] { return binsOf(m())[7] == 11; }));

    ASSERT_EQ(m().startIntegration(), OK);
    EXPECT_EQ(rig.channelModel(2).writes(simboard::ChannelModel::EDGETRIGGER), edgeWrites);
    EXPECT_EQ(binsOf(m())[7], 11u);
    EXPECT_EQ(rig.hist.writes_to(0x404), (std::vector<uint32_t>{4, 5}));
    // A push still carrying the previous session's tag is dropped now.
    rig.hist.push_raw(OldHistModel::make_push(counts, 4));
    // Tells the two pushes apart: with the stale one dropped bin 7 goes from 11 to 12, with it
    // added the bin would reach 23.
    counts[7] = 1;
    rig.hist.push_raw(OldHistModel::make_push(counts, 5));
    ASSERT_TRUE(waitFor([&] { return binsOf(m())[7] == 12; }));
    EXPECT_EQ(log.count(libqelLog::WARN, "Discarding histogram data with bad TSG (got 0x00000004 instead of 0x00000005)"),
              1u);
}

TEST_F(OldHistTest, APushOfTheNewSessionBeforeTheStartsAnswerIsAdded) {
    std::vector<uint32_t> counts(256, 0);
    counts[0] = 2;
    counts[255] = 9;
    // The board sends the push before it answers the start command, so the module has to expect
    // the new tag before it writes the start. If it switched after the answer, this data would be
    // dropped as belonging to a wrong session. The first and last bin are set to check both ends
    // of the range.
    rig.hist.push_on_next_start(counts);
    ASSERT_EQ(m().startIntegration(), OK);
    ASSERT_TRUE(waitFor([&] { return binsOf(m()) == widen(counts); })) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "bad TSG"), 0u);
}

TEST_F(OldHistTest, ResetDropsQueuedPushesOfTheOldSessionAndZeroesTheBins) {
    ASSERT_EQ(m().startIntegration(), OK);
    m().setCallback([this](std::mutex&, const std::vector<uint64_t>&) { gate.pass(); });
    std::vector<uint32_t> counts(256, 1);
    rig.hist.push_raw(OldHistModel::make_push(counts, 3));
    ASSERT_TRUE(gate.waitEntered(1));
    // The module's thread is busy in the callback: this push stays queued.
    rig.hist.push_raw(OldHistModel::make_push(counts, 3));
    // Two end lines mean that both pushes have gone through the receiving callback. The second has
    // to be queued before the reset, otherwise the test would not exercise a push that is
    // overtaken by it.
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::TRACE, "End internalRCallback") == 2; }));
    ASSERT_EQ(m().resetBinsCount(), OK);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::WARN, "bad TSG") == 1; })) << log.dump();
    EXPECT_EQ(log.count(libqelLog::WARN, "Discarding histogram data with bad TSG (got 0x00000003 instead of 0x00000004)"),
              1u);
    // The first push had been added and was wiped by the reset; the second was dropped because of
    // its tag. Either one surviving would leave ones in the bins.
    EXPECT_EQ(binsOf(m()), std::vector<uint64_t>(256, 0));
    // Dropping a push is no change of the bins, so the callback is not called a second time.
    EXPECT_EQ(gate.enteredCount(), 1);
    EXPECT_FALSE(rig.hist.started());
}

// ---- edges ----

TEST(OldHistEdges, TheBoardsRisingSelectionIsReportedAndRequestedAndPauseReleasesIt) {
    using simboard::ChannelModel;
    // Built without the fixture, because the channel selection has to be in the registers before
    // the module is loaded.
    OldHistRig rig(CONFIG);
    rig.hist.preset_meas(0x80000002);  // channel 2, RISING
    rig.hist.preset_ref(0x00000001);   // channel 1, FALLING
    rig.load();
    auto& m = rig.mod();
    EXPECT_EQ(m.getMeasCH(), (QelOldHistogrammerModule::ChannelSelection{2, QelChannel::RISING}));

    ASSERT_EQ(m.startIntegration(), std::error_code(0, std::system_category()));
    // Starting passes the selected edges on to the channels' own registers, and the pause below
    // sets both back to NONE. The selection in the histogrammer is not touched by that.
    EXPECT_EQ(rig.channelModel(2).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::RISING});
    EXPECT_EQ(rig.channelModel(1).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::FALLING});

    ASSERT_EQ(m.pauseIntegration(), std::error_code(0, std::system_category()));
    EXPECT_EQ(rig.channelModel(2).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::NONE});
    EXPECT_EQ(rig.channelModel(1).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::NONE});
}

TEST(OldHistEdges, AnUnregisteredChannelLetsOutOfRangePass) {
    OldHistRig rig(CONFIG);
    // Without channel 3's record: the channel count still admits 3, but no
    // channel module is registered under it. The histogrammer becomes handle 5.
    rig.load([](simboard::Image& img) { img.records.erase(img.records.begin() + 5); });
    // HIST_HANDLE no longer fits after the erased record, so the module is fetched by its new
    // position and its type is checked by the cast.
    auto* h = dynamic_cast<QelOldHistogrammerModule*>(rig.backend.getModules().at(5).get());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->setMeasCH(3, QelChannel::RISING), std::error_code(0, std::system_category()));
    // The channel is looked up before the start command is written. The exception therefore leaves
    // the board unstarted and the module reporting that it is stopped.
    EXPECT_THROW(h->startIntegration(), std::out_of_range);
    EXPECT_TRUE(rig.hist.writes_to(0x404).empty());
    EXPECT_FALSE(h->isStarted());
}

}  // namespace

}  // namespace oldhist_config_test
