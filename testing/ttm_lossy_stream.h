#pragma once
// A board's time-tag stream delivered over a link that loses stream packets,
// and what the decoder must make of it: shared by the decoder fuzz target
// and the decoder's lossy-stream tests.
//
//   ttm_lossy::Stream s = ttm_lossy::encode(layout, tags, max_tags, ends_after, true);
//   ttm_lossy::Delivery d;                 // the stream packets of the link
//   d.pieces = ttm_lossy::cutEvery(s, 64); // then mark some lost, some with a gap
//   d.pieces[3].lost = true;
//   const ttm_lossy::Verdict v = ttm_lossy::run(s, d);
//   if (!v.failure.empty()) ...            // v.kind names the property broken
//
// The board side follows the stream format alone: tag packets [header,
// high word, tag words...], a new packet whenever the timestamp bits above
// the tag word's change (above 31 when the header carries none), when one is
// full, and where the caller ends one; an END OF STREAM word 0 at the end.
//
// The checks, for a decoder fed the pieces that arrive, with markGap() or
// markLoss() before the first piece after a lost one and before any piece
// the delivery marks (a frame rejected that carried no stream words), sync
// period 0 (records are the tags themselves):
// - invented: every record is one the board sent, in the board's order;
// - exception: nothing throws;
// - before the first loss: until the first gap mark, every call returns
//   exactly the tags whose packet it completed, and holds exactly the words
//   of the one incomplete packet (the decoder is in sync: no look-ahead);
// - lost beyond: every packet received whole in a run of pieces that follows
//   a gap mark, from the first word no tag can be (or the packet bound's
//   distance) on, but the first UNCONFIRMED_PACKETS, comes out once that run
//   holds CONFIRM_PACKETS more whole packets and is the last run or longer
//   than a held chain can wait,
//   or CONFIRM_PACKETS_AT_END and the END OF STREAM that ended the stream;
//   every packet received whole before the first mark comes out; a packet
//   that ends among the words the decoder still holds at the end is not
//   owed;
// - not counted: every tag word received and not delivered is counted as
//   skipped once reset() ended the acquisition; no more words are skipped
//   than were received;
// - held: the words held stay within LONGEST_CHAIN packets of the bound;
// - ended: the stream ends only at the END OF STREAM marker received (or at
//   finishHeldMarker()), and at most once;
// - placed: the losses the decoder places (takeLosses()) stand in order
//   within the records; none on a stream without marks; where tags the
//   board sent are missing between two records (or before the first), a
//   loss stands there, so that its span holds them (checked where every
//   length a mark told is right: with a wrong one the decoder may miss a
//   loss, but never invents a record).
// Marks carry the lengths of Piece::words (markGap(words)).

#include "ttmdecoder.h"
#include "ttmmeasurement.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ttm_lossy {

using Records = std::vector<ttm_measurement>;

/// Whole packets after a gap that always confirm the framing: the chain a
/// decoder needs is shorter (a few packets), so a run of this many lets no
/// packet of it be lost. Generous on purpose: the check must hold for every
/// correct decoder. A run that ends with the END OF STREAM marker needs two
/// whole packets: one packet and a marker is too little evidence after a
/// gap (a misframed packet can end right at the marker).
inline constexpr std::size_t CONFIRM_PACKETS = 8;
inline constexpr std::size_t CONFIRM_PACKETS_AT_END = 2;
/// Whole packets after where the framing is settled (see "lost beyond")
/// that a decoder may lose as well: a plausible chain inside the damaged
/// words that stands there may take a packet or two before it dies.
inline constexpr std::size_t UNCONFIRMED_PACKETS = 2;
/// The longest chain a decoder may follow before it decides (a packet far
/// ahead of the last one taken is followed as far as the data go): the
/// words it holds stay within this many packets of the packet bound.
inline constexpr std::size_t LONGEST_CHAIN = 64;

struct Layout {
    uint32_t bit_trunc = 0;
    uint32_t channel_bits = 4;
    bool edge_bit = true;

