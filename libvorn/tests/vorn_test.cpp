// The link facade against the simulated board. Bus behaviours run on both
// frontends (in process through the transport hook, and over a
// pseudo-terminal through the serial transport) via one parametrised fixture.

#include "vorn.h"
#include "vorn_test_hooks.h"

#include "board.h"
#include "inprocess.h"
#include "link_test_support.h"
#include "sim_frontends.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

namespace vorn_test {

using namespace std::chrono_literals;
using mme_common::BurstType;
using simboard::Fault;
using simboard::Op;
using vorn_sim::Frontend;
using namespace link_test;

namespace {

// Both are given to each open: requests and answers of the register engines travel on these two
// channels. Stream tests take channels from 2 up, because a stream handler on one of these would
// displace the engine there, which two tests do on purpose with READ_CH.
constexpr uint8_t READ_CH = 0;
constexpr uint8_t WRITE_CH = 1;

// What the link reported through the constructor's callbacks.
struct LinkEvents {
    // Guards every field below. The callbacks run on the link's own threads while the test thread
    // waits or reads, so a test that looks into the vectors directly has to take it too.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::error_code> errors;
    std::vector<std::vector<std::vector<uint32_t>>> errorPackets;
    int disconnects = 0;
    // Stored before the notification, so a test that has come back from waitDisconnects with true
    // sees the value that belongs to that report.
    std::thread::id disconnectThread;

    // The function captures this, so the LinkEvents object has to outlive each Vorn that holds the
    // callback. A move also counts: an object that took over another one's link may go on calling
    // the first one's error callback.
    errorCallback onError() {
        return [this](const std::error_code& ec, std::vector<std::vector<uint32_t>> packets) {
            std::lock_guard<std::mutex> lock(m);
            errors.push_back(ec);
            errorPackets.push_back(std::move(packets));
            cv.notify_all();
        };
    }
    disconnectCallback onDisconnect() {
        return [this] {
            std::lock_guard<std::mutex> lock(m);
            ++disconnects;
            disconnectThread = std::this_thread::get_id();
            cv.notify_all();
        };
    }
    // The number is a total since construction, not an increase. A test that expects one more
    // error after two earlier ones has to pass 3. False means the answer time-out ran out first.
    bool waitErrors(std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return errors.size() >= n; });
    }
    // A total as well. Because it returns at the first moment the count is reached, a test that
    // wants "exactly once" sleeps a little afterwards and then compares disconnectCount.
    bool waitDisconnects(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return disconnects >= n; });
    }
    std::size_t errorCount() {
        std::lock_guard<std::mutex> lock(m);
        return errors.size();
    }
    int disconnectCount() {
        std::lock_guard<std::mutex> lock(m);
        return disconnects;
    }
};

// googletest appends this to each test's name, so the results must be distinct and consist of
// letters, digits and underscores.
std::string frontendName(const testing::TestParamInfo<Frontend>& info) {
    return info.param == Frontend::in_process ? "InProcess" : "Pty";
}

}  // namespace

}  // namespace vorn_test

// libstdc++'s exception_ptr counts its references with atomics that
// ThreadSanitizer cannot see (libsupc++ is not instrumented): a broken promise
// caught on one thread and released last on another looks like a race on the
// exception object.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    // Each line of the text is one suppression, a kind and a function pattern. A race report is
    // dropped when the function appears in one of its stacks, so the pattern is kept as narrow as
    // this single function.
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

namespace vorn_test {

// ---- fixture --------------------------------------------------------------

class VornBus : public testing::TestWithParam<Frontend> {
protected:
    // The frontend comes first because the open needs its device description. An error_code
    // converts to true on failure, hence ASSERT_FALSE for a successful open. The time-out can be
    // read and set only after the open, since both calls throw on an object without a link. The
    // long time-out then keeps a loaded machine from turning ordinary answers into time-outs.
    void SetUp() override {
        sim = vorn_sim::make_frontend(GetParam());
        vorn = std::make_unique<Vorn>(events.onError(), events.onDisconnect());
        ASSERT_FALSE(vorn->open(sim->device(), {}, READ_CH, WRITE_CH));
        ASSERT_TRUE(vorn->isConnected());
        // Tests of the time-out set their own.
        defaultTimeout = vorn->getTimeout();
        vorn->setTimeout(qel_test::answerTimeout);
    }
    // googletest calls this even when SetUp failed, so vorn may still be null. The link is closed
    // before the board goes away, and a vorn that a test has moved from, or closed already, takes
    // the close as well.
    void TearDown() override {
        if (vorn) vorn->close();
        vorn.reset();
        sim.reset();
    }
    simboard::Board& board() { return sim->board(); }

    // The reader thread's identity, from a result it delivered.
    std::thread::id readerThread() {
        // An answered read runs its callback on the reader thread, whereas a timed-out one
        // completes on a different thread. Call this before shortening the time-out or adding
        // faults at address 0, or the identity may be the wrong one. The read also counts as one
        // entry in the board's requests.
        std::promise<std::thread::id> p;
        vorn->asyncRead(0, 1, BurstType::INCR,
                        [&](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
                            p.set_value(std::this_thread::get_id());
                        },
                        {});
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
        return f.get();
    }
    // Once this read is answered, every answer the board sent earlier has
    // been handled by the host.
    // Tests of a short time-out call it too: the settling read itself waits
    // with the answer time-out.
    void settle() {
        // The board has to be idle before the read is sent. An answer still held back by a delay
        // would otherwise leave after the settling answer, and the read would prove nothing about
        // it.
        EXPECT_TRUE(board().wait_idle());
        const auto kept = vorn->getTimeout();
        vorn->setTimeout(qel_test::answerTimeout);
        // This is one more request in the board's record and uses up one read identifier, so tests
        // that count either must allow for it. It also relies on address 0 being answered and on
        // the read channel still belonging to the engine.
        auto [ec, data] = vorn->read(0, 1, BurstType::INCR).get();
        vorn->setTimeout(kept);
        EXPECT_FALSE(ec);
    }

    // Members are destroyed in reverse order: vorn goes before events, whose address its callbacks
    // hold, and before the board it talks to. Keep that order when adding fields.
    std::unique_ptr<vorn_sim::BoardFrontend> sim;
    LinkEvents events;
    std::unique_ptr<Vorn> vorn;
    // What the object had right after its first open, before SetUp replaced it.
    std::chrono::milliseconds defaultTimeout{};
};

// Every TEST_P below runs once per value, so an expectation that holds on one frontend alone needs
// a check of GetParam().
INSTANTIATE_TEST_SUITE_P(Frontends, VornBus, testing::Values(Frontend::in_process, Frontend::pty), frontendName);

// ---- transfers --------------------------------------------------------------

TEST_P(VornBus, WritesThenReadsBackBothBurstTypes) {
    EXPECT_EQ(defaultTimeout, 100ms);
    auto w = vorn->write(0x100, words({1, 2, 3, 4}), BurstType::INCR).get();
    EXPECT_FALSE(w);
    auto [ec, data] = vorn->read(0x100, 4, BurstType::INCR).get();
    EXPECT_FALSE(ec);
    EXPECT_EQ(data, (std::vector<uint32_t>{1, 2, 3, 4}));
    // INCR moves on by 4 bytes per word, so the fourth word lies at 0x100 + 3 * 4 = 0x10C. Looking
    // into the board's memory shows that the write went there, and not merely that read and write
    // agree on the same wrong address.
    EXPECT_EQ(board().bus().peek(0x10C), 4u);

    // FIXED stays on one address: the last word written stays, and every
    // word read comes from there.
    EXPECT_FALSE(vorn->write(0x200, words({7, 8, 9}), BurstType::FIXED).get());
    // Of 7, 8, 9 written to one address the 9 remains. The zero at 0x204 shows that the second
    // word did not spill into the next address.
    EXPECT_EQ(board().bus().peek(0x200), 9u);
    EXPECT_EQ(board().bus().peek(0x204), 0u);
    auto [ec2, fixed] = vorn->read(0x200, 3, BurstType::FIXED).get();
    EXPECT_FALSE(ec2);
    EXPECT_EQ(fixed, (std::vector<uint32_t>{9, 9, 9}));

    // Each transfer above was waited for before the next began, so the record is in call order:
    // INCR write, INCR read, FIXED write, FIXED read.
    auto req = board().requests();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0].op, Op::write);
    EXPECT_EQ(req[0].burst(), simboard::Burst::incr);
    EXPECT_TRUE(req[0].respond());
    EXPECT_EQ(req[2].burst(), simboard::Burst::fixed);
    EXPECT_EQ(req[3].burst(), simboard::Burst::fixed);
    EXPECT_EQ(req[3].count(), 3u);
}

