/*
 * Simulates a board at the far end of a byte link. Bus is the memory behind it: sparse pages
 * overlaid by mappings, hooks and forced statuses, under one mutex. Board owns a thread that
 * splits and decodes fed bytes into requests, runs these on the Bus and queues the answers by due
 * time; pushes, posted tasks and unplugging share that queue, so output leaves from one thread.
 * Faults act either before the bus transfer or on the finished answer. Link callbacks and posted
 * tasks run without the Board's mutex, so they may call back into it.
 */
#include "board.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace simboard {

namespace {

bool covers(uint32_t first, uint32_t last, uint32_t address)
{
    return first <= address && address <= last;
}

// Frame positions that hold data bytes (not code bytes) of some lane.
std::vector<std::size_t> data_positions(std::span<const uint8_t> frame)
{
    std::vector<std::size_t> out;
    const std::size_t slots = frame.size() / 4;
    for (unsigned k = 0; k < 4 && slots > 0; ++k) {
        // In each of the four lanes a code byte is one more than the number of data bytes before
        // the next code byte. A lane 03 11 22 02 33 has its data in slots 1, 2 and 4, which for
        // lane 0 are frame positions 4, 8 and 16. A code byte of 0 is taken as having no data.
        unsigned remaining = frame[k] ? frame[k] - 1u : 0u;
        for (std::size_t s = 1; s < slots; ++s) {
            const uint8_t b = frame[4 * s + k];
            if (remaining == 0)
                remaining = b ? b - 1u : 0u;
            else {
                out.push_back(4 * s + k);
                --remaining;
            }
        }
    }
    // Positions were collected lane by lane, so it is the sorting that makes back() the last data
    // byte of the frame.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Bus

Bus::Bus() = default;

// The low two address bits are dropped, so 0x1001 reads the word at 0x1000.
uint32_t Bus::mem_read(uint32_t address) const
{
    const uint32_t word = address >> 2;
    auto it = pages.find(word >> page_bits);
    if (it == pages.end() || !it->second)
        return 0;
    return it->second[word & ((1u << page_bits) - 1)];
}

void Bus::mem_write(uint32_t address, uint32_t value)
{
    const uint32_t word = address >> 2;
    auto it = pages.find(word >> page_bits);
    if (it == pages.end()) {
        // Absent pages read as zero, so a zero needs no page.
        if (value == 0)
            return;
        it = pages.emplace(word >> page_bits, std::make_unique<uint32_t[]>(1u << page_bits)).first;  // zero-filled
    }
    auto& page = it->second;
    page[word & ((1u << page_bits) - 1)] = value;
}

// Reads memory directly: no hook runs, no override is consumed, mappings are ignored and nothing
// is logged. The poke functions write in the same way.
uint32_t Bus::peek(uint32_t address) const
{
    std::lock_guard lock(mutex);
    return mem_read(address);
}

std::vector<uint32_t> Bus::peek(uint32_t address, std::size_t count) const
{
    std::lock_guard lock(mutex);
    std::vector<uint32_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = mem_read(address + 4 * static_cast<uint32_t>(i));
    return out;
}

void Bus::poke(uint32_t address, uint32_t value)
{
    std::lock_guard lock(mutex);
    mem_write(address, value);
}

void Bus::poke(uint32_t address, std::span<const uint32_t> words)
{
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < words.size(); ++i)
        mem_write(address + 4 * static_cast<uint32_t>(i), words[i]);
}

void Bus::clear_memory()
{
    std::lock_guard lock(mutex);
    pages.clear();
}

void Bus::set_default_mapped(bool mapped)
{
    std::lock_guard lock(mutex);
    default_mapped = mapped;
}

// Ranges are kept as a history, not merged; mapped() takes the newest one covering an address, so
// a hole is made by unmapping after mapping.
void Bus::map_memory(uint32_t first, uint32_t last)
{
    std::lock_guard lock(mutex);
    mappings.push_back({{first, last}, true});
}

void Bus::unmap(uint32_t first, uint32_t last)
{
    std::lock_guard lock(mutex);
    mappings.push_back({{first, last}, false});
}

// Handles come from one counter shared with transfer hooks and overrides, so a number names one
// entry across the three tables.
int Bus::add_hooks(uint32_t first, uint32_t last, ReadHook read, WriteHook write)
{
    std::lock_guard lock(mutex);
    const int h = next_handle++;
    hooks.push_back({h, {first, last}, std::move(read), std::move(write)});
    return h;
}

void Bus::remove_hooks(int handle)
{
    std::lock_guard lock(mutex);
    std::erase_if(hooks, [&](const Hooks& x) { return x.handle == handle; });
}

int Bus::add_transfer_hook(uint32_t first, uint32_t last, TransferHook hook)
{
    std::lock_guard lock(mutex);
    const int h = next_handle++;
    transfer_hooks.push_back({h, {first, last}, std::move(hook)});
    return h;
}

void Bus::remove_transfer_hook(int handle)
{
    std::lock_guard lock(mutex);
    std::erase_if(transfer_hooks, [&](const TransferHooks& x) { return x.handle == handle; });
}

int Bus::set_status(uint32_t first, uint32_t last, uint32_t status, Mode mode, std::optional<Op> op)
{
    std::lock_guard lock(mutex);
    const int h = next_handle++;
    overrides.push_back({h, {first, last}, status, mode, op});
    return h;
}

void Bus::clear_status(int handle)
{
    std::lock_guard lock(mutex);
    std::erase_if(overrides, [&](const Override& x) { return x.handle == handle; });
}

void Bus::clear_status()
{
    std::lock_guard lock(mutex);
    overrides.clear();
}

// The newest matching override wins. This lookup erases a one-shot entry, so it must be made once
// per access; has_override looks without consuming.
bool Bus::find_override(Op op, uint32_t address, uint32_t& status)
{
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
        if (!covers(it->range.first, it->range.last, address) || (it->op && *it->op != op))
            continue;
        status = it->status;
        // base() of a reverse iterator points one element past it, so stepping on by one first
        // yields the forward iterator of this same entry.
        if (it->mode == Mode::once)
            overrides.erase(std::next(it).base());
        return true;
    }
    return false;
}

