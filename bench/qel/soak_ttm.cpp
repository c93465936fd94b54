// soak_ttm: streams time tags from the simulated board through the in-process
// transport, the packet layer and TTMModule into a counting callback, offering
// a rising rate, and reports for each rate whether every tag sent arrived
// (count and checksum) with the module's queue bounded, next to the rate the
// board model itself managed.
//
//   soak_ttm [--file PATH] [seconds per step, default 2] [rate ...]
//
// With --file, every step also writes a binary time-tag file at PATH (put
// it on tmpfs, e.g. /dev/shm/soak.bin), reads it back and removes it; a
// step passes only when the file holds every tag sent.
//
// Without rates it steps through 0.1, 0.3, 1, 2, 5, 10, 20, 50, 100, 200 M
// tags/s and stops after two failed steps in a row. Exits with 1 when no step passed.

#include "ttm_soak.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    qeltest::SoakOptions options;
    if (argc > 2 && std::string(argv[1]) == "--file") {
        options.file_path = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc > 1) options.step_time = std::chrono::milliseconds(static_cast<long>(std::atof(argv[1]) * 1000));
    for (int i = 2; i < argc; ++i) options.rates.push_back(std::atof(argv[i]));
    if (options.rates.empty()) options.rates = {1e5, 3e5, 1e6, 2e6, 5e6, 1e7, 2e7, 5e7, 1e8, 2e8};

    std::printf("%12s %12s %12s %12s %12s %10s %8s %s\n", "offered/s", "model/s", "delivered/s", "sent", "received",
                "max queue", "checksum", "result");
    double best = 0, best_model = 0;
    try {
        qeltest::runTTMSoak(options, [&](const qeltest::SoakStep& s) {
            std::printf("%12.0f %12.0f %12.0f %12llu %12llu %9.1fM %8s %s\n", s.offered_rate, s.model_rate,
                        s.delivered_rate, static_cast<unsigned long long>(s.sent),
                        static_cast<unsigned long long>(s.received), static_cast<double>(s.max_queue_bytes) / 1e6,
                        s.checksum_ok ? "ok" : "BAD",
                        s.ok() ? (s.file_checked ? "complete, file verified" : "complete")
                               : (!s.drained ? "not drained"
                                  : (!s.bounded ? "queue unbounded"
                                     : (!s.file_ok && s.sent == s.received ? "FILE BAD" : "LOST"))));
            std::fflush(stdout);
            if (s.ok() && s.model_rate > best) {
                best = s.model_rate;
                best_model = s.offered_rate;
            }
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_ttm: %s\n", e.what());
        return 1;
    }
    if (best == 0) {
        std::printf("no rate passed\n");
        return 1;
    }
    std::printf("highest complete rate: %.0f tags/s (offered %.0f tags/s)\n", best, best_model);
    return 0;
}
