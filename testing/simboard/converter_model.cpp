/*
 * Simulates the registers of a converter's input channels and order checker, and builds the
 * records that describe them. The models sit behind bus hooks: an access lands in on_read or
 * on_write, which serve property words from a map and drive a small state machine for the
 * calibration table, while tests plant values and read the logs from outside. A mutex in each
 * model guards what both sides share. Continuous counts come from a chain of board tasks, each
 * posting the next, and a generation number ends an old chain. Models must go before their board,
 * since the destructors still call it.
 */
#include "converter_model.h"

#include "locked.h"

#include <utility>

namespace simboard {

// The order of the push_backs fixes the handles: the converter comes second and so has handle 1,
// which each channel record names as its first metadata word. A record put in before it would
// shift that number.
Image converter_image(const ConverterLayout& layout) {
    Image img;
    img.records.push_back(master_record(1700000000, 100000000, false, "conv"));
    img.records.push_back({.tid = CONVERTER_TID,
                           .version = version_word(6, 0, 0),
                           .hwAddr = layout.converter_addr,
                           .size = 0x100,
                           .metadata = layout.converter_metadata});
    for (uint32_t i = 0; i < layout.channels; ++i)
        img.records.push_back({.tid = CHANNEL_TID,
                               .version = version_word(3, 0, 0),
                               .hwAddr = layout.channel_addr(i),
                               .size = 0x500,
                               .metadata = {1, i, layout.bit_uncalibrated}});
    if (layout.order_checker)
        img.records.push_back({.tid = ORDER_CHECKER_TID,
                               .version = version_word(2, 0, 0),
                               .hwAddr = layout.order_checker_addr,
                               .size = 0x200});
    return img;
}

// ---------------------------------------------------------------------------
// Channel

ChannelModel::ChannelModel(Board& board, uint32_t base) : board_(board), base_(base) {
    // The range starts at 0x100, so the words below it, among them the type identifier, are not
    // served here. The hooks capture this, so the object must stay in place until the destructor
    // removes them.
    hooks_ = board_.bus().add_hooks(
        base + 0x100, base + 0x4FF,
        [this](uint32_t address, uint32_t& status) { return on_read(address - base_, status); },
        [this](uint32_t address, uint32_t value, uint32_t& status) { on_write(address - base_, value, status); });
}

ChannelModel::~ChannelModel() {
    // Faults planted with fail() are held by the bus and the board, and would outlast the model if
    // they were not withdrawn here.
    clear_faults();
    board_.bus().remove_hooks(hooks_);
}

uint32_t ChannelModel::word(uint32_t offset) const {
    std::lock_guard lock(mutex_);
    // Offsets are rounded down to a word, so 0x302 reads the same entry as 0x300. A word that was
    // never set reads as 0.
    auto it = words_.find(offset & ~3u);
    return it == words_.end() ? 0 : it->second;
}

void ChannelModel::set_word(uint32_t offset, uint32_t value) {
    std::lock_guard lock(mutex_);
    words_[offset & ~3u] = value;
}

void ChannelModel::set_period(uint64_t period) {
    // Both halves change under one lock, so no single access falls between the two stores. A
    // period of 0x100000005 leaves 5 at 0x300 and 1 at 0x304.
    std::lock_guard lock(mutex_);
    words_[PERIOD_LSB] = static_cast<uint32_t>(period);
    words_[PERIOD_MSB] = static_cast<uint32_t>(period >> 32);
}

void ChannelModel::set_readback(uint32_t offset, std::optional<uint32_t> value) {
    std::lock_guard lock(mutex_);
    if (value)
        readback_[offset & ~3u] = *value;
    else
        readback_.erase(offset & ~3u);
}

std::vector<ChannelModel::Write> ChannelModel::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// The offset is compared as given, while on_write logs it rounded down to a word, so only
// multiples of 4 can match; 0x102 finds nothing.
std::vector<uint32_t> ChannelModel::writes(uint32_t offset) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& w : writes_)
        if (w.offset == offset) out.push_back(w.value);
    return out;
}

std::size_t ChannelModel::reads(uint32_t offset) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(offset);
    return it == reads_.end() ? 0 : it->second;
}

void ChannelModel::clear_log() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    reads_.clear();
}

