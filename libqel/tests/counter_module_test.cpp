// The counter module against the simulated board: conversion of counter
// blocks, pushes handed to the callback thread, forced reads, configuration,
// and the module's lifetime (callback replacement, failed construction,
// destruction while the board pushes).

#include "converter_model.h"
#include "counter_model.h"
#include "log_capture.h"
#include "modules/qelchannel.h"
#include "modules/qelcountermodule.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace counter_module_test {

using namespace std::chrono_literals;
using qeltest::Frontend;
using simboard::CounterModel;
using PushFault = simboard::CounterModel::PushFault;
using Seconds = std::chrono::duration<double>;

namespace {

// The base of the counter's registers in these tests. The tests use the integration time at +0x04,
// the auto push switch at +0x0C and the counter block at +0x100.
constexpr uint32_t COUNTER_ADDR = 0x00040000;
// Pushes and forced reads both name this address. It shows up as 0x00040100 in the expected log
// lines below, so changing the base means changing those strings too.
constexpr uint32_t BLOCK = COUNTER_ADDR + 0x100;
// Has to agree with the 4000 in layoutFor's converter metadata. It is the tick of the counters
// whose type is not 0.
constexpr double CONVERTER_PERIOD = 4e-9;  // 4000 ps
// One period of the 200000000 in layoutFor's metadata: 1 / 200e6 = 5e-9 s. config() uses it for
// type 0 only.
constexpr double KOYL_TICK = 5e-9;         // 200 MHz

// Polls once per millisecond. The predicate is tested before the clock, so a condition that came
// true during the last sleep still counts, and a predicate that already holds returns without
// sleeping.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = qel_test::answerTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// On Linux /proc/self/task has one entry per thread of the process. The constructor failure test
// compares two of these counts to see whether a thread was left running.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Describes a converter with the given number of channels and no order checker. The channel count
// is given twice, as the layout's own field and in the metadata, and the two must match for the
// module to find its channels.
simboard::ConverterLayout layoutFor(uint32_t channels) {
    simboard::ConverterLayout layout;
    layout.channels = channels;
    layout.converter_metadata = {4000, channels, 12, 20, 200000000};
    layout.order_checker = false;
    return layout;
}

// Collects plain pointers into `models` and owns nothing, so the board models have to outlive the
// counter model that receives them. CounterRig's member order sees to that.
std::vector<const simboard::ChannelModel*> channelModels(simboard::ConverterBoard& models, uint32_t channels) {
    std::vector<const simboard::ChannelModel*> out;
    for (uint32_t i = 0; i < channels; ++i) out.push_back(&models.channel(i));
    return out;
}

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    std::string message;
};

/// A board with a converter, its channels and a counter (handle 2 + n),
/// loaded by a backend. Members are destroyed backend first, board last.
class CounterRig {
public:
    // `tweak` changes the counter's configuration before the model is built from it, which makes
    // it the way to set a state the module must find on the board while it is being constructed.
    explicit CounterRig(uint32_t type = CounterModel::Config{}.type, uint32_t channels = 4,
                        Frontend frontend = Frontend::InProcess,
                        const std::function<void(CounterModel::Config&)>& tweak = {})
        : sim(frontend),
          models(sim.board(), layoutFor(channels)),
          counter(sim.board(), config(type, channels, tweak)),
          channels(channels) {
        // Registered here so that failures of the first load() are recorded as well. The failure
        // reason is dropped; the tests look at address, kind and message.
        backend.setModuleLoadFailureCB(
            [this](uint32_t hwAddr, std::optional<std::string> kind, QelBackend::ModuleFailureReason,
                   std::string message) { failures.push_back({hwAddr, std::move(kind), std::move(message)}); });
    }

    // Separate from load() so that a test can bring the link up first and take a measurement, such
    // as the thread count, before any module exists. A failed ASSERT only leaves this function,
    // not the calling test.
    void open() {
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    }
    /// Places the image (edited by `edit`), opens unless open, loads.
    void load(const std::function<void(simboard::Image&)>& edit = {}) {
        simboard::Image img = models.image();
        // The counter's record goes in after the converter's and the channels' records, which
        // gives it the last place.
        img.records.push_back(counter.record(1));
        // The edit runs once the counter is in the list, so `records.back()` is the counter and
        // index 2 + i is channel i.
        if (edit) edit(img);
        // The image has to be on the bus before loadModules() reads the board's description from
        // there.
        img.place(sim.bus(), 0);
        if (!vorn->isConnected()) open();
        backend.loadModules();
    }
    // Throws rather than returning null, so a test whose counter failed to load stops with a
    // message. The reference holds only while the backend keeps the module, that is until
    // backend.close().
    QelCounterModule& module() {
        auto found = backend.getModules<QelCounterModule>();
        if (found.empty()) throw std::runtime_error("no counter loaded");
        return *found.front();
    }
    // Two ways to fail: at() throws when there is no module with handle 2 + i, and the cast gives
    // null when that handle belongs to another kind of module.
    QelChannel& ch(uint32_t i) {
        auto* c = dynamic_cast<QelChannel*>(backend.getModules().at(2 + i).get());
        if (!c) throw std::runtime_error("channel not loaded");
        return *c;
    }
    // Filters the board's request log by operation and exact start address. A transfer that starts
    // elsewhere and merely covers the address is not found.
    std::vector<simboard::Request> requests(simboard::Op op, uint32_t address) {
        std::vector<simboard::Request> out;
        for (auto& r : sim.board().requests())
            if (r.op == op && r.address == address) out.push_back(r);
        return out;
    }

