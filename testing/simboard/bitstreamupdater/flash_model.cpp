/*
 * Simulates a flash memory behind a register interface on the board's bus. The constructor hooks
 * three address ranges: the request registers, the copies of the flash's status and configuration
 * registers, and the page buffer. A write to a request register runs State::request(), then the
 * next scripted Response, if there is one, may replace the status word and decides how it is
 * pushed to STATUS_PUSH. Page data and register values pass through the buffer and the copies, so
 * these have to be loaded before a write request. Hooks and test accessors share one State under
 * its mutex.
 */
#include "flash_model.h"

#include "page_window_model.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace simboard {

namespace {

// Each failure has a bit of its own, but request() reports only one at a time.
constexpr uint32_t ST_DONE = 0;
constexpr uint32_t ST_BUSY = 0x01;
constexpr uint32_t ST_PROGRAM = 0x02;
constexpr uint32_t ST_ERASE = 0x04;
constexpr uint32_t ST_VERIFY = 0x08;
constexpr uint32_t ST_BAD_ACCESS = 0x10;

std::string default_name(FlashPart part)
{
    switch (part) {
    case FlashPart::S25FL064L:
        return "S25FL064L%%%%%%%";
    case FlashPart::S25FLxxxS:
        return "S25FL128Sxxxxxx0";
    case FlashPart::generic:
        break;
    }
    return "GENERIC-SPI-NOR%";
}

// The data word that READ_REGS and WRITE_REGS must carry to be carried out. For the generic part
// it is 0.
uint32_t access_word(FlashPart part)
{
    switch (part) {
    case FlashPart::S25FL064L:
        return FlashModel::ACCESS_S25FL064L;
    case FlashPart::S25FLxxxS:
        return FlashModel::ACCESS_S25FLXXXS;
    case FlashPart::generic:
        break;
    }
    return 0;
}

}  // namespace

namespace {

std::string full_name(const FlashModel::Config& cfg)
{
    std::string name = cfg.name.empty() ? default_name(cfg.part) : cfg.name;
    // Pads with zero bytes or cuts, so that metadata_of() can read exactly 16 bytes.
    name.resize(16, '\0');
    return name;
}

std::vector<uint32_t> metadata_of(const FlashModel::Config& cfg)
{
    // The order matters: record_for() shortens this list from its end, so the name is lost first.
    std::vector<uint32_t> m = {cfg.memory_size, cfg.page_size,    cfg.sector_size,
                               cfg.block_size,  cfg.start_address, cfg.end_address};
    const std::string name = full_name(cfg);
    for (uint32_t w : tag_words(std::string_view(name.data(), 16)))
        m.push_back(w);
    return m;
}

}  // namespace

// Everything behind the model that the bus hooks touch. They hold it weakly, so it can vanish
// under a hook that is still registered or a task still posted. The member functions do not lock:
// the caller holds `mutex`.
struct FlashModel::State {
    Board* board;
    const Config cfg;
    const uint32_t push_address;

    mutable std::mutex mutex;
    uint8_t status, config;
    // What the bus sees of the two registers. READ_REGS fills the copies from the real registers
    // and WRITE_REGS carries them back; a bus write changes the copy alone.
    uint32_t status_copy = COPY_JUNK, config_copy = COPY_JUNK;
    std::vector<uint8_t> flash;
    std::vector<uint8_t> buffer;
    std::deque<Response> responses;
    // Status words of requests answered with Timing::held, kept until release_held().
    std::vector<std::vector<uint32_t>> held;
    std::vector<Logged> log;
    std::vector<std::pair<bool, bool>> tbprot_attempts;
    // Keyed by the start address of the sector or block; only erases that succeeded are counted.
    std::map<uint32_t, uint32_t> sector_erases, block_erases;
    int erase_countdown = 0;  // the erase that fails when it reaches 1
    std::chrono::microseconds busy_time{0};
    Board::clock::time_point busy_until{};

    State(Board& b, Config c)
        : board(&b), cfg(std::move(c)), push_address(cfg.base + STATUS_PUSH), status(cfg.status),
          config(cfg.config), flash(cfg.memory_size, 0xFF), buffer(cfg.page_size, 0xFF)
    {
        if (cfg.fill)
            for (uint32_t a = 0; a < cfg.memory_size; ++a)
                flash[a] = cfg.fill(a);
    }

