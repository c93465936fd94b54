#include "modules/ttmmodule.h"

#include "modulehandle.h"
#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "qellogging.h"
#include "spscblockqueue.h"
#include "ttmbuffersink.h"
#include "ttmcallbacksink.h"
#include "ttmconversion.h"
#include "ttmdecoder.h"
#include "ttmmodule_test_hooks.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

// Register offsets from the module's hardware address.
constexpr uint32_t REG_BIT_TRUNC = 0x04;
constexpr uint32_t REG_TTM_BIT_NUM_CH = 0x08;
constexpr uint32_t REG_SID = 0x0C;
constexpr uint32_t REG_INCLUDED_EDGE = 0x10;
constexpr uint32_t REG_ENABLE = 0x100;
constexpr uint32_t REG_LOST_EVENTS = 0x108;
constexpr uint32_t REG_EDGE_FILTER = 0x110;

// Set on the first filter word: the hardware starts again at channel 0.
constexpr uint32_t EDGE_FILTER_FIRST = 0x80;

// A record's channel is one byte, so at most 8 channel bits and 256 inputs
// can be told apart.
constexpr uint32_t MAX_CHANNEL_BITS = 8;
constexpr uint32_t MAX_CHANNELS = 256;
// Timestamps are 64 bits wide; dropping all of them leaves nothing to shift.
constexpr uint32_t MAX_BIT_TRUNC = 63;

constexpr std::size_t QUEUE_CAPACITY = 15;

constexpr std::chrono::milliseconds DEFAULT_WORKER_WAIT = 250ms;
constexpr std::chrono::milliseconds DEFAULT_SYNC_REFRESH = 3000ms;
constexpr std::chrono::milliseconds DEFAULT_END_OF_STREAM_GRACE = 2000ms;

constexpr const char* LINK_LOST_END =
    "TTM END OF STREAM not received: the link is lost; acquisition ended after the data queued before";

std::atomic<int64_t> workerWaitSetting{0};
std::atomic<int64_t> syncRefreshSetting{0};
std::atomic<int64_t> endOfStreamGraceSetting{0};

std::chrono::milliseconds setting(const std::atomic<int64_t>& value, std::chrono::milliseconds fallback) {
    const int64_t ms = value.load(std::memory_order_relaxed);
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

// A chunk of stream words on its way to the worker; `gap` says that a
// possible gap (a frame the link rejected, a chunk dropped) came before it,
// `loss` that stream words surely went missing (the host dropped a chunk).
// `end_window` is the module's end window when the chunk arrived (see
// impl::end_window): an END OF STREAM marker in it may end the acquisition
// only if it arrived after that acquisition's own disable. It is taken on
// arrival, in the link's order, not when the worker gets to the chunk.
// `lost_words`: the words of the chunks the host dropped right before this
// one. `link_lost`: no words; the link is gone, and every chunk it queued
// before is ahead of this one.
struct Chunk {
    std::vector<uint32_t> words;
    bool gap = false;
    uint64_t end_window = 1;
    bool loss = false;
    uint64_t lost_words = 0;
    bool link_lost = false;
};

// The smaller of the default and a quarter of physical memory.
uint64_t defaultQueueLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return TTMModule::DEFAULT_QUEUE_LIMIT;
    const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
    return std::min(TTMModule::DEFAULT_QUEUE_LIMIT, std::max<uint64_t>(quarter, 1));
}

// At most one line per interval for each kind of repeated warning.
constexpr std::chrono::seconds WARNING_INTERVAL{1};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

[[noreturn]] void refuse(const std::string& text) {
    QEL_LOG_ERROR("{:s}", text);
    throw std::out_of_range(text);
}

}  // namespace

struct TTMModule::impl {
    impl(QelModule& converter, uint32_t bit_trunc, uint32_t ttm_bit_num_ch, bool included_edge, uint8_t sid)
        : BIT_TRUNC(bit_trunc),
          TTM_BIT_NUM_CH(ttm_bit_num_ch),
          INCLUDED_EDGE(included_edge),
          SID(sid),
          worker_wait(setting(workerWaitSetting, DEFAULT_WORKER_WAIT)),
          sync_refresh_interval(setting(syncRefreshSetting, DEFAULT_SYNC_REFRESH)),
          end_of_stream_grace(setting(endOfStreamGraceSetting, DEFAULT_END_OF_STREAM_GRACE)),
          converter(converter),
          // The converter keeps its period as a double of word0 * 1e-12; the
          // word is a whole number of picoseconds below 2^32, which rounding
          // recovers exactly.
          period_ps(static_cast<uint32_t>(std::llround(converter.period * 1e12))),
          queue(QUEUE_CAPACITY),
          decoder(bit_trunc, ttm_bit_num_ch, included_edge) {
        decoder.setLogSink([](TTMDecoder::LogLevel level, const std::string& text) {
            if (level == TTMDecoder::LogLevel::error)
                QEL_LOG_ERROR("{:s}", text);
            else if (level == TTMDecoder::LogLevel::warn)
                QEL_LOG_WARN("{:s}", text);
            else
                QEL_LOG_DEBUG("{:s}", text);
        });
        // Only noted: the worker hands the chunk's records to the sinks
        // first and announces the end after them (finishStream).
        decoder.setEndOfStreamHook([this] { end_seen = true; });
    }

    const uint32_t BIT_TRUNC;
    const uint32_t TTM_BIT_NUM_CH;
    const bool INCLUDED_EDGE;
    const uint8_t SID;
    const std::chrono::milliseconds worker_wait;
    const std::chrono::milliseconds sync_refresh_interval;
    const std::chrono::milliseconds end_of_stream_grace;

    QelModule& converter;
    const uint32_t period_ps;

    // Hardware lost-event count at the last enable (caller's thread).
    uint64_t lost_offset = 0;

    // The sync options of the last enable, which the worker decodes with:
    // the public members belong to the caller's thread, which may change
    // them while the worker decodes (stray words after a stream's end arrive
    // at any time). Bit 0 collapse, bit 1 reconstruction. Stored by enable
    // before it marks the acquisition running, so a worker that sees the
    // acquisition started also sees its options.
    static constexpr uint8_t SYNC_COLLAPSE = 1;
    static constexpr uint8_t SYNC_RECONSTRUCTION = 2;
    std::atomic<uint8_t> sync_options{0};
    void takeSyncOptions(bool collapse, bool reconstruction) noexcept {
        sync_options.store(static_cast<uint8_t>((collapse ? SYNC_COLLAPSE : 0) |
                                                (reconstruction ? SYNC_RECONSTRUCTION : 0)));
    }
    // The acquisition (end window >> 1) whose chunks the worker decodes; a
    // chunk of a new one resets the decoder first. Worker thread only.
    uint64_t decoded_acquisition = 0;
    void startAcquisition(uint64_t window) noexcept {
        if ((window >> 1) != decoded_acquisition) {
            decoded_acquisition = window >> 1;
            decoder.requestReset();
        }
    }
    TTMDecoder::SyncOptions syncOptions() const noexcept {
        const uint8_t o = sync_options.load();
        TTMDecoder::SyncOptions options;
        options.collapse = (o & SYNC_COLLAPSE) != 0;
        options.reconstruction = (o & SYNC_RECONSTRUCTION) != 0;
        return options;
    }

