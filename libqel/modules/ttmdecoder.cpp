#include "ttmdecoder.h"

#include "ttmconversion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr uint32_t COUNT_MASK = 0xFFFFFF;

// How many packets after a candidate header must also start with a
// plausible header before the candidate is taken while resynchronising.
// Inside a tag packet, a word passes for a header with a chance of about
// cap / 2^24 (1/256 with the default cap); three in a row make a false
// start unlikely enough.
constexpr int CHAIN_LINKS = 3;

// A packet whose timestamp base jumps further ahead than this (tag units) of
// the packet before it is looked at twice: a tag word or a header read as a
// packet's high word gives a base around 2^59 and beyond, while the board's
// bases move by 2^32 units every few milliseconds. A quiet input jumps as far
// (2^44 units are some seconds at the finest tag unit), so such a packet is
// taken at once unless the packets already at hand after it run back from it.
constexpr uint64_t MAX_FORWARD_JUMP = uint64_t(1) << 44;

// Both edge bits of a filter entry (QelChannel's edge values).
constexpr uint8_t BOTH_EDGES = ttm_measurement::RISING | ttm_measurement::FALLING;

// The tag filter looks at the top bits of a tag word.
constexpr uint32_t CHECK_BITS = 9;
constexpr uint32_t CHECK_SHIFT = 32 - CHECK_BITS;

// Packets followed after one that jumps far ahead (see chain()).
constexpr int FAR_LINKS = 64;

// Chains that hold together but run back from the last packet taken, met
// while re-synchronising, before the decoder takes its own reference for the
// wrong one (it came from words that only looked like a packet) and judges
// them without it.
constexpr uint32_t MAX_BACKWARDS_RUN = 64;

// Adds one period to a sync time. Saturates instead of wrapping: a wrapped
// expected time would make every later tag look overdue.
inline uint64_t advance(uint64_t s, uint64_t p) noexcept {
    return s > TTMDecoder::NO_SYNC - p ? TTMDecoder::NO_SYNC : s + p;
}

// What a header at some position is worth while re-synchronising.
enum Verdict : int { accept, reject, unknown };

}  // namespace

struct TTMDecoder::CallState {
    std::vector<ttm_measurement>& out;
    uint64_t P;           // sync period, tag units
    uint64_t T;           // tolerance, P / 4
    bool collapse;
    uint64_t S;           // expected time of the next sync
    std::size_t L = NONE; // output position of the last synthetic sync of this call
    bool end_of_stream = false;
    uint64_t periods_skipped = 0;
    uint64_t skipped = 0;        // words dropped by this call
    uint64_t ignored_markers = 0;
};

TTMDecoder::TTMDecoder(uint32_t bit_trunc, uint32_t ttm_bit_num_ch, bool included_edge)
    : BIT_TRUNC(bit_trunc), TTM_BIT_NUM_CH(ttm_bit_num_ch), INCLUDED_EDGE(included_edge) {
    const uint32_t edge_bits = included_edge ? 1 : 0;
    if (ttm_bit_num_ch == 0 || ttm_bit_num_ch + edge_bits >= 32) {
        throw std::out_of_range("TTM_BIT_NUM_CH = " + std::to_string(ttm_bit_num_ch) +
                                " leaves no room for channel or timestamp bits");
    }
    if (ttm_bit_num_ch > 8) {
        // A record's channel is one byte: channels from 256 up cannot be told
        // apart from the ones below.
        throw std::out_of_range("TTM_BIT_NUM_CH = " + std::to_string(ttm_bit_num_ch) +
                                ": a record's channel is one byte, at most 8 channel bits");
    }
    TS_WIDTH = 32 - ttm_bit_num_ch - edge_bits;
    header_time_mask = TS_WIDTH >= 24 ? (0xFFFFFFFFu << TS_WIDTH) : 0;
    channel_shift = 32 - ttm_bit_num_ch;
    ts_mask = (uint32_t(1) << TS_WIDTH) - 1;
    edge_mask = included_edge ? (uint32_t(1) << TS_WIDTH) : 0;
    channel_mask = ~(ts_mask | edge_mask);
    packet_range = header_time_mask != 0 ? (uint64_t(1) << TS_WIDTH) : (uint64_t(1) << 32);
}

void TTMDecoder::setTagFilter(const TagFilter& filter) {
    std::lock_guard lock(settings_mutex);
    pending_filter = filter;
    pending_filter_set = true;
    settings_pending.store(true, std::memory_order_release);
}

void TTMDecoder::clearTagFilter() {
    std::lock_guard lock(settings_mutex);
    pending_filter_set = false;
    settings_pending.store(true, std::memory_order_release);
}

void TTMDecoder::applySettings() {
    std::lock_guard lock(settings_mutex);
    settings_pending.store(false, std::memory_order_relaxed);
    filtering = pending_filter_set;
    if (!filtering) {
        return;
    }
    // Indexed by the top 9 bits of a tag word, a constant shift (cheaper than
    // one by TS_WIDTH): with at most 8 channel bits and the edge bit they
    // hold the channel and the edge, and any timestamp bits among them do
    // not matter.
    invalid.assign(std::size_t(1) << CHECK_BITS, 1);
    const uint32_t channels = std::min<uint32_t>(pending_filter.channels, 256);
    for (uint32_t i = 0; i < (uint32_t(1) << CHECK_BITS); ++i) {
        const uint32_t word = i << CHECK_SHIFT;
        const uint32_t c = (word & channel_mask) >> channel_shift;
        if (c >= channels) {
            continue;
        }
        const uint8_t edges = pending_filter.edges[c];
        bool ok;
        if (INCLUDED_EDGE) {
            ok = (word & edge_mask) != 0 ? (edges & ttm_measurement::RISING) != 0
                                         : (edges & ttm_measurement::FALLING) != 0;
        } else {
            // Without an edge bit every tag reads rising, whichever edge the
            // input was asked for.
            ok = edges != 0;
        }
        invalid[i] = ok ? 0 : 1;
    }

    // The usual filter - every channel below some count, all with the same
    // edges - is checked by comparisons instead of lookups.
    const uint32_t layout_channels = uint32_t(1) << TTM_BIT_NUM_CH;
    const auto edges_of = [&](uint32_t c) -> uint8_t {
        const uint8_t e = pending_filter.edges[c];
        return INCLUDED_EDGE ? static_cast<uint8_t>(e & BOTH_EDGES) : (e != 0 ? BOTH_EDGES : uint8_t(0));
    };
    const uint32_t n = std::min(channels, layout_channels);
    uniform_filter = n > 0 && edges_of(0) != 0;
    for (uint32_t c = 1; uniform_filter && c < n; ++c) {
        uniform_filter = edges_of(c) == edges_of(0);
    }
    if (uniform_filter) {
        uniform_channels = n;
        const uint8_t e = edges_of(0);
        uniform_edge_mask = e == BOTH_EDGES ? 0 : edge_mask;
        uniform_edge_value = e == ttm_measurement::RISING ? edge_mask : 0;
    }
}

TTMDecoder::Counters TTMDecoder::counters() const noexcept {
    Counters c;
    c.gaps = gap_count.load(std::memory_order_relaxed);
    c.skipped_words = skipped_count.load(std::memory_order_relaxed);
    c.omitted_syncs = omitted_count.load(std::memory_order_relaxed);
    c.ignored_markers = ignored_marker_count.load(std::memory_order_relaxed);
    return c;
}

