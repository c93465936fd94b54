/*
 * Simulates a counter module that gathers event counts per channel into a block, which a host can
 * read or have pushed at intervals. Register hooks, timer tasks and the public methods all work on
 * one shared State under its mutex. latch_block builds a block, from rates or from a test's own
 * source, and stores it as the snapshot; a read of word 0 does this too, and later words then come
 * from that snapshot. Timed pushes are a chain of board tasks, each posting the next while its
 * generation number is current. Functions ending in _locked expect the mutex to be held.
 */
#include "counter_model.h"

#include "locked.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace simboard {

namespace {

constexpr uint32_t REG_TICKS = 0x04;
constexpr uint32_t REG_WIDTH = 0x08;
constexpr uint32_t REG_AUTOPUSH = 0x0C;
constexpr uint32_t REG_BLOCK = 0x100;

// Channel register offsets the counters depend on.
constexpr uint32_t CH_EDGETRIGGER = 0x100;
constexpr uint32_t CH_IL_DIVIDER = 0x10C;
constexpr uint32_t CH_KL_DIVIDER = 0x218;

struct ChannelWords {
    uint32_t edge = 3;  // both edges when no channel model is attached
    uint32_t il = 0;
    uint32_t kl = 0;
};

}  // namespace

// Held by shared_ptr, because a queued timer task can outlive the model; alive then tells the task
// to stop.
struct CounterModel::State {
    Board* board;
    const Config cfg;
    const bool koyl;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool alive = true;
    uint32_t ticks;
    bool auto_push;
    bool timer_stopped = false;
    double time_scale;
    std::vector<double> rise, fall;
    std::function<std::vector<uint32_t>(uint64_t)> source;
    uint64_t latch = 0;
    std::vector<uint32_t> snapshot;
    uint64_t pushes = 0;
    uint64_t generation = 0;  // bumped when the timer stops or restarts
    std::deque<PushFault> injected;
    std::deque<uint32_t> short_reads;

    State(Board& b, Config c)
        : board(&b), cfg(std::move(c)), koyl(cfg.type == 0), ticks(cfg.ticks), auto_push(cfg.auto_push),
          time_scale(cfg.time_scale), rise(cfg.channels, 0.0), fall(cfg.channels, 0.0)
    {
    }

    // Word 0 holds the tick count. With 4 channels the block has 9 words for type 0, a rising and
    // a falling count per channel, and 5 words for other types.
    uint32_t words() const { return koyl ? 2 * cfg.channels + 1 : cfg.channels + 1; }
    uint32_t block_address() const { return cfg.base + REG_BLOCK; }

    std::vector<ChannelWords> channel_words() const
    {
        std::vector<ChannelWords> out(cfg.channels);
        // Channels past the end of the model list, or with a null entry, keep the defaults: both
        // edges, and dividers of 0, which compute() treats as division by 1.
        for (uint32_t i = 0; i < cfg.channels && i < cfg.channel_models.size(); ++i) {
            const ChannelModel* ch = cfg.channel_models[i];
            if (!ch)
                continue;
            out[i].edge = ch->word(CH_EDGETRIGGER) & 3u;
            out[i].il = ch->word(CH_IL_DIVIDER);
            out[i].kl = ch->word(CH_KL_DIVIDER);
        }
        return out;
    }

    uint32_t mask(uint64_t v) const
    {
        // From 32 bits up the mask is written out, since a shift by 64 or more would be undefined.
        // At width 8 a count of 300 wraps to 44.
        const uint64_t m = cfg.width >= 32 ? 0xFFFFFFFFull : ((1ull << cfg.width) - 1);
        return static_cast<uint32_t>(v & m);
    }

    static uint64_t events(double hz, double seconds)
    {
        // The tolerance keeps a whole number of events whole despite
        // floating-point error in the product.
        const double e = std::floor(hz * seconds + 1e-6);
        // The negated comparison sends NaN to 0 along with negative products. The bound below
        // keeps the cast in range, as converting a double too large for uint64_t is undefined.
        if (!(e > 0))
            return 0;
        return e >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(e);
    }

