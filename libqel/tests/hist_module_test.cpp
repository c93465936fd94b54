// The histogrammer module against the board model: construction and its
// refusals, and the configuration operations with their caches.

#include "hist_rig.h"
#include "log_capture.h"
#include "modules/virtual/qelmodule.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <typeinfo>

namespace hist_module_test {

using namespace histtest;
namespace histreg = simboard::histreg;
using BoundsRaw = QelHistogrammerModule::BoundsRaw;
using ChannelAndEdge = QelHistogrammerModule::ChannelAndEdge;
using seconds_d = std::chrono::duration<double>;

namespace {

// A write is held as an offset from the histogrammer's base, so expected lists do not depend on
// where the layout puts the instance. The defaulted equality lets whole vectors be compared, which
// checks the number and order of the writes as well as their values.
struct RegWrite {
    uint32_t offset;
    uint32_t value;
    friend bool operator==(const RegWrite&, const RegWrite&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RegWrite. Without it a failed comparison would print raw bytes instead of offset and value.
void PrintTo(const RegWrite& w, std::ostream* os) { *os << "{+0x" << std::hex << w.offset << ", 0x" << w.value << "}"; }

// Keeps the writes that fall in the 4 KiB page of histogrammer i, in the order rig.writes gives
// them. Earlier traffic counts too, so a test that checks a single operation clears the bus log
// just before it.
std::vector<RegWrite> histWrites(HistRig& rig, std::size_t i = 0) {
    const uint32_t base = rig.layout.hist_base(i);
    std::vector<RegWrite> out;
    for (const auto& a : rig.writes(base, base + 0xFFF)) out.push_back({a.address - base, a.value});
    return out;
}

// Counts from the board's request list, not from the bus log used by histWrites, so clear_requests
// is what brings it back to zero. The count is cumulative: tests compare it before and after a
// call.
std::size_t histReads(HistRig& rig, std::size_t i = 0) {
    const uint32_t base = rig.layout.hist_base(i);
    std::size_t n = 0;
    for (const auto& r : rig.sim.board().requests())
        if (r.op == simboard::Op::read && r.address >= base && r.address <= base + 0xFFF) ++n;
    return n;
}

// ---- construction ----

TEST(HistConstruction, FreshBoardWriteOrderAndDefaults) {
    HistRig rig;
    qeltest::LogCapture log;
    rig.addHist();
    rig.load();
    ASSERT_TRUE(rig.failures.empty()) << rig.failures[0].message;
    const uint32_t key = simboard::HIST_COMMAND_KEY;
    // The whole sequence is pinned: the enable register is cleared before the reset key is
    // written, and the gate and both inputs are set up after the reset, so that their values stay.
    // In an input word bit 31 stands for the rising edge and the low bits carry the channel, hence
    // 0x80000001 for channel 1 RISING.
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::ENABLE, 0},
                                                       {histreg::RESET, key},
                                                       {histreg::GATE, 0},
                                                       {histreg::MEAS, 0x80000001},
                                                       {histreg::REF, 0x80000000}}));
    EXPECT_EQ(rig.model().reg(histreg::MEAS), 0x80000001u);
    EXPECT_EQ(rig.model().reg(histreg::REF), 0x80000000u);
    EXPECT_EQ(rig.model().resets(), 1u);

    auto& h = rig.hist();
    EXPECT_STREQ(h.name(), "Qel New Histogram");
    EXPECT_EQ(h.typeID(), 0xF09F94A5u);
    EXPECT_EQ(h.maxBins, 16384u);
    EXPECT_EQ(h.OFFSET_MIN, -(int64_t(1) << 44));
    EXPECT_EQ(h.OFFSET_MAX, (int64_t(1) << 44) - 1);
    EXPECT_EQ(h.FSR_MIN, 1u);
    EXPECT_EQ(h.FSR_MAX, uint64_t(1) << 44);
    // Compares addresses: the histogrammer must refer to the loaded converter module itself, not
    // to a copy of it.
    EXPECT_EQ(&h.converter, rig.backend.getModules<QelModule>().front());
    EXPECT_EQ(TA::sid(h), 2u);
    EXPECT_EQ(TA::log2MaxBins(h), 14u);
    EXPECT_EQ(TA::usedBins(h), 16384u);
    EXPECT_EQ(TA::synchronizer(h), &rig.sync());
    EXPECT_EQ(TA::syncBit(h), 0u);
    EXPECT_FALSE(h.getAccumulate());
    EXPECT_FALSE(h.getGateLen());
    EXPECT_EQ(h.getMeasCh(), ChannelAndEdge(1, QelChannel::RISING));
    EXPECT_EQ(h.getRefCh(), ChannelAndEdge(0, QelChannel::RISING));
    EXPECT_EQ(h.getAccumulator().bins.size(), 16384u);
    EXPECT_EQ(TA::ringCapacity(h), 65536u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Bin count: 16384"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, fmt::format("Associated synchronizer at 0x{:08x}", rig.layout.sync_addr)),
              1u);
    // 2^(12 + 20) LSBs of 4 ns / 4096.
    EXPECT_DOUBLE_EQ(TA::overflowPeriod(h), 4e-9 * 1048576);
}

