/*
 * Answers the D3XX calls from chip objects in memory, whose changing state is guarded by the one
 * library mutex. A write passes to the chip's board or into its record; board output and injected
 * bytes land in an IN queue, where blocked reads wait on the shared condition variable. Aborts,
 * unplugs and changed stall or hold settings wake the waiters, which then check again why they
 * waited. Board::feed and Board::disconnect are called with the mutex released, because the board
 * holds its own lock while its output takes this one.
 */
#include "sim_d3xx.h"

#include "locked.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>

namespace simboard {

namespace {

// One count for the whole process, shared by all SimD3xx objects. It is atomic because the
// destructor polls it without the mutex.
std::atomic<int> in_flight{0};

// Counts the backend calls still running, so the library is not torn down
// under one of them.
struct call_scope {
    // The backend methods declare their scope ahead of their lock, so a call still waiting for the
    // mutex is counted, and the count drops only after the mutex is released.
    call_scope() { ++in_flight; }
    ~call_scope() { --in_flight; }
};

// Also the time-out that read_pipe assumes for a pipe whose time-out was never set.
constexpr uint32_t infinite = 0xFFFFFFFFu;

}  // namespace

// ---------------------------------------------------------------------------
// SimD3xxChip

SimD3xxChip::SimD3xxChip(SimD3xx& lib, D3xxInfo info, Board* board) : lib(lib), info_(std::move(info)), board(board) {}

void SimD3xxChip::inject(uint8_t channel, std::vector<uint8_t> bytes) {
    // The queue is passed as a callable, not a reference, because in[channel] may create a map
    // entry and the mutex is not held at this point.
    deliver(lib.mutex, lib.cv, [this, channel]() -> FifoQueue& { return in[channel]; }, std::move(bytes));
}

void SimD3xxChip::set_stream_source(uint8_t channel, std::vector<uint8_t> pattern, uint32_t queued) {
    std::lock_guard<std::mutex> lock(lib.mutex);
    auto& q = in[channel];
    q.pattern = std::move(pattern);
    q.pattern_pos = 0;
    // An empty pattern also zeroes the reported amount, so that switching the source off leaves
    // nothing to report.
    q.pattern_queued = q.pattern.empty() ? 0 : queued;
    lib.cv.notify_all();
}

void SimD3xxChip::set_board_channel(uint8_t channel) { set_locked(lib.mutex, board_channel_, channel); }
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, uint8_t, board_channel, board_channel_)

std::size_t SimD3xxChip::queued(uint8_t channel) const {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Looks the channel up without creating it. Only real bytes count here, not those of a stream
    // source.
    auto it = in.find(channel);
    return it == in.end() ? 0 : it->second.bytes;
}

void SimD3xxChip::unplug() {
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Never reset. The chip object stays in place, so pending calls can still read this flag after
    // they wake.
    gone = true;
    lib.cv.notify_all();
}

SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, bool, unplugged, gone)

void SimD3xxChip::set_write_stall(bool s, uint32_t partial) {
    std::lock_guard<std::mutex> lock(lib.mutex);
    stalled = s;
    stall_partial = partial;
    // Wakes stalled writes: if the stall was cleared, they go through whole without waiting for
    // their time-out.
    lib.cv.notify_all();
}

void SimD3xxChip::hold_read_timeouts(bool hold) {
    std::lock_guard<std::mutex> lock(lib.mutex);
    hold_timeouts = hold;
    // Blocked reads must wake to choose between a timed and an untimed wait again. When the hold
    // is cleared, a read already past its deadline times out at once.
    lib.cv.notify_all();
}

void SimD3xxChip::inject_status(const std::string& kind, FT_STATUS status) {
    std::lock_guard<std::mutex> lock(lib.mutex);
    injected[kind].push_back(status);
}

void SimD3xxChip::keep_written(bool k) { set_locked(lib.mutex, keep, k); }

using timeout_map = std::map<uint8_t, uint32_t>;
// timeout_map is needed because the comma in the map's template arguments would split the macro
// argument in two.
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::vector<uint8_t>, written, written_)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, timeout_map, pipe_timeouts, timeouts)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::set<uint8_t>, read_pipes, rpipes)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::set<uint8_t>, write_pipes, wpipes)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::vector<uint8_t>, aborted_pipes, aborts)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::set<uint8_t>, queried_channels, channels)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, queue_queries, n_queries)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, read_calls, n_reads)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, write_calls, n_writes)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, device_calls, n_calls)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, read_pipe_ex_calls, n_read_ex)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, waiting_reads, n_waiting)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, aborted_reads, n_aborted_reads)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, opens, n_opens)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, std::size_t, closes, n_closes)
SIMBOARD_LOCKED_GETTER(SimD3xxChip, lib.mutex, bool, is_open, open_handles > 0)

