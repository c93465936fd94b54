#include "modules/qelchannel.h"

#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qelchannel_test_hooks.h"
#include "qelexceptions.h"
#include "qellogging.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

namespace {

using Node = QelSoftwareModule::Node;

enum Access : int32_t { READ_ONLY = 0, WRITE_ONLY = 1, READ_WRITE = 2 };

struct PropertyInfo {
    int32_t block;
    uint8_t word;
    int32_t access;
};

// Indexed by QelChannel::channel_property.
constexpr std::array<PropertyInfo, QelChannel::PROPERTY_COUNT> channelPropertyTable = {{
    {1, 0, READ_WRITE},  // EDGETRIGGER
    {1, 1, READ_WRITE},  // STRETCHERLENGTH
    {1, 3, READ_WRITE},  // IL_DIVIDER
    {1, 2, READ_WRITE},  // GATE
    {1, 4, READ_WRITE},  // FORCECALIBRATE
    {2, 0, READ_WRITE},  // CALIBRATED
    {3, 0, READ_WRITE},  // PERIOD_LSB
    {3, 1, READ_WRITE},  // PERIOD_MSB
    {2, 5, READ_WRITE},  // BIT_TRUNC_REQ_SAMPLE
    {2, 4, READ_WRITE},  // BIT_TRUNC_CAL_DOUT
    {2, 3, READ_WRITE},  // BIT_TRUNC_UNCAL_ADDR
    {2, 2, READ_WRITE},  // STOP_CALIBRATION
    {2, 1, READ_WRITE},  // RESTART_CALIBRATION
    {1, 7, READ_WRITE},  // SUBINTERPOLATION_MATRIX
    {1, 5, READ_WRITE},  // VALID_POSITION_TAP
    {1, 6, READ_WRITE},  // VALID_NUMBER_OF_TDL
    {3, 2, READ_WRITE},  // DEADTIME_R_LSB
    {3, 3, READ_WRITE},  // DEADTIME_R_MSB
    {3, 4, READ_WRITE},  // DEADTIME_F_LSB
    {3, 5, READ_WRITE},  // DEADTIME_F_MSB
    {3, 6, READ_WRITE},  // DEADCOUNT_R
    {3, 7, READ_WRITE},  // DEADCOUNT_F
    {3, 8, READ_WRITE},  // VIRTUALDELAY
    {3, 9, READ_WRITE},  // VIRTUALDELAY_ENABLE
    {2, 6, READ_WRITE},  // KL_DIVIDER
}};

// Calibration-table registers (block 4); never cached.
constexpr uint32_t CT_BLOCK = 4;
constexpr uint32_t CT_REQUEST_WORD = 0;
constexpr uint32_t CT_ABORT_WORD = 1;
constexpr uint32_t CT_STATUS_WORD = 2;
constexpr uint32_t CT_DATA_WORD = 7;

constexpr uint32_t CT_REQUEST = 0x1E9;
constexpr uint32_t CT_STATUS_IDLE = 1;
constexpr uint32_t CT_STATUS_STREAM_ENDED = 3;
constexpr unsigned CT_MAX_CONSECUTIVE_ERRORS = 10;

// A table longer than 2^24 entries is no calibration table; beyond that the
// table length would also be an absurd reservation.
constexpr uint32_t maxBitUncalibrated = 24;

// (2^48 - 1) LSBs fit the two dead-time registers.
constexpr uint64_t maxDeadTimeRaw = 0xFFFFFFFFFFFFull;

constexpr std::chrono::microseconds defaultPollPeriod = std::chrono::milliseconds(250);
std::atomic<int64_t> pollPeriodUs{defaultPollPeriod.count()};

std::chrono::microseconds pollPeriod() {
    return std::chrono::microseconds(pollPeriodUs.load(std::memory_order_relaxed));
}

const PropertyInfo& propertyInfo(QelChannel::channel_property prop) {
    const auto i = static_cast<std::size_t>(prop);
    if (i >= channelPropertyTable.size())
        throw std::invalid_argument(fmt::format("Invalid channel property {:d}", static_cast<int>(prop)));
    return channelPropertyTable[i];
}

uint32_t checkedBitUncalibrated(uint32_t bits) {
    if (bits > maxBitUncalibrated)
        throw std::out_of_range(
            fmt::format("QEL Channel metadata word 2 (calibration table bits) out of range: {:d}", bits));
    return bits;
}

QelModule* resolveConverter(QelBackend& backend, uint32_t handle) {
    if (handle == Node::NULLALIAS) throw std::logic_error("Invalid handle: null");
    const auto& modules = backend.getModules();
    if (handle >= modules.size()) throw dependency_error();
    auto* converter = dynamic_cast<QelModule*>(modules[handle].get());
    if (!converter) throw std::bad_cast();
    return converter;
}

const char* edgeName(QelChannel::edgeTrigger_type e) {
    return QelChannel::edgeTrigger_str[e & QelChannel::BOTH];
}

struct ChannelAborted : std::runtime_error {
    ChannelAborted() : std::runtime_error("Operation aborted") {}
};

}  // namespace