// Counterpart of the fresh board test: inputs found already set are adopted into the caches, not
// replaced by the defaults 1 RISING and 0 RISING.
TEST(HistConstruction, InputsAlreadySetAreKept) {
    HistRig rig;
    rig.addHist();
    // The registers need a board to live on but must be set before the module is constructed, so
    // build and load are separate steps here.
    rig.build();
    uint32_t st = simboard::STATUS_OK;
    const uint32_t base = rig.layout.hist_base(0);
    rig.sim.bus().write(base + histreg::MEAS, 0x00000003, st);  // 3 FALLING
    rig.sim.bus().write(base + histreg::REF, 0x80000002, st);   // 2 RISING
    // Drops the two setup writes, which would otherwise be taken for writes made by the
    // constructor in the loop below.
    rig.sim.bus().clear_log();
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
    for (const auto& w : histWrites(rig)) EXPECT_TRUE(w.offset != histreg::MEAS && w.offset != histreg::REF);
    EXPECT_EQ(rig.hist().getMeasCh(), ChannelAndEdge(3, QelChannel::FALLING));
    EXPECT_EQ(rig.hist().getRefCh(), ChannelAndEdge(2, QelChannel::RISING));
}

// The register holds the number of used bins minus one. With 2^10 bins the reset value is
// therefore 1023, while the module's own count is 1024.
TEST(HistConstruction, UsedBinsAllOnesIsReset) {
    HistRig rig;
    qeltest::LogCapture log;
    rig.addHist({.log2_word = 10, .used_bins = HistModelConfig::UsedBins::all_ones});
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.model().reg(histreg::USED_BINS), 1023u);
    EXPECT_EQ(TA::usedBins(rig.hist()), 1024u);
    EXPECT_EQ(log.count(libqelLog::INFO, "usedBins uninitialized in hardware, reset it to max"), 1u);
}

// With 2^4 bins and no used-bins register the module has to go on expecting full windows of 16
// bins, both right after loading and after a change of bounds.
TEST(HistConstruction, UsedBinsAbsentKeepsFullWindows) {
    HistRig rig;
    qeltest::LogCapture log;
    rig.addHist({.log2_word = 4, .used_bins = HistModelConfig::UsedBins::absent});
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
    EXPECT_EQ(log.count(libqelLog::WARN, "Trimmed histogram not supported (firmware too old?)"), 1u);
    EXPECT_EQ(TA::usedBins(rig.hist()), 16u);

    std::atomic<int> windows{0};
    // Bin 15 is the last one, so the check on its value shows that the window arrived in full
    // length and in order. The counter is atomic because waitFor polls it while the callback may
    // run on another thread.
    rig.hist().setCallback([&](const std::vector<uint64_t>& bins, QelHistogrammerModule::Status s) {
        if (s.running && bins[15] == 15) ++windows;
    });
    std::vector<uint64_t> bins(16);
    for (uint64_t i = 0; i < 16; ++i) bins[i] = i;
    rig.model().push_window(1, bins);
    EXPECT_TRUE(waitFor([&] { return windows == 1; }));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "wrong length"), 0u);

    // setBoundsRaw does not fail on such firmware either.
    rig.hist().setBoundsRaw(0, std::nullopt, 100);
    EXPECT_EQ(log.count(libqelLog::WARN, "Trimmed histogram not supported (firmware too old?), using full memory"),
              1u);
    EXPECT_EQ(TA::usedBins(rig.hist()), 16u);
}

// Only the low byte of each word counts: 0xABCD0105 gives sid 5, and 0xFFFFFF0A gives 10, that is
// 2^10 = 1024 bins. The upper bytes are filled to show that they are masked off.
TEST(HistConstruction, BinMemoryFromTheLowByte) {
    HistRig rig;
    rig.addHist({.sid_word = 0xABCD0105, .log2_word = 0xFFFFFF0A});
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.hist().maxBins, 1024u);
    EXPECT_EQ(TA::log2MaxBins(rig.hist()), 10u);
    EXPECT_EQ(TA::sid(rig.hist()), 5u);
}

// One way to make the constructor refuse. The message is matched as a substring, since some texts
// come from the standard library and go on after the part given here.
struct RefusedLoad {
    const char* name;
    std::function<void(HistRig&)> arrange;  // before load
    std::function<void(simboard::Image&)> edit;
    const char* message;
};