    // Runs inside the constructor's initializer list, so it may use only members declared before
    // `counter`. `models` is ready by then but the member `channels` is not, which is why the
    // count comes in as `n`.
    CounterModel::Config config(uint32_t type, uint32_t n, const std::function<void(CounterModel::Config&)>& tweak) {
        CounterModel::Config c{.base = COUNTER_ADDR,
                               .type = type,
                               .channels = n,
                               .tick_period = type == 0 ? KOYL_TICK : CONVERTER_PERIOD,
                               .ticks = 1000,
                               .channel_models = channelModels(models, n)};
        if (tweak) tweak(c);
        return c;
    }

    qeltest::SimLink sim;
    simboard::ConverterBoard models;
    CounterModel counter;
    const uint32_t channels;
    QelBackend backend;
    // Initialized from `backend`, so it has to be declared after it. The shared pointer lets tests
    // query or close the link and register ranges directly.
    std::shared_ptr<Vorn> vorn = backend.getVornHandler();
    std::vector<LoadFailure> failures;
    /// Edge requests a test holds; released before the modules go.
    std::vector<std::unique_ptr<QelChannel::EdgeRequest>> held;
};

/// What the callback saw.
struct Calls {
    // Holds copies, since the time and values a callback receives are guarded by the module's
    // mutex and may be replaced by a later push.
    struct Call {
        std::thread::id thread;
        Seconds time;
        std::vector<uint32_t> values;
    };
    // Guards `calls` only. It is not the mutex the module hands to the callback.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Call> calls;

    // The returned function points at this object, so a Calls must outlive its use by the module:
    // either it is declared before the rig, or the callback is taken out before it goes out of
    // scope.
    QelCounterModule::callback_type callback() {
        return [this](std::mutex& m, Seconds& time, const std::vector<uint32_t>& values) {
            Call c{std::this_thread::get_id(), {}, {}};
            {
                // The module's mutex is held just for the copy and released before the recorder's
                // own mutex is taken, so the two are not nested and cannot deadlock.
                std::lock_guard lock(m);
                c.time = time;
                c.values = values;
            }
            std::lock_guard lock(mutex);
            calls.push_back(std::move(c));
            cv.notify_all();
        };
    }
    // `n` is the total since construction, not a number of further calls. wait(2) after one
    // recorded call waits for one more, and calls already recorded satisfy it at once. False means
    // the time-out passed.
    bool wait(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return calls.size() >= n; });
    }
    std::vector<Call> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// getCounters() hands out references to the stored time and values together with the mutex
// guarding them, so the copy is made under that lock. Whether the call reads the board first
// depends on auto push: off, it reads; on, it returns what the last push stored.
std::vector<uint32_t> readCounters(QelCounterModule& m, Seconds* time = nullptr) {
    auto [mutex, t, values] = m.getCounters();
    std::lock_guard lock(mutex);
    if (time) *time = t;
    return values;
}

// ---- conversion: one table, through a push and through a forced read ----

struct ConversionCase {
    const char* name;
    uint32_t type;
    uint32_t channels;
    // The block as the board sends it: the integration time in ticks, then the counts. Type 1 has
    // one count per channel; type 0 has two per channel, so two channels also make five words.
    std::vector<uint32_t> raw;
    std::function<void(CounterRig&)> arrange;  ///< channel settings, after loading
    std::vector<uint32_t> expected;
    // The number expected from a single conversion. The test checks it once for the push and once
    // for the forced read.
    std::size_t saturationWarnings = 0;
};