bool Bus::has_override(Op op, uint32_t address) const
{
    return std::any_of(overrides.begin(), overrides.end(), [&](const Override& o) {
        return covers(o.range.first, o.range.last, address) && (!o.op || *o.op == op);
    });
}

// The pointer leads into the hook table and holds only until that table changes. The newest range
// wins even if it lacks the wanted handler; the access then goes to memory, not to an older hook.
const Bus::Hooks* Bus::find_hooks(uint32_t address) const
{
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        if (covers(it->range.first, it->range.last, address))
            return &*it;
    return nullptr;
}

bool Bus::mapped(uint32_t address) const
{
    for (auto it = mappings.rbegin(); it != mappings.rend(); ++it)
        if (covers(it->range.first, it->range.last, address))
            return it->mapped;
    return default_mapped;
}

void Bus::log(Op op, uint32_t address, uint32_t value, uint32_t status)
{
    // Must be tested first: with a limit of 0 the next check would pop from an empty log.
    if (log_limit == 0)
        return;
    if (access_log.size() >= log_limit)
        access_log.pop_front();
    access_log.push_back({op, address, value, status});
}

// The caller holds the mutex. A forced error skips hook and memory and reads as 0. An override of
// STATUS_OK instead lets the access through even where nothing is mapped, and clears any error a
// hook reports.
uint32_t Bus::read_locked(uint32_t address, uint32_t& status)
{
    uint32_t value = 0;
    status = STATUS_OK;
    uint32_t forced = STATUS_OK;
    const bool overridden = find_override(Op::read, address, forced);
    if (overridden && forced != STATUS_OK) {
        status = forced;
    } else {
        if (auto h = find_hooks(address); h && h->read) {
            ReadHook hook = h->read;  // the hook may change the hook table
            value = hook(address, status);
        } else if (!overridden && !mapped(address)) {
            status = STATUS_DECODE_ERROR;
        } else {
            value = mem_read(address);
        }
        if (overridden)
            status = STATUS_OK;
    }
    log(Op::read, address, value, status);
    return value;
}

