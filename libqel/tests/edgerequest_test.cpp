// Edge requests against the simulated board: the register follows the union
// of the live requests, checked in the board's write log.

#include "converter_rig.h"
#include "qelchannel_test_hooks.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace edgerequest_test {

using namespace convtest;
using simboard::ConverterLayout;
using simboard::Op;
using E = QelChannel::edgeTrigger_type;
using Counts = qel_test::EdgeCounts;

namespace {

constexpr uint32_t NO_WRITE = 0xFFFFFFFF;

// Fixture with a loaded converter of channels 0 to 3. Requests go in through the channel objects,
// while results are read from the board models' registers and write logs, so a wrong write can't
// hide behind a cached value.
class EdgeTest : public ::testing::Test {
protected:
    EdgeTest() : rig([] {
        ConverterLayout l;
        l.order_checker = false;
        return l;
    }()) {}
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        // Loading may leave accesses and messages behind. The tests compare whole write lists and
        // exact message counts, so both logs must start empty.
        for (uint32_t i = 0; i < 4; ++i) rig.model(i).clear_log();
        log.clear();
    }
    std::vector<uint32_t> writes(uint32_t i) { return edgeWrites(rig, i); }
    Counts counts(uint32_t i) { return qel_test::edgeCounts(rig.ch(i)); }

    ConverterRig rig;
    qeltest::LogCapture log;
};

// ---- the decision table, row by row (counts set directly) ----

struct TableRow {
    const char* name;
    uint32_t channel;
    // In the order rising, falling, any: {2, 0, 1} stands for two rising requests and one any-edge
    // request.
    Counts counts;
    uint32_t current;  ///< register value before the update
    uint32_t written;  ///< NO_WRITE: nothing written
    bool syncError;    ///< "Internal error : can't request FALLING on SYNC"
};

// The result depends on the counts and, when any-edge requests alone decide, on the register's
// present value. Channel 0 is the sync input, which can't use falling edges: {1, 1, 0} there is
// cut to rising, and {0, 1, 0} to nothing. The row with 0x5 shows that bits above the lowest two
// don't count: 5 & 3 is 1, RISING, so nothing is written.
const TableRow tableRows[] = {
    // rising and falling: BOTH
    {"RisingFalling", 3, {1, 1, 0}, E::NONE, E::BOTH, false},
    {"RisingFallingAnyAlreadyBoth", 3, {1, 1, 1}, E::BOTH, NO_WRITE, false},
    // rising only: RISING
    {"RisingFromBoth", 3, {1, 0, 0}, E::BOTH, E::RISING, false},
    {"RisingAnyFromFalling", 3, {2, 0, 1}, E::FALLING, E::RISING, false},
    {"RisingAlreadyWithJunkBits", 3, {1, 0, 0}, 0x5, NO_WRITE, false},
    // falling only: FALLING
    {"FallingFromRising", 3, {0, 1, 0}, E::RISING, E::FALLING, false},
    {"FallingAnyFromNone", 3, {0, 1, 1}, E::NONE, E::FALLING, false},
    // any only: a single edge in use stays
    {"AnyKeepsRising", 3, {0, 0, 1}, E::RISING, NO_WRITE, false},
    {"AnyKeepsFalling", 3, {0, 0, 2}, E::FALLING, NO_WRITE, false},
    {"AnyFromNone", 3, {0, 0, 1}, E::NONE, E::RISING, false},
    {"AnyFromBoth", 3, {0, 0, 1}, E::BOTH, E::RISING, false},
    // nothing: NONE
    {"NothingFromBoth", 3, {0, 0, 0}, E::BOTH, E::NONE, false},
    {"NothingAlreadyNone", 3, {0, 0, 0}, E::NONE, NO_WRITE, false},
    // sync input: the falling edge is corrected away
    {"SyncBothWithoutAny", 0, {1, 1, 0}, E::NONE, E::RISING, true},
    {"SyncFallingWithoutAny", 0, {0, 1, 0}, E::RISING, E::NONE, true},
    {"SyncFallingWithoutAnyAlreadyNone", 0, {0, 1, 0}, E::NONE, NO_WRITE, true},
    {"SyncBothWithAny", 0, {1, 1, 1}, E::FALLING, E::RISING, true},
    {"SyncFallingWithAnyKeepsRising", 0, {0, 1, 1}, E::RISING, NO_WRITE, true},
    {"SyncFallingWithAnyKeepsFalling", 0, {0, 1, 1}, E::FALLING, NO_WRITE, true},
    {"SyncFallingWithAnyFromNone", 0, {0, 1, 1}, E::NONE, E::RISING, true},
    {"SyncFallingWithAnyFromBoth", 0, {0, 1, 1}, E::BOTH, E::RISING, true},
    {"SyncAnyFromBoth", 0, {0, 0, 1}, E::BOTH, E::RISING, false},
    {"SyncRisingFromBoth", 0, {1, 0, 0}, E::BOTH, E::RISING, false},
};