    std::vector<uint32_t> compute(uint32_t t, const std::vector<double>& r, const std::vector<double>& f,
                                  const std::vector<ChannelWords>& ch) const
    {
        const double seconds = static_cast<double>(t) * cfg.tick_period;
        std::vector<uint32_t> block(words(), 0);
        block[0] = t;
        for (uint32_t i = 0; i < cfg.channels; ++i) {
            // The register holds the divisor minus one. Widening before the addition keeps
            // 0xFFFFFFFF + 1 from wrapping to 0 and causing a division by zero.
            const uint64_t il = uint64_t{ch[i].il} + 1;
            if (!koyl) {
                block[i + 1] = mask(events(r[i], seconds) / il);
                continue;
            }
            // For one second at 1 MHz rising, il 3 and kl 1 give a div of 8 and a count of 125000;
            // other types leave out kl and get 250000. Channel 1 fills words 3 and 4, and an edge
            // that is switched off counts 0.
            const uint64_t div = il * (uint64_t{ch[i].kl} + 1);
            block[2 * i + 1] = (ch[i].edge & 1u) ? mask(events(r[i], seconds) / div) : 0;
            block[2 * i + 2] = (ch[i].edge & 2u) ? mask(events(f[i], seconds) / div) : 0;
        }
        return block;
    }

    std::vector<uint32_t> latch_block()
    {
        // The channel words are fetched before the state mutex is taken, so it is not held while a
        // channel model locks its own.
        const auto ch = channel_words();
        std::function<std::vector<uint32_t>(uint64_t)> src;
        std::vector<double> r, f;
        uint32_t t;
        uint64_t n;
        {
            std::lock_guard lock(mutex);
            src = source;
            r = rise;
            f = fall;
            t = ticks;
            n = latch++;
        }
        // The source runs without the mutex, so one that calls a getter of this model does not
        // deadlock. Its argument counts latches from 0.
        std::vector<uint32_t> block = src ? src(n) : compute(t, r, f, ch);
        std::lock_guard lock(mutex);
        snapshot = block;
        return block;
    }

    void send(std::vector<uint32_t> block, PushFault fault)
    {
        uint32_t address = block_address();
        uint32_t status = STATUS_OK;
        switch (fault) {
        case PushFault::none:
            break;
        case PushFault::wrong_length:
            if (!block.empty())
                block.pop_back();
            break;
        case PushFault::other_address:
            address += 4;
            break;
        case PushFault::error_status:
            status = STATUS_SLAVE_ERROR;
            break;
        }
        // Pushed without the mutex and counted afterwards, so wait_pushes wakes only once the
        // block has been handed to the board.
        board->push_read(address, std::move(block), status);
        std::lock_guard lock(mutex);
        ++pushes;
        cv.notify_all();
    }

    uint32_t read_word0()
    {
        // Latches even when the answer is to be cut short, so such a read also counts in latches()
        // and renews the snapshot.
        auto block = latch_block();
        uint32_t keep = 0;
        bool cut = false;
        {
            std::lock_guard lock(mutex);
            if (!short_reads.empty()) {
                keep = short_reads.front();
                short_reads.pop_front();
                cut = true;
            }
        }
        if (cut) {
            // The request being carried out is the newest one in the log (the
            // board logs a request before its bus access); its own answer is
            // dropped by the fault armed together with this entry.
            const auto requests = board->requests();
            for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
                if (it->op != Op::read || it->address != block_address())
                    continue;
                // With keep 2 the answer has six words: id, address, count word, two data words
                // and the status. A keep larger than the block sends the whole block.
                std::vector<uint32_t> payload = {it->id, it->address, it->count_word};
                payload.insert(payload.end(), block.begin(),
                               block.begin() + std::min<std::size_t>(keep, block.size()));
                payload.push_back(STATUS_OK);
                board->push_packet(board->options().read_channel, std::move(payload));
                break;
            }
        }
        return block.empty() ? 0 : block[0];
    }

    std::chrono::microseconds interval_locked() const
    {
        // 1000 ticks of 1 ms at a scale of 0.01 give 10 ms. Zero ticks, and NaN through the
        // negated comparison, end at the minimum interval. The cap of one hour keeps the cast to
        // int64_t in range.
        const double real = static_cast<double>(ticks) * cfg.tick_period * time_scale;
        const double us = real * 1e6;
        if (!(us > static_cast<double>(cfg.min_push_interval.count())))
            return cfg.min_push_interval;
        if (us > 3.6e9)
            return std::chrono::hours(1);
        return std::chrono::microseconds(static_cast<int64_t>(us));
    }
};

