/*
 * Answers bus reads and writes for a synchronizer and for histogrammers, and turns them into
 * pushed packets. Each constructor registers hooks that work on a State object behind a mutex. An
 * apply on the synchronizer copies its staged words, then calls its listeners; a histogrammer's
 * listener retries try_start(), as does a write to its enable register. Once running, step() or
 * fire() calls emit_window(), which builds, compresses and sends a window and ends the run after
 * the last one. A histogrammer takes its own lock first and the synchronizer's inside it, so the
 * synchronizer must call listeners with its lock released.
 */
#include "hist_model.h"

#include "locked.h"

#include <algorithm>
#include <map>
#include <utility>
#include <stdexcept>

namespace simboard {

// ---- records ----

Record hist_sync_record(uint32_t hwAddr)
{
    return Record{.tid = HIST_SYNC_TID, .version = version_word(1, 0, 0), .hwAddr = hwAddr, .size = 0x1000};
}

// The metadata is positional, so a bit given without a synchronizer handle is dropped: alone it
// would sit where the handle belongs.
Record hist_record(uint32_t hwAddr, uint32_t converter_handle, std::optional<uint32_t> sync_handle,
                   std::optional<uint32_t> sync_bit, uint32_t minor)
{
    Record r{.tid = HIST_TID, .version = version_word(11, minor, 0), .hwAddr = hwAddr, .size = 0x1000};
    r.metadata.push_back(converter_handle);
    if (sync_handle) {
        r.metadata.push_back(*sync_handle);
        if (sync_bit) r.metadata.push_back(*sync_bit);
    }
    return r;
}

// Call this before add_hist(): sync_handle() is computed from converter.channels, and add_hist()
// copies the result into the record, where a later channel change would not reach it.
void HistLayout::set_converter(uint32_t period_ps, uint32_t channels, uint32_t fine_bits, uint32_t coarse_bits)
{
    converter.converter_metadata = {period_ps, channels, fine_bits, coarse_bits, 200000000u};
    converter.channels = channels;
}

// The reference points into the vector, so the next add_hist() may invalidate it.
Record& HistLayout::add_hist(uint32_t minor)
{
    // Taken before the push, so the new record gets its own index: the third one has i = 2,
    // address hist_addr + 0x2000 and synchronizer bit 2.
    const uint32_t i = static_cast<uint32_t>(hists.size());
    if (with_sync)
        hists.push_back(hist_record(hist_base(i), converter_handle(), sync_handle(), i, minor));
    else
        hists.push_back(hist_record(hist_base(i), converter_handle(), std::nullopt, std::nullopt, minor));
    return hists.back();
}

Image HistLayout::image() const
{
    // Handles are positions in the record list, so this order (converter records, synchronizer,
    // histogrammers) must agree with sync_handle() and first_hist_handle().
    Image img = converter_image(converter);
    if (with_sync) img.records.push_back(hist_sync_record(sync_addr));
    for (const auto& h : hists) img.records.push_back(h);
    return img;
}

// ---- synchronizer ----

struct HistSyncModel::State {
    std::mutex mutex;
    uint32_t staged[4] = {0, 0, 0, 0};
    uint32_t applied[4] = {0, 0, 0, 0};
    unsigned applies = 0;
    std::vector<Write> writes;
    std::map<int, std::function<void()>> listeners;
    int next_listener = 1;
};

HistSyncModel::HistSyncModel(Board& board, uint32_t base) : board_(board), base_(base), state_(std::make_shared<State>())
{
    // The hooks capture the shared state and not the model, so the state exists for as long as a
    // hook does.
    auto st = state_;
    // The range includes OUTSIDE, so that the hooks themselves can answer an access there with the
    // decode error.
    const uint32_t first = base + syncreg::APPLY, last = base + syncreg::OUTSIDE;
    hooks_ = board.bus().add_hooks(
        first, last,
        [st, base](uint32_t address, uint32_t& status) -> uint32_t {
            const uint32_t off = address - base;
            if (off >= syncreg::BITMASK0 && off < syncreg::OUTSIDE) {
                std::lock_guard lock(st->mutex);
                // Byte offset to word index: 0x20C gives (0x20C - 0x204) / 4 = 2.
                return st->staged[(off - syncreg::BITMASK0) / 4];
            }
            if (off == syncreg::OUTSIDE) status = STATUS_DECODE_ERROR;
            return 0;  // apply register: write only, reads 0
        },
        [st, base](uint32_t address, uint32_t value, uint32_t& status) {
            const uint32_t off = address - base;
            if (off == syncreg::OUTSIDE) {
                status = STATUS_DECODE_ERROR;
                return;
            }
            // Listeners are copied under the lock and called after it is released. The
            // histogrammer's listener comes back through applied_bit() and apply_count(), which
            // lock this same non-recursive mutex and would deadlock.
            std::vector<std::function<void()>> notify;
            {
                std::lock_guard lock(st->mutex);
                // Logged before the value is looked at, so an apply write with a wrong key appears
                // in the log although it changes nothing.
                st->writes.push_back({off, value});
                if (off >= syncreg::BITMASK0) {
                    st->staged[(off - syncreg::BITMASK0) / 4] = value;
                } else if (off == syncreg::APPLY && value == HIST_COMMAND_KEY) {
                    // All four words are copied under one lock, so a reader sees the bits of one
                    // apply and no mix within a word group being copied.
                    std::copy(std::begin(st->staged), std::end(st->staged), std::begin(st->applied));
                    ++st->applies;
                    for (auto& [h, l] : st->listeners) notify.push_back(l);
                }
            }
            for (auto& l : notify) l();
        });
}

HistSyncModel::~HistSyncModel() { board_.bus().remove_hooks(hooks_); }

// The word index must be 0 to 3; it goes straight into the array.
uint32_t HistSyncModel::staged(unsigned word) const
{
    std::lock_guard lock(state_->mutex);
    return state_->staged[word];
}

uint32_t HistSyncModel::applied(unsigned word) const
{
    std::lock_guard lock(state_->mutex);
    return state_->applied[word];
}

bool HistSyncModel::applied_bit(uint32_t bit) const
{
    // Bits past the four words read as clear, which also keeps the index below in range. Bit 37 is
    // word 1, bit 5.
    if (bit >= 128) return false;
    return (applied(bit / 32) >> (bit % 32)) & 1u;
}

SIMBOARD_LOCKED_GETTER(HistSyncModel, state_->mutex, unsigned, apply_count, state_->applies)
SIMBOARD_LOCKED_GETTER(HistSyncModel, state_->mutex, std::vector<HistSyncModel::Write>, writes, state_->writes)

void HistSyncModel::clear_writes()
{
    std::lock_guard lock(state_->mutex);
    state_->writes.clear();
}

int HistSyncModel::add_listener(std::function<void()> listener)
{
    std::lock_guard lock(state_->mutex);
    // Handles start at 1 and are not reused after a removal, so a stale handle cannot remove a
    // later listener.
    const int h = state_->next_listener++;
    state_->listeners.emplace(h, std::move(listener));
    return h;
}

void HistSyncModel::remove_listener(int handle)
{
    // A listener copied out by an apply in progress may still run once; the
    // histogrammer models' listeners hold only a weak reference.
    std::lock_guard lock(state_->mutex);
    state_->listeners.erase(handle);
}

// ---- histogrammer ----

namespace {

constexpr uint32_t FIELD_MAX_29 = 0x1FFFFFFFu;
constexpr uint32_t END_MARKER_CODE = 0xE0000000u;

// One packing of the stream format: `fields` values of `width` bits each, the first in the lowest
// bits, below the code bits in `top`.
struct Code {
    uint32_t top;    // the code bits in place
    unsigned fields;
    unsigned width;
};
// Densest first; the all-zero run of code 110 is tried before this table.
constexpr Code CODES[] = {
    {0xC0000000u, 7, 4}, {0xA0000000u, 5, 5}, {0x80000000u, 4, 7},
    {0x40000000u, 3, 10}, {0x00000000u, 2, 15}, {0xE0000000u, 1, 29},
};

}  // namespace

// Works greedily from the front, and an emitted word is final. For {1, 2, 3} the rows of 7, 5 and
// 4 fields need more values than are left, so the 3 x 10 row packs 1 | 2 << 10 | 3 << 20 under
// 0x40000000, giving 0x40300801.
std::vector<uint32_t> HistModel::compress(const std::vector<uint32_t>& values)
{
    std::vector<uint32_t> out;
    std::size_t i = 0;
    const std::size_t n = values.size();
    while (i < n) {
        const std::size_t left = n - i;
        if (left >= 7 && std::all_of(values.begin() + i, values.begin() + i + 7, [](uint32_t v) { return v == 0; })) {
            out.push_back(0xC0000000u);
            i += 7;
            continue;
        }
        bool done = false;
        for (const Code& c : CODES) {
            // A code is used only when it can be filled completely, as padding would decode as
            // extra values. Six small values at the end become one word of five and one word of
            // one.
            if (c.fields > left) continue;
            const uint32_t limit = (1u << c.width) - 1;
            if (!std::all_of(values.begin() + i, values.begin() + i + c.fields,
                             [limit](uint32_t v) { return v <= limit; }))
                continue;
            uint32_t w = c.top;
            for (unsigned f = 0; f < c.fields; ++f) w |= values[i + f] << (f * c.width);
            out.push_back(w);
            i += c.fields;
            done = true;
            break;
        }
        // Reached only by a value above 2^29 - 1: the last row needs a single value, and at least
        // one is left here.
        if (!done) throw std::invalid_argument("hist model: value does not fit 29 bits");
    }
    return out;
}

// Shared by the hooks, the listener and the flood tasks, which reach it without the HistModel. It
// refers to the board and, through the configuration, to the synchronizer, so both must outlive
// its use.
struct HistModel::State {
    Board& board;
    const HistModelConfig config;
    std::mutex mutex;
    std::map<uint32_t, uint32_t> regs;
    Gen gen = Gen::idle;
    unsigned resets = 0;
    std::vector<uint64_t> bins;
    bool overflow = false;
    // Goes back to 1 at each arming, whereas last_id survives a stop and supplies the stale ID of
    // the next start.
    uint32_t next_id = 1;
    uint32_t last_id;
    uint64_t emitted = 0;  // windows of this run, the first one excluded
    bool soa_suppressed = false;
    std::chrono::microseconds soa_delay{0};
    EndMode end_mode = EndMode::send;
    std::size_t held_count = 0;
    unsigned started_apply = 0;
    bool window_open = false;  // external windows: an event opened one
    bool flood = false;
    std::size_t windows = 0, end_markers = 0, soas = 0;

