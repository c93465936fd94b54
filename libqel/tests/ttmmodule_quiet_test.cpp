// Quiet inputs: an undamaged stream whose tags lie seconds, hours or the
// counter's whole range apart decodes to exactly the tags the board sent,
// moves no counter, and hands every tag to the callback with the stream
// packet that completes its tag packet; a damaged stream packet beside a
// silence costs the tag packets it carried and nothing else.
//
// The simulated board sends one stream packet at a time and waits until the
// callback has had it before it sends the next: to the host that is a slow
// input, where the next data come much later. A stream packet that arrives
// alone is one call of the callback, with or without records, so a tag held
// back for later data shows as a record missing from its packet's call. The
// board's timestamps are synthetic: no wall-clock time has to pass.

#include "ttm_rig.h"

#include "ttm_files_read.h"
#include "ttmdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ttmmodule_quiet_test {

using namespace ttmtest;
using ttmfiles::firstDifference;

namespace {

constexpr uint8_t R = QelChannel::RISING;
constexpr uint8_t F = QelChannel::FALLING;
using Packets = std::vector<std::vector<uint32_t>>;

// Tag units per second of the rig's converter with BIT_TRUNC 0: 2^(fine
// bits) units per clock period (about 0.98 ps each with the default layout).
double unitsPerSecond() {
    const ConverterLayout layout;
    return std::ldexp(1e12 / layout.converter_metadata[0], static_cast<int>(layout.converter_metadata[2]));
}

uint64_t seconds(double s) { return static_cast<uint64_t>(s * unitsPerSecond()); }

// The jump ahead that a decoder distrusting quiet inputs takes for a framing
// error: about 17 s of the default converter.
constexpr uint64_t JUMP = uint64_t(1) << 44;

std::string describe(const std::vector<Meas>& records, std::size_t most = 8) {
    std::string s;
    for (std::size_t i = 0; i < records.size() && i < most; ++i) s += ttmfiles::describe(records[i]) + " ";
    if (records.size() > most) s += "... (" + std::to_string(records.size()) + ")";
    return s;
}


// ---------------------------------------------------------------------------
// Streams of tags, time running forward.

class Tags {
public:
    Tags(uint8_t top_channel, uint64_t start, uint64_t seed)
        : top(std::max<uint8_t>(top_channel, 1)), t(start), rng(seed) {}

    // A tag `gap` units after the last one, on the next event channel.
    Tags& after(uint64_t gap) { return at(t + gap); }
    Tags& at(uint64_t time) { return tag(time, next_channel()); }
    Tags& tag(uint64_t time, uint8_t channel, std::optional<uint8_t> edge = {}) {
        t = time;
        list.push_back({.channel = channel, .edge = edge.value_or(next_edge()), .timestamp = time});
        return *this;
    }
    // A silence of `lo` to `hi` seconds, then one tag.
    Tags& quiet(double lo, double hi) { return after(seconds(lo + (hi - lo) * unit(rng))); }
    // `n` tags `lo` to `hi` units apart.
    Tags& burst(std::size_t n, uint64_t lo, uint64_t hi) {
        std::uniform_int_distribution<uint64_t> gap(lo, hi);
        for (std::size_t i = 0; i < n; ++i) after(gap(rng));
        return *this;
    }
    std::vector<SentTag> list;

private:
    uint8_t next_channel() { return static_cast<uint8_t>(1 + (k++ % top)); }
    uint8_t next_edge() { return (rng() & 1) ? R : F; }

