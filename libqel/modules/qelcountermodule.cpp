#include "modules/qelcountermodule.h"

#include "modulehandle.h"
#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

constexpr uint32_t INTEGRATION_TIME = 0x04;
constexpr uint32_t COUNTERS_WIDTH = 0x08;
constexpr uint32_t AUTO_PUSH = 0x0C;
constexpr uint32_t COUNTERS = 0x100;
// Largest word count of one bus transfer.
constexpr uint32_t MAX_TRANSFER_WORDS = 0x1FFFFF;
constexpr uint64_t MAX_COUNT = std::numeric_limits<uint32_t>::max();

const std::error_code SUCCESS(0, std::system_category());

// What the link's reader thread hands to the callback thread. Shared with
// the push handler registered on the link, so that a handler still running
// when the link refuses its removal (the link was lost meanwhile) touches
// nothing of a module that is gone.
struct PushInbox {
    const uint32_t address;
    const uint32_t expectedWords;
    std::mutex pendingMutex;
    std::condition_variable pendingCv;
    // The latest accepted push not yet taken: a newer one replaces it, so
    // a slow consumer sees the newest values and nothing piles up.
    std::unique_ptr<std::vector<uint32_t>> pendingPush;
    bool stop = false;

    PushInbox(uint32_t address, uint32_t expectedWords) : address(address), expectedWords(expectedWords) {}

    // Runs on the link's reader thread, which also delivers every bus answer:
    // no bus transfer here, and nothing may leave.
    void internalRCallback(uint32_t pushAddress, std::vector<uint32_t> data, std::error_code ec, uint32_t) {
        try {
            QEL_LOG_TRACE("Called internal callback");
            if (pushAddress != address) {
                QEL_LOG_WARN("Received data from unknown address 0x{:08x}", pushAddress);
            } else if (ec) {
                QEL_LOG_ERROR("Discarding data sent from hardware counter with error @ 0x{:08x}: {:s}", pushAddress,
                              ec.message());
            } else if (data.size() == expectedWords) {
                auto push = std::make_unique<std::vector<uint32_t>>(std::move(data));
                {
                    std::lock_guard lock(pendingMutex);
                    push.swap(pendingPush);
                }
                pendingCv.notify_all();
                // `push` now holds the replaced one, if any: freed here,
                // outside the lock.
            } else {
                QEL_LOG_ERROR(
                    "Discarding data sent from hardware counter. Data len mismatch (received {:d} words, expected "
                    "{:d}) @ 0x{:08x}",
                    data.size(), expectedWords, pushAddress);
            }
            QEL_LOG_TRACE("End of internal callback");
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Counter push handler failed: {:s}", e.what());
        } catch (...) {
            QEL_LOG_ERROR("Counter push handler failed with an exception of unknown type");
        }
    }
};

QelCounterModule::counterType_t typeOf(const QelSoftwareModule::Node& node) {
    const uint32_t type = node.getMetadata(1);
    if (type == QelCounterModule::KOYL) return QelCounterModule::KOYL;
    if (type == QelCounterModule::INPUTLOGIC) return QelCounterModule::INPUTLOGIC;
    QEL_LOG_ERROR("Invalid 'type': 0x{:08x}", type);
    throw std::invalid_argument("Invalid metadata");
}

QelChannel& channelOf(QelModule& converter, uint32_t i) {
    if (i > std::numeric_limits<uint16_t>::max()) throw std::out_of_range("map::at");
    return converter.ch(static_cast<uint16_t>(i));
}

}  // namespace

struct QelCounterModule::impl {
    impl(QelModule& converter, counterType_t type, uint32_t address)
        : converter(converter),
          channelCount(converter.ch_num),
          tickPeriod(type == INPUTLOGIC ? converter.period : 1.0 / converter.koylFrequency),
          expectedWords(type == INPUTLOGIC ? channelCount + 1 : 2 * channelCount + 1) {
        // A channel count no transfer can carry is a broken record, not
        // something to allocate for.
        const uint64_t words = type == INPUTLOGIC ? uint64_t{channelCount} + 1 : 2 * uint64_t{channelCount} + 1;
        if (words > MAX_TRANSFER_WORDS) {
            QEL_LOG_ERROR("Invalid channel count for counters: {:d}", channelCount);
            throw std::invalid_argument("Invalid channel count");
        }
        inbox = std::make_shared<PushInbox>(address, expectedWords);
    }