void Bus::write_locked(uint32_t address, uint32_t value, uint32_t& status)
{
    status = STATUS_OK;
    uint32_t forced = STATUS_OK;
    const bool overridden = find_override(Op::write, address, forced);
    if (overridden && forced != STATUS_OK) {
        status = forced;
    } else {
        if (auto h = find_hooks(address); h && h->write) {
            WriteHook hook = h->write;
            hook(address, value, status);
        } else if (!overridden && !mapped(address)) {
            status = STATUS_DECODE_ERROR;
        } else {
            mem_write(address, value);
        }
        if (overridden)
            status = STATUS_OK;
    }
    log(Op::write, address, value, status);
}

uint32_t Bus::read(uint32_t address, uint32_t& status)
{
    std::lock_guard lock(mutex);
    return read_locked(address, status);
}

void Bus::write(uint32_t address, uint32_t value, uint32_t& status)
{
    std::lock_guard lock(mutex);
    write_locked(address, value, status);
}

uint32_t Bus::transfer(Op op, uint32_t address, uint32_t count, Burst burst, std::vector<uint32_t>& data)
{
    std::lock_guard lock(mutex);
    if (op == Op::read)
        data.assign(count, 0);
    // A write with fewer words than announced touches only those present: count 4 with 2 data
    // words writes 2.
    const uint32_t n = op == Op::read ? count : std::min<uint32_t>(count, static_cast<uint32_t>(data.size()));
    // A forced status at the start address has to take effect, so it rules out the transfer hooks
    // and the words are handled one by one. Only the newest covering hook is asked; if it returns
    // no status, the loop below does the work.
    if (!has_override(op, address)) {
        for (auto it = transfer_hooks.rbegin(); it != transfer_hooks.rend(); ++it) {
            if (!covers(it->range.first, it->range.last, address))
                continue;
            TransferHook hook = it->hook;  // the hook may change the hook table
            if (const std::optional<uint32_t> status = hook(op, address, count, burst, data)) {
                if (op == Op::read)
                    data.resize(count);
                for (uint32_t i = 0; i < n; ++i)
                    log(op, burst == Burst::incr ? address + 4 * i : address, data[i], *status);
                return *status;
            }
            break;
        }
    }
    bool failed = false, only_bits = true;
    // Decode and slave errors of different words are ORed, so a burst that meets both reports
    // both. If a word fails with another status, the OR would be misleading, and the first failing
    // word's status is returned instead.
    uint32_t bits = 0, first_failure = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = burst == Burst::incr ? address + 4 * i : address;
        uint32_t ws = STATUS_OK;
        if (op == Op::read)
            data[i] = read_locked(a, ws);
        else
            write_locked(a, data[i], ws);
        if (ws == STATUS_OK)
            continue;
        if (!failed)
            first_failure = ws;
        failed = true;
        if (ws == STATUS_DECODE_ERROR || ws == STATUS_SLAVE_ERROR)
            bits |= ws;
        else
            only_bits = false;
    }
    if (!failed)
        return STATUS_OK;
    return only_bits ? bits : first_failure;
}

std::vector<BusAccess> Bus::accesses() const
{
    std::lock_guard lock(mutex);
    return {access_log.begin(), access_log.end()};
}

void Bus::clear_log()
{
    std::lock_guard lock(mutex);
    access_log.clear();
}

void Bus::set_log_limit(std::size_t entries)
{
    std::lock_guard lock(mutex);
    log_limit = entries;
    while (access_log.size() > log_limit)
        access_log.pop_front();
}

// ---------------------------------------------------------------- Board

Board::Board() : Board(Options{}) {}

Board::Board(Options options) : options_(options)
{
    thread = std::thread([this] { run(); });
}

// Items still queued are dropped, as run() leaves its loop at the next check of stopping. The flag
// is set under the mutex so that the thread cannot miss it between its check and its wait.
Board::~Board()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    thread.join();
}