    uint8_t top;
    uint64_t t;
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
    uint32_t k = 0;
};

// Twelve single tags 20-60 s apart.
std::vector<SentTag> singles(uint8_t top) {
    Tags s(top, 0xFFFFF000ull, 11);
    s.at(0xFFFFF000ull);
    for (int i = 0; i < 11; ++i) s.quiet(20, 60);
    return s.list;
}

// Dense bursts (tags 0.5-3 us apart) with silences of 37 s and 52 s between.
std::vector<SentTag> denseQuietDense(uint8_t top) {
    Tags s(top, 0x7FFFF0000ull, 12);
    s.burst(300, seconds(0.5e-6), seconds(3e-6));
    s.quiet(37, 37).burst(299, seconds(0.5e-6), seconds(3e-6));
    s.quiet(52, 52).burst(49, seconds(0.5e-6), seconds(3e-6));
    return s.list;
}

// Pairs of tags 1 s apart, every 20-60 s.
std::vector<SentTag> pairs(uint8_t top) {
    Tags s(top, 0x100000000ull, 13);
    for (int i = 0; i < 8; ++i) s.quiet(20, 60).after(seconds(1));
    return s.list;
}

// Triples of tags a few microseconds apart (mostly one tag packet), every
// 20-60 s.
std::vector<SentTag> triples(uint8_t top) {
    Tags s(top, 0x100000000ull, 14);
    for (int i = 0; i < 8; ++i) s.quiet(20, 60).burst(2, seconds(1e-6), seconds(9e-6));
    return s.list;
}

// A 1 Hz input on channel 1 for 90 s beside an input that fires three times.
std::vector<SentTag> besideOneHertz(uint8_t top) {
    Tags s(top, 0, 15);
    const uint64_t start = 0x3FFFFFF000ull;
    const uint8_t quiet = top >= 2 ? 2 : 1;
    const std::set<int> quiet_at{0, 47, 89};
    for (int i = 0; i <= 90; ++i) {
        s.tag(start + seconds(i), 1);
        if (quiet_at.count(i)) s.tag(start + seconds(i + 0.37), quiet);
    }
    return s.list;
}

// Tags `gap` units apart, the first at timestamp bits 0..26 `low` (27 bits:
// the default layout), so that the packet bases lie gap rounded down or up
// to 2^27 apart.
std::vector<SentTag> steps(uint64_t gap, uint64_t low) {
    Tags s(3, 0, 16);
    s.at((uint64_t(0x12345) << 27) | low);
    for (int i = 0; i < 6; ++i) s.after(gap);
    return s.list;
}

// Bases exactly 2^44 - 2^27, 2^44 and 2^44 + 2^27 apart (the nearest a
// 27-bit layout's packet bases come to 2^44 - 1 and 2^44 + 1), and tags
// exactly 2^44 - 1, 2^44, 2^44 + 1 apart.
std::vector<SentTag> jumpMinusOneLow(uint8_t) { return steps(JUMP - 1, 0); }
std::vector<SentTag> jumpMinusOneHigh(uint8_t) { return steps(JUMP - 1, (1u << 27) - 1); }
std::vector<SentTag> jumpExactLow(uint8_t) { return steps(JUMP, 0); }
std::vector<SentTag> jumpExactHigh(uint8_t) { return steps(JUMP, (1u << 27) - 1); }
std::vector<SentTag> jumpPlusOneLow(uint8_t) { return steps(JUMP + 1, 0); }
std::vector<SentTag> jumpPlusOneHigh(uint8_t) { return steps(JUMP + 1, (1u << 27) - 1); }

// Silences of hours and days, each ended by two tags in one packet.
std::vector<SentTag> hours(uint8_t top) {
    Tags s(top, 0x200000000ull, 17);
    s.at(0x200000000ull);
    for (double h : {1.0, 3.0, 7.0, 26.0, 0.5}) s.after(seconds(h * 3600)).after(1000);
    return s.list;
}

// The counter's whole range in one acquisition: tags from 2^20 up to the
// last timestamp there is, with time running forward.
std::vector<SentTag> wholeRange(uint8_t top) {
    Tags s(top, 0, 18);
    for (int k = 20; k < 64; ++k) s.at((uint64_t(1) << k) + uint64_t(k) * 12345);
    s.at(0xFFFFFFFFFF000000ull).after(0xFFFF00).after(0xF0).after(0xE).after(1);
    return s.list;
}

// The first packet of the acquisition far out (2^62 and beyond), then tags
// milliseconds apart.
std::vector<SentTag> farFirst(uint8_t top) {
    Tags s(top, 0, 19);
    s.at(0x4765432100000000ull).burst(5, seconds(1e-3), seconds(1e-2));
    return s.list;
}

// Low times, as after a fresh start of the board's counter, then tags
// milliseconds apart.
std::vector<SentTag> lowTimes(uint8_t top) {
    Tags s(top, 0, 20);
    s.at(0x1000).burst(5, seconds(1e-3), seconds(1e-2));
    return s.list;
}

// Three tags in one tag packet, at low times and far out: an acquisition
// before the one under test.
std::vector<SentTag> lowPacket(uint8_t top) {
    Tags s(top, 0, 24);
    s.at(0x2000).after(100).after(100);
    return s.list;
}

std::vector<SentTag> farPacket(uint8_t top) {
    Tags s(top, 0, 25);
    s.at(0x4765432180000000ull).after(100).after(100);
    return s.list;
}

// Tags 20-60 s apart, the last one 2^60 units (about 35 years) further on.
std::vector<SentTag> farLast(uint8_t top) {
    Tags s(top, 0xFFFFF000ull, 21);
    s.at(0xFFFFF000ull);
    for (int i = 0; i < 4; ++i) s.quiet(20, 60);
    s.after(uint64_t(1) << 60);
    return s.list;
}

// Most of the above in one acquisition: silences of 20-60 s, a dense
// burst, pairs, hours, then on through the counter's range to its end.
std::vector<SentTag> everything(uint8_t top) {
    Tags s(top, 0xFFFFF000ull, 22);
    s.at(0xFFFFF000ull);
    for (int i = 0; i < 4; ++i) s.quiet(20, 60);
    s.burst(60, seconds(0.5e-6), seconds(3e-6));
    for (int i = 0; i < 3; ++i) s.quiet(20, 60).after(seconds(1));
    s.after(seconds(3 * 3600)).after(1000);
    for (int k = 54; k < 64; k += 2) s.at((uint64_t(1) << k) + uint64_t(k) * 12345);
    s.at(0xFFFFFFFFFF000000ull).after(0xFFFF00).after(0xFF);
    return s.list;
}

// Sync periods in tag units: about 1 ms, so that a silence of 20-40 s is
// some 20 000 periods (under the 2^20 that reconstruction fills in), and
// about 1 us, where the same silence is far over it.
constexpr uint64_t SLOW_SYNC = uint64_t(1) << 30;
constexpr uint64_t FAST_SYNC = uint64_t(1) << 20;

// Real sync tags on the sync grid (the first sync plus whole periods),
// events half a period after a grid point. Missing syncs: three in a row
// early on, then silences of 23 s and 31 s. Over-long silences are ended by
// a real sync, under-limit ones by an event.
std::vector<SentTag> syncStream(uint64_t P, bool long_spells_end_with_a_sync) {
    Tags s(3, 0, 23);
    const uint64_t t0 = 0x5000000000ull;
    uint64_t k = 0;
    const auto sync = [&] { s.tag(t0 + k * P, 0, R); };
    const auto event = [&] { s.at(t0 + k * P + P / 2); };
    for (; k < 5; ++k) {
        sync();
        if (k % 2) event();
    }
    k += 2;  // no syncs at k = 5, 6, 7
    event();
    ++k;
    sync();
    event();
    for (const double spell : {23.0, 31.0}) {
        k += seconds(spell) / P;
        if (long_spells_end_with_a_sync) {
            sync();
            event();
        } else {
            event();
            ++k;
            sync();
        }
        for (int i = 0; i < 3; ++i) {
            ++k;
            sync();
            event();
        }
    }
    return s.list;
}

std::vector<SentTag> syncSlow(uint8_t) { return syncStream(SLOW_SYNC, false); }
std::vector<SentTag> syncFast(uint8_t) { return syncStream(FAST_SYNC, true); }

// ---------------------------------------------------------------------------
// Cutting tag packets into stream packets.

enum class Cut {
    whole,   // one stream packet per tag packet
    halves,  // two per tag packet, cut at every place in turn
    joined,  // the words of all tag packets cut at random, 1-12 words each
};

Packets cut(const Packets& tag_packets, Cut how, uint64_t seed = 1) {
    Packets out;
    if (how == Cut::whole) return tag_packets;
    if (how == Cut::halves) {
        for (std::size_t i = 0; i < tag_packets.size(); ++i) {
            const std::vector<uint32_t>& p = tag_packets[i];
            const std::size_t at = 1 + i % (p.size() - 1);
            out.emplace_back(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
            out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
        }
        return out;
    }
    std::vector<uint32_t> words;
    for (const auto& p : tag_packets) words.insert(words.end(), p.begin(), p.end());
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 12);
    for (std::size_t i = 0; i < words.size();) {
        const std::size_t n = std::min(size(rng), words.size() - i);
        out.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i),
                         words.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return out;
}

// The tags as the board's words carry them: without the edge bit every tag
// reads rising; timestamp bits TS_WIDTH..31 are not carried when the header
// has no room for them (TS_WIDTH below 24).
std::vector<Meas> asCarried(const std::vector<SentTag>& tags, const TTMModel::Config& config) {
    const uint32_t ts_width = 32 - config.ttm_bit_num_ch - (config.included_edge ? 1 : 0);
    const uint64_t lost = ts_width < 24 ? (0xFFFFFFFFull >> ts_width) << ts_width : 0;
    std::vector<Meas> out;
    for (const SentTag& t : tags) out.emplace_back(t.channel, config.included_edge ? t.edge : R, t.timestamp & ~lost);
    return out;
}

// The tags each stream packet must bring to the callback: those of every tag
// packet whose last word it carries (the board's own reading of its words).
std::vector<std::vector<SentTag>> byCompletingPacket(const std::vector<SentTag>& sent, std::size_t packets) {
    std::vector<std::vector<SentTag>> out(packets);
    for (std::size_t i = 0; i < sent.size();) {
        std::size_t j = i;
        while (j < sent.size() && sent[j].tag_packet == sent[i].tag_packet) ++j;
        const uint32_t completes = sent[j - 1].word_packet;
        if (completes >= packets) {
            ADD_FAILURE() << "tag packet " << sent[i].tag_packet << " completes in stream packet " << completes
                          << " of " << packets;
            return out;
        }
        out[completes].insert(out[completes].end(), sent.begin() + static_cast<std::ptrdiff_t>(i),
                              sent.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return out;
}

// What the callback gets with sync reconstruction on (no collapse), call by
// call. The sync streams here keep their real sync tags on the sync grid
// (the first real sync plus whole periods) and their events off it. Then
// every grid point from the first real sync on that has no real sync of its
// own comes out as a synthetic sync (channel 0, rising), with the call of
// the first tag at or after it. When more than DEFAULT_MAX_SYNTHETIC_SYNCS
// (2^20) grid points lie before a tag, none of them comes out and they count
// as omitted (a real sync on the last of them stands for itself).
struct Reconstructed {
    std::vector<std::vector<Meas>> calls;
    uint64_t omitted = 0;
};

Reconstructed reconstruct(const std::vector<std::vector<SentTag>>& calls, uint64_t P) {
    Reconstructed r;
    std::optional<uint64_t> next;  // the first grid point after the last tag
    for (const auto& tags : calls) {
        std::vector<Meas>& out = r.calls.emplace_back();
        for (const SentTag& t : tags) {
            if (next && t.timestamp >= *next) {
                const uint64_t points = (t.timestamp - *next) / P + 1;
                const bool real = t.channel == 0 && (t.timestamp - *next) % P == 0;
                const uint64_t missing = points - (real ? 1 : 0);
                if (points > TTMDecoder::DEFAULT_MAX_SYNTHETIC_SYNCS) {
                    r.omitted += missing;
                } else {
                    for (uint64_t i = 0; i < missing; ++i) out.emplace_back(0, R, *next + i * P);
                }
                *next += points * P;
            }
            if (t.channel == 0) {
                EXPECT_TRUE(!next || t.timestamp + P == *next) << "the test's sync tag lies off the grid";
                next = t.timestamp + P;
            }
            out.emplace_back(t.channel, t.edge, t.timestamp);
        }
    }
    return r;
}

// The callback's calls, each kept apart.
class Calls {
public:
    TTMModule::callback_type callback() {
        return [this](std::vector<Meas> chunk) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(chunk));
            cv.notify_all();
        };
    }
    bool waitCalls(std::size_t n) const {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, qel_test::answerTimeout, [&] { return calls.size() >= n; });
    }
    std::vector<std::vector<Meas>> all() const {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<Meas> records() const {
        std::lock_guard lock(mutex);
        std::vector<Meas> out;
        for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::vector<Meas>> calls;
};

void expectNoStreamTrouble(qeltest::LogCapture& log, bool sync_warning_allowed) {
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "TTM"), 0u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM stream"), 0u) << log.dump();
    if (!sync_warning_allowed) {
        EXPECT_EQ(log.countContaining(libqelLog::WARN, "TTM"), 0u) << log.dump();
    }
}

// ---------------------------------------------------------------------------
// Undamaged streams.

enum class Sync {
    none,  // no sync period: the records are the tags
    off,   // a sync period, reconstruction off
    on,    // a sync period, reconstruction on
};

// How the stream ends.
enum class Ending {
    running,         // every packet goes out while the acquisition runs
    after_stop,      // the last tag packet goes out after the stop, END OF STREAM behind it
    in_last_packet,  // as after_stop, END OF STREAM in the same stream packet
};

using TagsFn = std::vector<SentTag> (*)(uint8_t top_channel);

struct QuietCase {
    const char* name;
    TagsFn tags;
    Cut cut = Cut::whole;
    Sync sync = Sync::none;
    uint64_t sync_period = 0;
    std::size_t max_tags = 1000;
    Ending ending = Ending::running;
    // An acquisition before this one, with these tags.
    TagsFn earlier = nullptr;
    qeltest::Frontend frontend = qeltest::Frontend::InProcess;
};

// Runs one acquisition of `c` on a fresh rig and checks every call of the
// callback, the records and the counters.
void runQuiet(const QuietCase& c, const TTMModel::Config& config) {
    qeltest::LogCapture log;
    TTMRig rig(config, {}, testTimings(), c.frontend);
    const uint8_t top = static_cast<uint8_t>(std::min<uint32_t>(3, (1u << config.ttm_bit_num_ch) - 1));
    const uint64_t P = c.sync == Sync::none ? 0 : c.sync_period;
    // Nothing but the test's packets: no random events, and a tag clock that
    // stands still, so the streamer makes no sync tags of its own.
    const TTMModel::Stream quiet{.rate = 0, .tag_clock = 0, .sync_period_lsb = P};
    rig.ttm.set_stream(quiet);
    rig.load();
    ASSERT_TRUE(rig.loaded()) << log.dump();
    TTMModule& m = rig.module();
    if (c.sync != Sync::none) m.sync_enable_reconstruction = c.sync == Sync::on;
    if (P != 0) {
        ASSERT_TRUE(waitFor([&] { return TTMModuleTestAccess::decoder(m).syncPeriod() == P; })) << log.dump();
    }

    if (c.earlier) {
        const std::vector<SentTag> tags = c.earlier(top);
        Collector first;
        m.enable(first.callback(), TTMModule::HW_LSB, {{0, QelChannel::RISING}}, QelChannel::BOTH);
        rig.ttm.send_packets(rig.ttm.tag_packets(tags));
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();
        ASSERT_EQ(first.records(), asCarried(tags, config));
        rig.ttm.clear_sent();
    }

    const std::vector<SentTag> tags = c.tags(top);
    ASSERT_TRUE(std::is_sorted(tags.begin(), tags.end(),
                               [](const SentTag& a, const SentTag& b) { return a.timestamp < b.timestamp; }));
    const Packets tag_packets = rig.ttm.tag_packets(tags, c.max_tags);
    // The last tag packet goes out after the stop, or nothing does.
    const auto split = tag_packets.end() - (c.ending == Ending::running ? 0 : 1);
    const Packets head = cut(Packets(tag_packets.begin(), split), c.cut);
    Packets tail = cut(Packets(split, tag_packets.end()), c.cut);
    TTMModel::Stream stream = quiet;
    if (c.ending == Ending::in_last_packet) {
        tail.back().push_back(0);  // END OF STREAM
        rig.ttm.set_faults({.end = TTMModel::End::dropped});  // no marker of its own
    }
    stream.final_packets = tail;
    rig.ttm.set_stream(stream);

    Calls got;
    m.enable(got.callback(), TTMModule::HW_LSB, {{0, QelChannel::RISING}}, QelChannel::BOTH);
    for (std::size_t k = 0; k < head.size(); ++k) {
        rig.ttm.send_packets({head[k]});
        ASSERT_TRUE(got.waitCalls(k + 1)) << "stream packet " << k << " never reached the callback\n" << log.dump();
    }
    ASSERT_TRUE(stopAndDrain(m)) << log.dump();

    // The board's own reading of its words: exactly the tags meant.
    const std::vector<SentTag> sent = rig.ttm.sent();
    ASSERT_EQ(records(sent), asCarried(tags, config));
    const std::size_t packets = head.size() + tail.size();
    ASSERT_EQ(rig.ttm.packets().size(), packets);

    // The board waited for each of the packets sent while the acquisition
    // ran: call k is stream packet k's. Those sent after the stop may come
    // joined (packets that one read of the link brings come in one call).
    const std::vector<std::vector<SentTag>> due = byCompletingPacket(sent, packets);
    Reconstructed want;
    if (c.sync == Sync::on) {
        want = reconstruct(due, P);
    } else {
        for (const auto& d : due) want.calls.push_back(records(d));
    }
    if (c.ending != Ending::in_last_packet) want.calls.emplace_back();  // END OF STREAM
    const std::vector<std::vector<Meas>> calls = got.all();
    ASSERT_GE(calls.size(), head.size());
    std::string late;
    std::size_t late_packets = 0;
    const auto report = [&](const std::string& where, const std::vector<Meas>& have, const std::vector<Meas>& owed) {
        if (++late_packets <= 4) late += "\n  " + where + ": got " + describe(have) + "\n    want " + describe(owed);
    };
    for (std::size_t k = 0; k < head.size(); ++k) {
        if (calls[k] != want.calls[k]) report("stream packet " + std::to_string(k), calls[k], want.calls[k]);
    }
    std::size_t p = head.size();
    for (std::size_t k = head.size(); k < calls.size(); ++k) {
        if (p == want.calls.size()) {
            report("a call after END OF STREAM", calls[k], {});
            continue;
        }
        const std::size_t first = p;
        std::vector<Meas> due_here = want.calls[p++];
        while (due_here.size() < calls[k].size() && p < want.calls.size()) {
            due_here.insert(due_here.end(), want.calls[p].begin(), want.calls[p].end());
            ++p;
        }
        if (calls[k] != due_here) {
            report("stream packets " + std::to_string(first) + "-" + std::to_string(p - 1) + " after the stop",
                   calls[k], due_here);
        }
    }
    for (; p < want.calls.size(); ++p) {
        if (!want.calls[p].empty()) report("stream packet " + std::to_string(p) + ", never", {}, want.calls[p]);
    }
    EXPECT_EQ(late_packets, 0u) << "calls that did not bring the records of their stream packets:" << late;

    std::vector<Meas> all;
    for (const auto& w : want.calls) all.insert(all.end(), w.begin(), w.end());
    const std::vector<Meas> have = got.records();
    EXPECT_TRUE(have == all) << firstDifference(have, all);
    EXPECT_EQ(m.captured_events(), have.size());

    const TTMModule::acquisition_state state = m.get_acquisition_state();
    EXPECT_EQ(state.stream_gaps, 0u);
    EXPECT_EQ(state.skipped_words, 0u);
    EXPECT_EQ(state.host_lost_chunks, 0u);
    EXPECT_EQ(state.ignored_markers, 0u);
    EXPECT_EQ(state.omitted_syncs, want.omitted);
    EXPECT_FALSE(state.incomplete());
    EXPECT_FALSE(state.ended_without_marker);
    expectNoStreamTrouble(log, want.omitted != 0);
}

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class TTMQuietStream : public ::testing::TestWithParam<QuietCase> {};

TEST_P(TTMQuietStream, EveryTagComesWithItsPacketAndNoCounterMoves) { runQuiet(GetParam(), {}); }

using qeltest::Frontend;

INSTANTIATE_TEST_SUITE_P(
    Cases, TTMQuietStream,
    ::testing::Values(
        QuietCase{.name = "singles_20_to_60_s", .tags = singles},
        QuietCase{.name = "singles_split", .tags = singles, .cut = Cut::halves},
        QuietCase{.name = "singles_joined", .tags = singles, .cut = Cut::joined},
        QuietCase{.name = "singles_split_over_the_pty", .tags = singles, .cut = Cut::halves,
                  .frontend = Frontend::Pty},
        QuietCase{.name = "dense_quiet_dense", .tags = denseQuietDense, .cut = Cut::joined},
        QuietCase{.name = "dense_quiet_dense_small_packets", .tags = denseQuietDense, .cut = Cut::joined,
                  .max_tags = 3},
        QuietCase{.name = "pairs_1_s_apart_after_quiet", .tags = pairs, .cut = Cut::halves},
        QuietCase{.name = "triples_after_quiet", .tags = triples},
        QuietCase{.name = "triples_after_quiet_joined", .tags = triples, .cut = Cut::joined},
        QuietCase{.name = "quiet_input_beside_1_hz", .tags = besideOneHertz},
        QuietCase{.name = "quiet_input_beside_1_hz_over_the_pty", .tags = besideOneHertz, .cut = Cut::joined,
                  .frontend = Frontend::Pty},
        QuietCase{.name = "sync_reconstruction_on_under_the_limit", .tags = syncSlow, .sync = Sync::on,
                  .sync_period = SLOW_SYNC},
        QuietCase{.name = "sync_reconstruction_on_under_the_limit_split", .tags = syncSlow, .cut = Cut::halves,
                  .sync = Sync::on, .sync_period = SLOW_SYNC},
        QuietCase{.name = "sync_reconstruction_on_over_the_limit", .tags = syncFast, .sync = Sync::on,
                  .sync_period = FAST_SYNC},
        QuietCase{.name = "sync_reconstruction_off", .tags = syncSlow, .sync = Sync::off, .sync_period = SLOW_SYNC},
        QuietCase{.name = "sync_reconstruction_off_fast_sync", .tags = syncFast, .cut = Cut::joined,
                  .sync = Sync::off, .sync_period = FAST_SYNC},
        QuietCase{.name = "tags_2p44_minus_1_apart_bases_2p44_minus_2p27", .tags = jumpMinusOneLow},
        QuietCase{.name = "tags_2p44_minus_1_apart_from_the_top", .tags = jumpMinusOneHigh},
        QuietCase{.name = "tags_and_bases_2p44_apart", .tags = jumpExactLow},
        QuietCase{.name = "tags_2p44_apart_from_the_top", .tags = jumpExactHigh, .cut = Cut::halves},
        QuietCase{.name = "tags_2p44_plus_1_apart", .tags = jumpPlusOneLow},
        QuietCase{.name = "tags_2p44_plus_1_apart_bases_2p44_plus_2p27", .tags = jumpPlusOneHigh},
        QuietCase{.name = "hours_and_days", .tags = hours, .cut = Cut::halves},
        QuietCase{.name = "whole_counter_range", .tags = wholeRange},
        QuietCase{.name = "whole_counter_range_joined", .tags = wholeRange, .cut = Cut::joined},
        QuietCase{.name = "far_first_packet", .tags = farFirst},
        QuietCase{.name = "far_first_packet_after_an_acquisition_at_low_times", .tags = farFirst,
                  .earlier = lowPacket},
        QuietCase{.name = "low_times_after_an_acquisition_far_out", .tags = lowTimes, .earlier = farPacket},
        QuietCase{.name = "far_jump_before_the_stop", .tags = farLast},
        QuietCase{.name = "far_jump_before_the_stop_split", .tags = farLast, .cut = Cut::halves},
        QuietCase{.name = "far_jump_after_the_stop_then_end_of_stream", .tags = farLast,
                  .ending = Ending::after_stop},
        QuietCase{.name = "far_jump_with_end_of_stream_in_its_packet", .tags = farLast,
                  .ending = Ending::in_last_packet},
        QuietCase{.name = "far_jump_after_the_stop_over_the_pty", .tags = farLast, .cut = Cut::halves,
                  .ending = Ending::after_stop, .frontend = Frontend::Pty}),
    [](const auto& info) { return std::string(info.param.name); });

// Every tag-word layout the board can have that the module takes: 1 to 8
// channel bits, with and without the edge bit (timestamp widths 23 to 31;
// below 24 the header carries no timestamp bits).
struct Layout {
    uint32_t channel_bits;
    bool edge;
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.channel_bits << " channel bits" << (l.edge ? " and the edge bit" : "");
}

class TTMQuietLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(TTMQuietLayouts, EveryTagComesWithItsPacketAndNoCounterMoves) {
    const Layout l = GetParam();
    TTMModel::Config config;
    config.ttm_bit_num_ch = l.channel_bits;
    config.included_edge = l.edge;
    runQuiet({.name = "everything", .tags = everything, .cut = Cut::joined}, config);
    if (testing::Test::HasFailure()) return;
    runQuiet({.name = "singles", .tags = singles, .cut = Cut::halves}, config);
}

std::vector<Layout> layouts() {
    std::vector<Layout> out;
    for (uint32_t bits = 1; bits <= 8; ++bits)
        for (bool edge : {true, false}) out.push_back({bits, edge});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Widths, TTMQuietLayouts, ::testing::ValuesIn(layouts()), [](const auto& info) {
    const Layout l = info.param;
    return "ts_width_" + std::to_string(32 - l.channel_bits - (l.edge ? 1 : 0)) + "_" +
           std::to_string(l.channel_bits) + "_channel_bits" + (l.edge ? "_and_edge" : "");
});

// The board's packets follow the format: a tag packet of the format's own
// example decodes to its two tags.
TEST(TTMQuietBoard, TagPacketsFollowTheFormat) {
    TTMRig rig;
    const std::vector<SentTag> tags{{.channel = 1, .edge = R, .timestamp = 0x1E0000005},
                                    {.channel = 1, .edge = F, .timestamp = 0x1E0000005}};
    EXPECT_EQ(rig.ttm.tag_packets(tags), (Packets{{0xE0000003, 0x00000001, 0x18000005, 0x10000005}}));
    // A new packet when the shared bits change, and when one is full.
    const std::vector<SentTag> three{{.channel = 2, .edge = R, .timestamp = 0x7FFFFFF},
                                     {.channel = 3, .edge = F, .timestamp = 0x8000000},
                                     {.channel = 3, .edge = F, .timestamp = 0x8000001}};
    EXPECT_EQ(rig.ttm.tag_packets(three), (Packets{{0x2, 0x0, 0x2FFFFFFF}, {0x08000003, 0x0, 0x30000000, 0x30000001}}));
    EXPECT_EQ(rig.ttm.tag_packets(three, 1),
              (Packets{{0x2, 0x0, 0x2FFFFFFF}, {0x08000002, 0x0, 0x30000000}, {0x08000002, 0x0, 0x30000001}}));
}

// ---------------------------------------------------------------------------
// A damaged stream packet beside a silence.

// Tag packets of 1-3 tags (microseconds apart), 20-60 s apart.
std::vector<SentTag> damageSingles() {
    Tags s(3, 0xFFFFF000ull, 31);
    for (int i = 0; i < 24; ++i) s.quiet(20, 60).burst(i % 3, seconds(1e-6), seconds(9e-6));
    return s.list;
}

// Groups of three tag packets milliseconds apart (1-2 tags each), the
// groups 20-60 s apart.
std::vector<SentTag> damageBursts() {
    Tags s(3, 0xFFFFF000ull, 32);
    for (int g = 0; g < 9; ++g) {
        s.quiet(20, 60).burst(g % 2, 1000, 90000);
        for (int i = 1; i < 3; ++i) s.after(seconds(0.01)).burst((g + i) % 2, 1000, 90000);
    }
    return s.list;
}

// Silences of 30 s, 5 hours, 2^52 and 2^56 units in turn.
std::vector<SentTag> damageFar() {
    Tags s(3, 0x100000000ull, 33);
    const uint64_t gaps[] = {seconds(30), seconds(5 * 3600), uint64_t(1) << 52, uint64_t(1) << 56};
    s.at(0x100000000ull);
    for (int i = 0; i < 23; ++i) s.after(gaps[i % 4]).burst(i % 2, 1000, 90000);
    return s.list;
}

// The board's tags without those of the tag packets that have a word in
// stream packet `lost`, and of the first UNCONFIRMED_AFTER_LOSS tag packets
// after them (where the framing goes on after a loss is confirmed only where
// a packet ends): what must reach the host when that packet does not.
std::vector<Meas> withoutPacket(const std::vector<SentTag>& sent, uint32_t lost) {
    std::vector<Meas> out;
    uint32_t after = 0;
    for (std::size_t i = 0; i < sent.size();) {
        std::size_t j = i;
        while (j < sent.size() && sent[j].tag_packet == sent[i].tag_packet) ++j;
        bool touched = sent[i].header_packet <= lost && lost <= sent[j - 1].word_packet;
        if (!touched && sent[i].header_packet > lost && after < UNCONFIRMED_AFTER_LOSS) {
            ++after;
            touched = true;
        }
        for (; i < j; ++i)
            if (!touched) out.emplace_back(sent[i].channel, sent[i].edge, sent[i].timestamp);
    }
    return out;
}

// `have` in order within `sent` (nothing invented, order kept); "" when so.
std::string notWithin(const std::vector<Meas>& have, const std::vector<Meas>& sent) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
        while (j < sent.size() && !(sent[j] == have[i])) ++j;
        if (j == sent.size())
            return "record " + std::to_string(i) + " " + ttmfiles::describe(have[i]) +
                   " is not the board's (or out of order)";
        ++j;
    }
    return "";
}

