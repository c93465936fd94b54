// The flash updater: an image written from a .bit file, then the flash
// controller's data calls.
#include "bitfile.h"
#include "common.h"

#include <modules/bitstreamupdatermodule.h>
#include <modules/bitstreamupdater/bitstreamupdatermodule_v4.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <thread>

int main(int argc, char** argv) try {
    QelBackend backend;
    open_board(backend, argc, argv);
    write_bitfile("design.bit", 1000);
    std::ofstream("image.bin", std::ios::binary) << std::string(600, '\x5a');   // a raw image
    {
        std::atomic<bool> done{false};
        // [image]
        auto& updater = *backend.getModules<BitstreamUpdaterModule>().at(0);
        std::ifstream in("design.bit", std::ios::binary);
        std::thread watch([&] { while (!done) { /* poll updater.progress() (bytes) */ std::this_thread::yield(); } });
        bool failed = updater.write(in, BitstreamUpdaterModule::fileFormat::BIT);
        // [/image]
        done = true;
        watch.join();
        std::printf("image write: %s, %zu bytes\n", failed ? "failed" : "ok", updater.progress());
        if (failed) return 1;
    }
    // [data]
    auto& flash = *backend.getModules<BitstreamUpdaterModule_v4>().at(0);
    std::vector<uint8_t> bytes = flash.read(0x400000, 4096);          // any address and length
    flash.dump("flash.bin", 0x400000, 4096, /*overwrite=*/false);     // 0 bytes: to the end
    std::error_code ec = flash.write(0x400010, bytes, /*erase=*/true);
    ec = flash.rangeErase(0x410000, 0x420000);                        // blocks, sectors, or save-erase-restore
    std::ifstream in("design.bit", std::ios::binary);
    bool failed = flash.write(in, BitstreamUpdaterModule::fileFormat::BIT);  // at startAddress
    std::ifstream in2("image.bin", std::ios::binary);
    failed = flash.write(in2, BitstreamUpdaterModule::fileFormat::BIN, 0x500000) || failed;
    // [/data]
    std::printf("flash data: %s, %s\n", ec ? ec.message().c_str() : "ok", failed ? "image failed" : "images ok");
    return ec || failed;
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