// ---------------------------------------------------------------------------
// SimD3xx

SimD3xx::SimD3xx() {
    // The library lives on the test's stack; the stand-in gets a reference
    // that does not own it.
    self = std::shared_ptr<d3xx_standin::backend>(this, [](d3xx_standin::backend*) {});
    previous = d3xx_standin::install(self);
}

SimD3xx::~SimD3xx() {
    // The order matters: first new calls are routed away from this object, then blocked calls are
    // woken by marking the chips gone, then the boards are disconnected outside the mutex, and
    // last the running calls are given time to leave.
    d3xx_standin::install(previous);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& chip : chips) chip->gone = true;
        cv.notify_all();
    }
    for (auto& chip : chips)
        if (chip->board) chip->board->disconnect();
    // The wait is bounded, so a call that never returns cannot hang the test here.
    auto deadline = std::chrono::steady_clock::now() + qel_test::answerTimeout;
    while (in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SimD3xxChip& SimD3xx::attach(std::unique_ptr<SimD3xxChip> chip, std::optional<Raw> raw) {
    SimD3xxChip* c = chip.get();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (raw) raw_fields[c] = *raw;
        chips.push_back(std::move(chip));
    }
    // Done after the mutex is released, since this calls into the board. The queue callable reads
    // board_channel_ at each use, so set_board_channel redirects later output. The pointer `c`
    // stays valid when the vector grows, because only the owning pointers move.
    if (c->board)
        connect_chip(*c->board, mutex, cv, [c]() -> FifoQueue& { return c->in[c->board_channel_]; },
                     [c] { c->unplug(); });
    return *c;
}

SimD3xxChip& SimD3xx::add_device(D3xxInfo info, Board* board) {
    // The constructor is private and std::make_unique is no friend, hence the plain new.
    return attach(std::unique_ptr<SimD3xxChip>(new SimD3xxChip(*this, std::move(info), board)), std::nullopt);
}

SimD3xxChip& SimD3xx::add_raw_device(D3xxInfo info, const char (&serial)[32], const char (&description)[32],
                                     Board* board) {
    Raw raw;
    // All 32 bytes are copied, so embedded zeros and a missing terminator survive into the device
    // list.
    std::memcpy(raw.serial, serial, 32);
    std::memcpy(raw.description, description, 32);
    return attach(std::unique_ptr<SimD3xxChip>(new SimD3xxChip(*this, std::move(info), board)), raw);
}

void SimD3xx::fail_create_device_info_list(FT_STATUS status) { set_locked(mutex, create_list_status, status); }
void SimD3xx::fail_get_device_info_list(FT_STATUS status) { set_locked(mutex, get_list_status, status); }
void SimD3xx::report_device_count(uint32_t count) { set_locked(mutex, reported_count, count); }
void SimD3xx::fail_set_transfer_params(FT_STATUS status) { set_locked(mutex, transfer_status, status); }
void SimD3xx::fail_create(FT_STATUS status) { set_locked(mutex, create_status, status); }

SIMBOARD_LOCKED_GETTER(SimD3xx, mutex, std::vector<SimD3xx::TransferParams>, transfer_params, params)
SIMBOARD_LOCKED_GETTER(SimD3xx, mutex, std::vector<std::string>, create_serials, serials)
SIMBOARD_LOCKED_GETTER(SimD3xx, mutex, std::vector<std::string>, violations, violations_)

bool SimD3xx::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    return wait_polling(mutex, cv, pred, timeout);
}

// Needs `mutex`, like its callers, as it appends to the shared list.
void SimD3xx::violation(std::string what) { violations_.push_back(std::move(what)); }

SimD3xx::Session* SimD3xx::session_of(FT_HANDLE handle, const char* call) {
    if (!handle) {
        violation(std::string(call) + " on a null handle");
        return nullptr;
    }
    // A handle is the address of its Session. It is only compared until a match is found, so an
    // unknown handle is never dereferenced.
    for (auto& s : sessions)
        if (s.get() == handle) {
            if (!s->open) {
                violation(std::string(call) + " on a closed handle");
                return nullptr;
            }
            return s.get();
        }
    violation(std::string(call) + " on an unknown handle");
    return nullptr;
}

