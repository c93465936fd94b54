#include "ttm_model.h"

#include "board_codec.h"
#include "converter_model.h"
#include "locked.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <span>
#include <stdexcept>
#include <variant>

namespace simboard {

namespace {

using clock = std::chrono::steady_clock;

constexpr uint8_t RISING = 1;
constexpr uint8_t FALLING = 2;
constexpr std::size_t NONE_OPEN = std::numeric_limits<std::size_t>::max();
// A board thread that fell behind catches up by at most this much real time
// per tick; the rest of the backlog is never produced (achieved_rate shows it).
constexpr std::chrono::milliseconds MAX_TICK_SPAN{100};
// At high rates a tick's words go out in packets while it is still being
// produced, once this many wait: the buffers stay small (no growth, no page
// faults) and the host gets data sooner. Slow streams never get here, so
// their packets are cut exactly at the end of each tick.
constexpr std::size_t EARLY_CUT_WORDS = 1u << 18;
// A correlated source's events are taken in windows of about this many.
constexpr double SOURCE_WINDOW_EVENTS = 65536;

// Random numbers of the event process: at full rate the model draws one
// gap and one channel per tag, tens of millions a second, so both come
// from a cheap generator (SplitMix64) and the gap from a ziggurat (one
// table look-up and compare for almost every draw, no logarithm).
class EventRandom {
public:
    void seed(uint64_t s) { state = s; }

    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in (0, 1].
    double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }

    struct Tables;
    static const Tables& tables();

    /// An exponential variate of mean 1 (Marsaglia and Tsang's ziggurat,
    /// 256 layers).
    double exponential() { return exponential(tables(), next()); }
    /// Same, with `r` as the first draw; uses only its bits 0-7 and 32-63
    /// (bits 8-31 are free for other use, see below_bits).
    double exponential(const Tables& t, uint64_t r)
    {
        for (;; r = next()) {
            const unsigned i = static_cast<unsigned>(r & 0xFF);
            const auto j = static_cast<uint32_t>(r >> 32);
            if (j < t.k[i])
                return j * t.w[i];  // inside the layer's rectangle
            if (i == 0)
                return t.r - std::log(uniform());  // the tail beyond r
            const double x = j * t.w[i];
            if (t.f[i] + uniform() * (t.f[i - 1] - t.f[i]) < std::exp(-x))
                return x;  // under the curve in the layer's edge
        }
    }

    /// Uniform in [0, n) from bits 8-31 of a draw, n at most 256.
    static std::size_t below_bits(uint64_t r, std::size_t n)
    {
        return static_cast<std::size_t>((((r >> 8) & 0xFFFFFF) * n) >> 24);
    }

    struct Tables {
        double r = 7.69711747013104972;
        uint32_t k[256];
        double w[256];
        double f[256];
        Tables()
        {
            constexpr double m = 4294967296.0;  // 2^32
            const double v = 3.949659822581572e-3;  // area of each layer
            double d = r, t = r;
            const double q = v / std::exp(-d);
            k[0] = static_cast<uint32_t>((d / q) * m);
            k[1] = 0;
            w[0] = q / m;
            w[255] = d / m;
            f[0] = 1.0;
            f[255] = std::exp(-d);
            for (int i = 254; i >= 1; --i) {
                d = -std::log(v / d + std::exp(-d));
                k[i + 1] = static_cast<uint32_t>((d / t) * m);
                t = d;
                f[i] = std::exp(-d);
                w[i] = d / m;
            }
        }
    };
private:
    uint64_t state = 0;
};

const EventRandom::Tables& EventRandom::tables()
{
    static const Tables t;
    return t;
}

}  // namespace

// Stream packets on their way out. The board thread generates the tags and
// cuts the words into stream packets; a second thread of the model frames
// each packet (multiCOBS, CRC, delimiter), records the tags it carries and
// hands the bytes to the board's output, in stream order. Framing costs
// about as much as generating, so the two run side by side. The queue is
// bounded: a generator that runs ahead waits for the framer.
struct TTMOutbox {
    struct Item {
        std::vector<uint32_t> words;
        uint32_t index = 0;     // stream packet, counted from 0 at each enable
        bool bad_crc = false;   // goes out with a wrong CRC word
        bool record = false;    // keep its tags and payload
        std::vector<uint8_t> garbage;  // sent just before the packet
    };

    static constexpr std::size_t CAPACITY = 64;

    std::mutex mutex;
    std::condition_variable cv;  // items queued or taken, stop
    std::deque<Item> queued;
    std::vector<std::vector<uint32_t>> spare;  // word buffers to reuse
    bool busy = false;  // the framer holds an item
    bool stopping = false;