void TTMDecoder::resetCounters() noexcept {
    gap_count.store(0, std::memory_order_relaxed);
    skipped_count.store(0, std::memory_order_relaxed);
    omitted_count.store(0, std::memory_order_relaxed);
    ignored_marker_count.store(0, std::memory_order_relaxed);
}

void TTMDecoder::applyPendingReset() noexcept {
    if (reset_requested.load(std::memory_order_relaxed) &&
        reset_requested.exchange(false, std::memory_order_acq_rel)) {
        // A new acquisition: what is still held belongs to the one before,
        // whose counters are gone; the loss is only logged.
        dropHeld(false);
    }
}

void TTMDecoder::markGap(std::optional<uint64_t> words) noexcept {
    mark(ttm_loss::REJECTED_FRAME, words);
}

void TTMDecoder::markLoss(std::optional<uint64_t> words) noexcept {
    mark(ttm_loss::HOST_DROP, words);
}

void TTMDecoder::mark(ttm_loss::kind_type kind, std::optional<uint64_t> words) noexcept {
    // A reset requested before this gap (a new acquisition whose first
    // packet went missing) must not undo it.
    applyPendingReset();
    gap_count.fetch_add(1, std::memory_order_relaxed);
    try {
        ttm_loss loss;
        loss.kind = kind;
        loss.count = words.value_or(0);
        pending_marks.push_back(loss);
    } catch (const std::exception&) {
        // Out of memory for the entry: the gap is still counted.
    }
    if (gap_check) {
        // A second gap before the first is judged: the loss is no longer
        // one frame's, and the held packet goes as at any gap.
        gapFallback();
    }
    const std::size_t held = leftover_words.size();
    const uint32_t cap = max_packet_words.load(std::memory_order_relaxed);
    const uint32_t count = held > 0 ? leftover_words[0] & COUNT_MASK : 0;
    const bool packet_held = held >= 1 && count >= 2 && count <= cap && held <= count;
    if (kind == ttm_loss::REJECTED_FRAME && !resyncing && (packet_held || (held == 0 && have_base))) {
        // In sync, with the start of a packet held: the words after the gap
        // tell whether it goes on there (the frame was none of the stream's)
        // or ends among the words the frame carried (judgeGap()). Until
        // then it waits, uncounted.
        gap_check = true;
        gap_held.swap(leftover_words);
        leftover_words.clear();
        gap_rest = held == 0 ? 0 : std::size_t(count) + 1 - held;
        gap_words = words;
        return;
    }
    // The words held cannot be completed from what comes next: after a
    // real loss those are a later packet's words, and they would come out
    // as records the board never sent. So the held packet (or what a
    // re-synchronisation still judges) goes, counted, and the framing is
    // looked for afresh in what follows. A lone word 0 held for the words
    // after it stays: those words decide it as before.
    const bool keep_zero = held == 1 && leftover_words[0] == 0;
    const uint64_t dropped = (resyncing ? resync_skipped : 0) + (keep_zero ? 0 : held);
    if (dropped > 0) {
        skipped_count.fetch_add(dropped, std::memory_order_relaxed);
        pending_skipped += dropped;
        log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(dropped) +
                                 " held words that the data after the gap cannot complete");
    }
    if (!keep_zero) {
        leftover_words.clear();
    }
    resyncing = true;
    resync_skipped = 0;
    resync_gap_at = keep_zero ? 1 : 0;
    resync_tag_broken = false;
    resync_need = 0;
}

void TTMDecoder::gapFallback() noexcept {
    // The packet held at the gap goes, counted, and the framing is looked
    // for afresh from the first word after the gap.
    const uint64_t dropped = gap_held.size();
    gap_check = false;
    gap_held.clear();
    if (dropped > 0) {
        skipped_count.fetch_add(dropped, std::memory_order_relaxed);
        pending_skipped += dropped;
        log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(dropped) +
                                 " held words that the data after the gap cannot complete");
    }
    resyncing = true;
    resync_skipped = 0;
    resync_gap_at = 0;
    resync_tag_broken = false;
    resync_need = 0;
}

// The packet held at a gap is P0, R = gap_rest words of it were due, and the
// frame the link rejected carried L words where known. After the gap the
// board's first header is at R - L' when the stream lost L' < R words, and
// at R when it lost none; with more lost, anywhere. Every position in
// [0, R] is judged with chain():
// - only R holds, with a base equal to P0's, and the first word after the
//   gap is not P0's high word: P0 goes on there, completed by the words
//   before R. A header of any loss below R would hold as well, so either
//   none was lost, or P0 ended in the lost words and the words before R
//   are tag words of one packet with P0's base, which read the same with
//   P0's header. Proven to have lost nothing only with L known (0, or at
//   most R, whose position then failed); else a loss is placed after P0's
//   held records.
// - only R - L holds (L known, 0 < L <= R), with P0's base: the frame was
//   the stream's, P0 ended in it; decoding resumes at R - L, P0 and the
//   words before are dropped. A position between whose packet runs past
//   the data does not hold this back: no loss of L words puts a header
//   there.
// - a position whose chain the data at hand cannot judge yet: wait.
// - anything else (both, none, another position): the usual
//   re-synchronisation.
// A wrong L cannot make records of this: the header at R - L must then be
// a chain of tag words that carries P0's base, which only words made to
// look like it do.
TTMDecoder::GapVerdict TTMDecoder::judgeGap(const uint32_t* w, std::size_t n, uint32_t cap, bool& proven,
                                            std::size_t& resume_at) const {
    const std::size_t R = gap_rest;
    const std::size_t held = gap_held.size();
    const uint32_t* const h = gap_held.data();
    if (n < R + 2) {
        return GapVerdict::wait;
    }
    // P0's base: from its high word, the first word after the gap where only
    // the header was held; with nothing held, the base of the packet before.
    const uint64_t B0 = held == 0   ? last_base
                        : held == 1 ? (uint64_t(w[0]) << 32) | (h[0] & header_time_mask)
                                    : (uint64_t(h[1]) << 32) | (h[0] & header_time_mask);
    if (have_base && runsBack(B0, last_base)) {
        return GapVerdict::fallback;  // in sync this packet would have lost the framing
    }
    const bool known = gap_words.has_value();
    const uint64_t L = gap_words.value_or(0);
    const bool with_b = known && L > 0 && L <= R;
    const std::size_t b = with_b ? R - static_cast<std::size_t>(L) : NONE;
    if ((w[R] & COUNT_MASK) == 0 || (with_b && (w[b] & COUNT_MASK) == 0)) {
        // A marker where a header is due: the usual re-synchronisation
        // knows what a word 0 may be.
        return GapVerdict::fallback;
    }
    int va = Verdict::reject;
    int vb = Verdict::reject;
    bool others_alive = false;
    bool others_unknown = false;
    for (std::size_t q = 0; q <= R; ++q) {
        // A word 0 is the board's first header after the gap only as its END
        // OF STREAM, which nothing follows.
        const int v = (w[q] & COUNT_MASK) == 0 && q != R && q != b
                          ? (q + 1 == n ? Verdict::unknown : Verdict::reject)
                          : chain(w, q, n, cap);
        if (q == R) {
            va = v;
        } else if (q == b) {
            vb = v;
        } else if (v == Verdict::accept) {
            others_alive = true;
            break;
        } else if (v == Verdict::unknown) {
            others_unknown = true;
        }
    }
    if (others_alive) {
        return GapVerdict::fallback;
    }
    // With the frame's length, the header due after its words holding and
    // the one due where nothing was lost failing decide: a position whose
    // packet still runs past the data is the first header of no loss of
    // that length. Completing P0 waits for every position below R: it
    // would take a header standing there for tags.
    if (with_b && vb == Verdict::accept && va == Verdict::reject) {
        // The packet after P0 shares its base but where a tick crossed the
        // packet range; a chain made of tag words, which a wrong length may
        // point at, hardly ever does.
        const uint64_t base = (uint64_t(w[b + 1]) << 32) | (w[b] & header_time_mask);
        if (base != B0 || (held < 2 && (!have_base || base != last_base))) {
            return GapVerdict::fallback;  // P0's base read from a word after the gap: not known
        }
        resume_at = b;
        return GapVerdict::resume;
    }
    if (!others_unknown && va == Verdict::accept && (!with_b || vb == Verdict::reject)) {
        // The word before R could be the high word of a packet whose header
        // was lost: never where P0's high word is the first word after the
        // gap; elsewhere only where it equals P0's. With only the header
        // held, or nothing, the packet before sets the base.
        const uint64_t base = (uint64_t(w[R + 1]) << 32) | (w[R] & header_time_mask);
        if (base != B0 || (held >= 2 && R > 0 && w[0] == h[1]) || (held < 2 && (!have_base || base != last_base))) {
            return GapVerdict::fallback;
        }
        proven = known && (L == 0 || with_b);
        resume_at = R;
        return GapVerdict::complete;
    }
    if (va == Verdict::unknown || (with_b && vb == Verdict::unknown) || others_unknown) {
        return GapVerdict::wait;
    }
    return GapVerdict::fallback;
}

