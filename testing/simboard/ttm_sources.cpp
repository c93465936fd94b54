#include "ttm_sources.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace simboard {

namespace {

// The jitter's Gaussian is cut here (in standard deviations), so that a
// pair's earlier event is always drawn in time, a known distance ahead.
constexpr double JITTER_CUT = 8.0;
// How far an event may lie from what brings it: a pair's delay and jitter,
// a decay's lifetime. Events drawn but not yet due wait in memory, so the
// bound keeps that memory to the events of about a millisecond.
constexpr double MAX_SPREAD_PS = 1e9;
// Beyond any real input, and more than the model could draw: a board thread
// busy for hours with one tick would hang whoever waits for it.
constexpr double MAX_RATE = 1e9;
constexpr double MIN_PERIOD_PS = 1000;
// Sync pulses past this one are never reached (the pulse number stays
// exact in a double).
constexpr uint64_t MAX_PULSE = uint64_t{1} << 52;
constexpr double WINDOW_EVENTS = 8192;

[[noreturn]] void bad(const std::string& what)
{
    throw std::invalid_argument("time-tag source: " + what);
}

void check_rate(double v, const char* name)
{
    if (!(v >= 0 && v <= MAX_RATE))
        bad(std::string(name) + " must be from 0 to 1e9 per second");
}

void check_input(unsigned c, uint32_t channels, uint32_t max_channel, const char* name)
{
    if (c >= channels || c > max_channel)
        bad(std::string(name) + " " + std::to_string(c) + " is not an input of the module (0 to " +
            std::to_string(std::min<uint32_t>(channels - 1, max_channel)) + ")");
}

}  // namespace

void check_source(const TTMSource& source, uint32_t channels, uint32_t max_channel)
{
    if (const auto* p = std::get_if<TTMPairs>(&source)) {
        check_input(p->channel_a, channels, max_channel, "pair input a");
        check_input(p->channel_b, channels, max_channel, "pair input b");
        if (p->channel_a == p->channel_b)
            bad("the two inputs of a pair must differ");
        check_rate(p->rate, "the pair rate");
        check_rate(p->background_rate, "the background rate");
        if (!std::isfinite(p->delay_ps) || !std::isfinite(p->jitter_ps) || p->jitter_ps < 0)
            bad("the pair delay must be finite and the jitter finite and 0 or more (ps)");
        if (std::fabs(p->delay_ps) + JITTER_CUT * p->jitter_ps > MAX_SPREAD_PS)
            bad("the pair delay plus 8 times the jitter must stay within 1 ms");
    } else if (const auto* s = std::get_if<TTMPulsed>(&source)) {
        if (!std::isfinite(s->period_ps) || s->period_ps < MIN_PERIOD_PS)
            bad("the sync period must be a finite number of ps, 1000 or more");
        check_rate(s->background_rate, "the background rate");
        std::set<unsigned> seen;
        for (const TTMDecay& d : s->decays) {
            check_input(d.channel, channels, max_channel, "decay input");
            if (d.channel == 0)
                bad("input 0 carries the sync pulses: a decay needs another input");
            if (!seen.insert(d.channel).second)
                bad("two decays on input " + std::to_string(d.channel));
            if (!std::isfinite(d.lifetime_ps) || d.lifetime_ps < 0 || d.lifetime_ps > MAX_SPREAD_PS)
                bad("a lifetime must be from 0 to 1e9 ps");
            if (!(d.probability >= 0 && d.probability <= 1))
                bad("a decay's probability per pulse must be from 0 to 1");
        }
    }
}

double SourceGenerator::Random::exponential()
{
    return -std::log(uniform());
}

