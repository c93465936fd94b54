#include "modules/qeloldhistogrammermodule.h"

#include "modulehandle.h"
#include "modules/virtual/qelmodule.h"
#include "oldhistpushpath.h"
#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace {

// Register offsets from the module's bus address.
constexpr uint32_t REG_BIN_ADDR_WIDTH = 0x100;
constexpr uint32_t REG_BIN_DATA_WIDTH = 0x104;
constexpr uint32_t REG_OVERFLOW_BIT = 0x108;
constexpr uint32_t REG_MODE = 0x10C;
constexpr uint32_t REG_MEAS_CH = 0x200;
constexpr uint32_t REG_REF_CH = 0x204;
constexpr uint32_t REG_BIT_TRUNC = 0x208;
constexpr uint32_t REG_TIME_OFFSET = 0x20C;
constexpr uint32_t REG_EVENTS_TRIG = 0x210;  // two words
constexpr uint32_t REG_TIME_TRIG = 0x218;    // two words
constexpr uint32_t REG_PUSH = 0x300;
constexpr uint32_t REG_RESET = 0x400;
constexpr uint32_t REG_START = 0x404;
constexpr uint32_t REG_PAUSE = 0x408;  // reads nonzero while integrating
constexpr uint32_t REG_FORCE_PUSH = 0x40C;
constexpr uint32_t REG_AUTO_PUSH_ON = 0x410;  // reads nonzero while enabled
constexpr uint32_t REG_AUTO_PUSH_OFF = 0x414;

constexpr uint32_t RISING_BIT = 0x80000000u;
// 2^24 bins are 128 MiB of 64-bit sums; a wider address is a broken board
// description (and 32 or more would not even shift).
constexpr uint32_t MAX_BIN_ADDR_WIDTH = 24;
constexpr double TWO_POW_64 = 18446744073709551616.0;

std::error_code success() { return std::error_code(0, std::system_category()); }
std::error_code invalidArgument() { return std::make_error_code(std::errc::invalid_argument); }

QelChannel::edgeTrigger_type edgeOfWord(uint32_t word) {
    return (word & RISING_BIT) ? QelChannel::RISING : QelChannel::FALLING;
}

// The bit truncation for a (fractional) exponent: clamped to what the
// register holds before the conversion, so that a width below one LSB gives
// the narrowest setting rather than wrapping around to a wide one.
uint8_t bitTruncOf(double t) {
    if (std::isnan(t)) return 0;
    return static_cast<uint8_t>(static_cast<int32_t>(std::clamp(t, 0.0, 255.0)));
}

bool debugEnabled() { return libqelLog::detail::enabled(spdlog::level::debug); }
bool traceEnabled() { return libqelLog::detail::enabled(spdlog::level::trace); }

}  // namespace

struct QelOldHistogrammerModule::impl {
    // Every push libvorn delivers passes this gate. Removing the range waits
    // for a push in flight, but on a lost link the removal is refused without
    // waiting; closing the gate (under its mutex, which a delivery holds)
    // makes sure no delivery runs once the module starts freeing its state.
    struct PushGate {
        std::mutex mtx;
        impl* target = nullptr;
    };

    impl(QelOldHistogrammerModule& owner, QelModule& converter)
        : owner(owner), converter(converter), lsb(converter.LSB) {}

    QelOldHistogrammerModule& owner;

    QelModule& converter;
    std::mutex channels_mtx;
    ChannelSelection refCH{0, QelChannel::FALLING};
    ChannelSelection measCH{0, QelChannel::FALLING};
    // Atomic because the push path's trace lines read it on the reader thread.
    std::atomic<uint8_t> bitTrunc{0};
    uint32_t timeOffset = 0;
    std::vector<uint64_t> bins;
    std::mutex histogramData_mtx;
    std::mutex userCaller_mtx;
    std::condition_variable userCaller_cv;
    qel_oldhist::PushQueue pushQueue;
    bool stateChanged = false;
    std::thread userCallerThread;
    // A user callback and its calls, guarded by userCaller_mtx. The thread
    // takes the callback just before each call and shares it for the call's
    // length; a setter waits (on callbackDone_cv) for the call of the
    // callback it replaced, so that no call of a replaced callback runs or
    // starts once the setter has returned.
    template <class F>
    struct CallbackSlot {
        std::shared_ptr<F> fn;
        bool inCall = false;
        uint64_t callsStarted = 0;
    };
    std::condition_variable callbackDone_cv;
    CallbackSlot<BinsCallback> callback;
    CallbackSlot<StateChangeCallback> stateChangeCallback;
    uint64_t timeTrig = 0;
    uint64_t eventsTrig = 0;
    std::atomic<bool> started{false};
    bool autoPush = false;
    std::atomic<bool> stopThread{false};
    std::atomic<uint32_t> sessionCounter{2};
    const double lsb;
    std::unique_ptr<QelChannel::EdgeRequest> measEdgeRequest;
    std::unique_ptr<QelChannel::EdgeRequest> refEdgeRequest;

