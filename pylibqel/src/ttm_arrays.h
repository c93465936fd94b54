#pragma once
// Time-tag records as NumPy arrays: one structured array per block of
// records, sharing the memory of the library's vector (no copy, no Python
// object per record). The dtype mirrors ttm_measurement's layout exactly:
// channel (uint8) at 0, edge (uint8, QelChannel's edge value) at 1,
// timestamp (uint64) at 8, 16 bytes a record.

#include "pylibqel.h"

#include "modules/ttmmeasurement.h"

#include <pybind11/numpy.h>

#include <vector>

namespace pylibqel {

/// Needs the lock. The structured dtype of one record (TTMModule.measurement_dtype).
py::dtype measurementDtype();

/// Needs the lock. A one-dimensional array over the records: the vector is
/// moved into a capsule that the array owns, so the array stays valid as
/// long as Python keeps it and nothing else can change or free its memory.
py::array measurementArray(std::vector<ttm_measurement>&& records);

}  // namespace pylibqel
