#pragma once
// Time-tag chunks as Python sees them: a new list of `measurement` objects
// per chunk (enable), or one NumPy array per chunk (enable_arrays). This is
// the binding's hot path (millions of records a second), so the list is built
// directly, one object per record, without the generic container
// conversion; the arrays take no Python object per record at all.

#include "pylibqel.h"

#include "callback.h"

#include "modules/ttmmodule.h"
#include "ttm_chunk_queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

/// One acquisition's chunks into a Python callable as NumPy arrays
/// (TTMModule.measurement_dtype), on a delivery thread of its own.
///
/// Why a thread of its own: the module's worker must never wait for the
/// interpreter lock, or a busy interpreter (another thread holds the lock
/// and hands it over only every switch interval, 5 ms by default) holds the
/// whole stream back, one chunk per hand-over. CPython has no "take the lock
/// if it is free" (PyGILState_Ensure always waits, and whether another
/// thread holds the lock cannot be asked), so the worker cannot deliver when
/// the lock happens to be free and queue otherwise. Instead the worker only
/// queues (TTMChunkQueue) and this thread waits for the lock: whatever queued
/// meanwhile goes into the next call as one array, in order (concatenated
/// before the lock is requested again, never while it is held). With the
/// lock free each chunk is one call of its own, as with lists, without a
/// copy: chunks that gathered only because this thread woke up late are
/// handed over one call each under one hold of the lock. Which of the two
/// applies follows from the recent requests for the lock: one that waited a
/// millisecond or more found the interpreter busy, and it counts as busy for
/// the next 20 ms.
///
/// The delivery thread runs each call as a callback of `owner`
/// (CallbackMark), so calls that would wait for it refuse there; a Python
/// exception is reported as the list path does and delivery goes on. While
/// the interpreter finalizes, blocks are dropped.
///
/// Lifetime: the object owns the thread and the callable; its destructor
/// (stop) closes the queue and joins the thread, waiting for a call in
/// progress, without the interpreter lock. The library callback
/// (libraryCallback) may outlive the object: it then drops its chunks.
class ArrayDelivery {
public:
    /// Needs the lock. `maxRecords`: the records that may wait before the
    /// worker is held back (TTMChunkQueue).
    ArrayDelivery(py::object callable, const void* owner, std::size_t maxRecords);
    /// Stops (see stop). Gives up the interpreter lock if held.
    ~ArrayDelivery();
    ArrayDelivery(const ArrayDelivery&) = delete;
    ArrayDelivery& operator=(const ArrayDelivery&) = delete;

    /// The callback for TTMModule::enable: queues each chunk, never waits for
    /// the interpreter lock (only for room in the queue).
    TTMModule::callback_type libraryCallback() const;

    /// Nothing queued and no call in progress.
    bool idle() const { return queue->idle(); }
    /// Without the lock (the call in progress needs it). Waits until idle, at
    /// most `limit`.
    bool waitIdle(std::chrono::nanoseconds limit) { return queue->waitIdle(limit); }
    /// Without the lock, never on the delivery thread. Drops what is queued
    /// and what comes later; returns once no call runs: none starts after.
    void discard() { queue->discard(); }
    /// Without the lock, never on the delivery thread. Closes the queue and
    /// joins the thread (after the call in progress). Idempotent.
    void stop();

    /// Records whose call has returned.
    uint64_t delivered() const { return queue->delivered(); }

private:
    static void run(std::shared_ptr<TTMChunkQueue> queue, std::shared_ptr<const SharedCallable> callable,
                    const void* owner);

    const std::shared_ptr<TTMChunkQueue> queue;
    std::shared_ptr<const SharedCallable> callable;
    std::thread thread;
};

}  // namespace pylibqel
