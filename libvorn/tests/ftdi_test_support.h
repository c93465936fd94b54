/*
 * Lets a test thread start asynchronous operations and check their outcome afterwards. Completions
 * gives out a handler that stores each result under a mutex and wakes waiters; the test calls wait
 * for a count and then looks at results by index. Results and thread ids are stored together, so
 * an index means the same call in both. The handler keeps a plain pointer to its Completions,
 * which must outlive the operations using it.
 */
#pragma once
// Helpers shared by the FTDI transport tests: completion recorders, a simple
// match condition and a thread count.

#include "asyncio_interface.h"
#include "test_timeouts.h"

#include <asio/streambuf.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ftdi_test {

/// Records each handler call with the calling thread.
class Completions {
public:
    asyncio_interface::handler handler() {
        return [this](const std::error_code& ec, std::size_t n) { add(ec, n); };
    }
    void add(const std::error_code& ec, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        results.emplace_back(ec, n);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Counts all results since construction, not new ones, and returns false on time-out.
    bool wait(std::size_t count, std::chrono::milliseconds timeout = qel_test::answerTimeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return results.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    // Throws std::out_of_range for a result not yet recorded, so wait comes first.
    std::pair<std::error_code, std::size_t> at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return results.at(i);
    }
    std::thread::id thread_at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.at(i);
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::error_code, std::size_t>> results;
    std::vector<std::thread::id> threads;
};

/// Ends a read just past the first `end` byte.
inline asyncio_interface::match_condition until(char end) {
    // For "ab;cd" and ';' the result points at 'c', so three bytes belong to the read.
    return [end](asyncio_interface::iterator begin, asyncio_interface::iterator stop) {
        for (auto it = begin; it != stop; ++it)
            if (*it == end) return std::make_pair(it + 1, true);
        return std::make_pair(stop, false);
    };
}

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::string contents(const asio::streambuf& buffer) {
    // Looks at the bytes without consuming them.
    auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

/// Threads of this process with the given name (the transports name theirs).
inline int threads_named(const std::string& name) {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            // A thread may end after readdir returned it; getline then fails and it is not
            // counted. Linux keeps 15 characters of a thread name, so longer names never match.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name) ++n;
        }
        closedir(dir);
    }
    return n;
}

}  // namespace ftdi_test