// An injected FT_OK is used up like any other status, and the callers then carry on. With FT_OK
// and FT_TIMEOUT queued for "read_pipe", the first read runs normally and the second returns
// FT_TIMEOUT. Needs `mutex`.
std::optional<FT_STATUS> SimD3xx::take_injected(SimD3xxChip& chip, const std::string& kind) {
    auto it = chip.injected.find(kind);
    if (it == chip.injected.end() || it->second.empty()) return std::nullopt;
    FT_STATUS st = it->second.front();
    it->second.pop_front();
    return st;
}

FT_STATUS SimD3xx::create_device_info_list(uint32_t* numDevices) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    // An injected failure is used up here and leaves *numDevices untouched.
    if (create_list_status) {
        FT_STATUS st = *create_list_status;
        create_list_status.reset();
        return st;
    }
    uint32_t n = 0;
    for (auto& c : chips)
        if (!c->gone) ++n;
    *numDevices = n;
    return FT_OK;
}

FT_STATUS SimD3xx::get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    if (get_list_status) {
        FT_STATUS st = *get_list_status;
        get_list_status.reset();
        return st;
    }
    // *numDevices is both input and output: the room in `list` has to be read before the count
    // overwrites it. With three chips present and room for two, two nodes are filled and 3 is
    // reported.
    const uint32_t room = *numDevices;
    uint32_t n = 0;
    for (auto& c : chips) {
        if (c->gone) continue;
        if (n < room) {
            auto& node = list[n];
            // Zeroed first, so a short serial or description ends in zeros; one of 32 or more
            // characters fills its 32 bytes without a NUL.
            std::memset(&node, 0, sizeof node);
            node.flags = c->info_.flags;
            node.type = c->info_.type;
            node.id = c->info_.id;
            node.location_id = c->info_.location;
            if (auto raw = raw_fields.find(c.get()); raw != raw_fields.end()) {
                std::memcpy(node.serial_number, raw->second.serial, 32);
                std::memcpy(node.description, raw->second.description, 32);
            } else {
                std::memcpy(node.serial_number, c->info_.serial.data(), std::min<std::size_t>(32, c->info_.serial.size()));
                std::memcpy(node.description, c->info_.description.data(),
                            std::min<std::size_t>(32, c->info_.description.size()));
            }
        }
        ++n;
    }
    *numDevices = reported_count ? *reported_count : n;
    reported_count.reset();
    return FT_OK;
}

FT_STATUS SimD3xx::set_transfer_params(FT_TRANSFER_CONF* config, uint32_t fifo) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    const auto* bytes = reinterpret_cast<const uint8_t*>(config);
    // Recorded before the injected failure is looked at, so failed calls show up in
    // transfer_params() too.
    params.push_back({std::vector<uint8_t>(bytes, bytes + sizeof(FT_TRANSFER_CONF)), fifo});
    if (transfer_status) {
        FT_STATUS st = *transfer_status;
        transfer_status.reset();
        return st;
    }
    return FT_OK;
}

FT_STATUS SimD3xx::create(void* arg, uint32_t flags, FT_HANDLE* handle) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    // Only recorded; the open goes on as if the flag had been right.
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) violation("FT_Create without the serial-number flag");
    std::string serial = arg ? static_cast<const char*>(arg) : "";
    serials.push_back(serial);
    if (create_status) {
        FT_STATUS st = *create_status;
        create_status.reset();
        return st;
    }
    // With equal serials, the first chip attached that is still plugged in wins.
    for (auto& c : chips) {
        if (c->gone) continue;
        std::string chip_serial = c->info_.serial;
        // Raw serial bytes take precedence over info_.serial. They may lack a NUL, so the length
        // is bounded at 32.
        if (auto raw = raw_fields.find(c.get()); raw != raw_fields.end())
            chip_serial.assign(raw->second.serial, strnlen(raw->second.serial, 32));
        if (chip_serial != serial) continue;
        // Each open gets its own session, so abort counts and busy pipes are kept per handle even
        // when one chip is opened twice.
        sessions.push_back(std::make_unique<Session>());
        sessions.back()->chip = c.get();
        ++c->n_opens;
        ++c->open_handles;
        *handle = sessions.back().get();
        return FT_OK;
    }
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS SimD3xx::read_pipe_ex(FT_HANDLE handle, uint8_t fifo, uint8_t* buffer, uint32_t length,
                                uint32_t* transferred, uint32_t timeoutMs) {
    call_scope scope;
    std::unique_lock<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_ReadPipeEx");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    ++chip.n_read_ex;
    *transferred = 0;
    // FIFO channel 1 becomes IN pipe 0x83, and read_in subtracts 0x82 to get channel 1 back. Both
    // read calls thus share the busy mark and the abort count of a pipe.
    return read_in(lock, *s, static_cast<uint8_t>(0x82 + fifo), "read_pipe_ex", buffer, length, transferred,
                   timeoutMs);
}