// Swallowing is a fault of the board and error statuses are overrides on the bus, so the handles
// go into two lists for clear_faults. With times 3 a status fault adds three one-shot overrides;
// with 0 it adds none.
void ChannelModel::fail(uint32_t offset, Fail kind, std::optional<Op> op, int times) {
    const uint32_t address = base_ + offset;
    if (kind == Fail::no_answer) {
        board_faults_.push_back(
            board_.add_fault({.action = Fault::Action::swallow, .op = op, .first = address, .last = address,
                              .times = times}));
        return;
    }
    const uint32_t status = kind == Fail::slave ? STATUS_SLAVE_ERROR : STATUS_DECODE_ERROR;
    // A bounded count of failures: one one-shot override per access.
    if (times < 0) {
        status_overrides_.push_back(board_.bus().set_status(address, address, status, Bus::Mode::persistent, op));
        return;
    }
    for (int i = 0; i < times; ++i)
        status_overrides_.push_back(board_.bus().set_status(address, address, status, Bus::Mode::once, op));
}

void ChannelModel::clear_faults() {
    for (int h : status_overrides_) board_.bus().clear_status(h);
    for (int h : board_faults_) board_.remove_fault(h);
    status_overrides_.clear();
    board_faults_.clear();
}

// Replaces the script only. The state and the counters stay until the next request, so a script
// set halfway through a table goes on at the current position in the new one.
void ChannelModel::set_ct(CTScript script) { set_locked(mutex_, script_, std::move(script)); }

uint32_t ChannelModel::ct_status() {
    std::lock_guard lock(mutex_);
    advance_locked(clock::now());
    return ct_state_;
}

void ChannelModel::set_ct_status(uint32_t status) {
    std::lock_guard lock(mutex_);
    ct_state_ = status;
    // State 2 is timed from requested_ and state 3 from ended_, so both are set. popped_, failed_
    // and first_read_done_ keep their values; they start over with a request.
    requested_ = ended_ = clock::now();
}

std::size_t ChannelModel::ct_popped() const {
    std::lock_guard lock(mutex_);
    return popped_;
}

// The caller must hold mutex_. The end is set to the scripted moment, not to the access that
// noticed it, so slow polling does not delay the data. With stream_end_after 500 us and data_after
// 200 us, a first poll at 900 us moves the state to 3 with ended_ at 500 us, and the data are
// ready at once.
void ChannelModel::advance_locked(clock::time_point now) {
    if (ct_state_ == 2 && script_.stream_end_after && now >= requested_ + *script_.stream_end_after) {
        ct_state_ = 3;
        ended_ = requested_ + *script_.stream_end_after;
    }
}

