#pragma once
// The FTDI D3XX library, loaded at run time. libvorn does not link it: a
// machine without it (or a build made without it) still lists and opens
// serial and USB 2 boards. The first USB 3 listing or open loads
// "libftd3xx.so" through the dynamic loader's search (or the file that the
// environment variable LIBVORN_D3XX_LIBRARY names) and takes its functions
// by name. When that fails the functions answer as the library does on a
// machine without a USB 3 chip: no devices, and opening gives
// FT_DEVICE_NOT_FOUND. The attempt is made once per process; a library that
// loaded stays loaded until the process ends.

#include "ftd3xx_api.h"

#include <string>

namespace d3xx_library {

/// The name looked up when the environment does not name a file.
inline constexpr const char* default_name = "libftd3xx.so";
/// Environment variable with the library's path (or a name for the loader
/// to search); unset or empty: `default_name`.
inline constexpr const char* path_variable = "LIBVORN_D3XX_LIBRARY";

/// The functions to call: the library's, or the no-device answers when it
/// could not be loaded. Loads on the first call; safe from several threads.
const ftd3xx::functions& get();

/// Why the library could not be used (the loader's message, or the missing
/// function), once `get` has tried; empty while it is loaded or not tried.
std::string error();

}  // namespace d3xx_library
