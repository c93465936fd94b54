/*
 * Turns the raw stream of a hardware histogrammer into bin counts and status for waiting threads
 * and a user callback. Each packet is unpacked and then judged by its decoded length: a full
 * window updates the accumulator, a single word ends the acquisition, and other lengths are
 * dropped with a warning. Bins and status are guarded by the accumulator's mutex and the callback
 * by its own, taken in that order wherever both are needed.
 */
#include "histwindowpath.h"

#include "qellogging.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>

namespace {

// Values per raw word by its top three bits.
constexpr uint8_t FIELDS[8] = {2, 2, 3, 3, 4, 5, 7, 1};
// The tag for seven 4-bit fields with all of them zero; decode can skip it because its output
// starts zero-filled.
constexpr uint32_t SEVEN_ZEROS = 0xC0000000u;

// Takes the lowest bits first. The word 0x40300801 has the top bits 010, so it is read as three
// 10-bit fields and gives 1, 2, 3.
template <unsigned N, unsigned W>
inline uint32_t* unpack(uint32_t word, uint32_t* out) {
    constexpr uint32_t mask = (uint32_t(1) << W) - 1;
    for (unsigned i = 0; i < N; ++i) {
        out[i] = word & mask;
        word >>= W;
    }
    return out + N;
}

const char* flag(bool b) { return b ? "TRUE" : "FALSE"; }

}  // namespace

// ---- Accumulator (declared with the module) ----

QelHistogrammerModule::Accumulator::Accumulator() : status() {}

// Leaves winID and running as they are, and takes no lock itself.
void QelHistogrammerModule::Accumulator::reset() {
    std::fill(bins.begin(), bins.end(), 0);
    status.overflow = false;
    status.lost = false;
}

// When accumulating, overflow and lost stay set once seen, until reset; otherwise they describe
// this window alone. The first three words are the header, and bins beyond the window's length
// keep their old values.
void QelHistogrammerModule::Accumulator::newData(const std::vector<uint32_t>& window, const Status& s,
                                                 bool accumulate) {
    const std::size_t n = std::min(window.size() < 3 ? std::size_t(0) : window.size() - 3, bins.size());
    const uint32_t* __restrict src = window.data() + 3;
    uint64_t* __restrict dst = bins.data();
    if (accumulate) {
        for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
        status.overflow = status.overflow || s.overflow;
        status.lost = status.lost || s.lost;
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
        status.overflow = s.overflow;
        status.lost = s.lost;
    }
    status.winID = s.winID;
    status.running = s.running;
}

// ---- HistWindowPath ----

HistWindowPath::HistWindowPath(uint64_t maxBins) : usedBins(maxBins) {
    accumulator.bins.assign(maxBins, 0);
}

std::vector<uint32_t> HistWindowPath::decode(const std::vector<uint32_t>& raw, std::size_t expected) {
    // Size the output exactly first: one pass over the code bits is far
    // cheaper than a capacity check per value, and the zero fill already
    // writes the bins that 0xC0000000 stands for.
    std::size_t total = 0;
    for (uint32_t w : raw) total += FIELDS[w >> 29];
    std::vector<uint32_t> out;
    out.reserve(std::max(total, expected));
    out.resize(total);
    uint32_t* p = out.data();
    for (uint32_t w : raw) {
        if (w == SEVEN_ZEROS) {
            p += 7;
            continue;
        }
        // Codes 0 to 3 are really two-bit tags: the third bit already belongs to the data, as 2 x
        // 15 and 3 x 10 both fill 30 bits.
        switch (w >> 29) {
        case 0:
        case 1: p = unpack<2, 15>(w, p); break;
        case 2:
        case 3: p = unpack<3, 10>(w, p); break;
        case 4: p = unpack<4, 7>(w, p); break;
        case 5: p = unpack<5, 5>(w, p); break;
        case 6: p = unpack<7, 4>(w, p); break;
        default: *p++ = w & 0x1FFFFFFFu; break;
        }
    }
    return out;
}

// The length test uses decoded words. A window has at least its 3 header words, so a single word
// cannot be taken for one. A packet of wrong length leaves lastWinID alone, so the gap shows up at
// the next window.
HistWindowPath::Kind HistWindowPath::handle(std::vector<uint32_t> raw) {
    const uint64_t used = usedBins.load(std::memory_order_relaxed);
    const std::vector<uint32_t> window = decode(raw, used + 3);
    // Taken before the swap below empties raw.
    const std::size_t rawWords = raw.size();
    {
        std::vector<uint32_t> freed;
        freed.swap(raw);  // the raw window is not needed past this point
    }
    QEL_LOG_TRACE("Compression razio: {:.1f}",
                  window.empty() ? 0.0 : double(rawWords) * 100.0 / double(window.size()));
    rawWordsTotal.fetch_add(rawWords, std::memory_order_relaxed);
    decodedWordsTotal.fetch_add(window.size(), std::memory_order_relaxed);

    if (window.size() == used + 3) {
        processWindow(window);
        return Kind::window;
    }
    if (window.size() == 1) {
        endOfAcquisition();
        return Kind::end;
    }
    QEL_LOG_WARN("Received stream with wrong length: {:d} instead of {:d}", window.size(), used + 3);
    return Kind::wrongLength;
}

