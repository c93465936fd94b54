// Histogram groups against the board model: the synchronizer writes of a
// group enable and the common start, membership rules, bus errors while
// joining and leaving, parallel waits when stopping, the start-of-
// acquisition wait, failures midway, single acquisitions, and destruction
// while running or after a lost link.

#include "hist_rig.h"
#include "log_capture.h"
#include "qelcommandkey.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <string>

namespace hist_group_test {

using namespace histtest;
namespace histreg = simboard::histreg;
namespace syncreg = simboard::syncreg;
using Group = QelHistogrammerModule::Group;
using ChannelAndEdge = QelHistogrammerModule::ChannelAndEdge;

namespace {

// Passed as the log2 word of the histogrammers set up here; BINS has to stay 2^LOG2 (2^6 = 64),
// because expected bin vectors are compared whole, size included.
constexpr uint32_t LOG2 = 6;
constexpr std::size_t BINS = 64;

// Bin i holds i * scale, so sums of ramps are ramps again: three acquisitions of ramp(2) add up to
// ramp(6). The tests use this to predict accumulated bins.
std::vector<uint64_t> ramp(uint64_t scale = 1) {
    std::vector<uint64_t> b(BINS);
    for (std::size_t i = 0; i < BINS; ++i) b[i] = i * scale;
    return b;
}

// Turns a refusal into its message so that one EXPECT_EQ checks both that the call threw and why.
// A call that goes through yields "(accepted)", which matches no expected message. Exceptions not
// derived from std::exception pass through.
template <class F>
std::string errorText(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

/// Three histogrammers on synchronizer bits 0, 1, 2.
void setUp3(HistRig& rig, std::size_t n = 3) {
    rig.layout.set_converter(15625, 4, 12, 8);
    for (std::size_t i = 0; i < n; ++i) rig.addHist({.log2_word = LOG2});
}

class Grp : public ::testing::Test {
protected:
    void SetUp() override {
        setUp3(rig);
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        // Member order is the order of the module objects' addresses.
        order = {0, 1, 2};
        // order[k] is the rig index of the group's k-th member. std::less is used because it gives
        // a total order on pointers to unrelated objects, which the built-in < does not promise.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::less<const void*>()(&rig.hist(a), &rig.hist(b));
        });
        // Drops the messages of loading, so the counts in the tests start from zero.
        log.clear();
    }
    QelHistogrammerModule& h(std::size_t i) { return rig.hist(i); }
    HistModel& m(std::size_t i) { return rig.model(i); }
    HistSyncModel& sm() { return *rig.syncModel; }
    void addAll(Group& g) {
        // Joins in the order 2, 0, 1 rather than by index, so expectations written in terms of
        // `order` do not rest on the order of joining.
        for (std::size_t i : {2, 0, 1}) ASSERT_TRUE(g.addHistogram(h(i)));
    }
    // Counts by the modules' own view, not by the model's state; the two can differ, for instance
    // when a member's end is still outstanding.
    std::size_t running() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 3; ++i) n += h(i).isRunning() ? 1 : 0;
        return n;
    }
    uint32_t syncAddr(uint32_t offset) { return rig.layout.sync_addr + offset; }
    // Covers a single address and writes only, and is used up by the first hit: the next write
    // there fails, while reads and later writes work. Arm it right before the call under test, or
    // an earlier write to the same register consumes it.
    void failWriteOnce(uint32_t address) {
        rig.sim.bus().set_status(address, address, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once,
                                 simboard::Op::write);
    }

    // Declared before the rig, so the capture is destroyed after it and is still there while the
    // rig's modules shut down.
    qeltest::LogCapture log;
    HistRig rig;
    std::vector<std::size_t> order;
};

