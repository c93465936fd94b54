// The order checker against the simulated board: its registers, the count
// the board pushes, the caller's callback and the module's end.

#include "converter_rig.h"
#include "qelexceptions.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orderchecker_test {

using namespace convtest;
using namespace std::chrono_literals;
using simboard::ConverterLayout;
using simboard::OrderCheckerModel;

namespace {

// The expected log lines below spell addresses out in full: 0x00030000 is this base, and
// 0x00030100, where pushes are reported, lies 0x100 above it.
constexpr uint32_t OC = 0x00030000;
constexpr uint32_t PUSH = OC + 0x100;

/// Collects callback values.
struct Calls {
    // Guards values: the callback appends under it while the test waits or takes a copy.
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> values;

    std::function<void(uint32_t)> callback() {
        return [this](uint32_t v) {
            std::lock_guard lock(m);
            values.push_back(v);
            cv.notify_all();
        };
    }
    // Looks for v anywhere among the collected values, so a value that arrived before the wait
    // began counts too. Returns false when the answer time-out passes first.
    bool waitFor(uint32_t v) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return std::find(values.begin(), values.end(), v) != values.end(); });
    }
    // Returns a copy, so the caller can compare it without holding the mutex.
    std::vector<uint32_t> get() {
        std::lock_guard lock(m);
        return values;
    }
};

class OrderCheckerTest : public ::testing::Test {
protected:
    // The layout is built in a lambda because one field has to change before the rig, a member, is
    // constructed from it.
    OrderCheckerTest() : rig([] {
        ConverterLayout l;
        l.channels = 0;
        return l;
    }()) {}
    // Loading happens here and not in the constructor because the ASSERT macros return from the
    // function, which a constructor doesn't allow. The log is cleared last, so the tests count
    // only lines written after loading.
    void SetUp() override {
        rig.load();
        ASSERT_TRUE(rig.failures.empty());
        log.clear();
    }
    OrderCheckerModel& model() { return rig.models.order_checker(); }

    ConverterRig rig;
    qeltest::LogCapture log;
};

TEST_F(OrderCheckerTest, Identity) {
    EXPECT_STREQ(rig.oc().name(), "Koyl order checker");
    EXPECT_EQ(rig.oc().typeID(), 0xF09FAB98u);
}

TEST_F(OrderCheckerTest, Registers) {
    OrderChecker& oc = rig.oc();
    model().set_error_count(42);
    EXPECT_EQ(oc.errorCount(), 42u);
    EXPECT_FALSE(oc.filterEnabled());
    oc.enableFilter();
    EXPECT_TRUE(oc.filterEnabled());
    oc.disableFilter();
    EXPECT_FALSE(oc.filterEnabled());
    // One write per switch, in order: the three filterEnabled() calls in between must not write to
    // the register.
    EXPECT_EQ(model().filter_writes(), (std::vector<uint32_t>{1, 0}));
    // 0x10 has its lowest bit clear, yet must read as enabled: a value other than the 1 that
    // enableFilter() writes counts as well.
    model().set_filter(0x10);
    EXPECT_TRUE(oc.filterEnabled());
}

TEST_F(OrderCheckerTest, PushReachesTheCallback) {
    Calls calls;
    EXPECT_FALSE(rig.oc().setCallback(calls.callback()));
    model().push_now(5);
    ASSERT_TRUE(calls.waitFor(5));
    EXPECT_EQ(calls.get(), std::vector<uint32_t>{5});
    // Checked without waiting, so the module has to log the warning before it runs the callback.
    EXPECT_EQ(log.count(libqelLog::WARN, "Discarded 5 non ordered timestamps"), 1u) << log.dump();
}

// A faulty push and a fragment of the error it must cause. For the two status cases the fragment
// stops after the address, leaving the wording of the status open.
struct BadPush {
    const char* name;
    std::function<void(OrderCheckerModel&)> push;
    const char* errorLine;
};

