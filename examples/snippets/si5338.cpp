// The SI5338 clock generator programmed from a register file, as clock
// planning tools export it (address,value,mask per line).
#include "common.h"

#include <modules/iic/oscillator_SI5338.h>

#include <cstdio>
#include <exception>
#include <fstream>

int main(int argc, char** argv) try {
    QelBackend backend;
    open_board(backend, argc, argv);
    std::ofstream("clock_plan.csv") << "# a small clock plan\n"
                                       "6,0x08,0x1D\n"
                                       "27,0x00,0x80\n"
                                       "255,1,255\n"
                                       "31,0xC0,0xFF\n"
                                       "255,0,255\n";
    IIC_SI5338& si5338 = *backend.getModules<IIC_SI5338>().at(0);
    // [csv]
    std::ifstream file("clock_plan.csv");
    si5338.loadFromCSV(file, false);      // false: "255,1,255" lines switch the page of the lines after them
    // [/csv]
    std::printf("register 287 (page 1, 31): 0x%02x\n", si5338.readRegister(287));
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