    State(Board& b, HistModelConfig c) : board(b), config(c), last_id(c.stale_id) { reset_regs(); }

    uint64_t max_bins() const
    {
        const uint32_t log2 = config.log2_word & 0xFF;
        // The exponent is capped at 24, which bounds both the shift and the size of a window. The
        // default word 14 gives 16384 bins.
        return log2 > 24 ? (uint64_t(1) << 24) : (uint64_t(1) << log2);
    }
    void reset_regs()
    {
        for (uint32_t off = histreg::RESET; off <= histreg::GATE; off += 4) regs[off] = 0;
        regs[histreg::USED_BINS] = config.used_bins == HistModelConfig::UsedBins::all_ones
                                       ? 0xFFFFFFFFu
                                       : static_cast<uint32_t>(max_bins() - 1);
    }
    uint64_t used_bins() const
    {
        if (config.used_bins == HistModelConfig::UsedBins::absent) return max_bins();
        // Widened to 64 bits before the + 1: an all-ones register then gives 2^32, cut to
        // max_bins(), where 32-bit arithmetic would wrap to 0.
        return std::min<uint64_t>(uint64_t(regs.at(histreg::USED_BINS)) + 1, max_bins());
    }
    // Takes the synchronizer's lock while the caller holds this model's lock; the reverse nesting
    // must not occur anywhere.
    bool held() const { return config.sync && !config.sync->applied_bit(config.sync_bit); }
    uint8_t sid() const { return static_cast<uint8_t>(config.sid_word & 0xFF); }

