// Transaction engines and the transaction layer, driven through a real packet
// layer over the transport double, with answers scripted frame by frame.
// Behaviours that need a whole board run in vorn_test.cpp on both frontends.

#include "callback_guard.h"
#include "mme.h"
#include "mme_simplex.h"
#include "pte.h"
#include "vorn_test_hooks.h"

#include "board_codec.h"
#include "link_test_support.h"
#include "test_timeouts.h"
#include "transport_double.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mme_test {

using namespace std::chrono_literals;
using mme_common::BurstType;
using simboard::TransportDouble;
using namespace link_test;

namespace {

// Both flags share the third payload word with the word count, which fills the 21 bits below
// 0x200000. A five-word incrementing read that wants an answer therefore sends 0x03000005.
constexpr uint32_t INCR = 1u << 24;
constexpr uint32_t RESPOND = 1u << 25;

// A packet layer over the transport double with a transaction layer on top;
// the test plays the board by decoding what was written and injecting frames.
class Scripted {
public:
    // One time-out is used for both directions. The default of 0 switches time-outs off, so a
    // request then ends only by an answer or when the engine goes.
    explicit Scripted(std::chrono::milliseconds timeout = 0ms) {
        auto t = std::make_unique<TransportDouble>();
        // The raw pointer is taken before ownership moves into the packet layer. It is valid only
        // as long as packets exists, so device, sent and answer must not be used after shutdown.
        device = t.get();
        packets = std::make_unique<pte>(
            std::move(t), packetHandler{},
            [this](const std::error_code& ec, std::vector<std::vector<uint32_t>>) {
                // Locked because the packet layer may report from a thread other than the test's.
                std::lock_guard<std::mutex> lock(errorsMutex);
                errors.push_back(ec);
            },
            pte::handler_table{}, pte::segmentation_table{});
        EXPECT_FALSE(packets->open("scripted", {}));
        // Reads use channel 0 and writes channel 1; the channel numbers given to answer throughout
        // the tests follow from this.
        layer = std::make_unique<mme>(*packets, 0, 1, defaults.reader(), defaults.writer(), timeout, timeout);
    }
    // Runs before any member is destroyed, so the callbacks that point at errors, errorsMutex and
    // defaults can no longer be called once those go.
    ~Scripted() { shutdown(); }
    void shutdown() {
        if (!packets) return;
        // The packet layer is closed first so that no frame arrives while the layer is taken down.
        // The layer holds a reference to packets and therefore has to be destroyed before it. The
        // null check above lets a test shut down early and the destructor call this again.
        packets->close();
        layer.reset();
        packets.reset();
    }

    // Every packet the host has written so far, decoded.
    std::vector<simboard::Packet> sent() {
        // Decodes everything from the start on each call, so the index of a packet stays the same
        // as more are written.
        std::vector<simboard::Packet> out;
        for (const auto& w : device->writes())
            for (auto& r : simboard::decode_stream(w)) {
                EXPECT_EQ(r.error, simboard::FrameError::none);
                out.push_back(std::move(r.packet));
            }
        return out;
    }
    simboard::Packet waitSent(std::size_t n) {
        // n counts from zero, so n + 1 writes must have happened. If they do not come, the test is
        // marked as failed and an empty packet is returned.
        EXPECT_TRUE(device->wait_writes(n + 1));
        auto all = sent();
        return all.size() > n ? all[n] : simboard::Packet{};
    }
    // The payload is written out by the caller. A read answer is identifier, address, control
    // word, data and status; a write answer is the same without the data.
    void answer(uint8_t channel, std::vector<uint32_t> payload) {
        device->inject(simboard::encode_packet(channel, std::span<const uint32_t>(payload)));
    }
    // Injected frames are handled in order: once this marker has reached
    // its handler, everything injected before it has been processed.
    void settle() {
        std::promise<void> seen;
        packets->set_channel_handler(9, [&](uint8_t, std::vector<std::vector<uint32_t>>) { seen.set_value(); });
        answer(9, {0});
        ASSERT_EQ(seen.get_future().wait_for(qel_test::answerTimeout), std::future_status::ready);
        // The handler refers to the local promise, so it has to be removed before this function
        // returns.
        packets->set_channel_handler(9, {});
    }

    TransportDouble* device = nullptr;
    Results defaults;
    std::unique_ptr<pte> packets;
    std::unique_ptr<mme> layer;
    std::mutex errorsMutex;
    std::vector<std::error_code> errors;
};

}  // namespace

// ---- status words -------------------------------------------------------

