#pragma once
// A simulated board with a converter (four channels) and a legacy
// histogrammer, for the histogrammer's tests.
//
//   OldHistRig rig({.bin_addr_width = 4});
//   rig.load();                       // image, open, loadModules
//   rig.mod().startIntegration();
//   rig.hist.add_event(3, 5);
//
// Handles: master 0, converter 1, channel i at 2 + i, the histogrammer 6.
// With `standalone()` instead of `load()`, the histogrammer is left out of the
// image and built directly, so that a test decides when it is destroyed while
// the link stays open.

#include "converter_model.h"
#include "image_builder.h"
#include "log_capture.h"
#include "modules/qelchannel.h"
#include "modules/qeloldhistogrammermodule.h"
#include "modules/virtual/qelmodule.h"
#include "oldhist_model.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oldhisttest {

using simboard::OldHistModel;

inline constexpr uint32_t HIST_ADDR = 0x00040000;
inline constexpr uint32_t HIST_HANDLE = 6;
/// period 4 ns, 4 channels, 12 fine bits, 12 coarse bits, Koyl 200 MHz: with
/// 4 extension bits and 2^8 bins the largest bit truncation is 20.
inline const std::vector<uint32_t> CONVERTER_METADATA = {4000, 4, 12, 12, 200000000};
inline constexpr double KOYL_HZ = 200e6;
inline constexpr double PERIOD = 4e-9;
inline constexpr double LSB = 4e-9 / 4096;

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

inline simboard::ConverterLayout layout() {
    simboard::ConverterLayout l;
    l.converter_metadata = CONVERTER_METADATA;
    l.order_checker = false;
    return l;
}

inline simboard::Record histRecord(std::vector<uint32_t> metadata = {1}) {
    return {.tid = OldHistModel::TID,
            .version = simboard::version_word(5, 0, 0),
            .hwAddr = HIST_ADDR,
            .size = 0x1000,
            .metadata = std::move(metadata)};
}

/// Member order: the link first, the backend last, so that the modules go
/// before the models and the board.
class OldHistRig {
public:
    explicit OldHistRig(OldHistModel::Config config = {}) : models(sim.board(), layout()), hist(sim.board(), HIST_ADDR, config) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }
    ~OldHistRig() { own.reset(); }

    /// Image with the histogrammer record (edited by `edit`), open, load.
    /// `afterOpen` runs between the open and the loading.
    void load(const std::function<void(simboard::Image&)>& edit = {}, const std::function<void()>& afterOpen = {}) {
        simboard::Image img = models.image();
        img.records.push_back(histRecord());
        if (edit) edit(img);
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        if (afterOpen) afterOpen();
        backend.loadModules();
    }

    /// Loads only the converter and builds the histogrammer directly.
    void standalone() {
        simboard::Image img = models.image();
        img.place(sim.bus(), 0);
        sim.bus().poke(HIST_ADDR, OldHistModel::TID);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
        own = makeModule();
    }

    std::unique_ptr<QelOldHistogrammerModule> makeModule() {
        auto node = std::make_shared<QelSoftwareModule::Node>(OldHistModel::TID, simboard::version_word(5, 0, 0),
                                                              HIST_ADDR, 0x1000);
        node->metadata = {1};
        return std::make_unique<QelOldHistogrammerModule>(*backend.getVornHandler(), 0, backend, nullptr,
                                                          std::move(node));
    }

    QelOldHistogrammerModule& mod() {
        if (own) return *own;
        auto* m = dynamic_cast<QelOldHistogrammerModule*>(backend.getModules().at(HIST_HANDLE).get());
        if (!m) throw std::runtime_error("histogrammer not loaded");
        return *m;
    }
    QelChannel& ch(uint32_t i) { return rig_channel(i); }
    simboard::ChannelModel& channelModel(uint32_t i) { return models.channel(i); }
    Vorn& vorn() { return *backend.getVornHandler(); }

    /// Requests the board received at the histogrammer's window.
    std::vector<simboard::Request> histRequests() {
        std::vector<simboard::Request> out;
        for (auto& r : sim.board().requests())
            if (r.address >= HIST_ADDR && r.address < HIST_ADDR + 0x1000) out.push_back(r);
        return out;
    }

    qeltest::SimLink sim;
    simboard::ConverterBoard models;
    OldHistModel hist;
    QelBackend backend;
    std::unique_ptr<QelOldHistogrammerModule> own;
    std::vector<LoadFailure> failures;

private:
    QelChannel& rig_channel(uint32_t i) {
        auto* c = dynamic_cast<QelChannel*>(backend.getModules().at(2 + i).get());
        if (!c) throw std::runtime_error("channel not loaded");
        return *c;
    }
};

// Callbacks given to a module may run until the module is destroyed (the
// destructor's pause raises a state change): tests keep what they capture in
// their fixture, declared before the rig.

/// Records the bins callback's calls and the state change callback's values.
struct Probe {
    std::mutex mtx;
    std::condition_variable cv;
    int calls = 0;
    std::vector<uint64_t> lastBins;
    std::vector<bool> states;

    QelOldHistogrammerModule::BinsCallback bins() {
        return [this](std::mutex& m, const std::vector<uint64_t>& b) {
            std::vector<uint64_t> copy;
            {
                std::lock_guard lock(m);
                copy = b;
            }
            std::lock_guard lock(mtx);
            ++calls;
            lastBins = std::move(copy);
            cv.notify_all();
        };
    }
    QelOldHistogrammerModule::StateChangeCallback state() {
        return [this](bool s) {
            std::lock_guard lock(mtx);
            states.push_back(s);
            cv.notify_all();
        };
    }
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mtx);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return pred(*this); });
    }
};

/// A callback that blocks until released.
struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void pass() {
        std::unique_lock lock(mtx);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool waitEntered(int n) {
        std::unique_lock lock(mtx);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return entered >= n; });
    }
    int enteredCount() {
        std::lock_guard lock(mtx);
        return entered;
    }
    void release() {
        {
            std::lock_guard lock(mtx);
            open = true;
        }
        cv.notify_all();
    }
};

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

/// A copy of the module's bins, taken under their mutex.
inline std::vector<uint64_t> binsOf(QelOldHistogrammerModule& m) {
    auto [mtx, bins] = m.getBins();
    std::lock_guard lock(mtx);
    return bins;
}

inline std::vector<uint64_t> widen(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

}  // namespace oldhisttest
