#pragma once
// A simulated board with a converter (five channels), an I2C bridge with an
// AD5675R (8 channels, device 0x0C) and an AD5696R (4 channels, device 0x0D),
// and a threshold record, loaded by a backend. Handles come from the image
// builder (records named "converter", "bridge", "dac8", "dac4", "threshold").
//
// Threshold wiring of the standard image: converter channel 0 -> dac8:2,
// 1 -> dac4:1, 2 fixed at 1.5 V, 3 -> dac8:5, 4 unmapped (no words).

#include "converter_model.h"
#include "iic/ad56xx_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "log_capture.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dactest {

using namespace std::chrono_literals;

constexpr uint32_t DAC_BRIDGE_ADDR = 0x00200000;
constexpr uint16_t DAC8_DEVICE = 0x0C;
constexpr uint16_t DAC4_DEVICE = 0x0D;
constexpr uint32_t CONVERTER_CHANNELS = 5;

inline simboard::Record ad56xxRecord(uint16_t device, std::vector<uint32_t> metadata, std::string name = {}) {
    simboard::Record r{.tid = IIC_AD56xx::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = device,
                       .size = 0, .metadata = std::move(metadata), .place_tid = false};
    if (!name.empty()) r.name = name;
    return r;
}

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

inline simboard::ConverterLayout dacLayout() {
    simboard::ConverterLayout layout;
    layout.channels = CONVERTER_CHANNELS;
    layout.converter_metadata = {4000, CONVERTER_CHANNELS, 12, 20, 200000000};
    layout.order_checker = false;
    return layout;
}

class DacRig {
public:
    explicit DacRig(simboard::Ad56xxModel::Config dac8Config = {.model = simboard::AD5675R},
                    simboard::Ad56xxModel::Config dac4Config = {.model = simboard::AD5696R},
                    qeltest::Frontend frontend = qeltest::Frontend::InProcess)
        : sim(frontend),
          converter(sim.board(), dacLayout()),
          dac8(dac8Config),
          dac4(dac4Config),
          bridge(sim.board(), {.base = DAC_BRIDGE_ADDR}) {
        bridge.attach(DAC8_DEVICE, &dac8);
        bridge.attach(DAC4_DEVICE, &dac4);
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    /// Converter, bridge with the chip records `chips`, nothing else.
    simboard::Image baseImage(std::vector<simboard::Record> chips) const {
        simboard::Image img = converter.image();
        img.records[1].name = "converter";
        simboard::Record b{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = DAC_BRIDGE_ADDR,
                           .size = 0x20000, .name = "bridge"};
        for (auto& c : chips) b.add(std::move(c));
        img.records.push_back(std::move(b));
        return img;
    }
    /// The standard image: both DACs (16 bits, 2.5 V) and the threshold record.
    simboard::Image standardImage() const {
        simboard::Image img = baseImage({ad56xxRecord(DAC8_DEVICE, {simboard::AD5675R, 0, 8}, "dac8"),
                                         ad56xxRecord(DAC4_DEVICE, {simboard::AD5696R, 0, 4}, "dac4")});
        img.records.push_back(thresholdRecord(img));
        return img;
    }
    static simboard::Record thresholdRecord(const simboard::Image& img) {
        const uint32_t dac8 = img.handle("dac8"), dac4 = img.handle("dac4");
        return {.tid = ProgrammableThreshold::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = 0,
                .size = 0,
                .metadata = {img.handle("converter"), dac8, 2, dac4, 1, simboard::NULL_HANDLE, 1500000, dac8, 5},
                .place_tid = false, .name = "threshold"};
    }

    void load(const simboard::Image& img) {
        img.place(sim.bus(), 0);
        if (!backend.getVornHandler()->isConnected()) {
            ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        }
        backend.loadModules();
    }

    template <class T>
    T& at(const simboard::Image& img, const char* name) {
        auto* m = dynamic_cast<T*>(backend.getModules().at(img.handle(name)).get());
        if (!m) throw std::runtime_error(std::string("not loaded: ") + name);
        return *m;
    }

    // Destroyed backend first, then the bridge, the chips, the board.
    qeltest::SimLink sim;
    simboard::ConverterBoard converter;
    simboard::Ad56xxModel dac8;
    simboard::Ad56xxModel dac4;
    simboard::IicBridgeModel bridge;  // calls the chips: goes before them
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

/// The chip's writes as (register, data) pairs.
inline std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes(const simboard::Ad56xxModel& chip) {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    for (const auto& e : chip.log())
        if (e.op == simboard::Op::write) out.emplace_back(e.reg, e.data);
    return out;
}

using W = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

}  // namespace dactest