class Table : public EdgeTest, public ::testing::WithParamInterface<TableRow> {};

// Setting the counts directly reaches states that requests don't produce, such as a falling count
// on the sync input, which requestEdge() narrows away first.
TEST_P(Table, Row) {
    const TableRow& r = GetParam();
    ChannelModel& m = rig.model(r.channel);
    // Goes past the channel object, so the update gets the right start value only if it reads the
    // register afresh.
    m.set_word(ChannelModel::EDGETRIGGER, r.current);
    qel_test::updateEdgesWith(rig.ch(r.channel), r.counts);

    EXPECT_EQ(m.reads(ChannelModel::EDGETRIGGER), r.written == NO_WRITE ? 1u : 2u);  // fresh read (+ read-back)
    EXPECT_EQ(writes(r.channel), r.written == NO_WRITE ? std::vector<uint32_t>{} : std::vector<uint32_t>{r.written});
    EXPECT_EQ(log.count(libqelLog::ERROR, "Internal error : can't request FALLING on SYNC"), r.syncError ? 1u : 0u);
    if (r.written != NO_WRITE) {
        EXPECT_EQ(log.count(libqelLog::TRACE, fmt::format("InputLogic changed from {:s} to {:s}",
                                                          QelChannel::edgeTrigger_str[r.current & 3],
                                                          QelChannel::edgeTrigger_str[r.written])),
                  1u)
            << log.dump();
    }
    // No request object stands behind these counts, so no release would bring them back to zero.
    qel_test::updateEdgesWith(rig.ch(r.channel), {});
}

