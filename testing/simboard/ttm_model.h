#pragma once
// Model of the board's time-tag module: its registers and a streamer that
// sends time tags on the module's stream channel the way the firmware does.
//
//   simboard::ConverterBoard conv(board);                    // channels 0..3
//   simboard::TTMModel ttm(board, 0x00040000, {}, &conv.channel(0));
//   img.records.push_back(simboard::ttm_record(0x00040000));
//   ttm.set_stream({.rate = 1e5, .sync_period_lsb = 4096 * 1000});
//   ... host enables (writes 1 to +0x100), disables (writes 0) ...
//   ttm.wait_end();  ttm.sent();                             // what went out
//
// Registers (offsets from the module's address; word 0 holds the type
// identifier, placed by the image):
//   0x04 BIT_TRUNC        timestamp bits the hardware drops (config)
//   0x08 TTM_BIT_NUM_CH   channel bits of a tag word (config)
//   0x0C SID              stream channel in the low byte (config word as is)
//   0x10 INCLUDED_EDGE    1 when tag words carry an edge bit; optionally
//                         answered with the slave error (firmware without it)
//   0x100 enable          1 starts the stream, 0 stops it: the tags so far
//                         are flushed and END OF STREAM follows. A 0 while
//                         stopped sends nothing (an assumption of the model).
//   0x108 / 0x10C         lost-event counter, most significant word first
//                         (set by the test)
//   0x110 edge filter     one write per channel: bits 0-1 the edges (1
//                         rising, 2 falling, 3 both); a write with bit 7 set
//                         restarts at channel 0 (an assumption of the model).
//                         Firmware without it (Config::edge_filter false)
//                         answers the slave error and streams every edge its
//                         inputs capture (set_inputs)
//
// Stream format (on channel SID, each stream packet's payload a run of words;
// tag packets run on across stream packets):
//   tag packet  [header, high word, tag words...]
//     header    bits 0-23 N = words after the header (1 + tags); bits 24-31
//               the timestamp bits TS_WIDTH..31 when TS_WIDTH >= 24
//     high word timestamp bits 32-63, shared by the packet's tags
//     tag word  timestamp bits 0..TS_WIDTH-1, then the edge bit (1 = rising)
//               when INCLUDED_EDGE, then the channel in the top
//               TTM_BIT_NUM_CH bits
//   END OF STREAM: one word 0 (a header with N = 0).
//   TS_WIDTH = 32 - TTM_BIT_NUM_CH - edge bit. A tag packet holds tags that
//   share every bit above TS_WIDTH; the streamer opens a new one whenever
//   those bits change, when a packet is full and at every tick. Timestamps
//   count 2^BIT_TRUNC converter LSBs.
//
// Streamer: while enabled, every tick (1 ms by default) it produces the tags
// of the elapsed real time: random events (a Poisson process at `rate` per
// second) on the event channels whose filter entry is not NONE (edges as the
// filter says, BOTH picks at random), and sync tags on channel 0 every
// sync_period_lsb >> BIT_TRUNC tag units when channel 0's filter has the
// rising edge. A correlated source (`source`, ttm_sources.h: photon pairs,
// or a pulsed sync with decays) takes the place of both: its events go out
// on the inputs whose filter entry is not NONE, with the same edge rules,
// its sync pulses as rising tags on channel 0 when the filter has that edge;
// its times in ps become tag units of 1e12 / tag_clock ps (give the board's
// own, e.g. demo_tag_clock()). Its events are drawn from `seed` alone, so
// every acquisition with the same seed carries the same events. Without
// the filter, the inputs' EDGETRIGGER registers take its place (read at every tick; an input not given reacts to nothing). The sync channel's PERIOD register (converter channel 0,
// when given) holds sync_period_lsb. Tags injected by the test go out first,
// as they are. Tag words are cut into stream packets at random points.
// Everything sent is recorded.
//
// Faults (set_faults, taken at the next enable): the END OF STREAM marker
// sent normally, late (after a delay, possibly in the middle of the next
// acquisition's stream, then between two of its tag packets: the stream is
// one sequence of words, so the marker is where a header is due), never, or
// with a bad CRC; one stream packet with a
// bad CRC; a burst of garbage bytes between two stream packets; an unplug
// after some packets. A host callback that stalls is the test's own doing
// (the model streams on regardless).
//
// Threads: the registers and the streamer run on the board thread; a second
// thread of the model frames the stream packets (multiCOBS, CRC, delimiter)
// and hands them to the board's output in order, recording the tags each
// carries as it goes (sent() and the counts follow what was handed over).
// Anything the model sends besides stream packets (END OF STREAM, an unplug)
// waits until the packets before it have been handed over. The test's
// methods are thread-safe.

