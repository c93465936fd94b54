#pragma once
// The simulated board: the board's side of the wire protocol over a byte
// stream, a bus of word-addressed module models behind it, pushes, and
// scripted faults.
//
// Wire: host -> board bytes go into `Board::feed` (any chunking); frames end
// at zero bytes. Board -> host bytes go to the output sink that a frontend
// installs with `Board::connect` (in process: connect_in_process(); over a
// pseudo-terminal: PtyBoard). Requests are handled on the board's own thread,
// which also sends pushes, delayed answers and runs posted tasks.
//
// Transactions (channels configurable, 0 = read and 1 = write by default):
//   read request  payload [id, address, count word]
//   read answer           [id, address, count word (echoed), data..., status]
//   write request         [id, address, count word, data...]
//   write answer          [id, address, count word (echoed), status]
//     count = count word AND 0x1FFFFF; bit 24 set = INCR (address + 4 per
//     word), clear = FIXED (same address for every word); bit 25 set = the
//     write is answered (reads are always answered).
// Pushes (identifier with bit 31 set):
//   read channel  [0x80000000|n, address, count word, data..., status]
//   write channel [0x80000000|n, address, count word, status]
//   channels 2 and up: any payload (push_packet).
// Status words: 8 OK, 2 decode error (unmapped), 4 slave error (refused);
// any value by override (Bus::set_status).
//
// Typical use (in process, with a test hook that hands Vorn a transport):
//   auto link = simboard::connect_in_process();     // see inprocess.h
//   link.board->bus().poke(0x100, {1, 2, 3});
//   ... open Vorn on std::move(link.transport) ...
//   link.board->add_fault({.action = Fault::Action::drop, .op = Op::read, .first = 0x100, .last = 0x100});
//   EXPECT_EQ(link.board->requests().size(), 1);

#include "board_codec.h"
#include "test_timeouts.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace simboard {

inline constexpr uint32_t STATUS_OK = 8;
inline constexpr uint32_t STATUS_DECODE_ERROR = 2;  ///< unmapped address
inline constexpr uint32_t STATUS_SLAVE_ERROR = 4;   ///< the module refused the access
inline constexpr uint32_t PUSH_ID = 0x80000000u;    ///< identifier bit of board-initiated transfers
inline constexpr uint32_t COUNT_MASK = 0x1FFFFFu;
inline constexpr uint32_t BURST_INCR_BIT = 1u << 24;
inline constexpr uint32_t RESPOND_BIT = 1u << 25;

enum class Op { read, write };
enum class Burst { fixed = 0, incr = 1 };

/// Count word as the host builds it.
inline uint32_t count_word(uint32_t count, Burst burst = Burst::incr, bool respond = true)
{
    return (count & COUNT_MASK) | (burst == Burst::incr ? BURST_INCR_BIT : 0u) | (respond ? RESPOND_BIT : 0u);
}

/// One word access on the bus, as logged.
struct BusAccess {
    Op op;
    uint32_t address;
    uint32_t value;   ///< word read (0 when refused) or written
    uint32_t status;  ///< 8 when it went through
};

/// The board's bus: byte addresses, 32-bit words. Each word access is
/// resolved in this order:
///  1. a status override covering the address (set_status): 8 lets the access
///     through to 2 or 4 (also on an unmapped address) with status 8; any
///     other value blocks it (a read gives 0, a write stores nothing) and
///     becomes the word's status;
///  2. hooks covering the address (add_hooks; the latest registration wins):
///     the hook runs with status preset to 8 and may change it; an empty hook
///     for that direction falls through to 3;
///  3. unmapped addresses (unmap, or everything when the default is unmapped)
///     give status 2 and no access;
///  4. memory (sparse, zero until written; the low two address bits are
///     ignored, so memory is word aligned).
/// A whole transfer (Bus::transfer, what the board does for a request) first
/// looks for a transfer hook covering its first address (add_transfer_hook;
/// the latest registration wins), for models that need the whole request at
/// once (an I2C transaction). A status override covering the first address
/// (in the transfer's direction) bypasses the transfer hook; so does a hook
/// that declines the request. Then each word goes the way above.
/// Methods are thread-safe. Hooks run under the bus lock, which is recursive:
/// a hook may call peek/poke and the other methods; it may also call the
/// Board's push and post methods.
class Bus {
public:
    using ReadHook = std::function<uint32_t(uint32_t address, uint32_t& status)>;
    using WriteHook = std::function<void(uint32_t address, uint32_t value, uint32_t& status)>;
    /// A whole transfer: direction, first address, word count, burst, and the
    /// data (a read's `count` zero words to fill; a write's words as
    /// received, perhaps fewer than `count`). Returns the transfer's status,
    /// or nullopt to leave the request to the per-word path.
    using TransferHook = std::function<std::optional<uint32_t>(Op op, uint32_t address, uint32_t count, Burst burst,
                                                               std::vector<uint32_t>& data)>;
    enum class Mode { once, persistent };

