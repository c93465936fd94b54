// Where a stream lost data, as each consumer of the module learns it: the
// caller's callback through its loss callback, the pull buffer through reads
// that return losses. Each loss must stand where records are missing, and
// its span must hold every record the board sent that did not come; a clean
// stream reports none.

#include "ttm_rig.h"

#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ttmmodule_losses_test {

using namespace ttmtest;
using namespace std::chrono_literals;

namespace {

/// The records and losses a consumer got, with the order of their calls
/// checked: each loss call must come before the records it stands among.
class LossCollector {
public:
    TTMModule::callback_type callback() {
        return [this](std::vector<Meas> chunk) {
            std::lock_guard lock(mutex);
            all.insert(all.end(), chunk.begin(), chunk.end());
        };
    }
    TTMModule::loss_callback_type lossCallback() {
        return [this](const std::vector<ttm_loss>& losses) {
            std::lock_guard lock(mutex);
            ++calls;
            if (losses.empty()) ordered = false;
            for (const ttm_loss& l : losses) {
                // Called before the chunk's records: none of them is in yet.
                if (l.index < all.size()) ordered = false;
                placed.push_back(l);
            }
        };
    }
    std::vector<Meas> records() const {
        std::lock_guard lock(mutex);
        return all;
    }
    std::vector<ttm_loss> losses() const {
        std::lock_guard lock(mutex);
        return placed;
    }
    bool inOrder() const {
        std::lock_guard lock(mutex);
        return ordered;
    }
    std::size_t lossCalls() const {
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::vector<Meas> all;
    std::vector<ttm_loss> placed;
    std::size_t calls = 0;
    bool ordered = true;
};

bool inSpan(const ttm_loss& l, uint64_t t) {
    return (!l.has_from || l.from <= t) && (!l.has_to || t <= l.to);
}

// The records a consumer got are the board's, in order; wherever some of the
// board's are missing (before have[h], or after the last), a loss stands at
// index h and the missing ones lie in the span of one loss placed there.
// Losses come in the order of their index, never beyond the records.
::testing::AssertionResult everyLossPlaced(const std::vector<Meas>& have, const std::vector<ttm_loss>& losses,
                                           const std::vector<Meas>& sent) {
    for (std::size_t i = 1; i < losses.size(); ++i)
        if (losses[i].index < losses[i - 1].index) return ::testing::AssertionFailure() << "loss " << i << " out of order";
    if (!losses.empty() && losses.back().index > have.size())
        return ::testing::AssertionFailure() << "a loss beyond the records: " << losses.back().index;
    std::size_t s = 0;
    for (std::size_t h = 0; h <= have.size(); ++h) {
        std::vector<uint64_t> missing;
        if (h < have.size()) {
            while (s < sent.size() && !(sent[s] == have[h])) missing.push_back(sent[s++].timestamp);
            if (s == sent.size()) return ::testing::AssertionFailure() << "record " << h << " is not the board's";
            ++s;
        } else {
            while (s < sent.size()) missing.push_back(sent[s++].timestamp);
        }
        if (missing.empty()) continue;
        std::vector<ttm_loss> here;
        for (const ttm_loss& l : losses)
            if (l.index == h) here.push_back(l);
        if (here.empty()) {
            auto f = ::testing::AssertionFailure();
            f << missing.size() << " record(s) missing before " << h << " with no loss placed there; losses:";
            for (const ttm_loss& l : losses)
                f << " [" << int(l.kind) << " @" << l.index << " n" << l.count << " " << l.from << ".." << l.to << "]";
            f << " missing " << missing.front() << ".." << missing.back();
            return f;
        }
        for (uint64_t t : missing)
            if (std::none_of(here.begin(), here.end(), [&](const ttm_loss& l) { return inSpan(l, t); }))
                return ::testing::AssertionFailure() << "the record at " << t << " (missing before " << h
                                                     << ") lies in no span of the losses placed there";
    }
    return ::testing::AssertionSuccess();
}

std::vector<simboard::SentTag> someTags(std::size_t n) {
    std::vector<simboard::SentTag> tags;
    uint64_t t = 1000;
    for (std::size_t i = 0; i < n; ++i) {
        t += 1 + i % 13;
        tags.push_back({static_cast<uint8_t>(1 + i % 3),
                        static_cast<uint8_t>(i % 2 ? QelChannel::RISING : QelChannel::FALLING), t});
    }
    return tags;
}

void injectAndWait(TTMRig& rig, const std::vector<simboard::SentTag>& tags) {
    const std::size_t before = rig.ttm.sent_count();
    rig.ttm.inject(tags);
    ASSERT_TRUE(rig.ttm.wait_sent(before + tags.size()));
}

// Reads with losses until the acquisition is over: the losses renumbered by
// the records the reads returned before, checked against each result.
struct PairedDrain {
    std::vector<Meas> records;
    std::vector<ttm_loss> losses;
    bool consistent = true;
};

// `before`: the records earlier reads of the acquisition returned.
PairedDrain readAllWithLosses(TTMModule& m, std::chrono::milliseconds slice, uint64_t before) {
    PairedDrain d;
    for (;;) {
        bool ended = false;
        std::vector<ttm_loss> losses;
        const std::vector<Meas> got = m.read(slice, {}, &ended, &losses);
        for (const ttm_loss& l : losses)
            if (l.index < before + d.records.size() || l.index > before + d.records.size() + got.size())
                d.consistent = false;
        d.records.insert(d.records.end(), got.begin(), got.end());
        d.losses.insert(d.losses.end(), losses.begin(), losses.end());
        if (ended) return d;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The caller's callback

enum class Fault { none, host_drop, bad_crc };

struct CallbackCase {
    const char* name;
    Fault fault;
};

class TTMLossCallback : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(TTMLossCallback, EveryLossComesBeforeTheRecordsAfterItWithItsSpan) {
    const CallbackCase& c = GetParam();
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    if (c.fault == Fault::bad_crc) rig.ttm.set_faults({.bad_crc_packet = 30});
    rig.load();
    TTMModule& m = rig.module();
    m.sync_enable_reconstruction = false;
    if (c.fault == Fault::host_drop) m.set_queue_limit(4096);
    LossCollector got;
    // Sync input on its rising edge only: the framing after a loss settles
    // at once.
    m.enable(got.callback(), got.lossCallback(), 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
    ASSERT_TRUE(rig.ttm.wait_sent(2000));
    if (c.fault == Fault::host_drop) {
        TTMModuleTestAccess::holdWorker(m, true);
        ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::droppedChunks(m) > 3; }));
        TTMModuleTestAccess::holdWorker(m, false);
    }
    ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > 60; }));
    ASSERT_TRUE(rig.ttm.wait_sent(rig.ttm.sent().size() + 2000));
    ASSERT_TRUE(stopAndDrain(m)) << log.dump();

    const auto sent = records(rig.ttm.sent());
    const auto have = got.records();
    const auto losses = got.losses();
    const TTMModule::acquisition_state st = m.get_acquisition_state();
    EXPECT_TRUE(got.inOrder());
    if (c.fault == Fault::none) {
        EXPECT_EQ(have, sent);
        EXPECT_TRUE(losses.empty());
        EXPECT_EQ(got.lossCalls(), 0u);
        EXPECT_FALSE(st.incomplete());
        return;
    }
    ASSERT_FALSE(losses.empty()) << log.dump();
    EXPECT_TRUE(everyLossPlaced(have, losses, sent)) << log.dump();
    uint64_t host_words = 0;
    for (const ttm_loss& l : losses) {
        EXPECT_NE(l.kind, ttm_loss::SINK_DROP);
        if (l.kind == ttm_loss::HOST_DROP) host_words += l.count;
    }
    EXPECT_EQ(host_words, st.host_lost_words);
    if (c.fault == Fault::bad_crc)
        EXPECT_TRUE(std::any_of(losses.begin(), losses.end(),
                                [](const ttm_loss& l) { return l.kind == ttm_loss::REJECTED_FRAME; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, TTMLossCallback,
                         ::testing::Values(CallbackCase{"clean", Fault::none},
                                           CallbackCase{"host_drop", Fault::host_drop},
                                           CallbackCase{"bad_crc", Fault::bad_crc}),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

// A loss callback that throws costs neither the records nor later losses.
TEST(TTMLossCallback, AThrowingLossCallbackLeavesTheRecordsDelivered) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.ttm.set_faults({.bad_crc_packet = 10});
    rig.load();
    TTMModule& m = rig.module();
    m.sync_enable_reconstruction = false;
    LossCollector got;
    std::atomic<int> calls{0};
    m.enable(
        got.callback(),
        [&](const std::vector<ttm_loss>&) {
            ++calls;
            throw std::runtime_error("loss callback fails");
        },
        0, {{0, QelChannel::RISING}}, QelChannel::BOTH);
    ASSERT_TRUE(waitFor([&] { return rig.ttm.packets().size() > 40; }));
    ASSERT_TRUE(stopAndDrain(m));
    EXPECT_GE(calls.load(), 1);
    EXPECT_GE(log.countContaining(libqelLog::ERROR, "loss callback fails"), 1u) << log.dump();
    const auto sent = records(rig.ttm.sent());
    // Everything after the rejected frame's packets still came.
    EXPECT_GT(got.records().size(), sent.size() / 2);
}

// ---------------------------------------------------------------------------
// Buffered reads

// A full buffer's drops are placed where the reads' records stop, each with
// the span from the last record kept to the first one after it; the losses
// of a read stand among its own records.
TEST(TTMBufferedLosses, AFullBufferPlacesItsDropsAmongTheRecordsRead) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0, .max_packet_words = 50});
    rig.load();
    TTMModule& m = rig.module();
    const std::vector<simboard::SentTag> tags = someTags(600);
    const std::vector<Meas> all = records(tags);

    m.enableBuffered(100, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    injectAndWait(rig, {tags.begin(), tags.begin() + 250});
    ASSERT_TRUE(waitFor([&] { return m.get_acquisition_state().buffer_lost == 150; }));
    std::vector<ttm_loss> losses;
    bool ended = true;
    // The drop waits for the record after it: none yet.
    std::vector<Meas> first = m.read(0ms, {}, &ended, &losses);
    EXPECT_EQ(first.size(), 100u);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(losses.empty());
    injectAndWait(rig, {tags.begin() + 250, tags.begin() + 300});
    ASSERT_TRUE(waitFor([&] { return m.captured_events() == 300; }));
    ASSERT_TRUE(waitFor([&] { return m.queue_size() == 0; }));
    std::vector<Meas> second = m.read(0ms, {}, &ended, &losses);
    ASSERT_EQ(second.size(), 50u);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].kind, ttm_loss::SINK_DROP);
    EXPECT_EQ(losses[0].index, 100u);
    EXPECT_EQ(losses[0].count, 150u);
    EXPECT_TRUE(losses[0].has_from);
    EXPECT_TRUE(losses[0].has_to);
    EXPECT_EQ(losses[0].from, all[99].timestamp);
    EXPECT_EQ(losses[0].to, all[250].timestamp);
    // A drop at the end of the stream: open.
    injectAndWait(rig, {tags.begin() + 300, tags.begin() + 600});
    ASSERT_TRUE(stopAndDrain(m));
    PairedDrain rest = readAllWithLosses(m, 0ms, 150);
    EXPECT_TRUE(rest.consistent);
    ASSERT_EQ(rest.records.size(), 100u);
    ASSERT_EQ(rest.losses.size(), 1u);
    EXPECT_EQ(rest.losses[0].index, 250u);
    EXPECT_EQ(rest.losses[0].count, 200u);
    EXPECT_EQ(rest.losses[0].from, all[399].timestamp);
    EXPECT_TRUE(rest.losses[0].has_from);
    EXPECT_FALSE(rest.losses[0].has_to);

    std::vector<Meas> have = first;
    have.insert(have.end(), second.begin(), second.end());
    have.insert(have.end(), rest.records.begin(), rest.records.end());
    std::vector<ttm_loss> placed = losses;
    placed.insert(placed.end(), rest.losses.begin(), rest.losses.end());
    EXPECT_TRUE(everyLossPlaced(have, placed, all));
}