void TTMDecoder::placeLosses(std::size_t at) {
    for (ttm_loss& m : pending_marks) {
        m.index = at;
        losses.push_back(m);
    }
    pending_marks.clear();
    if (pending_skipped > 0) {
        const uint64_t words = pending_skipped;
        pending_skipped = 0;
        noteSkipped(at, words);
    }
}

std::vector<ttm_loss> TTMDecoder::flushLosses() {
    placeLosses(0);
    return takeLosses();
}

void TTMDecoder::noteSkipped(std::size_t at, uint64_t words) {
    if (!losses.empty() && losses.back().kind == ttm_loss::SKIPPED_WORDS && losses.back().index == at) {
        losses.back().count += words;
        return;
    }
    ttm_loss loss;
    loss.kind = ttm_loss::SKIPPED_WORDS;
    loss.index = at;
    loss.count = words;
    losses.push_back(loss);
}

void TTMDecoder::setSyncPeriodLsb(uint64_t lsbs) noexcept {
    sync_period.store(BIT_TRUNC >= 64 ? 0 : (lsbs >> BIT_TRUNC), std::memory_order_relaxed);
}

void TTMDecoder::setMaxPacketWords(uint32_t words) {
    if (words == 0) {
        throw std::invalid_argument("TTM packet size bound must be at least 1 word");
    }
    max_packet_words.store(words, std::memory_order_relaxed);
}

void TTMDecoder::reset() noexcept {
    dropHeld(true);
}

void TTMDecoder::dropHeld(bool count) noexcept {
    // Words held now are lost with the reset: an incomplete packet, or what
    // a re-synchronisation kept or skipped so far. Nothing goes silently.
    const uint64_t dropped = (resyncing ? resync_skipped : 0) + leftover_words.size() + gap_held.size();
    if (dropped > 0) {
        if (count) {
            skipped_count.fetch_add(dropped, std::memory_order_relaxed);
        }
        try {
            log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(dropped) +
                                     " words, no complete packet before the stream was reset");
        } catch (const std::exception&) {
            // Out of memory for the line: the reset itself must still happen.
        }
    }
    leftover_words.clear();
    gap_held.clear();
    gap_check = false;
    pending_marks.clear();
    pending_skipped = 0;
    next_sync = NO_SYNC;
    pending_sync = false;
    pending_sync_time = 0;
    resyncing = false;
    resync_skipped = 0;
    last_base = 0;
    have_base = false;
    resync_gap_at = 0;
    resync_tag_broken = false;
    resync_need = 0;
}

void TTMDecoder::log(LogLevel level, const std::string& text) noexcept {
    if (!log_sink) {
        return;
    }
    try {
        log_sink(level, text);
    } catch (const std::exception&) {
        // A failing log line must not cost decoded data.
    }
}

