// The flash controller against the simulated board and flash.
//
// Requests: one request word written and answered, then the status push;
// requests per second with their p50 and p99 latency, beside a 1-word
// Vorn::write round trip on the same link (in process and over a
// pseudo-terminal). A request should cost about one and a half round trips.
//
// Data: an image write of one 64 KiB block (one block erase, 256 pages),
// read and dump of 64 KiB, in process, over a pseudo-terminal, over the
// simulated USB 3 chip and over the fake libftdi1 USB 2 chip. Counters:
// bytes per second, `us_per_page` (elapsed), `cpu_us_per_page` (the calling
// thread's processor time: the host's own cost) and `three_round_trips_us`
// (three 1-word round trips on the same link: what a page needs at least,
// buffer transfer, request write and status push).

#include "bitstreamupdater/flash_model.h"
#include "child_process.h"
#include "fake_libftdi.h"
#include "image_builder.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "bitstreamupdater/bitstreamupdater_test_hooks.h"
#include "qelbackend.h"
#include "sim_d3xx.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// BASE is where the flash model sits on the simulated bus, and SCRATCH is the bus address of the
// 1-word reference writes. The offset 0 used by the read and dump benchmarks counts from the start
// of the flash, not of the bus.
constexpr uint32_t BASE = 0x00060000;
constexpr uint32_t SCRATCH = 0x00100000;
constexpr std::size_t BLOCK = 65536;
// BLOCK must stay a multiple of PAGE: perPage divides them as integers, 65536 / 256 = 256 pages.
constexpr std::size_t PAGE = 256;

enum class Link { InProcess, Pty, Usb3, Usb2 };

// Counts only the calling thread, and not the time it spends blocked; work done by other threads
// does not show. Only the difference of two readings on the same thread means anything.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Exactly one of sim and usbBoard is set, depending on the link. Members are destroyed in reverse
// order, so the backend goes before the flash model, the fake chips and the boards declared above
// it. Keep that order when adding members.
struct Setup {
    std::unique_ptr<qeltest::SimLink> sim;
    std::unique_ptr<simboard::Board> usbBoard;
    std::unique_ptr<simboard::SimD3xx> usb3;
    std::unique_ptr<simboard::FakeLibftdi> usb2;
    std::unique_ptr<simboard::FlashModel> flash;
    QelBackend backend;
    BitstreamUpdaterModule_v4* updater = nullptr;
    qeltest::TempDir dir;

    explicit Setup(Link link) {
        std::map<std::string, std::string> device;
        if (link == Link::Usb3) {
            usbBoard = std::make_unique<simboard::Board>();
            usb3 = std::make_unique<simboard::SimD3xx>();
            // The serial given to the fake chip and the one in the device description must match,
            // as the description is all that backend.open gets to select the chip.
            usb3->add_device({.serial = "BENCH-FLASH3"}, usbBoard.get());
            device = {{"class", "D3XX"}, {"serialNumber", "BENCH-FLASH3"}};
        } else if (link == Link::Usb2) {
            usbBoard = std::make_unique<simboard::Board>();
            usb2 = std::make_unique<simboard::FakeLibftdi>();
            usb2->add_device({.serial = "BENCH-FLASH2"}, usbBoard.get());
            device = {{"class", "LibFTDI"}, {"serialNumber", "BENCH-FLASH2"}};
        } else {
            sim = std::make_unique<qeltest::SimLink>(link == Link::Pty ? qeltest::Frontend::Pty
                                                                       : qeltest::Frontend::InProcess);
            device = sim->device();
        }
        // Needs board(), so it has to follow the branch that creates the link. The 1 MiB memory
        // holds 16 blocks of 64 KiB, of which the benchmarks use the first.
        flash = std::make_unique<simboard::FlashModel>(board(), simboard::FlashModel::Config{
                                                                     .base = BASE, .memory_size = 1u << 20});
        simboard::Image image;
        image.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "bench"));
        image.records.push_back(flash->record());
        // The records must be on the bus before the backend opens the board and loads its modules
        // from them.
        image.place(board().bus(), 0);
        board().set_request_log_limit(0);
        board().bus().set_log_limit(0);
        // open returns a true value on failure. Throwing here skips ~Setup, but the members built
        // so far are still destroyed.
        if (backend.open(device, {}, 5s)) throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        auto found = backend.getModules<BitstreamUpdaterModule_v4>();
        if (found.empty()) throw std::runtime_error("no flash updater");
        updater = found.front();
    }
    // Close the backend while the flash model and its board still exist, then drop the model
    // before the board it was built on.
    ~Setup() {
        backend.close();
        flash.reset();
    }

    simboard::Board& board() { return usbBoard ? *usbBoard : sim->board(); }
};

