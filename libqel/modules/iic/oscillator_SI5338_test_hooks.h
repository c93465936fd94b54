#pragma once
// Test hooks of IIC_SI5338::loadFromCSV: the waits' poll period, the pause
// after the soft reset and the bound of each wait (defaults 100 ms, 25 ms,
// 5 s). Process-wide; tests restore them.

#include "qel_export.h"

#include <chrono>

namespace si5338_test {

struct Timings {
    std::chrono::microseconds poll{100000};
    std::chrono::microseconds resetPause{25000};
    std::chrono::microseconds waitBound{5000000};
};

QEL_EXPORT void setTimings(Timings timings);
QEL_EXPORT Timings timings();

}  // namespace si5338_test