TEST_P(VornBus, BoardStatusBecomesTheResult) {
    // The status can't be decoded bit by bit: 9 has the same lowest bit as 1, yet gives
    // unknown_error and not internal_error. A 0 is not success either. The 15 is a time-out
    // reported by the board, not by the host's timer.
    const std::pair<uint32_t, mme_error> table[] = {
        {2, mme_error::decode_error},   {4, mme_error::slave_error}, {6, mme_error::decode_and_slave_error},
        {1, mme_error::internal_error}, {0, mme_error::unknown_error}, {9, mme_error::unknown_error},
        {15, mme_error::timed_out},     {0x18, mme_error::unknown_error},
    };
    uint32_t address = 0x1000;
    for (auto [status, expected] : table) {
        // The bounds are inclusive, so address to address + 3 is exactly one 32-bit word. The step
        // of 0x10 gives each table row a word of its own: 0x1000, 0x1010 and so on up to 0x1070.
        board().bus().set_status(address, address + 3, status);
        auto [ec, data] = vorn->read(address, 1, BurstType::INCR).get();
        EXPECT_EQ(ec, make_error_code(expected)) << "read, status " << status;
        // The word is handed over although the status is an error. That differs from a time-out on
        // the host's side, which delivers no data at all.
        EXPECT_EQ(data.size(), 1u);
        EXPECT_EQ(vorn->write(address, words({1}), BurstType::INCR).get(), make_error_code(expected))
            << "write, status " << status;
        address += 0x10;
    }
    // With no memory behind the addresses the board itself produces the decode error, without a
    // status set by hand. Callers can test for it portably as bad_address.
    board().bus().unmap(0x8000, 0x8FFF);
    auto [ec, data] = vorn->read(0x8000, 2, BurstType::INCR).get();
    EXPECT_EQ(ec, make_error_code(mme_error::decode_error));
    EXPECT_EQ(ec.default_error_condition(), std::errc::bad_address);
}

// Reads and writes count separately, in 31 bits: after 0x7FFFFFFF comes 0. The top bit stays clear
// because pushed answers are marked with it. The counters belong to the process rather than to a
// link, which is why a hook can set them and why a new link carries on.
TEST_P(VornBus, IdentifiersAreConsecutiveWrapAndContinueOnANewLink) {
    vorn_test::set_identifier_counters(0x7FFFFFFE, 0x7FFFFFFF);
    Results res;
    std::vector<uint32_t> r, w;
    for (int i = 0; i < 3; ++i) {
        r.push_back(vorn->asyncRead(0, 1, BurstType::INCR, res.reader(), {}));
        w.push_back(vorn->asyncWrite(0, words({1}), BurstType::INCR, res.writer(), {}));
    }
    EXPECT_EQ(r, (std::vector<uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0}));
    EXPECT_EQ(w, (std::vector<uint32_t>{0x7FFFFFFF, 0, 1}));
    ASSERT_TRUE(res.wait(6));
    // A multiset, since the two directions overlap: 0x7FFFFFFF and 0 are each answered twice, once
    // for a read and once for a write.
    std::multiset<uint32_t> answered;
    for (auto& x : res.get()) {
        EXPECT_FALSE(x.ec);
        answered.insert(x.id);
    }
    EXPECT_EQ(answered, (std::multiset<uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0, 0x7FFFFFFF, 0, 1}));
    std::vector<uint32_t> onWire;
    for (auto& q : board().requests()) onWire.push_back(q.id);
    // The loop alternates read and write, so the wire shows the two sequences interleaved:
    // 0x7FFFFFFE and 0x7FFFFFFF for the first pair, 0x7FFFFFFF and 0 for the second, 0 and 1 for
    // the third.
    EXPECT_EQ(onWire, (std::vector<uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 1}));

    vorn->close();
    sim->replug();
    ASSERT_FALSE(vorn->open(sim->device(), {}, READ_CH, WRITE_CH));
    // The last read had 0 and the last write 1, so the next are 1 and 2 in spite of the close and
    // the new link. A request without a callback takes an identifier too.
    EXPECT_EQ(vorn->asyncRead(0, 1, BurstType::INCR, readCallback{}, {}), 1u);
    EXPECT_EQ(vorn->asyncWrite(0, words({1}), BurstType::INCR, writeCallback{}, {}), 2u);
}

// Zero and 0x200000, which is 2 to the power of 21 and so the first value that 21 bits cannot
// hold, are refused. The exception comes out of the call itself, not out of the future, and each
// of the four forms of request checks for itself.
TEST_P(VornBus, CountsOutsideTheFieldThrowAndNothingIsSent) {
    EXPECT_THROW(vorn->read(0, 0, BurstType::INCR), std::invalid_argument);
    EXPECT_THROW(vorn->read(0, 0x200000, BurstType::INCR), std::invalid_argument);
    EXPECT_THROW(vorn->asyncRead(0, 0x200000, BurstType::INCR, sentCallback{}), std::invalid_argument);
    EXPECT_THROW(vorn->write(0, words({}), BurstType::INCR), std::invalid_argument);
    EXPECT_THROW(vorn->asyncWrite(0, std::make_shared<const std::vector<uint32_t>>(0x200000), BurstType::INCR,
                                  writeCallback{}, {}),
                 std::invalid_argument);
    // A rejected request that had been sent after all would have reached the board ahead of the
    // settling read and would appear in the record.
    settle();
    ASSERT_EQ(board().requests().size(), 1u);  // only the settling read
}

TEST_P(VornBus, TimeOutCompletesOnceOffTheReaderThreadAndLateAnswersAreDropped) {
    // Taken while the long time-out still holds. With 20 ms the read behind it could itself time
    // out and report the wrong thread.
    const auto reader = readerThread();
    vorn->setTimeout(20ms);  // far below the delay, even on a loaded machine
    board().add_fault({.action = Fault::Action::delay, .first = 0x300, .last = 0x3FF, .delay = 1000ms});
    Results reads, writes;  // identifiers of the two directions may coincide
    auto rid = vorn->asyncRead(0x300, 2, BurstType::INCR, reads.reader(), {});
    auto wid = vorn->asyncWrite(0x304, words({5, 6, 7}), BurstType::FIXED, writes.writer(), {});
    ASSERT_TRUE(reads.wait(1));
    ASSERT_TRUE(writes.wait(1));
    // The answers leave the board about 980 ms after the requests gave up. Waiting for them, and
    // then for the host to have handled them, makes the two size checks below meaningful: a late
    // answer that found its request again would give a second result.
    ASSERT_TRUE(board().wait_idle());  // the late answers have left the board
    settle();
    auto r = reads.get();
    auto w = writes.get();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(r[0].id, rid);
    EXPECT_EQ(r[0].ec, make_error_code(mme_error::timed_out));
    // A time-out has no answer to take anything from, so the data is empty, while address, burst
    // type and write count are those of the request.
    EXPECT_TRUE(r[0].data.empty());
    EXPECT_EQ(r[0].address, 0x300u);
    EXPECT_EQ(r[0].burst, BurstType::INCR);
    EXPECT_EQ(w[0].id, wid);
    EXPECT_EQ(w[0].ec, make_error_code(mme_error::timed_out));
    EXPECT_EQ(w[0].count, 3u);
    EXPECT_EQ(w[0].burst, BurstType::FIXED);
    for (auto* x : {&r[0], &w[0]}) {
        // Time-outs complete on a thread that is neither the reader nor the caller. A callback
        // that shares data with other callbacks therefore needs a lock, even if the others all run
        // on the reader thread.
        EXPECT_NE(x->thread, reader);
        EXPECT_NE(x->thread, std::this_thread::get_id());
    }
}