    // The protected addresses as a half-open range; equal ends mean that nothing is protected.
    // Example for S25FL064L with 8 MiB (8388608 bytes): status 0x04 gives bp = 1 and a size of
    // 131072, so the top range {8257536, 8388608} is protected. With 0x20 set in status as well it
    // is {0, 131072}.
    std::pair<uint32_t, uint32_t> protection() const
    {
        const uint32_t size = cfg.memory_size;
        const uint32_t bp = (status >> 2) & 7u;
        if (cfg.part == FlashPart::S25FL064L) {
            const bool tb = status & 0x20, sec = status & 0x40, cmp = config & 0x40;
            std::pair<uint32_t, uint32_t> range{0, 0};
            if (bp == 7) {
                range = {0, size};
            } else if (bp != 0) {
                // Protected sizes of the part's table (SEC: 4, 8, 16, 32,
                // 32, 32 KiB; otherwise 128 KiB doubling per step).
                static const uint32_t sec_sizes[] = {4096, 8192, 16384, 32768, 32768, 32768};
                // bp is 1 to 6 here, which keeps the table index within 0 to 5. The largest size
                // is 131072 << 5, or 4 MiB, and the memory must be at least as large as the chosen
                // size for size - a to hold.
                const uint32_t a = sec ? sec_sizes[bp - 1] : 131072u << (bp - 1);
                range = tb ? std::pair<uint32_t, uint32_t>{0, a} : std::pair<uint32_t, uint32_t>{size - a, size};
            }
            if (!cmp)
                return range;
            // The complement of the range.
            if (range.first == range.second)
                return {0, size};
            if (range.first == 0 && range.second == size)
                return {0, 0};
            // The range touches exactly one end of the memory here, so the complement is a single
            // range too: {8257536, 8388608} turns into {0, 8257536}.
            return range.first == 0 ? std::pair<uint32_t, uint32_t>{range.second, size}
                                    : std::pair<uint32_t, uint32_t>{0, range.first};
        }
        if (cfg.part == FlashPart::S25FLxxxS) {
            if (bp == 0)
                return {0, 0};
            // A 64th of the memory, doubled per step: with 16 MiB, bp = 1 protects 262144 bytes
            // and bp = 7 protects 64 times that, the whole memory.
            const uint32_t b = static_cast<uint32_t>(uint64_t{size} / 64 << (bp - 1));
            return (config & 0x20) ? std::pair<uint32_t, uint32_t>{0, b} : std::pair<uint32_t, uint32_t>{size - b, size};
        }
        return {0, 0};
    }

    bool is_protected(uint32_t first, uint32_t length) const
    {
        const auto [lo, hi] = protection();
        // Ranges that only touch do not overlap: with lo = 8257536, a 4096-byte sector at 8253440
        // ends right at lo and stays writable.
        return lo < hi && first < hi && first + length > lo;
    }

    // Addresses past the end start again at 0; the size check avoids a division by zero.
    uint32_t wrap(uint32_t address) const { return cfg.memory_size ? address % cfg.memory_size : 0; }

    uint32_t erase(uint32_t address, uint32_t granule, std::map<uint32_t, uint32_t>& counter)
    {
        if (granule == 0)
            return ST_ERASE;
        // Any address inside the sector or block selects it: 0x12345 with a granule of 4096 gives
        // 0x12000.
        const uint32_t start = wrap(address) / granule * granule;
        // Counted before the protection check, so an erase refused for protection uses up a step
        // too. With a countdown of 3 the third erase fails, and the counter then rests at 0, which
        // switches this off.
        if (erase_countdown > 0 && --erase_countdown == 0)
            return ST_ERASE;
        if (is_protected(start, granule))
            return ST_ERASE;
        // The end is clipped in case the granule does not divide the memory size.
        std::fill(flash.begin() + start, flash.begin() + std::min<uint64_t>(uint64_t{start} + granule, flash.size()),
                  0xFF);
        ++counter[start];
        return ST_DONE;
    }

