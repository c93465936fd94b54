#include "inprocess.h"

#include <mutex>

namespace simboard {

namespace {

// Lets the board reach the double only while the double exists: the host
// owns and destroys the transport whenever it likes, while the board thread
// may be about to inject.
struct Relay {
    std::mutex mutex;
    TransportDouble* target = nullptr;
};

class BoardTransport : public TransportDouble {
public:
    BoardTransport(std::shared_ptr<Board> b) : board(b), relay(std::make_shared<Relay>())
    {
        relay->target = this;
        set_write_hook([b](const std::vector<uint8_t>& written) { b->feed(written); });
        plug_in();
    }

    ~BoardTransport() override
    {
        std::lock_guard lock(relay->mutex);
        relay->target = nullptr;
    }

    // Reopening the transport after an unplug plugs the board in again, as
    // reattaching a cable would.
    std::error_code open(std::string port, const std::map<std::string, std::string>& options) override
    {
        auto ec = TransportDouble::open(std::move(port), options);
        if (!ec && !board->plugged())
            plug_in();
        return ec;
    }

private:
    void plug_in()
    {
        auto r = relay;
        board->connect(
            [r](std::vector<uint8_t> bytes) {
                std::lock_guard lock(r->mutex);
                if (r->target)
                    r->target->inject(std::move(bytes));
            },
            [r] {
                std::lock_guard lock(r->mutex);
                if (r->target)
                    r->target->inject_disconnect();
            });
    }

    std::shared_ptr<Board> board;
    std::shared_ptr<Relay> relay;
};

}  // namespace

std::unique_ptr<TransportDouble> make_transport(std::shared_ptr<Board> board)
{
    return std::make_unique<BoardTransport>(std::move(board));
}

InProcessLink connect_in_process(Board::Options options)
{
    InProcessLink link;
    link.board = std::make_shared<Board>(options);
    auto t = make_transport(link.board);
    link.device = t.get();
    link.transport = std::move(t);
    return link;
}

}  // namespace simboard
