#include "modules/ttmmodule.h"

#include "modulehandle.h"
#include "modules/qelchannel.h"
#include "modules/virtual/qelmodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "qellogging.h"
#include "spscblockqueue.h"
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

// How often a wait for the end of a stream looks whether the link is lost.
constexpr std::chrono::milliseconds LINK_CHECK_INTERVAL = 10ms;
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
struct Chunk {
    std::vector<uint32_t> words;
    bool gap = false;
    uint64_t end_window = 1;
    bool loss = false;
    // With `gap`: the payload words of the one frame rejected, where known.
    std::optional<uint64_t> gap_words{};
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
        // Marks the end in the same critical section that queue_discard uses
        // to test it, so a discard never outlives the stream it was meant for.
        decoder.setEndOfStreamHook([this] {
            {
                std::lock_guard lock(queue_mutex);
                stream_ended.store(true);
                ended_without_marker.store(false);
                decoder.setDiscarding(false);
            }
            queue_cv.notify_all();
        });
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
    // The payload words of the one frame rejected since the last chunk
    // queued; all ones: not known, or more than one frame.
    std::atomic<uint64_t> gap_words{~uint64_t(0)};
    // A chunk was dropped: the next one queued follows a gap.
    std::atomic<bool> gap_pending{false};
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
    bool stream_registered = false;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::atomic<bool> stream_ended{true};
    // The last end came from the grace interval, not from the marker.
    std::atomic<bool> ended_without_marker{false};

    std::atomic<bool> quit{false};
    std::mutex sync_mutex;
    std::condition_variable sync_cv;
    std::atomic<bool> sync_running{false};

    // Held by the worker from before a chunk's decoding until its callback
    // call has returned.
    std::mutex callback_mutex;
    callback_type user_callback;

    TTMDecoder decoder;

    // Guards edge_requests and orders disable against itself: a file
    // writer's end handler disables on the worker while a caller may do the
    // same. Held only around bus transfers, never while waiting for the
    // worker or the callback lock.
    std::mutex control_mutex;
    std::vector<std::unique_ptr<QelChannel::EdgeRequest>> edge_requests;
    // The board refused the edge filter once: said once per module.
    std::atomic<bool> told_unfiltered{false};

    std::atomic<std::thread::id> worker_id{};
    std::thread worker_thread;
    std::thread sync_thread;

    bool onWorker() const { return std::this_thread::get_id() == worker_id.load(); }

    // Pull mode. The buffer and its flags are guarded by buffer_mutex, which
    // is taken after queue_mutex when both are needed and never held while
    // waiting for anything but buffer_cv. buffer_mode: the last acquisition
    // started is a buffered one (read allowed). buffer_end: nothing more
    // comes into the buffer (its stream ended and every record is in, or
    // the queue was discarded).
    // The buffer is the decoded chunks as they came (a read joins them, on
    // its own thread and outside the lock): the worker only moves a vector,
    // and never waits for a copy or the memory of a growing buffer.
    std::mutex buffer_mutex;
    std::condition_variable buffer_cv;
    std::vector<std::vector<TTMModule::measurement>> buffer;
    std::size_t buffered = 0;  // records in buffer
    std::size_t buffer_max = 0;
    bool buffer_mode = false;
    bool buffer_end = true;
    // Counts the acquisitions started: a read that waits for one ends when
    // the next one starts (its records are not that read's).
    uint64_t buffer_generation = 0;
    // Since the last enable; read by get_acquisition_state without the lock.
    std::atomic<uint64_t> buffer_lost{0};
    std::atomic<bool> buffer_warned{false};
    // Reads in progress: the destructor waits for them to leave.
    std::atomic<int> readers{0};

