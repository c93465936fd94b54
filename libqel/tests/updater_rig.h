#pragma once
// A simulated board carrying flash-updater records, loaded by a backend: the
// rig of the flash-updater tests, with the pauses of the updaters recorded
// instead of slept.
//
//   UpdaterRig rig;
//   rig.load({rig.pageWindow(0x60000).record()});
//   auto& v3 = rig.module<BitstreamUpdaterModule_v3>();

#include "bitstreamupdater/bitstreamupdater_test_hooks.h"
#include "bitstreamupdater/flash_model.h"
#include "bitstreamupdater/page_window_model.h"
#include "modules/qelsoftwaremodule.h"
#include "image_builder.h"
#include "log_capture.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace updatertest {

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

/// Records the updaters' pauses (process-wide while it lives).
class SleepRecorder {
public:
    SleepRecorder() {
        qel_test::setUpdaterSleep([this](std::chrono::microseconds d) {
            std::lock_guard lock(m);
            sleeps.push_back(d);
        });
    }
    ~SleepRecorder() { qel_test::setUpdaterSleep({}); }
    std::vector<std::chrono::microseconds> get() {
        std::lock_guard lock(m);
        return sleeps;
    }
    void clear() {
        std::lock_guard lock(m);
        sleeps.clear();
    }

private:
    std::mutex m;
    std::vector<std::chrono::microseconds> sleeps;
};

/// Member order matters: the backend goes first, then the models, then the
/// board.
class UpdaterRig {
public:
    explicit UpdaterRig(qeltest::Frontend frontend = qeltest::Frontend::InProcess) : sim(frontend) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    /// A page-window model at `base` (kept by the rig).
    simboard::PageWindowModel& pageWindow(uint32_t base) {
        pageWindows.push_back(std::make_unique<simboard::PageWindowModel>(sim.board(), base));
        return *pageWindows.back();
    }

    /// A flash-controller model (kept by the rig).
    simboard::FlashModel& flash(simboard::FlashModel::Config config) {
        flashes.push_back(std::make_unique<simboard::FlashModel>(sim.board(), std::move(config)));
        return *flashes.back();
    }

    /// Opens the backend on the board without loading modules.
    void open() { ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout)); }

    /// A hand-built node of `model`'s record with its first `words` metadata
    /// words; the type identifier is placed at its address.
    std::shared_ptr<QelSoftwareModule::Node> node(const simboard::FlashModel& model, std::size_t words = 10) {
        const simboard::Record r = model.record(words);
        auto n = std::make_shared<QelSoftwareModule::Node>(r.tid, r.version, r.hwAddr, r.size);
        n->metadata = r.metadata;
        sim.bus().poke(r.hwAddr, r.tid);
        return n;
    }
    Vorn& vorn() { return *backend.getVornHandler(); }

    /// Places an image of the master record and `records`, opens and loads.
    void load(std::vector<simboard::Record> records) {
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000, 100000000, false, "updater"));
        for (auto& r : records) img.records.push_back(std::move(r));
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
    }

    template <class T>
    T& module(std::size_t i = 0) {
        auto found = backend.getModules<T>();
        if (found.size() <= i) throw std::runtime_error("module not loaded");
        return *found[i];
    }

    qeltest::SimLink sim;
    std::vector<std::unique_ptr<simboard::PageWindowModel>> pageWindows;
    std::vector<std::unique_ptr<simboard::FlashModel>> flashes;
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

/// Waits until `pred` holds (up to 10 s).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i + i / 251);
    return b;
}

/// `image` padded with 0xFF to whole `page`s, plus a page of 0xFF when it
/// fills its last one.
inline std::vector<uint8_t> padded(std::vector<uint8_t> image, std::size_t page) {
    const std::size_t pages = image.size() / page + 1;
    image.resize(pages * page, 0xFF);
    return image;
}

}  // namespace updatertest
