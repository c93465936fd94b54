// The time-tag module's pull mode: enableBuffered and read. The records read
// are those the callback path delivers on the same stream, in order, across
// many reads and several readers; a full buffer counts exactly what it could
// not take; every way a stream ends (its marker, the grace interval, a lost
// link, queue_discard, destruction, the caller's interrupt) ends a read
// without a limit.

#include "ttm_rig.h"

#include "qelexceptions.h"
#include "vorn.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ttmmodule_buffered_test {

using namespace ttmtest;

namespace {

// A read with this time-out comes back only with records, at the end of the acquisition, or when
// its interrupt callback returns true.
constexpr auto FOREVER = TTMModule::WAIT_FOREVER;

// Reads until read says the acquisition is over; counts the non-empty reads.
struct Drain {
    std::vector<Meas> records;
    std::size_t reads = 0;
};

// Each read waits at most slice, and records that arrive together with the end flag are kept
// because they are appended before the flag is tested. The loop has no limit of its own: it
// returns only once a read reports the end, so a caller must stop the stream or lose the link for
// it to finish.
Drain readAll(TTMModule& m, std::chrono::milliseconds slice) {
    Drain d;
    for (;;) {
        bool ended = false;
        std::vector<Meas> got = m.read(slice, {}, &ended);
        if (!got.empty()) ++d.reads;
        d.records.insert(d.records.end(), got.begin(), got.end());
        if (ended) return d;
    }
}

// Injects `tags` in batches of `batch` and waits until the board sent them.
void injectInBatches(TTMRig& rig, const std::vector<simboard::SentTag>& tags, std::size_t batch,
                     const std::function<void()>& between = {}) {
    for (std::size_t i = 0; i < tags.size(); i += batch) {
        const std::size_t n = std::min(batch, tags.size() - i);
        // Counted before the injection, so that the wait below is for this batch and not satisfied
        // by earlier ones.
        const std::size_t before = rig.ttm.sent_count();
        rig.ttm.inject({tags.begin() + static_cast<std::ptrdiff_t>(i),
                        tags.begin() + static_cast<std::ptrdiff_t>(i + n)});
        // This proves only that the board sent the tags, not that the host has them; tests that
        // read next wait on captured_events or queue_size as well. A failed ASSERT leaves this
        // helper but not the calling test.
        ASSERT_TRUE(rig.ttm.wait_sent(before + n));
        if (between) between();
    }
}

// Builds the same sequence on every call, with strictly rising timestamps, so no two tags are
// equal. Channels cycle through 1 to 3 and edges alternate. The first tag is channel 1, falling,
// at 1000 + 134217728 + 5 = 134218733; the second is channel 2, rising, 2 later.
std::vector<simboard::SentTag> someTags(std::size_t n) {
    std::vector<simboard::SentTag> tags;
    uint64_t t = 1000;
    for (std::size_t i = 0; i < n; ++i) {
        // Across the tag packets' upper timestamp bits now and then.
        t += (i % 97 == 0) ? (uint64_t(1) << 27) + 5 : 1 + i % 13;
        tags.push_back({static_cast<uint8_t>(1 + i % 3),
                        static_cast<uint8_t>(i % 2 ? QelChannel::RISING : QelChannel::FALLING), t});
    }
    return tags;
}

bool sameRecords(const std::vector<Meas>& a, const std::vector<Meas>& b) {
    // The sizes are compared first because this form of std::equal walks b for as many elements as
    // a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Meas& x, const Meas& y) {
               return x.channel == y.channel && x.edge == y.edge && x.timestamp == y.timestamp;
           });
}

}  // namespace

// ---------------------------------------------------------------------------
// Order and completeness

struct SameCase {
    const char* name;
    uint64_t unit;
    // Edges by channel; a channel without an entry takes default_edges.
    TTMModule::channel_edges_type edges;
    QelChannel::edgeTrigger_type default_edges;
};

class TTMBufferedSame : public ::testing::TestWithParam<SameCase> {};

