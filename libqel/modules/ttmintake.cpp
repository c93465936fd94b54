// Stream intake of the time-tag module: the producer on the link's reader
// thread (count, queue or drop each chunk of stream words) and the worker
// that takes the chunks, decodes each once, hands the records to the
// dispatcher and decides when the stream has ended (its marker, the grace
// interval, the link's loss). Apart from the lifecycle calls because these
// run on the module's own threads, never on the caller's.

#include "ttmmodule_impl.h"
#include "ttmconversion.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ttm_module_detail;
using steady = std::chrono::steady_clock;

// The producer, on the link's reader thread: atomic counters and a push.
// A chunk the queue cannot take (limit, memory) is counted; the worker
// reports it, and the next chunk carries the gap and the words lost.
void TTMModule::impl::produce(std::vector<uint32_t>&& words) noexcept {
    impl* const p = this;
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
        if (!p->queue.push(Chunk{std::move(words), gap, p->end_window.load(), loss, lost_words, false, gap_words})) {
            if (lost_words != 0) p->pending_lost_words.fetch_add(lost_words, std::memory_order_relaxed);
            p->queued_words.fetch_sub(n);
            p->queued_bytes.fetch_sub(charge);
            drop();
            return;
        }
        if (p->dropping.load(std::memory_order_relaxed)) p->dropping.store(false);
}

std::vector<TTMModule::measurement> TTMModule::decode(std::vector<uint32_t> chunk) {
    return pimpl->decoder.decode(std::move(chunk), pimpl->syncOptions());
}

void TTMModule::rescale(std::vector<measurement>& records) const {
    const uint64_t factor = pimpl->decoder.conversionFactor();
    if (factor != 0) ttm_conversion::rescale(records, factor);
}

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
                s.holdDecoderTail();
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
                        s.decoder.markLoss(chunk->lost_words != 0 ? std::optional<uint64_t>(chunk->lost_words) : std::nullopt);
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
                    // The chunk counts as queued until its records are with
                    // the sinks: a waiter that sees the queue empty sees them
                    // delivered.
                    s.dispatch(std::move(records));
                } else {
                    const std::vector<uint32_t>& words = chunk->words;
                    QEL_LOG_ERROR("TTM received extra data while stopped");
                    for (std::size_t i = 0; i < words.size(); ++i) QEL_LOG_TRACE("{:05d} : {:08x}", i, words[i]);
                    s.decoder.setEndOfStreamAccepted(true);
                    (void)decode(std::move(chunk->words));
                    (void)s.decoder.takeLosses();  // words of no acquisition: nothing to place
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
                    s.dispatch(std::move(tail));
                    s.end_seen = false;
                    s.finishStream(ttm_end_reason::END_OF_STREAM);
                    continue;
                }
            }
            if (!s.mayEndWithoutMarker(disabled_at)) continue;
            s.holdDecoderTail();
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
