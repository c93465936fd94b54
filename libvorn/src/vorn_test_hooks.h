#pragma once
// Hooks for tests only; not part of the public interface. Exported from the
// shared library so that tests of the layers above reach them through it.

#include "asyncio_interface.h"
#include "vorn.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vorn_test {

/// Given the device description that `Vorn::open` received, returns the
/// transport to open, or null for the ordinary choice by "class". With a
/// transport from the hook the port passed to its `open` is "name" for
/// "Serial", "serialNumber" for the FTDI classes, and "name" (or empty) for
/// any other class, which the hook thereby makes openable.
using transport_factory =
    std::function<std::unique_ptr<asyncio_interface>(const std::map<std::string, std::string>& device)>;

/// Installs the factory for every later `Vorn::open` in the process; an empty
/// one restores the ordinary behaviour.
VORN_EXPORT void set_transport_factory(transport_factory factory);

/// Sets the identifiers the next read and the next write will carry (the
/// counters keep counting from there; only the low 31 bits travel).
VORN_EXPORT void set_identifier_counters(uint32_t nextRead, uint32_t nextWrite);
/// The identifiers the next read and the next write would carry.
VORN_EXPORT std::pair<uint32_t, uint32_t> identifier_counters();

}  // namespace vorn_test