// Metadata word 0 names the converter, word 1 the synchronizer and word 2 the synchronizer bit. A
// null handle is refused only for the converter; for the synchronizer it means "ungrouped", see
// the table further down. Cutting the metadata to two words leaves a synchronizer without a bit,
// which ends in the range check of vector::at, with libstdc++'s wording. Sid1 uses 0x101 because
// only the low byte counts.
const RefusedLoad refusedLoads[] = {
    {"BinMemoryTooLarge", [](HistRig& r) { r.addHist({.log2_word = 25}); }, {},
     "Invalid histogram bin memory size: 2^25 bins"},
    {"Sid0", [](HistRig& r) { r.addHist({.sid_word = 0}); }, {}, "Invalid histogram stream channel (sid) 0"},
    {"Sid1", [](HistRig& r) { r.addHist({.sid_word = 0x101}); }, {}, "Invalid histogram stream channel (sid) 1"},
    {"ConverterNull", [](HistRig& r) { r.addHist().metadata[0] = 0xFFFFFFFF; }, {}, "Invalid handle: null"},
    {"ConverterNotYetLoaded", [](HistRig& r) { r.addHist().metadata[0] = 200; }, {}, "Unsatisfied dependency"},
    {"ConverterOfAnotherClass", [](HistRig& r) { r.addHist().metadata[0] = 2; }, {}, "std::bad_cast"},
    {"SynchronizerOfAnotherClass", [](HistRig& r) { r.addHist().metadata[1] = 1; }, {}, "std::bad_cast"},
    {"SynchronizerBitMissing", [](HistRig& r) { r.addHist().metadata.resize(2); }, {}, "vector::_M_range_check"},
    {"OneChannel",
     [](HistRig& r) {
         // The converter's metadata and the layout's channel count are changed together, so that
         // the record and the board model agree on one channel. Both must be set before addHist
         // and load.
         r.layout.converter.converter_metadata[1] = 1;
         r.layout.converter.channels = 1;
         r.addHist();
     },
     {}, "Histogram requires a Qel with at least two channels"},
};

class HistRefusedLoad : public ::testing::TestWithParam<RefusedLoad> {};

// loadModules does not throw when a module refuses: it records the failure with the address, kind
// and reason. The rest of the test checks that the half-built module has undone everything it had
// registered by then.
TEST_P(HistRefusedLoad, FailsWithoutLeftovers) {
    const auto& c = GetParam();
    HistRig rig;
    c.arrange(rig);
    rig.open(c.edit);
    // Counted after open and before loadModules, so threads belonging to the connection are in the
    // baseline and a difference can only come from loading the module.
    const std::size_t threads = threadCount();
    rig.backend.loadModules();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, rig.layout.hist_base(0));
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Qel New Histogram"));
    EXPECT_EQ(rig.failures[0].reason, QelBackend::GENERIC_ERROR);
    EXPECT_NE(rig.failures[0].message.find(c.message), std::string::npos) << rig.failures[0].message;
    EXPECT_EQ(rig.histOrNull(0), nullptr);
    // No thread, no range callback, no stream callback left behind.
    EXPECT_EQ(threadCount(), threads);
    // Deleting doubles as a query: the error says that no range starts at the running register.
    // Success would mean that the failed constructor had left its callback there.
    EXPECT_EQ(rig.vorn().deleteRangeCallback(rig.layout.hist_base(0) + histreg::RUNNING),
              make_error_code(vornError::address_not_in_callback_map));
    qeltest::LogCapture log;
    // Both kinds of push are sent to the stream and register addresses of the refused module.
    // wait_idle has to come before the counts, because finding no log line proves nothing while
    // the board is still delivering.
    rig.model().push_window(1, {});
    rig.model().push_running({1});
    rig.sim.board().wait_idle();
    EXPECT_EQ(log.countContaining(libqelLog::TRACE, "Received hist callback"), 0u);
    EXPECT_EQ(log.countContaining(libqelLog::TRACE, "runningCallback"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, HistRefusedLoad, ::testing::ValuesIn(refusedLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the refusal comes late in construction, when the stream channel is already claimed, so this
// covers the undoing of an earlier step.
TEST(HistConstruction, RunningRangeTakenLeavesNothing) {
    HistRig rig;
    qeltest::LogCapture log;
    rig.addHist();
    rig.open();
    const uint32_t running = rig.layout.hist_base(0) + histreg::RUNNING;
    // The range starts one word lower and ends at the running register, so the two overlap without
    // sharing a start address. The call returns an error code, and false means that the
    // registration succeeded.
    ASSERT_FALSE(rig.vorn().setRangeCallback(running - 4, running, [](auto...) {}, {}));
    const std::size_t threads = threadCount();
    rig.backend.loadModules();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].message, "Autopush for running register already registered");
    EXPECT_EQ(log.count(libqelLog::ERROR, "Autopush for running register already registered"), 1u);
    EXPECT_EQ(threadCount(), threads);
    // The other owner's range is still there.
    EXPECT_FALSE(rig.vorn().deleteRangeCallback(running - 4));
    // The stream channel was given back: the next histogrammer may take it.
    EXPECT_TRUE(rig.backend.claimStreamChannel(2, nullptr));
    rig.backend.releaseStreamChannel(2, nullptr);
}

// Sids must be unique within a backend. The first claim wins, and the refusal of the second module
// must not release or redirect the channel of the first.
TEST(HistConstruction, DuplicatedSidFailsTheSecond) {
    HistRig rig;
    rig.addHist({.sid_word = 7});
    rig.addHist({.sid_word = 7});
    rig.load();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, rig.layout.hist_base(1));
    EXPECT_EQ(rig.failures[0].message, "Histogram stream channel (sid) 7 already in use");
    // The first keeps its channel and works.
    std::atomic<int> calls{0};
    // A window delivered to the first module after the failed load shows that the stream callback
    // was not lost when the second constructor was unwound.
    rig.hist(0).setCallback([&](auto&, auto) { ++calls; });
    rig.model(0).push_window(1, std::vector<uint64_t>(16384, 1));
    EXPECT_TRUE(waitFor([&] { return calls == 1; }));
    // A claim ends with its module.
    rig.backend.close();
    EXPECT_TRUE(rig.backend.claimStreamChannel(7, nullptr));
    rig.backend.releaseStreamChannel(7, nullptr);
}

