/*
 * Simulates a serial device with one worker thread that open() starts and close() stops. Host
 * calls append read and write operations to deques, device calls append receive events or change
 * settings, and the worker takes the front read and the front write in turn, one step each. One
 * mutex guards the shared state. It is released around matchers, hooks and handlers, so these may
 * call back into the object. work_cv wakes the worker, while state_cv wakes the wait functions and
 * set_write_hook().
 */
#include "transport_double.h"

#include "locked.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace simboard {

TransportDouble::TransportDouble(std::error_code disconnect_) : disconnect(disconnect_) {}

TransportDouble::~TransportDouble()
{
    close();
    std::unique_lock lock(mutex);
    // Still joinable if a handler called close() on the worker itself. The lock must go before the
    // join, because run() needs the mutex to finish.
    if (worker.joinable() && std::this_thread::get_id() != worker.get_id()) {
        lock.unlock();
        worker.join();
    }
}

std::error_code TransportDouble::open(std::string port, const std::map<std::string, std::string>& options)
{
    std::unique_lock lock(mutex);
    ++n_open;
    port_name = std::move(port);
    options_seen = options;
    if (running)
        return asio::error::already_open;
    if (open_result)
        return open_result;
    if (worker.joinable()) {
        // A close() from inside a handler could not join its own thread.
        std::thread old = std::move(worker);
        lock.unlock();
        old.join();
        lock.lock();
    }
    // Cleared only after the old thread is joined; sooner, its loop could carry on beside the new
    // one.
    stopping = false;
    running = true;
    // The receive queue is not cleared, so events injected before open() or left from an earlier
    // session reach the new one.
    is_unplugged = false;
    worker = std::thread([this] { run(); });
    // Kept apart from the thread object because close() moves that away while handlers and hooks
    // may still need to be recognised as running on the worker.
    worker_id = worker.get_id();
    state_cv.notify_all();
    return {};
}

std::error_code TransportDouble::close()
{
    std::unique_lock lock(mutex);
    ++n_close;
    if (!running)
        return {};
    running = false;
    stopping = true;
    work_cv.notify_all();
    state_cv.notify_all();
    if (std::this_thread::get_id() == worker_id)
        return {};  // joined by the next open() or the destructor
    // Moving the thread out under the lock leaves the member non-joinable, so a later open() or
    // the destructor does not join it again.
    std::thread old = std::move(worker);
    lock.unlock();
    old.join();
    return {};
}

void TransportDouble::async_write(const std::vector<uint8_t>& data, handler h)
{
    std::unique_lock lock(mutex);
    ++n_writes_started;
    if (!running)
        return;  // dropped uncalled, like an operation pending at close
    pending_writes.push_back(write_op{&data, std::move(h)});
    // Operations leave the deque before their handler runs, so a handler that starts the next
    // write still records 1, not 2.
    max_writes = std::max(max_writes, pending_writes.size());
    work_cv.notify_all();
    state_cv.notify_all();
}

void TransportDouble::async_read_until(asio::streambuf& buffer, match_condition match, handler h)
{
    std::unique_lock lock(mutex);
    ++n_reads_started;
    if (!running)
        return;
    // needs_search starts true, so bytes already in the buffer are searched before any device data
    // is taken.
    reads.push_back(read_op{&buffer, std::move(match), std::move(h)});
    max_reads = std::max(max_reads, reads.size());
    work_cv.notify_all();
    state_cv.notify_all();
}

const std::error_code& TransportDouble::disconnect_code() const { return disconnect; }

void TransportDouble::inject(std::vector<uint8_t> chunk)
{
    if (chunk.empty())
        return;  // a device read never delivers 0 bytes without an error
    std::lock_guard lock(mutex);
    rx.push_back(rx_event{rx_kind::bytes, std::move(chunk), 0, {}});
    work_cv.notify_all();
    state_cv.notify_all();
}

