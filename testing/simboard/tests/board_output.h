#pragma once
// The board's output as the host receives it, split into frames and decoded,
// for the model tests that check a model from the wire.
//
//   Board board;
//   BoardOutput output{board};  // declared after the board: cut off first
//   ... drive the model ...
//   auto packets = output.wait_packets(2);

#include "board.h"
#include "board_codec.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace simboard {

class BoardOutput {
public:
    /// Becomes `board`'s frontend; every frame must decode.
    explicit BoardOutput(Board& board) : board(board)
    {
        board.connect([this](std::vector<uint8_t> bytes) {
            std::lock_guard lock(mutex);
            splitter.push(bytes, [this](std::span<const uint8_t> f) {
                auto r = decode_packet(f);
                ASSERT_EQ(r.error, FrameError::none);
                received.push_back(r.packet);
            });
            cv.notify_all();
        });
    }
    // The board thread writes into the members below: cut it off before they go.
    ~BoardOutput() { board.disconnect(); }
    BoardOutput(const BoardOutput&) = delete;
    BoardOutput& operator=(const BoardOutput&) = delete;

    /// The packets so far, once there are `n` (or after the answer time-out).
    std::vector<Packet> wait_packets(std::size_t n)
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, qel_test::answerTimeout, [&] { return received.size() >= n; });
        return received;
    }
    /// The packets so far.
    std::vector<Packet> packets()
    {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    Board& board;
    std::mutex mutex;
    std::condition_variable cv;
    FrameSplitter splitter;
    std::vector<Packet> received;
};

}  // namespace simboard