    // Written under queue_mutex by enable and disable; read by the worker
    // without it.
    std::atomic<bool> running{false};
    // Steady-clock time of the last disable since the last enable; 0 while
    // none.
    std::atomic<int64_t> disabled_at_ns{0};

    SpscBlockQueue<Chunk> queue;
    std::atomic<int64_t> queued_words{0};
    std::atomic<int64_t> queued_bytes{0};
    std::atomic<uint64_t> queue_limit{defaultQueueLimit()};
    // Since construction (test access).
    std::atomic<uint64_t> dropped_chunks{0};
    // Since the last enable.
    std::atomic<uint64_t> host_lost_chunks{0};
    std::atomic<uint64_t> host_lost_words{0};
    // The producer is dropping chunks (an episode the worker warns about).
    std::atomic<bool> dropping{false};
    // Errors the link reported while a stream was active, and how many of
    // them the producer has passed on as gaps.
    std::atomic<uint64_t> link_errors{0};
    std::atomic<uint64_t> seen_errors{0};
    // A chunk was dropped: the next one queued follows a gap.
    std::atomic<bool> gap_pending{false};
    // The words of the chunks dropped since the last one queued.
    std::atomic<uint64_t> pending_lost_words{0};
    // Bit 0: a marker arriving now may end the acquisition (clear from
    // enable to the acquisition's own disable). The bits above count the
    // acquisitions: a marker that arrived before an enable, but reaches the
    // worker after it, is a late one of the earlier acquisition and must not
    // end the new one. One word, so the producer reads both at once.
    std::atomic<uint64_t> end_window{1};
    bool endAccepted(uint64_t arrived) const noexcept {
        return (arrived & 1) != 0 && (arrived >> 1) == (end_window.load() >> 1);
    }
    // Tests hold the worker before it takes the next chunk.
    std::atomic<bool> worker_held{false};
    // Whether the producer was ever registered on the link.
    std::atomic<bool> stream_registered{false};

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::atomic<bool> stream_ended{true};
    // The end has been told to every sink: what waiters and the next start
    // wait for.
    std::atomic<bool> announced{true};
    // The last end came from the grace interval, not from the marker.
    std::atomic<bool> ended_without_marker{false};

    std::atomic<bool> quit{false};
    std::mutex sync_mutex;
    std::condition_variable sync_cv;
    std::atomic<bool> sync_running{false};

    TTMDecoder decoder;

    // Guards edge_requests and orders disable against itself: a file
    // writer's end handler disables on the worker while a caller may do the
    // same. Held only around bus transfers, never while waiting for the
    // worker or a sink.
    std::mutex control_mutex;
    std::vector<std::unique_ptr<QelChannel::EdgeRequest>> edge_requests;
    // The board refused the edge filter once: said once per module.
    std::atomic<bool> told_unfiltered{false};

    std::atomic<std::thread::id> worker_id{};
    std::thread worker_thread;
    std::thread sync_thread;

    bool onWorker() const { return std::this_thread::get_id() == worker_id.load(); }

    // ---- Dispatcher -------------------------------------------------------
    // The sinks of the running (or last) acquisition: the attached ones,
    // then its own consumer, which may take the records moved when no other
    // sink keeps them. Guarded by sinks_mutex, which is never held while a
    // sink runs: the worker notes which sink it calls (`calling`), and
    // whoever must wait for that call (detach, queue_discard) waits on
    // sinks_cv for the note to clear.
    std::mutex sinks_mutex;
    std::condition_variable sinks_cv;
    std::vector<std::shared_ptr<TTMSink>> attached;
    std::vector<std::shared_ptr<TTMSink>> active;
    std::shared_ptr<TTMSink> own;
    // Bumped whenever `active` changes: the worker copies it only then.
    uint64_t active_version = 0;
    const TTMSink* calling = nullptr;
    // After queue_discard: no more records go to the sinks (their end does).
    bool records_discarded = false;
    // Between the sinks' start and their end.
    bool sinks_open = false;
    uint64_t acquisitions = 0;
    // The buffer of pull mode; it belongs to the last acquisition started.
    const std::shared_ptr<TTMBufferSink> buffer = std::make_shared<TTMBufferSink>();
    // Reads in progress: the destructor waits for them to leave.
    std::mutex readers_mutex;
    std::condition_variable readers_cv;
    int readers = 0;

    // Worker thread only.
    std::vector<std::shared_ptr<TTMSink>> worker_sinks;
    uint64_t worker_version = ~uint64_t{0};
    // The decoder met END OF STREAM in the chunk at hand.
    bool end_seen = false;
    // Records handed to the sinks in this acquisition, the last timestamp
    // among them, and losses waiting for the next record to close their span.
    uint64_t delivered_index = 0;
    bool has_last = false;
    uint64_t last_timestamp = 0;
    std::vector<ttm_loss> pending_losses;

    // Whether the link was lost during the acquisition; the board's lost
    // events read at its disable.
    std::atomic<bool> link_lost{false};
    std::atomic<uint64_t> board_lost{0};
    // The link told the module it is gone (for disable's warning).
    std::atomic<bool> link_down{false};

    // Calls `fn` on the sink with the note set, and isolates what it throws.
    template <class Fn>
    void callSink(const std::shared_ptr<TTMSink>& sink, bool records, Fn&& fn) {
        {
            std::lock_guard lock(sinks_mutex);
            // A sink detached meanwhile, or records after queue_discard.
            if (records && records_discarded) return;
            if (!std::any_of(active.begin(), active.end(), [&](const auto& a) { return a == sink; })) return;
            calling = sink.get();
        }
        try {
            fn();
        } catch (const abi::__forced_unwind&) {
            clearCalling();
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Exception in TTM {:s}: {:s}", sinkText(*sink), e.what());
        } catch (...) {
            QEL_LOG_ERROR("Exception of unknown type in TTM {:s}", sinkText(*sink));
        }
        clearCalling();
    }
    static std::string sinkText(const TTMSink& sink) {
        const std::string n = sink.name();
        return n == "callback" ? std::string("callback") : "sink " + n;
    }
    void clearCalling() {
        {
            std::lock_guard lock(sinks_mutex);
            calling = nullptr;
        }
        sinks_cv.notify_all();
    }
    void refreshWorkerSinks() {
        std::lock_guard lock(sinks_mutex);
        if (worker_version == active_version) return;
        worker_sinks = active;
        worker_version = active_version;
    }

    // The decoder's own placed losses (rejected frames, skipped words) of
    // the chunk just decoded, for the sinks. The decoder does not place
    // them yet: its counts are in the acquisition state.
    std::vector<ttm_loss> decoderPlacedLosses() { return {}; }

