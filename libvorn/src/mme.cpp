/*
 * Issues word reads and writes through two engines, one per direction, and picks who gets each
 * result: the caller's handler, a promise behind a future, or the range covering the address, with
 * a default outside the ranges. Lookups copy the callback out under rangeMutex, so it runs without
 * that lock. Such a copy can outlive its range, which is why registered callbacks carry a guard
 * that deletion retires.
 */
#include "mme.h"

#include <algorithm>

namespace {

// Wraps a range callback so that every call passes the range's guard: once
// the range is removed, calls in progress are waited for and none starts.
template <class Callback>
Callback guarded(const std::shared_ptr<callback_guard>& guard, Callback cb) {
    if (!cb) return {};  // an empty callback swallows the range's results
    struct state {
        std::shared_ptr<callback_guard> guard;
        Callback cb;
    };
    auto s = std::make_shared<const state>(state{guard, std::move(cb)});
    // Copies handed out by lookups share this state, so they stay valid after the range has left
    // the table and still see its guard retired.
    return [s](auto... args) {
        callback_guard::scope call(*s->guard);
        if (!call.entered()) return;
        invoke_noexcept(s->cb, std::move(args)...);
    };
}

}  // namespace

mme::mme(pte& packets, uint8_t readChannel, uint8_t writeChannel, readCallback defaultRead_,
         writeCallback defaultWrite_, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
    : defaultRead(std::move(defaultRead_)), defaultWrite(std::move(defaultWrite_)),
      reader(packets, readChannel, [this](uint32_t address) { return readCallbackFor(address); }, readTimeout),
      writer(packets, writeChannel, [this](uint32_t address) { return writeCallbackFor(address); }, writeTimeout) {}

mme::~mme() = default;

uint32_t mme::asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, readCallback handler,
                        sentCallback sent) {
    return reader.transfer(address, count, burst, std::move(handler), std::move(sent));
}

uint32_t mme::asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent) {
    return reader.transfer(address, count, burst, readCallbackFor(address), std::move(sent));
}

uint32_t mme::asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                         mme_common::BurstType burst, writeCallback handler, sentCallback sent) {
    // Taken before handler is moved from. Without a handler the engine keeps no pending record, so
    // such a write reports neither a result nor a time-out.
    const bool respond = static_cast<bool>(handler);
    return writer.transfer(address, std::move(data), respond, burst, std::move(handler), std::move(sent));
}

uint32_t mme::asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                         mme_common::BurstType burst, sentCallback sent) {
    return writer.transfer(address, std::move(data), true, burst, writeCallbackFor(address), std::move(sent));
}

std::future<mme::read_result> mme::read(uint32_t address, uint32_t count, mme_common::BurstType burst,
                                        sentCallback sent) {
    auto promise = std::make_shared<std::promise<read_result>>();
    auto future = promise->get_future();
    // A count of zero or above 0x1FFFFF throws from here to the caller; it does not arrive through
    // the future.
    reader.transfer(
        address, count, burst,
        [promise](uint32_t, std::vector<uint32_t> data, mme_common::BurstType, std::error_code ec, uint32_t) {
            promise->set_value(read_result(ec, std::move(data)));
        },
        std::move(sent));
    return future;
}

std::future<std::error_code> mme::write(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                                        mme_common::BurstType burst, sentCallback sent) {
    auto promise = std::make_shared<std::promise<std::error_code>>();
    auto future = promise->get_future();
    // Asks for an answer, since without one no pending record would hold the promise and the
    // future could never get a value.
    writer.transfer(
        address, std::move(data), true, burst,
        [promise](uint32_t, uint32_t, mme_common::BurstType, std::error_code ec, uint32_t) {
            promise->set_value(ec);
        },
        std::move(sent));
    return future;
}

bool mme::setRangeCallback(uint32_t first, uint32_t last, readCallback read, writeCallback write) {
    // A range with last below first could never match: its pushes would
    // vanish without a trace.
    if (last < first) return false;
    // One guard serves both directions, so a single retire stops the read and the write callback
    // together.
    auto guard = std::make_shared<callback_guard>();
    range entry{first, last, guarded(guard, std::move(read)), guarded(guard, std::move(write)), guard};

    std::lock_guard<std::mutex> lock(rangeMutex);
    // Sorted, disjoint ranges leave only the two neighbours to check. With 0x10-0x1F and 0x40-0x4F
    // registered, a new 0x18-0x20 fails on the previous range (0x1F >= 0x18) and 0x20-0x40 on the
    // next (0x40 <= 0x40), while 0x20-0x3F fits.
    auto pos = std::upper_bound(ranges.begin(), ranges.end(), first,
                                [](uint32_t a, const range& r) { return a < r.first; });
    if (pos != ranges.begin() && std::prev(pos)->last >= first) return false;
    if (pos != ranges.end() && pos->first <= last) return false;
    ranges.insert(pos, std::move(entry));
    return true;
}

bool mme::deleteRangeCallback(uint32_t first) {
    range removed;
    {
        std::lock_guard<std::mutex> lock(rangeMutex);
        auto pos = std::lower_bound(ranges.begin(), ranges.end(), first,
                                    [](const range& r, uint32_t a) { return r.first < a; });
        if (pos == ranges.end() || pos->first != first) return false;
        removed = std::move(*pos);
        ranges.erase(pos);
    }
    // Must follow the unlock: retire waits for running callbacks, and one of them may itself be
    // waiting for rangeMutex.
    removed.guard->retire();
    return true;
}

// Reports the reader's value; the writer's can differ until setTimeout has made them equal.
std::chrono::milliseconds mme::getTimeout() const { return reader.get_timeout(); }

// Applies to requests made afterwards; timers already armed keep their expiry.
void mme::setTimeout(std::chrono::milliseconds timeout) {
    reader.set_timeout(timeout);
    writer.set_timeout(timeout);
}

readCallback mme::readCallbackFor(uint32_t address) {
    std::lock_guard<std::mutex> lock(rangeMutex);
    auto pos = std::upper_bound(ranges.begin(), ranges.end(), address,
                                [](uint32_t a, const range& r) { return a < r.first; });
    // With a range 0x10-0x1F, address 0x1F matches and 0x20 gets the default. An empty callback in
    // a matching range is returned as it is, without falling back to the default.
    if (pos != ranges.begin() && address <= std::prev(pos)->last) return std::prev(pos)->read;
    return defaultRead;
}

writeCallback mme::writeCallbackFor(uint32_t address) {
    std::lock_guard<std::mutex> lock(rangeMutex);
    auto pos = std::upper_bound(ranges.begin(), ranges.end(), address,
                                [](uint32_t a, const range& r) { return a < r.first; });
    if (pos != ranges.begin() && address <= std::prev(pos)->last) return std::prev(pos)->write;
    return defaultWrite;
}

// Handlers are released on the calling thread, outside the engines' locks.
void mme::dropPending() {
    reader.drop_pending();
    writer.drop_pending();
}
