#pragma once
// An unbounded single-producer single-consumer queue built from a ring of
// blocks, each block a power-of-two ring buffer of item slots.
//
// The producer runs on libvorn's reader thread and must never wait: `push`
// takes no lock and calls into the kernel only to wake a consumer that has
// gone to sleep. When every block is full the producer links a new, larger
// block into the ring (16, 32, ... up to 512 slots, then 512 each); blocks are
// kept for reuse, so a ring that has grown serves later bursts without
// allocating; but once a burst has drained, the producer gives back the empty
// blocks beyond a small reserve (`RESERVE_BLOCKS`) when it next moves on to
// a new block or completes a lap of its block, so that one long stall does
// not keep its peak memory.
//
// Each side keeps a private copy of the other side's index and refreshes it
// only when its copy says "full" (producer) or "empty" (consumer), so in a
// steady flow the two sides rarely touch the other's cache line. Producer and
// consumer fields sit on separate 64-byte lines, in the queue as in each
// block.
//
// Ordering: an item is written before its block's `tail` is published with
// release; the consumer reads `tail` with acquire before it takes the item
// and publishes `front` with release after moving it out. Block changes
// (`front_block`, `tail_block`) are atomic because the other side reads them.

#include "spinsemaphore.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class alignas(64) SpscBlockQueue {
public:
    /// Largest block the ring grows to, in slots.
    static constexpr std::size_t MAX_BLOCK_SIZE = 512;
    /// Empty blocks kept for reuse ahead of the producer.
    static constexpr std::size_t RESERVE_BLOCKS = 4;

    /// Room for at least `capacity` items without allocating. Throws
    /// std::bad_alloc.
    explicit SpscBlockQueue(std::size_t capacity) : items(0) {
        // A block of one slot could hold nothing; two is the least.
        std::size_t size = 2;
        while (size <= capacity) {
            size <<= 1;
        }
        Block* first = nullptr;
        if (size <= 1024) {
            first = makeBlock(size);
            if (!first) {
                throw std::bad_alloc();
            }
            first->next = first;
            largest_block_size = size;
        } else {
            const std::size_t count = (capacity + 1021) / 511;
            Block* last = nullptr;
            for (std::size_t i = 0; i < count; ++i) {
                Block* b = makeBlock(MAX_BLOCK_SIZE);
                if (!b) {
                    if (first) {
                        last->next = first;
                        freeRing(first);
                    }
                    throw std::bad_alloc();
                }
                if (!first) {
                    first = b;
                } else {
                    last->next = b;
                }
                last = b;
            }
            last->next = first;
            largest_block_size = MAX_BLOCK_SIZE;
        }
        front_block.store(first, std::memory_order_relaxed);
        tail_block.store(first, std::memory_order_relaxed);
    }

    ~SpscBlockQueue() {
        Block* first = front_block.load(std::memory_order_relaxed);
        Block* b = first;
        do {
            std::size_t f = b->front.load(std::memory_order_relaxed);
            const std::size_t t = b->tail.load(std::memory_order_relaxed);
            while (f != t) {
                b->slot(f)->~T();
                f = (f + 1) & b->size_mask;
            }
            b = b->next;
        } while (b != first);
        freeRing(first);
    }

    SpscBlockQueue(const SpscBlockQueue&) = delete;
    SpscBlockQueue& operator=(const SpscBlockQueue&) = delete;

    /// Producer only. Stores the item and wakes the consumer; false when no
    /// new block could be allocated, the item is then destroyed. Never throws
    /// (the item's move constructor must not throw).
    bool push(T&& item) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        Block* b = tail_block.load(std::memory_order_relaxed);
        const std::size_t t = b->tail.load(std::memory_order_relaxed);
        const std::size_t nt = (t + 1) & b->size_mask;
        if (nt != b->local_front ||
            nt != (b->local_front = b->front.load(std::memory_order_acquire))) {
            new (b->slot(t)) T(std::move(item));
            b->tail.store(nt, std::memory_order_release);
            if (nt == 0) {
                // Once per lap of the block: a consumer that keeps up leaves
                // the blocks of an earlier burst empty behind it.
                Block* const front = front_block.load(std::memory_order_acquire);
                if (b->next != front && b->next != b) {
                    trimFreeBlocks(b->next, front);
                }
            }
        } else {
            Block* next = b->next;
            Block* const front = front_block.load(std::memory_order_acquire);
            if (next != front) {
                // Emptied by the consumer and left behind: reuse it, and give
                // back the empty blocks after it beyond the reserve.
                trimFreeBlocks(next, front);
                next->local_front = next->front.load(std::memory_order_acquire);
                const std::size_t nt2 = next->tail.load(std::memory_order_relaxed);
                new (next->slot(nt2)) T(std::move(item));
                next->tail.store((nt2 + 1) & next->size_mask, std::memory_order_release);
                tail_block.store(next, std::memory_order_release);
            } else {
                const std::size_t size =
                    largest_block_size < MAX_BLOCK_SIZE ? largest_block_size * 2 : largest_block_size;
                Block* nb = nullptr;
                if (failing_allocations > 0) {
                    --failing_allocations;
                } else {
                    nb = makeBlock(size);
                }
                if (!nb) {
                    T dropped(std::move(item));
                    (void)dropped;
                    return false;
                }
                new (nb->slot(0)) T(std::move(item));
                nb->tail.store(1, std::memory_order_relaxed);
                nb->next = b->next;
                b->next = nb;
                largest_block_size = size;
                tail_block.store(nb, std::memory_order_release);
            }
        }
        items.signal();
        return true;
    }

    /// Consumer only. The oldest item, or nothing when none came within
    /// `timeout`.
    std::optional<T> wait_pop(std::chrono::nanoseconds timeout) {
        if (!items.wait(timeout)) {
            return std::nullopt;
        }
        return takeOne();
    }

    /// Consumer only. The oldest item when one is queued; never blocks.
    std::optional<T> try_pop() {
        if (!items.tryWait()) {
            return std::nullopt;
        }
        return takeOne();
    }

    /// The items semaphore; its count equals the number of queued items while
    /// no wait is in progress.
    const SpinSemaphore& semaphore() const noexcept { return items; }

    // Introspection for diagnostics and tests. Not synchronised with the
    // producer: call only while no push runs.

    /// Slot counts of the blocks, starting with the consumer's block.
    std::vector<std::size_t> blockSizes() const {
        std::vector<std::size_t> sizes;
        const Block* first = front_block.load(std::memory_order_acquire);
        const Block* b = first;
        do {
            sizes.push_back(b->size_mask + 1);
            b = b->next;
        } while (b != first);
        return sizes;
    }
    std::size_t largestBlockSize() const noexcept { return largest_block_size; }
    /// Position of the producer's block in blockSizes().
    std::size_t tailBlockIndex() const noexcept {
        const Block* first = front_block.load(std::memory_order_acquire);
        const Block* target = tail_block.load(std::memory_order_acquire);
        std::size_t i = 0;
        for (const Block* b = first; b != target; b = b->next) {
            ++i;
        }
        return i;
    }

    /// Test hook, producer side: the next `n` block allocations fail.
    void failNextAllocationsForTest(unsigned n) noexcept { failing_allocations = n; }

