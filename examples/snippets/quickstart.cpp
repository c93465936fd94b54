// Opens the simulated board (or a board on a serial port), loads its modules,
// prints the firmware tag and the converter's channel count.
// [quickstart]
#include <qelbackend.h>
#include <qelmastermodule.h>
#include <virtual/qelmodule.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) try {
    if (argc != 2) return std::fprintf(stderr, "usage: %s <serial port>\n", argv[0]), 2;
    QelBackend backend;
    std::error_code ec = backend.open({{"class", "Serial"}, {"name", argv[1]}}, {}, std::chrono::seconds(1));
    if (ec) return std::fprintf(stderr, "open %s: %s\n", argv[1], ec.message().c_str()), 1;
    backend.loadModules();
    std::printf("firmware tag: %s\n", backend.getModules<QelMasterModule>().at(0)->firmwareTag.c_str());
    std::printf("channels:     %u\n", backend.getModules<QelModule>().at(0)->ch_num);
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
// [/quickstart]