    std::vector<uint32_t> buffer()
    {
        std::lock_guard lock(mutex);
        if (spare.empty())
            return {};
        std::vector<uint32_t> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    /// Queues an item, waiting while the queue is full; dropped when the
    /// framer has stopped.
    void submit(Item item)
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || queued.size() < CAPACITY; });
        if (stopping)
            return;
        queued.push_back(std::move(item));
        cv.notify_all();
    }

    /// Waits until everything queued has been handed to the board.
    void drain()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || (queued.empty() && !busy); });
    }

    void stop()
    {
        std::lock_guard lock(mutex);
        stopping = true;
        cv.notify_all();
    }
};

Record ttm_record(uint32_t hwAddr, uint32_t converter_handle, uint32_t version)
{
    return Record{.tid = TTM_TID, .version = version, .hwAddr = hwAddr, .size = 0x1000,
                  .metadata = {converter_handle}};
}

struct TTMModel::Shared : std::enable_shared_from_this<Shared> {
    Board* board = nullptr;
    Config config;
    ChannelModel* sync_channel = nullptr;
    uint32_t ts_width = 0;
    uint32_t channel_shift = 0;
    uint64_t ts_mask = 0;
    uint32_t header_mask = 0;
    uint32_t edge_bit = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool alive = true;

    // Settings.
    Stream stream;
    Faults faults;
    uint64_t lost = 0;
    std::vector<uint32_t> filter;
    std::size_t filter_index = 0;
    // The converter inputs (index = channel; may hold nulls) and the edges
    // the stream carries now: the filter, or without one what the inputs
    // capture.
    std::vector<ChannelModel*> inputs;
    std::vector<uint32_t> edges_now;
    std::vector<uint32_t> filter_writes;
    std::vector<uint32_t> enable_writes;
    std::vector<SentTag> injected;

    // The running acquisition.
    bool enabled = false;
    uint64_t generation = 0;
    Stream cur;
    Faults cur_faults;
    std::mt19937_64 rng;
    EventRandom events;  // gaps and channels of the random events
    clock::time_point last_tick;
    clock::time_point started;
    double tag_time = 0;    // tags are produced up to here
    double next_event = 0;  // time of the next random event
    uint64_t sync_period = 0;
    uint64_t next_sync = 0;
    // A correlated source, when the stream has one: drawn up to source_end.
    std::optional<SourceGenerator> source;
    uint64_t source_end = 0;
    std::vector<SourceEvent> source_events;  // one window's, reused

    // Tag-packet assembly and stream packets. The words not yet sent are
    // pending[pending_head..]; sent words are dropped from the front once per
    // cut, not per packet, and the buffers keep their capacity from tick to
    // tick, so a steady stream allocates nothing per tag.
    std::vector<uint32_t> pending;
    std::size_t pending_head = 0;
    std::size_t open_header = NONE_OPEN;
    uint64_t open_key = 0;
    uint32_t open_header_bits = 0;
    std::size_t open_tags = 0;
    std::size_t next_cut = 0;
    unsigned held_ticks = 0;
    uint32_t packets_sent = 0;

    // Framing thread's queue.
    TTMOutbox outbox;

    // What went out, as the framing thread read it back from the words it
    // framed (under records_mutex; the framer never takes `mutex`, which
    // the generator holds while it waits for room in the queue).
    mutable std::mutex records_mutex;
    mutable std::condition_variable records_cv;
    std::vector<SentTag> sent;
    std::size_t sent_total = 0;
    uint64_t checksum = 0;
    std::vector<std::vector<uint32_t>> packets;

    // The framer's reading of the tag stream (framing thread only): words
    // left in the current tag packet, whether its high word is next, and
    // what its header and high word said.
    struct Reader {
        uint32_t remaining = 0;
        bool high_next = false;
        uint64_t base = 0;  // timestamp bits above TS_WIDTH
        uint32_t header_packet = 0;
        uint32_t tag_packets = 0;
    } reader;

    std::size_t garbage = 0;
    std::size_t ends = 0;
    uint64_t generated = 0;
    double streamed_seconds = 0;

    uint8_t sid() const { return static_cast<uint8_t>(config.sid_word & 0xFF); }

    uint32_t read(uint32_t address, uint32_t offset, uint32_t& status)
    {
        std::lock_guard lock(mutex);
        switch (offset) {
            case BIT_TRUNC: return config.bit_trunc;
            case TTM_BIT_NUM_CH: return config.ttm_bit_num_ch;
            case SID: return config.sid_word;
            case INCLUDED_EDGE:
                if (config.included_edge_slave_error) {
                    status = STATUS_SLAVE_ERROR;
                    return 0;
                }
                return config.included_edge ? 1u : 0u;
            case ENABLE: return enabled ? 1u : 0u;
            case LOST_MSW: return static_cast<uint32_t>(lost >> 32);
            case LOST_LSW: return static_cast<uint32_t>(lost);
            case EDGE_FILTER:
                if (!config.edge_filter) {
                    status = STATUS_SLAVE_ERROR;
                    return 0;
                }
                return filter_index < filter.size() ? filter[filter_index] : 0u;
            default: return board->bus().peek(address);
        }
    }

