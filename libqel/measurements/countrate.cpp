/*
 * Counts events per channel and turns the counts into rates over the time really measured. onStart
 * opens a span, onEvents, onLoss and onTime carry it forward, and onStop folds its length and
 * losses into the done_ totals, so that several spans add up until onClear. Events with a key
 * inside the table go into one counter per key, others into one counter per listed channel, and
 * getData joins the two. Stopped objects on the same channels can be merged, and a stopped one can
 * be saved and loaded.
 */
#include "measurements/countrate.h"

#include "state_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qel_measurements {

namespace {

void checkChannels(const std::vector<Channel>& channels) {
    if (channels.empty()) throw std::invalid_argument("At least one channel is needed");
    for (const Channel& c : channels)
        if (c.edge != QelChannel::RISING && c.edge != QelChannel::FALLING && c.edge != QelChannel::BOTH)
            throw std::invalid_argument("A channel's edge is RISING, FALLING or BOTH");
}

}  // namespace

CountRate::CountRate(std::vector<Channel> channels) : chans(std::move(channels)) {
    checkChannels(chans);
    // One slot per listed channel, so index i means the same channel in chans, in virtual_counts
    // and in the vectors of getData.
    virtual_counts.assign(chans.size(), 0);
}

void CountRate::onStart(const Timebase& timebase) {
    // Steps of different units cannot be added up, so another unit is accepted only while no
    // measured time has been summed.
    if (unit != 0 && unit != timebase.unit_fs && done_steps != 0)
        throw std::logic_error("A count rate measured in one timestamp unit cannot go on in another; clear it first");
    unit = timebase.unit_fs;
    running = true;
    span_start = timebase.start;
    reached = timebase.start;
    tally.reset(timebase.start);
}

void CountRate::onEvents(std::span<const Event> events) {
    for (const Event& e : events) {
        if (e.key < key_counts.size()) {
            ++key_counts[e.key];
        } else {
            // A key beyond the table is compared with every listed channel, so a channel listed
            // twice counts the event twice.
            for (std::size_t i = 0; i < chans.size(); ++i)
                if (matches(chans[i], e)) ++virtual_counts[i];
        }
    }
    // Spans are half-open: an event at 99 means that the time up to 100 is covered.
    if (!events.empty()) reached = std::max(reached, events.back().time + 1);
}

void CountRate::onLoss(const LossSpan& span) { tally.add(span); }

void CountRate::onTime(int64_t now) { reached = std::max(reached, now); }

void CountRate::onStop(int64_t end) {
    if (!running) return;
    running = false;
    // The tally has to be finished at `end` before its sums are taken over into the totals.
    tally.finish(end);
    done_steps += std::max<int64_t>(end - span_start, 0);
    done_lost += tally.lostSteps();
    done_losses += tally.count();
    done_flagged = done_flagged || tally.incomplete();
    tally.reset(end);
}

void CountRate::onClear() {
    key_counts.fill(0);
    std::fill(virtual_counts.begin(), virtual_counts.end(), 0);
    done_steps = 0;
    done_lost = 0;
    done_losses = 0;
    done_flagged = false;
    // A clear in the middle of a span restarts it at the time reached, so that time from before
    // the clear does not dilute the new rates.
    if (running) span_start = reached;
    tally.reset(span_start);
}

CountRate::Data CountRate::getData() const {
    std::lock_guard l(mutex());
    Data d;
    d.unit_fs = unit;
    d.measured_steps = done_steps + (running ? reached - span_start : 0);
    // A loss may extend past the time reached so far; the cap keeps the live time from going
    // negative.
    d.lost_steps = done_lost + (running ? std::min(tally.lostSteps(), reached - span_start) : 0);
    d.losses = done_losses + (running ? tally.count() : 0);
    d.incomplete = done_flagged || (running && tally.incomplete());
    // With a unit of 1000 fs, 3e12 steps measured and 1e12 lost leave 2 s, so 500 counts give 250
    // Hz. Without live time the rate is NaN.
    const double seconds = static_cast<double>(d.measured_steps - d.lost_steps) * unit * 1e-15;
    for (std::size_t i = 0; i < chans.size(); ++i) {
        uint64_t n = virtual_counts[i];
        const Channel& c = chans[i];
        if (c.input < 256) {
            // An edge of BOTH passes both tests and sums the two counters.
            if (c.edge != QelChannel::FALLING) n += key_counts[Event::makeKey(c.input, QelChannel::RISING)];
            if (c.edge != QelChannel::RISING) n += key_counts[Event::makeKey(c.input, QelChannel::FALLING)];
        }
        d.counts.push_back(n);
        d.rates_hz.push_back(seconds > 0 ? static_cast<double>(n) / seconds
                                         : std::numeric_limits<double>::quiet_NaN());
    }
    return d;
}