    std::vector<uint32_t> latestCounters;
    std::unique_ptr<std::vector<uint32_t>> currentPush;
    std::chrono::duration<double> integrationTime{0.0};
    std::mutex countersMutex;
    std::thread callbackThread;
    // pendingPush, pendingMutex, pendingCv and stop.
    std::shared_ptr<PushInbox> inbox;

    // The callback slot has a lock of its own: the callback takes the
    // counters mutex itself, and it runs without any of the module's locks.
    std::mutex callbackMutex;
    std::condition_variable callbackCv;
    std::shared_ptr<callback_type> user_callback;
    bool inCall = false;
    uint64_t callsStarted = 0;

    QelModule& converter;
    const uint32_t channelCount;
    const double tickPeriod;
    std::atomic<bool> autoPush{false};
    std::atomic<uint32_t> integrationTimeRaw{0};
    const uint32_t expectedWords;
    std::vector<std::unique_ptr<QelChannel::EdgeRequest>> edge_requests;
    // Only a range this module registered may be removed by it: a refused
    // registration means another module owns the address.
    bool rangeRegistered = false;
};

QelCounterModule::QelCounterModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                   QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(3, 0, 0)),
      countersWidth(static_cast<uint16_t>(readWord(vorn, hwAddr + COUNTERS_WIDTH))),
      counterType(typeOf(*this->node)) {
    checkTypeID();
    checkPresence();
    QelModule& converter = qel_modules::moduleByHandle<QelModule>(backend, this->node->getMetadata(0));
    pimpl = std::make_unique<impl>(converter, counterType, hwAddr + COUNTERS);

    const uint32_t first = hwAddr + COUNTERS;
    const uint32_t last = first + 8 * pimpl->channelCount;
    std::shared_ptr<PushInbox> inbox = pimpl->inbox;
    const std::error_code ec = vorn.setRangeCallback(
        first, last,
        [inbox](uint32_t address, std::vector<uint32_t> data, mme_common::BurstType, std::error_code e,
                uint32_t id) { inbox->internalRCallback(address, std::move(data), e, id); },
        {});
    if (ec)
        QEL_LOG_ERROR("Can't receive counters pushed to 0x{:08x}-0x{:08x}: {:s}", first, last, ec.message());
    else
        pimpl->rangeRegistered = true;

    try {
        pimpl->autoPush = (readWord(vorn, hwAddr + AUTO_PUSH) & 1u) != 0;
        pimpl->integrationTimeRaw = readWord(vorn, hwAddr + INTEGRATION_TIME);
        pimpl->latestCounters.assign(pimpl->channelCount, 0);
        pimpl->callbackThread = std::thread(&QelCounterModule::userCaller, this);
        pimpl->edge_requests.reserve(pimpl->channelCount);
        for (uint32_t i = 0; i < pimpl->channelCount; ++i)
            pimpl->edge_requests.push_back(channelOf(converter, i).requestEdge());
    } catch (...) {
        if (pimpl->rangeRegistered) {
            try {
                vorn.deleteRangeCallback(first);
            } catch (const std::exception&) {
                // The link is gone; a handler that still runs touches only
                // the shared inbox.
            }
        }
        if (pimpl->callbackThread.joinable()) {
            {
                std::lock_guard lock(inbox->pendingMutex);
                inbox->stop = true;
            }
            inbox->pendingCv.notify_all();
            pimpl->callbackThread.join();
        }
        pimpl.reset();
        throw;
    }

    QEL_LOG_DEBUG("\tCounters width: {:d}", countersWidth);
    QEL_LOG_DEBUG("\tCounter type  : {:s}", counterType == KOYL ? "KOYL" : "INPUTLOGIC");
}

QelCounterModule::~QelCounterModule() {
    QEL_LOG_TRACE("Counter destructor called");
    try {
        setAutoPush(false);
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     e.what());
    }
    // Not under pendingMutex: the removal waits for a handler in progress,
    // which takes that mutex.
    if (pimpl->rangeRegistered) {
        try {
            vorn.deleteRangeCallback(hwAddr + COUNTERS);
        } catch (const std::exception&) {
            // The link is already closed; a handler that still runs touches
            // only the shared inbox.
        }
    }
    {
        std::lock_guard lock(pimpl->inbox->pendingMutex);
        pimpl->inbox->stop = true;
    }
    pimpl->inbox->pendingCv.notify_all();
    if (pimpl->callbackThread.joinable()) pimpl->callbackThread.join();
    pimpl->edge_requests.clear();
    pimpl.reset();
}

