#pragma once
// The pull buffer (enableBuffered / read) as a sink: the worker only moves
// each decoded chunk into it, and reads take them on their own threads. It
// never makes the worker wait for a reader: records that do not fit in a
// full buffer are dropped and counted. Kept apart from the module because
// its waits (any number of readers, time-outs, interruptions) are a concept
// of their own.

#include "modules/ttmsink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TTMBufferSink final : public TTMSink {
public:
    TTMBufferSink() = default;

    /// The buffer of the acquisition about to start: `max_tags` records at
    /// most. Drops (with a warning) what an earlier acquisition left unread;
    /// a read waiting for the earlier one returns. `buffered` false: the
    /// acquisition is not buffered (read refuses), the buffer is emptied all
    /// the same.
    void prepare(std::size_t max_tags, bool buffered);

    void start(const ttm_context&) override {}
    void records(const ttm_chunk& chunk) override;
    void end(ttm_end_reason) override;
    void discard() override;
    uint64_t dropped() const override { return lost.load(); }
    std::string name() const override { return "buffer"; }

    /// The module is going: every read returns at once.
    void close();

    /// TTMModule::read's body (its documentation), without the argument
    /// checks. std::logic_error when the last acquisition is not buffered.
    std::vector<ttm_measurement> read(std::chrono::milliseconds timeout, bool forever,
                                      const std::function<bool()>& interrupt, bool* ended,
                                      std::vector<ttm_loss>* losses = nullptr);

private:
    // Under the lock: places the chunk's losses and the records of it that
    // did not fit (all but the first `kept` of its `n`) for the readers.
    void place(const ttm_chunk& chunk, std::size_t n, std::size_t kept);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<ttm_measurement>> chunks;
    std::size_t buffered = 0;
    std::size_t max = 0;
    bool mode = false;
    // Nothing more comes into the buffer: the stream ended with every
    // record in, or the queue was discarded.
    bool ended_flag = true;
    bool closed = false;
    // Counts the acquisitions started: a read that waits for one ends when
    // the next one starts (its records are not that read's).
    uint64_t generation = 0;
    // Losses renumbered for the readers (index: records that went into the
    // buffer before), taken by the read that takes the records around them.
    std::vector<ttm_loss> placed;
    // Losses whose next kept record has not come: the buffer's own drops
    // (open until that record closes their span) and the stream's losses
    // that fell among them. Moved to `placed` by that record or the end.
    std::vector<ttm_loss> waiting;
    // Records of this acquisition that went into the buffer, and the last
    // one's timestamp (the start of a drop's span).
    uint64_t kept_records = 0;
    bool has_last = false;
    uint64_t last_timestamp = 0;
    std::atomic<uint64_t> lost{0};
    std::atomic<bool> warned{false};
};