std::vector<ttm_measurement> TTMDecoder::decode(std::vector<uint32_t> chunk, SyncOptions options) {
    if (settings_pending.load(std::memory_order_acquire)) {
        applySettings();
    }
    applyPendingReset();
    losses.clear();

    std::vector<ttm_measurement> out;
    const uint64_t period = sync_period.load(std::memory_order_relaxed);
    CallState cs{out, period, period / 4, options.collapse, next_sync};
    const auto run = [&](const uint32_t* w, std::size_t n) {
        if (period != 0 && options.reconstruction) {
            return walkChecked<Mode::reconstruct>(w, n, cs);
        }
        if (options.collapse) {
            return walkChecked<Mode::collapse>(w, n, cs);
        }
        return walkChecked<Mode::plain>(w, n, cs);
    };

    const std::size_t held = leftover_words.size();
    const uint32_t cap = max_packet_words.load(std::memory_order_relaxed);
    const uint32_t held_count = held > 0 ? leftover_words[0] & COUNT_MASK : 0;
    const bool gather = held > 0 && !resyncing && held_count != 0 && held_count <= cap && held <= held_count;
    if (gap_check) [[unlikely]] {
        std::vector<uint32_t> seq = joinHeld(std::move(chunk));
        bool proven = false;
        std::size_t at = 0;
        GapVerdict v = judgeGap(seq.data(), seq.size(), cap, proven, at);
        if (v == GapVerdict::wait && seq.size() > std::size_t(FAR_LINKS + 2) * (std::size_t(cap) + 1)) {
            v = GapVerdict::fallback;  // chains that wait for ever: judged the usual way
        }
        if (v == GapVerdict::wait) {
            leftover_words = std::move(seq);
            return out;
        }
        std::size_t from = 0;
        if (v == GapVerdict::complete) {
            const uint32_t* const h = gap_held.data();
            const std::size_t held_words = gap_held.size();
            const uint64_t base = held_words == 0   ? last_base
                                  : held_words == 1 ? (uint64_t(seq[0]) << 32) | (h[0] & header_time_mask)
                                                    : (uint64_t(h[1]) << 32) | (h[0] & header_time_mask);
            out.reserve(held_words + seq.size());
            const auto packetTags = [&](const uint32_t* first, const uint32_t* last) {
                if (period != 0 && options.reconstruction) {
                    filtering ? tags<Mode::reconstruct, true>(first, last, base, cs)
                              : tags<Mode::reconstruct, false>(first, last, base, cs);
                } else if (options.collapse) {
                    filtering ? tags<Mode::collapse, true>(first, last, base, cs)
                              : tags<Mode::collapse, false>(first, last, base, cs);
                } else {
                    filtering ? tags<Mode::plain, true>(first, last, base, cs)
                              : tags<Mode::plain, false>(first, last, base, cs);
                }
            };
            if (proven && !pending_marks.empty()) {
                pending_marks.pop_back();  // this gap lost nothing
            }
            if (held_words > 0 && !discarding_flag.load(std::memory_order_relaxed)) {
                last_base = have_base ? std::max(last_base, base) : base;
                have_base = true;
                if (held_words > 2) packetTags(h + 2, h + held_words);
                placeLosses(out.size());
                packetTags(seq.data() + (held_words == 1 ? 1 : 0), seq.data() + at);
            } else {
                placeLosses(out.size());
            }
            gap_held.clear();
            gap_check = false;
            from = at;
        } else if (v == GapVerdict::resume) {
            const uint64_t dropped = gap_held.size() + at;
            cs.skipped += dropped;
            pending_skipped += dropped;
            log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(dropped) +
                                     " words of the packet the gap cut");
            placeLosses(0);
            gap_held.clear();
            gap_check = false;
            from = at;
        } else {
            gapFallback();
        }
        out.reserve(out.size() + seq.size() - from);
        const std::size_t p = from + run(seq.data() + from, seq.size() - from);
        next_sync = cs.S;
        holdFrom(seq, p);
    } else if (gather) {
        // The usual case: the words held are the start of one tag packet.
        // Only the rest of that packet is appended to them; the chunk is
        // decoded where it lies instead of being copied behind them.
        const std::size_t need = std::size_t(held_count) + 1 - held;
        const std::size_t take = std::min(need, chunk.size());
        leftover_words.insert(leftover_words.end(), chunk.begin(),
                              chunk.begin() + static_cast<std::ptrdiff_t>(take));
        if (take < need) {
            return out;  // the packet is still incomplete
        }
        out.reserve(held_count + chunk.size() - take);
        const std::size_t done = run(leftover_words.data(), leftover_words.size());
        if (done == leftover_words.size()) {
            leftover_words.clear();
            const std::size_t p = take + run(chunk.data() + take, chunk.size() - take);
            next_sync = cs.S;
            holdFrom(chunk, p);
        } else {
            // The packet was not the board's next (its base ran back): the
            // re-synchronisation that keeps words judges what is left of it
            // and the rest of the chunk as one sequence.
            std::vector<uint32_t> seq(leftover_words.begin() + static_cast<std::ptrdiff_t>(done),
                                      leftover_words.end());
            seq.insert(seq.end(), chunk.begin() + static_cast<std::ptrdiff_t>(take), chunk.end());
            leftover_words.clear();
            const std::size_t p = run(seq.data(), seq.size());
            next_sync = cs.S;
            holdFrom(seq, p);
        }
    } else if (resyncing && !final_pass && held + chunk.size() < resync_need) {
        // Re-synchronising, and the words that could change the verdict
        // have not come yet: held without judging all again.
        leftover_words.insert(leftover_words.end(), chunk.begin(), chunk.end());
        return out;
    } else {
        std::vector<uint32_t> seq = joinHeld(std::move(chunk));
        if (seq.empty()) {
            return out;
        }
        // One record per word at most, short of synthetic syncs. A long
        // packet still gathering its words decodes nothing yet: reserving for
        // all of it on every small chunk would cost time in proportion to
        // what is held.
        const uint32_t first = seq[0] & COUNT_MASK;
        const bool first_incomplete = !resyncing && first != 0 && first <= cap && seq.size() <= first;
        if (!first_incomplete) {
            out.reserve(seq.size());
        }
        const std::size_t p = run(seq.data(), seq.size());
        next_sync = cs.S;
        holdFrom(seq, p);
    }

    if (cs.periods_skipped > 0) {
        omitted_count.fetch_add(cs.periods_skipped, std::memory_order_relaxed);
        log(LogLevel::warn, "TTM sync reconstruction: " + std::to_string(cs.periods_skipped) +
                                " sync periods without a sync tag were not filled in (gap over " +
                                std::to_string(max_synthetic_syncs) + " periods)");
    }
    if (cs.ignored_markers > 0) {
        ignored_marker_count.fetch_add(cs.ignored_markers, std::memory_order_relaxed);
        log(LogLevel::warn, "TTM END OF STREAM received while the acquisition runs: ignored (a late marker of an "
                            "earlier acquisition)");
    }
    if (cs.skipped > 0) {
        skipped_count.fetch_add(cs.skipped, std::memory_order_relaxed);
    }

    const uint64_t factor = conversion_factor.load(std::memory_order_relaxed);
    if (factor != 0) {
        ttm_conversion::rescale(out, factor);
    }
    captured_count.fetch_add(out.size(), std::memory_order_relaxed);

    if (cs.end_of_stream) {
        // Nothing comes after the stream's end to place them before.
        placeLosses(out.size());
        finishEndOfStream();
    }
    return out;
}

bool TTMDecoder::finishHeldMarker(std::vector<ttm_measurement>* records, SyncOptions options) {
    applyPendingReset();
    if (leftover_words.empty() || (leftover_words.back() & COUNT_MASK) != 0 ||
        !end_accepted.load(std::memory_order_acquire)) {
        return false;
    }
    if (gap_check) {
        // The packet held at a gap waited for words that will not come.
        gapFallback();
    }
    // Held in order to see what follows a word 0: a marker owed by an earlier
    // acquisition (the word alone), or a re-synchronisation whose chains run
    // up to it. Nothing came after it: it was this stream's END OF STREAM,
    // and the chains are judged on the words there are.
    if (leftover_words.size() != 1 && !resyncing) {
        // An incomplete packet that ends in a word 0, and nothing more comes:
        // the board completes its packets before its marker, so the framing
        // was lost (a misframed count waiting for words that never come).
        lostFraming();
    }
    marker_owed.store(false, std::memory_order_relaxed);
    ended_in_call = false;
    final_pass = true;
    std::vector<ttm_measurement> out;
    try {
        std::vector<uint32_t> seq;
        seq.swap(leftover_words);
        out = decode(std::move(seq), options);
    } catch (...) {
        final_pass = false;
        throw;
    }
    final_pass = false;
    if (records != nullptr) {
        *records = std::move(out);
    }
    return ended_in_call;
}

void TTMDecoder::finishEndOfStream() {
    ended_in_call = true;
    log(LogLevel::debug, "Received END OF STREAM");
    if (end_of_stream_hook) {
        end_of_stream_hook();
    } else {
        discarding_flag.store(false, std::memory_order_release);
    }
}

inline bool TTMDecoder::tagsPass(const uint32_t* first, const uint32_t* last) const noexcept {
    const uint32_t* it = first;
    if (uniform_filter) {
        // Channels below a bound, one edge choice for all of them: two
        // comparisons per word, four words at a time.
        uint32_t over = 0;
        uint32_t off = 0;
#ifdef __SSE2__
        const __m128i top = _mm_set1_epi32(static_cast<int>(uniform_channels - 1));
        const __m128i sel = _mm_set1_epi32(static_cast<int>(uniform_edge_mask));
        const __m128i want = _mm_set1_epi32(static_cast<int>(uniform_edge_value));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(channel_shift));
        __m128i over_v = _mm_setzero_si128();
        __m128i same_v = _mm_set1_epi32(-1);
        for (; last - it >= 4; it += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(it));
            // The channel is at most 8 bits wide: a signed comparison holds.
            over_v = _mm_or_si128(over_v, _mm_cmpgt_epi32(_mm_srl_epi32(x, shift), top));
            same_v = _mm_and_si128(same_v, _mm_cmpeq_epi32(_mm_and_si128(x, sel), want));
        }
        over = static_cast<uint32_t>(_mm_movemask_epi8(over_v));
        off = static_cast<uint32_t>(_mm_movemask_epi8(same_v)) ^ 0xFFFFu;
#endif
        for (; it != last; ++it) {
            over |= (*it >> channel_shift) >= uniform_channels;
            off |= (*it & uniform_edge_mask) != uniform_edge_value;
        }
        return (over | off) == 0;
    }
    // Any other filter: its table, four independent lanes so that the
    // lookups do not wait for one another.
    const uint8_t* const bad = invalid.data();
    unsigned a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (; last - it >= 4; it += 4) {
        a0 |= bad[it[0] >> CHECK_SHIFT];
        a1 |= bad[it[1] >> CHECK_SHIFT];
        a2 |= bad[it[2] >> CHECK_SHIFT];
        a3 |= bad[it[3] >> CHECK_SHIFT];
    }
    for (; it != last; ++it) {
        a0 |= bad[*it >> CHECK_SHIFT];
    }
    return (a0 | a1 | a2 | a3) == 0;
}