void TransportDouble::inject(const std::string& bytes)
{
    inject(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void TransportDouble::inject_read_error(std::error_code ec)
{
    std::lock_guard lock(mutex);
    rx.push_back(rx_event{rx_kind::error, {}, 0, ec});
    work_cv.notify_all();
    state_cv.notify_all();
}

void TransportDouble::inject_disconnect()
{
    std::lock_guard lock(mutex);
    rx.push_back(rx_event{rx_kind::disconnect, {}, 0, disconnect});
    work_cv.notify_all();
    state_cv.notify_all();
}

void TransportDouble::set_persistent_read_error(std::error_code ec)
{
    std::lock_guard lock(mutex);
    persistent_read_error = ec;
    work_cv.notify_all();
}

// The delay is read when a write first reaches the front of the queue; a write already timed keeps
// its due time.
void TransportDouble::set_write_delay(std::chrono::microseconds delay) { set_locked(mutex, write_delay, delay); }
void TransportDouble::set_write_error(std::error_code ec) { set_locked(mutex, write_error, ec); }

void TransportDouble::fail_next_write(std::error_code ec)
{
    std::lock_guard lock(mutex);
    // Codes accumulate: two calls fail two successive writes.
    one_shot_write_errors.push_back(ec);
}

void TransportDouble::set_write_hook(write_hook h)
{
    std::unique_lock lock(mutex);
    std::shared_ptr<const write_hook> old = std::move(hook);
    if (h)
        hook = std::make_shared<const write_hook>(std::move(h));
    // On the worker the wait is skipped: a hook replacing itself is counted in hook_calls_running,
    // which cannot reach 0 until it returns.
    if (std::this_thread::get_id() != worker_id)
        state_cv.wait(lock, [this] { return hook_calls_running == 0; });
    // The old hook's captures may call back into this object when destroyed, so the last reference
    // is dropped unlocked.
    lock.unlock();
    old.reset();
}

void TransportDouble::set_open_result(std::error_code ec) { set_locked(mutex, open_result, ec); }

std::vector<std::vector<uint8_t>> TransportDouble::take_writes()
{
    std::lock_guard lock(mutex);
    // This also lowers write_count() and the sum that wait_writes() tests: after taking 3 writes,
    // wait_writes(1) needs a new write unless one has failed.
    return std::exchange(captured, {});
}

std::vector<uint8_t> TransportDouble::written_bytes() const
{
    std::lock_guard lock(mutex);
    std::vector<uint8_t> all;
    for (const auto& w : captured)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

using option_map = std::map<std::string, std::string>;
// option_map gives the map type a name without a comma, which would otherwise split the macro
// argument in two.
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::vector<std::vector<uint8_t>>, writes, captured)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, write_count, captured.size())
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, writes_started, n_writes_started)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, writes_failed, n_writes_failed)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, reads_started, n_reads_started)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, reads_completed, n_reads_completed)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, reads_failed, n_reads_failed)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, max_outstanding_reads, max_reads)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, max_outstanding_writes, max_writes)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, bool, read_pending, !reads.empty())
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, bool, is_open, running)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, bool, unplugged, is_unplugged)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, pending_rx_events, rx.size())
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, open_calls, n_open)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, worker_wakeups, n_worker_wakeups)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::size_t, close_calls, n_close)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, std::string, last_port, port_name)
SIMBOARD_LOCKED_GETTER(TransportDouble, mutex, option_map, last_options, options_seen)

bool TransportDouble::wait_rx_drained(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return state_cv.wait_for(lock, timeout, [this] {
        // An empty queue is not enough: the last bytes may still await their search and complete
        // the read. With no read pending this times out.
        return rx.empty() && !reads.empty() && !reads.front().needs_search;
    });
}

bool TransportDouble::wait_writes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    // A write counts as soon as it is captured or has failed, which is before its handler runs, so
    // true does not mean that the handler has finished.
    return state_cv.wait_for(lock, timeout, [&] { return captured.size() + n_writes_failed >= count; });
}

bool TransportDouble::wait_reads_started(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return state_cv.wait_for(lock, timeout, [&] { return n_reads_started >= count; });
}

bool TransportDouble::wait_reads_completed(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return state_cv.wait_for(lock, timeout, [&] { return n_reads_completed >= count; });
}

bool TransportDouble::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const
{
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        std::unique_lock lock(mutex);
        if (clock::now() >= deadline)
            return false;
        // A change between pred() and this wait goes unnoticed, so the 5 ms cap bounds the delay.
        // After the deadline pred() gets one last try.
        state_cv.wait_until(lock, std::min(deadline, clock::now() + std::chrono::milliseconds(5)));
    }
}

void TransportDouble::run()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        bool progressed = step_read(lock);
        if (stopping)
            break;
        // step_write() stands first so that progress on a read cannot short-circuit it away.
        progressed = step_write(lock) || progressed;
        if (progressed || stopping)
            continue;
        // Neither step releases the lock when it returns false, so no work can slip in unnoticed
        // between the checks and this wait. A delayed write limits the sleep to its due time.
        if (!pending_writes.empty() && pending_writes.front().timed)
            work_cv.wait_until(lock, pending_writes.front().due);
        else
            work_cv.wait(lock);
        ++n_worker_wakeups;
    }
    // Dropped uncalled; destroyed without the lock, as a handler's captures
    // may do anything when released.
    std::deque<read_op> dropped_reads = std::move(reads);
    std::deque<write_op> dropped_writes = std::move(pending_writes);
    // A moved-from deque has an unspecified content; clearing makes it surely empty for the next
    // open().
    reads.clear();
    pending_writes.clear();
    state_cv.notify_all();
    // Locals are destroyed in reverse order, so without this explicit unlock the dropped
    // operations would go while the lock is still held.
    lock.unlock();
}

