// The histogram synchronizer against the board model: construction, bit
// changes and their refusals, and the staging of bits until apply.

#include "hist_rig.h"
#include "log_capture.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace hist_sync_test {

using namespace histtest;
using simboard::HistSyncModel;
using Write = HistSyncModel::Write;
namespace syncreg = simboard::syncreg;

namespace {

void PrintTo(const Write& w, std::ostream* os) { *os << "{+0x" << std::hex << w.offset << ", 0x" << w.value << "}"; }

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        // Building the synchronizer writes the four mask words and the key; clearing them leaves
        // just the test's own writes to compare. The staged and applied masks start out as all
        // ones.
        rig.syncModel->clear_writes();
        log.clear();
    }
    uint32_t base() { return rig.layout.sync_addr; }
    /// Stages `value` in word w through the bus, as another writer would.
    void stage(unsigned w, uint32_t value) {
        uint32_t st = simboard::STATUS_OK;
        // w runs from 0 to 3, which gives offsets 0x204 to 0x210. The module has not written this
        // value itself, so a later setBit() must read the register to get the right result.
        rig.sim.bus().write(base() + syncreg::BITMASK0 + 4 * w, value, st);
        rig.syncModel->clear_writes();
    }

    HistRig rig;
    qeltest::LogCapture log;
};

TEST(SyncConstruction, SetsAllBitsThenApplies) {
    HistRig rig;
    qeltest::LogCapture log;
    rig.load();
    ASSERT_TRUE(rig.failures.empty());
    const uint32_t key = simboard::HIST_COMMAND_KEY;
    // The comparison includes the order: the key at 0x200 makes the model take over the staged
    // words, so it has to come after the four masks or stale bits would be applied.
    EXPECT_EQ(rig.syncModel->writes(),
              (std::vector<Write>{{0x204, 0xFFFFFFFF}, {0x208, 0xFFFFFFFF}, {0x20C, 0xFFFFFFFF}, {0x210, 0xFFFFFFFF},
                                  {0x200, key}}));
    EXPECT_EQ(rig.syncModel->apply_count(), 1u);
    for (unsigned w = 0; w < 4; ++w) EXPECT_EQ(rig.syncModel->applied(w), 0xFFFFFFFFu);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "All histograms enabled"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Applying bitmasks"), 1u);
    EXPECT_STREQ(rig.sync().name(), "Qel Histogram Synchronizer");
    EXPECT_EQ(rig.sync().typeID(), 0xF09F94ABu);
}

TEST(SyncConstruction, NotPresentFailsTheLoad) {
    HistRig rig;
    rig.load([&](simboard::Image& img) {
        // The synchronizer's record, but another module's word at its address.
        for (auto& r : img.records)
            if (r.tid == simboard::HIST_SYNC_TID) r.place_tid = false;
    });
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].reason, QelBackend::NOT_PRESENT);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Qel Histogram Synchronizer"));
    // The failed load must not have written to the address, since another module's word was found
    // there.
    EXPECT_TRUE(rig.syncModel->writes().empty());
}

TEST_F(SyncTest, SingleBitReadModifyWrite) {
    stage(1, 0x00000000);
    // Bit 35 is bit 3 of word 35 / 32 = 1, hence the value 0x8 at 0x208. The word was staged as
    // zero first, because in a word of ones a set bit would change nothing.
    rig.sync().setBit(35, true);
    EXPECT_EQ(rig.syncModel->writes(), (std::vector<Write>{{0x208, 0x00000008}}));
    EXPECT_EQ(log.count(libqelLog::TRACE, fmt::format("Writing 0x00000008 to 0x{:08x}", base() + 0x208)), 1u);

    rig.sync().setBit(0, false);
    EXPECT_EQ(rig.syncModel->staged(0), 0xFFFFFFFEu);
    EXPECT_EQ(rig.syncModel->staged(1), 0x00000008u);
}

TEST_F(SyncTest, ListWritesAllFourWordsOnce) {
    // Bit 33 is bit 1 of word 1, hence 0xFFFFFFFD. The list form changes a copy of the four words
    // and writes them back in one pass, words 2 and 3 included though no bit of theirs changed.
    rig.sync().setBit(std::vector<uint32_t>{0, 33}, false);
    EXPECT_EQ(rig.syncModel->writes(), (std::vector<Write>{{0x204, 0xFFFFFFFE},
                                                            {0x208, 0xFFFFFFFD},
                                                            {0x20C, 0xFFFFFFFF},
                                                            {0x210, 0xFFFFFFFF}}));
    rig.syncModel->clear_writes();
    rig.sync().setBit(std::vector<uint32_t>{}, true);  // rewrites unchanged
    EXPECT_EQ(rig.syncModel->writes().size(), 4u);
    EXPECT_EQ(rig.syncModel->staged(0), 0xFFFFFFFEu);
}