    void write(uint32_t address, uint32_t offset, uint32_t value, uint32_t& status)
    {
        std::unique_lock lock(mutex);
        switch (offset) {
            case ENABLE:
                enable_writes.push_back(value);
                if (value != 0 && !enabled)
                    start_locked();
                else if (value == 0 && enabled)
                    stop_locked();
                break;
            case EDGE_FILTER:
                if (!config.edge_filter) {
                    status = STATUS_SLAVE_ERROR;  // no such register in this firmware
                    break;
                }
                filter_writes.push_back(value);
                if (value & 0x80)
                    filter_index = 0;
                if (filter_index < filter.size())
                    filter[filter_index] = value & 3;
                ++filter_index;
                break;
            case LOST_MSW:
            case LOST_LSW:
            case BIT_TRUNC:
            case TTM_BIT_NUM_CH:
            case SID:
            case INCLUDED_EDGE:
                break;  // read-only
            default: board->bus().poke(address, value);
        }
        cv.notify_all();
    }

    void start_locked()
    {
        cur = stream;
        cur_faults = faults;
        enabled = true;
        ++generation;
        rng.seed(cur.seed + generation);
        events.seed((cur.seed + generation) * 0xD1B54A32D192ED03ull);
        const auto now = clock::now();
        last_tick = now;
        started = now;
        tag_time = static_cast<double>(cur.start_time);
        next_event = tag_time + gap();
        sync_period = config.bit_trunc >= 64 ? 0 : (cur.sync_period_lsb >> config.bit_trunc);
        next_sync = cur.start_time + 1;
        source.reset();
        if (!std::holds_alternative<std::monostate>(cur.source))
            source.emplace(cur.source, 1e12 / static_cast<double>(cur.tag_clock), cur.start_time, cur.seed);
        source_end = cur.start_time;
        pending.clear();
        pending_head = 0;
        open_header = NONE_OPEN;
        open_tags = 0;
        next_cut = 0;
        held_ticks = 0;
        packets_sent = 0;
        schedule_tick(generation);
    }

    void stop_locked()
    {
        const auto now = clock::now();
        produce_locked(now);
        close_tag_packet_locked();
        streamed_seconds += std::chrono::duration<double>(now - started).count();
        enabled = false;
        ++generation;

        // The marker rides with the last data or comes on its own.
        const bool with_data =
            cur_faults.end == End::normal && has_pending() && cur.final_packets.empty() && (rng() & 1);
        if (with_data)
            pending.push_back(0);
        cut_packets_locked(true);
        for (const std::vector<uint32_t>& payload : cur.final_packets)
            send_packet_locked(payload);
        // The marker and what follows it go out behind the stream's packets.
        outbox.drain();
        switch (cur_faults.end) {
            case End::normal:
                if (!with_data)
                    board->push_packet(sid(), {0});
                break;
            case End::delayed: {
                auto self = shared_from_this();
                const auto extra = cur_faults.after_end;
                board->post(
                    [self, extra] {
                        std::lock_guard lock(self->mutex);
                        if (!self->alive)
                            return;
                        // The stream is one sequence of words: a marker that
                        // comes while the next acquisition streams goes
                        // between two of its tag packets, behind every word
                        // produced before it.
                        if (self->enabled) {
                            self->close_tag_packet_locked();
                            self->cut_packets_locked(true);
                        }
                        self->outbox.drain();
                        self->board->push_packet(self->sid(), {0});
                        if (!extra.empty())
                            self->board->push_packet(self->sid(), extra);
                        ++self->ends;
                        self->cv.notify_all();
                    },
                    cur_faults.end_delay);
                return;
            }
            case End::dropped: break;
            case End::bad_crc: {
                const uint32_t marker[1] = {0};
                board->send_bytes(bad_crc_frame(marker));
                break;
            }
        }
        if (!cur_faults.after_end.empty())
            board->push_packet(sid(), cur_faults.after_end);
        ++ends;
    }

    // Without the filter the module streams every edge the inputs react to
    // (their EDGETRIGGER registers), whoever asked for it.
    void refresh_edges_locked()
    {
        if (config.edge_filter) {
            edges_now = filter;
            return;
        }
        edges_now.assign(config.channels, 0);
        for (std::size_t c = 0; c < edges_now.size() && c < inputs.size(); ++c)
            if (inputs[c])
                edges_now[c] = inputs[c]->word(ChannelModel::EDGETRIGGER) & 3;
    }