Setup& setup(Link link) {
    // Built on first use and kept: one simulated chip of each kind per process.
    static std::map<Link, std::unique_ptr<Setup>> setups;
    // A Setup that throws while being built leaves a null entry, so a later call tries again. The
    // references handed out stay valid until the process exits, as entries are never removed.
    auto& s = setups[link];
    if (!s) s = std::make_unique<Setup>(link);
    return *s;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
    // Without this return, size() - 1 would wrap around for an empty vector.
    if (us.empty()) return;
    const auto at = [&](double q) {
        // The index is rounded down: with 1000 samples, 999 * 0.99 = 989.01 picks index 989.
        // nth_element reorders the samples, which does no harm to the next call because it needs
        // no particular order.
        auto it = us.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(us.size() - 1) * q);
        std::nth_element(us.begin(), it, us.end());
        return *it;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

template <class F>
void timed(benchmark::State& state, F&& call) {
    std::vector<double> us;
    // Room for 65536 samples before the vector has to grow. Growth would not enter a latency
    // sample, since the end time is read before push_back runs, but it would count in the
    // benchmark's own wall time.
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    percentiles(state, us);
}

void request(benchmark::State& state, Link link) {
    // Fetched before the timed loop, so building the board on first use is not measured.
    BitstreamUpdaterModule_v4& u = *setup(link).updater;
    timed(state, [&] {
        if (BitstreamUpdaterModule_v4TestAccess::sendRequest(u, 0x30, 0)) state.SkipWithError("request failed");
    });
}

void wordWrite(benchmark::State& state, Link link) {
    Vorn& vorn = *setup(link).backend.getVornHandler();
    // One word of value 0 (count, then value), allocated once outside the timed loop.
    auto word = std::make_shared<const std::vector<uint32_t>>(1, 0);
    timed(state, [&] {
        // get() waits for the answer, which makes this a full round trip instead of just the
        // queuing of a write.
        if (vorn.write(SCRATCH, word, mme_common::BurstType::INCR).get()) state.SkipWithError("write failed");
    });
}

// Three 1-word write round trips, in microseconds.
double threeRoundTrips(Link link) {
    Vorn& vorn = *setup(link).backend.getVornHandler();
    auto word = std::make_shared<const std::vector<uint32_t>>(1, 0);
    constexpr int n = 30;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) vorn.write(SCRATCH, word, mme_common::BurstType::INCR).get();
    // The mean of the n writes times three: 30 writes in 600 us give 20 us each, so 60 us.
    return 3 * std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

// Runs `op` (which handles `pages` pages) and reports per page.
template <class F>
void perPage(benchmark::State& state, Link link, std::size_t bytes, F&& op) {
    // Both clocks add up over all iterations. The processor time is read inside the elapsed
    // interval, and the gap between the two is mostly time the thread spent waiting.
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        op();
        cpu += threadCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // `bytes` is what one call of op handles. With 65536 bytes and 10 iterations that is 2560
    // pages, so 0.512 s in total gives 200 us per page.
    const double pages = static_cast<double>(bytes / PAGE) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["us_per_page"] = seconds * 1e6 / pages;
    state.counters["cpu_us_per_page"] = cpu * 1e6 / pages;
    // Runs after the loop, so these writes do not count in the figures above.
    state.counters["three_round_trips_us"] = threeRoundTrips(link);
}

void imageWrite(benchmark::State& state, Link link) {
    auto& u = *setup(link).updater;
    const std::string image(BLOCK, '\x3C');
    perPage(state, link, BLOCK, [&] {
        // Reading consumes the stream, so each iteration needs a new one; its copy of the 64 KiB
        // image is part of the measured time.
        std::istringstream in(image);
        if (u.write(in, BitstreamUpdaterModule::fileFormat::BIN, 0)) state.SkipWithError("image write failed");
    });
}

void readBlock(benchmark::State& state, Link link) {
    auto& u = *setup(link).updater;
    // DoNotOptimize keeps the compiler from dropping a read whose result is not used.
    perPage(state, link, BLOCK, [&] { benchmark::DoNotOptimize(u.read(0, BLOCK)); });
}

void dumpBlock(benchmark::State& state, Link link) {
    Setup& s = setup(link);
    const std::string path = s.dir.path() + "dump.bin";
    perPage(state, link, BLOCK, [&] {
        // Success is the full byte count here, whereas write reports failure with a true value.
        // Each iteration uses the same path in the Setup's temporary directory.
        if (s.updater->dump(path, 0, BLOCK, true) != BLOCK) state.SkipWithError("dump failed");
    });
}

}  // namespace

// UseRealTime bases rates and iteration counts on wall time; the processor time of a thread that
// mostly waits would make the link look too fast.
BENCHMARK_CAPTURE(wordWrite, InProcess, Link::InProcess)->UseRealTime();
BENCHMARK_CAPTURE(request, InProcess, Link::InProcess)->UseRealTime();
BENCHMARK_CAPTURE(wordWrite, Pty, Link::Pty)->UseRealTime();
BENCHMARK_CAPTURE(request, Pty, Link::Pty)->UseRealTime();

// Benchmarks on the same link share one Setup, so in a full run the read and the dump find the
// block that imageWrite left. The unit changes only the reported time; the custom counters stay in
// microseconds.
BENCHMARK_CAPTURE(imageWrite, InProcess, Link::InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readBlock, InProcess, Link::InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(dumpBlock, InProcess, Link::InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(imageWrite, Pty, Link::Pty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readBlock, Pty, Link::Pty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(dumpBlock, Pty, Link::Pty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(imageWrite, Usb3, Link::Usb3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readBlock, Usb3, Link::Usb3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(dumpBlock, Usb3, Link::Usb3)->Unit(benchmark::kMillisecond)->UseRealTime();
// The iteration count is fixed at 2 here, so the per-page figures average over 512 pages.
BENCHMARK_CAPTURE(imageWrite, Usb2, Link::Usb2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(readBlock, Usb2, Link::Usb2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(dumpBlock, Usb2, Link::Usb2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