    std::shared_ptr<PushGate> gate;
    bool rangeRegistered = false;

    uint32_t pushAddress() const { return owner.hwAddr + REG_PUSH; }

    void internalRCallback(uint32_t address, std::vector<uint32_t> words, std::error_code ec, uint32_t tid);
    qel_oldhist::FlushResult flushQueue(std::unique_lock<std::mutex>& userCallerLock);
    void userCaller();
    void raiseStateChange();
    template <class F>
    void replaceCallback(CallbackSlot<F>& slot, F fn);
    template <class F>
    bool hasCallback(CallbackSlot<F>& slot);
    // Calls the slot's callback, if one is set, with `args`; an exception it
    // throws is logged with `what`.
    template <class F, class... A>
    void callCallback(CallbackSlot<F>& slot, const char* what, A&&... args);
    void registerPushRange();
    // Removes the push range, closes the gate and stops the thread; what the
    // destructor does after its pause, and what a failed construction undoes.
    void stopDataPath() noexcept;
};

// ---------------------------------------------------------------- construction

QelOldHistogrammerModule::QelOldHistogrammerModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                   QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(5, 0, 0)),
      BIN_DATA_WIDTH(readWord(vorn, hwAddr + REG_BIN_DATA_WIDTH)),
      BIN_ADDR_WIDTH(readWord(vorn, hwAddr + REG_BIN_ADDR_WIDTH)),
      OVERFLOW_BIT(readWord(vorn, hwAddr + REG_OVERFLOW_BIT)) {
    const uint32_t mode = readWord(vorn, hwAddr + REG_MODE);

    checkTypeID();
    checkPresence();
    if (BIN_ADDR_WIDTH > MAX_BIN_ADDR_WIDTH) {
        QEL_LOG_ERROR("Histogram bin address width {:d} at 0x{:08x} exceeds the maximum of {:d}", BIN_ADDR_WIDTH,
                      hwAddr, MAX_BIN_ADDR_WIDTH);
        throw std::out_of_range(fmt::format("Histogram bin address width {} exceeds the maximum of {}",
                                            BIN_ADDR_WIDTH, MAX_BIN_ADDR_WIDTH));
    }

    QelModule& converter = qel_modules::moduleByHandle<QelModule>(backend, this->node->getMetadata(0));

    pimpl = std::make_unique<impl>(*this, converter);
    // Ready before the range is registered: a board left integrating may
    // push at once, and the push path checks against the bin count.
    pimpl->started = false;
    pimpl->sessionCounter = 2;
    pimpl->bins.assign(std::size_t{1} << BIN_ADDR_WIDTH, 0);
    pimpl->registerPushRange();
    try {
        pimpl->bitTrunc = static_cast<uint8_t>(readWord(vorn, hwAddr + REG_BIT_TRUNC) & 0xFF);
        pimpl->timeOffset = readWord(vorn, hwAddr + REG_TIME_OFFSET);
        pimpl->autoPush = readWord(vorn, hwAddr + REG_AUTO_PUSH_ON) != 0;
        const uint32_t meas = readWord(vorn, hwAddr + REG_MEAS_CH);
        const uint32_t ref = readWord(vorn, hwAddr + REG_REF_CH);
        {
            // The edge is bit 31 of the same words: after a restart the
            // selection the board holds is reported and requested as it is.
            std::lock_guard lock(pimpl->channels_mtx);
            pimpl->measCH = {static_cast<uint16_t>(meas & 0xFFFF), edgeOfWord(meas)};
            pimpl->refCH = {static_cast<uint16_t>(ref & 0xFFFF), edgeOfWord(ref)};
        }
        getTimeTrig(true);
        getEventsTrig(true);

        QEL_LOG_DEBUG("BIN_DATA_WIDTH: {:d}", BIN_DATA_WIDTH);
        QEL_LOG_DEBUG("BIN_ADDR_WIDTH: {:d}", BIN_ADDR_WIDTH);
        QEL_LOG_DEBUG("OVERFLOW_BIT  : {:d}", OVERFLOW_BIT);
        const std::string modeText =
            std::string((mode & 0x1) ? "Negative and positive events, " : "Positive events only, ") +
            ((mode & 0x2) ? "multiple shots " : "single shot ");
        QEL_LOG_DEBUG("Operation mode: {:s} (0x{:08x})", modeText, readWord(vorn, hwAddr + REG_MODE));

        pimpl->userCallerThread = std::thread([p = pimpl.get()] { p->userCaller(); });
    } catch (...) {
        pimpl->stopDataPath();
        throw;
    }
}

