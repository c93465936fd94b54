#pragma once
// QelBackend: the entry object of libQel. It starts the process-wide logger,
// installs the crash reporter when given a backtrace path, and owns the one
// Vorn link through which every module talks to the board.
//
// The usual sequence:
//   QelBackend backend;
//   auto [devices, transports] = backend.getDevices();
//   auto [ec, serial] = backend.open("", std::chrono::milliseconds(1000));
//   backend.setModuleLoadFailureCB(...);
//   backend.loadModules();
//   for (QelModule* m : backend.getModules<QelModule>()) ...
//   backend.close();                     // or let the destructor close
//
// Threads: the backend starts none. open, loadModules, close, getModules and
// the destructor are called from the caller's threads, one at a time; the
// module list must not be read while loadModules or close runs.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"
#include "vorn.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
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

    /// Default bus address of the master-module image.
    static constexpr uint32_t MasterDefaultAddress = 0;

    /// Receives, for a record whose module could not be created: its hardware
    /// address, the class name the factory chose (empty when the type
    /// identifier is unknown), the reason and a message. Runs on the thread
    /// that called loadModules, inside the call.
    using ModuleLoadFailureCB =
        std::function<void(uint32_t hwAddr, std::optional<std::string> kind, ModuleFailureReason reason,
                           std::string message)>;

    /// Creates the logger if it does not exist yet, installs the crash
    /// reporter when `backtrace_path` is not empty (a prefix of the backtrace
    /// file's name, normally a folder ending in a separator; Linux only) and
    /// creates the link object, not yet opened.
    ///
    /// `connectionLost` runs on a libvorn thread (the reader thread of the
    /// transport) after the line "Connection with device lost" when the
    /// device is lost. It must not call close, open or the backend's
    /// destructor, directly or through a module: they join the thread that
    /// runs it. The modules stay loaded; every later transfer throws
    /// mme_defs::device_disconnected until close, open and loadModules. An
    /// exception it throws is caught and logged.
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

    /// The attached devices (serial ports, then FTDI USB 3, then FTDI USB 2)
    /// and the names of the transports whose listing succeeded. The reference
    /// stays valid until the next listing. When FTDI's USB 3 library cannot
    /// be loaded (see `Vorn::d3xxLibraryError`), no USB 3 device is listed,
    /// and the first listing or open of the process says why in one warning
    /// line of the log.
    std::pair<const Vorn::DeviceList&, std::vector<std::string>> getDevices();

    /// Opens the device `device` describes (as getDevices lists it) with the
    /// transport options `arguments`, makes one dummy read at address 0 with
    /// a 10 ms time-out (its result is only logged, so a board that does not
    /// answer still opens), then sets `timeout` for every later request.
    /// Returns EISCONN (generic) while modules are loaded, without touching
    /// the link; the transport's error code when it cannot open (a "D3XX"
    /// device without FTDI's USB 3 library: FTD3XX 2, whose message gives the
    /// reason). Throws mme_defs::device_disconnected when the link drops the
    /// dummy read, and std::out_of_range when `device` lacks a key the
    /// transport needs.
    std::error_code open(const std::map<std::string, std::string>& device,
                         const std::map<std::string, std::string>& arguments, std::chrono::milliseconds timeout);
    /// Opens the first listed FTDI device (USB 3 before USB 2) whose serial
    /// number is `serialNumber` (empty: any), with no transport options.
    /// Returns the first form's result and the device's serial number (also
    /// when the open fails), or ENODEV (generic) and "" when none matches.
    /// Without FTDI's USB 3 library no USB 3 board is listed, so an attached
    /// one is not found either: the result is the same ENODEV (generic) and
    /// "", and the reason is in the warning line that getDevices describes.
    /// Serial ports are opened only through the first form.
    std::pair<std::error_code, std::string> open(std::string serialNumber, std::chrono::milliseconds timeout);

    /// Reads the master-module image from the bus at `MMAddr` and creates one
    /// module per record (see the loader rules below).
    /// Throws std::runtime_error("Modules already loaded") while loaded, and
    /// whatever the master module's creation throws (the list stays empty;
    /// mme_defs::device_disconnected when no link is open).
    ///
    /// Loader rules: records are walked depth-first in pre-order, the master
    /// record's own children not at all. Each record gets the next instance
    /// number of its type identifier (counted over the backend's lifetime,
    /// close does not reset it) and its parent record's module as parent. A
    /// record whose module cannot be created is logged, reported to the
    /// failure callback and leaves a null entry, so that every module's
    /// index in getModules() is its handle; its children are still created,
    /// without a parent. An exception thrown by the failure callback, or one
    /// not derived from std::exception, ends loadModules; what was created
    /// stays loaded.
    void loadModules(uint32_t MMAddr = MasterDefaultAddress);
    /// As above, with the image read from a binary file (a regular file of at
    /// most 2^32 - 1 bytes; see QelMasterModule::create for its errors).
    void loadModules(std::string filename);
    /// Ends every automatic threshold search first (abortAutoThreshold of
    /// each ProgrammableThreshold: their channels are reported ECANCELED and
    /// the counter module gets its settings back) and every histogram stop
    /// that waits in another thread (it throws mme_defs::device_disconnected;
    /// close waits for it to leave the module). Then it stops every
    /// histogrammer (a running group through the group) and waits for the
    /// board's ends of their acquisitions all together, until one deadline
    /// 5 s after it began stopping them: a board that never sends them costs
    /// close one such bound, however many histograms and groups run. Then it
    /// destroys the modules from the last created to the first (children
    /// before their parents, the master last), then closes the link. Must
    /// not be called from a search's completion function.
    void close();
    /// close(), for a caller that must be able to give up the wait for the
    /// histogrammers' ends (a script's Ctrl-C): `interrupted` is called on
    /// this thread, with no lock of the library held, after every slice (of
    /// at most 20 ms) of that wait; once it returns true (or throws), the
    /// wait ends and close goes on as if the bound had passed: the modules
    /// are destroyed without waiting any longer, and the link is closed.
    void close(const std::function<bool()>& interrupted);
    /// Used by later loadModules calls.
    void setModuleLoadFailureCB(ModuleLoadFailureCB cb);

    /// The module list: entry 0 the master module, then one entry per record
    /// in pre-order, null where a record got no module. An index is a
    /// module handle.
    const std::vector<std::unique_ptr<QelSoftwareModule>>& getModules() const;
    /// The loaded modules of class T (or derived from it), in list order.
    template <class T>
    std::vector<T*> getModules() const {
        std::vector<T*> found;
        for (const auto& m : getModules())
            if (T* t = dynamic_cast<T*>(m.get())) found.push_back(t);
        return found;
    }

    /// The claim list of stream channels: a module that receives a stream on
    /// a packet channel claims the channel for its life, so that no other
    /// module takes it over (or removes it). True when `channel` was free
    /// and is now `owner`'s; false when it is claimed already. Thread-safe.
    bool claimStreamChannel(uint8_t channel, const QelSoftwareModule* owner);
    /// Ends `owner`'s claim of `channel`; nothing when it holds none.
    void releaseStreamChannel(uint8_t channel, const QelSoftwareModule* owner);
    /// The module that holds `channel`'s claim; null when none does.
    /// Thread-safe (the holder may go right after).
    const QelSoftwareModule* streamChannelHolder(uint8_t channel) const;

    /// Listeners of the link's error path: a stream module learns here that
    /// the link rejected a frame (a stream packet may be missing). `listener`
    /// runs on libvorn's thread for every error the link reports, after the
    /// error line; it must only take note (no bus transfer, no lock that its
    /// owner holds while removing it). One listener per owner: adding again
    /// replaces it. Thread-safe. The loss of the link comes the same way,
    /// once, as vornError::device_disconnected, after the last packet the
    /// link delivered.
    ///
    /// `words`: the payload words the rejected frame carried, where the link
    /// knows them (a frame that failed only its CRC; its channel is not to be
    /// trusted, so it may have been another channel's); nothing for garbage,
    /// a damaged encoding or a transport error.
    using LinkErrorListener = std::function<void(const std::error_code& ec, std::optional<uint64_t> words)>;
    void addLinkErrorListener(const void* owner, LinkErrorListener listener);
    /// The same for a listener that needs the error alone.
    void addLinkErrorListener(const void* owner, std::function<void(const std::error_code&)> listener);
    /// Removes `owner`'s listener; waits for a call of it in progress, so
    /// that none runs after this returns. Nothing when it has none.
    void removeLinkErrorListener(const void* owner);

    /// "1.19.4".
    static std::string version();
    /// "Version v1.19.4 built by <machine> at <YYYY-MM-DD hh:mm:ss> <zone>".
    static std::string buildInfo();

    struct impl;

private:
    void internalModuleLoader();
    void recursive_loader(const std::vector<std::shared_ptr<QelSoftwareModule::Node>>& nodes, int& depth,
                          QelSoftwareModule* const parent);

    // Called by the link for transport errors and packets that fail their
    // checks: one error line, the packets are dropped.
    void vornErrorHandler(const std::error_code& ec, std::vector<std::vector<uint32_t>> packets);
    // Tells the link-error listeners; on libvorn's thread.
    void notifyLinkErrorListeners(const std::error_code& ec, std::optional<uint64_t> words);
    // Called by the link when the device is lost.
    struct connectionLostHandler {
        QelBackend* backend;
        void operator()() const;
    };

    std::unique_ptr<impl> pimpl;
    ModuleLoadFailureCB moduleLoadFailureCB;
};
