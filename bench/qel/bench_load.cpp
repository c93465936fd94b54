// Loading a 50-record module tree with QelBackend::loadModules, in process,
// over a pseudo-terminal and over a simulated USB 3 FIFO chip. Each module
// makes one round trip (its presence check); the master takes three (image
// size, image, presence). The load time should be close to the number of
// round trips times one round trip, measured on its own as BM_RoundTrip_*.

#include "modulefactory.h"
#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include "image_builder.h"
#include "sim_d3xx.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Ties the image records to BenchModule: the records carry this type ID and the class returns it
// from typeID().
constexpr uint32_t TID_BENCH = 0x7E57B001;
// Bench records only; the master record comes on top, so a full load gives 51 modules.
constexpr int RECORDS = 50;

class BenchModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = TID_BENCH;
    static constexpr char NAME[] = "Bench module";
    BenchModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                std::shared_ptr<const Node> node)
        : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)) {
        // Both checks belong in this constructor: while the base constructor runs, typeID() and
        // name() do not yet resolve to the overrides below.
        checkTypeID();
        checkPresence();
    }
    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }
    using QelSoftwareModule::readWord;
};

enum class Link { InProcess, Pty, Usb3 };

// Either sim is set, or usbBoard and usb are; board() picks the one in use. The USB chip holds a
// plain pointer to usbBoard, so it is declared after it, and the backend comes after both so that
// it is destroyed before them.
struct Setup {
    std::unique_ptr<qeltest::SimLink> sim;
    std::unique_ptr<simboard::Board> usbBoard;
    std::unique_ptr<simboard::SimD3xx> usb;
    QelBackend backend;
    std::map<std::string, std::string> device;

    explicit Setup(Link link) {
        // The factory needs the row for TID_BENCH before loadModules meets the bench records.
        qel_factory_test::add_row(qel_factory::row<BenchModule>());
        if (link == Link::Usb3) {
            usbBoard = std::make_unique<simboard::Board>();
            usb = std::make_unique<simboard::SimD3xx>();
            usb->add_device({.serial = "BENCH-USB3"}, usbBoard.get());
            device = {{"class", "D3XX"}, {"serialNumber", "BENCH-USB3"}};
        } else {
            sim = std::make_unique<qeltest::SimLink>(link == Link::Pty ? qeltest::Frontend::Pty
                                                                       : qeltest::Frontend::InProcess);
            device = sim->device();
        }
        simboard::Image image;
        image.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "bench"));
        // The records lie back to back without overlap: the first at 0x00100000, the last (i = 49)
        // at 0x00131000.
        for (int i = 0; i < RECORDS; ++i)
            image.records.push_back({.tid = TID_BENCH, .version = simboard::version_word(1, 0, 0),
                                     .hwAddr = 0x00100000u + 0x1000u * static_cast<uint32_t>(i), .size = 0x1000});
        image.place(board().bus(), 0);
        board().set_request_log_limit(0);
        if (backend.open(device, {}, 5s)) throw std::runtime_error("cannot open the simulated board");
    }
    ~Setup() { backend.close(); }

    simboard::Board& board() { return usbBoard ? *usbBoard : sim->board(); }
};

// Only the load is timed. Each iteration closes and reopens the backend with the timer paused, so
// the next load again starts from a newly opened one.
void loadModules(benchmark::State& state, Link link) {
    Setup setup(link);
    for (auto _ : state) {
        setup.backend.loadModules();
        state.PauseTiming();
        if (setup.backend.getModules().size() != RECORDS + 1) state.SkipWithError("a module failed to load");
        setup.backend.close();
        if (setup.backend.open(setup.device, {}, 5s)) state.SkipWithError("reopen failed");
        state.ResumeTiming();
    }
    state.counters["round_trips"] = RECORDS + 3;
    // Load time divided by the round trips of one load.
    state.counters["per_round_trip"] =
        benchmark::Counter(RECORDS + 3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The backend is opened but no modules are loaded. One word is read at the first bench record's
// address, through the readWord that BenchModule makes public.
void roundTrip(benchmark::State& state, Link link) {
    Setup setup(link);
    Vorn& vorn = *setup.backend.getVornHandler();
    for (auto _ : state) benchmark::DoNotOptimize(BenchModule::readWord(vorn, 0x00100000u));
}

}  // namespace

// Wall time matters for the counters too: per_round_trip is computed from the time chosen here,
// and CPU time would miss the waiting.
BENCHMARK_CAPTURE(loadModules, InProcess, Link::InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(loadModules, Pty, Link::Pty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(loadModules, Usb3, Link::Usb3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(roundTrip, InProcess, Link::InProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(roundTrip, Pty, Link::Pty)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(roundTrip, Usb3, Link::Usb3)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
