/*
 * Drives a flash controller that takes a request as a register write and answers later by pushing
 * a status word to the host. sendRequest writes the request and sleeps on a condition variable;
 * statusHandler, on the link's reader thread, decodes the pushed word and wakes it. Both meet in a
 * RequestState guarded by its mutex and held by shared pointer, so it can outlive the module.
 * readReg and writeReg build flash register access on such requests, moving the values through two
 * plain words of the controller.
 */
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

#include "bitstreamupdater_test_hooks.h"
#include "qellogging.h"
#include "requeststate.h"
#include "updater_timing.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

// Offsets from hwAddr. Writes to READ_REGS and WRITE_REGS are requests answered by a push to
// STATUS_PUSH; the words at 0x40 and 0x44 are read and written directly, with no status to wait
// for.
constexpr uint32_t STATUS_PUSH = 0x10;
constexpr uint32_t READ_REGS = 0x30;
constexpr uint32_t WRITE_REGS = 0x34;
constexpr uint32_t STATUS_REG_WORD = 0x40;
constexpr uint32_t CONFIG_REG_WORD = 0x44;

// Value 0, so a result that holds it tests false in "if (result)".
const std::error_code SUCCESS(0, std::system_category());

// The link announces its loss to no one a request could wait on: a waiting
// request looks at it this often.
constexpr std::chrono::milliseconds LINK_POLL{10};

enum class WaitEnd { ready, timedOut, linkLost };

// Waits under `lock` until `ready` holds, `deadline` passes or the link is
// lost; what is ready is taken even when the link went meanwhile.
template <class Ready>
WaitEnd waitForStatus(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::chrono::steady_clock::time_point deadline, const Vorn& vorn, Ready ready) {
    for (;;) {
        // Tested first on every round, so a status that arrives just at the deadline still counts.
        if (ready()) return WaitEnd::ready;
        if (!vorn.isConnected()) return WaitEnd::linkLost;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return WaitEnd::timedOut;
        // Sleeps in slices of at most 10 ms, and less near the end: with 4 ms left it waits 4 ms.
        // The predicate absorbs spurious wake-ups.
        cv.wait_until(lock, std::min(deadline, now + LINK_POLL), ready);
    }
}

std::size_t metadataSize(const QelSoftwareModule::Node& node, std::size_t i) {
    return node.getMetadata(i);
}