// Records that load, but without a synchronizer. The flag tells the two reasons apart: false when
// the record names no synchronizer, logged at TRACE, and true when it names one with an unusable
// bit, logged as a warning.
struct Ungrouped {
    const char* name;
    std::function<void(simboard::Record&)> edit;
    bool warns;
};

// Resizing to one word removes the synchronizer and its bit together, which is allowed, unlike the
// missing bit alone in the refusal table. 128 is the first bit past the limit. 65536 would become
// 0 if cut to 16 bits before the range check, and would then wrongly pass as a valid bit.
const Ungrouped ungrouped[] = {
    {"NullAlias", [](simboard::Record& r) { r.metadata[1] = 0xFFFFFFFF; }, false},
    {"NoWord1", [](simboard::Record& r) { r.metadata.resize(1); }, false},
    {"Bit128", [](simboard::Record& r) { r.metadata[2] = 128; }, true},
    {"Bit65536", [](simboard::Record& r) { r.metadata[2] = 65536; }, true},
};

class HistUngrouped : public ::testing::TestWithParam<Ungrouped> {};

TEST_P(HistUngrouped, LoadsWithoutSynchronizer) {
    HistRig rig;
    qeltest::LogCapture log;
    // addHist returns the record by reference, so the edit changes what load will read. It has to
    // happen before load.
    GetParam().edit(rig.addHist());
    rig.load();
    ASSERT_TRUE(rig.failures.empty()) << rig.failures[0].message;
    EXPECT_EQ(TA::synchronizer(rig.hist()), nullptr);
    // 0xFFFF is the value that stands for "no bit". It lies outside the accepted range, which ends
    // at 127.
    EXPECT_EQ(TA::syncBit(rig.hist()), 0xFFFF);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Invalid synchronizer bit"), GetParam().warns ? 1u : 0u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "No syncrhonizer associated"), GetParam().warns ? 0u : 1u);
    // No error line about the histogrammer's record (word 1 may be absent).
    for (const auto& r : log.records(libqelLog::ERROR))
        EXPECT_EQ(r.text.find(fmt::format("0x{:08x}", rig.layout.hist_base(0))), std::string::npos) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Table, HistUngrouped, ::testing::ValuesIn(ungrouped),
                         [](const auto& info) { return std::string(info.param.name); });

// The highest bit accepted, next to the 128 refused in the table above.
TEST(HistConstruction, BitAboveLimitLoadsUngrouped127Grouped) {
    HistRig rig;
    rig.addHist().metadata[2] = 127;
    rig.load();
    EXPECT_EQ(TA::syncBit(rig.hist()), 127);
    EXPECT_EQ(TA::synchronizer(rig.hist()), &rig.sync());
}

TEST(HistConstruction, GateOnA32BitConverter) {
    HistRig rig;
    rig.layout.set_converter(4000, 4, 12, 20);  // 2^32 LSBs: 4.194304 ms
    rig.addHist();
    rig.load();
    auto& h = rig.hist();
    rig.sim.bus().clear_log();
    // The gate counts whole overflow periods and is rounded down: 10 ms / 4.194304 ms = 2.38, so 2
    // is written and 2 * 4.194304 = 8.388608 ms is returned. Callers get the length in effect, not
    // the one they asked for.
    const auto g = h.setGateLen(std::chrono::milliseconds(10));
    EXPECT_NEAR(g.count(), 8.388608e-3, 1e-15);
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::GATE, 2}}));
    ASSERT_TRUE(h.getGateLen());
    EXPECT_EQ(h.getGateLen()->count(), g.count());
}

// A converter with a much shorter counter: 15625 ps * 2^8 = 4 us per overflow. A gate of 10 us is
// 2.5 periods, so again 2 is written and 8 us comes back.
TEST(HistConstruction, OverflowPeriodOf4us) {
    HistRig rig;
    rig.layout.set_converter(15625, 4, 12, 8);
    rig.addHist();
    rig.load();
    EXPECT_NEAR(TA::overflowPeriod(rig.hist()), 4e-6, 1e-18);
    rig.sim.bus().clear_log();
    EXPECT_NEAR(rig.hist().setGateLen(std::chrono::microseconds(10)).count(), 8e-6, 1e-18);
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::GATE, 2}}));
}