// The output is held by shared_ptr so that emit() can keep it alive while calling it unlocked. The
// new generation makes run() discard input fed before this call.
void Board::connect(Output out, std::function<void()> unplug)
{
    std::lock_guard lock(mutex);
    output = out ? std::make_shared<const Output>(std::move(out)) : nullptr;
    unplug_action = std::move(unplug);
    is_plugged = true;
    ++generation;
    // Answers and frames meant for an earlier link do not reach the new one.
    std::erase_if(queue, [](const auto& e) { return e.second.kind != Item::Kind::task; });
    state_cv.notify_all();
}

// When this returns on another thread, no output or unplug callback is still running, so what they
// refer to may be destroyed. On the board thread the wait is skipped, since it would wait for its
// own call to end.
void Board::disconnect()
{
    std::unique_lock lock(mutex);
    output.reset();
    unplug_action = nullptr;
    is_plugged = false;
    if (std::this_thread::get_id() != thread_id)
        state_cv.wait(lock, [&] { return output_calls == 0; });
}

void Board::feed(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(mutex);
        input.push_back({generation, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    cv.notify_all();
}

// The sequence number keeps items with equal due times in the order they were queued and makes
// each key unique. The notify lets the thread shorten its wait if this item is now the earliest.
void Board::schedule(clock::time_point due, Item item)
{
    {
        std::lock_guard lock(mutex);
        queue.emplace(std::make_pair(due, sequence++), std::move(item));
    }
    cv.notify_all();
}

// An explicit n does not advance the counter, and its bit 31 is masked off: n = 0x80000005 gives
// the same id as n = 5.
uint32_t Board::next_push_id(std::optional<uint32_t> n)
{
    std::lock_guard lock(mutex);
    return PUSH_ID | ((n ? *n : push_counter++) & 0x7FFFFFFFu);
}

void Board::push_read(uint32_t address, std::vector<uint32_t> data, uint32_t status, Burst burst,
                      std::optional<uint32_t> n)
{
    std::vector<uint32_t> payload;
    payload.reserve(data.size() + 4);
    payload.push_back(next_push_id(n));
    payload.push_back(address);
    payload.push_back(count_word(static_cast<uint32_t>(data.size()), burst, false));
    payload.insert(payload.end(), data.begin(), data.end());
    payload.push_back(status);
    push_packet(options_.read_channel, std::move(payload));
}

void Board::push_write(uint32_t address, uint32_t count, uint32_t status, Burst burst, std::optional<uint32_t> n)
{
    push_packet(options_.write_channel, {next_push_id(n), address, count_word(count, burst, false), status});
}

void Board::push_packet(uint8_t channel, std::vector<uint32_t> payload)
{
    push_stream(channel, payload);
}

void Board::push_stream(uint8_t channel, std::span<const uint32_t> payload)
{
    Item item;
    item.bytes = encode_packet(channel, payload);
    schedule(clock::now(), std::move(item));
}

// Sent as given, without encoding, so broken frames and stray bytes can be produced.
void Board::send_bytes(std::vector<uint8_t> bytes)
{
    Item item;
    item.bytes = std::move(bytes);
    schedule(clock::now(), std::move(item));
}

// Runs on the board thread, where it holds up requests and output until it returns. Queued tasks
// survive connect(), unlike frames.
void Board::post(std::function<void()> task, std::chrono::microseconds delay)
{
    Item item;
    item.kind = Item::Kind::task;
    item.task = std::move(task);
    schedule(clock::now() + delay, std::move(item));
}

int Board::add_fault(Fault fault)
{
    std::lock_guard lock(mutex);
    const int h = next_rule++;
    rules.push_back({h, fault});
    return h;
}

void Board::remove_fault(int handle)
{
    std::lock_guard lock(mutex);
    std::erase_if(rules, [&](const Rule& r) { return r.handle == handle; });
}

void Board::clear_faults()
{
    std::lock_guard lock(mutex);
    rules.clear();
}

void Board::set_answer_delay(std::chrono::microseconds delay)
{
    std::lock_guard lock(mutex);
    answer_delay = delay;
}

// Goes through the queue, so output that was due earlier is sent first; what comes later is
// dropped by emit().
void Board::unplug()
{
    Item item;
    item.kind = Item::Kind::unplug;
    schedule(clock::now(), std::move(item));
}

bool Board::plugged() const
{
    std::lock_guard lock(mutex);
    return is_plugged;
}

std::vector<Request> Board::requests() const
{
    std::lock_guard lock(mutex);
    return {request_log.begin(), request_log.end()};
}

std::vector<Packet> Board::packets() const
{
    std::lock_guard lock(mutex);
    return packet_log;
}

void Board::clear_requests()
{
    std::lock_guard lock(mutex);
    request_log.clear();
    packet_log.clear();
}

// Requests are logged before they reach the bus, so success does not mean they were served. The
// count is the log's current size, so a log limit below n keeps it from being met.
bool Board::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return state_cv.wait_for(lock, timeout, [&] { return request_log.size() >= n; });
}

// Answers and pushes waiting for their time count as work, while tasks due in the future do not.
// Called on the board thread this can only time out, since busy is set during the call.
bool Board::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return state_cv.wait_for(lock, timeout, [&] {
        if (!input.empty() || busy)
            return false;
        const auto now = clock::now();
        for (auto& [key, item] : queue)
            if (item.kind != Item::Kind::task || key.first <= now)
                return false;
        return true;
    });
}

