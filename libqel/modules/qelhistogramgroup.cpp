// Histogram groups: several histogrammers of one synchronizer started and
// stopped at the same instant. A cleared synchronizer bit holds its
// histogram; one apply makes all written bits take effect together.

#include "modules/qelhistogrammermodule.h"
#include "modules/qelhistsyncrhonizermodule.h"
#include "qellogging.h"

#include <cxxabi.h>

#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <vector>

struct QelHistogrammerModule::Group::impl {
    // std::less gives a total order on pointers: the members' walk order is
    // that of the module objects' addresses.
    std::set<QelHistogrammerModule*> members;
    QelHistSynchronizerModule* synchronizer = nullptr;
};

namespace {

// Writes one synchronizer bit and applies it. When that fails the bit is
// written free once more (errors of that attempt are dropped) before the
// first error goes on: no failed write may leave a histogram held for good.
void setBitOrFree(QelHistSynchronizerModule& sync, uint16_t bit, bool value) {
    try {
        sync.setBit(bit, value);
        sync.apply();
    } catch (...) {
        try {
            sync.setBit(bit, true);
            sync.apply();
        } catch (const std::exception&) {
        }
        throw;
    }
}

}  // namespace

QelHistogrammerModule::Group::Group() : pimpl(std::make_unique<impl>()) {}

QelHistogrammerModule::Group::~Group() {
    const auto warn = [](const char* what) { QEL_LOG_WARN("Histogram group not cleanly released: {:s}", what); };
    QEL_LOG_TRACE("Histogram group destroyed, disabling grouped histograms...");
    try {
        // Bounded like a module's own destructor: a member whose end never
        // comes must not keep the caller here for ever.
        const auto deadline = std::chrono::steady_clock::now() + QelHistogrammerModule::destructorWaitBound();
        disable_pause(
            [deadline](QelHistogrammerModule* h, bool wait) {
                if (!h->disableAndWait(wait, deadline)) throw std::runtime_error("No end of acquisition from the board");
            },
            true);
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown exception");
    }
    QEL_LOG_TRACE("Histogram group destroyed, removing grouped histograms...");
    const std::set<QelHistogrammerModule*> members = pimpl->members;
    for (QelHistogrammerModule* h : members) {
        try {
            removeHistogram(*h);
        } catch (const std::exception& e) {
            warn(e.what());
        } catch (...) {
            warn("unknown exception");
        }
        // No member may keep pointing at a group that is gone.
        forget(*h);
    }
}

bool QelHistogrammerModule::Group::isRunning() const {
    for (const QelHistogrammerModule* h : pimpl->members)
        if (h->isRunning()) return true;
    return false;
}

std::vector<QelHistogrammerModule*> QelHistogrammerModule::Group::members() const {
    return {pimpl->members.begin(), pimpl->members.end()};
}

void QelHistogrammerModule::Group::forget(QelHistogrammerModule& h) noexcept {
    if (h.groupSlot() == this) h.groupSlot() = nullptr;
    pimpl->members.erase(&h);
    if (pimpl->members.empty()) pimpl->synchronizer = nullptr;
}

bool QelHistogrammerModule::Group::addHistogram(QelHistogrammerModule& h) {
    if (isRunning()) throw std::logic_error("Can't add histograms while group is running");
    if (h.isRunning()) throw std::logic_error("Can't add a running histogram to a group");
    QelHistSynchronizerModule* const sync = h.synchronizerModule();
    const uint16_t bit = h.synchronizerBit();
    if (!sync) throw std::logic_error("Can't add an histogram without an associated synchronizer");
    if (h.groupSlot()) throw std::logic_error("Can't add an histogram which is already in another group");
    if (pimpl->synchronizer && pimpl->synchronizer != sync)
        throw std::logic_error("Can't add histogram: synchronizer is different from current group synchronizer");

    // The histogram joins only once the board holds it: a failure here
    // leaves it outside the group and free to run on its own.
    setBitOrFree(*sync, bit, false);
    h.groupSlot() = this;
    if (!pimpl->synchronizer) pimpl->synchronizer = sync;
    pimpl->members.insert(&h);
    QEL_LOG_TRACE("Added histogram with addr 0x{:08x}", h.hwAddr);
    return true;
}

