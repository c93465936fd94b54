#include "modules/qelhistogrammermodule.h"

#include "histwindowpath.h"
#include "modulehandle.h"
#include "modules/qelchannel.h"
#include "modules/qelhistsyncrhonizermodule.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qelcommandkey.h"
#include "qelexceptions.h"
#include "qelhistogrammer_test_hooks.h"
#include "qellogging.h"
#include "spscringbuffer.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace {

namespace reg {
constexpr uint32_t SID = 0x100;
constexpr uint32_t LOG2_BINS = 0x104;
constexpr uint32_t RESET = 0x204;
constexpr uint32_t ENABLE = 0x20C;
constexpr uint32_t ENABLE_AUX = 0x210;
constexpr uint32_t WIN_LEN = 0x214;
constexpr uint32_t WIN_COUNT = 0x21C;
constexpr uint32_t RUNNING = 0x220;
constexpr uint32_t REF = 0x224;
constexpr uint32_t MEAS = 0x228;
constexpr uint32_t BIT_TRUNC = 0x22C;
constexpr uint32_t FSR_LO = 0x230;
constexpr uint32_t FSR_HI = 0x234;
constexpr uint32_t OFFSET_LO = 0x238;
constexpr uint32_t OFFSET_HI = 0x23C;
constexpr uint32_t MULTIHIT = 0x240;
constexpr uint32_t USED_BINS = 0x244;
constexpr uint32_t TRIGGER = 0x248;
constexpr uint32_t GATE = 0x24C;
}  // namespace reg

constexpr uint32_t TRIGGER_EXTERNAL = 0x80000000u;
constexpr uint32_t TRIGGER_RISING = 0x40000000u;
constexpr uint32_t INPUT_RISING = 0x80000000u;
constexpr uint32_t INPUT_CHANNEL_MASK = 0xFFFFu;
// Larger bin memories than 2^24 do not exist; a larger value is a broken
// register, and 2^value bins would be allocated for every window.
constexpr uint32_t MAX_LOG2_BINS = 24;
constexpr uint32_t MAX_SYNC_BIT = QelHistSynchronizerModule::MAX_BIT;
constexpr uint16_t NO_SYNC_BIT = 0xFFFF;

// A ring of 65536 windows rides out a worker that stalls for a second at
// the board's highest window rate; larger rings only hold more memory.
constexpr std::size_t DEFAULT_RING_SLOTS = 65536;
// Longest wait of a destructor (and of the stop after a missed start of
// acquisition) for the board's end of an acquisition.
constexpr std::chrono::milliseconds DEFAULT_STOP_WAIT = 5s;
// Worker poll: a stop request, and a lost link, are seen within this time.
constexpr std::chrono::milliseconds WORKER_POLL = 10ms;
// The longest close waits for the histograms' ends before it asks its
// caller again whether to give up (a script's Ctrl-C).
constexpr std::chrono::milliseconds CLOSE_POLL = 20ms;
// A destructor waiting for its group to stop looks this often...
constexpr std::chrono::milliseconds GROUP_POLL = 10ms;
// ... and says so this often.
constexpr std::chrono::milliseconds GROUP_WAIT_LOG = 1s;
// No window of a single acquisition is longer than this.
constexpr double SINGLE_WINDOW_MAX_S = 0.75;

std::atomic<std::size_t> ringSlotsSetting{0};
std::atomic<int64_t> stopWaitSetting{0};

using BoundedWaitObserver =
    std::function<void(const QelHistogrammerModule&, std::chrono::steady_clock::time_point)>;
std::mutex boundedWaitObserverMutex;
BoundedWaitObserver boundedWaitObserver;

void observeBoundedWait(const QelHistogrammerModule& m, std::chrono::steady_clock::time_point deadline) {
    BoundedWaitObserver observer;
    {
        std::lock_guard lock(boundedWaitObserverMutex);
        observer = boundedWaitObserver;
    }
    if (observer) observer(m, deadline);
}

std::size_t ringSlots() {
    const std::size_t s = ringSlotsSetting.load();
    return s == 0 ? DEFAULT_RING_SLOTS : s;
}

std::chrono::milliseconds stopWait() {
    const int64_t ms = stopWaitSetting.load();
    return ms <= 0 ? DEFAULT_STOP_WAIT : std::chrono::milliseconds(ms);
}

int64_t satNeg(int64_t x) { return x == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -x; }

int64_t satAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// floor(log2 w), 0 for w = 0; exact for every 64-bit value.
uint8_t floorLog(uint64_t w) { return w == 0 ? 0 : static_cast<uint8_t>(63 - std::countl_zero(w)); }

// ceil(log2 x), 0 for x <= 1.
uint32_t ceilLog(uint64_t x) { return x <= 1 ? 0 : static_cast<uint32_t>(64 - std::countl_zero(x - 1)); }

// 2^e, saturated at the largest int64.
int64_t pow2Sat(uint32_t e) { return e >= 63 ? std::numeric_limits<int64_t>::max() : int64_t(1) << e; }

uint64_t binWidthOf(uint8_t bitTrunc) {
    return bitTrunc >= 64 ? std::numeric_limits<uint64_t>::max() : uint64_t(1) << bitTrunc;
}

// A claim in the backend's list of stream channels, ended with its holder.
class StreamClaim {
public:
    StreamClaim() = default;
    StreamClaim(QelBackend& backend, uint8_t channel, const QelSoftwareModule* owner)
        : backend(&backend), channel(channel), owner(owner) {
        if (!backend.claimStreamChannel(channel, owner)) this->backend = nullptr;
    }
    StreamClaim(StreamClaim&& o) noexcept
        : backend(std::exchange(o.backend, nullptr)), channel(o.channel), owner(o.owner) {}
    StreamClaim& operator=(StreamClaim&& o) noexcept {
        if (this != &o) {
            release();
            backend = std::exchange(o.backend, nullptr);
            channel = o.channel;
            owner = o.owner;
        }
        return *this;
    }
    ~StreamClaim() { release(); }
    explicit operator bool() const { return backend != nullptr; }

private:
    void release() noexcept {
        if (backend) backend->releaseStreamChannel(channel, owner);
        backend = nullptr;
    }
    QelBackend* backend = nullptr;
    uint8_t channel = 0;
    const QelSoftwareModule* owner = nullptr;
};

}  // namespace

// ---- implementation object ----

struct QelHistogrammerModule::impl {
    impl(uint64_t maxBins, std::size_t slots) : path(maxBins), windowQueue(slots) {}

    // from the hardware
    uint8_t sid = 0;
    uint8_t log2MaxBins = 0;
    double overflowPeriod = 0;

    // grouping
    QelHistSynchronizerModule* synchronizer = nullptr;
    uint16_t syncBit = NO_SYNC_BIT;
    Group* group = nullptr;

    // run state; `enabling` (guarded by stateMutex like `running`) is set
    // from an enable's first check until its enable write succeeded or its
    // changes were undone: meanwhile the enabling thread owns the edge
    // requests, and no other enable may start
    bool running = false;
    bool enabling = false;
    std::mutex stateMutex;
    std::condition_variable stateCv;
    // Guarded by stateMutex. Counts the acquisitions: a wait for a stop
    // waits for the end of the one that ran when it began, also when another
    // starts before the waiter wakes.
    uint64_t acquisition = 0;
    // The last acquisition that ended, and whether its end came from a lost
    // link (its last windows may never have come).
    uint64_t endedAcquisition = 0;
    bool endedByLinkLoss = false;
    // Set by the backend's close: waiting stops end (and a stop that would
    // wait afterwards ends at once); close waits until `stopCalls` (the stop
    // calls inside the module) is 0.
    bool closing = false;
    std::size_t stopCalls = 0;
    std::atomic<bool> paused{false};
    std::atomic<bool> autoStop{false};
    std::atomic<bool> stopWorker{false};
    // Asks the worker to end a running acquisition without the board's end
    // marker; `localEnd` tells the stop sequence why (worker only).
    std::atomic<bool> forceEnd{false};
    enum class LocalEnd { none, abandoned, linkLost } localEnd = LocalEnd::none;

