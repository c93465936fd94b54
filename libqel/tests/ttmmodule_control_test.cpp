// The time-tag module's control surface used by file acquisitions: the
// read-only acquisition state (how the last stream ended), the edge check
// that refuses bad arguments without touching the board, and disable called
// from several threads at once, repeatedly and from inside the callback.

#include "ttm_rig.h"

#include "qelexceptions.h"
#include "vorn.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ttmmodule_control_test {

using ttmtest::Rendezvous;
using namespace ttmtest;

namespace {

using State = TTMModule::acquisition_state;

std::string describe(const State& s) {
    return std::string("{running=") + (s.running ? "1" : "0") + ", stream_ended=" + (s.stream_ended ? "1" : "0") +
           ", ended_without_marker=" + (s.ended_without_marker ? "1" : "0") + "}";
}

void expectState(const State& s, bool running, bool ended, bool without_marker, const std::string& where) {
    EXPECT_EQ(s.running, running) << where << ": " << describe(s);
    EXPECT_EQ(s.stream_ended, ended) << where << ": " << describe(s);
    EXPECT_EQ(s.ended_without_marker, without_marker) << where << ": " << describe(s);
}

// The words the converter inputs hold: what the edge requests ask for.
std::vector<uint32_t> edgeWords(TTMRig& rig) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 4; ++i) out.push_back(rig.channel(i).word(ChannelModel::EDGETRIGGER));
    return out;
}

// Requests the board received since the last clear, apart from the sync
// thread's periodic reads of the sync input's period.
std::vector<simboard::Request> controlRequests(TTMRig& rig) {
    const uint32_t period_lo = ConverterLayout{}.channel_addr(0) + ChannelModel::PERIOD_LSB;
    const uint32_t period_hi = ConverterLayout{}.channel_addr(0) + ChannelModel::PERIOD_MSB;
    std::vector<simboard::Request> out;
    for (const simboard::Request& r : rig.sim.board().requests())
        if (!(r.op == simboard::Op::read && r.address >= period_lo && r.address <= period_hi)) out.push_back(r);
    return out;
}

// ---------------------------------------------------------------------------
// Acquisition state

TEST(TTMAcquisitionState, FollowsEnableDisableAndTheMarkerSentLater) {
    // The board withholds END OF STREAM; the test sends it. The grace is
    // long enough that the worker never ends the stream on its own here.
    Collector got;
    TTMRig rig({}, {}, testTimings(60s));
    rig.ttm.set_stream({.rate = 50000});
    rig.ttm.set_faults({.end = TTMModel::End::dropped});
    rig.load();
    TTMModule& m = rig.module();
    expectState(m.get_acquisition_state(), false, true, false, "after load");

    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    expectState(m.get_acquisition_state(), true, false, false, "running");
    ASSERT_TRUE(rig.ttm.wait_sent(200));
    m.disable();
    expectState(m.get_acquisition_state(), false, false, false, "draining");
    EXPECT_FALSE(m.queue_waitEmpty(30ms));
    expectState(m.get_acquisition_state(), false, false, false, "still draining");

    rig.sim.board().push_packet(rig.ttm.sid(), {0});
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    expectState(m.get_acquisition_state(), false, true, false, "marker sent by the test");
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

struct EndCase {
    const char* name;
    TTMModel::Faults faults;
    bool unplug;            // the link goes while streaming
    bool without_marker;    // expected ended_without_marker
    std::chrono::milliseconds grace;
};

class TTMAcquisitionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TTMAcquisitionEnd, TellsWhetherTheStreamEndedWithItsMarker) {
    const EndCase& c = GetParam();
    qeltest::LogCapture log;
    Collector got;
    TTMRig rig({}, {}, testTimings(c.grace));
    rig.ttm.set_stream({.rate = 50000, .max_packet_words = 100});
    rig.ttm.set_faults(c.faults);
    rig.load();
    TTMModule& m = rig.module();

    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    expectState(m.get_acquisition_state(), true, false, false, "running");
    ASSERT_TRUE(rig.ttm.wait_sent(500));
    if (c.unplug) {
        rig.sim.unplug();
        ASSERT_TRUE(waitFor([&] { return !rig.backend.getVornHandler()->isConnected(); }));
        // The end is already the link's: the stop completes, with a warning.
        EXPECT_NO_THROW(m.disable());
    } else {
        m.disable();
    }
    EXPECT_FALSE(m.get_acquisition_state().running);
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    expectState(m.get_acquisition_state(), false, true, c.without_marker, "ended");
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received"), c.without_marker ? 1u : 0u)
        << log.dump();
    if (c.unplug) return;