// The delay equals the time-out, so for each request the answer and the timer race to complete it,
// and either may win. The rule under test is that the loser finds nothing left to do. The short
// sleeps after every eighth pair vary the timing between requests.
TEST_P(VornBus, AnswersNearTheTimeOutCompleteExactlyOnce) {
    vorn->setTimeout(20ms);
    board().set_answer_delay(20ms);
    Results res;
    constexpr int n = 100;
    for (int i = 0; i < n; ++i) {
        vorn->asyncRead(0x40, 1, BurstType::INCR, res.reader(), {});
        vorn->asyncWrite(0x40, words({1}), BurstType::INCR, res.writer(), {});
        if (i % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(res.wait(2 * n));
    ASSERT_TRUE(board().wait_idle());
    board().set_answer_delay(0ms);
    vorn->setTimeout(0ms);
    settle();
    // The key holds the direction as well as the identifier, because a read and a write may carry
    // the same number. A timed-out write still reports its count, so the distinction works for
    // both outcomes.
    std::map<std::pair<bool, uint32_t>, int> seen;
    for (auto& x : res.get()) {
        ++seen[{x.count != 0, x.id}];  // writes report their count
        EXPECT_TRUE(!x.ec || x.ec == make_error_code(mme_error::timed_out)) << x.ec.message();
    }
    // The total alone would not be enough: one request completed twice and another not at all also
    // add up to 200. The count per key rules that out.
    EXPECT_EQ(res.size(), static_cast<std::size_t>(2 * n));
    for (auto& [key, count] : seen) EXPECT_EQ(count, 1);
}

// Zero switches the time-out off, so a request the board never answers lives until the link ends.
// A future then reports the loss by throwing, but a plain callback is dropped without a call: code
// that uses callbacks gets no word about requests still open at a close.
TEST_P(VornBus, TimeOutZeroWaitsUntilClose) {
    vorn->setTimeout(0ms);
    EXPECT_EQ(vorn->getTimeout(), 0ms);
    board().add_fault({.action = Fault::Action::swallow, .first = 0x500, .last = 0x5FF});
    std::atomic<int> calls{0};
    vorn->asyncRead(0x500, 1, BurstType::INCR,
                    [&](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) { ++calls; }, {});
    auto r = vorn->read(0x500, 1, BurstType::INCR);
    auto w = vorn->write(0x504, words({1}), BurstType::INCR);
    // Twice the default of 100 ms, so a link that had kept its default time-out would be caught
    // here.
    EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);
    // The pause gives the main thread time to enter get() first, which makes the close wake a
    // waiter that is already blocked.
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        vorn->close();
    });
    EXPECT_THROW(r.get(), mme_defs::device_disconnected);  // blocked in get() while closing
    closer.join();
    EXPECT_THROW(w.get(), mme_defs::device_disconnected);
    EXPECT_EQ(calls.load(), 0);
}

// An answer is matched to a request by its identifier only if the top bit is clear. A push has it
// set and is routed by its address, even when the remaining 31 bits equal those of a pending
// request. With the time-out off, only a mix-up could complete the pending read.
TEST_P(VornBus, PushCarryingAPendingIdentifierGoesToItsRange) {
    vorn->setTimeout(0ms);
    board().add_fault({.action = Fault::Action::swallow, .first = 0x600, .last = 0x6FF});
    Results range;
    ASSERT_FALSE(vorn->setRangeCallback(0x9000, 0x9FFF, range.reader(), range.writer()));
    auto pending = vorn->read(0x600, 1, BurstType::INCR);
    // The board records requests on its own time, so without the wait the record could still be
    // empty when back() is called.
    ASSERT_TRUE(board().wait_requests(1));
    const uint32_t id = board().requests().back().id;
    board().push_read(0x9000, {0xAA, 0xBB}, simboard::STATUS_OK, simboard::Burst::incr, id);
    board().push_write(0x9010, 3, simboard::STATUS_OK, simboard::Burst::fixed, id);
    ASSERT_TRUE(range.wait(2));
    auto r = range.get();
    // The range handler sees the identifier with the mark still in it, so it can tell a push from
    // an answer to one of its own requests: for a pending 5 it gets 0x80000005.
    EXPECT_EQ(r[0].id, 0x80000000u | id);
    EXPECT_EQ(r[0].data, (std::vector<uint32_t>{0xAA, 0xBB}));
    EXPECT_EQ(r[1].address, 0x9010u);
    EXPECT_EQ(r[1].count, 3u);
    EXPECT_EQ(r[1].burst, BurstType::FIXED);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
}

