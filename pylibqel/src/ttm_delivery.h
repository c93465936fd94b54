#pragma once
// Time-tag chunks as Python sees them: a new list of `measurement` objects
// per chunk. This is the binding's hot path (millions of records a second),
// so the list is built directly, one object per record, without the generic
// container conversion.

#include "pylibqel.h"

#include "callback.h"

#include "modules/ttmmodule.h"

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

}  // namespace pylibqel