    // Builds a window's words; bins beyond `count` are zero, counts of 2^29
    // and above saturate and set the overflow flag.
    std::vector<uint32_t> window(uint32_t id, const std::vector<uint64_t>& b, std::size_t count, bool of, bool last) const
    {
        std::vector<uint32_t> v;
        v.reserve(count + 3);
        v.push_back(config.hid);
        v.push_back(id);
        v.push_back(0);
        bool saturated = false;
        for (std::size_t i = 0; i < count; ++i) {
            const uint64_t x = i < b.size() ? b[i] : 0;
            if (x > FIELD_MAX_29) saturated = true;
            v.push_back(static_cast<uint32_t>(std::min<uint64_t>(x, FIELD_MAX_29)));
        }
        // Filled in last because saturation is known only after the loop. Bit 0 is overflow and
        // bit 1 marks the last window, so an overflowing last window carries 3.
        v[2] = ((of || saturated) ? 1u : 0u) | (last ? 2u : 0u);
        // compress() would refuse such an ID too; this check names the cause.
        if (id > FIELD_MAX_29) throw std::invalid_argument("hist model: window ID does not fit 29 bits");
        return compress(v);
    }
    void send(std::vector<uint32_t> words) { board.push_packet(sid(), std::move(words)); }
    void send_end()
    {
        send({END_MARKER_CODE});
        ++end_markers;
    }
    // The end of an acquisition, as the end mode wants it.
    void end()
    {
        if (end_mode == EndMode::send)
            send_end();
        else if (end_mode == EndMode::hold)
            ++held_count;
    }
    bool external() const
    {
        auto it = regs.find(histreg::TRIGGER);
        return it != regs.end() && (it->second & 0x80000000u) != 0;
    }
    // One counted window; ends the acquisition after `count`.
    void emit_window()
    {
        // Read again for each window, so a count written during a run applies from the next window
        // on.
        const uint64_t count = regs[histreg::WIN_COUNT];
        // With a count of 3, the window sent when `emitted` is 2 is the last. A count of 0 never
        // matches, so the run is endless.
        const bool last = count != 0 && emitted + 1 == count;
        const uint32_t id = next_id++;
        send(window(id, bins, used_bins(), overflow, last));
        last_id = id;
        ++windows;
        ++emitted;
        if (last) {
            // After the send above, so the marker follows the last window in the stream.
            end();
            gen = Gen::finished;
        }
    }
    // Under mutex.
    void try_start()
    {
        // Called on enabling and after each apply, so it must do nothing unless the generator is
        // armed and its bit is set. That makes repeated applies harmless to a run in progress.
        if (gen != Gen::armed || held()) return;
        gen = Gen::running;
        emitted = 0;
        window_open = false;
        started_apply = config.sync ? config.sync->apply_count() : 0;
        if (config.minor >= 1 && !soa_suppressed) {
            if (soa_delay.count() > 0) {
                // The delayed task takes copies of the board pointer and the address, so it does
                // not depend on this state still existing. The first window below does not wait
                // for it.
                Board* b = &board;
                const uint32_t address = config.base + histreg::RUNNING;
                board.post([b, address] { b->push_read(address, {1}); }, soa_delay);
            } else {
                board.push_read(config.base + histreg::RUNNING, {1});
            }
            ++soas;
        }
        // An empty bin list makes every bin zero. Neither next_id nor `emitted` moves, so the
        // first counted window still has ID 1.
        send(window(last_id, {}, used_bins(), false, false));
        ++windows;
    }
    void on_enable(uint32_t value)
    {
        if (value != 0) {
            // A nonzero write while armed or running is ignored, so it does not restart the IDs.
            if (gen == Gen::idle || gen == Gen::finished) {
                gen = Gen::armed;
                next_id = 1;
                try_start();
            }
            return;
        }
        // A finished run has already had its end handled, and an idle one has nothing to end, so a
        // 0 written in those states brings no marker.
        if (gen == Gen::armed || gen == Gen::running) end();
        gen = Gen::idle;
    }
};

HistModel::HistModel(Board& board, HistModelConfig config)
    : board_(board), config_(config), state_(std::make_shared<State>(board, config))
{
    auto st = state_;
    const uint32_t base = config.base;
    hooks_ = board.bus().add_hooks(
        base + histreg::SID, base + histreg::GATE,
        [st, base](uint32_t address, uint32_t& status) -> uint32_t {
            const uint32_t off = address - base;
            std::lock_guard lock(st->mutex);
            switch (off) {
            case histreg::SID: return st->config.sid_word;
            case histreg::LOG2_BINS: return st->config.log2_word;
            case histreg::RUNNING: return st->gen == Gen::running ? 1u : 0u;
            case histreg::USED_BINS:
                if (st->config.used_bins == HistModelConfig::UsedBins::absent) {
                    status = STATUS_DECODE_ERROR;
                    return 0;
                }
                break;
            default: break;
            }
            auto it = st->regs.find(off);
            return it == st->regs.end() ? 0u : it->second;
        },
        [st, base](uint32_t address, uint32_t value, uint32_t& status) {
            const uint32_t off = address - base;
            std::lock_guard lock(st->mutex);
            switch (off) {
            case histreg::SID:
            case histreg::LOG2_BINS:
            // The write is accepted with its status untouched, but the value is dropped.
            case histreg::RUNNING: return;  // read only / pushed
            case histreg::RESET:
                if (value == HIST_COMMAND_KEY) {
                    // Stops the window generator; the settings stay.
                    st->gen = Gen::idle;
                    ++st->resets;
                }
                return;
            case histreg::ENABLE:
                // Stored before the generator reacts, so the register reads back what was written
                // whether or not a start follows.
                st->regs[off] = value;
                st->on_enable(value);
                return;
            case histreg::USED_BINS:
                if (st->config.used_bins == HistModelConfig::UsedBins::absent) {
                    status = STATUS_DECODE_ERROR;
                    return;
                }
                break;
            default: break;
            }
            st->regs[off] = value;
        });
    if (config.sync) {
        // A weak reference, because a listener copied by an apply may run after this model is
        // destroyed; lock() then yields null and nothing happens.
        std::weak_ptr<State> weak = state_;
        listener_ = config.sync->add_listener([weak] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->try_start();
            }
        });
    }
}