    uint32_t tsWidth() const { return 32 - channel_bits - (edge_bit ? 1u : 0u); }
    uint32_t tsMask() const { return (uint32_t(1) << tsWidth()) - 1; }
    /// Bits TS_WIDTH..31 go in the header when there are at most 8 of them.
    uint32_t headerTimeMask() const { return tsWidth() >= 24 ? ~tsMask() : 0u; }
    bool narrow() const { return headerTimeMask() == 0; }
    /// The last timestamp the words can carry.
    uint64_t top() const { return narrow() ? (uint64_t(0xFFFFFFFFu) << 32) | tsMask() : UINT64_MAX; }
    /// `t` moved up to a timestamp the words can carry (bits TS_WIDTH..31
    /// are 0 in a narrow layout), saturating at top().
    uint64_t carry(uint64_t t) const {
        if (t > top()) return top();
        if (narrow() && (t & 0xFFFFFFFFu & ~uint64_t(tsMask())) != 0) {
            const uint64_t up = (t | 0xFFFFFFFFu);
            return up == UINT64_MAX ? top() : up + 1;
        }
        return t;
    }
    uint32_t channels() const { return channel_bits >= 8 ? 256u : (1u << channel_bits); }
};

/// What the board sent.
struct Stream {
    Layout layout;
    Records tags;
    std::vector<uint32_t> words;
    /// Per tag packet: its words [begin, end) and its first tag.
    std::vector<std::size_t> packet_begin;
    std::vector<std::size_t> packet_end;
    std::vector<std::size_t> first_tag;
    /// Per tag: its packet and the position of its tag word.
    std::vector<std::size_t> packet_of;
    std::vector<std::size_t> word_of;
    /// words.back() is the END OF STREAM marker.
    bool end_marker = false;
};

/// The firmware's packets of `tags` (time never runs back; timestamps the
/// layout can carry). `ends_after[i]` closes the packet after tag i (a tick
/// of the firmware); may be empty.
inline Stream encode(const Layout& layout, Records tags, std::size_t max_tags, const std::vector<uint8_t>& ends_after,
                     bool end_marker) {
    Stream s;
    s.layout = layout;
    s.tags = std::move(tags);
    const uint32_t ts_mask = layout.tsMask();
    const uint32_t header_mask = layout.headerTimeMask();
    const uint32_t width = layout.tsWidth();
    if (max_tags == 0) max_tags = 1;
    // Raw pointers: the tests compile without optimisation, and this runs
    // per word of millions of words.
    const std::size_t n = s.tags.size();
    s.packet_of.resize(n);
    s.word_of.resize(n);
    s.words.resize(3 * n + 1);  // at most a header and a high word per tag
    const ttm_measurement* tag = s.tags.data();
    const uint8_t* ends = ends_after.size() >= n ? ends_after.data() : nullptr;
    uint32_t* words = s.words.data();
    std::size_t* packet_of = s.packet_of.data();
    std::size_t* word_of = s.word_of.data();
    const uint32_t channel_shift = 32 - layout.channel_bits;
    const uint32_t edge = layout.edge_bit ? uint32_t(1) << width : 0u;
    std::size_t w = 0;
    std::size_t first = 0;
    while (first < n) {
        const uint64_t base = tag[first].timestamp & ~uint64_t(ts_mask);
        std::size_t last = first + 1;
        while (last < n && last - first < max_tags && !(ends && ends[last - 1] != 0) &&
               (tag[last].timestamp & ~uint64_t(ts_mask)) == base)
            ++last;
        const std::size_t packet = s.packet_begin.size();
        s.packet_begin.push_back(w);
        s.first_tag.push_back(first);
        words[w++] = uint32_t(last - first + 1) | (uint32_t(base) & header_mask);
        words[w++] = uint32_t(base >> 32);
        for (std::size_t i = first; i < last; ++i) {
            const ttm_measurement& m = tag[i];
            packet_of[i] = packet;
            word_of[i] = w;
            words[w++] = (uint32_t(m.channel) << channel_shift) | (m.edge == ttm_measurement::RISING ? edge : 0u) |
                         (uint32_t(m.timestamp) & ts_mask);
        }
        s.packet_end.push_back(w);
        first = last;
    }
    s.words.resize(w);
    s.first_tag.push_back(s.tags.size());
    // Without an edge bit every tag reads rising.
    if (!layout.edge_bit)
        for (ttm_measurement& m : s.tags) m.edge = ttm_measurement::RISING;
    if (end_marker) s.words.push_back(0);
    s.end_marker = end_marker;
    return s;
}

enum class Mark : uint8_t { none, gap, loss };

