// Fuzzes the time-tag stream decoder with streams a real board could send.
// From the input it builds a tag-word layout, a stream of tag packets with
// time running forward (steps from 0 up to the counter's whole range), an
// optional END OF STREAM marker, and the cuts of that word sequence into the
// chunks that decode() receives, with markGap() before some of them. The
// sync period stays 0 and collapse is off: what comes out must be the tags
// themselves.
//
// Clean mode (every chunk arrives, no gap mark):
// - the records of all calls, joined, are exactly the tags sent, in order;
// - every tag is out by the decode() call that received the last word of its
//   tag packet;
// - no counter moves: skipped words, gaps, ignored markers and omitted syncs
//   stay 0;
// - the END OF STREAM marker, when sent, ends the stream (the end-of-stream
//   hook) once, in the call that received it, never earlier; without a
//   marker nothing ends the stream, not even finishHeldMarker().
// A clean stream with gap marks (frames rejected that carried none of the
// stream's words), and lossy mode (stream packets dropped, each followed by
// markGap() or markLoss(), gap marks where nothing was lost), are checked by
// the lossy oracle of testing/ttm_lossy_stream.h: no record the board never
// sent, in order, and no exception; every tag complete before the first
// loss or mark comes out at once and nothing but the incomplete packet is
// held until then; after a mark, the whole packets of a run of received
// words come out once the run can confirm the framing (reported only with
// TTM_FUZZ_STRICT_LOSS=1 in the environment: where a plausible chain inside
// the damaged data joins the board's later, the packets up to where they
// meet are lost, counted, by design); every word dropped
// is counted; the words held stay bounded; the stream ends only at its
// marker or at finishHeldMarker(); every loss is placed where tags are
// missing. Marks may tell the rejected frame's length, right or wrong: a
// wrong one may cost a loss's place, never a record the board did not send.
// A failure aborts with the layout, the tags, the chunks and the first
// difference. Run one input with `fuzz_ttm_decoder <file>`; with
// TTM_FUZZ_SHOW=1 in the environment every input run is printed, also when
// it passes.
//
// Input layout (bytes; reads past the end give 0):
//   0      bits 0-2 TTM_BIT_NUM_CH - 1, bit 3 edge bit, bits 4-7 BIT_TRUNC
//   1      bit 0 END OF STREAM marker at the end, bit 1 lossy mode,
//          bit 2 SyncOptions::reconstruction (without a period it changes
//          nothing)
//   2      most tags in one tag packet, minus 1
//   3      lossy mode: bit 0 the decoder checks the tags against the
//          board's filter (the channels and edges the stream has), bit 1
//          the packet bound is the largest packet the board makes, bit 2
//          finishHeldMarker() at the end, bits 3-4 the stop (END OF STREAM
//          accepted from there on): 0 from the start, 1 at the marker's
//          chunk, 2 at the middle chunk, 3 at the last chunk
//   4-5    number of tags (little-endian, low 10 bits)
//   then per tag: a selector byte, the step's bytes, a channel byte
//          (masked to the layout's channel bits). Selector bits 0-2 pick
//          the step from the tag before (the first from time 0):
//            0  1 byte:  0-255
//            1  2 bytes: 0-65535
//            2  4 bytes: up to 2^32 - 1 (crossing packet bases)
//            3  1 byte:  2^44 + a signed byte (a quiet spell)
//            4  4 bytes: 2^44 + a signed 32-bit offset
//            5  9 bytes: a 64-bit value shifted right by the 9th byte & 63
//            6  2 bytes: to the counter's end, less this value
//            7  2 bytes: 2^(first & 63) + the second as a signed byte
//          bit 3 ends the tag packet after this tag, bit 4 is the edge
//          (1 rising; ignored without an edge bit). A timestamp saturates at
//          the counter's end; without header time bits (TS_WIDTH < 24), bits
//          TS_WIDTH-31 must be 0, so such a timestamp moves up to the next
//          multiple of 2^32.
//   then per chunk one byte: bit 7 markGap() before the chunk; bit 6 set:
//          the chunk ends at the ((bits 0-5) + 1)-th packet end after its
//          start, else it has (bits 0-5) + 1 words. In lossy mode a second
//          byte: bit 0 the chunk is lost, bit 1 its mark (or the one after
//          it is lost) is markLoss() instead of markGap(), bit 2 it is
//          decoded in one call with the chunk before (no mark between),
//          bits 3-4 the length its mark tells of the rejected frame: 0 none,
//          1 the words lost before it (where none were: the next byte, the
//          length of another channel's frame), 2 the next byte (mostly a
//          wrong length), 3 the words lost plus the next byte as a signed
//          byte (off by a little).
//          When the input ends, the rest of the words is one last chunk.
// A new tag packet starts with the first tag, after a tag with bit 3, when
// the packet is full, and whenever the base (the timestamp bits from
// TS_WIDTH up) changes.