// In the Koyl rows each channel's edge picks one word of its pair: channel 0 on the rising edge
// takes 10 from {10, 11}, and channel 1 on the falling edge takes 21 from {20, 21}.
const ConversionCase conversionCases[] = {
    {"InputLogic", 1, 4, {1000, 1, 2, 3, 4}, {}, {1, 2, 3, 4}},
    {"Koyl", 0, 2, {1000, 10, 11, 20, 21},
     [](CounterRig& r) { r.held.push_back(r.ch(1).requestEdge(QelChannel::FALLING)); }, {10, 21}},
    {"KoylInputDivider", 0, 2, {1000, 10, 11, 20, 21},
     [](CounterRig& r) {
         r.held.push_back(r.ch(1).requestEdge(QelChannel::FALLING));
         // A divider setting of n multiplies the count by n + 1, so channel 0 gives 10 * (1 + 1) =
         // 20. Channel 1 has no divider and stays at 21.
         r.ch(0).set(QelChannel::IL_DIVIDER, 1);
     },
     {20, 21}},
    {"KoylBothDividers", 0, 2, {1000, 10, 11, 20, 21},
     [](CounterRig& r) {
         r.held.push_back(r.ch(1).requestEdge(QelChannel::FALLING));
         r.ch(0).set(QelChannel::IL_DIVIDER, 1);
         // Both dividers apply, one after the other: 10 * (1 + 1) * (3 + 1) = 80.
         r.ch(0).set(QelChannel::KL_DIVIDER, 3);
     },
     {80, 21}},
    // Planted on the board: the first conversion reads the dividers, later
    // ones use the cache.
    {"InputLogicSaturates", 1, 4, {7, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 5},
     [](CounterRig& r) {
         // Channel 0: 0x80000000 * 2 is one past the 32-bit range and saturates. Channel 1:
         // 0x7FFFFFFF * 2 = 0xFFFFFFFE just fits. Channel 2 holds the maximum undivided, which is
         // no saturation. Channel 3: the factor 0xFFFFFFFF + 1 must not wrap to 0, and 5 * 2^32
         // saturates. Hence two warnings, not three.
         r.models.channel(0).set_word(0x10C, 1);
         r.models.channel(1).set_word(0x10C, 1);
         r.models.channel(3).set_word(0x10C, 0xFFFFFFFFu);
     },
     {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 2},
    {"KoylSaturatesThroughBothDividers", 0, 2, {7, 0x40000000u, 0, 0x3FFFFFFFu, 0},
     [](CounterRig& r) {
         // The factor is 2 * 2 = 4 for both channels. 0x40000000 * 4 = 2^32 saturates, while
         // 0x3FFFFFFF * 4 = 0xFFFFFFFC is the largest multiple of four that fits, so one warning
         // is expected.
         for (uint32_t i = 0; i < 2; ++i) {
             r.ch(i).set(QelChannel::IL_DIVIDER, 1);
             r.ch(i).set(QelChannel::KL_DIVIDER, 1);
         }
     },
     {0xFFFFFFFFu, 0xFFFFFFFCu}, 1},
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, PushAndForcedReadGiveTheSameValues) {
    const auto& c = GetParam();
    CounterRig rig(c.type, c.channels);
    rig.load();
    ASSERT_TRUE(rig.failures.empty()) << rig.failures[0].message;
    if (c.arrange) c.arrange(rig);
    auto& m = rig.module();
    const double tick = c.type == 0 ? KOYL_TICK : CONVERTER_PERIOD;
    // Started after loading and arranging, so that only messages from the conversions are counted.
    qeltest::LogCapture log;

    Calls calls;
    m.setCallback(calls.callback());
    rig.counter.push_block(c.raw);
    ASSERT_TRUE(calls.wait(1));
    auto got = calls.get()[0];
    EXPECT_EQ(got.values, c.expected);
    // The first word of the block counts ticks, so 1000 gives 4 us with the converter's period and
    // 5 us with the 5 ns tick.
    EXPECT_DOUBLE_EQ(got.time.count(), c.raw[0] * tick);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "saturated"), c.saturationWarnings) << log.dump();

    // Auto push is off: getCounters reads the same block from the board.
    rig.counter.set_block_source([&](uint64_t) { return c.raw; });
    // The zeros overwrite the stored result of the first push. If getCounters() merely returned
    // stored values, the comparison below would see zeros and fail.
    rig.counter.push_block(std::vector<uint32_t>(c.raw.size(), 0));  // other values in between
    ASSERT_TRUE(calls.wait(2));
    // Forgets the first push's warnings so that the forced read's are counted alone.
    log.clear();
    Seconds time{};
    EXPECT_EQ(readCounters(m, &time), c.expected);
    EXPECT_DOUBLE_EQ(time.count(), c.raw[0] * tick);
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "saturated"), c.saturationWarnings);
    // One read in the whole test: the push needed none, and getCounters() made exactly one.
    EXPECT_EQ(rig.requests(simboard::Op::read, BLOCK).size(), 1u);
    // `calls` is declared after the rig and so is destroyed before it. The callback has to be out
    // of the module by then.
    m.setCallback({});
}

INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(conversionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pushes ----

class Pushes : public ::testing::TestWithParam<Frontend> {};

TEST_P(Pushes, AutoPushDeliversTheBoardsCountsOnTheCallbackThread) {
    // Declared before the rig: the module's thread may still deliver a push
    // until the rig (and with it the module) is gone.
    Calls calls;
    // Atomic because it is written on the callback thread and read by the test's thread.
    std::atomic<bool> busReadWorked{false};
    CounterRig rig(1, 4, GetParam());
    rig.load();
    auto& m = rig.module();
    for (uint32_t i = 0; i < 4; ++i) rig.counter.set_rate(i, 1e6 * (i + 1));  // 4 us: 4, 8, 12, 16 events
    rig.models.channel(2).set_word(0x10C, 3);                                 // the board counts 12 / 4 = 3
    // One integration lasts 1000 * 4 ns = 4 us, and the scale of 500 stretches that to 2 ms.
    rig.counter.set_time_scale(500);                                          // a push every 2 ms
    // Checks the raw block before the module sees it. Channel 2 holds the divided 3 here, and the
    // module is expected to multiply it back to 12.
    ASSERT_EQ(rig.counter.model_block(), (std::vector<uint32_t>{1000, 4, 8, 3, 16}));

    auto record = calls.callback();
    m.setCallback([&, record](std::mutex& mu, Seconds& t, const std::vector<uint32_t>& v) {
        // A blocking bus transfer here would never be answered on the link's
        // reader thread.
        if (!busReadWorked) busReadWorked = rig.ch(0).get(QelChannel::GATE) == 0;
        record(mu, t, v);
    });
    EXPECT_FALSE(m.autoPushEnabled());
    ASSERT_FALSE(m.setAutoPush(true));
    EXPECT_TRUE(m.autoPushEnabled());
    EXPECT_TRUE(rig.counter.auto_push());
    ASSERT_TRUE(calls.wait(3));
    ASSERT_FALSE(m.setAutoPush(false));
    EXPECT_FALSE(rig.counter.auto_push());
    EXPECT_TRUE(busReadWorked);

    const auto got = calls.get();
    for (const auto& c : got) {
        EXPECT_EQ(c.values, (std::vector<uint32_t>{4, 8, 12, 16}));
        EXPECT_DOUBLE_EQ(c.time.count(), 1000 * CONVERTER_PERIOD);
        // All deliveries come from one and the same thread, and that thread is not the one running
        // the test.
        EXPECT_EQ(c.thread, got[0].thread);
        EXPECT_NE(c.thread, std::this_thread::get_id());
    }
}

INSTANTIATE_TEST_SUITE_P(Frontends, Pushes, ::testing::Values(Frontend::InProcess, Frontend::Pty),
                         [](const auto& info) { return std::string(qeltest::frontendName(info.param)); });

TEST(CounterPushes, SlowCallbackSeesTheNewestPushAndNothingPilesUp) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    qeltest::LogCapture log;

    // Keeps the callback blocked until the test releases it. A shared future stays ready after
    // that, so the second call passes straight through.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Calls calls;
    auto record = calls.callback();
    m.setCallback([&](std::mutex& mu, Seconds& t, const std::vector<uint32_t>& v) {
        record(mu, t, v);
        released.wait();
    });
    rig.counter.push_block({1000, 0, 0, 0, 0});
    // Once the first call is recorded the callback is at, or about to reach, its wait, so the
    // pushes that follow find it occupied.
    ASSERT_TRUE(calls.wait(1));
    // The callback is busy: these arrive while it runs.
    constexpr uint32_t later = 20;
    for (uint32_t k = 1; k <= later; ++k) rig.counter.push_block({1000 + k, k, k, k, k});
    ASSERT_TRUE(rig.counter.wait_pushes(1 + later));
    // wait_pushes() covers the board's side only. The trace line, expected 1 + 20 times, shows
    // that the module has taken in all the pushes too; releasing the callback earlier could let it
    // see an intermediate one.
    ASSERT_TRUE(waitFor([&] { return log.count(libqelLog::TRACE, "End of internal callback") == 1 + later; }));
    release.set_value();

    ASSERT_TRUE(calls.wait(2));
    // Gives a wrongly queued third call time to show up before the calls are counted.
    std::this_thread::sleep_for(50ms);
    const auto got = calls.get();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].values, (std::vector<uint32_t>{later, later, later, later}));
    // The time has to belong to the same push as the values: (1000 + 20) * 4 ns = 4.08 us.
    EXPECT_DOUBLE_EQ(got[1].time.count(), (1000 + later) * CONVERTER_PERIOD);
    m.setCallback({});
}

struct BadPush {
    const char* name;
    PushFault fault;
    libqelLog::level_t level;
    const char* line;
};