    // The next acquisition starts clean and ends with its marker.
    rig.ttm.set_faults({});
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    expectState(m.get_acquisition_state(), true, false, false, "next acquisition running");
    ASSERT_TRUE(rig.ttm.wait_sent(500));
    m.disable();
    ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    expectState(m.get_acquisition_state(), false, true, false, "next acquisition ended");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMAcquisitionEnd,
    // A short grace where the marker never comes; a delayed marker comes
    // well within its grace.
    ::testing::Values(EndCase{"marker", {}, false, false, 2000ms},
                      EndCase{"delayed_marker", {.end = TTMModel::End::delayed, .end_delay = 100ms}, false, false,
                              5000ms},
                      EndCase{"marker_withheld", {.end = TTMModel::End::dropped}, false, true, 300ms},
                      EndCase{"marker_corrupted", {.end = TTMModel::End::bad_crc}, false, true, 300ms},
                      EndCase{"link_lost", {}, true, true, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// After an unplug no END OF STREAM can come: the stream ends once the data
// queued before the link went have been delivered, long before the grace
// (huge here) would end it.
enum class LostWait { bounded, unbounded, state_only };

class TTMLinkLostEnd : public ::testing::TestWithParam<LostWait> {};

TEST_P(TTMLinkLostEnd, EndsOnceTheQueuedDataAreDelivered) {
    const LostWait how = GetParam();
    qeltest::LogCapture log;
    Collector got;
    TTMRig rig({}, {}, testTimings(120s));
    rig.ttm.set_stream({.rate = 50000, .max_packet_words = 100});
    rig.ttm.set_faults({.unplug_after_packets = 20});
    rig.load();
    TTMModule& m = rig.module();
    // Held from the start (a chunk it was already waiting for still goes
    // through), so that the stream's chunks are still queued when the link
    // goes.
    TTMModuleTestAccess::holdWorker(m, true);
    m.enable(got.callback(), 0, {}, QelChannel::RISING);
    ASSERT_TRUE(waitFor([&] { return !rig.backend.getVornHandler()->isConnected(); }));
    // The end is already the link's: the stop completes, with a warning.
    EXPECT_NO_THROW(m.disable());
    ASSERT_GT(m.queue_size(), 0u);

    std::size_t at_return = 0;
    if (how == LostWait::state_only) {
        TTMModuleTestAccess::holdWorker(m, false);
        ASSERT_TRUE(waitFor([&] { return m.get_acquisition_state().stream_ended; }));
        EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        at_return = got.size();
    } else {
        const std::chrono::milliseconds limit = how == LostWait::bounded ? qel_test::answerTimeout : 0ms;
        auto waiting = std::async(std::launch::async, [&] {
            const bool ended = m.queue_waitEmpty(limit);
            at_return = got.size();
            return ended;
        });
        TTMModuleTestAccess::holdWorker(m, false);
        ASSERT_EQ(waiting.wait_for(qel_test::answerTimeout + 5s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
    expectState(m.get_acquisition_state(), false, true, true, "ended");
    // Everything queued reached the callback before the wait returned.
    EXPECT_EQ(at_return, got.size());
    EXPECT_EQ(m.queue_size(), 0u);
    const auto have = got.records();
    const auto sent = records(rig.ttm.sent());
    EXPECT_GT(have.size(), 0u);
    ASSERT_LE(have.size(), sent.size());
    EXPECT_TRUE(std::equal(have.begin(), have.end(), sent.begin()));
    EXPECT_EQ(log.count(libqelLog::ERROR, "TTM received extra data while stopped"), 0u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "END OF STREAM not received: the link is lost"), 1u)
        << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, TTMLinkLostEnd,
                         ::testing::Values(LostWait::bounded, LostWait::unbounded, LostWait::state_only),
                         [](const auto& info) {
                             switch (info.param) {
                                 case LostWait::bounded: return std::string("bounded_wait");
                                 case LostWait::unbounded: return std::string("unbounded_wait");
                                 case LostWait::state_only: break;
                             }
                             return std::string("no_waiter");
                         });

// ---------------------------------------------------------------------------
// Edge check

struct EdgeCase {
    const char* name;
    TTMModule::channel_edges_type edges;
    QelChannel::edgeTrigger_type default_edges;
    bool valid;
};

const std::vector<EdgeCase>& edgeCases() {
    static const std::vector<EdgeCase> cases = {
        {"valid_map", {{3, QelChannel::FALLING}}, QelChannel::RISING, true},
        {"valid_empty", {}, QelChannel::BOTH, true},
        {"valid_none", {{0, QelChannel::NONE}, {1, QelChannel::BOTH}}, QelChannel::NONE, true},
        {"key_at_channel_count", {{1, QelChannel::RISING}, {4, QelChannel::RISING}}, QelChannel::NONE, false},
        {"key_255", {{255, QelChannel::BOTH}}, QelChannel::RISING, false},
        {"bad_default", {}, static_cast<QelChannel::edgeTrigger_type>(4), false},
        {"bad_channel_edge", {{2, static_cast<QelChannel::edgeTrigger_type>(7)}}, QelChannel::RISING, false},
    };
    return cases;
}

std::optional<std::string> checkError(TTMModule& m, const EdgeCase& c) {
    try {
        m.check_channels_edges(c.edges, c.default_edges);
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

TEST(TTMCheckEdges, ThrowsWhatEnableThrowsAndTouchesNothing) {
    qeltest::LogCapture log;
    Collector got;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 20000});
    rig.load();
    TTMModule& m = rig.module();

    // While idle: the same refusal as enable, and no request reaches the
    // board.
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        rig.sim.board().clear_requests();
        const std::optional<std::string> checked = checkError(m, c);
        EXPECT_TRUE(controlRequests(rig).empty());
        EXPECT_EQ(checked.has_value(), !c.valid);
        if (c.valid) continue;
        EXPECT_FALSE(checked->empty());
        const auto filter_before = rig.ttm.filter_writes();
        try {
            m.enable([](std::vector<Meas>) {}, 0, c.edges, c.default_edges);
            ADD_FAILURE() << "enable accepted what the check refused";
            (void)stopAndDrain(m);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), *checked);
        }
        EXPECT_EQ(rig.ttm.filter_writes(), filter_before);
        expectState(m.get_acquisition_state(), false, true, false, "after the refused enable");
    }

    // While running: the check does not care, and still touches nothing
    // (the filter, the inputs and the acquisition stay as they are).
    m.enable(got.callback(), 0, {{3, QelChannel::FALLING}}, QelChannel::RISING);
    const auto filter_running = rig.ttm.filter_writes();
    const auto edges_running = edgeWords(rig);
    for (uint32_t i = 0; i < 4; ++i) rig.channel(i).clear_log();
    rig.sim.board().clear_requests();
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkError(m, c).has_value(), !c.valid);
    }
    EXPECT_TRUE(controlRequests(rig).empty());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(rig.channel(i).writes().empty()) << i;
    EXPECT_EQ(rig.ttm.filter_writes(), filter_running);
    EXPECT_EQ(edgeWords(rig), edges_running);
    EXPECT_TRUE(m.get_acquisition_state().running);
    ASSERT_TRUE(rig.ttm.wait_sent(200));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_TRUE(got.records() == records(rig.ttm.sent()));
}

