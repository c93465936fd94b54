#pragma once
// Shared by the tests of the pair measurements: a recorded stream (events
// with losses placed between them), random streams of several channels with
// ties and far jumps, and a driver that feeds a measurement the way a group
// does (onStart, events in chunks cut at random places, losses in place,
// onStop), whole or as consecutive parts.

#include "measurements/events.h"
#include "measurements/measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace measure_pairs_support {

using qel_measurements::Channel;
using qel_measurements::Event;
using qel_measurements::LossSpan;
using qel_measurements::Measurement;
using qel_measurements::Timebase;

constexpr double BOARD_FS = 976.5625;
constexpr uint8_t R = QelChannel::RISING;
constexpr uint8_t F = QelChannel::FALLING;
constexpr uint8_t BOTH = QelChannel::BOTH;

inline Event ev(int64_t t, uint16_t input, uint8_t edge = R) { return {t, Event::makeKey(input, edge)}; }

/// An event, or a loss placed between the events around it.
struct Item {
    bool is_loss = false;
    Event event{};
    LossSpan loss{};
};
using Stream = std::vector<Item>;

inline std::vector<Event> eventsOf(const Stream& s) {
    std::vector<Event> v;
    for (const Item& i : s)
        if (!i.is_loss) v.push_back(i.event);
    return v;
}

struct StreamSpec {
    std::size_t events = 1500;
    uint16_t inputs = 4;
    int64_t first = 0;
    int64_t mean_gap = 40;   // steps
    double ties = 0.15;      // a gap of 0
    double jumps = 0.01;     // a gap of `jump`
    int64_t jump = int64_t{1} << 40;
    double losses = 0.0;     // a loss before an event
};

/// Random events on inputs 0..inputs-1, both edges, in time order; losses
/// span from the event before them to the event after them.
inline Stream randomStream(std::mt19937_64& rng, const StreamSpec& spec) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::exponential_distribution<double> gap(1.0 / static_cast<double>(spec.mean_gap));
    std::uniform_int_distribution<int> input(0, spec.inputs - 1);
    Stream s;
    int64_t t = spec.first;
    int64_t prev = t;
    bool loss_pending = false;
    for (std::size_t i = 0; i < spec.events; ++i) {
        if (i != 0) {
            const double x = u(rng);
            if (x < spec.ties) {
            } else if (x < spec.ties + spec.jumps) {
                int64_t next;
                if (!__builtin_add_overflow(t, spec.jump, &next)) t = next;
            } else {
                int64_t next;
                if (!__builtin_add_overflow(t, static_cast<int64_t>(gap(rng)), &next)) t = next;
            }
        }
        if (loss_pending) {
            Item l;
            l.is_loss = true;
            l.loss = {s.empty() ? t : prev, t, false, false};
            s.push_back(l);
            loss_pending = false;
        }
        Item e;
        e.event = ev(t, static_cast<uint16_t>(input(rng)), u(rng) < 0.5 ? R : F);
        s.push_back(e);
        prev = t;
        if (u(rng) < spec.losses) loss_pending = true;
    }
    return s;
}

/// Feeds `items` to a running measurement in chunks of random size (empty
/// chunks too), each loss in its place.
inline void feed(Measurement& m, const Stream& items, std::mt19937_64& rng, std::size_t max_chunk = 64) {
    std::uniform_int_distribution<std::size_t> size(0, max_chunk);
    std::vector<Event> chunk;
    std::size_t want = size(rng);
    auto flush = [&] {
        m.onEvents(chunk);
        chunk.clear();
        want = size(rng);
    };
    for (const Item& i : items) {
        if (i.is_loss) {
            flush();
            m.onLoss(i.loss);
            continue;
        }
        chunk.push_back(i.event);
        if (chunk.size() >= want) flush();
    }
    flush();
}

/// One measured span over `items`, from `start` to `end`.
inline void measure(Measurement& m, const Stream& items, int64_t start, int64_t end, std::mt19937_64& rng,
                    double unit_fs = BOARD_FS) {
    m.onStart(Timebase{unit_fs, start});
    feed(m, items, rng);
    m.onStop(end);
}

inline int64_t firstTime(const Stream& s) {
    for (const Item& i : s)
        if (!i.is_loss) return i.event.time;
    return 0;
}
inline int64_t lastTime(const Stream& s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it)
        if (!it->is_loss) return it->event.time;
    return 0;
}

/// Consecutive parts of a stream cut before events (a loss stays with the
/// part before the cut): each part ends where the next begins, at the time
/// of its first event.
struct Part {
    Stream items;
    int64_t start;
    int64_t end;
};

inline std::vector<Part> cutParts(const Stream& s, std::size_t n_parts, std::mt19937_64& rng) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> at(1, s.size() - 1);
    for (std::size_t k = 1; k < n_parts; ++k) {
        std::size_t c = at(rng);
        while (c < s.size() && s[c].is_loss) ++c;
        cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(s.size());
    std::vector<Part> parts;
    std::size_t from = 0;
    int64_t start = firstTime(s);
    for (const std::size_t c : cuts) {
        Part p;
        p.items.assign(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(c));
        p.start = start;
        p.end = c < s.size() ? s[c].event.time : lastTime(s);
        start = p.end;
        parts.push_back(std::move(p));
        from = c;
    }
    return parts;
}

/// The bin width in steps as the measurements must take it, worked out on
/// its own: the nearest whole step, at least one.
inline int64_t stepsOf(int64_t ps, double unit_fs) {
    return std::max<int64_t>(1, std::llround(static_cast<double>(ps) * 1000.0 / unit_fs));
}

}  // namespace measure_pairs_support