struct QelChannel::impl {
    struct Entry {
        uint32_t value = 0;
        bool valid = false;
    };

    // Guards only the cache entries; never held across a bus transfer, so
    // a reader of the cache never waits for the board.
    mutable std::mutex cacheMutex;
    std::array<Entry, PROPERTY_COUNT> propertyCache{};

    // Guards the request counts and the whole read-compare-write of
    // EDGETRIGGER, so that two updates cannot interleave.
    std::mutex edgeMutex;
    uint32_t rising_count = 0;
    uint32_t falling_count = 0;
    uint32_t any_count = 0;

    // Running calibration-table tasks; the destructor sets `closing` and
    // waits for the count to drop to 0. A channel runs one acquisition at a
    // time: while the count is not 0, getCT refuses.
    std::mutex taskMutex;
    std::condition_variable taskCv;
    unsigned tasks = 0;
    std::atomic<bool> closing{false};
    // abortCT calls so far, and their number when the running acquisition
    // was requested: an abort ends the acquisition requested before it
    // even when the task has not looked at the board yet.
    uint64_t aborts = 0;
    uint64_t abortsAtRequest = 0;

    // Serialises getCT's check, request and count against each other and
    // against abortCT: an abort either comes before a request (and the
    // request stands) or after it (and ends it), never in between.
    std::mutex requestMutex;

    void store(channel_property prop, uint32_t value) {
        std::lock_guard lock(cacheMutex);
        propertyCache[prop] = {value, true};
    }

    // One poll pause of a task; ends early, with the task, when the channel
    // is being destroyed.
    void pause() {
        std::unique_lock lock(taskMutex);
        if (taskCv.wait_for(lock, pollPeriod(), [this] { return closing.load(); })) throw ChannelAborted();
    }
    // The same while the acquisition waits for its table: an abort also cuts
    // the pause short and ends the task.
    void pauseUnlessAborted() {
        std::unique_lock lock(taskMutex);
        taskCv.wait_for(lock, pollPeriod(), [this] { return closing.load() || aborts != abortsAtRequest; });
        if (closing.load() || aborts != abortsAtRequest) throw ChannelAborted();
    }
    void checkClosing() const {
        if (closing.load()) throw ChannelAborted();
    }
};

// ---------------------------------------------------------------------------
// Construction and destruction

QelChannel::QelChannel(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                       std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(3, 0, 0)),
      index(this->node->getMetadata(1)),
      bitUncalibrated(checkedBitUncalibrated(this->node->getMetadata(2))),
      converter(resolveConverter(backend, this->node->getMetadata(0))),
      maxDeadTime(static_cast<double>(maxDeadTimeRaw) * converter->LSB),
      maxVirtualDelay(converter->LSB * converter->virtualDelayMask * 0.5),
      minVirtualDelay(-converter->LSB * converter->virtualDelayMask * 0.5),
      maxVirtualDelayRaw(static_cast<int32_t>(converter->virtualDelayMask / 2)),
      minVirtualDelayRaw(-static_cast<int32_t>(converter->virtualDelayMask / 2)) {
    checkTypeID();
    checkPresence();
    pimpl = std::make_unique<impl>();
    set(EDGETRIGGER, NONE);
    converter->registerChannel(*this);
    QEL_LOG_DEBUG("Loaded QEL Channel N.{:d}", index);
}