    // Carries a request out; returns its status word.
    uint32_t request(uint32_t offset, uint32_t data)
    {
        const auto now = Board::clock::now();
        // A request during the busy time changes nothing and does not prolong it.
        if (now < busy_until)
            return ST_BUSY;
        uint32_t result = ST_DONE;
        const uint32_t page = cfg.page_size;
        switch (offset) {
        case WRITE_PAGE: {
            const uint32_t start = wrap(data) / page * page;
            if (is_protected(start, page)) {
                result = ST_PROGRAM;
                break;
            }
            // Programming can only clear bits, so a page needs an erase before bits can return to
            // 1. Flash 0xF0 with buffer 0x0F gives 0x00, which differs from the buffer and yields
            // ST_VERIFY; the changed bytes remain in the flash.
            for (uint32_t i = 0; i < page; ++i)
                flash[start + i] &= buffer[i];
            if (!std::equal(buffer.begin(), buffer.end(), flash.begin() + start))
                result = ST_VERIFY;
            break;
        }
        case READ_PAGE: {
            // Overwrites the whole buffer, including data loaded for a later WRITE_PAGE.
            const uint32_t start = wrap(data) / page * page;
            std::copy_n(flash.begin() + start, page, buffer.begin());
            break;
        }
        case SECTOR_ERASE:
            result = erase(data, cfg.sector_size, sector_erases);
            break;
        case BLOCK_ERASE:
            result = erase(data, cfg.block_size, block_erases);
            break;
        case READ_REGS:
            // Returns directly, so a wrong access word starts no busy time.
            if (data != access_word(cfg.part))
                return ST_BAD_ACCESS;
            status_copy = COPY_JUNK | status;
            config_copy = COPY_JUNK | config;
            break;
        case WRITE_REGS: {
            if (data != access_word(cfg.part))
                return ST_BAD_ACCESS;
            // Only the low byte of each copy counts. Without an earlier READ_REGS or bus write to
            // the copies, the low byte of COPY_JUNK would land in the registers.
            const uint8_t new_status = static_cast<uint8_t>(status_copy);
            uint8_t new_config = static_cast<uint8_t>(config_copy);
            if (cfg.part == FlashPart::S25FLxxxS) {
                const bool from = config & 0x20, to = new_config & 0x20;
                if (from != to) {
                    // Logged in both directions, also when the attempt to clear the bit has no
                    // effect.
                    tbprot_attempts.emplace_back(from, to);
                    if (from)
                        new_config |= 0x20;  // one-time programmable: stays set
                }
            }
            status = new_status;
            config = new_config;
            break;
        }
        default:
            return ST_DONE;
        }
        // Reached by failed page writes and erases as well as by successful requests. The time
        // runs from the end of the work.
        if (busy_time.count() > 0)
            busy_until = Board::clock::now() + busy_time;
        return result;
    }
};

