#pragma once
// Level control of libQel's process-wide logger.
//
// libQel writes its diagnostics through one asynchronous logger named
// "libqel", created once per process by the first QelBackend or the first
// call of getLevel/setLevel. Its initial level comes from LIBQEL_LOG_LEVEL
// (decimal, 0 trace .. 6 off; unset or not a number: off), its destination
// from LIBQEL_LOG_FILE (appended to when set, otherwise standard output,
// coloured on a terminal).

#include "qel_export.h"

namespace libqelLog {

/// The logger's levels; a record is written when its level is not below the
/// logger's level.
enum level_t : int {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    CRITICAL = 5,
    OFF = 6,
};

/// Creates the logger if needed, then returns its level.
QEL_EXPORT level_t getLevel();
/// Creates the logger if needed and sets its level. A negative level is
/// taken as TRACE and one above OFF as OFF; returns the level set.
QEL_EXPORT level_t setLevel(level_t level);
/// The lowest level compiled into the library (TRACE); touches no logger.
QEL_EXPORT level_t getMinLevel();

}  // namespace libqelLog