    Bus();

    // ---- memory, bypassing overrides, hooks and the log ----
    uint32_t peek(uint32_t address) const;
    std::vector<uint32_t> peek(uint32_t address, std::size_t count) const;  ///< INCR
    void poke(uint32_t address, uint32_t value);
    void poke(uint32_t address, std::span<const uint32_t> words);  ///< INCR
    void poke(uint32_t address, std::initializer_list<uint32_t> words)
    {
        poke(address, std::span<const uint32_t>(words.begin(), words.size()));
    }
    /// Forgets all memory contents.
    void clear_memory();

    // ---- mapping ----
    /// Whether addresses outside map_memory/unmap ranges are memory (the
    /// default) or unmapped.
    void set_default_mapped(bool mapped);
    /// [first, last] (byte addresses, both included) are memory / unmapped;
    /// later calls win over earlier ones where they overlap.
    void map_memory(uint32_t first, uint32_t last);
    void unmap(uint32_t first, uint32_t last);

    // ---- module models ----
    /// Hooks for [first, last]; returns a handle for remove_hooks. Either hook
    /// may be empty (that direction then goes on to the mapping and memory).
    int add_hooks(uint32_t first, uint32_t last, ReadHook read, WriteHook write = {});
    void remove_hooks(int handle);
    /// A transfer hook for requests whose first address lies in [first,
    /// last]; runs under the bus lock like the word hooks. Each word of a
    /// transfer it answers is logged with the transfer's status.
    int add_transfer_hook(uint32_t first, uint32_t last, TransferHook hook);
    void remove_transfer_hook(int handle);

    // ---- status overrides ----
    /// Gives `status` to accesses of [first, last] in the given directions
    /// (empty: both). `once`: only the next access of one word in the range;
    /// `persistent`: until cleared. The newest override covering an address wins.
    int set_status(uint32_t first, uint32_t last, uint32_t status, Mode mode = Mode::persistent,
                   std::optional<Op> op = std::nullopt);
    void clear_status(int handle);
    void clear_status();

    // ---- access (what the board does for a request; tests may call it) ----
    uint32_t read(uint32_t address, uint32_t& status);
    void write(uint32_t address, uint32_t value, uint32_t& status);
    /// One transfer: `count` words from `address`, stepping 4 bytes per word
    /// for INCR. Returns the combined status (see combine_status). For reads
    /// `data` receives `count` words; for writes it is the data to store.
    uint32_t transfer(Op op, uint32_t address, uint32_t count, Burst burst, std::vector<uint32_t>& data);

    /// The status of a transfer is 8 when every word gave 8; when the failing
    /// words gave only 2 and 4, their OR (2, 4 or 6: error bits accumulate);
    /// otherwise the first failing word's status.

    // ---- access log (bounded: the oldest entries go first) ----
    std::vector<BusAccess> accesses() const;
    void clear_log();
    void set_log_limit(std::size_t entries);  ///< 0 turns the log off

private:
    struct Range {
        uint32_t first, last;
    };
    struct Hooks {
        int handle;
        Range range;
        ReadHook read;
        WriteHook write;
    };
    struct TransferHooks {
        int handle;
        Range range;
        TransferHook hook;
    };
    struct Override {
        int handle;
        Range range;
        uint32_t status;
        Mode mode;
        std::optional<Op> op;
    };
    struct Mapping {
        Range range;
        bool mapped;
    };
    static constexpr unsigned page_bits = 10;  // words per page: 1024

    bool find_override(Op op, uint32_t address, uint32_t& status);
    bool has_override(Op op, uint32_t address) const;
    const Hooks* find_hooks(uint32_t address) const;
    bool mapped(uint32_t address) const;
    uint32_t mem_read(uint32_t address) const;
    void mem_write(uint32_t address, uint32_t value);
    void log(Op op, uint32_t address, uint32_t value, uint32_t status);
    uint32_t read_locked(uint32_t address, uint32_t& status);
    void write_locked(uint32_t address, uint32_t value, uint32_t& status);

    mutable std::recursive_mutex mutex;
    std::unordered_map<uint32_t, std::unique_ptr<uint32_t[]>> pages;
    bool default_mapped = true;
    std::vector<Mapping> mappings;
    std::vector<Hooks> hooks;
    std::vector<TransferHooks> transfer_hooks;
    std::vector<Override> overrides;
    int next_handle = 1;
    std::deque<BusAccess> access_log;
    std::size_t log_limit = 1u << 20;
};