#include "ttm_lossy_stream.h"
#include "ttmdecoder.h"
#include "ttmmeasurement.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Records = std::vector<ttm_measurement>;

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : p(data), n(size) {}
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint64_t le(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t* p;
    std::size_t n;
};

struct Chunk {
    std::size_t begin;
    std::size_t end;
    bool gap;  // markGap() before it
    // Lossy mode.
    bool lost = false;
    bool loss_mark = false;  // markLoss() rather than markGap()
    bool joined = false;
    uint8_t told = 0;        // what the mark tells of the frame's length
    uint8_t told_byte = 0;
};

struct Case {
    // Layout.
    uint32_t channel_bits = 1;
    bool edge_bit = false;
    uint32_t bit_trunc = 0;
    uint32_t ts_width = 31;
    // Stream.
    bool end_marker = false;
    bool lossy = false;
    bool reconstruction = false;
    uint8_t lossy_options = 0;
    std::size_t max_tags = 1;
    Records tags;
    std::vector<uint8_t> ends_packet;  // per tag: closes its packet
    std::vector<uint32_t> words;
    std::vector<std::size_t> due;          // per tag: one past its packet's last word
    std::vector<std::size_t> packet_ends;  // one past each packet's last word, the marker's too
    std::vector<Chunk> chunks;
};

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

std::string show(const ttm_measurement& m) {
    const char* e = m.edge == ttm_measurement::RISING ? "R" : m.edge == ttm_measurement::FALLING ? "F" : "?";
    return "(" + std::to_string(m.channel) + " " + e + " " + hex(m.timestamp) + ")";
}

// Lists are shown with runs of equal items folded and cut after SHOW_MAX
// items: a crash input that libFuzzer minimised is short anyway.
constexpr std::size_t SHOW_MAX = 64;

template <class T, class F>
std::string showList(const std::vector<T>& v, std::size_t from, std::size_t to, const char* sep, F item) {
    std::string s;
    std::size_t shown = 0;
    for (std::size_t i = from; i < to;) {
        std::size_t j = i + 1;
        while (j < to && v[j] == v[i]) ++j;
        if (shown++ == SHOW_MAX) return s + " ... (" + std::to_string(to - from) + " in all)";
        s += (i > from ? sep : "") + item(v[i]);
        if (j - i > 1) s += " (" + std::to_string(j - i) + " times)";
        i = j;
    }
    return s.empty() ? "none" : s;
}

std::string show(const Records& r) {
    return showList(r, 0, r.size(), " ", [](const ttm_measurement& m) { return show(m); });
}

// Items i-3 to i+3 of a list, for the first difference.
std::string around(const Records& r, std::size_t i) {
    const std::size_t from = i < 3 ? 0 : i - 3;
    const std::size_t to = std::min(r.size(), i + 4);
    return "[" + std::to_string(from) + ".." + std::to_string(to) + "): " +
           showList(r, from, to, " ", [](const ttm_measurement& m) { return show(m); });
}

