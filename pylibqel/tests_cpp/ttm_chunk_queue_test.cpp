// The queue between the time-tag module's worker and the thread that hands
// chunks to Python as arrays: order and completeness across threads, the
// bound that holds the worker back, discard and close releasing a waiting
// worker, and the waits for the delivery thread's calls.

#include "ttm_chunk_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "test_timeouts.h"

namespace ttm_chunk_queue_test {

using namespace std::chrono_literals;
using pylibqel::TTMChunkQueue;
using Chunk = TTMChunkQueue::Chunk;

// The timestamp is the running number and the first member is that number modulo 4, so records(0,
// 2) followed by records(2, 3) equals records(0, 5). The tests compare joined chunks this way.
Chunk records(uint64_t from, std::size_t n) {
    Chunk c;
    for (std::size_t i = 0; i < n; ++i) c.emplace_back(static_cast<uint8_t>((from + i) % 4), ttm_measurement::RISING, from + i);
    return c;
}

// Whether `f` is still waiting a little while after it started.
template <class T>
bool stillWaiting(std::future<T>& f) {
    // A true result costs the full 50 ms; false means the call had ended by then.
    return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(TTMChunkQueue, EveryRecordArrivesOnceInOrderAcrossThreads) {
    // The 2000 chunks hold up to 96 records each, far more than this bound in total, so the
    // producer depends on the takes below to get through.
    TTMChunkQueue queue(1000);
    constexpr std::size_t CHUNKS = 2000;
    std::thread producer([&] {
        uint64_t next = 0;
        for (std::size_t i = 0; i < CHUNKS; ++i) {
            // For example i = 7 gives 0 records, i = 8 gives 8 and i = 100 gives 3.
            const std::size_t n = i % 7 == 0 ? 0 : i % 97;  // empty chunks too
            queue.push(records(next, n));
            next += n;
        }
    });
    uint64_t expected = 0;
    std::size_t chunks = 0;
    bool ordered = true;
    // Counts chunks, not records, so empty chunks have to come out of take() as well. The loop
    // must stop at the last one: nothing closes this queue, and a further take() would wait for
    // ever.
    while (chunks < CHUNKS) {
        auto taken = queue.take();
        ASSERT_TRUE(taken);
        chunks += taken->size();
        const Chunk all = TTMChunkQueue::concatenate(std::move(*taken));
        // After the first mismatch `ordered` stays false and `expected` no longer advances.
        for (const ttm_measurement& r : all) ordered = ordered && r.timestamp == expected++;
        // Ends the call that take() began; until then the queue does not count as idle.
        queue.finished();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(chunks, CHUNKS);
    // delivered() counts records, which is why it is compared with `expected` and not with CHUNKS.
    EXPECT_EQ(queue.delivered(), expected);
    EXPECT_TRUE(queue.idle());
}

TEST(TTMChunkQueue, ConcatenateKeepsOrderAndMovesALoneChunk) {
    std::vector<Chunk> one;
    one.push_back(records(5, 3));
    // The same address afterwards shows that the buffer was handed on; a copy made while the
    // original still exists would have another one.
    const ttm_measurement* data = one.front().data();
    const Chunk moved = TTMChunkQueue::concatenate(std::move(one));
    EXPECT_EQ(moved.data(), data);
    std::vector<Chunk> several;
    several.push_back(records(0, 2));
    several.push_back({});
    several.push_back(records(2, 3));
    EXPECT_EQ(TTMChunkQueue::concatenate(std::move(several)), records(0, 5));
}

TEST(TTMChunkQueue, ABoundReachedHoldsThePushUntilATake) {
    TTMChunkQueue queue(10);
    queue.push(records(0, 8));
    queue.push(records(8, 8));  // one chunk still gets in under the bound
    // 16 records now stand against a bound of 10, so even a single one more has to wait.
    auto third = std::async(std::launch::async, [&] { queue.push(records(16, 1)); });
    EXPECT_TRUE(stillWaiting(third));
    // One take empties the queue and makes room at once, before finished() is called.
    auto taken = queue.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(third.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(TTMChunkQueue::concatenate(std::move(*taken)), records(0, 16));
    queue.finished();
    taken = queue.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(TTMChunkQueue::concatenate(std::move(*taken)), records(16, 1));
    queue.finished();
}

TEST(TTMChunkQueue, WaitIdleWaitsForTheCallInProgress) {
    TTMChunkQueue queue(100);
    EXPECT_TRUE(queue.idle());
    // An empty chunk is still a chunk to deliver, so it ends the idle state.
    queue.push({});
    EXPECT_FALSE(queue.idle());
    auto taken = queue.take();
    ASSERT_TRUE(taken);
    // Nothing is queued any more, but the call begun by take() has not finished, so the wait times
    // out with false.
    EXPECT_FALSE(queue.waitIdle(20ms));
    auto waiter = std::async(std::launch::async, [&] { return queue.waitIdle(qel_test::answerTimeout); });
    EXPECT_TRUE(stillWaiting(waiter));
    queue.finished();
    EXPECT_TRUE(waiter.get());
}

TEST(TTMChunkQueue, DiscardDropsReleasesAWaitingPushAndWaitsForTheCall) {
    TTMChunkQueue queue(4);
    queue.push(records(0, 4));
    auto taken = queue.take();  // a call runs with these
    ASSERT_TRUE(taken);
    // The four records taken no longer count against the bound of 4, so this push passes and fills
    // the queue again.
    queue.push(records(4, 4));
    auto blocked = std::async(std::launch::async, [&] { queue.push(records(8, 1)); });
    EXPECT_TRUE(stillWaiting(blocked));
    auto discard = std::async(std::launch::async, [&] { queue.discard(); });
    EXPECT_EQ(blocked.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_TRUE(stillWaiting(discard));  // until the call returns
    EXPECT_TRUE(queue.dropping());
    queue.finished();
    EXPECT_EQ(discard.wait_for(qel_test::answerTimeout), std::future_status::ready);
    // Dropping goes on after discard() has returned: this push leaves nothing queued, and only
    // records 0 to 3 were ever delivered.
    queue.push(records(9, 2));
    EXPECT_TRUE(queue.idle());
    EXPECT_EQ(queue.delivered(), 4u);
}

TEST(TTMChunkQueue, CloseEndsTakeAndReleasesAWaitingPush) {
    TTMChunkQueue queue(1);
    queue.push(records(0, 1));
    auto blocked = std::async(std::launch::async, [&] { queue.push(records(1, 1)); });
    EXPECT_TRUE(stillWaiting(blocked));
    queue.close();
    EXPECT_EQ(blocked.wait_for(qel_test::answerTimeout), std::future_status::ready);
    // Record 0 was still queued at the close, yet take() comes back empty.
    EXPECT_FALSE(queue.take());
    EXPECT_TRUE(queue.idle());

    TTMChunkQueue waiting(1);
    auto take = std::async(std::launch::async, [&] { return waiting.take().has_value(); });
    EXPECT_TRUE(stillWaiting(take));
    waiting.close();
    EXPECT_FALSE(take.get());
}

}  // namespace ttm_chunk_queue_test
