// setVoltage of the AD56xx module against the simulated board, in process:
// on one channel (AD5696R: one 0x30 write; AD5675R: 0x1c then 0x20) and on
// all channels (AD5675R: one 0xB0 write). Each bridge write costs two round
// trips (the transfer and the status read). The counter "vs_transfers" is the
// mean call time over the time of the bridge writes it makes, each measured
// in the same run just before as a plain 2-byte bridge write (target <= 1.2).

#include "iic/ad56xx_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t BRIDGE = 0x10000;
constexpr uint16_t NUMBER_PART = 0x0C;
constexpr uint16_t MASK_PART = 0x0D;

struct Setup {
    qeltest::SimLink sim;
    simboard::Ad56xxModel numberChip{{.model = simboard::AD5675R}};
    simboard::Ad56xxModel maskChip{{.model = simboard::AD5696R}};
    simboard::IicBridgeModel bridgeModel;  // calls the chips: goes before them
    QelBackend backend;
    IIC2AXI* bridge = nullptr;
    IIC_AD56xx* numberDac = nullptr;
    IIC_AD56xx* maskDac = nullptr;

    Setup() : sim(qeltest::Frontend::InProcess), bridgeModel(sim.board(), {.base = BRIDGE}) {
        bridgeModel.attach(NUMBER_PART, &numberChip);
        bridgeModel.attach(MASK_PART, &maskChip);
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "bench"));
        simboard::Record r{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = BRIDGE,
                           .size = 0x20000};
        for (auto [device, model, n] : {std::tuple{NUMBER_PART, simboard::AD5675R, 8u},
                                        std::tuple{MASK_PART, simboard::AD5696R, 4u}})
            r.add({.tid = IIC_AD56xx::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = device,
                   .metadata = {model, 0, n}, .place_tid = false});
        img.records.push_back(r);
        img.place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, std::chrono::seconds(5)))
            throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        const auto dacs = backend.getModules<IIC_AD56xx>();
        if (backend.getModules<IIC2AXI>().empty() || dacs.size() != 2) throw std::runtime_error("modules not loaded");
        bridge = backend.getModules<IIC2AXI>().front();
        numberDac = dacs[0];
        maskDac = dacs[1];
        sim.board().set_request_log_limit(0);
        sim.bus().set_log_limit(0);
    }
    ~Setup() { backend.close(); }
};

Setup& setup() {
    static Setup s;
    return s;
}

/// Mean seconds of one 2-byte bridge write to `device`.
double bridgeWrite(Setup& s, uint16_t device) {
    constexpr int N = 300;
    const auto data = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{0x80, 0x00});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i)
        if (s.bridge->write(device, 0x40, data)) throw std::runtime_error("bridge write failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / N;
}

void measure(benchmark::State& state, IIC_AD56xx& dac, uint16_t device, std::vector<uint8_t> channels,
             int writes) {
    Setup& s = setup();
    const double unit = bridgeWrite(s, device);
    double volts = 0.5;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (dac.setVoltage(channels, volts)) throw std::runtime_error("setVoltage failed");
        volts = volts == 0.5 ? 0.6 : 0.5;
    }
    const double mean =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["bridge_write_us"] = unit * 1e6;
    state.counters["vs_transfers"] = mean / (writes * unit);
}

void BM_SetVoltageOne_MaskPart(benchmark::State& state) {
    measure(state, *setup().maskDac, MASK_PART, {1}, 1);
}
void BM_SetVoltageOne_NumberPart(benchmark::State& state) {
    measure(state, *setup().numberDac, NUMBER_PART, {3}, 2);
}
void BM_SetVoltageAll_NumberPart(benchmark::State& state) {
    measure(state, *setup().numberDac, NUMBER_PART, {0, 1, 2, 3, 4, 5, 6, 7}, 1);
}

BENCHMARK(BM_SetVoltageOne_MaskPart)->UseRealTime();
BENCHMARK(BM_SetVoltageOne_NumberPart)->UseRealTime();
BENCHMARK(BM_SetVoltageAll_NumberPart)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
