#pragma once
// The caller's own callback (TTMModule::enable) as a sink. It runs on the
// module's worker, as enable documents: a slow callback holds the stream
// back into the module's queue. It is the one consumer that may: the caller
// chose to run code there. Alone on an acquisition it gets each chunk's
// records moved, not copied.

#include "modules/ttmmodule.h"
#include "modules/ttmsink.h"

#include <string>
#include <utility>

class TTMCallbackSink final : public TTMSink {
public:
    explicit TTMCallbackSink(TTMModule::callback_type callback) : callback(std::move(callback)) {}

    void start(const ttm_context&) override {}
    void records(const ttm_chunk& chunk) override {
        if (callback) callback(chunk.take_records());
    }
    void end(ttm_end_reason) override {}
    std::string name() const override { return "callback"; }

private:
    TTMModule::callback_type callback;
};