    // Hands one decoded chunk to every sink of the acquisition; `lost_words`:
    // words the host dropped right before it (placed as a HOST_DROP loss).
    void dispatch(std::vector<TTMModule::measurement>&& decoded, uint64_t lost_words) {
        if (lost_words != 0) {
            ttm_loss loss;
            loss.kind = ttm_loss::HOST_DROP;
            loss.index = delivered_index;
            loss.count = lost_words;
            loss.has_from = has_last;
            loss.from = last_timestamp;
            pending_losses.push_back(loss);
        }
        std::vector<ttm_loss> placed = decoderPlacedLosses();
        pending_losses.insert(pending_losses.end(), placed.begin(), placed.end());
        refreshWorkerSinks();
        if (worker_sinks.empty()) {
            delivered_index += decoded.size();
            if (!decoded.empty()) {
                has_last = true;
                last_timestamp = decoded.back().timestamp;
            }
            return;
        }
        ttm_chunk chunk;
        chunk.first_index = delivered_index;
        // A loss whose far side is unknown waits for the next record: it is
        // carried to the first chunk that has one (at its index 0), or
        // handed on open before the end.
        if (!decoded.empty() && !pending_losses.empty()) {
            for (ttm_loss& l : pending_losses) {
                if (!l.has_to) {
                    l.has_to = true;
                    l.to = decoded.front().timestamp;
                }
            }
            chunk.losses = std::move(pending_losses);
            pending_losses.clear();
        }
        delivered_index += decoded.size();
        if (!decoded.empty()) {
            has_last = true;
            last_timestamp = decoded.back().timestamp;
        }
        chunk.records = std::make_shared<const std::vector<TTMModule::measurement>>(std::move(decoded));
        chunk.sole = worker_sinks.size() == 1;
        for (const std::shared_ptr<TTMSink>& sink : worker_sinks) callSink(sink, true, [&] { sink->records(chunk); });
    }

    // Tells every sink of the acquisition that its stream ended (what the
    // sinks are told: `told`), then marks the end for the waiters. The
    // state says it first, so that a consumer that learns the end finds it
    // there too. Worker thread (or the destructor once the worker is gone).
    void finishStream(ttm_end_reason reason) {
        {
            std::lock_guard lock(queue_mutex);
            stream_ended.store(true);
            ended_without_marker.store(reason != ttm_end_reason::END_OF_STREAM);
            if (reason == ttm_end_reason::LINK_LOST) {
                link_lost.store(true);
                running.store(false);
                if (disabled_at_ns.load() == 0) disabled_at_ns.store(nowNs());
            }
            decoder.setDiscarding(false);
        }
        refreshWorkerSinks();
        bool discarded = false;
        {
            std::lock_guard lock(sinks_mutex);
            discarded = records_discarded;
        }
        const ttm_end_reason told = discarded ? ttm_end_reason::DISCARD : reason;
        if (!pending_losses.empty() && !discarded) {
            ttm_chunk tail;
            tail.first_index = delivered_index;
            tail.records = std::make_shared<const std::vector<TTMModule::measurement>>();
            tail.losses = std::move(pending_losses);
            for (const std::shared_ptr<TTMSink>& sink : worker_sinks) callSink(sink, true, [&] { sink->records(tail); });
        }
        pending_losses.clear();
        bool open = false;
        {
            std::lock_guard lock(sinks_mutex);
            open = std::exchange(sinks_open, false);
        }
        if (open)
            for (const std::shared_ptr<TTMSink>& sink : worker_sinks) callSink(sink, false, [&] { sink->end(told); });
        {
            std::lock_guard lock(queue_mutex);
            announced.store(true);
        }
        queue_cv.notify_all();
    }

    // Whether a disabled acquisition whose END OF STREAM marker will not
    // come may be ended now: not ended already, no new one started
    // (`disabled_at` is the disable the caller looked at).
    bool mayEndWithoutMarker(int64_t disabled_at) {
        return !running.load() && !stream_ended.load() && disabled_at != 0 && disabled_at_ns.load() == disabled_at;
    }
};

// ---------------------------------------------------------------------------
// Construction and destruction

TTMModule::TTMModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(2, 0, 0)) {
    checkTypeID();
    checkPresence();

    QelModule& converter = qel_modules::moduleByHandle<QelModule>(backend, this->node->getMetadata(0));

    const uint8_t sid = static_cast<uint8_t>(readWord(vorn, hwAddr + REG_SID) & 0xFF);
    const bool included_edge = readWord(vorn, hwAddr + REG_INCLUDED_EDGE, 0) != 0;
    const uint32_t ttm_bit_num_ch = readWord(vorn, hwAddr + REG_TTM_BIT_NUM_CH);
    const uint32_t bit_trunc = readWord(vorn, hwAddr + REG_BIT_TRUNC);

    if (ttm_bit_num_ch == 0 || ttm_bit_num_ch > MAX_CHANNEL_BITS)
        refuse(fmt::format("TTM_BIT_NUM_CH {:d} out of range (1 to {:d})", ttm_bit_num_ch, MAX_CHANNEL_BITS));
    if (bit_trunc > MAX_BIT_TRUNC)
        refuse(fmt::format("BIT_TRUNC {:d} out of range (0 to {:d})", bit_trunc, MAX_BIT_TRUNC));
    if (converter.ch_num > MAX_CHANNELS)
        refuse(fmt::format("Converter channel count {:d} out of range for time tags (at most {:d})", converter.ch_num,
                           MAX_CHANNELS));
    if (sid <= 1) refuse(fmt::format("SID {:d} out of range: channels 0 and 1 carry the bus transactions", sid));
    if (!backend.claimStreamChannel(sid, this))
        refuse(fmt::format("SID {:d} out of range: the stream channel is claimed by another module", sid));

    try {
        pimpl = std::make_unique<impl>(converter, bit_trunc, ttm_bit_num_ch, included_edge, sid);
    } catch (...) {
        backend.releaseStreamChannel(sid, this);
        throw;
    }

    // Words that come before the first enable are decoded with the defaults.
    pimpl->takeSyncOptions(sync_collapse, sync_enable_reconstruction);

    impl* const p = pimpl.get();
    // A frame the link rejects while a stream is active may have been one of
    // its packets. Only counted here; the producer passes it on in order.
    // The link's loss comes the same way, once, on the reader thread after
    // the last chunk it delivered: queued behind them, it ends the stream
    // once they are through.
    backend.addLinkErrorListener(this, [p](const std::error_code& ec) {
        if (ec == make_error_code(vornError::device_disconnected)) {
            p->link_down.store(true);
            if (p->stream_registered.load()) (void)p->queue.push(Chunk{{}, false, p->end_window.load(), false, 0, true});
            return;
        }
        if (p->running.load() || !p->stream_ended.load()) p->link_errors.fetch_add(1);
    });

    try {
        pimpl->worker_thread = std::thread(&TTMModule::worker, this);
        pimpl->sync_thread = std::thread(&TTMModule::refreshSyncPeriod, this);

        writeWord(vorn, hwAddr + REG_ENABLE, 0);
        (void)set_channel_edge_filter(std::vector<QelChannel::edgeTrigger_type>(converter.ch_num, QelChannel::NONE));

        QEL_LOG_INFO(
            "Initialized TTM module: BIT_TRUNC = {:}, TTM_BIT_NUM_CH = {:d}, INCLUDED_EDGE = {:s}, TS_WIDTH = {:d}, "
            "SID = {:d}",
            bit_trunc, ttm_bit_num_ch, included_edge ? "YES" : "NO", pimpl->decoder.tsWidth(), sid);
    } catch (...) {
        // Nothing was registered on the link yet, so this thread may act as
        // the queue's producer to wake the worker at once.
        backend.removeLinkErrorListener(this);
        stopThreads();
        pimpl->edge_requests.clear();
        pimpl.reset();
        backend.releaseStreamChannel(sid, this);
        throw;
    }
}

