// The backend's claim list of stream channels.
//
// Kept beside the backend's state, keyed by backend: claims end with their
// modules, which the backend destroys before itself, so no entry outlives
// the backend it belongs to.

#include "qelbackend.h"

#include <cxxabi.h>

#include <map>
#include <mutex>

namespace {

std::mutex claimsMutex;
std::map<const QelBackend*, std::map<uint8_t, const QelSoftwareModule*>> claims;

// Held while listeners run, so that removal waits for a call in progress.
// Listeners only take note, so holding it on the link's thread is short.
std::mutex listenersMutex;
std::map<const QelBackend*, std::map<const void*, QelBackend::LinkErrorListener>> listeners;

}  // namespace

void QelBackend::addLinkErrorListener(const void* owner, LinkErrorListener listener) {
    std::lock_guard lock(listenersMutex);
    listeners[this][owner] = std::move(listener);
}

void QelBackend::addLinkErrorListener(const void* owner, std::function<void(const std::error_code&)> listener) {
    addLinkErrorListener(owner, LinkErrorListener([l = std::move(listener)](const std::error_code& ec,
                                                                             std::optional<uint64_t>) { l(ec); }));
}

void QelBackend::removeLinkErrorListener(const void* owner) {
    std::lock_guard lock(listenersMutex);
    const auto b = listeners.find(this);
    if (b == listeners.end()) return;
    b->second.erase(owner);
    if (b->second.empty()) listeners.erase(b);
}

void QelBackend::notifyLinkErrorListeners(const std::error_code& ec, std::optional<uint64_t> words) {
    std::lock_guard lock(listenersMutex);
    const auto b = listeners.find(this);
    if (b == listeners.end()) return;
    for (const auto& [owner, listener] : b->second) {
        try {
            listener(ec, words);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // A listener only takes note; a failure there must not cost the
            // link's thread.
        }
    }
}

bool QelBackend::claimStreamChannel(uint8_t channel, const QelSoftwareModule* owner) {
    std::lock_guard lock(claimsMutex);
    return claims[this].emplace(channel, owner).second;
}

const QelSoftwareModule* QelBackend::streamChannelHolder(uint8_t channel) const {
    std::lock_guard lock(claimsMutex);
    const auto b = claims.find(this);
    if (b == claims.end()) return nullptr;
    const auto c = b->second.find(channel);
    return c == b->second.end() ? nullptr : c->second;
}

void QelBackend::releaseStreamChannel(uint8_t channel, const QelSoftwareModule* owner) {
    std::lock_guard lock(claimsMutex);
    const auto b = claims.find(this);
    if (b == claims.end()) return;
    const auto c = b->second.find(channel);
    if (c != b->second.end() && c->second == owner) b->second.erase(c);
    if (b->second.empty()) claims.erase(b);
}