const BadPush badPushes[] = {
    {"TwoWords", [](OrderCheckerModel& m) { m.push_words({5, 6}); },
     "Discarding data sent from module. Data len mismatch (received 2 words, expected 1) @ 0x00030100"},
    {"ThreeWords", [](OrderCheckerModel& m) { m.push_words({5, 6, 7}); },
     "Discarding data sent from module. Data len mismatch (received 3 words, expected 1) @ 0x00030100"},
    {"SlaveError", [](OrderCheckerModel& m) { m.push_status(5, simboard::STATUS_SLAVE_ERROR); }, "@ 0x00030100: "},
    {"DecodeError", [](OrderCheckerModel& m) { m.push_status(5, simboard::STATUS_DECODE_ERROR); }, "@ 0x00030100: "},
};

class BadPushes : public OrderCheckerTest, public ::testing::WithParamInterface<BadPush> {};

// The exact comparison with {9} shows that no word of the bad push, such as the 5, reached the
// callback. The single warning belongs to the 9, so a dropped push is not reported as discarded
// timestamps either.
TEST_P(BadPushes, DroppedAndLogged) {
    Calls calls;
    rig.oc().setCallback(calls.callback());
    GetParam().push(model());
    model().push_now(9);  // pushes are handled in order: once 9 arrived, the bad one was handled
    ASSERT_TRUE(calls.waitFor(9));
    EXPECT_EQ(calls.get(), std::vector<uint32_t>{9});
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, GetParam().errorLine), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "non ordered timestamps"), 1u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(OrderChecker, BadPushes, ::testing::ValuesIn(badPushes),
                         [](const auto& info) { return std::string(info.param.name); });

// Calling the returned function directly shows which callback it is: 77 lands in first and 78 in
// second, without a push from the board.
TEST_F(OrderCheckerTest, SetCallbackReturnsThePreviousOne) {
    Calls first, second;
    rig.oc().setCallback(first.callback());
    auto previous = rig.oc().setCallback(second.callback());
    ASSERT_TRUE(previous);
    previous(77);
    EXPECT_EQ(first.get(), std::vector<uint32_t>{77});

    auto removed = rig.oc().setCallback({});
    ASSERT_TRUE(removed);
    removed(78);
    EXPECT_EQ(second.get(), std::vector<uint32_t>{78});

    model().push_now(3);
    // With no callback set, the warning is the only sign that the push was handled, so the test
    // waits for it before checking that neither collector grew.
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::WARN, "Discarded 3 non ordered timestamps") == 1; }));
    EXPECT_EQ(first.get(), std::vector<uint32_t>{77});
    EXPECT_EQ(second.get(), std::vector<uint32_t>{78});
    EXPECT_FALSE(rig.oc().setCallback({}));
}

TEST_F(OrderCheckerTest, ThrowingCallbackIsLoggedAndPushesGoOn) {
    Calls calls;
    rig.oc().setCallback([](uint32_t) { throw std::runtime_error("callback broke"); });
    model().push_now(1);
    // Waiting here keeps the throwing callback in place until push 1 has been handled; replacing
    // it earlier could let the new callback take that push.
    ASSERT_TRUE(waitFor([&] { return log.countContaining(libqelLog::ERROR, "callback broke") == 1; }));
    rig.oc().setCallback(calls.callback());
    model().push_now(2);
    EXPECT_TRUE(calls.waitFor(2));
}

TEST_F(OrderCheckerTest, DestructionAfterLinkLossWarns) {
    auto vorn = rig.backend.getVornHandler();
    rig.sim.unplug();
    // The loss is noticed with a delay. Closing before that could destroy the module while the
    // link still counts as connected, and the warning would not be tested.
    ASSERT_TRUE(waitFor([&] { return !vorn->isConnected(); }));
    log.clear();
    rig.backend.close();
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Can't propertly restore module default options for Koyl order checker at 0x00030000: "
                        "Communication device not connected"),
              1u)
        << log.dump();
}

// Describes a checker for direct construction, without the backend loading it. The 0x200 window
// includes the push address at offset 0x100.
std::shared_ptr<QelSoftwareModule::Node> orderCheckerNode(uint32_t hwAddr) {
    auto node = std::make_shared<QelSoftwareModule::Node>(simboard::ORDER_CHECKER_TID,
                                                          simboard::version_word(2, 0, 0), hwAddr, 0x200);
    return node;
}

