// The time-tag module's consumers as sinks: every kind of acquisition
// consumer (callback, pull buffer, a sink of the caller's own) with a sink
// attached beside it sees start, the board's records and the end with its
// reason; a slow sink drops and counts without holding the stream back; the
// drops are placed where they happened.

#include "ttm_rig.h"

#include "modules/ttmsink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ttmsinks {

using namespace ttmtest;
using namespace std::chrono_literals;

/// Records every call it consumes, on its own thread; optionally slow.
class RecordingSink final : public TTMQueuedSink {
public:
    explicit RecordingSink(std::size_t max_records = std::size_t(1) << 24,
                           std::chrono::milliseconds pause = 0ms)
        : TTMQueuedSink(max_records), pause(pause) {}
    ~RecordingSink() override { stop(); }

    std::string name() const override { return "recorder"; }

    std::vector<Meas> records() const {
        std::lock_guard lock(mutex);
        return all;
    }
    std::vector<ttm_loss> losses() const {
        std::lock_guard lock(mutex);
        return placed;
    }
    std::vector<ttm_end_reason> ends() const {
        std::lock_guard lock(mutex);
        return ended;
    }
    std::vector<ttm_context> starts() const {
        std::lock_guard lock(mutex);
        return started;
    }
    bool indexesFollow() const {
        std::lock_guard lock(mutex);
        return follow;
    }

private:
    void on_start(const ttm_context& c) override {
        std::lock_guard lock(mutex);
        started.push_back(c);
        all.clear();
        placed.clear();
    }
    void on_records(const ttm_chunk& chunk) override {
        if (pause.count() != 0) std::this_thread::sleep_for(pause);
        std::lock_guard lock(mutex);
        if (chunk.first_index != all.size()) follow = false;
        for (const ttm_loss& l : chunk.losses) placed.push_back(l);
        all.insert(all.end(), chunk.records->begin(), chunk.records->end());
    }
    void on_end(ttm_end_reason reason) override {
        std::lock_guard lock(mutex);
        ended.push_back(reason);
    }

    const std::chrono::milliseconds pause;
    mutable std::mutex mutex;
    std::vector<Meas> all;
    std::vector<ttm_loss> placed;
    std::vector<ttm_end_reason> ended;
    std::vector<ttm_context> started;
    bool follow = true;
};

enum class Consumer { callback, buffer, own_sink };
enum class Ending { marker, grace, link_lost, discard, close };

struct SinkCase {
    Consumer consumer;
    Ending ending;
};

std::string caseName(const ::testing::TestParamInfo<SinkCase>& info) {
    const char* c = info.param.consumer == Consumer::callback ? "callback"
                    : info.param.consumer == Consumer::buffer ? "buffer"
                                                              : "own_sink";
    const char* e = info.param.ending == Ending::marker      ? "marker"
                    : info.param.ending == Ending::grace     ? "grace"
                    : info.param.ending == Ending::link_lost ? "link_lost"
                    : info.param.ending == Ending::discard   ? "discard"
                                                             : "close";
    return std::string(c) + "_" + e;
}

ttm_end_reason expectedReason(Ending e) {
    switch (e) {
        case Ending::marker: return ttm_end_reason::END_OF_STREAM;
        case Ending::grace: return ttm_end_reason::GRACE_INTERVAL;
        case Ending::link_lost: return ttm_end_reason::LINK_LOST;
        case Ending::discard: return ttm_end_reason::DISCARD;
        case Ending::close: break;
    }
    return ttm_end_reason::CLOSE;
}

class TTMSinkTable : public ::testing::TestWithParam<SinkCase> {};

