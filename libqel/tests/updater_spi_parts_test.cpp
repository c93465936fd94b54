// The SPI flash parts' protection against the simulated chips: the ranges
// their register bits give, setting a range, the construction report and the
// register-access words.

#include "updater_rig.h"

#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/bitstreamupdater/S25FLxxxSxxxxxx0.h"

#include <gtest/gtest.h>

#include <set>

namespace updater_spi_parts_test {

using namespace updatertest;
using namespace std::chrono_literals;
using simboard::FlashModel;
using simboard::FlashPart;
using Range = std::pair<uint32_t, uint32_t>;

namespace {

constexpr uint32_t BASE = 0x00070000;
constexpr uint32_t MiB = 1u << 20;

using L064 = SPIMemory::S25FL064L;
using SFamily = SPIMemory::S25FLxxxSxxxxxx0;

// Scope guard for the request timeout: the constructor sets it and the destructor passes zero,
// also when a failed assertion or an exception leaves the test early. The setter takes no rig or
// module, so without the guard a short timeout would carry over into the tests that follow.
struct RequestTimeout {
    explicit RequestTimeout(std::chrono::nanoseconds t) { qel_test::setFlashRequestTimeout(t); }
    ~RequestTimeout() { qel_test::setFlashRequestTimeout(std::chrono::nanoseconds(0)); }
};

// Fixture for one part class. The simulated chip is registered in the constructor because the
// flash member is a reference and must be bound there; the rig is opened in SetUp, and each test
// builds the part itself through make(), which lets it prepare registers first.
template <class Part>
class PartTest : public ::testing::Test {
protected:
    PartTest(FlashPart part, uint32_t memory)
        : flash(rig.flash({.base = BASE, .part = part, .memory_size = memory})) {}
    void SetUp() override { rig.open(); }
    // Builds the part directly on the rig's connection, without the loader. The caller owns the
    // result as a local of the test body, so the part is destroyed before the rig it talks
    // through.
    std::unique_ptr<Part> make() {
        return std::make_unique<Part>(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
    }

    // Must stay declared before flash: members are initialised in declaration order, and the flash
    // reference comes from a call on the rig.
    UpdaterRig rig;
    FlashModel& flash;
    qeltest::LogCapture log;
};

class L064Test : public PartTest<L064> {
protected:
    L064Test() : PartTest(FlashPart::S25FL064L, 8 * MiB) {}
};

class SFamilyTest : public PartTest<SFamily> {
protected:
    SFamilyTest() : PartTest(FlashPart::S25FLxxxS, 16 * MiB) {}
};

// Raw register bytes with the half-open range they stand for. {0, 0} means that nothing is
// protected.
struct RegCase {
    uint8_t status, config;
    Range range;
};

// Holds the module and the simulated chip against one hand-written table, so a mistake shared by
// both decoders would still show up.
TEST_F(L064Test, RangesOfTheRegisterBits) {
    auto m = make();
    const uint32_t size = 8 * MiB;
    // With BP in bits 4 to 2, status 0x04 is BP 1: 8 MiB / 64 = 131072 bytes at the top. 0x20
    // moves the range to the bottom, and 0x40 switches to small units, so 0x64 covers 4096 bytes.
    // Config 0x40 inverts the result: 0x24 alone gives [0, 131072), and with it [131072, size).
    const RegCase cases[] = {
        {0x04, 0x00, {size - 131072, size}}, {0x24, 0x00, {0, 131072}},      {0x64, 0x00, {0, 4096}},
        {0x58, 0x00, {8355840, size}},       {0x1C, 0x00, {0, size}},        {0x00, 0x40, {0, size}},
        {0x1C, 0x40, {0, 0}},                {0x00, 0x00, {0, 0}},           {0x24, 0x40, {131072, size}},
        {0x04, 0x40, {0, size - 131072}},
    };
    for (const auto& c : cases) {
        // The registers change underneath a part that was built once, so getProtectedRegion() has
        // to read them again on each call; a value kept from construction would fail from the
        // second case on.
        flash.set_registers(c.status, c.config);
        EXPECT_EQ(m->getProtectedRegion(), c.range) << std::hex << int(c.status) << " " << int(c.config);
        EXPECT_EQ(flash.protected_range(), c.range);  // the chip agrees
    }
}

TEST_F(SFamilyTest, RangesOfTheRegisterBits) {
    auto m = make();
    const uint32_t size = 16 * MiB;
    // Here the bottom flag is config bit 0x20 instead of a status bit. BP 1 covers 16 MiB / 64 =
    // 262144 bytes, BP 6 covers half the chip from 8388608, and BP 7 covers all of it.
    const RegCase cases[] = {
        {0x00, 0x00, {0, 0}},
        {0x04, 0x00, {size - 262144, size}},
        {0x18, 0x00, {8388608, size}},
        {0x1C, 0x20, {0, size}},
        {0x04, 0x20, {0, 262144}},
    };
    for (const auto& c : cases) {
        flash.set_registers(c.status, c.config);
        EXPECT_EQ(m->getProtectedRegion(), c.range) << std::hex << int(c.status);
        EXPECT_EQ(flash.protected_range(), c.range);
    }
    // Two of the cases use status 0x04 and two use config 0x20, so a count of 2 means one trace
    // line per register and query. The registers read zero at construction and add nothing here.
    EXPECT_EQ(log.count(libqelLog::TRACE, "Status reg: 00000100"), 2u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::TRACE, "Config reg: 00100000"), 2u);
}

// Every range the chip can protect, by the chip's own table: the bits over
// all values, the other bits as `others`.
std::set<Range> reachable(FlashModel& flash, uint8_t statusMask, uint8_t config) {
    std::set<Range> ranges;
    // Walks all 256 status values and skips those with a bit outside the mask: 0x7C leaves 32
    // values, 0x1C leaves 8. The set folds together values that encode the same range.
    for (unsigned v = 0; v < 256; ++v) {
        if (v & ~statusMask) continue;
        // This overwrites the chip's registers and leaves the last value in place, so callers set
        // their own starting registers afterwards.
        flash.set_registers(static_cast<uint8_t>(v), config);
        ranges.insert(flash.protected_range());
    }
    return ranges;
}

// Sets each reachable range in turn, starting from whatever the previous one left in the register,
// and reads it back through both the chip and the module.
TEST_F(L064Test, EveryReachableRangeRoundTrips) {
    auto m = make();
    // Without this, setProtectedRegion() throws std::runtime_error, as SettingNeedsUnlock shows.
    m->unlock = true;
    // Setting a range leaves CMP as it is, so each CMP value needs its own pass with the ranges
    // that are reachable under that value.
    for (uint8_t cmp : {uint8_t{0x00}, uint8_t{0x40}}) {
        const uint8_t config = cmp | 0x02;      // another CONFIG bit that must stay
        // Has to run before the set_registers() call below, because collecting the ranges changes
        // the registers.
        const auto ranges = reachable(flash, 0x7C, config);
        flash.set_registers(0x83, config);      // STATUS bits 7, 1, 0 must stay
        for (const Range& r : ranges) {
            SCOPED_TRACE(::testing::Message() << "cmp " << int(cmp) << " [" << r.first << ", " << r.second << ")");
            // Any pair of equal bounds asks for no protection. 5, 5 is used to show that the
            // bounds need not be zero; the range read back is still the chip's own empty range.
            if (r.first == r.second) {
                m->setProtectedRegion(5, 5);
            } else {
                m->setProtectedRegion(r.first, r.second);
            }
            EXPECT_EQ(flash.protected_range(), r);
            EXPECT_EQ(m->getProtectedRegion(), r);
            // 0x83 is the complement of the 0x7C searched over, so together they cover the whole
            // status byte: protection bits may change, the other three may not.
            EXPECT_EQ(flash.status_reg() & 0x83, 0x83);
            EXPECT_EQ(flash.config_reg(), config);
        }
    }
}

// Pins which register value is chosen for a range, not just the range that results, since
// different bit patterns can protect the same bytes.
TEST_F(L064Test, SearchOrderDecidesTheEncoding) {
    auto m = make();
    m->unlock = true;
    m->setProtectedRegion(0, 32768);
    // In small units BP 4 gives 4096 << 3 = 32768 bytes. The value is 0x70, which is the 01110000
    // that the second call then logs as its current status.
    EXPECT_EQ(flash.status_reg(), 0x40 | 0x20 | (4 << 2));  // SEC, TBPROT, BP 4
    EXPECT_EQ(log.count(libqelLog::INFO, "SEC = true, TBPROT = true, BP = 4"), 1u) << log.dump();
    m->setProtectedRegion(0, 131072);
    // 131072 bytes is 8 MiB / 64, so BP 1 in large units fits and the small-unit bit is cleared
    // again: 0x24, or 00100100.
    EXPECT_EQ(flash.status_reg(), 0x20 | (1 << 2));
    EXPECT_EQ(log.count(libqelLog::INFO, "Current status reg: 01110000"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::INFO, "New     status reg: 00100100"), 1u) << log.dump();
}

// With CMP set the meaning of BP is inverted: BP 0 would protect the whole chip, so protection is
// removed by writing BP 7, status 0x1C. CMP itself stays set.
TEST_F(L064Test, RemovingWithCMPWritesBP7) {
    auto m = make();
    m->unlock = true;
    flash.set_registers(0x04, 0x40);
    m->setProtectedRegion(5, 5);
    EXPECT_EQ(flash.status_reg(), 0x1C);
    EXPECT_EQ(flash.protected_range(), Range(0, 0));
    EXPECT_EQ(log.count(libqelLog::INFO, "Currently, this function will not change the CMP bit value. Current value: 1"),
              1u);
    EXPECT_EQ(log.count(libqelLog::INFO, "Removing protection"), 1u);
}

TEST_F(L064Test, UnreachableRangeWritesNothing) {
    auto m = make();
    m->unlock = true;
    // Building the part already read registers, so the request list is emptied to leave only the
    // traffic of the refused call.
    flash.clear_requests();
    try {
        m->setProtectedRegion(0, 1000);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid protection range. See memory datasheet");
    }
    // Reading registers during the search is allowed; what must not appear is a register write,
    // since the chip would then be left with some other range than the one asked for.
    for (const auto& r : flash.requests()) EXPECT_NE(r.offset, FlashModel::WRITE_REGS);
}

// The range is a valid one and unlock is left at its default, so the refusal can come only from
// the lock. The status register must still be untouched.
TEST_F(L064Test, SettingNeedsUnlock) {
    auto m = make();
    EXPECT_THROW(m->setProtectedRegion(0, 131072), std::runtime_error);
    EXPECT_EQ(flash.status_reg(), 0);
}

// On this part TBPROT is one-time programmable, so a range can be set only on the side that the
// bit already selects. Both sides are tried with the bit preset accordingly.
TEST_F(SFamilyTest, TBPROTIsNeverChanged) {
    auto m = make();
    m->unlock = true;
    for (uint8_t tb : {uint8_t{0x00}, uint8_t{0x20}}) {
        for (const Range& r : reachable(flash, 0x1C, tb)) {
            // Clears BP before each range, so every request starts from an unprotected chip and
            // cannot pass merely because the previous setting was still there.
            flash.set_registers(0x00, tb);
            if (r.first == r.second)
                m->setProtectedRegion(0, 0);
            else
                m->setProtectedRegion(r.first, r.second);
            EXPECT_EQ(flash.protected_range(), r);
            EXPECT_EQ(m->getProtectedRegion(), r);
        }
    }
    // Covers both passes at once: across all the ranges set above, the chip saw no attempt to
    // change the bit.
    EXPECT_TRUE(flash.tbprot_attempts().empty());
    // A bottom range needs TBPROT set.
    flash.set_registers(0x00, 0x00);
    flash.clear_requests();
    // The passes above logged the same line with value 0, so the count of 1 below holds only after
    // clearing.
    log.clear();
    // 262144 bytes from address 0 is BP 1 at the bottom. With TBPROT clear the same BP protects
    // the top instead, so the range must be refused.
    EXPECT_THROW(m->setProtectedRegion(0, 262144), std::invalid_argument);
    for (const auto& r : flash.requests()) EXPECT_NE(r.offset, FlashModel::WRITE_REGS);
    EXPECT_EQ(log.count(libqelLog::INFO,
                        "Wanning: this function will not change the one-time-prog TBPROT bit value. Current value: 0"),
              1u);
}

// One register value with the line the constructor must log. The level is part of the expectation,
// because it differs between the cases.
struct ReportCase {
    const char* name;
    uint8_t status;
    libqelLog::level_t level;
    const char* line;
};

TEST(PartReports, ConstructionLines) {
    // 0x20 | (6 << 2) is BP 6 at the bottom, 32 times 131072 bytes, which ends at 0x00400000.
    // Status 0x04 protects the top 0x20000 bytes, from 0x007e0000. The misspelt word matches the
    // logged text and must stay as it is.
    const ReportCase l064[] = {
        {"None", 0x00, libqelLog::INFO, "Warning: SPI memory is not protected"},
        {"FirstHalf", 0x20 | (6 << 2), libqelLog::TRACE, "First half of SPI memory is protected - [0x00000000, 0x00400000)"},
        {"Other", 0x04, libqelLog::INFO, "SPI memory proteced range: [0x007e0000, 0x00800000)"},
    };
    for (const auto& c : l064) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FL064L, .status = c.status});
        rig.open();
        // Has to exist before the part is built, because the lines under test are logged by its
        // constructor.
        qeltest::LogCapture log;
        L064 m(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
        EXPECT_EQ(log.count(libqelLog::TRACE, "Created memory S25FL064L"), 1u);
        EXPECT_EQ(log.count(c.level, c.line), 1u) << log.dump();
    }
    // The same BP 1 is 0x40000 bytes on a 16 MiB chip, so the range starts at 0x00fc0000. This
    // part's unprotected line has no "Warning:" prefix.
    const ReportCase sFamily[] = {
        {"None", 0x00, libqelLog::INFO, "SPI memory is not protected"},
        {"Top", 0x04, libqelLog::INFO, "SPI memory proteced range: [0x00fc0000, 0x01000000)"},
    };
    for (const auto& c : sFamily) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FLxxxS, .memory_size = 16 * MiB, .status = c.status});
        rig.open();
        qeltest::LogCapture log;
        SFamily m(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
        EXPECT_EQ(log.count(libqelLog::TRACE, "Created memory S25FLxxxSxxxxxx0"), 1u);
        EXPECT_EQ(log.count(c.level, c.line), 1u) << log.dump();
    }
}

