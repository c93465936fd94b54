/*
 * Supplies the transport object for a link, either by class name or from a process-wide hook. The
 * hook is shared between threads and is touched only under hook_mutex. The test functions replace
 * it and set or read the identifier counters of both transfer directions.
 */
#include "transport_factory.h"

#include "async_d3xx.h"
#include "async_libftdi.h"
#include "async_serial.h"
#include "mme_simplex.h"
#include "vorn_test_hooks.h"

#include <mutex>

namespace {

std::mutex hook_mutex;
vorn_test::transport_factory hook;

}  // namespace

std::unique_ptr<asyncio_interface> make_transport(const std::string& className) {
    if (className == Vorn::IFSerialName) return std::make_unique<async_serial>();
    if (className == Vorn::IFd3xxName) return std::make_unique<async_d3xx>();
    if (className == Vorn::IFlibftdiName) return std::make_unique<async_libftdi>();
    return nullptr;
}

std::unique_ptr<asyncio_interface> make_hooked_transport(const std::map<std::string, std::string>& device) {
    // The hook is copied under the lock and called after its release, so a factory may itself call
    // set_transport_factory without deadlock.
    vorn_test::transport_factory factory;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        factory = hook;
    }
    return factory ? factory(device) : nullptr;
}

namespace vorn_test {

void set_transport_factory(transport_factory factory) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = std::move(factory);
}

void set_identifier_counters(uint32_t nextRead, uint32_t nextWrite) {
    mme_simplex<true>::ids.counter.store(nextRead);
    mme_simplex<false>::ids.counter.store(nextWrite);
}

std::pair<uint32_t, uint32_t> identifier_counters() {
    // Masked on reading because the setter stores its arguments unmasked.
    return {mme_simplex<true>::ids.counter.load() & mme_wire::identifier_mask,
            mme_simplex<false>::ids.counter.load() & mme_wire::identifier_mask};
}

}  // namespace vorn_test
