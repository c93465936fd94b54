#pragma once
// In-process frontend: a board behind a TransportDouble. The host side gets
// an ordinary asyncio_interface; what it writes is fed to the board, and the
// board's output is injected as what the host reads. Unplugging the board
// makes the host's read report the transport's disconnect code.
//
//   auto link = simboard::connect_in_process();
//   Board& board = *link.board;                // keep link.board to observe
//   host_uses(std::move(link.transport));      // e.g. a Vorn transport hook
//   // after an unplug, reopening the same transport plugs the board in again;
//   // or hand out another transport for the same board:
//   auto again = simboard::make_transport(link.board);

#include "board.h"
#include "transport_double.h"

#include <memory>

namespace simboard {

struct InProcessLink {
    /// The host's transport (a TransportDouble); hand it to the packet layer.
    std::unique_ptr<asyncio_interface> transport;
    /// The board; shared with the transport, which keeps it alive.
    std::shared_ptr<Board> board;
    /// The double behind `transport`, for its device-side queries; valid as
    /// long as the transport lives.
    TransportDouble* device = nullptr;
};

/// A new board with a connected transport.
InProcessLink connect_in_process(Board::Options options = {});

/// A new transport connected to `board` (replacing the board's earlier
/// frontend, which then receives nothing more). The board is plugged in; it
/// is plugged in again when the transport is reopened after an unplug.
std::unique_ptr<TransportDouble> make_transport(std::shared_ptr<Board> board);

}  // namespace simboard