namespace {

using StatePtr = std::shared_ptr<CounterModel::State>;

// Declared ahead because schedule_locked and tick call each other.
void tick(const StatePtr& s, uint64_t gen);

void schedule_locked(const StatePtr& s, uint64_t gen)
{
    // The task holds a strong reference, so the state still exists when it runs. The interval is
    // worked out anew at each posting, so a changed tick count or time scale applies from the next
    // one.
    s->board->post([s, gen] { tick(s, gen); }, s->interval_locked());
}

void tick(const StatePtr& s, uint64_t gen)
{
    CounterModel::PushFault fault = CounterModel::PushFault::none;
    {
        std::lock_guard lock(s->mutex);
        // A task with an old generation belongs to a chain that was stopped or replaced, and ends
        // here without posting. Injected faults are taken only past this point, so stale tasks do
        // not use them up.
        if (!s->alive || gen != s->generation || !s->auto_push || s->timer_stopped)
            return;
        if (!s->injected.empty()) {
            fault = s->injected.front();
            s->injected.pop_front();
        }
    }
    // The mutex must be free here, because latch_block and send lock it themselves and std::mutex
    // is not recursive.
    s->send(s->latch_block(), fault);
    std::lock_guard lock(s->mutex);
    // Checked again, since auto-push or the timer may have been switched off during the send.
    // Stopping the timer changes the generation, so timer_stopped needs no test of its own.
    if (s->alive && gen == s->generation && s->auto_push)
        schedule_locked(s, gen);
}

}  // namespace

CounterModel::CounterModel(Board& board, Config config)
    : board_(board), state(std::make_shared<State>(board, std::move(config)))
{
    const uint32_t base = state->cfg.base;
    std::weak_ptr<State> weak = state;
    // The hooks hold weak references; with the state gone, reads give 0 and writes do nothing. The
    // range runs to the last byte of the auto-push register, and the switches round offsets down
    // to a word.
    reg_hooks = board.bus().add_hooks(
        base + REG_TICKS, base + REG_AUTOPUSH + 3,
        [weak](uint32_t address, uint32_t&) -> uint32_t {
            auto s = weak.lock();
            if (!s)
                return 0;
            std::lock_guard lock(s->mutex);
            switch ((address - s->cfg.base) & ~3u) {
            case REG_TICKS:
                return s->ticks;
            case REG_WIDTH:
                return s->cfg.width;
            case REG_AUTOPUSH:
                return s->auto_push ? 1u : 0u;
            }
            return 0;
        },
        [weak](uint32_t address, uint32_t value, uint32_t&) {
            auto s = weak.lock();
            if (!s)
                return;
            std::lock_guard lock(s->mutex);
            switch ((address - s->cfg.base) & ~3u) {
            case REG_TICKS:
                // A push already queued keeps its time, but its block is computed with the new
                // count; the interval changes after it.
                s->ticks = value;
                break;
            case REG_AUTOPUSH: {
                const bool on = (value & 1u) != 0;
                // Only bit 0 matters. Writing the current setting changes nothing, so a repeated 1
                // does not restart the interval.
                if (on == s->auto_push)
                    break;
                s->auto_push = on;
                // Switching off changes the number too. After off and on again, the queued task of
                // the old chain is stale and just the new chain pushes.
                ++s->generation;
                if (on)
                    schedule_locked(s, s->generation);
                break;
            }
            default:  // the width register is read-only
                break;
            }
        });

    const uint32_t first = state->block_address();
    // For 9 words this covers offsets 0x100 to 0x123. A read that begins after word 0 does not
    // latch and gets the previous snapshot.
    block_hooks = board.bus().add_hooks(first, first + 4 * state->words() - 1,
                                        [weak](uint32_t address, uint32_t&) -> uint32_t {
                                            auto s = weak.lock();
                                            if (!s)
                                                return 0;
                                            const uint32_t k = (address - s->block_address()) / 4;
                                            if (k == 0)
                                                return s->read_word0();
                                            std::lock_guard lock(s->mutex);
                                            // The fallback covers the time before the first latch,
                                            // when the snapshot is empty, and a source that
                                            // returned fewer words than block_words().
                                            return k < s->snapshot.size() ? s->snapshot[k] : 0;
                                        });

    std::lock_guard lock(state->mutex);
    if (state->auto_push)
        schedule_locked(state, state->generation);
}

CounterModel::~CounterModel()
{
    board_.bus().remove_hooks(block_hooks);
    board_.bus().remove_hooks(reg_hooks);
    // Queued tasks may still own the state. Clearing alive under the mutex makes a later tick
    // return, and keeps one that is in the middle of a send from posting again.
    std::lock_guard lock(state->mutex);
    state->alive = false;
    ++state->generation;
}

