#include "ttmdecoder_before.h"

#include "ttmconversion.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace ttm_before {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr uint32_t COUNT_MASK = 0xFFFFFF;

// How many packets after a candidate header must also start with a
// plausible header before the candidate is taken while resynchronising.
// Inside a tag packet, a word passes for a header with a chance of about
// cap / 2^24 (1/256 with the default cap); three in a row make a false
// start unlikely enough.
constexpr int CHAIN_LINKS = 3;

// Adds one period to a sync time. Saturates instead of wrapping: a wrapped
// expected time would make every later tag look overdue.
inline uint64_t advance(uint64_t s, uint64_t p) noexcept {
    return s > TTMDecoder::NO_SYNC - p ? TTMDecoder::NO_SYNC : s + p;
}

enum class Verdict { accept, reject, unknown };

// Follows the chain of packets that a header at q would start.
Verdict chain(const uint32_t* w, std::size_t q, std::size_t n, uint32_t cap) noexcept {
    std::size_t pos = q;
    int links = 0;
    for (;;) {
        if (pos == n) {
            return links > 0 ? Verdict::accept : Verdict::unknown;
        }
        if (pos > n) {
            return Verdict::unknown;  // the packet runs past the data we have
        }
        const uint32_t count = w[pos] & COUNT_MASK;
        if (count == 0) {
            return Verdict::accept;  // END OF STREAM right after a packet
        }
        if (count > cap) {
            return Verdict::reject;
        }
        if (++links >= CHAIN_LINKS) {
            return Verdict::accept;
        }
        pos += std::size_t(count) + 1;
    }
}

}  // namespace

struct TTMDecoder::CallState {
    std::vector<ttm_measurement>& out;
    uint64_t P;           // sync period, tag units
    uint64_t T;           // tolerance, P / 4
    bool collapse;
    uint64_t S;           // expected time of the next sync
    std::size_t boundary; // where the new chunk starts after the held words
    std::size_t L = NONE; // output position of the last synthetic sync of this call
    bool end_of_stream = false;
    uint64_t periods_skipped = 0;
};

TTMDecoder::TTMDecoder(uint32_t bit_trunc, uint32_t ttm_bit_num_ch, bool included_edge)
    : BIT_TRUNC(bit_trunc), TTM_BIT_NUM_CH(ttm_bit_num_ch), INCLUDED_EDGE(included_edge) {
    const uint32_t edge_bits = included_edge ? 1 : 0;
    if (ttm_bit_num_ch == 0 || ttm_bit_num_ch + edge_bits >= 32) {
        throw std::out_of_range("TTM_BIT_NUM_CH = " + std::to_string(ttm_bit_num_ch) +
                                " leaves no room for channel or timestamp bits");
    }
    TS_WIDTH = 32 - ttm_bit_num_ch - edge_bits;
    header_time_mask = TS_WIDTH >= 24 ? (0xFFFFFFFFu << TS_WIDTH) : 0;
    channel_shift = 32 - ttm_bit_num_ch;
    ts_mask = (uint32_t(1) << TS_WIDTH) - 1;
    edge_mask = included_edge ? (uint32_t(1) << TS_WIDTH) : 0;
    channel_mask = ~(ts_mask | edge_mask);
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
    if (resyncing && resync_skipped > 0) {
        total_skipped += resync_skipped;
        try {
            log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(resync_skipped) +
                                     " words, no packet header found before the stream was reset");
        } catch (const std::exception&) {
            // Out of memory for the line: the reset itself must still happen.
        }
    }
    leftover_words.clear();
    next_sync = NO_SYNC;
    pending_sync = false;
    pending_sync_time = 0;
    resyncing = false;
    resync_skipped = 0;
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
    if (reset_requested.load(std::memory_order_relaxed) &&
        reset_requested.exchange(false, std::memory_order_acq_rel)) {
        reset();
    }

    const std::size_t held = leftover_words.size();
    std::vector<uint32_t> seq = joinHeld(std::move(chunk));
    std::vector<ttm_measurement> out;
    if (seq.empty()) {
        return out;
    }
    // One record per word at most, short of synthetic syncs. A long packet
    // still gathering its words decodes nothing yet: reserving for all of it
    // on every small chunk would cost time in proportion to what is held.
    const uint32_t first = seq[0] & COUNT_MASK;
    const bool first_incomplete = !resyncing && first != 0 &&
                                  first <= max_packet_words.load(std::memory_order_relaxed) &&
                                  seq.size() <= first;
    if (!first_incomplete) {
        out.reserve(seq.size());
    }

    const uint64_t period = sync_period.load(std::memory_order_relaxed);
    CallState cs{out, period, period / 4, options.collapse, next_sync, held};
    std::size_t p;
    if (period != 0 && options.reconstruction) {
        p = walk<Mode::reconstruct>(seq.data(), seq.size(), cs);
    } else if (options.collapse) {
        p = walk<Mode::collapse>(seq.data(), seq.size(), cs);
    } else {
        p = walk<Mode::plain>(seq.data(), seq.size(), cs);
    }
    next_sync = cs.S;
    holdFrom(seq, p);

    if (cs.periods_skipped > 0) {
        log(LogLevel::error, "TTM sync reconstruction: " + std::to_string(cs.periods_skipped) +
                                 " sync periods without a sync tag were not filled in");
    }

    const uint64_t factor = conversion_factor.load(std::memory_order_relaxed);
    if (factor != 0) {
        ttm_conversion::rescale(out, factor);
    }
    captured_count.fetch_add(out.size(), std::memory_order_relaxed);

    if (cs.end_of_stream) {
        log(LogLevel::debug, "Received END OF STREAM");
        if (end_of_stream_hook) {
            end_of_stream_hook();
        } else {
            discarding_flag.store(false, std::memory_order_release);
        }
    }
    return out;
}