    // settings; gateLen is guarded by stateMutex, since the end of an
    // acquisition may restore it on the worker thread
    std::optional<std::chrono::duration<double>> gateLen;

    // window path: accumulator, usedBins, accumulate, firstWindow,
    // lastWinID, user callback and word totals
    HistWindowPath path;
    SpscRingBuffer<std::vector<uint32_t>> windowQueue;
    std::thread workerThread;
    std::unique_ptr<QelChannel::EdgeRequest> measRequest;
    std::unique_ptr<QelChannel::EdgeRequest> refRequest;
    std::unique_ptr<QelChannel::EdgeRequest> trigRequest;

    // start-of-acquisition hand-over between libvorn's reader thread and an
    // enabling thread
    std::chrono::milliseconds soaTimeout{0};
    bool soaReceived = false;
    std::mutex soaMutex;
    std::condition_variable soaCv;

    // single acquisitions
    std::mutex singleMutex;
    std::optional<std::promise<std::pair<double, std::vector<uint64_t>>>> singlePromise;
    double singleDuration = 0;
    Callback savedCallback;
    bool savedAccumulate = false;
    std::optional<std::chrono::duration<double>> savedGateLen;

    // caches, empty until set or first read
    std::optional<ChannelAndEdge> refCache;
    std::optional<ChannelAndEdge> measCache;
    std::optional<int64_t> offset;
    std::optional<uint64_t> userFsr;
    std::optional<uint8_t> bitTrunc;
    std::optional<bool> multiHit;

    // what the module holds on the link and the backend
    bool rangeRegistered = false;
    bool streamRegistered = false;
    StreamClaim streamClaim;
    std::chrono::milliseconds stopWaitTimeout = DEFAULT_STOP_WAIT;
    // Set by the backend's close once it has written the stop: the end of
    // every wait that remains (the destructor's, leaving the group). Only
    // the closing thread, which also runs the destructor, touches it.
    std::optional<std::chrono::steady_clock::time_point> closeDeadline;
};

// ---- construction ----

QelModule& QelHistogrammerModule::findConverter() {
    return qel_modules::moduleByHandle<QelModule>(backend, node->getMetadata(0));
}

uint64_t QelHistogrammerModule::probeBinMemory() {
    // The identity checks come first: on a record that does not describe a
    // histogrammer, +0x104 is somebody else's register.
    checkTypeID();
    checkPresence();
    const uint32_t word = readWord(vorn, hwAddr + reg::LOG2_BINS);
    const uint32_t log2 = word & 0xFF;
    if (log2 > MAX_LOG2_BINS)
        throw std::out_of_range(fmt::format("Invalid histogram bin memory size: 2^{:d} bins", log2));
    return uint64_t(1) << log2;
}

QelHistogrammerModule::QelHistogrammerModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                             QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(11, 0, 0)),
      converter(findConverter()),
      maxBins(probeBinMemory()) {
    // Stop whatever a previous session left running, then reset. Only the
    // register writes of the disable: its state does not exist yet.
    writeWord(vorn, hwAddr + reg::ENABLE, 0);
    reset();

    const uint8_t sid = static_cast<uint8_t>(readWord(vorn, hwAddr + reg::SID) & 0xFF);
    // Channels 0 and 1 carry the link's transactions: taking one over would
    // cut the link.
    if (sid <= 1) throw std::out_of_range(fmt::format("Invalid histogram stream channel (sid) {:d}", sid));
    StreamClaim claim(backend, sid, this);
    if (!claim)
        throw std::out_of_range(fmt::format("Histogram stream channel (sid) {:d} already in use", sid));

    QEL_LOG_DEBUG("Bin count: {:d}", maxBins);

    QelHistSynchronizerModule* synchronizer = nullptr;
    uint16_t syncBit = NO_SYNC_BIT;
    const uint32_t syncHandle = this->node->metadata.size() > 1 ? this->node->metadata[1] : Node::NULLALIAS;
    if (syncHandle == Node::NULLALIAS) {
        QEL_LOG_TRACE("No syncrhonizer associated");
    } else {
        auto& sync = qel_modules::moduleByHandle<QelHistSynchronizerModule>(backend, syncHandle);
        const uint32_t bit = this->node->getMetadata(2);
        if (bit > MAX_SYNC_BIT) {
            QEL_LOG_WARN("Invalid synchronizer bit {:d} for histogram at 0x{:08x}: histogram can't be grouped", bit,
                         hwAddr);
        } else {
            synchronizer = &sync;
            syncBit = static_cast<uint16_t>(bit);
            QEL_LOG_TRACE("Associated synchronizer at 0x{:08x}", sync.hwAddr);
        }
    }

    pimpl = std::make_unique<impl>(maxBins, ringSlots());
    impl& p = *pimpl;
    p.sid = sid;
    p.log2MaxBins = static_cast<uint8_t>(std::countr_zero(maxBins));
    // The window and gate registers count wraps of the converter's
    // timestamp counter: 2^(coarse + fine bits) LSBs, which can reach 2^32
    // and beyond, so no 32-bit power of two.
    p.overflowPeriod = std::ldexp(converter.LSB, static_cast<int>(converter.bitCoarse + converter.bitResolution));
    p.synchronizer = synchronizer;
    p.syncBit = syncBit;
    p.stopWaitTimeout = stopWait();
    p.streamClaim = std::move(claim);
    p.path.setOnEnd([this] { stopSequence(); });

    const std::error_code ec = vorn.setRangeCallback(
        hwAddr + reg::RUNNING, hwAddr + reg::RUNNING,
        [this](uint32_t, std::vector<uint32_t> data, mme_common::BurstType, std::error_code e, uint32_t) {
            runningCallback(std::move(data), e);
        },
        {});
    if (ec) {
        QEL_LOG_ERROR("Autopush for running register already registered");
        throw std::runtime_error("Autopush for running register already registered");
    }
    p.rangeRegistered = true;

    try {
        try {
            const uint32_t n = readWord(vorn, hwAddr + reg::USED_BINS) + 1;
            if (n == 0) {
                QEL_LOG_INFO("usedBins uninitialized in hardware, reset it to max");
                setUsedBins(static_cast<uint32_t>(maxBins));
            } else {
                p.path.usedBins = n;
            }
        } catch (const CommunicationException&) {
            // Also firmware without the register (decode or slave error):
            // it sends the whole bin memory.
            QEL_LOG_WARN("Trimmed histogram not supported (firmware too old?)");
        }

        {
            std::lock_guard lock(p.stateMutex);
            p.running = false;
        }
        p.workerThread = std::thread([this] { worker(); });

        vorn.setStreamCallback(sid, [this](uint8_t channel, std::vector<uint32_t> words) {
            internalCallback(channel, std::move(words));
        });
        p.streamRegistered = true;

        disableGate();

        if (converter.ch_num < 2) throw std::logic_error("Histogram requires a Qel with at least two channels");

        if (getMeasCh().channel == 0) setMeasCh(1, QelChannel::RISING);
        if (getRefCh() == ChannelAndEdge(0, QelChannel::FALLING)) setRefCh(0, QelChannel::RISING);
    } catch (...) {
        releaseLinkAndWorker();
        throw;
    }
}

