#pragma once
// The private state of `Vorn`, shared by the files that implement it.

#include "callback_guard.h"
#include "mme.h"
#include "pte.h"
#include "vorn.h"
#include "word_pool.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

/// What the error sink of one opened link needs. The link moves between
/// `Vorn` objects, and its sink runs on the reader thread, possibly while
/// a move happens: the sink reaches the link's current owner through
/// `owner`, which the moves re-point under `mutex`.
struct vorn_link {
    std::mutex mutex;
    Vorn::impl* owner = nullptr;   // guarded by mutex
    mme* transactions = nullptr;   // guarded by mutex; set while the layer exists
    std::error_code disconnectCode;

    /// The guard of each channel's stream callback, so that removal and
    /// replacement can wait for a running call.
    std::mutex streamsMutex;
    std::map<uint8_t, std::shared_ptr<callback_guard>> streams;
};

struct Vorn::impl {
    std::unique_ptr<pte> packets;
    std::unique_ptr<mme> transactions;
    std::atomic<bool> connected{false};
    DeviceList devices;
    ::errorCallback errorCallback;            // read by the sink under link->mutex
    ::disconnectCallback disconnectCallback;  // likewise
    std::shared_ptr<vorn_link> link;          // present while packets is
    /// Payload vectors given back by stream consumers; the stream sinks of
    /// the link share it. Never replaced while the object lives, so that a
    /// consumer may give back while the link closes.
    std::shared_ptr<word_pool> pool = std::make_shared<word_pool>();
};