std::string describe(const Case& c) {
    std::string s = "layout: TTM_BIT_NUM_CH " + std::to_string(c.channel_bits) +
                    (c.edge_bit ? ", edge bit" : ", no edge bit") + ", BIT_TRUNC " + std::to_string(c.bit_trunc) +
                    " (TS_WIDTH " + std::to_string(c.ts_width) + ")\n";
    s += std::string("mode: ") + (c.lossy ? "lossy (options " + hex(c.lossy_options) + ")" : "clean") +
         ", END OF STREAM " + (c.end_marker ? "sent" : "not sent") + ", reconstruction flag " +
         (c.reconstruction ? "on" : "off") + " (no sync period), at most " + std::to_string(c.max_tags) +
         " tags per packet\n";
    s += "tags sent (" + std::to_string(c.tags.size()) + "): " + show(c.tags) + "\n";
    s += "chunks (" + std::to_string(c.chunks.size()) + ", " + std::to_string(c.words.size()) + " words):\n";
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const Chunk& k = c.chunks[i];
        s += "  " + std::to_string(i) + " (from word " + std::to_string(k.begin) + "): ";
        if (k.gap) s += "markGap(), ";
        if (k.lost) s += "DROPPED ";
        if (k.loss_mark) s += "(markLoss) ";
        if (k.joined) s += "joined ";
        if (k.told != 0) s += "(told " + std::to_string(k.told) + ", byte " + std::to_string(k.told_byte) + ") ";
        s += "[" + showList(c.words, k.begin, k.end, ", ", [](uint32_t w) { return hex(w); }) + "]\n";
        if (i + 1 == SHOW_MAX && c.chunks.size() > SHOW_MAX) {
            s += "  ... (" + std::to_string(c.chunks.size() - SHOW_MAX) + " more)\n";
            break;
        }
    }
    return s;
}

[[noreturn]] void fail(const Case& c, const std::string& what, const Records& out) {
    std::fprintf(stderr, "\nfuzz_ttm_decoder: FAILED: %s\n%srecords out (%zu): %s\n", what.c_str(),
                 describe(c).c_str(), out.size(), show(out).c_str());
    std::fflush(stderr);
    std::abort();
}

uint64_t step(Reader& r, uint8_t kind, uint64_t now, uint64_t top) {
    constexpr uint64_t QUIET = uint64_t(1) << 44;
    switch (kind) {
    case 0:
        return r.byte();
    case 1:
        return r.le(2);
    case 2:
        return r.le(4);
    case 3:
        return QUIET + static_cast<uint64_t>(int64_t(static_cast<int8_t>(r.byte())));
    case 4:
        return QUIET + static_cast<uint64_t>(int64_t(static_cast<int32_t>(static_cast<uint32_t>(r.le(4)))));
    case 5: {
        const uint64_t v = r.le(8);
        return v >> (r.byte() & 63);
    }
    case 6: {
        const uint64_t left = top - now;
        return left - std::min<uint64_t>(left, r.le(2));
    }
    default: {
        const uint64_t power = uint64_t(1) << (r.byte() & 63);
        const int64_t offset = static_cast<int8_t>(r.byte());
        if (offset < 0 && uint64_t(-offset) > power) return 0;
        return power + static_cast<uint64_t>(offset);
    }
    }
}

