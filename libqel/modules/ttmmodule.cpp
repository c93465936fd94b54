// The time-tag module's acquisition lifecycle and the control side of its
// dispatcher: construction and destruction, the starts (each with its own
// consumer, a sink), disable, attach and detach, the waits and the discard,
// and the queries. One file because these calls all run on the caller's
// thread and change the acquisition's state together; what runs on the
// module's own threads lives in ttmintake.cpp and ttmsyncpoller.cpp.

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
#include "ttmmodule_impl.h"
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
using namespace ttm_module_detail;

namespace {
using steady = std::chrono::steady_clock;

// Register offsets from the module's hardware address.
constexpr uint32_t REG_BIT_TRUNC = 0x04;
constexpr uint32_t REG_TTM_BIT_NUM_CH = 0x08;
constexpr uint32_t REG_SID = 0x0C;
constexpr uint32_t REG_INCLUDED_EDGE = 0x10;
constexpr uint32_t REG_LOST_EVENTS = 0x108;

// A record's channel is one byte, so at most 8 channel bits and 256 inputs
// can be told apart.
constexpr uint32_t MAX_CHANNEL_BITS = 8;
constexpr uint32_t MAX_CHANNELS = 256;
// Timestamps are 64 bits wide; dropping all of them leaves nothing to shift.
constexpr uint32_t MAX_BIT_TRUNC = 63;

constexpr std::chrono::milliseconds DEFAULT_WORKER_WAIT = 250ms;
constexpr std::chrono::milliseconds DEFAULT_SYNC_REFRESH = 3000ms;
constexpr std::chrono::milliseconds DEFAULT_END_OF_STREAM_GRACE = 2000ms;

std::atomic<int64_t> workerWaitSetting{0};
std::atomic<int64_t> syncRefreshSetting{0};
std::atomic<int64_t> endOfStreamGraceSetting{0};

std::chrono::milliseconds setting(const std::atomic<int64_t>& value, std::chrono::milliseconds fallback) {
    const int64_t ms = value.load(std::memory_order_relaxed);
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

[[noreturn]] void refuse(const std::string& text) {
    QEL_LOG_ERROR("{:s}", text);
    throw std::out_of_range(text);
}

}  // namespace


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
    if (!backend.claimStreamChannel(sid, this)) {
        // Named while the constructor runs on the loading thread, which is
        // also the one that creates and destroys the holder.
        const QelSoftwareModule* holder = backend.streamChannelHolder(sid);
        const std::string who =
            holder ? fmt::format(" ({:s} at 0x{:08x})", holder->name(), holder->hwAddr) : std::string();
        refuse(fmt::format("SID {:d} out of range: the stream channel is claimed by another module{:s}", sid, who));
    }

    try {
        pimpl = std::make_unique<impl>(converter, bit_trunc, ttm_bit_num_ch, included_edge, sid, qel_test::ttmTimings());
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
    backend.addLinkErrorListener(this, [p](const std::error_code& ec, std::optional<uint64_t> words) {
        if (ec == make_error_code(vornError::device_disconnected)) {
            p->link_down.store(true);
            if (p->stream_registered.load()) (void)p->queue.push(Chunk{{}, false, p->end_window.load(), false, 0, true});
            return;
        }
        if (p->running.load() || !p->stream_ended.load()) {
            // On the link's reader thread, as the producer: the first frame
            // rejected since the last chunk keeps its length, a second one
            // makes the loss unknown.
            const bool first = p->link_errors.load() == p->seen_errors.load(std::memory_order_relaxed);
            p->gap_words.store(first && words ? *words : ~uint64_t(0), std::memory_order_relaxed);
            p->link_errors.fetch_add(1);
        }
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

void TTMModule::enable(callback_type callback, loss_callback_type losses, uint64_t unit,
                       channel_edges_type channel_edges, QelChannel::edgeTrigger_type default_edges) {
    start(std::make_shared<TTMCallbackSink>(std::move(callback), std::move(losses)), 0, unit,
          std::move(channel_edges), default_edges);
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
    vorn.setStreamCallback(
        s.SID, [p](uint8_t, std::vector<uint32_t> words) noexcept { p->produce(std::move(words)); },
        StreamDelivery::joined);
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
    return read(timeout, interrupt, ended, nullptr);
}

std::vector<TTMModule::measurement> TTMModule::read(std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& interrupt, bool* ended,
                                                     std::vector<ttm_loss>* losses) {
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
    return s.buffer->read(timeout, timeout == WAIT_FOREVER, interrupt, ended, losses);
}

// ---------------------------------------------------------------------------
// Decoding

// ---------------------------------------------------------------------------
// Threads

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
