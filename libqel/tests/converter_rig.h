#pragma once
// A simulated board carrying a converter, its channels and an order checker,
// loaded by a backend: the rig of the converter module tests.
//
//   ConverterRig rig;                          // in process, default layout
//   rig.load();                                // image, open, loadModules
//   rig.ch(3).requestEdge(QelChannel::RISING);
//   EXPECT_EQ(rig.model(3).writes(ChannelModel::EDGETRIGGER), ...);

#include "converter_model.h"
#include "log_capture.h"
#include "modules/orderchecker.h"
#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace convtest {

using simboard::ChannelModel;
using simboard::ConverterLayout;

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

/// Member order matters: the backend goes first (its modules may still use
/// the board), then the models, then the board.
class ConverterRig {
public:
    explicit ConverterRig(ConverterLayout layout = {}, qeltest::Frontend frontend = qeltest::Frontend::InProcess)
        : sim(frontend), models(sim.board(), std::move(layout)) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    /// Places the image (edited by `edit`), opens the backend and loads.
    void load(const std::function<void(simboard::Image&)>& edit = {}) {
        simboard::Image img = models.image();
        if (edit) edit(img);
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
    }

    QelModule& qel() {
        auto found = backend.getModules<QelModule>();
        if (found.empty()) throw std::runtime_error("no QelModule loaded");
        return *found.front();
    }
    /// The channel module of record i (handle 2 + i).
    QelChannel& ch(uint32_t i) {
        auto* c = dynamic_cast<QelChannel*>(backend.getModules().at(2 + i).get());
        if (!c) throw std::runtime_error("channel record not loaded");
        return *c;
    }
    OrderChecker& oc() {
        auto found = backend.getModules<OrderChecker>();
        if (found.empty()) throw std::runtime_error("no OrderChecker loaded");
        return *found.front();
    }
    ChannelModel& model(uint32_t i) { return models.channel(i); }

    qeltest::SimLink sim;
    simboard::ConverterBoard models;
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

inline std::vector<uint32_t> edgeWrites(ConverterRig& rig, uint32_t i) {
    return rig.model(i).writes(ChannelModel::EDGETRIGGER);
}

/// Waits until `pred` holds (up to the tests' answer time-out).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace convtest