FT_STATUS SimD3xx::set_pipe_timeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeoutMs) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_SetPipeTimeout");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    // Bit 0x80 of a USB endpoint address marks the IN direction, which selects the kind. An
    // injected failure leaves the earlier time-out in force.
    if (auto st = take_injected(chip, pipe & 0x80 ? "set_pipe_timeout_in" : "set_pipe_timeout_out"); st && *st)
        return *st;
    chip.timeouts[pipe] = timeoutMs;
    return FT_OK;
}

FT_STATUS SimD3xx::get_read_queue_status(FT_HANDLE handle, uint8_t channel, uint32_t* queued) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_GetReadQueueStatus");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    ++chip.n_queries;
    chip.channels.insert(channel);
    cv.notify_all();  // wait_until on the query count
    *queued = 0;
    if (auto st = take_injected(chip, "queue_status"); st && *st) return *st;
    if (chip.gone) return FT_DEVICE_NOT_CONNECTED;
    auto& q = chip.in[channel];
    // Added in 64 bits and then capped, so a large queue plus a stream source cannot wrap to a
    // small number.
    uint64_t n = q.bytes + (q.pattern.empty() ? 0 : q.pattern_queued);
    *queued = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
    return FT_OK;
}

FT_STATUS SimD3xx::read_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                             uint32_t* transferred, void*) {
    call_scope scope;
    std::unique_lock<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_ReadPipe");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    ++chip.n_reads;
    chip.rpipes.insert(pipe);
    *transferred = 0;
    // Without a set time-out the read waits until data, an abort or an unplug.
    uint32_t timeout = infinite;
    if (auto t = chip.timeouts.find(pipe); t != chip.timeouts.end()) timeout = t->second;
    return read_in(lock, *s, pipe, "read_pipe", buffer, length, transferred, timeout);
}

FT_STATUS SimD3xx::read_in(std::unique_lock<std::mutex>& lock, Session& s, uint8_t pipe, const char* kind,
                           uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeoutMs) {
    auto& chip = *s.chip;
    // A second read on the pipe is recorded as misuse but still runs. The guard below removes the
    // mark on every way out.
    if (!s.busy_pipes.insert(pipe).second) violation("two read calls at once on one pipe");
    struct release {
        Session& s;
        uint8_t pipe;
        ~release() { s.busy_pipes.erase(pipe); }
    } busy{s, pipe};

    // Looked at before the unplug test, so an injected status wins even on a chip that is gone.
    if (auto st = take_injected(chip, kind); st && *st) return *st;
    const uint8_t channel = static_cast<uint8_t>(pipe - 0x82);
    // Aborts are counted rather than flagged. If this read starts at 3 and an abort raises the
    // count to 4, the read sees the difference and ends; the next read starts at 4 and is
    // unaffected, with nothing to reset.
    const uint64_t generation = s.abort_generation[pipe];
    const bool timed = timeoutMs != 0 && timeoutMs != infinite;
    // Used only when `timed` is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct waiting {
        SimD3xxChip& chip;
        bool counted = false;
        // Runs while the caller still holds the lock, so the count needs no locking of its own. A
        // read that never had to wait was not counted and takes nothing off.
        ~waiting() {
            if (counted) --chip.n_waiting;
        }
    } wait_record{chip};
    // The order of the tests sets the outcome when several things hold: an unplug beats an abort,
    // an abort beats queued data, and data beats an expired deadline. Looping also covers spurious
    // wake-ups and data that another read took first.
    for (;;) {
        if (chip.gone) return FT_DEVICE_NOT_CONNECTED;
        if (s.abort_generation[pipe] != generation) {
            ++chip.n_aborted_reads;
            return FT_OPERATION_ABORTED;
        }
        auto& q = chip.in[channel];
        if (q.bytes > 0 || (!q.pattern.empty() && q.pattern_queued > 0)) {
            *transferred = static_cast<uint32_t>(q.take(buffer, length, q.pattern_queued));
            return FT_OK;
        }
        if (timed && !chip.hold_timeouts && std::chrono::steady_clock::now() >= deadline) return FT_TIMEOUT;
        // Counted once per call, however often it wakes. The mutex stays held from here until the
        // wait releases it, so a test that sees this read counted knows it is waiting, and no
        // notification falls in between.
        if (!wait_record.counted) {
            wait_record.counted = true;
            ++chip.n_waiting;
            cv.notify_all();  // wait_until on waiting_reads
        }
        if (timed && !chip.hold_timeouts)
            cv.wait_until(lock, deadline);
        else
            cv.wait(lock);
    }
}

