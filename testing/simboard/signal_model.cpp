/*
 * Turns the output voltages of modelled DACs into the count blocks of the counter model. The
 * constructor hands block() to the counter as its block source; each call fills a channel from its
 * scripted list, else from its function of the threshold voltage, else leaves it 0. The setters
 * and block() share the inputs under one mutex. Connecting a channel resets its whole input, so
 * script() has to come after connect() to take effect.
 */
#include "signal_model.h"

#include <algorithm>
#include <cmath>

namespace simboard {

SignalModel::Rate SignalModel::pulses(double baseline, double amplitude, double hz, double noise_hz, double rolloff)
{
    return [=](double v) {
        // With baseline 0.2, amplitude 1.6, hz 1e6, noise_hz 1e4 and rolloff 0.05, 1.625 V gives
        // 1e6 * 0.025 / 0.05 = 5e5 and 0.1 V gives 1e6 + 1e4 * 100 = 2e6. A rolloff of 0 never
        // reaches the division, because this test then catches everything above the amplitude.
        if (v > amplitude + rolloff)
            return 0.0;
        if (v > amplitude)
            return hz * (amplitude + rolloff - v) / rolloff;
        if (v >= baseline)
            return hz;
        // Below the baseline the noise rises a decade per 50 mV.
        return hz + noise_hz * std::pow(10.0, (baseline - v) / 0.05);
    };
}

SignalModel::SignalModel(CounterModel& counter, double tick_period, uint32_t channels, uint64_t seed)
    : counter(counter), tick_period(tick_period), inputs(channels), rng(seed)
{
    counter.set_block_source([this](uint64_t) { return block(); });
}

SignalModel::~SignalModel()
{
    // The installed lambda holds `this`, so it must be gone before the members are.
    counter.set_block_source({});
}

void SignalModel::connect(uint32_t channel, const Ad56xxModel* dac, uint32_t dac_channel, Rate rate)
{
    std::lock_guard lock(mutex);
    Input& in = inputs.at(channel);
    in = Input{};
    in.dac = dac;
    in.dac_channel = dac_channel;
    in.rate = std::move(rate);
    in.previous = dac->output(dac_channel);
    in.seen = std::chrono::steady_clock::now();
}

void SignalModel::connect_counts(uint32_t channel, const Ad56xxModel* dac, uint32_t dac_channel, Counts counts)
{
    std::lock_guard lock(mutex);
    Input& in = inputs.at(channel);
    in = Input{};
    in.dac = dac;
    in.dac_channel = dac_channel;
    in.counts = std::move(counts);
    in.previous = dac->output(dac_channel);
    in.seen = std::chrono::steady_clock::now();
}

void SignalModel::script(uint32_t channel, std::vector<uint32_t> list)
{
    std::lock_guard lock(mutex);
    Input& in = inputs.at(channel);
    in.list = std::move(list);
    in.next = 0;
}

void SignalModel::set_noise(bool on)
{
    std::lock_guard lock(mutex);
    noise = on;
}

std::vector<uint32_t> SignalModel::block()
{
    const uint32_t ticks = counter.ticks();
    const double seconds = ticks * tick_period;
    const auto now = std::chrono::steady_clock::now();
    const auto period = counter.push_interval();
    std::lock_guard lock(mutex);
    std::vector<uint32_t> out(inputs.size() + 1, 0);
    out[0] = ticks;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& in = inputs[i];
        if (!in.list.empty()) {
            // A list of 5, 7 gives 5, 7, 7 and so on. An empty list falls through to the DAC
            // input.
            out[i + 1] = in.list[std::min(in.next, in.list.size() - 1)];
            ++in.next;
            continue;
        }
        if (!in.dac)
            continue;
        // The period that ends now started at the previous latch's threshold,
        // unless that latch lies more than a period back: then at the
        // threshold of one period ago.
        const double current = in.dac->output(in.dac_channel);
        const auto start = now - period;
        // With a period of 100 ms and the previous latch 250 ms ago, the threshold is the output
        // of 100 ms ago; with it 90 ms ago, it is the stored one.
        const double v = in.seen < start ? in.dac->output_at(in.dac_channel, start) : in.previous;
        in.previous = current;
        in.seen = now;
        if (in.counts) {
            out[i + 1] = in.counts(v);
            continue;
        }
        const double mean = std::max(0.0, in.rate(v) * seconds);
        double c = mean;
        // The Poisson distribution requires a mean above 0, so a silent channel skips the draw.
        if (noise && mean > 0)
            c = static_cast<double>(std::poisson_distribution<uint64_t>(mean)(rng));
        // Capped at the largest 32-bit count, since converting a larger double is undefined.
        // Without noise the fraction is cut off: 2.9 counts as 2.
        out[i + 1] = static_cast<uint32_t>(std::min(c, 4294967295.0));
    }
    return out;
}

}  // namespace simboard
