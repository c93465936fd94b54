#pragma once
// What the backend class needs of the time-tag class.

#include "pylibqel.h"

#include <memory>

class QelBackend;
class TTMSink;

namespace pylibqel {

class Session;

/// Needs the lock. A new Python TTMModule object for every time-tag module
/// of `backend`, in the module list's order. Objects of one module share
/// its file-acquisition state, which `session` stops and finalizes at close.
py::list newTTMObjects(QelBackend& backend, const std::shared_ptr<Session>& session);

/// Needs the lock. When `obj` is a TTMModule object: attaches `sink` to its
/// module (every acquisition started from now on, beside the acquisition's
/// own consumer) until the returned handle is dropped (with the lock) or
/// the backend closes; null when `obj` is no TTMModule. Raises as the
/// module's calls do when its backend is closed.
std::shared_ptr<void> attachToTTM(py::handle obj, std::shared_ptr<TTMSink> sink);

}  // namespace pylibqel
