// Fuzzes the measurement group with a count rate, a counter and the pair
// measurements (a start-stop, a correlation, coincidences whose virtual
// channel a second start-stop takes): arbitrary
// records (any channel, any edge byte, timestamps that jump back and forth),
// placed losses, delays, reorder tolerance, bin width, bins and timed spans.
//
// Input: byte 0 flags (bit 0: a timed span; bits 1-2: the tolerance, 0, 10,
// 1000 or 2^20 ps; bit 3: losses placed), byte 1 the counter's bins - 1,
// bytes 2-3 its bin width in ps (0 is refused), bytes 4-11 four delays
// (int16, ps) of inputs 0 to 3, bytes 12-15 the timed span in ps; then
// records of 6 bytes: channel, edge byte, a signed 32-bit step from the
// timestamp before. A record whose channel byte is 0xEE is a loss instead.
//
// Checked (a failure aborts with what differs):
// - bad parameters and fed records are refused with std::invalid_argument,
//   nothing else escapes;
// - records fed (when accepted) and the same records pushed live in chunks
//   of another cut give the identical results (every measurement);
// - the counts equal a plain reference of the documented rules (delays, the
//   too-late rule, the span);
// - the counter's bins are at most n, their edges rise, the lost time lies
//   within the measured span.
// One input: `fuzz_measure <file>`.

#include "measure_reference.h"
#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/countrate.h"
#include "measurements/counter.h"
#include "measurements/measurementgroup.h"
#include "measurements/startstop.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qel_measurements;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_measure: %s\n", what);
    std::abort();
}

struct Input {
    bool timed = false;
    int64_t tolerance = 0;
    bool losses_on = false;
    std::size_t bins = 1;
    int64_t width = 0;
    int64_t delays[4] = {};
    int64_t duration = 0;
    std::vector<ttm_measurement> records;
    std::vector<ttm_loss> losses;
};

