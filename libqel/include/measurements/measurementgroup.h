#pragma once
// A group of measurements that start, stop and clear together on the same
// records, behind the group's channel delays and re-sorting. Every source
// goes through one code path, so the same records give the identical result
// whichever source and however they are cut into chunks:
//
//   live      push(chunk, losses, unit_fs) queues a decoded chunk (shared,
//             never copied) to the group's own thread; end(reason) when the
//             acquisition ends. Never blocks: a chunk that finds the queue
//             full is dropped and counted as the group's own placed loss
//             (ttm_loss::SINK_DROP).
//   fed       feed(records, unit_fs) on the caller's thread.
//   file      measure_file(path[, threads]): a recorded file in blocks, in
//             bounded memory; with threads > 1 in parts merged at the end.
//
//   qel_measurements::CountRate rate({{1}, {2}});
//   qel_measurements::MeasurementGroup group;
//   group.add(rate);
//   group.set_delay({2}, -1500);          // input 2 moved 1.5 ns earlier
//   group.start_for(1'000'000'000'000);   // one second of board time
//   ... push(...) from the acquisition, or feed(...) ...
//   group.wait_until_finished(std::chrono::seconds(5));
//
// The measured span: from the group's first record after start() (its
// timestamp, before delays) to stop() (the largest timestamp seen, plus one
// step), or exactly duration_ps of board time for start_for(). Only events
// whose delayed time lies in the span are measured; the rest are outside it
// and no loss.
//
// Delays and re-sorting: events are delayed by their channel's delay, then
// handed on in time order (ties in stream order). An event is held back
// until no later record can come before it: by the largest delay spread
// (the largest delay minus the smallest, 0 included) plus the reorder
// tolerance. A record is placed correctly when its timestamp is at most the
// reorder tolerance behind the largest timestamp before it; one whose
// delayed time falls before what was already handed on is dropped and
// counted as a placed loss of every measurement (a fed record is refused
// instead: std::invalid_argument naming its index, and nothing of that
// feed() call is processed). Nothing is ever binned out of order.
//
// Losses: a ttm_loss of the source becomes a LossSpan, in order with the
// events, from the last record before it to the first after it; with delays
// the span reaches from its start plus the smallest delay to its end plus
// the largest.
//
// Threads: control, feed and push may be called from any thread, but not
// from a measurement's own calls (they run with the group's lock held). Results
// are read from the measurements (under their mutex) at any time; a read
// never stops the stream. Measurements must outlive the group (or be
// measured no longer: the group's destructor, close()).

#include "measurements/measurement.h"
#include "modules/ttmloss.h"
#include "modules/ttmmeasurement.h"
#include "qel_export.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel_measurements {

/// What a file measurement found.
struct FileResult {
    /// Records read from the file.
    uint64_t records = 0;
    /// The file does not say that nothing was lost (a binary file without a
    /// final lost count, or with lost events; a text file, which has no
    /// such field): every result is marked incomplete.
    bool incomplete = false;
    /// Femtoseconds of one timestamp step of the file.
    double unit_fs = 0;
};

class QEL_EXPORT MeasurementGroup {
public:
    /// Chunks and records the live queue holds at most.
    static constexpr std::size_t DEFAULT_QUEUE_CHUNKS = 1024;
    static constexpr std::size_t DEFAULT_QUEUE_RECORDS = std::size_t(1) << 22;
    /// The reorder tolerance in force until set_reorder_tolerance.
    static constexpr int64_t DEFAULT_REORDER_TOLERANCE_PS = 10'000;
    /// Records per part when a file is measured on several threads.
    static constexpr std::size_t DEFAULT_PART_RECORDS = std::size_t(1) << 20;

    enum class WaitResult : uint8_t {
        /// The span of start_for() is measured.
        FINISHED,
        /// The source ended (end(): end of stream, a lost link, a discard),
        /// also before a timed span was measured in full.
        SOURCE_ENDED,
        /// close() or the destructor.
        CLOSED,
        /// interrupt() (Ctrl-C in the binding).
        INTERRUPTED,
        TIMEOUT,
    };

    explicit MeasurementGroup(std::size_t queue_chunks = DEFAULT_QUEUE_CHUNKS,
                              std::size_t queue_records = DEFAULT_QUEUE_RECORDS);
    /// close(): stops the group's thread (after the chunk in hand) and joins it.
    ~MeasurementGroup();
    MeasurementGroup(const MeasurementGroup&) = delete;
    MeasurementGroup& operator=(const MeasurementGroup&) = delete;

    /// Adds a measurement (not twice); only while the group is stopped
    /// (std::logic_error otherwise).
    void add(Measurement& m);

    /// The delay of a channel in picoseconds (signed; |delay| up to 2^50 ps);
    /// an edge of BOTH sets both edges. Only while stopped; takes effect at
    /// the next start. std::invalid_argument for a bad channel or delay.
    void set_delay(Channel c, int64_t delay_ps);
    /// The delay set for an input's edge (RISING or FALLING), picoseconds.
    int64_t delay(uint16_t input, uint8_t edge) const;
    /// How far (picoseconds, >= 0) a record may lie behind the largest
    /// timestamp before it and still be re-sorted. Only while stopped.
    void set_reorder_tolerance(int64_t ps);
    int64_t reorder_tolerance() const;