    double mean_gap() const { return static_cast<double>(cur.tag_clock) / cur.rate; }

    double gap()
    {
        if (cur.rate <= 0)
            return std::numeric_limits<double>::infinity();
        return events.exponential() * mean_gap();
    }

    std::vector<uint8_t> active_event_channels() const
    {
        std::vector<uint8_t> chosen = cur.event_channels;
        if (chosen.empty())
            for (uint32_t c = 1; c < config.channels && c < 256; ++c)
                chosen.push_back(static_cast<uint8_t>(c));
        std::vector<uint8_t> active;
        const uint32_t max_channel = config.ttm_bit_num_ch >= 8 ? 255u : (1u << config.ttm_bit_num_ch) - 1;
        for (uint8_t c : chosen)
            if (c < edges_now.size() && edges_now[c] != 0 && c <= max_channel)
                active.push_back(c);
        return active;
    }

    void schedule_tick(uint64_t gen)
    {
        auto self = shared_from_this();
        board->post([self, gen] { self->tick(gen); }, cur.tick);
    }

    void tick(uint64_t gen)
    {
        std::lock_guard lock(mutex);
        if (!alive || !enabled || gen != generation)
            return;
        produce_locked(clock::now());
        close_tag_packet_locked();
        cut_packets_locked(false);
        // Words left over from a random cut go out at the latest two ticks
        // later, so that a quiet stream still delivers what it has.
        if (!has_pending())
            held_ticks = 0;
        else if (++held_ticks >= 2) {
            cut_packets_locked(true);
            held_ticks = 0;
        }
        if (enabled && gen == generation)
            schedule_tick(gen);
        cv.notify_all();
    }

    void produce_locked(clock::time_point now)
    {
        auto span = now - last_tick;
        last_tick = now;
        if (span > MAX_TICK_SPAN)
            span = MAX_TICK_SPAN;
        const double end_time = tag_time + std::chrono::duration<double>(span).count() * static_cast<double>(cur.tag_clock);

        for (const SentTag& t : injected)
            append_tag_locked(t.channel, t.edge, t.timestamp);
        injected.clear();

        refresh_edges_locked();

        if (source) {
            if (!produce_source_locked(end_time))
                return;  // unplugged: nothing more goes out
            tag_time = end_time;
            return;
        }

        const std::vector<uint8_t> active = active_event_channels();
        const bool syncs = sync_period != 0 && !edges_now.empty() && (edges_now[0] & RISING);
        if (active.empty())
            next_event = std::max(next_event, end_time);
        const double mean = cur.rate > 0 ? mean_gap() : 0.0;
        for (;;) {
            const bool event_due = !active.empty() && next_event < end_time;
            const bool sync_due = syncs && static_cast<double>(next_sync) < end_time;
            if (!event_due && !sync_due)
                break;
            if (sync_due && (!event_due || static_cast<double>(next_sync) <= next_event)) {
                append_tag_locked(0, RISING, next_sync);
                next_sync += sync_period;
                continue;
            }
            // Random events up to the next sync tag (which wins a tie).
            if (!produce_events_locked(active, sync_due ? std::min(end_time, static_cast<double>(next_sync)) : end_time,
                                       mean))
                return;  // unplugged: nothing more goes out
        }
        if (!syncs && sync_period != 0) {
            // The sync input keeps its phase while its tags are filtered out.
            while (static_cast<double>(next_sync) < end_time)
                next_sync += sync_period;
        }
        tag_time = end_time;
    }

