#pragma once
// The transaction layer of one open link: reads and writes of 32-bit words,
// asynchronous with a result callback or blocking through a future, and the
// table of address ranges that receives the results without a caller of
// their own (transfers the board starts itself, and requests issued without
// an explicit callback).

#include "callback_guard.h"
#include "mme_simplex.h"
#include "pte.h"
#include "vorn.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class mme {
public:
    using read_result = std::pair<std::error_code, std::vector<uint32_t>>;

    /// A registered range. Its callbacks are called through a guard so that
    /// removal can wait for a running call and stop later ones, including
    /// results that were resolved to this range when their request was made.
    struct range {
        uint32_t first;
        uint32_t last;  // inclusive
        readCallback read;
        writeCallback write;
        std::shared_ptr<callback_guard> guard;
    };

    /// Registers both engines on `packets` (which may already be reading).
    mme(pte& packets, uint8_t readChannel, uint8_t writeChannel, readCallback defaultRead, writeCallback defaultWrite,
        std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);
    /// The transport must have stopped before: releases both engines (pending
    /// handlers uncalled: futures see a broken promise).
    ~mme();
    mme(const mme&) = delete;
    mme& operator=(const mme&) = delete;

    uint32_t asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, readCallback handler,
                       sentCallback sent);
    /// The result goes to the callback that covers `address` now.
    uint32_t asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent);
    /// The board answers only when `handler` is not empty.
    uint32_t asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                        mme_common::BurstType burst, writeCallback handler, sentCallback sent);
    /// Always asks for an answer, which goes to the callback covering
    /// `address` now.
    uint32_t asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                        mme_common::BurstType burst, sentCallback sent);

    std::future<read_result> read(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent);
    std::future<std::error_code> write(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                                       mme_common::BurstType burst, sentCallback sent);

    /// False when [first, last] overlaps a registered range or last < first.
    bool setRangeCallback(uint32_t first, uint32_t last, readCallback read, writeCallback write);
    /// False when no range starts at `first`. Otherwise returns once the
    /// range's callbacks are not running (except a call on this very
    /// thread); they never run afterwards.
    bool deleteRangeCallback(uint32_t first);

    std::chrono::milliseconds getTimeout() const;
    void setTimeout(std::chrono::milliseconds timeout);

    readCallback readCallbackFor(uint32_t address);
    writeCallback writeCallbackFor(uint32_t address);

    /// The link is lost: every pending request, and every one issued from
    /// now on, is dropped without a result.
    void dropPending();

    mme_simplex<true>& readEngine() { return reader; }
    mme_simplex<false>& writeEngine() { return writer; }

private:
    // Declared before the engines: an engine may call a lookup as soon as it
    // has registered its channel on the (already reading) packet layer.
    readCallback defaultRead;
    writeCallback defaultWrite;
    std::mutex rangeMutex;
    std::vector<range> ranges;  // sorted by first, never overlapping

    mme_simplex<true> reader;
    mme_simplex<false> writer;
};