HistModel::~HistModel()
{
    // A flood task still queued finds the flag cleared, or the state gone, and does not post
    // itself again. The synchronizer must still exist here for the listener to be removed.
    stop_flood();
    if (config_.sync) config_.sync->remove_listener(listener_);
    board_.bus().remove_hooks(hooks_);
}

// Takes the register map directly: RUNNING gives the stored 0 even during a run (state() tells the
// generator's state), and USED_BINS gives its stored word even when the bus answers a decode
// error.
uint32_t HistModel::reg(uint32_t offset) const
{
    std::lock_guard lock(state_->mutex);
    if (offset == histreg::SID) return config_.sid_word;
    if (offset == histreg::LOG2_BINS) return config_.log2_word;
    auto it = state_->regs.find(offset);
    return it == state_->regs.end() ? 0u : it->second;
}

SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, unsigned, resets, state_->resets)
SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, uint64_t, used_bins, state_->used_bins())
SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, HistModel::Gen, state, state_->gen)
void HistModel::set_bins(std::vector<uint64_t> bins) { set_locked(state_->mutex, state_->bins, std::move(bins)); }
void HistModel::set_overflow(bool overflow) { set_locked(state_->mutex, state_->overflow, overflow); }

std::size_t HistModel::step(std::size_t n)
{
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    std::size_t sent = 0;
    // Checked before each window, since emit_window() may finish the run and an apply may clear
    // the bit in between. With a count of 3, step(5) from the start returns 3.
    while (sent < n && s.gen == Gen::running && !s.held() && !s.external()) {
        s.emit_window();
        ++sent;
    }
    return sent;
}

