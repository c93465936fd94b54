// The page-window updater's host cost per page against the simulated board
// in process, with the updater's pauses replaced by nothing: what the host
// adds to the 400 us the board is given per page. `us_per_page` is the
// elapsed time (the simulated board's own work and the thread hand-overs
// included), `cpu_us_per_page` the writing thread's processor time; the
// 1-word write round trip of the same link is measured beside it.

#include "bitstreamupdater/bitstreamupdater_test_hooks.h"
#include "bitstreamupdater/page_window_model.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t BASE = 0x00060000;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Setup {
    qeltest::SimLink sim;
    simboard::PageWindowModel model;
    QelBackend backend;

    Setup() : model(sim.board(), BASE) {
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000, 100000000, false, "bench"));
        img.records.push_back(model.record());
        img.place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, std::chrono::seconds(5)))
            throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        if (backend.getModules<BitstreamUpdaterModule_v3>().empty()) throw std::runtime_error("no updater");
        sim.board().set_request_log_limit(0);
        sim.bus().set_log_limit(0);
    }
};

void BM_PageWindowImage_InProcess(benchmark::State& state) {
    qel_test::setUpdaterSleep([](std::chrono::microseconds) {});
    static Setup setup;
    auto& updater = *setup.backend.getModules<BitstreamUpdaterModule_v3>().front();
    const std::size_t pages = static_cast<std::size_t>(state.range(0));
    const std::string image(pages * 256 - 1, '\x5A');
    double seconds = 0, cpuSeconds = 0;
    for (auto _ : state) {
        std::istringstream in(image);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        if (updater.write(in, BitstreamUpdaterModule::fileFormat::BIN)) state.SkipWithError("write failed");
        cpuSeconds += threadCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The opening page included; the three flag writes are spread over the
    // pages.
    const double pagesWritten = static_cast<double>(pages + 1) * static_cast<double>(state.iterations());
    state.counters["us_per_page"] = seconds * 1e6 / pagesWritten;
    // The writing thread's own processor time: the host's cost, apart from
    // the wait for the board's answer.
    state.counters["cpu_us_per_page"] = cpuSeconds * 1e6 / pagesWritten;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
    qel_test::setUpdaterSleep({});
}

// One 1-word write round trip on the same link, for comparison: a page is
// one 64-word write answered.
void BM_WordWrite_InProcess(benchmark::State& state) {
    static Setup& setup = *new Setup;
    auto vorn = setup.backend.getVornHandler();
    auto word = std::make_shared<const std::vector<uint32_t>>(1, 0);
    for (auto _ : state) {
        if (vorn->write(0x00100000, word, mme_common::BurstType::INCR).get()) state.SkipWithError("write failed");
    }
    state.counters["us_per_write"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                        benchmark::Counter::kInvert);
}

BENCHMARK(BM_WordWrite_InProcess)->UseRealTime();
BENCHMARK(BM_PageWindowImage_InProcess)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