TTMModule::~TTMModule() {
    impl& s = *pimpl;
    try {
        disable();
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME, hwAddr,
                     e.what());
    }
    backend.removeLinkErrorListener(this);
    bool producer_gone = !s.stream_registered;
    try {
        vorn.deleteStreamCallback(s.SID);
        producer_gone = true;
    } catch (const std::exception&) {
        // The link is closed or lost: there is no handler left to remove.
    }
    if (!producer_gone) {
        // The handler could not be removed explicitly; the link is down, but
        // this thread must not act as a second producer.
        s.quit.store(true);
    }
    stopThreads();
    // An acquisition whose stream never ended: its sinks learn it here.
    s.finishStream(ttm_end_reason::CLOSE);
    {
        // The reads in progress return at once (stopThreads closed the
        // buffer); none may still be inside the state freed below.
        std::unique_lock lock(s.readers_mutex);
        s.readers_cv.wait(lock, [&] { return s.readers == 0; });
    }
    s.edge_requests.clear();
    {
        std::lock_guard lock(s.sinks_mutex);
        s.active.clear();
        s.own.reset();
        s.attached.clear();
        ++s.active_version;
    }
    s.worker_sinks.clear();
    const uint8_t sid = s.SID;
    pimpl.reset();
    backend.releaseStreamChannel(sid, this);
}

void TTMModule::stopThreads() noexcept {
    impl& s = *pimpl;
    const bool wake_worker = !s.quit.exchange(true);
    {
        std::lock_guard lock(s.sync_mutex);
    }
    s.sync_cv.notify_all();
    {
        std::lock_guard lock(s.queue_mutex);
    }
    s.queue_cv.notify_all();
    s.buffer->close();
    // Only the caller may push here: either nothing was ever registered on
    // the link or the link's handler is gone. The worker drops what it takes
    // after quit, so an empty chunk just ends its wait early.
    if (wake_worker && s.worker_thread.joinable()) (void)s.queue.push(Chunk{});
    if (s.sync_thread.joinable()) s.sync_thread.join();
    if (s.worker_thread.joinable()) s.worker_thread.join();
}

const char* TTMModule::name() const {
    return NAME;
}

uint32_t TTMModule::typeID() const {
    return TID;
}

// ---------------------------------------------------------------------------
// Acquisition control

void TTMModule::enable(callback_type callback, uint64_t unit, channel_edges_type channel_edges,
                       QelChannel::edgeTrigger_type default_edges) {
    start(std::make_shared<TTMCallbackSink>(std::move(callback)), 0, unit, std::move(channel_edges), default_edges);
}

void TTMModule::enableSink(std::shared_ptr<TTMSink> sink, uint64_t unit, channel_edges_type channel_edges,
                           QelChannel::edgeTrigger_type default_edges) {
    if (!sink) throw std::invalid_argument("TTM sink must not be null");
    start(std::move(sink), 0, unit, std::move(channel_edges), default_edges);
}

void TTMModule::attach(std::shared_ptr<TTMSink> sink) {
    impl& s = *pimpl;
    if (!sink) throw std::invalid_argument("TTM sink must not be null");
    std::lock_guard lock(s.sinks_mutex);
    if (std::find(s.attached.begin(), s.attached.end(), sink) != s.attached.end())
        throw std::invalid_argument(fmt::format("TTM sink {:s} is attached already", sink->name()));
    s.attached.push_back(std::move(sink));
}

void TTMModule::detach(const std::shared_ptr<TTMSink>& sink) {
    impl& s = *pimpl;
    std::unique_lock lock(s.sinks_mutex);
    const auto it = std::find(s.attached.begin(), s.attached.end(), sink);
    if (it == s.attached.end()) return;
    s.attached.erase(it);
    const auto a = std::find(s.active.begin(), s.active.end(), sink);
    if (a != s.active.end()) {
        s.active.erase(a);
        ++s.active_version;
    }
    // From inside its own call the wait would be for itself.
    if (s.onWorker()) return;
    s.sinks_cv.wait(lock, [&] { return s.calling != sink.get(); });
}

void TTMModule::enableBuffered(uint64_t max_tags, uint64_t unit, channel_edges_type channel_edges,
                               QelChannel::edgeTrigger_type default_edges) {
    if (max_tags == 0) throw std::invalid_argument("TTM buffer must hold at least 1 record (max_tags 0)");
    // A buffer larger than memory can hold is no limit at all.
    const auto max = static_cast<std::size_t>(std::min<uint64_t>(max_tags, std::vector<measurement>().max_size()));
    start(pimpl->buffer, max, unit, std::move(channel_edges), default_edges);
}