const char* QelCounterModule::name() const {
    return NAME;
}

uint32_t QelCounterModule::typeID() const {
    return TID;
}

QelCounterModule::callback_type QelCounterModule::setCallback(callback_type callback) {
    auto replacement = callback ? std::make_shared<callback_type>(std::move(callback)) : nullptr;
    impl& s = *pimpl;
    std::unique_lock lock(s.callbackMutex);
    std::shared_ptr<callback_type> old = std::exchange(s.user_callback, std::move(replacement));
    if (!old) return {};
    if (std::this_thread::get_id() == s.callbackThread.get_id()) {
        // From inside the callback: the running call is the caller's own.
        return *old;
    }
    // Every call started after the swap uses the new callback: wait only for
    // the call that was running at the swap.
    if (s.inCall) {
        const uint64_t running = s.callsStarted;
        s.callbackCv.wait(lock, [&] { return !s.inCall || s.callsStarted != running; });
    }
    lock.unlock();
    // The callback thread dropped its share before the call was marked
    // finished.
    return old.use_count() == 1 ? std::move(*old) : *old;
}

bool QelCounterModule::autoPushEnabled() const {
    return pimpl->autoPush.load();
}

uint32_t QelCounterModule::getIntegrationTimeRaw() const {
    return pimpl->integrationTimeRaw.load();
}

std::chrono::duration<double> QelCounterModule::getIntegrationTime() const {
    return std::chrono::duration<double>(pimpl->integrationTimeRaw.load() * pimpl->tickPeriod);
}

std::error_code QelCounterModule::setIntegrationTime(uint32_t ticks) {
    QEL_LOG_DEBUG("Setting integration time to {:d} ({:f} s)", ticks, ticks * pimpl->tickPeriod);
    std::error_code ec;
    if (ticks <= 1) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        auto data = std::make_shared<const std::vector<uint32_t>>(1, ticks);
        ec = vorn.write(hwAddr + INTEGRATION_TIME, std::move(data), mme_common::BurstType::INCR).get();
        if (!ec) {
            pimpl->integrationTimeRaw = ticks;
            return SUCCESS;
        }
    }
    QEL_LOG_ERROR("Failed to set integration time: {:s}", ec.message());
    return ec;
}

std::pair<std::error_code, std::chrono::duration<double>> QelCounterModule::setIntegrationTime(
    std::chrono::duration<double> seconds) {
    // Compared as a double: converting a negative, NaN or too large quotient
    // to an integer would be undefined.
    const double ticks = seconds.count() / pimpl->tickPeriod;
    if (!(ticks >= 0.0) || ticks > static_cast<double>(MAX_COUNT)) {
        const std::error_code ec = std::make_error_code(std::errc::invalid_argument);
        QEL_LOG_ERROR("Failed to set integration time: {:s}", ec.message());
        return {ec, getIntegrationTime()};
    }
    const std::error_code ec = setIntegrationTime(static_cast<uint32_t>(ticks));
    return {ec, getIntegrationTime()};
}

std::error_code QelCounterModule::setAutoPush(bool on) {
    if (on)
        QEL_LOG_DEBUG("Enabling auto push");
    else
        QEL_LOG_DEBUG("Disabling auto push");
    auto data = std::make_shared<const std::vector<uint32_t>>(1, on ? 1u : 0u);
    const std::error_code ec = vorn.write(hwAddr + AUTO_PUSH, std::move(data), mme_common::BurstType::INCR).get();
    if (ec) {
        QEL_LOG_ERROR("Failed to enable/disable autopush: {:s}", ec.message());
        return ec;
    }
    pimpl->autoPush = on;
    return SUCCESS;
}

