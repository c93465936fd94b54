/*
 * Joins simulated converter, counter, bridge and DAC models to a backend over a simulated link, so
 * that what a search writes to a DAC decides the counts it reads back. A test builds SearchRig,
 * ties inputs to a rate or count function with connect or connectCounts, and calls load, which
 * places the image on the bus and loads the modules from it; after that th() gives the module to
 * drive. Reports gathers the completion calls under a mutex and lets the test wait until enough
 * have come. Members of SearchRig refer to one another, so their declaration order matters.
 */
#pragma once
// A board for the automatic threshold search: a converter with `channels`
// inputs, an I2C bridge with one AD5675R per eight inputs (input i on DAC
// i / 8, channel i % 8), a counter model in the INPUTLOGIC layout on an
// accelerated clock (time scale 0.1: pushes every 1 ms at 0.01 s, every
// 10 ms at 0.1 s), a signal model deriving its counts from the DAC outputs,
// and the threshold record, with the counter record before or after it.

#include "converter_model.h"
#include "counter_model.h"
#include "iic/ad56xx_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "log_capture.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iicmodule.h"
#include "modules/qelcountermodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/programmableThreshold_test_hooks.h"
#include "qelbackend.h"
#include "signal_model.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace searchtest {

using namespace std::chrono_literals;

constexpr uint32_t SEARCH_BRIDGE = 0x00200000;
constexpr uint32_t SEARCH_COUNTER = 0x00040000;
// DAC d answers at 0x0C + d; the bridge model and the image record must both use this sum.
constexpr uint16_t FIRST_DAC_DEVICE = 0x0C;
// Has to agree with the 4000 in searchLayout, because the counter and signal models take this
// value and not the metadata.
constexpr double TICK = 4e-9;  // the converter's 4000 ps period

struct Options {
    uint32_t channels = 2;
    bool counterAfter = false;  ///< the counter record after the threshold record
    // False leaves the record out of the image; the counter model still sits on the board.
    bool withCounter = true;
    qeltest::Frontend frontend = qeltest::Frontend::InProcess;
};

inline simboard::ConverterLayout searchLayout(uint32_t channels) {
    simboard::ConverterLayout layout;
    layout.channels = channels;
    layout.converter_metadata = {4000, channels, 12, 20, 200000000};
    layout.channel_base = 0x00100000;
    layout.order_checker = false;
    return layout;
}

class SearchRig {
public:
    explicit SearchRig(Options o = {})
        : options(o),
          sim(o.frontend),
          converter(sim.board(), searchLayout(o.channels)),
          counter(sim.board(), counterConfig(o.channels)),
          signal(counter, TICK, o.channels) {
        // Rounds up to whole chips: 8 channels need one DAC, 9 need two.
        for (uint32_t d = 0; d < (o.channels + 7) / 8; ++d)
            dacs.push_back(std::make_unique<simboard::Ad56xxModel>(simboard::Ad56xxModel::Config{}));
        bridge = std::make_unique<simboard::IicBridgeModel>(sim.board(), simboard::IicBridgeModel::Config{.base = SEARCH_BRIDGE});
        for (uint32_t d = 0; d < dacs.size(); ++d) bridge->attach(static_cast<uint16_t>(FIRST_DAC_DEVICE + d), dacs[d].get());
        backend.setModuleLoadFailureCB([this](uint32_t, std::optional<std::string>, QelBackend::ModuleFailureReason,
                                              std::string message) { failures.push_back(message); });
    }
    // Closes while all members still exist. The failure callback writes to failures, which is
    // declared after backend and so would be destroyed before it.
    ~SearchRig() { backend.close(); }

    // Static because the constructor calls it while the members are still being built.
    static simboard::CounterModel::Config counterConfig(uint32_t channels) {
        return {.base = SEARCH_COUNTER, .type = 1, .channels = channels, .tick_period = TICK, .ticks = 1000,
                .time_scale = 0.1};
    }