// ---- configuration ----

class HistConfig : public ::testing::Test {
protected:
    // Clears the traffic and log lines of the load, so that each test sees only what its own calls
    // cause. The bus log, the board's requests and the captured log are separate records, and each
    // has to be cleared. A failed assertion here keeps the test body from running.
    void SetUp() override {
        rig.addHist();
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        rig.sim.bus().clear_log();
        rig.sim.board().clear_requests();
        log.clear();
    }
    QelHistogrammerModule& h() { return rig.hist(); }

    HistRig rig;
    qeltest::LogCapture log;
};

// Input and expected result of one setBoundsRaw call, in LSBs. The hardware does not store edges:
// offset is the negated left edge, fsr is right minus left, and bitTrunc is the base 2 logarithm
// of the bin width.
struct BoundsCase {
    const char* name;
    BoundsRaw in;
    // expected registers and used bins
    int64_t offset;
    uint64_t fsr;
    uint8_t bitTrunc;
    uint64_t usedBins;
    bool cantSatisfy = false;
};

// Signed, unlike the module's own limit, so that it can be negated and mixed with edges. Offset is
// limited to 2^44 - 1 and fsr to 2^44. In EdgesBeyondLimits both are reached, so the right edge
// ends at 2^44 - (2^44 - 1) = 1, and 2^44 / 2^14 bins gives a width of 2^30.
constexpr int64_t FSR_MAX = int64_t(1) << 44;
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Bin widths are powers of two, and the window must fit in 16384 bins. For 100000 LSBs, 100000 /
// 16384 = 6.1, so the width is 8 and 12500 bins are used. A width of 4 would need 25000 bins and
// is raised to 8; 40 is lowered to 32, giving 3125 bins. With one edge and a width the window
// takes the full memory: 8 * 16384 = 131072, so a right edge of 1000 puts the left one at -130072.
// A width of 0 counts as 1, and at least two bins are used.
const BoundsCase boundsCases[] = {
    {"Edges", {0, std::nullopt, 100000}, 0, 100000, 3, 12500},
    {"EdgesNarrowBinRefused", {0, 4, 100000}, 0, 100000, 3, 12500, true},
    {"EdgesWiderBin", {0, 40, 100000}, 0, 100000, 5, 3125},
    {"LeftAndBin", {-500, 2, std::nullopt}, 500, 32768, 1, 16384},
    {"RightAndBin", {std::nullopt, 8, 1000}, 130072, 131072, 3, 16384},
    {"NarrowWindowTwoBins", {10, std::nullopt, 11}, -10, 1, 0, 2},
    {"BinBelowOneLsbLeftOnly", {0, 0, std::nullopt}, 0, 16384, 0, 16384},
    {"HugeBinLeftOnly", {0, std::numeric_limits<uint64_t>::max(), std::nullopt}, 0, uint64_t(FSR_MAX), 63, 2},
    {"HugeBinRightOnly", {std::nullopt, uint64_t(1) << 63, 0}, FSR_MAX - 1, uint64_t(FSR_MAX - 1), 63, 2},
    {"EdgesBeyondLimits", {I64_MIN, std::nullopt, I64_MAX}, FSR_MAX - 1, uint64_t(FSR_MAX), 30, 16384},
    {"AllThreeWithHugeBin", {-100, uint64_t(1) << 62, 100}, 100, 200, 62, 2},
};

class HistBounds : public HistConfig, public ::testing::WithParamInterface<BoundsCase> {};

// Pins the order of the writes, low word before high word for both 64-bit values, and the used
// bins stored minus one.
TEST_P(HistBounds, RegistersCachesAndUsedBins) {
    const auto& c = GetParam();
    const BoundsRaw got = h().setBoundsRaw(c.in);
    const uint64_t off = static_cast<uint64_t>(c.offset);
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::OFFSET_LO, uint32_t(off)},
                                                       {histreg::OFFSET_HI, uint32_t(off >> 32)},
                                                       {histreg::FSR_LO, uint32_t(c.fsr)},
                                                       {histreg::FSR_HI, uint32_t(c.fsr >> 32)},
                                                       {histreg::BIT_TRUNC, c.bitTrunc},
                                                       {histreg::USED_BINS, uint32_t(c.usedBins - 1)}}));
    // The returned bounds describe what was programmed. They can differ from the request through
    // rounding of the bin and clamping of the edges.
    EXPECT_EQ(got.left, -c.offset);
    EXPECT_EQ(got.right, int64_t(c.fsr) - c.offset);
    EXPECT_EQ(got.binWidth, uint64_t(1) << c.bitTrunc);
    EXPECT_EQ(TA::usedBins(h()), c.usedBins);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Can't satisfy binWidth requirement"), c.cantSatisfy ? 1u : 0u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, fmt::format("\tused bins = {:d}", c.usedBins)), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, fmt::format("\tbit_trunc = {:d}", c.bitTrunc)), 1u);
    // Cached: reading back makes no bus transfer and agrees.
    const std::size_t reads = histReads(rig);
    const BoundsRaw again = h().getBoundsRaw();
    EXPECT_EQ(histReads(rig), reads);
    EXPECT_EQ(again.left, got.left);
    EXPECT_EQ(again.right, got.right);
    EXPECT_EQ(again.binWidth, got.binWidth);
}

