#pragma once
// Creates the transport for a device's "class".

#include "asyncio_interface.h"

#include <map>
#include <memory>
#include <string>

/// "Serial": the serial-port transport; "D3XX" and "LibFTDI": the FTDI
/// transports; anything else: null. Opens nothing.
std::unique_ptr<asyncio_interface> make_transport(const std::string& className);

/// The transport the test hook (vorn_test_hooks.h) gives for `device`; null
/// when no hook is set or the hook declines.
std::unique_ptr<asyncio_interface> make_hooked_transport(const std::map<std::string, std::string>& device);