// ---------------------------------------------------------------------------
// disable from several threads

constexpr int ROUNDS = 40;
constexpr int DISABLERS = 4;

// Alternating edge sets, so that a request left behind by one round shows
// in the next round's input words.
struct EdgeSet {
    TTMModule::channel_edges_type edges;
    QelChannel::edgeTrigger_type default_edges;
    std::vector<uint32_t> words;  // EDGETRIGGER of inputs 0..3 while running
};

const EdgeSet& edgeSet(int round) {
    static const EdgeSet sets[2] = {
        {{{3, QelChannel::FALLING}}, QelChannel::RISING, {1, 1, 1, 2}},
        {{{0, QelChannel::RISING}}, QelChannel::FALLING, {1, 2, 2, 2}},
    };
    return sets[round % 2];
}

// Reads everything a caller may read while others disable: the sanitizer
// run sees these reads race with the control paths.
class Observer {
public:
    explicit Observer(TTMModule& m)
        : thread([this, &m] {
              while (!stop.load()) {
                  const State s = m.get_acquisition_state();
                  if (s.ended_without_marker && !s.stream_ended) inconsistent.store(true);
                  (void)m.captured_events();
                  (void)m.queue_size();
                  std::this_thread::sleep_for(100us);
              }
          }) {}
    ~Observer() {
        stop.store(true);
        thread.join();
    }
    std::atomic<bool> inconsistent{false};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(TTMConcurrentDisable, SeveralThreadsAtOnceManyRounds) {
    qeltest::LogCapture log;
    std::deque<Collector> collectors;  // outlive the rig, as the callbacks may
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 200});
    rig.load();
    log.clear();  // loading logs what this test does not look at
    TTMModule& m = rig.module();
    Observer observer(m);

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const EdgeSet& set = edgeSet(round);
        rig.ttm.clear_sent();
        Collector& got = collectors.emplace_back();
        m.enable(got.callback(), 0, set.edges, set.default_edges);
        ASSERT_EQ(edgeWords(rig), set.words);
        ASSERT_TRUE(rig.ttm.wait_sent(100));

        Rendezvous start(DISABLERS);
        std::atomic<int> errors{0};
        std::vector<std::thread> disablers;
        for (int t = 0; t < DISABLERS; ++t)
            disablers.emplace_back([&] {
                if (!start.arriveAndWait()) ++errors;
                try {
                    m.disable();
                    m.disable();
                } catch (const std::exception&) {
                    ++errors;
                }
            });
        for (auto& t : disablers) t.join();
        EXPECT_EQ(errors.load(), 0);
        EXPECT_FALSE(m.get_acquisition_state().running);
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        expectState(m.get_acquisition_state(), false, true, false, "drained");
        EXPECT_FALSE(rig.ttm.streaming());
        EXPECT_EQ(edgeWords(rig), std::vector<uint32_t>(4, 0));
        EXPECT_TRUE(got.records() == records(rig.ttm.sent()));

        // Disabling an idle module changes nothing.
        m.disable();
        m.disable();
        expectState(m.get_acquisition_state(), false, true, false, "idle disable");
        EXPECT_EQ(edgeWords(rig), std::vector<uint32_t>(4, 0));
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(observer.inconsistent.load());
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