    // The worker's sink in pull mode (the acquisition's callback). A full
    // buffer keeps the records that fit, in order, and counts the rest.
    void bufferRecords(std::vector<TTMModule::measurement>&& records) {
        if (records.empty()) return;
        uint64_t lost = 0;
        {
            std::lock_guard lock(buffer_mutex);
            const std::size_t room = buffer_max - std::min(buffer_max, buffered);
            if (records.size() > room) {
                lost = records.size() - room;
                records.resize(room);  // the records that fit: the first ones
            }
            if (!records.empty()) {
                try {
                    const std::size_t kept = records.size();
                    buffer.push_back(std::move(records));
                    buffered += kept;
                } catch (const std::bad_alloc&) {
                    lost += records.size();
                }
            }
            if (lost != 0) buffer_lost.fetch_add(lost);
        }
        buffer_cv.notify_all();
        if (lost != 0 && !buffer_warned.exchange(true))
            QEL_LOG_WARN("TTM buffer full ({:d} records): records are dropped and counted (buffer_lost) until read "
                         "takes them",
                         buffer_max);
    }

    // Once the stream of a buffered acquisition has ended, after its last
    // records went into the buffer: readers find the end. Any thread; a
    // no-op while the stream runs or when the acquisition is not buffered.
    void noteEnd() {
        {
            std::lock_guard lock(buffer_mutex);
            if (!buffer_mode || buffer_end || !stream_ended.load()) return;
            buffer_end = true;
        }
        buffer_cv.notify_all();
    }

    // Under queue_mutex, with the acquisition marked started: the buffer of
    // the new acquisition (max_tags 0: not buffered).
    void resetBuffer(std::size_t max_tags) {
        std::size_t unread = 0;
        {
            std::lock_guard lock(buffer_mutex);
            unread = buffered;
            buffer = {};
            buffered = 0;
            buffer_max = max_tags;
            buffer_mode = max_tags != 0;
            buffer_end = false;
            ++buffer_generation;
        }
        buffer_cv.notify_all();
        buffer_lost.store(0);
        buffer_warned.store(false);
        if (unread != 0)
            QEL_LOG_WARN("TTM buffer: {:d} record(s) of the last buffered acquisition were never read; dropped",
                         unread);
    }

    // Hands records to the caller's callback, if any; the worker holds
    // callback_mutex. What the callback throws is logged, never passed on.
    void deliver(std::vector<TTMModule::measurement> records) {
        if (!user_callback) return;
        try {
            user_callback(std::move(records));
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QEL_LOG_ERROR("Exception in TTM callback: {:s}", e.what());
        } catch (...) {
            QEL_LOG_ERROR("Exception of unknown type in TTM callback");
        }
    }