template <TTMDecoder::Mode M>
std::size_t TTMDecoder::walkChecked(const uint32_t* w, std::size_t n, CallState& cs) {
    return filtering ? walk<M, true>(w, n, cs) : walk<M, false>(w, n, cs);
}

template <TTMDecoder::Mode M, bool Checked>
std::size_t TTMDecoder::walk(const uint32_t* w, std::size_t n, CallState& cs) {
    const uint32_t cap = max_packet_words.load(std::memory_order_relaxed);
    std::size_t p = 0;
    while (p < n) {
        if (resyncing) [[unlikely]] {
            bool hold = false;
            p = resynchronise(w, p, n, cap, hold, cs);
            if (hold || p >= n) {
                return p;
            }
        }
        // In sync: the stream as the format says, nothing looked ahead at.
        const uint32_t header = w[p];
        const uint32_t count = header & COUNT_MASK;
        if (count == 0) {
            // A marker owed by an earlier acquisition that comes with more
            // words behind it is not this stream's end: the board sends
            // nothing after that.
            const bool owed = marker_owed.load(std::memory_order_relaxed);
            if (end_accepted.load(std::memory_order_acquire)) {
                if (!owed) {
                    // END OF STREAM: what follows belongs to the next call.
                    cs.end_of_stream = true;
                    return p + 1;
                }
                if (p + 1 == n) {
                    return p;  // the words after it, or none, decide (finishHeldMarker)
                }
            }
            if (owed) {
                marker_owed.store(false, std::memory_order_relaxed);
            }
            ++cs.ignored_markers;
            ++p;
            continue;
        }
        if (count > cap) [[unlikely]] {
            lostFraming();  // no board sends such a packet
            continue;
        }
        if (n - p < std::size_t(count) + 1) {
            return p;  // incomplete: wait for the rest
        }
        if (!discarding_flag.load(std::memory_order_relaxed)) {
            const uint64_t base = (uint64_t(w[p + 1]) << 32) | (header & header_time_mask);
            if (have_base && runsBack(base, last_base)) [[unlikely]] {
                // Time ran back beyond a packet's range: not the board's
                // next packet, the framing was lost.
                lostFraming();
                continue;
            }
            last_base = have_base ? std::max(last_base, base) : base;
            have_base = true;
            const uint32_t* const first = w + p + 2;
            const uint32_t* const last = w + p + count + 1;
            if constexpr (!Checked) {
                if constexpr (M == Mode::plain) {
                    plainRecords(first, last, base, cs.out);
                } else {
                    tags<M, false>(first, last, base, cs);
                }
            } else if (tagsPass(first, last)) {
                // The filter check is a pass of its own over words still in
                // the cache; a packet with a tag the board was not asked for
                // is done word by word, each such tag dropped alone.
                if constexpr (M == Mode::plain) {
                    plainRecords(first, last, base, cs.out);
                } else {
                    tags<M, false>(first, last, base, cs);
                }
            } else {
                tags<M, true>(first, last, base, cs);
            }
        }
        p += std::size_t(count) + 1;
    }
    return p;
}

namespace {

// Records are built in a small buffer on the stack and appended to the
// output with one insert: a plain copy, without a capacity check per record
// and without zeroing records that are written next.
constexpr std::size_t RECORD_BLOCK = 256;
static_assert(sizeof(ttm_measurement) == 16 && offsetof(ttm_measurement, channel) == 0 &&
                  offsetof(ttm_measurement, edge) == 1 && offsetof(ttm_measurement, timestamp) == 8,
              "the record layout the vector path writes");
static_assert(std::is_trivially_copyable_v<ttm_measurement>);

// The records of tag words [first, last) of a packet with timestamp base
// `base` (its bits below TS_WIDTH clear), without checks or sync rules.
void appendPlain(const uint32_t* first, const uint32_t* last, uint64_t base, uint32_t cmask, uint32_t cshift,
                 uint32_t tmask, uint32_t emask, std::vector<ttm_measurement>& out) {
    // Storage only: the records in it are created by the stores below.
    alignas(16) unsigned char buffer[RECORD_BLOCK * sizeof(ttm_measurement)];
    while (first != last) {
        const std::size_t n = std::min<std::size_t>(RECORD_BLOCK, static_cast<std::size_t>(last - first));
        std::size_t i = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Four tags at a time. A record is the dwords (channel | edge << 8,
        // 0, timestamp low, timestamp high); the padding is written as zero.
        const __m128i cm = _mm_set1_epi32(static_cast<int>(cmask));
        const __m128i cs = _mm_cvtsi32_si128(static_cast<int>(cshift));
        const __m128i tm = _mm_set1_epi32(static_cast<int>(tmask));
        const __m128i em = _mm_set1_epi32(static_cast<int>(emask));
        const __m128i two = _mm_set1_epi32(2);
        const __m128i lo = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(base)));
        const __m128i hi = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(base >> 32)));
        const __m128i zero = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
            const __m128i c = _mm_srl_epi32(_mm_and_si128(x, cm), cs);
            // Rising (1) when the edge bits equal the mask (also when the
            // hardware sends none, mask 0), falling (2) otherwise.
            const __m128i e = _mm_add_epi32(two, _mm_cmpeq_epi32(_mm_and_si128(x, em), em));
            const __m128i ce = _mm_or_si128(c, _mm_slli_epi32(e, 8));
            const __m128i t = _mm_or_si128(_mm_and_si128(x, tm), lo);
            const __m128i a0 = _mm_unpacklo_epi32(ce, zero);
            const __m128i a1 = _mm_unpackhi_epi32(ce, zero);
            const __m128i b0 = _mm_unpacklo_epi32(t, hi);
            const __m128i b1 = _mm_unpackhi_epi32(t, hi);
            __m128i* const o = reinterpret_cast<__m128i*>(buffer + i * sizeof(ttm_measurement));
            _mm_store_si128(o + 0, _mm_unpacklo_epi64(a0, b0));
            _mm_store_si128(o + 1, _mm_unpackhi_epi64(a0, b0));
            _mm_store_si128(o + 2, _mm_unpacklo_epi64(a1, b1));
            _mm_store_si128(o + 3, _mm_unpackhi_epi64(a1, b1));
        }
#endif
        for (; i < n; ++i) {
            const uint32_t x = first[i];
            const ttm_measurement r(static_cast<uint8_t>((x & cmask) >> cshift),
                                    static_cast<uint8_t>(1 + (((x & emask) ^ emask) != 0)), base | (x & tmask));
            std::memcpy(buffer + i * sizeof(ttm_measurement), &r, sizeof r);
        }
        const auto* const records = reinterpret_cast<const ttm_measurement*>(buffer);
        out.insert(out.end(), records, records + n);
        first += n;
    }
}

}  // namespace

void TTMDecoder::plainRecords(const uint32_t* first, const uint32_t* last, uint64_t base,
                              std::vector<ttm_measurement>& out) const {
    appendPlain(first, last, base, channel_mask, channel_shift, ts_mask, edge_mask, out);
}