// Runs the full three by three grid: a chip answers the register accesses of its own class, and
// the six mismatched pairs end in std::runtime_error.
TEST(PartAccessWords, EachChipTakesItsOwnClass) {
    for (FlashPart part : {FlashPart::S25FL064L, FlashPart::S25FLxxxS, FlashPart::generic}) {
        UpdaterRig rig;
        auto& flash = rig.flash({.base = BASE, .part = part, .memory_size = 16 * MiB});
        rig.open();
        const auto build = [&](FlashPart as) -> std::unique_ptr<BitstreamUpdaterModule_v4> {
            if (as == FlashPart::S25FL064L)
                return std::make_unique<L064>(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
            if (as == FlashPart::S25FLxxxS)
                return std::make_unique<SFamily>(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
            auto m = std::make_unique<BitstreamUpdaterModule_v4>(rig.vorn(), 0, rig.backend, nullptr,
                                                                            rig.node(flash), 0);
            // The two part classes read registers while being built. This explicit read gives the
            // base class a register access as well, so that a mismatch can show there too.
            m->readReg(BitstreamUpdaterModule_v4::STATUS);
            return m;
        };
        // All three builds share one rig and one address. Each result is a temporary destroyed at
        // the end of its statement, which frees the address range for the next build.
        for (FlashPart as : {FlashPart::S25FL064L, FlashPart::S25FLxxxS, FlashPart::generic}) {
            if (as == part) {
                EXPECT_NO_THROW(build(as));
            } else {
                EXPECT_THROW(build(as), std::runtime_error);
            }
        }
    }
}

TEST(PartConstruction, TimedOutRegisterReadLeavesNoRange) {
    RequestTimeout timeout(200ms);
    UpdaterRig rig;
    auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FL064L});
    rig.open();
    // Queued after open() and before the part is built, so that the unanswered request is the
    // constructor's first register access.
    flash.next_response({.timing = FlashModel::Timing::never});
    try {
        L064 m(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting module response");
    }
    // The range is free again.
    EXPECT_FALSE(rig.vorn().setRangeCallback(BASE + 0x10, BASE + 0x10, {}, {}));
    // The check above registered a range of its own to prove the address was free, so it has to be
    // taken back before the rig goes away.
    rig.vorn().deleteRangeCallback(BASE + 0x10);
}

// Repeats one query over the pty front end. Status 0x24 is BP 1 at the bottom, hence 131072 bytes
// from address 0.
TEST(PartPty, ProtectionQuery) {
    UpdaterRig rig(qeltest::Frontend::Pty);
    auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FL064L, .status = 0x24});
    rig.open();
    L064 m(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash));
    EXPECT_EQ(m.getProtectedRegion(), Range(0, 131072));
}

}  // namespace

}  // namespace updater_spi_parts_test