void HistWindowPath::processWindow(const std::vector<uint32_t>& window) {
    uint32_t id = window[1];
    bool lost = false;
    // The first window is renumbered to 0 whatever ID it carries, so the next one is expected to
    // have ID 1. Its bins still reach the accumulator, but neither the callback nor the waiters
    // are told of it.
    if (firstWindow.load()) {
        uint32_t integral = 0;
        for (std::size_t i = 3; i < window.size(); ++i) integral += window[i];
        if (integral != 0) {
            QEL_LOG_WARN(
                "First window ID contains events (Integral = {:d}). Maybe histogrammer was not stopped correctly?",
                integral);
        } else {
            QEL_LOG_TRACE("Received first win. Integral: {:d} - ID: 0x{:08x}", 0, id);
        }
        firstWindow.store(false);
        id = 0;
    } else if (id != lastWinID + 1) {
        // After window 5, ID 8 gives 8 - 5 - 1 = 2 lost windows.
        QEL_LOG_DEBUG("Lost {:d} windows", uint32_t(id - lastWinID - 1));
        lost = true;
    }
    lastWinID = id;

    const Status s(id, (window[2] & 1u) != 0, true, lost);
    QEL_LOG_TRACE("Popped win from queue:");
    QEL_LOG_TRACE("\tHID      : {:d}", window.back());
    QEL_LOG_TRACE("\tWin ID   : {:d}", s.winID);
    QEL_LOG_TRACE("\tBin OF   : {:s}", flag(s.overflow));
    QEL_LOG_TRACE("\tRunning  : {:s}", flag(s.running));
    QEL_LOG_TRACE("\t(last)   : {:s}", flag((window[2] & 2u) != 0));
    QEL_LOG_TRACE("\tLost     : {:s}", flag(s.lost));

    {
        std::lock_guard accLock(accumulator.mutex);
        accumulator.newData(window, s, accumulate.load());
        // The callback runs with both mutexes held, so it must not call setCallback or lock the
        // accumulator, and a slow one delays the stream.
        std::lock_guard cbLock(callbackMutex);
        if (userCallback && s.winID != 0) callUser(accumulator.status);
    }
    if (s.winID != 0) accumulator.cv.notify_all();
}

void HistWindowPath::endOfAcquisition() {
    QEL_LOG_TRACE("Received packet with size = 1, hw histogram stopped");
    const uint64_t rawTotal = rawWordsTotal.load(std::memory_order_relaxed);
    const uint64_t decodedTotal = decodedWordsTotal.load(std::memory_order_relaxed);
    QEL_LOG_DEBUG("transferred {:d} kiB (uncompressed size: {:d} kiB) - compression ratio: {:.1f} %",
                  rawTotal * 4 / 1024, decodedTotal * 4 / 1024,
                  decodedTotal == 0 ? 0.0 : double(rawTotal) * 100.0 / double(decodedTotal));
    finish();
}

// Unlike processWindow, this calls the callback whatever the window ID, so that it sees running go
// false even if only the first window arrived.
void HistWindowPath::finish() {
    {
        std::lock_guard accLock(accumulator.mutex);
        accumulator.status.running = false;
        std::lock_guard cbLock(callbackMutex);
        if (userCallback) callUser(accumulator.status);
    }
    // Runs after both locks are released, so the handler may take them itself.
    if (onEnd) onEnd();
    // A caller waiting for the end of the acquisition (status.running false)
    // must be woken too, not only the waiters for windows.
    accumulator.cv.notify_all();
}

// Blocks while a callback is running, because callUser is called with this mutex held.
void HistWindowPath::setCallback(Callback fn) {
    std::lock_guard lock(callbackMutex);
    Callback old = std::move(userCallback);
    userCallback = std::move(fn);
    old = nullptr;  // destroyed under the mutex: no call of it is running or can start
}

void HistWindowPath::callUser(const Status& s) {
    try {
        // Exceptions from user code stop here, so that they cannot break off the handling of the
        // stream.
        userCallback(accumulator.bins, s);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds with this exception; it must be passed on, as swallowing it
        // in the catch-all below would abort the process.
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Histogram callback threw an exception: {:s}", e.what());
    } catch (...) {
        QEL_LOG_ERROR("Histogram callback threw an unknown exception");
    }
}
