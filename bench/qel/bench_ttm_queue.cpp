// Handing raw stream chunks from the reader thread to a worker through the
// block queue.
//
// BM_QueueHop/<words per chunk>: the benchmark thread (in the role of
// libvorn's reader thread) pushes chunks, a worker thread pops them. The
// worker hands the vectors back through a plain fixed ring, so the steady
// state reuses buffers, allocates nothing, and only the block queue's hop is
// measured; neither side touches the words (a chunk is moved, whatever its
// length). Every allocation in the process is counted: "allocs" is the number
// made inside the timed loop, after the ring of blocks has grown to what the
// chunks in flight can ever need and a warm-up. Target: at least 5 M small
// chunks per second.

#include "spscblockqueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {
std::atomic<uint64_t> allocations{0};

void* allocate(std::size_t n, std::size_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) {
        n = 1;
    }
    if (align <= alignof(std::max_align_t)) {
        return std::malloc(n);
    }
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n, 0)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = allocate(n, static_cast<std::size_t>(a))) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
// Every form below frees what allocate() returned (malloc or aligned_alloc).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Chunk = std::vector<uint32_t>;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The way back for the vectors: a fixed ring, one producer (the worker) and
// one consumer, each side caching the other's index.
template <std::size_t N>
struct ReturnRing {
    alignas(64) std::atomic<std::size_t> head{0};
    std::size_t cached_tail = 0;
    alignas(64) std::atomic<std::size_t> tail{0};
    alignas(64) Chunk slots[N];

    void push(Chunk&& c) {  // never more than N in flight
        const std::size_t t = tail.load(std::memory_order_relaxed);
        slots[t % N] = std::move(c);
        tail.store(t + 1, std::memory_order_release);
    }
    bool pop(Chunk& c) {
        const std::size_t h = head.load(std::memory_order_relaxed);
        if (h == cached_tail && h == (cached_tail = tail.load(std::memory_order_acquire))) {
            return false;
        }
        c = std::move(slots[h % N]);
        head.store(h + 1, std::memory_order_release);
        return true;
    }
};

// Chunks in flight. A ring that starts with one 16-slot block needs a
// 32-slot and then a 64-slot block for 32 of them at most: with those three
// blocks, the blocks other than the consumer's always have room for what the
// consumer's block does not hold.
constexpr std::size_t POOL = 32;

// Takes a ring to that size before the threads start, so that the timed loop
// is not the first to meet the interleaving that needs the last block: the
// consumer one item from the end of the 32-slot block while the producer has
// filled the 16-slot one.
void preGrow(SpscBlockQueue<Chunk>& q, std::vector<Chunk>& pool) {
    auto push = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            q.push(std::move(pool.back()));
            pool.pop_back();
        }
    };
    auto pop = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            pool.push_back(std::move(*q.try_pop()));
        }
    };
    push(16);  // 15 in the first block, the 32-slot block takes the 16th
    pop(16);   // the consumer moves into the 32-slot block
    push(32);  // 31 fill it, the 32nd reuses the first block
    pop(30);   // one left in the consumer's block
    push(15);  // the first block is full again: the 64-slot block is allocated
    pop(17);
}

void BM_QueueHop(benchmark::State& state) {
    using namespace std::chrono_literals;
    const auto words = static_cast<std::size_t>(state.range(0));

    SpscBlockQueue<Chunk> forward(15);  // reader thread -> worker
    auto back = std::make_unique<ReturnRing<2 * POOL>>();
    std::vector<Chunk> pool;
    for (std::size_t i = 0; i < POOL; ++i) {
        pool.emplace_back(words, static_cast<uint32_t>(i));
    }
    preGrow(forward, pool);
    for (Chunk& c : pool) {
        back->push(std::move(c));
    }

    std::atomic<bool> stop{false};
    std::thread worker([&] {
        uint64_t sum = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            auto chunk = forward.wait_pop(50ms);
            if (!chunk) {
                continue;
            }
            sum += chunk->size();
            back->push(std::move(*chunk));
        }
        benchmark::DoNotOptimize(sum);
    });

    auto hop = [&] {
        Chunk chunk;
        while (!back->pop(chunk)) {
            relax();
        }
        forward.push(std::move(chunk));
    };
    for (int i = 0; i < 20000; ++i) {  // warm-up
        hop();
    }

    const uint64_t before = allocations.load();
    for (auto _ : state) {
        hop();
    }
    const uint64_t after = allocations.load();

    stop = true;
    worker.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["allocs"] = static_cast<double>(after - before);
}

}  // namespace

BENCHMARK(BM_QueueHop)->ArgName("words")->Arg(256)->Arg(16384)->Arg(262144)->UseRealTime();

BENCHMARK_MAIN();