// The two overloads differ in routing. With an empty writeCallback nobody is interested, so the
// request asks for no answer and the range hears nothing, although the address lies in it. With a
// sentCallback the result belongs to the range, so an answer is requested even when that callback
// is empty.
TEST_P(VornBus, WriteWithoutHandlerAsksForNoAnswer) {
    Results range;
    ASSERT_FALSE(vorn->setRangeCallback(0x700, 0x7FF, range.reader(), range.writer()));
    vorn->asyncWrite(0x700, words({1, 2}), BurstType::INCR, writeCallback{}, {});
    settle();
    EXPECT_EQ(board().bus().peek(0x704), 2u);
    auto req = board().requests();
    // The first entry is the write and the last one the settling read. The peek above is the only
    // proof that the write was carried out, since no answer reports it.
    EXPECT_FALSE(req.front().respond());
    EXPECT_EQ(range.size(), 0u);
    // The range-routed form always asks, and the answer reaches the range.
    auto id = vorn->asyncWrite(0x708, words({3}), BurstType::INCR, sentCallback{});
    ASSERT_TRUE(range.wait(1));
    EXPECT_EQ(range.get()[0].id, id);
    EXPECT_TRUE(board().requests().back().respond());
    // And range-routed reads.
    auto rid = vorn->asyncRead(0x700, 3, BurstType::INCR, sentCallback{});
    ASSERT_TRUE(range.wait(2));
    EXPECT_EQ(range.get()[1].id, rid);
    // The three words come from two writes: 1 and 2 at 0x700 and 0x704 from the first, 3 at 0x708
    // from the second.
    EXPECT_EQ(range.get()[1].data, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_P(VornBus, ReorderedDuplicatedAndWrongIdentifierAnswers) {
    vorn->setTimeout(0ms);
    board().bus().poke(0x800, {10, 11, 12, 13});
    // The answer for 0x800 is held until the next one has gone out. A single use is enough, and
    // the fault then leaves later traffic alone.
    board().add_fault({.action = Fault::Action::reorder, .first = 0x800, .last = 0x800, .times = 1});
    board().add_fault({.action = Fault::Action::duplicate, .first = 0x804, .last = 0x804});
    // The first copy carries a wrong identifier, the second the right one.
    board().add_fault({.action = Fault::Action::duplicate, .first = 0x808, .last = 0x808});
    board().add_fault({.action = Fault::Action::wrong_id, .first = 0x808, .last = 0x808});
    Results res;
    std::map<uint32_t, uint32_t> addressOf;
    // The map is filled as the identifiers are returned, possibly while answers already arrive.
    // That is no conflict, because the callbacks write into res and the map is read only after all
    // results are in.
    for (uint32_t a : {0x800u, 0x804u, 0x808u, 0x80Cu}) addressOf[vorn->asyncRead(a, 1, BurstType::INCR, res.reader(), {})] = a;
    ASSERT_TRUE(res.wait(4));
    ASSERT_TRUE(board().wait_idle());
    settle();
    auto r = res.get();
    // Each request gives one result however many answers it got. The first valid answer removes it
    // from the pending ones, so a second copy, like an answer with an unknown identifier, finds
    // nothing to complete and is dropped.
    ASSERT_EQ(r.size(), 4u);
    std::set<uint32_t> ids;
    for (auto& x : r) {
        ASSERT_TRUE(addressOf.count(x.id));
        ids.insert(x.id);
        EXPECT_EQ(x.address, addressOf[x.id]);
        EXPECT_EQ(x.data, std::vector<uint32_t>{board().bus().peek(x.address)});
        EXPECT_FALSE(x.ec);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(r[0].address, 0x804u);  // the held answer came after the next one
}

// An answer too short for its fields still ends its request, with unknown_error and no data,
// rather than leaving it to the time-out. The frame itself was intact, so this is a result of the
// request and not a link error.
TEST_P(VornBus, ShortAnswersEndTheirWaiters) {
    vorn->setTimeout(0ms);  // nothing else could end them
    // The operation is named because 0xA00 is used in both directions and each needs a fault of
    // its own. A fault without it applies to reads and writes alike.
    board().add_fault({.action = Fault::Action::short_answer, .op = Op::read, .first = 0xA00, .last = 0xA00});
    board().add_fault({.action = Fault::Action::short_answer, .op = Op::write, .first = 0xA00, .last = 0xA00});
    board().add_fault(
        {.action = Fault::Action::short_answer, .op = Op::write, .first = 0xA04, .last = 0xA04, .keep_words = 1});
    auto r = vorn->read(0xA00, 2, BurstType::INCR);
    auto w = vorn->write(0xA00, words({1}), BurstType::INCR);
    auto w1 = vorn->write(0xA04, words({1}), BurstType::INCR);
    ASSERT_EQ(r.wait_for(qel_test::answerTimeout), std::future_status::ready);
    auto [ec, data] = r.get();
    EXPECT_EQ(ec, make_error_code(mme_error::unknown_error));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(w.get(), make_error_code(mme_error::unknown_error));
    EXPECT_EQ(w1.get(), make_error_code(mme_error::unknown_error));
    settle();
    EXPECT_EQ(events.errorCount(), 0u);
}

// ---- link errors ------------------------------------------------------------

TEST_P(VornBus, CorruptFramesReachTheErrorCallbackAndTheLinkGoesOn) {
    // A damaged frame cannot be assigned to a request, so the read ends by its time-out and the
    // damage is reported separately. The time-out must therefore not be 0 here, and 50 ms keeps
    // the two failing reads short.
    vorn->setTimeout(50ms);
    board().add_fault({.action = Fault::Action::corrupt_byte, .first = 0xB00, .last = 0xB00, .times = 1});
    board().add_fault({.action = Fault::Action::remove_byte, .first = 0xB04, .last = 0xB04, .times = 1});
    auto [ec1, d1] = vorn->read(0xB00, 2, BurstType::INCR).get();
    EXPECT_EQ(ec1, make_error_code(mme_error::timed_out));
    auto [ec2, d2] = vorn->read(0xB04, 2, BurstType::INCR).get();
    EXPECT_EQ(ec2, make_error_code(mme_error::timed_out));
    ASSERT_TRUE(events.waitErrors(2));
    {
        // The reads ran one after the other, so the errors are in that order: a changed byte keeps
        // the framing and fails the checksum, a missing byte already breaks the encoding.
        std::lock_guard<std::mutex> lock(events.m);
        EXPECT_EQ(events.errors[0], make_error_code(pte_packet_error::bad_crc));
        EXPECT_EQ(events.errors[1], make_error_code(pte_packet_error::malformed_encoding));
    }
    board().bus().poke(0xB00, 0x55);
    // Back to the long time-out before the read that has to succeed. Both faults were used up by
    // their first hit, so address 0xB00 now answers normally.
    vorn->setTimeout(qel_test::answerTimeout);
    auto [ec3, d3] = vorn->read(0xB00, 1, BurstType::INCR).get();
    EXPECT_FALSE(ec3);
    EXPECT_EQ(d3, std::vector<uint32_t>{0x55});
    EXPECT_TRUE(vorn->isConnected());
    EXPECT_EQ(events.disconnectCount(), 0);
}

TEST_P(VornBus, UnplugReportsOnceEndsPendingRequestsAndReopenWorks) {
    const auto reader = readerThread();
    vorn->setTimeout(0ms);
    board().add_fault({.action = Fault::Action::swallow, .first = 0xC00, .last = 0xC00});
    auto r = vorn->read(0xC00, 1, BurstType::INCR);
    auto w = vorn->write(0xC00, words({1}), BurstType::INCR);
    // Three, because the read made by readerThread is in the record too. Unplugging before both
    // requests have arrived would test something else.
    ASSERT_TRUE(board().wait_requests(3));
    board().unplug();
    ASSERT_TRUE(events.waitDisconnects(1));
    // The loss is found by the reader thread and reported from there, so the callback blocks that
    // thread while it runs.
    EXPECT_EQ(events.disconnectThread, reader);
    // Time-out 0, yet the waiters end at once.
    ASSERT_EQ(r.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(r.get(), mme_defs::device_disconnected);
    EXPECT_THROW(w.get(), mme_defs::device_disconnected);
    EXPECT_FALSE(vorn->isConnected());
    // After the loss a request fails in the call itself. Only requests made before it fail through
    // their futures.
    EXPECT_THROW(vorn->read(0, 1, BurstType::INCR), mme_defs::device_disconnected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.disconnectCount(), 1);
    EXPECT_EQ(events.errorCount(), 0u);

    sim->replug();
    // The same object opens again without a close() in between. The callbacks given to its
    // constructor stay in use for the new link.
    ASSERT_FALSE(vorn->open(sim->device(), {}, READ_CH, WRITE_CH));
    vorn->setTimeout(qel_test::answerTimeout);
    board().bus().poke(0x10, 0x77);
    auto [ec, data] = vorn->read(0x10, 1, BurstType::INCR).get();
    EXPECT_FALSE(ec);
    EXPECT_EQ(data, std::vector<uint32_t>{0x77});
    EXPECT_EQ(events.disconnectCount(), 1);
}

// An open on a connected object is refused with an error code and changes nothing, so the traffic
// afterwards still runs over the first link.
TEST_P(VornBus, SecondOpenIsRefusedAndTheLinkGoesOn) {
    auto ec = vorn->open(sim->device(), {}, READ_CH, WRITE_CH);
    EXPECT_EQ(ec, std::make_error_code(std::errc::already_connected));
    EXPECT_FALSE(vorn->write(0x20, words({3}), BurstType::INCR).get());
    EXPECT_EQ(vorn->read(0x20, 1, BurstType::INCR).get().second, std::vector<uint32_t>{3});
}

// ---- ranges -----------------------------------------------------------------

TEST_P(VornBus, RangeRegistrationResults) {
    Results res;
    EXPECT_EQ(vorn->setRangeCallback(0x100, 0x1FF, res.reader(), res.writer()), make_error_code(vornError::no_error));
    // A refused registration leaves the first one in place. The caller gets an error code, not an
    // exception, so an ignored result means that the new handlers are silently not installed.
    auto again = vorn->setRangeCallback(0x100, 0x1FF, res.reader(), res.writer());
    EXPECT_EQ(again, make_error_code(vornError::address_already_registered));
    EXPECT_EQ(again.value(), 3);
    EXPECT_EQ(again.message(), "Specified address already registered");
    // Bounds in the wrong order are a mistake of the caller and come in the generic category,
    // unlike the table's own errors. Code that compares values alone could confuse the two.
    auto swapped = vorn->setRangeCallback(0x2FF, 0x200, res.reader(), res.writer());
    EXPECT_EQ(swapped, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(swapped.category(), std::generic_category());
    // Removal goes by the first address of a range. 0x101 lies inside 0x100 to 0x1FF but starts no
    // range, so nothing is removed.
    auto missing = vorn->deleteRangeCallback(0x101);
    EXPECT_EQ(missing, make_error_code(vornError::address_not_in_callback_map));
    EXPECT_EQ(missing.value(), 4);
    EXPECT_EQ(vorn->deleteRangeCallback(0x100).value(), 0);
    EXPECT_EQ(vorn->deleteRangeCallback(0x100).value(), 4);
}

// Once deleteRangeCallback has returned, the caller may destroy whatever the handler refers to. To
// check this the first call is held inside the handler, with one answer queued behind it and one
// push sent after the range has left the table; neither of the two may reach the handler.
TEST_P(VornBus, RangeRemovalWaitsForARunningCallbackAndNothingRunsAfter) {
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> removed{false};
    std::atomic<bool> ranAfterRemoval{false};
    ASSERT_FALSE(vorn->setRangeCallback(
        0x4000, 0x40FF,
        [&](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
            // The flag is set as soon as the removal has returned, so a handler that starts with
            // it set has broken the promise.
            if (removed) ranAfterRemoval = true;
            if (calls++ == 0) {
                inside.set_value();
                released.wait();  // blocks the reader thread
            }
        },
        {}));
    board().push_read(0x4000, {1});
    // From here on the reader thread stands inside the handler, and nothing that arrives is
    // processed until release is set.
    inside.get_future().wait();
    // Resolved to the range now; its answer queues behind the blocked call.
    vorn->asyncRead(0x4020, 1, BurstType::INCR, sentCallback{});
    ASSERT_TRUE(board().wait_idle());

    // On a thread of its own, because the call blocks until the handler returns, and it is this
    // thread that lets the handler go on.
    auto removal = std::async(std::launch::async, [&] {
        auto ec = vorn->deleteRangeCallback(0x4000);
        removed = true;
        return ec;
    });
    // The range leaves the table before the removal waits: a probe range
    // inside it becomes possible.
    ASSERT_TRUE(eventually([&] { return !vorn->setRangeCallback(0x40FF, 0x40FF, {}, {}); }));
    // The probe has to go again, or the table would not be empty where the pushed address is
    // looked up next.
    EXPECT_FALSE(vorn->deleteRangeCallback(0x40FF));
    EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);  // still inside the callback
    board().push_read(0x4010, {2});
    release.set_value();
    ASSERT_EQ(removal.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_FALSE(removal.get());
    ASSERT_TRUE(board().wait_idle());
    settle();
    EXPECT_FALSE(ranAfterRemoval.load());
    // Still the first call alone: neither the queued answer for 0x4020, though its request was
    // bound to the range before the removal, nor the push to 0x4010 got through.
    EXPECT_EQ(calls.load(), 1);
}

TEST_P(VornBus, RangeRemovalFromInsideItsCallbackReturns) {
    std::promise<std::error_code> result;
    std::atomic<int> calls{0};
    ASSERT_FALSE(vorn->setRangeCallback(
        0x4000, 0x40FF,
        [&](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
            // Waiting for the running call would mean waiting for itself, on the thread that has
            // to finish it. The removal therefore returns at once when it comes from the handler,
            // and the push already on its way to 0x4004 is dropped.
            if (calls++ == 0) result.set_value(vorn->deleteRangeCallback(0x4000));
        },
        {}));
    board().push_read(0x4000, {1});
    board().push_read(0x4004, {2});
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_FALSE(f.get());
    settle();
    EXPECT_EQ(calls.load(), 1);
}

TEST_P(VornBus, ThrowingRangeCallbackLeavesTheLinkRunning) {
    Results after;
    ASSERT_FALSE(vorn->setRangeCallback(
        0x4000, 0x40FF,
        [&](uint32_t a, std::vector<uint32_t> d, BurstType b, std::error_code ec, uint32_t id) {
            // Recorded before the throw. The second record is what proves that the reader thread
            // survived the first exception and kept the handler registered.
            after.add({a, d, 0, b, ec, id, {}});
            throw std::runtime_error("module failed");
        },
        {}));
    board().push_read(0x4000, {1});
    board().push_read(0x4000, {2});
    ASSERT_TRUE(after.wait(2));
    settle();
    EXPECT_TRUE(vorn->isConnected());
    // An exception from a handler is swallowed and not reported as a link error, so a failing
    // handler has to make itself known in some other way.
    EXPECT_EQ(events.errorCount(), 0u);
}

// ---- streams ----------------------------------------------------------------

TEST_P(VornBus, StreamsDeliverWholePayloads) {
    std::mutex m;
    std::vector<std::pair<uint8_t, std::vector<uint32_t>>> got;
    auto collect = [&](uint8_t ch, std::vector<uint32_t> payload) {
        std::lock_guard<std::mutex> lock(m);
        got.emplace_back(ch, std::move(payload));
    };
    vorn->setStreamCallback(2, collect);
    vorn->setStreamCallback(200, collect);
    std::vector<uint32_t> big(5000);
    // The product wraps modulo 2 to the power of 32, and since the factor is odd, different i give
    // different words. A lost, repeated or swapped word therefore shows up in the comparison.
    for (uint32_t i = 0; i < big.size(); ++i) big[i] = i * 2654435761u;
    board().push_packet(2, {1, 2, 3});
    board().push_packet(200, big);
    // A packet without payload is still delivered, as a call with an empty vector.
    board().push_packet(2, {});
    // On the read channel a stream replaces the engine and gets every word,
    // though that channel arrives in segments.
    vorn->setStreamCallback(READ_CH, collect);
    board().push_packet(READ_CH, {9, 8, 7, 6, 5, 4, 3});
    board().push_packet(READ_CH, {1, 2, 3});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() >= 5;
    }));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (std::pair<uint8_t, std::vector<uint32_t>>{2, {1, 2, 3}}));
    EXPECT_EQ(got[1].first, 200);
    EXPECT_EQ(got[1].second, big);
    EXPECT_EQ(got[2], (std::pair<uint8_t, std::vector<uint32_t>>{2, {}}));
    EXPECT_EQ(got[3], (std::pair<uint8_t, std::vector<uint32_t>>{READ_CH, {9, 8, 7, 6, 5, 4, 3}}));
    EXPECT_EQ(got[4], (std::pair<uint8_t, std::vector<uint32_t>>{READ_CH, {1, 2, 3}}));
}

// Packets of a stream channel that one read brings in, with packets of
// another stream, a pushed register answer and a damaged frame between
// them: every payload word arrives once and in order, per packet or joined,
// also when the consumer gives the payload vectors back for reuse (filled
// with garbage first: a reused vector must be overwritten, not appended to).
TEST_P(VornBus, JoinedStreamPacketsArriveInOrderWithOtherChannelsBetween) {
    struct Case {
        StreamDelivery delivery;
        bool recycle;
    };
    const Case cases[] = {{StreamDelivery::perPacket, false},
                          {StreamDelivery::joined, false},
                          {StreamDelivery::joined, true}};
    // Outside the loop over the cases, so each case sends different words and data left over from
    // the one before cannot pass for its own.
    uint32_t seed = 1;
    auto words = [&](std::size_t n) {
        std::vector<uint32_t> w(n);
        // Setting the lowest bit of each byte makes all of them odd and so non-zero. The damaged
        // frame below depends on it.
        for (auto& x : w) x = (seed = seed * 2654435761u + 12345u) | 0x01010101u;  // no zero byte
        return w;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "joined " << (c.delivery == StreamDelivery::joined) << " recycle "
                                        << c.recycle);
        std::mutex m;
        std::map<uint8_t, std::vector<uint32_t>> got;
        std::map<uint8_t, int> calls;
        auto collect = [&](uint8_t ch, std::vector<uint32_t> payload) {
            {
                // The lock ends before the vector is given back, so the call into the link is made
                // without holding a mutex that the test thread also takes.
                std::lock_guard<std::mutex> lock(m);
                got[ch].insert(got[ch].end(), payload.begin(), payload.end());
                ++calls[ch];
            }
            if (c.recycle) {
                std::fill(payload.begin(), payload.end(), 0xDEADBEEFu);
                vorn->recycleStreamBuffer(std::move(payload));
            }
        };
        vorn->setStreamCallback(2, collect, c.delivery);
        vorn->setStreamCallback(3, collect, c.delivery);
        std::atomic<int> answers{0};
        std::vector<uint32_t> answered;
        ASSERT_EQ(vorn->setRangeCallback(0x4000, 0x40FF,
                                         [&](uint32_t, std::vector<uint32_t> d, BurstType, std::error_code ec,
                                             uint32_t) {
                                             EXPECT_FALSE(ec);
                                             std::lock_guard<std::mutex> lock(m);
                                             answered = std::move(d);
                                             ++answers;
                                         },
                                         {}),
                  make_error_code(vornError::no_error));
        // The error count runs on through all three cases, so each one compares with its own
        // starting point.
        const std::size_t errorsBefore = events.errorCount();

        // Each string is one chunk of the board's output: 's' a packet on
        // channel 2, 't' one on channel 3, 'r' a pushed read answer, 'x' a
        // channel-2 frame with a damaged data byte, '0' extra zero bytes.
        const char* const chunks[] = {"sss", "ssstss", "srsss0ss", "ssxss", "tsrst", "s"};
        std::map<uint8_t, std::vector<uint32_t>> sent;
        std::vector<uint32_t> pushedData;
        int packets2 = 0, damaged = 0;
        uint32_t pushes = 0;
        // Starts again for each case, so all cases get the same lengths: 3, 24, 171 and 297 words
        // for the first four frames.
        std::size_t length = 0;
        for (const char* chunk : chunks) {
            std::vector<uint8_t> bytes;
            for (const char* k = chunk; *k; ++k) {
                std::vector<uint8_t> frame;
                // Lengths from 0 words up to beyond one COBS block.
                const std::size_t n = (length = (length * 7 + 3) % 301);
                switch (*k) {
                case 's':
                case 't': {
                    const uint8_t ch = *k == 's' ? 2 : 3;
                    auto w = words(n);
                    sent[ch].insert(sent[ch].end(), w.begin(), w.end());
                    frame = simboard::encode_packet(ch, std::span<const uint32_t>(w));
                    if (ch == 2) ++packets2;
                    break;
                }
                case 'x': {
                    auto w = words(20);
                    frame = simboard::encode_packet(uint8_t{2}, std::span<const uint32_t>(w));
                    // Index 25 is the second byte of the seventh group of four. Flipping 0x10
                    // leaves the lowest bit set, so 0x41 becomes 0x51 and not 0. A zero would end
                    // the frame early and could give more than the one error that is counted here.
                    frame[4 * 6 + 1] ^= 0x10;  // a data byte of lane 1: still non-zero
                    ++damaged;
                    break;
                }
                case 'r': {
                    // One to eight words. The first pushed answer comes with n = 276, and 276 % 8
                    // + 1 makes 5.
                    auto w = words(n % 8 + 1);
                    pushedData = w;
                    // The order of a read answer on the wire: identifier, address, count word,
                    // data and, last, the status. The address lies in the range registered above,
                    // and the mark in the identifier sends the answer there.
                    std::vector<uint32_t> payload{simboard::PUSH_ID | ++pushes, 0x4000,
                                                  simboard::count_word(static_cast<uint32_t>(w.size()),
                                                                       simboard::Burst::incr, false)};
                    payload.insert(payload.end(), w.begin(), w.end());
                    payload.push_back(simboard::STATUS_OK);
                    frame = simboard::encode_packet(READ_CH, std::span<const uint32_t>(payload));
                    break;
                }
                default:
                    frame.assign(5, 0);
                }
                bytes.insert(bytes.end(), frame.begin(), frame.end());
            }
            // Taken before the bytes go out, because the answer may be counted before send_bytes
            // returns. One more is right as long as no chunk holds more than one 'r'.
            const int want = answers.load() + 1;
            board().send_bytes(std::move(bytes));
            // The next chunk once the pushed answer has gone through, so
            // that every answer is checked.
            if (std::string_view(chunk).find('r') != std::string_view::npos) {
                ASSERT_TRUE(eventually([&] { return answers.load() >= want; }));
                std::lock_guard<std::mutex> lock(m);
                EXPECT_EQ(answered, pushedData);
            }
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            // At least, not exactly: with surplus words the wait still ends and the comparison
            // below shows the difference.
            return got[2].size() >= sent[2].size() && got[3].size() >= sent[3].size();
        }));
        ASSERT_TRUE(events.waitErrors(errorsBefore + damaged));
        settle();
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(got[2], sent[2]);
        EXPECT_EQ(got[3], sent[3]);
        // Per packet, the 21 's' frames give 21 calls. Joined, the runs in the six chunks add up
        // to 1 + 2 + 2 + 2 + 2 + 1 = 10, where the zero bytes do not end a run. Over the
        // pseudo-terminal one read may bring in less or more than a chunk, so there the number of
        // calls is left open.
        if (c.delivery == StreamDelivery::perPacket) EXPECT_EQ(calls[2], packets2);
        // In process each chunk is one read: a run of channel-2 packets comes
        // as one call (the damaged frame ends a run, as another channel does).
        if (c.delivery == StreamDelivery::joined && GetParam() == Frontend::in_process) EXPECT_EQ(calls[2], 10);
        EXPECT_EQ(events.errorCount(), errorsBefore + damaged);
        // The handlers refer to variables of this round, so they have to be gone before it ends.
        // The removal waits for a call still running, which makes this sufficient.
        vorn->deleteStreamCallback(2);
        vorn->deleteStreamCallback(3);
        EXPECT_EQ(vorn->deleteRangeCallback(0x4000), make_error_code(vornError::no_error));
    }
}