std::tuple<std::mutex&, const std::chrono::duration<double>&, const std::vector<uint32_t>&>
QelCounterModule::getCounters() {
    impl& s = *pimpl;
    if (!s.autoPush.load()) {
        QEL_LOG_TRACE("Forcing counters reading");
        const uint32_t address = hwAddr + COUNTERS;
        std::lock_guard lock(s.countersMutex);
        auto [ec, words] = vorn.read(address, s.expectedWords, mme_common::BurstType::INCR).get();
        // Stale values must not pass for fresh ones: a failed read keeps the
        // stored values and says so.
        if (ec) {
            QEL_LOG_ERROR("Failed to read counters @ 0x{:08x}: {:s}", address, ec.message());
            throw CommunicationException(address, 1, ec);
        }
        if (words.size() != s.expectedWords) {
            QEL_LOG_ERROR("Failed to read counters @ 0x{:08x}: received {:d} words, expected {:d}", address,
                          words.size(), s.expectedWords);
            if (words.size() < s.expectedWords)
                throw CommunicationException(address, 2,
                                             std::vector<uint64_t>{4 * uint64_t{words.size()},
                                                                   4 * uint64_t{s.expectedWords}});
            throw CommunicationException(address);
        }
        std::vector<uint32_t> values = getCounterValues(words);
        s.latestCounters = std::move(values);
        s.integrationTime = std::chrono::duration<double>(words[0] * s.tickPeriod);
    }
    return {s.countersMutex, s.integrationTime, s.latestCounters};
}

std::vector<uint32_t> QelCounterModule::getCounterValues(const std::vector<uint32_t>& raw) {
    impl& s = *pimpl;
    if (raw.size() != s.expectedWords) {
        // Callers check the length first; zeros are never handed out as counts.
        QEL_LOG_WARN("Received {:d} words, expected {:d}", raw.size(), s.expectedWords);
        throw std::length_error("Counter block of the wrong length");
    }
    QEL_LOG_TRACE("Raw counters value: {}", fmt::join(raw, ", "));
    std::vector<uint32_t> values(s.channelCount, 0);
    for (uint32_t i = 0; i < s.channelCount; ++i) {
        QelChannel& channel = channelOf(s.converter, i);
        uint32_t word;
        if (counterType == INPUTLOGIC) {
            word = raw[i + 1];
        } else {
            const bool falling = channel.get(QelChannel::EDGETRIGGER, true) == QelChannel::FALLING;
            word = falling ? raw[2 * i + 2] : raw[2 * i + 1];
        }
        // In 64 bits, each step below 2^64 (a value below 2^32 times a
        // factor of at most 2^32): a count that would wrap saturates instead.
        uint64_t value = word * (uint64_t{channel.get(QelChannel::IL_DIVIDER, true)} + 1);
        if (counterType == KOYL && value <= MAX_COUNT)
            value *= uint64_t{channel.get(QelChannel::KL_DIVIDER, true)} + 1;
        if (value > MAX_COUNT) {
            QEL_LOG_WARN("Counter of channel {:d} saturated: {:d} counted events exceed 32 bits once multiplied "
                         "by the dividers",
                         i, word);
            value = MAX_COUNT;
        }
        values[i] = static_cast<uint32_t>(value);
    }
    return values;
}

void QelCounterModule::userCaller() {
    impl& s = *pimpl;
    PushInbox& inbox = *s.inbox;
    for (;;) {
        std::unique_ptr<std::vector<uint32_t>> push;
        {
            std::unique_lock lock(inbox.pendingMutex);
            inbox.pendingCv.wait(lock, [&] { return inbox.pendingPush || inbox.stop; });
            if (inbox.stop) return;
            push = std::move(inbox.pendingPush);
        }
        s.currentPush = std::move(push);
        try {
            {
                std::lock_guard lock(s.countersMutex);
                s.latestCounters = getCounterValues(*s.currentPush);
                s.integrationTime = std::chrono::duration<double>((*s.currentPush)[0] * s.tickPeriod);
            }

            std::shared_ptr<callback_type> callback;
            {
                std::lock_guard lock(s.callbackMutex);
                if (!s.user_callback) continue;
                callback = s.user_callback;
                s.inCall = true;
                ++s.callsStarted;
            }
            // Our share goes before the call is marked finished, so that
            // setCallback hands the replaced callback back as the only owner.
            auto finished = [&] {
                callback.reset();
                std::lock_guard lock(s.callbackMutex);
                s.inCall = false;
                s.callbackCv.notify_all();
            };
            try {
                (*callback)(s.countersMutex, s.integrationTime, s.latestCounters);
            } catch (...) {
                finished();
                throw;
            }
            finished();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Counters callback failed: {:s}", e.what());
        } catch (...) {
            QEL_LOG_ERROR("Counters callback failed with an exception of unknown type");
        }
    }
}