struct BitCase {
    uint32_t bit;
    bool accepted;
};

class SyncBitLimits : public SyncTest, public ::testing::WithParamInterface<std::tuple<BitCase, bool>> {};

TEST_P(SyncBitLimits, RefusedBeforeAnyAccess) {
    const auto [c, listForm] = GetParam();
    // Accepted bit 127 is bit 31 of word 3; with the word zeroed first the result must be exactly
    // 0x80000000.
    stage(3, 0);
    rig.sim.board().clear_requests();
    const auto call = [&, c = c, listForm = listForm] {
        // The list starts with the valid bit 1, so a bad number behind it shows whether the whole
        // list is checked before a register is touched.
        if (listForm)
            rig.sync().setBit(std::vector<uint32_t>{1, c.bit}, true);
        else
            rig.sync().setBit(c.bit, true);
    };
    if (c.accepted) {
        call();
        EXPECT_EQ(rig.syncModel->staged(3), 0x80000000u);
    } else {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid bit number");
        }
        // Nothing read or written: no word outside the four, and no word of
        // the list's copy written back.
        EXPECT_TRUE(rig.sim.board().requests().empty());
        EXPECT_TRUE(rig.syncModel->writes().empty());
    }
}

// 127 is the last valid bit. 128 and 159 are the ends of what would be a fifth word, 160 starts a
// sixth, and 0xFFFFFFFF is the largest input. Each runs in both forms of setBit().
INSTANTIATE_TEST_SUITE_P(Table, SyncBitLimits,
                         ::testing::Combine(::testing::Values(BitCase{127, true}, BitCase{128, false},
                                                              BitCase{159, false}, BitCase{160, false},
                                                              BitCase{0xFFFFFFFF, false}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return "Bit" + std::to_string(std::get<0>(info.param).bit) +
                                    (std::get<1>(info.param) ? "_List" : "_Single");
                         });

TEST_F(SyncTest, BitActsOnlyAfterApply) {
    // This changes just the staged word: clearing bit 5 gives 0xFFFFFFFF - 0x20 = 0xFFFFFFDF
    // there, while the applied mask keeps the bit until apply() writes the key.
    rig.sync().setBit(5, false);
    EXPECT_EQ(rig.syncModel->staged(0), 0xFFFFFFDFu);
    EXPECT_TRUE(rig.syncModel->applied_bit(5));
    rig.sync().apply();
    EXPECT_FALSE(rig.syncModel->applied_bit(5));
    EXPECT_EQ(rig.syncModel->writes().back().value, simboard::HIST_COMMAND_KEY);

    // A word written without the key changes nothing applied.
    uint32_t st = simboard::STATUS_OK;
    rig.sim.bus().write(base() + syncreg::APPLY, 0x12345678, st);
    rig.sync().setBit(5, true);
    EXPECT_FALSE(rig.syncModel->applied_bit(5));
}

TEST_F(SyncTest, RegisterFailurePropagates) {
    rig.sim.bus().set_status(base() + 0x208, base() + 0x208, simboard::STATUS_SLAVE_ERROR);
    EXPECT_THROW(rig.sync().setBit(40, true), CommunicationException);
    // Bit 2 lies in word 0, yet the call fails on word 1: the list form reads the four words
    // before it writes one, so a failed read leaves the masks unchanged.
    EXPECT_THROW(rig.sync().setBit(std::vector<uint32_t>{2}, true), CommunicationException);
    EXPECT_TRUE(rig.syncModel->writes().empty());
}

TEST_F(SyncTest, FifthWordIsOutsideTheMap) {
    // The model's fifth word answers a decode error: the module never
    // reaches it (checked above); the bus says so when asked directly.
    auto r = rig.vorn().read(base() + syncreg::OUTSIDE, 1, mme_common::BurstType::INCR).get();
    EXPECT_EQ(r.first, make_error_code(mme_error::decode_error));
}

}  // namespace

}  // namespace hist_sync_test
