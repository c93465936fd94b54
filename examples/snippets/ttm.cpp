// A time-tag stream into a callback: tags in picoseconds, both edges of
// input 3, rising edges elsewhere.
#include "common.h"

#include <ttmmodule.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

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
    if (tags == 0) return 1;

    // [losses]
    std::vector<ttm_loss> lost;                           // the worker's alone until queue_waitEmpty
    ttm->enable([&](std::vector<TTMModule::measurement> chunk) { tags += chunk.size(); },
                // Only where data was lost, just before the records after it:
                // index = records received before the loss, span [from, to] in ps.
                [&](const std::vector<ttm_loss>& losses) { lost.insert(lost.end(), losses.begin(), losses.end()); },
                1000 /* ps */, {}, QelChannel::RISING);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ttm->disable();
    ttm->queue_waitEmpty(std::chrono::milliseconds(0));
    for (const ttm_loss& l : lost)
        std::printf("lost (kind %d, %llu) after record %llu\n", int(l.kind), static_cast<unsigned long long>(l.count),
                    static_cast<unsigned long long>(l.index));
    // [/losses]
    std::printf("losses placed: %zu\n", lost.size());
    return 0;
} catch (const std::exception& e) {
    return std::fprintf(stderr, "stopped: %s\n", e.what()), 1;
}
