#pragma once
// Correlated sources of the simulated time-tag stream: what a physicist
// points at the inputs to see a correlation or a lifetime.
//
//   simboard::TTMStream s;
//   s.tag_clock = demo_tag_clock();                 // the board's own steps
//   s.source = simboard::TTMPairs{.channel_a = 1, .channel_b = 2, .rate = 2e5,
//                                 .delay_ps = -1500, .jitter_ps = 40,
//                                 .background_rate = 1e5};
//   s.source = simboard::TTMPulsed{.period_ps = 100000,
//                                  .decays = {{.channel = 1, .lifetime_ps = 3000, .probability = 0.05}}};
//
// Times are drawn in picoseconds of board time and stamped as the board's
// counter does: an event at t gets the timestamp floor(t / unit), where one
// tag unit lasts 1e12 / tag_clock ps (2^BIT_TRUNC converter LSBs of
// period / 2^fine bits each when tag_clock is the board's own). Time runs
// from the acquisition's start_time; rates are per second of board time.
//
// Photon pairs: a Poisson process of pairs at `rate`; each pair puts an
// event on input a at its time t and one on input b at t + delay + jitter,
// the jitter Gaussian with standard deviation jitter_ps (cut at 8 sigma,
// beyond which lie 1e-15 of the pairs), so input b may come first. Each of
// the two inputs also gets uncorrelated events at background_rate.
//
// Pulsed: sync pulses on converter channel 0 every period_ps, the first one
// period after the start; on each decay input a pulse brings an event with
// the decay's probability, delayed after the pulse by an exponential of mean
// lifetime_ps. Each decay input also gets uncorrelated events at
// background_rate.
//
// Every input's events are drawn from a generator of their own, seeded from
// the seed: the events do not depend on how the stream is cut into ticks,
// and a seed gives the same events every time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace simboard {

/// Photon pairs on two inputs over an uncorrelated background.
struct TTMPairs {
    uint8_t channel_a = 1;
    uint8_t channel_b = 2;
    /// Pairs per second.
    double rate = 0;
    /// Mean time of b's event after a's, in ps (negative: b first).
    double delay_ps = 0;
    /// Standard deviation of b's time around a's plus the delay, in ps.
    double jitter_ps = 0;
    /// Uncorrelated events per second on each of the two inputs.
    double background_rate = 0;
};

/// An input that decays after each sync pulse.
struct TTMDecay {
    uint8_t channel = 1;
    /// Mean delay of an event after its pulse, in ps.
    double lifetime_ps = 1000;
    /// Chance of an event on this input per pulse, 0 to 1.
    double probability = 0.01;
};

/// A pulsed sync on converter channel 0 with exponential decays on other
/// inputs.
struct TTMPulsed {
    /// Time between two sync pulses, in ps.
    double period_ps = 100000;
    std::vector<TTMDecay> decays{};
    /// Uncorrelated events per second on each decay input.
    double background_rate = 0;
};

/// No correlated source (the streamer's uncorrelated events), or one.
using TTMSource = std::variant<std::monostate, TTMPairs, TTMPulsed>;

/// Throws std::invalid_argument, naming the setting, when `source` cannot
/// run on a module of `channels` inputs whose tag words hold `max_channel`
/// at most: an input out of range, pair inputs that are the same, a decay
/// on the sync input or two decays on one input, a rate above 1e9 per
/// second, a sync period below 1000 ps, a delay plus 8 jitters or a
/// lifetime beyond 1 ms, a probability outside 0 to 1, anything not finite.
void check_source(const TTMSource& source, uint32_t channels, uint32_t max_channel);

/// One event of a source, in tag units.
struct SourceEvent {
    uint64_t timestamp = 0;
    uint8_t channel = 0;
    /// Edges the event can give: 1 (a sync pulse: its rising edge) or 3.
    uint8_t edges = 3;
    /// The edge it gives on an input whose filter takes both: 1 rising,
    /// 2 falling (a coin per event).
    uint8_t both_edge = 1;

    friend bool operator==(const SourceEvent&, const SourceEvent&) = default;
};

/// Draws a source's events in time order, window by window.
class SourceGenerator {
public:
    /// `unit_ps`: length of one tag unit; `start_time`: the time of the
    /// acquisition's start, in tag units.
    SourceGenerator(const TTMSource& source, double unit_ps, uint64_t start_time, uint64_t seed);

    /// Appends to `out`, ordered by timestamp (then channel), every event
    /// with a timestamp before `end` that no earlier call gave. Without
    /// `syncs` the sync pulses of this window give no events (their input
    /// is filtered out: nothing is drawn for them).
    void produce(uint64_t end, bool syncs, std::vector<SourceEvent>& out);

    /// The sync period in tag units (0 without a pulsed source).
    double sync_period_units() const { return period_units_; }
    /// Events per tag unit on average (with or without the sync pulses'):
    /// what a window of a given length holds.
    double rate_per_unit(bool syncs) const;

    /// SplitMix64: cheap enough for millions of draws a second, and the same
    /// numbers on every platform.
    class Random {
    public:
        explicit Random(uint64_t seed = 0) : state_(seed) {}
        uint64_t next()
        {
            uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        }
        /// Uniform in (0, 1].
        double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
        /// Exponential of mean 1.
        double exponential();
        /// Standard normal.
        double normal();

    private:
        uint64_t state_;
        double spare_ = 0;
        bool has_spare_ = false;
    };

private:
    struct Time {
        uint64_t ticks = 0;  // whole tag units
        double frac = 0;     // and the part of the next, [0, 1)
    };
    // Uncorrelated events on one input (or the pairs' process).
    struct Poisson {
        uint8_t channel = 0;
        std::size_t run = 0;
        double mean_gap = 0;  // tag units
        Random random{};
        Time next{};
    };
    // The events of one decay input: the next pulse that brings one.
    struct Decay {
        uint8_t channel = 0;
        std::size_t run = 0;
        double lifetime = 0;   // tag units
        double log_miss = 0;   // log(1 - probability)
        Random random{};
        uint64_t pulse = 0;
    };

    static void advance(Time& t, double units);
    static uint64_t skip(Decay& d);
    Time pulse_time(uint64_t k) const;
    void produce_window(uint64_t end, bool syncs, std::vector<SourceEvent>& out);

    std::vector<Poisson> poisson_;     // backgrounds, and the pairs' process first when pairs
    std::vector<Decay> decays_;
    bool pairs_ = false;
    uint8_t pair_a_ = 0, pair_b_ = 0;
    double pair_delay_ = 0, pair_jitter_ = 0;  // tag units
    uint64_t pair_lookahead_ = 0;              // tag units
    double period_units_ = 0;
    uint64_t period_whole_ = 0;
    double period_frac_ = 0;
    uint64_t start_ = 0;
    uint64_t produced_ = 0;  // every event before this went out
    uint64_t next_sync_ = 1;  // pulse number
    // Events drawn and not given yet, one run per kind of event; a run
    // that is drawn in time order stays sorted, the others (pair partners
    // and decays, which jitter or lifetimes shuffle a little) are sorted
    // as they come. The runs' due events are merged: cheaper than sorting
    // them all.
    struct Run {
        std::vector<SourceEvent> events;
        bool ordered = true;
    };
    std::size_t add_run(bool ordered);
    std::vector<Run> runs_;
    std::size_t pair_b_run_ = 0, sync_run_ = 0;
    // Scratch of the merge.
    std::vector<std::span<const SourceEvent>> parts_;
    std::vector<SourceEvent> merged_, merging_;
    std::vector<std::size_t> bounds_;
};

}  // namespace simboard