INSTANTIATE_TEST_SUITE_P(Edges, Table, ::testing::ValuesIn(tableRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through requests ----

TEST_F(EdgeTest, RisingAndFallingMakeBoth) {
    // The union grows to BOTH and shrinks again: releasing falling first leaves the rising count
    // at 1, so the register returns to RISING and reaches NONE with the last release.
    auto rising = rig.ch(3).requestEdge(E::RISING);
    auto falling = rig.ch(3).requestEdge(E::FALLING);
    EXPECT_EQ(writes(3), (std::vector<uint32_t>{E::RISING, E::BOTH}));
    EXPECT_EQ(counts(3), (Counts{1, 1, 0}));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Creating request of FALLING on ch 3"), 1u);
    falling.reset();
    EXPECT_EQ(writes(3), (std::vector<uint32_t>{E::RISING, E::BOTH, E::RISING}));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Destroyed EdgeRequest on ch 3"), 1u);
    rising.reset();
    EXPECT_EQ(writes(3), (std::vector<uint32_t>{E::RISING, E::BOTH, E::RISING, E::NONE}));
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_EQ(rig.ch(3).get(QelChannel::EDGETRIGGER, true), uint32_t{E::NONE});
}

// A write follows a change of the union, not of a count. The second request takes rising from 1 to
// 2 and the first release from 2 to 1, with RISING needed throughout; the step from 1 to 0 writes
// NONE.
TEST_F(EdgeTest, TwoRisingRequestsWriteOnce) {
    auto a = rig.ch(2).requestEdge(E::RISING);
    auto b = rig.ch(2).requestEdge(E::RISING);
    EXPECT_EQ(writes(2), std::vector<uint32_t>{E::RISING});
    a.reset();
    EXPECT_EQ(writes(2), std::vector<uint32_t>{E::RISING});
    EXPECT_EQ(b->edge, std::optional<E>(E::RISING));
    EXPECT_EQ(b->channel, &rig.ch(2));
    b.reset();
    EXPECT_EQ(writes(2), (std::vector<uint32_t>{E::RISING, E::NONE}));
}

// An any-edge request accepts a single edge that the register already has and picks RISING
// otherwise. Its edge field stays empty, which tells it apart from a request for NONE.
TEST_F(EdgeTest, AnyEdgeRequests) {
    // On FALLING: stays, nothing written.
    rig.model(1).set_word(ChannelModel::EDGETRIGGER, E::FALLING);
    auto any = rig.ch(1).requestEdge();
    EXPECT_FALSE(any->edge);
    EXPECT_TRUE(writes(1).empty());
    EXPECT_EQ(log.count(libqelLog::TRACE, "Creating request of ANY on ch 1"), 1u);
    any.reset();
    EXPECT_EQ(writes(1), std::vector<uint32_t>{E::NONE});

    // On NONE: RISING. On BOTH with no other request: RISING.
    for (uint32_t start : {uint32_t{E::NONE}, uint32_t{E::BOTH}}) {
        rig.model(1).set_word(ChannelModel::EDGETRIGGER, start);
        // Drops the NONE written when the previous request was released, so that the list below
        // holds this round's write alone.
        rig.model(1).clear_log();
        auto r = rig.ch(1).requestEdge();
        EXPECT_EQ(writes(1), std::vector<uint32_t>{E::RISING});
        EXPECT_EQ(counts(1), (Counts{0, 0, 1}));
    }
}

// The narrowing happens before counting: BOTH is stored and counted as RISING, and FALLING becomes
// a NONE request that counts nothing. The update sees no falling count here, so the error from the
// decision table stays out of the log.
TEST_F(EdgeTest, SyncNarrowsFallingRequests) {
    auto both = rig.ch(0).requestEdge(E::BOTH);
    EXPECT_EQ(log.count(libqelLog::WARN, "Ignoring FALLING request on SYNC, request changed from BOTH to RISING"), 1u);
    EXPECT_EQ(both->edge, std::optional<E>(E::RISING));
    EXPECT_EQ(counts(0), (Counts{1, 0, 0}));
    auto falling = rig.ch(0).requestEdge(E::FALLING);
    EXPECT_EQ(log.count(libqelLog::WARN, "Ignoring FALLING request on SYNC, request changed from FALLING to NONE"),
              1u);
    EXPECT_EQ(falling->edge, std::optional<E>(E::NONE));
    EXPECT_EQ(counts(0), (Counts{1, 0, 0}));
    EXPECT_EQ(writes(0), std::vector<uint32_t>{E::RISING});
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
    both.reset();
    falling.reset();
    EXPECT_EQ(writes(0), (std::vector<uint32_t>{E::RISING, E::NONE}));
}

// A NONE request adds to no counter but still runs the update, which brings the register back in
// line with the live requests: with counts {0, 0, 0} the hand-set RISING becomes NONE.
TEST_F(EdgeTest, NoneRequestCorrectsAHandSetRegister) {
    rig.ch(2).set(QelChannel::EDGETRIGGER, E::RISING);
    rig.model(2).clear_log();
    auto none = rig.ch(2).requestEdge(E::NONE);
    EXPECT_EQ(counts(2), (Counts{}));
    EXPECT_EQ(writes(2), std::vector<uint32_t>{E::NONE});
    EXPECT_EQ(rig.model(2).reads(ChannelModel::EDGETRIGGER), 2u);  // fresh read despite the cache, read-back
}

TEST_F(EdgeTest, InvalidEdgeValueRefused) {
    EXPECT_THROW(rig.ch(2).requestEdge(static_cast<E>(5)), std::invalid_argument);
    EXPECT_EQ(counts(2), (Counts{}));
    EXPECT_TRUE(writes(2).empty());
}

// ---- failures ----

struct FailCase {
    const char* name;
    Op op;
    // Chooses the request that fails: an any-edge one on an idle channel, or FALLING on top of a
    // held RISING. Both need a register change, so the write is reached and can fail.
    bool any;
};

class FailedUpdate : public EdgeTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedUpdate, LeavesTheCountsAsBefore) {
    const FailCase& c = GetParam();
    // An any-edge request writes only when no other request is live.
    std::unique_ptr<QelChannel::EdgeRequest> held;
    if (!c.any) held = rig.ch(3).requestEdge(E::RISING);
    const Counts before = counts(3);
    // One failure is armed, for the update's read or for its write. The request below uses it up,
    // so the release of held works again.
    rig.model(3).fail(ChannelModel::EDGETRIGGER, ChannelModel::Fail::slave, c.op, 1);
    if (c.any) {
        EXPECT_THROW(rig.ch(3).requestEdge(), CommunicationException);
    } else {
        EXPECT_THROW(rig.ch(3).requestEdge(E::FALLING), CommunicationException);
    }
    // The caller gets no request object that could count down later, so the failed request must
    // take its own increment back: {1, 0, 0} stays as it is and doesn't become {1, 1, 0}.
    EXPECT_EQ(counts(3), before);
    held.reset();
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_EQ(rig.model(3).word(ChannelModel::EDGETRIGGER), uint32_t{E::NONE});
}

INSTANTIATE_TEST_SUITE_P(Edges, FailedUpdate,
                         ::testing::Values(FailCase{"Read", Op::read, false}, FailCase{"Write", Op::write, false},
                                           FailCase{"ReadAny", Op::read, true}, FailCase{"WriteAny", Op::write, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception leaving a destructor would normally end the program, so a bus error during release
// is logged instead. The count still drops to 0 while the register keeps RISING; a later update
// compares the two and writes NONE.
TEST_F(EdgeTest, FailedReleaseIsLoggedAndCountsDown) {
    auto rising = rig.ch(3).requestEdge(E::RISING);
    rig.model(3).fail(ChannelModel::EDGETRIGGER, ChannelModel::Fail::slave, Op::read, 1);
    EXPECT_NO_THROW(rising.reset());
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_EQ(log.countContaining(libqelLog::ERROR,
                                  "Error while releasing edge, will be relased on next edge request or release ("),
              1u)
        << log.dump();
    EXPECT_EQ(rig.model(3).word(ChannelModel::EDGETRIGGER), uint32_t{E::RISING});  // left behind
    auto none = rig.ch(3).requestEdge(E::NONE);                                       // the next update repairs it
    EXPECT_EQ(rig.model(3).word(ChannelModel::EDGETRIGGER), uint32_t{E::NONE});
}

TEST_F(EdgeTest, ReleaseAfterLinkLossDoesNotThrow) {
    auto rising = rig.ch(3).requestEdge(E::RISING);
    auto any = rig.ch(3).requestEdge();
    auto vorn = rig.backend.getVornHandler();
    rig.sim.unplug();
    // Waits until the handler knows of the loss, so that the releases below meet a link already
    // known to be down. Messages from the unplugging itself are then cleared away.
    ASSERT_TRUE(waitFor([&] { return !vorn->isConnected(); }));
    log.clear();
    EXPECT_NO_THROW(rising.reset());
    EXPECT_NO_THROW(any.reset());
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
    EXPECT_THROW(rig.ch(3).requestEdge(E::RISING), mme_defs::device_disconnected);
    EXPECT_EQ(counts(3), (Counts{}));
}

// A release whose counter is already 0 (the counts were lost behind the
// request's back) logs the internal error and leaves that counter at 0
// instead of wrapping it; the other counters of the request still go down.
TEST_F(EdgeTest, ReleaseWithAZeroCounterLogsAndStaysAtZero) {
    auto both = rig.ch(3).requestEdge(E::BOTH);
    auto any = rig.ch(3).requestEdge();
    qel_test::updateEdgesWith(rig.ch(3), {0, 1, 0});  // rising and any lost
    log.clear();
    both.reset();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Internal error: rising_count is zero, but request object were still around"),
              1u)
        << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "falling_count is zero"), 0u) << log.dump();
    EXPECT_EQ(counts(3), (Counts{}));
    any.reset();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Internal error: any_count is zero, but request object were still around"),
              1u)
        << log.dump();
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_EQ(rig.model(3).word(ChannelModel::EDGETRIGGER), uint32_t{E::NONE});

    // The falling counter has its own check and message, so it gets its own round with the counts
    // lost.
    auto falling = rig.ch(3).requestEdge(E::FALLING);
    qel_test::updateEdgesWith(rig.ch(3), {});
    log.clear();
    falling.reset();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Internal error: falling_count is zero, but request object were still around"),
              1u)
        << log.dump();
    EXPECT_EQ(counts(3), (Counts{}));
}