// A clean buffered stream reports no loss; host drops at a small queue limit
// reach the reader at their place. Several readers at once: each pair is
// consistent, and together they account for the stream.
struct BufferedCase {
    const char* name;
    bool host_drop;
    int readers;
};

class TTMBufferedLossTable : public ::testing::TestWithParam<BufferedCase> {};

TEST_P(TTMBufferedLossTable, ReadsReturnTheLossesAtTheirPlace) {
    const BufferedCase& c = GetParam();
    TTMRig rig;
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.load();
    TTMModule& m = rig.module();
    m.sync_enable_reconstruction = false;
    if (c.host_drop) m.set_queue_limit(4096);
    m.enableBuffered(1'000'000, 0, {{0, QelChannel::RISING}}, QelChannel::BOTH);

    struct Taken {
        std::vector<Meas> records;
        std::vector<ttm_loss> losses;
        uint64_t first = 0;  // records the reads returned before this one
    };
    std::mutex mutex;
    uint64_t returned = 0;
    std::vector<Taken> taken;
    bool consistent = true;
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r)
        readers.emplace_back([&] {
            for (;;) {
                bool ended = false;
                Taken t;
                // The count before this read is known only with the records:
                // the reads are serialised here to learn it, as a program
                // that numbers them would.
                std::lock_guard lock(mutex);
                t.records = m.read(5ms, {}, &ended, &t.losses);
                t.first = returned;
                for (const ttm_loss& l : t.losses)
                    if (l.index < t.first || l.index > t.first + t.records.size()) consistent = false;
                returned += t.records.size();
                taken.push_back(std::move(t));
                if (ended) return;
            }
        });
    ASSERT_TRUE(rig.ttm.wait_sent(2000));
    if (c.host_drop) {
        TTMModuleTestAccess::holdWorker(m, true);
        ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::droppedChunks(m) > 3; }));
        TTMModuleTestAccess::holdWorker(m, false);
    }
    ASSERT_TRUE(rig.ttm.wait_sent(rig.ttm.sent().size() + 2000));
    ASSERT_TRUE(stopAndDrain(m));
    for (auto& t : readers) t.join();

    EXPECT_TRUE(consistent);
    std::vector<Meas> have;
    std::vector<ttm_loss> losses;
    for (const Taken& t : taken) {
        have.insert(have.end(), t.records.begin(), t.records.end());
        losses.insert(losses.end(), t.losses.begin(), t.losses.end());
    }
    const auto sent = records(rig.ttm.sent());
    if (!c.host_drop) {
        EXPECT_EQ(have, sent);
        EXPECT_TRUE(losses.empty());
        return;
    }
    ASSERT_GT(m.get_acquisition_state().host_lost_chunks, 0u);
    ASSERT_FALSE(losses.empty());
    EXPECT_TRUE(everyLossPlaced(have, losses, sent));
}

INSTANTIATE_TEST_SUITE_P(Streams, TTMBufferedLossTable,
                         ::testing::Values(BufferedCase{"clean_one_reader", false, 1},
                                           BufferedCase{"clean_three_readers", false, 3},
                                           BufferedCase{"host_drop_one_reader", true, 1},
                                           BufferedCase{"host_drop_three_readers", true, 3}),
                         [](const ::testing::TestParamInfo<BufferedCase>& info) { return info.param.name; });

}  // namespace ttmmodule_losses_test