// Here the link is closed on purpose while the module is alive. The test owns the module, so it
// can choose that order: close first, destroy second.
TEST_F(OrderCheckerTest, DestructionAfterCloseWarns) {
    constexpr uint32_t other = 0x00040000;
    rig.sim.bus().poke(other, simboard::ORDER_CHECKER_TID);
    auto vorn = rig.backend.getVornHandler();
    auto oc = std::make_unique<OrderChecker>(*vorn, 1, rig.backend, nullptr, orderCheckerNode(other));
    vorn->close();
    log.clear();
    EXPECT_NO_THROW(oc.reset());
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Can't propertly restore module default options for Koyl order checker at 0x00040000: "
                        "Communication device not connected"),
              1u)
        << log.dump();
}

TEST_F(OrderCheckerTest, RefusedRegistrationIsLoggedAndTakesNothing) {
    auto vorn = rig.backend.getVornHandler();
    // Same address as the checker the rig loaded, whose registration already holds 0x00030100. The
    // constructor must log the refusal and still give a usable module.
    auto second = std::make_unique<OrderChecker>(*vorn, 1, rig.backend, nullptr, orderCheckerNode(OC));
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Can't receive order errors pushed to 0x00030100: "), 1u)
        << log.dump();
    model().set_error_count(4);
    EXPECT_EQ(second->errorCount(), 4u);  // works without pushes
    Calls secondCalls;
    second->setCallback(secondCalls.callback());
    second.reset();  // must not remove the first module's registration

    Calls calls;
    rig.oc().setCallback(calls.callback());
    model().push_now(6);
    EXPECT_TRUE(calls.waitFor(6));
    EXPECT_TRUE(secondCalls.get().empty());
}

// A second checker on its own address, destroyed while the board pushes as
// fast as it can and the callback takes its time.
TEST_F(OrderCheckerTest, DestructionUnderContinuousPushes) {
    constexpr uint32_t other = 0x00040000;
    rig.sim.bus().poke(other, simboard::ORDER_CHECKER_TID);
    OrderCheckerModel pusher(rig.sim.board(), other);
    auto vorn = rig.backend.getVornHandler();
    // Whether destruction meets a running callback depends on timing, so several rounds give it
    // more chances.
    for (int round = 0; round < 5; ++round) {
        struct State {
            std::atomic<bool> destroyed{false};
            std::atomic<unsigned> calls{0};
            std::atomic<unsigned> late{0};
        };
        // Shared with the callback by value, so a call arriving after destruction would still find
        // live counters and be counted.
        auto state = std::make_shared<State>();
        auto oc = std::make_unique<OrderChecker>(*vorn, 1, rig.backend, nullptr, orderCheckerNode(other));
        oc->setCallback([state](uint32_t) {
            // Tested on both sides of the sleep: the first check catches a call that starts after
            // destruction, the second one that was still running when the destructor returned.
            if (state->destroyed) ++state->late;
            std::this_thread::sleep_for(200us);
            if (state->destroyed) ++state->late;
            ++state->calls;
        });
        pusher.start_continuous(50us);
        // Five finished calls prove that pushes are flowing before the module is destroyed.
        ASSERT_TRUE(waitFor([&] { return state->calls >= 5; }));
        oc.reset();
        // Set only once reset() has returned, so calls that finish while the destructor waits are
        // not counted as late.
        state->destroyed = true;
        const unsigned after = state->calls;
        // The board keeps pushing during this pause with no module to receive it; the call count
        // must stay at the value just read.
        std::this_thread::sleep_for(20ms);
        pusher.stop_continuous();
        EXPECT_EQ(state->late, 0u);
        EXPECT_EQ(state->calls, after);
    }
    // The link still works.
    Calls calls;
    rig.oc().setCallback(calls.callback());
    model().push_now(11);
    EXPECT_TRUE(calls.waitFor(11));
}

}  // namespace

}  // namespace orderchecker_test
