#pragma once
// A simulated board with a converter, its channels, a histogram
// synchronizer and histogrammers, loaded by a backend: the rig of the
// histogrammer tests.
//
//   HistRig rig;
//   rig.addHist();                       // histogrammer 0, sid 2, bit 0
//   rig.load();
//   rig.hist(0).setCallback(...);
//   rig.model(0).push_window(1, bins);

#include "converter_model.h"
#include "hist_model.h"
#include "histwindowpath.h"
#include "modules/qelhistogrammermodule.h"
#include "modules/qelhistsyncrhonizermodule.h"
#include "qelbackend.h"
#include "qelhistogrammer_test_hooks.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace histtest {

using simboard::HistLayout;
using simboard::HistModel;
using simboard::HistModelConfig;
using simboard::HistSyncModel;
using TA = QelHistogrammerTestAccess;
using namespace std::chrono_literals;

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

/// Member order matters: the backend goes first (its modules may still use
/// the board), then the models, then the board.
class HistRig {
public:
    explicit HistRig(qeltest::Frontend frontend = qeltest::Frontend::InProcess) : sim(frontend) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    /// Adds histogrammer i (record and model). The model's base, sync and
    /// bit follow the record; `cfg` sets the rest (sid, bins, +0x244 ...).
    simboard::Record& addHist(HistModelConfig cfg = {}, uint32_t minor = 1) {
        const std::size_t i = layout.hists.size();
        layout.add_hist(minor);
        cfg.base = layout.hist_base(i);
        cfg.minor = minor;
        if (cfg.sid_word == HistModelConfig{}.sid_word) cfg.sid_word = 2 + static_cast<uint32_t>(i);
        configs.push_back(cfg);
        return layout.hists.back();
    }

    /// Builds the models, places the image (edited by `edit`), opens and
    /// loads.
    void load(const std::function<void(simboard::Image&)>& edit = {}) {
        open(edit);
        backend.loadModules();
    }
    /// load() without the loading.
    void open(const std::function<void(simboard::Image&)>& edit = {}) {
        build();
        simboard::Image img = layout.image();
        if (edit) edit(img);
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    }
    /// The models alone (for tests that load themselves).
    void build() {
        if (conv) return;
        conv = std::make_unique<simboard::ConverterBoard>(sim.board(), layout.converter);
        if (layout.with_sync) syncModel = std::make_unique<HistSyncModel>(sim.board(), layout.sync_addr);
        for (std::size_t i = 0; i < configs.size(); ++i) {
            HistModelConfig cfg = configs[i];
            if (!cfg.input_edges) {
                simboard::ConverterBoard* c = conv.get();
                const uint32_t channels = layout.converter.channels;
                cfg.input_edges = [c, channels](uint32_t input) -> uint32_t {
                    return input < channels ? c->channel(input).word(simboard::ChannelModel::EDGETRIGGER) : 0u;
                };
            }
            const auto& md = layout.hists[i].metadata;
            if (syncModel && md.size() > 2 && md[1] == layout.sync_handle() && md[2] < 128) {
                cfg.sync = syncModel.get();
                cfg.sync_bit = md[2];
            }
            models.push_back(std::make_unique<HistModel>(sim.board(), cfg));
        }
    }
    /// Closes and loads again (fresh module objects on the same board).
    void reload() {
        backend.close();
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
    }

    QelHistogrammerModule* histOrNull(std::size_t i) {
        const auto& mods = backend.getModules();
        const std::size_t h = layout.first_hist_handle() + i;
        return h < mods.size() ? dynamic_cast<QelHistogrammerModule*>(mods[h].get()) : nullptr;
    }
    QelHistogrammerModule& hist(std::size_t i = 0) {
        auto* h = histOrNull(i);
        if (!h) throw std::runtime_error("histogrammer not loaded");
        return *h;
    }
    QelHistSynchronizerModule& sync() {
        auto found = backend.getModules<QelHistSynchronizerModule>();
        if (found.empty()) throw std::runtime_error("no synchronizer loaded");
        return *found.front();
    }
    HistModel& model(std::size_t i = 0) { return *models.at(i); }
    Vorn& vorn() { return *backend.getVornHandler(); }

    /// Writes that reached the bus at [first, last].
    std::vector<simboard::BusAccess> writes(uint32_t first, uint32_t last) {
        std::vector<simboard::BusAccess> out;
        for (const auto& a : sim.bus().accesses())
            if (a.op == simboard::Op::write && a.address >= first && a.address <= last) out.push_back(a);
        return out;
    }
    std::size_t requestCount() { return sim.board().requests().size(); }

    qeltest::SimLink sim;
    HistLayout layout;
    std::vector<HistModelConfig> configs;
    std::unique_ptr<simboard::ConverterBoard> conv;
    std::unique_ptr<HistSyncModel> syncModel;
    std::vector<std::unique_ptr<HistModel>> models;
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

/// A write to a module's register: offset from its base, value.
struct OffsetWrite {
    uint32_t offset;
    uint32_t value;
    friend bool operator==(const OffsetWrite&, const OffsetWrite&) = default;
};

inline void PrintTo(const OffsetWrite& w, std::ostream* os) {
    *os << "{+0x" << std::hex << w.offset << ", 0x" << w.value << std::dec << "}";
}

/// Writes that reached [base, base + 0xFFF] since the bus log was cleared.
inline std::vector<OffsetWrite> offsetWrites(HistRig& rig, uint32_t base) {
    std::vector<OffsetWrite> out;
    for (const auto& a : rig.writes(base, base + 0xFFF)) out.push_back({a.address - base, a.value});
    return out;
}

/// What the window callback receives, for waiting on it.
class CallLog {
public:
    QelHistogrammerModule::Callback callback() {
        return [this](const std::vector<uint64_t>& bins, QelHistogrammerModule::Status s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
            lastBins = bins;
            cv.notify_all();
        };
    }
    bool waitCount(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return statuses.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
    std::vector<QelHistogrammerModule::Status> get() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::vector<uint64_t> bins() {
        std::lock_guard lock(mutex);
        return lastBins;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<QelHistogrammerModule::Status> statuses;
    std::vector<uint64_t> lastBins;
};

/// Waits until `pred` holds (up to the tests' answer time-out).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Threads of this process.
inline std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace histtest
