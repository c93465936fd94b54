#pragma once
// The loss account every measurement keeps: how many losses touched its
// measured span, how much of that span's board time they may cover (their
// union, clipped to the span), and whether the result is incomplete.
//
// A span covers [from, to) of board time: `from` is the last event before
// the loss, `to` the first after it, and both of those events were seen. A
// span with from == to (one record dropped at that time, or a loss of
// unknown place) counts as a loss but covers no time. Spans mostly come in
// order; one that reaches back (a record dropped for coming too late) is
// merged into the union all the same, so time is never counted twice.

#include "measurements/events.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qel_measurements {

class LossTally {
public:
    /// A measured span begins at `start`; the account is emptied.
    void reset(int64_t start) noexcept {
        covered.clear();
        folded = 0;
        folded_until = std::numeric_limits<int64_t>::min();
        span_start = start;
        span_end = std::numeric_limits<int64_t>::max();
        losses = 0;
        open = false;
        open_since = 0;
        flagged = false;
    }

    /// A loss placed in the stream. An open start reaches back to the span's
    /// start; an open end reaches to the span's end (closed by finish).
    void add(const LossSpan& s) {
        ++losses;
        const int64_t from = s.open_from ? span_start : std::max(s.from, span_start);
        if (s.open_to) {
            if (!open || from < open_since) open_since = from;
            open = true;
            return;
        }
        cover(from, std::min(s.to, span_end));
    }

    /// The source says data may be missing though no loss was placed (a file
    /// marked incomplete).
    void markIncomplete() noexcept { flagged = true; }

    /// The measured span ends at `end`: open losses reach to it, and the
    /// lost time is clipped to it.
    void finish(int64_t end) {
        span_end = end;
        if (open) {
            cover(open_since, end);
            open = false;
        }
        while (!covered.empty() && covered.back().first >= end) covered.pop_back();
        if (!covered.empty() && covered.back().second > end) covered.back().second = end;
    }

    /// Folds the account of the next consecutive part into this one (both
    /// finished; the next part's span starts where this one's ends).
    void mergeNext(const LossTally& next) {
        // Parts loaded from saved states may hold lost times whose sum no
        // count can hold: refused before anything changes.
        int64_t total = 0;
        const auto add = [&](int64_t from, int64_t to) {
            int64_t d = 0;
            if (__builtin_sub_overflow(to, from, &d) || __builtin_add_overflow(total, d, &total))
                throw std::overflow_error("The lost time of the merged parts is out of range");
        };
        add(0, folded);
        add(0, next.folded);
        for (const auto& c : covered) add(c.first, c.second);
        for (const auto& c : next.covered) add(c.first, c.second);
        losses += next.losses;
        flagged = flagged || next.flagged;
        folded += next.folded;
        folded_until = std::max(folded_until, next.folded_until);
        for (const auto& c : next.covered) cover(c.first, c.second);
        span_end = next.span_end;
    }

    uint64_t count() const noexcept { return losses; }
    /// Steps of the measured span that losses may cover.
    int64_t lostSteps() const noexcept {
        int64_t sum = folded;
        for (const auto& c : covered) sum += c.second - c.first;
        return sum;
    }
    bool incomplete() const noexcept { return flagged || losses != 0; }

    /// The account as fields of a saved state (Measurement::saveState): `W`
    /// appends little-endian numbers, `R` reads them back and throws on a
    /// value the account cannot hold.
    template <class W>
    void saveTo(W& w) const {
        w.u64(covered.size());
        for (const auto& c : covered) {
            w.i64(c.first);
            w.i64(c.second);
        }
        w.i64(folded);
        w.i64(folded_until);
        w.i64(span_start);
        w.i64(span_end);
        w.u64(losses);
        w.flag(open);
        w.i64(open_since);
        w.flag(flagged);
    }
    template <class R>
    void loadFrom(R& r) {
        LossTally t;
        const std::size_t n = r.length(FOLD_AT, 16);
        int64_t sum = 0;  // lostSteps() must not overflow
        for (std::size_t i = 0; i < n; ++i) {
            const int64_t from = r.i64();
            const int64_t to = r.i64();
            // Sorted and disjoint, as cover() keeps them.
            r.check(from < to && (t.covered.empty() || from > t.covered.back().second), "a lost span is out of order");
            int64_t len = 0;
            r.check(!__builtin_sub_overflow(to, from, &len) && !__builtin_add_overflow(sum, len, &sum),
                    "the lost time is out of range");
            t.covered.emplace_back(from, to);
        }
        t.folded = r.i64();
        r.check(t.folded >= 0 && !__builtin_add_overflow(sum, t.folded, &sum), "the folded lost time is out of range");
        t.folded_until = r.i64();
        t.span_start = r.i64();
        t.span_end = r.i64();
        t.losses = r.u64();
        t.open = r.flag();
        t.open_since = r.i64();
        t.flagged = r.flag();
        *this = std::move(t);
    }

private:
    // Keeps `covered` sorted and disjoint; spans in order append or extend
    // the last interval.
    void cover(int64_t from, int64_t to) {
        from = std::max(from, folded_until);
        if (to <= from) return;
        if (covered.size() >= FOLD_AT) fold();
        if (covered.empty() || from > covered.back().second) {
            covered.emplace_back(from, to);
            return;
        }
        if (from >= covered.back().first) {
            covered.back().second = std::max(covered.back().second, to);
            return;
        }
        covered.emplace_back(from, to);
        std::sort(covered.begin(), covered.end());
        std::size_t w = 0;
        for (std::size_t r = 1; r < covered.size(); ++r) {
            if (covered[r].first <= covered[w].second) {
                covered[w].second = std::max(covered[w].second, covered[r].second);
            } else {
                covered[++w] = covered[r];
            }
        }
        covered.resize(w + 1);
    }

    // Bounded memory over hours of losses: all but the newest intervals are
    // summed up; a span reaching back further than those is counted from
    // where they end.
    static constexpr std::size_t FOLD_AT = 4096;
    static constexpr std::size_t KEEP = 64;
    void fold() {
        const std::size_t k = covered.size() - KEEP;
        for (std::size_t i = 0; i < k; ++i) folded += covered[i].second - covered[i].first;
        folded_until = covered[k - 1].second;
        covered.erase(covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(k));
    }

    std::vector<std::pair<int64_t, int64_t>> covered;
    int64_t folded = 0;
    int64_t folded_until = std::numeric_limits<int64_t>::min();
    int64_t span_start = 0;
    int64_t span_end = std::numeric_limits<int64_t>::max();
    uint64_t losses = 0;
    bool open = false;
    int64_t open_since = 0;
    bool flagged = false;
};

}  // namespace qel_measurements
