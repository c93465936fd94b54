// What every snippet program does before its snippet: open the board whose
// serial port is the first argument and load its modules.
#pragma once

#include <qelbackend.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

inline void open_board(QelBackend& backend, int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <serial port>\n", argv[0]);
        std::exit(2);
    }
    if (std::error_code ec = backend.open({{"class", "Serial"}, {"name", argv[1]}}, {}, std::chrono::seconds(5))) {
        std::fprintf(stderr, "open %s: %s\n", argv[1], ec.message().c_str());
        std::exit(1);
    }
    backend.loadModules();
}