void CountRate::mergeNext(const Measurement& next) {
    if (&next == this) throw std::logic_error("A measurement cannot merge with itself");
    const auto* o = dynamic_cast<const CountRate*>(&next);
    if (!o || o->chans != chans) throw std::logic_error("Only a count rate on the same channels merges into a count rate");
    // Only the other object is locked here; measure_file holds this one's mutex around the call.
    std::lock_guard other(o->mutex());
    if (running || o->running) throw std::logic_error("Count rates merge when both are stopped");
    if (unit != 0 && o->unit != 0 && unit != o->unit && done_steps != 0)
        throw std::logic_error("Count rates in different timestamp units do not merge");
    // Sums that would wrap (only a forged or damaged loaded state comes
    // near) are refused before anything changes.
    std::array<uint64_t, 1024> keys;
    std::vector<uint64_t> virt(virtual_counts.size());
    int64_t steps = 0, lost_steps = 0;
    uint64_t n_losses = 0;
    bool wraps = __builtin_add_overflow(done_steps, o->done_steps, &steps) ||
                 __builtin_add_overflow(done_lost, o->done_lost, &lost_steps) ||
                 __builtin_add_overflow(done_losses, o->done_losses, &n_losses);
    for (std::size_t k = 0; k < keys.size(); ++k)
        wraps |= __builtin_add_overflow(key_counts[k], o->key_counts[k], &keys[k]);
    for (std::size_t i = 0; i < virt.size(); ++i)
        wraps |= __builtin_add_overflow(virtual_counts[i], o->virtual_counts[i], &virt[i]);
    if (wraps) throw std::overflow_error("A count or the measured time of the merged count rate would overflow");
    // A side without a unit must not erase the unit of the other.
    if (o->unit != 0) unit = o->unit;
    key_counts = keys;
    virtual_counts = std::move(virt);
    done_steps = steps;
    done_lost = lost_steps;
    done_losses = n_losses;
    done_flagged = done_flagged || o->done_flagged;
}

std::unique_ptr<Measurement> CountRate::freshCopy() const { return std::make_unique<CountRate>(chans); }

std::string CountRate::saveState() const {
    std::lock_guard l(mutex());
    if (running) throw std::logic_error("A running count rate cannot save its state; stop it first");
    // loadState reads the fields back in exactly this order.
    state::Writer w(state::Kind::COUNT_RATE);
    state::writeChannels(w, chans);
    std::vector<uint64_t> keys(key_counts.begin(), key_counts.end());
    w.vec(keys);
    w.vec(virtual_counts);
    w.f64(unit);
    w.i64(span_start);
    w.i64(reached);
    w.i64(done_steps);
    w.i64(done_lost);
    w.u64(done_losses);
    w.flag(done_flagged);
    tally.saveTo(w);
    return std::move(w).finish();
}

void CountRate::loadState(std::string_view bytes) {
    std::lock_guard l(mutex());
    if (running) throw std::logic_error("A running count rate cannot load a state; stop it first");
    state::Reader r(bytes, state::Kind::COUNT_RATE);
    if (state::readChannels(r) != chans) r.fail("it was saved with other channels");
    const auto keys = r.vec<uint64_t>(key_counts.size());
    r.check(keys.size() == key_counts.size(), "the counts per key are cut short");
    auto virt = r.vec<uint64_t>(chans.size());
    r.check(virt.size() == chans.size(), "the counts per channel are cut short");
    const double u = r.f64();
    // Zero passes, since onStart and mergeNext take it as no unit set yet; NaN fails the first
    // comparison.
    r.check(u >= 0 && std::isfinite(u), "the timestamp step is not a number");
    const int64_t start = r.i64();
    const int64_t reach = r.i64();
    const int64_t steps = r.i64();
    const int64_t lost_steps = r.i64();
    r.check(steps >= 0 && lost_steps >= 0 && lost_steps <= steps, "the measured or lost time is out of range");
    const uint64_t n_losses = r.u64();
    const bool fl = r.flag();
    LossTally t;
    t.loadFrom(r);
    r.end();
    // Members change only from here on, so an exception while reading leaves the old state whole.
    std::copy(keys.begin(), keys.end(), key_counts.begin());
    virtual_counts = std::move(virt);
    unit = u;
    span_start = start;
    reached = reach;
    done_steps = steps;
    done_lost = lost_steps;
    done_losses = n_losses;
    done_flagged = fl;
    tally = t;
}

}  // namespace qel_measurements
