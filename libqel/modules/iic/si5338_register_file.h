#pragma once
// Reader of SI5338 register files: comma-separated text as clock-planning
// tools export it, one register write (address, value, mask) per line. No bus
// access and no logger: the records and the lines to log come back to the
// caller (IIC_SI5338::loadFromCSV), so the reader also builds on its own (the
// fuzz target).
//
// Format, per line (lines end at '\n'; a last line without one is read too;
// lines are numbered from 1):
// - empty, or a lone '\r': "Skipping empty line N" (debug);
// - first character '#' or '/': a comment, skipped without a log line;
// - otherwise the record is the leftmost-longest substring matching the POSIX
//   extended expression [0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+ (the
//   rest of the line is ignored); none: "Skipping malformed line N" (warn);
// - its three fields convert as strtoul with base 0 (leading spaces skipped,
//   0x hexadecimal, leading 0 octal, conversion stops at the first character
//   that does not belong to the number, so "08" is 0); a field without a
//   digit, an address above 511 after the page offset, or a value or mask
//   above 255 is "Error parsing line N" (warn) and the line is skipped;
// - address 255 (PAGE_SEL), unless `ignorePageSel`, switches the page of the
//   records after it: offset (value & 1) × 256 (trace line "PAGE_SEL write
//   detected at line N - next lines addresses will be offset by O"); it is
//   not a record itself.
//
// Linear time and constant stack in the line length: the class of the
// expression holds no comma, so the match is found by hand as a maximal run
// of the class, a comma, a run, a comma, a run.

#include "qel_export.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace si5338_file {

/// One register write: address 0..511 (256 and up on page 1).
struct Record {
    uint16_t address;
    uint8_t value;
    uint8_t mask;
    friend bool operator==(const Record&, const Record&) = default;
};

enum class Level { trace, debug, warn };

struct LogLine {
    Level level;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct Result {
    std::vector<Record> records;
    std::vector<LogLine> log;
    /// The stream was failed on entry or ended by a read error (bad bit):
    /// what was read before stays in `records`.
    bool unreadable = false;
    /// The stream holds more than the limit: reading stopped there (what came
    /// before stays in `records`, the line cut at the limit included).
    bool tooLarge = false;
};

/// The most a register file may hold: the chip's 350 registers take a few
/// KiB; the bound keeps a source without end (a device such as /dev/zero)
/// from growing a line, or the list of lines to log, without limit.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{2} << 20;

/// Reads `in` to its end, or to `limit` bytes (then `tooLarge`).
QEL_EXPORT Result read(std::istream& in, bool ignorePageSel, std::size_t limit = MAX_FILE_BYTES);

/// Where the record expression matches in `line`: [begin, end); begin ==
/// npos when it does not.
struct Span {
    std::size_t begin;
    std::size_t end;
};
QEL_EXPORT Span findRecord(std::string_view line);

/// strtoul with base 0 over `text` (which holds no comma): false when no
/// digit is found or the value overflows 64 bits.
QEL_EXPORT bool convert(std::string_view text, uint64_t& value);

}  // namespace si5338_file