// The attached sink and the acquisition's own consumer both get exactly what
// the board sent (a prefix of it where the end cuts the stream), then one end
// with its reason; every wait ends.
TEST_P(TTMSinkTable, EveryConsumerSeesStartRecordsAndTheEnd) {
    const SinkCase c = GetParam();
    TTMModel::Faults faults;
    // Grace long enough to be sure it is not what ends the other cases.
    std::chrono::milliseconds grace = 60s;
    if (c.ending == Ending::grace) {
        faults.end = TTMModel::End::dropped;
        grace = 200ms;
    }
    if (c.ending == Ending::discard) {
        // The discarded stream still needs an end to be told.
        faults.end = TTMModel::End::dropped;
        grace = 200ms;
    }
    if (c.ending == Ending::close) faults.end = TTMModel::End::dropped;
    if (c.ending == Ending::link_lost) faults.unplug_after_packets = 30;
    std::optional<TTMRig> rig_holder;
    rig_holder.emplace(TTMModel::Config{}, ConverterLayout{}, testTimings(grace));
    TTMRig& rig = *rig_holder;
    rig.ttm.set_stream({.rate = 50000, .max_packet_words = 100});
    rig.ttm.set_faults(faults);
    rig.load();
    TTMModule& m = rig.module();
    auto attached = std::make_shared<RecordingSink>();
    m.attach(attached);
    EXPECT_THROW(m.attach(attached), std::invalid_argument);

    Collector got;
    auto own = std::make_shared<RecordingSink>();
    switch (c.consumer) {
        case Consumer::callback: m.enable(got.callback(), 0, {}, QelChannel::RISING); break;
        case Consumer::buffer: m.enableBuffered(1 << 20, 0, {}, QelChannel::RISING); break;
        case Consumer::own_sink: m.enableSink(own, 0, {}, QelChannel::RISING); break;
    }
    if (c.ending == Ending::link_lost) {
        ASSERT_TRUE(waitFor([&] { return !rig.backend.getVornHandler()->isConnected(); }));
        // Nobody disabled: the link's loss ends the acquisition by itself.
        ASSERT_TRUE(waitFor([&] { return m.get_acquisition_state().stream_ended; }));
        EXPECT_FALSE(m.get_acquisition_state().running);
        EXPECT_NO_THROW(m.disable());
    } else {
        ASSERT_TRUE(rig.ttm.wait_sent(300));
        m.disable();
    }
    if (c.ending == Ending::discard) {
        m.queue_discard();
        // No record reaches a consumer after the discard returned.
        const std::size_t seen = attached->records().size();
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        EXPECT_EQ(attached->records().size(), seen);
    }
    if (c.ending == Ending::close) {
        EXPECT_FALSE(m.queue_waitEmpty(50ms));
        rig.backend.close();
    } else {
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    }
    ASSERT_TRUE(attached->wait_finished(qel_test::answerTimeout));
    const auto sent = records(rig.ttm.sent());

    std::vector<Meas> consumed;
    switch (c.consumer) {
        case Consumer::callback: consumed = got.records(); break;
        case Consumer::buffer:
            if (c.ending != Ending::close && c.ending != Ending::discard) consumed = m.read(0ms);
            break;
        case Consumer::own_sink:
            ASSERT_TRUE(own->wait_finished(qel_test::answerTimeout));
            consumed = own->records();
            EXPECT_EQ(own->ends(), std::vector<ttm_end_reason>{expectedReason(c.ending)});
            break;
    }
    const auto have = attached->records();
    ASSERT_EQ(attached->starts().size(), 1u);
    const ttm_context ctx = attached->starts().front();
    EXPECT_EQ(ctx.channels, 4u);
    ASSERT_EQ(ctx.edges.size(), 4u);
    EXPECT_EQ(ctx.edges[1], static_cast<uint8_t>(QelChannel::RISING));
    EXPECT_GT(ctx.timestamp_fs, 0.0);
    EXPECT_EQ(attached->ends(), std::vector<ttm_end_reason>{expectedReason(c.ending)});
    EXPECT_TRUE(attached->indexesFollow());
    EXPECT_TRUE(attached->losses().empty());
    ASSERT_LE(have.size(), sent.size());
    EXPECT_TRUE(std::equal(have.begin(), have.end(), sent.begin()));
    if (c.ending == Ending::marker || c.ending == Ending::grace) EXPECT_EQ(have, sent);
    if (c.ending == Ending::link_lost) {
        EXPECT_FALSE(have.empty());
        // Every record sent before the unplug came: only the tag packet the
        // unplug cut (its words never all went out) is missing.
        const auto tags = rig.ttm.sent();
        for (std::size_t i = have.size(); i < tags.size(); ++i)
            EXPECT_EQ(tags[i].tag_packet, tags.back().tag_packet) << i << " of " << tags.size();
    }
    if (c.ending != Ending::close && c.ending != Ending::discard &&
        !(c.consumer == Consumer::buffer && c.ending == Ending::close))
        EXPECT_EQ(consumed, have);
    if (c.ending != Ending::close) {
        const TTMModule::acquisition_state st = m.get_acquisition_state();
        EXPECT_TRUE(st.stream_ended);
        EXPECT_EQ(st.link_lost, c.ending == Ending::link_lost);
        EXPECT_EQ(st.ended_without_marker, c.ending == Ending::grace || c.ending == Ending::link_lost ||
                                               c.ending == Ending::discard);
        if (c.ending == Ending::link_lost) EXPECT_TRUE(st.incomplete());
        m.detach(attached);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMSinkTable,
    ::testing::Values(SinkCase{Consumer::callback, Ending::marker}, SinkCase{Consumer::callback, Ending::grace},
                      SinkCase{Consumer::callback, Ending::link_lost}, SinkCase{Consumer::callback, Ending::discard},
                      SinkCase{Consumer::callback, Ending::close}, SinkCase{Consumer::buffer, Ending::marker},
                      SinkCase{Consumer::buffer, Ending::grace}, SinkCase{Consumer::buffer, Ending::link_lost},
                      SinkCase{Consumer::buffer, Ending::discard}, SinkCase{Consumer::buffer, Ending::close},
                      SinkCase{Consumer::own_sink, Ending::marker}, SinkCase{Consumer::own_sink, Ending::grace},
                      SinkCase{Consumer::own_sink, Ending::link_lost}, SinkCase{Consumer::own_sink, Ending::discard},
                      SinkCase{Consumer::own_sink, Ending::close}),
    caseName);

// Walks the records a dropping sink got against what the board sent: at each
// SINK_DROP loss, its count of sent records is skipped, and they must lie in
// its span. True when the records and the drops make up the sent stream.
::testing::AssertionResult dropsPlacedExactly(const std::vector<Meas>& have, const std::vector<ttm_loss>& losses,
                                              const std::vector<Meas>& sent) {
    std::size_t s = 0;
    std::size_t h = 0;
    std::size_t l = 0;
    while (h < have.size() || l < losses.size()) {
        if (l < losses.size() && losses[l].index == h) {
            const ttm_loss& loss = losses[l++];
            if (loss.kind != ttm_loss::SINK_DROP) return ::testing::AssertionFailure() << "kind " << int(loss.kind);
            for (uint64_t k = 0; k < loss.count; ++k, ++s) {
                if (s >= sent.size()) return ::testing::AssertionFailure() << "a drop beyond what was sent";
                if (loss.has_from && sent[s].timestamp < loss.from)
                    return ::testing::AssertionFailure() << "record before the span at " << s;
                if (loss.has_to && sent[s].timestamp > loss.to)
                    return ::testing::AssertionFailure() << "record after the span at " << s;
            }
            continue;
        }
        if (s >= sent.size() || !(have[h] == sent[s]))
            return ::testing::AssertionFailure() << "record " << h << " is not the board's " << s;
        ++h;
        ++s;
    }
    if (s != sent.size()) return ::testing::AssertionFailure() << s << " of " << sent.size() << " accounted for";
    return ::testing::AssertionSuccess();
}

// Two sinks on one acquisition, one slow: the fast one gets every record;
// the slow one drops whole chunks, counts and places them; the link and the
// decoder lose nothing.
TEST(TTMSlowSink, DropsAndCountsWithoutHoldingTheStreamBack) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 200000, .max_packet_words = 200});
    rig.load();
    TTMModule& m = rig.module();
    // A module queue that holds the whole stream's burst but not a stream
    // held back behind a 10 ms call per chunk for long; the slow sink's
    // drops (counted below) show that it did not hold the worker.
    m.set_queue_limit(1024 * 1024);
    auto slow = std::make_shared<RecordingSink>(2000, 10ms);
    m.attach(slow);
    Collector fast;
    m.enable(fast.callback(), 0, {}, QelChannel::BOTH);
    ASSERT_TRUE(rig.ttm.wait_sent(60000));
    ASSERT_TRUE(stopAndDrain(m));
    const auto sent = records(rig.ttm.sent());
    const TTMModule::acquisition_state st = m.get_acquisition_state();
    EXPECT_EQ(st.host_lost_chunks, 0u);
    EXPECT_EQ(st.stream_gaps, 0u);
    EXPECT_EQ(st.skipped_words, 0u);
    EXPECT_EQ(fast.records(), sent);

    const auto have = slow->records();
    const auto losses = slow->losses();
    ASSERT_EQ(st.sink_lost.size(), 2u);
    EXPECT_EQ(st.sink_lost[0].sink, "recorder");
    EXPECT_EQ(st.sink_lost[1].sink, "callback");
    EXPECT_EQ(st.sink_lost[1].records, 0u);
    const uint64_t dropped = st.sink_lost[0].records;
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(st.incomplete());
    EXPECT_EQ(have.size() + dropped, sent.size());
    uint64_t placed = 0;
    for (const ttm_loss& l : losses) placed += l.count;
    EXPECT_EQ(placed, dropped);
    EXPECT_TRUE(dropsPlacedExactly(have, losses, sent));
    m.detach(slow);
}