Case build(const uint8_t* data, std::size_t size) {
    Reader r(data, size);
    Case c;
    const uint8_t layout = r.byte();
    c.channel_bits = (layout & 7u) + 1;
    c.edge_bit = (layout & 8u) != 0;
    c.bit_trunc = layout >> 4;
    c.ts_width = 32 - c.channel_bits - (c.edge_bit ? 1 : 0);
    const uint8_t flags = r.byte();
    c.end_marker = (flags & 1u) != 0;
    c.lossy = (flags & 2u) != 0;
    c.reconstruction = (flags & 4u) != 0;
    c.max_tags = std::size_t(r.byte()) + 1;
    c.lossy_options = r.byte();
    const std::size_t count = r.le(2) & 0x3FF;

    // Without header time bits a timestamp's bits TS_WIDTH-31 cannot be
    // sent: the board's are 0 there.
    const uint32_t ts_mask = (uint32_t(1) << c.ts_width) - 1;
    const uint32_t header_time_mask = c.ts_width >= 24 ? ~ts_mask : 0;
    const bool narrow = header_time_mask == 0;
    const uint64_t top = narrow ? (uint64_t(0xFFFFFFFF) << 32) | ts_mask : UINT64_MAX;
    std::vector<uint8_t>& ends_packet = c.ends_packet;
    uint64_t now = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t sel = r.byte();
        const uint64_t d = step(r, sel & 7u, now, top);
        now = d > top - now ? top : now + d;
        if (narrow && (now & 0xFFFFFFFFu & ~uint64_t(ts_mask)) != 0) now = (now | 0xFFFFFFFFu) + 1;
        const auto channel = static_cast<uint8_t>(r.byte() & ((1u << c.channel_bits) - 1));
        const uint8_t edge =
            !c.edge_bit || (sel & 0x10u) != 0 ? ttm_measurement::RISING : ttm_measurement::FALLING;
        c.tags.emplace_back(channel, edge, now);
        ends_packet.push_back((sel & 8u) != 0);
    }

    // Tag packets as the board forms them.
    c.due.resize(c.tags.size());
    std::size_t first = 0;
    while (first < c.tags.size()) {
        const uint64_t base = c.tags[first].timestamp & ~uint64_t(ts_mask);
        std::size_t last = first + 1;
        while (last < c.tags.size() && last - first < c.max_tags && !ends_packet[last - 1] &&
               (c.tags[last].timestamp & ~uint64_t(ts_mask)) == base)
            ++last;
        c.words.push_back(uint32_t(last - first + 1) | (uint32_t(base) & header_time_mask));
        c.words.push_back(uint32_t(base >> 32));
        for (std::size_t i = first; i < last; ++i) {
            const ttm_measurement& m = c.tags[i];
            uint32_t w = uint32_t(m.channel) << (32 - c.channel_bits);
            if (c.edge_bit && m.edge == ttm_measurement::RISING) w |= uint32_t(1) << c.ts_width;
            c.words.push_back(w | (uint32_t(m.timestamp) & ts_mask));
        }
        c.packet_ends.push_back(c.words.size());
        for (std::size_t i = first; i < last; ++i) c.due[i] = c.words.size();
        first = last;
    }
    if (c.end_marker) {
        c.words.push_back(0);
        c.packet_ends.push_back(c.words.size());
    }

    std::size_t pos = 0;
    while (pos < c.words.size()) {
        if (r.empty()) {
            c.chunks.push_back({pos, c.words.size(), false});
            break;
        }
        const uint8_t k = r.byte();
        std::size_t end;
        if ((k & 0x40u) != 0) {
            const auto after = std::upper_bound(c.packet_ends.begin(), c.packet_ends.end(), pos);
            const std::size_t left = static_cast<std::size_t>(c.packet_ends.end() - after);
            const std::size_t skip = std::min<std::size_t>(k & 0x3Fu, left - 1);
            end = *(after + static_cast<std::ptrdiff_t>(skip));
        } else {
            end = std::min(c.words.size(), pos + (k & 0x3Fu) + 1);
        }
        Chunk chunk{pos, end, (k & 0x80u) != 0};
        if (c.lossy) {
            const uint8_t f = r.byte();
            chunk.lost = (f & 1u) != 0;
            chunk.loss_mark = (f & 2u) != 0;
            chunk.joined = (f & 4u) != 0;
            chunk.told = static_cast<uint8_t>((f >> 3) & 3u);
            if (chunk.told != 0) chunk.told_byte = r.byte();
        }
        c.chunks.push_back(chunk);
        pos = end;
    }
    return c;
}