    /// Starts the measurements: their span begins at the first record that
    /// arrives after this call. Does nothing while running.
    void start();
    /// As start(), and the span ends by itself after exactly `duration_ps`
    /// picoseconds of board time (rounded to whole steps, at least one).
    /// When the acquisition ends or stop() comes first, it ends with the
    /// records, as for start().
    void start_for(int64_t duration_ps);
    /// Ends the span on the records received so far (the live queue is
    /// worked off first).
    void stop();
    /// Empties the results. While running, they start again from the point
    /// the stream has reached.
    void clear();
    bool running() const;

    /// Waits until the span of start_for is measured, the source ended,
    /// close(), interrupt(), or the timeout.
    WaitResult wait_until_finished(std::chrono::milliseconds timeout);
    /// Wakes every wait_until_finished with INTERRUPTED (safe from any
    /// thread; the binding calls it for Ctrl-C).
    void interrupt() noexcept;
    /// Ends the live queue and the group's thread; the measurements keep
    /// their results. Further chunks are ignored.
    void close() noexcept;

    /// Live: queues a chunk of an acquisition. `losses` are placed by
    /// `index`, the records of the acquisition this group received before
    /// each (ttm_loss). Returns false when the chunk was dropped (a full
    /// queue, a closed group), which is counted as a loss. Never blocks,
    /// never throws.
    bool push(std::shared_ptr<const std::vector<ttm_measurement>> records, std::vector<ttm_loss> losses,
              double unit_fs) noexcept;
    /// Live: the acquisition ended. Its span ends at its last record; a new
    /// acquisition starts a new span while the group runs (start_for: the
    /// span ends here).
    void end(ttm_end_reason reason) noexcept;
    /// Chunks dropped at the live queue's limit.
    uint64_t dropped_chunks() const noexcept;

    /// Fed records, processed before the call returns. `unit_fs`: the
    /// femtoseconds of one timestamp step (976.5625 for the board's own).
    /// std::invalid_argument for a bad unit, edge or timestamp, or a record
    /// that comes too late to be placed (the index is named); then nothing
    /// of this call is processed.
    void feed(std::span<const ttm_measurement> records, double unit_fs);
    /// As above, with losses placed by `index` within `records` (0: before
    /// the first).
    void feed(std::span<const ttm_measurement> records, std::span<const ttm_loss> losses, double unit_fs);

    /// Measures a recorded file from its start to its end: starts the group
    /// if it is not running, and stops it at the end of the file. With
    /// threads > 1 the file is cut into parts of consecutive records, each
    /// measured by copies of the measurements (Measurement::freshCopy) on
    /// one of `threads` threads, and the parts merged in order
    /// (Measurement::mergeNext): the identical result. Throws what the
    /// reader throws (TTMFileError, std::system_error), and
    /// std::logic_error when a measurement cannot be measured in parts.
    /// Parts hold `part_records` records each (the last one the rest).
    /// Parts give the identical result when the records out of time order
    /// lie within the reorder tolerance and the delay spread plus the
    /// tolerance covers fewer records than a part.
    FileResult measure_file(const std::string& path, unsigned threads = 1,
                            std::size_t part_records = DEFAULT_PART_RECORDS);
    /// Measures records [first, first + count) of a recorded file (to its
    /// end when fewer are left) as one part of the recording, the way
    /// measure_file with threads > 1 and part_records = count measures each
    /// of its parts: for a recording too large for one machine, each part
    /// on another (Measurement::saveState carries the result back), merged
    /// in order with Measurement::mergeNext into the result of one pass.
    /// The span runs from the part's first record to the next part's first
    /// record (to the end of the file for the last part), a time trace's
    /// bins are aligned to the recording's first record, and the records
    /// that delays or disorder move across a boundary are taken from the
    /// `count` records on either side (the conditions of measure_file
    /// apply). Only a stopped group; it stays stopped, and its
    /// measurements hold the part's result alone (earlier results are
    /// cleared). Reads the file from its start to the end of the records
    /// after the part. FileResult gives the part's records. Throws as measure_file, std::invalid_argument
    /// for count 0 or a `first` beyond the file's records, and
    /// std::logic_error for a group that holds an emitter (Coincidences)
    /// beside other measurements (a part's emitter starts without the tags
    /// before the part, so what the others see of it could differ from one
    /// pass): measure emitters in parts in a group of their own.
    FileResult measure_file_part(const std::string& path, uint64_t first, std::size_t count);
    /// Ends a measure_file running on another thread at its next block
    /// (part_records records): it throws std::runtime_error, and the
    /// results hold what was measured so far (one thread: as when the file
    /// is damaged there; parts: the parts merged before). Safe from any
    /// thread; a cancel before measure_file starts is forgotten.
    void cancel_file() noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

/// Measures a recorded file with `measurements` in one group (no delays) in
/// one call; `threads` as MeasurementGroup::measure_file.
QEL_EXPORT FileResult measure_file_with(const std::string& path, std::span<Measurement* const> measurements,
                                        unsigned threads = 1);

/// measure_file(path, rate, counter, ...): as measure_file_with, on one thread.
template <class... M>
    requires(sizeof...(M) > 0 && (std::derived_from<M, Measurement> && ...))
FileResult measure_file(const std::string& path, M&... measurements) {
    Measurement* const list[] = {&measurements...};
    return measure_file_with(path, list);
}

}  // namespace qel_measurements
