#include "qelbackend.h"
#include "qelbackend_test_hooks.h"

#include "modules/qelhistogrammermodule.h"
#include "modules/virtual/programmableThreshold.h"

#include "libqel_crash_reporter.h"
#include "modules/qelmastermodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_build_config.h"
#include "qelexceptions.h"
#include "qellogging.h"

#include <atomic>
#include <cxxabi.h>
#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds defaultOpenProbeTimeout{10};
std::atomic<std::chrono::milliseconds::rep> openProbeTimeoutMs{defaultOpenProbeTimeout.count()};
}  // namespace

void qel_test::setOpenProbeTimeout(std::chrono::milliseconds timeout) {
    openProbeTimeoutMs = timeout.count() > 0 ? timeout.count() : defaultOpenProbeTimeout.count();
}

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
    close();
    moduleLoadFailureCB = nullptr;
    pimpl.reset();
}

std::shared_ptr<Vorn> QelBackend::getVornHandler() {
    return pimpl->vorn;
}

// ---------------------------------------------------------------------------
// Devices, open, close

namespace {

// Without FTDI's USB 3 library no USB 3 board is listed or opened, and an
// open by serial number then finds "no such device" even with a board
// attached. The result stays the plain ENODEV that callers test for; the
// reason goes to one warning per process, not to every listing or open.
void noteMissingD3xxLibrary() {
    const std::string why = Vorn::d3xxLibraryError();
    if (why.empty()) return;
    static std::once_flag said;
    std::call_once(said, [&] {
        QEL_LOG_WARN("FTDI D3XX library not loaded, no USB 3 board can be listed or opened: {:s} (install "
                     "libftd3xx.so or name it in LIBVORN_D3XX_LIBRARY)",
                     why);
    });
}

}  // namespace

std::pair<const Vorn::DeviceList&, std::vector<std::string>> QelBackend::getDevices() {
    auto result = pimpl->vorn->getDevices();
    noteMissingD3xxLibrary();
    return result;
}

std::error_code QelBackend::open(const std::map<std::string, std::string>& device,
                                 const std::map<std::string, std::string>& arguments,
                                 std::chrono::milliseconds timeout) {
    // Reopening under loaded modules would leave them bound to a board they
    // were not made for; refused before the link is touched.
    if (!pimpl->modules.empty()) return std::make_error_code(std::errc::already_connected);

    std::error_code ec = pimpl->vorn->open(device, arguments, 0, 1);
    noteMissingD3xxLibrary();
    if (ec) {
        QEL_LOG_ERROR("Unable to open vorn: {:s}", ec.message());
        return ec;
    }

    // One short read wakes the link up and flushes whatever the board had
    // queued; a board that stays silent is not an error here.
    pimpl->vorn->setTimeout(std::chrono::milliseconds(openProbeTimeoutMs.load()));
    auto result = pimpl->vorn->read(0, 1, mme_common::BurstType::INCR).get();
    QEL_LOG_TRACE("Dummy read returned: {:s}", result.first.message());

    pimpl->vorn->setTimeout(timeout);
    QEL_LOG_DEBUG("Vorn openend. timeout: {:d} ms", pimpl->vorn->getTimeout().count());
    return ec;
}

std::pair<std::error_code, std::string> QelBackend::open(std::string serialNumber, std::chrono::milliseconds timeout) {
    // A copy: opening lists nothing, but the referenced list belongs to the
    // link and changes with the next listing.
    const Vorn::DeviceList devices = getDevices().first;

    const Vorn::DeviceDescription* chosen = nullptr;
    for (const auto& device : devices) {
        const auto cls = device.find("class");
        if (cls == device.end()) continue;
        if (cls->second != Vorn::IFd3xxName && cls->second != Vorn::IFlibftdiName) continue;
        if (!serialNumber.empty()) {
            const auto sn = device.find("serialNumber");
            if (sn == device.end() || sn->second != serialNumber) continue;
        }
        chosen = &device;
        break;
    }
    if (!chosen) return {std::make_error_code(std::errc::no_such_device), ""};

    if (chosen->find("serialNumber") == chosen->end()) {
        QEL_LOG_WARN("Selected device missing serialNumber property");
        (void)chosen->at("serialNumber");  // std::out_of_range
    }
    const std::string& serial = chosen->at("serialNumber");
    QEL_LOG_DEBUG("Opening {:s} device with S/N = {:s}", chosen->at("class"), serial);
    const std::error_code ec = open(*chosen, {}, timeout);
    return {ec, serial};
}

void QelBackend::close() { close(std::function<bool()>()); }

void QelBackend::close(const std::function<bool()>& interrupted) {
    QEL_LOG_DEBUG("Deallocating pimpl->modules...");
    // Last created first: children before their parents, a module before
    // those it looked up at construction, the master last. Each module is
    // taken out of the list before it is destroyed, so the list never holds
    // a module being torn down.
    auto& modules = pimpl->modules;
    // A threshold search borrows the counter module, which may have been
    // loaded after the threshold module and so go first: every search ends
    // (and gives the counter back) before any module is destroyed.
    for (ProgrammableThreshold* threshold : getModules<ProgrammableThreshold>()) threshold->abortAutoThreshold();
    // The histograms' stops and their waits for the board's ends, all
    // before any module goes: one bound for the whole close, not one per
    // histogram (their destructors then wait no longer).
    QelHistogrammerModule::stopForClose(getModules<QelHistogrammerModule>(), interrupted);
    while (!modules.empty()) {
        std::unique_ptr<QelSoftwareModule> module = std::move(modules.back());
        modules.pop_back();
        module.reset();
    }
    QEL_LOG_DEBUG("Closing vorn device...");
    pimpl->vorn->close();
}

