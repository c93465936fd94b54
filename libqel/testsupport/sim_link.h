#pragma once
// Reaching the simulated board from libQel tests: one board, served in
// process (through libvorn's transport hook) or on a pseudo-terminal (through
// the ordinary serial transport), and opened on a Vorn object.
//
//   qeltest::SimLink sim(qeltest::Frontend::InProcess);
//   QelBackend backend;
//   ASSERT_FALSE(sim.open(*backend.getVornHandler()));   // the tests' answer time-out
//   sim.board().bus().poke(0x100, 42);
//
// Declare the SimLink before the backend so that the link is closed before
// the board goes away.

#include "board.h"
#include "pty_board.h"
#include "test_timeouts.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>

class Vorn;

namespace qeltest {

enum class Frontend { InProcess, Pty };

const char* frontendName(Frontend f);

class SimLink {
public:
    explicit SimLink(Frontend frontend = Frontend::InProcess);
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    simboard::Board& board() { return *board_; }
    simboard::Bus& bus() { return board_->bus(); }
    Frontend frontend() const { return frontend_; }

    /// The device description that opens this board with Vorn::open.
    std::map<std::string, std::string> device() const;
    /// Opens `vorn` on the board (channels 0 and 1) and sets `timeout`.
    std::error_code open(Vorn& vorn, std::chrono::milliseconds timeout = qel_test::answerTimeout);
    /// The board vanishes: the host's link is lost.
    void unplug();

private:
    Frontend frontend_;
    std::shared_ptr<simboard::Board> board_;
    std::unique_ptr<simboard::PtyBoard> pty;
    std::string id;
};

}  // namespace qeltest
