#include "pylibqel.h"

#include "liveness.h"

#include "callback.h"
#include "qellogging.h"

#include "qelbackend.h"

#include <algorithm>
#include <unordered_map>

namespace pylibqel {

namespace {

using Registry = std::unordered_map<const void*, std::shared_ptr<Session>>;

// Guarded by the interpreter lock. Never destroyed: sessions may still be
// looked up while the interpreter tears the module down.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// What retired instances point at: an address that is no module and never
// registered, so every check on them fails before anything is touched.
alignas(std::max_align_t) char tombstone[alignof(std::max_align_t)];

const void* keyOf(const QelSoftwareModule* module) {
    // pybind11 registers an instance under the address of the most derived
    // object.
    return dynamic_cast<const void*>(module);
}

// Every instance registered at a module's address dies with the module: the
// module's own Python objects (whatever class, also classes without the
// module base) and anything bound at offset 0 inside it.
void retireInstancesAt(const void* address) {
    auto& instances = py::detail::get_internals().registered_instances;
    std::vector<py::detail::instance*> found;
    const auto range = instances.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    for (py::detail::instance* inst : found) {
        for (auto& vh : py::detail::values_and_holders(inst)) {
            if (!vh || vh.value_ptr() != address) continue;
            if (vh.instance_registered()) {
                py::detail::deregister_instance(inst, vh.value_ptr(), vh.type);
                vh.set_instance_registered(false);
            }
            vh.value_ptr() = tombstone;
        }
    }
}

/// A module's mutex, tied to its session: close forgets it once no call is
/// in flight.
class ModuleMutex final : public Session::Tied {
public:
    explicit ModuleMutex(const void* module) : module(module) {}
    int closeOrder() const override { return END_THREADS; }
    std::function<void()> detach() override;

    const void* const module;
    const std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// Guarded by the interpreter lock; never destroyed (as the registry).
std::unordered_map<const void*, std::shared_ptr<ModuleMutex>>& moduleMutexes() {
    static auto* m = new std::unordered_map<const void*, std::shared_ptr<ModuleMutex>>();
    return *m;
}

std::function<void()> ModuleMutex::detach() {
    auto& all = moduleMutexes();
    const auto it = all.find(module);
    if (it == all.end()) return {};
    // The work keeps the entry alive past this call; it ends without the
    // lock, which the entry never needs.
    std::shared_ptr<ModuleMutex> self = std::move(it->second);
    all.erase(it);
    return [self = std::move(self)]() mutable { self.reset(); };
}

}  // namespace

std::shared_ptr<std::mutex> moduleMutex(const void* module, const std::shared_ptr<Session>& session) {
    auto& all = moduleMutexes();
    auto& entry = all[module];
    if (!entry) {
        entry = std::make_shared<ModuleMutex>(module);
        session->track(entry.get());
    }
    return entry->mutex;
}

void Session::Call::leave() noexcept {
    if (!session) return;
    {
        std::lock_guard lock(session->mutex);
        if (--session->calls == 0) session->cv.notify_all();
    }
    session.reset();
}

Session::Call Session::enter(const std::shared_ptr<Session>& s, const char* what) {
    // Every entered call may give the interpreter lock up to wait for the
    // link: on that link's reader thread the answer it waits for could
    // never arrive.
    if (ReaderThreadMark::current() == s->owner)
        throw std::runtime_error(
            "This call would wait for the thread that runs the callback: it cannot be made from a callback that "
            "runs on the link's reader thread");
    std::lock_guard lock(s->mutex);
    if (s->phase() != Phase::open) throw closed_error(what);
    ++s->calls;
    return Call(s);
}

std::optional<Session::Call> Session::enterInternal(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(s->mutex);
    if (s->phase() == Phase::dead) return std::nullopt;
    ++s->calls;
    return Call(s);
}

void Session::beginClose() {
    std::lock_guard lock(mutex);
    if (phase() == Phase::open) phase_.store(Phase::closing, std::memory_order_release);
}

void Session::drain() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return calls == 0; });
}

void Session::finish() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return calls == 0; });
    phase_.store(Phase::dead, std::memory_order_release);
}

std::vector<std::function<void()>> Session::detachAll() {
    std::vector<Tied*> objects(tied.begin(), tied.end());
    tied.clear();
    std::stable_sort(objects.begin(), objects.end(),
                     [](const Tied* a, const Tied* b) { return a->closeOrder() < b->closeOrder(); });
    std::vector<std::function<void()>> works = takeDeferred();
    for (Tied* t : objects)
        if (auto work = t->detach()) works.push_back(std::move(work));
    return works;
}

bool inLibraryCallback() {
    return CallbackMark::current() != nullptr;
}

void runWorks(std::vector<std::function<void()>> works) {
    if (works.empty()) return;
    ReleaseIfHeld unlocked;
    for (auto& work : works) {
        try {
            work();
        } catch (const std::exception& e) {
            QEL_LOG_WARN("Releasing a library object failed: {:s}", e.what());
        }
    }
    works.clear();
}

void runDeferred(const void* module) {
    if (inLibraryCallback()) return;
    if (const auto s = sessionOf(module)) runWorks(s->takeDeferred());
}

void registerModules(const QelBackend& backend, const std::shared_ptr<Session>& s) {
    auto& r = registry();
    for (const auto& module : backend.getModules())
        if (module) r.emplace(keyOf(module.get()), s);
}

std::vector<const void*> retireModules(const QelBackend& backend) {
    std::vector<const void*> keys;
    for (const auto& module : backend.getModules()) {
        if (!module) continue;
        keys.push_back(keyOf(module.get()));
        retireInstancesAt(keys.back());
    }
    return keys;
}

void forgetModules(const std::vector<const void*>& keys) {
    auto& r = registry();
    for (const void* key : keys) r.erase(key);
}

std::shared_ptr<Session> sessionOf(const void* module) {
    const auto& r = registry();
    const auto it = r.find(module);
    return it == r.end() ? nullptr : it->second;
}

}  // namespace pylibqel
