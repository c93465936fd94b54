#include "modules/ttmfileacquisition.h"

#include "qelexceptions.h"
#include "qellogging.h"
#include "vorn.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<int64_t> waitSliceMs{50};

std::chrono::milliseconds waitSlice() {
    return std::chrono::milliseconds(waitSliceMs.load(std::memory_order_relaxed));
}

}  // namespace

/// One file acquisition's writer, reached by the module's data callback.
struct TTMFileAcquisition::Holder {
    std::mutex mutex;
    // Emptied once, by whoever finalizes first.
    std::unique_ptr<TTMModule::file_writer> writer;
    // Set by the writer's end handler, inside write, under `mutex`.
    bool stop_requested = false;
    // Taken by the one call of writerStopped.
    std::function<void()> stop_callback;
    // The writer stopped the acquisition itself; guarded by Shared::mutex.
    // A start still under way must not attach such a holder.
    bool ended = false;
};

/// What the module's data callback shares with the acquisition object: it
/// may outlive it (the library keeps the callback until the next enable).
struct TTMFileAcquisition::Shared {
    Shared(TTMModule& module, std::shared_ptr<Vorn> link) : module(module), link(std::move(link)) {}

    TTMModule& module;
    const std::shared_ptr<Vorn> link;

    // Guards `attached` and `starting`; never held while waiting for
    // anything but itself.
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Holder> attached;
    bool starting = false;
    // The failure of a writer that stopped the acquisition itself, for the
    // next call that waits.
    std::optional<std::string> error;

    bool linkUp() const { return link && link->isConnected(); }

    /// Throws the library's own refusal of a start when the module is not
    /// idle.
    void refuseUnlessIdle() const { module.check_idle(); }
};

/// The acquisition's consumer: writes each chunk on a thread of its own.
class TTMFileAcquisition::FileSink final : public TTMQueuedSink {
public:
    FileSink(std::shared_ptr<Shared> shared, std::shared_ptr<Holder> holder, std::size_t max_records)
        : TTMQueuedSink(max_records), shared(std::move(shared)), holder(std::move(holder)) {}
    ~FileSink() override { stop(); }
    std::string name() const override { return "file"; }
    // Records handed over before the discard came before it: they go into
    // the file while it is open (the module hands over nothing after the
    // discard, and a closed writer takes nothing).
    void discard() override {}

private:
    void on_start(const ttm_context&) override {}
    void on_records(const ttm_chunk& chunk) override {
        if (chunk.size() == 0) return;
        bool stopNow = false;
        {
            std::lock_guard lock(holder->mutex);
            if (!holder->writer) return;
            holder->writer->write(chunk.take_records());
            stopNow = std::exchange(holder->stop_requested, false);
        }
        if (stopNow) writerStopped(shared, holder);
    }
    void on_end(ttm_end_reason reason) override {
        // No stop will wait for a marker that cannot come: the file is
        // finished now, with what was received (the state's lost link marks
        // it incomplete). A stop later finds nothing left to do.
        if (reason != ttm_end_reason::LINK_LOST) return;
        std::optional<std::string> error = finalize(*holder);
        std::lock_guard lock(shared->mutex);
        if (error && !shared->error) shared->error = std::move(error);
        holder->ended = true;
        if (shared->attached == holder) shared->attached.reset();
        shared->cv.notify_all();
    }

    const std::shared_ptr<Shared> shared;
    const std::shared_ptr<Holder> holder;
};

/// The module's one start under way: reserved at construction (`refuse`,
/// called under the lock while a writer is attached or another start is
/// under way, must throw), released at destruction, attaching `attach` when
/// set unless its writer has already stopped the acquisition.
class TTMFileAcquisition::StartReservation {
public:
    template <class Refuse>
    StartReservation(Shared& s, Refuse&& refuse) : s(s) {
        std::lock_guard lock(s.mutex);
        if (s.attached || s.starting) refuse();
        s.starting = true;
    }
    ~StartReservation() {
        std::lock_guard lock(s.mutex);
        s.starting = false;
        // The first chunks may have filled the last file already.
        if (attach && !attach->ended) s.attached = attach;
        s.cv.notify_all();
    }
    StartReservation(const StartReservation&) = delete;
    StartReservation& operator=(const StartReservation&) = delete;

