#pragma once
// The command key: the value the firmware accepts as a command write. The
// histogrammer writes it to its reset register, the histogram synchronizer
// to its apply register; any other value written there is ignored by the
// hardware.
//
// The firmware's own value is not published with the bus map; this is the
// value the library sends, kept in one place so that both modules agree.

#include <cstdint>

namespace qel_command {

inline constexpr uint32_t KEY = 0x4B455921u;

}  // namespace qel_command
