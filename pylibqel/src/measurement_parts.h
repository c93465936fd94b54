#pragma once
// Measurements across processes: their results as bytes (pickling), one
// measurement's result merged into another's, and one part of a recorded
// file measured on its own. Attached to the measurement classes after they
// are registered; the binder of those classes hands over how to reach the
// library's measurement behind a Python object.

#include "pylibqel.h"

#include "measurements/measurement.h"

#include <functional>
#include <memory>

namespace pylibqel {

struct MeasurementAccess {
    /// The measurement behind a Python measurement object; TypeError for
    /// any other object.
    std::function<std::shared_ptr<qel_measurements::Measurement>(py::handle)> measurement;
    /// Whether the group the object belongs to is running.
    std::function<bool(py::handle)> running;
};

/// Adds save_state, load_state, merge_next and pickling to the class
/// Measurement of `m` (and so to every measurement class), and the function
/// measure_file_part and count_ttm_records. Called once the measurement
/// classes are registered.
void bindMeasurementParts(py::module_& m, MeasurementAccess access);

}  // namespace pylibqel