    std::shared_ptr<Holder> attach;

private:
    Shared& s;
};

TTMFileAcquisition::TTMFileAcquisition(TTMModule& module, std::shared_ptr<Vorn> link)
    : shared(std::make_shared<Shared>(module, std::move(link))) {}

TTMFileAcquisition::~TTMFileAcquisition() {
    shutdown();
}

void TTMFileAcquisition::setWaitSliceForTest(std::chrono::milliseconds slice) {
    waitSliceMs.store(slice.count() > 0 ? slice.count() : 50);
}

bool TTMFileAcquisition::writing() const {
    std::lock_guard lock(shared->mutex);
    return static_cast<bool>(shared->attached);
}

std::optional<std::string> TTMFileAcquisition::finalize(Holder& holder) noexcept {
    std::unique_ptr<TTMModule::file_writer> writer;
    std::optional<std::string> error;
    std::lock_guard lock(holder.mutex);
    writer = std::move(holder.writer);
    if (writer) {
        try {
            error = writer->get_error();
        } catch (const std::exception&) {
            error = std::string("Time-tag file writing failed");
        }
    }
    // The final header is written here, under the lock the data callback
    // takes: no chunk lands during it or after it.
    writer.reset();
    return error;
}

std::optional<std::string> TTMFileAcquisition::takeError() {
    std::lock_guard lock(shared->mutex);
    return std::exchange(shared->error, std::nullopt);
}

void TTMFileAcquisition::start(Options o) {
    Shared& s = *shared;
    StartReservation reservation(s, [] { throw std::runtime_error("TTM is already writing to a file"); });
    // Everything that can refuse the start is checked before the writer
    // truncates its first file.
    s.module.check_channels_edges(o.channel_edges, o.default_edges);
    s.refuseUnlessIdle();

    auto holder = std::make_shared<Holder>();
    holder->stop_callback = std::move(o.stop_callback);
    Holder* const h = holder.get();
    // Runs inside the writer's write, with the holder locked: it only notes
    // the request; the callback acts once write has returned.
    holder->writer = std::make_unique<TTMModule::file_writer>(
        std::move(o.filename_base), o.format, o.append, &s.module, o.max_file_count, o.max_file_size,
        o.max_file_acquistion_time, [h] { h->stop_requested = true; });

    // As many bytes of records may wait for the disk as the module's queue
    // holds of the stream.
    const uint64_t limit = s.module.get_queue_limit() / sizeof(TTMModule::measurement);
    const auto max_records = static_cast<std::size_t>(std::min<uint64_t>(limit, SIZE_MAX));
    auto sink = std::make_shared<FileSink>(shared, holder, max_records);
    try {
        s.module.enableSink(std::move(sink), o.unit, std::move(o.channel_edges), o.default_edges);
    } catch (...) {
        // The file is left with its header and no record; the module is not
        // touched further (it may belong to another acquisition).
        finalize(*holder);
        throw;
    }
    reservation.attach = std::move(holder);
}

void TTMFileAcquisition::writerStopped(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Holder>& holder) {
    Shared& s = *shared;
    try {
        s.module.disable();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Stopping the TTM after its last file failed: {:s}", e.what());
    }
    std::function<void()> stopCallback;
    {
        std::lock_guard lock(holder->mutex);
        stopCallback = std::move(holder->stop_callback);
    }
    // Closed before it is detached: a new acquisition may start once it is,
    // and its enable resets the lost-event base the final header reads.
    std::optional<std::string> error = finalize(*holder);
    {
        std::lock_guard lock(s.mutex);
        if (error && !s.error) s.error = std::move(error);
        holder->ended = true;
        if (s.attached == holder) s.attached.reset();
        s.cv.notify_all();
    }
    if (!stopCallback) return;
    try {
        stopCallback();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Exception in TTM stop callback: {:s}", e.what());
    } catch (...) {
        QEL_LOG_ERROR("Exception of unknown type in TTM stop callback");
    }
}

