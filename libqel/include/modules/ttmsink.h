#pragma once
// Whatever consumes a time-tag acquisition's records is a sink: the caller's
// callback, the pull buffer, a file acquisition, Python's lists and arrays,
// the measurements. The module decodes each chunk of the stream once and
// hands the same read-only records to every sink of the acquisition, so a
// new consumer is one class here, not a change to the module's worker.
//
// Lifecycle of one acquisition, as each sink sees it, in this order:
//   start(context)    once, on the thread that starts the acquisition,
//                     before any record of it
//   records(chunk)    once per decoded chunk (possibly with no record and no
//                     loss), on the module's worker thread
//   end(reason)       once, on the worker thread (or the destroying thread
//                     for CLOSE), after the last records(chunk)
// discard() may come from a caller's thread at any time between start and
// end (queue_discard): nothing more needs to be consumed.
//
// Pace. records(chunk) runs on the worker, which decodes the stream: a sink
// that takes long there holds the stream back into the module's queue,
// where whole chunks are dropped at its limit. Only the caller's own
// callback does so, as documented for enable. Every other sink must return
// at once: TTMQueuedSink is the base of a sink that consumes on a thread of
// its own, and drops (and counts, and places as a SINK_DROP loss) the
// records it cannot take instead of waiting.

#include "modules/ttmloss.h"
#include "modules/ttmmeasurement.h"
#include "qel_export.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// What every sink of an acquisition learns at its start.
struct ttm_context {
    /// Counts the module's acquisitions (from 1).
    uint64_t acquisition = 0;
    /// The caller's `unit` (femtoseconds; 0 keeps hardware units).
    uint64_t unit = 0;
    /// The fixed-point factor of the unit conversion: the upper 64 bits of
    /// timestamp x factor; 0 when timestamps stay in hardware units.
    uint64_t conversion_factor = 0;
    /// Femtoseconds of one step of a record's timestamp, as delivered
    /// (976.5625 for a converter of 4 ns and 12 fine bits in hardware units).
    double timestamp_fs = 0;
    /// The converter's period in femtoseconds.
    uint64_t period_fs = 0;
    /// The fine bits of a hardware timestamp: a hardware timestamp is the
    /// period count shifted left by this, plus the fine part.
    uint32_t fine_shift = 0;
    /// The converter's channels; `edges` has one entry per channel (the
    /// QelChannel::edgeTrigger_type selected, as its value).
    uint32_t channels = 0;
    std::vector<uint8_t> edges;
    bool sync_collapse = false;
    bool sync_reconstruction = true;
};

/// One decoded chunk, shared read-only by every sink (never copied per sink).
struct QEL_EXPORT ttm_chunk {
    /// Never null in a chunk the module hands out.
    std::shared_ptr<const std::vector<ttm_measurement>> records;
    /// Records this consumer received before this chunk: the acquisition-wide
    /// index of its first record, unless this consumer dropped records (a
    /// TTMQueuedSink renumbers what it hands on).
    uint64_t first_index = 0;
    /// Losses placed in this chunk, in order (usually empty); each `index`
    /// counts the records this consumer received before the loss.
    std::vector<ttm_loss> losses;
    /// The records go to this one consumer only (the acquisition has no
    /// other sink): take_records may move them.
    bool sole = false;

    std::size_t size() const { return records ? records->size() : 0; }
    /// The records as a vector of the caller's own: moved out when the
    /// chunk is `sole` (no other sink reads them), copied otherwise.
    std::vector<ttm_measurement> take_records() const;
};

class QEL_EXPORT TTMSink {
public:
    virtual ~TTMSink();

    virtual void start(const ttm_context& context) = 0;
    virtual void records(const ttm_chunk& chunk) = 0;
    virtual void end(ttm_end_reason reason) = 0;
    /// queue_discard, from a caller's thread: drop what is held and not yet
    /// consumed. No consumption of records starts after it returns; end
    /// still comes (reason DISCARD).
    virtual void discard() {}
    /// Everything handed to the sink up to its end has been consumed. True
    /// when so, false when `timeout` passed first (0: no limit). A sink
    /// that consumes inside its calls is finished when they return.
    virtual bool wait_finished(std::chrono::milliseconds timeout);
    /// As wait_finished without waiting: the module refuses to start the
    /// next acquisition while a sink of the last one has not finished.
    virtual bool finished() { return true; }
    /// Records of the current (or last) acquisition this sink dropped
    /// because it could not keep up.
    virtual uint64_t dropped() const { return 0; }
    /// A short name for the acquisition state ("callback", "buffer", ...).
    virtual std::string name() const = 0;
};

/// A sink that consumes on a thread of its own. records() only queues (a
/// reference to the shared records, no copy) and returns; while more than
/// `max_records` records wait, a chunk is dropped whole, counted (dropped())
/// and placed as a SINK_DROP loss at the start of the next chunk consumed,
/// with the span from the last record consumed before it to the first one
/// after it (open at the end: an empty chunk carries it before on_end).
/// The chunks consumed are renumbered for this consumer (first_index and
/// the losses' index count the records it got).
///
/// A derived class implements on_start, on_records and on_end (called on
/// the sink's thread, in order) and must call stop() in its own destructor:
/// the thread calls its overrides.
class QEL_EXPORT TTMQueuedSink : public TTMSink {
public:
    explicit TTMQueuedSink(std::size_t max_records);
    ~TTMQueuedSink() override;

    void start(const ttm_context& context) final;
    void records(const ttm_chunk& chunk) final;
    void end(ttm_end_reason reason) final;
    void discard() override;
    bool wait_finished(std::chrono::milliseconds timeout) override;
    bool finished() override { return idle(); }
    uint64_t dropped() const override;

    /// Ends the thread after the call in progress; what is queued is
    /// dropped. Idempotent; not from the sink's own thread's calls.
    void stop();
    /// The sink's thread runs no call and nothing is queued for it.
    bool idle() const;

protected:
    virtual void on_start(const ttm_context& context) = 0;
    virtual void on_records(const ttm_chunk& chunk) = 0;
    virtual void on_end(ttm_end_reason reason) = 0;
    /// The chunks that had gathered when the sink's thread came to them, in
    /// order (at least one): a consumer that pays per call (a lock to take)
    /// may take them at once. Default: on_records for each until a discard.
    virtual void on_chunks(std::vector<ttm_chunk>& chunks);
    /// A discard came: the call in progress may stop consuming early.
    bool discarding() const;

private:
    struct item;
    void run();
    // Renumbers a queued chunk for this consumer and places the drops
    // before it.
    ttm_chunk own_chunk(ttm_chunk&& queued);
    void note_drop(uint64_t count, const std::vector<ttm_loss>& losses);
    void flush_drops();

    const std::size_t max_records;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable changed;
    std::deque<item> queue;
    std::size_t queued_records = 0;
    bool busy = false;
    bool closed = false;
    bool discarded = false;
    uint64_t dropped_records = 0;
    // The consumer's side, on the sink's thread only: records handed on and
    // drops not yet placed.
    uint64_t received = 0;
    bool has_last = false;
    uint64_t last_timestamp = 0;
    std::vector<ttm_loss> pending;
    std::thread thread;
};