bool HistModel::fire(uint32_t input, Edge edge)
{
    // Read before taking the model's lock: the channel models have locks of
    // their own.
    const uint32_t selected = config_.input_edges ? config_.input_edges(input) : 3u;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.gen != Gen::running || s.held() || !s.external()) return false;
    const uint32_t trig = s.regs[histreg::TRIGGER];
    // A trigger word of 0xC0000002 means external windows, rising edge, input 2.
    const Edge wanted = (trig & 0x40000000u) ? Edge::rising : Edge::falling;
    if ((trig & 0xFFFFu) != input || edge != wanted) return false;
    if ((selected & static_cast<uint32_t>(edge)) == 0) return false;
    if (!s.window_open) {
        s.window_open = true;
        return false;
    }
    // window_open stays set, so the event that closes a window also opens the next: three matching
    // events give two windows.
    s.emit_window();
    return true;
}

void HistModel::set_soa_delay(std::chrono::microseconds delay) { set_locked(state_->mutex, state_->soa_delay, delay); }
void HistModel::set_end_mode(EndMode mode) { set_locked(state_->mutex, state_->end_mode, mode); }

std::size_t HistModel::release_held_ends()
{
    std::lock_guard lock(state_->mutex);
    // Cleared in the same locked section that sends the markers, so two calls cannot release the
    // same ones.
    const std::size_t n = std::exchange(state_->held_count, 0);
    for (std::size_t i = 0; i < n; ++i) state_->send_end();
    return n;
}

SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, std::size_t, held_ends, state_->held_count)
SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, unsigned, started_at_apply, state_->started_apply)

void HistModel::skip_ids(uint32_t n)
{
    std::lock_guard lock(state_->mutex);
    // Affects the current run only, as arming sets next_id to 1. With next_id at 4, skipping 2
    // makes the next window 6.
    state_->next_id += n;
}

void HistModel::set_soa_suppressed(bool suppressed) { set_locked(state_->mutex, state_->soa_suppressed, suppressed); }

void HistModel::push_raw(std::vector<uint32_t> words)
{
    // Raw packets bypass the state, so they do not show in the window or marker counts.
    board_.push_packet(sid(), std::move(words));
}

void HistModel::push_window(uint32_t id, const std::vector<uint64_t>& bins, bool overflow, bool last)
{
    std::lock_guard lock(state_->mutex);
    // The count is the size of the given list and not used_bins(), and the generator's own IDs are
    // left alone.
    state_->send(state_->window(id, bins, bins.size(), overflow, last));
    ++state_->windows;
}

void HistModel::push_end_marker(uint32_t value)
{
    std::lock_guard lock(state_->mutex);
    // The mask keeps the value out of the top three bits, so the word stays a code-111 word.
    state_->send({END_MARKER_CODE | (value & FIELD_MAX_29)});
    ++state_->end_markers;
}

void HistModel::push_running(std::vector<uint32_t> words, uint32_t status)
{
    board_.push_read(config_.base + histreg::RUNNING, std::move(words), status);
}

namespace {

// Declared ahead because start_flood() needs it before its definition.
void flood_once(std::weak_ptr<HistModel::State> weak);

}  // namespace

void HistModel::start_flood()
{
    {
        std::lock_guard lock(state_->mutex);
        // A repeated start returns here and does not post a second chain of tasks beside the
        // running one.
        if (state_->flood) return;
        state_->flood = true;
    }
    std::weak_ptr<State> weak = state_;
    board_.post([weak] { flood_once(weak); });
}

void HistModel::stop_flood() { set_locked(state_->mutex, state_->flood, false); }

namespace {

// One turn of the flood, which then posts the next. It ignores the generator's state and holds the
// model only weakly between turns, so destroying the model ends the chain.
void flood_once(std::weak_ptr<HistModel::State> weak)
{
    auto s = weak.lock();
    if (!s) return;
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(s->mutex);
        if (!s->flood) return;
        const uint32_t id = s->next_id++;
        // The ID wraps at 29 bits, as window() throws above that: 0x20000000 is sent as 0.
        s->send(s->window(id & FIELD_MAX_29, s->bins, s->used_bins(), s->overflow, false));
        ++s->windows;
        s->board.push_read(s->config.base + histreg::RUNNING, {1});
    }
    // The board thread sends due output before it reads requests: a flood
    // that kept it busy all the time would starve the host's transfers. On
    // a slow machine (sanitizers) the pace follows the cost of a window.
    const auto work = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // A window costing 3 us gives 12, raised to 20 us; 100 us gives 400 us; 2000 us gives 8000,
    // cut to 5000 us.
    const auto pause = std::clamp(work * 4, std::chrono::microseconds(20), std::chrono::microseconds(5000));
    s->board.post([weak] { flood_once(weak); }, pause);
}

}  // namespace

SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, std::size_t, windows_sent, state_->windows)
SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, std::size_t, end_markers_sent, state_->end_markers)
SIMBOARD_LOCKED_GETTER(HistModel, state_->mutex, std::size_t, soa_sent, state_->soas)

}  // namespace simboard