void QelHistogrammerModule::releaseLinkAndWorker() noexcept {
    impl& p = *pimpl;
    // Removal waits for a call in progress; afterwards nothing pushes into
    // the ring or touches the SOA state. A closed or lost link has stopped
    // calling them already.
    if (p.streamRegistered) {
        try {
            vorn.deleteStreamCallback(p.sid);
        } catch (...) {
        }
        p.streamRegistered = false;
    }
    if (p.rangeRegistered) {
        try {
            vorn.deleteRangeCallback(hwAddr + reg::RUNNING);
        } catch (...) {
        }
        p.rangeRegistered = false;
    }
    if (p.workerThread.joinable()) {
        p.stopWorker = true;
        p.workerThread.join();
    }
}

QelHistogrammerModule::~QelHistogrammerModule() {
    impl& p = *pimpl;
    // Normally done by the backend's close already, for every histogram
    // before any module goes.
    endWaitingStops();
    leaveGroup();

    try {
        // The board ends an acquisition with one more packet; a board that
        // never sends it must not hold up the backend's close for ever. The
        // close has written the stop already and waited for it with the
        // others: what is left of that wait is all this one gets.
        const bool ended = p.closeDeadline ? endedBy(*p.closeDeadline)
                                           : disableAndWait(true, std::chrono::steady_clock::now() + p.stopWaitTimeout);
        if (!ended) throw std::runtime_error("No end of acquisition from the board");
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     e.what());
    } catch (...) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     "unknown exception");
    }

    releaseLinkAndWorker();
    p.trigRequest.reset();
    p.refRequest.reset();
    p.measRequest.reset();
    // The ring with the windows still queued, the accumulator, the
    // callbacks and the stream channel's claim go with the implementation
    // object; a pending single acquisition's future reports a broken promise.
}

// ---- registers and internal operations ----

void QelHistogrammerModule::reset() {
    QEL_LOG_TRACE("Histogram reset");
    writeWord(vorn, hwAddr + reg::RESET, qel_command::KEY);
}

// A stop call of a caller, counted while it is inside the module: the
// backend's close waits for the count to drop to 0 before the module goes.
// Stops without a wait still work while closing: the destructors stop the
// members of a running group through them.
class QelHistogrammerModule::StopCall {
public:
    explicit StopCall(impl& p) : p(p) {
        std::lock_guard lock(p.stateMutex);
        ++p.stopCalls;
    }
    ~StopCall() {
        // Notified under the lock: once close sees the count at 0 it may
        // destroy the module, and nothing of it is touched after the unlock.
        std::lock_guard lock(p.stateMutex);
        if (--p.stopCalls == 0 && p.closing) p.stateCv.notify_all();
    }
    StopCall(const StopCall&) = delete;
    StopCall& operator=(const StopCall&) = delete;

private:
    impl& p;
};

std::chrono::steady_clock::time_point QelHistogrammerModule::deadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) throw std::invalid_argument("Invalid stop timeout");
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    // 0 is no limit; so is a time-out beyond what the clock can count.
    if (timeout.count() == 0 || timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                               clock::time_point::max() - now))
        return clock::time_point::max();
    return now + timeout;
}

void QelHistogrammerModule::internalDisable(bool wait, std::chrono::steady_clock::time_point deadline) {
    callerStop(false, wait, deadline);
}

void QelHistogrammerModule::internalPause(bool wait, std::chrono::steady_clock::time_point deadline) {
    callerStop(true, wait, deadline);
}

void QelHistogrammerModule::callerStop(bool pause, bool wait, std::chrono::steady_clock::time_point deadline) {
    StopCall call(*pimpl);
    writeStop();
    // Before the wait: a pause whose wait ends early still resumes with the
    // sums (no enable is accepted before the end anyway).
    if (pause) pimpl->paused = true;
    if (wait && !awaitEnd(deadline, true)) throw stop_timeout();
}

void QelHistogrammerModule::writeStop() {
    impl& p = *pimpl;
    QEL_LOG_TRACE("Histogram disabled");
    p.paused = false;
    p.autoStop = false;
    writeWord(vorn, hwAddr + reg::ENABLE, 0);
}

bool QelHistogrammerModule::awaitEnd(std::chrono::steady_clock::time_point deadline, bool endOnClose) {
    impl& p = *pimpl;
    std::unique_lock lock(p.stateMutex);
    const uint64_t acquisition = p.acquisition;
    const auto ended = [&] { return !p.running || p.acquisition != acquisition; };
    const auto done = [&] { return ended() || (endOnClose && p.closing); };
    // A lost link never delivers the end of the acquisition; the worker
    // notices the link and ends the acquisition itself, so this wait ends
    // with the link too.
    bool inTime = true;
    if (deadline == std::chrono::steady_clock::time_point::max())
        p.stateCv.wait(lock, done);
    else
        inTime = p.stateCv.wait_until(lock, deadline, done);
    if (ended()) {
        if (p.endedAcquisition == acquisition && p.endedByLinkLoss) throw mme_defs::device_disconnected();
        return true;
    }
    if (!inTime) return false;
    // The backend is closing: the module goes once this call has left.
    throw mme_defs::device_disconnected();
}

bool QelHistogrammerModule::disableAndWait(bool wait, std::chrono::steady_clock::time_point deadline) {
    writeStop();
    if (!wait) return true;
    return endedBy(deadline);
}

bool QelHistogrammerModule::endedBy(std::chrono::steady_clock::time_point deadline) {
    observeBoundedWait(*this, deadline);
    try {
        return awaitEnd(deadline, false);
    } catch (const mme_defs::device_disconnected&) {
        // Ended with the link: nothing more will come.
        return true;
    }
}

void QelHistogrammerModule::endWaitingStops() noexcept {
    impl& p = *pimpl;
    std::unique_lock lock(p.stateMutex);
    p.closing = true;
    p.stateCv.notify_all();
    // A stop call may still be in its register write (bounded by the link's
    // time-out); a waiting one leaves at once.
    p.stateCv.wait(lock, [&] { return p.stopCalls == 0; });
}

