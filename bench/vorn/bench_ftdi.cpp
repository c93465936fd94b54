// The FTDI transports against their simulated chips:
// - intake of each transport alone, in bytes per second, from a chip that
//   always has data (the USB 3 FIFO bus moves up to 400 MB/s, USB 2 about
//   40 MB/s);
// - the CPU the USB 3 reader burns while it waits on an idle chip;
// - the round trip of a one-word read through Vorn over each simulated USB
//   transport (p50/p99), side by side: the USB 3 reader waits in the chip's
//   read, so its round trip should stay within twice that of USB 2; and over
//   USB 2 with a faithful libftdi1 under a slow steady stream of pushes.
#include "async_d3xx.h"
#include "async_libftdi.h"
#include "board.h"
#include "fake_libftdi.h"
#include "sim_d3xx.h"
#include "vorn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> p(1 << 16);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(1 + (i * 131) % 255);
    return p;
}

// Reads `block` bytes per iteration through the transport's read path.
void intake(benchmark::State& state, asyncio_interface& transport, std::size_t block) {
    asio::streambuf buffer;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto match = [block](asyncio_interface::iterator begin, asyncio_interface::iterator end) {
        // The search stays at the start until a whole block is in.
        if (static_cast<std::size_t>(end - begin) >= block) return std::make_pair(begin + block, true);
        return std::make_pair(begin, false);
    };
    auto handler = [&](const std::error_code&, std::size_t) {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    };
    for (auto _ : state) {
        done = false;
        transport.async_read_until(buffer, match, handler);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        buffer.consume(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
    transport.close();
}

void BM_D3xxIntake(benchmark::State& state) {
    simboard::SimD3xx usb;
    auto& chip = usb.add_device({.serial = "BENCH3"});
    chip.set_stream_source(0, pattern(), 1u << 20);  // a full queue at every query
    async_d3xx transport;
    if (transport.open("BENCH3", {})) {
        state.SkipWithError("open failed");
        return;
    }
    intake(state, transport, 8u << 20);
}
BENCHMARK(BM_D3xxIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibftdiIntake(benchmark::State& state) {
    simboard::FakeLibftdi ftdi;
    auto& chip = ftdi.add_device({.serial = "BENCH2"});
    chip.set_stream_source(pattern());
    async_libftdi transport;
    if (transport.open("BENCH2", {})) {
        state.SkipWithError("open failed");
        return;
    }
    intake(state, transport, 4u << 20);
}
BENCHMARK(BM_LibftdiIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Process CPU time over wall time while the USB 3 reader waits on a chip
// that sends nothing (one queue query per wait that runs out).
void BM_D3xxIdleReaderCpu(benchmark::State& state) {
    simboard::SimD3xx usb;
    auto& chip = usb.add_device({.serial = "IDLE"});
    async_d3xx transport;
    if (transport.open("IDLE", {})) {
        state.SkipWithError("open failed");
        return;
    }
    asio::streambuf buffer;
    transport.async_read_until(
        buffer, [](asyncio_interface::iterator b, asyncio_interface::iterator e) { return std::make_pair(e, false); },
        [](const std::error_code&, std::size_t) {});
    double cpu = 0, wall = 0;
    std::size_t queries_before = chip.queue_queries();
    for (auto _ : state) {
        timespec c0, c1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        auto w0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        wall += std::chrono::duration<double>(clock_type::now() - w0).count();
        cpu += (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    }
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["queries_per_s"] = static_cast<double>(chip.queue_queries() - queries_before) / wall;
    transport.close();
}
BENCHMARK(BM_D3xxIdleReaderCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

enum class Link { d3xx, libftdi, libftdi_slow_stream };

// One-word reads through Vorn, one at a time.
void BM_VornReadRoundTrip(benchmark::State& state) {
    const auto link = static_cast<Link>(state.range(0));
    simboard::Board board;
    std::optional<simboard::SimD3xx> usb3;
    std::optional<simboard::FakeLibftdi> usb2;
    Vorn::DeviceDescription device;
    if (link == Link::d3xx) {
        usb3.emplace();
        usb3->add_device({.serial = "RT3"}, &board);
        device = {{"class", "D3XX"}, {"serialNumber", "RT3"}};
        state.SetLabel("D3XX");
    } else {
        usb2.emplace();
        usb2->add_device({.serial = "RT2"}, &board);
        usb2->set_faithful(link == Link::libftdi_slow_stream);
        device = {{"class", "LibFTDI"}, {"serialNumber", "RT2"}};
        state.SetLabel(link == Link::libftdi ? "LibFTDI" : "LibFTDI faithful, 100 kB/s stream");
    }
    Vorn vorn(nullptr, nullptr);
    if (vorn.open(device, {}, 0, 1)) {
        state.SkipWithError("open failed");
        return;
    }
    vorn.setTimeout(std::chrono::milliseconds(5000));
    std::atomic<bool> feeding{link == Link::libftdi_slow_stream};
    std::thread feeder;
    if (feeding) {
        vorn.setStreamCallback(3, [](uint8_t, std::vector<uint32_t>) {});
        feeder = std::thread([&] {
            while (feeding) {
                board.push_packet(3, std::vector<uint32_t>(20, 0x01020304));  // ~100 bytes a millisecond
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<double> us;
    int errors = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        auto [ec, data] = vorn.read(0x0, 1, mme_common::BurstType::INCR).get();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        if (ec) ++errors;
    }
    feeding = false;
    if (feeder.joinable()) feeder.join();
    vorn.close();
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, std::size_t(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["errors"] = errors;
}
BENCHMARK(BM_VornReadRoundTrip)
    ->Arg(static_cast<int>(Link::d3xx))
    ->Arg(static_cast<int>(Link::libftdi))
    ->Arg(static_cast<int>(Link::libftdi_slow_stream))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
