/*
 * Plays the device side of a paged flash upload: bus hooks turn the host's writes into steps of a
 * transfer state machine and record what arrived. A word written to the window goes into a buffer,
 * and the window's last word makes it a page attempt, which may run a queued action, may get an
 * injected error, and otherwise is passed to the state machine. Flag writes move the same machine
 * between its phases. Hooks and accessors share one state object under its mutex, so a test thread
 * can inspect or inject while the board thread serves writes.
 */
#include "page_window_model.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace simboard {

Record updater_record(uint32_t base, uint32_t major, std::vector<uint32_t> metadata)
{
    return Record{.tid = UPDATER_TID, .version = version_word(major, 0, 0), .hwAddr = base, .size = 0x2000,
                  .metadata = std::move(metadata)};
}

// The model holds this by shared_ptr and the hooks by weak_ptr, so a hook copy that runs after the
// model is gone finds nothing and returns. flag_write and page expect the caller to hold the
// mutex.
struct PageWindowModel::State_ {
    mutable std::mutex mutex;
    State state = State::idle;
    uint32_t flag = 0;
    std::vector<uint8_t> window = std::vector<uint8_t>(PAGE_BYTES, 0);
    std::vector<uint8_t> current;
    bool image_page = false;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::string> events;
    std::vector<Write> writes;
    uint64_t attempts = 0;
    int slave_errors = 0;
    std::vector<uint64_t> decode_errors;
    std::map<uint64_t, std::function<void()>> actions;

    void flag_write(uint32_t value)
    {
        Write w;
        w.value = value;
        writes.push_back(std::move(w));
        flag = value;
        // Setting the flag while receiving changes no state; page() reads it to see that the next
        // page is the last. A value other than 1 counts as clearing.
        if (value == 1) {
            if (state == State::idle)
                state = State::armed;
            else if (state != State::receiving)
                events.push_back("flag set while not idle or receiving");
            return;
        }
        switch (state) {
        case State::idle:
            break;
        case State::armed:
            events.push_back("flag cleared without an opening page");
            state = State::idle;
            break;
        // The page buffer is emptied here and not when a transfer is aborted, so receiving() still
        // shows an aborted transfer's pages until the next one gets this far.
        case State::started:
            state = State::receiving;
            current.clear();
            image_page = false;
            break;
        case State::receiving:
            // The flag was 0 already (set again it is only withdrawn).
            if (!image_page)
                events.push_back("started without an image page");
            else
                events.push_back("stopped before the last page");
            state = State::idle;
            break;
        case State::complete:
            images.push_back(current);
            current.clear();
            state = State::idle;
            break;
        }
    }

    void page(const std::vector<uint8_t>& bytes)
    {
        switch (state) {
        case State::idle:
            events.push_back("page while idle");
            break;
        case State::armed:
            if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xFF; }))
                events.push_back("opening page not blank");
            state = State::started;
            break;
        case State::started:
            events.push_back("page before the transfer started");
            break;
        case State::receiving:
            // One page with the flag at 0 and one with it at 1 leave 512 bytes here and the state
            // complete; the image is filed only when the flag is cleared.
            current.insert(current.end(), bytes.begin(), bytes.end());
            image_page = true;
            if (flag == 1)
                state = State::complete;
            break;
        case State::complete:
            events.push_back("page after the last page");
            break;
        }
    }
};

