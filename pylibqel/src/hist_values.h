#pragma once
// How the histogrammer's values cross into Python: the window callback, the
// copy of the accumulator and the single-shot result. Shared by the binding
// and its benchmark.

#include "pylibqel.h"

#include "callback.h"

#include "modules/qelhistogrammermodule.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace pylibqel {

/// The Python form of a window callable: (UInt64Vector bins, Status).
using WindowCallable = Callback<void(std::vector<uint64_t>, QelHistogrammerModule::Status)>;

/// Needs the lock. The library form of `callback` (empty for None). Each
/// call copies the bins before it asks for the lock; the copy then moves
/// into a new UInt64Vector, the status into a new Status.
QelHistogrammerModule::Callback adaptWindowCallback(const WindowCallable& callback, const void* owner);

/// The accumulator's bins and status, copied under its mutex.
using AccumulatorCopy = std::pair<std::vector<uint64_t>, QelHistogrammerModule::Status>;

/// Without the lock: locks the accumulator mutex, copies, unlocks.
AccumulatorCopy copyAccumulator(const QelHistogrammerModule& h);

/// Needs the lock: (UInt64Vector, Status), the bins moved in.
py::tuple toPython(AccumulatorCopy&& copy);

/// The value of FutureHistogram: (timedelta, UInt64Vector).
struct HistogramResult {
    using value_type = QelHistogrammerModule::SingleResult;
    static constexpr const char* name = "FutureHistogram";

    /// Needs the lock. The length as a timedelta of whole days, seconds and
    /// microseconds, each truncated; the bins moved into a new UInt64Vector.
    static py::object toPython(value_type&& v);
};

}  // namespace pylibqel
