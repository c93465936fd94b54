#pragma once
// TTMModule: the board's time-tag module. The hardware sends every event of
// the converter (channel, edge, timestamp) as a stream of packets on one
// channel of the link; this module selects the edges sent, starts and stops
// the stream, decodes it on a worker thread of its own, converts the
// timestamps to the caller's unit and hands each decoded chunk to the
// acquisition's sinks (ttmsink.h): its own consumer (the caller's callback,
// the pull buffer, a file acquisition, or any sink given to enableSink) and
// the sinks attached to the module. A second thread keeps the period of the
// sync input (converter channel 0) current for the decoder's sync
// reconstruction. docs/timetags.md describes the design.
//
// Record metadata:
//   0 module handle of the converter (QelModule)
//
// Registers: +0x04 BIT_TRUNC, +0x08 TTM_BIT_NUM_CH, +0x0C SID (low byte: the
// stream channel), +0x10 INCLUDED_EDGE, +0x100 enable, +0x108 lost events
// (two words, most significant first), +0x110 edge filter. The record is
// refused with std::out_of_range naming the value when TTM_BIT_NUM_CH is not
// 1 to 8 (the channel of a record is one byte), BIT_TRUNC is 64 or more, the
// converter reports more than 256 channels, or SID is 0, 1 (the transaction
// channels) or claimed by another stream module of the backend; the module
// claims its SID for its lifetime.
//
// Calling order: construct; then per acquisition enable (or enableBuffered,
// with reads meanwhile and after) ... disable, then
// queue_waitEmpty (or queue_discard and queue_waitEmpty) before the next
// enable; destroy.
//
// State of an acquisition:
//   idle       enable allowed; entered at construction and at the end of the
//              stream (the board's END OF STREAM marker decoded)
//   running    from enable to disable
//   draining   after disable, until the end of the stream; data still reach
//              the callback
//   discarding draining after queue_discard: the callback is gone, the data
//              are dropped
// The end is announced after the last records: the worker hands a chunk's
// records to every sink, then tells each sink the end (ttm_end_reason), and
// only then do the waits return. When the link is lost, the link's one
// notification, queued behind the chunks it delivered, ends a running or
// draining acquisition by itself (link_lost in the state). When the END OF
// STREAM marker never arrives otherwise (a corrupted packet, a failed
// enable write), the worker ends the stream itself once the acquisition is
// disabled, its queue is empty and no stream data came for a grace
// interval (2 s), with a warning; later data count as data received
// while stopped (logged, not delivered). A marker that arrives while an
// acquisition runs (the late marker of an acquisition that the grace
// interval ended) never ends it: it is ignored with a warning. Only a marker
// after the acquisition's own disable ends it.
//
// Stream integrity. No record that the board did not send is delivered:
// - a frame that the link rejects (bad CRC, garbage on the wire) while a
//   stream runs is taken as a gap: the tag packet it cut is dropped, and no
//   record comes out until a chain of whole packets after it confirms the
//   framing; what cannot be framed is dropped;
// - tag words with a channel beyond the converter's or an edge that was not
//   requested on their channel are dropped one by one; a packet whose
//   timestamps run back beyond their own range means the framing was lost;
// - chunks that would take the queue over its limit (queue_limit) are
//   dropped whole, with a warning once per episode, and count as a gap.
// Everything lost or dropped is counted in the acquisition state.
//
// Pull mode. enableBuffered starts an acquisition without a callback: the
// worker keeps the records in a buffer of at most `max_tags` records, and
// read takes every record buffered since the last read, in order, as one
// vector. The worker only moves each decoded chunk into the buffer; a read
// that finds one chunk returns it as it is, one that finds several joins
// them on the reader's thread (one copy, outside the buffer's lock).
// Records that do not fit in a full buffer are dropped and counted
// (acquisition_state::buffer_lost, a warning once per acquisition); the
// stream itself never waits for a reader. Once the stream has ended (its
// END OF STREAM marker, the grace interval, a lost link), read returns what
// is left, then empty results without waiting. The buffer belongs to the
// last acquisition started: enable or enableBuffered drops the records of an
// earlier buffered acquisition that were never read (with a warning), and
// read refuses to run while the last acquisition was started by enable.
//
// Threads:
// - The callback runs on the worker thread, once per chunk the link delivers
//   (possibly with no record); no lock of the module is held meanwhile. It
//   may call disable, captured_events and the other queries, but not
//   queue_discard (std::logic_error) or the module's destructor. An
//   exception it throws is logged and the worker goes on. Every other sink
//   must not block the worker (ttmsink.h).
// - queue_discard waits for a sink call in progress; queue_waitEmpty
//   returns true only after the end was told to every sink and each has
//   finished (from the callback itself: whether the end was decoded). A
//   start is refused while a sink of the last acquisition has not finished.
// - The public operations are meant for one caller thread at a time; they
//   block on the bus and must not run on the link's reader thread. read is
//   the exception: any number of threads may read at once, beside one that
//   controls the acquisition. In pull mode the worker runs no caller code;
//   read waits for the buffer only, never for the bus or the callback lock.
// - The destructor wakes the reads in progress (they return at once) and
//   waits for them to leave before it frees the module's state.
// - sync_collapse and sync_enable_reconstruction are taken by enable: a
//   change takes effect at the next enable, and an acquisition keeps the
//   values of its own enable until its stream has ended. The worker never
//   reads the members, so the caller's thread may change them at any time.
// - The destructor disables the stream, removes the link's stream handler,
//   joins both threads and releases the edge requests and the SID claim; no
//   callback runs after it has returned.