/// One stream packet of the link: words [begin, end) of the stream.
struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    /// Never arrives.
    bool lost = false;
    /// Reported before this piece is decoded. A piece that follows a lost
    /// one always has one (gap when none is given).
    Mark mark = Mark::none;
    /// Decoded in one call with the piece before (the link's reader joins
    /// the packets of one read); ignored after a mark or a lost piece.
    bool joined = false;
    /// The words the mark says the rejected frame carried (markGap(words),
    /// markLoss(words)); nothing: not told. A length is right when it is
    /// what the stream lost there, or when the stream lost nothing there
    /// (another channel's frame was rejected); else it is wrong.
    std::optional<uint64_t> words = std::nullopt;
};

/// Gives every mark after lost pieces the words those pieces carried.
inline void tellLostWords(std::vector<Piece>& pieces) {
    uint64_t lost = 0;
    for (Piece& p : pieces) {
        if (p.lost) {
            lost += p.end - p.begin;
            continue;
        }
        if (lost > 0) {
            if (p.mark == Mark::none) p.mark = Mark::gap;
            p.words = lost;
        }
        lost = 0;
    }
}

struct Delivery {
    std::vector<Piece> pieces;
    TTMDecoder::SyncOptions options{false, false};
    /// Pieces from this one on are decoded after the stop (END OF STREAM
    /// accepted); before it a word 0 where a header is due is no end. Moved
    /// to the marker's piece at the latest: the board sends its marker after
    /// the stop.
    std::size_t stop = 0;
    /// finishHeldMarker() once the pieces are through.
    bool finish = false;
    /// The board's tag filter, when the decoder checks against it.
    bool use_filter = false;
    TTMDecoder::TagFilter filter{};
    /// The packet bound given to the decoder (0: its default).
    uint32_t max_packet_words = 0;
};

/// Pieces of `n` words each (the last one shorter).
inline std::vector<Piece> cutEvery(const Stream& s, std::size_t n) {
    std::vector<Piece> out;
    for (std::size_t p = 0; p < s.words.size(); p += n) out.push_back({p, std::min(s.words.size(), p + n)});
    return out;
}

/// Whether a word passes the tag filter as a tag word.
inline bool passesFilter(const Layout& l, const TTMDecoder::TagFilter& f, uint32_t word) {
    const uint32_t channel = word >> (32 - l.channel_bits);
    if (channel >= f.channels) return false;
    const uint8_t edges = f.edges[channel];
    if (!l.edge_bit) return edges != 0;
    const bool rising = ((word >> l.tsWidth()) & 1u) != 0;
    return (edges & (rising ? ttm_measurement::RISING : ttm_measurement::FALLING)) != 0;
}

/// The tightest filter that passes every tag of the stream.
inline TTMDecoder::TagFilter filterOf(const Stream& s) {
    TTMDecoder::TagFilter f;
    f.channels = 0;
    for (const ttm_measurement& m : s.tags) {
        f.channels = std::max<uint32_t>(f.channels, uint32_t(m.channel) + 1);
        f.edges[m.channel] |= s.layout.edge_bit ? m.edge : uint8_t(ttm_measurement::RISING | ttm_measurement::FALLING);
    }
    return f;
}

struct Verdict {
    /// "" when every check passed; else the property broken ("invented",
    /// "exception", "before the first loss", "lost beyond", "not counted",
    /// "held", "ended") and what happened.
    std::string kind;
    std::string failure;
    Records out;
    /// Records that are none of the board's (after the first of them, the
    /// greedy match goes on past it).
    std::size_t invented = 0;
    /// The losses the decoder placed, `index` counted in `out`.
    std::vector<ttm_loss> losses;
};

inline std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

inline std::string show(const ttm_measurement& m) {
    const char* e = m.edge == ttm_measurement::RISING ? "R" : m.edge == ttm_measurement::FALLING ? "F" : "?";
    return "(" + std::to_string(m.channel) + "," + e + "," + hex(m.timestamp) + ")";
}

inline std::string show(const Records& r, std::size_t from = 0, std::size_t most = 24) {
    std::string s;
    for (std::size_t i = from; i < r.size() && i < from + most; ++i) s += (i > from ? " " : "") + show(r[i]);
    if (r.size() > from + most) s += " ... (" + std::to_string(r.size()) + " in all)";
    return s.empty() ? "none" : s;
}