QelChannel::~QelChannel() {
    // No task may outlive the channel it reads: wake them, wait for them,
    // then leave the table machine idle (after the tasks, so that a request
    // written by a task that was just starting cannot follow the abort).
    unsigned running = 0;
    {
        std::unique_lock lock(pimpl->taskMutex);
        pimpl->closing = true;
        pimpl->taskCv.notify_all();
        running = pimpl->tasks;
        pimpl->taskCv.wait(lock, [this] { return pimpl->tasks == 0; });
    }
    if (running > 0) {
        try {
            abortCT();
        } catch (const mme_defs::device_disconnected&) {
            // The link is gone; so is the acquisition.
        } catch (const std::exception& e) {
            QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                         e.what());
        }
    }
    converter->deleteChannel(*this);
}

const char* QelChannel::name() const {
    return NAME;
}

uint32_t QelChannel::typeID() const {
    return TID;
}

uint32_t QelChannel::registerAddress(uint32_t block, uint32_t word) const {
    return hwAddr + block * 0x100 + (word % 16) * 4;
}

uint32_t QelChannel::propertyAddress(channel_property prop) const {
    const PropertyInfo& info = propertyInfo(prop);
    return registerAddress(static_cast<uint32_t>(info.block), info.word);
}

// ---------------------------------------------------------------------------
// Properties

uint32_t QelChannel::get(channel_property prop, bool use_cache) const {
    const PropertyInfo& info = propertyInfo(prop);
    if (info.access == WRITE_ONLY) throw writeOnlyException();
    if (use_cache) {
        std::lock_guard lock(pimpl->cacheMutex);
        const impl::Entry& entry = pimpl->propertyCache[prop];
        if (entry.valid) {
            QEL_LOG_TRACE("Using cached result for prop {:d}", static_cast<int>(prop));
            return entry.value;
        }
        QEL_LOG_TRACE("Cache miss for prop {:d}", static_cast<int>(prop));
    }
    const uint32_t value = readWord(vorn, propertyAddress(prop));
    pimpl->store(prop, value);
    return value;
}

uint32_t QelChannel::set(channel_property prop, uint32_t value) {
    const PropertyInfo& info = propertyInfo(prop);
    if (info.access == READ_ONLY) throw readOnlyException();
    const uint32_t address = propertyAddress(prop);
    writeWord(vorn, address, value);
    const uint32_t result = info.access == READ_WRITE ? readWord(vorn, address) : value;
    pimpl->store(prop, result);
    return result;
}

uint64_t QelChannel::getPeriod() const {
    const uint64_t lsb = get(PERIOD_LSB, false);
    const uint64_t msb = get(PERIOD_MSB, false);
    return (msb << 32) + lsb;
}

QelChannel::edgeTrigger_type QelChannel::getEdge(bool use_cache) const {
    const uint32_t v = get(EDGETRIGGER, use_cache);
    if (v & ~uint32_t{BOTH}) QEL_LOG_WARN("Unexpected value in EDGETRIGGER property: 0x{:08x}", v);
    return static_cast<edgeTrigger_type>(v & BOTH);
}

// ---------------------------------------------------------------------------
// Dead time

double QelChannel::getDeadTime(edgeTrigger_type edge) const {
    channel_property msbProp, lsbProp;
    if (edge == RISING) {
        msbProp = DEADTIME_R_MSB;
        lsbProp = DEADTIME_R_LSB;
    } else if (edge == FALLING) {
        msbProp = DEADTIME_F_MSB;
        lsbProp = DEADTIME_F_LSB;
    } else {
        throw std::invalid_argument("Only RISING or FALLING dead time can be requested");
    }
    const uint64_t msb = readWord(vorn, propertyAddress(msbProp));
    const uint64_t lsb = readWord(vorn, propertyAddress(lsbProp));
    return static_cast<double>((msb << 32) + lsb) * converter->LSB;
}

