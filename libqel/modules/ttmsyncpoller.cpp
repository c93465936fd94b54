// The sync-period poller: a thread of the module that reads the period of
// the sync input (converter channel 0) every few seconds, for the
// decoder's sync reconstruction. Its own file because it is its own thread
// with its own failure handling, unrelated to the stream's lifecycle.

#include "ttmmodule_impl.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ttm_module_detail;
using steady = std::chrono::steady_clock;

// Runs on the sync thread until quit is set or an error ends it. The errors that disable
// reconstruction hand the decoder a period of 0, so that it does not go on with an old one.
void TTMModule::refreshSyncPeriod() {
    impl& s = *pimpl;
    s.sync_running.store(true);
    const auto fail = [&] { s.decoder.setSyncPeriodLsb(0); };
    try {
        QEL_LOG_DEBUG("Starting sync reconstruction");
        while (!s.quit.load()) {
            try {
                const uint64_t period = s.converter.ch(static_cast<uint16_t>(QelModule::SYNC_CH)).getPeriod();
                s.decoder.setSyncPeriodLsb(period);
            } catch (const CommunicationException& e) {
                // A timeout keeps the last period and falls through to the pause below, so the
                // next try comes one interval later; the other branches leave the loop for good.
                if (e.code == 1 && e.errorCode == make_error_code(mme_error::timed_out)) {
                    QEL_LOG_WARN("Can't update sync: timeout. System too busy?");
                } else if (e.code == 1 && (e.errorCode == make_error_code(mme_error::decode_error) ||
                                           e.errorCode == make_error_code(mme_error::slave_error) ||
                                           e.errorCode == make_error_code(mme_error::decode_and_slave_error))) {
                    fail();
                    QEL_LOG_WARN(
                        "Read of SYNC period failed with slave or decode error, continuing with SYNC reconstruction "
                        "disabled");
                    break;
                } else {
                    QEL_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
                    fail();
                    break;
                }
            } catch (const mme_defs::device_disconnected&) {
                // A lost link ends the thread without clearing the period: the decoder keeps the
                // last value it was given.
                break;
            } catch (const std::out_of_range&) {
                fail();
                QEL_LOG_ERROR("SYNC channel is not binded to a software module");
                QEL_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
                break;
            }

            std::unique_lock lock(s.sync_mutex);
            // The predicate lets quit cut the pause short and keeps a spurious wakeup from causing
            // an early read.
            s.sync_cv.wait_for(lock, s.sync_refresh_interval, [&] { return s.quit.load(); });
        }
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation arrives as a forced unwind and must be rethrown, since glibc aborts
        // the process when a handler swallows it. The flag is cleared here because the last line
        // of the function is then skipped.
        s.sync_running.store(false);
        throw;
    } catch (const std::exception&) {
        QEL_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
        fail();
    } catch (...) {
        QEL_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
        fail();
    }
    s.sync_running.store(false);
}
