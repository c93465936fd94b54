#pragma once
// The caller's own callback (TTMModule::enable) as a sink. It runs on the
// module's worker, as enable documents: a slow callback holds the stream
// back into the module's queue. It is the one consumer that may: the caller
// chose to run code there. Alone on an acquisition it gets each chunk's
// records moved, not copied.

#include "modules/ttmmodule.h"
#include "modules/ttmsink.h"

#include "qellogging.h"

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

class TTMCallbackSink final : public TTMSink {
public:
    explicit TTMCallbackSink(TTMModule::callback_type callback, TTMModule::loss_callback_type losses = {})
        : callback(std::move(callback)), loss_callback(std::move(losses)) {}

    void start(const ttm_context&) override {}
    void records(const ttm_chunk& chunk) override {
        if (loss_callback && !chunk.losses.empty()) {
            // The records of the chunk still go out when the losses' call
            // fails: a consumer that lost its account of the losses must not
            // lose the records too.
            try {
                loss_callback(chunk.losses);
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("Exception in TTM loss callback: {:s}", e.what());
            } catch (...) {
                QEL_LOG_ERROR("Exception of unknown type in TTM loss callback");
            }
        }
        if (callback) callback(chunk.take_records());
    }
    void end(ttm_end_reason) override {}
    std::string name() const override { return "callback"; }

private:
    TTMModule::callback_type callback;
    TTMModule::loss_callback_type loss_callback;
};