double QelChannel::setDeadTime(double seconds, edgeTrigger_type edge) {
    // Compared in double before any conversion: a quotient beyond the
    // integer range (or NaN) has no integer value to compare.
    const double quotient = seconds / converter->LSB;
    constexpr double limit = static_cast<double>(maxDeadTimeRaw) + 1.0;  // 2^48, exact
    if (!(quotient > -1.0) || !(quotient < limit))
        throw std::invalid_argument("Requested dead time exceed the maximum");
    const uint64_t raw = quotient <= 0.0 ? 0 : static_cast<uint64_t>(quotient);
    const uint32_t low = static_cast<uint32_t>(raw);
    const uint32_t high = static_cast<uint32_t>(raw >> 32);

    if (edge & RISING) {
        QEL_LOG_DEBUG("Rise dead time: {:e} (MSB: 0x{:08x} - LSB: 0x{:08x})", raw * converter->LSB, high, low);
        writeWord(vorn, propertyAddress(DEADTIME_R_LSB), low);
        writeWord(vorn, propertyAddress(DEADTIME_R_MSB), high);
    }
    if (edge & FALLING) {
        writeWord(vorn, propertyAddress(DEADTIME_F_LSB), low);
        writeWord(vorn, propertyAddress(DEADTIME_F_MSB), high);
    }
    return static_cast<double>(raw) * converter->LSB;
}

void QelChannel::clearDeadTime(edgeTrigger_type edge) {
    setDeadTime(0.0, edge);
}

// ---------------------------------------------------------------------------
// Virtual delay

int32_t QelChannel::getVirtualDelayRaw() const {
    if (!converter->virtualDelayEnabled() || !converter->virtualDelayPresent()) return 0;
    const int64_t offset = (int64_t{maxVirtualDelayRaw} - minVirtualDelayRaw) / 2;
    const int64_t value = readWord(vorn, propertyAddress(VIRTUALDELAY));
    return static_cast<int32_t>(value - offset);
}

