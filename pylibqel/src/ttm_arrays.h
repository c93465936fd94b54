#pragma once
// Time-tag records as NumPy arrays: one structured array per block of
// records, sharing the memory of the library's vector (no copy, no Python
// object per record). The dtype mirrors ttm_measurement's layout exactly:
// channel (uint8) at 0, edge (uint8, QelChannel's edge value) at 1,
// timestamp (uint64) at 8, 16 bytes a record.

#include "pylibqel.h"

#include "modules/ttmloss.h"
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

/// Needs the lock. The structured dtype of one placed loss
/// (TTMModule.loss_dtype), ttm_loss's layout: kind (uint8) at 0, index at 8,
/// count at 16 (uint64), has_from and has_to (bool) at 24 and 25, from and
/// to (uint64) at 32 and 40, 48 bytes a loss.
py::dtype lossDtype();

/// Needs the lock. A one-dimensional array of loss_dtype over the losses
/// (moved into a capsule, as measurementArray).
py::array lossArray(std::vector<ttm_loss>&& losses);

}  // namespace pylibqel
