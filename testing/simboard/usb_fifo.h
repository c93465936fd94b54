#pragma once
// What the simulated USB FIFO chips (fake_libftdi.h, sim_d3xx.h) share: the
// queue of bytes waiting for the host's reads, the wiring of a board to a
// chip, and the bounded wait of their test API. The queue is guarded by the
// simulated library's lock.

#include "board.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace simboard {

/// Bytes for the host: queued chunks, then an endless pattern (benchmarks).
struct FifoQueue {
    std::deque<std::vector<uint8_t>> chunks;
    std::size_t offset = 0;  ///< into the front chunk
    std::size_t bytes = 0;   ///< left in the chunks
    std::vector<uint8_t> pattern;  ///< stream source; empty: off
    std::size_t pattern_pos = 0;

    void push(std::vector<uint8_t> chunk);
    /// Up to `n` bytes into `out`: the chunks first, then at most
    /// `pattern_limit` bytes of the pattern, round and round.
    std::size_t take(uint8_t* out, std::size_t n,
                     std::size_t pattern_limit = std::numeric_limits<std::size_t>::max());
};

/// Names the queue a chip's incoming bytes go to; called with the lock held.
using FifoQueueOf = std::function<FifoQueue&()>;

/// Queues `bytes` (nothing when empty) under `mutex` and wakes `cv`.
void deliver(std::mutex& mutex, std::condition_variable& cv, const FifoQueueOf& queue, std::vector<uint8_t> bytes);

/// Connects `board` to a chip: the board's output is delivered to `queue`,
/// and the board unplugging runs `unplug`.
void connect_chip(Board& board, std::mutex& mutex, std::condition_variable& cv, FifoQueueOf queue,
                  std::function<void()> unplug);

/// Waits until `pred` holds (checked at every notification of `cv` and every
/// few ms; `pred` runs without `mutex`); false after `timeout`.
bool wait_polling(std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout);

}  // namespace simboard
