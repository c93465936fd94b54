#pragma once
// A simulated board with a converter (channels 0..3, order checker) and a
// time-tag module, loaded by a backend: the rig of the time-tag module tests.
//
//   TTMRig rig;                               // in process, default layout
//   rig.ttm.set_stream({.rate = 1e5});
//   rig.load();
//   Collector got;
//   rig.module().enable(got.callback(), TTMModule::HW_LSB, {}, QelChannel::RISING);
//   ... rig.module().disable(); rig.module().queue_waitEmpty(0ms) ...
//   EXPECT_EQ(got.records(), records(rig.ttm.sent()));

#include "converter_model.h"
#include "log_capture.h"
#include "modules/qelchannel.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "ttm_model.h"
#include "ttmmodule_test_hooks.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ttmtest {

using namespace std::chrono_literals;
using simboard::ChannelModel;
using simboard::ConverterLayout;
using simboard::SentTag;
using simboard::TTMModel;
using Meas = TTMModule::measurement;

inline constexpr uint32_t TTM_ADDR = 0x00040000;

// Tag packets after the ones a lost stream packet touched that a test lets
// the decoder lose as well: where the framing goes on after a loss is
// settled only at a word no tag can be (a header or high word outside the
// edge selection), and a plausible chain inside the damaged words may take
// a packet more before it dies.
inline constexpr uint32_t UNCONFIRMED_AFTER_LOSS = 2;

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

/// Short intervals for tests: the worker looks at its flags every 10 ms, the
/// sync period is read every 20 ms; the end-of-stream grace stays at 2 s
/// unless a test shortens it.
inline qel_test::TTMTimings testTimings(std::chrono::milliseconds grace = 2000ms) {
    return {10ms, 20ms, grace};
}

/// Member order: the backend goes first (its modules still use the board),
/// then the models, then the board.
class TTMRig {
public:
    explicit TTMRig(TTMModel::Config config = {}, ConverterLayout layout = {},
                    qel_test::TTMTimings timings = testTimings(),
                    qeltest::Frontend frontend = qeltest::Frontend::InProcess)
        : sim(frontend),
          conv(sim.board(), layout),
          ttm(sim.board(), TTM_ADDR, config, layout.channels > 0 ? &conv.channel(0) : nullptr) {
        qel_test::setTTMTimings(timings);
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }
    ~TTMRig() {
        backend.close();
        qel_test::setTTMTimings({});
    }

    simboard::Image image() const {
        simboard::Image img = conv.image();
        img.records.push_back(simboard::ttm_record(TTM_ADDR));
        return img;
    }

    /// Places the image (edited by `edit`), opens the backend and loads.
    void load(const std::function<void(simboard::Image&)>& edit = {}) {
        simboard::Image img = image();
        if (edit) edit(img);
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
    }

    TTMModule& module(std::size_t i = 0) {
        auto found = backend.getModules<TTMModule>();
        if (found.size() <= i) throw std::runtime_error("TTM module not loaded");
        return *found[i];
    }
    bool loaded() const { return !backend.getModules<TTMModule>().empty(); }
    ChannelModel& channel(uint32_t i) { return conv.channel(i); }

    qeltest::SimLink sim;
    simboard::ConverterBoard conv;
    TTMModel ttm;
    QelBackend backend;
    std::vector<LoadFailure> failures;
};

/// Gathers what the callback receives.
class Collector {
public:
    TTMModule::callback_type callback() {
        return [this](std::vector<Meas> chunk) {
            std::lock_guard lock(mutex);
            ++calls_;
            all.insert(all.end(), chunk.begin(), chunk.end());
            cv.notify_all();
        };
    }
    std::vector<Meas> records() const {
        std::lock_guard lock(mutex);
        return all;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return all.size();
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    bool waitSize(std::size_t n, std::chrono::milliseconds limit = qel_test::answerTimeout) const {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return all.size() >= n; });
    }
    void clear() {
        std::lock_guard lock(mutex);
        all.clear();
        calls_ = 0;
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<Meas> all;
    std::size_t calls_ = 0;
};

/// A gate a callback can wait at.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting_;
        cv.notify_all();
        cv.wait(lock, [&] { return opened; });
    }
    bool waitForWaiter(std::chrono::milliseconds limit = qel_test::answerTimeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    int waiting_ = 0;
};

/// The records the host should decode from what the board sent, without
/// sync reconstruction or collapse.
inline std::vector<Meas> records(const std::vector<SentTag>& sent) {
    std::vector<Meas> out;
    out.reserve(sent.size());
    for (const SentTag& t : sent) out.emplace_back(t.channel, t.edge, t.timestamp);
    return out;
}

/// Waits until `pred` holds (up to the tests' answer time-out).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Ends an acquisition: disable, then wait for the stream's end.
inline bool stopAndDrain(TTMModule& m, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    m.disable();
    return m.queue_waitEmpty(limit);
}

/// Threads meet here and go on together; bounded so that a failing test
/// cannot hang.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties(parties) {}
    bool arriveAndWait(std::chrono::milliseconds limit = qel_test::answerTimeout) {
        std::unique_lock lock(mutex);
        if (++arrived >= parties) {
            cv.notify_all();
            return true;
        }
        return cv.wait_for(lock, limit, [&] { return arrived >= parties; });
    }

private:
    const int parties;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
};

}  // namespace ttmtest
