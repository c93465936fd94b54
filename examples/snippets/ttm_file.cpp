// A time-tag acquisition into binary files of at most 1 GiB each, read back.
#include "common.h"

#include <modules/ttmfilereader.h>
#include <modules/ttmfilewriter.h>
#include <ttmmodule.h>

#include <cstdio>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>

int main(int argc, char** argv) try {
    QelBackend backend;
    open_board(backend, argc, argv);
    auto ttm = backend.getModules<TTMModule>().at(0);
    {
        // [file]
        TTMModule::file_writer writer("run{:d}.bin", TTMModule::file_writer::BINARY, false /* append */, ttm,
                                      10 /* files */, 1ull << 30 /* bytes per file */, std::chrono::seconds(0),
                                      [] { /* all files full: writing stopped (worker thread) */ });
        ttm->enable([&](std::vector<TTMModule::measurement> c) { writer.write(std::move(c)); },
                    TTMModule::HW_LSB, {}, QelChannel::RISING);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ttm->disable();
        ttm->queue_waitEmpty(std::chrono::milliseconds(0));   // then destroy the writer
        // [/file]
    }
    const auto size = std::filesystem::file_size("run0.bin");
    std::printf("run0.bin: 80-byte header and %s\n", size > 80 && (size - 80) % 9 == 0 ? "whole 9-byte records" : "damage");
    uint64_t rising = 0;
    // [read]
    TTMFileSeriesReader files("run{:d}.bin");      // run0.bin, run1.bin, ... (TTMFileReader: one file)
    std::vector<ttm_measurement> block;
    while (files.next(block, 1 << 20)) {           // at most 2^20 records a block; throws TTMFileError
        for (const ttm_measurement& m : block)      // (path and byte offset) after the records before it
            rising += m.edge == QelChannel::RISING;
    }
    const TTMFileHeader& h = files.header();        // of files.path(), the last file read
    std::printf("%s: unit %g fs, %llu channels, lost %s\n", files.path().c_str(), h.unit_fs(),
                static_cast<unsigned long long>(h.channel_count),
                h.lost_valid ? std::to_string(h.lost_count).c_str() : "unknown");
    // [/read]
    std::printf("rising edges read back: %s\n", rising > 0 ? "some" : "none");
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
