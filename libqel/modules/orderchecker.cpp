/*
 * Receives the error counts that the board pushes to one register address and hands them to a user
 * callback, next to plain register access for the count and the filter switch. The constructor
 * registers internalRCallback for that address, and the destructor removes it before the state it
 * uses is freed. The handler runs on the link's reader thread while setCallback may run on
 * another, so the callback is read and swapped under callbackMutex.
 */
#include "modules/orderchecker.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>

#include <mutex>
#include <utility>

namespace {

constexpr uint32_t ERROR_COUNT = 0x100;
constexpr uint32_t FILTER = 0x104;

}  // namespace

struct OrderChecker::impl {
    std::function<void(uint32_t)> callback;
    // Held while the user callback runs. Once setCallback has returned, the previous callback is
    // therefore no longer running, and a callback must not call setCallback itself.
    std::mutex callbackMutex;
    // Handles pushes one at a time. It is taken before callbackMutex, and that order must stay the
    // same wherever both are held.
    std::mutex pushMutex;
    /// Only a range this module registered may be removed by it: a refused
    /// registration means another module owns the address.
    bool registered = false;
};

// The checks and the creation of pimpl come before the registration: a push may arrive at once and
// needs the mutexes, and a constructor that throws runs no destructor to remove the handler.
OrderChecker::OrderChecker(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                           std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(2, 0, 0)) {
    checkTypeID();
    checkPresence();
    pimpl = std::make_unique<impl>();
    const uint32_t address = hwAddr + ERROR_COUNT;
    // The range starts and ends at the same address, so it covers one register: with hwAddr 0x1000
    // that is 0x1100.
    const std::error_code ec = vorn.setRangeCallback(
        address, address,
        [this](uint32_t a, std::vector<uint32_t> data, mme_common::BurstType, std::error_code e, uint32_t) {
            internalRCallback(a, std::move(data), e);
        },
        {});
    // A refused registration is logged but not thrown, so the register methods stay usable without
    // the pushes.
    if (ec)
        QEL_LOG_ERROR("Can't receive order errors pushed to 0x{:08x}: {:s}", address, ec.message());
    else
        pimpl->registered = true;
    QEL_LOG_DEBUG("Initialized Koyl OrderChecker");
}

OrderChecker::~OrderChecker() {
    if (!pimpl->registered) return;
    // Not under pushMutex: the removal waits for a handler in progress, and
    // that handler may be waiting for pushMutex. Once it returns, no handler
    // runs or starts.
    try {
        // An exception that left the destructor would end the program, so a failed removal is only
        // logged.
        vorn.deleteRangeCallback(hwAddr + ERROR_COUNT);
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     e.what());
    }
}

const char* OrderChecker::name() const {
    return NAME;
}

uint32_t OrderChecker::typeID() const {
    return TID;
}

uint32_t OrderChecker::errorCount() const {
    return readWord(vorn, hwAddr + ERROR_COUNT);
}

bool OrderChecker::filterEnabled() const {
    return readWord(vorn, hwAddr + FILTER) != 0;
}

void OrderChecker::enableFilter() {
    writeWord(vorn, hwAddr + FILTER, 1);
}

void OrderChecker::disableFilter() {
    writeWord(vorn, hwAddr + FILTER, 0);
}

// Returns the previous callback, which is then destroyed by the caller and not under the lock. An
// empty function turns the notification off.
std::function<void(uint32_t)> OrderChecker::setCallback(std::function<void(uint32_t)> callback) {
    std::lock_guard lock(pimpl->callbackMutex);
    std::swap(pimpl->callback, callback);
    return callback;
}

// Runs on the link's reader thread: nothing may leave it.
void OrderChecker::internalRCallback(uint32_t address, std::vector<uint32_t> data, std::error_code ec) {
    try {
        std::lock_guard push(pimpl->pushMutex);
        if (ec) {
            QEL_LOG_ERROR("Error in data pushed by the order checker @ 0x{:08x}: {:s}", address, ec.message());
            return;
        }
        if (data.size() != 1) {
            QEL_LOG_ERROR("Discarding data sent from module. Data len mismatch (received {:d} words, expected 1) @ "
                          "0x{:08x}",
                          data.size(), address);
            return;
        }
        const uint32_t count = data.front();
        QEL_LOG_WARN("Discarded {:d} non ordered timestamps", count);
        std::lock_guard cb(pimpl->callbackMutex);
        if (pimpl->callback) pimpl->callback(count);
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation unwinds the stack with this exception, and the C++ runtime ends the
        // process if a handler swallows it.
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Order checker callback failed: {:s}", e.what());
    } catch (...) {
        QEL_LOG_ERROR("Order checker callback failed with an exception of unknown type");
    }
}
