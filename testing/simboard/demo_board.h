#pragma once
// Contents of the demonstration board that the standalone `simboard` program
// serves: a master-module image at address 0 describing a plausible board,
// each module's type identifier at its bus address, and a scratch memory
// window for plain reads and writes. Module register models are added as the
// drivers for them are written.

#include "board.h"
#include "image_builder.h"

namespace simboard {

/// Where the demo image lies.
inline constexpr uint32_t DEMO_IMAGE_ADDRESS = 0;
/// A scratch window of plain memory, filled with a recognisable pattern
/// (word i holds 0xC0DE0000 + i).
inline constexpr uint32_t DEMO_SCRATCH_ADDRESS = 0x00100000u;
inline constexpr uint32_t DEMO_SCRATCH_WORDS = 256;

/// The demo board's master-module image: master record (compile time
/// 1700000000, 100 MHz bus, tag "simboard demo"), converter with four
/// channels, time-tag module, counter, order checker, I2C bridge with an
/// EEPROM and an oscillator, flash updater.
Image demo_image();

/// Loads the demo contents onto a board's bus.
void load_demo(Board& board);

}  // namespace simboard