// The channel has one consumer. With a stream on it the answer never reaches the engine, so the
// read ends by its time-out while the board did answer. The time-out must not be 0 here, or get()
// would not return.
TEST_P(VornBus, StreamOnTheReadChannelMakesReadsTimeOut) {
    std::atomic<int> packets{0};
    vorn->setTimeout(30ms);
    vorn->setStreamCallback(READ_CH, [&](uint8_t, std::vector<uint32_t>) { ++packets; });
    auto [ec, data] = vorn->read(0x10, 1, BurstType::INCR).get();
    EXPECT_EQ(ec, make_error_code(mme_error::timed_out));
    EXPECT_TRUE(eventually([&] { return packets.load() == 1; }));  // the answer went to the stream
}

TEST_P(VornBus, StreamRemovalAndReplacementWaitAndNothingRunsAfter) {
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    std::atomic<int> oldCalls{0}, newCalls{0};
    std::atomic<bool> replaced{false}, oldAfter{false};
    // The first call is held inside the old handler. The flag shows whether it is entered again
    // after setStreamCallback has returned.
    vorn->setStreamCallback(3, [&](uint8_t, std::vector<uint32_t>) {
        if (replaced) oldAfter = true;
        if (oldCalls++ == 0) {
            inside.set_value();
            released.wait();
        }
    });
    board().push_packet(3, {1});
    inside.get_future().wait();
    // Replacing waits for the old handler just as removing does, so it needs its own thread while
    // this one holds the release.
    auto replacement = std::async(std::launch::async, [&] {
        vorn->setStreamCallback(3, [&](uint8_t, std::vector<uint32_t>) { ++newCalls; });
        replaced = true;
    });
    EXPECT_EQ(replacement.wait_for(100ms), std::future_status::timeout);  // the old one still runs
    release.set_value();
    ASSERT_EQ(replacement.wait_for(qel_test::answerTimeout), std::future_status::ready);
    board().push_packet(3, {3});
    ASSERT_TRUE(eventually([&] { return newCalls.load() >= 1; }));
    EXPECT_FALSE(oldAfter.load());
    EXPECT_EQ(oldCalls.load(), 1);

    // An empty callback removes the handler, as deleteStreamCallback does.
    vorn->setStreamCallback(3, streamCallback{});
    board().push_packet(3, {4});
    vorn->setStreamCallback(4, [&](uint8_t, std::vector<uint32_t>) { ++newCalls; });
    vorn->deleteStreamCallback(4);
    vorn->deleteStreamCallback(5);  // nothing registered: nothing happens
    board().push_packet(4, {5});
    settle();
    // Still the one call from {3}. The packets on channels 3 and 4 came after their handlers had
    // gone and were dropped without an error.
    EXPECT_EQ(newCalls.load(), 1);
}