private:
    struct Block {
        // Consumer line.
        alignas(64) std::atomic<std::size_t> front{0};
        std::size_t local_tail = 0;
        // Producer line.
        alignas(64) std::atomic<std::size_t> tail{0};
        std::size_t local_front = 0;
        // Shared, written before the block is published.
        alignas(64) Block* next = nullptr;
        std::size_t size_mask = 0;

        T* slot(std::size_t i) noexcept { return reinterpret_cast<T*>(slots_begin()) + i; }
        unsigned char* slots_begin() noexcept { return reinterpret_cast<unsigned char*>(this) + slotsOffset(); }
    };

    static constexpr std::size_t slotsOffset() noexcept {
        constexpr std::size_t a = alignof(T);
        return (sizeof(Block) + a - 1) / a * a;
    }
    static constexpr std::align_val_t blockAlign() noexcept {
        return std::align_val_t(alignof(Block) > alignof(T) ? alignof(Block) : alignof(T));
    }

    static Block* makeBlock(std::size_t size) noexcept {
        void* mem = ::operator new(slotsOffset() + size * sizeof(T), blockAlign(), std::nothrow);
        if (!mem) {
            return nullptr;
        }
        Block* b = new (mem) Block();
        b->size_mask = size - 1;
        return b;
    }

    static void freeRing(Block* first) noexcept {
        Block* b = first;
        do {
            Block* next = b->next;
            b->~Block();
            ::operator delete(static_cast<void*>(b), blockAlign());
            b = next;
        } while (b != first);
    }

    // Producer only. The blocks from `first` up to `front` (excluded) are
    // empty and out of the consumer's reach: it never goes past the
    // producer's block, and `front` only moves towards it. Keeps `first` and
    // the next ones up to the reserve, frees the rest.
    static void trimFreeBlocks(Block* first, Block* front) noexcept {
        Block* kept = first;
        std::size_t count = 1;
        while (kept->next != front && count < RESERVE_BLOCKS) {
            kept = kept->next;
            ++count;
        }
        Block* victim = kept->next;
        if (victim == front) {
            return;
        }
        kept->next = front;
        while (victim != front) {
            Block* const after = victim->next;
            victim->~Block();
            ::operator delete(static_cast<void*>(victim), blockAlign());
            victim = after;
        }
    }

    static T moveOut(Block* b, std::size_t f) noexcept {
        T* p = b->slot(f);
        T item(std::move(*p));
        p->~T();
        b->front.store((f + 1) & b->size_mask, std::memory_order_release);
        return item;
    }

    std::optional<T> takeOne() noexcept {
        Block* b = front_block.load(std::memory_order_relaxed);
        const std::size_t f = b->front.load(std::memory_order_relaxed);
        if (f != b->local_tail || f != (b->local_tail = b->tail.load(std::memory_order_acquire))) {
            return moveOut(b, f);
        }
        if (b == tail_block.load(std::memory_order_acquire)) {
            return std::nullopt;  // not after a successful wait
        }
        // The producer may have filled this block between the look above and
        // moving on to the next one; look once more before leaving it.
        b->local_tail = b->tail.load(std::memory_order_acquire);
        if (f != b->local_tail) {
            return moveOut(b, f);
        }
        Block* n = b->next;
        n->local_tail = n->tail.load(std::memory_order_acquire);
        front_block.store(n, std::memory_order_release);
        return moveOut(n, n->front.load(std::memory_order_relaxed));
    }

    // Consumer line.
    alignas(64) std::atomic<Block*> front_block{nullptr};
    // Producer line.
    alignas(64) std::atomic<Block*> tail_block{nullptr};
    std::size_t largest_block_size = 0;
    unsigned failing_allocations = 0;
    // The items semaphore, on lines of its own.
    alignas(64) SpinSemaphore items;
};