template <class T>
T take(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Input parse(const uint8_t* data, std::size_t size) {
    Input in;
    if (size < 16) return in;
    in.timed = data[0] & 1;
    static constexpr int64_t TOL[4] = {0, 10, 1000, 1 << 20};
    in.tolerance = TOL[(data[0] >> 1) & 3];
    in.losses_on = data[0] & 8;
    in.bins = std::size_t(data[1]) + 1;
    in.width = take<uint16_t>(data + 2);
    for (int i = 0; i < 4; ++i) in.delays[i] = take<int16_t>(data + 4 + 2 * i);
    in.duration = take<uint32_t>(data + 12);
    int64_t t = int64_t(1) << 32;
    for (std::size_t p = 16; p + 6 <= size; p += 6) {
        if (data[p] == 0xEE) {
            if (!in.losses_on) continue;
            ttm_loss l;
            l.kind = ttm_loss::SKIPPED_WORDS;
            l.index = in.records.size();
            in.losses.push_back(l);
            continue;
        }
        t += take<int32_t>(data + p + 2);
        if (t < 0) t = 0;
        in.records.emplace_back(static_cast<uint8_t>(data[p] & 7), data[p + 1], static_cast<uint64_t>(t));
    }
    return in;
}

const std::vector<Channel> CHANNELS{{0}, {1, QelChannel::RISING}, {2, QelChannel::FALLING}, {3}, {5}};

struct Run {
    CountRate rate{CHANNELS};
    std::unique_ptr<Counter> counter;
    std::unique_ptr<StartStop> ss, virt;
    std::unique_ptr<Correlation> corr;
    std::unique_ptr<Coincidences> coinc;
    MeasurementGroup group{std::size_t(1) << 20, std::size_t(1) << 24};
};

// Configures a run; false when the parameters are refused.
bool configure(Run& r, const Input& in) {
    try {
        r.counter = std::make_unique<Counter>(CHANNELS, in.width, in.bins);
    } catch (const std::invalid_argument&) {
        if (in.width >= 1) fail("a valid counter was refused");
        return false;
    }
    // The pairs take the counter's parameters (the width in ps, the bins).
    r.ss = std::make_unique<StartStop>(Channel{0}, Channel{1, QelChannel::RISING}, in.width, in.bins);
    r.corr = std::make_unique<Correlation>(Channel{2}, Channel{3}, in.width, in.bins);
    r.coinc = std::make_unique<Coincidences>(std::vector<std::vector<Channel>>{{{0}, {1}}, {{1}, {2}, {3}}},
                                             in.width - 1);
    r.virt = std::make_unique<StartStop>(Channel{0}, Coincidences::virtualChannel(0), in.width, in.bins);
    r.group.add(r.rate);
    r.group.add(*r.counter);
    r.group.add(*r.ss);
    r.group.add(*r.corr);
    r.group.add(*r.coinc);
    r.group.add(*r.virt);
    for (uint16_t i = 0; i < 4; ++i) r.group.set_delay({i}, in.delays[i]);
    r.group.set_reorder_tolerance(in.tolerance);
    try {
        if (in.timed)
            r.group.start_for(in.duration);
        else
            r.group.start();
    } catch (const std::invalid_argument&) {
        if (in.duration > 0) fail("a valid duration was refused");
        return false;
    }
    return true;
}

void same(const CountRate::Data& a, const CountRate::Data& b) {
    if (a.counts != b.counts || a.measured_steps != b.measured_steps || a.lost_steps != b.lost_steps ||
        a.losses != b.losses || a.incomplete != b.incomplete)
        fail("count rates of fed and live records differ");
}

void same(const Counter::Data& a, const Counter::Data& b) {
    if (a.counts != b.counts || a.lost != b.lost || a.edges_steps != b.edges_steps || a.first_bin != b.first_bin ||
        a.losses != b.losses)
        fail("counters of fed and live records differ");
}

void samePairs(const Run& a, const Run& b) {
    if (a.ss->getData() != b.ss->getData() || a.virt->getData() != b.virt->getData())
        fail("start-stops of fed and live records differ");
    if (a.corr->getData() != b.corr->getData()) fail("correlations of fed and live records differ");
    if (a.coinc->getData() != b.coinc->getData()) fail("coincidences of fed and live records differ");
    const auto x = a.corr->getResult().span, y = b.corr->getResult().span;
    if (x.measured_steps != y.measured_steps || x.lost_steps != y.lost_steps || x.losses != y.losses)
        fail("the pair measurements' spans of fed and live records differ");
    uint64_t stops = 0;
    for (uint64_t c : a.virt->getData()) stops += c;
    uint64_t coincidences = a.coinc->getData()[0];
    if (stops > coincidences) fail("more virtual stops binned than coincidences");
}

void check(const CountRate::Data& d, const Counter::Data& c, std::size_t n) {
    if (d.lost_steps < 0 || d.lost_steps > d.measured_steps) fail("lost time beyond the measured span");
    if (c.bins > n) fail("more bins than kept");
    if (c.bins > 0 && c.edges_steps.size() != c.bins + 1) fail("edges are not bins + 1");
    for (std::size_t i = 0; i + 1 < c.edges_steps.size(); ++i)
        if (c.edges_steps[i + 1] <= c.edges_steps[i]) fail("edges do not rise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Input in = parse(data, size);
    if (size < 16) return 0;

    Run fed;
    if (!configure(fed, in)) return 0;
    bool accepted = true;
    try {
        // Cut in two at a place the input picks.
        const std::size_t cut = in.records.empty() ? 0 : data[3] % (in.records.size() + 1);
        std::vector<ttm_loss> first, second;
        for (ttm_loss l : in.losses) {
            if (l.index < cut || (l.index == cut && cut == 0)) {
                first.push_back(l);
            } else {
                l.index -= cut;
                second.push_back(l);
            }
        }
        // A refused call must change nothing: the second call goes on.
        fed.group.feed(std::span(in.records).first(cut), first, 1000.0);
        fed.group.feed(std::span(in.records).subspan(cut), second, 1000.0);
    } catch (const std::invalid_argument&) {
        accepted = false;
    }
    fed.group.stop();

    Run live;
    configure(live, in);
    std::size_t p = 0, k = 0;
    for (std::size_t step = 1; p < in.records.size(); step = step % 7 + 1) {
        const std::size_t q = std::min(in.records.size(), p + step);
        std::vector<ttm_loss> ls;
        for (; k < in.losses.size() && (in.losses[k].index < q || q == in.records.size()); ++k)
            ls.push_back(in.losses[k]);
        live.group.push(std::make_shared<const std::vector<ttm_measurement>>(in.records.begin() + p,
                                                                             in.records.begin() + q),
                        std::move(ls), 1000.0);
        p = q;
    }
    live.group.end(ttm_end_reason::END_OF_STREAM);
    if (live.group.wait_until_finished(std::chrono::seconds(60)) == MeasurementGroup::WaitResult::TIMEOUT)
        fail("the live group did not finish");
    live.group.stop();

    const auto lr = live.rate.getData();
    const auto lc = live.counter->getData();
    check(lr, lc, in.bins);
    if (accepted) {
        const auto fr = fed.rate.getData();
        const auto fc = fed.counter->getData();
        check(fr, fc, in.bins);
        same(fr, lr);
        same(fc, lc);
        samePairs(fed, live);
        std::map<uint32_t, int64_t> delay;
        for (uint16_t i = 0; i < 4; ++i)
            for (uint8_t e : {QelChannel::RISING, QelChannel::FALLING}) delay[Event::makeKey(i, e)] = in.delays[i];
        const auto ref = measure_test::referenceStream(in.records, delay, in.tolerance, in.timed ? in.duration : 0);
        if (measure_test::referenceCounts(ref, CHANNELS) != fr.counts) fail("counts differ from the reference");
    }
    return 0;
}