// The name is brought to its 16 bytes before State copies the configuration, so both hold the same
// one. That needs `cfg` to be declared ahead of `s`, as members are initialised in order of
// declaration.
FlashModel::FlashModel(Board& board, Config config)
    : board_(board), cfg([&] {
          config.name = full_name(config);
          return config;
      }()),
      s(std::make_shared<State>(board, cfg))
{
    if (cfg.memory_size > (32u << 20))
        throw std::invalid_argument("FlashModel: at most 32 MiB");
    // Hooks and posted tasks lock this first and do nothing once the model is gone. They keep the
    // board as a plain pointer, so the board has to outlive them.
    std::weak_ptr<State> weak = s;
    Board* b = &board;
    const uint32_t base = cfg.base;

    // Request registers.
    hooks.push_back(board.bus().add_hooks(
        base + WRITE_PAGE, base + WRITE_REGS + 3, [](uint32_t, uint32_t&) -> uint32_t { return 0; },
        [weak, b, base](uint32_t address, uint32_t value, uint32_t&) {
            auto st = weak.lock();
            if (!st)
                return;
            const uint32_t offset = address - base;
            Response r;
            uint32_t word;
            {
                std::lock_guard lock(st->mutex);
                // Other offsets in the hooked range are ignored: they use up no scripted response
                // and leave no log entry.
                if (offset != WRITE_PAGE && offset != READ_PAGE && offset != SECTOR_ERASE && offset != BLOCK_ERASE &&
                    offset != READ_REGS && offset != WRITE_REGS)
                    return;
                word = st->request(offset, value);
                // One response per request, in order; once the script runs out, a default Response
                // applies.
                if (!st->responses.empty()) {
                    r = st->responses.front();
                    st->responses.pop_front();
                }
                // Replaces the reported word only. The request has already been carried out, so an
                // erase reported as failed may still have cleared the flash.
                if (r.status)
                    word = *r.status;
                st->log.push_back({offset, value, word, r.timing != Timing::never});
                if (r.timing == Timing::held) {
                    st->held.push_back({word});
                    return;
                }
            }
            // The lock is released by now, so code that runs as part of a push can use the model
            // without a deadlock.
            const uint32_t push = base + STATUS_PUSH;
            switch (r.timing) {
            case Timing::in_write_hook:
                // Pushed while the bus write is still in progress; the cases below hand their push
                // to the board with post().
                b->push_read(push, {word});
                break;
            case Timing::after_answer:
            case Timing::delayed:
            case Timing::twice:
                // These three share one path and differ by the delay and by `twice`, which makes
                // two separate pushes of one word. Timing::two_words below makes one push of two
                // words instead.
                b->post(
                    [weak, b, push, word, twice = r.timing == Timing::twice] {
                        // Checked again because the model may have been destroyed between the
                        // request and this task.
                        if (!weak.lock())
                            return;
                        b->push_read(push, {word});
                        if (twice)
                            b->push_read(push, {word});
                    },
                    r.delay);
                break;
            case Timing::two_words:
                b->post(
                    [weak, b, push, word] {
                        if (weak.lock())
                            b->push_read(push, {word, 0xDEADBEEFu});
                    });
                break;
            case Timing::error_status:
                b->post(
                    [weak, b, push, word] {
                        if (weak.lock())
                            b->push_read(push, {word}, STATUS_SLAVE_ERROR);
                    });
                break;
            case Timing::held:
            case Timing::never:
                break;
            }
        }));

    // Register copies.
    hooks.push_back(board.bus().add_hooks(
        base + STATUS_REG, base + CONFIG_REG + 3,
        [weak, base](uint32_t address, uint32_t&) -> uint32_t {
            auto st = weak.lock();
            if (!st)
                return 0;
            std::lock_guard lock(st->mutex);
            // Dropping the low two address bits makes every byte address of a word select that
            // whole word.
            return (address & ~3u) == base + STATUS_REG ? st->status_copy : st->config_copy;
        },
        [weak, base](uint32_t address, uint32_t value, uint32_t&) {
            auto st = weak.lock();
            if (!st)
                return;
            std::lock_guard lock(st->mutex);
            ((address & ~3u) == base + STATUS_REG ? st->status_copy : st->config_copy) = value;
        }));

    // Page buffer.
    hooks.push_back(board.bus().add_hooks(
        base + PAGE_BUFFER, base + PAGE_BUFFER + cfg.page_size - 1,
        [weak, base](uint32_t address, uint32_t&) -> uint32_t {
            auto st = weak.lock();
            if (!st)
                return 0;
            std::lock_guard lock(st->mutex);
            // The index is rounded down to a word, and the lowest address goes into the lowest
            // byte: 11 22 33 44 reads as 0x44332211. The page size has to be a multiple of 4 for i
            // + 3 to stay inside the buffer.
            const uint32_t i = (address - base - PAGE_BUFFER) & ~3u;
            return uint32_t{st->buffer[i]} | uint32_t{st->buffer[i + 1]} << 8 | uint32_t{st->buffer[i + 2]} << 16 |
                   uint32_t{st->buffer[i + 3]} << 24;
        },
        [weak, base](uint32_t address, uint32_t value, uint32_t&) {
            auto st = weak.lock();
            if (!st)
                return;
            std::lock_guard lock(st->mutex);
            // Replaces all four bytes in the same byte order as the read; neither busy time nor
            // protection applies to the buffer.
            const uint32_t i = (address - base - PAGE_BUFFER) & ~3u;
            for (uint32_t k = 0; k < 4; ++k)
                st->buffer[i + k] = static_cast<uint8_t>(value >> (8 * k));
        }));
}