uint32_t registerWord(BitstreamUpdaterModule_v4::Reg r) {
    return r == BitstreamUpdaterModule_v4::CONFIG ? CONFIG_REG_WORD : STATUS_REG_WORD;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error category

const char* BitstreamUpdaterModule_v4_errorCategory::name() const noexcept {
    return "Bitstream updater v4";
}

std::string BitstreamUpdaterModule_v4_errorCategory::message(int value) const {
    // The numbers are the values of BitstreamUpdaterModule_v4::error, which make_error_code casts
    // to int; a new enumerator needs its text here.
    switch (value) {
        case 0: return "No errors";
        case 1: return "Unkwnon error";
        case 2: return "SPI write error";
        case 3: return "SPI erase error";
        case 4: return "In-FPGA verify error";
        case 5: return "SPI memory busy";
        case 6: return "Timeout waiting module response";
        default: return "Unknown error";
    }
}

std::error_condition BitstreamUpdaterModule_v4_errorCategory::default_error_condition(int value) const noexcept {
    // Lets callers test for generic conditions: a write or erase error compares equal to
    // std::errc::io_error, a busy memory to device_or_resource_busy. The other values match only
    // within this category.
    switch (value) {
        case 2:
        case 3: return std::errc::io_error;
        case 5: return std::errc::device_or_resource_busy;
        default: return std::error_condition(value, *this);
    }
}

const BitstreamUpdaterModule_v4_errorCategory& BitstreamUpdaterModule_v4_errorCategory::instance() {
    // Error categories are compared by address, so all codes must refer to this one object.
    static const BitstreamUpdaterModule_v4_errorCategory category;
    return category;
}

std::error_code make_error_code(BitstreamUpdaterModule_v4::error e) {
    return std::error_code(static_cast<int>(e), BitstreamUpdaterModule_v4_errorCategory::instance());
}

std::error_code BitstreamUpdaterModule_v4::make_error_code(error e) {
    // The leading :: is needed: without it the name finds this member again and the call recurses.
    return ::make_error_code(e);
}

// ---------------------------------------------------------------------------
// Module

BitstreamUpdaterModule_v4::BitstreamUpdaterModule_v4(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                     QelSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node, uint32_t regAccessWord)
    : BitstreamUpdaterModule(vorn, instance, backend, parent, std::move(node), Version(4, 0, 0)),
      pageSize(metadataSize(*this->node, 1)),
      sectorSize(metadataSize(*this->node, 2)),
      blockSize(metadataSize(*this->node, 3)),
      memorySize(metadataSize(*this->node, 0)),
      startAddress(this->node->getMetadata(4)),
      endAddress(this->node->getMetadata(5)),
      regAccessWord(regAccessWord) {
    // The checks throw before the callback is registered, so a refused module leaves nothing to
    // undo.
    if (pageSize % 4 != 0) throw std::invalid_argument("Page size should be multiple of 4");
    // The size checks below divide by the page size.
    if (pageSize == 0) throw std::invalid_argument("Page size can't be 0");
    if (sectorSize % pageSize != 0) throw std::invalid_argument("Sector size is not multiple of page size");
    if (blockSize % pageSize != 0) throw std::invalid_argument("Block size is not multiple of page size");
    if (memorySize % pageSize != 0) throw std::invalid_argument("Memory size is not multiple of page size");

    const uint32_t pushAddress = hwAddr + STATUS_PUSH;
    state = std::make_shared<RequestState>(pushAddress);
    std::shared_ptr<RequestState> shared = state;
    // The range is the single push address. The callback holds the shared state and not the
    // module, so one still running during destruction has valid data. It must be in place before
    // the first request, which a derived constructor may already send.
    const std::error_code ec = vorn.setRangeCallback(
        pushAddress, pushAddress,
        [shared](uint32_t address, std::vector<uint32_t> data, mme_common::BurstType, std::error_code e, uint32_t) {
            statusHandler(*shared, address, std::move(data), e);
        },
        {});
    // Not fatal: the module is still built, but without the callback no status reaches its
    // requests and they time out.
    if (ec)
        QEL_LOG_ERROR("Can't receive flash status pushed to 0x{:08x}: {:s}", pushAddress, ec.message());
    else
        rangeRegistered = true;
    QEL_LOG_DEBUG("Created BitstreamUpdaterModule_v4");
}

BitstreamUpdaterModule_v4::~BitstreamUpdaterModule_v4() {
    // Without a registration of its own the module has none to remove.
    if (!rangeRegistered) return;
    try {
        vorn.deleteRangeCallback(hwAddr + STATUS_PUSH);
    } catch (const std::exception& e) {
        // The link is gone; a handler that still runs touches only the shared
        // request state.
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     e.what());
    }
}

std::size_t BitstreamUpdaterModule_v4::progress() {
    return std::size_t{state->pagesWritten.load()} * pageSize;
}

std::pair<uint32_t, uint32_t> BitstreamUpdaterModule_v4::getProtectedRegion() {
    // Protection bits differ between flash types; classes such as SPIMemory::S25FL064L bring their
    // own version of this pair.
    throw std::runtime_error("Operation not supported");
}

void BitstreamUpdaterModule_v4::setProtectedRegion(uint32_t, uint32_t) {
    throw std::runtime_error("Operation not supported");
}

