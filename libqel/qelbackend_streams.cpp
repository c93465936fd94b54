// The backend's claim list of stream channels.
//
// Kept beside the backend's state, keyed by backend: claims end with their
// modules, which the backend destroys before itself, so no entry outlives
// the backend it belongs to.

#include "qelbackend.h"

#include <map>
#include <mutex>

namespace {

std::mutex claimsMutex;
std::map<const QelBackend*, std::map<uint8_t, const QelSoftwareModule*>> claims;

}  // namespace

bool QelBackend::claimStreamChannel(uint8_t channel, const QelSoftwareModule* owner) {
    std::lock_guard lock(claimsMutex);
    return claims[this].emplace(channel, owner).second;
}

void QelBackend::releaseStreamChannel(uint8_t channel, const QelSoftwareModule* owner) {
    std::lock_guard lock(claimsMutex);
    const auto b = claims.find(this);
    if (b == claims.end()) return;
    const auto c = b->second.find(channel);
    if (c != b->second.end() && c->second == owner) b->second.erase(c);
    if (b->second.empty()) claims.erase(b);
}
