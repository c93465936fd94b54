#include "qelbackend.h"

#include "libqel_crash_reporter.h"
#include "modules/qelsoftwaremodule.h"
#include "qellogging.h"

#include <cxxabi.h>

#include <exception>
#include <map>
#include <utility>

// Members are destroyed in the reverse order of their declaration: the
// modules before the crash reporter, the link last.
struct QelBackend::impl {
    std::shared_ptr<Vorn> vorn;
    /// Instance number the next module of a type identifier receives.
    std::map<uint32_t, uint32_t> instances;
#if defined(__linux__)
    std::unique_ptr<libqel_crash_reporter> crashReporter;
#endif
    /// Entry 0 the master module; a record that got no module keeps a null
    /// entry, so that every index is the module's handle.
    std::vector<std::unique_ptr<QelSoftwareModule>> modules;
    std::function<void()> connectionLost;
};

// ---------------------------------------------------------------------------
// Construction and destruction

QelBackend::QelBackend(std::string backtrace_path, std::function<void()> connectionLost)
    : pimpl(std::make_unique<impl>()) {
    libqelLog::detail::createOnce();

#if defined(__linux__)
    if (!backtrace_path.empty()) pimpl->crashReporter = std::make_unique<libqel_crash_reporter>(backtrace_path);
#endif

    pimpl->connectionLost = std::move(connectionLost);

    pimpl->vorn = std::make_shared<Vorn>(
        [this](const std::error_code& ec, std::vector<std::vector<uint32_t>> packets) {
            vornErrorHandler(ec, std::move(packets));
        },
        connectionLostHandler{this});

    QEL_LOG_DEBUG("Backend started");
}

QelBackend::~QelBackend() {
    // Modules from the last created to the first (children before their
    // parents, the master last), then the link: after Vorn::close no callback
    // of this backend runs any more.
    while (!pimpl->modules.empty()) pimpl->modules.pop_back();
    pimpl->vorn->close();

    moduleLoadFailureCB = nullptr;
    pimpl.reset();
}

std::shared_ptr<Vorn> QelBackend::getVornHandler() {
    return pimpl->vorn;
}

// ---------------------------------------------------------------------------
// Link callbacks (run on libvorn's threads: nothing may escape them)

void QelBackend::vornErrorHandler(const std::error_code& ec, std::vector<std::vector<uint32_t>> packets) {
    try {
        QEL_LOG_ERROR("VORN error: {:s}", ec.message());
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void QelBackend::connectionLostHandler::operator()() const {
    QEL_LOG_ERROR("Connection with device lost");
    const std::function<void()>& callback = backend->pimpl->connectionLost;
    if (!callback) return;
    try {
        callback();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Connection-lost callback threw: {:s}", e.what());
    } catch (...) {
        QEL_LOG_ERROR("Connection-lost callback threw an exception of unknown type");
    }
}
