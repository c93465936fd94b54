/*
 * Sets and reads threshold voltages by converter channel, passing each call to the DAC channel
 * that the module's metadata names, and can search for thresholds. A search runs on its own
 * thread: run steps the DACs while measure waits for counts that onPush copies from the borrowed
 * counter module. A coarse scan finds where a channel counts at all, fine sweeps look for a stable
 * count from either end, and the threshold goes midway between. Searches take turns: awaitTurn
 * joins the previous thread before start launches the next. An abort clears the running flag,
 * which ends measure.
 */
#include "modules/virtual/programmableThreshold.h"

#include "modulehandle.h"
#include "modules/qelcountermodule.h"
#include "modules/virtual/programmableThreshold_test_hooks.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qellogging.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cxxabi.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace {

using Report = std::function<void(uint16_t, std::error_code, double)>;
using Seconds = std::chrono::duration<double>;

// The scan divides a DAC's range into 64 parts. With 0 to 3.2 V a part is 0.05 V, and the fine
// sweeps, at 1/256 of the range, move by 0.0125 V, four fine steps to one coarse step.
constexpr int COARSE_STEPS = 64;
constexpr Seconds COARSE_PERIOD{0.01};
constexpr Seconds FINE_PERIOD{0.1};
// Largest relative distance of the last four counts from their mean at a stable point. Counts
// 1000, 1010, 995 and 1005 have the mean 1002.5 and lie within 0.75 percent of it, so they pass.
constexpr double STABLE = 0.015;
// Largest relative difference between the counts at the lower and upper points: 900 against 1000
// starts a further sweep, 980 against 1000 does not.
constexpr double BALANCED = 0.03;
constexpr uint32_t EMPTY = 0xFFFFFFFF;
// Voltage of a point that was not found. Such a channel is also marked done, so active() leaves it
// out and the value does not enter the final average.
constexpr double FAILED = std::numeric_limits<double>::infinity();

std::atomic<int64_t> sampleGraceMs{1000};

std::error_code generic(std::errc e) { return std::make_error_code(e); }

// No sample came in time: the pushes stopped or never started.
struct SampleTimeout : std::exception {
    const char* what() const noexcept override { return "No counter sample in time"; }
};

// The completion function threw: the search stops.
struct CompletionFailed : std::exception {
    const char* what() const noexcept override { return "The completion function threw"; }
};

// run expects one report per listed entry but reports a channel once. With 3, 5, 3 its countdown
// would stop at 1, and the last report would not be held back until the counter is restored. So a
// repeated channel throws before anything starts.
void checkDistinct(const std::vector<uint16_t>& channels) {
    std::set<uint16_t> seen;
    for (uint16_t c : channels)
        if (!seen.insert(c).second)
            throw std::invalid_argument(fmt::format("Channel {:d} listed twice for the automatic threshold search", c));
}

}  // namespace

namespace qel_test {
// Zero or a negative value brings back 1000 ms. The next measure call picks the value up; one
// already waiting keeps its bound.
void setAutoThresholdSampleGrace(std::chrono::milliseconds grace) {
    sampleGraceMs = grace.count() > 0 ? grace.count() : 1000;
}
}  // namespace qel_test

struct ProgrammableThreshold::impl {
    /// Per converter channel: the DAC (null: fixed or unmapped) and its channel.
    std::vector<std::pair<DACModule*, uint8_t>> map;
    std::map<uint32_t, double> fixed;

    // State shared by the search thread, the counter's push callback and the calling threads.
    // mutex covers the handover of a sample from onPush to measure, threadMutex the starting and
    // ending of threads. An abort needs both and takes threadMutex first.
    struct autoThresholdClass {
        struct channelStepInfo {
            double start;
            double step;
        };
        struct abortedException : std::exception {
            const char* what() const noexcept override { return "Automatic threshold search aborted"; }
        };

        // True from just before a search thread starts until the counter is given back. Clearing
        // it is the abort signal; measure looks at it, so an abort takes effect at a measurement
        // and not in the middle of a DAC call.
        std::atomic<bool> running{false};
        // Channels that passed the scan; their index k is also the index into sample, stepInfo and
        // run's own vectors. run fills this before it installs the push callback, which reads it,
        // so it must not change while that callback is in place.
        std::vector<uint16_t> channels;
        std::vector<channelStepInfo> stepInfo;
        bool ready = false;           // guarded by mutex
        std::vector<uint32_t> sample;  // guarded by mutex
        // Pushes since the current measurement began: 0 none, 1 the one to discard, 2 the
        // sample's. The start value, like 2, makes onPush ignore pushes while nobody measures.
        std::atomic<uint32_t> pushCount{0xFFFFFFFF};
        std::condition_variable cv;
        std::mutex mutex;

        // One search thread. Several may wait for it (an abort, the next
        // search, the destructor): each joins under the run's own mutex, so
        // that waiting for one search never means waiting for the next.
        struct Run {
            std::thread thread;
            std::mutex joinMutex;
            // The first caller joins; others block on joinMutex until the thread has ended and
            // then find it no longer joinable.
            void join() {
                std::lock_guard lock(joinMutex);
                if (thread.joinable()) thread.join();
            }
        };
        // Guards `run`, `aborts` and `waiting`; never held across a join.
        std::mutex threadMutex;
        std::condition_variable waitingCv;
        std::shared_ptr<Run> run;  // the latest search thread, until joined
        uint64_t aborts = 0;       // abortAutoThreshold calls so far
        unsigned waiting = 0;      // autoThreshold calls not yet past their start
    } search;
    std::vector<std::promise<std::tuple<uint16_t, std::error_code, double>>> promises;