FlashModel::~FlashModel()
{
    // Hooks go in the reverse order of their adding, and the board must still exist here.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        board_.bus().remove_hooks(*it);
}


std::vector<uint32_t> FlashModel::metadata() const
{
    return metadata_of(cfg);
}

Record FlashModel::record_for(Config config, std::size_t words)
{
    auto m = metadata_of(config);
    // Asking for more words than there are gives all of them, without zero padding.
    m.resize(std::min(words, m.size()));
    return updater_record(config.base, 4, std::move(m));
}

Record FlashModel::record(std::size_t words) const
{
    return record_for(cfg, words);
}

void FlashModel::next_responses(std::vector<Response> responses)
{
    std::lock_guard lock(s->mutex);
    // Replaces responses left over from an earlier script instead of adding to them.
    s->responses.assign(responses.begin(), responses.end());
}

void FlashModel::release_held()
{
    std::vector<std::vector<uint32_t>> held;
    {
        std::lock_guard lock(s->mutex);
        // Taken out under the lock and pushed after it, each word as a push of its own in the
        // order of the requests.
        held.swap(s->held);
    }
    for (auto& words : held)
        board_.push_read(cfg.base + STATUS_PUSH, std::move(words));
}

void FlashModel::push_spontaneous(uint32_t status, std::size_t words)
{
    // A count of 0 is treated as 1. A count of 3 pushes the status followed by two zeros.
    std::vector<uint32_t> data(std::max<std::size_t>(words, 1), 0);
    data[0] = status;
    board_.push_read(cfg.base + STATUS_PUSH, std::move(data));
}

uint8_t FlashModel::status_reg() const
{
    std::lock_guard lock(s->mutex);
    return s->status;
}

uint8_t FlashModel::config_reg() const
{
    std::lock_guard lock(s->mutex);
    return s->config;
}

void FlashModel::set_registers(uint8_t status, uint8_t config)
{
    std::lock_guard lock(s->mutex);
    // Sets the real registers directly, past the one-time bit and the attempt log. The copies on
    // the bus keep their old values until the next READ_REGS.
    s->status = status;
    s->config = config;
}

std::pair<uint32_t, uint32_t> FlashModel::protected_range() const
{
    std::lock_guard lock(s->mutex);
    return s->protection();
}

std::vector<std::pair<bool, bool>> FlashModel::tbprot_attempts() const
{
    std::lock_guard lock(s->mutex);
    return s->tbprot_attempts;
}

std::vector<uint8_t> FlashModel::snapshot() const
{
    std::lock_guard lock(s->mutex);
    return s->flash;
}

void FlashModel::set_flash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    // Stores the bytes as they are, so unlike WRITE_PAGE it can set bits and ignores protection.
    // Bytes past the end wrap to address 0.
    std::lock_guard lock(s->mutex);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        s->flash[s->wrap(address + static_cast<uint32_t>(i))] = bytes[i];
}

uint32_t FlashModel::sector_erases(uint32_t address) const
{
    std::lock_guard lock(s->mutex);
    // Only the exact start address finds the count: after an erase of the 4096-byte sector at
    // 0x12000, asking for 0x12345 gives 0.
    auto it = s->sector_erases.find(address);
    return it == s->sector_erases.end() ? 0 : it->second;
}

uint32_t FlashModel::block_erases(uint32_t address) const
{
    std::lock_guard lock(s->mutex);
    auto it = s->block_erases.find(address);
    return it == s->block_erases.end() ? 0 : it->second;
}

void FlashModel::fail_erase(int n)
{
    std::lock_guard lock(s->mutex);
    // Sector and block erases share this counter: 1 fails the next erase of either kind, 0 fails
    // none.
    s->erase_countdown = n;
}

void FlashModel::set_busy_time(std::chrono::microseconds t)
{
    std::lock_guard lock(s->mutex);
    // Takes effect with the next request that is carried out; a busy time already running keeps
    // its end.
    s->busy_time = t;
}

std::vector<FlashModel::Logged> FlashModel::requests() const
{
    std::lock_guard lock(s->mutex);
    return s->log;
}

void FlashModel::clear_requests()
{
    std::lock_guard lock(s->mutex);
    // Empties the log only; erase counts, held words and scripted responses stay.
    s->log.clear();
}

}  // namespace simboard
