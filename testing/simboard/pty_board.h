#pragma once
// Pseudo-terminal frontend: a board served on a pty, reachable by the host's
// serial transport at path(). A pump thread feeds what the host writes to the
// board; the board thread writes its output to the master side.
//
//   simboard::PtyBoard pty;                       // a new board
//   pty.board().bus().poke(0x100, 42);
//   vorn.open({{"class", "Serial"}, {"name", pty.path()}}, {}, 0, 1);
//   pty.unplug();      // the host's read ends: its link is lost
//   pty.replug();      // a new pty (new path) for the same board

#include "board.h"
#include "pty_peer.h"
#include "test_timeouts.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace simboard {

class PtyBoard {
public:
    explicit PtyBoard(Board::Options options = {});
    /// Serves an existing board (replacing its earlier frontend).
    explicit PtyBoard(std::shared_ptr<Board> board);
    ~PtyBoard();
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    /// The slave's device node, for {"class": "Serial", "name": path()}.
    std::string path() const;
    Board& board() { return *board_; }
    const std::shared_ptr<Board>& board_ptr() const { return board_; }

    /// Unplugs after the output queued so far (same as board().unplug()):
    /// the master is closed and the host sees its device vanish.
    void unplug() { board_->unplug(); }
    /// Waits until the master has been closed by an unplug (false on time-out).
    bool wait_unplugged(std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// A fresh pseudo-terminal (new path) for the same board, plugged in.
    void replug();

private:
    void start();
    void stop();
    void pump();
    void do_unplug();

    std::shared_ptr<Board> board_;
    std::unique_ptr<PtyPeer> peer;
    std::thread pump_thread;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool stopping = false;
    bool unplug_requested = false;
    bool unplugged = false;
};

}  // namespace simboard