/// A request as the board received it (transaction channels only).
struct Request {
    uint8_t channel = 0;
    Op op = Op::read;
    uint32_t id = 0;
    uint32_t address = 0;
    uint32_t count_word = 0;
    std::vector<uint32_t> data;  ///< write data as received

    uint32_t count() const { return count_word & COUNT_MASK; }
    Burst burst() const { return (count_word & BURST_INCR_BIT) ? Burst::incr : Burst::fixed; }
    bool respond() const { return (count_word & RESPOND_BIT) != 0; }
};

/// A scripted fault. It applies to requests that match (op, start address in
/// [first, last], count), after `skip` matching requests have passed, for
/// `times` requests (-1: for good). Several faults may apply to one request;
/// they act in the order they were added (duplicate then wrong_id sends a
/// wrong copy first, then the right one). A write without the answer bit
/// has no answer to change: only swallow and unplug act on it. Fields after
/// `skip` tune single actions. Designated initializers read well:
///   board.add_fault({.action = Fault::Action::delay, .op = Op::read, .delay = 200ms});
struct Fault {
    enum class Action {
        delay,         ///< the answer leaves `delay` later (later answers may overtake it)
        drop,          ///< the request is carried out, its answer is lost
        swallow,       ///< the request is ignored (no bus access, no answer): a mute board
        duplicate,     ///< the answer is sent twice
        reorder,       ///< the answer is held until the next answer has been sent (or `delay`, default 1 s)
        wrong_id,      ///< the (first) answer carries identifier XOR `id_xor`
        short_answer,  ///< the answer's payload is cut to `keep_words` words (default 3: header only)
        corrupt_byte,  ///< one data byte of the frame is changed (the host sees a bad CRC)
        remove_byte,   ///< one byte of the frame is removed (the host sees a malformed frame)
        unplug,        ///< the board unplugs when the request arrives; nothing is carried out
    };
    Action action = Action::drop;
    std::optional<Op> op{};           ///< empty: reads and writes
    uint32_t first = 0;               ///< request start address range
    uint32_t last = 0xFFFFFFFFu;
    std::optional<uint32_t> count{};  ///< request word count
    int times = -1;                   ///< -1: persistent; 1: one-shot; n: n requests
    int skip = 0;                     ///< matching requests to let pass first
    std::chrono::microseconds delay{0};
    uint32_t id_xor = 0x40000000u;
    std::size_t keep_words = 3;
    std::optional<std::size_t> byte_offset{};  ///< corrupt/remove: frame byte; empty: a data byte near the end / the middle
};

/// Counters of what the board saw and did.
struct BoardStats {
    std::size_t frames = 0;          ///< frames that decoded and passed the CRC
    std::size_t too_short = 0;       ///< refused frames, by reason
    std::size_t malformed = 0;
    std::size_t bad_crc = 0;
    std::size_t short_requests = 0;  ///< transaction packets under 3 words (ignored)
    std::size_t answers = 0;         ///< answer frames sent
    std::size_t pushes = 0;          ///< other output sent: pushes, send_bytes chunks
    std::size_t wakeups = 0;         ///< times the board thread slept for want of work and woke again
};

class Board {
public:
    struct Options {
        uint8_t read_channel = 0;
        uint8_t write_channel = 1;
    };
    using Output = std::function<void(std::vector<uint8_t> bytes)>;
    using PacketHandler = std::function<void(uint8_t channel, std::vector<uint32_t> payload)>;
    using clock = std::chrono::steady_clock;

    Board();
    explicit Board(Options options);
    /// Stops the board thread; queued output is dropped.
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Bus& bus() { return bus_; }
    const Options& options() const { return options_; }

    // ---- frontend ----
    /// Installs the output sink and the unplug action of a frontend and
    /// plugs the board in (a half-received frame, unhandled input and queued
    /// frames are dropped). Replaces any earlier frontend. `out` runs on the
    /// board thread; `unplug` too (when the board unplugs) and must make the
    /// host see its link lost. A new board is plugged in without a frontend:
    /// it handles what it is fed and drops its output.
    void connect(Output out, std::function<void()> unplug = {});
    /// Removes the frontend; waits until no call of its sink is running
    /// (unless called on the board thread). Output is dropped until the
    /// next connect.
    void disconnect();
    /// Host -> board bytes, any chunking. Only queues: never blocks on the
    /// board's work and may be called from any thread.
    void feed(std::span<const uint8_t> bytes);

