#pragma once
// What the FTDI transports' reader threads have in common: the slot through
// which async_read_until hands its one outstanding request to the reader
// thread, and the search of the caller's buffer that serves it. Each
// transport brings only its own way of moving chip bytes into the buffer.

#include "asyncio_interface.h"

#include <asio/error.hpp>

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>

namespace ftdi_transport {

/// Runs a completion handler on a library thread, then clears it; whatever
/// the handler throws stays on this side of the thread.
void complete(asyncio_interface::handler& h, const std::error_code& ec, std::size_t bytes);

/// One read request as the reader thread takes it over.
struct read_request {
    asio::streambuf* buffer = nullptr;
    asyncio_interface::match_condition match;
    asyncio_interface::handler h;
};

/// Holds the request posted by async_read_until until the reader takes it.
/// A later post replaces one the reader has not taken yet.
class read_request_slot {
public:
    void post(asio::streambuf& buffer, asyncio_interface::match_condition match, asyncio_interface::handler h);
    /// Forgets a wake-up left from before; called while no reader runs.
    void reset();
    /// Wakes a waiting reader after `stop` was set.
    void wake();
    /// Blocks until a request is posted or `stop` is set; false on stop.
    bool take(read_request& request, const std::atomic<bool>& stop);
    /// Drops a request that was never taken, uncalled.
    void drop();

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool requested = false;
    read_request pending;
};

/// What one refill of the buffer came to.
enum class fill_result {
    more,     // bytes were committed (or none yet): search again
    failed,   // the request ends with the error the refill reported
    stopped,  // the transport is shutting down: the reader ends, uncalled
};

/// Serves `request`: searches the buffer from where the last search left
/// off, and refills it through `fill(buffer, room, failure)` until the match
/// condition reports an end. Returns false when the reader thread must end.
template <class Fill>
bool serve_read(read_request& request, const std::atomic<bool>& stop, const std::error_code& success, Fill&& fill) {
    using iterator = asyncio_interface::iterator;
    if (!request.buffer || !request.match) return true;
    asio::streambuf& buffer = *request.buffer;

    // The search position is kept as an offset: reserving space may move the
    // buffer's bytes.
    std::size_t search = 0;
    try {
        for (;;) {
            auto data = buffer.data();
            auto begin = iterator::begin(data);
            auto result = request.match(begin + static_cast<std::ptrdiff_t>(search), iterator::end(data));
            if (result.second) {
                complete(request.h, success, static_cast<std::size_t>(result.first - begin));
                return true;
            }
            search = static_cast<std::size_t>(result.first - begin);
            if (stop) return false;

            std::size_t room = buffer.max_size() - buffer.size();
            if (room == 0) {
                complete(request.h, asio::error::not_found, 0);
                return true;
            }
            std::error_code failure;
            switch (fill(buffer, room, failure)) {
            case fill_result::more: break;
            case fill_result::failed: complete(request.h, failure, 0); return true;
            case fill_result::stopped: return false;
            }
        }
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        complete(request.h, std::make_error_code(std::errc::not_enough_memory), 0);
    } catch (...) {
        complete(request.h, std::make_error_code(std::errc::io_error), 0);
    }
    return true;
}

}  // namespace ftdi_transport
