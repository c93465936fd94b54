#pragma once
// Helpers shared by the tests of the transaction layer and of the link
// facade: a bounded wait, shared word lists and a recorder of the results
// that transfers and range callbacks report.

#include "vorn.h"
#include "test_timeouts.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace link_test {

/// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::shared_ptr<const std::vector<uint32_t>> words(std::vector<uint32_t> w) {
    return std::make_shared<const std::vector<uint32_t>>(std::move(w));
}

/// What a result handler saw.
struct Result {
    uint32_t address = 0;
    std::vector<uint32_t> data;
    uint32_t count = 0;
    mme_common::BurstType burst = mme_common::BurstType::FIXED;
    std::error_code ec;
    uint32_t id = 0;
    std::thread::id thread;
};

/// Collects results in the order they arrive, with the calling thread.
class Results {
public:
    readCallback reader() {
        return [this](uint32_t a, std::vector<uint32_t> d, mme_common::BurstType b, std::error_code ec, uint32_t id) {
            add({a, std::move(d), 0, b, ec, id, std::this_thread::get_id()});
        };
    }
    writeCallback writer() {
        return [this](uint32_t a, uint32_t n, mme_common::BurstType b, std::error_code ec, uint32_t id) {
            add({a, {}, n, b, ec, id, std::this_thread::get_id()});
        };
    }
    void add(Result r) {
        std::lock_guard<std::mutex> lock(m);
        all.push_back(std::move(r));
        cv.notify_all();
    }
    bool wait(std::size_t n, std::chrono::milliseconds limit = qel_test::answerTimeout) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return all.size() >= n; });
    }
    std::vector<Result> get() {
        std::lock_guard<std::mutex> lock(m);
        return all;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return all.size();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result> all;
};

}  // namespace link_test