PageWindowModel::PageWindowModel(Board& board, uint32_t base)
    : board_(board), base_(base), s(std::make_shared<State_>())
{
    std::weak_ptr<State_> weak = s;
    flag_hooks = board.bus().add_hooks(
        base + FLAG, base + FLAG + 3,
        [weak](uint32_t, uint32_t&) -> uint32_t {
            auto st = weak.lock();
            if (!st)
                return 0;
            std::lock_guard lock(st->mutex);
            return st->flag;
        },
        [weak](uint32_t, uint32_t value, uint32_t&) {
            auto st = weak.lock();
            if (!st)
                return;
            std::lock_guard lock(st->mutex);
            st->flag_write(value);
        });
    window_hooks = board.bus().add_hooks(
        base + WINDOW, base + WINDOW + PAGE_BYTES - 1, [](uint32_t, uint32_t&) -> uint32_t { return 0; },
        [weak, base](uint32_t address, uint32_t value, uint32_t& status) {
            auto st = weak.lock();
            if (!st)
                return;
            // The write to offset 0x1FC gives (0x1FC - 0x100) / 4 = 63, the last word. Words
            // before it may come in any order, and those not rewritten keep the previous page's
            // bytes.
            const uint32_t word = (address - base - WINDOW) / 4;
            std::function<void()> action;
            {
                std::lock_guard lock(st->mutex);
                for (int i = 0; i < 4; ++i)
                    st->window[4 * word + i] = static_cast<uint8_t>(value >> (8 * i));
                if (word != PAGE_BYTES / 4 - 1)
                    return;
                const uint64_t n = ++st->attempts;
                auto it = st->actions.find(n);
                if (it != st->actions.end()) {
                    action = std::move(it->second);
                    st->actions.erase(it);
                }
            }
            // Run without the state mutex, so the action may call the model's accessors. Its entry
            // is already erased, so it runs once.
            if (action)
                action();
            std::lock_guard lock(st->mutex);
            const uint64_t n = st->attempts;
            // The decode error is checked first and leaves the slave error count untouched.
            // Rejected pages are logged below and keep their attempt number, but do not reach the
            // state machine.
            if (std::find(st->decode_errors.begin(), st->decode_errors.end(), n) != st->decode_errors.end())
                status = STATUS_DECODE_ERROR;
            else if (st->slave_errors > 0) {
                --st->slave_errors;
                status = STATUS_SLAVE_ERROR;
            }
            Write w;
            w.page = true;
            w.bytes = st->window;
            w.status = status;
            st->writes.push_back(std::move(w));
            if (status == STATUS_OK)
                st->page(st->window);
        });
}

PageWindowModel::~PageWindowModel()
{
    board_.bus().remove_hooks(window_hooks);
    board_.bus().remove_hooks(flag_hooks);
}

Record PageWindowModel::record() const
{
    return updater_record(base_, 3);
}

PageWindowModel::State PageWindowModel::state() const
{
    std::lock_guard lock(s->mutex);
    return s->state;
}

uint32_t PageWindowModel::flag() const
{
    std::lock_guard lock(s->mutex);
    return s->flag;
}

std::vector<std::vector<uint8_t>> PageWindowModel::images() const
{
    std::lock_guard lock(s->mutex);
    return s->images;
}

std::vector<uint8_t> PageWindowModel::receiving() const
{
    std::lock_guard lock(s->mutex);
    return s->current;
}

std::vector<std::string> PageWindowModel::events() const
{
    std::lock_guard lock(s->mutex);
    return s->events;
}

std::vector<PageWindowModel::Write> PageWindowModel::writes() const
{
    std::lock_guard lock(s->mutex);
    return s->writes;
}

uint64_t PageWindowModel::page_attempts() const
{
    std::lock_guard lock(s->mutex);
    return s->attempts;
}

// Replaces what is left of an earlier count instead of adding to it.
void PageWindowModel::slave_errors_on_next_pages(int k)
{
    std::lock_guard lock(s->mutex);
    s->slave_errors = k;
}

void PageWindowModel::decode_error_on_attempt(uint64_t n)
{
    std::lock_guard lock(s->mutex);
    s->decode_errors.push_back(n);
}

// A second action for the same attempt replaces the first, and one for an attempt already made
// never runs.
void PageWindowModel::on_attempt(uint64_t n, std::function<void()> action)
{
    std::lock_guard lock(s->mutex);
    s->actions[n] = std::move(action);
}

}  // namespace simboard