FT_STATUS SimD3xx::write_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, void*) {
    call_scope scope;
    std::unique_lock<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_WritePipe");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    ++chip.n_writes;
    chip.wpipes.insert(pipe);
    *transferred = 0;
    if (!s->busy_pipes.insert(pipe).second) violation("two FT_WritePipe calls at once on one pipe");
    // Cleared under the lock, before the board is fed without it.
    struct release {
        Session* s;
        uint8_t pipe;
        bool armed = true;
        // Erases at most once. After the early release the destructor must not touch busy_pipes:
        // the mutex is no longer held, and the entry may belong to a newer write on the same pipe.
        void now() {
            if (armed) s->busy_pipes.erase(pipe);
            armed = false;
        }
        ~release() { now(); }
    } busy{s, pipe};

    if (auto st = take_injected(chip, "write_pipe"); st && *st) return *st;
    if (chip.gone) return FT_DEVICE_NOT_CONNECTED;
    uint32_t n = length;
    FT_STATUS result = FT_OK;
    if (chip.stalled) {
        const uint64_t generation = s->abort_generation[pipe];
        // Applies when the host set no time-out for this pipe, so a stalled write still ends.
        uint32_t timeout = 10;
        if (auto t = chip.timeouts.find(pipe); t != chip.timeouts.end()) timeout = t->second;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        // The waiting happens in the condition itself. It ends on an unplug, an abort, a cleared
        // stall or the deadline, and the tests after it find out which; a stall cleared right at
        // the deadline still lets the whole write through.
        while (!chip.gone && s->abort_generation[pipe] == generation && chip.stalled &&
               cv.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
        if (chip.gone) return FT_DEVICE_NOT_CONNECTED;
        if (s->abort_generation[pipe] != generation) return FT_OPERATION_ABORTED;
        if (chip.stalled) {
            // With a partial size of 8, a write of 100 bytes passes on 8 and one of 5 passes on
            // all 5; both return FT_TIMEOUT.
            n = std::min(length, chip.stall_partial);
            result = FT_TIMEOUT;
        }
    }
    // Holds only the bytes that were passed on, so writes that ended by an abort, an unplug or an
    // injected failure leave nothing here.
    if (chip.keep || !chip.board) chip.written_.insert(chip.written_.end(), buffer, buffer + n);
    Board* board = chip.board;
    busy.now();
    lock.unlock();
    // Outside the library's lock: the board's own lock is taken here and
    // around its output, which takes ours.
    if (board && n > 0) board->feed(std::span<const uint8_t>(buffer, n));
    *transferred = n;
    return result;
}

FT_STATUS SimD3xx::abort_pipe(FT_HANDLE handle, uint8_t pipe) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_AbortPipe");
    if (!s) return FT_INVALID_HANDLE;
    auto& chip = *s->chip;
    ++chip.n_calls;
    chip.aborts.push_back(pipe);
    // Raised even when no call is pending, which is harmless because later calls take the new
    // count as their start.
    ++s->abort_generation[pipe];
    // Wakes every waiter of the library; those on other pipes or handles find their own count
    // unchanged and wait on.
    cv.notify_all();
    return FT_OK;
}

FT_STATUS SimD3xx::close(FT_HANDLE handle) {
    call_scope scope;
    std::lock_guard<std::mutex> lock(mutex);
    Session* s = session_of(handle, "FT_Close");
    if (!s) return FT_INVALID_HANDLE;
    // A pending call is recorded as misuse, but the close still takes place.
    if (!s->busy_pipes.empty()) violation("FT_Close while a pipe call is pending");
    // The session is only marked, not removed, so a later call on this handle is reported as
    // closed rather than unknown.
    s->open = false;
    auto& chip = *s->chip;
    ++chip.n_calls;
    ++chip.n_closes;
    // Counts handles, so the chip still reads as open while another handle to it is in use.
    --chip.open_handles;
    cv.notify_all();
    return FT_OK;
}

}  // namespace simboard