// The records of `want` missing from `have`.
std::vector<Meas> missing(const std::vector<Meas>& have, const std::vector<Meas>& want) {
    std::multiset<std::tuple<uint8_t, uint8_t, uint64_t>> got;
    for (const Meas& m : have) got.insert({m.channel, m.edge, m.timestamp});
    std::vector<Meas> out;
    for (const Meas& m : want) {
        const auto it = got.find({m.channel, m.edge, m.timestamp});
        if (it == got.end())
            out.push_back(m);
        else
            got.erase(it);
    }
    return out;
}

struct DamageCase {
    const char* name;
    std::vector<SentTag> (*tags)();
    Cut cut;
    qeltest::Frontend frontend = qeltest::Frontend::InProcess;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class TTMQuietDamage : public ::testing::TestWithParam<DamageCase> {};

// The damaged stream packet at each of the first 16 places.
TEST_P(TTMQuietDamage, LossIsTheDamagedPacketsTagPacketsOnly) {
    const DamageCase& c = GetParam();
    const std::vector<SentTag> tags = c.tags();
    std::vector<uint32_t> failed;
    for (uint32_t bad = 0; bad < 16; ++bad) {
        SCOPED_TRACE("damaged stream packet " + std::to_string(bad));
        qeltest::LogCapture log;
        // A short grace: a marker lost to the damage would end the stream by
        // the grace (ended_without_marker) instead.
        TTMRig rig({}, {}, testTimings(400ms), c.frontend);
        rig.ttm.set_stream({.rate = 0, .tag_clock = 0});
        rig.ttm.set_faults({.bad_crc_packet = bad});
        rig.load();
        TTMModule& m = rig.module();
        const Packets packets = cut(rig.ttm.tag_packets(tags), c.cut);
        ASSERT_GT(packets.size(), 16u);
        Calls got;
        m.enable(got.callback(), TTMModule::HW_LSB, {{0, QelChannel::RISING}}, QelChannel::BOTH);
        for (std::size_t k = 0; k < packets.size(); ++k) {
            rig.ttm.send_packets({packets[k]});
            // The damaged packet never reaches the callback.
            ASSERT_TRUE(got.waitCalls(k + (k >= bad ? 0 : 1))) << log.dump();
        }
        ASSERT_TRUE(stopAndDrain(m)) << log.dump();

        const std::vector<SentTag> sent = rig.ttm.sent();
        ASSERT_EQ(records(sent), asCarried(tags, {}));
        const std::vector<Meas> have = got.records();
        // Nothing invented, wherever the damage falls; the loss is the tag
        // packets the damaged packet touched (the one held at the gap is
        // among them) and the first ones after them, nothing else.
        const std::vector<Meas> want = withoutPacket(sent, bad);
        const std::string invented = notWithin(have, records(sent));
        EXPECT_EQ(invented, "");
        const std::vector<Meas> lost = missing(have, want);
        EXPECT_TRUE(lost.empty()) << lost.size() << " tags lost beyond the damaged packet's: " << describe(lost);
        const TTMModule::acquisition_state state = m.get_acquisition_state();
        EXPECT_GE(state.stream_gaps, 1u);
        EXPECT_TRUE(state.incomplete());
        EXPECT_FALSE(state.ended_without_marker) << log.dump();
        EXPECT_EQ(state.host_lost_chunks, 0u);
        EXPECT_EQ(m.captured_events(), got.records().size());
        if (!invented.empty() || !lost.empty() || state.ended_without_marker) failed.push_back(bad);
    }
    std::string list;
    for (uint32_t f : failed) list += " " + std::to_string(f);
    EXPECT_TRUE(failed.empty()) << "damaged places that cost more than their tag packets or invented tags:" << list;
}

INSTANTIATE_TEST_SUITE_P(Cases, TTMQuietDamage,
                         ::testing::Values(DamageCase{"singles", damageSingles, Cut::whole},
                                           DamageCase{"singles_split", damageSingles, Cut::halves},
                                           DamageCase{"bursts", damageBursts, Cut::whole},
                                           DamageCase{"bursts_split", damageBursts, Cut::halves},
                                           DamageCase{"far", damageFar, Cut::whole},
                                           DamageCase{"far_split", damageFar, Cut::halves}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ttmmodule_quiet_test
