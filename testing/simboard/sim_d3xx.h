#pragma once
// A simulated D3XX library with simulated USB 3 FIFO chips, installed behind
// the D3XX stand-in library (testing/ftd3xx, d3xx_standin::install), which
// libvorn loads as libftd3xx.so. A chip carries a Board:
// what the host writes to its OUT pipe goes into Board::feed, what the board
// sends queues up in the chip's IN queue of one channel, and the board
// unplugging unplugs the chip. A chip without a board records the host's
// writes and takes bytes from the test (inject).
//
//   simboard::Board board;
//   simboard::SimD3xx usb;                          // installs itself
//   auto chip = usb.add_device({.serial = "QEL1"}, &board);
//   Vorn vorn(...);
//   vorn.open({{"class", "D3XX"}, {"serialNumber", "QEL1"}}, {}, 0, 1);
//
// Like the library: FT_GetReadQueueStatus reports the queued bytes;
// FT_ReadPipe (IN pipe, the pipe's time-out) and FT_ReadPipeEx (FIFO
// channel, a time-out per call) return at once with at most what is queued,
// or block until data arrive (then returning what came, up to the length)
// or the time-out expires (FT_TIMEOUT, nothing read); a time-out of 0 or
// 0xFFFFFFFF never expires. FT_WritePipe returns when the data is taken
// (or, stalled, after the pipe's time-out with FT_TIMEOUT and part of the
// data). FT_AbortPipe makes a call pending on that pipe return
// FT_OPERATION_ABORTED (a call made after the abort is not affected); after
// an unplug the queue query and the pipe calls give
// FT_DEVICE_NOT_CONNECTED, pending ones at once.
//
// Misuse by the host is recorded as a violation (violations()): a call on a
// handle that was never created or is already closed (a second FT_Close
// included), a null handle, two calls at once on one pipe, FT_Create without
// the serial-number flag. Tests check that none occurred.

#include "board.h"
#include "usb_fifo.h"

#include "ftd3xx_standin.h"
#include "test_timeouts.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simboard {

class SimD3xx;

/// The device information node fields of a chip.
struct D3xxInfo {
    std::string serial = "QEL000001";
    std::string description = "QEL TDC USB3";
    uint32_t flags = 0x4;  // super speed, not busy
    uint32_t type = 601;
    uint32_t id = 0x0403601F;
    uint32_t location = 0x1;
};

/// One simulated chip. Obtained from SimD3xx::add_device; lives as long as
/// the SimD3xx.
class SimD3xxChip {
public:
    /// Bytes for the host on `channel` (the board's output goes to
    /// board_channel()).
    void inject(uint8_t channel, std::vector<uint8_t> bytes);
    /// Endless data on `channel`: the queue always reports `queued` bytes,
    /// and reads copy `pattern` round and round (benchmarks). Empty: off.
    void set_stream_source(uint8_t channel, std::vector<uint8_t> pattern, uint32_t queued = 1u << 20);
    /// The IN channel the board's output goes to (default 0).
    void set_board_channel(uint8_t channel);
    uint8_t board_channel() const;
    std::size_t queued(uint8_t channel) const;

    /// Gone for good (also when the board unplugs): pending and later pipe
    /// calls and queue queries give FT_DEVICE_NOT_CONNECTED; the chip leaves
    /// the device list.
    void unplug();
    bool unplugged() const;

    /// While set, each write waits for the OUT pipe's time-out and returns
    /// FT_TIMEOUT having passed on `partial` bytes (at most the length).
    void set_write_stall(bool stalled, uint32_t partial = 8);
    /// While set, reads blocked waiting for data never time out, however
    /// short their time-out (so that only data, an abort or an unplug end
    /// them); cleared, they time out at their deadline.
    void hold_read_timeouts(bool hold);
    /// Further statuses for the next calls of one kind (one status per call,
    /// FT_OK to let a call through). Kinds: "set_pipe_timeout_out",
    /// "set_pipe_timeout_in", "read_pipe", "read_pipe_ex", "write_pipe",
    /// "queue_status".
    void inject_status(const std::string& kind, FT_STATUS status);

    /// What the host wrote (only without a board, or always when `keep` is set).
    std::vector<uint8_t> written() const;
    void keep_written(bool keep);

    // ---- record ----
    std::map<uint8_t, uint32_t> pipe_timeouts() const;  ///< pipe -> last time-out set
    std::set<uint8_t> read_pipes() const;                 ///< pipes of FT_ReadPipe calls
    std::set<uint8_t> write_pipes() const;                ///< pipes of FT_WritePipe calls
    std::vector<uint8_t> aborted_pipes() const;           ///< FT_AbortPipe calls, in order
    std::set<uint8_t> queried_channels() const;           ///< channels of FT_GetReadQueueStatus
    std::size_t queue_queries() const;
    std::size_t read_calls() const;   ///< FT_ReadPipe
    std::size_t write_calls() const;  ///< FT_WritePipe
    std::size_t device_calls() const; ///< every call on a handle of this chip
    std::size_t read_pipe_ex_calls() const;
    std::size_t waiting_reads() const;  ///< read calls blocked waiting for data now
    std::size_t aborted_reads() const;  ///< read calls that FT_AbortPipe ended
    std::size_t opens() const;
    std::size_t closes() const;
    bool is_open() const;  ///< a handle of this chip is open

    const D3xxInfo& info() const { return info_; }

private:
    friend class SimD3xx;
    SimD3xxChip(SimD3xx& lib, D3xxInfo info, Board* board);