void QelOldHistogrammerModule::impl::registerPushRange() {
    gate = std::make_shared<PushGate>();
    gate->target = this;
    const uint32_t address = pushAddress();
    const std::error_code ec = owner.vorn.setRangeCallback(
        address, address,
        [g = gate](uint32_t addr, std::vector<uint32_t> words, mme_common::BurstType, std::error_code status,
                   uint32_t tid) {
            std::lock_guard lock(g->mtx);
            if (g->target) g->target->internalRCallback(addr, std::move(words), status, tid);
        },
        {});
    if (ec) {
        // Without the range the module would never see a push.
        QEL_LOG_ERROR("Failed to register push callback at 0x{:08x}: {:s}", address, ec.message());
        throw std::runtime_error(
            fmt::format("Unable to register the push callback at 0x{:08x}: {}", address, ec.message()));
    }
    rangeRegistered = true;
}

void QelOldHistogrammerModule::impl::stopDataPath() noexcept {
    if (rangeRegistered) {
        rangeRegistered = false;
        try {
            owner.vorn.deleteRangeCallback(pushAddress());
        } catch (const std::exception&) {
            // A lost link refuses the removal; the gate below still holds.
        }
    }
    if (gate) {
        std::lock_guard lock(gate->mtx);
        gate->target = nullptr;
    }
    {
        std::lock_guard lock(userCaller_mtx);
        stopThread = true;
    }
    userCaller_cv.notify_all();
    if (userCallerThread.joinable()) userCallerThread.join();
}

QelOldHistogrammerModule::~QelOldHistogrammerModule() {
    QEL_LOG_TRACE("Histogrammer destructor called");
    try {
        pauseIntegration();
    } catch (const std::exception&) {
        // A lost link: nothing to stop on the board any more.
    }
    pimpl->stopDataPath();
    pimpl->refEdgeRequest.reset();
    pimpl->measEdgeRequest.reset();
    pimpl.reset();
}

const char* QelOldHistogrammerModule::name() const { return NAME; }
uint32_t QelOldHistogrammerModule::typeID() const { return TID; }

// ---------------------------------------------------------------- register access

namespace {

std::error_code writeWords(Vorn& vorn, uint32_t address, std::initializer_list<uint32_t> words) {
    auto data = std::make_shared<const std::vector<uint32_t>>(words);
    return vorn.write(address, std::move(data), mme_common::BurstType::INCR).get();
}

uint64_t readTwoWords(Vorn& vorn, uint32_t address) {
    auto [ec, words] = vorn.read(address, 2, mme_common::BurstType::INCR).get();
    if (ec) {
        QEL_LOG_ERROR("Error reading 2 words from 0x{:08x}: {:s}", address, ec.message());
        throw CommunicationException(address, 1, ec);
    }
    if (words.size() < 2)
        throw std::out_of_range(fmt::format("Read of 2 words from 0x{:08x} returned {}", address, words.size()));
    return uint64_t{words[0]} | uint64_t{words[1]} << 32;
}

}  // namespace

// ---------------------------------------------------------------- getters

bool QelOldHistogrammerModule::isStarted(bool bypassCache) {
    if (bypassCache) pimpl->started = readWord(vorn, hwAddr + REG_PAUSE) != 0;
    return pimpl->started;
}