INSTANTIATE_TEST_SUITE_P(Table, HistBounds, ::testing::ValuesIn(boundsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A call that must throw and change nothing. The type is compared exactly, not by catch clause:
// std::invalid_argument derives from std::logic_error, and one row expects plain logic_error.
struct Refusal {
    const char* name;
    std::function<void(QelHistogrammerModule&)> call;
    const std::type_info& type;
    const char* text;
    bool running = false;   // refused because the histogram runs
    // Text of the one warning expected. Null means that no warning at all may be logged.
    const char* warning = nullptr;
};

using H = QelHistogrammerModule;
// At namespace scope, so the captureless lambdas in the table can use them.
const auto nan = std::numeric_limits<double>::quiet_NaN();
const auto inf = std::numeric_limits<double>::infinity();

// RightPlusOffsetNotPositive passes the order check, since -2^45 lies left of -(2^44 + 5). The
// offset is then clamped to 2^44 - 1, and right + offset = -6 leaves no window. The seconds rows
// with NaN or infinity must be caught before conversion to integers, which C++ leaves undefined
// for such values. Channel 4 is the first one missing, as the setup in the test below uses 3.
const Refusal refusals[] = {
    {"EdgesEqual", [](H& h) { h.setBoundsRaw(5, std::nullopt, 5); }, typeid(std::invalid_argument),
     "Left edge should be greater than right one"},
    {"RightBelowLeft", [](H& h) { h.setBoundsRaw(5, 2, 4); }, typeid(std::invalid_argument),
     "Left edge should be greater than right one"},
    {"LeftOnly", [](H& h) { h.setBoundsRaw(5, std::nullopt, std::nullopt); }, typeid(std::invalid_argument),
     "At least two parameters should be specified"},
    {"RightOnly", [](H& h) { h.setBoundsRaw(std::nullopt, std::nullopt, 5); }, typeid(std::invalid_argument),
     "At least two parameters should be specified"},
    {"BinOnly", [](H& h) { h.setBoundsRaw(std::nullopt, 4, std::nullopt); }, typeid(std::invalid_argument),
     "At least two parameters should be specified"},
    {"Nothing", [](H& h) { h.setBoundsRaw(BoundsRaw{}); }, typeid(std::invalid_argument),
     "At least two parameters should be specified"},
    {"RightPlusOffsetNotPositive", [](H& h) { h.setBoundsRaw(-(int64_t(1) << 45), std::nullopt, -(FSR_MAX + 5)); },
     typeid(std::logic_error), "right + offset < 0"},
    {"SecondsOneField", [](H& h) { h.setBounds(seconds_d(1e-9), std::nullopt, std::nullopt); },
     typeid(std::invalid_argument), "At least two parameters should be specified"},
    {"SecondsEdgesEqual", [](H& h) { h.setBounds(seconds_d(1e-9), std::nullopt, seconds_d(1e-9)); },
     typeid(std::invalid_argument), "Left edge should be greater than right one"},
    {"SecondsNegativeBin", [](H& h) { h.setBounds(seconds_d(0), seconds_d(-1e-12), seconds_d(1e-9)); },
     typeid(std::invalid_argument), "Bin width can't be negative"},
    {"SecondsNaNEdge", [](H& h) { h.setBounds(seconds_d(nan), std::nullopt, seconds_d(1e-9)); },
     typeid(std::invalid_argument), "Invalid bounds"},
    {"SecondsInfiniteEdge", [](H& h) { h.setBounds(seconds_d(0), std::nullopt, seconds_d(inf)); },
     typeid(std::invalid_argument), "Invalid bounds"},
    {"SecondsNaNBin", [](H& h) { h.setBounds(seconds_d(0), seconds_d(nan), std::nullopt); },
     typeid(std::invalid_argument), "Invalid bounds"},
    {"SecondsInfiniteBin", [](H& h) { h.setBounds(seconds_d(0), seconds_d(inf), std::nullopt); },
     typeid(std::invalid_argument), "Invalid bounds"},
    {"GateNaN", [](H& h) { h.setGateLen(seconds_d(nan)); }, typeid(std::invalid_argument), "Invalid gate length"},
    {"GateInfinite", [](H& h) { h.setGateLen(seconds_d(inf)); }, typeid(std::invalid_argument),
     "Invalid gate length"},
    {"GateNegative", [](H& h) { h.setGateLen(seconds_d(-1e-3)); }, typeid(std::invalid_argument),
     "Invalid gate length"},
    {"MeasSync", [](H& h) { h.setMeasCh(0, QelChannel::RISING); }, typeid(std::invalid_argument),
     "Sync channel (0) can't be used as measure channel"},
    {"MeasBoth", [](H& h) { h.setMeasCh(2, QelChannel::BOTH); }, typeid(std::invalid_argument),
     "Only RISING or FALLING edge are supported"},
    {"RefNone", [](H& h) { h.setRefCh(2, QelChannel::NONE); }, typeid(std::invalid_argument),
     "Only RISING or FALLING edge are supported"},
    {"RefChannelMissing", [](H& h) { h.setRefCh(4, QelChannel::RISING); }, typeid(std::invalid_argument),
     "Invalid channel number", false, "Invalid channel number 4"},
    {"MeasChannelMissing", [](H& h) { h.setMeasCh(65535, QelChannel::FALLING); }, typeid(std::invalid_argument),
     "Invalid channel number", false, "Invalid channel number 65535"},
    {"RunningBounds", [](H& h) { h.setBoundsRaw(0, std::nullopt, 100); }, typeid(std::runtime_error),
     "Can't change window edges while histogram is running", true},
    {"RunningSeconds", [](H& h) { h.setBounds(seconds_d(0), std::nullopt, seconds_d(1e-9)); },
     typeid(std::runtime_error), "Can't change window edges while histogram is running", true},
    {"RunningRef", [](H& h) { h.setRefCh(2, QelChannel::RISING); }, typeid(std::runtime_error),
     "Can't change channels while histogram is running", true},
    {"RunningMeas", [](H& h) { h.setMeasCh(2, QelChannel::RISING); }, typeid(std::runtime_error),
     "Can't change channels while histogram is running", true},
    {"RunningGate", [](H& h) { h.setGateLen(seconds_d(1e-3)); }, typeid(std::runtime_error),
     "Can't change gate length while histogram is running", true},
    {"RunningGateOff", [](H& h) { h.disableGate(); }, typeid(std::runtime_error),
     "Can't change gate length while histogram is running", true},
};

class HistRefusals : public HistConfig, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HistRefusals, NothingWrittenNothingCached) {
    const auto& c = GetParam();
    // Known settings first, so that the caches are filled.
    h().setBoundsRaw(-100, std::nullopt, 900);
    h().setGateLen(std::chrono::milliseconds(5));
    h().setMeasCh(3, QelChannel::FALLING);
    h().setRefCh(2, QelChannel::RISING);
    const BoundsRaw bounds = h().getBoundsRaw();
    const auto gate = h().getGateLen();
    rig.sim.bus().clear_log();
    rig.sim.board().clear_requests();
    log.clear();

    // Sets only the module's flag through the test access; no measurement is started on the board.
    if (c.running) TA::setRunning(h(), true);
    try {
        c.call(h());
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        // typeid on the caught reference gives the dynamic type, so a derived or a base class of
        // the expected one fails the check.
        EXPECT_EQ(typeid(e), c.type) << e.what();
        EXPECT_STREQ(e.what(), c.text);
    }
    if (c.running) TA::setRunning(h(), false);
    // Checked before any getter is called: a refusal may not even read from the board, so
    // validation has to come ahead of the first transfer.
    EXPECT_TRUE(rig.sim.board().requests().empty());
    if (c.warning)
        EXPECT_EQ(log.count(libqelLog::WARN, c.warning), 1u);
    else
        EXPECT_TRUE(log.records(libqelLog::WARN).empty()) << log.dump();
    // The caches still hold the settings, and answer without a transfer.
    const BoundsRaw after = h().getBoundsRaw();
    EXPECT_EQ(after.left, bounds.left);
    EXPECT_EQ(after.right, bounds.right);
    EXPECT_EQ(after.binWidth, bounds.binWidth);
    EXPECT_EQ(h().getGateLen(), gate);
    EXPECT_EQ(h().getMeasCh(), ChannelAndEdge(3, QelChannel::FALLING));
    EXPECT_EQ(h().getRefCh(), ChannelAndEdge(2, QelChannel::RISING));
    EXPECT_TRUE(rig.sim.board().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HistRefusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Seconds are divided by the LSB and then follow the rules of setBoundsRaw. Truncation is toward
// zero, so -0.5 becomes 0 rather than -1, and 100.7 becomes 100.
TEST_F(HistConfig, SecondsAreTruncatedAndSaturated) {
    const double lsb = h().converter.LSB;
    // 100.7 LSBs wide window from -0.5 LSB: truncated toward zero.
    auto b = h().setBounds(seconds_d(-0.5 * lsb), seconds_d(0.3 * lsb), seconds_d(100.7 * lsb));
    EXPECT_EQ(h().getBoundsRaw().left, 0);
    EXPECT_EQ(h().getBoundsRaw().right, 100);
    EXPECT_EQ(h().getBoundsRaw().binWidth, 1u);
    EXPECT_DOUBLE_EQ(b.right->count(), 100 * lsb);
    EXPECT_DOUBLE_EQ(b.binWidth->count(), lsb);
    // A window of a day and a bin of a year: edges end at the register
    // limits, the bin at the widest.
    b = h().setBounds(seconds_d(-86400), seconds_d(3e7), seconds_d(86400));
    EXPECT_EQ(h().getBoundsRaw().left, -(FSR_MAX - 1));
    EXPECT_EQ(h().getBoundsRaw().right, 1);
    EXPECT_EQ(h().getBoundsRaw().binWidth, uint64_t(1) << 63);
    EXPECT_EQ(TA::usedBins(h()), 2u);
    // Only a bin width below one LSB and one edge: bins of one LSB.
    h().setBounds(seconds_d(0), seconds_d(0.1 * lsb), std::nullopt);
    EXPECT_EQ(h().getBoundsRaw().binWidth, 1u);
    EXPECT_EQ(h().getBoundsRaw().right, 16384);
}

TEST_F(HistConfig, GateLengths) {
    const double period = TA::overflowPeriod(h());
    struct Row {
        double seconds;
        uint32_t written;
    };
    // A requested gate is never written as 0, because 0 in the register means that the gate is
    // off. Lengths below one period are therefore raised to 1, others are rounded down, and 1e30 s
    // saturates at the largest 32-bit count instead of wrapping.
    const Row rows[] = {{0, 1}, {0.5 * period, 1}, {2.9 * period, 2}, {1e30, 0xFFFFFFFF}};
    for (const Row& r : rows) {
        rig.sim.bus().clear_log();
        const auto g = h().setGateLen(seconds_d(r.seconds));
        EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::GATE, r.written}})) << r.seconds;
        EXPECT_DOUBLE_EQ(g.count(), r.written * period);
        EXPECT_EQ(h().getGateLen(), g);
    }
    EXPECT_EQ(log.count(libqelLog::TRACE, "Set gate length to 2 overflows"), 1u);
    rig.sim.bus().clear_log();
    h().disableGate();
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::GATE, 0}}));
    EXPECT_FALSE(h().getGateLen());
    EXPECT_EQ(log.count(libqelLog::TRACE, "Histogram gate disabled"), 1u);
}