template <TTMDecoder::Mode M, bool Checked>
void TTMDecoder::tags(const uint32_t* first, const uint32_t* last, uint64_t base, CallState& cs) {
    const uint8_t* const bad = Checked ? invalid.data() : nullptr;
    const uint32_t cmask = channel_mask;
    const uint32_t cshift = channel_shift;
    const uint32_t tmask = ts_mask;
    const uint32_t emask = edge_mask;
    std::vector<ttm_measurement>& out = cs.out;
    uint64_t S = cs.S;
    for (const uint32_t* it = first; it != last; ++it) {
        const uint32_t x = *it;
        if constexpr (Checked) {
            if (bad[x >> CHECK_SHIFT]) {
                ++cs.skipped;  // a channel or edge the board cannot send
                noteSkipped(out.size(), 1);
                continue;
            }
        }
        const auto c = static_cast<uint8_t>((x & cmask) >> cshift);
        // Rising when the edge bit is set or when the hardware sends none
        // (emask 0); falling only for a present, clear edge bit.
        const auto e = static_cast<uint8_t>(1 + (((x & emask) ^ emask) != 0));
        const uint64_t t = base | (x & tmask);
        if constexpr (M == Mode::plain) {
            out.emplace_back(c, e, t);
        } else if constexpr (M == Mode::collapse) {
            if (c == 0) {
                pending_sync = true;
                pending_sync_time = t;
            } else {
                if (pending_sync) {
                    out.emplace_back(uint8_t(0), ttm_measurement::RISING, pending_sync_time);
                    pending_sync = false;
                }
                out.emplace_back(c, e, t);
            }
        } else {
            // S in a local: the record stores (bytes) could alias cs.S and
            // force a reload per tag.
            if (c != 0 && t < S) {
                out.emplace_back(c, e, t);  // an event before the next expected sync
            } else {
                reconstructTag(c, e, t, cs);
                S = cs.S;
            }
        }
    }
}

void TTMDecoder::reconstructTag(uint8_t c, uint8_t e, uint64_t t, CallState& cs) {
    const uint64_t P = cs.P;
    uint64_t& S = cs.S;
    std::vector<ttm_measurement>& out = cs.out;

    if (cs.collapse && c == 0) {
        if (t + P - S >= cs.T) {
            S = t;
        } else {
            replace(c, e, t, cs);
        }
        return;
    }

    if (t >= S) {
        const uint64_t periods = (t - S) / P;  // expected syncs after S up to t
        if (cs.collapse) {
            S += periods * P;  // the last expected sync at or before t
            out.emplace_back(uint8_t(0), ttm_measurement::RISING, S);
            S = advance(S, P);
            cs.L = out.size() - 1;
        } else if (periods >= max_synthetic_syncs) {
            // Too many to deliver: none is put in, and the count says so.
            // S_last = S + periods x P is the last expected time at or
            // before t; a real sync near it takes its place.
            const uint64_t last = S + periods * P;
            const bool sync_in_place = c == 0 && t - last < cs.T;
            cs.periods_skipped += sync_in_place ? periods : periods + 1;
            cs.L = NONE;
            if (c == 0) {
                // A real tag is never dropped: no synthetic one stands
                // there for it to replace.
                S = advance(t, P);
                out.emplace_back(c, e, t);
                return;
            }
            S = advance(last, P);
        } else {
            for (uint64_t i = 0; i < periods; ++i) {
                out.emplace_back(uint8_t(0), ttm_measurement::RISING, S);
                S += P;
            }
            out.emplace_back(uint8_t(0), ttm_measurement::RISING, S);
            S = advance(S, P);
            cs.L = out.size() - 1;
        }
    }

    if (c != 0) {
        out.emplace_back(c, e, t);
        return;
    }
    // A real sync tag, no collapse.
    if (t + P - S < cs.T) {
        replace(c, e, t, cs);
        return;
    }
    S = advance(t, P);
    out.emplace_back(c, e, t);
}

// A real sync tag within a quarter period after the expected time S - P.
void TTMDecoder::replace(uint8_t c, uint8_t e, uint64_t t, CallState& cs) {
    if (cs.L == NONE) {
        // The synthetic sync for this time left with an earlier chunk (or a
        // second real sync came for the same period): keep the phase only.
        cs.S = advance(t, cs.P);
        return;
    }
    cs.out.erase(cs.out.begin() + static_cast<std::ptrdiff_t>(cs.L));
    for (ttm_loss& loss : losses) {
        if (loss.index > cs.L) --loss.index;  // placed after the record removed
    }
    // The records behind the removed one moved up: L no longer designates a
    // synthetic sync, so a second replacement in this call removes nothing.
    cs.L = NONE;
    if (cs.collapse) {
        cs.S = t;
    } else {
        cs.S = advance(t, cs.P);
        cs.out.emplace_back(c, e, t);
    }
}

// Follows the chain of packets that a header at q would start, as far as the
// data go, while re-synchronising (at a word that may be anything): lengths,
// header bits, bases (the first against the last packet taken, each later one
// against the ones before: time never runs back beyond a packet's range;
// forward, any distance is fine) and the tag filter. Accepted after
// CHAIN_LINKS whole packets or at the END OF STREAM marker that ends it.
// A first packet far ahead of the last one taken is a quiet input or a base
// read from misframed words; misframed words go on giving such bases, and
// sooner or later one that runs back. So the chain is then followed through
// up to FAR_LINKS packets at hand: what is at hand must hold together.
int TTMDecoder::chain(const uint32_t* w, std::size_t q, std::size_t n, uint32_t cap) const noexcept {
    std::size_t pos = q;
    int links = 0;  // packets of the chain looked at so far
    int max_links = CHAIN_LINKS;
    bool first_near = false;  // the first packet is close to the last one taken
    uint64_t prev = 0;
    for (;;) {
        if (pos >= n) {
            // pos == n: every packet so far is complete; beyond: the last
            // one runs past the data.
            const int complete = pos == n ? links : links - 1;
            return max_links > CHAIN_LINKS && complete >= CHAIN_LINKS ? Verdict::accept : Verdict::unknown;
        }
        const uint32_t count = w[pos] & COUNT_MASK;
        if (count == 0) {
            if (links == 0) {
                return Verdict::accept;  // the caller decides what the marker does
            }
            // The board sends nothing after its marker: one with words
            // behind it is data, and this chain misframed. One packet and a
            // marker are too little unless that packet goes on close to the
            // last one taken: some count among the skipped words lands on
            // the last word now and then.
            if (pos + 1 != n || (links < 2 && !first_near)) {
                return Verdict::reject;
            }
            return end_accepted.load(std::memory_order_acquire) ? Verdict::accept : Verdict::unknown;
        }
        if (count < 2 || count > cap || (w[pos] & ~(COUNT_MASK | header_time_mask)) != 0) {
            // No tag, over the bound, or bits set that a header leaves clear
            // (the timestamp bits below TS_WIDTH have no place in it).
            return Verdict::reject;
        }
        if (pos + 1 >= n) {
            // The data end at a header: the packets before it are complete.
            return max_links > CHAIN_LINKS && links >= CHAIN_LINKS ? Verdict::accept : Verdict::unknown;
        }
        const uint64_t base = (uint64_t(w[pos + 1]) << 32) | (w[pos] & header_time_mask);
        if (links == 0) {
            if (have_base) {
                if (runsBack(base, last_base)) {
                    return Verdict::reject;
                }
                if (base > last_base && base - last_base > MAX_FORWARD_JUMP) {
                    max_links = FAR_LINKS;
                } else {
                    first_near = true;
                }
            }
            prev = base;
        } else {
            if (runsBack(base, prev)) {
                return Verdict::reject;
            }
            prev = std::max(prev, base);
        }
        if (filtering) {
            const std::size_t last = std::min(n, pos + std::size_t(count) + 1);
            for (std::size_t i = pos + 2; i < last; ++i) {
                if (invalid[w[i] >> CHECK_SHIFT]) {
                    return Verdict::reject;
                }
            }
        }
        if (links + 1 >= max_links && n - pos < std::size_t(count) + 1) {
            return Verdict::unknown;  // the last packet is not whole yet
        }
        if (++links >= max_links) {
            return Verdict::accept;
        }
        pos += std::size_t(count) + 1;
    }
}