    // Ends a disabled acquisition whose END OF STREAM marker will not come,
    // unless it ended already or a new one started (`disabled_at` is the
    // disable the caller looked at). Under queue_mutex; the caller logs,
    // notifies queue_cv and has the decoder's held words dropped.
    bool endWithoutMarker(int64_t disabled_at) {
        if (running.load() || stream_ended.load() || disabled_at == 0 || disabled_at_ns.load() != disabled_at)
            return false;
        stream_ended.store(true);
        ended_without_marker.store(true);
        decoder.setDiscarding(false);
        return true;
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
    backend.addLinkErrorListener(this, [p](const std::error_code&, std::optional<uint64_t> words) {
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
    // The reads in progress saw quit (stopThreads woke them) and return at
    // once; none may still be inside the state freed below.
    while (s.readers.load() != 0) std::this_thread::sleep_for(1ms);
    s.edge_requests.clear();
    {
        std::lock_guard lock(s.callback_mutex);
        s.user_callback = nullptr;
    }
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
    {
        std::lock_guard lock(s.buffer_mutex);
    }
    s.buffer_cv.notify_all();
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
    start(std::move(callback), 0, unit, std::move(channel_edges), default_edges);
}

void TTMModule::enableBuffered(uint64_t max_tags, uint64_t unit, channel_edges_type channel_edges,
                               QelChannel::edgeTrigger_type default_edges) {
    if (max_tags == 0) throw std::invalid_argument("TTM buffer must hold at least 1 record (max_tags 0)");
    // A buffer larger than memory can hold is no limit at all.
    const auto max = static_cast<std::size_t>(std::min<uint64_t>(max_tags, std::vector<measurement>().max_size()));
    impl* const p = pimpl.get();
    start([p](std::vector<measurement> records) { p->bufferRecords(std::move(records)); }, max, unit,
          std::move(channel_edges), default_edges);
}

void TTMModule::start(callback_type callback, uint64_t max_tags, uint64_t unit, channel_edges_type channel_edges,
                      QelChannel::edgeTrigger_type default_edges) {
    impl& s = *pimpl;
    // The callback holds the callback lock, which step 3 takes.
    if (s.onWorker()) throw std::logic_error("Cannot enable the TTM from its own callback");
    if (s.running.load()) throw std::logic_error("TTM already running");
    if (!s.stream_ended.load()) throw std::logic_error("Previous acquisition queue is not yet empty");

    const std::error_code ec = set_channels_edges(channel_edges, default_edges);
    if (ec) QEL_LOG_WARN("Error while setting channel edges");

    {
        std::lock_guard lock(s.callback_mutex);
        s.user_callback = std::move(callback);
    }

    s.lost_offset = 0;
    s.lost_offset = lost_events();
    s.decoder.resetCaptured();
    s.decoder.resetCounters();
    s.host_lost_chunks.store(0);
    s.host_lost_words.store(0);
    s.gap_pending.store(false);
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
        s.ended_without_marker.store(false);
        s.disabled_at_ns.store(0);
        // Errors before this point are no gap of this stream.
        s.seen_errors.store(s.link_errors.load());
        s.resetBuffer(static_cast<std::size_t>(max_tags));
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
        std::optional<uint64_t> gap_words;
        if (errors != p->seen_errors.load(std::memory_order_relaxed)) {
            const uint64_t told = p->gap_words.load(std::memory_order_relaxed);
            if (told != ~uint64_t(0)) gap_words = told;
            p->seen_errors.store(errors, std::memory_order_relaxed);
            gap = true;
        }
        const auto drop = [&] {
            p->host_lost_chunks.fetch_add(1);
            p->host_lost_words.fetch_add(static_cast<uint64_t>(n));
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
        if (!p->queue.push(Chunk{std::move(words), gap, p->end_window.load(), loss, gap_words})) {
            p->queued_words.fetch_sub(n);
            p->queued_bytes.fetch_sub(charge);
            drop();
            return;
        }
        if (p->dropping.load(std::memory_order_relaxed)) p->dropping.store(false);
    }, StreamDelivery::joined);
    s.stream_registered = true;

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
        // over, and its end of stream will be declared after the grace
        // interval instead of leaving enable refused for good.
        stopped();
        throw;
    } catch (...) {
        // The board refused the stop: the acquisition runs on.
        if (was_running) s.end_window.fetch_and(~uint64_t{1});
        throw;
    }
    stopped();
}

TTMModule::acquisition_state TTMModule::get_acquisition_state() const {
    const impl& s = *pimpl;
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
    state.buffer_lost = s.buffer_lost.load();
    return state;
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
    const bool limited = timeout.count() != 0;
    const auto deadline = steady::now() + timeout;
    {
        std::unique_lock lock(s.queue_mutex);
        const auto done = [&] { return s.quit.load() || s.stream_ended.load(); };
        bool ended_here = false;
        while (!done()) {
            // A lost link brings no END OF STREAM: once what was queued has
            // been delivered, the stream ends here rather than after the
            // grace. The link state is read first: the reader counts a chunk
            // as queued before it marks the link lost.
            if (!vorn.isConnected() && s.queued_words.load() == 0 && s.endWithoutMarker(s.disabled_at_ns.load())) {
                ended_here = true;
                break;
            }
            auto until = steady::now() + LINK_CHECK_INTERVAL;
            if (limited) {
                if (steady::now() >= deadline) return false;
                until = std::min(until, deadline);
            }
            s.queue_cv.wait_until(lock, until, done);
        }
        if (ended_here) {
            lock.unlock();
            // Held words of the lost stream must not frame what comes next.
            s.decoder.requestReset();
            QEL_LOG_WARN("{:s}", LINK_LOST_END);
            s.queue_cv.notify_all();
            s.noteEnd();
        }
    }
    // The end of the stream is marked while its last chunk is decoded, before
    // that chunk reaches the callback: the data are through only once the
    // callback lock is free again. The callback itself holds it.
    if (s.onWorker()) return true;
    if (!limited) {
        std::lock_guard cb(s.callback_mutex);
        return true;
    }
    // A bounded wait polls: a timed mutex would lock through
    // pthread_mutex_clocklock, which the thread sanitizer of the supported
    // compiler does not see, so every later check of the lock would be wrong.
    for (;;) {
        if (s.callback_mutex.try_lock()) {
            s.callback_mutex.unlock();
            return true;
        }
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void TTMModule::queue_discard() {
    impl& s = *pimpl;
    QEL_LOG_DEBUG("Called queue_discard");
    if (s.running.load()) throw std::logic_error("Cannot discard the queue while TTM is running");
    // Removing the callback waits for the call in progress: from the
    // callback that would wait for itself.
    if (s.onWorker()) throw std::logic_error("Cannot discard the queue from the TTM callback");
    {
        std::lock_guard lock(s.queue_mutex);
        if (s.stream_ended.load()) {
            QEL_LOG_DEBUG("Ignored queue_discard: buffers already empty");
            return;
        }
        s.decoder.setDiscarding(true);
    }
    {
        std::lock_guard lock(s.callback_mutex);
        s.user_callback = nullptr;
    }
    // The worker no longer fills the buffer: what it holds goes too, and
    // readers are done.
    bool buffered = false;
    {
        std::lock_guard lock(s.buffer_mutex);
        if (s.buffer_mode) {
            buffered = true;
            s.buffer = {};
            s.buffered = 0;
            s.buffer_end = true;
        }
    }
    if (buffered) s.buffer_cv.notify_all();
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
    s.readers.fetch_add(1);
    struct Leave {
        std::atomic<int>& readers;
        ~Leave() { readers.fetch_sub(1); }
    } leave{s.readers};

    const bool limited = timeout != WAIT_FOREVER;
    const auto deadline = limited ? steady::now() + timeout : steady::time_point::max();
    std::vector<std::vector<measurement>> taken;
    std::unique_lock lock(s.buffer_mutex);
    if (!s.buffer_mode)
        throw std::logic_error("The TTM acquisition is not buffered: start it with enableBuffered to read");
    const uint64_t generation = s.buffer_generation;
    // Nothing more can come: the end was marked, the module is going, or
    // the link is lost and what it had queued is through (the link state is
    // read first: the reader counts a chunk as queued before it marks the
    // link lost, and the worker counts a chunk off only once its records
    // are in the buffer, which this thread's lock keeps as it is).
    const auto finished = [&] {
        return s.buffer_generation != generation || s.buffer_end || s.quit.load() ||
               (!vorn.isConnected() && s.queued_words.load() == 0);
    };
    for (;;) {
        if (s.buffer_generation != generation) break;  // a new acquisition started meanwhile
        if (!s.buffer.empty()) {
            taken.swap(s.buffer);
            s.buffered = 0;
            break;
        }
        if (finished()) break;
        // The stream has ended and the worker is about to mark it, after
        // the last records went in: that end is waited for whatever the
        // time-out, so that a read after stream_ended was seen never misses
        // the tail.
        const bool ending = s.stream_ended.load();
        const auto now = steady::now();
        if (!ending && now >= deadline) break;
        auto until = now + LINK_CHECK_INTERVAL;
        if (!ending) until = std::min(until, deadline);
        s.buffer_cv.wait_until(lock, until);
        if (interrupt && s.buffer.empty() && !finished()) {
            lock.unlock();
            const bool stop = interrupt();
            lock.lock();
            if (stop) break;
        }
    }
    if (ended) *ended = s.buffer_generation != generation || (s.buffer.empty() && finished());
    lock.unlock();
    if (taken.size() == 1) return std::move(taken.front());
    std::size_t n = 0;
    for (const auto& chunk : taken) n += chunk.size();
    std::vector<measurement> out;
    out.reserve(n);
    for (auto& chunk : taken) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        chunk = {};  // freed as it goes: the peak stays near one copy
    }
    return out;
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

    while (!s.quit.load()) {
        while (s.worker_held.load(std::memory_order_relaxed) && !s.quit.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::optional<Chunk> chunk = s.queue.wait_pop(s.worker_wait);
        if (chunk) {
            if (s.quit.load()) break;
            const auto n = static_cast<int64_t>(chunk->words.size());
            const auto charge = n * 4 + static_cast<int64_t>(QUEUE_CHUNK_OVERHEAD);
            last_data = steady::now();
            // The chunk counts as queued until it is through: for a waiter
            // that sees the stream's end, until the callback lock is free.
            bool counted = true;
            const auto done = [&] {
                if (counted) {
                    s.queued_words.fetch_sub(n);
                    s.queued_bytes.fetch_sub(charge);
                }
                counted = false;
            };
            try {
                s.startAcquisition(chunk->end_window);
                if (s.running.load() || !s.stream_ended.load()) {
                    std::unique_lock lock(s.callback_mutex);
                    if (chunk->loss) {
                        s.decoder.markLoss();
                    } else if (chunk->gap) {
                        s.decoder.markGap(chunk->gap_words);
                    }
                    s.decoder.setEndOfStreamAccepted(s.endAccepted(chunk->end_window));
                    // The chunk's storage is not given back to the link's
                    // reader (Vorn::recycleStreamBuffer): measured, the
                    // reader decodes into a vector that comes back from this
                    // thread's cache more slowly than it allocates and fills
                    // a new one.
                    std::vector<measurement> records = decode(std::move(chunk->words));
                    s.deliver(std::move(records));
                    done();
                } else {
                    const std::vector<uint32_t>& words = chunk->words;
                    QEL_LOG_ERROR("TTM received extra data while stopped");
                    for (std::size_t i = 0; i < words.size(); ++i) QEL_LOG_TRACE("{:05d} : {:08x}", i, words[i]);
                    s.decoder.setEndOfStreamAccepted(true);
                    (void)decode(std::move(chunk->words));
                }
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                // Out of memory while decoding: the chunk is lost, the
                // worker goes on.
                QEL_LOG_ERROR("TTM chunk of {:d} words dropped: {:s}", n, e.what());
            }
            done();
            if (s.stream_ended.load()) s.noteEnd();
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
            // Without the link no marker can come: the queue is through, so
            // is the stream. (The link's reader hands over its last chunk
            // before it marks the link lost.)
            const bool link_lost = !vorn.isConnected();
            if (!link_lost && steady::now() - quiet_since < s.end_of_stream_grace) continue;
            // No chunk of this acquisition came: what is held is an earlier one's.
            s.startAcquisition(s.end_window.load());
            // A marker held back to see what follows it (an earlier
            // acquisition owed one, or a re-synchronisation ran up to it),
            // and nothing came after it: it was this acquisition's own. The
            // packets judged on the words there are still reach the callback.
            {
                std::unique_lock lock(s.callback_mutex);
                std::vector<measurement> tail;
                if (s.decoder.finishHeldMarker(&tail, s.syncOptions())) {
                    if (!tail.empty()) s.deliver(std::move(tail));
                    s.noteEnd();
                    continue;
                }
            }
            {
                // Under the lock to the end: a waiter polls the stream's end
                // (queue_waitEmpty looks at the link every few ms), and when
                // it returns, the decoder is reset and the end is logged.
                std::lock_guard lock(s.queue_mutex);
                if (!s.endWithoutMarker(disabled_at)) continue;
                // Held words of the lost stream must not frame what comes next.
                s.decoder.reset();
                if (link_lost) {
                    QEL_LOG_WARN("{:s}", LINK_LOST_END);
                } else {
                    // Its marker may still come, joined with the next
                    // acquisition's words; unless this acquisition already
                    // swallowed one (perhaps its own, taken for an earlier one's).
                    if (s.decoder.ignoredMarkers() == 0) s.decoder.setMarkerOwed(true);
                    QEL_LOG_WARN(
                        "TTM END OF STREAM not received {:d} ms after disable with the queue empty; acquisition ended",
                        s.end_of_stream_grace.count());
                }
            }
            s.queue_cv.notify_all();
            s.noteEnd();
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