bool QelOldHistogrammerModule::getAutoPush(bool bypassCache) {
    if (bypassCache) pimpl->autoPush = readWord(vorn, hwAddr + REG_AUTO_PUSH_ON) != 0;
    return pimpl->autoPush;
}

uint8_t QelOldHistogrammerModule::getBitTrunc(bool bypassCache) {
    if (bypassCache) pimpl->bitTrunc = static_cast<uint8_t>(readWord(vorn, hwAddr + REG_BIT_TRUNC) & 0xFF);
    return pimpl->bitTrunc;
}

uint32_t QelOldHistogrammerModule::getTimeOffsetBit(bool bypassCache) {
    if (bypassCache) pimpl->timeOffset = readWord(vorn, hwAddr + REG_TIME_OFFSET);
    return pimpl->timeOffset;
}

double QelOldHistogrammerModule::getTimeOffset(bool bypassCache) {
    return static_cast<double>(static_cast<int32_t>(getTimeOffsetBit(bypassCache))) * pimpl->lsb;
}

double QelOldHistogrammerModule::getBinW() {
    const int64_t exponent = int64_t{pimpl->bitTrunc.load()} - int64_t{pimpl->converter.bitResolution};
    return std::ldexp(pimpl->converter.period, static_cast<int>(exponent));
}

double QelOldHistogrammerModule::getFSR() {
    const int64_t exponent = int64_t{pimpl->bitTrunc.load()} + int64_t{BIN_ADDR_WIDTH} -
                             int64_t{pimpl->converter.bitResolution};
    return std::ldexp(pimpl->converter.period, static_cast<int>(exponent));
}

QelOldHistogrammerModule::ChannelSelection QelOldHistogrammerModule::getMeasCH() {
    std::lock_guard lock(pimpl->channels_mtx);
    return pimpl->measCH;
}

QelOldHistogrammerModule::ChannelSelection QelOldHistogrammerModule::getRefCH() {
    std::lock_guard lock(pimpl->channels_mtx);
    return pimpl->refCH;
}

std::pair<bool, double> QelOldHistogrammerModule::getTimeTrig(bool bypassCache) {
    if (bypassCache) pimpl->timeTrig = readTwoWords(vorn, hwAddr + REG_TIME_TRIG);
    return {pimpl->timeTrig != 0,
            static_cast<double>(pimpl->timeTrig) / static_cast<double>(pimpl->converter.koylFrequency)};
}

std::pair<bool, uint64_t> QelOldHistogrammerModule::getEventsTrig(bool bypassCache) {
    if (bypassCache) pimpl->eventsTrig = readTwoWords(vorn, hwAddr + REG_EVENTS_TRIG);
    return {pimpl->eventsTrig != 0, pimpl->eventsTrig};
}

double QelOldHistogrammerModule::TimeTrig_min() const {
    return 100.0 / static_cast<double>(pimpl->converter.koylFrequency);
}

double QelOldHistogrammerModule::TimeTrig_max() const {
    return TWO_POW_64 / static_cast<double>(pimpl->converter.koylFrequency);
}

// ---------------------------------------------------------------- configuration

std::error_code QelOldHistogrammerModule::setMeasCH(uint16_t ch, QelChannel::edgeTrigger_type edgeSensitivity,
                                                    bool reset) {
    return setCH(ch, edgeSensitivity, reset, pimpl->measCH, REG_MEAS_CH, "measure");
}

std::error_code QelOldHistogrammerModule::setRefCH(uint16_t ch, QelChannel::edgeTrigger_type edgeSensitivity,
                                                   bool reset) {
    return setCH(ch, edgeSensitivity, reset, pimpl->refCH, REG_REF_CH, "reference");
}