bool QelHistogrammerModule::Group::removeHistogram(QelHistogrammerModule& h) {
    if (isRunning()) throw std::logic_error("Can't remove histogram while group is running");
    if (!pimpl->members.count(&h)) {
        QEL_LOG_TRACE("Histogram with addr 0x{:08x} not in group", h.hwAddr);
        return false;
    }
    // It leaves the group whatever the bus says: a member the caller thinks
    // removed would dangle once the group is gone.
    forget(h);
    QelHistSynchronizerModule* const sync = h.synchronizerModule();
    // A failed write is tried once more, so that a passing bus error does
    // not leave the histogram held for good.
    setBitOrFree(*sync, h.synchronizerBit(), true);
    QEL_LOG_TRACE("Removed histogram with addr 0x{:08x}", h.hwAddr);
    return true;
}

template <class EnableMember>
void QelHistogrammerModule::Group::startAll(EnableMember enableMember) {
    impl& g = *pimpl;
    if (g.members.empty()) throw std::logic_error("Can't enable an empty group");
    for (const QelHistogrammerModule* h : g.members)
        if (h->isRunning()) throw std::logic_error("At least one histogram in group is already running");

    QelHistSynchronizerModule& sync = *g.synchronizer;
    for (const QelHistogrammerModule* h : g.members) sync.setBit(h->synchronizerBit(), false);
    sync.apply();
    // Each member is enabled while held, without waiting for its start: the
    // start comes only with the apply below.
    for (QelHistogrammerModule* h : g.members) {
        enableMember(*h);
        sync.setBit(h->synchronizerBit(), true);
    }
    sync.apply();

    const auto applied = std::chrono::steady_clock::now();
    for (QelHistogrammerModule* h : g.members) {
        const std::chrono::milliseconds timeout = h->soaTimeoutSetting();
        if (timeout.count() == 0 || h->waitForSOA(applied + timeout)) continue;
        try {
            disable_pause([](QelHistogrammerModule* m, bool) { m->stopAfterMissedSOA(); }, true);
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Histogram group not stopped after a missed start of acquisition: {:s}", e.what());
        }
        throw SOA_timeout();
    }
}

std::chrono::duration<double> QelHistogrammerModule::Group::enable(std::chrono::duration<double> integrationTime,
                                                                   uint32_t count) {
    std::chrono::duration<double> length(0);
    startAll([&](QelHistogrammerModule& h) { length = h.internalEnable(integrationTime, count, std::nullopt, false); });
    return length;
}

void QelHistogrammerModule::Group::enable(ChannelAndEdge trigCH, uint32_t count) {
    const std::chrono::duration<double> none(std::numeric_limits<double>::quiet_NaN());
    startAll([&](QelHistogrammerModule& h) { h.internalEnable(none, count, trigCH, false); });
}

std::vector<std::future<QelHistogrammerModule::SingleResult>> QelHistogrammerModule::Group::enableSingle(
    std::chrono::duration<double> integrationTime) {
    std::vector<std::future<SingleResult>> futures;
    startAll([&](QelHistogrammerModule& h) { futures.push_back(h.internalEnableSingle(integrationTime, false)); });
    return futures;
}

void QelHistogrammerModule::Group::disable(bool wait, std::chrono::milliseconds timeout) {
    // One deadline for all: the members are waited for in parallel.
    const auto deadline = QelHistogrammerModule::deadlineAfter(timeout);
    disable_pause([deadline](QelHistogrammerModule* h, bool w) { h->internalDisable(w, deadline); }, wait);
}

void QelHistogrammerModule::Group::pause(bool wait, std::chrono::milliseconds timeout) {
    const auto deadline = QelHistogrammerModule::deadlineAfter(timeout);
    disable_pause([deadline](QelHistogrammerModule* h, bool w) { h->internalPause(w, deadline); }, wait);
}

void QelHistogrammerModule::Group::disable_pause(std::function<void(QelHistogrammerModule*, bool)> op, bool wait) {
    impl& g = *pimpl;
    if (g.members.empty()) return;
    QelHistSynchronizerModule& sync = *g.synchronizer;
    for (const QelHistogrammerModule* h : g.members) sync.setBit(h->synchronizerBit(), false);
    sync.apply();

    // Every member is stopped even when one fails; the first failure in
    // member order is reported once all have ended.
    const std::vector<QelHistogrammerModule*> members(g.members.begin(), g.members.end());
    std::exception_ptr first;
    if (!wait) {
        for (QelHistogrammerModule* h : members) {
            try {
                op(h, false);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
    } else {
        // One task per member, so that the members' ends are waited for in
        // parallel. A future of std::async waits for its task when
        // destroyed, also when starting a later task throws.
        std::vector<std::future<void>> tasks;
        tasks.reserve(members.size());
        for (QelHistogrammerModule* h : members) tasks.push_back(std::async(std::launch::async, op, h, true));
        for (auto& t : tasks) {
            try {
                t.get();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}