TEST_P(VornBus, StreamRemovalFromInsideReturnsAndThrowingCallbacksAreSwallowed) {
    std::atomic<int> calls{0};
    vorn->setStreamCallback(6, [&](uint8_t, std::vector<uint32_t>) {
        // As with ranges, a removal from inside its own handler must not wait for the call it is
        // in. The second packet on channel 6 then finds no handler.
        if (calls++ == 0) vorn->deleteStreamCallback(6);
    });
    std::atomic<int> throws{0};
    vorn->setStreamCallback(7, [&](uint8_t, std::vector<uint32_t>) {
        ++throws;
        throw std::logic_error("bad payload");
    });
    board().push_packet(6, {1});
    board().push_packet(6, {2});
    board().push_packet(7, {1});
    board().push_packet(7, {2});
    ASSERT_TRUE(eventually([&] { return throws.load() == 2; }));
    settle();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(vorn->isConnected());
}

// The parts of a raw packet are joined to a single payload. The completion gives the bytes that
// went out, framing included: the three words make 12 bytes, but more than 20 are sent.
TEST_P(VornBus, RawPacketsReachTheBoard) {
    std::promise<std::pair<std::error_code, std::size_t>> sent;
    EXPECT_TRUE(vorn->sendPacket(5, {words({1, 2}), words({3})}, [&](const std::error_code& ec, std::size_t n) {
        sent.set_value({ec, n});
    }));
    auto f = sent.get_future();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    auto [ec, n] = f.get();
    EXPECT_FALSE(ec);
    EXPECT_GT(n, 4u * 5);
    ASSERT_TRUE(eventually([&] { return !board().packets().empty(); }));
    auto p = board().packets();
    EXPECT_EQ(p[0].channel(), 5);
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{1, 2, 3}));

    std::atomic<int> calls{0};
    // One empty part makes the whole packet invalid. The refusal is the return value alone; the
    // completion is not called, so code that waits for it has to check the result first.
    EXPECT_FALSE(vorn->sendPacket(5, {words({1}), words({})}, [&](const std::error_code&, std::size_t) { ++calls; }));
    settle();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(board().packets().size(), 1u);
}

