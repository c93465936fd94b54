#pragma once
// Counter (time trace): the events of each channel in consecutive bins of
// board time, the last n bins kept.
//
//   bin of an event at time t = base + floor((t - origin) / w)
//
// w: the bin width in force, binwidth_ps rounded to whole timestamp steps
// (at least one); origin: the start of the measured span (of the whole
// recording when parts are measured); base: the bins of earlier spans
// (after stop and start, bins go on where they ended). The division is a
// multiplication by a precomputed reciprocal (BinDivider), never a division
// per event.
//
// A bin is complete once the stream has passed its end, or the span has
// stopped (its last bin then ends with the span, shorter than w). Reads
// return complete bins only, oldest first, with a sequence number: a
// removing read hands each bin out exactly once, whatever the other reads
// do; bins that left the last n before any removing read took them show as
// a gap in the sequence numbers (`dropped_bins`), never silently.
//
// Losses: a bin that a placed loss touches (the loss's span from the last
// event before it up to, not including, the first event after it; a loss of
// no width touches the bin of its instant) is marked in `lost`.
//
// Merging parts: bins are numbered from the recording's start in every part,
// so the bin a part boundary cuts is added up from both parts.

#include "measurements/bindivider.h"
#include "measurements/losstally.h"
#include "measurements/measurement.h"
#include "qel_export.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_measurements {

class QEL_EXPORT Counter : public Measurement {
public:
    /// std::invalid_argument for no channel, a bad edge, a bin width below
    /// 1 ps, no bin, or more than 2^28 counts kept.
    Counter(std::vector<Channel> channels, int64_t binwidth_ps, std::size_t n_bins);

    struct Data {
        std::size_t channels = 0;
        /// Bins returned (at most n).
        std::size_t bins = 0;
        /// counts[c * bins + b]: channel c (in the order given), bin b.
        std::vector<uint64_t> counts;
        /// Per bin: 1 when a loss touched it.
        std::vector<uint8_t> lost;
        /// bins + 1 edges in timestamp steps (exact): each bin's start, then
        /// the last bin's end.
        std::vector<int64_t> edges_steps;
        /// Femtoseconds of one step (0 before the first start).
        double unit_fs = 0;
        /// The bin width in force, in steps.
        int64_t binwidth_steps = 0;
        /// Sequence number of the first bin returned (0: the first bin).
        uint64_t first_bin = 0;
        /// Removing read: bins lost between the previous removing read and
        /// this one (they left the last n unread). Otherwise 0.
        uint64_t dropped_bins = 0;
        /// Losses in the measured span; data may be missing.
        uint64_t losses = 0;
        bool incomplete = false;

        /// The edges in picoseconds (exact for the board's step).
        std::vector<double> edges_ps() const;
    };
    /// The complete bins kept (with `remove`: those no removing read has
    /// taken yet, which are then gone).
    Data getData(bool remove = false);
    /// The bin width asked for, and the one in force (steps; 0 before the
    /// first start).
    int64_t binwidth_ps() const noexcept { return width_ps; }
    int64_t binwidth_steps() const;
    std::size_t n_bins() const noexcept { return n; }
    const std::vector<Channel>& channels() const noexcept { return chans; }

    void onStart(const Timebase& timebase) override;
    void onEvents(std::span<const Event> events) override;
    void onLoss(const LossSpan& span) override;
    void onTime(int64_t now) override;
    void onStop(int64_t end) override;
    void onClear() override;
    void mergeNext(const Measurement& next) override;
    std::unique_ptr<Measurement> freshCopy() const override;
    /// Measurement::saveState and loadState (stopped only).
    std::string saveState() const override;
    void loadState(std::string_view state) override;

private:
    std::size_t slot(uint64_t seq) const noexcept { return static_cast<std::size_t>(seq % ring); }
    void open(uint64_t seq);
    void advance(uint64_t seq);
    void markLost(int64_t from, int64_t to);
    void setHigh() noexcept;

    std::vector<Channel> chans;
    int64_t width_ps;
    std::size_t n;
    std::size_t ring;
    std::size_t nch;
    std::array<int16_t, 1024> key_slot{};  // -1: none, -2: several channels
    // Ring of n + 1 bins (n complete, the running one).
    std::vector<uint64_t> counts;
    std::vector<uint8_t> lost;
    std::vector<int64_t> starts, ends;

    double unit = 0;
    int64_t w = 0;
    BinDivider div;
    int64_t origin = 0;
    int64_t span_start = 0;
    uint64_t base = 0;
    bool any = false;      // a span has started since the last clear
    bool running = false;
    uint64_t cur = 0;      // the running (or, stopped, the last) bin
    uint64_t complete = 0; // bins before this are complete
    uint64_t lowest = 0;   // the oldest bin in the ring
    uint64_t removed = 0;  // bins before this were handed out by a removing read
    uint64_t* cur_counts = nullptr;
    int64_t cur_hi = 0;  // the running bin's end on the grid
    std::vector<std::pair<int64_t, int64_t>> pending_lost;  // losses reaching into bins not opened yet
    uint64_t losses = 0;
    bool flagged = false;
};

}  // namespace qel_measurements
