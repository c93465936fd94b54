#pragma once
// An in-process transport for tests: the host side is the ordinary
// asyncio_interface that the packet layer drives; the device side is a
// thread-safe API with which a test or a board model scripts what the host
// reads (byte chunks, read errors, the disconnect code) and sees what the
// host writes (captured, delayed or failing writes, a hook per write).
//
// Every completion runs on the double's own worker thread, never inside the
// call that started the operation: the packet layer starts writes under its
// send-queue lock and takes that lock again in the write handler. The worker
// runs from a successful open() until close() or destruction; both drop the
// handlers of pending operations without calling them and join the worker.
// Operations started while the double is closed are dropped the same way.

#include "asyncio_interface.h"
#include "test_timeouts.h"

#include <asio/error.hpp>
#include <asio/streambuf.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace simboard {

class TransportDouble : public asyncio_interface {
public:
    using write_hook = std::function<void(const std::vector<uint8_t>& written)>;
    using clock = std::chrono::steady_clock;

    explicit TransportDouble(std::error_code disconnect = asio::error::eof);
    ~TransportDouble() override;
    TransportDouble(const TransportDouble&) = delete;
    TransportDouble& operator=(const TransportDouble&) = delete;

    // ---- host side (asyncio_interface) ----
    std::error_code open(std::string port, const std::map<std::string, std::string>& options) override;
    std::error_code close() override;
    void async_write(const std::vector<uint8_t>& data, handler h) override;
    void async_read_until(asio::streambuf& buffer, match_condition match, handler h) override;
    const std::error_code& disconnect_code() const override;

    // ---- device side: what the host reads ----
    /// Queues bytes that one device read delivers (an empty chunk is
    /// ignored). A chunk may hold parts of frames, several frames or extra
    /// zeros; the pending read takes a whole chunk at a time, bounded only by
    /// the room left in the host's streambuf (the rest waits for the next read).
    void inject(std::vector<uint8_t> chunk);
    void inject(const std::string& bytes);
    /// Queues one failed device read, in order with the chunks.
    void inject_read_error(std::error_code ec);
    /// Queues the end of the device: the read that reaches it completes with
    /// the disconnect code, and so does every later read until the next open.
    void inject_disconnect();
    /// While set, every device read fails with `ec` (bytes already in the
    /// buffer are still searched first). An empty code clears it.
    void set_persistent_read_error(std::error_code ec);

    // ---- device side: what the host writes ----
    /// Every write takes this long before it completes (reads go on meanwhile).
    void set_write_delay(std::chrono::microseconds delay);
    /// While set, every write fails with `ec` and 0 bytes; nothing is captured.
    void set_write_error(std::error_code ec);
    /// The next write fails with `ec` and 0 bytes; nothing is captured.
    void fail_next_write(std::error_code ec);
    /// Called on the worker thread with the bytes of each successful write,
    /// before its handler runs; a board model answers from here through
    /// inject(). Replacing or clearing it waits until no call of the old one
    /// runs (unless called from inside the hook).
    void set_write_hook(write_hook hook);
    /// What open() returns next (default success); a failed open starts nothing.
    void set_open_result(std::error_code ec);

    // ---- queries ----
    std::vector<std::vector<uint8_t>> writes() const;   ///< successful writes, in order
    std::vector<std::vector<uint8_t>> take_writes();    ///< same, and forgets them
    std::vector<uint8_t> written_bytes() const;         ///< all captured writes joined
    std::size_t write_count() const;
    std::size_t writes_started() const;
    std::size_t writes_failed() const;
    std::size_t reads_started() const;
    std::size_t reads_completed() const;
    std::size_t reads_failed() const;                   ///< completed with an error
    /// The largest number of reads (writes) ever outstanding at once; the
    /// packet layer promises 1.
    std::size_t max_outstanding_reads() const;
    std::size_t max_outstanding_writes() const;
    bool read_pending() const;
    bool is_open() const;
    bool unplugged() const;
    std::size_t pending_rx_events() const;
    std::size_t open_calls() const;
    /// How often the worker thread went to sleep for want of work and woke
    /// again (a benchmark counts the thread wake-ups of a round trip).
    std::size_t worker_wakeups() const;
    std::size_t close_calls() const;
    std::string last_port() const;
    std::map<std::string, std::string> last_options() const;

    // ---- waiting (bounded; false on time-out) ----
    /// Every injected event has been consumed and a read waits for more data.
    bool wait_rx_drained(std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    bool wait_writes(std::size_t count, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    bool wait_reads_started(std::size_t count, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    bool wait_reads_completed(std::size_t count, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// Waits until `pred` holds. `pred` runs without the double's lock, so
    /// it may call the queries; it is re-checked at every state change and
    /// every few milliseconds.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = qel_test::answerTimeout) const;

private:
    struct read_op {
        asio::streambuf* buffer;
        match_condition match;
        handler done;
        std::size_t search_position = 0;
        bool needs_search = true;
    };
    struct write_op {
        const std::vector<uint8_t>* data;
        handler done;
        bool timed = false;
        clock::time_point due{};
    };
    enum class rx_kind { bytes, error, disconnect };
    struct rx_event {
        rx_kind kind;
        std::vector<uint8_t> bytes;
        std::size_t offset = 0;
        std::error_code ec;
    };

    void run();
    bool step_read(std::unique_lock<std::mutex>& lock);
    bool step_write(std::unique_lock<std::mutex>& lock);
    void complete(std::unique_lock<std::mutex>& lock, handler& h, std::error_code ec, std::size_t n);
    void stop_worker();

    const std::error_code disconnect;

    mutable std::mutex mutex;
    mutable std::condition_variable work_cv;   // wakes the worker
    mutable std::condition_variable state_cv;  // wakes waiters
    std::thread worker;
    std::thread::id worker_id;
    bool running = false;
    bool stopping = false;

    std::deque<read_op> reads;
    std::deque<write_op> pending_writes;
    std::deque<rx_event> rx;
    bool is_unplugged = false;
    std::error_code persistent_read_error;

    std::chrono::microseconds write_delay{0};
    std::error_code write_error;
    std::deque<std::error_code> one_shot_write_errors;
    std::shared_ptr<const write_hook> hook;
    unsigned hook_calls_running = 0;
    std::error_code open_result;

    std::vector<std::vector<uint8_t>> captured;
    std::size_t n_writes_started = 0;
    std::size_t n_writes_failed = 0;
    std::size_t n_reads_started = 0;
    std::size_t n_reads_completed = 0;
    std::size_t n_reads_failed = 0;
    std::size_t max_reads = 0;
    std::size_t max_writes = 0;
    std::size_t n_open = 0;
    std::size_t n_worker_wakeups = 0;
    std::size_t n_close = 0;
    std::string port_name;
    std::map<std::string, std::string> options_seen;
};

}  // namespace simboard