    // The random events before `limit`: the streamer's hot loop, tens of
    // millions of tags a second. The same words as one append_tag_locked
    // per event, but with the generator's state in registers and the tag
    // word written straight into the open tag packet when it belongs there.
    // Returns false when the board unplugged.
    bool produce_events_locked(const std::vector<uint8_t>& active, double limit, double mean)
    {
        // Per active channel: the word's channel and fixed edge bits, and
        // whether the edge is drawn (filter BOTH).
        uint32_t bits[256];
        bool drawn[256];
        const std::size_t n = active.size();
        for (std::size_t j = 0; j < n; ++j) {
            const uint8_t c = active[j];
            bits[j] = (static_cast<uint32_t>(c) << channel_shift) |
                      (config.included_edge && edges_now[c] == RISING ? edge_bit : 0u);
            drawn[j] = edges_now[c] == 3;
        }
        const uint64_t keep = ts_width < 24 ? ~(uint64_t(0xFFFFFFFFu) & ~ts_mask) : ~uint64_t(0);
        const unsigned key_shift = ts_width >= 24 ? ts_width : 32;
        const uint32_t random_edge_bit = config.included_edge ? edge_bit : 0u;
        const std::size_t max_tags = cur.max_tags_per_packet;
        const EventRandom::Tables& tables = EventRandom::tables();

        // Events are drawn in batches (times and channels; the edge draws
        // come from their own generator), so that the time of the next event
        // stays in a register while drawing, then turned into tag words.
        constexpr std::size_t BATCH = 256;
        double times[BATCH];
        uint8_t picks[BATCH];
        EventRandom rnd = events;
        double t = next_event;
        std::size_t cut_at = pending_head + EARLY_CUT_WORDS;
        while (t < limit) {
            std::size_t m = 0;
            do {
                // One draw gives the event's channel and the gap to the next.
                const uint64_t r = rnd.next();
                picks[m] = static_cast<uint8_t>(EventRandom::below_bits(r, n));
                times[m] = t;
                t += rnd.exponential(tables, r) * mean;
                ++m;
            } while (m < BATCH && t < limit);
            events = rnd;
            next_event = t;
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t j = picks[i];
                uint32_t edge_word = 0;
                bool rising = true;
                if (drawn[j]) {
                    rising = (rng() & 1) != 0;
                    edge_word = rising ? random_edge_bit : 0u;
                }
                const auto raw = static_cast<uint64_t>(times[i]);
                const uint64_t ts = raw & keep;
                if (open_header != NONE_OPEN && (ts >> key_shift) == open_key && open_tags < max_tags) {
                    pending.push_back(bits[j] | edge_word | static_cast<uint32_t>(ts & ts_mask));
                    ++open_tags;
                    ++generated;
                } else {
                    const uint8_t c = active[j];
                    const uint8_t e = drawn[j] ? (rising ? RISING : FALLING) : static_cast<uint8_t>(edges_now[c]);
                    append_tag_locked(c, e, raw);
                }
                if (pending.size() >= cut_at) {
                    cut_packets_locked(false);
                    if (!enabled)
                        return false;
                    cut_at = pending_head + EARLY_CUT_WORDS;
                }
            }
        }
        return true;
    }

    // The source's events up to `end_time`, handed over in windows of
    // about SOURCE_WINDOW_EVENTS events, so that a tick's words go out in
    // packets as they grow at any rate. Returns false when the board
    // unplugged.
    bool produce_source_locked(double end_time)
    {
        const auto end = static_cast<uint64_t>(end_time);
        const bool syncs = !edges_now.empty() && (edges_now[0] & RISING);
        const double per_unit = source->rate_per_unit(syncs);
        const double span = per_unit > 0 ? std::max(1.0, SOURCE_WINDOW_EVENTS / per_unit) : 0x1p62;
        const auto step = static_cast<uint64_t>(std::min(span, 0x1p62));
        std::size_t cut_at = pending_head + EARLY_CUT_WORDS;
        while (source_end < end) {
            source_end = end - source_end > step ? source_end + step : end;
            source_events.clear();
            source->produce(source_end, syncs, source_events);
            for (const SourceEvent& e : source_events) {
                const uint32_t edges = e.channel < edges_now.size() ? edges_now[e.channel] & e.edges : 0u;
                if (edges == 0)
                    continue;  // filtered out
                append_tag_locked(e.channel, edges == 3 ? e.both_edge : static_cast<uint8_t>(edges), e.timestamp);
                if (pending.size() >= cut_at) {
                    cut_packets_locked(false);
                    if (!enabled)
                        return false;
                    cut_at = pending_head + EARLY_CUT_WORDS;
                }
            }
        }
        return true;
    }

    bool has_pending() const { return pending_head < pending.size(); }

    // The timestamp as the words carry it: bits TS_WIDTH..31 are not
    // carried when the header has no room for them.
    uint64_t carried(uint64_t ts) const
    {
        return ts_width < 24 ? ts & ~(uint64_t(0xFFFFFFFFu) & ~ts_mask) : ts;
    }
    // The timestamp bits that the tags of one tag packet share.
    uint64_t packet_key(uint64_t ts) const { return ts_width >= 24 ? ts >> ts_width : ts >> 32; }
    // A tag word; without the edge bit the host reads every tag as rising.
    uint32_t tag_word(uint8_t channel, uint8_t edge, uint64_t ts) const
    {
        uint32_t word = (static_cast<uint32_t>(channel) << channel_shift) | static_cast<uint32_t>(ts & ts_mask);
        if (config.included_edge && edge == RISING)
            word |= edge_bit;
        return word;
    }

    void append_tag_locked(uint8_t channel, uint8_t edge, uint64_t ts)
    {
        ts = carried(ts);
        const uint64_t key = packet_key(ts);
        if (open_header == NONE_OPEN || key != open_key || open_tags >= cur.max_tags_per_packet) {
            close_tag_packet_locked();
            open_header = pending.size();
            open_key = key;
            open_header_bits = static_cast<uint32_t>(ts) & header_mask;
            open_tags = 0;
            pending.push_back(0);  // N is known when the packet closes
            pending.push_back(static_cast<uint32_t>(ts >> 32));
        }
        pending.push_back(tag_word(channel, edge, ts));
        ++open_tags;
        ++generated;
    }

    void close_tag_packet_locked()
    {
        if (open_header == NONE_OPEN)
            return;
        pending[open_header] = static_cast<uint32_t>(1 + open_tags) | open_header_bits;
        open_header = NONE_OPEN;
        open_tags = 0;
    }

    void cut_packets_locked(bool flush)
    {
        while (has_pending() && enabled_or_flushing(flush)) {
            if (next_cut == 0) {
                std::uniform_int_distribution<std::size_t> size(std::max<std::size_t>(1, cur.min_packet_words),
                                                                std::max<std::size_t>(1, cur.max_packet_words));
                next_cut = size(rng);
            }
            // An open tag packet's header is not final yet: its words wait.
            const std::size_t ready = open_header == NONE_OPEN ? pending.size() : open_header;
            if (ready <= pending_head)
                break;
            const std::size_t left = ready - pending_head;
            if (left < next_cut && !flush)
                break;
            const std::size_t n = std::min(next_cut, left);
            const std::size_t first = pending_head;
            pending_head += n;
            next_cut = 0;
            send_packet_locked(std::span<const uint32_t>(pending).subspan(first, n));
        }
        compact_locked();
    }

    // Drops what has been sent from the front of the buffers (the rest of a
    // tick's words, at most one packet's worth, moves up).
    void compact_locked()
    {
        if (pending_head > 0) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_head));
            if (open_header != NONE_OPEN)
                open_header -= pending_head;
            pending_head = 0;
        }
    }

    bool enabled_or_flushing(bool flush) const { return flush || enabled; }

    void send_packet_locked(std::span<const uint32_t> payload)
    {
        const uint32_t k = packets_sent++;
        TTMOutbox::Item item;
        item.words = outbox.buffer();
        item.words.assign(payload.begin(), payload.end());
        item.index = k;
        item.bad_crc = cur_faults.bad_crc_packet && *cur_faults.bad_crc_packet == k;
        item.record = cur.record;
        if (cur_faults.garbage_before_packet && *cur_faults.garbage_before_packet == k)
            item.garbage = garbage_locked();
        outbox.submit(std::move(item));

        if (cur_faults.unplug_after_packets && packets_sent == *cur_faults.unplug_after_packets) {
            outbox.drain();
            board->unplug();
            streamed_seconds += std::chrono::duration<double>(clock::now() - started).count();
            enabled = false;
            ++generation;
            // Nothing more goes out: drop the unsent words (the caller's
            // loop ends, as the stream is no longer enabled).
            pending_head = pending.size();
        }
    }

    // ---- framing thread

    void frame_loop()
    {
        std::unique_lock lock(outbox.mutex);
        for (;;) {
            outbox.cv.wait(lock, [&] { return outbox.stopping || !outbox.queued.empty(); });
            if (outbox.stopping)
                return;
            TTMOutbox::Item item = std::move(outbox.queued.front());
            outbox.queued.pop_front();
            outbox.busy = true;
            outbox.cv.notify_all();
            lock.unlock();
            frame(item);
            lock.lock();
            outbox.busy = false;
            item.words.clear();
            outbox.spare.push_back(std::move(item.words));
            outbox.cv.notify_all();
        }
    }

    void frame(TTMOutbox::Item& item)
    {
        if (!item.garbage.empty())
            board->send_bytes(std::move(item.garbage));
        std::vector<uint8_t> bytes = item.bad_crc ? bad_crc_frame(item.words) : encode_packet(sid(), item.words);
        record_packet(item);
        board->send_bytes(std::move(bytes));
    }

    // Reads the tags back from a stream packet's words, as the host will:
    // counts them, sums their checksum terms and, when recording, keeps them
    // and the payload.
    void record_packet(const TTMOutbox::Item& item)
    {
        Reader& r = reader;
        if (item.index == 0)
            r = Reader{};
        const uint32_t k = item.index;
        const uint32_t* w = item.words.data();
        const uint32_t* const end = w + item.words.size();
        const uint64_t mask = ts_mask;
        const uint32_t shift = channel_shift;
        const bool edges = config.included_edge;
        const uint32_t ebit = edge_bit;
        std::size_t count = 0;
        uint64_t sum = 0;
        std::vector<SentTag> tags;
        while (w != end) {
            if (r.remaining == 0) {
                // A header (N = 0 is the END OF STREAM marker).
                r.remaining = *w & 0xFFFFFFu;
                r.high_next = r.remaining != 0;
                r.base = *w & header_mask;
                r.header_packet = k;
                if (r.remaining != 0)
                    ++r.tag_packets;
                ++w;
                continue;
            }
            if (r.high_next) {
                r.base |= uint64_t(*w) << 32;
                r.high_next = false;
                --r.remaining;
                ++w;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(r.remaining, static_cast<std::size_t>(end - w));
            const uint64_t base = r.base;
            const auto tag = [&](uint32_t word) {
                return SentTag{.channel = static_cast<uint8_t>(shift >= 32 ? 0u : word >> shift),
                               .edge = !edges || (word & ebit) ? RISING : FALLING,
                               .timestamp = base | (word & mask)};
            };
            if (item.record) {
                for (std::size_t i = 0; i < n; ++i) {
                    SentTag t = tag(w[i]);
                    sum += tag_checksum(t.channel, t.edge, t.timestamp);
                    t.header_packet = r.header_packet;
                    t.word_packet = k;
                    t.tag_packet = r.tag_packets - 1;
                    tags.push_back(t);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const SentTag t = tag(w[i]);
                    sum += tag_checksum(t.channel, t.edge, t.timestamp);
                }
            }
            count += n;
            r.remaining -= static_cast<uint32_t>(n);
            w += n;
        }
        std::lock_guard lock(records_mutex);
        sent_total += count;
        checksum += sum;
        if (item.record) {
            sent.insert(sent.end(), tags.begin(), tags.end());
            packets.push_back(item.words);
        }
        records_cv.notify_all();
    }

    std::vector<uint8_t> garbage_locked()
    {
        std::vector<uint8_t> bytes(cur_faults.garbage_bytes);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        // Ends like a frame, so that the next packet starts clean.
        bytes.insert(bytes.end(), delimiter_size, 0);
        ++garbage;
        return bytes;
    }

    std::vector<uint8_t> bad_crc_frame(std::span<const uint32_t> payload) const
    {
        std::vector<uint32_t> words;
        words.reserve(payload.size() + 2);
        words.push_back(sid());
        words.insert(words.end(), payload.begin(), payload.end());
        words.push_back(crc32c_words(words) ^ 0x00000001u);
        auto bytes = multicobs_encode(words);
        bytes.insert(bytes.end(), delimiter_size, 0);
        return bytes;
    }
};