    struct Queue : FifoQueue {
        uint32_t pattern_queued = 0;  // what the queue reports of the stream source
    };

    SimD3xx& lib;
    const D3xxInfo info_;
    Board* board;
    // Guarded by lib.mutex:
    std::map<uint8_t, Queue> in;
    uint8_t board_channel_ = 0;
    bool gone = false;
    bool stalled = false;
    bool hold_timeouts = false;
    uint32_t stall_partial = 8;
    std::map<std::string, std::deque<FT_STATUS>> injected;
    std::vector<uint8_t> written_;
    bool keep = false;
    std::map<uint8_t, uint32_t> timeouts;
    std::set<uint8_t> rpipes, wpipes, channels;
    std::vector<uint8_t> aborts;
    std::size_t n_queries = 0, n_reads = 0, n_writes = 0, n_calls = 0, n_read_ex = 0, n_opens = 0, n_closes = 0;
    std::size_t n_waiting = 0, n_aborted_reads = 0;
    int open_handles = 0;
};

class SimD3xx : public d3xx_standin::backend {
public:
    /// Creates the library and installs it behind the stand-in (the backend
    /// installed before is put back by the destructor).
    SimD3xx();
    /// Uninstalls; every chip's board is disconnected. Boards given to
    /// add_device must outlive this object.
    ~SimD3xx() override;

    /// Attaches a chip; `board` (may be null) is connected to it at once.
    SimD3xxChip& add_device(D3xxInfo info, Board* board = nullptr);
    /// Attaches a chip whose information node carries `serial` and
    /// `description` byte for byte (32 bytes each, no NUL needed).
    SimD3xxChip& add_raw_device(D3xxInfo info, const char (&serial)[32], const char (&description)[32],
                                Board* board = nullptr);

    // ---- listing and open injections (one-shot unless noted) ----
    void fail_create_device_info_list(FT_STATUS status);
    void fail_get_device_info_list(FT_STATUS status);
    /// FT_GetDeviceInfoList reports this many devices (more than were
    /// asked for, say) while filling only the nodes it was given.
    void report_device_count(uint32_t count);
    void fail_set_transfer_params(FT_STATUS status);
    void fail_create(FT_STATUS status);

    // ---- record ----
    /// Each FT_SetTransferParams: the 40 configuration bytes and the FIFO.
    struct TransferParams {
        std::vector<uint8_t> bytes;
        uint32_t fifo;
    };
    std::vector<TransferParams> transfer_params() const;
    std::vector<std::string> create_serials() const;  ///< serial numbers passed to FT_Create
    std::vector<std::string> violations() const;

    /// Waits until `pred` holds (checked at every change and every few ms).
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = qel_test::answerTimeout) const;

    // ---- d3xx_standin::backend ----
    FT_STATUS create_device_info_list(uint32_t* numDevices) override;
    FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) override;
    FT_STATUS set_transfer_params(FT_TRANSFER_CONF* config, uint32_t fifo) override;
    FT_STATUS create(void* arg, uint32_t flags, FT_HANDLE* handle) override;
    FT_STATUS read_pipe_ex(FT_HANDLE handle, uint8_t fifo, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                           uint32_t timeoutMs) override;
    FT_STATUS set_pipe_timeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeoutMs) override;
    FT_STATUS get_read_queue_status(FT_HANDLE handle, uint8_t channel, uint32_t* queued) override;
    FT_STATUS read_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                        void* overlapped) override;
    FT_STATUS write_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                         void* overlapped) override;
    FT_STATUS abort_pipe(FT_HANDLE handle, uint8_t pipe) override;
    FT_STATUS close(FT_HANDLE handle) override;

private:
    friend class SimD3xxChip;

    struct Session {
        SimD3xxChip* chip;
        bool open = true;
        std::map<uint8_t, uint64_t> abort_generation;  // per pipe
        std::set<uint8_t> busy_pipes;
    };
    struct Raw {
        char serial[32];
        char description[32];
    };

    SimD3xxChip& attach(std::unique_ptr<SimD3xxChip> chip, std::optional<Raw> raw);
    /// The session of a handle; records a violation and returns null for
    /// null, unknown and closed handles. Needs `mutex`.
    Session* session_of(FT_HANDLE handle, const char* call);
    void violation(std::string what);
    std::optional<FT_STATUS> take_injected(SimD3xxChip& chip, const std::string& kind);
    /// The blocking read of FT_ReadPipe and FT_ReadPipeEx on IN pipe `pipe`
    /// (statuses injected under `kind` first). Needs `lock` on `mutex`;
    /// waits on `cv`.
    FT_STATUS read_in(std::unique_lock<std::mutex>& lock, Session& s, uint8_t pipe, const char* kind, uint8_t* buffer,
                      uint32_t length, uint32_t* transferred, uint32_t timeoutMs);

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::unique_ptr<SimD3xxChip>> chips;
    std::map<const SimD3xxChip*, Raw> raw_fields;
    std::vector<std::unique_ptr<Session>> sessions;  // never freed before the library: stale handles stay checkable
    std::optional<FT_STATUS> create_list_status, get_list_status, transfer_status, create_status;
    std::optional<uint32_t> reported_count;
    std::vector<TransferParams> params;
    std::vector<std::string> serials;
    std::vector<std::string> violations_;
    std::shared_ptr<d3xx_standin::backend> previous;
    std::shared_ptr<d3xx_standin::backend> self;
};

}  // namespace simboard