#include "board.h"
#include "image_builder.h"
#include "test_timeouts.h"
#include "ttm_sources.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace simboard {

class ChannelModel;

inline constexpr uint32_t TTM_TID = 0x54544D20u;

/// The time-tag module's record: metadata {converter handle}.
Record ttm_record(uint32_t hwAddr, uint32_t converter_handle = 1, uint32_t version = version_word(2, 0, 0));

/// One tag as the streamer sent it. `edge`: 1 rising, 2 falling, as the tag
/// word says (1 when tag words carry no edge bit). `timestamp`: in tag
/// units, as the words carry it (bits TS_WIDTH..31 are not carried when
/// TS_WIDTH < 24 and read 0 here).
struct SentTag {
    uint8_t channel = 0;
    uint8_t edge = 1;
    uint64_t timestamp = 0;
    /// Stream packets (counted from 0 at each enable) that hold the tag's
    /// packet header and its own word.
    uint32_t header_packet = 0;
    uint32_t word_packet = 0;
    /// Tag packet (counted from 0 at each enable) the tag belongs to.
    uint32_t tag_packet = 0;

    bool same_tag(const SentTag& o) const { return channel == o.channel && edge == o.edge && timestamp == o.timestamp; }
};

/// The module's register values and filter size.
struct TTMConfig {
    uint32_t bit_trunc = 0;
    uint32_t ttm_bit_num_ch = 4;
    bool included_edge = true;
    /// INCLUDED_EDGE reads answer the slave error.
    bool included_edge_slave_error = false;
    /// The SID register's whole word (the stream channel is its low byte).
    uint32_t sid_word = 5;
    /// Filter entries (converter channels).
    uint32_t channels = 4;
    /// The module has the edge filter register.
    bool edge_filter = true;
};

/// The streamer's settings.
struct TTMStream {
    /// Events per second over all event channels (not used with a source).
    double rate = 10000;
    /// Channels that get events (those whose filter entry is not NONE
    /// take part); empty: 1 .. channels-1.
    std::vector<uint8_t> event_channels{};
    /// Tag units per second of real time.
    uint64_t tag_clock = 1000000000ull;
    /// Sync period in converter LSBs (0: no sync); also put into the
    /// sync channel's PERIOD register. Must be 0 with a source.
    uint64_t sync_period_lsb = 0;
    /// Time of the first tick's start, in tag units.
    uint64_t start_time = 0xFFFFF000ull;
    std::chrono::microseconds tick{1000};
    /// Most tags in one tag packet.
    std::size_t max_tags_per_packet = 1000;
    /// Stream packet sizes in words, picked at random in this range.
    std::size_t min_packet_words = 1;
    std::size_t max_packet_words = 600;
    uint64_t seed = 1;
    /// Keep every tag sent (sent()); off for long runs, which only count
    /// them and sum tag_checksum() over them.
    bool record = true;
    /// Stream packets sent as they are when the stream stops, after the
    /// tags produced so far and before END OF STREAM (what the firmware
    /// still held at the stop). The test makes them a valid stream.
    std::vector<std::vector<uint32_t>> final_packets{};
    /// A correlated source instead of the uncorrelated events (and instead
    /// of sync_period_lsb's sync). A pulsed source's period, in converter
    /// LSBs (2^BIT_TRUNC per tag unit) rounded to a whole one, goes into the
    /// sync channel's PERIOD register.
    TTMSource source{};
};

/// A checksum term of one tag; sent_checksum() is the wrapping sum of the
/// terms of the tags sent.
inline uint64_t tag_checksum(uint8_t channel, uint8_t edge, uint64_t timestamp)
{
    return (timestamp * 0x9E3779B97F4A7C15ull) ^ (uint64_t(channel) << 56) ^ (uint64_t(edge) << 48);
}

/// How an acquisition's END OF STREAM goes out.
enum class TTMEnd { normal, delayed, dropped, bad_crc };
/// Scripted faults of one acquisition.
struct TTMFaults {
    TTMEnd end = TTMEnd::normal;
    /// For TTMEnd::delayed.
    std::chrono::microseconds end_delay{0};
    /// Words sent in a packet of their own after the END OF STREAM (or
    /// after where it would have been).
    std::vector<uint32_t> after_end{};
    /// This stream packet (counted from 0 at each enable) goes out with
    /// a bad CRC.
    std::optional<uint32_t> bad_crc_packet{};
    /// A burst of garbage bytes (random, with a frame delimiter at its end)
    /// goes on the wire just before this stream packet; the packet itself
    /// follows intact.
    std::optional<uint32_t> garbage_before_packet{};
    std::size_t garbage_bytes = 48;
    /// The board unplugs after this many stream packets.
    std::optional<uint32_t> unplug_after_packets{};
};

