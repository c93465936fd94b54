/*
 * Connects a Vorn object to a simulated board, either through a hook that makes in-process
 * transports or through a pseudo-terminal opened as a serial device. For the in-process kind, the
 * constructor registers the board under a fresh name, device() hands out that name, and the hook
 * looks it up when the link is opened. The destructor removes the name again.
 */
#include "sim_link.h"

#include "inprocess.h"
#include "vorn.h"
#include "vorn_test_hooks.h"

#include <atomic>
#include <mutex>

namespace qeltest {

namespace {

constexpr const char* inProcessClass = "QelTestSimBoard";

// Boards reachable through the transport hook, by the "name" of their
// device description. The hook is installed once and stays: it declines
// every other device.
std::mutex boardsMutex;
// Weak pointers keep the registry from prolonging a board's life.
std::map<std::string, std::weak_ptr<simboard::Board>> boards;

void installHook() {
    static std::once_flag once;
    std::call_once(once, [] {
        vorn_test::set_transport_factory(
            [](const std::map<std::string, std::string>& device) -> std::unique_ptr<asyncio_interface> {
                auto cls = device.find("class");
                auto name = device.find("name");
                // Returning null declines the device.
                if (cls == device.end() || cls->second != inProcessClass || name == device.end()) return nullptr;
                std::shared_ptr<simboard::Board> board;
                {
                    std::lock_guard<std::mutex> lock(boardsMutex);
                    auto it = boards.find(name->second);
                    // lock() yields null for a board already destroyed, and otherwise keeps it
                    // alive while the transport is made.
                    if (it != boards.end()) board = it->second.lock();
                }
                if (!board) return nullptr;
                return simboard::make_transport(std::move(board));
            });
    });
}

}  // namespace

const char* frontendName(Frontend f) {
    return f == Frontend::InProcess ? "InProcess" : "Pty";
}

SimLink::SimLink(Frontend frontend) : frontend_(frontend) {
    if (frontend == Frontend::Pty) {
        pty = std::make_unique<simboard::PtyBoard>();
        board_ = pty->board_ptr();
        return;
    }
    static std::atomic<unsigned> counter{0};
    installHook();
    board_ = std::make_shared<simboard::Board>();
    // Names such as "board-1" are never reused within the process, so an old description cannot
    // reach a newer board.
    id = "board-" + std::to_string(++counter);
    std::lock_guard<std::mutex> lock(boardsMutex);
    boards[id] = board_;
}

SimLink::~SimLink() {
    // Only in-process boards have an id.
    if (!id.empty()) {
        std::lock_guard<std::mutex> lock(boardsMutex);
        boards.erase(id);
    }
}

std::map<std::string, std::string> SimLink::device() const {
    if (pty) return {{"class", "Serial"}, {"name", pty->path()}};
    return {{"class", inProcessClass}, {"name", id}};
}

std::error_code SimLink::open(Vorn& vorn, std::chrono::milliseconds timeout) {
    std::error_code ec = vorn.open(device(), {}, 0, 1);
    if (!ec) vorn.setTimeout(timeout);
    return ec;
}

void SimLink::unplug() {
    if (pty)
        pty->unplug();
    else
        board_->unplug();
}

}  // namespace qeltest