void QelHistogrammerModule::stopForClose(const std::vector<QelHistogrammerModule*>& hists,
                                         const std::function<bool()>& interrupted) noexcept {
    using clock = std::chrono::steady_clock;
    if (hists.empty()) return;
    // Another thread may wait in a stop for an end the board never sends:
    // every such wait ends, and has left its module, before any module is
    // destroyed (a group's members are destroyed one by one).
    for (QelHistogrammerModule* h : hists) h->endWaitingStops();

    std::chrono::milliseconds bound{0};
    for (const QelHistogrammerModule* h : hists) bound = std::max(bound, h->pimpl->stopWaitTimeout);
    const clock::time_point deadline = clock::now() + bound;

    // Every stop is written before anything is waited for, so that the
    // boards' ends are awaited together: one bound for the whole close.
    // A running group stops through the group (its members at one
    // instant); the others, and the members of a group that could not be
    // stopped, one by one. A failure is logged and the close goes on.
    const auto tryOn = [](QelHistogrammerModule* h, auto&& step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            h->warnNotRestored(e.what());
        } catch (...) {
            h->warnNotRestored("unknown exception");
        }
    };
    std::vector<Group*> stoppedGroups;
    const auto stoppedByGroup = [&](const QelHistogrammerModule* h) {
        return h->pimpl->group &&
               std::find(stoppedGroups.begin(), stoppedGroups.end(), h->pimpl->group) != stoppedGroups.end();
    };
    for (QelHistogrammerModule* h : hists) {
        Group* const g = h->pimpl->group;
        if (!g || stoppedByGroup(h)) continue;
        tryOn(h, [&] {
            if (!g->isRunning()) return;
            g->disable(false);
            stoppedGroups.push_back(g);
        });
    }
    for (QelHistogrammerModule* h : hists) {
        if (!stoppedByGroup(h)) tryOn(h, [h] { h->writeStop(); });
        h->pimpl->closeDeadline = deadline;
    }

    // One after the other, but to one deadline: the waits overlap as
    // parallel ones would, and all end by that deadline.
    bool cut = false;
    for (QelHistogrammerModule* h : hists) {
        tryOn(h, [&] {
            if (!interrupted) {
                h->endedBy(deadline);
                return;
            }
            observeBoundedWait(*h, deadline);
            for (;;) {
                const clock::time_point now = clock::now();
                if (now >= deadline) return;
                try {
                    if (h->awaitEnd(std::min(deadline, now + CLOSE_POLL), false)) return;
                } catch (const mme_defs::device_disconnected&) {
                    return;  // ended with the link
                }
                try {
                    cut = interrupted();
                } catch (...) {
                    cut = true;
                }
                if (cut) return;
            }
        });
        if (cut) break;
    }
    if (cut) {
        try {
            QEL_LOG_INFO("Close: wait for the end of the histograms' acquisitions interrupted");
        } catch (...) {
        }
        const clock::time_point now = clock::now();
        for (QelHistogrammerModule* h : hists) h->pimpl->closeDeadline = now;
    }
}

void QelHistogrammerModule::warnNotRestored(const char* what) const noexcept {
    try {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     what);
    } catch (...) {
    }
}

std::chrono::milliseconds QelHistogrammerModule::destructorWaitBound() { return stopWait(); }

QelHistogrammerModule::Group*& QelHistogrammerModule::groupSlot() const { return pimpl->group; }

QelHistSynchronizerModule* QelHistogrammerModule::synchronizerModule() const { return pimpl->synchronizer; }

uint16_t QelHistogrammerModule::synchronizerBit() const { return pimpl->syncBit; }

void QelHistogrammerModule::leaveGroup() noexcept {
    impl& p = *pimpl;
    Group* const g = p.group;
    if (!g) return;
    const auto warn = [this](const char* what) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     what);
    };
    bool running = false;
    try {
        running = g->isRunning();
        // The backend's close has stopped the group already (or tried to).
        if (running && !p.closeDeadline) g->disable(false);
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown exception");
    }
    if (running) {
        // Members whose end never comes (a board that sends no end marker)
        // must not keep this destructor, and the backend's close, for ever.
        using clock = std::chrono::steady_clock;
        const auto deadline = p.closeDeadline ? *p.closeDeadline : clock::now() + p.stopWaitTimeout;
        observeBoundedWait(*this, deadline);
        auto nextLog = clock::now();
        while (g->isRunning()) {
            const auto now = clock::now();
            if (now >= deadline) {
                QEL_LOG_WARN("Histogram group of 0x{:08x} still running: leaving it anyway", hwAddr);
                break;
            }
            if (now >= nextLog) {
                QEL_LOG_TRACE("Waiting for histogram group to be disabled...");
                nextLog = now + GROUP_WAIT_LOG;
            }
            std::this_thread::sleep_for(GROUP_POLL);
        }
    }
    try {
        g->removeHistogram(*this);
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown exception");
    }
    // A refused removal must not leave the group pointing at a module that
    // is going away.
    g->forget(*this);
}

void QelHistogrammerModule::runningCallback(std::vector<uint32_t> words, std::error_code ec) {
    try {
        QEL_LOG_TRACE("runningCallback called");
        if (ec) {
            QEL_LOG_ERROR("runningCallback received error. Histogram may be cursed now");
            return;
        }
        if (words.empty()) {
            QEL_LOG_ERROR("runningCallback received no data. Histogram may be cursed now");
            return;
        }
        if (words[0] != 1) QEL_LOG_WARN("runningCallback received suspicious data: 0x{:08x}", words[0]);
        impl& p = *pimpl;
        {
            std::lock_guard lock(p.soaMutex);
            p.soaReceived = true;
        }
        p.soaCv.notify_all();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Logging is all that can fail here; nothing may leave a callback
        // on libvorn's reader thread.
    }
}

void QelHistogrammerModule::internalCallback(uint8_t, std::vector<uint32_t> words) {
    try {
        QEL_LOG_TRACE("Received hist callback, putting in queue (size = {:d})", words.size());
        if (!pimpl->windowQueue.try_push(std::move(words)))
            QEL_LOG_WARN("Histogram win buffer full! Discarding window");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Only logging can throw; the window is dropped with its vector.
    }
}

std::vector<uint32_t> QelHistogrammerModule::decodeHist(const std::vector<uint32_t>& raw) const {
    return HistWindowPath::decode(raw, pimpl->path.usedBins.load() + 3);
}

void QelHistogrammerModule::worker() {
    impl& p = *pimpl;
    QEL_LOG_TRACE("Worker starting up...");
    while (!p.stopWorker.load()) {
        auto window = p.windowQueue.wait_pop(WORKER_POLL);
        try {
            if (window) p.path.handle(std::move(*window));
            endIfAbandoned(!window);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Histogram window dropped: {:s}", e.what());
        }
    }
    {
        std::lock_guard lock(p.stateMutex);
        p.running = false;
    }
    p.stateCv.notify_all();
    QEL_LOG_TRACE("Worker shutting down...");
}

// Ends a running acquisition whose end marker will not come: the link is
// gone (checked only when idle, so that the windows received before are
// processed first), or a thread gave up waiting for the marker. Runs on the
// worker thread.
void QelHistogrammerModule::endIfAbandoned(bool idle) {
    impl& p = *pimpl;
    if (!idle && !p.forceEnd.load()) return;
    {
        std::lock_guard lock(p.stateMutex);
        // While an enable is under way its thread owns the edge requests;
        // its own failure handling covers a link lost meanwhile.
        if (!p.running || p.enabling) return;
    }
    if (p.forceEnd.exchange(false)) {
        QEL_LOG_WARN("No end of acquisition from histogram at 0x{:08x}: stopped without it", hwAddr);
        p.localEnd = impl::LocalEnd::abandoned;
    } else if (idle && !vorn.isConnected()) {
        QEL_LOG_WARN("Link lost while histogram at 0x{:08x} was running: acquisition ended", hwAddr);
        p.localEnd = impl::LocalEnd::linkLost;
    } else {
        return;
    }
    p.path.finish();
    p.localEnd = impl::LocalEnd::none;
}