void TTMModule::start(std::shared_ptr<TTMSink> own, uint64_t max_tags, uint64_t unit,
                      channel_edges_type channel_edges, QelChannel::edgeTrigger_type default_edges) {
    impl& s = *pimpl;
    // The worker would start an acquisition whose end it has yet to announce.
    if (s.onWorker()) throw std::logic_error("Cannot enable the TTM from its own callback");
    check_idle();

    const std::error_code ec = set_channels_edges(channel_edges, default_edges);
    if (ec) QEL_LOG_WARN("Error while setting channel edges");

    s.lost_offset = 0;
    s.lost_offset = lost_events();
    s.decoder.resetCaptured();
    s.decoder.resetCounters();
    s.host_lost_chunks.store(0);
    s.host_lost_words.store(0);
    s.gap_pending.store(false);
    s.pending_lost_words.store(0);
    s.link_lost.store(false);
    s.board_lost.store(0);
    // Nothing of an earlier acquisition (held words, expected or pending
    // sync, a resynchronisation) may leak into this one: the worker resets
    // the decoder before the first chunk of this acquisition (see
    // startAcquisition). Words of the last stream that it may still be
    // decoding keep their own state.

    QEL_LOG_DEBUG("Enabling TTM");

    const uint64_t factor = ttm_conversion::conversionFactor(s.period_ps, s.BIT_TRUNC, s.converter.bitResolution, unit);
    s.decoder.setConversionFactor(factor);
    QEL_LOG_TRACE("Raw conversion factor: {:d}", factor);
    QEL_LOG_DEBUG("Conversion factor {:.5f}",
                  factor ? 18446744073709551616.0 / static_cast<double>(factor)
                         : std::numeric_limits<double>::infinity());

    // The sinks of this acquisition start before any of its records can
    // reach them; the worker takes the new list at its next chunk. The last
    // acquisition's sinks have all had their end (its stream ended).
    ttm_context context;
    {
        const QelModule& conv = s.converter;
        context.unit = unit;
        context.conversion_factor = factor;
        context.period_fs = static_cast<uint64_t>(std::llround(conv.period * 1e15));
        context.fine_shift = conv.bitResolution > s.BIT_TRUNC ? conv.bitResolution - s.BIT_TRUNC : 0;
        const double hw_fs = std::ldexp(conv.period * 1e15, static_cast<int>(s.BIT_TRUNC)) /
                             std::ldexp(1.0, static_cast<int>(conv.bitResolution));
        context.timestamp_fs = factor == 0 ? hw_fs : static_cast<double>(unit);
        context.channels = conv.ch_num;
        context.edges.assign(conv.ch_num, static_cast<uint8_t>(default_edges));
        for (const auto& [channel, edges] : channel_edges)
            if (channel < conv.ch_num) context.edges[channel] = static_cast<uint8_t>(edges);
        context.sync_collapse = sync_collapse;
        context.sync_reconstruction = sync_enable_reconstruction;
    }
    s.buffer->prepare(static_cast<std::size_t>(max_tags), own == s.buffer);
    std::vector<std::shared_ptr<TTMSink>> sinks;
    {
        std::lock_guard lock(s.sinks_mutex);
        context.acquisition = ++s.acquisitions;
        sinks = s.attached;
        sinks.push_back(own);
    }
    for (const std::shared_ptr<TTMSink>& sink : sinks) {
        try {
            sink->start(context);
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Exception in TTM {:s} at start: {:s}", impl::sinkText(*sink), e.what());
        }
    }
    {
        std::lock_guard lock(s.sinks_mutex);
        s.active = std::move(sinks);
        s.own = std::move(own);
        s.records_discarded = false;
        s.sinks_open = true;
        ++s.active_version;
    }

    {
        // One section with the worker's check for a lost stream end, so it
        // never sees this acquisition half started.
        std::lock_guard lock(s.queue_mutex);
        // A marker that comes before this acquisition's own stop is a late
        // one of an earlier acquisition. The window and the sync options
        // move first: the worker reads the flags below without the lock, and
        // once it sees this acquisition started it must also see its window
        // and decode with its options.
        s.end_window.store(((s.end_window.load() >> 1) + 1) << 1);
        s.takeSyncOptions(sync_collapse, sync_enable_reconstruction);
        s.running.store(true);
        s.stream_ended.store(false);
        s.announced.store(false);
        s.ended_without_marker.store(false);
        s.disabled_at_ns.store(0);
        // Errors before this point are no gap of this stream.
        s.seen_errors.store(s.link_errors.load());
    }

    impl* const p = pimpl.get();
    // The producer, on the link's reader thread: atomic counters and a push.
    // A chunk the queue cannot take (limit, memory) is counted; the worker
    // reports it, and the next chunk carries the gap.
    // Joined delivery: the packet boundaries of the time-tag stream carry no
    // meaning (the decoder holds a tag packet split across them), so the
    // packets one transport read brought in come as one chunk, which saves
    // the reader and the worker a pass per packet.
    vorn.setStreamCallback(s.SID, [p](uint8_t, std::vector<uint32_t> words) noexcept {
        const auto n = static_cast<int64_t>(words.size());
        const auto charge = n * 4 + static_cast<int64_t>(QUEUE_CHUNK_OVERHEAD);
        const bool loss = p->gap_pending.exchange(false, std::memory_order_relaxed);
        bool gap = loss;
        const uint64_t errors = p->link_errors.load();
        if (errors != p->seen_errors.load(std::memory_order_relaxed)) {
            p->seen_errors.store(errors, std::memory_order_relaxed);
            gap = true;
        }
        const auto drop = [&] {
            p->host_lost_chunks.fetch_add(1);
            p->host_lost_words.fetch_add(static_cast<uint64_t>(n));
            p->pending_lost_words.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            p->dropped_chunks.fetch_add(1);
            p->gap_pending.store(true, std::memory_order_relaxed);
            p->dropping.store(true);
        };
        if (p->queued_bytes.load(std::memory_order_relaxed) + charge >
            static_cast<int64_t>(std::min<uint64_t>(p->queue_limit.load(std::memory_order_relaxed), INT64_MAX))) {
            drop();
            return;
        }
        p->queued_words.fetch_add(n);
        p->queued_bytes.fetch_add(charge);
        const uint64_t lost_words = loss ? p->pending_lost_words.exchange(0, std::memory_order_relaxed) : 0;
        if (!p->queue.push(Chunk{std::move(words), gap, p->end_window.load(), loss, lost_words, false})) {
            if (lost_words != 0) p->pending_lost_words.fetch_add(lost_words, std::memory_order_relaxed);
            p->queued_words.fetch_sub(n);
            p->queued_bytes.fetch_sub(charge);
            drop();
            return;
        }
        if (p->dropping.load(std::memory_order_relaxed)) p->dropping.store(false);
    }, StreamDelivery::joined);
    s.stream_registered.store(true);

    writeWord(vorn, hwAddr + REG_ENABLE, 1);
}

void TTMModule::disable() {
    impl& s = *pimpl;
    std::lock_guard control(s.control_mutex);
    const auto stopped = [&] {
        {
            std::lock_guard lock(s.queue_mutex);
            s.running.store(false);
            s.disabled_at_ns.store(nowNs());
        }
        s.edge_requests.clear();
    };
    // From here on a marker is this acquisition's own end: the board may
    // send it before the write's answer arrives.
    const bool was_running = s.running.load();
    s.end_window.fetch_or(1);
    try {
        writeWord(vorn, hwAddr + REG_ENABLE, 0);
    } catch (const mme_defs::device_disconnected&) {
        // Without a link the board sends nothing more: the acquisition is
        // over. Its end is the link's loss, which the worker announces once
        // the data queued before it are through (or has already).
        stopped();
        if (was_running || !s.stream_ended.load() || s.link_lost.load())
            QEL_LOG_WARN("TTM disable: the board could not be told to stop, the link is lost; the acquisition ends "
                         "with the data received before");
        return;
    } catch (...) {
        // The board refused the stop: the acquisition runs on.
        if (was_running) s.end_window.fetch_and(~uint64_t{1});
        throw;
    }
    stopped();
    if (!was_running) return;
    // The board's own losses of this acquisition, final now that it stopped.
    try {
        s.board_lost.store(lost_events());
    } catch (const mme_defs::device_disconnected&) {
    } catch (const std::exception& e) {
        QEL_LOG_WARN("TTM lost events of the acquisition not read: {:s}", e.what());
    }
}

