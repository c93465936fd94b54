// A time-tag stream into a callback: tags in picoseconds, both edges of
// input 3, rising edges elsewhere.
#include "common.h"

#include <ttmmodule.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

int main(int argc, char** argv) try {
    QelBackend backend;
    open_board(backend, argc, argv);
    std::atomic<uint64_t> tags{0};
    // [ttm]
    auto ttm = backend.getModules<TTMModule>().at(0);
    ttm->enable([&](std::vector<TTMModule::measurement> chunk) { tags += chunk.size(); /* worker thread */ },
                1000 /* ps */, {{3, QelChannel::BOTH}}, QelChannel::RISING);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ttm->disable();
    ttm->queue_waitEmpty(std::chrono::milliseconds(0));   // all data through, last callback returned
    // [/ttm]
    std::printf("tags received: %llu, incomplete: %s\n", static_cast<unsigned long long>(tags.load()),
                ttm->get_acquisition_state().incomplete() ? "yes" : "no");
    return tags > 0 ? 0 : 1;
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