    // ---- pushes and tasks (all sent or run on the board thread, in order) ----
    /// Read-channel push [0x80000000|n, address, count word, data..., status].
    /// n: empty = the board's push counter.
    void push_read(uint32_t address, std::vector<uint32_t> data, uint32_t status = STATUS_OK,
                   Burst burst = Burst::incr, std::optional<uint32_t> n = std::nullopt);
    /// Write-channel push [0x80000000|n, address, count word, status].
    void push_write(uint32_t address, uint32_t count, uint32_t status = STATUS_OK, Burst burst = Burst::incr,
                    std::optional<uint32_t> n = std::nullopt);
    /// Any payload on any channel (streams use channels 2 and up).
    void push_packet(uint8_t channel, std::vector<uint32_t> payload);
    /// Same, encoded from words the caller keeps (no copy of the payload).
    void push_stream(uint8_t channel, std::span<const uint32_t> payload);
    /// Raw bytes as they are (hand-made or broken frames, garbage).
    void send_bytes(std::vector<uint8_t> bytes);
    /// Runs `task` on the board thread after `delay` (module models use this
    /// for periodic pushes). Tasks of a stopped board are dropped.
    void post(std::function<void()> task, std::chrono::microseconds delay = std::chrono::microseconds(0));

    // ---- faults ----
    /// Returns a handle for remove_fault.
    int add_fault(Fault fault);
    void remove_fault(int handle);
    void clear_faults();
    /// Every answer leaves this much later (0: at once); faults add to it.
    void set_answer_delay(std::chrono::microseconds delay);
    /// Unplugs after the output queued so far: the frontend's unplug action
    /// runs, then input is ignored and output dropped until the next connect.
    void unplug();
    bool plugged() const;

    // ---- observation ----
    std::vector<Request> requests() const;
    /// Packets the host sent on channels other than the two transaction channels.
    std::vector<Packet> packets() const;
    void clear_requests();  ///< both logs
    /// Waits until at least `n` requests have been logged (false on time-out).
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// Waits until all fed bytes are handled and nothing is queued for
    /// output (delayed answers included); false on time-out.
    bool wait_idle(std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// Called on the board thread for each packet on a non-transaction channel.
    void set_packet_handler(PacketHandler handler);
    BoardStats stats() const;
    /// Bound of the request log (oldest entries go first); 0 turns it off.
    void set_request_log_limit(std::size_t entries);

private:
    struct Item {
        enum class Kind { bytes, task, unplug } kind = Kind::bytes;
        bool answer = false;
        bool held = false;  // reordered: also released right after the next answer
        std::vector<uint8_t> bytes;
        std::function<void()> task;
    };
    struct Rule {
        int handle;
        Fault fault;
        int skipped = 0;
        int applied = 0;
    };
    struct Outgoing {
        uint32_t channel_word;
        std::vector<uint32_t> payload;
        std::chrono::microseconds delay{0};
        bool held = false;
        std::chrono::microseconds hold{0};
        std::optional<std::size_t> corrupt;  // SIZE_MAX: automatic position
        std::optional<std::size_t> remove;
    };

    void run();
    void handle_frame(std::span<const uint8_t> frame);
    void handle_request(uint8_t channel, Op op, std::vector<uint32_t>& payload);
    void schedule(clock::time_point due, Item item);
    void emit(Item& item);
    std::vector<uint8_t> frame_of(const Outgoing& o) const;
    uint32_t next_push_id(std::optional<uint32_t> n);

    const Options options_;
    Bus bus_;

    mutable std::mutex mutex;  // everything below
    mutable std::condition_variable cv;        // wakes the board thread
    mutable std::condition_variable state_cv;  // wakes waiters
    std::thread thread;
    std::thread::id thread_id;
    bool stopping = false;
    bool busy = false;
    struct Chunk {
        uint64_t generation;
        std::vector<uint8_t> bytes;
    };
    std::deque<Chunk> input;
    std::multimap<std::pair<clock::time_point, uint64_t>, Item> queue;
    uint64_t sequence = 0;
    std::shared_ptr<const Output> output;
    std::function<void()> unplug_action;
    unsigned output_calls = 0;
    bool is_plugged = true;  // a board without frontend still handles what it is fed
    uint64_t generation = 0;  // bumped by connect: input fed before is dropped, and the splitter's partial frame
    std::vector<Rule> rules;
    int next_rule = 1;
    std::chrono::microseconds answer_delay{0};
    std::deque<Request> request_log;
    std::vector<Packet> packet_log;
    std::size_t request_log_limit = 100000;
    PacketHandler packet_handler;
    BoardStats stats_;
    uint32_t push_counter = 0;

    // board thread only
    FrameSplitter splitter;
    uint64_t splitter_generation = 0;
};

}  // namespace simboard