Record CounterModel::record(uint32_t converter_handle) const
{
    return Record{.tid = COUNTER_TID,
                  .version = version_word(3, 0, 0),
                  .hwAddr = state->cfg.base,
                  .size = 0x1000,
                  .metadata = {converter_handle, state->cfg.type}};
}

uint32_t CounterModel::base() const { return state->cfg.base; }
uint32_t CounterModel::block_words() const { return state->words(); }

void CounterModel::set_rate(uint32_t channel, double rising_hz, double falling_hz)
{
    std::lock_guard lock(state->mutex);
    if (channel >= state->cfg.channels)
        throw std::out_of_range("CounterModel::set_rate: no such channel");
    // The falling rate enters the block for type 0 only.
    state->rise[channel] = rising_hz;
    state->fall[channel] = falling_hz;
}

void CounterModel::set_block_source(std::function<std::vector<uint32_t>(uint64_t)> source)
{
    std::lock_guard lock(state->mutex);
    state->source = std::move(source);
}

// Computes from the rates without latching: the latch count and the snapshot stay as they are, and
// a block source is not asked.
std::vector<uint32_t> CounterModel::model_block() const
{
    const auto ch = state->channel_words();
    std::lock_guard lock(state->mutex);
    return state->compute(state->ticks, state->rise, state->fall, ch);
}

// This is the last latched block; words sent with push_block do not change it.
SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, std::vector<uint32_t>, last_block, state->snapshot)
SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, uint64_t, latches, state->latch)
SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, uint32_t, ticks, state->ticks)
SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, bool, auto_push, state->auto_push)
SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, std::chrono::microseconds, push_interval, state->interval_locked())

void CounterModel::stop_push_timer(bool stopped)
{
    std::lock_guard lock(state->mutex);
    // The auto-push register keeps its value, so it still reads 1 while the timer is stopped. A
    // restart begins a new chain, whose first push comes after a full interval.
    if (stopped == state->timer_stopped)
        return;
    state->timer_stopped = stopped;
    ++state->generation;
    if (!stopped && state->auto_push)
        schedule_locked(state, state->generation);
}

void CounterModel::set_time_scale(double real_seconds_per_board_second)
{
    set_locked(state->mutex, state->time_scale, real_seconds_per_board_second);
}


void CounterModel::push(PushFault fault)
{
    // Works whether or not auto-push is on, and takes no injected fault. If the model goes before
    // the task runs, nothing is pushed.
    std::weak_ptr<State> weak = state;
    board_.post([weak, fault] {
        if (auto s = weak.lock())
            s->send(s->latch_block(), fault);
    });
}

void CounterModel::push_block(std::vector<uint32_t> words, PushFault fault)
{
    std::weak_ptr<State> weak = state;
    // mutable lets the task move its captured words out. The block is sent without a latch but
    // still counts in pushes().
    board_.post([weak, words = std::move(words), fault]() mutable {
        if (auto s = weak.lock())
            s->send(std::move(words), fault);
    });
}

void CounterModel::inject(PushFault fault, int count)
{
    std::lock_guard lock(state->mutex);
    // Each entry is used by one timed push, in order; entries added while auto-push is off wait
    // until it is on.
    for (int i = 0; i < count; ++i)
        state->injected.push_back(fault);
}

SIMBOARD_LOCKED_GETTER(CounterModel, state->mutex, uint64_t, pushes, state->pushes)

bool CounterModel::wait_pushes(uint64_t n, std::chrono::milliseconds timeout) const
{
    // n is a total since construction, not a number of further pushes. To wait for two more, take
    // pushes() first and pass that plus 2. The result is false if the timeout passes first.
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, timeout, [&] { return state->pushes >= n; });
}

void CounterModel::fail_next_read(uint32_t status)
{
    // The override covers the address of word 0 alone, and reads only.
    const uint32_t a = state->block_address();
    board_.bus().set_status(a, a, status, Bus::Mode::once, Op::read);
}

void CounterModel::answer_next_read_short(uint32_t keep_words)
{
    {
        // Queued before the fault is armed, so a read that loses its regular answer to the drop
        // finds its entry waiting in read_word0.
        std::lock_guard lock(state->mutex);
        state->short_reads.push_back(keep_words);
    }
    const uint32_t a = state->block_address();
    board_.add_fault({.action = Fault::Action::drop, .op = Op::read, .first = a, .last = a, .times = 1});
}

}  // namespace simboard