TTMModule::acquisition_state TTMModule::get_acquisition_state() const {
    impl& s = *pimpl;
    acquisition_state state;
    state.running = s.running.load();
    state.stream_ended = s.stream_ended.load();
    state.ended_without_marker = state.stream_ended && s.ended_without_marker.load();
    const TTMDecoder::Counters c = s.decoder.counters();
    state.stream_gaps = c.gaps;
    state.skipped_words = c.skipped_words;
    state.omitted_syncs = c.omitted_syncs;
    state.ignored_markers = c.ignored_markers;
    state.host_lost_chunks = s.host_lost_chunks.load();
    state.host_lost_words = s.host_lost_words.load();
    state.buffer_lost = s.buffer->dropped();
    state.link_lost = s.link_lost.load();
    state.board_lost_events = s.board_lost.load();
    {
        std::lock_guard lock(s.sinks_mutex);
        for (const std::shared_ptr<TTMSink>& sink : s.active) state.sink_lost.push_back({sink->name(), sink->dropped()});
    }
    return state;
}

void TTMModule::check_idle() const {
    impl& s = *pimpl;
    if (s.running.load()) throw std::logic_error("TTM already running");
    if (!s.announced.load()) throw std::logic_error("Previous acquisition queue is not yet empty");
    std::vector<std::shared_ptr<TTMSink>> sinks;
    {
        std::lock_guard lock(s.sinks_mutex);
        sinks = s.active;
    }
    for (const std::shared_ptr<TTMSink>& sink : sinks)
        if (!sink->finished()) throw std::logic_error("Previous acquisition queue is not yet empty");
}

void TTMModule::check_channels_edges(const channel_edges_type& channel_edges,
                                     QelChannel::edgeTrigger_type default_edges) const {
    const uint32_t n = pimpl->converter.ch_num;
    if (default_edges > QelChannel::BOTH)
        throw std::invalid_argument(fmt::format("Invalid edge selection {:d}", static_cast<unsigned>(default_edges)));
    for (const auto& [channel, edges] : channel_edges) {
        if (channel >= n)
            throw std::invalid_argument(
                fmt::format("Channel {:d} out of range: the converter has {:d} channels", channel, n));
        if (edges > QelChannel::BOTH)
            throw std::invalid_argument(fmt::format("Invalid edge selection {:d} for channel {:d}",
                                                    static_cast<unsigned>(edges), channel));
    }
}

std::error_code TTMModule::set_channels_edges(const channel_edges_type& channel_edges,
                                              QelChannel::edgeTrigger_type default_edges) {
    impl& s = *pimpl;
    const uint32_t n = s.converter.ch_num;
    check_channels_edges(channel_edges, default_edges);

    std::vector<QelChannel::edgeTrigger_type> filter(n, default_edges);
    for (const auto& [channel, edges] : channel_edges) filter[channel] = edges;

    std::lock_guard control(s.control_mutex);
    s.edge_requests.clear();
    std::vector<uint32_t> missing;
    for (uint32_t i = 0; i < n; ++i) {
        QelChannel* channel = nullptr;
        try {
            channel = &s.converter.ch(static_cast<uint16_t>(i));
        } catch (const std::out_of_range&) {
            missing.push_back(i);
            continue;
        }
        s.edge_requests.push_back(channel->requestEdge(filter[i]));
    }
    if (!missing.empty())
        QEL_LOG_WARN("No channel module loaded for converter input(s) {}: their edges are not requested",
                     fmt::join(missing, ", "));

    // What the board can send from now on; anything else in the stream is
    // not its data. Set before the write, so that no tag of a widened
    // selection arrives while the decoder still holds the old one.
    TTMDecoder::TagFilter accepted;
    accepted.channels = n;
    for (uint32_t i = 0; i < n && i < accepted.edges.size(); ++i) accepted.edges[i] = static_cast<uint8_t>(filter[i]);
    s.decoder.setTagFilter(accepted);

    const std::error_code ec = set_channel_edge_filter(std::move(filter));
    if (ec) {
        // The board was not told which edges to send (firmware without the
        // filter, or a write it refused part way): it sends every edge its
        // inputs capture, including those that other holders of the inputs
        // asked for. Those are real data; only a channel beyond the
        // converter's cannot be.
        accepted.edges.fill(static_cast<uint8_t>(QelChannel::BOTH));
        s.decoder.setTagFilter(accepted);
        if (!s.told_unfiltered.exchange(true))
            QEL_LOG_WARN("TTM edge filter not set: every edge the inputs capture is delivered, on all {:d} converter "
                         "channel(s), including edges requested by other modules",
                         n);
    }
    return ec;
}

std::error_code TTMModule::set_channel_edge_filter(std::vector<QelChannel::edgeTrigger_type> filter) {
    // A converter without channels has no first word to carry the restart
    // bit; there is nothing to filter.
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const uint32_t word = static_cast<uint32_t>(filter[i]) | (i == 0 ? EDGE_FILTER_FIRST : 0u);
        try {
            writeWord(vorn, hwAddr + REG_EDGE_FILTER, word);
        } catch (const std::exception& e) {
            QEL_LOG_WARN("Failed to set channel edges/filter. Missing TTM hardware support? Error: {:s}", e.what());
            return std::error_code(ENOSYS, std::generic_category());
        }
    }
    return std::error_code(0, std::system_category());
}

// ---------------------------------------------------------------------------
// Queries

uint64_t TTMModule::get_conversion_factor() const {
    return pimpl->decoder.conversionFactor();
}

uint64_t TTMModule::captured_events() const {
    return pimpl->decoder.captured();
}

uint64_t TTMModule::lost_events() {
    const uint32_t address = hwAddr + REG_LOST_EVENTS;
    auto [ec, words] = vorn.read(address, 2, mme_common::BurstType::INCR).get();
    if (ec) {
        QEL_LOG_ERROR("Error while reading lost events @ 0x{:08x}: {:s}", address, ec.message());
        throw CommunicationException(address);
    }
    if (words.size() < 2) {
        QEL_LOG_ERROR("Error while reading lost events @ 0x{:08x}: {:d} of 2 words received", address, words.size());
        throw CommunicationException(address);
    }
    return ((uint64_t(words[0]) << 32) | words[1]) - pimpl->lost_offset;
}

uint64_t TTMModule::queue_size() const {
    const int64_t words = pimpl->queued_words.load(std::memory_order_relaxed);
    return words > 0 ? static_cast<uint64_t>(words) * 4 : 0;
}

void TTMModule::set_queue_limit(uint64_t bytes) {
    if (bytes == 0) throw std::invalid_argument("TTM queue limit must be at least 1 byte");
    pimpl->queue_limit.store(bytes);
}