// Looks from p on for where the board's framing goes on. Every position may
// be the board's first header after the gap, so every one starts a chain of
// its own; a chain dies at a packet no board sends, and chains that reach
// the same position go on as one. A position C is taken only where the data
// leave no choice:
// - the board's first header after the gap is at C or before it. The words
//   between the gap and that header are the rest of the packet the gap cut:
//   tag words (and perhaps, first, its high word), at most the packet bound
//   of them. So a word after the gap's first that no tag can be (outside
//   the tag filter) at or before C, or C at the bound's distance from the
//   gap, puts that header at or before C; before that, C may lie inside the
//   cut packet and its chain join the board's later;
// - every other chain standing at C - one that jumps over it, or is still
//   undecided - dies before it meets C's; where one meets it, the packets
//   up to that point may be either's, and the meeting point becomes C.
//   With the board's first header at or before C and its chain never dying,
//   C is then on the board's framing;
// - C's own chain holds for CHAIN_LINKS packets (chain()).
// What comes before C is skipped and counted. A position whose packet the
// data do not complete yet holds everything after it. A word 0 is END OF
// STREAM only where a header is due and no word follows it (the board sends
// nothing after its marker): the last word at hand is held until words come
// after it or, at the end of the stream, none (finishHeldMarker).
std::size_t TTMDecoder::resynchronise(const uint32_t* w, std::size_t p, std::size_t n, uint32_t cap, bool& hold,
                                      CallState& cs) {
    const bool ends = end_accepted.load(std::memory_order_acquire);
    const std::size_t len = n - p;
    constexpr uint64_t NOT_REACHED = std::numeric_limits<uint64_t>::max();
    // Per position: the lowest base a packet there may not run back from,
    // over the chains that reach it, and which chains those are (ON_C: C's,
    // OTHER: any other). Chains other than C's keep their own bound: one
    // that runs back where it meets C's dies there instead of meeting it.
    constexpr uint8_t ON_C = 1;
    constexpr uint8_t OTHER = 2;
    std::vector<uint64_t>& reach = resync_reach;
    std::vector<uint64_t>& reach_other = resync_reach_other;
    std::vector<uint8_t>& label = resync_label;
    reach.assign(len + 1, NOT_REACHED);
    reach_other.assign(len + 1, NOT_REACHED);
    label.assign(len + 1, 0);
    std::size_t in_flight = 0;  // positions after the current one that some chain reaches
    std::size_t others = 0;     // of them, those reached by a chain other than C's
    const uint64_t start_ref = have_base ? last_base : 0;
    // The gap's first word, counted from p (negative: words before p that
    // were skipped), and how far the words after it are scanned for one that
    // no tag can be.
    const int64_t gap_at = resync_gap_at;
    // The first word after the gap's first that no tag can be (NONE: none
    // at hand; p when one was skipped already).
    std::size_t bad_at = resync_tag_broken ? p : NONE;
    if (bad_at == NONE && filtering) {
        for (std::size_t k = static_cast<std::size_t>(std::max<int64_t>(gap_at + 1, 0)) + p; k < n; ++k) {
            if (invalid[w[k] >> CHECK_SHIFT] != 0) {
                bad_at = k;
                break;
            }
        }
    }
    // The last position that may be the board's first header after the gap
    // (NONE: not known yet): that word, or the bound's distance from the gap.
    std::size_t first_by = bad_at;
    if (int64_t(len) - gap_at > int64_t(cap)) {
        const std::size_t by_bound = p + static_cast<std::size_t>(gap_at + int64_t(cap));
        first_by = std::min(first_by, by_bound);
    }
    std::size_t c_at = NONE;  // C, while other chains standing at it are followed
    // Up to here every position is a chain that may be the board's: those
    // after C are followed as rivals of C's.
    std::size_t rivals_to = NONE;
    // A chain other than C's runs past the data: no later position can be
    // decided yet.
    bool beyond = false;
    std::size_t beyond_at = 0;
    // Final pass: a chain that may be the board's runs past the last word
    // (a word 0 taken for the marker may be a high word, the marker lost):
    // no position after its start can be confirmed.
    bool cut_off = false;
    // The first position that is not dead for good.
    std::size_t keep = NONE;
    uint32_t by_reference = 0;
    // Skips the words before q for good; what comes after them is judged
    // again with the next data.
    const auto skipTo = [&](std::size_t q) {
        resync_skipped += q - p;
        resync_gap_at = gap_at - int64_t(q - p);
        // A word no tag can be, found before q, stays found; one at q or
        // after is found again.
        resync_tag_broken = bad_at != NONE && bad_at < q;
    };
    // Holds the words from q; nothing can change before the words up to
    // `need_at` are at hand, so no judging until then. Chains that run side
    // by side for ever (a packet's tag words that read as packets of their
    // own) would hold without end: past the limit the words held go,
    // counted, but the last packet bound's worth, and the judging starts
    // afresh there as after a gap.
    const auto holdFrom = [&](std::size_t q, std::size_t need_at) {
        const std::size_t limit = std::size_t(FAR_LINKS + 2) * (std::size_t(cap) + 1);
        if (n - q > limit) {
            const std::size_t from = n - (std::size_t(cap) + 1);
            skipTo(from);
            resync_gap_at = 0;
            resync_tag_broken = false;
            resync_need = 0;
            hold = true;
            return from;
        }
        skipTo(q);
        resync_need = need_at > q ? need_at - q : 0;
        hold = true;
        return q;
    };
    const auto take = [&](std::size_t q) {
        resync_skipped += q - p;
        endResync(false, cs);
        return q;
    };
    // Chain `tag` reaches `next` from a packet whose bases go up to `ref`.
    const auto arrive = [&](std::size_t next, uint64_t ref, uint8_t tag) {
        const std::size_t j = next - p;
        if (reach[j] == NOT_REACHED && reach_other[j] == NOT_REACHED) ++in_flight;
        if (tag & OTHER) {
            if (!(label[j] & OTHER)) ++others;
            reach_other[j] = std::min(reach_other[j], ref);
        } else {
            reach[j] = std::min(reach[j], ref);
        }
        label[j] |= tag;
    };
    for (std::size_t q = p; q < n; ++q) {
        if (beyond) {
            return holdFrom(keep != NONE ? keep : q, beyond_at);
        }
        if (c_at != NONE && others == 0 && q > rivals_to) {
            return take(c_at);  // every other chain died before it met C's
        }
        const std::size_t i = q - p;
        const bool reached = reach[i] != NOT_REACHED || reach_other[i] != NOT_REACHED;
        uint8_t tag = label[i];
        uint64_t ref = start_ref;
        if (reached) {
            --in_flight;
            if (tag & OTHER) --others;
            if (c_at == NONE) ref = std::min(ref, reach[i]);
        }
        if (c_at != NONE && !reached) {
            if (q > rivals_to) {
                continue;  // inside C's packets: judged with C
            }
            tag = OTHER;  // may be the board's first header: a rival of C's
        } else if (c_at != NONE) {
            if (q <= rivals_to) {
                // Whatever came here, a position that may be the board's
                // first header is a rival in its own right.
                tag |= OTHER;
                reach_other[i] = std::min(reach_other[i], start_ref);
            }
            // Each chain is judged against its own bases.
            const bool had_c = (tag & ON_C) != 0;
            if ((tag & OTHER) && q + 1 < n &&
                runsBack((uint64_t(w[q + 1]) << 32) | (w[q] & header_time_mask), reach_other[i])) {
                tag &= ~OTHER;
            }
            if ((tag & ON_C) && q + 1 < n &&
                runsBack((uint64_t(w[q + 1]) << 32) | (w[q] & header_time_mask), reach[i])) {
                tag &= ~ON_C;
            }
            if (had_c && !(tag & ON_C)) {
                c_at = NONE;  // C's chain ran back here: it was not the board's
            }
            if (tag == 0) {
                continue;
            }
            ref = (tag & ON_C) ? reach[i] : reach_other[i];
            if (tag == (ON_C | OTHER)) {
                // Another chain meets C's here: what came before is ambiguous.
                c_at = NONE;
                ref = std::min(reach[i], reach_other[i]);
            }
        }
        const uint32_t word = w[q];
        const uint32_t count = word & COUNT_MASK;
        bool dead = false;
        std::size_t next = 0;
        uint64_t base = 0;
        if (count == 0) {
            if (!ends || q + 1 < n || (word & ~header_time_mask) != 0) {
                // While the acquisition runs a marker ends nothing; one with
                // words behind it is data of a damaged packet, or the late
                // marker of an earlier acquisition.
                if (q + 1 < n) marker_owed.store(false, std::memory_order_relaxed);
                dead = true;
            } else if (!final_pass) {
                return holdFrom(keep != NONE ? keep : q, n + 1);
            } else {
                // Nothing came after it: the stream's end, where every chain
                // still standing ends (one that runs past it would have
                // swallowed the marker).
                resync_skipped += q - p;
                endResync(true, cs);  // the walk ends the stream at it
                return q;
            }
        } else if (count < 2 || count > cap || (word & ~(COUNT_MASK | header_time_mask)) != 0) {
            // A tag packet holds at least one tag.
            dead = true;
        } else if (n - q < std::size_t(count) + 1) {
            // What is at hand of an incomplete packet may refute it already.
            const bool refuted =
                (q + 1 < n && runsBack((uint64_t(w[q + 1]) << 32) | (word & header_time_mask), ref)) ||
                (filtering && q + 2 < n && !tagsPass(w + q + 2, w + n));
            if (!refuted && !final_pass) {
                return holdFrom(keep != NONE ? keep : q, q + std::size_t(count) + 1);
            }
            // In the final pass it runs past the last word: the board
            // completes its packets before its marker, but after a loss that
            // word 0 may be a high word and the marker lost. A rival of C's
            // cut off there may be the board's: C is not confirmed.
            if (!refuted && !(tag & ON_C)) {
                cut_off = true;
                c_at = NONE;
            }
            dead = true;
        } else {
            base = (uint64_t(w[q + 1]) << 32) | (word & header_time_mask);
            if (runsBack(base, ref)) {
                if (!reached && c_at == NONE && ++by_reference > MAX_BACKWARDS_RUN) {
                    // So many packets run back from the last packet taken:
                    // that one was not the board's. Judged again without it.
                    have_base = false;
                    return resynchronise(w, p, n, cap, hold, cs);
                }
                dead = true;
            } else if (filtering && !tagsPass(w + q + 2, w + q + count + 1)) {
                dead = true;
            }
            next = q + std::size_t(count) + 1;
        }
        if (dead) {
            if (tag & ON_C) c_at = NONE;  // C's chain broke: it was not the board's
            continue;
        }
        if (keep == NONE) {
            keep = q;
        }
        uint8_t out_tag = c_at != NONE ? tag : 0;
        // A candidate for C: the board's first header is at or before it, and
        // its chain leaves the stretch where that header may be (a position
        // of it inside the stretch may be the board's first, and the packets
        // before that words of the packet the gap cut).
        if (c_at == NONE && !cut_off && first_by != NONE && next > first_by) {
            // Chains that came here joined it; those that jump over it are
            // followed until they die or meet C's.
            const int v = chain(w, q, n, cap);
            if (v == Verdict::unknown && !final_pass) {
                return holdFrom(keep, n + 1);
            }
            // The positions up to the board's first header are rivals.
            const std::size_t rivals = first_by > q ? first_by : q;
            if (v == Verdict::accept) {
                if (in_flight == 0 && rivals == q) {
                    return take(q);
                }
                c_at = q;
                rivals_to = rivals;
                others = 0;
                for (std::size_t j = i + 1; j <= len; ++j) {
                    if (reach[j] != NOT_REACHED || reach_other[j] != NOT_REACHED) {
                        label[j] = OTHER;
                        reach_other[j] = std::min(reach[j], reach_other[j]);
                        reach[j] = NOT_REACHED;
                        ++others;
                    }
                }
                out_tag = ON_C;
            }
        }
        if (next >= n) {
            // Its chain goes on past the data, over every position up to
            // them. In the final pass it is cut off there: it may be the
            // board's, with the marker lost.
            if (out_tag != ON_C && !final_pass) {
                beyond = true;
                beyond_at = next + 1;
            } else if (out_tag != ON_C) {
                cut_off = true;
                c_at = NONE;
            }
            continue;
        }
        arrive(next, std::max(ref, base), out_tag);
    }
    if (c_at != NONE && others == 0) {
        return take(c_at);
    }
    if (beyond || keep != NONE || c_at != NONE) {
        return holdFrom(keep != NONE ? keep : n, beyond ? beyond_at : n + 1);
    }
    // Nothing left that could start the board's framing.
    skipTo(n);
    return n;
}