uint32_t ChannelModel::on_read(uint32_t offset, uint32_t& status) {
    std::lock_guard lock(mutex_);
    offset &= ~3u;
    ++reads_[offset];
    const auto now = clock::now();
    if (offset == CT_STATUS) {
        advance_locked(now);
        return ct_state_;
    }
    if (offset == CT_DATA) {
        advance_locked(now);
        if (ct_state_ != 3 || now < ended_ + script_.data_after) {
            status = STATUS_SLAVE_ERROR;
            return 0;
        }
        // A refused read leaves popped_ alone, so the retry still gets the first entry.
        if (script_.first_read_status && !first_read_done_) {
            first_read_done_ = true;
            status = *script_.first_read_status;
            return 0;
        }
        first_read_done_ = true;
        // With fail_after 2 and fail_count 3, entries 0 and 1 go out, three reads fail, and the
        // next read gets entry 2.
        if (popped_ >= script_.fail_after && failed_ < script_.fail_count) {
            ++failed_;
            status = script_.fail_status;
            return 0;
        }
        uint32_t value = script_.filler;
        if (popped_ < script_.table.size()) value = script_.table[popped_];
        ++popped_;
        // Taking the last entry makes the machine idle at once, so the next data read answers the
        // slave error. An empty table still hands out one filler word first. idle_after applies
        // even when never_idle is set.
        if (popped_ >= script_.table.size() && !script_.never_idle) ct_state_ = 1;
        if (script_.idle_after && popped_ >= *script_.idle_after) ct_state_ = 1;
        return value;
    }
    // This comes before the lookups, so a readback or word planted at 0x400 or above does not show
    // in a bus read.
    if (offset >= CT_REQUEST) return 0;  // other table-machine words read as 0
    if (auto it = readback_.find(offset); it != readback_.end()) return it->second;
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

void ChannelModel::on_write(uint32_t offset, uint32_t value, uint32_t& status) {
    std::lock_guard lock(mutex_);
    offset &= ~3u;
    // Logged before the offset is examined, so writes that have no effect appear in writes() too.
    writes_.push_back({offset, value});
    // A request restarts the machine from any state, even halfway through a table. Any other value
    // is logged and otherwise ignored.
    if (offset == CT_REQUEST) {
        if (value == CT_REQUEST_WORD && !script_.ignore_request) {
            ct_state_ = 2;
            requested_ = clock::now();
            popped_ = 0;
            failed_ = 0;
            first_read_done_ = false;
        }
        return;
    }
    if (offset == CT_ABORT) {
        // popped_ keeps its count, so ct_popped() still tells how far the table was read before
        // the abort.
        ct_state_ = 1;
        return;
    }
    if (offset >= CT_REQUEST) return;
    words_[offset] = value;
}

// ---------------------------------------------------------------------------
// Order checker

OrderCheckerModel::OrderCheckerModel(Board& board, uint32_t base) : board_(board), base_(base) {
    // A write to the error count is accepted but changes nothing; only the filter word is stored
    // and logged.
    hooks_ = board_.bus().add_hooks(
        base + ERROR_COUNT, base + FILTER,
        [this](uint32_t address, uint32_t&) {
            std::lock_guard lock(mutex_);
            return address - base_ == ERROR_COUNT ? count_ : filter_;
        },
        [this](uint32_t address, uint32_t value, uint32_t&) {
            std::lock_guard lock(mutex_);
            if (address - base_ == FILTER) {
                filter_ = value;
                filter_writes_.push_back(value);
            }
        });
}

OrderCheckerModel::~OrderCheckerModel() {
    stop_continuous();
    board_.bus().remove_hooks(hooks_);
}

void OrderCheckerModel::set_error_count(uint32_t count) { set_locked(mutex_, count_, count); }

uint32_t OrderCheckerModel::filter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

void OrderCheckerModel::set_filter(uint32_t value) { set_locked(mutex_, filter_, value); }

std::vector<uint32_t> OrderCheckerModel::filter_writes() const {
    std::lock_guard lock(mutex_);
    return filter_writes_;
}

void OrderCheckerModel::push_now(uint32_t count) {
    // The register is set before the push, so a host that reads it on receiving the push finds
    // this count. push_words and push_status leave the register as it was.
    set_error_count(count);
    board_.push_read(base_ + ERROR_COUNT, {count});
}

void OrderCheckerModel::push_words(std::vector<uint32_t> words) {
    board_.push_read(base_ + ERROR_COUNT, std::move(words));
}

void OrderCheckerModel::push_status(uint32_t count, uint32_t status) {
    board_.push_read(base_ + ERROR_COUNT, {count}, status);
}

void OrderCheckerModel::start_continuous(std::chrono::microseconds interval) {
    // The new number makes a queued task of an earlier start return without posting again, so a
    // second start replaces the first chain. sent is not reset: after a stop at 5, the numbers go
    // on with 6.
    const uint64_t generation = ++shared_->generation;
    shared_->running = true;
    schedule(generation, interval);
}

void OrderCheckerModel::stop_continuous() {
    shared_->running = false;
    ++shared_->generation;
}

std::size_t OrderCheckerModel::continuous_pushes() const {
    return shared_->sent.load();
}

// The task holds the shared state, not the model: a task queued when the
// model goes away finds the mode stopped. Tasks run on the board's thread,
// which the board stops before it goes.
void OrderCheckerModel::schedule(uint64_t generation, std::chrono::microseconds interval) {
    Board* board = &board_;
    const uint32_t address = base_ + ERROR_COUNT;
    auto shared = shared_;
    struct Step {
        Board* board;
        uint32_t address;
        std::shared_ptr<Shared> shared;
        uint64_t generation;
        std::chrono::microseconds interval;
        void operator()() const {
            if (!shared->running || shared->generation != generation) return;
            const auto n = static_cast<uint32_t>(++shared->sent);
            // Only the push carries n; count_ is untouched, so a read of the register does not
            // show it. The task then posts a copy of itself, which keeps the shared state alive
            // for the next run.
            board->push_read(address, {n});
            board->post(*this, interval);
        }
    };
    board->post(Step{board, address, std::move(shared), generation, interval}, interval);
}

// ---------------------------------------------------------------------------

ConverterBoard::ConverterBoard(Board& board, ConverterLayout layout) : layout_(std::move(layout)) {
    // Each model has its own heap allocation, so growing the vector does not move it away from the
    // address its hooks hold. Without an order checker the pointer stays null, so order_checker()
    // needs a layout that has one.
    for (uint32_t i = 0; i < layout_.channels; ++i)
        channels_.push_back(std::make_unique<ChannelModel>(board, layout_.channel_addr(i)));
    if (layout_.order_checker)
        order_checker_ = std::make_unique<OrderCheckerModel>(board, layout_.order_checker_addr);
}

}  // namespace simboard