TEST(CounterPushes, BadPushesAreLoggedAndDropped) {
    // With four channels a block is five words, the time and four counts, which is the expected
    // length in the first line. The wrong address in the second is the block's address plus 4.
    const BadPush cases[] = {
        {"wrong length", PushFault::wrong_length, libqelLog::ERROR,
         "Discarding data sent from hardware counter. Data len mismatch (received 4 words, expected 5) @ "
         "0x00040100"},
        {"other address", PushFault::other_address, libqelLog::WARN, "Received data from unknown address 0x00040104"},
        {"error status", PushFault::error_status, libqelLog::ERROR,
         "Discarding data sent from hardware counter with error @ 0x00040100: "},
    };
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    Calls calls;
    m.setCallback(calls.callback());
    rig.counter.push_block({1000, 1, 2, 3, 4});
    ASSERT_TRUE(calls.wait(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one below refers to this case's fault
        // alone.
        qeltest::LogCapture log;
        // The nines differ from the good block, so a faulty push that got through would be
        // recognizable by its values.
        rig.counter.push_block({9, 9, 9, 9, 9}, c.fault);
        // A good push after it: only this one reaches the callback.
        const std::size_t before = calls.get().size();
        rig.counter.push_block({1000, 1, 2, 3, 4});
        ASSERT_TRUE(calls.wait(before + 1));
        EXPECT_EQ(calls.get().back().values, (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(calls.get().size(), before + 1);
        EXPECT_EQ(log.countContaining(c.level, c.line), 1u) << log.dump();
    }
    m.setCallback({});
}

TEST(CounterPushes, GetCountersWithAutoPushOnMakesNoTransfer) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    // 1000 ticks * 4 ns * 1e6 = 4 s between timed pushes, so the ones made by hand are what the
    // test works with.
    rig.counter.set_time_scale(1e6);  // the timer pushes only after seconds
    ASSERT_FALSE(m.setAutoPush(true));
    rig.counter.push_block({1000, 5, 6, 7, 8});
    Calls calls;
    m.setCallback(calls.callback());
    // The same block as before the callback was set, so it makes no difference which of the two
    // pushes the callback reports.
    rig.counter.push_block({1000, 5, 6, 7, 8});
    ASSERT_TRUE(calls.wait(1));
    // Requests still under way have to finish before the log is cleared, or they would land in the
    // emptied log and look like a transfer made by getCounters().
    ASSERT_TRUE(rig.sim.board().wait_idle());
    rig.sim.board().clear_requests();
    EXPECT_EQ(readCounters(m), (std::vector<uint32_t>{5, 6, 7, 8}));
    EXPECT_TRUE(rig.sim.board().requests().empty());
    m.setCallback({});
}

// ---- forced reads ----

struct ForcedReadCase {
    // `arrange` sets up the answer to the next read only, so the read after it succeeds again.
    const char* name;
    std::function<void(CounterModel&)> arrange;
    std::optional<uint32_t> code;  ///< empty: the read succeeds
};

const ForcedReadCase forcedReadCases[] = {
    {"Good", [](CounterModel&) {}, std::nullopt},
    {"ErrorStatus", [](CounterModel& c) { c.fail_next_read(); }, 1u},
    {"Short", [](CounterModel& c) { c.answer_next_read_short(2); }, 2u},
};

class ForcedReads : public ::testing::TestWithParam<std::tuple<Frontend, ForcedReadCase>> {};

TEST_P(ForcedReads, UpdateOrThrowAndKeepThePreviousValues) {
    const auto& [frontend, c] = GetParam();
    CounterRig rig(1, 4, frontend);
    rig.load();
    auto& m = rig.module();
    // Written on the board thread; over the pseudo-terminal nothing else
    // orders it with the test's reads.
    std::atomic<uint32_t> next{0};
    // Every block the board produces is different: the n-th is {100 * n, n, n, n, n}. The values
    // therefore tell which read they came from.
    rig.counter.set_block_source([&](uint64_t) {
        const uint32_t n = ++next;
        return std::vector<uint32_t>{100 * n, n, n, n, n};
    });
    // The references stay valid: they show the stored values without a read.
    auto [mutex, storedTime, stored] = m.getCounters();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(stored, (std::vector<uint32_t>{1, 1, 1, 1}));
        ASSERT_DOUBLE_EQ(storedTime.count(), 100 * CONVERTER_PERIOD);
    }
    Seconds time{};

    qeltest::LogCapture log;
    // Arranged after the first successful read, so the fault hits the second read, when there are
    // older values to keep.
    c.arrange(rig.counter);
    if (!c.code) {
        EXPECT_EQ(readCounters(m, &time), (std::vector<uint32_t>{2, 2, 2, 2}));
        EXPECT_DOUBLE_EQ(time.count(), 200 * CONVERTER_PERIOD);
        EXPECT_EQ(log.records(libqelLog::ERROR).size(), 0u);
        return;
    }
    try {
        m.getCounters();
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        EXPECT_EQ(e.address, BLOCK);
        EXPECT_EQ(e.code, *c.code);
        if (*c.code == 1) {
            EXPECT_EQ(e.errorCode, make_error_code(mme_error::slave_error));
        } else {
            // Here the sizes are in bytes: 2 words received are 8, and 5 words expected are 20.
            // The log line gives the same lengths in words.
            EXPECT_EQ(e.values, (std::vector<uint64_t>{8, 20}));
        }
    }
    const std::string line = *c.code == 1
                                 ? "Failed to read counters @ 0x00040100: " +
                                       make_error_code(mme_error::slave_error).message()
                                 : std::string("Failed to read counters @ 0x00040100: received 2 words, expected 5");
    EXPECT_EQ(log.count(libqelLog::ERROR, line), 1u) << log.dump();
    {
        std::lock_guard lock(mutex);
        // Looks through the references from the first call, without another getCounters(), which
        // would read the board again.
        EXPECT_EQ(stored, (std::vector<uint32_t>{1, 1, 1, 1}));
        EXPECT_DOUBLE_EQ(storedTime.count(), 100 * CONVERTER_PERIOD);
    }
    // The next good read replaces them.
    const auto fresh = readCounters(m, &time);
    // Compared with the source's counter instead of a fixed number, so the check does not depend
    // on whether the failed read used up a block.
    EXPECT_EQ(fresh, std::vector<uint32_t>(4, next.load()));
}

INSTANTIATE_TEST_SUITE_P(Table, ForcedReads,
                         ::testing::Combine(::testing::Values(Frontend::InProcess, Frontend::Pty),
                                            ::testing::ValuesIn(forcedReadCases)),
                         [](const auto& info) {
                             return std::string(qeltest::frontendName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- configuration ----

TEST(CounterConfiguration, IntegrationTimeInTicks) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    EXPECT_EQ(m.getIntegrationTimeRaw(), 1000u);
    EXPECT_DOUBLE_EQ(m.getIntegrationTime().count(), 1000 * CONVERTER_PERIOD);
    qeltest::LogCapture log;
    rig.sim.board().clear_requests();

    // Two ticks is the smallest accepted value, so 0 and 1 are the whole refused range at the
    // lower end.
    for (uint32_t refused : {0u, 1u}) {
        EXPECT_EQ(m.setIntegrationTime(refused), std::make_error_code(std::errc::invalid_argument));
    }
    const std::string einval = std::make_error_code(std::errc::invalid_argument).message();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Failed to set integration time: " + einval), 2u) << log.dump();
    // The refusal comes before any transfer: the integration time register saw no write.
    EXPECT_TRUE(rig.requests(simboard::Op::write, COUNTER_ADDR + 0x04).empty());
    EXPECT_EQ(m.getIntegrationTimeRaw(), 1000u);

    const std::error_code ok = m.setIntegrationTime(2);
    // Error codes compare by category as well as value, so this also pins the system category of
    // the success code.
    EXPECT_EQ(ok, std::error_code(0, std::system_category()));
    EXPECT_EQ(rig.counter.ticks(), 2u);
    EXPECT_EQ(m.getIntegrationTimeRaw(), 2u);
    // 2 * 4 ns = 8 ns, which six decimals round to zero.
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Setting integration time to 2 (0.000000 s)"), 1u);

    // A failed write keeps the cached value.
    rig.sim.bus().set_status(COUNTER_ADDR + 0x04, COUNTER_ADDR + 0x04, simboard::STATUS_SLAVE_ERROR,
                             simboard::Bus::Mode::once, simboard::Op::write);
    // The injected error applies to a single write. The bus error is returned, and both the cached
    // value and the board stay at 2.
    EXPECT_EQ(m.setIntegrationTime(50), make_error_code(mme_error::slave_error));
    EXPECT_EQ(m.getIntegrationTimeRaw(), 2u);
    EXPECT_EQ(rig.counter.ticks(), 2u);
}

TEST(CounterConfiguration, IntegrationTimeInSeconds) {
    CounterRig rig(0, 2);  // KOYL: 5 ns ticks
    rig.load();
    auto& m = rig.module();
    // A fraction of a tick is cut off: 540.5 ticks become 540, and the second result is the time
    // really set, 540 * 5 ns = 2.7 us.
    auto [ok, set] = m.setIntegrationTime(Seconds(540.5 * KOYL_TICK));
    EXPECT_FALSE(ok);
    EXPECT_EQ(rig.counter.ticks(), 540u);
    EXPECT_DOUBLE_EQ(set.count(), 540 * KOYL_TICK);

    qeltest::LogCapture log;
    rig.sim.board().clear_requests();
    const std::string line =
        "Failed to set integration time: " + std::make_error_code(std::errc::invalid_argument).message();
    // 1.5 ticks cut down to 1, below the minimum of 2. The next two are negative, NaN fails
    // ordinary comparisons, and 2^33 ticks (about 43 s) and infinity do not fit in 32 bits.
    const double refused[] = {1.5 * KOYL_TICK, -KOYL_TICK, -0.0001, std::nan(""),
                              std::ldexp(1.0, 33) * KOYL_TICK, std::numeric_limits<double>::infinity()};
    for (double seconds : refused) {
        SCOPED_TRACE(seconds);
        auto [ec, now] = m.setIntegrationTime(Seconds(seconds));
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        // On refusal the second result is the time still in force.
        EXPECT_DOUBLE_EQ(now.count(), 540 * KOYL_TICK);
    }
    EXPECT_EQ(log.count(libqelLog::ERROR, line), std::size(refused)) << log.dump();
    EXPECT_TRUE(rig.requests(simboard::Op::write, COUNTER_ADDR + 0x04).empty());
    EXPECT_EQ(m.getIntegrationTimeRaw(), 540u);
}

TEST(CounterConfiguration, FailedAutoPushIsReturnedAndKeepsTheCachedState) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    qeltest::LogCapture log;
    // Only writes to the auto push register fail, and only once.
    rig.sim.bus().set_status(COUNTER_ADDR + 0x0C, COUNTER_ADDR + 0x0C, simboard::STATUS_SLAVE_ERROR,
                             simboard::Bus::Mode::once, simboard::Op::write);
    const std::error_code ec = m.setAutoPush(true);
    EXPECT_EQ(ec, make_error_code(mme_error::slave_error));
    EXPECT_EQ(log.count(libqelLog::ERROR, "Failed to enable/disable autopush: " + ec.message()), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Enabling auto push"), 1u);
    EXPECT_FALSE(m.autoPushEnabled());
    EXPECT_FALSE(rig.counter.auto_push());
}

TEST(CounterConfiguration, StateReadAtConstruction) {
    CounterRig rig(0, 2, Frontend::InProcess, [](CounterModel::Config& c) {
        c.ticks = 777;
        c.width = 24;
        c.auto_push = true;
        // 777 ticks * 5 ns * 1e6 is about 3.9 s.
        c.time_scale = 1e6;  // the first push only after seconds
    });
    // Has to exist before load(), because the lines checked below are logged while the module is
    // constructed.
    qeltest::LogCapture log;
    rig.load();
    auto& m = rig.module();
    EXPECT_EQ(m.countersWidth, 24);
    EXPECT_EQ(m.counterType, QelCounterModule::KOYL);
    EXPECT_TRUE(m.autoPushEnabled());
    EXPECT_EQ(m.getIntegrationTimeRaw(), 777u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "\tCounters width: 24"), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "\tCounter type  : KOYL"), 1u);
    EXPECT_EQ(std::string(m.name()), "Qel Counter");
    EXPECT_EQ(m.typeID(), 0xED11E11Au);
}

TEST(CounterConfiguration, InvalidTypeFailsBeforeTheTypeIdentifierCheck) {
    CounterRig rig(2);
    qeltest::LogCapture log;
    // The record's type identifier is placed wrongly too: the type is
    // checked first.
    rig.load([](simboard::Image& img) { img.records.back().place_tid = false; });
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, COUNTER_ADDR);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Qel Counter"));
    EXPECT_EQ(rig.failures[0].message, "Invalid metadata");
    EXPECT_EQ(log.count(libqelLog::ERROR, "Invalid 'type': 0x00000002"), 1u) << log.dump();
    // If the identifier were checked first, this message would be in the log, as the record's
    // identifier was left out of the image.
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Bad magic"), 0u);
    EXPECT_TRUE(rig.backend.getModules<QelCounterModule>().empty());
}