    // Takes one sample per measurement: the first push moves pushCount from 0 to 1 and is dropped,
    // the second moves it to 2 and is copied, and later ones see 2 and return at once.
    void onPush(std::mutex& counterMutex, const std::vector<uint32_t>& counts);
    std::vector<uint32_t> measure(const QelCounterModule& counter);
    void run(ProgrammableThreshold& pt, QelCounterModule& counter, const std::vector<uint16_t>& requested,
             const Report& completion);
    // Waits until no earlier search thread runs; with threadMutex held on
    // entry and on return. False when an abort came after `abortsBefore`
    // was read: the search it was about to start is aborted too.
    bool awaitTurn(std::unique_lock<std::mutex>& lock, uint64_t abortsBefore);
    // Counts an autoThreshold call from its entry to its search's start
    // (under threadMutex, held at both ends): the destructor waits for such
    // calls, which an abort makes end promptly.
    struct Waiter {
        autoThresholdClass& s;
        // Both the increment and the decrement need threadMutex, so a caller must declare this
        // after its lock: it is then destroyed while the mutex is still held.
        explicit Waiter(autoThresholdClass& s) : s(s) { ++s.waiting; }
        ~Waiter() {
            --s.waiting;
            s.waitingCv.notify_all();
        }
    };
    void start(ProgrammableThreshold& pt, QelCounterModule* counter, std::vector<uint16_t> channels,
               Report completion);

    const std::pair<DACModule*, uint8_t>& at(uint16_t channel) const {
        if (channel >= map.size())
            throw std::out_of_range(fmt::format("Converter channel {:d} beyond the threshold map ({:d} channels)",
                                                channel, map.size()));
        return map[channel];
    }
    // Meant for channels whose DAC is null. One with a bad or missing mapping has no entry in
    // fixed either, and throws.
    double fixedVoltage(uint16_t channel) const {
        QEL_LOG_TRACE("Channel {:d} have a fixed threshold", channel);
        const auto it = fixed.find(channel);
        if (it == fixed.end())
            throw std::out_of_range(fmt::format("Channel {:d} has neither a DAC nor a fixed threshold", channel));
        return it->second;
    }

    // One call per DAC in the order of their first listed channel; channels
    // without DAC are skipped. Every channel is checked before any call.
    template <class Call>
    std::error_code forGroups(const std::vector<uint16_t>& channels, Call call) const {
        if (channels.empty()) return {};
        // A vector keeps the order of first appearance, which a map keyed by pointer would lose.
        // If channels 0, 1, 2 sit on DACs A, B, A, then A is called first with two channels and B
        // second with one.
        std::vector<std::pair<DACModule*, std::vector<uint8_t>>> groups;
        std::size_t skipped = 0;
        for (uint16_t c : channels) {
            const auto& [dac, dacChannel] = at(c);
            if (!dac) {
                ++skipped;
                continue;
            }
            auto g = std::find_if(groups.begin(), groups.end(), [dac = dac](const auto& x) { return x.first == dac; });
            if (g == groups.end()) g = groups.insert(groups.end(), {dac, {}});
            g->second.push_back(dacChannel);
        }
        if (skipped) QEL_LOG_INFO("Skipping {:d} qel channels that are not mapped to any DAC", skipped);
        std::error_code first;
        // An error does not stop the loop: the remaining DACs still get their call, and the caller
        // learns the first error. A list of nothing but unmapped channels makes no call and
        // returns success.
        for (auto& [dac, list] : groups) {
            const std::error_code ec = call(*dac, list);
            if (ec && !first) first = ec;
        }
        return first;
    }
};