// Sends the same tags through two acquisitions, first by callback and then buffered, and takes the
// callback's records as the expected result. The unit and edges must be the same in both for the
// comparison to hold.
TEST_P(TTMBufferedSame, ManyReadsGiveTheCallbackPathsRecordsInOrder) {
    const SameCase& c = GetParam();
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0, .max_packet_words = 40});
    rig.load();
    TTMModule& m = rig.module();
    // Only tags the selected edges let through: the board sends no others.
    std::vector<simboard::SentTag> tags;
    for (const simboard::SentTag& t : someTags(3000)) {
        // The same choice as the filter makes: the channel's own edges, else the default. In
        // unit_1000_filtered the first tag (channel 1, falling) stays, the second (channel 2,
        // rising) goes since channel 2 wants falling only, and the third (channel 3, falling) goes
        // since the default is rising. A tag the board filtered out would leave injectInBatches
        // waiting for a send that never comes.
        const auto it = c.edges.find(t.channel);
        const unsigned wanted = it != c.edges.end() ? it->second : c.default_edges;
        if ((wanted & t.edge) != 0) tags.push_back(t);
    }

    Collector pushed;
    m.enable(pushed.callback(), c.unit, c.edges, c.default_edges);
    injectInBatches(rig, tags, 250);
    ASSERT_TRUE(stopAndDrain(m));
    // Two empty sequences would compare equal below and prove nothing.
    ASSERT_GT(pushed.size(), 0u);

    m.enableBuffered(1'000'000, c.unit, c.edges, c.default_edges);
    std::vector<Meas> pulled;
    std::size_t reads = 0;
    // A read after each batch: the records of one batch at most.
    injectInBatches(rig, tags, 250, [&] {
        // First at least one record of this batch must have reached the host, then the queue must
        // be empty; an empty queue alone could also mean that nothing has arrived yet. A batch
        // spans several packets of at most 40 words, so a late one may be left for the next read
        // or for the final drain.
        ASSERT_TRUE(waitFor([&] { return m.captured_events() > pulled.size(); }));
        ASSERT_TRUE(waitFor([&] { return m.queue_size() == 0; }));
        std::vector<Meas> got = m.read(0ms);
        if (!got.empty()) ++reads;
        pulled.insert(pulled.end(), got.begin(), got.end());
    });
    m.disable();
    Drain rest = readAll(m, 20ms);
    pulled.insert(pulled.end(), rest.records.begin(), rest.records.end());
    // With a single non-empty read the test would not show that records join up across reads.
    EXPECT_GE(reads + rest.reads, 2u);
    EXPECT_TRUE(sameRecords(pulled, pushed.records())) << pulled.size() << " of " << pushed.size();
    // The count covers the buffered acquisition alone: the records of the callback run before it
    // are not included.
    EXPECT_EQ(m.captured_events(), pulled.size());
    EXPECT_FALSE(m.get_acquisition_state().incomplete());
    // Ended: empty at once, however long the time-out.
    bool ended = false;
    EXPECT_TRUE(m.read(FOREVER, {}, &ended).empty());
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMBufferedSame,
    ::testing::Values(SameCase{"hardware_units", TTMModule::HW_LSB, {}, QelChannel::BOTH},
                      SameCase{"unit_1000_filtered", 1000, {{1, QelChannel::BOTH}, {2, QelChannel::FALLING}}, QelChannel::RISING}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TTMBuffered, FreeRunningStreamReadWhileItRunsIsWhole) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 200000, .max_packet_words = 300});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(1'000'000, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    auto reader = std::async(std::launch::async, [&] { return readAll(m, 3ms); });
    ASSERT_TRUE(rig.ttm.wait_sent(5000));
    // The reader finishes only after the stream has ended, so the stop has to come before the wait
    // for its future.
    m.disable();
    ASSERT_EQ(reader.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const Drain d = reader.get();
    EXPECT_GT(d.reads, 1u);
    // The board's list is complete by now, since the reader has already seen the end of the
    // stream.
    EXPECT_TRUE(sameRecords(d.records, records(rig.ttm.sent()))) << d.records.size();
    // For queue_waitEmpty 0ms is the wait without a limit, as the unbounded case of TTMLinkLostEnd
    // uses it. It returns here because the end has already been reported to the reader.
    EXPECT_TRUE(m.queue_waitEmpty(0ms));
}

// Both threads run readAll on one module, so each returns only when one of its own reads reports
// the end: the end must be told to both, while each record goes to just one of them.
TEST(TTMBuffered, TwoThreadsReadingAtOnceGetEachRecordOnce) {
    TTMRig rig;
    // Injected tags: every record unique, so each can be told apart.
    rig.ttm.set_stream({.rate = 0, .min_packet_words = 1, .max_packet_words = 64});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(1'000'000, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    Rendezvous go(2);
    const auto read = [&] {
        go.arriveAndWait();
        return readAll(m, 1ms);
    };
    auto a = std::async(std::launch::async, read);
    auto b = std::async(std::launch::async, read);
    injectInBatches(rig, someTags(20000), 500);
    m.disable();
    ASSERT_EQ(a.wait_for(qel_test::answerTimeout), std::future_status::ready);
    ASSERT_EQ(b.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const Drain da = a.get();
    const Drain db = b.get();

    const std::vector<Meas> sent = records(rig.ttm.sent());
    std::map<std::tuple<uint8_t, uint8_t, uint64_t>, std::size_t> position;
    // Maps each record to its place in the stream. A duplicate would overwrite the earlier entry
    // and make the map smaller than the list, which the next check catches.
    for (std::size_t i = 0; i < sent.size(); ++i) position[{sent[i].channel, sent[i].edge, sent[i].timestamp}] = i;
    ASSERT_EQ(position.size(), sent.size()) << "the stream's records are not unique";
    std::vector<int> seen(sent.size(), 0);
    for (const Drain* d : {&da, &db}) {
        std::size_t last = 0;
        // Index 0 is a valid first position but is not greater than the initial last, so the first
        // record of each reader skips the order check.
        bool first = true;
        for (const Meas& r : d->records) {
            const auto it = position.find({r.channel, r.edge, r.timestamp});
            ASSERT_NE(it, position.end()) << "a record the board did not send";
            // Each reader's records keep the stream's order.
            ASSERT_TRUE(first || it->second > last);
            first = false;
            last = it->second;
            ++seen[it->second];
        }
    }
    // A count of 0 is a lost record, a count of 2 one that was delivered twice.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }))
        << da.records.size() << " + " << db.records.size() << " of " << sent.size();
}

// ---------------------------------------------------------------------------
// A full buffer

TEST(TTMBuffered, AFullBufferCountsExactlyTheRecordsThatDidNotFit) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0, .max_packet_words = 50});
    rig.load();
    TTMModule& m = rig.module();
    const std::vector<simboard::SentTag> tags = someTags(1000);
    // One record per tag in the same order, so an index into tags is also an index into all.
    const std::vector<Meas> all = records(tags);

    m.enableBuffered(100, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    // 250 records without a read: the first 100 stay, 150 are counted.
    injectInBatches(rig, {tags.begin(), tags.begin() + 250}, 250);
    ASSERT_TRUE(waitFor([&] { return m.get_acquisition_state().buffer_lost == 150; }));
    EXPECT_TRUE(sameRecords(m.read(0ms), {all.begin(), all.begin() + 100}));
    // Room again: a batch that fits comes whole.
    injectInBatches(rig, {tags.begin() + 250, tags.begin() + 330}, 80);
    // captured_events includes the records that did not fit: 250 from the first batch, of which
    // 150 were lost, plus these 80.
    ASSERT_TRUE(waitFor([&] { return m.captured_events() == 330; }));
    ASSERT_TRUE(waitFor([&] { return m.queue_size() == 0; }));
    EXPECT_TRUE(sameRecords(m.read(0ms), {all.begin() + 250, all.begin() + 330}));
    // A second overflow in the same acquisition: counted, no second warning.
    injectInBatches(rig, {tags.begin() + 330, tags.begin() + 531}, 201);
    ASSERT_TRUE(stopAndDrain(m));
    const TTMModule::acquisition_state st = m.get_acquisition_state();
    // The buffer was emptied by the read before, so of these 201 records 100 fit (330 to 429) and
    // 101 are lost. The total runs on through the acquisition: 150 + 101 = 251.
    EXPECT_EQ(st.buffer_lost, 150u + 101u);
    EXPECT_TRUE(st.incomplete());
    // No loss anywhere else on the way, so the buffer alone accounts for the missing records.
    EXPECT_EQ(st.host_lost_chunks + st.stream_gaps + st.skipped_words, 0u);
    EXPECT_EQ(m.captured_events(), 531u);
    EXPECT_TRUE(sameRecords(readAll(m, 0ms).records, {all.begin() + 330, all.begin() + 430}));
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM buffer full (100 records)"), 1u) << log.dump();

    // A new acquisition starts counting again and warns again.
    m.enableBuffered(1, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    EXPECT_EQ(m.get_acquisition_state().buffer_lost, 0u);
    injectInBatches(rig, {tags.begin() + 531, tags.begin() + 534}, 3);
    ASSERT_TRUE(stopAndDrain(m));
    // With room for one record, the first of the three stays and two are counted.
    EXPECT_EQ(m.get_acquisition_state().buffer_lost, 2u);
    EXPECT_TRUE(sameRecords(readAll(m, 0ms).records, {all.begin() + 531, all.begin() + 532}));
    // The log was not cleared in between: one warning from each acquisition.
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM buffer full"), 2u);
}

TEST(TTMBuffered, RecordsNeverReadAreDroppedByTheNextStartWithAWarning) {
    qeltest::LogCapture log;
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(10, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    injectInBatches(rig, someTags(4), 4);
    // The stream ends without a read, so the four records are still in the buffer at the next
    // start.
    ASSERT_TRUE(stopAndDrain(m));
    Collector got;
    m.enable(got.callback(), TTMModule::HW_LSB, {}, QelChannel::BOTH);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "4 record(s) of the last buffered acquisition were never read"),
              1u)
        << log.dump();
    // Started by enable: nothing to read.
    EXPECT_THROW((void)m.read(0ms), std::logic_error);
    ASSERT_TRUE(stopAndDrain(m));
}

// ---------------------------------------------------------------------------
// Refused calls

TEST(TTMBuffered, RefusedCallsChangeNothing) {
    TTMRig rig;
    rig.ttm.set_stream({.rate = 0});
    rig.load();
    TTMModule& m = rig.module();
    // Never started buffered.
    EXPECT_THROW((void)m.read(0ms), std::logic_error);
    // Loading has already sent requests; clearing them leaves only what the refused calls cause.
    rig.sim.board().clear_requests();
    EXPECT_THROW(m.enableBuffered(0, 0, {}, QelChannel::BOTH), std::invalid_argument);
    // The inputs are numbered 0 to 3, so 4 is the first channel that does not exist.
    EXPECT_THROW(m.enableBuffered(10, 0, {{4, QelChannel::RISING}}, QelChannel::BOTH), std::invalid_argument);
    for (const simboard::Request& r : rig.sim.board().requests()) EXPECT_NE(r.op, simboard::Op::write);
    EXPECT_FALSE(rig.ttm.streaming());

    m.enableBuffered(10, 0, {}, QelChannel::BOTH);
    try {
        m.enableBuffered(10, 0, {}, QelChannel::BOTH);
        ADD_FAILURE() << "a second start was accepted";
    } catch (const std::logic_error& e) {
        // std::invalid_argument is also a std::logic_error, so the text is what shows that the
        // running acquisition was the reason.
        EXPECT_STREQ(e.what(), "TTM already running");
    }
    EXPECT_THROW((void)m.read(-1ms), std::invalid_argument);
    // A bounded wait with nothing buffered: empty, and not the end.
    bool ended = true;
    EXPECT_TRUE(m.read(20ms, {}, &ended).empty());
    EXPECT_FALSE(ended);
    injectInBatches(rig, someTags(3), 3);
    ASSERT_TRUE(stopAndDrain(m));
    // The first acquisition still delivers, so the refused second start and the refused read left
    // it intact.
    EXPECT_EQ(readAll(m, 0ms).records.size(), 3u);
}

// ---------------------------------------------------------------------------
// Every end ends a read without a limit

enum class End { marker, grace, link_lost, discard, destruction, interrupt };

class TTMBufferedEnd : public ::testing::TestWithParam<End> {};

TEST_P(TTMBufferedEnd, AReadWithoutLimitReturnsWhatIsLeftThenTheEnd) {
    const End c = GetParam();
    // Only the grace case may reach its grace interval; 60 s keeps it from ending the read in the
    // other cases.
    TTMRig rig({}, {}, testTimings(c == End::grace ? 300ms : 60s));
    rig.ttm.set_stream({.rate = 0});
    // Only the end under test may end the read: the marker is withheld
    // (or late, where the test waits for the stream's end afterwards).
    if (c == End::grace || c == End::destruction) rig.ttm.set_faults({.end = TTMModel::End::dropped});
    if (c == End::discard) rig.ttm.set_faults({.end = TTMModel::End::delayed, .end_delay = 500ms});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(1000, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    const std::vector<simboard::SentTag> tags = someTags(5);
    injectInBatches(rig, tags, 5);
    ASSERT_TRUE(waitFor([&] { return m.captured_events() == tags.size(); }));

    // The first reads take what is there; the next waits for the end.
    std::vector<Meas> first;
    bool ended = false;
    // One read may return only part of the five records. The loop stops as soon as all are there,
    // since another read without a limit would block.
    while (first.size() < tags.size() && !ended) {
        std::vector<Meas> got = m.read(FOREVER, {}, &ended);
        first.insert(first.end(), got.begin(), got.end());
    }
    ASSERT_TRUE(sameRecords(first, records(tags)));
    EXPECT_FALSE(ended);
    std::atomic<bool> interrupted{false};
    std::promise<void> waiting;
    auto reader = std::async(std::launch::async, [&] {
        bool over = false;
        bool told = false;
        std::vector<Meas> got = m.read(
            FOREVER,
            [&] {
                // The first call of the interrupt callback shows that the reader is inside read.
                // The flag is needed because setting a promise twice throws.
                if (!told) waiting.set_value();
                told = true;
                return interrupted.load();
            },
            c == End::destruction ? nullptr : &over);
        return std::make_pair(got.size(), over);
    });
    // The end is triggered only once the reader is waiting; otherwise the read could start after
    // the end and the wake-up would go untested.
    ASSERT_EQ(waiting.get_future().wait_for(qel_test::answerTimeout), std::future_status::ready);
    switch (c) {
        case End::marker:
        case End::grace:
            // The same call for both cases: in one the marker follows, in the other it is withheld
            // and the grace interval of 300 ms has to run out.
            m.disable();
            break;
        case End::link_lost:
            rig.sim.unplug();
            break;
        case End::discard:
            m.disable();
            // Comes while the marker is still held back by 500 ms, so the discard is what ends the
            // read.
            m.queue_discard();
            break;
        case End::destruction:
            rig.backend.close();
            break;
        case End::interrupt:
            interrupted.store(true);
            break;
    }
    ASSERT_EQ(reader.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const auto [count, over] = reader.get();
    EXPECT_EQ(count, 0u);
    // The module is not used after the close.
    if (c == End::destruction) return;
    // An interrupt returns from the read but does not end the acquisition, so over stays false and
    // the stream still has to be stopped below.
    EXPECT_EQ(over, c != End::interrupt);
    if (c == End::interrupt) {
        ASSERT_TRUE(stopAndDrain(m));
    } else if (c != End::link_lost) {
        EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
    }
    ended = false;
    EXPECT_TRUE(m.read(FOREVER, {}, &ended).empty());
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Cases, TTMBufferedEnd,
                         ::testing::Values(End::marker, End::grace, End::link_lost, End::discard, End::destruction,
                                           End::interrupt),
                         [](const auto& info) {
                             switch (info.param) {
                                 case End::marker: return std::string("marker");
                                 case End::grace: return std::string("grace");
                                 case End::link_lost: return std::string("link_lost");
                                 case End::discard: return std::string("discard");
                                 case End::destruction: return std::string("destruction");
                                 case End::interrupt: break;
                             }
                             return std::string("interrupt");
                         });

TEST(TTMBuffered, DiscardDropsTheRecordsNotYetRead) {
    TTMRig rig({}, {}, testTimings(60s));
    rig.ttm.set_stream({.rate = 0});
    // The delay keeps the stream open until after the discard.
    rig.ttm.set_faults({.end = TTMModel::End::delayed, .end_delay = std::chrono::milliseconds(300)});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(1000, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    injectInBatches(rig, someTags(7), 7);
    ASSERT_TRUE(waitFor([&] { return m.captured_events() == 7; }));
    m.disable();
    m.queue_discard();
    bool ended = false;
    EXPECT_TRUE(m.read(FOREVER, {}, &ended).empty());
    EXPECT_TRUE(ended);
    // Records dropped on request do not count as lost to a full buffer.
    EXPECT_EQ(m.get_acquisition_state().buffer_lost, 0u);
    EXPECT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
}

TEST(TTMBuffered, ARunningStreamWhoseLinkIsLostEndsTheReadWithItsRecords) {
    TTMRig rig({}, {}, testTimings(60s));
    rig.ttm.set_stream({.rate = 100000, .max_packet_words = 100});
    rig.ttm.set_faults({.unplug_after_packets = 20});
    rig.load();
    TTMModule& m = rig.module();
    m.enableBuffered(1'000'000, TTMModule::HW_LSB, {}, QelChannel::RISING);
    // Never disabled: the lost link alone ends the reads.
    auto reader = std::async(std::launch::async, [&] { return readAll(m, FOREVER); });
    ASSERT_EQ(reader.wait_for(qel_test::answerTimeout), std::future_status::ready);
    const std::vector<Meas> have = reader.get().records;
    const std::vector<Meas> sent = records(rig.ttm.sent());
    // Must stop the test on failure: the iterator built from have.size() below would otherwise run
    // past the end of sent.
    ASSERT_LE(have.size(), sent.size());
    EXPECT_GT(have.size(), 0u);
    // Records may be missing at the tail, where the link went, but what arrived must be the start
    // of the stream without a gap.
    EXPECT_TRUE(sameRecords(have, {sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(have.size())}));
    // The end is already the link's: the stop completes, with a warning.
    EXPECT_NO_THROW(m.disable());
}

}  // namespace ttmmodule_buffered_test
