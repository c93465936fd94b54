// The spinning semaphore and the block queue that carry raw stream chunks
// from libvorn's reader thread to the time-tag worker.

#include "spinsemaphore.h"
#include "spscblockqueue.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace ttm_queue_test {

using namespace std::chrono_literals;

namespace {

// An item that counts live instances, to see that nothing leaks or is
// destroyed twice.
struct Tracked {
    static inline std::atomic<int> live{0};
    uint64_t value = 0;
    bool engaged = false;

    explicit Tracked(uint64_t v) : value(v), engaged(true) { ++live; }
    Tracked(Tracked&& o) noexcept : value(o.value), engaged(o.engaged) {
        o.engaged = false;
    }
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (engaged) {
            --live;
        }
    }
};

template <typename T>
std::vector<uint64_t> drain(SpscBlockQueue<T>& q) {
    std::vector<uint64_t> got;
    while (auto item = q.try_pop()) {
        got.push_back(item->value);
    }
    return got;
}

}  // namespace

TEST(SpinSemaphore, TryWaitTakesOnlyWhatWasSignalled) {
    SpinSemaphore s(0);
    EXPECT_FALSE(s.tryWait());
    s.signal();
    EXPECT_TRUE(s.tryWait());
    EXPECT_FALSE(s.tryWait());
    EXPECT_EQ(s.value(), 0);

    SpinSemaphore three(3);
    EXPECT_TRUE(three.wait(0ms));
    EXPECT_TRUE(three.tryWait());
    EXPECT_TRUE(three.wait(0ms));
    EXPECT_FALSE(three.tryWait());
}

TEST(SpinSemaphore, TimedOutWaitWaitsItsTimeAndRestoresTheCount) {
    SpinSemaphore s(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait(250ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(s.value(), 0);
    EXPECT_FALSE(s.tryWait());

    // The count is usable afterwards: one signal, one unit.
    s.signal();
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_FALSE(s.wait(1ms));
    EXPECT_EQ(s.value(), 0);
}

TEST(SpinSemaphore, BlockedWaiterIsWoken) {
    SpinSemaphore s(0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = s.wait(qel_test::answerTimeout); });
    // Let the waiter get past its polling and block (or not: either way
    // the signal must reach it).
    std::this_thread::sleep_for(50ms);
    s.signal();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(s.value(), 0);
}

// Signals that land while a wait is timing out are not lost: every signal is
// taken by exactly one successful wait, the one in progress or a later one.
TEST(SpinSemaphore, SignalsRacingTimeOutsAreNeitherLostNorDoubled) {
    SpinSemaphore s(0);
    constexpr int SIGNALS = 4000;
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause_us(0, 600);
        for (int i = 0; i < SIGNALS; ++i) {
            if (rng() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            }
            s.signal();
        }
        done = true;
    });
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> timeout_us(0, 1000);
    int taken = 0;
    while (!done.load() || s.value() > 0) {
        if (s.wait(std::chrono::microseconds(timeout_us(rng)))) {
            ++taken;
        }
    }
    signaller.join();
    while (s.tryWait()) {
        ++taken;
    }
    EXPECT_EQ(taken, SIGNALS);
    EXPECT_EQ(s.value(), 0);
}

TEST(SpscBlockQueue, FirstBlockHoldsCapacityThenGrowsByDoubling) {
    SpscBlockQueue<Tracked> q(15);
    EXPECT_EQ(q.blockSizes(), (std::vector<std::size_t>{16}));
    for (uint64_t i = 0; i < 15; ++i) {
        ASSERT_TRUE(q.push(Tracked(i)));
    }
    EXPECT_EQ(q.blockSizes(), (std::vector<std::size_t>{16}));
    ASSERT_TRUE(q.push(Tracked(15)));
    EXPECT_EQ(q.blockSizes(), (std::vector<std::size_t>{16, 32}));
    EXPECT_EQ(q.tailBlockIndex(), 1u);

    // Without a consumer the ring grows 64, 128, 256, 512, then 512 again.
    uint64_t next = 16;
    const std::vector<std::size_t> sequence{16, 32, 64, 128, 256, 512, 512, 512};
    while (q.blockSizes().size() < sequence.size()) {
        ASSERT_TRUE(q.push(Tracked(next++)));
    }
    EXPECT_EQ(q.blockSizes(), sequence);
    EXPECT_EQ(q.largestBlockSize(), 512u);
    EXPECT_EQ(q.semaphore().value(), static_cast<int64_t>(next));

    std::vector<uint64_t> got = drain(q);
    ASSERT_EQ(got.size(), next);
    for (uint64_t i = 0; i < next; ++i) {
        ASSERT_EQ(got[i], i);
    }
    EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SpscBlockQueue, EmptiedBlockIsReusedBeforeAllocating) {
    SpscBlockQueue<Tracked> q(15);
    uint64_t pushed = 0;
    for (; pushed < 16; ++pushed) {
        ASSERT_TRUE(q.push(Tracked(pushed)));
    }
    ASSERT_EQ(q.blockSizes().size(), 2u);
    // The consumer empties the first block and moves on into the second.
    ASSERT_EQ(drain(q).size(), 16u);
    EXPECT_EQ(q.blockSizes(), (std::vector<std::size_t>{32, 16}));

    // Fill the 32-slot block (31 items), then one more: it goes into the
    // emptied 16-slot block, no third block.
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(q.push(Tracked(pushed++)));
    }
    EXPECT_EQ(q.tailBlockIndex(), 0u);
    ASSERT_TRUE(q.push(Tracked(pushed++)));
    EXPECT_EQ(q.blockSizes(), (std::vector<std::size_t>{32, 16}));
    EXPECT_EQ(q.tailBlockIndex(), 1u);

    std::vector<uint64_t> got = drain(q);
    ASSERT_EQ(got.size(), 32u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], 16 + i);
    }
}