#include "modules/qelchannel.h"
#include "modules/qelsoftwaremodule.h"
#include "modules/ttmmeasurement.h"
#include "modules/ttmsink.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

class QEL_EXPORT TTMModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x54544D20;
    static constexpr char NAME[] = "TTM";
    /// The `unit` that keeps timestamps in hardware units.
    static constexpr uint64_t HW_LSB = 0;
    /// Length in seconds of one `unit` step: `unit` counts femtoseconds.
    static constexpr double UNIT_BASE = 1e-15;

    /// One decoded time tag; edge is QelChannel::RISING or QelChannel::FALLING.
    using measurement = ttm_measurement;
    using callback_type = std::function<void(std::vector<measurement>)>;
    /// Losses placed in a chunk (ttmloss.h), in order; never empty.
    using loss_callback_type = std::function<void(const std::vector<ttm_loss>&)>;
    using channel_edges_type = std::map<uint8_t, QelChannel::edgeTrigger_type>;

    /// Writes acquisitions to time-tag files; declared here, defined with the
    /// file formats.
    class file_writer;

    /// The factory's constructor. Throws what the identity checks, the
    /// converter handle (std::logic_error "Invalid handle: null",
    /// dependency_error, std::bad_cast) and the register reads throw, and
    /// std::out_of_range for refused register values (see above). A failure
    /// after the threads started stops and joins them first.
    TTMModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node);
    /// Disables the stream (a failure is logged as a warning), removes the
    /// stream handler, joins the threads. Never throws.
    ~TTMModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Starts an acquisition: `callback` receives every decoded chunk on the
    /// worker thread; `unit` is the timestamp unit in femtoseconds (HW_LSB,
    /// or a unit not coarser than one hardware step, keeps hardware units);
    /// edges as for set_channels_edges (a failed filter write is a warning).
    /// Throws std::logic_error "TTM already running" while running and
    /// "Previous acquisition queue is not yet empty" while the last stream
    /// has not ended; std::invalid_argument for a channel_edges key beyond
    /// the converter's channels (before anything is written); the bus
    /// exceptions of the edge requests, the lost-event read and the enable
    /// write. When the final enable write fails the module counts as running:
    /// end the acquisition with disable.
    void enable(callback_type callback, uint64_t unit, channel_edges_type channel_edges,
                QelChannel::edgeTrigger_type default_edges);
    /// As enable(callback, ...), and where the stream lost data `losses`
    /// learns it: on the worker, just before `callback` gets the records of
    /// the chunk the losses are placed in, and only for a chunk that has
    /// some (a clean stream never calls it). Each loss's `index` counts the
    /// records of the acquisition `callback` received before it (0: before
    /// the first); its span is in the records' unit, open on a side with no
    /// record (ttmloss.h). A loss at the end of the stream comes with an
    /// empty chunk of records. An exception it throws is logged; the
    /// records still go to `callback`.
    void enable(callback_type callback, loss_callback_type losses, uint64_t unit, channel_edges_type channel_edges,
                QelChannel::edgeTrigger_type default_edges);
    /// Starts an acquisition in pull mode (see above): the worker keeps up to
    /// `max_tags` records for read instead of calling a callback; `unit`,
    /// `channel_edges` and `default_edges` as for enable. Records of an
    /// earlier buffered acquisition that were never read are dropped (a
    /// warning says how many). Throws std::invalid_argument for `max_tags`
    /// 0 (before anything is written), and everything enable throws, in the
    /// same cases. Caller's thread; not from a callback of this module.
    void enableBuffered(uint64_t max_tags, uint64_t unit, channel_edges_type channel_edges,
                        QelChannel::edgeTrigger_type default_edges);

    /// Starts an acquisition whose own consumer is `sink` (the binding's
    /// arrays, a file acquisition): it gets start, records and end as every
    /// attached sink does, and counts as the acquisition's consumer for
    /// queue_waitEmpty and queue_discard. `unit`, `channel_edges` and
    /// `default_edges` as for enable; throws what enable throws, and
    /// std::invalid_argument for a null sink. Caller's thread.
    void enableSink(std::shared_ptr<TTMSink> sink, uint64_t unit, channel_edges_type channel_edges,
                    QelChannel::edgeTrigger_type default_edges);

    /// Adds a sink that takes part in every acquisition started while it is
    /// attached (from the next start on), beside the acquisition's own
    /// consumer: it gets start, records and end of each. It must not block
    /// the worker (see ttmsink.h). std::invalid_argument for a null sink or
    /// one attached already. Any thread but the worker.
    void attach(std::shared_ptr<TTMSink> sink);
    /// Removes an attached sink: no call of it starts after this returns,
    /// and a call in progress has returned (except when detach runs inside
    /// that call, on the worker). It gets no end. Nothing when it is not
    /// attached.
    void detach(const std::shared_ptr<TTMSink>& sink);

    /// read's `timeout` that waits without limit.
    static constexpr std::chrono::milliseconds WAIT_FOREVER = std::chrono::milliseconds::max();

    /// Pull mode: every record buffered since the last read, in the stream's
    /// order, in one vector. With nothing buffered, waits up to `timeout`
    /// for records (0: returns at once; WAIT_FOREVER: no limit) and returns
    /// empty when it passes. Returns at once, with what is left (then
    /// empty), once the stream of the acquisition has ended, the link is
    /// lost and the queue is through, after queue_discard, when the next
    /// acquisition starts (a read waiting then returns empty: the new
    /// records are for the reads after it), or when the module is being
    /// destroyed: an empty result with WAIT_FOREVER therefore always means
    /// the end. Several threads may read at once:
    /// each record goes to exactly one of them.
    /// Throws std::invalid_argument for a negative `timeout`;
    /// std::logic_error when the last acquisition was not started by
    /// enableBuffered (or none was), and when called on the worker thread
    /// (from a callback of this module); std::bad_alloc when joining several
    /// chunks finds no memory (their records are lost). Any thread but the
    /// link's reader.
    std::vector<measurement> read(std::chrono::milliseconds timeout);
    /// As read(timeout); besides, `interrupt` (when not empty) is called on
    /// the caller's thread every few milliseconds while read waits, without
    /// any lock of the module held, and a true result ends the wait with
    /// an empty vector (a binding checks Ctrl-C or its own closing there).
    /// `*ended` (when not null) is set to true when the result is the last
    /// of the acquisition: the stream ended (or the link is lost, the queue
    /// was discarded, the module is being destroyed) and nothing is left
    /// for another read; false when more may come.
    std::vector<measurement> read(std::chrono::milliseconds timeout, const std::function<bool()>& interrupt,
                                  bool* ended);
    /// As read(timeout, interrupt, ended); besides, `*losses` (when not null)
    /// is replaced by the losses placed among the records returned, in
    /// order: the stream's own (ttmloss.h) and the buffer's (SINK_DROP: the
    /// records a full buffer could not take). Each `index` counts the
    /// records of the acquisition that reads (any reader's) returned before
    /// the loss, so index - (that count before this read) is the position in
    /// this result; a loss may stand after its last record. A loss whose
    /// next record has not come yet waits for it (or for the end, then open).
    /// Records and losses are taken together: with several readers each gets
    /// its own consistent pair. Reads without `losses` let theirs go.
    std::vector<measurement> read(std::chrono::milliseconds timeout, const std::function<bool()>& interrupt,
                                  bool* ended, std::vector<ttm_loss>* losses);

    /// Stops the hardware stream and releases the edge requests; the data
    /// already sent still reach the callback. Then reads the board's lost
    /// events once for the acquisition state (a failed read is a warning).
    /// The write's CommunicationException propagates and the module stays
    /// running (the board may still stream). Without a link the module is
    /// stopped all the same, with a warning that the board could not be
    /// told; the acquisition ends once the data queued before the loss are
    /// through (it may have already). Safe to call from several threads at once
    /// and repeatedly (a file writer's end handler calls it on the worker
    /// thread while a caller may be stopping the same acquisition).
    void disable();

    /// Where the module stands between acquisitions. Read without waiting;
    /// the fields are momentary.
    struct acquisition_state {
        /// Between enable and disable.
        bool running = false;
        /// The last stream has ended: enable is allowed when not running.
        bool stream_ended = true;
        /// That end was declared by the worker after the grace interval
        /// because END OF STREAM never came (data may be missing).
        bool ended_without_marker = false;

        // Counts since the last enable.
        /// Possible gaps in the stream: frames the link rejected while the
        /// stream ran, chunks the queue could not take, framing found lost.
        uint64_t stream_gaps = 0;
        /// Words dropped by the decoder: skipped while re-synchronising,
        /// tag words and packets that failed the checks.
        uint64_t skipped_words = 0;
        /// Chunks, and their words, dropped by the host because the queue
        /// was at its limit (or out of memory); events lost apart from the
        /// board's own lost_events().
        uint64_t host_lost_chunks = 0;
        uint64_t host_lost_words = 0;
        /// Sync periods of over-long gaps left without a synthetic sync.
        uint64_t omitted_syncs = 0;
        /// END OF STREAM markers ignored because the acquisition ran.
        uint64_t ignored_markers = 0;
        /// Pull mode: records dropped because the buffer held `max_tags`
        /// records already (they count in captured_events all the same).
        uint64_t buffer_lost = 0;
        /// The link was lost during the acquisition: it ended after the
        /// data queued before the loss (stream_ended and
        /// ended_without_marker are true as well).
        bool link_lost = false;
        /// Events the board itself dropped (its lost-event count), read once
        /// when the acquisition was disabled; 0 until then, and when the
        /// read failed or the link was gone.
        uint64_t board_lost_events = 0;
        /// Records each sink of the acquisition could not take (its own
        /// consumer and the attached ones, by name; the buffer's count is
        /// also buffer_lost).
        struct sink_drops {
            std::string sink;
            uint64_t records = 0;
        };
        std::vector<sink_drops> sink_lost;

        /// Data of the acquisition may be missing: a gap, a skipped word, a
        /// chunk the host dropped, records a sink (or a full buffer) could
        /// not take, events the board dropped, or a lost link.
        bool incomplete() const {
            if (stream_gaps != 0 || skipped_words != 0 || host_lost_chunks != 0 || buffer_lost != 0 ||
                board_lost_events != 0 || link_lost)
                return true;
            for (const sink_drops& d : sink_lost)
                if (d.records != 0) return true;
            return false;
        }
    };
    acquisition_state get_acquisition_state() const;

    /// Throws the std::logic_error that enable would throw now for the
    /// module's state ("TTM already running", "Previous acquisition queue is
    /// not yet empty", also while a sink of the last acquisition has not
    /// consumed everything yet); touches nothing.
    void check_idle() const;

    /// Throws the std::invalid_argument that enable and set_channels_edges
    /// would throw for these edges; touches nothing.
    void check_channels_edges(const channel_edges_type& channel_edges,
                              QelChannel::edgeTrigger_type default_edges) const;

    /// Every converter channel gets `default_edges` unless `channel_edges`
    /// names it; requests those edges on the inputs and writes the edge
    /// filter. Returns the filter write's result (ENOSYS, generic category,
    /// when a write failed; success with no channel, writing nothing).
    /// std::invalid_argument for a key at or beyond the converter's channel
    /// count, before anything is requested or written. A converter input
    /// without a loaded channel module gets no edge request (warning).
    std::error_code set_channels_edges(const channel_edges_type& channel_edges,
                                       QelChannel::edgeTrigger_type default_edges);

    /// The fixed-point factor of the unit conversion of the last enable: the
    /// upper 64 bits of timestamp x factor are the timestamp in the caller's
    /// unit; 0 keeps hardware units.
    uint64_t get_conversion_factor() const;
    /// Records delivered since the last enable.
    uint64_t captured_events() const;
    /// Events the hardware dropped since the last enable (one bus read).
    /// CommunicationException for the register's address when the read
    /// fails or returns fewer than two words; mme_defs::device_disconnected.
    uint64_t lost_events();
    /// Bytes received and not yet processed (approximate).
    uint64_t queue_size() const;
    /// Most bytes the queue holds between the link and the worker (the
    /// chunks' words plus a fixed overhead per chunk). Beyond it whole chunks
    /// are dropped and counted (acquisition_state). Default: the smaller of
    /// DEFAULT_QUEUE_LIMIT and a quarter of physical memory. Takes effect at
    /// once; std::invalid_argument for 0.
    void set_queue_limit(uint64_t bytes);
    uint64_t get_queue_limit() const;
    /// 1 GiB.
    static constexpr uint64_t DEFAULT_QUEUE_LIMIT = uint64_t(1) << 30;
    /// The bytes a queued chunk counts for beside its words.
    static constexpr uint64_t QUEUE_CHUNK_OVERHEAD = 64;
    /// After disable: waits until the acquisition's data have been processed
    /// or dropped and the last callback call has returned. True when they
    /// have, false when `timeout` elapsed first; 0 waits without limit. In
    /// pull mode true means every record of the stream is in the buffer
    /// (read still returns what was not read). std::logic_error "Cannot wait
    /// for queue empty while TTM is running".
    bool queue_waitEmpty(std::chrono::milliseconds timeout);
    /// After disable: removes the callback and drops the data still to come
    /// (until the end of the stream). In pull mode it also drops the records
    /// buffered and not yet read (not counted as buffer_lost: asked for),
    /// and read returns empty at once from then on. While idle it only logs
    /// and keeps the callback (and the buffer). std::logic_error "Cannot
    /// discard the queue while TTM is running".
    void queue_discard();

    /// Keep only the last sync record before each event. Taken at the next
    /// enable.
    bool sync_collapse = false;
    /// Insert synthetic sync records where the sync input's period says a
    /// sync was due. Taken at the next enable.
    bool sync_enable_reconstruction = true;

private:
    friend struct TTMModuleTestAccess;
    struct impl;

    std::error_code set_channel_edge_filter(std::vector<QelChannel::edgeTrigger_type> filter);
    void rescale(std::vector<measurement>& records) const;
    std::vector<measurement> decode(std::vector<uint32_t> chunk);
    void worker();
    void refreshSyncPeriod();
    void stopThreads() noexcept;
    void start(std::shared_ptr<TTMSink> own, uint64_t max_tags, uint64_t unit, channel_edges_type channel_edges,
               QelChannel::edgeTrigger_type default_edges);

    std::unique_ptr<impl> pimpl;
};