void Board::set_packet_handler(PacketHandler handler)
{
    std::lock_guard lock(mutex);
    packet_handler = std::move(handler);
}

BoardStats Board::stats() const
{
    std::lock_guard lock(mutex);
    return stats_;
}

void Board::set_request_log_limit(std::size_t entries)
{
    std::lock_guard lock(mutex);
    request_log_limit = entries;
    while (request_log.size() > request_log_limit)
        request_log.pop_front();
}

// ---- board thread

void Board::run()
{
    std::unique_lock lock(mutex);
    thread_id = std::this_thread::get_id();
    // Output and input take turns while both wait, so that neither a steady
    // stream of requests nor a model that queues output from a thread of its
    // own (the time-tag streamer) can starve the other.
    bool input_turn = false;
    while (!stopping) {
        // With items A and B due and chunks X and Y waiting, the order is A, X, B, Y.
        if (!queue.empty() && queue.begin()->first.first <= clock::now() && !(input_turn && !input.empty())) {
            // Extracting the node takes the item out of the map, so other threads can change the
            // queue while it is emitted unlocked. busy keeps wait_idle from overlooking it.
            auto node = queue.extract(queue.begin());
            input_turn = true;
            busy = true;
            lock.unlock();
            emit(node.mapped());
            lock.lock();
            busy = false;
            state_cv.notify_all();
            continue;
        }
        if (!input.empty()) {
            input_turn = false;
            auto chunk = std::move(input.front());
            input.pop_front();
            const bool accept = is_plugged && chunk.generation == generation;
            const uint64_t gen = generation;
            busy = true;
            lock.unlock();
            // Only this thread uses the splitter, so it needs no lock. Resetting it on a new
            // generation keeps half a frame of the old link from being joined to the new link's
            // first bytes.
            if (gen != splitter_generation) {
                splitter.reset();
                splitter_generation = gen;
            }
            if (accept)
                splitter.push(chunk.bytes, [this](std::span<const uint8_t> f) { handle_frame(f); });
            lock.lock();
            busy = false;
            state_cv.notify_all();
            continue;
        }
        if (queue.empty())
            cv.wait(lock);
        else
            cv.wait_until(lock, queue.begin()->first.first);
        ++stats_.wakeups;
    }
}