void TTMFileAcquisition::startOther(const std::function<void()>& enable) {
    Shared& s = *shared;
    StartReservation reservation(s, [&s] {
        // The library's own refusal where it applies: a file acquisition
        // runs, or its stream has not ended yet.
        s.refuseUnlessIdle();
        throw std::runtime_error("TTM is already writing to a file");
    });
    enable();
}

TTMFileAcquisition::StopResult TTMFileAcquisition::stop(bool queue_discard, const std::function<bool()>& abandon,
                                                        const std::function<bool()>& interrupt) {
    Shared& s = *shared;
    std::shared_ptr<Holder> holder;
    {
        // A start under way ends within its bus transfers.
        std::unique_lock lock(s.mutex);
        s.cv.wait(lock, [&] { return !s.starting; });
        holder = s.attached;
    }

    // Without a link the module stops all the same (its stream ends once
    // what was queued before the loss is written).
    s.module.disable();
    // A refused stop (CommunicationException) leaves the module running and
    // the writer attached: the caller may try again.

    const auto detach = [&] {
        std::lock_guard lock(s.mutex);
        if (s.attached == holder) s.attached.reset();
        s.cv.notify_all();
    };

    if (!holder) {
        if (queue_discard) s.module.queue_discard();
        // A writer that stopped the acquisition itself after a failure.
        if (std::optional<std::string> error = takeError()) throw ttm_stop_error(*error);
        return StopResult::no_writer;
    }

    try {
        if (queue_discard) s.module.queue_discard();

        // The writer may go only once the stream is through and no callback
        // runs: the last chunk comes before the final header.
        bool abandoned = false;
        for (;;) {
            if (s.module.queue_waitEmpty(waitSlice())) break;
            // The writer stays attached; the stream goes on into the file.
            if (interrupt && interrupt()) return StopResult::interrupted;
            // A lost link ends the stream by itself, after what was queued.
            if (!(abandon && abandon())) continue;
            abandoned = true;
            // Nothing more will come that is worth waiting for: drop the rest.
            // After this no callback runs, so the writer can go at once.
            s.module.queue_discard();
            break;
        }
        const TTMModule::acquisition_state state = s.module.get_acquisition_state();
        // Closed before it is detached: see writerStopped.
        std::optional<std::string> error = finalize(*holder);
        detach();
        if (!error) error = takeError();

        if (error) throw ttm_stop_error(*error);

        if (abandoned)
            throw ttm_stop_error("TTM file acquisition abandoned before its END OF STREAM: data still queued were "
                                 "discarded; the file was closed");
        // The library ends a stream at once when the link is lost, after
        // what was queued has been written.
        // The end is already recorded (the state's link_lost, the header's
        // missing count): the stop completes.
        if (state.link_lost || (state.ended_without_marker && !s.linkUp())) {
            QEL_LOG_WARN("TTM file acquisition stopped after the connection was lost: the data received before were "
                         "written, the end of the data may be missing; the file was closed");
            return StopResult::finalized;
        }
        if (state.ended_without_marker)
            throw ttm_stop_error("TTM stream ended without END OF STREAM: the last data may be missing; the file was "
                                 "closed");
    } catch (const ttm_stop_error&) {
        throw;
    } catch (...) {
        // Whatever failed, the file does not stay open behind the caller.
        finalize(*holder);
        detach();
        throw;
    }
    return StopResult::finalized;
}

void TTMFileAcquisition::shutdown(std::chrono::milliseconds limit) noexcept {
    if (!shared || !writing()) return;
    const auto deadline = steady::now() + limit;
    try {
        stop(false, [deadline] { return steady::now() >= deadline; });
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Stopping a TTM file acquisition: {:s}", e.what());
    } catch (...) {
        QEL_LOG_WARN("Stopping a TTM file acquisition failed");
    }
    // The board refused the stop: the module may still stream, but the file
    // is closed now; later chunks find the holder empty.
    std::shared_ptr<Holder> holder;
    {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return !shared->starting; });
        holder = std::exchange(shared->attached, nullptr);
        shared->cv.notify_all();
    }
    if (holder) finalize(*holder);
}