// ---------------------------------------------------------------------------
// Module loading

void QelBackend::setModuleLoadFailureCB(ModuleLoadFailureCB cb) {
    moduleLoadFailureCB = std::move(cb);
}

const std::vector<std::unique_ptr<QelSoftwareModule>>& QelBackend::getModules() const {
    return pimpl->modules;
}

void QelBackend::loadModules(uint32_t MMAddr) {
    if (!pimpl->modules.empty()) throw std::runtime_error("Modules already loaded");
    std::unique_ptr<QelSoftwareModule> master = QelMasterModule::create(*pimpl->vorn, *this, MMAddr);
    pimpl->modules.push_back(std::move(master));
    internalModuleLoader();
}

void QelBackend::loadModules(std::string filename) {
    if (!pimpl->modules.empty()) throw std::runtime_error("Modules already loaded");
    QEL_LOG_INFO("Loading mastermodule content from file {:s}", filename);
    std::unique_ptr<QelSoftwareModule> master = QelMasterModule::create(*pimpl->vorn, *this, filename);
    pimpl->modules.push_back(std::move(master));
    internalModuleLoader();
}

void QelBackend::internalModuleLoader() {
    const auto& master = static_cast<const QelMasterModule&>(*pimpl->modules.at(0));

    const std::time_t seconds = static_cast<std::time_t>(master.compileTime.time_since_epoch().count() / 1000000000);
    char when[254] = {};
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr || std::strftime(when, sizeof when, "%F %T %Z", &local) == 0)
        when[0] = '\0';
    QEL_LOG_INFO("Firmware compile time: {:s}", when);
    QEL_LOG_INFO("Firmware tag: {:s}", master.firmwareTag);
    QEL_LOG_INFO("Firmware AXI frequency: {:f} MHz", static_cast<double>(master.axiFrequency) / 1e6);
    QEL_LOG_INFO("Firmware {:s} a recovery firmware{:s}", master.recovery ? "IS" : "is not",
                 master.recovery ? " \xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8" : "");

    int depth = -1;
    recursive_loader(master.nodes, depth, nullptr);
}

void QelBackend::recursive_loader(const std::vector<std::shared_ptr<QelSoftwareModule::Node>>& nodes, int& depth,
                                  QelSoftwareModule* const parent) {
    // Entry 0 of the top-level list is the master record: it has its module
    // already, and its own children are not modules.
    const std::size_t first = depth == -1 ? 1 : 0;
    ++depth;
    auto& modules = pimpl->modules;
    for (std::size_t i = first; i < nodes.size(); ++i) {
        const std::shared_ptr<QelSoftwareModule::Node>& record = nodes[i];
        uint32_t& instance = pimpl->instances[record->tid];
        std::optional<std::string> kind;
        const auto kindText = [&kind]() -> std::string { return kind ? *kind : std::string("Unknown"); };

        std::unique_ptr<QelSoftwareModule> module;
        ModuleFailureReason reason = GENERIC_ERROR;
        std::string message;
        try {
            module = QelSoftwareModule::create(*pimpl->vorn, instance, *this, parent, record, kind);
        } catch (const unknown_typeid&) {
            QEL_LOG_WARN("Unknwon module @ 0x{:08x} - TypeID: 0x{:08x}", record->hwAddr, record->tid);
            reason = UNKNOWN_TYPE;
            message = "Unknown module type";
        } catch (const not_present&) {
            QEL_LOG_ERROR("Failed to verify presence of module at 0x{:08x} ({:s})", record->hwAddr, kindText());
            reason = NOT_PRESENT;
            message = "Module not present";
        } catch (const VersionException& e) {
            QEL_LOG_ERROR("Failed to load module at 0x{:08x} ({:s}): unsupported version ({:s})", record->hwAddr,
                          kindText(), e.what());
            reason = UNSUPPORTED_VERSION;
            message = e.what();
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("For some reason, module at 0x{:08x} ({:s}) can't be loaded: {:s}", record->hwAddr,
                          kindText(), e.what());
            reason = GENERIC_ERROR;
            message = e.what();
        }

        if (module) {
            modules.push_back(std::move(module));
            QelSoftwareModule* const created = modules.back().get();
            QEL_LOG_INFO("Created {:<30s} module @ 0x{:08x} - {:s} - Handle: 0x{:04x} (IC: {:d})", created->name(),
                         created->hwAddr, created->hardwareVersion.to_string(), modules.size() - 1, created->instance);
            ++instance;
            if (!record->children.empty()) recursive_loader(record->children, depth, created);
            continue;
        }

        if (moduleLoadFailureCB) moduleLoadFailureCB(record->hwAddr, kind, reason, message);
        modules.push_back(nullptr);
        if (!record->children.empty()) {
            QEL_LOG_WARN("Failed to load module at 0x{:08x} - {:d} childrens will be orphan", record->hwAddr,
                         record->children.size());
            recursive_loader(record->children, depth, nullptr);
        }
    }
    --depth;
}

// ---------------------------------------------------------------------------
// Version

std::string QelBackend::version() { return QEL_VERSION_TEXT; }

std::string QelBackend::buildInfo() {
    return fmt::format("Version v{:s} built by {:s} at {:s} UTC", version(), QEL_BUILD_HOST, QEL_BUILD_TIME_UTC);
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
    notifyLinkErrorListeners(ec, rejectedPayloadWords(ec, packets));
}

void QelBackend::connectionLostHandler::operator()() const {
    QEL_LOG_ERROR("Connection with device lost");
    // Stream modules learn it in order with the link's other errors, after
    // the last stream packet the link delivered.
    backend->notifyLinkErrorListeners(make_error_code(vornError::device_disconnected), std::nullopt);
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