void TTMDecoder::lostFraming() noexcept {
    gap_count.fetch_add(1, std::memory_order_relaxed);
    resyncing = true;
    resync_skipped = 0;
    resync_gap_at = 0;  // the framing was lost here
    resync_tag_broken = false;
    resync_need = 0;
}

void TTMDecoder::endResync(bool at_end_of_stream, CallState& cs) {
    resyncing = false;
    resync_need = 0;
    cs.skipped += resync_skipped;
    pending_skipped += resync_skipped;
    placeLosses(cs.out.size());
    if (resync_skipped > 0) {
        log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(resync_skipped) +
                                 (at_end_of_stream ? " words before END OF STREAM"
                                                   : " words before the next packet header"));
    }
    resync_skipped = 0;
}

std::vector<uint32_t> TTMDecoder::joinHeld(std::vector<uint32_t>&& chunk) {
    if (leftover_words.empty()) {
        return std::move(chunk);
    }
    // New words go after the held ones; the chunk's own buffer, emptied,
    // becomes the store for what this call leaves held.
    leftover_words.insert(leftover_words.end(), chunk.begin(), chunk.end());
    chunk.clear();
    leftover_words.swap(chunk);
    return std::move(chunk);
}

void TTMDecoder::holdFrom(std::vector<uint32_t>& seq, std::size_t p) {
    if (p >= seq.size()) {
        leftover_words.clear();
        return;
    }
    const std::size_t rest = seq.size() - p;
    if (p == 0) {
        leftover_words = std::move(seq);
    } else if (rest > seq.size() / 2) {
        seq.erase(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(p));
        leftover_words = std::move(seq);
    } else {
        leftover_words.assign(seq.begin() + static_cast<std::ptrdiff_t>(p), seq.end());
    }
}