/// The stream and its delivery, for a failure message.
inline std::string describe(const Stream& s, const Delivery& d, std::size_t most_pieces = 40) {
    const Layout& l = s.layout;
    std::string t = "layout: TTMDecoder(" + std::to_string(l.bit_trunc) + ", " + std::to_string(l.channel_bits) +
                    ", " + (l.edge_bit ? "true" : "false") + "), TS_WIDTH " + std::to_string(l.tsWidth()) + "\n";
    t += "options: collapse " + std::string(d.options.collapse ? "on" : "off") + ", reconstruction " +
         (d.options.reconstruction ? "on" : "off") + " (no period); filter " + (d.use_filter ? "set" : "none") +
         "; packet bound " + (d.max_packet_words ? std::to_string(d.max_packet_words) : std::string("default")) +
         "; stop before piece " + std::to_string(d.stop) + "; finishHeldMarker " + (d.finish ? "yes" : "no") + "\n";
    t += "tags sent (" + std::to_string(s.tags.size()) + "): " + show(s.tags, 0, 48) + "\n";
    t += "pieces (" + std::to_string(d.pieces.size()) + ", " + std::to_string(s.words.size()) + " words):\n";
    for (std::size_t i = 0; i < d.pieces.size() && i < most_pieces; ++i) {
        const Piece& p = d.pieces[i];
        t += "  " + std::to_string(i) + " @" + std::to_string(p.begin) + ": ";
        if (p.mark == Mark::gap) t += "markGap() ";
        if (p.mark == Mark::loss) t += "markLoss() ";
        if (p.lost) t += "LOST ";
        if (p.joined) t += "joined ";
        t += "[";
        for (std::size_t w = p.begin; w < p.end && w < p.begin + 24; ++w) {
            char b[12];
            std::snprintf(b, sizeof b, "%08" PRIX32, s.words[w]);
            t += (w > p.begin ? " " : "") + std::string(b);
        }
        if (p.end - p.begin > 24) t += " ...";
        t += "]\n";
    }
    if (d.pieces.size() > most_pieces) t += "  ...\n";
    return t;
}