double SourceGenerator::Random::normal()
{
    // Marsaglia's polar method: two variates per accepted point.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    double u = 0, v = 0, s = 0;
    do {
        u = 2 * uniform() - 1;
        v = 2 * uniform() - 1;
        s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double f = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
}

SourceGenerator::SourceGenerator(const TTMSource& source, double unit_ps, uint64_t start_time, uint64_t seed)
    : start_(start_time), produced_(start_time)
{
    if (!(unit_ps > 0) || !std::isfinite(unit_ps))
        throw std::invalid_argument("time-tag source: a tag unit must last a finite time above 0");
    // Each input's events come from their own generator, so that drawing
    // more or fewer of one kind never shifts another's.
    Random seeds(seed ^ 0x5EED5EED0C0FFEEull);
    const Time start{start_time, 0};
    const auto poisson = [&](uint8_t channel, double rate) {
        Poisson p{.channel = channel, .mean_gap = 1e12 / (rate * unit_ps), .random = Random(seeds.next())};
        // Rarer than once in 1e16 units: never (and every gap fits the
        // integer part of a time).
        if (!(p.mean_gap <= 1e16))
            return false;
        p.next = start;
        advance(p.next, p.random.exponential() * p.mean_gap);
        p.run = add_run(true);
        poisson_.push_back(p);
        return true;
    };
    if (const auto* p = std::get_if<TTMPairs>(&source)) {
        pair_a_ = p->channel_a;
        pair_b_ = p->channel_b;
        pair_delay_ = p->delay_ps / unit_ps;
        pair_jitter_ = p->jitter_ps / unit_ps;
        pair_lookahead_ = static_cast<uint64_t>(std::ceil(std::max(0.0, JITTER_CUT * pair_jitter_ - pair_delay_))) + 1;
        pairs_ = p->rate > 0 && poisson(pair_a_, p->rate);
        if (pairs_)
            pair_b_run_ = add_run(false);
        if (p->background_rate > 0) {
            poisson(pair_a_, p->background_rate);
            poisson(pair_b_, p->background_rate);
        }
    } else if (const auto* s = std::get_if<TTMPulsed>(&source)) {
        period_units_ = s->period_ps / unit_ps;
        period_whole_ = static_cast<uint64_t>(std::floor(period_units_));
        period_frac_ = period_units_ - std::floor(period_units_);
        sync_run_ = add_run(true);
        for (const TTMDecay& d : s->decays) {
            if (d.probability > 0) {
                Decay decay{.channel = d.channel,
                            .lifetime = d.lifetime_ps / unit_ps,
                            .log_miss = std::log1p(-d.probability),
                            .random = Random(seeds.next())};
                decay.pulse = 1 + skip(decay);
                decay.run = add_run(false);
                decays_.push_back(decay);
            }
            if (s->background_rate > 0)
                poisson(d.channel, s->background_rate);
        }
    }
}

std::size_t SourceGenerator::add_run(bool ordered)
{
    runs_.push_back(Run{.events = {}, .ordered = ordered});
    return runs_.size() - 1;
}

void SourceGenerator::advance(Time& t, double units)
{
    // Whole units move into the integer, so the fraction keeps its
    // precision however long the acquisition runs. f - n is exact for
    // |f| >= 1 (the two are within a factor 2); only a tiny negative f can
    // round up to a whole unit.
    const double f = t.frac + units;
    const double n = std::floor(f);
    t.ticks += static_cast<uint64_t>(static_cast<int64_t>(n));
    t.frac = f - n;
    if (t.frac >= 1.0) {
        t.frac -= 1.0;
        ++t.ticks;
    }
}

uint64_t SourceGenerator::skip(Decay& d)
{
    // Pulses without an event before the next one with: geometric.
    if (d.log_miss == -std::numeric_limits<double>::infinity())
        return 0;
    const double g = std::floor(std::log(d.random.uniform()) / d.log_miss);
    return g < static_cast<double>(MAX_PULSE) ? static_cast<uint64_t>(g) : MAX_PULSE;
}

SourceGenerator::Time SourceGenerator::pulse_time(uint64_t k) const
{
    // From the pulse number, not by adding periods: no error piles up.
    const double x = static_cast<double>(k) * period_frac_;
    const double n = std::floor(x);
    return Time{start_ + k * period_whole_ + static_cast<uint64_t>(n), x - n};
}

double SourceGenerator::rate_per_unit(bool syncs) const
{
    double r = 0;
    for (std::size_t i = 0; i < poisson_.size(); ++i)
        r += (pairs_ && i == 0 ? 2.0 : 1.0) / poisson_[i].mean_gap;
    if (period_units_ > 0) {
        for (const Decay& d : decays_)
            r += -std::expm1(d.log_miss) / period_units_;
        if (syncs)
            r += 1 / period_units_;
    }
    return r;
}

namespace {

bool earlier(const SourceEvent& x, const SourceEvent& y)
{
    if (x.timestamp != y.timestamp)
        return x.timestamp < y.timestamp;
    if (x.channel != y.channel)
        return x.channel < y.channel;
    if (x.edges != y.edges)
        return x.edges < y.edges;
    return x.both_edge < y.both_edge;
}

// Sorts a run that is almost in order (a few neighbours swapped) by
// insertion; one further out of order than that is sorted outright.
void sort_run(std::vector<SourceEvent>& v)
{
    const std::size_t budget = 8 * v.size() + 64;
    std::size_t moves = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const SourceEvent x = v[i];
        std::size_t j = i;
        for (; j > 0 && earlier(x, v[j - 1]); --j)
            v[j] = v[j - 1];
        v[j] = x;
        moves += i - j;
        if (moves > budget) {
            std::sort(v.begin(), v.end(), earlier);
            return;
        }
    }
}

}  // namespace

void SourceGenerator::produce(uint64_t end, bool syncs, std::vector<SourceEvent>& out)
{
    // A long span goes in windows of about WINDOW_EVENTS events: the
    // buffers stay small and warm in the cache whatever the caller asks.
    const double per_unit = rate_per_unit(syncs);
    const double span = per_unit > 0 ? std::max(1.0, WINDOW_EVENTS / per_unit) : 0x1p62;
    const uint64_t step = static_cast<uint64_t>(std::min(span, 0x1p62));
    while (produced_ < end) {
        produced_ = end - produced_ > step ? produced_ + step : end;
        produce_window(produced_, syncs, out);
    }
}