TEST(StatusTable, WholeWordsMapToResults) {
    // The status is compared as a whole word, not bit by bit: 0x18 and 0x108 contain the success
    // value 8 and are still unknown errors. Among 1 to 7 every odd value is an internal error, so
    // 3 does not count as a decode error and 5 not as a slave error.
    const std::pair<uint32_t, mme_error> table[] = {
        {0, mme_error::unknown_error},        {1, mme_error::internal_error},
        {2, mme_error::decode_error},         {3, mme_error::internal_error},
        {4, mme_error::slave_error},          {5, mme_error::internal_error},
        {6, mme_error::decode_and_slave_error}, {7, mme_error::internal_error},
        {8, mme_error::no_error},             {9, mme_error::unknown_error},
        {10, mme_error::unknown_error},       {12, mme_error::unknown_error},
        {14, mme_error::unknown_error},       {15, mme_error::timed_out},
        {16, mme_error::unknown_error},       {0x18, mme_error::unknown_error},  // 8 in the low nibble
        {0x1F, mme_error::unknown_error},     {0x108, mme_error::unknown_error},
        {0xFFFFFFFF, mme_error::unknown_error},
    };
    for (auto [status, expected] : table)
        EXPECT_EQ(mme_wire::status_to_error(status), make_error_code(expected)) << "status " << status;
}

TEST(StatusTable, StatusWordOfAnswersOnTheWire) {
    Scripted s;
    const std::pair<uint32_t, mme_error> table[] = {
        {8, mme_error::no_error},    {2, mme_error::decode_error}, {4, mme_error::slave_error},
        {6, mme_error::decode_and_slave_error}, {0, mme_error::unknown_error}, {9, mme_error::unknown_error},
        {15, mme_error::timed_out},  {0x18, mme_error::unknown_error},
    };
    Results reads, writes;
    std::size_t n = 0;
    for (auto [status, expected] : table) {
        s.layer->asyncRead(0x40, 1, BurstType::INCR, reads.reader(), {});
        // Each request is waited for before it is answered, because the answer has to echo its
        // identifier. Read and write alternate, so n runs through the even packets for reads and
        // the odd ones for writes.
        auto rq = s.waitSent(n++);
        s.answer(0, {rq.payload[0], 0x40, rq.payload[2], 0x1234, status});
        s.layer->asyncWrite(0x44, words({7}), BurstType::INCR, writes.writer(), {});
        auto wq = s.waitSent(n++);
        s.answer(1, {wq.payload[0], 0x44, wq.payload[2], status});
    }
    ASSERT_TRUE(reads.wait(std::size(table)));
    ASSERT_TRUE(writes.wait(std::size(table)));
    auto r = reads.get();
    auto w = writes.get();
    // Results can be matched to the table by index because the answers of each channel were
    // injected in table order.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(r[i].ec, make_error_code(table[i].second)) << "read, status " << table[i].first;
        // Data and count are passed on with an error status as well; it is up to the handler to
        // look at the code first.
        EXPECT_EQ(r[i].data, std::vector<uint32_t>{0x1234});
        EXPECT_EQ(w[i].ec, make_error_code(table[i].second)) << "write, status " << table[i].first;
        EXPECT_EQ(w[i].count, 1u);
    }
}

// ---- requests -----------------------------------------------------------

TEST(Engine, RequestLayoutAndBurstBitBothWays) {
    Scripted s;
    Results reads, writes;
    s.layer->asyncRead(0x1000, 5, BurstType::INCR, reads.reader(), {});
    s.layer->asyncRead(0x2000, 2, BurstType::FIXED, reads.reader(), {});
    s.layer->asyncWrite(0x3000, words({1, 2, 3}), BurstType::FIXED, writes.writer(), {});
    s.layer->asyncWrite(0x4000, words({9}), BurstType::INCR, writes.writer(), {});
    s.waitSent(3);
    auto p = s.sent();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].channel(), 0);
    // The expected packet borrows the identifier from the packet itself, as its value depends on
    // the transfers made earlier in the process; everything else is fixed.
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{p[0].payload[0], 0x1000, 5 | INCR | RESPOND}));
    EXPECT_EQ(p[1].payload, (std::vector<uint32_t>{p[1].payload[0], 0x2000, 2 | RESPOND}));
    EXPECT_EQ(p[2].channel(), 1);
    EXPECT_EQ(p[2].payload, (std::vector<uint32_t>{p[2].payload[0], 0x3000, 3 | RESPOND, 1, 2, 3}));
    EXPECT_EQ(p[3].payload, (std::vector<uint32_t>{p[3].payload[0], 0x4000, 1 | INCR | RESPOND, 9}));

    // The result's burst type is the answer's bit 24, whatever was asked.
    s.answer(0, {p[0].payload[0], 0x1000, 1, 0xA, 8});
    s.answer(0, {p[1].payload[0], 0x2000, 1 | INCR, 0xB, 8});
    s.answer(1, {p[2].payload[0], 0x3000, 3 | INCR, 8});
    s.answer(1, {p[3].payload[0], 0x4000, 1, 8});
    ASSERT_TRUE(reads.wait(2));
    ASSERT_TRUE(writes.wait(2));
    auto r = reads.get();
    auto w = writes.get();
    EXPECT_EQ(r[0].burst, BurstType::FIXED);
    EXPECT_EQ(r[1].burst, BurstType::INCR);
    EXPECT_EQ(w[0].burst, BurstType::INCR);
    EXPECT_EQ(w[0].count, 3u);
    EXPECT_EQ(w[1].burst, BurstType::FIXED);
    EXPECT_EQ(r[0].address, 0x1000u);
    EXPECT_EQ(r[0].id, p[0].payload[0]);
}