    // Handles are looked up by name, so a record has to be in the image before another one can
    // refer to it: converter first, then the bridge with its DACs, then the threshold record.
    simboard::Image image() const {
        simboard::Image img = converter.image();
        // Names the record at index 1 so that the handle("converter") calls below find it.
        img.records[1].name = "converter";
        simboard::Record b{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = SEARCH_BRIDGE,
                           .size = 0x20000};
        for (uint32_t d = 0; d < dacs.size(); ++d) {
            simboard::Record r{.tid = IIC_AD56xx::TID, .version = simboard::version_word(1, 0, 0),
                               .hwAddr = static_cast<uint32_t>(FIRST_DAC_DEVICE + d), .size = 0,
                               .metadata = {simboard::AD5675R, 0, 8}, .place_tid = false};
            r.name = "dac" + std::to_string(d);
            b.add(std::move(r));
        }
        img.records.push_back(std::move(b));
        simboard::Record counterRecord = counter.record(img.handle("converter"));
        if (options.withCounter && !options.counterAfter) img.records.push_back(counterRecord);
        simboard::Record th{.tid = ProgrammableThreshold::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = 0,
                            .size = 0, .place_tid = false, .name = "threshold"};
        // Metadata is the converter handle followed by one pair per input, DAC handle and channel.
        // Input 9 gives the handle of "dac1" and channel 1, so the list holds 1 + 2 * channels
        // words.
        th.metadata.push_back(img.handle("converter"));
        for (uint32_t i = 0; i < options.channels; ++i) {
            th.metadata.push_back(img.handle("dac" + std::to_string(i / 8)));
            th.metadata.push_back(i % 8);
        }
        img.records.push_back(std::move(th));
        if (options.withCounter && options.counterAfter) img.records.push_back(counterRecord);
        return img;
    }

    // A failed ASSERT only returns from this function, so the calling test goes on unless it
    // checks for a fatal failure itself.
    void load() {
        img = image();
        img.place(sim.bus(), 0);
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        backend.loadModules();
        // front() is evaluated only when the check fails, so it is not reached with an empty list.
        ASSERT_TRUE(failures.empty()) << failures.front();
    }

    ProgrammableThreshold& th() { return *backend.getModules<ProgrammableThreshold>().at(0); }
    QelCounterModule& counterModule() { return *backend.getModules<QelCounterModule>().at(0); }
    // at() throws for an input past the last chip. An unused input on an existing chip passes:
    // with 2 channels, input 5 still gives DAC 0.
    simboard::Ad56xxModel& dacOf(uint32_t input) { return *dacs.at(input / 8); }
    double output(uint32_t input) { return dacOf(input).output(input % 8); }
    /// Input i counts `rate` at its own threshold.
    void connect(uint32_t input, simboard::SignalModel::Rate rate) {
        signal.connect(input, &dacOf(input), input % 8, std::move(rate));
    }
    void connectCounts(uint32_t input, simboard::SignalModel::Counts counts) {
        signal.connect_counts(input, &dacOf(input), input % 8, std::move(counts));
    }
    // Counts over the whole log of each chip, so a test that wants the writes of one step has to
    // take the difference of two calls.
    std::size_t dacWrites() {
        std::size_t n = 0;
        for (auto& d : dacs)
            for (const auto& e : d->log()) n += e.op == simboard::Op::write;
        return n;
    }

    Options options;
    // Stays ahead of the models built on its board, which makes it outlive them.
    qeltest::SimLink sim;
    simboard::ConverterBoard converter;
    simboard::CounterModel counter;
    std::vector<std::unique_ptr<simboard::Ad56xxModel>> dacs;
    simboard::SignalModel signal;
    std::unique_ptr<simboard::IicBridgeModel> bridge;  // calls the chips: goes before them
    QelBackend backend;
    std::vector<std::string> failures;
    simboard::Image img;
};

/// Reports collected from the completion function.
struct Reports {
    using Report = std::tuple<uint16_t, std::error_code, double>;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Report> list;
    std::function<void()> onLast;  ///< called inside the call that brings `expected` reports
    std::size_t expected = 0;

    // The returned function holds a plain pointer to this object, which must therefore outlive the
    // last completion call.
    std::function<void(uint16_t, std::error_code, double)> completion() {
        return [this](uint16_t ch, std::error_code ec, double v) {
            std::size_t n;
            {
                std::lock_guard lock(mutex);
                n = list.size() + 1;
            }
            // Runs with the mutex free, so onLast may itself call of(). The report is added only
            // afterwards, so a wait for `expected` reports cannot return before onLast has
            // finished. With expected at 0 it is not called, as n starts at 1.
            if (n == expected && onLast) onLast();
            // Notified under the lock: a waiter that returns (and may destroy
            // this object) does so only after this call is done with it.
            std::lock_guard lock(mutex);
            list.emplace_back(ch, ec, v);
            cv.notify_all();
        };
    }
    // Reports that came before the call count too; false means the limit passed first.
    bool wait(std::size_t n, std::chrono::seconds limit = qel_test::answerTimeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return list.size() >= n; });
    }
    // Empty if the channel has not reported. A second report for the same channel fails the test,
    // and the later one is returned.
    std::optional<Report> of(uint16_t ch) {
        std::lock_guard lock(mutex);
        std::optional<Report> found;
        for (auto& r : list)
            if (std::get<0>(r) == ch) {
                if (found) ADD_FAILURE() << "channel " << ch << " reported twice";
                found = r;
            }
        return found;
    }
};

}  // namespace searchtest
