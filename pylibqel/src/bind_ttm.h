#pragma once
// What the backend class needs of the time-tag class.

#include "pylibqel.h"

#include <memory>

class QelBackend;

namespace pylibqel {

class Session;

/// Needs the lock. A new Python TTMModule object for every time-tag module
/// of `backend`, in the module list's order. Objects of one module share
/// its file-acquisition state, which `session` stops and finalizes at close.
py::list newTTMObjects(QelBackend& backend, const std::shared_ptr<Session>& session);

}  // namespace pylibqel
