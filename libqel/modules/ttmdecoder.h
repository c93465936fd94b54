#pragma once
// Decoder of the time-tag stream: raw 32-bit words, in chunks as the packet
// layer delivers them, to records (channel, edge, timestamp).
//
// Stream format. Tag packets follow one another with no regard for chunk
// boundaries:
//   header   bits 0-23: N, the words after the header; bits 24-31: the
//            timestamp bits TS_WIDTH..31 when TS_WIDTH >= 24
//   word 1   timestamp bits 32-63 shared by the packet's tags
//   2..N     one tag each: timestamp bits 0..TS_WIDTH-1, then the edge bit
//            (1 = rising) when the hardware sends one, then the channel in
//            the top TTM_BIT_NUM_CH bits
// A header with N = 0 is the END OF STREAM marker of an acquisition.
//
// The decoder owns everything that carries over from one chunk to the next:
// the words of an incomplete packet, the expected time of the next sync
// pulse, a sync held back for collapsing, and the resynchronisation state.
// Its owner resets that state when an acquisition starts.
//
// Sync handling (converter channel 0 is the sync input, period P in tag
// units, T = P / 4):
// - Reconstruction (P != 0 and enabled) inserts a synthetic sync tag
//   (channel 0, rising) at every expected sync time that an event reaches
//   without a real sync tag; a real sync within T after an expected time
//   replaces the synthetic one put there in the same chunk.
// - Collapse keeps only the last sync before each event.
//
// The held words and each new chunk form one word sequence: chunk
// boundaries carry no meaning. A word 0 is the END OF STREAM marker only
// where a packet header is due; inside a packet it is data (the high word of
// timestamps below 2^32, or a tag word).
//
// The decoder is in one of two states.
//
// In sync (from reset(), and again once the framing is confirmed after a
// gap): the stream is decoded exactly as the format says, whatever the time
// between its packets - a real board's time only runs forward, and an input
// may be quiet for hours. Every forward jump of the packet base, of any
// size, is taken at once; nothing is looked ahead at and nothing is held but
// an incomplete packet, so each tag comes out of the decode() call that
// brings its packet's last word. A tag word outside the tag filter
// (setTagFilter: a channel beyond the converter's, an edge that was not
// requested) is dropped alone and counted, and never breaks the framing.
// Only structure that no board produces declares the framing lost: a header
// announcing more than `maxPacketWords()` words (65,536 unless the owner
// says otherwise; the firmware holds a whole tag packet before it writes N,
// so N is bounded by its buffer), or a packet whose base runs back more than
// one packet range (2^TS_WIDTH tag units, 2^32 when the header carries no
// timestamp bits) behind the last packet taken. The decoder then
// re-synchronises as after a gap.
//
// At a gap mark (markGap(): the link rejected a frame, a stream packet may
// be missing, with the payload words that frame carried where the link
// knows them; markLoss(): the owner dropped a chunk), the packet held there
// (R words of it still due; nothing or only its header held counts too,
// against the packet before) waits for the words after the gap. If nothing
// of the stream was lost the board's next header is R words after the gap;
// if the frame's L words were the stream's and L <= R, R - L words after
// it. Every position up to R is judged as below (chain()):
// - only R holds, with the held packet's base, and the first word after the
//   gap is not its high word: the held packet goes on there. The words
//   before R are its rest: a header of any loss below R would hold too, so
//   either nothing was lost or they are tag words of one packet with the
//   same base, which read the same. With L told this proves the frame was
//   none of the stream's (no loss placed); without it a loss is placed
//   after the held packet's first records;
// - only R - L holds: the held packet ends in the lost words; it is dropped,
//   counted, and decoding resumes at R - L at once;
// - a position the data at hand cannot judge yet (for completing the held
//   packet: any up to R) holds everything;
// - anything else (both hold, neither, another position, L > R, a
//   markLoss(), a second mark first): the held packet is dropped, counted,
//   and the framing is confirmed afresh as follows. Its completion cannot
//   be told from the words of a later packet there, and no length places a
//   header inside words that were lost. A packet complete before the gap is
//   never dropped.
//
// Losses are placed in the records each call returns (takeLosses()): a
// mark's and the words skipped, before the first record decoded after them
// (at the end of the records where the stream ends first), a tag word
// outside the filter where it stood.
//
// After a gap, until the framing is confirmed: no record comes from a packet
// whose framing the data have not confirmed. Every position after the gap
// may be the board's first header, so each starts a chain of packets of its
// own; a chain dies at a packet no board sends (N of 0 or 1 or over the
// bound, header bits outside N and the time bits, a tag word outside the tag
// filter, a base that runs back from the last packet taken or from the
// chain's own, an incomplete packet that runs past the END OF STREAM), and
// chains that reach the same position go on as one. A position C is taken
// only where the data leave no choice:
// - the board's first header after the gap is at C or before it. The words
//   between the gap and that header are the rest of the packet the gap cut:
//   tag words (the first perhaps its high word), at most the packet bound of
//   them. So a later word that no tag can be (outside the tag filter: with a
//   filter narrower than every edge of every channel, a header or a high
//   word usually is one), or the bound's distance from the gap, settles
//   where that header may be; the positions up to there are rivals of C,
//   and C's chain must leave that stretch at C;
// - every other chain standing at C - one that jumps over it, a rival, one
//   still undecided - dies before it meets C's; where one meets it, the
//   packets up to there may be either's, and the meeting point becomes C.
//   The board's own chain never dies, so C is on it;
// - C's own chain holds for three whole packets, or up to an END OF STREAM
//   marker that is the last word (one packet and a marker only close to the
//   last packet taken; a first packet more than 2^44 units ahead has its
//   chain followed as far as the data at hand go, up to 64 packets).
// A position whose packet the data do not complete yet holds everything
// after it (the delay is the damage's cost, never a clean stream's); held
// words are judged again once the words that can change the verdict are at
// hand. Chains that run side by side for ever (tag words that read as
// packets of their own) hold at most 66 packet bounds of words: then the
// words held go, counted, and the judging starts afresh. A word 0 with words
// behind it is data of a damaged packet (the board sends nothing after its
// marker); one that is the last word at hand is held until words come after
// it, or until the owner, seeing no more data come, calls
// finishHeldMarker(): then it was the stream's END OF STREAM, and what was
// held up to it is judged on the words there are (after a loss that word
// may be a high word and the marker lost: a plausible chain that runs past
// it leaves nothing after its start confirmed). Once C is taken the
// decoder is in sync again there. So a loss decided this way costs the tag
// packets the lost words touched, the held packet, and the words up to the
// confirmed chain:
// up to the first word no tag can be, or, with a filter that every word
// passes, up to the packet bound's words; more where the data are
// ambiguous. All of it is counted as skipped and logged at error level.
// Where the data cannot tell, a loss is counted; nothing is guessed.
//
// Sync gaps. Reconstruction fills at most `DEFAULT_MAX_SYNTHETIC_SYNCS`
// (2^20) missing periods before one tag; a longer gap gets no synthetic sync
// at all (delivering millions of them in one chunk would cost memory and
// time out of proportion), the periods left out are counted
// (omittedSyncs()) and reported at warning level, and the sync phase goes on
// from the tag that ended the gap. A real tag is never dropped by the sync
// rules: a real sync that ends such a gap is delivered.
//
// Threads: decode(), reset(), markGap() and the hook setters run on one
// thread (the owner's worker) or while no decode runs. setSyncPeriodLsb(),
// setConversionFactor(), setDiscarding(), setMaxPacketWords(),
// setTagFilter(), setEndOfStreamAccepted(), requestReset() and the counters
// may be used from any thread; decode() reads each of them once per call
// (the discard flag once per packet, the end flag once per marker).

