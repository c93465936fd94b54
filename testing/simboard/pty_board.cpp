#include "pty_board.h"

#include <cerrno>
#include <cstdio>

namespace simboard {

PtyBoard::PtyBoard(Board::Options options) : PtyBoard(std::make_shared<Board>(options)) {}

PtyBoard::PtyBoard(std::shared_ptr<Board> board) : board_(std::move(board))
{
    start();
}

PtyBoard::~PtyBoard()
{
    stop();
}

std::string PtyBoard::path() const
{
    std::lock_guard lock(mutex);
    return peer ? peer->path() : std::string();
}

void PtyBoard::start()
{
    peer = std::make_unique<PtyPeer>();
    {
        std::lock_guard lock(mutex);
        stopping = unplug_requested = unplugged = false;
    }
    pump_thread = std::thread([this] { pump(); });
    // Writes run on the board thread only, reads on the pump thread only; the
    // master is closed by the pump thread while the board thread waits in
    // do_unplug(), so no read or write can race with the close.
    board_->connect(
        [this](std::vector<uint8_t> bytes) {
            // A host that stops reading must not hold the board thread for long.
            if (auto ec = peer->write(bytes, std::chrono::seconds(5)); ec && ec != std::errc::bad_file_descriptor)
                std::fprintf(stderr, "simboard: pty write failed: %s\n", ec.message().c_str());
        },
        [this] { do_unplug(); });
}

void PtyBoard::stop()
{
    board_->disconnect();  // no write or unplug of ours runs after this
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    if (pump_thread.joinable())
        pump_thread.join();
    peer.reset();
}

void PtyBoard::replug()
{
    stop();
    start();
}

void PtyBoard::do_unplug()
{
    std::unique_lock lock(mutex);
    unplug_requested = true;
    cv.notify_all();
    cv.wait(lock, [&] { return unplugged || stopping; });
}

bool PtyBoard::wait_unplugged(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return unplugged; });
}

void PtyBoard::pump()
{
    std::vector<uint8_t> buf;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (stopping)
                return;
            if (unplug_requested && !unplugged) {
                peer->unplug();
                unplugged = true;
                cv.notify_all();
            }
            if (unplugged) {
                cv.wait(lock, [&] { return stopping; });
                return;
            }
        }
        buf.clear();
        const auto ec = peer->read_some(buf, std::chrono::milliseconds(20));
        if (!ec) {
            board_->feed(buf);
        } else if (ec != std::errc::timed_out) {
            // EIO while no host holds the slave open: poll gently until one does.
            std::unique_lock lock(mutex);
            cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping || unplug_requested; });
        }
    }
}

}  // namespace simboard
