#pragma once
// QelCounterModule: the board's event counters, one per converter channel
// (two per channel, rising and falling, for counters on the streaming bus),
// integrated over a programmable time and latched together. With auto push
// on, the board pushes every latch; the module converts it (input dividers
// taken into account) on a thread of its own and calls the caller's
// callback. Without auto push, getCounters reads the values on request.
//
// Record metadata:
//   0 module handle of the converter (QelModule)
//   1 counter type: 0 KOYL, 1 INPUTLOGIC
//
// Registers: +0x04 integration time in ticks, +0x08 counter width in bits,
// +0x0C bit 0 auto push, +0x100 the counter block (word 0 the ticks
// integrated since the previous latch, then the counts: INPUTLOGIC one word
// per channel, KOYL a rising and a falling word per channel).
//
// While the module lives, every converter input reacts to at least one edge
// (an any-edge request per channel).
//
// Threads:
// - The callback runs on the module's callback thread, once per push it
//   keeps up with (a push arriving while the previous one is still pending
//   replaces it), with none of the module's locks held. It receives the
//   counters mutex and locks it itself while it reads the integration time
//   and the values. It may call setCallback (which then returns at once) and
//   the other operations, but must not destroy the module.
// - setCallback waits until a call of the callback it replaces has
//   returned, so the caller must not hold a lock that the callback needs
//   (the Python binding releases the interpreter lock around it).
// - getCounters, setIntegrationTime and setAutoPush block on the bus and may
//   be called from any thread except the link's reader thread (the counters
//   mutex is held during getCounters' bus read).
// - The destructor stops the pushes, removes the push handler (waiting for
//   one in progress) and joins the callback thread; it never throws.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

class QEL_EXPORT QelCounterModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xED11E11A;
    static constexpr char NAME[] = "Qel Counter";

    enum counterType_t {
        /// Counters on the streaming bus: events the converter processed.
        KOYL = 0,
        /// Counters on the converter inputs: events received at the inputs.
        INPUTLOGIC = 1,
    };

    /// (counters mutex, integration time of the values, one value per
    /// channel): lock the mutex while reading the two others.
    using callback_type =
        std::function<void(std::mutex&, std::chrono::duration<double>&, const std::vector<uint32_t>&)>;

    /// The factory's constructor. Throws std::invalid_argument("Invalid
    /// metadata") for a counter type other than 0 or 1, BadMagicException
    /// and not_present from the identity checks, std::logic_error("Invalid
    /// handle: null"), dependency_error or std::bad_cast for the converter
    /// handle, and the register-access exceptions. A failure leaves no push
    /// handler, thread or edge request behind.
    QelCounterModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node);
    ~QelCounterModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Installs `callback` (an empty one removes it) and returns the one it
    /// replaces (empty at first). On return the replaced callback is not
    /// running and will not be called again, unless setCallback was called
    /// from inside the callback itself: then it swaps and returns at once.
    callback_type setCallback(callback_type callback);

    /// Cached auto-push state.
    bool autoPushEnabled() const;
    /// Cached integration time in ticks.
    uint32_t getIntegrationTimeRaw() const;
    /// Cached integration time in seconds.
    std::chrono::duration<double> getIntegrationTime() const;
    /// Writes the integration time (at least 2 ticks). EINVAL (generic) for
    /// 0 or 1, the bus error otherwise; a failure is logged and leaves the
    /// cached value. Throws mme_defs::device_disconnected when the link is
    /// gone.
    std::error_code setIntegrationTime(uint32_t ticks);
    /// The same in seconds, truncated to whole ticks. EINVAL also for a
    /// negative or NaN duration and one above 2^32 - 1 ticks (nothing
    /// written). Returns the result and the integration time now in force.
    std::pair<std::error_code, std::chrono::duration<double>> setIntegrationTime(
        std::chrono::duration<double> seconds);
    /// Switches auto push; a failure is logged, returned and leaves the
    /// cached state. Throws mme_defs::device_disconnected when the link is
    /// gone.
    std::error_code setAutoPush(bool on);

    /// The counters mutex, the integration time of the latest values and the
    /// values (one per channel); lock the mutex while reading. With auto push
    /// off the values are read from the board first (under the mutex): a bus
    /// error throws CommunicationException (code 1), a short answer
    /// CommunicationException (code 2, {bytes received, bytes requested}),
    /// both after an error line and with the previous values kept;
    /// mme_defs::device_disconnected when the link is gone.
    std::tuple<std::mutex&, const std::chrono::duration<double>&, const std::vector<uint32_t>&> getCounters();

    /// Counter width in bits (register +0x08).
    const uint16_t countersWidth;
    /// Metadata word 1.
    const counterType_t counterType;

private:
    struct impl;

    std::vector<uint32_t> getCounterValues(const std::vector<uint32_t>& raw);
    void userCaller();

    std::unique_ptr<impl> pimpl;
};