#include "qel_export.h"
#include "ttmloss.h"
#include "ttmmeasurement.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QEL_EXPORT TTMDecoder {
public:
    enum class LogLevel : uint8_t { debug, warn, error };
    /// Receives the decoder's log lines; called on the decoding thread. An
    /// exception it throws (derived from std::exception) is dropped.
    using LogSink = std::function<void(LogLevel, const std::string&)>;
    /// Called on the decoding thread once per END OF STREAM marker, after the
    /// chunk's state is updated and before decode() returns.
    using EndOfStreamHook = std::function<void()>;

    struct SyncOptions {
        bool collapse = false;
        bool reconstruction = true;
    };

    static constexpr uint32_t DEFAULT_MAX_PACKET_WORDS = 65536;
    static constexpr uint64_t DEFAULT_MAX_SYNTHETIC_SYNCS = uint64_t(1) << 20;
    static constexpr uint64_t NO_SYNC = std::numeric_limits<uint64_t>::max();

    /// Tag-word layout from the module's registers. Throws std::out_of_range
    /// naming the value when TTM_BIT_NUM_CH is 0, leaves no timestamp bit,
    /// or is over 8 (a record's channel is one byte).
    TTMDecoder(uint32_t bit_trunc, uint32_t ttm_bit_num_ch, bool included_edge);

    TTMDecoder(const TTMDecoder&) = delete;
    TTMDecoder& operator=(const TTMDecoder&) = delete;

    /// Decodes one chunk (with the words held from earlier chunks), applies
    /// the sync rules and the unit conversion, and adds the records returned
    /// to captured(). Words of an incomplete packet, and words after an END
    /// OF STREAM marker, are held for the next call.
    std::vector<ttm_measurement> decode(std::vector<uint32_t> chunk, SyncOptions options);
    std::vector<ttm_measurement> decode(std::vector<uint32_t> chunk) { return decode(std::move(chunk), {}); }

    /// Forgets held words, the expected and the pending sync, the last
    /// accepted packet and any resynchronisation in progress: the state of a
    /// fresh acquisition. Held words are counted as skipped and logged. The
    /// other counters stay (resetCounters()).
    void reset() noexcept;
    /// The next decode() follows a possible gap in the stream (a frame the
    /// link rejected); `words`: the payload words that frame carried, where
    /// the link knows them (it may have been another channel's frame). The
    /// framing after the gap is settled as the header comment says; a held
    /// incomplete packet is completed or dropped (counted as skipped)
    /// accordingly. Counted in streamGaps(); the loss is placed where
    /// decoding resumes (takeLosses()), unless the words after the gap prove
    /// that none of the stream was lost.
    void markGap(std::optional<uint64_t> words = std::nullopt) noexcept;
    /// The same for a gap that surely lost stream words (the owner dropped a
    /// chunk); `words`: how many, where the owner knows (its HOST_DROP loss).
    void markLoss(std::optional<uint64_t> words = std::nullopt) noexcept;
    /// The losses placed in the records of the last decode() or
    /// finishHeldMarker() call, in order; `index` counts that call's records
    /// before the loss, the spans are left to the owner. Empty on a clean
    /// stream. Taking them empties the list; the next call replaces it.
    std::vector<ttm_loss> takeLosses() noexcept { return std::exchange(losses, {}); }
    /// The stream ends here without its marker (a lost link, the grace
    /// interval): the marks and skipped words still waiting for a record to
    /// stand before are placed at the end (index 0 of no records) and taken
    /// with whatever the last call placed. Call before reset(), which would
    /// forget them.
    std::vector<ttm_loss> flushLosses();
    /// reset() at the start of the next decode() call, from any thread (the
    /// start of a new acquisition): held words are logged, not counted, as
    /// the counters are the new acquisition's.
    void requestReset() noexcept { reset_requested.store(true, std::memory_order_release); }

    /// Sync period as the converter reports it, in converter LSBs; stored in
    /// tag units (shifted right by BIT_TRUNC). 0 turns reconstruction off.
    void setSyncPeriodLsb(uint64_t lsbs) noexcept;
    /// Sync period in tag units.
    uint64_t syncPeriod() const noexcept { return sync_period.load(std::memory_order_relaxed); }

    /// Fixed-point factor of the unit conversion (ttm_conversion); 0 keeps
    /// hardware units.
    void setConversionFactor(uint64_t factor) noexcept { conversion_factor.store(factor, std::memory_order_relaxed); }
    uint64_t conversionFactor() const noexcept { return conversion_factor.load(std::memory_order_relaxed); }

    /// While set, complete packets are skipped; END OF STREAM still counts.
    /// An owner with an end-of-stream hook clears it in the hook, in the same
    /// critical section that marks the stream ended; without a hook the
    /// decoder clears it itself at END OF STREAM.
    void setDiscarding(bool on) noexcept { discarding_flag.store(on, std::memory_order_release); }
    bool discarding() const noexcept { return discarding_flag.load(std::memory_order_acquire); }

    /// Which tags the board can send: channels below `channels`, and per
    /// channel the edges requested (bit 0 rising, bit 1 falling; QelChannel's
    /// edge values). Channels without an entry in `edges` accept none.
    struct TagFilter {
        uint32_t channels = 0;
        std::array<uint8_t, 256> edges{};
    };
    /// Takes effect at the next decode() call. Without a filter every tag
    /// word passes.
    void setTagFilter(const TagFilter& filter);
    void clearTagFilter();

    /// While false, an END OF STREAM marker (a word 0 where a header is due)
    /// does not end the stream: it is skipped and counted
    /// (ignoredMarkers()), and decoding goes on after it. A word 0 inside a
    /// tag packet is always that packet's data, whatever chunk it came in.
    /// True at construction.
    void setEndOfStreamAccepted(bool on) noexcept { end_accepted.store(on, std::memory_order_release); }

    /// An earlier acquisition ended without its END OF STREAM marker, which
    /// may still come. A marker that ends are accepted for but that has more
    /// words behind it is then taken for that late one: ignored and counted,
    /// and the flag clears (as it does with any ignored marker). Such a
    /// marker that is the last word at hand is held until words come after
    /// it, or until the owner, seeing no more data come, calls
    /// finishHeldMarker(). Kept across reset().
    void setMarkerOwed(bool on) noexcept { marker_owed.store(on, std::memory_order_relaxed); }
    bool markerOwed() const noexcept { return marker_owed.load(std::memory_order_relaxed); }

    /// Largest N a header may announce before the framing counts as lost.
    /// Throws std::invalid_argument for 0.
    void setMaxPacketWords(uint32_t words);
    uint32_t maxPacketWords() const noexcept { return max_packet_words.load(std::memory_order_relaxed); }

    /// Most synthetic syncs inserted before one tag. A longer gap (a
    /// corrupted timestamp, a period that no longer matches the input) is
    /// reported and skipped instead of filling memory.
    void setMaxSyntheticSyncs(uint64_t count) noexcept { max_synthetic_syncs = count; }

    /// For the owner once no more data come: when the words held end with a
    /// word 0 kept back for the words that might follow it (an owed marker,
    /// see setMarkerOwed, or a word 0 met while re-synchronising), and ends
    /// are accepted, it was this stream's END OF STREAM. What was held before
    /// it is judged on the words there are (a chain that runs past them is
    /// not the board's), its records go to `records` (when given; decoded
    /// with `options`), and the stream ends as decode() would end it:
    /// returns true. Otherwise changes nothing and returns false.
    bool finishHeldMarker(std::vector<ttm_measurement>* records, SyncOptions options);
    bool finishHeldMarker() { return finishHeldMarker(nullptr, {}); }

    void setLogSink(LogSink sink) { log_sink = std::move(sink); }
    void setEndOfStreamHook(EndOfStreamHook hook) { end_of_stream_hook = std::move(hook); }

    /// Records returned since the last resetCaptured().
    uint64_t captured() const noexcept { return captured_count.load(std::memory_order_relaxed); }
    void resetCaptured() noexcept { captured_count.store(0, std::memory_order_relaxed); }

    /// Integrity counters since the last resetCounters(); updated at the end
    /// of each decode() call (markGap() at once).
    struct Counters {
        /// Possible gaps: reported by markGap() or found by the decoder
        /// (a header over the bound).
        uint64_t gaps = 0;
        /// Words skipped while re-synchronising, held words dropped with a
        /// gap, packets dropped whole and tag words that failed the checks.
        uint64_t skipped_words = 0;
        /// Sync periods of over-long gaps that got no synthetic sync.
        uint64_t omitted_syncs = 0;
        /// END OF STREAM markers skipped while ends were not accepted.
        uint64_t ignored_markers = 0;
    };
    Counters counters() const noexcept;
    /// Zeroes the counters; call when no decode runs or from the decoding
    /// thread (the owner does it at enable, before the stream starts).
    void resetCounters() noexcept;

    // Layout and state, for the owner's log lines and for tests.
    uint32_t bitTrunc() const noexcept { return BIT_TRUNC; }
    uint32_t tsWidth() const noexcept { return TS_WIDTH; }
    uint32_t headerTimeMask() const noexcept { return header_time_mask; }
    uint32_t channelShift() const noexcept { return channel_shift; }
    uint32_t tsMask() const noexcept { return ts_mask; }
    uint32_t edgeMask() const noexcept { return edge_mask; }
    uint32_t channelMask() const noexcept { return channel_mask; }
    uint64_t nextSync() const noexcept { return next_sync; }
    bool pendingSync() const noexcept { return pending_sync; }
    uint64_t pendingSyncTime() const noexcept { return pending_sync_time; }
    std::size_t heldWords() const noexcept { return leftover_words.size() + gap_held.size(); }
    bool resynchronising() const noexcept { return resyncing; }
    /// Words skipped or dropped (see Counters::skipped_words).
    uint64_t skippedWords() const noexcept { return skipped_count.load(std::memory_order_relaxed); }
    uint64_t streamGaps() const noexcept { return gap_count.load(std::memory_order_relaxed); }
    uint64_t omittedSyncs() const noexcept { return omitted_count.load(std::memory_order_relaxed); }
    uint64_t ignoredMarkers() const noexcept { return ignored_marker_count.load(std::memory_order_relaxed); }

