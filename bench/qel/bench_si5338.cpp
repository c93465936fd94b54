// The SI5338 register file.
// - LoadFromCsv: loadFromCSV of a 350-record file (two pages, masks 0xFF and
//   0x0F mixed) on the simulated bridge in process, with the waits' poll
//   period and pause hooked to zero. Counters: "bridge_transfers" and
//   "bus_round_trips" per load (a bridge transfer is the transfer and its
//   status read), "round_trip_ratio" = the loads' time over that many
//   1-word Vorn::read round trips, each batch timed right after its load.
// - Reader: the reader alone on a 10 MiB register file (bytes per second).

#include "iic/oscillator_SI5338_test_hooks.h"
#include "iic/si5338_model.h"
#include "iic/si5338_register_file.h"
#include "iic_model.h"
#include "image_builder.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iicmodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t BRIDGE = 0x10000;
constexpr uint16_t SI = 0x70;

std::string registerFile() {
    std::string text = "# 350 registers on two pages\n";
    char line[64];
    for (int i = 0; i < 350; ++i) {
        if (i == 175) text += "255,1,255\n";
        const int reg = i % 175;
        std::snprintf(line, sizeof line, "%d,0x%02x,0x%02x\n", reg, (i * 37) & 0xFF, i % 2 ? 0x0F : 0xFF);
        text += line;
    }
    return text;
}

struct Setup {
    qeltest::SimLink sim;
    simboard::IicBridgeModel bridgeModel;
    simboard::Si5338Model chip;
    QelBackend backend;
    IIC_SI5338* si = nullptr;

    Setup() : sim(qeltest::Frontend::InProcess), bridgeModel(sim.board(), {.base = BRIDGE}) {
        bridgeModel.attach(SI, &chip);
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "bench"));
        simboard::Record r{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = BRIDGE,
                           .size = 0x20000};
        r.add({.tid = IIC_SI5338::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = SI, .size = 0,
               .place_tid = false});
        img.records.push_back(r);
        img.place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, std::chrono::seconds(5)))
            throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        if (backend.getModules<IIC_SI5338>().empty()) throw std::runtime_error("SI5338 not loaded");
        si = backend.getModules<IIC_SI5338>().front();
        sim.bus().set_log_limit(0);
    }
    ~Setup() { backend.close(); }
};

/// Seconds of `n` 1-word Vorn::read round trips.
double roundTrips(Vorn& vorn, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(vorn.read(0x100, 1, mme_common::BurstType::INCR).get());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void LoadFromCsv(benchmark::State& state) {
    const auto saved = si5338_test::timings();
    si5338_test::setTimings({.poll = std::chrono::microseconds(0), .resetPause = std::chrono::microseconds(0),
                             .waitBound = std::chrono::seconds(5)});
    Setup s;
    const std::string text = registerFile();

    // One load counted: bridge transfers and bus requests.
    s.bridgeModel.clear_log();
    s.sim.board().clear_requests();
    {
        std::istringstream file(text);
        s.si->loadFromCSV(file, false);
    }
    const double transfers = static_cast<double>(s.bridgeModel.transactions().size());
    const double requests = static_cast<double>(s.sim.board().requests().size());
    s.sim.board().set_request_log_limit(0);
    s.bridgeModel.clear_log();

    // Each load is followed by as many 1-word round trips, so that both see
    // the same machine load.
    Vorn& vorn = *s.backend.getVornHandler();
    double loads = 0, trips = 0;
    for (auto _ : state) {
        std::istringstream file(text);
        const auto start = std::chrono::steady_clock::now();
        s.si->loadFromCSV(file, false);
        loads += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        s.bridgeModel.clear_log();
        s.chip.clear_trace();
        trips += roundTrips(vorn, static_cast<int>(requests));
        state.ResumeTiming();
    }
    state.counters["bridge_transfers"] = transfers;
    state.counters["bus_round_trips"] = requests;
    state.counters["round_trip_ratio"] = loads / trips;
    si5338_test::setTimings(saved);
}
BENCHMARK(LoadFromCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

void Reader(benchmark::State& state) {
    std::string text;
    char line[64];
    for (unsigned i = 0; text.size() < (10u << 20); ++i) {
        if (i % 1000 == 0) text += "# comment line\n";
        std::snprintf(line, sizeof line, "0x%02x,0x%02x,0x%02x\n", i % 255, (i * 7) & 0xFF, i % 3 ? 0xFF : 0x0F);
        text += line;
    }
    for (auto _ : state) {
        std::istringstream in(text);
        benchmark::DoNotOptimize(si5338_file::read(in, true));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Reader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