TEST_F(Grp, EnableHoldsEnablesThenStartsAllAtTheFinalApply) {
    Group g;
    addAll(g);
    // Joining already clears a member's synchronizer bit and applies it: bits 0, 1 and 2 cleared
    // from all ones give 0xFFFFFFF8. A cleared bit holds the member back.
    EXPECT_EQ(sm().applied(0), 0xFFFFFFF8u);  // all three held
    // Joining wrote to the synchronizer too; those writes must not appear in the sequence compared
    // below.
    rig.sim.bus().clear_log();
    const auto len = g.enable(std::chrono::milliseconds(1), 0);
    EXPECT_NEAR(len.count(), 1e-3, 1e-15);

    // The writes to the synchronizer and the histogrammers, in bus order.
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    // Enable holds every member again before touching any of them. The bits were already clear
    // from joining, so the same word goes out three times, followed by one apply.
    for (std::size_t k = 0; k < 3; ++k) expected.push_back({syncAddr(syncreg::BITMASK0), 0xFFFFFFF8u});
    expected.push_back({syncAddr(syncreg::APPLY), qel_command::KEY});
    // Each member's bit is set only after its ENABLE write. If order is 1, 0, 2, the words are
    // 0xFFFFFFFA, 0xFFFFFFFB and 0xFFFFFFFF. They take effect together at the last apply, which is
    // what makes the start common.
    uint32_t word = 0xFFFFFFF8u;
    for (std::size_t i : order) {
        const uint32_t base = rig.layout.hist_base(i);
        // The value 250 for WIN_LEN stands for the requested 1 ms, so one unit is 4 us with this
        // converter setup. ENABLE comes last, after the member is fully configured.
        for (auto [off, v] : std::vector<std::pair<uint32_t, uint32_t>>{{histreg::ENABLE_AUX, 1},
                                                                        {histreg::TRIGGER, 0},
                                                                        {histreg::WIN_LEN, 250},
                                                                        {histreg::WIN_COUNT, 0},
                                                                        {histreg::ENABLE, 1}})
            expected.push_back({base + off, v});
        word |= 1u << i;
        expected.push_back({syncAddr(syncreg::BITMASK0), word});
    }
    expected.push_back({syncAddr(syncreg::APPLY), qel_command::KEY});
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& a : rig.sim.bus().accesses()) {
        // Keeps only writes to the synchronizer's block and to the three histogrammers;
        // hist_base(3) is the first address past the last of them. Reads and writes to other
        // modules are left out of the comparison.
        const bool sync = a.address >= rig.layout.sync_addr && a.address < rig.layout.sync_addr + 0x1000;
        const bool hist = a.address >= rig.layout.hist_base(0) && a.address < rig.layout.hist_base(3);
        if (a.op == simboard::Op::write && (sync || hist)) seen.push_back({a.address, a.value});
    }
    EXPECT_EQ(seen, expected);

    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m(i).state(), HistModel::Gen::running);
        // The model records the apply count at which it started. Equality with the current count
        // shows that all three started at the latest apply and none at the earlier, holding one.
        EXPECT_EQ(m(i).started_at_apply(), sm().apply_count());
        EXPECT_TRUE(h(i).isRunning());
        // While the group runs, its members refuse their own enable, disable and pause; control
        // goes through the group.
        EXPECT_THROW(h(i).enable(std::chrono::milliseconds(1), 0), QelHistogrammerModule::group_error);
        EXPECT_THROW(h(i).enableSingle(std::chrono::seconds(1)), QelHistogrammerModule::group_error);
        EXPECT_THROW(h(i).disable(false), QelHistogrammerModule::group_error);
        EXPECT_THROW(h(i).pause(false), QelHistogrammerModule::group_error);
    }
    EXPECT_TRUE(g.isRunning());
    // A waited disable returns after the members have ended, so their state can be checked at once
    // without polling.
    g.disable(true);
    EXPECT_EQ(running(), 0u);
    EXPECT_FALSE(g.isRunning());
}

TEST_F(Grp, TriggeredGroupStartsTogether) {
    Group g;
    addAll(g);
    g.enable(ChannelAndEdge(2, QelChannel::RISING), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m(i).reg(histreg::TRIGGER), 0xC0000002u);
        EXPECT_EQ(m(i).started_at_apply(), sm().apply_count());
    }
    // Three members hold the trigger's edge; it is released with the last.
    EXPECT_EQ(rig.conv->channel(2).word(simboard::ChannelModel::EDGETRIGGER), 1u);
    g.disable(true);
    EXPECT_EQ(rig.conv->channel(2).word(simboard::ChannelModel::EDGETRIGGER), 0u);
}