void Board::emit(Item& item)
{
    switch (item.kind) {
    case Item::Kind::task:
        // An exception leaving the thread function would end the process.
        try {
            item.task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simboard: posted task threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "simboard: posted task threw\n");
        }
        return;
    case Item::Kind::unplug: {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            if (!is_plugged)
                return;
            // Cleared before the action runs, so a second unplug does nothing and later output is
            // dropped. Raising output_calls makes disconnect() wait for the action.
            is_plugged = false;
            action = unplug_action;
            ++output_calls;
        }
        if (action)
            action();
        std::lock_guard lock(mutex);
        --output_calls;
        state_cv.notify_all();
        return;
    }
    case Item::Kind::bytes: {
        std::shared_ptr<const Output> out;
        std::vector<Item> released;
        {
            std::lock_guard lock(mutex);
            if (!is_plugged || !output)
                return;
            out = output;
            ++output_calls;
            // An ordinary answer releases the held ones, which then follow it; that is how
            // reordering comes about. Pushes release nothing, and a held answer whose time runs
            // out goes alone.
            if (item.answer && !item.held) {
                for (auto it = queue.begin(); it != queue.end();) {
                    if (it->second.held) {
                        released.push_back(std::move(it->second));
                        it = queue.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        (*out)(std::move(item.bytes));
        for (auto& r : released)
            (*out)(std::move(r.bytes));
        std::lock_guard lock(mutex);
        (item.answer ? stats_.answers : stats_.pushes) += 1;
        stats_.answers += released.size();
        --output_calls;
        state_cv.notify_all();
        return;
    }
    }
}

// A frame that fails to decode is counted and gets no answer. Packets on channels other than the
// two request channels are logged and given to the handler, which is copied and called outside the
// lock so that it may replace itself.
void Board::handle_frame(std::span<const uint8_t> frame)
{
    auto r = decode_packet(frame);
    if (r.error != FrameError::none) {
        std::lock_guard lock(mutex);
        switch (r.error) {
        case FrameError::too_short: ++stats_.too_short; break;
        case FrameError::malformed: ++stats_.malformed; break;
        default: ++stats_.bad_crc; break;
        }
        state_cv.notify_all();
        return;
    }
    const uint8_t channel = r.packet.channel();
    {
        std::lock_guard lock(mutex);
        ++stats_.frames;
    }
    if (channel == options_.read_channel) {
        handle_request(channel, Op::read, r.packet.payload);
    } else if (channel == options_.write_channel) {
        handle_request(channel, Op::write, r.packet.payload);
    } else {
        PacketHandler handler;
        {
            std::lock_guard lock(mutex);
            packet_log.push_back(r.packet);
            handler = packet_handler;
            state_cv.notify_all();
        }
        if (handler)
            handler(channel, std::move(r.packet.payload));
    }
}

void Board::handle_request(uint8_t channel, Op op, std::vector<uint32_t>& payload)
{
    if (payload.size() < 3) {
        std::lock_guard lock(mutex);
        ++stats_.short_requests;
        state_cv.notify_all();
        return;
    }
    Request req;
    req.channel = channel;
    req.op = op;
    req.id = payload[0];
    req.address = payload[1];
    req.count_word = payload[2];
    if (op == Op::write)
        req.data.assign(payload.begin() + 3, payload.end());

    std::vector<Fault> faults;
    std::chrono::microseconds base_delay;
    {
        std::lock_guard lock(mutex);
        if (request_log_limit > 0) {
            if (request_log.size() >= request_log_limit)
                request_log.pop_front();
            request_log.push_back(req);
        }
        for (auto& rule : rules) {
            const Fault& f = rule.fault;
            if ((f.op && *f.op != op) || !covers(f.first, f.last, req.address) ||
                (f.count && *f.count != req.count()))
                continue;
            // With skip 2 and times 1 the first two matching requests pass, the third is hit and
            // the rule is then removed. A negative times never runs out. Several rules can hit one
            // request, in the order they were added.
            if (rule.skipped < f.skip) {
                ++rule.skipped;
                continue;
            }
            if (f.times >= 0 && rule.applied >= f.times)
                continue;
            ++rule.applied;
            faults.push_back(f);
        }
        std::erase_if(rules, [](const Rule& r) { return r.fault.times >= 0 && r.applied >= r.fault.times; });
        base_delay = answer_delay;
        state_cv.notify_all();
    }

    // These two act before the bus transfer, so the request leaves memory and hooks untouched.
    // With a dropped answer, by contrast, the write is still carried out.
    for (auto& f : faults) {
        if (f.action == Fault::Action::swallow)
            return;
        if (f.action == Fault::Action::unplug) {
            unplug();
            return;
        }
    }

    const uint32_t count = req.count();
    const Burst burst = req.burst();
    std::vector<uint32_t> answer;
    if (op == Op::read) {
        std::vector<uint32_t> data;
        const uint32_t status = bus_.transfer(Op::read, req.address, count, burst, data);
        answer.reserve(data.size() + 4);
        answer = {req.id, req.address, req.count_word};
        answer.insert(answer.end(), data.begin(), data.end());
        answer.push_back(status);
    } else {
        uint32_t status = bus_.transfer(Op::write, req.address, count, burst, req.data);
        if (req.data.size() < count)
            status = 1;  // fewer data words than announced: an internal error of the DataMover
        // A write that wants no answer ends here, though the faults matched to it already count as
        // applied.
        if (!req.respond())
            return;
        answer = {req.id, req.address, req.count_word, status};
    }

    std::vector<Outgoing> outs(1);
    outs[0].channel_word = channel;
    outs[0].payload = std::move(answer);
    outs[0].delay = base_delay;
    // Faults act in rule order on the answers built so far: wrong_id before duplicate gives two
    // wrong ids, after it only the first copy is wrong. Changed payloads are encoded afterwards,
    // so the frame is built around the altered words.
    for (auto& f : faults) {
        switch (f.action) {
        case Fault::Action::delay:
            for (auto& o : outs)
                o.delay += f.delay;
            break;
        case Fault::Action::drop:
            outs.clear();
            break;
        case Fault::Action::duplicate: {
            const std::size_t n = outs.size();
            for (std::size_t i = 0; i < n; ++i)
                outs.push_back(outs[i]);
            break;
        }
        case Fault::Action::reorder:
            for (auto& o : outs) {
                o.held = true;
                // The time limit sends the answer even if no other one comes to release it;
                // without a given delay it is 1 s on top of the usual due time.
                o.hold = f.delay.count() > 0 ? f.delay : std::chrono::microseconds(std::chrono::seconds(1));
            }
            break;
        case Fault::Action::wrong_id:
            if (!outs.empty() && !outs[0].payload.empty())
                outs[0].payload[0] ^= f.id_xor;
            break;
        case Fault::Action::short_answer:
            for (auto& o : outs)
                if (o.payload.size() > f.keep_words)
                    o.payload.resize(f.keep_words);
            break;
        case Fault::Action::corrupt_byte:
            for (auto& o : outs)
                o.corrupt = f.byte_offset.value_or(SIZE_MAX);
            break;
        case Fault::Action::remove_byte:
            for (auto& o : outs)
                o.remove = f.byte_offset.value_or(SIZE_MAX);
            break;
        case Fault::Action::swallow:
        case Fault::Action::unplug:
            break;
        }
    }

    const auto now = clock::now();
    for (auto& o : outs) {
        Item item;
        item.answer = true;
        item.held = o.held;
        item.bytes = frame_of(o);
        schedule(now + o.delay + (o.held ? o.hold : std::chrono::microseconds(0)), std::move(item));
    }
}

std::vector<uint8_t> Board::frame_of(const Outgoing& o) const
{
    auto bytes = encode_packet(o.channel_word, std::span<const uint32_t>(o.payload), false);
    if (o.corrupt) {
        std::size_t pos = *o.corrupt;
        if (pos == SIZE_MAX) {
            // A data byte is chosen because changing a code byte would also shift where the lane's
            // later code bytes are read.
            auto data = data_positions(bytes);
            pos = data.empty() ? bytes.size() - 1 : data.back();
        }
        if (pos < bytes.size()) {
            // Zero is the delimiter's value and must not arise here: 0x12 becomes 0x47, but 0x55
            // would become 0 and is sent as 0xAA.
            uint8_t b = bytes[pos] ^ 0x55;
            bytes[pos] = b ? b : 0xAA;
        }
    }
    if (o.remove && !bytes.empty()) {
        // The default is the middle: of 40 bytes, index 20 goes and each later byte moves to the
        // neighbouring lane. An offset past the end changes nothing.
        std::size_t pos = *o.remove == SIZE_MAX ? bytes.size() / 2 : *o.remove;
        if (pos < bytes.size())
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    // Added after the damage, so the delimiter stays whole and the next frame can still be found.
    bytes.insert(bytes.end(), delimiter_size, 0);
    return bytes;
}

}  // namespace simboard
