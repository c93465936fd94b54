#pragma once
// The state a flash-controller request shares with the status push handler.

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>

// What a request and the status push share. The push handler holds it, never
// the module: after a lost link the range's removal cannot wait for a
// handler still running.
struct BitstreamUpdaterModule_v4::RequestState {
    explicit RequestState(uint32_t pushAddress) : pushAddress(pushAddress) {}

    const uint32_t pushAddress;
    std::atomic<uint32_t> pagesWritten{0};
    std::mutex mutex;
    std::condition_variable cv;
    // A status arrived for the waiting request and was not taken yet.
    bool responseReady = false;
    std::error_code result{0, std::system_category()};
    // A request waits for its status (set before its request word is
    // written: the status may come before the write's answer).
    bool waiting = false;
    // A request ended without its status (time-out, failed write): its push
    // may still come and must not answer another request.
    bool lateExpected = false;
};

