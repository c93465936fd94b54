#pragma once
// Plain references for the measurement tests: the group's documented rules
// (delays, the too-late rule, the measured span) and the count rate and
// counter by brute force, with plain division.

#include "measurements/events.h"
#include "modules/ttmmeasurement.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

namespace measure_test {

using qel_measurements::Channel;
using qel_measurements::Event;

struct RefStream {
    std::vector<Event> events;  // in the span, in time order (ties in stream order)
    int64_t start = 0, end = 0;
    uint64_t dropped = 0;       // records too late
    std::vector<int64_t> dropped_at;
};

/// `delay`: steps per (input, edge) key; `tol`: reorder tolerance in steps;
/// `duration`: a timed span's steps (0: to the end of the records; a timed
/// span the records do not complete is stopped after them).
inline RefStream referenceStream(std::span<const ttm_measurement> recs, const std::map<uint32_t, int64_t>& delay,
                                 int64_t tol, int64_t duration = 0) {
    RefStream r;
    if (recs.empty()) return r;
    int64_t dmin = 0;
    for (const auto& [k, d] : delay) dmin = std::min(dmin, d);
    r.start = static_cast<int64_t>(recs[0].timestamp);
    const int64_t limit = duration ? r.start + duration : std::numeric_limits<int64_t>::max();
    int64_t rmax = 0;
    bool have = false;
    bool reached = false;  // the timed span ended by itself
    std::vector<Event> all;
    for (const ttm_measurement& rec : recs) {
        const uint32_t key = Event::makeKey(rec.channel, rec.edge);
        const auto it = delay.find(key);
        const int64_t raw = static_cast<int64_t>(rec.timestamp);
        const int64_t t = raw + (it == delay.end() ? 0 : it->second);
        if (have && t < rmax - tol + dmin) {
            ++r.dropped;
            r.dropped_at.push_back(t);
        } else {
            all.push_back({t, key});
        }
        if (!have || raw > rmax) {
            rmax = raw;
            have = true;
            if (rmax - tol + dmin >= limit) {
                reached = true;
                break;
            }
        }
    }
    // A timed span stopped before it ended by itself ends where a stop ends
    // it: at the largest timestamp plus one.
    r.end = reached ? limit : std::min(limit, rmax + 1);
    std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    for (const Event& e : all)
        if (e.time >= r.start && e.time < r.end) r.events.push_back(e);
    return r;
}

inline std::vector<uint64_t> referenceCounts(const RefStream& s, const std::vector<Channel>& channels) {
    std::vector<uint64_t> c(channels.size(), 0);
    for (const Event& e : s.events)
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (qel_measurements::matches(channels[i], e)) ++c[i];
    return c;
}

struct RefBins {
    uint64_t first = 0;
    std::size_t bins = 0;
    std::vector<uint64_t> counts;  // [c * bins + b]
    std::vector<int64_t> edges;
};

/// The last `n` bins of width `w` steps from the span's start.
inline RefBins referenceBins(const RefStream& s, const std::vector<Channel>& channels, int64_t w, std::size_t n) {
    RefBins r;
    if (s.end <= s.start) return r;
    const auto total = static_cast<uint64_t>((s.end - 1 - s.start) / w + 1);
    r.first = total > n ? total - n : 0;
    r.bins = static_cast<std::size_t>(total - r.first);
    r.counts.assign(channels.size() * r.bins, 0);
    for (const Event& e : s.events) {
        const auto b = static_cast<uint64_t>((e.time - s.start) / w);
        if (b < r.first) continue;
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (qel_measurements::matches(channels[i], e)) ++r.counts[i * r.bins + (b - r.first)];
    }
    for (std::size_t b = 0; b < r.bins; ++b) r.edges.push_back(s.start + static_cast<int64_t>(r.first + b) * w);
    r.edges.push_back(std::min(s.end, s.start + static_cast<int64_t>(total) * w));
    return r;
}

}  // namespace measure_test
