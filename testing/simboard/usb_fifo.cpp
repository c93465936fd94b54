/*
 * Carries bytes from a board to the host's reads. The callback set on the board hands them to
 * deliver, which queues them under the caller's lock, and take drains the queue. wait_polling
 * blocks until a condition holds.
 */
#include "usb_fifo.h"

#include <algorithm>
#include <cstring>

namespace simboard {

void FifoQueue::push(std::vector<uint8_t> chunk)
{
    bytes += chunk.size();
    chunks.push_back(std::move(chunk));
}

std::size_t FifoQueue::take(uint8_t* out, std::size_t n, std::size_t pattern_limit)
{
    std::size_t done = 0;
    while (done < n && !chunks.empty()) {
        auto& front = chunks.front();
        std::size_t k = std::min(n - done, front.size() - offset);
        std::memcpy(out + done, front.data() + offset, k);
        done += k;
        offset += k;
        bytes -= k;
        // Dropping a used-up chunk at once also keeps an empty one from stalling the loop.
        if (offset == front.size()) {
            chunks.pop_front();
            offset = 0;
        }
    }
    if (done < n && !pattern.empty()) {
        std::size_t want = std::min(n - done, pattern_limit);
        while (want > 0) {
            std::size_t k = std::min(want, pattern.size() - pattern_pos);
            std::memcpy(out + done, pattern.data() + pattern_pos, k);
            done += k;
            want -= k;
            // With a 4-byte pattern at position 3, a want of 6 copies 1, 4 and 1 bytes and leaves
            // position 1.
            pattern_pos = (pattern_pos + k) % pattern.size();
        }
    }
    return done;
}

void deliver(std::mutex& mutex, std::condition_variable& cv, const FifoQueueOf& queue, std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return;
    std::lock_guard lock(mutex);
    queue().push(std::move(bytes));
    cv.notify_all();
}

void connect_chip(Board& board, std::mutex& mutex, std::condition_variable& cv, FifoQueueOf queue,
                  std::function<void()> unplug)
{
    // The callback refers to the mutex and cv, so both must outlive it.
    board.connect(
        [&mutex, &cv, queue = std::move(queue)](std::vector<uint8_t> bytes) {
            deliver(mutex, cv, queue, std::move(bytes));
        },
        std::move(unplug));
}

bool wait_polling(std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A notification sent between pred and this wait is missed; the 2 ms limit bounds the
        // delay.
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(2));
    }
}

}  // namespace simboard
