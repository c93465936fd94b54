/*
 * Passes one read request at a time from a posting thread to a reader thread, with one mutex over
 * the request and its flag. A post fills the slot and raises the flag; take sleeps until then and
 * moves the request out, so its handler later runs without the lock.
 */
#include "ftdi_request_slot.h"

namespace ftdi_transport {

void complete(asyncio_interface::handler& h, const std::error_code& ec, std::size_t bytes) {
    try {
        if (h) h(ec, bytes);
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation unwinds through this exception, and glibc aborts the process if a
        // catch-all swallows it.
        throw;
    } catch (...) {
    }
    h = nullptr;
}

void read_request_slot::post(asio::streambuf& buffer, asyncio_interface::match_condition match,
                             asyncio_interface::handler h) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.buffer = &buffer;
        pending.match = std::move(match);
        pending.h = std::move(h);
        requested = true;
    }
    cv.notify_one();
}

void read_request_slot::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    requested = false;
}

void read_request_slot::wake() {
    {
        // Taken so the wake-up cannot fall between the reader's look at
        // `stop` and its wait.
        std::lock_guard<std::mutex> lock(mutex);
    }
    cv.notify_one();
}

bool read_request_slot::take(read_request& request, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return requested || stop; });
    requested = false;
    // Stop wins over a posted request, which then stays in the slot, uncalled, until drop releases
    // it.
    if (stop) return false;
    request.buffer = pending.buffer;
    request.match = std::move(pending.match);
    request.h = std::move(pending.h);
    return true;
}

void read_request_slot::drop() {
    std::lock_guard<std::mutex> lock(mutex);
    pending.h = nullptr;
    pending.match = nullptr;
    pending.buffer = nullptr;
}

}  // namespace ftdi_transport
