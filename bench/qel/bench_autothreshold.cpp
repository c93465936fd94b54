// The automatic threshold search against the accelerated simulated board (in
// process; time scale 0.1: a coarse push every 1 ms, a fine one every 10 ms)
// with 1, 8 and 32 channels on four AD5675R, each channel a plateau from
// 0.5 V to 1.5 V. Reports per search: wall time, measurements (counter
// samples taken), and the host time per fine cycle spent outside the push
// wait (DAC writes and bookkeeping; target under 10 ms for 32 channels, a
// tenth of the real board's 0.1 s fine period).

#include "counter_model.h"
#include "iic/ad56xx_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/qelcountermodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "qelbackend.h"
#include "signal_model.h"
#include "sim_link.h"
#include "converter_model.h"
#include "libqellog.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BRIDGE = 0x00200000;
constexpr uint32_t COUNTER = 0x00040000;
constexpr double TICK = 4e-9;

struct Setup {
    explicit Setup(uint32_t n)
        : sim(qeltest::Frontend::InProcess),
          converter(sim.board(), layout(n)),
          counter(sim.board(), {.base = COUNTER, .type = 1, .channels = n, .tick_period = TICK, .ticks = 1000,
                                .time_scale = 0.1}),
          signal(counter, TICK, n) {
        for (uint32_t d = 0; d < (n + 7) / 8; ++d) dacs.push_back(std::make_unique<simboard::Ad56xxModel>(simboard::Ad56xxModel::Config{}));
        bridge = std::make_unique<simboard::IicBridgeModel>(sim.board(), simboard::IicBridgeModel::Config{.base = BRIDGE});
        simboard::Image img = converter.image();
        img.records[1].name = "converter";
        simboard::Record b{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = BRIDGE, .size = 0x20000};
        for (uint32_t d = 0; d < dacs.size(); ++d) {
            bridge->attach(static_cast<uint16_t>(0x0C + d), dacs[d].get());
            simboard::Record r{.tid = IIC_AD56xx::TID, .version = simboard::version_word(1, 0, 0),
                               .hwAddr = 0x0C + d, .metadata = {simboard::AD5675R, 0, 8}, .place_tid = false};
            r.name = "dac" + std::to_string(d);
            b.add(r);
        }
        img.records.push_back(b);
        img.records.push_back(counter.record(img.handle("converter")));
        simboard::Record th{.tid = ProgrammableThreshold::TID, .version = simboard::version_word(1, 0, 0), .place_tid = false};
        th.metadata.push_back(img.handle("converter"));
        for (uint32_t i = 0; i < n; ++i) {
            th.metadata.push_back(img.handle("dac" + std::to_string(i / 8)));
            th.metadata.push_back(i % 8);
            signal.connect_counts(i, dacs[i / 8].get(), i % 8,
                                  [](double v) { return v < 0.5 ? 50000u : v <= 1.5 ? 10000u : 0u; });
        }
        img.records.push_back(th);
        img.place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, std::chrono::seconds(5))) throw std::runtime_error("cannot open");
        backend.loadModules();
        if (backend.getModules<ProgrammableThreshold>().empty()) throw std::runtime_error("threshold not loaded");
        sim.board().set_request_log_limit(0);
        sim.bus().set_log_limit(0);
    }
    ~Setup() { backend.close(); }

    static simboard::ConverterLayout layout(uint32_t n) {
        simboard::ConverterLayout l;
        l.channels = n;
        l.converter_metadata = {4000, n, 12, 20, 200000000};
        l.channel_base = 0x00100000;
        l.order_checker = false;
        return l;
    }

    qeltest::SimLink sim;
    simboard::ConverterBoard converter;
    simboard::CounterModel counter;
    std::vector<std::unique_ptr<simboard::Ad56xxModel>> dacs;
    simboard::SignalModel signal;
    std::unique_ptr<simboard::IicBridgeModel> bridge;
    QelBackend backend;
};

void BM_AutoThreshold(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Setup s(n);
    ProgrammableThreshold& th = *s.backend.getModules<ProgrammableThreshold>().front();
    QelCounterModule& counter = *s.backend.getModules<QelCounterModule>().front();
    std::vector<uint16_t> channels(n);
    for (uint32_t i = 0; i < n; ++i) channels[i] = static_cast<uint16_t>(i);
    double wall = 0, measurements = 0, hostPerFineCycle = 0;
    for (auto _ : state) {
        const uint64_t latches0 = s.counter.latches();
        const auto start = std::chrono::steady_clock::now();
        auto futures = th.autoThreshold(channels);
        for (auto& f : futures)
            if (std::get<1>(f.get())) throw std::runtime_error("search failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Each measurement waits for two pushes: the latches in a search are
        // about twice its measurements.
        const double samples = double(s.counter.latches() - latches0) / 2;
        const double fineCycles = samples - 64;
        // Push waits: 64 coarse cycles of 1.5 ms, fine cycles of 15 ms on
        // average (1 to 2 accelerated periods each).
        const double waits = 64 * 0.0015 + fineCycles * 0.015;
        wall += seconds;
        measurements += samples;
        hostPerFineCycle += fineCycles > 0 ? std::max(0.0, seconds - waits) / fineCycles : 0;
    }
    (void)counter;
    const double it = double(state.iterations());
    state.counters["wall_s"] = wall / it;
    state.counters["measurements"] = measurements / it;
    state.counters["host_ms_per_fine_cycle"] = hostPerFineCycle / it * 1e3;
}

BENCHMARK(BM_AutoThreshold)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