// Returns the decoded status, or RESPONSE_TIMEOUT; throws when the link is lost, the write fails
// or another request is pending. In the state, waiting means the next status belongs to the
// current request, lateExpected that it belongs to an abandoned one, and responseReady that a
// result lies unread. These flags describe one request, so calls must not overlap. A call can take
// two timeouts, one for the late status and one for its own, plus the time of the write.
std::error_code BitstreamUpdaterModule_v4::sendRequest(uint32_t offset, uint32_t data) {
    QEL_LOG_TRACE("Sending request to 0x{:08x}, data: 0x{:08x}", offset, data);
    RequestState& s = *state;
    const auto timeout = qel_updater::requestTimeout();
    std::unique_lock lock(s.mutex);
    // No status can come over a lost link: nothing is expected any more, and
    // the caller learns of the loss as from any other request.
    const auto linkLost = [&](const char* during) {
        // Ends in a throw, so the switch cases that call it do not fall through.
        s.waiting = false;
        s.lateExpected = false;
        s.responseReady = false;
        lock.unlock();
        QEL_LOG_ERROR("Link lost while {:s}", during);
        throw mme_defs::device_disconnected();
    };

    if (s.lateExpected && vorn.isConnected()) {
        // The status of an earlier request that ended without it may still
        // come: let it arrive now, where it is discarded, rather than while
        // this request waits for its own.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // statusHandler clears lateExpected when it discards the late status, and that wakes this
        // wait.
        switch (waitForStatus(lock, s.cv, deadline, vorn, [&] { return !s.lateExpected; })) {
            case WaitEnd::ready: break;
            case WaitEnd::timedOut:
                s.lateExpected = false;
                QEL_LOG_WARN("The status of an earlier request that timed out never came; going on");
                break;
            case WaitEnd::linkLost: linkLost("waiting for the status of an earlier flash request");
        }
    }
    // Every way out of this function clears responseReady, so finding it set means that another
    // thread's request has its status but has not read it yet.
    if (s.responseReady) {
        QEL_LOG_ERROR("Another operation is pending");
        throw std::logic_error("Another operation is pending");
    }
    // Set before the write: the status can arrive while writeWord still runs, and the handler
    // would otherwise discard it as unasked for.
    s.waiting = true;
    s.responseReady = false;
    // Not held across the write: a status pushed before the write's answer
    // would hold up the reader thread that must deliver that answer.
    lock.unlock();
    try {
        writeWord(vorn, hwAddr + offset, data);
    } catch (...) {
        lock.lock();
        s.waiting = false;
        // A failed write may still have reached the controller. Unless its status has already
        // come, one may follow, and the next request must not take it for its own.
        s.lateExpected = !s.responseReady;
        s.responseReady = false;
        throw;
    }

    // Starts after the write has finished, so a slow write does not use up the time allowed for
    // the status.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    lock.lock();
    switch (waitForStatus(lock, s.cv, deadline, vorn, [&] { return s.responseReady; })) {
        case WaitEnd::ready: break;
        case WaitEnd::timedOut:
            s.waiting = false;
            // Tells the handler to drop this status should it still come, and the next request to
            // wait for it first.
            s.lateExpected = true;
            lock.unlock();
            QEL_LOG_ERROR("Timed out while waiting response");
            return make_error_code(error::RESPONSE_TIMEOUT);
        case WaitEnd::linkLost: linkLost("waiting for the flash controller's status");
    }
    // Copied while the lock is held, because a later status overwrites s.result.
    const std::error_code result = s.result;
    s.responseReady = false;
    s.waiting = false;
    lock.unlock();
    if (result) QEL_LOG_ERROR("sendRequest got response error: {:s}", result.message());
    return result;
}

