#pragma once
// File acquisitions of one time-tag module, as scripts drive them: start one
// into files, stop it and close its files, and let the writer stop the
// module itself when its last file is full. It lives beside the file writer
// because it is the module's consumer that writes files: a sink of the
// acquisition (ttmsink.h) with a thread of its own, so that a slow disk
// never holds the stream back (records it cannot take are dropped, counted
// and mark the file incomplete), and that learns the stream's end as every
// sink does (a lost link finishes the file by itself). The Python binding
// keeps one object per library module, shared by every Python object of
// that module, and hands it Python callables already adapted.
//
//   TTMFileAcquisition files(ttm, backend.getVornHandler());
//   files.start({.filename_base = "run{:d}.bin", .max_file_count = 3, .max_file_size = 1 << 20,
//                .stop_callback = [] { ... }});
//   ...
//   files.stop(false);              // final header written, file closed
//
// How the writer is reached: the module's data callback holds the writer
// through a holder that can be emptied, never by a bare pointer; the library
// keeps that callback until the next enable, and a final write that fails
// leaves the module running with it. Whoever empties the holder first
// (stop, the end of the last file, shutdown) destroys the writer, under the
// holder's lock, which the callback also takes: no record is written during
// or after the final header.
//
// Stop by the writer: when the last allowed file is full (or writing failed)
// the writer asks to stop from inside its own write; once that write has
// returned, the callback disables the module, detaches the holder (a new
// start is then accepted), destroys the writer and calls the stop callback,
// all on the module's worker thread, holding nothing a caller waits on.
//
// Threads: start, stop, writing and shutdown may be called from several
// threads; they never hold a lock of this object while they wait for the
// worker thread or the library's callback lock. stop and shutdown must not
// run on the module's worker thread (they wait for it); the binding refuses
// them there.

#include "modules/ttmfilewriter.h"
#include "modules/ttmmodule.h"
#include "qel_export.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

class Vorn;

/// An acquisition that stopped without a clean end of stream; its file is
/// closed all the same.
struct QEL_EXPORT ttm_stop_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class QEL_EXPORT TTMFileAcquisition {
public:
    struct Options {
        std::string filename_base;
        TTMModule::file_writer::file_format format = TTMModule::file_writer::BINARY;
        bool append = false;
        /// Files written before the acquisition stops itself (at least 1).
        uint16_t max_file_count = 1;
        /// Bytes of records per file; 0: no limit.
        uint64_t max_file_size = 0;
        /// Time per file; 0: no limit.
        std::chrono::seconds max_file_acquistion_time{0};
        /// Called once on the worker thread when the acquisition stopped
        /// itself (file count used up, or writing failed); may be empty.
        std::function<void()> stop_callback;
        uint64_t unit = TTMModule::HW_LSB;
        TTMModule::channel_edges_type channel_edges{{0, QelChannel::RISING}};
        QelChannel::edgeTrigger_type default_edges = QelChannel::BOTH;
    };

    /// `link` tells a lost connection while a stop waits for the stream's end.
    TTMFileAcquisition(TTMModule& module, std::shared_ptr<Vorn> link);
    /// Finalizes a writer still attached (as shutdown does).
    ~TTMFileAcquisition();
    TTMFileAcquisition(const TTMFileAcquisition&) = delete;
    TTMFileAcquisition& operator=(const TTMFileAcquisition&) = delete;

    /// Starts an acquisition into files. In this order, each before any file
    /// is touched unless said otherwise:
    /// - std::runtime_error "TTM is already writing to a file" while a
    ///   writer is attached or another start is under way;
    /// - std::invalid_argument for a channel_edges key beyond the
    ///   converter's channels or an invalid edge;
    /// - std::logic_error "TTM already running" and "Previous acquisition
    ///   queue is not yet empty" when the module is not idle;
    /// - what the writer's constructor throws (std::invalid_argument "File
    ///   count cannot be less than one", "Append mode is no longer
    ///   supported", std::system_error for a first file that cannot be
    ///   opened, fmt::format_error);
    /// - what the library's enable throws: the writer is then finalized at
    ///   once (its file keeps a header and no record), nothing stays
    ///   attached, and the module is not touched further.
    void start(Options options);

    /// Runs `enable`, the library's enable of an acquisition into a
    /// callback, as one start: no file acquisition starts meanwhile. While a
    /// writer is attached or another start is under way it is refused with
    /// the library's std::logic_error "TTM already running" or "Previous
    /// acquisition queue is not yet empty" when the module's state says so,
    /// else with std::runtime_error "TTM is already writing to a file".
    void startOther(const std::function<void()>& enable);

    enum class StopResult {
        /// No writer was attached: the module was disabled (and its queue
        /// discarded when asked), nothing waited.
        no_writer,
        /// The stream ended with END OF STREAM; the writer was finalized.
        finalized,
        /// `interrupt` ended the wait: the module is disabled, but the
        /// writer stays attached and the rest of the stream still goes into
        /// its file; a later stop (or shutdown) waits again and finalizes.
        interrupted,
    };
    /// Stops the module (its disable), discards the queue when asked, and
    /// with a writer attached waits until the stream has ended, then
    /// finalizes the writer (final header, close). The wait runs in slices;
    /// `abandon`, polled between them, and a lost link end it early: the
    /// queue is then discarded and the writer finalized at once. `interrupt`,
    /// polled between them too, ends the wait without ending anything else
    /// (the caller was interrupted; StopResult::interrupted).
    /// Throws, after the writer is finalized, ttm_stop_error with the
    /// writer's text when writing failed (here or in an acquisition that
    /// stopped itself since the last call), when the stream ended without
    /// END OF STREAM, when the link was lost or when `abandon` ended the
    /// wait. A CommunicationException of the module's
    /// disable (the board refused the stop) leaves everything attached and
    /// propagates; without a writer, the disable's and queue_discard's
    /// exceptions propagate as they are.
    StopResult stop(bool queue_discard, const std::function<bool()>& abandon = {},
                    const std::function<bool()>& interrupt = {});

    /// Stop for the end of a session (backend close, destruction): as stop
    /// without discard, bounded by `limit` (after which the queue is
    /// discarded); never throws, failures are logged, and the writer is
    /// finalized even when the board refused the stop. Does nothing without
    /// a writer.
    void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10)) noexcept;

    /// A writer is attached (a start under way does not count).
    bool writing() const;

    /// The failure of a writer that stopped the acquisition itself (a full
    /// disk, a file that could not be opened), once: the next call that
    /// waits for the acquisition reports it. Nothing when there is none.
    std::optional<std::string> takeError();

    /// Length of one wait slice of stop (test hook; default 50 ms).
    static void setWaitSliceForTest(std::chrono::milliseconds slice);

private:
    struct Holder;
    struct Shared;
    class StartReservation;
    class FileSink;

    static void writerStopped(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Holder>& holder);
    /// Closes the writer; returns the failure it kept, if any.
    static std::optional<std::string> finalize(Holder& holder) noexcept;

    std::shared_ptr<Shared> shared;
};

