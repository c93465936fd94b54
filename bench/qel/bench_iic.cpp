// The I2C bridge and the EEPROM against the simulated board.
// - 1-byte bridge read and write, in process and over a pseudo-terminal. The
//   counter "round_trips" gives the mean time of one call in units of a
//   1-word Vorn::read round trip measured in the same run just before (a
//   bridge call makes two: the transfer and the status read).
// - Bridge reads from one and from two threads (operations per second; the
//   bridge serialises each transfer with its status read).
// - EEPROM: 1 KiB read (64 chunks of 16 bytes), 1 KiB write (64 pages of
//   16 bytes, write cycle time 0).

#include "iic/eeprom_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t BRIDGE = 0x10000;
constexpr uint16_t EEPROM = 0x50;
constexpr uint32_t EEPROM_SIZE = 1024;

// Members are destroyed in reverse order, so the backend goes first, then the bridge model, the
// chip model it calls, and last the board they sit on. Keep that order when adding members. The
// two raw pointers come from the backend's module list and are not deleted here.
struct Setup {
    qeltest::SimLink sim;
    simboard::EepromModel eepromModel;
    simboard::IicBridgeModel bridgeModel;  // calls the chip: goes before it
    QelBackend backend;
    IIC2AXI* bridge = nullptr;
    IICMemory* eeprom = nullptr;

    explicit Setup(qeltest::Frontend frontend)
        : sim(frontend),
          eepromModel({.base_device = EEPROM, .size = EEPROM_SIZE, .page_size = 16}),
          bridgeModel(sim.board(), {.base = BRIDGE}) {
        bridgeModel.attach(eepromModel.first_device(), eepromModel.last_device(), &eepromModel);
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "bench"));
        // The bridge record spans 0x10000 to 0x2FFFF. The EEPROM is nested in it, and its hwAddr
        // is the I2C device address 0x50, not a bus address. Its metadata repeats the size and the
        // page size of 16 given to the chip model above, so change both together.
        simboard::Record r{.tid = IIC2AXI::TID, .version = simboard::version_word(2, 0, 0), .hwAddr = BRIDGE,
                           .size = 0x20000};
        r.add({.tid = IICMemory::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = EEPROM,
               .size = EEPROM_SIZE, .metadata = {1, EEPROM_SIZE, 16, 0}, .place_tid = false});
        // push_back copies r, so the EEPROM has to be added before this line. The finished image
        // must also be on the bus before the backend opens and loads from it.
        img.records.push_back(r);
        img.place(sim.bus(), 0);
        if (backend.open(sim.device(), {}, std::chrono::seconds(5)))
            throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        // front() on an empty vector is undefined, so a module that did not load is turned into an
        // exception first.
        if (backend.getModules<IIC2AXI>().empty() || backend.getModules<IICMemory>().empty())
            throw std::runtime_error("bridge or EEPROM not loaded");
        bridge = backend.getModules<IIC2AXI>().front();
        eeprom = backend.getModules<IICMemory>().front();
        sim.board().set_request_log_limit(0);
        sim.bus().set_log_limit(0);
    }
    // The body runs before any member is destroyed, so the backend closes while the board and both
    // models still exist.
    ~Setup() { backend.close(); }
};

Setup& setup(qeltest::Frontend frontend) {
    // The first call builds both setups, whichever frontend it asks for, and they live until the
    // program exits. Initialisation of a local static is thread-safe, which the two-thread
    // benchmark relies on. If a constructor throws, the next call tries again.
    static Setup inProcess(qeltest::Frontend::InProcess);
    static Setup pty(qeltest::Frontend::Pty);
    return frontend == qeltest::Frontend::InProcess ? inProcess : pty;
}

/// Mean seconds of one 1-word Vorn::read.
double roundTrip(Vorn& vorn) {
    constexpr int N = 300;
    const auto start = std::chrono::steady_clock::now();
    // Each get() finishes one read before the next starts, so the mean is that of single round
    // trips and not of overlapping requests.
    for (int i = 0; i < N; ++i) benchmark::DoNotOptimize(vorn.read(0x100, 1, mme_common::BurstType::INCR).get());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / N;
}