private:
    enum class Mode { plain, collapse, reconstruct };
    struct CallState;

    template <Mode M, bool Checked>
    std::size_t walk(const uint32_t* w, std::size_t n, CallState& cs);
    template <Mode M, bool Checked>
    void tags(const uint32_t* first, const uint32_t* last, uint64_t base, CallState& cs);
    template <Mode M>
    std::size_t walkChecked(const uint32_t* w, std::size_t n, CallState& cs);
    // The verdict on a chain: accept, reject or unknown (see chain()).
    int chain(const uint32_t* w, std::size_t q, std::size_t n, uint32_t cap) const noexcept;
    void lostFraming() noexcept;
    void applyPendingReset() noexcept;
    // A base more than one packet range behind `reference`: time ran back.
    bool runsBack(uint64_t base, uint64_t reference) const noexcept {
        return base < reference && reference - base > packet_range;
    }
    void dropHeld(bool count) noexcept;
    void mark(ttm_loss::kind_type kind, std::optional<uint64_t> words) noexcept;
    // What the words after a gap say of the packet held at it (see markGap).
    enum class GapVerdict { wait, complete, resume, fallback };
    GapVerdict judgeGap(const uint32_t* w, std::size_t n, uint32_t cap, bool& proven, std::size_t& resume_at) const;
    void gapFallback() noexcept;
    void placeLosses(std::size_t at);
    void noteSkipped(std::size_t at, uint64_t words);
    void applySettings();
    [[gnu::always_inline]] inline bool tagsPass(const uint32_t* first, const uint32_t* last) const noexcept;
    void plainRecords(const uint32_t* first, const uint32_t* last, uint64_t base,
                      std::vector<ttm_measurement>& out) const;
    void finishEndOfStream();
    void reconstructTag(uint8_t c, uint8_t e, uint64_t t, CallState& cs);
    void replace(uint8_t c, uint8_t e, uint64_t t, CallState& cs);
    std::size_t resynchronise(const uint32_t* w, std::size_t p, std::size_t n, uint32_t cap, bool& hold,
                              CallState& cs);
    void endResync(bool at_end_of_stream, CallState& cs);
    std::vector<uint32_t> joinHeld(std::vector<uint32_t>&& chunk);
    void holdFrom(std::vector<uint32_t>& seq, std::size_t p);
    void log(LogLevel level, const std::string& text) noexcept;

    // Layout.
    uint32_t BIT_TRUNC;
    uint32_t TTM_BIT_NUM_CH;
    uint32_t TS_WIDTH;
    bool INCLUDED_EDGE;
    uint32_t header_time_mask;
    uint32_t channel_shift;
    uint32_t ts_mask;
    uint32_t edge_mask;
    uint32_t channel_mask;

    // Settings and flags shared with other threads.
    std::atomic<uint64_t> sync_period{0};
    std::atomic<uint64_t> conversion_factor{0};
    std::atomic<bool> discarding_flag{false};
    std::atomic<uint32_t> max_packet_words{DEFAULT_MAX_PACKET_WORDS};
    std::atomic<bool> reset_requested{false};
    std::atomic<uint64_t> captured_count{0};
    std::atomic<uint64_t> gap_count{0};
    std::atomic<uint64_t> skipped_count{0};
    std::atomic<uint64_t> omitted_count{0};
    std::atomic<uint64_t> ignored_marker_count{0};
    std::atomic<bool> end_accepted{true};
    std::atomic<bool> marker_owed{false};
    uint64_t max_synthetic_syncs = DEFAULT_MAX_SYNTHETIC_SYNCS;

    // A tag filter waiting for the next decode() call.
    std::atomic<bool> settings_pending{false};
    std::mutex settings_mutex;
    bool pending_filter_set = false;
    TagFilter pending_filter;

    // The filter in force (decoding thread only): invalid[word >> 23] is 0
    // for a channel and edge the board can send, 1 otherwise.
    bool filtering = false;
    std::vector<uint8_t> invalid;
    // The same filter as a rule, when it has this shape: channels below
    // uniform_channels pass, with (word & uniform_edge_mask) ==
    // uniform_edge_value.
    bool uniform_filter = false;
    uint32_t uniform_channels = 0;
    uint32_t uniform_edge_mask = 0;
    uint32_t uniform_edge_value = 0;
    // Timestamp range of one packet, and the latest base of the packets
    // taken.
    uint64_t packet_range;
    uint64_t last_base = 0;
    bool have_base = false;

    // Decoding state (decoding thread only).
    std::vector<uint32_t> leftover_words;
    uint64_t next_sync = NO_SYNC;
    bool pending_sync = false;
    uint64_t pending_sync_time = 0;
    // After a gap or a lost framing, until a chain is confirmed.
    bool resyncing = false;
    uint64_t resync_skipped = 0;
    // The gap's first word, counted from the first word held (negative once
    // words after it were skipped), and whether a word after it that no tag
    // can be was skipped already.
    int64_t resync_gap_at = 0;
    bool resync_tag_broken = false;
    // Words held before judging again can change anything.
    std::size_t resync_need = 0;
    std::vector<uint64_t> resync_reach;
    std::vector<uint64_t> resync_reach_other;
    std::vector<uint8_t> resync_label;
    // A gap mark whose held packet waits for the words after the gap to
    // tell whether it goes on there (nothing was lost) or ends in the lost
    // words: the held packet's words, the rest of it that was due (R), and
    // the rejected frame's payload words where known.
    bool gap_check = false;
    std::vector<uint32_t> gap_held;
    std::size_t gap_rest = 0;
    std::optional<uint64_t> gap_words;
    // Losses of the current call's records, and those of marks and skipped
    // words waiting for where decoding resumes.
    std::vector<ttm_loss> losses;
    std::vector<ttm_loss> pending_marks;
    uint64_t pending_skipped = 0;
    // finishHeldMarker() at work: no more words will come.
    bool final_pass = false;
    bool ended_in_call = false;

    LogSink log_sink;
    EndOfStreamHook end_of_stream_hook;
};
