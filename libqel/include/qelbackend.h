#pragma once
// QelBackend: the entry object of libQel. It starts the process-wide logger,
// installs the crash reporter when given a backtrace path, and owns the one
// Vorn link through which every module talks to the board.

#include "qel_export.h"
#include "vorn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

class QEL_EXPORT QelBackend {
public:
    /// Why a record of the module tree got no module.
    enum ModuleFailureReason {
        GENERIC_ERROR = 0,
        UNKNOWN_TYPE = 1,
        UNSUPPORTED_VERSION = 2,
        NOT_PRESENT = 4,
    };

    /// Creates the logger if it does not exist yet, installs the crash
    /// reporter when `backtrace_path` is not empty (a prefix of the backtrace
    /// file's name, normally a folder ending in a separator; Linux only) and
    /// creates the link object, not yet opened.
    ///
    /// `connectionLost` runs on a libvorn thread after the line "Connection
    /// with device lost" when the device is lost; it must not call close,
    /// open or the backend's destructor (they join the thread that runs it).
    /// An exception it throws is caught and logged.
    ///
    /// Throws what the logger's creation throws, and std::system_error
    /// naming the backtrace file when that file cannot be created.
    explicit QelBackend(std::string backtrace_path = "", std::function<void()> connectionLost = {});
    /// Destroys the modules (the last created first), closes the link, then
    /// releases the callbacks, the crash reporter (default signal handling
    /// back, an empty backtrace file deleted) and the backend's share of the
    /// link.
    ~QelBackend();

    // The link's callbacks hold this object's address.
    QelBackend(const QelBackend&) = delete;
    QelBackend& operator=(const QelBackend&) = delete;
    QelBackend(QelBackend&&) = delete;
    QelBackend& operator=(QelBackend&&) = delete;

    /// A further share of the link, for raw transfers and streams. It may
    /// outlive the backend but must not reopen the link afterwards: the
    /// backend's callbacks stay installed in it.
    std::shared_ptr<Vorn> getVornHandler();

    struct impl;

private:
    // Called by the link for transport errors and packets that fail their
    // checks: one error line, the packets are dropped.
    void vornErrorHandler(const std::error_code& ec, std::vector<std::vector<uint32_t>> packets);
    // Called by the link when the device is lost.
    struct connectionLostHandler {
        QelBackend* backend;
        void operator()() const;
    };

    std::unique_ptr<impl> pimpl;
    std::function<void(uint32_t, std::optional<std::string>, ModuleFailureReason, std::string)> moduleLoadFailureCB;
};