// ---- lifetime ----

TEST(CounterLifetime, SetCallbackReturnsThePreviousCallback) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    int which = 0;
    // No push is made in this test, so `which` can only change through the direct call further
    // down and needs no protection.
    auto first = m.setCallback([&](std::mutex&, Seconds&, const std::vector<uint32_t>&) { which = 1; });
    EXPECT_FALSE(first);
    auto previous = m.setCallback({});
    ASSERT_TRUE(previous);
    std::mutex mu;
    Seconds t{};
    // Calling the returned function shows that it is the one installed, not just some non-empty
    // callback.
    previous(mu, t, {});
    EXPECT_EQ(which, 1);
    EXPECT_FALSE(m.setCallback({}));
}

TEST(CounterLifetime, ReplacedCallbackIsNeverEnteredAgain) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    // 1000 ticks * 4 ns * 50 = 200 us.
    rig.counter.set_time_scale(50);  // a push every 200 us
    ASSERT_FALSE(m.setAutoPush(true));

    constexpr int N = 60;
    // Each callback owns state that its installer frees once it is replaced.
    struct Owned {
        // Marks the state as given up without freeing it, so that a late call is counted as a
        // violation instead of touching freed memory.
        std::atomic<bool> retired{false};
        std::atomic<int> inside{0};
        std::atomic<int> calls{0};
    };
    std::atomic<int> violations{0};
    std::vector<std::unique_ptr<Owned>> owned;
    for (int i = 0; i < N; ++i) owned.push_back(std::make_unique<Owned>());
    std::vector<int> callsAtReturn(N, 0);
    auto make = [&](Owned* o) {
        return [o, &violations](std::mutex& mu, Seconds&, const std::vector<uint32_t>&) {
            o->inside++;
            // Checked on entry and again after the sleep: the first catches a call started after
            // the replacement, the second a call still running when setCallback() returned.
            if (o->retired) violations++;
            { std::lock_guard lock(mu); }
            std::this_thread::sleep_for(50us);
            if (o->retired) violations++;
            o->calls++;
            o->inside--;
        };
    };
    m.setCallback(make(owned[0].get()));
    for (int i = 1; i < N; ++i) {
        // Lets each callback run at least once before it is replaced. The result is not needed: if
        // no call comes within 2 s the replacement goes ahead anyway.
        waitFor([&] { return owned[i - 1]->calls > 0; }, 2s);
        auto old = m.setCallback(make(owned[i].get()));
        EXPECT_TRUE(old);
        // setCallback() has to wait for a call in progress, so nobody may be inside the old
        // callback once it has returned.
        EXPECT_EQ(owned[i - 1]->inside.load(), 0);
        owned[i - 1]->retired = true;
        callsAtReturn[i - 1] = owned[i - 1]->calls;
    }
    EXPECT_TRUE(waitFor([&] { return owned[N - 1]->calls > 2; }));
    m.setCallback({});
    owned[N - 1]->retired = true;
    ASSERT_FALSE(m.setAutoPush(false));
    EXPECT_EQ(violations.load(), 0);
    // The counts must not have moved since each replacement. The last callback is left out because
    // no count was noted for it.
    for (int i = 0; i < N - 1; ++i) EXPECT_EQ(owned[i]->calls.load(), callsAtReturn[i]) << i;
}