std::error_code QelOldHistogrammerModule::setCH(uint16_t ch, QelChannel::edgeTrigger_type edge, bool reset,
                                                ChannelSelection& selection, uint32_t offset, const char* label) {
    // The board must not integrate while its inputs change, also when the
    // new selection is then refused.
    pauseIntegration();
    QEL_LOG_DEBUG("Setting {:s} channel to {:d}", label, ch);
    if (ch >= pimpl->converter.ch_num) {
        QEL_LOG_WARN("Wrong channel number {:d} for {:s} channel", ch, label);
        return invalidArgument();
    }
    if (edge != QelChannel::RISING && edge != QelChannel::FALLING) {
        QEL_LOG_WARN("Only RISING and FALLING edge edgeSensitivity is supported!");
        return invalidArgument();
    }
    const uint32_t word = uint32_t{ch} | (edge == QelChannel::RISING ? RISING_BIT : 0u);
    if (const std::error_code ec = writeWords(vorn, hwAddr + offset, {word})) {
        QEL_LOG_ERROR("Failed to set {:s} channel: {:d}", label, ch);
        return ec;
    }
    {
        std::lock_guard lock(pimpl->channels_mtx);
        selection = {ch, edge};
    }
    if (reset) return resetBinsCount();
    return success();
}

std::error_code QelOldHistogrammerModule::setBitTrunc(uint8_t bitTrunc) {
    QEL_LOG_DEBUG("Setting bit trunc to {:d}", bitTrunc);
    // The timestamp's width with its extension bits, less the bin address.
    const uint32_t max = OVERFLOW_BIT + pimpl->converter.bitCoarse + pimpl->converter.bitResolution - BIN_ADDR_WIDTH;
    if (max < bitTrunc) {
        QEL_LOG_WARN("BIT trunc too large. Capping to {:d}", max);
        bitTrunc = static_cast<uint8_t>(max & 0xFF);
    }
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_BIT_TRUNC, {bitTrunc})) {
        QEL_LOG_ERROR("Failed to set bit trunc: {:s}", ec.message());
        return ec;
    }
    pimpl->bitTrunc = bitTrunc;
    return success();
}

std::error_code QelOldHistogrammerModule::setBinW(double x) {
    if (!(x > 0) || !std::isfinite(x)) {
        QEL_LOG_ERROR("Invalid bin width: {} s", x);
        return invalidArgument();
    }
    const double t = static_cast<double>(pimpl->converter.bitResolution) + std::log2(x / pimpl->converter.period);
    return setBitTrunc(bitTruncOf(t));
}

std::error_code QelOldHistogrammerModule::setFSR(double x) {
    if (!(x > 0) || !std::isfinite(x)) {
        QEL_LOG_ERROR("Invalid full-scale range: {} s", x);
        return invalidArgument();
    }
    const double t = std::ceil(std::log2(x / pimpl->converter.period) - static_cast<double>(BIN_ADDR_WIDTH) +
                               static_cast<double>(pimpl->converter.bitResolution));
    return setBitTrunc(bitTruncOf(t));
}

std::error_code QelOldHistogrammerModule::setTimeOffsetBit(int32_t time_offset) {
    QEL_LOG_DEBUG("Setting time offset to {:d}", time_offset);
    const uint32_t word = static_cast<uint32_t>(time_offset);
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_TIME_OFFSET, {word})) {
        QEL_LOG_ERROR("Failed to set time offset: {:s}", ec.message());
        return ec;
    }
    pimpl->timeOffset = word;
    return success();
}

std::error_code QelOldHistogrammerModule::setTimeOffset(double time_offset) {
    const double raw = std::trunc(time_offset / pimpl->lsb);
    if (!std::isfinite(raw) || raw < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        raw > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        QEL_LOG_ERROR("Invalid time offset: {} s is not a 32-bit count of {} s", time_offset, pimpl->lsb);
        return invalidArgument();
    }
    return setTimeOffsetBit(static_cast<int32_t>(raw));
}

std::error_code QelOldHistogrammerModule::setTimeTrig(double x) {
    const double f = static_cast<double>(pimpl->converter.koylFrequency);
    // Compared as a double first: the conversion of NaN, of negative values
    // and of 2^64 or more to an unsigned count is undefined.
    const double product = x * f;
    if (std::isnan(product)) {
        QEL_LOG_ERROR("Invalid time trigger: {} s", x);
        return invalidArgument();
    }
    uint64_t ticks;
    if (product >= TWO_POW_64)
        ticks = std::numeric_limits<uint64_t>::max();
    else if (product < 0)
        ticks = 0;
    else
        ticks = static_cast<uint64_t>(product);
    if (ticks <= 99) {
        QEL_LOG_WARN("Capping time trigger to {:f} s", 100.0 / f);
        ticks = 100;
    }
    QEL_LOG_DEBUG("Setting time trigger to {:d} ({:f} s)", ticks, static_cast<double>(ticks) / f);
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_TIME_TRIG,
                                              {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)})) {
        QEL_LOG_ERROR("Failed to set time trigger: {:s}", ec.message());
        return ec;
    }
    pimpl->timeTrig = ticks;
    resetBinsCount();
    return success();
}

