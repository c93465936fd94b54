#pragma once
// A simulated board with an I2C bridge model at BRIDGE_ADDR and the chips a
// test attaches, loaded by a backend whose image has the bridge record with
// the chip records a test gives.
//
//   IicRig rig;
//   simboard::EepromModel eeprom({.base_device = 0x50, .size = 256});
//   rig.bridge.attach(0x50, &eeprom);
//   rig.load({eepromRecord(0x50, 256, 16, 0)});
//   IICMemory& m = rig.one<IICMemory>();

#include "iic_model.h"
#include "image_builder.h"
#include "log_capture.h"
#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace iictest {

using namespace std::chrono_literals;

constexpr uint32_t BRIDGE_ADDR = 0x00010000;

inline simboard::Record bridgeRecord(std::vector<simboard::Record> chips = {}) {
    simboard::Record r{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = BRIDGE_ADDR,
                       .size = 0x20000};
    for (auto& c : chips) r.add(std::move(c));
    return r;
}

inline simboard::Record eepromRecord(uint16_t device, uint32_t size, uint32_t page, uint32_t cycleMs,
                                     uint32_t id = 0x24C08) {
    return {.tid = IICMemory::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = device, .size = size,
            .metadata = {id, size, page, cycleMs}, .place_tid = false};
}

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

class IicRig {
public:
    explicit IicRig(qeltest::Frontend frontend = qeltest::Frontend::InProcess, bool sevenBit = true)
        : sim(frontend), bridge(sim.board(), {.base = BRIDGE_ADDR, .seven_bit = sevenBit}) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    /// The master record, then `records` (default: the bridge with `chips`).
    void loadImage(std::vector<simboard::Record> records) {
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "iic"));
        for (auto& r : records) img.records.push_back(std::move(r));
        img.place(sim.bus(), 0);
        if (!backend.getVornHandler()->isConnected()) {
            ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        }
        backend.loadModules();
    }
    void load(std::vector<simboard::Record> chips = {}) { loadImage({bridgeRecord(std::move(chips))}); }

    template <class T>
    T& one() {
        auto found = backend.getModules<T>();
        if (found.empty()) throw std::runtime_error("module not loaded");
        return *found.front();
    }
    IIC2AXI& iic() { return one<IIC2AXI>(); }
    Vorn& vorn() { return *backend.getVornHandler(); }

    /// Requests the board received in the bridge's data windows.
    std::vector<simboard::Request> windowRequests() {
        std::vector<simboard::Request> out;
        for (auto& r : sim.board().requests())
            if (r.address >= BRIDGE_ADDR + 0x800 && r.address < BRIDGE_ADDR + 0x100000) out.push_back(r);
        return out;
    }

    // Destroyed backend first, then the bridge model, then the board. Chips
    // a test attaches must be declared before the rig, so that they outlive
    // the bridge model that calls them.
    qeltest::SimLink sim;
    simboard::IicBridgeModel bridge;
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

inline std::shared_ptr<std::vector<uint32_t>> words(std::vector<uint32_t> w) {
    return std::make_shared<std::vector<uint32_t>>(std::move(w));
}

}  // namespace iictest