/// Runs the decoder over the delivery and checks what comes out.
inline Verdict run(const Stream& s, Delivery d) {
    Verdict v;
    Records& out = v.out;
    const auto fail = [&](const char* kind, const std::string& what) {
        if (v.kind.empty()) {
            v.kind = kind;
            v.failure = what;
        }
    };

    // Normalise the delivery: marks after lost pieces, the stop no later
    // than the marker's piece.
    std::vector<Piece>& pieces = d.pieces;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i - 1].lost && !pieces[i].lost && pieces[i].mark == Mark::none) pieces[i].mark = Mark::gap;
    if (s.end_marker)
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (pieces[i].begin < s.words.size() && s.words.size() <= pieces[i].end) d.stop = std::min(d.stop, i);

    TTMDecoder dec(s.layout.bit_trunc, s.layout.channel_bits, s.layout.edge_bit);
    if (d.use_filter) dec.setTagFilter(d.filter);
    if (d.max_packet_words != 0) dec.setMaxPacketWords(d.max_packet_words);
    const uint64_t bound = d.max_packet_words != 0 ? d.max_packet_words : TTMDecoder::DEFAULT_MAX_PACKET_WORDS;
    const uint64_t held_bound = (LONGEST_CHAIN + 2) * (bound + 1) + 1;
    int ends = 0;
    bool marker_received = false;
    bool finishing = false;  // no more data come: a word 0 held may end the stream
    dec.setEndOfStreamHook([&] {
        ++ends;
        if (!marker_received && !finishing) fail("ended", "the stream ended at a word 0 before its END OF STREAM marker came");
        if (ends > 1) fail("ended", "the stream ended twice");
    });

    // Tags whose packets ended at or before word p.
    const auto dueBy = [&](std::size_t p) {
        const auto k = std::upper_bound(s.packet_end.begin(), s.packet_end.end(), p) - s.packet_end.begin();
        return s.first_tag[static_cast<std::size_t>(k)];
    };
    const auto lastBoundary = [&](std::size_t p) -> std::size_t {
        if (s.end_marker && p >= s.words.size()) return s.words.size();
        const auto it = std::upper_bound(s.packet_end.begin(), s.packet_end.end(), p);
        return it == s.packet_end.begin() ? 0 : *(it - 1);
    };

    bool in_sync = true;  // no mark yet
    std::size_t marks = 0;
    std::size_t received = 0;
    std::size_t first_mark = s.words.size();  // stream position of the first disturbance
    try {
        for (std::size_t i = 0; i < pieces.size();) {
            if (pieces[i].lost) {
                if (in_sync) first_mark = std::min(first_mark, pieces[i].begin);
                ++i;
                continue;
            }
            if (pieces[i].mark != Mark::none) {
                if (in_sync) first_mark = std::min(first_mark, pieces[i].begin);
                in_sync = false;
                ++marks;
                if (pieces[i].mark == Mark::loss)
                    dec.markLoss(pieces[i].words);
                else
                    dec.markGap(pieces[i].words);
            }
            // The pieces of this call.
            std::size_t j = i + 1;
            while (j < pieces.size() && !pieces[j].lost && pieces[j].mark == Mark::none && pieces[j].joined &&
                   (j < d.stop) == (i < d.stop))
                ++j;
            std::vector<uint32_t> chunk;
            for (std::size_t k = i; k < j; ++k) {
                chunk.insert(chunk.end(), s.words.begin() + static_cast<std::ptrdiff_t>(pieces[k].begin),
                             s.words.begin() + static_cast<std::ptrdiff_t>(pieces[k].end));
                received += pieces[k].end - pieces[k].begin;
                if (s.end_marker && pieces[k].end == s.words.size() && pieces[k].begin < pieces[k].end)
                    marker_received = true;
            }
            dec.setEndOfStreamAccepted(i >= d.stop);
            const std::size_t before = out.size();
            const Records part = dec.decode(std::move(chunk), d.options);
            for (ttm_loss l : dec.takeLosses()) {
                l.index += out.size();
                v.losses.push_back(l);
            }
            out.insert(out.end(), part.begin(), part.end());
            const auto at = [&] { return "call for pieces " + std::to_string(i) + "-" + std::to_string(j - 1); };
            if (in_sync && first_mark == s.words.size()) {
                // Nothing lost, nothing marked so far: the stream as the
                // format says, at once.
                const std::size_t end = pieces[j - 1].end;
                const std::size_t due = dueBy(end);
                if (out.size() != due || !std::equal(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                                     s.tags.begin() + static_cast<std::ptrdiff_t>(before)))
                    fail("before the first loss", at() + ": " + std::to_string(out.size()) + " records out where the " +
                                                      std::to_string(due) + " tags of the packets complete are due; " +
                                                      "this call returned " + show(out, before, 8));
                const std::size_t held = end - lastBoundary(end);
                if (dec.heldWords() != held)
                    fail("before the first loss", at() + ": " + std::to_string(dec.heldWords()) +
                                                      " words held where the incomplete packet has " +
                                                      std::to_string(held));
            }
            if (dec.heldWords() > held_bound)
                fail("held", at() + ": " + std::to_string(dec.heldWords()) + " words held, over " +
                                 std::to_string(held_bound));
            if (out.size() > received) fail("invented", at() + ": more records than words received");
            i = j;
        }
        if (d.finish && ends == 0) {
            Records tail;
            finishing = true;
            (void)dec.finishHeldMarker(&tail, d.options);  // the hook counts the end
            for (ttm_loss l : dec.takeLosses()) {
                l.index += out.size();
                v.losses.push_back(l);
            }
            out.insert(out.end(), tail.begin(), tail.end());
        }
    } catch (const std::exception& e) {
        fail("exception", std::string("the decoder threw: ") + e.what());
        return v;
    }

    // Nothing invented: a greedy match of the records in the tags sent.
    std::vector<std::size_t> match(out.size(), 0);
    {
        std::size_t j = 0;
        const ttm_measurement* tag = s.tags.data();
        const std::size_t n = s.tags.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            const ttm_measurement r = out[i];
            std::size_t k = j;
            while (k < n && !(tag[k].timestamp == r.timestamp && tag[k].channel == r.channel && tag[k].edge == r.edge))
                ++k;
            if (k == n) {
                if (v.invented++ == 0)
                    fail("invented", "record " + std::to_string(i) + " " + show(out[i]) +
                                         " is not one the board sent after the records before it; records " +
                                         show(out, i < 3 ? 0 : i - 3, 7));
                match[i] = j;
                continue;
            }
            match[i] = k;
            j = k + 1;
        }
    }

    // Losses placed in order, within the records; none where nothing was
    // lost or marked; one
    // wherever tags are missing between records, where every length told
    // was right.
    {
        bool marked = false;
        bool lengths_right = true;
        uint64_t lost = 0;
        for (const Piece& p : pieces) {
            if (p.lost) {
                lost += p.end - p.begin;
                marked = true;
                continue;
            }
            if (p.mark != Mark::none) {
                marked = true;
                if (p.words && *p.words != lost && lost != 0) lengths_right = false;
            }
            lost = 0;
        }
        for (std::size_t i = 0; i < v.losses.size(); ++i)
            if (v.losses[i].index > out.size() || (i > 0 && v.losses[i].index < v.losses[i - 1].index))
                fail("placed", "loss " + std::to_string(i) + " at record " + std::to_string(v.losses[i].index) +
                                   " is out of order or past the " + std::to_string(out.size()) + " records");
        if (!marked && !v.losses.empty())
            fail("placed", "a loss (kind " + std::to_string(int(v.losses[0].kind)) + ", " +
                               std::to_string(v.losses[0].count) + ") at record " + std::to_string(v.losses[0].index) +
                               " of a stream without a mark");
        if (marked && lengths_right && v.invented == 0) {
            // Records with equal timestamps may stand for one another (equal
            // tags): a loss anywhere among them will do.
            const auto lossIn = [&](std::size_t from, std::size_t to) {
                for (const ttm_loss& l : v.losses)
                    if (from <= l.index && l.index <= to) return true;
                return false;
            };
            for (std::size_t k = 0; k < out.size(); ++k) {
                const bool gap = k == 0 ? match[0] > 0 : match[k] > match[k - 1] + 1;
                if (!gap) continue;
                std::size_t from = k;
                while (from > 0 && out[from - 1].timestamp == out[k == 0 ? 0 : k - 1].timestamp) --from;
                std::size_t to = k;
                while (to + 1 < out.size() && out[to + 1].timestamp == out[k].timestamp) ++to;
                if (!lossIn(from, to + 1)) {
                    fail("placed", std::to_string(match[k] - (k == 0 ? 0 : match[k - 1] + 1)) +
                                       " tags the board sent are missing before record " + std::to_string(k) + " " +
                                       show(out[k]) + ", and no loss stands there");
                    break;
                }
            }
        }
    }

    // Complete before the first loss or mark: the first records out.
    const std::size_t before_loss = dueBy(first_mark);
    if (out.size() < before_loss || !std::equal(s.tags.begin(), s.tags.begin() + static_cast<std::ptrdiff_t>(before_loss),
                                                out.begin()))
        fail("before the first loss", "the " + std::to_string(before_loss) +
                                          " tags complete before the first loss are not the first records out");

    // Runs of pieces received one after the other; those after a mark must
    // deliver their whole packets once the framing can be confirmed. The
    // tags owed, in order, must be a subsequence of the records (equal tags
    // may stand for one another).
    struct Owed {
        std::size_t tag, packet, run_begin, run_end, whole;
        bool marked, ends;
    };
    std::vector<Owed> owed;
    // What the decoder still holds at the end (the last words received) may
    // wait for data that never came: a packet that ends among them is not
    // owed. The bound on held words limits this.
    std::size_t held_from = s.words.size() + 1;  // stream position of the first word held
    {
        std::size_t skip = received - std::min<std::size_t>(received, dec.heldWords());
        for (const Piece& p : pieces) {
            if (p.lost || dec.heldWords() == 0) continue;
            const std::size_t n = p.end - p.begin;
            if (skip < n) {
                held_from = p.begin + skip;
                break;
            }
            skip -= n;
        }
    }
    for (std::size_t i = 0; i < pieces.size();) {
        if (pieces[i].lost) {
            ++i;
            continue;
        }
        const bool marked = pieces[i].mark != Mark::none || pieces[i].begin > 0;
        std::size_t j = i + 1;
        while (j < pieces.size() && !pieces[j].lost && pieces[j].mark == Mark::none) ++j;
        const std::size_t rb = pieces[i].begin;
        const std::size_t re = pieces[j - 1].end;
        // After a mark the words up to the board's first header may be the
        // rest of a packet whose header was lost: tag words, at most the
        // packet bound of them. Its packets are certain only from a word no
        // tag can be (outside the filter; the mark's first word may be a
        // high word), or from the bound's distance.
        std::size_t settle = rb;
        if (marked) {
            settle = rb + bound;
            if (d.use_filter)
                for (std::size_t k = rb + 1; k < std::min(re, settle); ++k)
                    if (!passesFilter(s.layout, d.filter, s.words[k])) {
                        settle = k;
                        break;
                    }
        }
        const auto pb = static_cast<std::size_t>(
            std::lower_bound(s.packet_begin.begin(), s.packet_begin.end(), settle) - s.packet_begin.begin());
        std::size_t whole = 0;
        for (std::size_t p = pb; p < s.packet_begin.size() && s.packet_end[p] <= re; ++p) ++whole;
        const std::size_t spared = marked ? std::min(whole, UNCONFIRMED_PACKETS) : 0;
        const bool ends_with_marker =
            s.end_marker && re == s.words.size() && ends > 0 && whole >= spared + CONFIRM_PACKETS_AT_END;
        // A run that the next gap mark ends may be held whole while a
        // plausible chain in it (a high word read as a header announces up
        // to the bound) waits for its words: only a run longer than that
        // wait owes its packets.
        const bool decided = j == pieces.size() || re - rb > 2 * (bound + 1) + CONFIRM_PACKETS * (bound + 1);
        if (!marked || (decided && whole >= spared + CONFIRM_PACKETS) || ends_with_marker)
            for (std::size_t p = pb + spared; p < pb + whole && s.packet_end[p] <= held_from; ++p)
                for (std::size_t t = s.first_tag[p]; t < s.first_tag[p + 1]; ++t)
                    owed.push_back({t, p, rb, re, whole, marked, ends_with_marker});
        i = j;
    }
    {
        std::size_t k = 0;
        for (const Owed& o : owed) {
            const ttm_measurement& m = s.tags[o.tag];
            while (k < out.size() && !(out[k] == m)) ++k;
            if (k == out.size()) {
                fail("lost beyond",
                     "tag " + std::to_string(o.tag) + " " + show(m) + " of packet " + std::to_string(o.packet) +
                         " (words " + std::to_string(s.packet_begin[o.packet]) + "-" +
                         std::to_string(s.packet_end[o.packet] - 1) + "), received whole in the run of words " +
                         std::to_string(o.run_begin) + "-" + std::to_string(o.run_end - 1) + " (" +
                         std::to_string(o.whole) + " whole packets" + (o.ends ? ", ending the stream" : "") +
                         (o.marked ? ", after a gap mark" : ", before any mark") + "), did not come out");
                break;
            }
            ++k;
        }
    }

    // Every tag word received and not delivered is counted. What the
    // decoder still holds, or is still skipping, it counts at reset() (the
    // end of the acquisition).
    const uint64_t held_at_end = dec.heldWords();
    dec.reset();
    std::vector<uint8_t> got(s.words.size(), 0);
    for (const Piece& p : pieces)
        if (!p.lost)
            std::fill(got.begin() + static_cast<std::ptrdiff_t>(p.begin),
                      got.begin() + static_cast<std::ptrdiff_t>(p.end), 1);
    uint64_t received_tags = 0;
    {
        const uint8_t* in = got.data();
        const std::size_t* word = s.word_of.data();
        for (std::size_t t = 0, n = s.tags.size(); t < n; ++t) received_tags += in[word[t]];
    }
    const uint64_t real_out = out.size() - v.invented;
    uint64_t unaccounted = received_tags > real_out ? received_tags - real_out : 0;
    // A tag word with N = 0 in a header's place, the last word received when
    // no more data came, reads as the END OF STREAM it ended: not counted.
    if (finishing && ends > 0 && unaccounted > 0 && !marker_received) --unaccounted;
    const uint64_t skipped = dec.skippedWords();
    if (unaccounted > skipped)
        fail("not counted", std::to_string(unaccounted) + " tag words received were not delivered, but only " +
                                std::to_string(skipped) + " words were counted as skipped after reset() (" +
                                std::to_string(held_at_end) + " were held)");
    if (skipped + out.size() > received)
        fail("not counted", std::to_string(skipped) + " words skipped and " + std::to_string(out.size()) +
                                " records out of " + std::to_string(received) + " words received");
    if (dec.streamGaps() < marks)
        fail("not counted", std::to_string(dec.streamGaps()) + " gaps counted after " + std::to_string(marks) + " marks");
    if (dec.captured() != out.size())
        fail("not counted", "captured() is " + std::to_string(dec.captured()) + " after " +
                                std::to_string(out.size()) + " records");
    return v;
}

}  // namespace ttm_lossy
