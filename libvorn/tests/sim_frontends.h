#pragma once
// The two ways a test reaches the simulated board through `Vorn`: in process
// (the transport hook hands `Vorn::open` a transport double wired to the
// board) and over a pseudo-terminal (the ordinary serial transport opens the
// pty's path). Tests ask a frontend for the device description to open.

#include "vorn.h"
#include "vorn_test_hooks.h"

#include "board.h"
#include "inprocess.h"
#include "pty_board.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorn_sim {

enum class Frontend { in_process, pty };

class BoardFrontend {
public:
    virtual ~BoardFrontend() = default;
    virtual simboard::Board& board() = 0;
    /// What to give `Vorn::open`.
    virtual Vorn::DeviceDescription device() = 0;
    /// After an unplug: makes the board reachable again under `device()`.
    virtual void replug() = 0;
};

namespace detail {

// In-process boards by device name; one transport hook serves them all.
struct registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<simboard::Board>> boards;
    int next = 0;

    static registry& get() {
        static registry r;
        return r;
    }
    std::string add(std::shared_ptr<simboard::Board> board) {
        std::lock_guard<std::mutex> lock(mutex);
        if (boards.empty()) {
            vorn_test::set_transport_factory(
                [](const std::map<std::string, std::string>& device) -> std::unique_ptr<asyncio_interface> {
                    auto it = device.find("name");
                    if (it == device.end()) return nullptr;
                    auto& r = get();
                    std::lock_guard<std::mutex> lock(r.mutex);
                    auto b = r.boards.find(it->second);
                    if (b == r.boards.end()) return nullptr;
                    return simboard::make_transport(b->second);
                });
        }
        std::string name = "simboard-in-process-" + std::to_string(next++);
        boards[name] = std::move(board);
        return name;
    }
    void remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        boards.erase(name);
        if (boards.empty()) vorn_test::set_transport_factory({});
    }
};

}  // namespace detail

class InProcessFrontend final : public BoardFrontend {
public:
    InProcessFrontend() : board_(std::make_shared<simboard::Board>()), name(detail::registry::get().add(board_)) {}
    ~InProcessFrontend() override { detail::registry::get().remove(name); }
    simboard::Board& board() override { return *board_; }
    Vorn::DeviceDescription device() override { return {{"class", Vorn::IFSerialName}, {"name", name}}; }
    void replug() override {}  // every open connects a new transport, plugged in

private:
    std::shared_ptr<simboard::Board> board_;
    std::string name;
};

class PtyFrontend final : public BoardFrontend {
public:
    simboard::Board& board() override { return pty.board(); }
    Vorn::DeviceDescription device() override { return {{"class", Vorn::IFSerialName}, {"name", pty.path()}}; }
    void replug() override {
        if (pty.board().plugged()) return;  // closed, not unplugged: the same path opens again
        pty.wait_unplugged();
        pty.replug();
    }

private:
    simboard::PtyBoard pty;
};

inline std::unique_ptr<BoardFrontend> make_frontend(Frontend f) {
    if (f == Frontend::in_process) return std::make_unique<InProcessFrontend>();
    return std::make_unique<PtyFrontend>();
}

}  // namespace vorn_sim
