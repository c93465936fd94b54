/*
 * Draws Poisson counts from a peak-plus-floor distribution of delays and feeds them to
 * histogrammer models in wall-clock time. A background thread looks at the models once per tick,
 * turns their registers into bin edges, has counts() draw bins around the means from expected(),
 * and hands them over as whole windows or as additions to single bins. The random generator and
 * the per-model timing state are used by that thread without a lock; the mutex covers the stop
 * flag and the window count shared with callers. Models are added first, then the thread is
 * started; destruction joins it.
 */
#include "coincidence_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace simboard {

namespace {

// Probability that a normal variable lies below x standard deviations.
double normal_cdf(double x)
{
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

uint64_t two_words(uint32_t lo, uint32_t hi)
{
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return uint64_t{hi} << 32 | lo;
}

}  // namespace

// ---- coincidences ----

CoincidenceModel::CoincidenceModel(Shape shape, double lsb, uint64_t seed) : shape_(shape), lsb_(lsb), rng_(seed) {}

double CoincidenceModel::expected(double lo, double hi, double seconds) const
{
    if (!(hi > lo) || !(seconds > 0))
        return 0.0;
    const double a = lo * lsb_, b = hi * lsb_;
    double mean = shape_.floor_density * (b - a) * seconds;
    // The peak's share is the difference of the normal CDF at the two edges. With zero sigma the
    // whole peak falls into the one half-open bin holding peak_delay, so neighbouring bins never
    // both count it.
    if (shape_.peak_sigma > 0)
        mean += shape_.peak_rate * seconds *
                (normal_cdf((b - shape_.peak_delay) / shape_.peak_sigma) -
                 normal_cdf((a - shape_.peak_delay) / shape_.peak_sigma));
    else if (a <= shape_.peak_delay && shape_.peak_delay < b)
        mean += shape_.peak_rate * seconds;
    return mean;
}

std::vector<uint64_t> CoincidenceModel::counts(int64_t left, uint64_t width, uint64_t bins, double seconds,
                                               int64_t right)
{
    std::vector<uint64_t> out(bins, 0);
    for (uint64_t i = 0; i < bins; ++i) {
        const double lo = static_cast<double>(left) + static_cast<double>(i) * static_cast<double>(width);
        // With left -100, width 4 and right -90 the bins are [-100, -96), [-96, -92) and the cut
        // [-92, -90); later bins stay zero.
        if (lo >= static_cast<double>(right))
            break;
        const double hi = std::min(lo + static_cast<double>(width), static_cast<double>(right));
        const double mean = expected(lo, hi, seconds);
        // std::poisson_distribution requires a mean above zero.
        if (mean > 0)
            out[i] = std::poisson_distribution<uint64_t>(mean)(rng_);
    }
    return out;
}

// ---- pacer ----

HistogramPacer::HistogramPacer(Config config)
    : config_(config), coincidences_(config.shape, config.lsb, config.seed)
{
}

HistogramPacer::~HistogramPacer()
{
    {
        // Set under the lock, so the thread cannot test stop_, miss the notification and then
        // sleep out its tick.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void HistogramPacer::add(HistModel& model)
{
    // run() walks this vector without a lock, so growing it after start() would be a data race.
    windowed_.push_back({&model});
}

void HistogramPacer::add(OldHistModel& model)
{
    legacy_.push_back({&model});
}

void HistogramPacer::start()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

std::size_t HistogramPacer::windows() const
{
    std::lock_guard lock(mutex_);
    return windows_;
}

void HistogramPacer::run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // pace() takes mutex_ itself to count windows; holding it here would deadlock.
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        for (Windowed& w : windowed_)
            pace(w, now);
        for (Legacy& l : legacy_)
            pace(l, now);
        lock.lock();
        wake_.wait_for(lock, config_.tick, [this] { return stop_; });
    }
}

std::vector<uint64_t> HistogramPacer::window_bins(const HistModel& model, double seconds)
{
    // Window geometry in LSB units: left edge -offset, bins of 2^bit_trunc,
    // right edge user_fsr - offset. A width register never written (0 after
    // a reset) cuts nothing.
    const auto offset = static_cast<int64_t>(two_words(model.reg(histreg::OFFSET_LO), model.reg(histreg::OFFSET_HI)));
    const uint64_t fsr = two_words(model.reg(histreg::FSR_LO), model.reg(histreg::FSR_HI));
    const uint32_t trunc = std::min<uint32_t>(model.reg(histreg::BIT_TRUNC) & 0xFF, 62);
    const int64_t left = -offset;
    // An offset of 1000 with a full-scale range of 4096 gives the row -1000 to 3096.
    const int64_t right = fsr == 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(fsr) - offset;
    return coincidences_.counts(left, uint64_t{1} << trunc, model.used_bins(), seconds, right);
}

void HistogramPacer::pace(Windowed& w, std::chrono::steady_clock::time_point now)
{
    HistModel& m = *w.model;
    if (m.state() != HistModel::Gen::running) {
        w.running = false;
        return;
    }
    const uint32_t trigger = m.reg(histreg::TRIGGER);
    const bool external = (trigger & 0x80000000u) != 0;
    const double seconds = external ? std::chrono::duration<double>(config_.trigger_period).count()
                                    : std::max<uint32_t>(m.reg(histreg::WIN_LEN), 1) * config_.overflow_period;
    const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    if (!w.running) {
        // The generator started since the last look: its windows run from now.
        w.running = true;
        w.next = now + length;
        return;
    }
    // A machine that falls behind skips time rather than sending a burst.
    constexpr int MOST_PER_LOOK = 20;
    int sent = 0;
    // Catches up on the windows due since the last look: 1 ms windows at a 5 ms tick give about
    // five per pass.
    while (now >= w.next && sent < MOST_PER_LOOK) {
        m.set_bins(window_bins(m, seconds));
        bool went_out;
        if (external) {
            const uint32_t input = trigger & 0xFFFFu;
            went_out = m.fire(input, HistModel::Edge::rising);
            // fire() stands left of the || so that the falling edge is delivered even when the
            // rising one sent a window.
            went_out = m.fire(input, HistModel::Edge::falling) || went_out;
        } else {
            went_out = m.step(1) == 1;
        }
        w.next += length;
        if (went_out) {
            ++sent;
            std::lock_guard lock(mutex_);
            ++windows_;
        } else if (!external) {
            // Held by its synchronizer, or stopped meanwhile: the next window
            // starts when it runs again.
            w.next = now + length;
            break;
        } else {
            ++sent;  // an event that only opened a window
        }
    }
    // Still behind after the cap: the remaining backlog is dropped.
    if (now >= w.next)
        w.next = now + length;
}

void HistogramPacer::pace(Legacy& l, std::chrono::steady_clock::time_point now)
{
    OldHistModel& m = *l.model;
    if (!m.started()) {
        l.started = false;
        return;
    }
    // The first look only sets the time base, as the moment integration began is not known.
    if (!l.started) {
        l.started = true;
        l.last = now;
        l.tick_rest = 0;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - l.last).count();
    l.last = now;
    // Bin i holds the delays [-offset + i * 2^bit_trunc, ...) in LSB units.
    const auto offset = static_cast<int32_t>(m.time_offset());
    const uint32_t trunc = std::min<uint32_t>(m.bit_trunc(), 62);
    const auto bins = coincidences_.counts(-int64_t{offset}, uint64_t{1} << trunc, m.bin_count(), seconds,
                                           std::numeric_limits<int64_t>::max());
    for (std::size_t i = 0; i < bins.size(); ++i)
        if (bins[i] > 0)
            m.add_event(static_cast<uint32_t>(i),
                        static_cast<uint32_t>(std::min<uint64_t>(bins[i], std::numeric_limits<uint32_t>::max())));
    // Carries the fraction of a tick over: a rest of 0.4 plus 2.7 new ticks sends 3 and keeps 0.1,
    // so rounding does not build up into drift.
    l.tick_rest += seconds * config_.koyl_frequency;
    const double whole = std::floor(l.tick_rest);
    l.tick_rest -= whole;
    m.tick(static_cast<uint64_t>(whole));
}

}  // namespace simboard