void BitstreamUpdaterModule_v4::statusHandler(RequestState& s, uint32_t address, std::vector<uint32_t> data,
                                              std::error_code ec) {
    // The link's reader thread: nothing may leave.
    try {
        // The code below reads data[0], so an empty push has to stop here.
        if (data.empty()) {
            QEL_LOG_ERROR("Received empty autopush");
            return;
        }
        if (address != s.pushAddress) {
            QEL_LOG_ERROR("Unexpected autopush address - discarding data");
            return;
        }
        QEL_LOG_TRACE("Received autopush, addr 0x{:08x} - len: {:d} words - status: {:s} - first word: 0x{:08}",
                      address, data.size(), ec.message(), data[0]);
        {
            std::lock_guard lock(s.mutex);
            if (data.size() > 1) QEL_LOG_WARN("Unexpected data len (expected 1)");
            if (!s.waiting) {
                if (s.lateExpected) {
                    // Falls through to the notify below, since a new request may be waiting for
                    // this flag to clear. The other branch changes nothing and returns without
                    // waking anyone.
                    s.lateExpected = false;
                    QEL_LOG_WARN("Discarding status 0x{:08x} of an earlier request that timed out", data[0]);
                } else {
                    QEL_LOG_WARN("Discarding status 0x{:08x} that no request waits for", data[0]);
                    return;
                }
            } else {
                // Two statuses came before the waiting thread ran; the newer one replaces the
                // older.
                if (s.responseReady)
                    QEL_LOG_WARN("Received status from hardware, but previous status was not consumed");
                s.responseReady = true;
                s.result = SUCCESS;
                const uint32_t word = data[0];
                // The first matching bit decides, in the order 0x01, 0x04, 0x08, 0x02: the word
                // 0x06 is reported as an erase error, although the write bit is set too. A word
                // with none of these bits, such as 0x10, becomes UNKNOWN_ERROR.
                if (word == 0) {
                } else if (word & 0x01) {
                    QEL_LOG_ERROR("Autopush called, but BUSY bit is set");
                    s.result = ::make_error_code(error::MEMORY_BUSY);
                } else if (word & 0x04) {
                    s.result = ::make_error_code(error::ERASE_ERROR);
                } else if (word & 0x08) {
                    s.result = ::make_error_code(error::VERIFY_ERROR);
                } else if (word & 0x02) {
                    s.result = ::make_error_code(error::WRITE_ERROR);
                } else {
                    s.result = ::make_error_code(error::UNKNOWN_ERROR);
                }
            }
        }
        // Called after the lock is released, so the woken thread can take the mutex at once.
        s.cv.notify_all();
    } catch (const abi::__forced_unwind&) {
        // glibc cancels a thread by unwinding it with this exception and aborts the process if it
        // is swallowed, so it must go on and be caught ahead of the catch-all.
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Flash status handler failed: {:s}", e.what());
    } catch (...) {
        QEL_LOG_ERROR("Flash status handler failed with an exception of unknown type");
    }
}

std::bitset<8> BitstreamUpdaterModule_v4::readReg(Reg r) {
    // Makes the controller fetch the flash registers into its words; only after its status has
    // come does the word read below hold the current value. Just the low 8 bits are used.
    const std::error_code ec = sendRequest(READ_REGS, regAccessWord);
    if (ec) throw std::runtime_error(ec.message());
    return std::bitset<8>(readWord(vorn, hwAddr + registerWord(r)) & 0xFF);
}

void BitstreamUpdaterModule_v4::writeReg(Reg r, std::bitset<8> value) {
    if (!unlock) throw std::runtime_error("Dangerous operations not permitted - If you are sure, unlock memory first");
    // The write request writes both flash registers: refresh both copies so
    // that the other one keeps its value.
    std::error_code ec = sendRequest(READ_REGS, regAccessWord);
    if (ec) throw std::runtime_error(ec.message());
    const uint32_t address = hwAddr + registerWord(r);
    const uint32_t word = static_cast<uint32_t>(value.to_ulong());
    // Must come after the refresh, which would overwrite the new value, and before WRITE_REGS,
    // which sends both words to the flash. To set STATUS to 0x78, word 0x40 gets 0x78 while word
    // 0x44 keeps the CONFIG just fetched.
    writeWord(vorn, address, word);
    QEL_LOG_TRACE("Wrote 0x{:08x} to 0x{:08x}", word, address);
    ec = sendRequest(WRITE_REGS, regAccessWord);
    if (ec) throw std::runtime_error(ec.message());
}

std::error_code BitstreamUpdaterModule_v4TestAccess::sendRequest(BitstreamUpdaterModule_v4& m, uint32_t offset,
                                                                uint32_t data) {
    // Forwards unchanged, so tests meet the same timeouts, late statuses and exceptions as the
    // module's own operations.
    return m.sendRequest(offset, data);
}