TTMModel::TTMModel(Board& board, uint32_t base, Config config, ChannelModel* sync_channel)
    : board_(board), base_(base), config_(config), shared_(std::make_shared<Shared>())
{
    Shared& s = *shared_;
    s.board = &board;
    s.config = config;
    s.sync_channel = sync_channel;
    s.filter.assign(config.channels, 0);
    const uint32_t edge_bits = config.included_edge ? 1 : 0;
    s.ts_width = 32 - std::min<uint32_t>(config.ttm_bit_num_ch + edge_bits, 31);
    s.channel_shift = 32 - std::min<uint32_t>(config.ttm_bit_num_ch, 31);
    s.ts_mask = (uint64_t(1) << s.ts_width) - 1;
    s.edge_bit = config.included_edge ? (1u << s.ts_width) : 0u;
    s.header_mask = s.ts_width >= 24 ? static_cast<uint32_t>(0xFFFFFFFFu << s.ts_width) : 0u;
    s.rng.seed(1);

    auto weak = std::weak_ptr<Shared>(shared_);
    hooks_ = board.bus().add_hooks(
        base, base + 0xFFF,
        [weak, base](uint32_t address, uint32_t& status) -> uint32_t {
            auto s = weak.lock();
            return s ? s->read(address, address - base, status) : 0u;
        },
        [weak, base](uint32_t address, uint32_t value, uint32_t& status) {
            if (auto s = weak.lock())
                s->write(address, address - base, value, status);
        });
    framer_ = std::thread([s = shared_] { s->frame_loop(); });
}