class TTMModel {
public:
    static constexpr uint32_t BIT_TRUNC = 0x04;
    static constexpr uint32_t TTM_BIT_NUM_CH = 0x08;
    static constexpr uint32_t SID = 0x0C;
    static constexpr uint32_t INCLUDED_EDGE = 0x10;
    static constexpr uint32_t ENABLE = 0x100;
    static constexpr uint32_t LOST_MSW = 0x108;
    static constexpr uint32_t LOST_LSW = 0x10C;
    static constexpr uint32_t EDGE_FILTER = 0x110;

    using Config = TTMConfig;
    using Stream = TTMStream;
    using End = TTMEnd;
    using Faults = TTMFaults;

    /// `sync_channel`: converter channel 0, whose PERIOD shows the sync
    /// period (may be null).
    TTMModel(Board& board, uint32_t base, Config config = {}, ChannelModel* sync_channel = nullptr);
    /// Stops the streamer (a tick already queued does nothing).
    ~TTMModel();
    TTMModel(const TTMModel&) = delete;
    TTMModel& operator=(const TTMModel&) = delete;

    uint32_t base() const { return base_; }
    const Config& config() const { return config_; }
    uint8_t sid() const { return static_cast<uint8_t>(config_.sid_word & 0xFF); }
    uint32_t ts_width() const;

    /// Takes effect at the next enable (the sync period at once). Throws
    /// std::invalid_argument for a source the module cannot run (see
    /// check_source), a source with sync_period_lsb or without a tag clock.
    void set_stream(Stream stream);
    void set_faults(Faults faults);
    void set_lost(uint64_t count);
    /// The converter inputs, index = channel (nulls allowed): without the
    /// edge filter their EDGETRIGGER registers say which edges go out.
    void set_inputs(std::vector<ChannelModel*> inputs);
    /// Sent at the next tick while streaming, in order, before anything
    /// generated. header_packet/word_packet are filled in when sent.
    void inject(std::vector<SentTag> tags);
    /// The tag packets the firmware makes of `tags` (in stream order), each
    /// as its words: a packet opens whenever the timestamp bits above
    /// TS_WIDTH (above 31 when TS_WIDTH < 24) change and when one holds
    /// `max_tags` tags. For send_packets or final_packets, cut into stream
    /// packets as the test likes.
    std::vector<std::vector<uint32_t>> tag_packets(const std::vector<SentTag>& tags,
                                                   std::size_t max_tags = 1000) const;
    /// Sends these stream packets as they are, at once, behind the tag
    /// packets produced so far (the open one is closed first). The test
    /// makes them a valid stream; they are read back and recorded like the
    /// streamer's own.
    void send_packets(std::vector<std::vector<uint32_t>> payloads);

    // ---- observation ----
    bool streaming() const;
    /// Current filter entries (one per channel).
    std::vector<uint32_t> filter() const;
    /// Raw words written to the filter register, in order.
    std::vector<uint32_t> filter_writes() const;
    std::vector<uint32_t> enable_writes() const;
    /// Tags sent since the last clear, in order (only while recording).
    std::vector<SentTag> sent() const;
    /// Tags sent since the last clear, recorded or not, and their checksum.
    std::size_t sent_count() const;
    uint64_t sent_checksum() const;
    /// Garbage bursts sent since the last clear.
    std::size_t garbage_bursts() const;
    /// Payloads of the stream packets sent since the last clear (the bad
    /// CRC one as it was meant).
    std::vector<std::vector<uint32_t>> packets() const;
    void clear_sent();
    /// Number of completed stream ends (END OF STREAM handled: sent, delayed
    /// or dropped) since construction.
    std::size_t ends() const;
    /// Waits until `ends()` reaches `n`.
    bool wait_ends(std::size_t n, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// Waits until at least `n` tags were sent since the last clear (counted
    /// whether recorded or not).
    bool wait_sent(std::size_t n, std::chrono::milliseconds timeout = qel_test::answerTimeout) const;
    /// Tags generated per second of streaming (over all acquisitions since
    /// the last clear).
    double achieved_rate() const;

private:
    struct Shared;

    Board& board_;
    const uint32_t base_;
    const Config config_;
    int hooks_ = 0;
    std::shared_ptr<Shared> shared_;
    std::thread framer_;  // frames the stream packets (see ttm_model.cpp)
};

}  // namespace simboard