TEST_F(Grp, MembershipRefusalsChangeNothing) {
    Group g, other;
    EXPECT_EQ(errorText([&] { g.enable(std::chrono::milliseconds(1), 0); }), "Can't enable an empty group");
    EXPECT_EQ(errorText([&] { g.enable(ChannelAndEdge(2, QelChannel::RISING), 0); }), "Can't enable an empty group");
    EXPECT_EQ(errorText([&] { g.enableSingle(std::chrono::seconds(1)); }), "Can't enable an empty group");
    // Stopping or pausing an empty group is accepted and does nothing: not even a read reaches the
    // bus.
    rig.sim.bus().clear_log();
    g.disable(true);
    g.pause(false);
    EXPECT_TRUE(rig.sim.bus().accesses().empty());

    ASSERT_TRUE(g.addHistogram(h(0)));
    ASSERT_TRUE(g.addHistogram(h(1)));
    const unsigned applies = sm().apply_count();
    const std::string already = "Can't add an histogram which is already in another group";
    // Joining the same group twice is refused with the same message as joining a second group.
    EXPECT_EQ(errorText([&] { g.addHistogram(h(0)); }), already);
    EXPECT_EQ(errorText([&] { other.addHistogram(h(0)); }), already);

    g.enable(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(errorText([&] { g.addHistogram(h(2)); }), "Can't add histograms while group is running");
    EXPECT_EQ(errorText([&] { g.removeHistogram(h(0)); }), "Can't remove histogram while group is running");
    EXPECT_EQ(errorText([&] { g.enable(std::chrono::milliseconds(1), 0); }),
              "At least one histogram in group is already running");
    g.disable(true);

    // The refused join above left this histogrammer outside the group, so it can still be started
    // by its own enable.
    h(2).enable(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(errorText([&] { g.addHistogram(h(2)); }), "Can't add a running histogram to a group");
    h(2).disable(true);
    // The three are two from the group's enable, one to hold and one to start, and one from its
    // disable. The refused calls and the lone run of the third histogrammer add none.
    EXPECT_EQ(sm().apply_count(), applies + 3);  // only the group's own enable and disable

    // Removing a histogrammer that is not a member is no error: it returns false and leaves a
    // trace message.
    EXPECT_FALSE(g.removeHistogram(h(2)));
    EXPECT_EQ(log.count(libqelLog::TRACE, fmt::format("Histogram with addr 0x{:08x} not in group",
                                                      rig.layout.hist_base(2))),
              1u);
    // A removed histogram runs freely again.
    ASSERT_TRUE(g.removeHistogram(h(1)));
    EXPECT_TRUE(sm().applied_bit(1));
    h(1).enable(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(m(1).state(), HistModel::Gen::running);
    h(1).disable(true);
}

TEST(GrpSync, OtherSynchronizerAndTheEmptiedGroup) {
    HistRig rig;
    setUp3(rig, 1);
    constexpr uint32_t otherSync = 0x00039000, otherHist = 0x00050000;
    // The extra models attach to the rig's board, so the board has to exist before load() reads
    // the image.
    rig.build();
    HistSyncModel syncModel(rig.sim.board(), otherSync);
    HistModelConfig cfg;
    cfg.base = otherHist;
    cfg.sid_word = 9;
    cfg.log2_word = LOG2;
    cfg.sync = &syncModel;
    HistModel model(rig.sim.board(), cfg);
    // The rig's single histogrammer takes the first handle, so the added synchronizer record gets
    // the next and the added histogrammer the one after, syncHandle + 1. The order of the two
    // push_back calls below must match this.
    const uint32_t syncHandle = rig.layout.first_hist_handle() + 1;
    rig.load([&](simboard::Image& img) {
        img.records.push_back(simboard::hist_sync_record(otherSync));
        img.records.push_back(simboard::hist_record(otherHist, rig.layout.converter_handle(), syncHandle, 0));
    });
    ASSERT_TRUE(rig.failures.empty());
    auto& mine = rig.hist(0);
    auto& foreign = *dynamic_cast<QelHistogrammerModule*>(rig.backend.getModules().at(syncHandle + 1).get());

    Group g;
    ASSERT_TRUE(g.addHistogram(mine));
    EXPECT_EQ(errorText([&] { g.addHistogram(foreign); }),
              "Can't add histogram: synchronizer is different from current group synchronizer");
    foreign.enable(std::chrono::milliseconds(1), 0);  // untouched: still free
    EXPECT_EQ(model.state(), HistModel::Gen::running);
    foreign.disable(true);
    // Removing the last member forgets the synchronizer.
    ASSERT_TRUE(g.removeHistogram(mine));
    EXPECT_TRUE(g.addHistogram(foreign));
    // Bit 0 is cleared on the second synchronizer, so the emptied group really took over the new
    // member's synchronizer instead of writing to the old one.
    EXPECT_FALSE(syncModel.applied_bit(0));
    EXPECT_EQ(errorText([&] { g.addHistogram(mine); }),
              "Can't add histogram: synchronizer is different from current group synchronizer");
    ASSERT_TRUE(g.removeHistogram(foreign));
    // The extra models go before the rig: close first.
    rig.backend.close();
}

TEST(GrpSync, HistogramWithoutSynchronizerIsRefused) {
    HistRig rig;
    rig.layout.set_converter(15625, 4, 12, 8);
    // Cutting the metadata to one entry leaves the histogrammer without its link to a
    // synchronizer.
    rig.addHist({.log2_word = LOG2}).metadata.resize(1);
    rig.load();
    Group g;
    EXPECT_EQ(errorText([&] { g.addHistogram(rig.hist(0)); }),
              "Can't add an histogram without an associated synchronizer");
    EXPECT_FALSE(g.removeHistogram(rig.hist(0)));
}

TEST_F(Grp, BusErrorWhileJoiningOrLeaving) {
    Group g;
    ASSERT_TRUE(g.addHistogram(h(2)));
    // Reaching the running state proves that the synchronizer bit is released: a member still held
    // would stop at armed.
    const auto usableAlone = [&](std::size_t i) {
        h(i).enable(std::chrono::milliseconds(1), 0);
        EXPECT_EQ(m(i).state(), HistModel::Gen::running);
        h(i).disable(true);
    };
    // Joining and leaving both write the bit mask and then apply it, so each of the two steps is
    // made to fail in turn.
    for (uint32_t offset : {syncreg::BITMASK0, syncreg::APPLY}) {
        SCOPED_TRACE(offset);
        failWriteOnce(syncAddr(offset));
        EXPECT_THROW(g.addHistogram(h(0)), CommunicationException);
        // The failed join must leave the bit released on the board; otherwise a histogrammer
        // outside any group would stay held when enabled.
        EXPECT_TRUE(sm().applied_bit(0));
        EXPECT_FALSE(g.removeHistogram(h(0)));  // not a member
        usableAlone(0);

        ASSERT_TRUE(g.addHistogram(h(1)));
        failWriteOnce(syncAddr(offset));
        EXPECT_THROW(g.removeHistogram(h(1)), CommunicationException);
        EXPECT_FALSE(g.removeHistogram(h(1)));  // it left all the same
        // The successful join had applied a cleared bit. Finding it set shows that the release
        // reached the board although a write failed and the call threw.
        EXPECT_TRUE(sm().applied_bit(1));
        usableAlone(1);
    }
    // The group kept its member.
    g.enable(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(m(2).state(), HistModel::Gen::running);
    EXPECT_EQ(m(0).state(), HistModel::Gen::idle);
    g.disable(true);
}

TEST_F(Grp, WaitedDisableWaitsForAllMembersAtOnce) {
    Group g;
    addAll(g);
    for (bool pausing : {false, true}) {
        SCOPED_TRACE(pausing ? "pause" : "disable");
        g.enable(std::chrono::milliseconds(1), 0);
        // The models keep back their end markers until told otherwise, which lets the test look at
        // the group while its stop is still waiting.
        for (std::size_t i = 0; i < 3; ++i) m(i).set_end_mode(HistModel::EndMode::hold);
        std::atomic<bool> done{false};
        // The stop blocks until the held ends are released below, so it needs a thread of its own.
        std::thread stopper([&] {
            pausing ? g.pause(true) : g.disable(true);
            done = true;
        });
        // All three were told to stop while none had ended: the waits run
        // side by side (one after the other, this would never happen).
        EXPECT_TRUE(waitFor([&] { return m(0).held_ends() + m(1).held_ends() + m(2).held_ends() == 3; }));
        EXPECT_FALSE(done);
        for (std::size_t i = 0; i < 3; ++i) {
            // The mode changes before the release, so an end produced in between is sent and not
            // held, which would leave the stopper waiting.
            m(i).set_end_mode(HistModel::EndMode::send);
            m(i).release_held_ends();
        }
        stopper.join();
        EXPECT_EQ(running(), 0u);
    }
}

TEST_F(Grp, WaitedDisableRethrowsTheFirstErrorAfterAllEnded) {
    Group g;
    addAll(g);
    g.enable(std::chrono::milliseconds(1), 0);
    for (std::size_t i = 0; i < 3; ++i) m(i).set_end_mode(HistModel::EndMode::hold);
    // Armed after the enable, which writes the same registers. The first and last members now fail
    // to stop, while the middle one stops but withholds its end.
    failWriteOnce(rig.layout.hist_base(order[0]) + histreg::ENABLE);
    failWriteOnce(rig.layout.hist_base(order[2]) + histreg::ENABLE);
    std::atomic<bool> done{false};
    std::optional<uint32_t> failedAt;
    std::thread stopper([&] {
        try {
            g.disable(true);
        } catch (const CommunicationException& e) {
            failedAt = e.address;
        }
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return m(order[1]).held_ends() == 1; }));
    // Gives a stop that gave up on the first error time to return, so that the next check would
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);  // the middle member has not ended yet
    m(order[1]).release_held_ends();
    stopper.join();
    ASSERT_TRUE(failedAt);
    // Both failures are communication errors; the address tells them apart. The one rethrown
    // belongs to the first member in member order, not to the last.
    EXPECT_EQ(*failedAt, rig.layout.hist_base(order[0]) + histreg::ENABLE);
    EXPECT_FALSE(h(order[1]).isRunning());
    // The two that failed still run; a second disable stops them.
    EXPECT_TRUE(h(order[0]).isRunning());
    for (std::size_t i = 0; i < 3; ++i) m(i).set_end_mode(HistModel::EndMode::send);
    g.disable(true);
    EXPECT_EQ(running(), 0u);
}

TEST_F(Grp, StartOfAcquisitionWaitAfterTheFinalApply) {
    Group g;
    addAll(g);
    // The wait is set on each member but can only be served after the final apply, since none
    // starts before it. Waiting inside a member's own step of the group enable would time out.
    for (std::size_t i = 0; i < 3; ++i) h(i).enableWaitForSOA(qel_test::answerTimeout);
    m(order[1]).set_soa_delay(std::chrono::milliseconds(30));
    g.enable(std::chrono::milliseconds(1), 0);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(TA::soaReceived(h(i)));
    EXPECT_EQ(log.count(libqelLog::DEBUG, "SOA received"), 3u);
    g.disable(true);

    // One member never reports its start.
    for (std::size_t i = 0; i < 3; ++i) h(i).enableWaitForSOA(std::chrono::milliseconds(100));
    m(order[2]).set_soa_suppressed(true);
    log.clear();
    // One silent member is enough to fail the whole enable: all three are stopped, with a single
    // error message.
    EXPECT_THROW(g.enable(std::chrono::milliseconds(1), 0), QelHistogrammerModule::SOA_timeout);
    EXPECT_EQ(running(), 0u);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timeout waiting SOA! Disabling histogram..."), 1u);
    m(order[2]).set_soa_suppressed(false);
    // The group must be usable again after the timeout. Here one step per member completes the
    // requested 0.75 s.
    auto futures = g.enableSingle(std::chrono::milliseconds(750));
    for (std::size_t i = 0; i < 3; ++i) m(i).step(1);
    for (auto& f : futures) EXPECT_NEAR(f.get().first, 0.75, 1e-12);
}

TEST_F(Grp, ErrorMidwayLeavesEarlierMembersHeld) {
    Group g;
    addAll(g);
    // Hits the second member's enable, so the sequence breaks off with the first member enabled,
    // the third untouched and the final apply not reached.
    failWriteOnce(rig.layout.hist_base(order[1]) + histreg::ENABLE);
    EXPECT_THROW(g.enable(std::chrono::milliseconds(1), 0), CommunicationException);
    EXPECT_TRUE(h(order[0]).isRunning());
    EXPECT_EQ(m(order[0]).state(), HistModel::Gen::armed);  // enabled, held
    EXPECT_FALSE(h(order[1]).isRunning());
    EXPECT_FALSE(h(order[2]).isRunning());
    EXPECT_EQ(m(order[2]).state(), HistModel::Gen::idle);
    // One running member makes the group count as running, so a disable is needed before the group
    // can be enabled again.
    EXPECT_TRUE(g.isRunning());
    g.disable(true);
    EXPECT_EQ(running(), 0u);
    // The held member had not started, yet it answers the stop with an end marker, which the
    // waited disable relies on.
    EXPECT_EQ(m(order[0]).end_markers_sent(), 1u);
    // And the group starts cleanly afterwards.
    g.enable(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(running(), 3u);
    g.disable(true);
}

TEST_F(Grp, SingleFuturesInMemberOrder) {
    Group g;
    addAll(g);
    // Each model gets its own scale, so bins delivered to the wrong future would show.
    for (std::size_t i = 0; i < 3; ++i) m(i).set_bins(ramp(i + 1));
    auto futures = g.enableSingle(std::chrono::seconds(2));
    ASSERT_EQ(futures.size(), 3u);
    // The group names the member of each future.
    EXPECT_EQ(g.members(), (std::vector<QelHistogrammerModule*>{&h(order[0]), &h(order[1]), &h(order[2])}));
    // Each is ready when its own member has finished.
    for (std::size_t k : {2, 0, 1}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m(order[k]).step(3), 3u);
        ASSERT_EQ(futures[k].wait_for(qel_test::answerTimeout), std::future_status::ready);
        for (std::size_t j = 0; j < 3; ++j) {
            // Only members still running are checked. Finished ones may already have had get()
            // called on their future, after which it has no shared state to wait on.
            if (m(order[j]).state() == HistModel::Gen::running) {
                EXPECT_EQ(futures[j].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            }
        }
        const auto [duration, bins] = futures[k].get();
        // Slightly under 2 s because window lengths are whole units: 2 s over three windows is
        // 166666 units of 4 us, and 3 * 166666 * 4 us = 1.999992 s.
        EXPECT_NEAR(duration, 1.999992, 1e-12);
        // Three steps accumulate. For the histogrammer with index 1 the ramp has scale 2, so bin 5
        // ends at 3 * 2 * 5 = 30.
        EXPECT_EQ(bins, ramp(3 * (order[k] + 1)));
    }
}

// A bounded wait for a member's end while the test runs; the default (none)
// again after it, also when an assertion ends the test early.
class StopWaitBound {
public:
    explicit StopWaitBound(std::chrono::milliseconds bound) { qel_hist_test::setStopWaitTimeout(bound); }
    ~StopWaitBound() { qel_hist_test::setStopWaitTimeout(std::chrono::milliseconds(0)); }
    // Not copyable, because the destructor of a copy would lift the bound while the original is
    // still in scope.
    StopWaitBound(const StopWaitBound&) = delete;
    StopWaitBound& operator=(const StopWaitBound&) = delete;
};

/// Loads three histogrammers into `rig` and starts them in `g`.
void startGroupOf3(HistRig& rig, Group& g) {
    setUp3(rig);
    rig.load();
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(g.addHistogram(rig.hist(i)));
    g.enable(std::chrono::milliseconds(1), 0);
}

TEST(GrpLifetime, MembersDestroyedWhileTheGroupRuns) {
    // Without a bound, closing would wait endlessly for the member that sends no end. It is
    // declared outside the loop so that it also covers the destruction of each rig.
    const StopWaitBound bound(std::chrono::milliseconds(200));
    for (bool oneNeverEnds : {false, true}) {
        SCOPED_TRACE(oneNeverEnds);
        HistRig rig;
        Group g;
        // A fatal assertion in a helper only returns from the helper; this wrapper makes it end
        // the test too.
        ASSERT_NO_FATAL_FAILURE(startGroupOf3(rig, g));
        if (oneNeverEnds) rig.model(1).set_end_mode(HistModel::EndMode::never);
        rig.backend.close();  // each member leaves the group as it goes
        // The group outlives its members here. It must end up empty, with no pointers to the
        // destroyed modules.
        EXPECT_FALSE(g.isRunning());
        EXPECT_EQ(errorText([&] { g.enable(std::chrono::milliseconds(1), 0); }), "Can't enable an empty group");
    }
}

TEST(GrpLifetime, GroupDestroyedAfterALostLinkOrWithoutEnds) {
    const StopWaitBound bound(std::chrono::milliseconds(100));
    for (bool lostLink : {true, false}) {
        SCOPED_TRACE(lostLink);
        HistRig rig;
        {
            // The inner scope destroys the group while its members still exist, the reverse of the
            // test above.
            Group g;
            ASSERT_NO_FATAL_FAILURE(startGroupOf3(rig, g));
            if (lostLink) {
                rig.sim.unplug();
                // The loss of the link is noticed asynchronously, so the state is polled.
                EXPECT_TRUE(waitFor([&] { return !g.isRunning(); }));
            } else {
                for (std::size_t i = 0; i < 3; ++i) rig.model(i).set_end_mode(HistModel::EndMode::never);
            }
        }
        // The members left the group: their own operations are theirs again.
        if (!lostLink) {
            // A member of a running group would throw group_error here. With the link gone this
            // call could not reach the board, so only the other case checks it.
            for (std::size_t i = 0; i < 3; ++i) EXPECT_NO_THROW(rig.hist(i).disable(false));
        }
        rig.backend.close();
    }
}

}  // namespace

}  // namespace hist_group_test