// ---- moves ------------------------------------------------------------------

TEST_P(VornBus, AfterAMoveConstructionTheUnplugReachesOnlyTheOwner) {
    LinkEvents ownerEvents;  // the new object copies the source's callbacks
    Vorn moved(std::move(*vorn));
    EXPECT_FALSE(vorn->isConnected());
    EXPECT_TRUE(moved.isConnected());
    EXPECT_THROW(vorn->read(0, 1, BurstType::INCR), mme_defs::device_disconnected);
    EXPECT_FALSE(moved.write(0x30, words({4}), BurstType::INCR).get());

    Vorn owner(ownerEvents.onError(), ownerEvents.onDisconnect());
    owner = std::move(moved);
    board().unplug();
    ASSERT_TRUE(ownerEvents.waitDisconnects(1));
    // Time for a wrong report to the first object to arrive before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.disconnectCount(), 0);
    EXPECT_FALSE(owner.isConnected());
    EXPECT_FALSE(moved.isConnected());
}

TEST_P(VornBus, MoveAssignmentClosesTheTargetFirstAndTakesTheLinkWithTrafficInFlight) {
    auto other = vorn_sim::make_frontend(GetParam());
    LinkEvents targetEvents;
    Vorn target(targetEvents.onError(), targetEvents.onDisconnect());
    ASSERT_FALSE(target.open(other->device(), {}, READ_CH, WRITE_CH));
    target.setTimeout(0ms);
    // Without addresses the fault covers every request, so the target's read is certain to be
    // pending when its link is replaced.
    other->board().add_fault({.action = Fault::Action::swallow});
    auto targetPending = target.read(0, 1, BurstType::INCR);

    // Traffic on the source's link while it moves: requests, answers and pushes.
    vorn->setTimeout(0ms);
    // The delay keeps answers under way when the move takes place. Without it they could all have
    // arrived before, and nothing would be in flight.
    board().set_answer_delay(5ms);
    std::atomic<int> pushes{0};
    ASSERT_FALSE(vorn->setRangeCallback(0xE000, 0xEFFF,
                                        [&](uint32_t, std::vector<uint32_t>, BurstType, std::error_code, uint32_t) {
                                            ++pushes;
                                        },
                                        {}));
    std::vector<Vorn::ReadFuture> inFlight;
    for (uint32_t i = 0; i < 50; ++i) {
        board().bus().poke(0x100 + 4 * i, 0x1000 + i);
        inFlight.push_back(vorn->read(0x100 + 4 * i, 1, BurstType::INCR));
        board().push_read(0xE000, {i});
    }
    // The target's old link is closed first, then the source's one is taken over with its pending
    // requests, range handlers and time-out-free waiters still working.
    target = std::move(*vorn);

    // The target's own link went first: its request was dropped.
    ASSERT_EQ(targetPending.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(targetPending.get(), mme_defs::device_disconnected);
    for (uint32_t i = 0; i < 50; ++i) {
        // The futures were obtained from the source but complete over the target. Each address
        // holds its own value, 0x1000 + i, so an answer given to the wrong request would be
        // noticed.
        auto [ec, data] = inFlight[i].get();
        EXPECT_FALSE(ec);
        EXPECT_EQ(data, std::vector<uint32_t>{0x1000 + i});
    }
    EXPECT_TRUE(eventually([&] { return pushes.load() == 50; }));
    EXPECT_TRUE(target.isConnected());
    EXPECT_FALSE(vorn->isConnected());

    // Errors go to the callback the target took over (the source's), the
    // loss to the target's own disconnect callback.
    board().add_fault({.action = Fault::Action::corrupt_byte, .first = 0xF00, .last = 0xF00, .times = 1});
    // Nobody waits for this result. The read is there to make the board send the damaged frame.
    target.asyncRead(0xF00, 1, BurstType::INCR, readCallback{}, {});
    ASSERT_TRUE(events.waitErrors(1));
    EXPECT_EQ(targetEvents.errorCount(), 0u);
    board().unplug();
    ASSERT_TRUE(targetEvents.waitDisconnects(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.disconnectCount(), 0);
    // The range handler that came with the link refers to pushes, which is declared after target
    // and so would be destroyed before it. The close ends the link while the counter still exists.
    target.close();
}

// ---- states of a Vorn object ------------------------------------------------

namespace {

// Calls every guarded operation and counts those that threw device_disconnected.
int guardedOperationsThatThrow(Vorn& v) {
    // On an open link the operations really run: afterwards the time-out is 10 ms, and range 0x10
    // and stream 2 have been added and removed again. An exception of another type is not caught
    // and fails the calling test.
    int n = 0;
    auto check = [&](auto&& op) {
        try {
            op();
        } catch (const mme_defs::device_disconnected&) {
            ++n;
        }
    };
    check([&] { (void)v.getTimeout(); });
    check([&] { v.setTimeout(10ms); });
    check([&] { v.asyncRead(0, 1, BurstType::INCR, readCallback{}, {}); });
    check([&] { v.asyncRead(0, 1, BurstType::INCR, sentCallback{}); });
    check([&] { v.read(0, 1, BurstType::INCR); });
    check([&] { v.asyncWrite(0, words({1}), BurstType::INCR, writeCallback{}, {}); });
    check([&] { v.asyncWrite(0, words({1}), BurstType::INCR, sentCallback{}); });
    check([&] { v.write(0, words({1}), BurstType::INCR); });
    check([&] { v.setRangeCallback(0x10, 0x20, {}, {}); });
    check([&] { v.deleteRangeCallback(0x10); });
    check([&] { v.setStreamCallback(2, [](uint8_t, std::vector<uint32_t>) {}); });
    check([&] { v.deleteStreamCallback(2); });
    check([&] { v.sendPacket(2, {words({1})}, {}); });
    // Never guarded.
    (void)v.isConnected();
    (void)Vorn::version();
    (void)Vorn::buildInfo();
    return n;
}
// Must equal the number of check calls above, so a new guarded operation changes both.
constexpr int guardedCount = 13;

}  // namespace

// The same answer is expected whether the device was lost, the object was closed or its link was
// moved away: every guarded operation throws. A second close() does nothing.
TEST_P(VornBus, GuardedOperationsInEachState) {
    EXPECT_EQ(guardedOperationsThatThrow(*vorn), 0);  // open
    // Device lost.
    board().unplug();
    ASSERT_TRUE(events.waitDisconnects(1));
    EXPECT_EQ(guardedOperationsThatThrow(*vorn), guardedCount);
    // Closed.
    vorn->close();
    vorn->close();
    EXPECT_EQ(guardedOperationsThatThrow(*vorn), guardedCount);
    // Moved from.
    sim->replug();
    ASSERT_FALSE(vorn->open(sim->device(), {}, READ_CH, WRITE_CH));
    Vorn taken(std::move(*vorn));
    EXPECT_EQ(guardedOperationsThatThrow(*vorn), guardedCount);
    EXPECT_EQ(guardedOperationsThatThrow(taken), 0);
}

TEST(VornStates, NeverOpenedAndFailedOpen) {
    LinkEvents ev;
    Vorn v(ev.onError(), ev.onDisconnect());
    EXPECT_FALSE(v.isConnected());
    EXPECT_EQ(guardedOperationsThatThrow(v), guardedCount);
    v.close();

    // A missing node: the operating system's code, returned unchanged.
    auto ec = v.open({{"class", "Serial"}, {"name", "/nonexistent/ttyVORN"}}, {}, READ_CH, WRITE_CH);
    // A failed open is a returned code, and the object stays as if never opened, so a later
    // attempt can succeed.
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_FALSE(v.isConnected());
    EXPECT_EQ(guardedOperationsThatThrow(v), guardedCount);

    // The object opens afterwards.
    auto sim = vorn_sim::make_frontend(Frontend::in_process);
    ASSERT_FALSE(v.open(sim->device(), {}, READ_CH, WRITE_CH));
    EXPECT_TRUE(v.isConnected());
    v.setTimeout(qel_test::answerTimeout);
    EXPECT_FALSE(v.write(0, words({1}), BurstType::INCR).get());
}

TEST(VornStates, DescriptionsThatOpenNothing) {
    Vorn v({}, {});
    // A description without a key it needs throws, while a class that is unknown gives an error
    // code. A caller that passes on user input has to handle both. For LibFTDI a name alone is not
    // enough.
    EXPECT_THROW(v.open({}, {}, READ_CH, WRITE_CH), std::out_of_range);
    EXPECT_THROW(v.open({{"class", "Serial"}}, {}, READ_CH, WRITE_CH), std::out_of_range);
    EXPECT_THROW(v.open({{"class", "LibFTDI"}, {"name", "x"}}, {}, READ_CH, WRITE_CH), std::out_of_range);
    EXPECT_THROW(v.open({{"class", "D3XX"}}, {}, READ_CH, WRITE_CH), std::out_of_range);
    auto usb = v.open({{"class", "USB"}, {"name", "x"}}, {}, READ_CH, WRITE_CH);
    EXPECT_EQ(usb, make_error_code(vornError::no_such_device));
    EXPECT_STREQ(usb.category().name(), "Vorn Link Layer");
    EXPECT_EQ(usb.message(), "No such device");
    EXPECT_EQ(usb.default_error_condition(), std::errc::no_such_device);
    EXPECT_FALSE(v.isConnected());
    // None of these changed the object: it opens.
    auto sim = vorn_sim::make_frontend(Frontend::in_process);
    ASSERT_FALSE(v.open(sim->device(), {}, READ_CH, WRITE_CH));
    EXPECT_EQ(v.getTimeout(), 100ms);
}

TEST(VornStates, DestroyingAnOpenObjectDropsItsRequests) {
    auto sim = vorn_sim::make_frontend(Frontend::in_process);
    sim->board().add_fault({.action = Fault::Action::swallow});
    // Declared outside the block so that it outlives the object. With the time-out off and the
    // board silent, only the destructor can end the request, and it does so by dropping the
    // promise.
    Vorn::ReadFuture pending;
    {
        Vorn v({}, {});
        ASSERT_FALSE(v.open(sim->device(), {}, READ_CH, WRITE_CH));
        v.setTimeout(0ms);
        pending = v.read(0, 1, BurstType::INCR);
    }
    EXPECT_THROW(pending.get(), mme_defs::device_disconnected);
}

// ---- interface types --------------------------------------------------------

TEST(VornInterface, ErrorCategories) {
    const std::pair<vornError, const char*> vorn[] = {
        {vornError::no_error, "No errors"},
        {vornError::no_such_device, "No such device"},
        {vornError::device_disconnected, "Communication device disconnected"},
        {vornError::address_already_registered, "Specified address already registered"},
        {vornError::address_not_in_callback_map, "Specified address not in callback map"},
        {static_cast<vornError>(5), "Unknown error"},
        {static_cast<vornError>(-1), "Unknown error"},
    };
    for (auto [e, text] : vorn) {
        auto ec = make_error_code(e);
        EXPECT_STREQ(ec.category().name(), "Vorn Link Layer");
        EXPECT_EQ(ec.message(), text);
    }
    // Codes without a portable counterpart keep their own value and category as the condition, so
    // they equal no std::errc. That holds for success and for numbers outside the enumeration,
    // such as 5.
    EXPECT_EQ(make_error_code(vornError::no_error).default_error_condition(),
              std::error_condition(0, make_error_code(vornError::no_error).category()));
    EXPECT_EQ(make_error_code(vornError::no_such_device).default_error_condition(), std::errc::no_such_device);
    EXPECT_EQ(make_error_code(vornError::device_disconnected).default_error_condition(),
              std::errc::connection_aborted);
    EXPECT_EQ(make_error_code(vornError::address_already_registered).default_error_condition(),
              std::errc::address_in_use);
    EXPECT_EQ(make_error_code(vornError::address_not_in_callback_map).default_error_condition(),
              std::errc::no_such_device_or_address);
    auto five = make_error_code(static_cast<vornError>(5));
    EXPECT_EQ(five.default_error_condition(), std::error_condition(5, five.category()));
    // Categories compare by address, so there must be one object for all codes, or equal errors
    // would compare unequal.
    EXPECT_EQ(&make_error_code(vornError::no_error).category(), &make_error_code(vornError::no_such_device).category());

    // These are the enumeration's own numbers, not the board's status words: 6 is unknown_error
    // here, while a status of 6 is reported as decode_and_slave_error. Both decode errors map to
    // bad_address, so one test against that condition catches either.
    const std::tuple<mme_error, const char*, std::error_condition> mme[] = {
        {mme_error::no_error, "No errors", std::error_condition(0, make_error_code(mme_error::no_error).category())},
        {mme_error::internal_error, "AXI DataMover internal error", std::errc::io_error},
        {mme_error::decode_error, "AXI decode error", std::errc::bad_address},
        {mme_error::slave_error, "AXI slave error", std::errc::protocol_error},
        {mme_error::decode_and_slave_error, "AXI decode and slave error", std::errc::bad_address},
        {mme_error::timed_out, "Timed out, no response received", std::errc::timed_out},
        {mme_error::unknown_error, "Unknown error",
         std::error_condition(6, make_error_code(mme_error::no_error).category())},
        {static_cast<mme_error>(7), "Unknown error",
         std::error_condition(7, make_error_code(mme_error::no_error).category())},
        {static_cast<mme_error>(-1), "Unknown error",
         std::error_condition(-1, make_error_code(mme_error::no_error).category())},
    };
    for (auto& [e, text, condition] : mme) {
        auto ec = make_error_code(e);
        EXPECT_STREQ(ec.category().name(), "Memory Management Engine");
        EXPECT_EQ(ec.message(), text);
        EXPECT_EQ(ec.default_error_condition(), condition) << text;
    }
    // libQel compares results with these.
    EXPECT_EQ(make_error_code(mme_error::decode_error), make_error_code(static_cast<mme_error>(2)));
    // Equality of error codes takes the category into account, so a bare number is not enough to
    // tell one error from another.
    EXPECT_NE(make_error_code(mme_error::slave_error), make_error_code(static_cast<vornError>(3)));
}

TEST(VornInterface, VersionTexts) {
    EXPECT_EQ(Vorn::version(), "1.2.8");
    // regex_match covers the whole text, so anything added before or after the stamp fails. The
    // version appears in the pattern as well as in the line above and has to be changed in both.
    EXPECT_TRUE(std::regex_match(Vorn::buildInfo(),
                                 std::regex(R"(Version v1\.2\.8 built by \S.* at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)")))
        << Vorn::buildInfo();
    EXPECT_STREQ(Vorn::IFSerialName, "Serial");
    EXPECT_STREQ(Vorn::IFd3xxName, "D3XX");
    EXPECT_STREQ(Vorn::IFlibftdiName, "LibFTDI");
    EXPECT_STREQ(mme_defs::device_disconnected().what(), "Communication device not connected");
}

TEST(VornInterface, FutureGet) {
    using F = mme_defs::future<int, mme_defs::device_disconnected>;
    // This future turns one case into its own exception: a promise destroyed without a result. All
    // others, starting with an empty future, pass through as the standard library raises them.
    F empty;
    try {
        empty.get();
        FAIL();
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }

    std::promise<int> value;
    F f(value.get_future());
    value.set_value(42);
    EXPECT_EQ(f.get(), 42);
    EXPECT_FALSE(f.valid());  // the shared state is released

    // The optional allows the promise to be destroyed at a chosen point without a value, which is
    // what happens to pending requests when a link closes.
    std::optional<std::promise<int>> dropped(std::in_place);
    F broken(dropped->get_future());
    dropped.reset();
    EXPECT_THROW(broken.get(), mme_defs::device_disconnected);

    std::promise<int> stored;
    F withException(stored.get_future());
    stored.set_exception(std::make_exception_ptr(std::runtime_error("board")));
    EXPECT_THROW(withException.get(), std::runtime_error);

    std::promise<int> other;
    F otherError(other.get_future());
    // Also a future_error, but with a different code. Translating by type alone would report a
    // lost device here, so the code has to be looked at.
    other.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::promise_already_satisfied)));
    try {
        otherError.get();
        FAIL();
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::promise_already_satisfied);
    }

    // Move-only results are moved out.
    std::promise<std::pair<std::error_code, std::vector<uint32_t>>> words;
    Vorn::ReadFuture rf(words.get_future());
    words.set_value({{}, {1, 2, 3}});
    // Moving hands over the shared state, and the result is then taken from the new object.
    Vorn::ReadFuture moved = std::move(rf);
    EXPECT_EQ(moved.get().second, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace vorn_test