template <TTMDecoder::Mode M>
std::size_t TTMDecoder::walk(const uint32_t* w, std::size_t n, CallState& cs) {
    const uint32_t cap = max_packet_words.load(std::memory_order_relaxed);
    std::size_t p = 0;
    bool boundary_checked = false;
    while (p < n) {
        if (resyncing) {
            bool hold = false;
            p = resynchronise(w, p, n, cap, hold);
            if (hold || p >= n) {
                return p;
            }
            boundary_checked = true;
        }
        if (!boundary_checked && p >= cs.boundary) {
            // Framing can only break where a stream packet went missing,
            // that is between two chunks: the first header in the new chunk
            // must start a plausible chain of packets as far as the data go.
            boundary_checked = true;
            if (chain(w, p, n, cap) == Verdict::reject) {
                resyncing = true;
                resync_skipped = 0;
                continue;
            }
        }
        const uint32_t header = w[p];
        const uint32_t count = header & COUNT_MASK;
        if (count == 0) {
            // END OF STREAM: what follows belongs to the next call.
            cs.end_of_stream = true;
            return p + 1;
        }
        if (count > cap) {
            resyncing = true;
            resync_skipped = 0;
            continue;
        }
        if (n - p < std::size_t(count) + 1) {
            return p;  // incomplete: wait for the rest
        }
        if (!discarding_flag.load(std::memory_order_relaxed)) {
            const uint64_t base = (uint64_t(w[p + 1]) << 32) | (header & header_time_mask);
            tags<M>(w + p + 2, w + p + count + 1, base, cs);
        }
        p += std::size_t(count) + 1;
    }
    return p;
}

template <TTMDecoder::Mode M>
void TTMDecoder::tags(const uint32_t* first, const uint32_t* last, uint64_t base, CallState& cs) {
    const uint32_t cmask = channel_mask;
    const uint32_t cshift = channel_shift;
    const uint32_t tmask = ts_mask;
    const uint32_t emask = edge_mask;
    std::vector<ttm_measurement>& out = cs.out;
    for (const uint32_t* it = first; it != last; ++it) {
        const uint32_t x = *it;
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
            if (c != 0 && t < cs.S) {
                out.emplace_back(c, e, t);  // an event before the next expected sync
            } else {
                reconstructTag(c, e, t, cs);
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
            cs.periods_skipped += periods + 1;
            S = advance(S + periods * P, P);
            cs.L = NONE;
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

std::size_t TTMDecoder::resynchronise(const uint32_t* w, std::size_t p, std::size_t n, uint32_t cap, bool& hold) {
    std::size_t candidate = NONE;
    for (std::size_t q = p; q < n; ++q) {
        const uint32_t count = w[q] & COUNT_MASK;
        if (count == 0) {
            resync_skipped += q - p;
            endResync(true);
            return q;
        }
        if (count > cap) {
            continue;
        }
        const Verdict v = chain(w, q, n, cap);
        if (v == Verdict::accept) {
            resync_skipped += q - p;
            endResync(false);
            return q;
        }
        if (v == Verdict::unknown && candidate == NONE) {
            candidate = q;
        }
    }
    if (candidate != NONE) {
        // Cannot be judged before more data arrive: keep it and what follows.
        resync_skipped += candidate - p;
        hold = true;
        return candidate;
    }
    resync_skipped += n - p;
    return n;
}

void TTMDecoder::endResync(bool at_end_of_stream) {
    resyncing = false;
    total_skipped += resync_skipped;
    log(LogLevel::error, "TTM stream out of sync: skipped " + std::to_string(resync_skipped) +
                             (at_end_of_stream ? " words before END OF STREAM"
                                               : " words before the next packet header"));
    resync_skipped = 0;
}

std::vector<uint32_t> TTMDecoder::joinHeld(std::vector<uint32_t>&& chunk) {
    if (leftover_words.empty()) {
        return std::move(chunk);
    }
    std::vector<uint32_t> seq;
    if (leftover_words.size() > chunk.size()) {
        // A long partial packet gathering small chunks: append, so holding
        // it costs time in proportion to what arrives, not to what is held.
        leftover_words.insert(leftover_words.end(), chunk.begin(), chunk.end());
        seq.swap(leftover_words);
    } else {
        chunk.insert(chunk.begin(), leftover_words.begin(), leftover_words.end());
        seq = std::move(chunk);
        leftover_words.clear();
    }
    return seq;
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

}  // namespace ttm_before