std::error_code QelOldHistogrammerModule::disableTimeTrig() {
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_TIME_TRIG, {0u, 0u})) {
        QEL_LOG_ERROR("Failed to disable time trigger: {:s}", ec.message());
        return ec;
    }
    pimpl->timeTrig = 0;
    resetBinsCount();
    return success();
}

std::error_code QelOldHistogrammerModule::setEventsTrig(uint64_t count) {
    QEL_LOG_DEBUG("Setting events trigger to {:d}", count);
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_EVENTS_TRIG,
                                              {static_cast<uint32_t>(count), static_cast<uint32_t>(count >> 32)})) {
        QEL_LOG_ERROR("Failed to set events trigger: {:s}", ec.message());
        return ec;
    }
    pimpl->eventsTrig = count;
    resetBinsCount();
    return success();
}

std::error_code QelOldHistogrammerModule::disableEventsTrig() {
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_EVENTS_TRIG, {0u, 0u})) {
        QEL_LOG_ERROR("Failed to disable events trigger: {:s}", ec.message());
        return ec;
    }
    pimpl->eventsTrig = 0;
    resetBinsCount();
    return success();
}

std::error_code QelOldHistogrammerModule::setAutoPush(bool x) {
    if (x)
        QEL_LOG_DEBUG("Enabling auto push");
    else
        QEL_LOG_DEBUG("Disabling auto push");
    if (const std::error_code ec = writeWords(vorn, hwAddr + (x ? REG_AUTO_PUSH_ON : REG_AUTO_PUSH_OFF), {0u})) {
        if (x)
            QEL_LOG_ERROR("Failed to enable auto push: {:s}", ec.message());
        else
            QEL_LOG_ERROR("Failed to disable auto push: {:s}", ec.message());
        return ec;
    }
    pimpl->autoPush = x;
    return success();
}

std::error_code QelOldHistogrammerModule::forcePush() {
    QEL_LOG_DEBUG("Forcing data push");
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_FORCE_PUSH, {0u})) {
        QEL_LOG_ERROR("Failed to force data push: {:s}", ec.message());
        return ec;
    }
    return success();
}

// ---------------------------------------------------------------- integration

std::error_code QelOldHistogrammerModule::startIntegration() {
    impl& p = *pimpl;
    if (!p.started) {
        ChannelSelection meas, ref;
        {
            std::lock_guard lock(p.channels_mtx);
            meas = p.measCH;
            ref = p.refCH;
        }
        p.measEdgeRequest = p.converter.ch(meas.first).requestEdge(meas.second);
        p.refEdgeRequest = p.converter.ch(ref.first).requestEdge(ref.second);
    }
    // The expected tag moves on before the board learns it: a push of the
    // new session may arrive before the answer of the write (a short time
    // trigger), and must not be taken for a stale one. A refused or dropped
    // write takes the step back.
    const uint32_t tag = (p.sessionCounter.fetch_add(1) + 1) & 0xF;
    QEL_LOG_DEBUG("Starting integration, TSG: 0x{:08x}", tag);
    std::error_code ec;
    try {
        ec = writeWords(vorn, hwAddr + REG_START, {tag});
    } catch (...) {
        p.sessionCounter.fetch_sub(1);
        throw;
    }
    if (ec) {
        p.sessionCounter.fetch_sub(1);
        QEL_LOG_ERROR("Failed to start integration: {:s}", ec.message());
        return ec;
    }
    p.started = true;
    p.raiseStateChange();
    return success();
}

std::error_code QelOldHistogrammerModule::pauseIntegration() {
    impl& p = *pimpl;
    QEL_LOG_DEBUG("Pausing integration");
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_PAUSE, {0u})) {
        QEL_LOG_ERROR("Failed to pause integration: {:s}", ec.message());
        return ec;
    }
    if (p.started) {
        p.measEdgeRequest.reset();
        p.refEdgeRequest.reset();
    }
    p.started = false;
    p.raiseStateChange();
    return success();
}