int32_t QelChannel::setVirtualDelayRaw(int32_t raw) {
    if (!converter->virtualDelayPresent()) throw std::runtime_error("Virtual delay not implemented");
    if (!converter->virtualDelayEnabled()) return 0;
    if (raw > maxVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the maximum");
    if (raw < minVirtualDelayRaw) throw std::invalid_argument("Requested delay exceed the minimum");
    const int64_t offset = (int64_t{maxVirtualDelayRaw} - minVirtualDelayRaw) / 2;
    writeWord(vorn, propertyAddress(VIRTUALDELAY), static_cast<uint32_t>(raw + offset));
    return raw;
}

double QelChannel::getVirtualDelay() const {
    return getVirtualDelayRaw() * converter->LSB;
}

double QelChannel::setVirtualDelay(double seconds) {
    // Saturating conversion: a quotient beyond int32 (or NaN) must reach the
    // range checks as a value beyond the limits, not as undefined behaviour.
    const double quotient = seconds / converter->LSB;
    int32_t raw;
    if (std::isnan(quotient) || quotient >= 2147483648.0)
        raw = std::numeric_limits<int32_t>::max();
    else if (quotient <= -2147483649.0)
        raw = std::numeric_limits<int32_t>::min();
    else
        raw = static_cast<int32_t>(quotient);
    return setVirtualDelayRaw(raw) * converter->LSB;
}

void QelChannel::setVirtualDelayEnable(bool on) {
    writeWord(vorn, propertyAddress(VIRTUALDELAY_ENABLE), on ? 1u : 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool QelChannel::getVirtualDelayEnable() const {
    return readWord(vorn, propertyAddress(VIRTUALDELAY_ENABLE)) != 0;
}

// ---------------------------------------------------------------------------
// Edge requests

std::unique_ptr<QelChannel::EdgeRequest> QelChannel::requestEdge(edgeTrigger_type edges) {
    if (static_cast<uint8_t>(edges) > BOTH)
        throw std::invalid_argument(fmt::format("Invalid edge value {:d}", static_cast<unsigned>(edges)));
    if ((edges & FALLING) && index == 0) {
        const edgeTrigger_type narrowed = edges == BOTH ? RISING : NONE;
        QEL_LOG_WARN("Ignoring FALLING request on SYNC, request changed from {:s} to {:s}", edgeName(edges),
                     edgeName(narrowed));
        edges = narrowed;
    }
    return std::unique_ptr<EdgeRequest>(new EdgeRequest(this, edges));
}

std::unique_ptr<QelChannel::EdgeRequest> QelChannel::requestEdge() {
    return std::unique_ptr<EdgeRequest>(new EdgeRequest(this));
}

QelChannel::EdgeRequest::EdgeRequest(QelChannel* channel, edgeTrigger_type edge) : channel(channel), edge(edge) {
    impl& im = *channel->pimpl;
    std::lock_guard lock(im.edgeMutex);
    if (edge & RISING) ++im.rising_count;
    if (edge & FALLING) ++im.falling_count;
    QEL_LOG_TRACE("Creating request of {:s} on ch {:d}", edgeName(edge), channel->index);
    try {
        channel->updateEdges();
    } catch (...) {
        // No request object reaches the caller, so nobody could release this
        // count: take it back.
        if (edge & RISING) --im.rising_count;
        if (edge & FALLING) --im.falling_count;
        throw;
    }
}

QelChannel::EdgeRequest::EdgeRequest(QelChannel* channel) : channel(channel), edge(std::nullopt) {
    impl& im = *channel->pimpl;
    std::lock_guard lock(im.edgeMutex);
    ++im.any_count;
    QEL_LOG_TRACE("Creating request of {:s} on ch {:d}", "ANY", channel->index);
    try {
        channel->updateEdges();
    } catch (...) {
        --im.any_count;
        throw;
    }
}

QelChannel::EdgeRequest::~EdgeRequest() {
    impl& im = *channel->pimpl;
    std::lock_guard lock(im.edgeMutex);
    if (edge) {
        if (*edge & RISING) {
            if (im.rising_count > 0)
                --im.rising_count;
            else
                QEL_LOG_ERROR("Internal error: rising_count is zero, but request object were still around");
        }
        if (*edge & FALLING) {
            if (im.falling_count > 0)
                --im.falling_count;
            else
                QEL_LOG_ERROR("Internal error: falling_count is zero, but request object were still around");
        }
    } else {
        if (im.any_count > 0)
            --im.any_count;
        else
            QEL_LOG_ERROR("Internal error: any_count is zero, but request object were still around");
    }
    QEL_LOG_TRACE("Destroyed EdgeRequest on ch {:d}", channel->index);
    try {
        channel->updateEdges();
    } catch (const mme_defs::device_disconnected&) {
        // The link is gone: the board forgets its edges with it.
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Error while releasing edge, will be relased on next edge request or release ({:s})",
                      e.what());
    }
}

// Runs with edgeMutex held.
void QelChannel::updateEdges() {
    const impl& im = *pimpl;
    const edgeTrigger_type current = getEdge(false);
    const auto singleEdge = [](edgeTrigger_type e) { return e == RISING || e == FALLING; };

    edgeTrigger_type wanted;
    if (im.rising_count > 0 && im.falling_count > 0)
        wanted = BOTH;
    else if (im.rising_count > 0)
        wanted = RISING;
    else if (im.falling_count > 0)
        wanted = FALLING;
    else if (im.any_count > 0) {
        if (singleEdge(current)) return;
        wanted = RISING;
    } else
        wanted = NONE;

    if ((wanted & FALLING) && index == 0) {
        QEL_LOG_ERROR("Internal error : can't request FALLING on SYNC");
        if (im.any_count == 0)
            wanted = static_cast<edgeTrigger_type>(wanted & RISING);
        else if (wanted == BOTH)
            wanted = RISING;
        else {
            if (singleEdge(current)) return;
            wanted = RISING;
        }
    }

    if (wanted == current) return;
    QEL_LOG_TRACE("InputLogic changed from {:s} to {:s}", edgeName(current), edgeName(wanted));
    set(EDGETRIGGER, wanted);
}

// ---------------------------------------------------------------------------
// Calibration tables

std::future<std::vector<uint32_t>> QelChannel::getCT(std::chrono::seconds timeout) {
    static constexpr const char* busyText = "Another CT acquisition is in progress. CT FSM status != IDLE";
    std::lock_guard request(pimpl->requestMutex);
    {
        // Ours until its task has ended, whatever the board shows meanwhile
        // (an abort makes it idle before the task has noticed).
        std::lock_guard lock(pimpl->taskMutex);
        if (pimpl->tasks > 0) throw std::runtime_error(busyText);
    }
    if (readWord(vorn, registerAddress(CT_BLOCK, CT_STATUS_WORD)) != CT_STATUS_IDLE)
        throw std::runtime_error(busyText);

    {
        std::lock_guard lock(pimpl->taskMutex);
        ++pimpl->tasks;
        pimpl->abortsAtRequest = pimpl->aborts;
    }
    // Counted before the request, uncounted as the task's last access to the
    // channel: the destructor waits for the count, and getCT refuses while
    // it is not 0.
    struct TaskCount {
        impl& im;
        ~TaskCount() {
            std::lock_guard lock(im.taskMutex);
            --im.tasks;
            im.taskCv.notify_all();
        }
    };
    // The request is made here, not on the task: when getCT returns, the
    // table machine is busy, so that a second getCT is refused and an
    // abortCT cannot reach the board before the request it is meant to end.
    const auto start = std::chrono::steady_clock::now();
    try {
        writeWord(vorn, registerAddress(CT_BLOCK, CT_REQUEST_WORD), CT_REQUEST);
    } catch (...) {
        // A failure of the acquisition: it reaches the caller through the
        // future, like every other.
        TaskCount undo{*pimpl};
        std::promise<std::vector<uint32_t>> failed;
        failed.set_exception(std::current_exception());
        return failed.get_future();
    }
    QEL_LOG_DEBUG("CT requested, waiting for end of current calibration stream...");
    try {
        return std::async(std::launch::async, [this, timeout, start] {
            TaskCount count{*pimpl};
            return getCT_internal(timeout, start);
        });
    } catch (...) {
        // No task: the machine must not stay busy with nobody to read it.
        TaskCount undo{*pimpl};
        try {
            writeWord(vorn, registerAddress(CT_BLOCK, CT_ABORT_WORD), 0);
        } catch (const std::exception& e) {
            QEL_LOG_WARN("Failed to abort the CT request of channel {:d}: {:s}", index, e.what());
        }
        throw;
    }
}

void QelChannel::abortCT() {
    std::lock_guard request(pimpl->requestMutex);
    {
        std::lock_guard lock(pimpl->taskMutex);
        ++pimpl->aborts;
        pimpl->taskCv.notify_all();
    }
    writeWord(vorn, registerAddress(CT_BLOCK, CT_ABORT_WORD), 0);
}

std::vector<uint32_t> QelChannel::getCT_internal(std::chrono::seconds timeout,
                                                std::chrono::steady_clock::time_point start) {
    using clock = std::chrono::steady_clock;
    const bool hasDeadline = timeout.count() > 0;
    const auto deadline = start + timeout;
    const auto timedOut = [&] { return hasDeadline && clock::now() > deadline; };
    static constexpr const char* timeoutText = "Timeout waiting for calibration data. Is the channel receiving data?";

    const uint32_t statusAddr = registerAddress(CT_BLOCK, CT_STATUS_WORD);
    const uint32_t dataAddr = registerAddress(CT_BLOCK, CT_DATA_WORD);
    // Data reads go to the link directly: the slave error they may answer
    // means "not ready yet" and is no failure.
    const auto readData = [&] { return vorn.read(dataAddr, 1, mme_common::BurstType::INCR).get(); };

    // The request was written by getCT. Wait for the running calibration
    // stream to end.
    for (;;) {
        if (readWord(vorn, statusAddr) == CT_STATUS_STREAM_ENDED) break;
        pimpl->pauseUnlessAborted();
        if (timedOut()) {
            abortCT();
            throw std::runtime_error(timeoutText);
        }
        if (readWord(vorn, statusAddr) == CT_STATUS_IDLE) throw std::runtime_error("Operation aborted");
    }
    QEL_LOG_DEBUG("CT stream ended. Waiting for next calibration stream...");

    // Wait for the first entry.
    auto [ec, data] = readData();
    while (ec == make_error_code(mme_error::slave_error)) {
        pimpl->pauseUnlessAborted();
        if (timedOut()) {
            abortCT();
            throw std::runtime_error(timeoutText);
        }
        std::tie(ec, data) = readData();
        if (readWord(vorn, statusAddr) == CT_STATUS_IDLE) throw std::runtime_error("Operation aborted");
    }
    if (ec) {
        QEL_LOG_ERROR("Received error while reading CT: {:s}", ec.message());
        abortCT();
        throw std::runtime_error("Received error while reading CT");
    }

    QEL_LOG_DEBUG("Got first element.");
    const std::size_t expected = std::size_t{1} << bitUncalibrated;
    // A board whose table machine never returns to idle would otherwise
    // stream for ever.
    const std::size_t limit = 2 * expected;
    std::vector<uint32_t> table;
    table.reserve(expected);
    table.push_back(data.at(0));
    pimpl->pause();

    unsigned errors = 0;
    do {
        pimpl->checkClosing();
        if (table.size() >= limit) {
            QEL_LOG_ERROR("CT longer than {:d} entries and still streaming, aborting", limit);
            abortCT();
            throw std::runtime_error(fmt::format("CT exceeds {:d} entries without end of stream", limit));
        }
        std::tie(ec, data) = readData();
        if (ec) {
            if (++errors == CT_MAX_CONSECUTIVE_ERRORS) {
                abortCT();
                throw std::runtime_error("Received 10 errors while reading data");
            }
            QEL_LOG_INFO("Error while reading: {:s} - retrying", ec.message());
            pimpl->pause();
        } else {
            table.push_back(data.at(0));
            errors = 0;
        }
    } while (readWord(vorn, statusAddr) != CT_STATUS_IDLE);

    if (table.size() == expected)
        QEL_LOG_INFO("CT length is OK");
    else
        QEL_LOG_WARN("Unexpected CT length (was {:d}, expected {:d})", table.size(), expected);
    QEL_LOG_INFO("Took {:d} seconds to acquire CT",
                 std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count());
    return table;
}

// ---------------------------------------------------------------------------
// Test hooks

struct QelChannelTestAccess {
    static QelChannel::impl& im(const QelChannel& c) { return *c.pimpl; }
    static void update(QelChannel& c) { c.updateEdges(); }
};

namespace qel_test {

void setCTPollPeriod(std::chrono::microseconds period) {
    pollPeriodUs = period.count() > 0 ? period.count() : defaultPollPeriod.count();
}

std::chrono::microseconds ctPollPeriod() {
    return pollPeriod();
}

EdgeCounts edgeCounts(const QelChannel& channel) {
    auto& im = QelChannelTestAccess::im(channel);
    std::lock_guard lock(im.edgeMutex);
    return {im.rising_count, im.falling_count, im.any_count};
}

void updateEdgesWith(QelChannel& channel, EdgeCounts counts) {
    auto& im = QelChannelTestAccess::im(channel);
    std::lock_guard lock(im.edgeMutex);
    im.rising_count = counts.rising;
    im.falling_count = counts.falling;
    im.any_count = counts.any;
    QelChannelTestAccess::update(channel);
}

unsigned runningCTTasks(const QelChannel& channel) {
    auto& im = QelChannelTestAccess::im(channel);
    std::lock_guard lock(im.taskMutex);
    return im.tasks;
}

}  // namespace qel_test