// Bit 31 is clear for FALLING, so channel 0 FALLING is the word 0. Channel 0 is accepted as
// reference although it is refused as measure channel. The two calls also cover both ways of
// passing an input, as a pair and as separate arguments.
TEST_F(HistConfig, InputsWriteTheSelectWords) {
    h().setMeasCh(QelHistogrammerModule::ChannelAndEdge(3, QelChannel::FALLING));
    h().setRefCh(0, QelChannel::FALLING);
    EXPECT_EQ(histWrites(rig), (std::vector<RegWrite>{{histreg::MEAS, 0x00000003}, {histreg::REF, 0x00000000}}));
}

TEST_F(HistConfig, CachedGettersMakeNoTransfer) {
    // After construction the inputs are known; bounds and multi-hit are
    // read once, then cached.
    h().getMeasCh();
    h().getRefCh();
    h().getGateLen();
    EXPECT_EQ(histReads(rig), 0u);
    // The two getters share one cache: together they cost five reads, and the later getBoundsRaw
    // adds none. SetUp has cleared the requests, so the counts start from zero.
    h().getBoundsRaw();
    h().getBounds();
    EXPECT_EQ(histReads(rig), 5u);
    h().getMultiHit();
    EXPECT_EQ(histReads(rig), 6u);
    h().getBoundsRaw();
    h().getMultiHit();
    h().getAccumulate();
    EXPECT_EQ(histReads(rig), 6u);
}

