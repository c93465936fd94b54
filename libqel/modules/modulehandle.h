#pragma once
// Resolving a module handle: a metadata word that names another module by
// its index in the backend's module list. Module constructors call it while
// the loader runs; the loader creates records in pre-order, so a handle can
// only name a module made before the one that asks.

#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"

#include <cstdint>
#include <stdexcept>
#include <typeinfo>

namespace qel_modules {

/// The module of `handle` as a T.
/// Throws std::logic_error("Invalid handle: null") for Node::NULLALIAS,
/// dependency_error for a handle past the end of the list (not created yet),
/// and std::bad_cast for an empty slot (a record that failed) or a module
/// of another class.
template <class T>
T& moduleByHandle(const QelBackend& backend, uint32_t handle) {
    if (handle == QelSoftwareModule::Node::NULLALIAS) throw std::logic_error("Invalid handle: null");
    const auto& modules = backend.getModules();
    if (handle >= modules.size()) throw dependency_error();
    QelSoftwareModule* const module = modules[handle].get();
    if (!module) throw std::bad_cast();
    return dynamic_cast<T&>(*module);
}

}  // namespace qel_modules