TTMModel::~TTMModel()
{
    board_.bus().remove_hooks(hooks_);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
        shared_->enabled = false;
        ++shared_->generation;
    }
    // Packets still queued are dropped, like the board's own queued output.
    shared_->outbox.stop();
    framer_.join();
}

uint32_t TTMModel::ts_width() const
{
    return shared_->ts_width;
}

void TTMModel::set_stream(Stream stream)
{
    uint64_t period_lsb = stream.sync_period_lsb;
    if (!std::holds_alternative<std::monostate>(stream.source)) {
        const uint32_t max_channel = config_.ttm_bit_num_ch >= 8 ? 255u : (1u << config_.ttm_bit_num_ch) - 1;
        check_source(stream.source, config_.channels, max_channel);
        if (stream.sync_period_lsb != 0)
            throw std::invalid_argument("time-tag source: a source brings its own sync; sync_period_lsb must be 0");
        if (stream.tag_clock == 0)
            throw std::invalid_argument("time-tag source: a source needs a tag clock (tag units per second)");
        if (const auto* pulsed = std::get_if<TTMPulsed>(&stream.source)) {
            // What the board measures on its sync input, in converter LSBs.
            const double lsb_per_second = std::ldexp(static_cast<double>(stream.tag_clock),
                                                     static_cast<int>(std::min<uint32_t>(config_.bit_trunc, 64)));
            period_lsb = static_cast<uint64_t>(std::llround(std::min(pulsed->period_ps * 1e-12 * lsb_per_second, 0x1p62)));
        }
    }
    if (shared_->sync_channel)
        shared_->sync_channel->set_period(period_lsb);
    std::lock_guard lock(shared_->mutex);
    shared_->stream = std::move(stream);
}

