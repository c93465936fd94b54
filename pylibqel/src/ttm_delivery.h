#pragma once
// Time-tag chunks as Python sees them: a new list of `measurement` objects
// per chunk (enable), or one NumPy array per chunk (enable_arrays). This is
// the binding's hot path (millions of records a second), so the list is built
// directly, one object per record, without the generic container
// conversion; the arrays take no Python object per record at all.

#include "pylibqel.h"

#include "callback.h"

#include "modules/ttmmodule.h"
#include "modules/ttmsink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pylibqel {

/// Registers the class `measurement` (the library's TTMModule::measurement)
/// into `scope`. Its `edge` property reads and writes
/// QelChannel.edgeTrigger_type, which must be registered for those to work.
py::class_<TTMModule::measurement> bindTTMMeasurement(py::handle scope);

/// Needs the lock. The chunk as a new Python list of new `measurement`
/// objects, in order.
py::list measurementList(std::vector<TTMModule::measurement>&& chunk);

/// The library form of a Python chunk callback (empty for None): each call
/// takes the lock, builds the chunk's list and calls the callable with it.
/// A Python exception is reported as the callback adapter does (logged,
/// sys.unraisablehook) and the caller goes on; the thread is marked as
/// running a callback of `owner`.
TTMModule::callback_type adaptChunkCallback(const Callback<void(py::list)>& callback, const void* owner);

/// Needs the lock. The library form of a Python loss callable (empty for
/// None): each call takes the lock and calls it with one array of
/// TTMModule.loss_dtype; errors reported as for the chunks.
TTMModule::loss_callback_type adaptLossCallback(const py::object& callable, const void* owner);

/// An acquisition's records into a Python callable as NumPy arrays
/// (TTMModule.measurement_dtype): a sink that consumes on a thread of its own
/// (TTMQueuedSink), whose only work is to hop to the interpreter.
///
/// Why a thread of its own: the module's worker must never wait for the
/// interpreter lock, or a busy interpreter (another thread holds the lock
/// and hands it over only every switch interval, 5 ms by default) holds the
/// whole stream back, one chunk per hand-over. CPython has no "take the lock
/// if it is free", so the worker only queues and this thread waits for the
/// lock: the chunks that gathered meanwhile go into the next call as one
/// array, in order (concatenated before the lock is requested, never while
/// it is held). With the lock free each chunk is one call of its own, as
/// with lists, without a copy: chunks that gathered only because this thread
/// woke up late are handed over one call each under one hold of the lock.
/// Which of the two applies follows from the recent requests for the lock:
/// one that waited a millisecond or more found the interpreter busy, and it
/// counts as busy for the next 20 ms.
///
/// A consumer slower than the stream does not back it up: beyond
/// `maxRecords` waiting records, chunks are dropped, counted (the
/// acquisition state's sink_lost "arrays") and placed as SINK_DROP losses.
///
/// Each call runs as a callback of `owner` (CallbackMark), so calls that
/// would wait for it refuse there; a Python exception is reported as the
/// list path does and delivery goes on. Once the interpreter finalizes, no
/// call asks for its lock: the records are dropped.
///
/// The owner of the object must stop() it (without the interpreter lock)
/// before the last reference goes; the destructor does so too.
class ArraySink final : public TTMQueuedSink {
public:
    /// Needs the lock. `losses` (None for none) gets the losses placed among
    /// the records, as an array of TTMModule.loss_dtype, in the same hold of
    /// the lock just before the records' call they stand among (after the
    /// last one for a loss at the end); indexes count the records earlier
    /// calls got.
    ArraySink(py::object callable, const void* owner, std::size_t maxRecords, py::object losses = py::none());
    /// Stops (see TTMQueuedSink::stop). Gives up the interpreter lock if held.
    ~ArraySink() override;
    ArraySink(const ArraySink&) = delete;
    ArraySink& operator=(const ArraySink&) = delete;

    std::string name() const override { return "arrays"; }

    /// Without the lock (the call in progress needs it). Waits until idle, at
    /// most `limit`.
    bool waitIdle(std::chrono::nanoseconds limit);
    /// Records whose call has returned.
    uint64_t delivered() const { return deliveredRecords.load(); }

private:
    void on_start(const ttm_context&) override {}
    void on_records(const ttm_chunk& chunk) override;
    void on_chunks(std::vector<ttm_chunk>& chunks) override;
    void on_end(ttm_end_reason) override {}

    std::shared_ptr<const SharedCallable> callable;
    std::shared_ptr<const SharedCallable> lossCallable;
    const void* const owner;
    // Until when the interpreter counts as busy; the sink's thread only.
    std::chrono::steady_clock::time_point busyUntil{};
    std::atomic<uint64_t> deliveredRecords{0};
};

}  // namespace pylibqel