// What one round's callback uses; kept until the rig is gone, so that a
// round that fails half way leaves the callback nothing dangling.
struct CallbackRound {
    Collector got;
    Rendezvous meet{2};
    std::atomic<int> calls{0};
    std::atomic<bool> disabled{false};
    std::atomic<int> errors{0};
};

TEST(TTMConcurrentDisable, FromTheCallbackWhileAnotherThreadDisables) {
    qeltest::LogCapture log;
    std::deque<CallbackRound> rounds;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 200});
    rig.load();
    log.clear();  // loading logs what this test does not look at
    TTMModule& m = rig.module();
    Observer observer(m);

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const EdgeSet& set = edgeSet(round);
        rig.ttm.clear_sent();
        CallbackRound& r = rounds.emplace_back();
        // The third call meets the test thread and both disable at once;
        // every call collects.
        m.enable(
            [&m, &r, collect = r.got.callback()](std::vector<Meas> chunk) {
                collect(std::move(chunk));
                if (++r.calls != 3) return;
                if (!r.meet.arriveAndWait()) ++r.errors;
                try {
                    m.disable();
                    m.disable();
                } catch (const std::exception&) {
                    ++r.errors;
                }
                r.disabled = true;
            },
            0, set.edges, set.default_edges);
        ASSERT_EQ(edgeWords(rig), set.words);

        ASSERT_TRUE(r.meet.arriveAndWait());
        m.disable();
        ASSERT_TRUE(waitFor([&] { return r.disabled.load(); }));
        EXPECT_EQ(r.errors.load(), 0);
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        expectState(m.get_acquisition_state(), false, true, false, "drained");
        EXPECT_FALSE(rig.ttm.streaming());
        EXPECT_EQ(edgeWords(rig), std::vector<uint32_t>(4, 0));
        EXPECT_TRUE(r.got.records() == records(rig.ttm.sent()));
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(observer.inconsistent.load());
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

}  // namespace

}  // namespace ttmmodule_control_test