uint64_t TTMModule::get_queue_limit() const {
    return pimpl->queue_limit.load();
}

bool TTMModule::queue_waitEmpty(std::chrono::milliseconds timeout) {
    impl& s = *pimpl;
    if (s.running.load()) throw std::logic_error("Cannot wait for queue empty while TTM is running");
    // From a sink's call on the worker the end is announced only after the
    // call returns: it is as far as the worker has got.
    if (s.onWorker()) return s.announced.load() || s.end_seen;
    const bool limited = timeout.count() != 0;
    const auto deadline = steady::now() + timeout;
    {
        // The worker marks the end after every sink had the last records and
        // its end: nothing is left to poll.
        std::unique_lock lock(s.queue_mutex);
        const auto done = [&] { return s.quit.load() || s.announced.load(); };
        if (!limited) {
            s.queue_cv.wait(lock, done);
        } else if (!s.queue_cv.wait_until(lock, deadline, done)) {
            return false;
        }
    }
    // Then the sinks that consume on threads of their own.
    std::vector<std::shared_ptr<TTMSink>> sinks;
    {
        std::lock_guard lock(s.sinks_mutex);
        sinks = s.active;
    }
    for (const std::shared_ptr<TTMSink>& sink : sinks) {
        std::chrono::milliseconds left{0};
        if (limited) {
            left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
            if (left.count() <= 0) left = std::chrono::milliseconds(1);
        }
        if (!sink->wait_finished(left)) return false;
    }
    return true;
}

void TTMModule::queue_discard() {
    impl& s = *pimpl;
    QEL_LOG_DEBUG("Called queue_discard");
    if (s.running.load()) throw std::logic_error("Cannot discard the queue while TTM is running");
    // Waiting for the sinks' calls in progress would wait for this one.
    if (s.onWorker()) throw std::logic_error("Cannot discard the queue from the TTM callback");
    bool ended = false;
    {
        std::lock_guard lock(s.queue_mutex);
        ended = s.announced.load();
        if (!ended) s.decoder.setDiscarding(true);
    }
    std::vector<std::shared_ptr<TTMSink>> sinks;
    {
        std::unique_lock lock(s.sinks_mutex);
        sinks = s.active;
        if (!ended) {
            s.records_discarded = true;
            // No sink gets records after this; the call in progress returns
            // first.
            s.sinks_cv.wait(lock, [&] { return s.calling == nullptr; });
        }
    }
    if (ended) {
        // The stream is through; a sink still consuming on its own thread
        // drops the rest. One that has finished keeps what it holds (the
        // buffer its unread records).
        std::erase_if(sinks, [](const std::shared_ptr<TTMSink>& sink) { return sink->finished(); });
        if (sinks.empty()) QEL_LOG_DEBUG("Ignored queue_discard: buffers already empty");
    }
    for (const std::shared_ptr<TTMSink>& sink : sinks) {
        try {
            sink->discard();
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Exception in TTM {:s} at discard: {:s}", impl::sinkText(*sink), e.what());
        }
    }
}

std::vector<TTMModule::measurement> TTMModule::read(std::chrono::milliseconds timeout) {
    return read(timeout, {}, nullptr);
}

std::vector<TTMModule::measurement> TTMModule::read(std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& interrupt, bool* ended) {
    impl& s = *pimpl;
    if (timeout.count() < 0) throw std::invalid_argument("TTM read time-out must not be negative");
    // In pull mode the worker runs no caller code; a callback of an
    // acquisition started by enable would wait here for its own thread.
    if (s.onWorker()) throw std::logic_error("Cannot read the TTM buffer from its own callback");
    {
        std::lock_guard lock(s.readers_mutex);
        ++s.readers;
    }
    struct Leave {
        impl& s;
        ~Leave() {
            // Notified under the lock: the destructor frees the condition
            // variable as soon as it sees no reader left.
            std::lock_guard lock(s.readers_mutex);
            --s.readers;
            s.readers_cv.notify_all();
        }
    } leave{s};
    return s.buffer->read(timeout, timeout == WAIT_FOREVER, interrupt, ended);
}

// ---------------------------------------------------------------------------
// Decoding

std::vector<TTMModule::measurement> TTMModule::decode(std::vector<uint32_t> chunk) {
    return pimpl->decoder.decode(std::move(chunk), pimpl->syncOptions());
}

void TTMModule::rescale(std::vector<measurement>& records) const {
    const uint64_t factor = pimpl->decoder.conversionFactor();
    if (factor != 0) ttm_conversion::rescale(records, factor);
}

// ---------------------------------------------------------------------------
// Threads

