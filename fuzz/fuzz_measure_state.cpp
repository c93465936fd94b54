// Fuzzes the loading of saved measurement states: bytes that a process on
// another machine sent back, which may be damaged or forged.
//
// Input: byte 0 picks the measurement (bits 0-6 mod 5: count rate, counter,
// start-stop, correlation, coincidences, each with fixed parameters) and,
// with bit 7, whether the rest goes in as it is; otherwise the rest is
// wrapped in a valid header, length and checksum, so that the fields behind
// the checksum are what is fuzzed.
//
// Checked (a failure aborts with what differs):
// - bytes that are not a state are refused with std::invalid_argument and
//   nothing else escapes loadState;
// - a state that loads reads out, saves again to the same bytes, and
//   merges with an empty measurement and with itself (refused or not)
//   without a fault: only std::logic_error, std::invalid_argument and
//   std::overflow_error may come out.
// One input: `fuzz_measure_state <file>`.

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/counter.h"
#include "measurements/countrate.h"
#include "measurements/startstop.h"
#include "state_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qel_measurements;

std::unique_ptr<Measurement> make(unsigned kind) {
    switch (kind) {
        case 0: return std::make_unique<CountRate>(std::vector<Channel>{{0}, {1, QelChannel::RISING}});
        case 1: return std::make_unique<Counter>(std::vector<Channel>{{0}, {2}}, 5000, 16);
        case 2: return std::make_unique<StartStop>(Channel{0}, Channel{1}, 100, 32);
        case 3: return std::make_unique<Correlation>(Channel{1}, Channel{2}, 100, 31);
        default:
            return std::make_unique<Coincidences>(std::vector<std::vector<Channel>>{{{0}, {1}}, {{1}, {2}, {3}}}, 300);
    }
}

void readOut(Measurement& m) {
    if (auto* c = dynamic_cast<CountRate*>(&m)) c->getData();
    if (auto* c = dynamic_cast<Counter*>(&m)) {
        c->getData();
        c->getData(true);
    }
    if (auto* c = dynamic_cast<StartStop*>(&m)) c->getResult(), c->getBinEdges();
    if (auto* c = dynamic_cast<Correlation*>(&m)) c->getResult(), c->getNormalized(), c->getBinEdges();
    if (auto* c = dynamic_cast<Coincidences*>(&m)) c->getResult();
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_measure_state: %s\n", what);
    std::abort();
}

template <class F>
void allowed(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument&) {
    } catch (const std::overflow_error&) {
    } catch (const std::logic_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned kind = (data[0] & 0x7Fu) % 5;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string bytes;
    if (data[0] & 0x80) {
        bytes.assign(rest);
    } else {
        state::Writer w(static_cast<state::Kind>(kind + 1));
        for (const char c : rest) w.u8(static_cast<uint8_t>(c));
        bytes = std::move(w).finish();
    }
    auto m = make(kind);
    try {
        m->loadState(bytes);
    } catch (const std::invalid_argument&) {
        // Refused: the measurement must still be the empty one.
        if (m->saveState() != make(kind)->saveState()) fail("a refused state changed the measurement");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fail("loadState threw something other than std::invalid_argument");
    }
    allowed([&] { readOut(*m); });
    const std::string again = m->saveState();
    auto copy = make(kind);
    copy->loadState(again);
    if (copy->saveState() != again) fail("a loaded state does not save to the same bytes");
    auto empty = make(kind);
    allowed([&] { empty->mergeNext(*m); });
    allowed([&] { readOut(*empty); });
    allowed([&] { m->mergeNext(*copy); });
    allowed([&] { readOut(*m); });
    return 0;
}