// The setter fills the cache, so only a module constructed after it can show that the value is
// read back from the register. The board keeps its registers over the reload, and h() looks the
// module up again on each call.
TEST_F(HistConfig, MultiHitRoundTripThroughAFreshModule) {
    for (bool on : {true, false, true}) {
        h().setMultiHit(on);
        EXPECT_EQ(rig.model().reg(histreg::MULTIHIT), on ? 1u : 0u);
        EXPECT_EQ(h().getMultiHit(), on);
        rig.reload();
        ASSERT_TRUE(rig.failures.empty());
        EXPECT_EQ(h().getMultiHit(), on);
    }
}

TEST_F(HistConfig, BoundsReadFromTheBoardByAFreshModule) {
    // The offset of 2^40 and the width of 3 * 2^40 have only zeros in their low 32 bits, so a
    // module that dropped or swapped the high words would fail. A bin of 2^20 would need far more
    // than 16384 bins and is raised to 2^28, which is why the comparison uses the bounds read back
    // and not the arguments.
    h().setBoundsRaw(-(int64_t(1) << 40), 1 << 20, int64_t(1) << 41);
    const BoundsRaw set = h().getBoundsRaw();
    const auto seconds = h().getBounds();
    rig.reload();
    const BoundsRaw read = h().getBoundsRaw();
    EXPECT_EQ(read.left, set.left);
    EXPECT_EQ(read.right, set.right);
    EXPECT_EQ(read.binWidth, set.binWidth);
    EXPECT_DOUBLE_EQ(h().getBounds().left->count(), seconds.left->count());
}

}  // namespace

}  // namespace hist_module_test
