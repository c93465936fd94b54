#pragma once
// A fake libftdi1 with simulated USB 2 FIFO chips, put behind libvorn's
// libftdi1 seam (libftdi_seam::replace) for as long as it lives; one at a
// time per process. A chip may carry a Board: completed writes go into
// Board::feed, the board's output is what reads return, and the board
// unplugging unplugs the chip. A chip without a board records completed
// writes and returns injected bytes.
//
//   simboard::Board board;
//   simboard::FakeLibftdi ftdi;
//   ftdi.add_device({.serial = "QEL2"}, &board);
//   vorn.open({{"class", "LibFTDI"}, {"serialNumber", "QEL2"}}, {}, 0, 1);
//
// Like libftdi1: ftdi_read_data waits up to one latency period (~2 ms) for
// data and returns 0 when none came, -4 once the chip is unplugged; in
// faithful mode it keeps filling the request, one latency window per USB
// transfer, until a transfer brings nothing or the request is full (so a
// large request under a slow steady stream takes very long, as with the real
// library). ftdi_write_data_submit only records the buffer pointer; the
// bytes are read when the write completes (ftdi_transfer_data_done, after
// the write delay), so a buffer freed too early shows under ASan.
// ftdi_transfer_data_cancel drops a write unread.
//
// Contexts, device lists and transfer controls are counted, so tests can
// show nothing leaks; calls on freed or unknown objects are violations.

#include "board.h"
#include "usb_fifo.h"
#include "test_timeouts.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simboard {

struct FtdiInfo {
    std::string serial = "QEL2-0001";
    std::string description = "QEL TDC USB2";
    std::string manufacturer = "QEL";
    int vendor = 0x0403;
    int product = 0x6C68;
    /// ftdi_usb_get_strings2 fails for this chip.
    bool strings_fail = false;
};

class FakeLibftdi;

class FakeFtdiChip {
public:
    void inject(std::vector<uint8_t> bytes);
    /// Endless data: once the injected bytes are read, reads return
    /// `pattern` round and round, as much as asked for (benchmarks). Empty:
    /// off.
    void set_stream_source(std::vector<uint8_t> pattern);
    /// Gone for good (also when the board unplugs): reads give -4.
    void unplug();
    bool unplugged() const;
    std::vector<uint8_t> written() const;
    std::size_t queued() const;
    const FtdiInfo& info() const { return info_; }

private:
    friend class FakeLibftdi;
    FakeFtdiChip(FakeLibftdi& lib, FtdiInfo info, Board* board) : lib(lib), info_(std::move(info)), board(board) {}

    FakeLibftdi& lib;
    const FtdiInfo info_;
    Board* board;
    // Guarded by lib.mutex:
    FifoQueue in;
    bool gone = false;
    std::vector<uint8_t> written_;
};

class FakeLibftdi {
public:
    FakeLibftdi();
    /// Puts the previous table back; boards given to add_device are
    /// disconnected (they must outlive this object).
    ~FakeLibftdi();
    FakeLibftdi(const FakeLibftdi&) = delete;
    FakeLibftdi& operator=(const FakeLibftdi&) = delete;

    FakeFtdiChip& add_device(FtdiInfo info, Board* board = nullptr);

    // ---- injections ----
    /// ftdi_new returns null while set.
    void fail_new(bool fail);
    /// The next ftdi_usb_find_all returns `result` (negative); with
    /// `partial` it has already built part of the list, as libftdi1 does
    /// for -3 and -6, which the caller must free.
    void fail_find_all(int result, bool partial = true);
    /// The next ftdi_usb_open_desc returns `result` (unknown serials give -3
    /// anyway).
    void fail_open(int result);
    /// The next ftdi_set_interface returns `result`.
    void fail_set_interface(int result);
    /// The next `n` ftdi_write_data_submit calls return null.
    void fail_submits(int n);
    /// The next ftdi_transfer_data_done returns `result` (negative) without
    /// reading the buffer.
    void fail_completion(int result);
    /// Writes complete this long after their submission.
    void set_write_delay(std::chrono::microseconds delay);
    /// The next reads return these results (negative) instead of reading.
    void inject_read_result(int result);
    /// Reads fill the request until a USB transfer brings nothing.
    void set_faithful(bool faithful);
    /// The chip's latency timer period (default 2 ms).
    void set_latency(std::chrono::microseconds latency);

    // ---- record ----
    /// Configuration calls in order, e.g. "open_desc(0403,6c68,QEL2)",
    /// "set_interface(1)", "set_latency_timer(2)", "set_bitmode(0,0x00)",
    /// "tcioflush", "set_bitmode(0,0x40)", "usb_close", "free".
    std::vector<std::string> calls() const;
    void clear_calls();
    std::size_t live_contexts() const;
    std::size_t live_list_nodes() const;
    std::size_t live_transfers() const;
    std::size_t submits() const;
    std::size_t completions() const;  ///< ftdi_transfer_data_done calls
    std::size_t cancels() const;      ///< ftdi_transfer_data_cancel calls
    std::size_t read_calls() const;
    int largest_read_request() const;
    std::vector<std::string> violations() const;
    /// Waits until `pred` holds (checked at every change and every few ms).
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = qel_test::answerTimeout) const;

    /// The seam's entries (internal).
    struct Api;

private:
    friend class FakeFtdiChip;
    struct Context;
    struct Transfer;

    Context* context_of(void* ctx, const char* call);

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::unique_ptr<FakeFtdiChip>> chips;
    std::vector<Context*> contexts;    // live
    std::vector<Transfer*> transfers;  // live
    std::size_t list_nodes = 0;
    bool new_fails = false;
    std::optional<std::pair<int, bool>> find_all_failure;
    std::optional<int> open_failure, interface_failure, completion_failure;
    int failing_submits = 0;
    std::chrono::microseconds write_delay{0};
    std::deque<int> read_results;
    bool faithful = false;
    std::chrono::microseconds latency{2000};
    std::vector<std::string> calls_;
    std::size_t n_submits = 0, n_done = 0, n_cancels = 0, n_reads = 0;
    int largest_read = 0;
    std::vector<std::string> violations_;
    const void* previous_table = nullptr;
};

}  // namespace simboard