// The module's part of the end of an acquisition, after the window path has
// made the callback's last call. Runs on the worker thread. Every step that
// can fail is caught, so the waiters (isRunning, disable, a single
// acquisition's future) are always released.
void QelHistogrammerModule::stopSequence() {
    impl& p = *pimpl;
    {
        std::lock_guard lock(p.stateMutex);
        if (!p.running || p.enabling) {
            // A marker with nothing running (or before the board was even
            // enabled) belongs to no acquisition of ours.
            QEL_LOG_DEBUG("End of acquisition of histogram at 0x{:08x} while not running: ignored", hwAddr);
            return;
        }
    }
    const impl::LocalEnd local = p.localEnd;
    const bool linkUp = local != impl::LocalEnd::linkLost;
    const auto logFailure = [this](const char* step, const char* what) {
        QEL_LOG_ERROR("Histogram at 0x{:08x}: can't {:s} at the end of the acquisition: {:s}", hwAddr, step, what);
    };

    // The inputs stop reacting to the edges this histogram asked for. Each
    // channel serialises its requests itself, and a request never throws on
    // release, also on a lost link.
    p.trigRequest.reset();
    p.refRequest.reset();
    p.measRequest.reset();

    const bool selfStopped = p.autoStop.exchange(false);
    if (selfStopped && local == impl::LocalEnd::none) {
        // The board stopped after its window count; its enable register
        // still says 1.
        QEL_LOG_TRACE("Resetting hardware enable register");
        try {
            writeWord(vorn, hwAddr + reg::ENABLE, 0);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            logFailure("reset the enable register", e.what());
        }
    }

    std::unique_lock single(p.singleMutex);
    std::exception_ptr failure;
    std::vector<uint64_t> bins;
    if (p.singlePromise) {
        if (local == impl::LocalEnd::linkLost)
            failure = std::make_exception_ptr(mme_defs::device_disconnected());
        else if (local == impl::LocalEnd::abandoned || !selfStopped)
            failure = std::make_exception_ptr(acquisition_aborted());
        std::lock_guard acc(p.path.accumulator.mutex);
        if (!failure) {
            try {
                bins = p.path.accumulator.bins;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        {
            std::lock_guard cb(p.path.callbackMutex);
            Callback replaced = std::exchange(p.path.userCallback, std::move(p.savedCallback));
            p.savedCallback = nullptr;
        }
        p.path.accumulate = p.savedAccumulate;
    }
    // The gate goes back before `running` clears: a caller released by the
    // end may configure or enable again at once.
    if (p.savedGateLen) {
        restoreGate(*p.savedGateLen, linkUp);
        p.savedGateLen.reset();
    }

    {
        std::lock_guard lock(p.stateMutex);
        p.running = false;
        p.endedAcquisition = p.acquisition;
        p.endedByLinkLoss = local == impl::LocalEnd::linkLost;
    }
    p.stateCv.notify_all();

    if (p.singlePromise) {
        if (failure)
            p.singlePromise->set_exception(failure);
        else
            p.singlePromise->set_value(SingleResult(p.singleDuration, std::move(bins)));
        p.singlePromise.reset();
    }
}

void QelHistogrammerModule::restoreGate(std::chrono::duration<double> gate, bool write) noexcept {
    impl& p = *pimpl;
    try {
        // The saved length is a whole number of overflow periods.
        const double q = std::round(gate.count() / p.overflowPeriod);
        const uint32_t n = q < 1 ? 1 : q >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : uint32_t(q);
        // Written directly: the setter refuses while running, and this runs
        // exactly while the acquisition ends.
        if (write) writeWord(vorn, hwAddr + reg::GATE, n);
        std::lock_guard lock(p.stateMutex);
        p.gateLen = gate;
    } catch (const std::exception& e) {
        // The board's gate stays off, as the cache says.
        QEL_LOG_ERROR("Histogram at 0x{:08x}: can't restore the gate length: {:s}", hwAddr, e.what());
    } catch (...) {
        QEL_LOG_ERROR("Histogram at 0x{:08x}: can't restore the gate length", hwAddr);
    }
}

// ---- inputs ----

void QelHistogrammerModule::checkInput(ChannelAndEdge ch) const {
    if (ch.edge != QelChannel::RISING && ch.edge != QelChannel::FALLING)
        throw std::invalid_argument("Only RISING or FALLING edge are supported");
    if (ch.channel >= converter.ch_num) {
        QEL_LOG_WARN("Invalid channel number {:d}", ch.channel);
        throw std::invalid_argument("Invalid channel number");
    }
}

void QelHistogrammerModule::setChannel(uint32_t address, ChannelAndEdge ch) {
    {
        std::lock_guard lock(pimpl->stateMutex);
        if (pimpl->running) throw std::runtime_error("Can't change channels while histogram is running");
    }
    checkInput(ch);
    writeWord(vorn, hwAddr + address, uint32_t(ch.channel) | (ch.edge == QelChannel::RISING ? INPUT_RISING : 0u));
}

QelHistogrammerModule::ChannelAndEdge QelHistogrammerModule::getChannel(uint32_t address) const {
    const uint32_t w = readWord(vorn, hwAddr + address);
    return ChannelAndEdge(static_cast<uint16_t>(w & INPUT_CHANNEL_MASK),
                          (w & INPUT_RISING) ? QelChannel::RISING : QelChannel::FALLING);
}

void QelHistogrammerModule::setMeasCh(ChannelAndEdge ch) {
    if (ch.channel == QelModule::SYNC_CH)
        throw std::invalid_argument("Sync channel (0) can't be used as measure channel");
    setChannel(reg::MEAS, ch);
    pimpl->measCache = ch;
}

void QelHistogrammerModule::setRefCh(ChannelAndEdge ch) {
    setChannel(reg::REF, ch);
    pimpl->refCache = ch;
}

QelHistogrammerModule::ChannelAndEdge QelHistogrammerModule::getMeasCh() const {
    if (!pimpl->measCache) pimpl->measCache = getChannel(reg::MEAS);
    return *pimpl->measCache;
}

QelHistogrammerModule::ChannelAndEdge QelHistogrammerModule::getRefCh() const {
    if (!pimpl->refCache) pimpl->refCache = getChannel(reg::REF);
    return *pimpl->refCache;
}

// ---- window ----

QelHistogrammerModule::BoundsRaw QelHistogrammerModule::setBoundsRaw(BoundsRaw b) {
    impl& p = *pimpl;
    {
        std::lock_guard lock(p.stateMutex);
        if (p.running) throw std::runtime_error("Can't change window edges while histogram is running");
    }
    const uint32_t mb = p.log2MaxBins;
    const auto clampOffset = [&](int64_t x) { return std::clamp(x, OFFSET_MIN, OFFSET_MAX); };
    const auto clampFsr = [&](int64_t x) {
        return static_cast<uint64_t>(std::clamp(x, static_cast<int64_t>(FSR_MIN), static_cast<int64_t>(FSR_MAX)));
    };
    // Every sum below saturates instead of wrapping: an edge near the int64
    // limits must end at the register limits, not on the other side.
    int64_t offset;
    uint64_t userFsr;
    uint8_t bitTrunc;
    if (b.left && b.right) {
        if (*b.right <= *b.left) throw std::invalid_argument("Left edge should be greater than right one");
        offset = clampOffset(satNeg(*b.left));
        const int64_t span = satAdd(*b.right, offset);
        if (span <= 0) throw std::logic_error("right + offset < 0");
        userFsr = clampFsr(span);
        bitTrunc = static_cast<uint8_t>(std::max(ceilLog(userFsr), mb) - mb);
        if (b.binWidth) {
            const uint8_t w = floorLog(*b.binWidth);
            if (w < bitTrunc)
                QEL_LOG_DEBUG("Can't satisfy binWidth requirement");
            else
                bitTrunc = w;
        }
    } else if (b.left) {
        if (!b.binWidth) throw std::invalid_argument("At least two parameters should be specified");
        bitTrunc = floorLog(*b.binWidth);
        // The window covers the whole bin memory from the left edge. Edges
        // are signed: a right edge below zero is a window left of zero.
        const int64_t right = std::min(satAdd(*b.left, pow2Sat(mb + bitTrunc)), static_cast<int64_t>(FSR_MAX));
        offset = clampOffset(satNeg(*b.left));
        userFsr = clampFsr(satAdd(right, offset));
    } else {
        if (!b.right || !b.binWidth) throw std::invalid_argument("At least two parameters should be specified");
        bitTrunc = floorLog(*b.binWidth);
        const int64_t left = std::min(satAdd(*b.right, -pow2Sat(mb + bitTrunc)), static_cast<int64_t>(FSR_MAX));
        offset = clampOffset(satNeg(left));
        userFsr = clampFsr(satAdd(*b.right, offset));
    }

    const uint64_t off = static_cast<uint64_t>(offset);
    writeWord(vorn, hwAddr + reg::OFFSET_LO, static_cast<uint32_t>(off));
    writeWord(vorn, hwAddr + reg::OFFSET_HI, static_cast<uint32_t>(off >> 32));
    p.offset = offset;
    writeWord(vorn, hwAddr + reg::FSR_LO, static_cast<uint32_t>(userFsr));
    writeWord(vorn, hwAddr + reg::FSR_HI, static_cast<uint32_t>(userFsr >> 32));
    p.userFsr = userFsr;
    writeWord(vorn, hwAddr + reg::BIT_TRUNC, bitTrunc);
    p.bitTrunc = bitTrunc;

    QEL_LOG_DEBUG("Setting histogram to:");
    QEL_LOG_DEBUG("\toffset    = {:d}", offset);
    QEL_LOG_DEBUG("\tuser_fsr  = {:d}", userFsr);
    QEL_LOG_DEBUG("\tbit_trunc = {:d}", bitTrunc);
    if (libqelLog::detail::enabled(spdlog::level::debug)) {
        const Bounds s = getBounds();
        QEL_LOG_DEBUG("\tleft      = {:e} s", s.left->count());
        QEL_LOG_DEBUG("\tright     = {:e} s", s.right->count());
        QEL_LOG_DEBUG("\tbin width = {:e} s", s.binWidth->count());
    }

    const BoundsRaw raw = getBoundsRaw();
    const double u = std::ceil(double(*raw.right - *raw.left) / double(*raw.binWidth));
    const uint64_t n = u <= 1.0 ? 2 : std::min(static_cast<uint64_t>(u), maxBins);
    try {
        setUsedBins(static_cast<uint32_t>(n));
    } catch (const CommunicationException&) {
        QEL_LOG_WARN("Trimmed histogram not supported (firmware too old?), using full memory");
    }
    QEL_LOG_DEBUG("\tused bins = {:d}", p.path.usedBins.load());
    return raw;
}

QelHistogrammerModule::BoundsRaw QelHistogrammerModule::getBoundsRaw() const {
    impl& p = *pimpl;
    if (!p.offset) {
        const uint64_t lo = readWord(vorn, hwAddr + reg::OFFSET_LO);
        const uint64_t hi = readWord(vorn, hwAddr + reg::OFFSET_HI);
        p.offset = static_cast<int64_t>(hi << 32 | lo);
    }
    if (!p.userFsr) {
        const uint64_t lo = readWord(vorn, hwAddr + reg::FSR_LO);
        const uint64_t hi = readWord(vorn, hwAddr + reg::FSR_HI);
        p.userFsr = hi << 32 | lo;
    }
    if (!p.bitTrunc) p.bitTrunc = static_cast<uint8_t>(readWord(vorn, hwAddr + reg::BIT_TRUNC) & 0xFF);
    // Wrapping arithmetic: only registers written by someone else can hold
    // values where it matters.
    const int64_t left = static_cast<int64_t>(0 - static_cast<uint64_t>(*p.offset));
    const int64_t right = static_cast<int64_t>(*p.userFsr - static_cast<uint64_t>(*p.offset));
    return BoundsRaw{left, binWidthOf(*p.bitTrunc), right};
}

QelHistogrammerModule::Bounds QelHistogrammerModule::setBounds(Bounds b) {
    if (b.binWidth && b.binWidth->count() < 0) throw std::invalid_argument("Bin width can't be negative");
    for (const auto* f : {&b.left, &b.binWidth, &b.right})
        if (*f && !std::isfinite((*f)->count())) throw std::invalid_argument("Invalid bounds");
    const double lsb = converter.LSB;
    const double fsrMax = static_cast<double>(FSR_MAX);
    // Edges beyond +-FSR_MAX LSBs end at the register limits anyway; a bin
    // width beyond 2^64 LSBs is as wide as one of 2^63.
    const auto edge = [&](std::chrono::duration<double> d) {
        const double q = std::trunc(d.count() / lsb);
        return static_cast<int64_t>(std::clamp(q, -fsrMax, fsrMax));
    };
    BoundsRaw raw;
    if (b.left) raw.left = edge(*b.left);
    if (b.right) raw.right = edge(*b.right);
    if (b.binWidth) {
        const double q = std::trunc(b.binWidth->count() / lsb);
        raw.binWidth = q >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q);
    }
    setBoundsRaw(raw);
    return getBounds();
}

QelHistogrammerModule::Bounds QelHistogrammerModule::getBounds() const {
    const BoundsRaw raw = getBoundsRaw();
    const double lsb = converter.LSB;
    return Bounds{std::chrono::duration<double>(double(*raw.left) * lsb),
                  std::chrono::duration<double>(double(*raw.binWidth) * lsb),
                  std::chrono::duration<double>(double(*raw.right) * lsb)};
}

void QelHistogrammerModule::setUsedBins(uint32_t n) {
    if (n == 0) throw std::invalid_argument("usedBins can't be 0");
    writeWord(vorn, hwAddr + reg::USED_BINS, n - 1);
    pimpl->path.usedBins = n;
}

// ---- gating ----

std::chrono::duration<double> QelHistogrammerModule::setGateLen(std::chrono::duration<double> gateLen) {
    impl& p = *pimpl;
    {
        std::lock_guard lock(p.stateMutex);
        if (p.running) throw std::runtime_error("Can't change gate length while histogram is running");
    }
    if (!std::isfinite(gateLen.count()) || gateLen.count() < 0) throw std::invalid_argument("Invalid gate length");
    const double q = std::trunc(gateLen.count() / p.overflowPeriod);
    uint32_t n = q >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(q);
    if (n == 0) n = 1;
    writeWord(vorn, hwAddr + reg::GATE, n);
    QEL_LOG_TRACE("Set gate length to {:d} overflows", n);
    const std::chrono::duration<double> actual(double(n) * p.overflowPeriod);
    {
        std::lock_guard lock(p.stateMutex);
        p.gateLen = actual;
    }
    QEL_LOG_TRACE("Actual gate length = {:e} s", actual.count());
    return actual;
}

void QelHistogrammerModule::disableGate() {
    impl& p = *pimpl;
    {
        std::lock_guard lock(p.stateMutex);
        if (p.running) throw std::runtime_error("Can't change gate length while histogram is running");
    }
    writeWord(vorn, hwAddr + reg::GATE, 0);
    {
        std::lock_guard lock(p.stateMutex);
        p.gateLen.reset();
    }
    QEL_LOG_TRACE("Histogram gate disabled");
}

std::optional<std::chrono::duration<double>> QelHistogrammerModule::getGateLen() const {
    std::lock_guard lock(pimpl->stateMutex);
    return pimpl->gateLen;
}

// ---- multi-hit ----

void QelHistogrammerModule::setMultiHit(bool on) {
    writeWord(vorn, hwAddr + reg::MULTIHIT, on ? 1u : 0u);
    pimpl->multiHit = on;
}

bool QelHistogrammerModule::getMultiHit() const {
    // Bit 0 set means on, as setMultiHit writes it.
    if (!pimpl->multiHit) pimpl->multiHit = (readWord(vorn, hwAddr + reg::MULTIHIT) & 1u) != 0;
    return *pimpl->multiHit;
}

// ---- windows ----

void QelHistogrammerModule::setCallback(Callback fn) { pimpl->path.setCallback(std::move(fn)); }

const QelHistogrammerModule::Accumulator& QelHistogrammerModule::getAccumulator() const {
    return pimpl->path.accumulator;
}

void QelHistogrammerModule::resetAccumulator() {
    std::lock_guard lock(pimpl->path.accumulator.mutex);
    pimpl->path.accumulator.reset();
}

void QelHistogrammerModule::setAccumulate(bool on) { pimpl->path.accumulate = on; }

bool QelHistogrammerModule::getAccumulate() const { return pimpl->path.accumulate.load(); }

// ---- acquisition ----

namespace {

char inGroup(const void* group) { return group ? 'T' : 'F'; }

}  // namespace

uint32_t QelHistogrammerModule::overflowCount(double seconds) const {
    // Zero would be the external trigger's value, and NaN or values beyond
    // the register have no meaning.
    if (!std::isfinite(seconds) || seconds <= 0) throw std::invalid_argument("Invalid integration time");
    const double q = std::trunc(seconds / pimpl->overflowPeriod);
    if (q < 1) return 1;
    if (q >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(q);
}

std::chrono::duration<double> QelHistogrammerModule::enable(std::chrono::duration<double> integrationTime,
                                                            uint32_t count) {
    QEL_LOG_TRACE("0x{:08x} Called external enable (ingroup = {:c})", hwAddr, inGroup(pimpl->group));
    if (pimpl->group) throw group_error();
    return internalEnable(integrationTime, count, std::nullopt);
}

void QelHistogrammerModule::enable(ChannelAndEdge trigCH, uint32_t count) {
    QEL_LOG_TRACE("0x{:08x} Called external enable (ingroup = {:c})", hwAddr, inGroup(pimpl->group));
    if (pimpl->group) throw group_error();
    internalEnable(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN()), count, trigCH);
}

std::future<QelHistogrammerModule::SingleResult> QelHistogrammerModule::enableSingle(
    std::chrono::duration<double> integrationTime) {
    QEL_LOG_TRACE("0x{:08x} Called external enableSingle (ingroup = {:c})", hwAddr, inGroup(pimpl->group));
    if (pimpl->group) throw group_error();
    return internalEnableSingle(integrationTime);
}

std::chrono::duration<double> QelHistogrammerModule::internalEnable(std::chrono::duration<double> integrationTime,
                                                                    uint32_t count,
                                                                    std::optional<ChannelAndEdge> trigger,
                                                                    bool waitSOA) {
    impl& p = *pimpl;
    QEL_LOG_TRACE("0x{:08x} Called internal enable (ingroup = {:c})", hwAddr, inGroup(p.group));
    {
        std::lock_guard lock(p.stateMutex);
        if (p.running || p.enabling) throw std::runtime_error("Histogram already running");
        p.enabling = true;
    }
    const bool wasPaused = p.paused.load();
    bool enabled = false;
    // Until the enable write has gone through, any failure puts everything
    // back: the histogram stays stopped (or paused), holds no edge, and the
    // next enable starts from a clean state.
    const auto undo = [&]() noexcept {
        if (enabled) return;
        p.trigRequest.reset();
        p.refRequest.reset();
        p.measRequest.reset();
        p.path.firstWindow = false;
        p.autoStop = false;
        p.paused = wasPaused;
        {
            std::lock_guard lock(p.stateMutex);
            if (p.running) {
                p.endedAcquisition = p.acquisition;
                p.endedByLinkLoss = false;
            }
            p.running = false;
            p.enabling = false;
        }
        p.stateCv.notify_all();
    };
    std::chrono::duration<double> result(std::numeric_limits<double>::quiet_NaN());
    std::chrono::milliseconds soaTimeout{0};
    try {
        uint32_t n = 0;
        if (trigger)
            checkInput(*trigger);
        else
            n = overflowCount(integrationTime.count());
        const ChannelAndEdge meas = getMeasCh();
        const ChannelAndEdge ref = getRefCh();
        if (trigger && (trigger->channel == ref.channel || trigger->channel == meas.channel))
            throw std::invalid_argument(
                "Cannot use measure or reference channel as trigger channel for external windowing");

        p.measRequest = converter.ch(meas.channel).requestEdge(meas.edge);
        p.refRequest = converter.ch(ref.channel).requestEdge(ref.edge);
        // An input reacts only to edges somebody requested: without this the
        // trigger's events would never open a window.
        if (trigger) p.trigRequest = converter.ch(trigger->channel).requestEdge(trigger->edge);

        if (!wasPaused) {
            std::lock_guard lock(p.path.accumulator.mutex);
            p.path.accumulator.reset();
        }
        writeWord(vorn, hwAddr + reg::ENABLE_AUX, 1);
        {
            std::lock_guard lock(p.stateMutex);
            p.running = true;
            ++p.acquisition;
        }
        p.stateCv.notify_all();
        p.paused = false;
        p.path.rawWordsTotal = 0;
        p.path.decodedWordsTotal = 0;
        p.autoStop = true;

        if (trigger) {
            writeWord(vorn, hwAddr + reg::WIN_LEN, 0);
            const uint32_t edge = trigger->edge == QelChannel::RISING ? TRIGGER_RISING : 0u;
            writeWord(vorn, hwAddr + reg::TRIGGER, uint32_t(trigger->channel) | TRIGGER_EXTERNAL | edge);
        } else {
            writeWord(vorn, hwAddr + reg::TRIGGER, 0);
            QEL_LOG_TRACE("Overflow period is {:.2f} ns", p.overflowPeriod * 1e9);
            writeWord(vorn, hwAddr + reg::WIN_LEN, n);
            result = std::chrono::duration<double>(double(n) * p.overflowPeriod);
            QEL_LOG_TRACE("Histogram enabled (integrationTime = {:.2f} ms (raw: {:d}); count={:d})",
                          result.count() * 1e3, n, count);
        }
        writeWord(vorn, hwAddr + reg::WIN_COUNT, count);
        p.path.firstWindow = true;

        soaTimeout = soaTimeoutSetting();
        if (soaTimeout.count() != 0) {
            std::lock_guard lock(p.soaMutex);
            p.soaReceived = false;
        }
        // No lock held: the start report is taken on libvorn's reader
        // thread, which also delivers this write's answer.
        writeWord(vorn, hwAddr + reg::ENABLE, 1);
        enabled = true;
        {
            std::lock_guard lock(p.stateMutex);
            p.enabling = false;
        }
    } catch (...) {
        undo();
        throw;
    }

    if (soaTimeout.count() != 0 && waitSOA &&
        !waitForSOA(std::chrono::steady_clock::now() + soaTimeout)) {
        stopAfterMissedSOA();
        throw SOA_timeout();
    }
    return result;
}

std::future<QelHistogrammerModule::SingleResult> QelHistogrammerModule::internalEnableSingle(
    std::chrono::duration<double> integrationTime, bool waitSOA) {
    impl& p = *pimpl;
    QEL_LOG_TRACE("0x{:08x} Called internal enableSingle (ingroup = {:c})", hwAddr, inGroup(p.group));
    {
        std::lock_guard lock(p.stateMutex);
        if (p.running || p.enabling) throw std::runtime_error("Already running");
    }
    {
        std::lock_guard lock(p.singleMutex);
        if (p.singlePromise) throw std::runtime_error("Previous future not yet populated");
    }
    const double total = integrationTime.count();
    if (!std::isfinite(total) || total <= 0) throw std::invalid_argument("Invalid integration time");
    const double windows = std::ceil(total / SINGLE_WINDOW_MAX_S);
    const uint32_t n = windows >= 4294967295.0 ? std::numeric_limits<uint32_t>::max()
                                               : std::max<uint32_t>(1, static_cast<uint32_t>(windows));
    const double t = total / double(n);
    QEL_LOG_TRACE("Target: {:d} windows of {:f} s", n, t);
    // Each window is a whole number of overflow periods, as the enable
    // below will write it.
    const double duration = double(n) * double(overflowCount(t)) * p.overflowPeriod;

    // Gated mode is not used by a single acquisition. Nothing has changed if
    // this write fails.
    const std::optional<std::chrono::duration<double>> gate = getGateLen();
    disableGate();
    try {
        {
            std::lock_guard lock(p.singleMutex);
            p.savedGateLen = gate;
            p.savedAccumulate = p.path.accumulate.load();
            {
                // Moved out under one hold of the mutex: no window can reach
                // the caller's callback from here on.
                std::lock_guard cb(p.path.callbackMutex);
                p.savedCallback = std::move(p.path.userCallback);
                p.path.userCallback = nullptr;
            }
            p.path.accumulate = true;
            p.singleDuration = duration;
            p.singlePromise.emplace();
        }
        std::future<SingleResult> future = p.singlePromise->get_future();
        internalEnable(std::chrono::duration<double>(t), n, std::nullopt, waitSOA);
        return future;
    } catch (const SOA_timeout&) {
        // The acquisition did start: its end has restored everything and
        // failed the promise.
        throw;
    } catch (...) {
        std::lock_guard lock(p.singleMutex);
        p.singlePromise.reset();
        {
            std::lock_guard cb(p.path.callbackMutex);
            Callback replaced = std::exchange(p.path.userCallback, std::move(p.savedCallback));
            p.savedCallback = nullptr;
        }
        p.path.accumulate = p.savedAccumulate;
        if (p.savedGateLen) restoreGate(*p.savedGateLen, true);
        p.savedGateLen.reset();
        throw;
    }
}

std::chrono::milliseconds QelHistogrammerModule::soaTimeoutSetting() const {
    std::lock_guard lock(pimpl->stateMutex);
    return pimpl->soaTimeout;
}

bool QelHistogrammerModule::waitForSOA(std::chrono::steady_clock::time_point deadline) {
    impl& p = *pimpl;
    std::unique_lock lock(p.soaMutex);
    QEL_LOG_DEBUG("Waiting for start of acquisition (SOA)...");
    if (p.soaCv.wait_until(lock, deadline, [&] { return p.soaReceived; })) {
        QEL_LOG_DEBUG("SOA received");
        return true;
    }
    QEL_LOG_ERROR("Timeout waiting SOA! Disabling histogram...");
    return false;
}

void QelHistogrammerModule::stopAfterMissedSOA() noexcept {
    impl& p = *pimpl;
    try {
        // A board that never started may never send the end marker either:
        // the wait is bounded, and the acquisition then ends without it.
        if (disableAndWait(true, std::chrono::steady_clock::now() + p.stopWaitTimeout)) return;
        throw std::runtime_error("No end of acquisition from the board");
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Histogram at 0x{:08x} did not stop after the missed start: {:s}", hwAddr, e.what());
    } catch (...) {
        QEL_LOG_WARN("Histogram at 0x{:08x} did not stop after the missed start", hwAddr);
    }
    try {
        endLocallyAndWait();
    } catch (...) {
    }
}

void QelHistogrammerModule::endLocallyAndWait() {
    impl& p = *pimpl;
    p.forceEnd = true;
    std::unique_lock lock(p.stateMutex);
    p.stateCv.wait(lock, [&] { return !p.running; });
    p.forceEnd = false;
}

void QelHistogrammerModule::enableWaitForSOA(std::chrono::duration<int64_t, std::milli> timeout) {
    if (hardwareVersion.major == 11 && hardwareVersion.minor == 0)
        throw std::runtime_error(
            "Unsupported feature: enableWaitForSOA is available only for QelHistogrammerModule >= v11.1.1");
    if (timeout.count() < 0) throw std::invalid_argument("Invalid SOA timeout");
    std::lock_guard lock(pimpl->stateMutex);
    pimpl->soaTimeout = timeout;
}

void QelHistogrammerModule::disable(bool wait, std::chrono::milliseconds timeout) {
    if (pimpl->group) throw group_error();
    internalDisable(wait, deadlineAfter(timeout));
}

void QelHistogrammerModule::pause(bool wait, std::chrono::milliseconds timeout) {
    if (pimpl->group) throw group_error();
    internalPause(wait, deadlineAfter(timeout));
}

bool QelHistogrammerModule::waitStopped(std::chrono::milliseconds timeout) {
    const auto deadline = deadlineAfter(timeout);
    StopCall call(*pimpl);
    return awaitEnd(deadline, true);
}

bool QelHistogrammerModule::isRunning() const {
    std::lock_guard lock(pimpl->stateMutex);
    return pimpl->running;
}

// ---- test hooks ----

namespace qel_hist_test {

void setRingCapacity(std::size_t slots) { ringSlotsSetting = slots; }

void setStopWaitTimeout(std::chrono::milliseconds timeout) { stopWaitSetting = timeout.count(); }

void setBoundedWaitObserver(
    std::function<void(const QelHistogrammerModule&, std::chrono::steady_clock::time_point)> observer) {
    std::lock_guard lock(boundedWaitObserverMutex);
    boundedWaitObserver = std::move(observer);
}

}  // namespace qel_hist_test

HistWindowPath& QelHistogrammerTestAccess::path(QelHistogrammerModule& m) { return m.pimpl->path; }

void QelHistogrammerTestAccess::setRunning(QelHistogrammerModule& m, bool running) {
    {
        std::lock_guard lock(m.pimpl->stateMutex);
        m.pimpl->running = running;
    }
    m.pimpl->stateCv.notify_all();
}

bool QelHistogrammerTestAccess::running(const QelHistogrammerModule& m) {
    std::lock_guard lock(m.pimpl->stateMutex);
    return m.pimpl->running;
}

uint8_t QelHistogrammerTestAccess::sid(const QelHistogrammerModule& m) { return m.pimpl->sid; }

uint8_t QelHistogrammerTestAccess::log2MaxBins(const QelHistogrammerModule& m) { return m.pimpl->log2MaxBins; }

double QelHistogrammerTestAccess::overflowPeriod(const QelHistogrammerModule& m) { return m.pimpl->overflowPeriod; }

uint64_t QelHistogrammerTestAccess::usedBins(const QelHistogrammerModule& m) { return m.pimpl->path.usedBins.load(); }

QelHistSynchronizerModule* QelHistogrammerTestAccess::synchronizer(const QelHistogrammerModule& m) {
    return m.pimpl->synchronizer;
}

uint16_t QelHistogrammerTestAccess::syncBit(const QelHistogrammerModule& m) { return m.pimpl->syncBit; }

std::size_t QelHistogrammerTestAccess::ringCapacity(const QelHistogrammerModule& m) {
    return m.pimpl->windowQueue.capacity();
}

bool QelHistogrammerTestAccess::soaReceived(QelHistogrammerModule& m) {
    std::lock_guard lock(m.pimpl->soaMutex);
    return m.pimpl->soaReceived;
}

void QelHistogrammerTestAccess::internalDisable(QelHistogrammerModule& m, bool wait) { m.internalDisable(wait); }