TEST(CounterLifetime, SetCallbackFromInsideTheCallbackReturnsAtOnce) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    Calls second;
    std::promise<bool> swapped;
    // Waiting here for the running call to end would mean the callback waiting for itself, so
    // setCallback() must notice that it is called from the callback thread. A promise accepts one
    // value only, so this callback must not run a second time either.
    m.setCallback([&](std::mutex&, Seconds&, const std::vector<uint32_t>&) {
        auto self = m.setCallback(second.callback());
        swapped.set_value(static_cast<bool>(self));
    });
    rig.counter.push_block({1000, 1, 2, 3, 4});
    auto f = swapped.get_future();
    ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_TRUE(f.get());
    rig.counter.push_block({1000, 4, 3, 2, 1});
    ASSERT_TRUE(second.wait(1));
    EXPECT_EQ(second.get()[0].values, (std::vector<uint32_t>{4, 3, 2, 1}));
    m.setCallback({});
}

struct CtorFailure {
    const char* name;
    std::function<void(CounterRig&, simboard::Image&)> arrange;
    // Null means that the message is not compared.
    const char* message;
    uint32_t releasedChannels;  ///< channels whose request was made and released
};

TEST(CounterLifetime, ConstructorFailingAfterRegistrationLeavesNothingBehind) {
    // In the second case index 5 is the last of the four channel records at 2 to 5. The
    // constructor finds three channels, requests their edges, fails on the fourth lookup with the
    // map's own exception text, and must release the three.
    const CtorFailure cases[] = {
        {"auto push unreadable",
         [](CounterRig& r, simboard::Image&) {
             r.sim.bus().set_status(COUNTER_ADDR + 0x0C, COUNTER_ADDR + 0x0C, simboard::STATUS_SLAVE_ERROR,
                                    simboard::Bus::Mode::persistent, simboard::Op::read);
         },
         nullptr, 0},
        // The converter says four channels; the board describes three.
        {"missing channel", [](CounterRig&, simboard::Image& img) { img.records.erase(img.records.begin() + 5); },
         "map::at", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CounterRig rig;
        // Opened first so that the threads of the link itself are already part of the count taken
        // next.
        rig.open();
        const std::size_t threads = threadCount();
        rig.load([&](simboard::Image& i) { c.arrange(rig, i); });
        ASSERT_EQ(rig.failures.size(), 1u);
        EXPECT_EQ(rig.failures[0].hwAddr, COUNTER_ADDR);
        if (c.message) {
            EXPECT_EQ(rig.failures[0].message, c.message);
        }
        EXPECT_TRUE(rig.backend.getModules<QelCounterModule>().empty());
        // No range: it can be registered again.
        EXPECT_FALSE(rig.vorn->setRangeCallback(BLOCK, BLOCK + 32, {}, {}));
        EXPECT_FALSE(rig.vorn->deleteRangeCallback(BLOCK));
        // Polled, because a thread's entry can linger briefly after it was told to end.
        EXPECT_TRUE(waitFor([&] { return threadCount() == threads; }));
        for (uint32_t i = 0; i < c.releasedChannels; ++i)
            EXPECT_EQ(rig.models.channel(i).writes(0x100), (std::vector<uint32_t>{0, 1, 0})) << i;
    }
}

TEST(CounterLifetime, RefusedRegistrationIsLoggedAndLeavesTheOtherRange) {
    CounterRig rig;
    rig.load();
    auto& m = rig.module();
    Calls calls;
    m.setCallback(calls.callback());
    qeltest::LogCapture log;
    {
        // A second counter on the same block: its registration is refused,
        // and its destruction must not take the first counter's range.
        auto node = std::make_shared<QelSoftwareModule::Node>(0xED11E11A, simboard::version_word(3, 0, 0),
                                                              COUNTER_ADDR, 0x1000);
        node->metadata = {1, 1};
        // Shares the first counter's address, so both want the range of 32 bytes from 0x00040100.
        // It is destroyed at the end of this block while the first one lives on.
        QelCounterModule second(*rig.vorn, 1, rig.backend, nullptr, node);
        EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Can't receive counters pushed to 0x00040100-0x00040120: "),
                  1u)
            << log.dump();
    }
    // Reaches the first counter's callback only if its range is still registered after the second
    // one's destruction.
    rig.counter.push_block({1000, 1, 2, 3, 4});
    ASSERT_TRUE(calls.wait(1));
    EXPECT_EQ(calls.get()[0].values, (std::vector<uint32_t>{1, 2, 3, 4}));
    m.setCallback({});
}

