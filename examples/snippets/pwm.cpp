// The pulse outputs: counts, seconds, a frequency, back to constant low.
#include "common.h"

#include <pwmmodule.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) try {
    QelBackend backend;
    open_board(backend, argc, argv);
    // [pwm]
    PWMModule& pwm = *backend.getModules<PWMModule>().at(0);
    pwm.configChannels(3, 10u, 20u, 30u, true);                      // counts, started
    using s = PWMModule::seconds;
    pwm.configChannels({0, 1}, std::vector<s>{s(0), s(1e-6)},        // seconds; one start
                       std::vector<s>{s(250e-9), s(250e-9)}, std::vector<s>{s(750e-9), s(750e-9)}, true);
    auto [hz, duty] = pwm.setFrequency(2, 1e6, 0.25);               // 25 high, 75 low at 100 MHz
    pwm.resetPWM(std::vector<uint32_t>{0, 2});                        // constant low
    // [/pwm]
    std::printf("channel 2: %.6f MHz, duty cycle %.2f\n", hz / 1e6, duty);
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
