#pragma once
// The loss account every measurement keeps: how many losses touched its
// measured span, how much of that span's board time they may cover (their
// union, clipped to the span), and whether the result is incomplete. Spans
// come in stream order, so the union is kept as one running edge.

#include "measurements/events.h"

#include <algorithm>
#include <cstdint>

namespace qel_measurements {

class LossTally {
public:
    /// A measured span begins at `start`; the account is emptied.
    void reset(int64_t start) noexcept {
        *this = LossTally{};
        span_start = start;
        covered_until = start;
    }

    /// A loss placed in the stream. An open start reaches back to the span's
    /// start; an open end reaches to the span's end (closed by finish).
    void add(const LossSpan& s) noexcept {
        ++losses;
        const int64_t from = s.open_from ? span_start : std::max(s.from, span_start);
        if (s.open_to) {
            if (!open) {
                open = true;
                open_since = std::max(from, covered_until);
            }
            return;
        }
        cover(from, s.to);
    }

    /// The source says data may be missing though no loss was placed (a file
    /// marked incomplete).
    void markIncomplete() noexcept { flagged = true; }

    /// The measured span ends at `end`: open losses reach to it, and the
    /// lost time is clipped to it.
    void finish(int64_t end) noexcept {
        if (open) {
            cover(open_since, end);
            open = false;
        }
        if (lost_steps > 0 && covered_until > end) lost_steps -= covered_until - std::max(end, covered_from_last);
        covered_until = std::min(covered_until, end);
    }

    /// Folds the account of the next consecutive part into this one.
    void mergeNext(const LossTally& next) noexcept {
        losses += next.losses;
        flagged = flagged || next.flagged;
        lost_steps += next.lost_steps;
        covered_until = std::max(covered_until, next.covered_until);
    }

    uint64_t count() const noexcept { return losses; }
    /// Steps of the measured span that losses may cover.
    int64_t lostSteps() const noexcept { return lost_steps; }
    bool incomplete() const noexcept { return flagged || losses != 0; }

private:
    void cover(int64_t from, int64_t to) noexcept {
        from = std::max(from, covered_until);
        if (to <= from) return;
        lost_steps += to - from;
        covered_from_last = from;
        covered_until = to;
    }

    int64_t span_start = 0;
    int64_t covered_until = 0;
    int64_t covered_from_last = 0;
    int64_t lost_steps = 0;
    uint64_t losses = 0;
    bool open = false;
    int64_t open_since = 0;
    bool flagged = false;
};

}  // namespace qel_measurements