void TTMModel::set_faults(Faults faults) { set_locked(shared_->mutex, shared_->faults, std::move(faults)); }
void TTMModel::set_lost(uint64_t count) { set_locked(shared_->mutex, shared_->lost, count); }
void TTMModel::set_inputs(std::vector<ChannelModel*> inputs)
{
    set_locked(shared_->mutex, shared_->inputs, std::move(inputs));
}

void TTMModel::inject(std::vector<SentTag> tags)
{
    std::lock_guard lock(shared_->mutex);
    shared_->injected.insert(shared_->injected.end(), tags.begin(), tags.end());
}

std::vector<std::vector<uint32_t>> TTMModel::tag_packets(const std::vector<SentTag>& tags, std::size_t max_tags) const
{
    // The layout is fixed at construction: no lock.
    const Shared& s = *shared_;
    max_tags = std::max<std::size_t>(1, std::min<std::size_t>(max_tags, 0xFFFFFEu));
    std::vector<std::vector<uint32_t>> out;
    uint64_t key = 0;
    for (const SentTag& t : tags) {
        const uint64_t ts = s.carried(t.timestamp);
        if (out.empty() || s.packet_key(ts) != key || out.back().size() - 2 >= max_tags) {
            key = s.packet_key(ts);
            out.push_back({static_cast<uint32_t>(ts) & s.header_mask, static_cast<uint32_t>(ts >> 32)});
        }
        out.back().push_back(s.tag_word(t.channel, t.edge, ts));
    }
    for (std::vector<uint32_t>& packet : out)
        packet[0] |= static_cast<uint32_t>(packet.size() - 1);  // N: the words after the header
    return out;
}

void TTMModel::send_packets(std::vector<std::vector<uint32_t>> payloads)
{
    std::lock_guard lock(shared_->mutex);
    Shared& s = *shared_;
    s.close_tag_packet_locked();
    s.cut_packets_locked(true);
    for (const std::vector<uint32_t>& payload : payloads)
        s.send_packet_locked(payload);
    s.cv.notify_all();
}

SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, bool, streaming, shared_->enabled)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, std::vector<uint32_t>, filter, shared_->filter)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, std::vector<uint32_t>, filter_writes, shared_->filter_writes)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, std::vector<uint32_t>, enable_writes, shared_->enable_writes)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->records_mutex, std::vector<SentTag>, sent, shared_->sent)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->records_mutex, std::size_t, sent_count, shared_->sent_total)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->records_mutex, uint64_t, sent_checksum, shared_->checksum)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->records_mutex, std::vector<std::vector<uint32_t>>, packets,
                       shared_->packets)

void TTMModel::clear_sent()
{
    std::lock_guard lock(shared_->mutex);
    // Packets cut before the clear are counted before it.
    shared_->outbox.drain();
    {
        std::lock_guard records(shared_->records_mutex);
        shared_->sent.clear();
        shared_->sent_total = 0;
        shared_->checksum = 0;
        shared_->packets.clear();
    }
    shared_->garbage = 0;
    shared_->generated = 0;
    shared_->streamed_seconds = 0;
    if (shared_->enabled)
        shared_->started = clock::now();
}

SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, std::size_t, ends, shared_->ends)
SIMBOARD_LOCKED_GETTER(TTMModel, shared_->mutex, std::size_t, garbage_bursts, shared_->garbage)

bool TTMModel::wait_ends(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->ends >= n; });
}

bool TTMModel::wait_sent(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(shared_->records_mutex);
    return shared_->records_cv.wait_for(lock, timeout, [&] { return shared_->sent_total >= n; });
}

double TTMModel::achieved_rate() const
{
    std::lock_guard lock(shared_->mutex);
    double seconds = shared_->streamed_seconds;
    if (shared_->enabled)
        seconds += std::chrono::duration<double>(clock::now() - shared_->started).count();
    return seconds > 0 ? static_cast<double>(shared_->generated) / seconds : 0.0;
}

}  // namespace simboard