TEST(Engine, CountsOutsideTheFieldThrowBeforeSending) {
    Scripted s;
    Results res;
    // 0x1FFFFF is the largest count that fits in 21 bits. 0x200000 would set bit 21 and leave the
    // count field itself at zero, so it is refused just like 0.
    for (uint32_t count : {0u, 0x200000u, 0x200001u, 0xFFFFFFFFu})
        EXPECT_THROW(s.layer->asyncRead(0, count, BurstType::INCR, res.reader(), {}), std::invalid_argument)
            << count;
    // An empty list and a null pointer are refused in the same way as a list that is too long.
    EXPECT_THROW(s.layer->asyncWrite(0, words({}), BurstType::INCR, res.writer(), {}), std::invalid_argument);
    EXPECT_THROW(s.layer->asyncWrite(0, nullptr, BurstType::INCR, res.writer(), {}), std::invalid_argument);
    EXPECT_THROW(s.layer->asyncWrite(0, std::make_shared<const std::vector<uint32_t>>(0x200000), BurstType::INCR,
                                     res.writer(), {}),
                 std::invalid_argument);
    // The forms that return a future throw from the call itself; the error is not stored in the
    // future.
    EXPECT_THROW(s.layer->read(0, 0x200000, BurstType::INCR, {}), std::invalid_argument);
    EXPECT_THROW(s.layer->write(0, words({}), BurstType::INCR, {}), std::invalid_argument);
    s.settle();
    EXPECT_EQ(s.device->writes_started(), 0u);
    // A refused request must not leave a waiter behind, since without a time-out nothing would
    // ever remove it.
    EXPECT_EQ(s.layer->readEngine().pending_count(), 0u);
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 0u);

    // The largest count fits exactly.
    s.layer->asyncRead(0, 0x1FFFFF, BurstType::INCR, res.reader(), {});
    EXPECT_EQ(s.waitSent(0).payload[2], 0x1FFFFFu | INCR | RESPOND);
}

TEST(Engine, IdentifiersAreConsecutivePerDirectionWrapAndContinueOnANewLink) {
    // The counters are shared by all engines of the process, so they are set here to just below
    // the wrap. Identifiers have 31 bits: the reads get 0x7FFFFFFE, 0x7FFFFFFF and then 0, while
    // the writes wrap one step earlier.
    vorn_test::set_identifier_counters(0x7FFFFFFE, 0x7FFFFFFF);
    uint32_t lastRead, lastWrite;
    {
        Scripted s;
        Results res;
        std::vector<uint32_t> r, w;
        for (int i = 0; i < 3; ++i) r.push_back(s.layer->asyncRead(0, 1, BurstType::INCR, res.reader(), {}));
        for (int i = 0; i < 3; ++i)
            w.push_back(s.layer->asyncWrite(0, words({1}), BurstType::INCR, res.writer(), {}));
        EXPECT_EQ(r, (std::vector<uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0}));
        EXPECT_EQ(w, (std::vector<uint32_t>{0x7FFFFFFF, 0, 1}));
        s.waitSent(5);
        auto p = s.sent();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p[i].payload[0], r[i]);  // the identifier on the wire, bit 31 clear
            // All three reads were issued before the writes, so the writes are packets 3 to 5.
            EXPECT_EQ(p[3 + i].payload[0], w[i]);
        }
        lastRead = r.back();
        lastWrite = w.back();
    }
    // Engines of a later link go on with the same counters.
    Scripted again;
    Results res;
    EXPECT_EQ(again.layer->asyncRead(0, 1, BurstType::INCR, res.reader(), {}), lastRead + 1);
    EXPECT_EQ(again.layer->asyncWrite(0, words({1}), BurstType::INCR, res.writer(), {}), lastWrite + 1);
    // A refused count uses its identifier up.
    EXPECT_THROW(again.layer->asyncRead(0, 0, BurstType::INCR, res.reader(), {}), std::invalid_argument);
    // With lastRead at 0, the first read on the new link got 1, the refused one used up 2 and this
    // one gets 3.
    EXPECT_EQ(again.layer->asyncRead(0, 1, BurstType::INCR, res.reader(), {}), lastRead + 3);
}

// ---- answers ------------------------------------------------------------

TEST(Engine, AnswersReachTheirOwnRequestOnceWhateverTheOrder) {
    Scripted s;
    Results res;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 4; ++i) ids.push_back(s.layer->asyncRead(0x100 * i, 2, BurstType::INCR, res.reader(), {}));
    s.waitSent(3);
    // Address and data are derived from the index, so an answer handed to the wrong request would
    // show in the values: request 3 expects 0x300 with 30 and 31.
    auto answer = [&](int i) { s.answer(0, {ids[i], 0x100u * i, 2 | INCR, 10u * i, 10u * i + 1, 8}); };
    // Wrong identifier first (never issued), then reordered with duplicates.
    s.answer(0, {ids[2] ^ 0x40000000u, 0x200, 2 | INCR, 0xBAD, 0xBAD, 8});
    answer(3);
    answer(1);
    answer(1);
    answer(0);
    answer(3);
    answer(2);
    answer(0);
    ASSERT_TRUE(res.wait(4));
    s.settle();
    auto r = res.get();
    // Eight answers were injected: one with a wrong identifier, four first answers and three
    // duplicates. Only the four first ones may complete something.
    ASSERT_EQ(r.size(), 4u);
    std::map<uint32_t, int> seen;
    for (const auto& x : r) {
        // The results are looked up by identifier because they arrive in the order of the answers,
        // not in that of the requests.
        int i = static_cast<int>(std::find(ids.begin(), ids.end(), x.id) - ids.begin());
        ASSERT_LT(i, 4);
        ++seen[x.id];
        EXPECT_EQ(x.address, 0x100u * i);
        EXPECT_EQ(x.data, (std::vector<uint32_t>{10u * i, 10u * i + 1}));
        EXPECT_FALSE(x.ec);
    }
    EXPECT_EQ(seen.size(), 4u);
    // Answers that match no request are dropped and do not fall through to the default callbacks.
    EXPECT_EQ(s.defaults.size(), 0u);
}

