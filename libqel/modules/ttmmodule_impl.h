#pragma once
// The state the parts of the time-tag module share: the module is split by
// responsibility (lifecycle and dispatcher in ttmmodule.cpp, stream intake
// and the worker in ttmintake.cpp, edge configuration in ttmedges.cpp, the
// sync-period poller in ttmsyncpoller.cpp, the sinks in ttm*sink*), and
// each part reaches this one object. Internal: included only by those files.

#include "modules/qelchannel.h"
#include "modules/ttmmodule.h"
#include "modules/ttmsink.h"
#include "modules/virtual/qelmodule.h"
#include "qellogging.h"
#include "spscblockqueue.h"
#include "ttmbuffersink.h"
#include "ttmdecoder.h"
#include "ttmmodule_test_hooks.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ttm_module_detail {

// Register offsets from the module's hardware address that more than one
// part of the module writes.
constexpr uint32_t REG_ENABLE = 0x100;
constexpr uint32_t REG_EDGE_FILTER = 0x110;
// Set on the first filter word: the hardware starts again at channel 0.
constexpr uint32_t EDGE_FILTER_FIRST = 0x80;

constexpr std::size_t QUEUE_CAPACITY = 15;

constexpr const char* LINK_LOST_END =
    "TTM END OF STREAM not received: the link is lost; acquisition ended after the data queued before";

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
    // With `gap`: the payload words of the one frame rejected, where known.
    std::optional<uint64_t> gap_words{};
};

// The smaller of the default and a quarter of physical memory.
inline uint64_t defaultQueueLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return TTMModule::DEFAULT_QUEUE_LIMIT;
    const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
    return std::min(TTMModule::DEFAULT_QUEUE_LIMIT, std::max<uint64_t>(quarter, 1));
}

// At most one line per interval for each kind of repeated warning.
constexpr std::chrono::seconds WARNING_INTERVAL{1};

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace ttm_module_detail

struct TTMModule::impl {
    using Chunk = ttm_module_detail::Chunk;
    impl(QelModule& converter, uint32_t bit_trunc, uint32_t ttm_bit_num_ch, bool included_edge, uint8_t sid,
         const qel_test::TTMTimings& timings)
        : BIT_TRUNC(bit_trunc),
          TTM_BIT_NUM_CH(ttm_bit_num_ch),
          INCLUDED_EDGE(included_edge),
          SID(sid),
          worker_wait(timings.worker_wait),
          sync_refresh_interval(timings.sync_refresh),
          end_of_stream_grace(timings.end_of_stream_grace),
          converter(converter),
          // The converter keeps its period as a double of word0 * 1e-12; the
          // word is a whole number of picoseconds below 2^32, which rounding
          // recovers exactly.
          period_ps(static_cast<uint32_t>(std::llround(converter.period * 1e12))),
          queue(ttm_module_detail::QUEUE_CAPACITY),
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
    std::atomic<uint64_t> queue_limit{ttm_module_detail::defaultQueueLimit()};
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
    // The payload words of the one frame rejected since the last chunk
    // queued; all ones: not known, or more than one frame.
    std::atomic<uint64_t> gap_words{~uint64_t(0)};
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

    // The stream ends without its marker: what the decoder still held as
    // losses (marks with no record after them) goes to the end, open.
    void holdDecoderTail() {
        for (ttm_loss& l : decoder.flushLosses()) {
            place(l, {});
            pending_losses.push_back(l);
        }
    }

    // A loss placed at `l.index` among `records` (the chunk about to be
    // handed on): its index becomes the acquisition's, its span is read off
    // the records beside it (the last one delivered before the chunk where
    // none of the chunk's is before it; open where none comes after yet).
    void place(ttm_loss& l, const std::vector<TTMModule::measurement>& records) const {
        const auto i = static_cast<std::size_t>(std::min<uint64_t>(l.index, records.size()));
        l.index = delivered_index + i;
        if (i > 0) {
            l.has_from = true;
            l.from = records[i - 1].timestamp;
        } else {
            l.has_from = has_last;
            l.from = has_last ? last_timestamp : 0;
        }
        l.has_to = i < records.size();
        l.to = l.has_to ? records[i].timestamp : 0;
    }

    // Hands one decoded chunk to every sink of the acquisition, with the
    // losses the decoder placed in it (rejected frames, host drops, skipped
    // words): their index moves from the chunk's records to the
    // acquisition's, and their span is read off the records beside them.
    void dispatch(std::vector<TTMModule::measurement>&& decoded) {
        std::vector<ttm_loss> placed = decoder.takeLosses();
        for (ttm_loss& l : placed) place(l, decoded);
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
        for (ttm_loss& l : placed) (l.has_to ? chunk.losses : pending_losses).push_back(l);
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
                if (disabled_at_ns.load() == 0) disabled_at_ns.store(ttm_module_detail::nowNs());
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
        // Chunks the host dropped with no chunk after them to carry the
        // loss (the marker itself among them): placed here, reaching to the
        // end. After a marker, drops are later data's.
        if (reason != ttm_end_reason::END_OF_STREAM) {
            if (const uint64_t words = pending_lost_words.exchange(0, std::memory_order_relaxed); words != 0) {
                ttm_loss loss;
                loss.kind = ttm_loss::HOST_DROP;
                loss.count = words;
                place(loss, {});
                pending_losses.push_back(loss);
            }
        }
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

    // The producer (ttmintake.cpp).
    void produce(std::vector<uint32_t>&& words) noexcept;

    // Whether a disabled acquisition whose END OF STREAM marker will not
    // come may be ended now: not ended already, no new one started
    // (`disabled_at` is the disable the caller looked at).
    bool mayEndWithoutMarker(int64_t disabled_at) {
        return !running.load() && !stream_ended.load() && disabled_at != 0 && disabled_at_ns.load() == disabled_at;
    }
};