TEST(CounterLifetime, DestructionDuringPushes) {
    for (Frontend f : {Frontend::InProcess, Frontend::Pty}) {
        SCOPED_TRACE(qeltest::frontendName(f));
        CounterRig rig(1, 4, f);
        rig.load();
        auto& m = rig.module();
        // 1000 ticks * 4 ns * 25 = 100 us, short enough for pushes to be arriving while close()
        // takes the module down.
        rig.counter.set_time_scale(25);  // a push every 100 us
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        Calls calls;
        auto record = calls.callback();
        m.setCallback([&](std::mutex& mu, Seconds& t, const std::vector<uint32_t>& v) {
            if (closed) late++;
            record(mu, t, v);
        });
        ASSERT_FALSE(m.setAutoPush(true));
        ASSERT_TRUE(calls.wait(3));
        rig.backend.close();
        // Set after close() has returned, so any callback that sees it ran after the module should
        // have been gone and is counted as late.
        closed = true;
        // The module switched auto push off on the board while it was being destroyed.
        EXPECT_FALSE(rig.counter.auto_push());
        // Every input released its edge.
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rig.models.channel(i).word(0x100), 0u);
        EXPECT_EQ(late.load(), 0);
    }
}

TEST(CounterLifetime, DestructionAfterTheLinkIsGoneLogsTheRestoreWarning) {
    for (bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "link lost" : "link closed");
        CounterRig rig;
        rig.load();
        Calls calls;
        rig.module().setCallback(calls.callback());
        qeltest::LogCapture log;
        if (unplug) {
            rig.sim.unplug();
            // The loss is noticed asynchronously. Closing the backend earlier could still find the
            // link marked as connected.
            ASSERT_TRUE(waitFor([&] { return !rig.vorn->isConnected(); }));
        } else {
            rig.vorn->close();
        }
        rig.backend.close();
        // Without a link the board's settings cannot be restored. Destruction still completes and
        // reports this in one warning, the same for a lost and a closed link.
        EXPECT_EQ(log.count(libqelLog::WARN,
                            "Can't propertly restore module default options for Qel Counter at 0x00040000: "
                            "Communication device not connected"),
                  1u)
            << log.dump();
        EXPECT_TRUE(calls.get().empty());
    }
}

// ---- inputs ----

TEST(CounterInputs, EveryInputReactsWhileTheCounterLives) {
    CounterRig rig;
    rig.load();
    for (uint32_t i = 0; i < 4; ++i) {
        // Loading the counter is enough to set the edge; the test itself has requested none so
        // far.
        EXPECT_EQ(rig.models.channel(i).word(0x100), uint32_t{QelChannel::RISING}) << i;
        EXPECT_EQ(rig.ch(i).getEdge(true), QelChannel::RISING);
    }
    // An input already on a single edge keeps it.
    auto falling = rig.ch(2).requestEdge(QelChannel::FALLING);
    // The explicit request wins over the rising edge set for the counter.
    EXPECT_EQ(rig.models.channel(2).word(0x100), uint32_t{QelChannel::FALLING});
    falling.reset();
    // Dropping the request does not switch back to rising: the counter only needs the input to
    // react to an edge, and falling does that.
    EXPECT_EQ(rig.models.channel(2).word(0x100), uint32_t{QelChannel::FALLING});
    rig.backend.close();
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.models.channel(i).word(0x100), uint32_t{QelChannel::NONE}) << i;
    }
    // The complete history of channel 0: NONE, RISING once for the counter, and NONE again when it
    // is closed, with no redundant writes between.
    EXPECT_EQ(rig.models.channel(0).writes(0x100), (std::vector<uint32_t>{0, 1, 0}));
}

}  // namespace

}  // namespace counter_module_test