TEST(Engine, ShortAnswersEndTheirWaiterAtOnce) {
    Scripted s;  // time-out 0: only the short answer can end these requests
    Results res;
    auto r1 = s.layer->asyncRead(0x10, 4, BurstType::INCR, res.reader(), {});
    auto w1 = s.layer->asyncWrite(0x20, words({1, 2}), BurstType::FIXED, res.writer(), {});
    auto w2 = s.layer->asyncWrite(0x30, words({3}), BurstType::INCR, res.writer(), {});
    auto w3 = s.layer->asyncWrite(0x40, words({4}), BurstType::INCR, res.writer(), {});
    s.waitSent(3);
    // Each of these packets still begins with the identifier, and that is all the engine needs to
    // find the waiter and end it with unknown_error.
    s.answer(0, {r1, 0x10, 4 | INCR});       // header only: no status
    s.answer(1, {w1, 0x20, 2 | RESPOND});    // no status
    s.answer(1, {w2, 0x30});                 // half a header
    s.answer(1, {w3});                       // the identifier alone
    // Short packets nobody waits for are dropped.
    s.answer(0, {0x80000001, 0x10, 1});
    s.answer(1, {0x80000002});
    s.answer(1, {});
    s.answer(1, {0x1234567, 0x20, 1});
    ASSERT_TRUE(res.wait(4));
    s.settle();
    auto r = res.get();
    ASSERT_EQ(r.size(), 4u);
    for (const auto& x : r) {
        EXPECT_EQ(x.ec, make_error_code(mme_error::unknown_error)) << x.id;
        EXPECT_TRUE(x.data.empty());
        // The count is 0 even for the write of two words, because a packet this short confirms
        // nothing.
        EXPECT_EQ(x.count, 0u);
    }
    EXPECT_EQ(r[0].id, r1);
    EXPECT_EQ(r[0].address, 0x10u);
    EXPECT_EQ(r[1].id, w1);
    EXPECT_EQ(r[1].burst, BurstType::FIXED);
    EXPECT_EQ(s.layer->readEngine().pending_count() + s.layer->writeEngine().pending_count(), 0u);
    EXPECT_EQ(s.defaults.size(), 0u);

    // The engine goes on: a full answer still completes a new request.
    auto r2 = s.layer->asyncRead(0x10, 1, BurstType::INCR, res.reader(), {});
    s.waitSent(4);
    s.answer(0, {r2, 0x10, 1 | INCR, 77, 8});
    ASSERT_TRUE(res.wait(5));
    EXPECT_EQ(res.get()[4].data, std::vector<uint32_t>{77});
}

TEST(Engine, PushWithThePendingIdentifierBitsGoesToItsRange) {
    Scripted s;
    Results res, range;
    ASSERT_TRUE(s.layer->setRangeCallback(0x500, 0x5FF, range.reader(), range.writer()));
    auto id = s.layer->asyncRead(0x100, 1, BurstType::INCR, res.reader(), {});
    auto wid = s.layer->asyncWrite(0x104, words({5}), BurstType::INCR, res.writer(), {});
    s.waitSent(1);
    // The identifier differs from that of the pending read only in bit 31. An engine that masked
    // this bit off would complete the waiting read with the pushed data.
    s.answer(0, {0x80000000u | id, 0x500, 2 | INCR, 1, 2, 8});
    // The last word, 4, is the status and not data: a pushed write result carries only its count,
    // here 3, and arrives as slave_error.
    s.answer(1, {0x80000000u | wid, 0x504, 3 | INCR, 4});
    ASSERT_TRUE(range.wait(2));
    s.settle();
    auto r = range.get();
    EXPECT_EQ(r[0].id, 0x80000000u | id);  // passed on unchanged
    EXPECT_EQ(r[0].data, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(r[1].address, 0x504u);
    EXPECT_EQ(r[1].count, 3u);
    EXPECT_EQ(r[1].ec, make_error_code(mme_error::slave_error));
    EXPECT_EQ(res.size(), 0u);
    // The requests with the same lower bits are untouched and still wait for their own answers.
    EXPECT_EQ(s.layer->readEngine().pending_count(), 1u);
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 1u);
}