void runClean(const Case& c) {
    TTMDecoder dec(c.bit_trunc, c.channel_bits, c.edge_bit);
    const TTMDecoder::SyncOptions options{false, c.reconstruction};
    std::vector<std::size_t> end_calls;
    std::size_t call = 0;
    dec.setEndOfStreamHook([&] { end_calls.push_back(call); });

    Records out;
    uint64_t marks = 0;
    for (call = 0; call < c.chunks.size(); ++call) {
        const Chunk& k = c.chunks[call];
        const std::string at = "call " + std::to_string(call);
        if (k.gap) {
            dec.markGap();
            ++marks;
        }
        const std::size_t before = out.size();
        const Records part = dec.decode({c.words.begin() + static_cast<std::ptrdiff_t>(k.begin),
                                         c.words.begin() + static_cast<std::ptrdiff_t>(k.end)},
                                        options);
        out.insert(out.end(), part.begin(), part.end());
        if (!k.gap && !dec.takeLosses().empty()) fail(c, at + ": a loss placed in a clean stream", out);
        for (std::size_t i = before; i < out.size(); ++i) {
            if (i >= c.tags.size()) fail(c, at + ": record " + std::to_string(i) + " " + show(out[i]) +
                                                 " is one more than the tags sent", out);
            if (!(out[i] == c.tags[i]))
                fail(c, at + ": record " + std::to_string(i) + " is " + show(out[i]) + ", the tag sent is " +
                            show(c.tags[i]) + "; tags sent " + around(c.tags, i) + "; records " + around(out, i),
                     out);
        }
        // Every tag whose packet ended in this chunk or earlier.
        const std::size_t owed =
            static_cast<std::size_t>(std::upper_bound(c.due.begin(), c.due.end(), k.end) - c.due.begin());
        if (out.size() < owed) {
            const std::size_t i = out.size();
            fail(c, at + ": tag " + std::to_string(i) + " " + show(c.tags[i]) +
                        " is not out; its packet ended at word " + std::to_string(c.due[i] - 1) + " and " +
                        std::to_string(owed) + " tags are due by this call",
                 out);
        }
        const TTMDecoder::Counters n = dec.counters();
        if (n.gaps != marks || n.skipped_words != 0 || n.ignored_markers != 0 || n.omitted_syncs != 0)
            fail(c, at + ": counters moved: gaps " + std::to_string(n.gaps) + " (gap marks " + std::to_string(marks) +
                        "), skipped_words " + std::to_string(n.skipped_words) + ", ignored_markers " +
                        std::to_string(n.ignored_markers) + ", omitted_syncs " + std::to_string(n.omitted_syncs),
                 out);
        const bool marker_here = c.end_marker && k.end == c.words.size();
        if (!end_calls.empty() && !marker_here)
            fail(c, at + ": the stream ended " +
                        (c.end_marker ? std::string("before its END OF STREAM marker came") : "without a marker sent"),
                 out);
        if (end_calls.size() > 1)
            fail(c, at + ": the stream ended " + std::to_string(end_calls.size()) + " times", out);
    }

    // No more data come.
    call = c.chunks.size();
    const bool finished = dec.finishHeldMarker();
    const bool held_marker_allowed = c.end_marker && !c.chunks.empty() && c.chunks.back().gap &&
                                     c.chunks.back().begin + 1 == c.words.size();
    if (c.end_marker) {
        if (end_calls.size() != 1)
            fail(c, "the END OF STREAM marker sent ended the stream " + std::to_string(end_calls.size()) + " times",
                 out);
        if (end_calls[0] != c.chunks.size() - 1 && !held_marker_allowed)
            fail(c, "the END OF STREAM marker did not end the stream in the call that received it (call " +
                        std::to_string(c.chunks.size() - 1) + "), only at finishHeldMarker()", out);
        if (finished != (end_calls[0] == c.chunks.size()))
            fail(c, "finishHeldMarker() returned " + std::string(finished ? "true" : "false"), out);
    } else if (finished || !end_calls.empty()) {
        fail(c, "finishHeldMarker() ended a stream that had no END OF STREAM marker", out);
    }
    if (out.size() != c.tags.size())
        fail(c, "only " + std::to_string(out.size()) + " of " + std::to_string(c.tags.size()) +
                    " tags came out; the first missing is tag " + std::to_string(out.size()) + " " +
                    show(c.tags[out.size()]), out);
    if (dec.captured() != out.size())
        fail(c, "captured() is " + std::to_string(dec.captured()) + " after " + std::to_string(out.size()) +
                    " records", out);
}

