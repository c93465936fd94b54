#pragma once
// OrderChecker: the order checker on the on-board streaming bus (Koyl). The
// hardware can filter out timestamps that arrive out of order and counts the
// ones it discarded; the board also pushes that count on its own, and the
// module hands each pushed count to the caller's callback.
//
// Registers: +0x100 error count (also pushed by the board), +0x104 filter
// switch (1 on, 0 off).
//
// Threads: the callback runs on the link's reader thread, with the module's
// locks held. It must return quickly, must not call setCallback (it would
// wait for itself) and must not call the module's register operations or
// any other blocking bus transfer: their answers can only arrive on the very
// thread the callback is holding. Nor may it destroy the module. The
// register operations take no lock and may be called from any other thread.
// Once the destructor has returned, the callback neither runs nor is still
// running.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <functional>
#include <memory>

class QEL_EXPORT OrderChecker : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09FAB98;
    static constexpr char NAME[] = "Koyl order checker";

    /// The factory's constructor: checks the record and the hardware and
    /// registers for the pushed count. A refused registration (the address is
    /// taken) is logged; the module then works without pushes.
    OrderChecker(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                 std::shared_ptr<const Node> node);
    /// Stops the pushes reaching this module (waits for a callback in
    /// progress); never throws.
    ~OrderChecker() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Number of out-of-order timestamps discarded.
    uint32_t errorCount() const;
    /// Whether out-of-order timestamps are filtered out.
    bool filterEnabled() const;
    void enableFilter();
    void disableFilter();

    /// Installs the callback for pushed counts (an empty one removes it) and
    /// returns the one it replaces. See the thread rules above.
    std::function<void(uint32_t)> setCallback(std::function<void(uint32_t)> callback);

private:
    struct impl;

    void internalRCallback(uint32_t address, std::vector<uint32_t> data, std::error_code ec);

    std::unique_ptr<impl> pimpl;
};