TEST(Engine, WriteWithoutResponseAsksForNoAnswerAndNeverCalls) {
    Scripted s;
    Results res;
    // The flag false asks for no answer. The handler is passed in all the same, to show that it is
    // neither stored nor called.
    auto id = s.layer->writeEngine().transfer(0x80, words({1, 2}), false, BurstType::INCR, res.writer(), {});
    auto p = s.waitSent(0);
    EXPECT_EQ(p.payload[2], 2u | INCR);  // bit 25 clear
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 0u);
    s.answer(1, {id, 0x80, 2 | INCR, 8});  // even an answer finds nothing to call
    s.settle();
    EXPECT_EQ(res.size(), 0u);
    // The layer's form with an empty handler is the same.
    s.layer->asyncWrite(0x80, words({3}), BurstType::INCR, writeCallback{}, {});
    EXPECT_EQ(s.waitSent(1).payload[2], 1u | INCR);
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 0u);
}

TEST(Engine, ExceptionFromAHandlerLeavesTheReaderRunning) {
    Scripted s;
    auto id = s.layer->asyncRead(0, 1, BurstType::INCR,
                                 [](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
                                     // Thrown while the answer is being delivered. If it escaped
                                     // from that thread, the process would end; if it stopped the
                                     // thread, the read below would never complete.
                                     throw std::runtime_error("handler failed");
                                 },
                                 {});
    s.waitSent(0);
    s.answer(0, {id, 0, 1, 1, 8});
    auto f = s.layer->read(4, 1, BurstType::INCR, {});
    auto p = s.waitSent(1);
    s.answer(0, {p.payload[0], 4, 1, 42, 8});
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(f.get().second, std::vector<uint32_t>{42});
}

// ---- time-outs ----------------------------------------------------------

TEST(Engine, TimeOutCompletesOnceOnTheEngineThreadAndTheLateAnswerIsDropped) {
    Scripted s(30ms);
    Results reads, writes;  // identifiers of the two directions may coincide
    auto rid = s.layer->asyncRead(0x60, 3, BurstType::INCR, reads.reader(), {});
    auto wid = s.layer->asyncWrite(0x64, words({1, 2}), BurstType::FIXED, writes.writer(), {});
    ASSERT_TRUE(reads.wait(1));
    ASSERT_TRUE(writes.wait(1));
    // A timed-out request is filled in from what was asked, as there is no answer to take it from:
    // address, burst type and, for the write, the count of 2. A short answer, by contrast, reports
    // a count of 0.
    const Result rd = reads.get()[0];
    const Result wr = writes.get()[0];
    EXPECT_EQ(rd.id, rid);
    EXPECT_EQ(rd.ec, make_error_code(mme_error::timed_out));
    EXPECT_TRUE(rd.data.empty());
    EXPECT_EQ(rd.address, 0x60u);
    EXPECT_EQ(rd.burst, BurstType::INCR);
    // Each engine has a timer thread of its own, so a handler can run on a thread other than the
    // one that delivers answers.
    EXPECT_EQ(rd.thread, s.layer->readEngine().timer_thread_id());
    EXPECT_EQ(wr.id, wid);
    EXPECT_EQ(wr.ec, make_error_code(mme_error::timed_out));
    EXPECT_EQ(wr.count, 2u);
    EXPECT_EQ(wr.burst, BurstType::FIXED);
    EXPECT_EQ(wr.thread, s.layer->writeEngine().timer_thread_id());

    // Complete and valid answers, but their waiters are gone: they must neither complete the
    // request a second time nor reach the default callbacks.
    s.answer(0, {rid, 0x60, 3 | INCR, 1, 2, 3, 8});
    s.answer(1, {wid, 0x64, 2, 8});
    s.settle();
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(s.defaults.size(), 0u);
}

TEST(Engine, AnswerRacingTheTimeOutCompletesExactlyOnce) {
    Scripted s(5ms);
    Results res;
    constexpr int n = 200;
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(s.layer->asyncRead(0, 1, BurstType::INCR, res.reader(), {}));
        if (i % 4 == 0) std::this_thread::sleep_for(1ms);
        if (i >= 5) s.answer(0, {ids[i - 5], 0, 1, 1, 8});  // about when its time-out expires
    }
    // The loop answers request i - 5, so the last five are still without an answer when it ends.
    for (int i = n - 5; i < n; ++i) s.answer(0, {ids[i], 0, 1, 1, 8});
    ASSERT_TRUE(res.wait(n));
    s.settle();
    std::this_thread::sleep_for(20ms);  // any second completion would have come by now
    auto r = res.get();
    ASSERT_EQ(r.size(), static_cast<std::size_t>(n));
    std::map<uint32_t, int> count;
    for (const auto& x : r) {
        ++count[x.id];
        // Either outcome is right for a single request, as the race is open. The test requires
        // only that 200 results carry 200 different identifiers, so none was completed twice or
        // lost.
        EXPECT_TRUE(!x.ec || x.ec == make_error_code(mme_error::timed_out));
    }
    EXPECT_EQ(count.size(), static_cast<std::size_t>(n));
}