// Builds the channel map from the node's metadata. Entry 0 names the converter, then channel i has
// a pair at 2i+1 and 2i+2, so channel 3 uses entries 7 and 8. The first of a pair is a DAC handle,
// the second its channel or, after NULLALIAS, a fixed voltage in microvolts: 1500000 gives 1.5 V.
ProgrammableThreshold::ProgrammableThreshold(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                             QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
      pimpl(std::make_unique<impl>()) {
    if (parent) QEL_LOG_WARN("Unexpected parent");
    const QelModule& converter = qel_modules::moduleByHandle<QelModule>(backend, this->node->getMetadata(0));
    const auto& modules = backend.getModules();
    // Each pass must add exactly one map entry, whichever branch it takes, because the index in
    // map is the converter channel. A metadata lookup that throws does so before its entry is
    // added, so the handler can add the empty one.
    for (uint32_t i = 0; i < converter.ch_num; ++i) {
        try {
            const uint32_t handle = this->node->getMetadata(2 * std::size_t{i} + 1);
            if (handle == Node::NULLALIAS) {
                const double volts = this->node->getMetadata(2 * std::size_t{i} + 2) / 1e6;
                QEL_LOG_WARN("No dac for channel {:d}, fixed voltage to {:.2f}V", i, volts);
                pimpl->fixed[i] = volts;
                pimpl->map.emplace_back(nullptr, 0);
                continue;
            }
            DACModule* dac = handle < modules.size() ? dynamic_cast<DACModule*>(modules[handle].get()) : nullptr;
            if (!dac) {
                QEL_LOG_WARN("Invalid DAC handle for channel {:d} (handle: 0x{:04x})", i, handle);
                pimpl->map.emplace_back(nullptr, 0);
                continue;
            }
            pimpl->map.emplace_back(dac, static_cast<uint8_t>(this->node->getMetadata(2 * std::size_t{i} + 2) & 0xFF));
        } catch (const std::out_of_range&) {
            QEL_LOG_WARN("No mapping for channel {:d}", i);
            pimpl->map.emplace_back(nullptr, 0);
        }
    }
    QEL_LOG_TRACE("Threshold channel mapping: ");
    for (std::size_t i = 0; i < pimpl->map.size(); ++i) {
        const auto& [dac, ch] = pimpl->map[i];
        QEL_LOG_TRACE("\tQel Channel {:d} -> DAC: 0x{:08x} CH: {:d}", i, dac ? dac->hwAddr : 0xFFFFFFFFu, ch);
    }
}

// The search thread uses this object and its impl, so it must end first. The order matters: abort
// the running search, wait for calls still inside autoThreshold, then join whatever thread the
// last of them started.
ProgrammableThreshold::~ProgrammableThreshold() {
    abortAutoThreshold();
    // A call that waited for the aborted search starts an aborted one of its
    // own (which only reports); the last thread is joined here.
    auto& s = pimpl->search;
    std::shared_ptr<impl::autoThresholdClass::Run> last;
    {
        std::unique_lock lock(s.threadMutex);
        s.waitingCv.wait(lock, [&] { return s.waiting == 0; });
        last = std::move(s.run);
    }
    if (last) last->join();
}

// A single channel without a DAC is an error here, whereas the list form skips it.
std::error_code ProgrammableThreshold::setChannelStatus(uint16_t channel, DACModule::Status status) {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (!dac) {
        QEL_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return dac->setChannelStatus(dacChannel, status);
}

std::error_code ProgrammableThreshold::setChannelStatus(const std::vector<uint16_t>& channels,
                                                        DACModule::Status status, DACModule::Status others) {
    return pimpl->forGroups(channels, [&](DACModule& dac, const std::vector<uint8_t>& list) {
        return dac.setChannelStatus(list, status, others);
    });
}

std::error_code ProgrammableThreshold::setVoltage(uint16_t channel, double volts) {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (!dac) {
        QEL_LOG_WARN("Channel {:d} is not mapped to any DAC", channel);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return dac->setVoltage(dacChannel, volts);
}

std::error_code ProgrammableThreshold::setVoltage(const std::vector<uint16_t>& channels, double volts) {
    return pimpl->forGroups(channels,
                            [&](DACModule& dac, const std::vector<uint8_t>& list) { return dac.setVoltage(list, volts); });
}

// A fixed channel reports its metadata voltage as a success. One with neither a DAC nor a fixed
// value throws, which the search's scan turns into io_error.
std::pair<std::error_code, double> ProgrammableThreshold::getVoltage(uint16_t channel) const {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (dac) return dac->getVoltage(dacChannel);
    return {std::error_code(), pimpl->fixedVoltage(channel)};
}

DACModule::OutRange ProgrammableThreshold::getRange(uint16_t channel) const {
    const auto& [dac, dacChannel] = pimpl->at(channel);
    if (dac) return dac->getRange();
    const double v = pimpl->fixedVoltage(channel);
    // run recognises a fixed channel by the zero precision and leaves it out of the search.
    return {0, v, v};
}

// ---------------------------------------------------------------- search

void ProgrammableThreshold::impl::onPush(std::mutex& counterMutex, const std::vector<uint32_t>& counts) {
    auto& s = search;
    uint32_t n = s.pushCount.load();
    // Above 1 (the idle value too): this measurement has its sample, or none
    // runs. The exchange fails when a new measurement reset the count
    // meanwhile: that push then counts as nothing.
    if (n > 1 || !s.pushCount.compare_exchange_strong(n, n + 1)) return;
    // The first push after a measurement began covers a period that started
    // before it, at the previous thresholds.
    if (n == 0) return;
    std::vector<uint32_t> copy(s.channels.size(), 0);
    {
        // The counter's mutex is released before the search's own is taken, so the two are not
        // held together here.
        std::lock_guard lock(counterMutex);
        for (std::size_t k = 0; k < copy.size(); ++k)
            if (s.channels[k] < counts.size()) copy[k] = counts[s.channels[k]];
    }
    std::lock_guard lock(s.mutex);
    if (copy.size() != s.sample.size()) return;
    s.sample = std::move(copy);
    s.ready = true;
    s.cv.notify_all();
}

// Returns one count per searched channel, from a period that began after the call, so thresholds
// must be set before it and not while it waits. Blocks the search thread, and throws rather than
// return an old sample.
std::vector<uint32_t> ProgrammableThreshold::impl::measure(const QelCounterModule& counter) {
    auto& s = search;
    // Two periods, because the first push is thrown away, plus the grace: with 100 ms integration
    // time and the default grace the wait ends after 1200 ms at most.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(2 * counter.getIntegrationTime()) +
                       std::chrono::milliseconds(sampleGraceMs.load());
    std::unique_lock lock(s.mutex);
    // A push that arrived after an earlier search or measurement ended must
    // not pass for this one's sample.
    s.ready = false;
    s.sample.assign(s.channels.size(), 0);
    s.pushCount = 0;
    if (!s.cv.wait_for(lock, bound, [&] { return s.ready || !s.running; })) throw SampleTimeout();
    // Checked even when a sample came, so an abort wins over it.
    if (!s.running) throw autoThresholdClass::abortedException();
    s.ready = false;
    return s.sample;
}

namespace {

// One channel of one sweep.
struct Sweeper {
    std::size_t k;
    // The sign of step gives the direction. Reaching limit ends the sweep as a failure.
    double start, limit, step;
    // Set for the balancing sweep alone: the count that the new point must also match within
    // BALANCED.
    std::optional<uint32_t> reference;
    bool first = true;
    bool pending = true;
    double volts = 0.0;
    std::array<uint32_t, 4> ring{EMPTY, EMPTY, EMPTY, EMPTY};
    std::size_t next = 0;
};

struct Point {
    double volts = FAILED;
    uint32_t count = 0;
};

}  // namespace

// The whole search, on the search thread. Unless the thread is cancelled, each requested channel
// is reported once, and restoreCounter runs on each way out. The lambdas below share the local
// state, in which index k stands for s.channels[k].
void ProgrammableThreshold::impl::run(ProgrammableThreshold& pt, QelCounterModule& counter,
                                      const std::vector<uint16_t>& requested, const Report& completion) {
    auto& s = search;
    std::size_t unreported = requested.size();
    std::vector<double> saved;
    std::vector<bool> done;
    // counterTouched is set before the first change and callbackTaken after the callback was
    // swapped, so a failure in between does not install an empty callback.
    bool counterTouched = false, callbackTaken = false, restored = false;
    bool savedAutoPush = false;
    uint32_t savedTicks = 0;
    QelCounterModule::callback_type savedCallback;
    std::vector<std::tuple<uint16_t, std::error_code, double>> deferred;

    // A report counts as made even when the completion function throws; the
    // search then stops (unless it is stopping already).
    const auto deliver = [&](uint16_t ch, std::error_code ec, double volts, bool mayThrow) {
        if (!completion) return;
        try {
            completion(ch, ec, volts);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Automatic threshold search: the completion function threw for channel {:d}: {:s}", ch,
                          e.what());
            if (mayThrow) throw CompletionFailed();
        } catch (...) {
            QEL_LOG_ERROR("Automatic threshold search: the completion function threw for channel {:d}", ch);
            if (mayThrow) throw CompletionFailed();
        }
    };
    // While the counter is borrowed, the report that would leave no channel
    // pending waits until it is given back.
    std::set<uint16_t> reported;
    // A second report for a channel is ignored, which lets the end of run report the whole list
    // without checking. With three channels and the counter borrowed, the third report goes to
    // deferred and is sent by flush.
    const auto report = [&](uint16_t ch, std::error_code ec, double volts, bool mayThrow = true) {
        if (!reported.insert(ch).second) return;
        --unreported;
        if (counterTouched && !restored && unreported == 0) {
            deferred.emplace_back(ch, ec, volts);
            return;
        }
        deliver(ch, ec, volts, mayThrow);
    };
    // Does its work once, so several exit paths may call it. The two settings have handlers of
    // their own: a failure with the integration time does not keep auto push from being restored.
    const auto restoreCounter = [&] {
        if (restored) return;
        s.running = false;
        restored = true;
        if (!counterTouched) return;
        // The callback first: it needs no bus, so a lost link still gets it back.
        if (callbackTaken) counter.setCallback(std::move(savedCallback));
        try {
            if (savedTicks < 2)
                QEL_LOG_ERROR("Automatic threshold search: cannot restore an integration time of {:d} ticks",
                              savedTicks);
            else
                counter.setIntegrationTime(savedTicks);
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Automatic threshold search: restoring the integration time failed: {:s}", e.what());
        }
        try {
            counter.setAutoPush(savedAutoPush);
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Automatic threshold search: restoring auto push failed: {:s}", e.what());
        }
    };
    // Call it after restoreCounter, so that whoever receives the last report finds the counter
    // given back.
    const auto flush = [&] {
        for (auto& [ch, ec, volts] : deferred) deliver(ch, ec, volts, false);
        deferred.clear();
    };
    const auto setVolts = [&](std::size_t k, double volts) { return pt.setVoltage(s.channels[k], volts); };
    // A channel that fails gets its threshold back (where the DAC takes it)
    // and leaves the search.
    const auto fail = [&](std::size_t k, std::error_code ec, bool mayThrow = true) {
        // Set first, because the report below may throw and stopAll must not fail the channel a
        // second time.
        done[k] = true;
        try {
            setVolts(k, saved[k]);
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Channel {}: could not restore the threshold: {:s}", s.channels[k], e.what());
        }
        report(s.channels[k], ec, 0.0, mayThrow);
    };
    // Sets a channel; a DAC failure fails the channel.
    const auto place = [&](std::size_t k, double volts) {
        const std::error_code ec = setVolts(k, volts);
        if (ec) fail(k, ec);
        return !ec;
    };
    // Returns a copy of the indices, so a loop over it may mark channels done; ask again to see
    // the change.
    const auto active = [&] {
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < done.size(); ++k)
            if (!done[k]) out.push_back(k);
        return out;
    };
    // Ends the search for every unreported channel with `ec`.
    const auto stopAll = [&](std::error_code ec, bool aborted) {
        // The counter goes first: with restored set, the reports that fail makes go out directly
        // instead of being deferred.
        restoreCounter();
        flush();
        for (std::size_t k = 0; k < done.size(); ++k) {
            if (done[k]) continue;
            if (aborted) QEL_LOG_DEBUG("Channel {}: auto threshold aborted", s.channels[k]);
            fail(k, ec, false);
        }
    };

    // Cycles of one measurement and one step per pending channel.
    const auto sweep = [&](std::vector<Sweeper>& list, std::vector<Point>& out) {
        const auto pending = [&] {
            return std::any_of(list.begin(), list.end(), [&](const Sweeper& w) { return w.pending && !done[w.k]; });
        };
        while (pending()) {
            const std::vector<uint32_t> sample = measure(counter);
            for (Sweeper& w : list) {
                if (!w.pending || done[w.k]) continue;
                const uint16_t ch = s.channels[w.k];
                const uint32_t count = sample[w.k];
                if (w.first) {
                    // This count was measured at the voltage from before the sweep.
                    w.first = false;
                    w.volts = w.start;
                    QEL_LOG_DEBUG("Channel {}: running fine sweep {} starting from {:.3f} V", ch,
                                  w.step > 0 ? "UP" : "DOWN", w.start);
                }
                QEL_LOG_DEBUG("Channel {}: current counts measurement: {}", ch, count);
                w.ring[w.next] = count;
                w.next = (w.next + 1) % w.ring.size();
                // Four counts are needed, so the earliest choice falls on the fourth, three steps
                // past start: 0.5375 V for a start of 0.5 V and a step of 0.0125 V.
                bool stable = std::none_of(w.ring.begin(), w.ring.end(), [](uint32_t e) { return e == EMPTY; });
                if (stable) {
                    // Added as double, so large counts cannot overflow 32 bits. Four zeros give
                    // 0/0, which is NaN and fails the comparison, so silence does not pass as a
                    // stable point.
                    const double m = (double(w.ring[0]) + w.ring[1] + w.ring[2] + w.ring[3]) / 4;
                    stable = std::all_of(w.ring.begin(), w.ring.end(),
                                         [m](uint32_t e) { return std::abs(e / m - 1) < STABLE; });
                }
                // With a reference of 1000, a stable count above 970 and below 1030 passes.
                if (stable && w.reference) stable = std::abs(double(count) / *w.reference - 1) < BALANCED;
                if (stable) {
                    QEL_LOG_DEBUG("Channel {}: point chosen: {:.3f}V", ch, w.volts);
                    out[w.k] = {w.volts, count};
                    w.pending = false;
                    continue;
                }
                w.volts += w.step;
                // Multiplying by step lets one test serve both directions: a positive step fails
                // at volts >= limit, a negative one turns the comparison round and fails at volts
                // <= limit. It comes before place, so a voltage at or past the limit is not set.
                if (w.step * w.volts >= w.step * w.limit) {
                    QEL_LOG_ERROR("Channel {}: auto threshold failed: reached voltage limit ({} V)", ch, w.limit);
                    out[w.k].volts = FAILED;
                    w.pending = false;
                    fail(w.k, generic(std::errc::io_error));
                    continue;
                }
                if (!place(w.k, w.volts)) {
                    out[w.k].volts = FAILED;
                    w.pending = false;
                }
            }
        }
    };

    s.channels.clear();
    s.stepInfo.clear();
    try {
        // Scan.
        std::size_t countsSize = 0;
        {
            auto [mutex, time, values] = counter.getCounters();
            std::lock_guard lock(mutex);
            countsSize = values.size();
        }
        for (uint16_t ch : requested) {
            std::pair<std::error_code, double> v;
            // getVoltage throws for a channel outside the map or without any voltage. That must
            // cost this channel alone, not the search.
            try {
                v = pt.getVoltage(ch);
            } catch (const std::exception&) {
                v.first = generic(std::errc::io_error);
            }
            if (v.first) {
                QEL_LOG_ERROR("Failed to get voltage from DAC on channel {}", ch);
                // Channels refused by the scan carry NaN as voltage, those that fail later 0.0.
                report(ch, generic(std::errc::io_error), std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            const DACModule::OutRange range = pt.getRange(ch);
            if (range.bitPrecision == 0) {
                QEL_LOG_WARN("Skipping fixed voltage channel {:d}", ch);
                report(ch, generic(std::errc::operation_not_permitted), std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            if (ch >= countsSize) {
                QEL_LOG_ERROR("Channel {:d} is not counted by the counter module ({:d} channels)", ch, countsSize);
                report(ch, generic(std::errc::no_such_device), std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            s.channels.push_back(ch);
            saved.push_back(v.second);
            s.stepInfo.push_back({range.minVoltage, (range.maxVoltage - range.minVoltage) / COARSE_STEPS});
        }
        // Sized only now. A search stopped during the scan has moved no threshold, so stopAll
        // finds nothing to undo, and the loop at the end of run reports its channels.
        done.assign(s.channels.size(), false);

        if (!s.channels.empty()) {
            // Read before anything is changed: if one of these throws, counterTouched is still
            // false and nothing is restored.
            savedAutoPush = counter.autoPushEnabled();
            savedTicks = counter.getIntegrationTimeRaw();
            counterTouched = true;
            // Pushing is off while the period and the callback change, and starts again once both
            // are in place.
            counter.setAutoPush(false);
            counter.setIntegrationTime(COARSE_PERIOD);
            savedCallback = counter.setCallback(
                [this](std::mutex& m, Seconds&, const std::vector<uint32_t>& counts) { onPush(m, counts); });
            callbackTaken = true;
            counter.setAutoPush(true);

            // Coarse sweep: position 0 counts as no signal and is never measured.
            QEL_LOG_DEBUG("Running coarse sweep: {} steps (skipping the first {} samples)", COARSE_STEPS, 1);
            std::vector<std::array<bool, COARSE_STEPS + 1>> map(s.channels.size());
            for (auto& m : map) m.fill(false);
            for (int j = 1; j <= COARSE_STEPS && !active().empty(); ++j) {
                // The channels move together and one measurement covers them. place marks a
                // channel done when its DAC call fails, so active() is asked again after the
                // measurement.
                for (std::size_t k : active()) {
                    const auto& info = s.stepInfo[k];
                    place(k, j == COARSE_STEPS ? info.start + info.step * COARSE_STEPS : info.start + j * info.step);
                }
                const std::vector<uint32_t> sample = measure(counter);
                for (std::size_t k : active())
                    if (sample[k] != 0) map[k][j] = true;
            }
            QEL_LOG_DEBUG("Coarse measurement completed");
            for (std::size_t k = 0; k < map.size(); ++k) {
                std::string text;
                for (bool b : map[k]) text += b ? '#' : '_';
                QEL_LOG_DEBUG(" Channel {}: {}", s.channels[k], text);
            }
            // Changed while pushes go on; measure drops the first push, which may still span the
            // old period.
            counter.setIntegrationTime(FINE_PERIOD);

            // Sweep limits.
            std::vector<double> A(done.size()), B(done.size()), C(done.size()), step(done.size());
            for (std::size_t k : active()) {
                const DACModule::OutRange range = pt.getRange(s.channels[k]);
                const double r = range.maxVoltage - range.minVoltage;
                const auto first = std::find(map[k].begin(), map[k].end(), true);
                if (first == map[k].end()) {
                    QEL_LOG_ERROR("Auto threshold failed: no signal has been detected on channel {} for any available "
                                  "threshold voltage with integration period of {}",
                                  s.channels[k], COARSE_PERIOD);
                    fail(k, generic(std::errc::io_error));
                    continue;
                }
                const auto f = first - map[k].begin();
                // The distance from the hit to rend is its index plus one, hence the -1: a last
                // signal at position 40 leaves 41 elements and gives l = 40.
                const auto l = map[k].rend() - std::find(map[k].rbegin(), map[k].rend(), true) - 1;
                // With 0 to 3.2 V and signal from position 10 to 40, A is 0.5 V, B 2.0 V, C 2.05 V
                // and step 0.0125 V. The upper bound matters for C when position 64 had signal:
                // one more coarse step would leave the DAC's range.
                A[k] = std::min(range.maxVoltage, range.minVoltage + f * r / COARSE_STEPS);
                B[k] = std::min(range.maxVoltage, range.minVoltage + l * r / COARSE_STEPS);
                C[k] = std::min(range.maxVoltage, B[k] + r / COARSE_STEPS);
                step[k] = r / 256;
            }

            std::vector<Point> lower(done.size()), upper(done.size());
            std::vector<Sweeper> up;
            for (std::size_t k : active()) up.push_back({.k = k, .start = A[k], .limit = C[k], .step = step[k]});
            if (!up.empty()) sweep(up, lower);

            std::vector<Sweeper> down;
            // Channels without a lower point are done and left out. The limit lies four fine steps
            // below that point, but not under 0 V: a lower point at 0.6 V gives 0.55 V.
            for (std::size_t k : active())
                down.push_back({.k = k, .start = B[k], .limit = std::max(0.0, lower[k].volts - 4 * step[k]),
                                .step = -step[k]});
            if (!down.empty()) sweep(down, upper);

            std::vector<Sweeper> balance;
            std::vector<Point> rebalanced(done.size());
            std::vector<bool> lowerResearched(done.size(), false);
            for (std::size_t k : active()) {
                const double c1 = lower[k].count, c2 = upper[k].count;
                if (!(std::abs(c1 / c2 - 1) > BALANCED)) continue;
                QEL_LOG_DEBUG("Channel {}: upper and lower limits count differ, needs adjustment", s.channels[k]);
                // The end with fewer counts moves towards the other until it matches. With 900
                // below and 1000 above, the lower point is searched again upwards; with the counts
                // swapped, the upper one downwards.
                if (c1 < c2) {
                    lowerResearched[k] = true;
                    balance.push_back({.k = k, .start = lower[k].volts, .limit = upper[k].volts, .step = step[k],
                                       .reference = upper[k].count});
                } else {
                    balance.push_back({.k = k, .start = upper[k].volts, .limit = lower[k].volts, .step = -step[k],
                                       .reference = lower[k].count});
                }
            }
            if (!balance.empty()) sweep(balance, rebalanced);
            // Replaces just the end that was searched again; the other was its reference and
            // stays.
            for (const Sweeper& w : balance)
                if (!done[w.k]) (lowerResearched[w.k] ? lower : upper)[w.k] = rebalanced[w.k];

            // No measurement is needed any more: the counter goes back before
            // the thresholds are set and reported.
            restoreCounter();
            flush();
            // restoreCounter has cleared running and nothing measures any more, so an abort from
            // here on does not keep the thresholds from being set. Points at 0.6 V and 1.8 V give
            // 1.2 V.
            for (std::size_t k : active()) {
                const double v = (lower[k].volts + upper[k].volts) / 2;
                QEL_LOG_DEBUG("Channel {}: auto threshold succeeded: {:.3f} V", s.channels[k], v);
                const std::error_code ec = setVolts(k, v);
                if (ec) {
                    fail(k, ec);
                    continue;
                }
                // Marked before the report: if the completion function throws, stopAll gives the
                // old threshold back to the channels still open, but not to this one.
                done[k] = true;
                report(s.channels[k], std::error_code(), v);
            }
        }
        // Also needed when the scan left no channel: nothing was borrowed then, but running still
        // has to be cleared.
        restoreCounter();
        flush();
    } catch (const autoThresholdClass::abortedException&) {
        stopAll(generic(std::errc::operation_canceled), true);
    } catch (const SampleTimeout&) {
        QEL_LOG_ERROR("Automatic threshold search: no counter sample within {}; giving up", 2 * counter.getIntegrationTime() +
                                                                                               std::chrono::milliseconds(sampleGraceMs.load()));
        stopAll(generic(std::errc::timed_out), false);
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        if (!dynamic_cast<const CompletionFailed*>(&e))
            QEL_LOG_ERROR("Automatic threshold search stopped: {:s}", e.what());
        try {
            stopAll(generic(std::errc::io_error), false);
        } catch (const std::exception& again) {
            QEL_LOG_ERROR("Automatic threshold search: cleaning up failed: {:s}", again.what());
            restoreCounter();
        }
    }
    // Every listed channel gets its report, also when the search stopped
    // before it reached the channel.
    restoreCounter();
    flush();
    // report skips the channels it has seen. Those left are ones the search did not get to, for
    // example because the completion function threw during the scan.
    for (uint16_t ch : requested) report(ch, generic(std::errc::io_error), 0.0, false);
    s.running = false;
}

// Loops because threadMutex is free during the join and another waiting call may start its search
// first. The local shared_ptr keeps the Run alive meanwhile. If aborts was 3 at entry and is 4
// now, the result is false and the caller starts a thread that only reports.
bool ProgrammableThreshold::impl::awaitTurn(std::unique_lock<std::mutex>& lock, uint64_t abortsBefore) {
    auto& s = search;
    while (s.run) {
        const std::shared_ptr<autoThresholdClass::Run> previous = s.run;
        lock.unlock();
        try {
            previous->join();
        } catch (...) {
            // Joining itself (from inside a completion function).
            lock.lock();
            // The mutex is held again at this point because the caller's Waiter changes waiting on
            // its way out.
            throw;
        }
        lock.lock();
        // Another waiter may have started the next search meanwhile: that
        // one is waited for in the next round.
        if (s.run == previous) s.run.reset();
    }
    return s.aborts == abortsBefore;
}

// Called with search.threadMutex held and no search thread running. Without
// a counter module (the search was aborted before it started) every channel
// is reported ECANCELED on the new thread, nothing else touched.
void ProgrammableThreshold::impl::start(ProgrammableThreshold& pt, QelCounterModule* counter,
                                        std::vector<uint16_t> channels, Report completion) {
    auto next = std::make_shared<autoThresholdClass::Run>();
    // Set before the thread starts: its measurements end when it is clear.
    search.running = counter != nullptr;
    struct NotStarted {
        autoThresholdClass& s;
        bool started = false;
        // The std::thread constructor throws when no thread can be made. If running stayed set
        // then, a later abort would claim to have stopped a search.
        ~NotStarted() {
            if (!started) s.running = false;
        }
    } notStarted{search};
    // channels and completion move into the thread, while this and pt are only referred to; they
    // stay valid because the destructor joins the thread.
    next->thread = std::thread([this, &pt, counter, channels = std::move(channels),
                               completion = std::move(completion)] {
        try {
            if (counter) {
                run(pt, *counter, channels, completion);
            } else {
                for (uint16_t ch : channels) {
                    QEL_LOG_DEBUG("Channel {}: auto threshold aborted", ch);
                    try {
                        if (completion) completion(ch, generic(std::errc::operation_canceled), 0.0);
                    } catch (const abi::__forced_unwind&) {
                        throw;
                    } catch (const std::exception& e) {
                        QEL_LOG_ERROR(
                            "Automatic threshold search: the completion function threw for channel {:d}: {:s}", ch,
                            e.what());
                    } catch (...) {
                        QEL_LOG_ERROR("Automatic threshold search: the completion function threw for channel {:d}",
                                      ch);
                    }
                }
            }
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Automatic threshold search ended with an error: {:s}", e.what());
        } catch (...) {
            QEL_LOG_ERROR("Automatic threshold search ended with an unknown error");
        }
        search.running = false;
    });
    notStarted.started = true;
    search.run = std::move(next);
}

// Returns once the search's thread has started, after waiting for an earlier search. False means
// that there is no counter module and completion is not called. True also covers a search aborted
// while it waited, whose channels are reported as canceled.
bool ProgrammableThreshold::autoThreshold(std::vector<uint16_t> channels,
                                          std::function<void(uint16_t, std::error_code, double)> completion) {
    checkDistinct(channels);
    const auto counters = backend.getModules<QelCounterModule>();
    if (counters.empty()) {
        QEL_LOG_ERROR("Unable to automatically set DAC threshold: no QelCounterModule found");
        return false;
    }
    auto& s = pimpl->search;
    std::unique_lock lock(s.threadMutex);
    // Read before the wait, which releases the mutex: an abort during it raises the number and is
    // noticed.
    const uint64_t abortsBefore = s.aborts;
    impl::Waiter waiter{s};
    const bool go = pimpl->awaitTurn(lock, abortsBefore);
    pimpl->start(*this, go ? counters.front() : nullptr, std::move(channels), std::move(completion));
    return true;
}

// Takes turns like the other overload, but gives one future per channel in the order listed. A
// missing counter module shows as no_such_device in the futures.
std::vector<std::future<std::tuple<uint16_t, std::error_code, double>>> ProgrammableThreshold::autoThreshold(
    std::vector<uint16_t> channels) {
    checkDistinct(channels);
    const auto counters = backend.getModules<QelCounterModule>();
    auto& s = pimpl->search;
    std::unique_lock lock(s.threadMutex);
    const uint64_t abortsBefore = s.aborts;
    impl::Waiter waiter{s};
    const bool go = pimpl->awaitTurn(lock, abortsBefore);
    // Must come after awaitTurn: the previous search's completion function writes to the old
    // promises until its thread has ended.
    pimpl->promises.clear();
    pimpl->promises.resize(channels.size());
    std::vector<std::future<std::tuple<uint16_t, std::error_code, double>>> futures;
    for (auto& p : pimpl->promises) futures.push_back(p.get_future());
    if (counters.empty()) {
        QEL_LOG_ERROR("Unable to automatically set DAC threshold: no QelCounterModule found");
        for (std::size_t i = 0; i < channels.size(); ++i)
            pimpl->promises[i].set_value({channels[i], std::make_error_code(std::errc::no_such_device), 0.0});
        return futures;
    }
    impl* d = pimpl.get();
    // A distinct list and a single report per channel keep set_value from being called twice on
    // one promise, which would throw.
    pimpl->start(*this, go ? counters.front() : nullptr, channels,
                 [d, channels](uint16_t ch, std::error_code ec, double volts) {
                     const auto it = std::find(channels.begin(), channels.end(), ch);
                     if (it != channels.end())
                         d->promises[static_cast<std::size_t>(it - channels.begin())].set_value({ch, ec, volts});
                 });
    return futures;
}

// Blocks until the search thread has ended, so its reports are made by then. True means that this
// call stopped a running search; false, that none ran or it was already past its measurements.
bool ProgrammableThreshold::abortAutoThreshold() {
    auto& s = pimpl->search;
    bool wasRunning;
    std::shared_ptr<impl::autoThresholdClass::Run> running;
    {
        // Under threadMutex: a search that a waiting call is about to start
        // sees the abort and does not run; one started before it is stopped.
        std::lock_guard lock(s.threadMutex);
        ++s.aborts;
        {
            // Clearing running under the mutex that measure waits with closes the gap between its
            // check and its sleep. Otherwise the wakeup could be lost, and measure would sleep on
            // until a sample or the timeout.
            std::lock_guard sampleLock(s.mutex);
            wasRunning = s.running.exchange(false);
            s.cv.notify_all();
        }
        running = s.run;
    }
    // Only the thread that ran at the abort: a search that starts later was
    // not aborted and is not waited for.
    if (running) running->join();
    return wasRunning;
}

// ---------------------------------------------------------------- test hooks

struct ProgrammableThresholdTestAccess {
    static unsigned waiting(const ProgrammableThreshold& t) {
        auto& s = t.pimpl->search;
        std::lock_guard lock(s.threadMutex);
        return s.waiting;
    }
};

namespace qel_test {
// A call counts from its entry, through the wait for an earlier search, until its own thread has
// started.
unsigned autoThresholdCallsWaiting(const ProgrammableThreshold& threshold) {
    return ProgrammableThresholdTestAccess::waiting(threshold);
}
}  // namespace qel_test