void TTMModule::worker() {
    impl& s = *pimpl;
    s.worker_id.store(std::this_thread::get_id());
    steady::time_point last_data = steady::now();
    uint64_t reported_drops = 0;
    bool warned_dropping = false;
    uint64_t drops_at_warning = 0;
    uint64_t reported_gaps = 0;
    uint64_t unreported_gaps = 0;
    steady::time_point last_gap_warning{};

    // A new acquisition's first chunk: the decoder and the placing of
    // losses start again.
    const auto startAcquisition = [&](uint64_t window) {
        const uint64_t before = s.decoded_acquisition;
        s.startAcquisition(window);
        if (s.decoded_acquisition != before) {
            s.delivered_index = 0;
            s.has_last = false;
            s.pending_losses.clear();
        }
    };

    while (!s.quit.load()) {
        while (s.worker_held.load(std::memory_order_relaxed) && !s.quit.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::optional<Chunk> chunk = s.queue.wait_pop(s.worker_wait);
        if (chunk && chunk->link_lost) {
            if (s.quit.load()) break;
            // Every chunk the link delivered before its loss is through.
            if (!s.stream_ended.load()) {
                startAcquisition(s.end_window.load());
                // Held words of the lost stream must not frame what comes next.
                s.decoder.reset();
                QEL_LOG_WARN("{:s}", LINK_LOST_END);
                s.finishStream(ttm_end_reason::LINK_LOST);
            }
            chunk.reset();
        }
        if (chunk) {
            if (s.quit.load()) break;
            const auto n = static_cast<int64_t>(chunk->words.size());
            const auto charge = n * 4 + static_cast<int64_t>(QUEUE_CHUNK_OVERHEAD);
            last_data = steady::now();
            s.end_seen = false;
            try {
                startAcquisition(chunk->end_window);
                if (s.running.load() || !s.stream_ended.load()) {
                    if (chunk->loss) {
                        s.decoder.markLoss();
                    } else if (chunk->gap) {
                        s.decoder.markGap();
                    }
                    s.decoder.setEndOfStreamAccepted(s.endAccepted(chunk->end_window));
                    // The chunk's storage is not given back to the link's
                    // reader (Vorn::recycleStreamBuffer): measured, the
                    // reader decodes into a vector that comes back from this
                    // thread's cache more slowly than it allocates and fills
                    // a new one.
                    std::vector<measurement> records = decode(std::move(chunk->words));
                    // The chunk counts as queued until its records are with
                    // the sinks: a waiter that sees the queue empty sees them
                    // delivered.
                    s.dispatch(std::move(records), chunk->lost_words);
                } else {
                    const std::vector<uint32_t>& words = chunk->words;
                    QEL_LOG_ERROR("TTM received extra data while stopped");
                    for (std::size_t i = 0; i < words.size(); ++i) QEL_LOG_TRACE("{:05d} : {:08x}", i, words[i]);
                    s.decoder.setEndOfStreamAccepted(true);
                    (void)decode(std::move(chunk->words));
                    s.end_seen = false;
                }
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                // Out of memory while decoding: the chunk is lost, the
                // worker goes on.
                QEL_LOG_ERROR("TTM chunk of {:d} words dropped: {:s}", n, e.what());
            }
            s.queued_words.fetch_sub(n);
            s.queued_bytes.fetch_sub(charge);
            // The end after the chunk's records.
            if (s.end_seen) {
                s.end_seen = false;
                s.finishStream(ttm_end_reason::END_OF_STREAM);
            }
        }

        // Chunks the host dropped: one warning when an episode starts, one
        // line when the queue takes data again.
        const uint64_t drops = s.dropped_chunks.load();
        if (drops != reported_drops && !warned_dropping) {
            QEL_LOG_WARN(
                "TTM queue at its limit of {:d} bytes (or out of memory): stream chunks are dropped; the callback is "
                "slower than the stream",
                s.queue_limit.load());
            warned_dropping = true;
            drops_at_warning = reported_drops;
        }
        reported_drops = drops;
        if (warned_dropping && !s.dropping.load()) {
            QEL_LOG_WARN("TTM queue takes data again after {:d} dropped chunk(s)", drops - drops_at_warning);
            warned_dropping = false;
        }

        // Gaps in the stream: one warning per gap, at most one line a
        // second; gaps in between are told in the next line.
        const uint64_t gaps = s.decoder.streamGaps();
        if (gaps < reported_gaps) reported_gaps = 0;  // a new acquisition
        if (gaps != reported_gaps) {
            unreported_gaps += gaps - reported_gaps;
            reported_gaps = gaps;
        }
        if (unreported_gaps != 0 && steady::now() - last_gap_warning >= WARNING_INTERVAL) {
            QEL_LOG_WARN("TTM stream gap: {:d} possible gap(s) (a packet rejected by the link or dropped by the host); "
                         "data may be missing, {:d} word(s) skipped in this acquisition so far",
                         unreported_gaps, s.decoder.skippedWords());
            unreported_gaps = 0;
            last_gap_warning = steady::now();
        }

        // A disabled acquisition whose END OF STREAM marker never came.
        if (!s.running.load() && !s.stream_ended.load() && s.queued_words.load() == 0) {
            const int64_t disabled_at = s.disabled_at_ns.load();
            if (disabled_at == 0) continue;
            const steady::time_point quiet_since =
                std::max(last_data, steady::time_point(std::chrono::nanoseconds(disabled_at)));
            if (steady::now() - quiet_since < s.end_of_stream_grace) continue;
            // No chunk of this acquisition came: what is held is an earlier one's.
            startAcquisition(s.end_window.load());
            // A marker held back to see what follows it (an earlier
            // acquisition owed one, or a re-synchronisation ran up to it),
            // and nothing came after it: it was this acquisition's own. The
            // packets judged on the words there still reach the sinks.
            {
                std::vector<measurement> tail;
                s.end_seen = false;
                if (s.decoder.finishHeldMarker(&tail, s.syncOptions())) {
                    s.dispatch(std::move(tail), 0);
                    s.end_seen = false;
                    s.finishStream(ttm_end_reason::END_OF_STREAM);
                    continue;
                }
            }
            if (!s.mayEndWithoutMarker(disabled_at)) continue;
            // Held words of the lost stream must not frame what comes next.
            s.decoder.reset();
            // Its marker may still come, joined with the next acquisition's
            // words; unless this acquisition already swallowed one (perhaps
            // its own, taken for an earlier one's).
            if (s.decoder.ignoredMarkers() == 0) s.decoder.setMarkerOwed(true);
            QEL_LOG_WARN("TTM END OF STREAM not received {:d} ms after disable with the queue empty; acquisition ended",
                         s.end_of_stream_grace.count());
            s.finishStream(ttm_end_reason::GRACE_INTERVAL);
        }
    }
}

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
                break;
            } catch (const std::out_of_range&) {
                fail();
                QEL_LOG_ERROR("SYNC channel is not binded to a software module");
                QEL_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
                break;
            }

            std::unique_lock lock(s.sync_mutex);
            s.sync_cv.wait_for(lock, s.sync_refresh_interval, [&] { return s.quit.load(); });
        }
    } catch (const abi::__forced_unwind&) {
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

// ---------------------------------------------------------------------------
// Test hooks

namespace qel_test {

void setTTMTimings(TTMTimings timings) {
    workerWaitSetting.store(timings.worker_wait.count());
    syncRefreshSetting.store(timings.sync_refresh.count());
    endOfStreamGraceSetting.store(timings.end_of_stream_grace.count());
}

TTMTimings ttmTimings() {
    return {setting(workerWaitSetting, DEFAULT_WORKER_WAIT), setting(syncRefreshSetting, DEFAULT_SYNC_REFRESH),
            setting(endOfStreamGraceSetting, DEFAULT_END_OF_STREAM_GRACE)};
}

}  // namespace qel_test

TTMDecoder& TTMModuleTestAccess::decoder(TTMModule& m) {
    return m.pimpl->decoder;
}

uint8_t TTMModuleTestAccess::sid(const TTMModule& m) {
    return m.pimpl->SID;
}

bool TTMModuleTestAccess::running(const TTMModule& m) {
    return m.pimpl->running.load();
}

bool TTMModuleTestAccess::streamEnded(const TTMModule& m) {
    return m.pimpl->stream_ended.load();
}

uint64_t TTMModuleTestAccess::droppedChunks(const TTMModule& m) {
    return m.pimpl->dropped_chunks.load();
}

std::size_t TTMModuleTestAccess::queueBlocks(const TTMModule& m) {
    return m.pimpl->queue.blockSizes().size();
}

void TTMModuleTestAccess::failQueueAllocations(TTMModule& m, unsigned n) {
    m.pimpl->queue.failNextAllocationsForTest(n);
}

void TTMModuleTestAccess::holdWorker(TTMModule& m, bool held) {
    m.pimpl->worker_held.store(held);
}

bool TTMModuleTestAccess::syncThreadRunning(const TTMModule& m) {
    return m.pimpl->sync_running.load();
}

qel_test::TTMTimings TTMModuleTestAccess::timings(const TTMModule& m) {
    return {m.pimpl->worker_wait, m.pimpl->sync_refresh_interval, m.pimpl->end_of_stream_grace};
}