// Entered and left with the lock held. The caller has already removed the operation from its deque
// and updated the counters, which the first notification announces.
void TransportDouble::complete(std::unique_lock<std::mutex>& lock, handler& h, std::error_code ec,
                               std::size_t n)
{
    handler local = std::move(h);
    state_cv.notify_all();
    // close() may have run while a write hook had the lock released.
    if (stopping)
        return;
    lock.unlock();
    local(ec, n);
    // Releases the handler's captures before the lock is taken again.
    local = nullptr;
    lock.lock();
    // Lets wait_until() re-check predicates that depend on what the handler did.
    state_cv.notify_all();
}

bool TransportDouble::step_read(std::unique_lock<std::mutex>& lock)
{
    if (reads.empty())
        return false;
    // Only this thread touches the front operation's fields and the caller's
    // streambuf; other threads only append to the deque, which keeps
    // references to existing elements valid.
    read_op& op = reads.front();
    // The handler is moved out first because pop_front() destroys the operation; op must not be
    // used after that.
    auto finish = [&](std::error_code ec, std::size_t n) {
        handler h = std::move(op.done);
        reads.pop_front();
        ++n_reads_completed;
        if (ec)
            ++n_reads_failed;
        complete(lock, h, ec, n);
        return true;
    };

    if (op.needs_search) {
        lock.unlock();
        const auto data = op.buffer->data();
        const auto begin = iterator::begin(data);
        const auto end = iterator::end(data);
        // The search resumes where the last one stopped, but the position counts from the buffer
        // start. If 5 bytes gave no match and the matcher returned the end, it resumes at 5; a
        // match ending after 3 more bytes reports 8.
        const auto result = op.match(begin + static_cast<std::ptrdiff_t>(op.search_position), end);
        const std::size_t position = static_cast<std::size_t>(result.first - begin);
        const bool full = op.buffer->size() >= op.buffer->max_size();
        lock.lock();
        if (stopping)
            return true;
        if (result.second)
            return finish({}, position);
        // Checked after the match, so a full buffer that holds a match still succeeds. Without a
        // match there is no room to read more, and the read could never progress.
        if (full)
            return finish(asio::error::not_found, 0);
        op.search_position = position;
        op.needs_search = false;
        state_cv.notify_all();
        return true;
    }

    if (is_unplugged)
        return finish(disconnect, 0);
    // Queued events stay in rx and are delivered once the error is cleared.
    if (persistent_read_error)
        return finish(persistent_read_error, 0);
    if (rx.empty())
        return false;

    rx_event& ev = rx.front();
    switch (ev.kind) {
    case rx_kind::error: {
        // Copied because pop_front() destroys the event.
        const std::error_code ec = ev.ec;
        rx.pop_front();
        return finish(ec, 0);
    }
    case rx_kind::disconnect:
        rx.pop_front();
        is_unplugged = true;
        return finish(disconnect, 0);
    case rx_kind::bytes:
        break;
    }
    asio::streambuf& buffer = *op.buffer;
    const std::size_t room = buffer.max_size() - buffer.size();
    // room is at least 1, as a full buffer has already ended the read above. With room 4 and a
    // chunk of 10, 4 bytes are taken and offset 4 leaves 6 for later. prepare() would throw if
    // asked for more than the room.
    const std::size_t take = std::min(room, ev.bytes.size() - ev.offset);
    auto space = buffer.prepare(take);
    std::memcpy(space.data(), ev.bytes.data() + ev.offset, take);
    buffer.commit(take);
    ev.offset += take;
    if (ev.offset == ev.bytes.size())
        rx.pop_front();
    op.needs_search = true;
    state_cv.notify_all();
    return true;
}

bool TransportDouble::step_write(std::unique_lock<std::mutex>& lock)
{
    if (pending_writes.empty())
        return false;
    write_op& w = pending_writes.front();
    const auto now = clock::now();
    if (!w.timed) {
        w.timed = true;
        // Timing starts at the front of the queue, so delays add up: two writes queued together
        // with a delay of 100 us finish after about 100 and 200 us. With delay 0 the write goes on
        // in this same call.
        w.due = now + write_delay;
    }
    if (now < w.due)
        return false;

    write_op op = std::move(w);
    pending_writes.pop_front();
    std::error_code ec = write_error;
    // A standing write_error takes precedence and leaves the one-shot codes queued.
    if (!ec && !one_shot_write_errors.empty()) {
        ec = one_shot_write_errors.front();
        one_shot_write_errors.pop_front();
    }
    if (ec) {
        ++n_writes_failed;
        complete(lock, op.done, ec, 0);
        return true;
    }

    // The bytes are read only now, as a device would: the caller must keep
    // them alive and unchanged until the handler has run.
    std::vector<uint8_t> bytes(*op.data);
    captured.push_back(bytes);
    // This reference keeps the hook alive if set_write_hook() replaces it during the call.
    std::shared_ptr<const write_hook> h = hook;
    if (h) {
        ++hook_calls_running;
        lock.unlock();
        (*h)(bytes);
        h.reset();
        lock.lock();
        // The notification in complete() then wakes a set_write_hook() that waits for this count
        // to reach 0.
        --hook_calls_running;
    }
    complete(lock, op.done, {}, bytes.size());
    return true;
}

}  // namespace simboard