void SourceGenerator::produce_window(uint64_t end, bool syncs, std::vector<SourceEvent>& out)
{
    const auto coin = [](Random& r) { return static_cast<uint8_t>(1 + (r.next() & 1)); };

    for (std::size_t i = 0; i < poisson_.size(); ++i) {
        Poisson& p = poisson_[i];
        Run& run = runs_[p.run];
        if (pairs_ && i == 0) {
            // Pairs: b's event may come up to the lookahead before a's, so
            // a's are drawn that far ahead for b's to be in time.
            std::vector<SourceEvent>& b_run = runs_[pair_b_run_].events;
            const uint64_t horizon = end > UINT64_MAX - pair_lookahead_ ? UINT64_MAX : end + pair_lookahead_;
            while (p.next.ticks < horizon) {
                run.events.push_back({p.next.ticks, pair_a_, 3, coin(p.random)});
                double z = 0;
                do
                    z = p.random.normal();
                while (std::fabs(z) > JITTER_CUT);
                const double offset = pair_delay_ + pair_jitter_ * z;
                // A partner before the acquisition's start never happened.
                const double shift = std::floor(p.next.frac + offset);
                if (shift >= 0 || static_cast<double>(p.next.ticks - start_) >= -shift) {
                    Time b = p.next;
                    advance(b, offset);
                    b_run.push_back({b.ticks, pair_b_, 3, coin(p.random)});
                }
                advance(p.next, p.random.exponential() * p.mean_gap);
            }
            continue;
        }
        while (p.next.ticks < end) {
            run.events.push_back({p.next.ticks, p.channel, 3, coin(p.random)});
            advance(p.next, p.random.exponential() * p.mean_gap);
        }
    }

    if (period_units_ > 0) {
        if (syncs) {
            std::vector<SourceEvent>& run = runs_[sync_run_].events;
            for (Time t = pulse_time(next_sync_); t.ticks < end && next_sync_ < MAX_PULSE; t = pulse_time(++next_sync_))
                run.push_back({t.ticks, 0, 1, 1});
        } else if (end > start_) {
            // Filtered out: the pulses of the window pass without a draw.
            const double k = std::min(std::floor(static_cast<double>(end - start_) / period_units_),
                                      static_cast<double>(MAX_PULSE));
            if (k > static_cast<double>(next_sync_) + 2)
                next_sync_ = std::min<uint64_t>(MAX_PULSE, static_cast<uint64_t>(k) - 2);
            while (next_sync_ < MAX_PULSE && pulse_time(next_sync_).ticks < end)
                ++next_sync_;
        }
        for (Decay& d : decays_) {
            std::vector<SourceEvent>& run = runs_[d.run].events;
            for (Time t = pulse_time(d.pulse); t.ticks < end && d.pulse < MAX_PULSE; t = pulse_time(d.pulse)) {
                advance(t, d.random.exponential() * d.lifetime);
                run.push_back({t.ticks, d.channel, 3, coin(d.random)});
                d.pulse += 1 + skip(d);
            }
        }
    }

    // What is due goes out in time order, merged from the runs' due parts
    // pairwise, level by level (each event moves about log2(runs) times);
    // the rest waits for its window.
    parts_.clear();
    for (Run& r : runs_) {
        if (!r.ordered)
            sort_run(r.events);
        const auto due = std::partition_point(r.events.begin(), r.events.end(),
                                              [end](const SourceEvent& e) { return e.timestamp < end; });
        if (due != r.events.begin())
            parts_.push_back({r.events.data(), static_cast<std::size_t>(due - r.events.begin())});
    }
    if (parts_.size() == 1) {
        out.insert(out.end(), parts_[0].begin(), parts_[0].end());
    } else if (!parts_.empty()) {
        merged_.clear();
        bounds_.assign(1, 0);
        for (std::size_t i = 0; i < parts_.size(); i += 2) {
            if (i + 1 < parts_.size())
                std::merge(parts_[i].begin(), parts_[i].end(), parts_[i + 1].begin(), parts_[i + 1].end(),
                           std::back_inserter(merged_), earlier);
            else
                merged_.insert(merged_.end(), parts_[i].begin(), parts_[i].end());
            bounds_.push_back(merged_.size());
        }
        while (bounds_.size() > 2) {
            merging_.clear();
            std::size_t k = 1;
            for (std::size_t j = 0; j + 1 < bounds_.size(); j += 2) {
                const auto first = merged_.begin() + static_cast<std::ptrdiff_t>(bounds_[j]);
                const auto middle = merged_.begin() + static_cast<std::ptrdiff_t>(bounds_[j + 1]);
                const auto last = j + 2 < bounds_.size() ? merged_.begin() + static_cast<std::ptrdiff_t>(bounds_[j + 2])
                                                         : middle;
                std::merge(first, middle, middle, last, std::back_inserter(merging_), earlier);
                bounds_[k++] = merging_.size();
            }
            bounds_.resize(k);
            std::swap(merged_, merging_);
        }
        out.insert(out.end(), merged_.begin(), merged_.end());
    }
    for (Run& r : runs_) {
        const auto due = std::partition_point(r.events.begin(), r.events.end(),
                                              [end](const SourceEvent& e) { return e.timestamp < end; });
        r.events.erase(r.events.begin(), due);
    }
}

}  // namespace simboard