// ---- threads ----

TEST_F(EdgeTest, ConcurrentRequestsAndCacheReaders) {
    // Three workers take and drop requests at random on one channel while another thread reads it.
    // Whatever the interleaving, the counts have to end at zero and the register at NONE.
    QelChannel& c = rig.ch(3);
    // The period stays fixed during the run, so a reader that gets another value has picked up a
    // mixed or foreign read.
    rig.model(3).set_period(12345);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reads{0};
    std::thread reader([&] {
        while (!stop) {
            EXPECT_EQ(c.getPeriod(), 12345u);
            EXPECT_LE(c.get(QelChannel::EDGETRIGGER, true), 3u);
            c.get(QelChannel::PERIOD_LSB, true);
            ++reads;
        }
    });
    constexpr int workers = 3, rounds = 40;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 rng(w);
            // Owned by the worker: requests still held after the last round are released when the
            // lambda returns, which is before join() returns. The final zero counts rely on this.
            std::vector<std::unique_ptr<QelChannel::EdgeRequest>> held;
            for (int i = 0; i < rounds; ++i) {
                switch (rng() % 4) {
                case 0: held.push_back(c.requestEdge(E::RISING)); break;
                case 1: held.push_back(c.requestEdge(E::FALLING)); break;
                case 2: held.push_back(c.requestEdge()); break;
                default:
                    if (!held.empty()) held.erase(held.begin() + rng() % held.size());
                }
            }
        });
    for (auto& t : threads) t.join();
    // The reader is stopped after the workers have finished, so that it can overlap their whole
    // run.
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(counts(3), (Counts{}));
    EXPECT_EQ(rig.model(3).word(ChannelModel::EDGETRIGGER), uint32_t{E::NONE});
    EXPECT_EQ(c.get(QelChannel::EDGETRIGGER, true), uint32_t{E::NONE});
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

}  // namespace

}  // namespace edgerequest_test
