#include "pylibqel.h"

#include "hist_values.h"

#include "data_callbacks.h"

#include <cmath>

namespace pylibqel {

QelHistogrammerModule::Callback adaptWindowCallback(const WindowCallable& callback, const void* owner) {
    auto adapted = adapt(callback, owner, "QelHistogrammerModule callback");
    // An empty adapter must stay an empty callback, not a callback that
    // wraps an empty one.
    if (!adapted) return {};
    // The copy is made here, before the adapter asks for the interpreter
    // lock, in blocks (see copyInBlocks); it then moves into the new
    // UInt64Vector.
    return [adapted = std::move(adapted)](const std::vector<uint64_t>& bins, QelHistogrammerModule::Status s) {
        adapted(copyInBlocks(bins), s);
    };
}

AccumulatorCopy copyAccumulator(const QelHistogrammerModule& h) {
    const QelHistogrammerModule::Accumulator& acc = h.getAccumulator();
    std::lock_guard lock(acc.mutex);
    return {copyInBlocks(acc.bins), acc.status};
}

py::tuple toPython(AccumulatorCopy&& copy) {
    return py::make_tuple(py::cast(std::move(copy.first), py::return_value_policy::move), py::cast(copy.second));
}

py::object HistogramResult::toPython(value_type&& v) {
    const double s = v.first;
    const double days = std::trunc(s / 86400.0);
    const double rest = s - days * 86400.0;
    const double secs = std::trunc(rest);
    const double micros = std::trunc((rest - secs) * 1e6);
    py::object length =
        py::module_::import("datetime")
            .attr("timedelta")(static_cast<long long>(days), static_cast<long long>(secs), static_cast<long long>(micros));
    py::object bins = py::cast(std::move(v.second), py::return_value_policy::move);
    return py::make_tuple(std::move(length), std::move(bins));
}

}  // namespace pylibqel