std::error_code QelOldHistogrammerModule::resetBinsCount() {
    impl& p = *pimpl;
    QEL_LOG_DEBUG("Resetting hardware histogrammer");
    if (const std::error_code ec = writeWords(vorn, hwAddr + REG_RESET, {0u})) {
        QEL_LOG_ERROR("Resetting failed: {:s}", ec.message());
        return ec;
    }
    p.started = false;
    p.raiseStateChange();
    QEL_LOG_TRACE("Successfully reset HW hist");
    // Pushes of the old session still queued or on their way are dropped
    // rather than added to the fresh bins.
    p.sessionCounter.fetch_add(1);
    {
        std::lock_guard lock(p.histogramData_mtx);
        std::fill(p.bins.begin(), p.bins.end(), uint64_t{0});
    }
    QEL_LOG_TRACE("Successfully reset SW hist");
    return success();
}

void QelOldHistogrammerModule::impl::raiseStateChange() {
    {
        std::lock_guard lock(userCaller_mtx);
        stateChanged = true;
    }
    userCaller_cv.notify_all();
}

// ---------------------------------------------------------------- data path

std::pair<std::mutex&, const std::vector<uint64_t>&> QelOldHistogrammerModule::getBins() {
    return {pimpl->histogramData_mtx, pimpl->bins};
}

template <class F>
void QelOldHistogrammerModule::impl::replaceCallback(CallbackSlot<F>& slot, F fn) {
    std::shared_ptr<F> replacement = fn ? std::make_shared<F>(std::move(fn)) : nullptr;
    std::unique_lock lock(userCaller_mtx);
    std::shared_ptr<F> old = std::exchange(slot.fn, std::move(replacement));
    // From inside the callback the running call is the caller's own: it keeps
    // its share of the callback until it returns. Otherwise only the call
    // running at the swap is waited for; every later one uses the new
    // callback.
    if (old && slot.inCall && std::this_thread::get_id() != userCallerThread.get_id()) {
        const uint64_t running = slot.callsStarted;
        callbackDone_cv.wait(lock, [&] { return !slot.inCall || slot.callsStarted != running; });
    }
    lock.unlock();
    // Released without the lock (the user-caller thread dropped its share
    // before it marked the call done).
    old.reset();
}

template <class F>
bool QelOldHistogrammerModule::impl::hasCallback(CallbackSlot<F>& slot) {
    std::lock_guard lock(userCaller_mtx);
    return slot.fn != nullptr;
}

template <class F, class... A>
void QelOldHistogrammerModule::impl::callCallback(CallbackSlot<F>& slot, const char* what, A&&... args) {
    std::shared_ptr<F> fn;
    {
        std::lock_guard lock(userCaller_mtx);
        if (!slot.fn) return;
        fn = slot.fn;
        slot.inCall = true;
        ++slot.callsStarted;
    }
    // The share goes before the call is marked done, so that a waiting
    // setter holds the last one and releases the callback on its own thread.
    struct Done {
        impl& p;
        CallbackSlot<F>& slot;
        std::shared_ptr<F>& fn;
        ~Done() {
            fn.reset();
            {
                std::lock_guard lock(p.userCaller_mtx);
                slot.inCall = false;
            }
            p.callbackDone_cv.notify_all();
        }
    } done{*this, slot, fn};
    try {
        (*fn)(std::forward<A>(args)...);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("{:s} threw: {:s}", what, e.what());
    } catch (...) {
        QEL_LOG_ERROR("{:s} threw an unknown exception", what);
    }
}

void QelOldHistogrammerModule::setCallback(BinsCallback cb) {
    pimpl->replaceCallback(pimpl->callback, std::move(cb));
}

void QelOldHistogrammerModule::setStateChangeCallback(StateChangeCallback cb) {
    pimpl->replaceCallback(pimpl->stateChangeCallback, std::move(cb));
}