TEST(Engine, TimeOutZeroWaitsUntilTheEngineGoesAndTheHandlerIsReleasedUncalled) {
    Scripted s(0ms);
    auto token = std::make_shared<int>(0);
    // The handler's copy of the token is the only one left once the local one is reset, so the
    // weak pointer tells when the handler itself is destroyed.
    std::weak_ptr<int> watch = token;
    std::atomic<int> calls{0};
    s.layer->asyncRead(0, 1, BurstType::INCR,
                       [token, &calls](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
                           ++calls;
                       },
                       {});
    token.reset();
    auto f = s.layer->read(0, 1, BurstType::INCR, {});
    s.waitSent(1);
    // Waiting this long shows that 0 means no time-out and not one that expires at once.
    EXPECT_EQ(f.wait_for(150ms), std::future_status::timeout);
    EXPECT_EQ(s.layer->readEngine().pending_count(), 2u);
    EXPECT_FALSE(watch.expired());
    s.shutdown();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls.load(), 0);
    try {
        f.get();
        FAIL() << "a dropped request must break its promise";
    } catch (const std::future_error& e) {
        // The promise belongs to the dropped handler. Its destruction gives the waiting thread an
        // exception, which keeps it from blocking for ever.
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(Engine, TimeOutAppliesToLaterRequestsAndMayChangeWhileTransfersRun) {
    Scripted s(0ms);
    EXPECT_EQ(s.layer->getTimeout(), 0ms);
    s.layer->setTimeout(20ms);
    EXPECT_EQ(s.layer->getTimeout(), 20ms);
    // The layer's setting reaches both engines, not only the one used for reads.
    EXPECT_EQ(s.layer->writeEngine().get_timeout(), 20ms);
    Results res;
    std::atomic<bool> stop{false};
    // Switches between two non-zero values only, so a request that came out with no time-out must
    // have read a half-changed setting; it would leave the wait for 50 results short.
    std::thread flipper([&] {
        while (!stop) {
            s.layer->setTimeout(10ms);
            s.layer->setTimeout(30ms);
        }
    });
    for (int i = 0; i < 50; ++i) s.layer->asyncRead(0, 1, BurstType::INCR, res.reader(), {});
    stop = true;
    flipper.join();
    ASSERT_TRUE(res.wait(50));  // every one armed with a non-zero time-out
    for (const auto& x : res.get()) EXPECT_EQ(x.ec, make_error_code(mme_error::timed_out));
}

TEST(Engine, DroppingPendingEndsWaitersAtOnceAndLaterRequestsToo) {
    Scripted s(0ms);
    auto f1 = s.layer->read(0, 1, BurstType::INCR, {});
    auto f2 = s.layer->write(0, words({1}), BurstType::INCR, {});
    // No time-out is set and nothing answers, so only this call can end the first two futures. It
    // also changes how the engine treats new requests: the read issued afterwards ends in the same
    // way instead of waiting.
    s.layer->dropPending();
    auto f3 = s.layer->read(0, 1, BurstType::INCR, {});
    for (auto* f : {&f1, &f3}) {
        ASSERT_EQ(f->wait_for(qel_test::answerTimeout), std::future_status::ready);
        EXPECT_THROW(f->get(), std::future_error);
    }
    ASSERT_EQ(f2.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(f2.get(), std::future_error);
    EXPECT_EQ(s.layer->readEngine().pending_count(), 0u);
}

// ---- range table --------------------------------------------------------

TEST(Ranges, OverlapsAndSwappedBoundsAreRefused) {
    Scripted s;
    auto& l = *s.layer;
    EXPECT_TRUE(l.setRangeCallback(0x100, 0x1FF, {}, {}));
    // Bounds are inclusive, so a range that begins at 0x200 adjoins the one ending at 0x1FF
    // without overlapping it.
    EXPECT_TRUE(l.setRangeCallback(0x200, 0x2FF, {}, {}));
    // One shared address is enough for a refusal: 0x0 to 0x100 touches the first range only at
    // 0x100, and 0x2FF to 0x300 the second only at 0x2FF. The last pair overlaps nothing and is
    // refused for its order alone.
    const std::pair<uint32_t, uint32_t> refused[] = {
        {0x180, 0x27F}, {0x1FF, 0x1FF}, {0x100, 0x100}, {0x200, 0x200}, {0x100, 0x1FF},
        {0x0, 0x100},   {0x2FF, 0x300}, {0x0, 0xFFFFFFFF}, {0x350, 0x340},  // last below first
    };
    for (auto [first, last] : refused)
        EXPECT_FALSE(l.setRangeCallback(first, last, {}, {})) << std::hex << first << ".." << last;
    EXPECT_TRUE(l.setRangeCallback(0x0, 0xFF, {}, {}));
    EXPECT_TRUE(l.setRangeCallback(0x300, 0x300, {}, {}));
    // The topmost address is a valid last bound; code that works with last + 1 would wrap to 0
    // here.
    EXPECT_TRUE(l.setRangeCallback(0xFFFFFF00, 0xFFFFFFFF, {}, {}));
    EXPECT_FALSE(l.deleteRangeCallback(0x101));  // inside, not the first address
    EXPECT_TRUE(l.deleteRangeCallback(0x100));
    EXPECT_FALSE(l.deleteRangeCallback(0x100));
    // Overlapped the first range until that was deleted, so this shows that deletion frees the
    // whole range and not just its first address.
    EXPECT_TRUE(l.setRangeCallback(0x180, 0x1FF, {}, {}));
}

TEST(Ranges, LookupPicksTheCoveringRangeOrTheDefault) {
    Scripted s;
    Results first, second;
    ASSERT_TRUE(s.layer->setRangeCallback(0x100, 0x1FF, first.reader(), first.writer()));
    ASSERT_TRUE(s.layer->setRangeCallback(0x300, 0x3FF, second.reader(), second.writer()));
    const std::pair<uint32_t, Results*> table[] = {
        {0x250, &s.defaults}, {0x1FF, &first}, {0x100, &first}, {0x300, &second},
        {0x3FF, &second},     {0x400, &s.defaults}, {0xFF, &s.defaults},
    };
    // Slots for the default, the first and the second range. Each row calls one read and one write
    // callback, so the chosen recorder must hold twice the number of rows that named it.
    std::size_t expected[3] = {0, 0, 0};
    for (auto [address, target] : table) {
        // The callback that the lookup returns is called directly, so the choice is tested without
        // any packet.
        s.layer->readCallbackFor(address)(address, {}, BurstType::INCR, {}, 0);
        s.layer->writeCallbackFor(address)(address, 0, BurstType::INCR, {}, 0);
        ++expected[target == &s.defaults ? 0 : target == &first ? 1 : 2];
        EXPECT_EQ(target->size(), 2 * expected[target == &s.defaults ? 0 : target == &first ? 1 : 2]) << address;
    }
}

TEST(Ranges, EmptyCallbackSwallowsTheDirectionsResults) {
    Scripted s;
    Results writes;
    ASSERT_TRUE(s.layer->setRangeCallback(0x100, 0x1FF, readCallback{}, writes.writer()));
    // An empty callback in a range is an answer in itself: the lookup stops there and does not go
    // on to the default.
    EXPECT_FALSE(s.layer->readCallbackFor(0x150));  // not the default
    s.answer(0, {0x80000000, 0x150, 1 | INCR, 5, 8});
    s.answer(1, {0x80000001, 0x150, 1 | INCR, 8});
    ASSERT_TRUE(writes.wait(1));
    s.settle();
    EXPECT_EQ(s.defaults.size(), 0u);

    // The lookup forms still ask for the answer when the callback they
    // resolve is empty; the answer is matched (nothing stays pending, with
    // no time-out to end it) and dropped.
    ASSERT_TRUE(s.layer->setRangeCallback(0x200, 0x2FF, readCallback{}, writeCallback{}));
    // This form takes no result handler; the callback is looked up from the address. The argument
    // is a sentCallback, left empty here.
    const uint32_t rid = s.layer->asyncRead(0x150, 1, BurstType::INCR, sentCallback{});
    const uint32_t wid = s.layer->asyncWrite(0x210, words({1}), BurstType::INCR, sentCallback{});
    const auto rq = s.waitSent(0);
    const auto wq = s.waitSent(1);
    EXPECT_EQ(rq.payload[2], 1u | INCR | RESPOND);
    EXPECT_EQ(wq.payload[2], 1u | INCR | RESPOND);
    EXPECT_EQ(s.layer->readEngine().pending_count(), 1u);
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 1u);
    s.answer(0, {rid, 0x150, 1 | INCR, 5, 8});
    s.answer(1, {wid, 0x210, 1 | INCR, 8});
    s.settle();
    EXPECT_EQ(s.layer->readEngine().pending_count(), 0u);
    EXPECT_EQ(s.layer->writeEngine().pending_count(), 0u);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(s.defaults.size(), 0u);
}

TEST(Ranges, ResultsGoWhereTheyWereResolvedWhenIssued) {
    Scripted s;
    Results range;
    // Issued with no range: the default gets it, though a range appears before the answer.
    auto id = s.layer->asyncRead(0x120, 1, BurstType::INCR, sentCallback{});
    ASSERT_TRUE(s.layer->setRangeCallback(0x100, 0x1FF, range.reader(), range.writer()));
    s.waitSent(0);
    s.answer(0, {id, 0x120, 1 | INCR, 3, 8});
    ASSERT_TRUE(s.defaults.wait(1));
    // Issued into the range: the range gets it.
    auto id2 = s.layer->asyncWrite(0x130, words({1}), BurstType::INCR, sentCallback{});
    EXPECT_EQ(s.waitSent(1).payload[2], 1u | INCR | RESPOND);  // always asks for the answer
    s.answer(1, {id2, 0x130, 1 | INCR, 8});
    ASSERT_TRUE(range.wait(1));
    EXPECT_EQ(range.get()[0].id, id2);
    // Issued into the range, which is removed before the answer: nobody
    // gets it, not the removed callback, not its successor.
    auto id3 = s.layer->asyncRead(0x140, 1, BurstType::INCR, sentCallback{});
    ASSERT_TRUE(s.layer->deleteRangeCallback(0x100));
    Results successor;
    ASSERT_TRUE(s.layer->setRangeCallback(0x100, 0x1FF, successor.reader(), successor.writer()));
    s.waitSent(2);
    s.answer(0, {id3, 0x140, 1 | INCR, 3, 8});
    s.settle();
    EXPECT_EQ(range.size(), 1u);
    EXPECT_EQ(successor.size(), 0u);
    // Still only the result of the first read: a result whose range has gone is dropped and not
    // redirected to the default.
    EXPECT_EQ(s.defaults.size(), 1u);
}

TEST(Ranges, ConcurrentRegistrationsAndLookups) {
    Scripted s;
    std::atomic<bool> stop{false};
    // Looks up 32 addresses, two in each of the 16 possible ranges, while the main thread changes
    // the table. The lookups check no value; the test is there to bring out crashes and data
    // races.
    std::thread looker([&] {
        while (!stop)
            for (uint32_t a = 0; a < 0x1000; a += 0x80) (void)s.layer->readCallbackFor(a);
    });
    Results r;
    for (int round = 0; round < 200; ++round) {
        uint32_t base = (round % 16) * 0x100;
        // Must succeed in every round, since each range is removed again before the next one is
        // added.
        ASSERT_TRUE(s.layer->setRangeCallback(base, base + 0xFF, r.reader(), r.writer()));
        ASSERT_TRUE(s.layer->deleteRangeCallback(base));
    }
    stop = true;
    looker.join();
}

// ---- callback guard -----------------------------------------------------

TEST(CallbackGuard, RetireWaitsForARunningCallOnAnotherThread) {
    auto guard = std::make_shared<callback_guard>();
    std::promise<void> inside, release;
    auto releaseFuture = release.get_future().share();
    std::thread caller([&] {
        callback_guard::scope call(*guard);
        ASSERT_TRUE(call.entered());
        inside.set_value();
        releaseFuture.wait();
    });
    // Makes sure that the call is inside the guard before retire starts; otherwise retire could
    // return at once and the check below would fail.
    inside.get_future().wait();
    auto retired = std::async(std::launch::async, [&] { guard->retire(); });
    // retire has to block as long as the call runs, so that its caller may destroy what the
    // callback uses as soon as it returns.
    EXPECT_EQ(retired.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(retired.wait_for(qel_test::answerTimeout), std::future_status::ready);
    caller.join();
    // A call that comes after the retirement is refused, and the caller has to ask entered()
    // before it goes on.
    callback_guard::scope late(*guard);
    EXPECT_FALSE(late.entered());
}

TEST(CallbackGuard, RetireFromInsideACallReturnsAtOnce) {
    callback_guard guard, other;
    {
        // A scope of another guard is open on the same thread, so the guard has to tell its own
        // calls from those of others when it decides whether to wait.
        callback_guard::scope outer(other);
        callback_guard::scope call(guard);
        ASSERT_TRUE(call.entered());
        {
            callback_guard::scope nested(guard);  // the same callback re-entered on this thread
            ASSERT_TRUE(nested.entered());
            // Two calls of this guard are running, both on this very thread. Waiting for them
            // would never end, so retire must leave the calling thread's own entries out.
            guard.retire();
        }
    }
    EXPECT_TRUE(guard.retired());
    callback_guard::scope after(guard);
    EXPECT_FALSE(after.entered());
    other.retire();  // nothing running any more
}

// A call retires its own guard while other threads' calls are refused: each
// refused call passes through the count `retire` waits on. Whatever the
// interleaving, `retire` returns; a round that does not is reported, and its
// thread and guard are left behind (they cannot be reclaimed).
TEST(CallbackGuard, RetireFromInsideACallEndsWhileOtherCallsAreRefused) {
    // Without a wake-up on every refused call a round hangs within a few
    // dozen rounds; more rounds only cost time under the thread sanitizer.
    constexpr int rounds = 200;
    constexpr int refusers = 2;
    for (int round = 0; round < rounds; ++round) {
        // Allocated by hand because a thread that hangs goes on using the guard after the test has
        // returned. The promise and the flag are shared pointers for the same reason.
        auto* guard = new callback_guard;
        auto retired = std::make_shared<std::promise<void>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::atomic<int> started{0};
        std::thread self([guard, retired, done, &started] {
            callback_guard::scope call(*guard);
            while (started.load() < refusers) std::this_thread::yield();
            // Begins only when both other threads have reported in, so that their attempts keep
            // changing the count while retire waits on it.
            guard->retire();
            done->store(true);
            retired->set_value();
        });
        std::vector<std::thread> others;
        for (int i = 0; i < refusers; ++i)
            others.emplace_back([guard, done, &started] {
                started.fetch_add(1);
                while (!done->load()) callback_guard::scope refused(*guard);
            });
        const bool ended = retired->get_future().wait_for(qel_test::answerTimeout) == std::future_status::ready;
        // Set again here for the round that failed: the other threads loop until they see it, and
        // without it the joins would hang as well.
        done->store(true);
        for (auto& t : others) t.join();
        if (!ended) {
            self.detach();
            FAIL() << "retire did not return in round " << round;
        }
        self.join();
        // Only after all threads have been joined, as each of them uses the guard until it ends.
        delete guard;
    }
}

}  // namespace mme_test