// Setup and the reference measurement come before the loop, so the library does not time them. The
// reference uses the same link as op: with a round trip of 20 us and a mean call of 40 us,
// round_trips is 2.
template <class Op>
void inRoundTrips(benchmark::State& state, qeltest::Frontend frontend, Op op) {
    Setup& s = setup(frontend);
    const double unit = roundTrip(*s.backend.getVornHandler());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) op(s);
    const double mean =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["round_trip_us"] = unit * 1e6;
    state.counters["round_trips"] = mean / unit;
}

void readByte(Setup& s) {
    auto [ec, words] = s.bridge->read(EEPROM, 0, 1);
    // Throwing keeps a failed transfer from being timed as if it were a quick good one.
    if (ec) throw std::runtime_error(ec.message());
    benchmark::DoNotOptimize(words);
}

void writeByte(Setup& s) {
    // Built once and shared by all calls, so its allocation does not count in the time of each
    // write.
    static const auto data = std::make_shared<std::vector<uint32_t>>(1, 0x5A);
    if (auto ec = s.bridge->write(EEPROM, 0x10, data)) throw std::runtime_error(ec.message());
}

void BM_BridgeReadByte_InProcess(benchmark::State& state) {
    inRoundTrips(state, qeltest::Frontend::InProcess, readByte);
}
void BM_BridgeWriteByte_InProcess(benchmark::State& state) {
    inRoundTrips(state, qeltest::Frontend::InProcess, writeByte);
}
void BM_BridgeReadByte_Pty(benchmark::State& state) { inRoundTrips(state, qeltest::Frontend::Pty, readByte); }
void BM_BridgeWriteByte_Pty(benchmark::State& state) { inRoundTrips(state, qeltest::Frontend::Pty, writeByte); }

// Both threads use the same bridge object. Each reports its own iterations and the library adds
// them up: two threads of 1000 reads give 2000 items over the shared wall time.
void BM_BridgeReadThreads_InProcess(benchmark::State& state) {
    Setup& s = setup(qeltest::Frontend::InProcess);
    for (auto _ : state) readByte(s);
    state.SetItemsProcessed(state.iterations());
}

void BM_EepromRead1KiB_InProcess(benchmark::State& state) {
    Setup& s = setup(qeltest::Frontend::InProcess);
    for (auto _ : state) {
        auto [ec, bytes] = s.eeprom->read(0, EEPROM_SIZE);
        if (ec) throw std::runtime_error(ec.message());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * EEPROM_SIZE);
}

void BM_EepromWrite1KiB_InProcess(benchmark::State& state) {
    Setup& s = setup(qeltest::Frontend::InProcess);
    // The buffer is made outside the loop, so only the write is timed. Writing from address 0
    // keeps the transfer on page boundaries: 1024 / 16 = 64 whole pages.
    const auto data = std::make_shared<const std::vector<uint8_t>>(EEPROM_SIZE, 0xA5);
    for (auto _ : state)
        if (auto ec = s.eeprom->write(0, data)) throw std::runtime_error(ec.message());
    state.SetBytesProcessed(state.iterations() * EEPROM_SIZE);
}

// Wall time is used here and below because a call mostly waits for the link's answer, which the
// CPU time of the calling thread would leave out.
BENCHMARK(BM_BridgeReadByte_InProcess)->UseRealTime();
BENCHMARK(BM_BridgeWriteByte_InProcess)->UseRealTime();
BENCHMARK(BM_BridgeReadByte_Pty)->UseRealTime();
BENCHMARK(BM_BridgeWriteByte_Pty)->UseRealTime();
BENCHMARK(BM_BridgeReadThreads_InProcess)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_EepromRead1KiB_InProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EepromWrite1KiB_InProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