void runLossy(const Case& c) {
    if (c.chunks.empty()) return;
    ttm_lossy::Layout layout;
    layout.bit_trunc = c.bit_trunc;
    layout.channel_bits = c.channel_bits;
    layout.edge_bit = c.edge_bit;
    const ttm_lossy::Stream s = ttm_lossy::encode(layout, c.tags, c.max_tags, c.ends_packet, c.end_marker);
    if (s.words != c.words) fail(c, "the lossy oracle's board made other words than this target's", {});
    ttm_lossy::Delivery d;
    d.options = {false, c.reconstruction};
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const Chunk& k = c.chunks[i];
        const bool after_loss = i > 0 && c.chunks[i - 1].lost;
        ttm_lossy::Mark mark = ttm_lossy::Mark::none;
        if (k.gap || after_loss) mark = k.loss_mark && after_loss ? ttm_lossy::Mark::loss : ttm_lossy::Mark::gap;
        d.pieces.push_back({k.begin, k.end, c.lossy && k.lost, mark, k.joined});
    }
    // The lengths the marks tell.
    uint64_t lost = 0;
    for (std::size_t i = 0; i < d.pieces.size(); ++i) {
        ttm_lossy::Piece& p = d.pieces[i];
        if (p.lost) {
            lost += p.end - p.begin;
            continue;
        }
        const Chunk& k = c.chunks[i];
        if (p.mark != ttm_lossy::Mark::none) {
            switch (k.told) {
                case 1: p.words = lost > 0 ? lost : k.told_byte; break;
                case 2: p.words = k.told_byte; break;
                case 3: {
                    const int64_t off = static_cast<int8_t>(k.told_byte);
                    p.words = off < 0 && uint64_t(-off) > lost ? 0 : lost + static_cast<uint64_t>(off);
                    break;
                }
                default: break;
            }
        }
        lost = 0;
    }
    const uint8_t o = c.lossy_options;
    d.use_filter = (o & 1u) != 0;
    if (d.use_filter) d.filter = ttm_lossy::filterOf(s);
    if ((o & 2u) != 0) d.max_packet_words = static_cast<uint32_t>(c.max_tags + 1);
    d.finish = (o & 4u) != 0;
    switch ((o >> 3) & 3u) {
        case 0: d.stop = 0; break;
        case 1: d.stop = d.pieces.size(); break;  // moved to the marker's chunk
        case 2: d.stop = d.pieces.size() / 2; break;
        default: d.stop = d.pieces.size() - 1; break;
    }
    const ttm_lossy::Verdict v = ttm_lossy::run(s, d);
    // Packets lost beyond the allowance are a cost, not a fault, where the
    // data are ambiguous (a plausible chain inside the damaged data joins
    // the board's later); TTM_FUZZ_STRICT_LOSS=1 reports them as well.
    static const bool strict_loss = std::getenv("TTM_FUZZ_STRICT_LOSS") != nullptr;
    if (!v.kind.empty() && (v.kind != "lost beyond" || strict_loss)) fail(c, v.kind + ": " + v.failure, v.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Case c = build(data, size);
    static const bool show_each = std::getenv("TTM_FUZZ_SHOW") != nullptr;
    if (show_each) std::fprintf(stderr, "%s", describe(c).c_str());
    const bool marked = std::any_of(c.chunks.begin(), c.chunks.end(), [](const Chunk& k) { return k.gap; });
    if (c.lossy || marked) {
        runLossy(c);
    } else {
        runClean(c);
    }
    return 0;
}
