#pragma once
// A bounded single-producer single-consumer ring of movable items.
//
// The producer (libvorn's reader thread) must never wait, so a full ring
// refuses the item at once; the consumer (a module's worker) polls, then
// sleeps with a time-out. Two SpinSemaphores count the free slots and the
// items; their atomic read-modify-writes also order the hand-over of a
// slot's contents, so the indexes themselves need no atomics: each has a
// single writer and is read by nobody else.
//
// All slots are allocated once, at construction; pushing and popping move
// items in and out of them and allocate nothing.

#include "spinsemaphore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

template <class T>
class SpscRingBuffer {
public:
    /// `capacity` is rounded up to a power of two; every slot is usable.
    explicit SpscRingBuffer(std::size_t capacity)
        : mask(roundUp(capacity) - 1),
          slots(std::make_unique<T[]>(mask + 1)),
          freeSlots(static_cast<int64_t>(mask + 1)),
          items(0) {}

    SpscRingBuffer(const SpscRingBuffer&) = delete;
    SpscRingBuffer& operator=(const SpscRingBuffer&) = delete;

    std::size_t capacity() const noexcept { return mask + 1; }

    /// Producer only. Stores the item when a slot is free; otherwise returns
    /// false and leaves `item` untouched.
    bool try_push(T&& item) noexcept {
        if (!freeSlots.tryWait()) return false;
        slots[head & mask] = std::move(item);
        ++head;
        items.signal();
        return true;
    }

    /// Consumer only. The oldest item, or nothing after `timeout`.
    std::optional<T> wait_pop(std::chrono::nanoseconds timeout) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (!items.wait(timeout)) return std::nullopt;
        std::optional<T> out(std::move(slots[tail & mask]));
        // A moved-from slot may still hold resources (not for vectors); the
        // consumer, not the producer's next push, releases them.
        slots[tail & mask] = T();
        ++tail;
        freeSlots.signal();
        return out;
    }

    /// Items queued at this moment (a momentary figure).
    std::size_t size() const noexcept {
        const int64_t n = items.value();
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    static std::size_t roundUp(std::size_t n) {
        if (n == 0) throw std::invalid_argument("SpscRingBuffer: capacity 0");
        std::size_t p = 1;
        while (p < n) {
            if (p > (SIZE_MAX >> 1)) throw std::invalid_argument("SpscRingBuffer: capacity too large");
            p <<= 1;
        }
        return p;
    }

    const std::size_t mask;
    const std::unique_ptr<T[]> slots;
    // Producer and consumer state on cache lines of their own.
    alignas(64) uint64_t head = 0;
    alignas(64) uint64_t tail = 0;
    SpinSemaphore freeSlots;  // aligned to a line of its own by its counter
    SpinSemaphore items;
};