// A burst grows the ring; once drained, the producer gives the empty blocks
// beyond the reserve back as it goes on, and order is kept throughout.
TEST(SpscBlockQueue, EmptyBlocksBeyondTheReserveAreGivenBackAfterADrain) {
    SpscBlockQueue<Tracked> q(15);
    uint64_t pushed = 0;
    while (q.blockSizes().size() < 9) {
        ASSERT_TRUE(q.push(Tracked(pushed++)));
    }
    std::vector<uint64_t> got = drain(q);
    const std::size_t grown = q.blockSizes().size();
    EXPECT_EQ(grown, 9u);
    // A steady flow after the drain: pushed and taken one by one.
    for (int i = 0; i < 3 * 512; ++i) {
        ASSERT_TRUE(q.push(Tracked(pushed++)));
        auto item = q.try_pop();
        ASSERT_TRUE(item);
        got.push_back(item->value);
    }
    EXPECT_LE(q.blockSizes().size(), SpscBlockQueue<Tracked>::RESERVE_BLOCKS + 1);
    ASSERT_EQ(got.size(), pushed);
    for (uint64_t i = 0; i < pushed; ++i) {
        ASSERT_EQ(got[i], i);
    }
    // Another burst grows it again from there.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(q.push(Tracked(pushed++)));
    }
    EXPECT_EQ(drain(q).size(), 2000u);
    EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SpscBlockQueue, ConstructionSizes) {
    struct Case {
        std::size_t capacity;
        std::vector<std::size_t> blocks;
    };
    const Case cases[] = {
        {15, {16}},
        {16, {32}},
        {1023, {1024}},
        {1024, std::vector<std::size_t>(4, 512)},
        {2000, std::vector<std::size_t>(5, 512)},
    };
    for (const Case& c : cases) {
        SpscBlockQueue<std::vector<uint32_t>> q(c.capacity);
        EXPECT_EQ(q.blockSizes(), c.blocks) << "capacity " << c.capacity;
    }
}

TEST(SpscBlockQueue, WaitPopOnEmptyQueueTimesOut) {
    SpscBlockQueue<std::vector<uint32_t>> q(15);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.wait_pop(250ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(q.semaphore().value(), 0);

    ASSERT_TRUE(q.push(std::vector<uint32_t>{1, 2, 3}));
    auto item = q.wait_pop(250ms);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(SpscBlockQueue, FailedAllocationDropsOnlyThatItem) {
    SpscBlockQueue<Tracked> q(15);
    for (uint64_t i = 0; i < 15; ++i) {
        ASSERT_TRUE(q.push(Tracked(i)));
    }
    q.failNextAllocationsForTest(1);
    EXPECT_FALSE(q.push(Tracked(99)));
    EXPECT_EQ(Tracked::live.load(), 15);  // the refused item is gone
    EXPECT_EQ(q.semaphore().value(), 15);
    EXPECT_EQ(q.blockSizes().size(), 1u);

    ASSERT_TRUE(q.push(Tracked(15)));  // the next allocation works again
    std::vector<uint64_t> got = drain(q);
    ASSERT_EQ(got.size(), 16u);
    for (uint64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(got[i], i);
    }
    EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SpscBlockQueue, DestructionFreesQueuedItemsInEveryBlock) {
    {
        SpscBlockQueue<Tracked> q(15);
        for (uint64_t i = 0; i < 100; ++i) {
            ASSERT_TRUE(q.push(Tracked(i)));
        }
        // Leave the consumer in the middle of the ring.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(q.try_pop().has_value());
        }
        EXPECT_EQ(Tracked::live.load(), 80);
    }
    EXPECT_EQ(Tracked::live.load(), 0);
}

// Producer and consumer on two threads, with bursts, pauses and consumer
// time-outs between 0 and 1 ms: every item arrives exactly once, in order.
TEST(SpscBlockQueue, TwoThreadStressDeliversEveryItemOnce) {
    constexpr uint64_t ITEMS = 150000;
    SpscBlockQueue<std::vector<uint32_t>> q(15);
    std::atomic<bool> producer_done{false};
    std::atomic<bool> push_failed{false};

    std::thread producer([&] {
        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> pause_us(0, 1000);
        std::uniform_int_distribution<int> burst(1, 600);
        uint64_t next = 0;
        while (next < ITEMS) {
            const int n = burst(rng);
            for (int i = 0; i < n && next < ITEMS; ++i, ++next) {
                // Chunks of varying length carry their sequence number.
                std::vector<uint32_t> chunk(1 + next % 7, static_cast<uint32_t>(next));
                if (!q.push(std::move(chunk))) {
                    push_failed = true;
                }
            }
            if (rng() % 3 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            }
        }
        producer_done = true;
    });

    std::mt19937 rng(99);
    std::uniform_int_distribution<int> timeout_us(0, 1000);
    uint64_t expected = 0;
    bool in_order = true;
    while (expected < ITEMS) {
        auto chunk = q.wait_pop(std::chrono::microseconds(timeout_us(rng)));
        if (!chunk) {
            if (producer_done.load() && q.semaphore().value() <= 0) {
                break;  // nothing more will come
            }
            continue;
        }
        if (chunk->size() != 1 + expected % 7 || (*chunk)[0] != expected) {
            in_order = false;
            break;
        }
        ++expected;
    }
    producer.join();
    EXPECT_FALSE(push_failed);
    EXPECT_TRUE(in_order) << "item " << expected << " out of order or damaged";
    EXPECT_EQ(expected, ITEMS);
    EXPECT_FALSE(q.try_pop().has_value());
    EXPECT_EQ(q.semaphore().value(), 0);
}

}  // namespace ttm_queue_test