// Chunks the host drops at the queue limit are placed for the sinks where
// they were lost, with a span that holds every record the board sent and
// the sink did not get.
TEST(TTMHostDrop, IsPlacedWithASpanAroundTheMissingRecords) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.load();
    TTMModule& m = rig.module();
    m.set_queue_limit(4096);
    auto sink = std::make_shared<RecordingSink>();
    m.attach(sink);
    Collector got;
    // Sync input on its rising edge only: the framing after a loss settles
    // at once.
    m.enable(got.callback(), 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
    ASSERT_TRUE(rig.ttm.wait_sent(2000));
    TTMModuleTestAccess::holdWorker(m, true);
    ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::droppedChunks(m) > 3; }));
    TTMModuleTestAccess::holdWorker(m, false);
    ASSERT_TRUE(rig.ttm.wait_sent(rig.ttm.sent().size() + 2000));
    ASSERT_TRUE(stopAndDrain(m));
    ASSERT_TRUE(sink->wait_finished(qel_test::answerTimeout));
    const TTMModule::acquisition_state st = m.get_acquisition_state();
    ASSERT_GT(st.host_lost_chunks, 0u);
    const auto losses = sink->losses();
    ASSERT_FALSE(losses.empty());
    uint64_t words = 0;
    // Beside each drop the decoder may place the words of the packet the
    // drop cut (skipped); nothing else.
    for (const ttm_loss& l : losses) {
        EXPECT_TRUE(l.kind == ttm_loss::HOST_DROP || l.kind == ttm_loss::SKIPPED_WORDS) << int(l.kind);
        EXPECT_TRUE(l.has_from);
        EXPECT_TRUE(l.has_to);
        if (l.kind == ttm_loss::HOST_DROP) words += l.count;
    }
    EXPECT_EQ(words, st.host_lost_words);
    // Every sent record the sink lacks lies in the span of a loss, and the
    // sink's records are the board's, in order.
    const auto have = sink->records();
    EXPECT_EQ(have, got.records());
    const auto sent = records(rig.ttm.sent());
    std::size_t h = 0;
    for (const Meas& r : sent) {
        if (h < have.size() && have[h] == r) {
            ++h;
            continue;
        }
        const bool covered = std::any_of(losses.begin(), losses.end(), [&](const ttm_loss& l) {
            return r.timestamp >= l.from && r.timestamp <= l.to;
        });
        EXPECT_TRUE(covered) << "record at " << r.timestamp << " lost outside every span";
    }
    EXPECT_EQ(h, have.size());
    m.detach(sink);
}

// Detach waits for the sink's call in progress and no call follows it.
TEST(TTMDetach, WaitsForTheCallInProgressAndNoCallFollows) {
    class Blocking final : public TTMSink {
    public:
        void start(const ttm_context&) override {}
        void records(const ttm_chunk& chunk) override {
            if (chunk.size() != 0 && !blocked.exchange(true)) gate.wait();
            calls.fetch_add(1);
        }
        void end(ttm_end_reason) override { calls.fetch_add(1); }
        std::string name() const override { return "blocking"; }
        Gate gate;
        std::atomic<bool> blocked{false};
        std::atomic<int> calls{0};
    };
    TTMRig rig;
    rig.ttm.set_stream({.rate = 50000});
    rig.load();
    TTMModule& m = rig.module();
    auto sink = std::make_shared<Blocking>();
    m.attach(sink);
    m.enable({}, 0, {}, QelChannel::RISING);
    ASSERT_TRUE(sink->gate.waitForWaiter());
    std::atomic<bool> detached{false};
    std::thread t([&] {
        m.detach(sink);
        detached = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(detached.load());
    sink->gate.open();
    t.join();
    const int calls = sink->calls.load();
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_EQ(sink->calls.load(), calls);
}

}  // namespace ttmsinks