void QelOldHistogrammerModule::impl::internalRCallback(uint32_t address, std::vector<uint32_t> words,
                                                       std::error_code ec, uint32_t) {
    try {
        QEL_LOG_DEBUG("Called internalRCallback");
        if (debugEnabled()) {
            const uint32_t sw = sessionCounter.load() & 0xF;
            if (words.empty())
                QEL_LOG_DEBUG("Received {:d} words (STATUS = {:s}) sw|hw session tag: {:x}|none - StartAddr: 0x{:08x}",
                              words.size(), ec.message(), sw, address);
            else
                QEL_LOG_DEBUG("Received {:d} words (STATUS = {:s}) sw|hw session tag: {:x}|{:x} - StartAddr: 0x{:08x}",
                              words.size(), ec.message(), sw, words[0] & 0xF, address);
        }
        if (traceEnabled()) {
            QEL_LOG_TRACE("Bin width: {:f}.3f ps", owner.getBinW() * 1e12);
            QEL_LOG_TRACE("FSR      : {:f}.3f ns", owner.getFSR() * 1e9);
            QEL_LOG_TRACE("Bit trunc: {:d}", bitTrunc.load());
        }
        if (address != pushAddress()) {
            QEL_LOG_WARN("Received pushed data, but address is not associated with any function. Addr: 0x{:08x}",
                         address);
        } else if (words.size() != bins.size()) {
            QEL_LOG_ERROR("Discarding data sent from hardware histogrammer. Data len mismatch (received {:d} words, "
                          "expected {:d}) @ 0x{:08x}",
                          words.size(), bins.size(), address);
        } else if (ec) {
            QEL_LOG_ERROR("Discarding data sent from hardware histogrammer. Received VORN error: {:s} @ 0x{:08x}",
                          ec.message(), address);
        } else {
            qel_oldhist::enqueuePush(userCaller_mtx, userCaller_cv, pushQueue, std::move(words));
        }
        QEL_LOG_TRACE("End internalRCallback");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Histogrammer push at 0x{:08x} failed: {:s}", address, e.what());
    } catch (...) {
        QEL_LOG_ERROR("Histogrammer push at 0x{:08x} failed: unknown exception", address);
    }
}

qel_oldhist::FlushResult QelOldHistogrammerModule::impl::flushQueue(std::unique_lock<std::mutex>& userCallerLock) {
    // The queue is taken over whole and the lock released before the bins
    // are locked: the push path on the reader thread waits for
    // userCaller_mtx, and must not wait for whoever holds the bins.
    qel_oldhist::PushQueue taken;
    taken.swap(pushQueue);
    userCallerLock.unlock();
    return qel_oldhist::addTaken(taken, histogramData_mtx, bins, sessionCounter);
}

void QelOldHistogrammerModule::impl::userCaller() {
    QEL_LOG_TRACE("userCaller thread has been started");
    for (;;) {
        bool seen;
        qel_oldhist::FlushResult flushed;
        try {
            std::unique_lock lock(userCaller_mtx);
            QEL_LOG_TRACE("Worker thread: waiting...");
            userCaller_cv.wait(lock, [this] { return stopThread.load() || stateChanged || !pushQueue.empty(); });
            if (stopThread) return;  // pushes still queued are not added
            seen = std::exchange(stateChanged, false);
            QEL_LOG_TRACE("Worker thread: STOP waiting...");
            flushed = flushQueue(lock);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            // Growing a queue ran out of memory; the next pass tries again.
            QEL_LOG_ERROR("Histogrammer worker failed: {:s}", e.what());
            continue;
        }

        if (flushed.found) {
            // A board in single-shot mode stops by itself after its trigger
            // push; the changed state is reported in the next pass.
            try {
                const bool before = started.load();
                if (owner.isStarted(true) != before) {
                    std::lock_guard lock(userCaller_mtx);
                    stateChanged = true;
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("Failed to read the histogrammer state after a push: {:s}", e.what());
            }
        }

        // Each callback is taken just before its call: one replaced
        // meanwhile is not called any more.
        if (flushed.added && hasCallback(callback)) {
            QEL_LOG_DEBUG("Calling user callback");
            callCallback(callback, "Histogram callback", histogramData_mtx, std::as_const(bins));
            QEL_LOG_DEBUG("User callback ended");
        }

        // A change raised while no state change callback is set is consumed
        // without a report.
        if (seen && hasCallback(stateChangeCallback)) {
            bool s;
            try {
                s = owner.isStarted(true);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("Histogrammer state change report failed: {:s}", e.what());
                continue;
            }
            callCallback(stateChangeCallback, "Histogrammer state change callback", s);
        }
    }
}
