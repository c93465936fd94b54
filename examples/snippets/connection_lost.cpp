// Reacting to a lost board: the callback only raises a flag; the program's
// own thread closes and opens again.
#include <qelbackend.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) try {
    if (argc != 2) return std::fprintf(stderr, "usage: %s <serial port>\n", argv[0]), 2;
    const std::map<std::string, std::string> port{{"class", "Serial"}, {"name", argv[1]}};
    // [lost]
    std::atomic<bool> lost{false};
    QelBackend backend("", [&] { lost = true; });           // no close() in here
    if (std::error_code ec = backend.open(port, {}, std::chrono::seconds(1)))
        return std::fprintf(stderr, "open: %s\n", ec.message().c_str()), 1;
    backend.loadModules();
    if (lost) { backend.close(); /* then open and loadModules again */ }
    // [/lost]
    std::printf("connection lost: %s\n", lost ? "yes" : "no");
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
