// Time tags into Python, and into files through the binding's file
// acquisition.
//
// BM_DeliverChunk/<records>: chunks handed to the adapted Python callback
// (a new list of `measurement` objects per chunk, then a no-op callable) on
// a library-like C++ thread, as the time-tag module's worker does.
// items_per_second is tags/s; the target is at least 2 M tags/s (2% of the
// ~100 M tags/s a USB 3 FIFO carries).
//
// BM_PythonLoop/<deliveries>: a Python loop on the main thread, alone (0),
// while 10 k-record chunks are delivered at 1 M tags/s (1), and while they
// are delivered as fast as they go (2). items_per_second is loop
// iterations/s; "tags_per_s" what the deliveries reached meanwhile.
//
// BM_EndToEnd/<callback>: the free-running simulated board behind the
// simulated USB 3 FIFO chip, TTMModule enabled with a C++ no-op callback
// (0) or the adapted Python no-op callable (1). Each iteration streams for
// a fixed time, then disables and drains; items_per_second is tags
// delivered per second from enable to the end of the drain; "model_per_s"
// is what the board model produced while it streamed (its own limit is a
// few M tags/s).
//
// BM_FileEndToEnd/<writer>: the same stream into a binary file on tmpfs,
// through the library's file writer driven by a plain C++ callback (0), or
// through the binding's TTMFileAcquisition (1, no interpreter involved).
// items_per_second is records written per second, bytes_per_second the
// record bytes; the target for 1 is at least 90% of 0.
//
// Pulled (enableBuffered and read), on the stream of bench_ttm_e2e replayed
// at decoder speed (about 2 M tags in 4096-word frames pushed through the
// in-process transport, ttm_replay.h): an iteration lasts from the first
// byte handed to the transport until the consumer has every tag.
// BM_ReplayCallback: the C++ no-op callback of enable, the reference.
// BM_ReplayBuffered/0: read in a C++ loop on a thread of its own.
// BM_ReplayBuffered/1: read from a Python loop (`n += len(read())`), each
// read one NumPy array (the binding's read: the lock released while it
// waits). "tags/s" is the rate; the targets for /1 are at least 0.8 of
// BM_ReplayCallback and at least 100 M tags/s.
//
// Arrays pushed (enable_arrays; the benchmarks whose names contain "Array"):
//
// BM_ArrayEndToEnd/<callback>: a stream of 2 M tags, encoded once the way the
// board sends it (4096-word stream frames, 64 KiB transport reads, as
// bench/qel/bench_ttm_e2e does), replayed through the in-process transport
// at the decoder's speed into a real TTMModule, whose chunks go to a C++
// callback that counts them (0) or through the binding's ArrayDelivery to a
// no-op Python callable (1). An iteration lasts from the first byte handed
// to the transport until the last record is counted (C++) or the Python call
// that got it has returned; both are polled the same way. Nothing may be
// lost (checked after each iteration). "tags/s" is the rate; the target for
// 1 is at least 0.8 of 0 and at least 100 M tags/s (the USB 3 bus).
//
// BM_ArrayPythonLoop/<deliveries>: a Python loop on the main thread while a
// feeder thread offers 10 k-record chunks as the module's worker would: to
// a no-op Python callable as arrays at 20 M tags/s (1), as arrays as fast as
// it makes them (2), and as lists at 20 M tags/s (3, the list path, which
// cannot take that rate). Each iteration runs the loop alone, then beside
// the deliveries, one slice each; items_per_second is loop iterations/s
// beside them, "alone_per_s" alone, "speed" the ratio (the target for 1: at
// least 0.9); "tags_per_s" what reached Python meanwhile.
//
// Runs its own interpreter (embedded). Each benchmark sets up its board in
// a few tens of milliseconds, so --benchmark_min_time=0.001 finishes fast.

#include "pylibqel.h"

#include "callback.h"
#include "ttm_arrays.h"
#include "ttm_replay.h"
#include "ttm_delivery.h"
#include "modules/ttmfileacquisition.h"

#include "board_codec.h"
#include "converter_model.h"
#include "modules/qelchannel.h"
#include "modules/ttmfilewriter.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"
#include "sim_d3xx.h"
#include "sim_link.h"
#include "test_timeouts.h"
#include "ttm_model.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace py = pybind11;
using namespace std::chrono_literals;
using Meas = TTMModule::measurement;
using steady = std::chrono::steady_clock;

int owner;  // any address: the adapter only marks the calling thread with it

std::vector<Meas> makeChunk(std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Meas> chunk;
    chunk.reserve(n);
    uint64_t ts = 0x0000001234567890ull;
    for (std::size_t i = 0; i < n; ++i) {
        ts += 1 + rng() % 4096;
        const uint64_t r = rng();
        chunk.emplace_back(static_cast<uint8_t>(1 + r % 3),
                           static_cast<uint8_t>((r >> 8) & 1 ? QelChannel::RISING : QelChannel::FALLING), ts);
    }
    return chunk;
}

TTMModule::callback_type noOpPythonCallback() {
    py::gil_scoped_acquire gil;
    pylibqel::Callback<void(py::list)> cb{py::eval("lambda records: None")};
    return pylibqel::adaptChunkCallback(cb, &owner);
}

/// A thread without Python state that runs one job at a time, as the time-tag
/// module's worker is one long-lived thread.
class LibraryThread {
public:
    LibraryThread() : thread([this] { loop(); }) {}
    ~LibraryThread() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        cv.notify_all();
        thread.join();
    }

    /// Runs `job` there; returns how long it took.
    double run(std::function<void()> job) {
        std::unique_lock lock(mutex);
        pending = std::move(job);
        done = false;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        return seconds;
    }

private:
    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return quit || pending; });
            if (quit) return;
            std::function<void()> job = std::move(pending);
            pending = nullptr;
            lock.unlock();
            const auto start = steady::now();
            job();
            const double took = std::chrono::duration<double>(steady::now() - start).count();
            lock.lock();
            seconds = took;
            done = true;
            cv.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> pending;
    bool done = false;
    bool quit = false;
    double seconds = 0;
    std::thread thread;
};

// ---------------------------------------------------------------------------
// In process

void BM_DeliverChunk(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Meas> chunk = makeChunk(n);
    TTMModule::callback_type fn = noOpPythonCallback();
    {
        LibraryThread library;
        for (auto _ : state) {
            std::vector<Meas> copy = chunk;
            state.SetIterationTime(library.run([&] { fn(std::move(copy)); }));
        }
    }
    fn = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DeliverChunk)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Needs the lock. A plain Python loop, spin_for(seconds), that counts its
/// iterations: the main thread's work in the loop benchmarks.
py::object pythonSpinLoop() {
    py::dict scope;
    py::exec(
        "import time\n"
        "def spin_for(seconds):\n"
        "    end = time.perf_counter() + seconds\n"
        "    n = 0\n"
        "    while time.perf_counter() < end:\n"
        "        for _ in range(100):\n"
        "            pass\n"
        "        n += 100\n"
        "    return n\n",
        scope);
    return scope["spin_for"];
}

void BM_PythonLoop(benchmark::State& state) {
    constexpr std::size_t CHUNK = 10000;
    // Each iteration loops for this long (wall time), however often the
    // deliveries take the lock: a starved loop cannot stretch the run.
    constexpr double SLICE_SECONDS = 0.05;
    const int64_t mode = state.range(0);
    const std::vector<Meas> chunk = makeChunk(CHUNK);
    TTMModule::callback_type fn = noOpPythonCallback();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::thread feeder;
    if (mode != 0)
        feeder = std::thread([&] {
            // Paced: one chunk every 10 ms is 1 M tags/s.
            auto next = steady::now();
            while (!stop.load()) {
                std::vector<Meas> copy = chunk;
                fn(std::move(copy));
                delivered.fetch_add(CHUNK);
                if (mode == 1) {
                    next += 10ms;
                    std::this_thread::sleep_until(next);
                }
            }
        });

    uint64_t loops = 0;
    double seconds = 0;
    uint64_t during = 0;
    {
        py::gil_scoped_acquire gil;
        py::object spin_for = pythonSpinLoop();
        for (auto _ : state) {
            const uint64_t before = delivered.load();
            const auto start = steady::now();
            loops += spin_for(SLICE_SECONDS).cast<uint64_t>();
            const double took = std::chrono::duration<double>(steady::now() - start).count();
            during += delivered.load() - before;
            seconds += took;
            state.SetIterationTime(took);
        }
    }
    // The lock is free again: the feeder can finish its chunk.
    stop.store(true);
    if (feeder.joinable()) feeder.join();
    fn = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(loops));
    state.counters["tags_per_s"] = seconds > 0 ? static_cast<double>(during) / seconds : 0;
    state.SetLabel(mode == 0 ? "alone" : mode == 1 ? "deliveries at 1 M tags/s" : "deliveries as fast as they go");
}
BENCHMARK(BM_PythonLoop)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// End to end: simulated board -> simulated USB 3 FIFO chip -> libvorn ->
// TTMModule

constexpr uint32_t TTM_ADDR = 0x00040000;
// More than the board model can produce: it runs as fast as it can.
constexpr double OFFERED_RATE = 2e7;
constexpr auto STREAM_TIME = 100ms;

/// Member order: the backend closes first, then the chip goes, then the
/// models, then the board.
struct UsbBoard {
    simboard::Board board;
    simboard::ConverterBoard conv{board};
    simboard::TTMModel ttm{board, TTM_ADDR, {}, &conv.channel(0)};
    simboard::SimD3xx usb;
    QelBackend backend;
    TTMModule* module = nullptr;

    UsbBoard() {
        simboard::Image img = conv.image();
        img.records.push_back(simboard::ttm_record(TTM_ADDR));
        img.place(board.bus(), 0);
        board.set_request_log_limit(0);
        usb.add_device({.serial = "BENCH-PYTTM"}, &board);
        if (backend.open({{"class", "D3XX"}, {"serialNumber", "BENCH-PYTTM"}}, {}, 5s))
            throw std::runtime_error("cannot open the simulated USB 3 board");
        backend.loadModules();
        const auto found = backend.getModules<TTMModule>();
        if (found.empty()) throw std::runtime_error("the time-tag module did not load");
        module = found.front();
        // No sync input: every tag sent is one record.
        module->sync_enable_reconstruction = false;
        simboard::TTMStream stream;
        stream.rate = OFFERED_RATE;
        stream.min_packet_words = 1024;
        stream.max_packet_words = 16384;
        stream.record = false;
        ttm.set_stream(stream);
    }
    ~UsbBoard() { backend.close(); }

    /// Streams for STREAM_TIME between `begin` (which enables) and `end`
    /// (which disables and drains); returns the seconds from before `begin`
    /// to after `end`.
    double run(const std::function<void()>& begin, const std::function<void()>& end) {
        const auto start = steady::now();
        begin();
        std::this_thread::sleep_for(STREAM_TIME);
        end();
        return std::chrono::duration<double>(steady::now() - start).count();
    }
};

void BM_EndToEnd(benchmark::State& state) {
    const bool python = state.range(0) == 1;
    UsbBoard setup;
    TTMModule& m = *setup.module;
    TTMModule::callback_type fn = python ? noOpPythonCallback() : TTMModule::callback_type([](std::vector<Meas>) {});
    uint64_t tags = 0;
    for (auto _ : state) {
        const double seconds = setup.run([&] { m.enable(fn, TTMModule::HW_LSB, {}, QelChannel::RISING); },
                                         [&] {
                                             m.disable();
                                             if (!m.queue_waitEmpty(60s)) throw std::runtime_error("no drain");
                                         });
        state.SetIterationTime(seconds);
        tags += m.captured_events();
    }
    // The module keeps its callback until the next enable: replace it by an
    // empty one while the interpreter is still there.
    m.enable(nullptr, TTMModule::HW_LSB, {}, QelChannel::RISING);
    m.disable();
    (void)m.queue_waitEmpty(60s);
    fn = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(tags));
    state.counters["model_per_s"] = setup.ttm.achieved_rate();
    state.SetLabel(python ? "Python no-op callable" : "C++ no-op callback");
}
BENCHMARK(BM_EndToEnd)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FileEndToEnd(benchmark::State& state) {
    const bool acquisition = state.range(0) == 1;
    UsbBoard setup;
    TTMModule& m = *setup.module;
    const std::string path = "/dev/shm/qel-bench-pyttm-" + std::to_string(::getpid()) + ".bin";
    TTMFileAcquisition files(m, setup.backend.getVornHandler());
    std::unique_ptr<TTMModule::file_writer> writer;
    uint64_t bytes = 0;
    for (auto _ : state) {
        double seconds = 0;
        if (acquisition) {
            TTMFileAcquisition::Options o;
            o.filename_base = path;
            o.format = TTMModule::file_writer::BINARY;
            o.channel_edges = {};
            o.default_edges = QelChannel::RISING;
            seconds = setup.run([&] { files.start(std::move(o)); }, [&] { (void)files.stop(false); });
            bytes += std::filesystem::file_size(path) - TTMModule::file_writer::Header::BINARY_SIZE;
        } else {
            seconds = setup.run(
                [&] {
                    writer = std::make_unique<TTMModule::file_writer>(path, TTMModule::file_writer::BINARY, false, &m,
                                                                      1, 0, std::chrono::seconds(0), nullptr);
                    m.enable([w = writer.get()](std::vector<Meas> chunk) { w->write(std::move(chunk)); },
                             TTMModule::HW_LSB, {}, QelChannel::RISING);
                },
                [&] {
                    m.disable();
                    if (!m.queue_waitEmpty(60s)) throw std::runtime_error("no drain");
                    bytes += writer->get_total_size();
                    writer.reset();
                });
        }
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(bytes / TTMModule::file_writer::BINARY_RECORD_SIZE));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["model_per_s"] = setup.ttm.achieved_rate();
    state.SetLabel(acquisition ? "TTMFileAcquisition" : "file_writer, C++ callback");
}
BENCHMARK(BM_FileEndToEnd)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Pulled: the replayed stream into a C++ callback, and read into C++ vectors
// and into Python arrays.

constexpr std::size_t REPLAY_FRAME_WORDS = 4096;

/// The board for the replayed stream, or null with the benchmark skipped.
std::unique_ptr<ttm_replay::Rig> replayRig(benchmark::State& state) {
    try {
        return std::make_unique<ttm_replay::Rig>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

/// Runs `consume` on a thread of its own while the replayed stream is pushed
/// in; `consume` returns the tags it took once it has them all (or at the
/// stream's end). Fails the benchmark on a lost or duplicated tag.
void replay(benchmark::State& state, bool buffered, const std::function<uint64_t(TTMModule&, uint64_t)>& consume,
            const std::function<void(TTMModule&)>& start) {
    const std::unique_ptr<ttm_replay::Rig> rig = replayRig(state);
    if (!rig) return;
    TTMModule& m = *rig->ttm;
    const ttm_replay::Encoded enc = ttm_replay::encode(REPLAY_FRAME_WORDS, rig->model.sid());
    std::string failure;
    for (auto _ : state) {
        state.PauseTiming();
        start(m);
        std::vector<std::vector<uint8_t>> reads = enc.reads;
        uint64_t got = 0;
        std::thread consumer([&] { got = consume(m, enc.tags); });
        state.ResumeTiming();

        for (auto& r : reads) rig->sim.board().send_bytes(std::move(r));
        consumer.join();

        state.PauseTiming();
        m.disable();
        const bool drained = m.queue_waitEmpty(qel_test::answerTimeout);
        if (buffered) got += m.read(std::chrono::milliseconds(0)).size();
        const TTMModule::acquisition_state st = m.get_acquisition_state();
        if (!drained)
            failure = "the stream did not end";
        else if (got != enc.tags || m.captured_events() != enc.tags)
            failure = "tags lost or duplicated: " + std::to_string(got) + " of " + std::to_string(enc.tags);
        else if (st.incomplete())
            failure = "the module reported gaps, skipped words, dropped chunks or a full buffer";
        state.ResumeTiming();
        if (!failure.empty()) break;
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * enc.tags), benchmark::Counter::kIsRate);
}

void BM_ReplayCallback(benchmark::State& state) {
    std::atomic<uint64_t> seen{0};
    std::mutex mutex;
    std::condition_variable cv;
    replay(
        state, false,
        [&](TTMModule&, uint64_t total) {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, qel_test::answerTimeout, [&] { return seen.load() >= total; });
            return seen.load();
        },
        [&](TTMModule& m) {
            seen.store(0);
            m.enable(
                [&](std::vector<Meas> chunk) {
                    seen.fetch_add(chunk.size());
                    std::lock_guard lock(mutex);
                    cv.notify_all();
                },
                TTMModule::HW_LSB, {}, QelChannel::BOTH);
        });
    state.SetLabel("C++ no-op callback");
}
BENCHMARK(BM_ReplayCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReplayBuffered(benchmark::State& state) {
    const bool python = state.range(0) == 1;
    // Enough for the whole stream: nothing may be dropped.
    const auto start = [](TTMModule& m) { m.enableBuffered(uint64_t(1) << 26, TTMModule::HW_LSB, {}, QelChannel::BOTH); };
    if (!python) {
        replay(
            state, true,
            [](TTMModule& m, uint64_t total) {
                uint64_t n = 0;
                while (n < total) {
                    const std::size_t k = m.read(TTMModule::WAIT_FOREVER).size();
                    if (k == 0) break;
                    n += k;
                }
                return n;
            },
            start);
        state.SetLabel("C++ read loop");
        return;
    }
    py::object pull;
    py::object read;
    TTMModule* module = nullptr;
    {
        py::gil_scoped_acquire gil;
        py::dict scope;
        py::exec(
            "def pull(read, total):\n"
            "    n = 0\n"
            "    while n < total:\n"
            "        k = len(read())\n"
            "        if k == 0:\n"
            "            break\n"
            "        n += k\n"
            "    return n\n",
            scope);
        pull = scope["pull"];
        // NumPy is imported with the first dtype: not inside a timed read.
        (void)pylibqel::measurementDtype();
        // As the binding's read: the lock released while it waits, one array
        // over the vector read returned.
        read = py::cpp_function([&module] {
            std::vector<Meas> records;
            {
                py::gil_scoped_release unlocked;
                records = module->read(TTMModule::WAIT_FOREVER);
            }
            return pylibqel::measurementArray(std::move(records));
        });
    }
    replay(
        state, true,
        [&](TTMModule& m, uint64_t total) {
            module = &m;
            py::gil_scoped_acquire gil;
            return pull(read, total).cast<uint64_t>();
        },
        start);
    {
        py::gil_scoped_acquire gil;
        pull = py::object();
        read = py::object();
    }
    state.SetLabel("Python read loop, NumPy arrays");
}
BENCHMARK(BM_ReplayBuffered)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Arrays pushed (enable_arrays)

/// A fresh sink of arrays to a no-op Python callable.
std::shared_ptr<pylibqel::ArraySink> noOpArrayDelivery() {
    py::gil_scoped_acquire gil;
    return std::make_shared<pylibqel::ArraySink>(py::eval("lambda records: None"), &owner, std::size_t(1) << 22);
}

/// Feeds a sink as the module's worker does, outside an acquisition.
TTMModule::callback_type feedSink(const std::shared_ptr<pylibqel::ArraySink>& sink) {
    sink->start(ttm_context{});
    return [sink](std::vector<Meas> records) {
        ttm_chunk chunk;
        chunk.records = std::make_shared<const std::vector<Meas>>(std::move(records));
        sink->records(chunk);
    };
}

void BM_ArrayPythonLoop(benchmark::State& state) {
    constexpr std::size_t CHUNK = 10000;
    constexpr double SLICE_SECONDS = 0.05;
    const int64_t mode = state.range(0);
    const bool lists = mode == 3;
    const std::vector<Meas> chunk = makeChunk(CHUNK);
    std::shared_ptr<pylibqel::ArraySink> delivery;
    TTMModule::callback_type fn;
    if (lists) {
        fn = noOpPythonCallback();
    } else {
        delivery = noOpArrayDelivery();
        fn = feedSink(delivery);
    }

    // The feeder runs only during the second slice of each iteration.
    std::atomic<bool> on{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fed{0};
    std::thread feeder([&] {
        auto next = steady::now();
        while (!stop.load()) {
            if (!on.load()) {
                std::this_thread::sleep_for(200us);
                next = steady::now();
                continue;
            }
            std::vector<Meas> copy = chunk;
            inside.store(true);
            fn(std::move(copy));
            inside.store(false);
            fed.fetch_add(CHUNK);
            if (mode != 2) {
                // One chunk every 0.5 ms is 20 M tags/s.
                next += std::chrono::microseconds(500);
                std::this_thread::sleep_until(next);
            }
        }
    });

    uint64_t alone = 0;
    uint64_t beside = 0;
    double aloneSeconds = 0;
    double besideSeconds = 0;
    uint64_t reached = 0;
    {
        py::gil_scoped_acquire gil;
        py::object spin_for = pythonSpinLoop();
        const auto slice = [&](uint64_t& loops, double& seconds) {
            const auto start = steady::now();
            loops += spin_for(SLICE_SECONDS).cast<uint64_t>();
            const double took = std::chrono::duration<double>(steady::now() - start).count();
            seconds += took;
            return took;
        };
        for (auto _ : state) {
            // Alone first, with nothing left over from the last slice; then
            // beside the deliveries. Slices of one iteration follow each
            // other closely, so a load that changes slowly shows in both.
            on.store(false);
            {
                py::gil_scoped_release unlocked;
                while (inside.load()) std::this_thread::sleep_for(100us);
                if (delivery) (void)delivery->waitIdle(std::chrono::seconds(10));
            }
            slice(alone, aloneSeconds);
            const uint64_t before = lists ? fed.load() : delivery->delivered();
            on.store(true);
            state.SetIterationTime(slice(beside, besideSeconds));
            reached += (lists ? fed.load() : delivery->delivered()) - before;
        }
    }
    stop.store(true);
    on.store(false);
    feeder.join();
    fn = nullptr;
    delivery.reset();
    const double alonePerS = aloneSeconds > 0 ? static_cast<double>(alone) / aloneSeconds : 0;
    const double besidePerS = besideSeconds > 0 ? static_cast<double>(beside) / besideSeconds : 0;
    state.SetItemsProcessed(static_cast<int64_t>(beside));
    state.counters["alone_per_s"] = alonePerS;
    state.counters["speed"] = alonePerS > 0 ? besidePerS / alonePerS : 0;
    state.counters["tags_per_s"] = besideSeconds > 0 ? static_cast<double>(reached) / besideSeconds : 0;
    state.SetLabel(mode == 1   ? "arrays at 20 M tags/s"
                   : mode == 2 ? "arrays as fast as they go"
                               : "lists offered 20 M tags/s");
}
BENCHMARK(BM_ArrayPythonLoop)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ArrayEndToEnd(benchmark::State& state) {
    const bool python = state.range(0) == 1;
    const std::unique_ptr<ttm_replay::Rig> rig = replayRig(state);
    if (!rig) return;
    TTMModule& m = *rig->ttm;
    const ttm_replay::Encoded stream = ttm_replay::encode(REPLAY_FRAME_WORDS, rig->model.sid());

    std::atomic<uint64_t> counted{0};
    std::shared_ptr<pylibqel::ArraySink> delivery;
    const auto seen = [&] { return python ? delivery->delivered() : counted.load(std::memory_order_acquire); };

    std::string failure;
    for (auto _ : state) {
        state.PauseTiming();
        if (python) {
            delivery.reset();
            delivery = noOpArrayDelivery();
            m.enableSink(delivery, TTMModule::HW_LSB, {}, QelChannel::BOTH);
        } else {
            counted.store(0);
            m.enable([&counted](std::vector<Meas> chunk) { counted.fetch_add(chunk.size(), std::memory_order_release); },
                     TTMModule::HW_LSB, {}, QelChannel::BOTH);
        }
        std::vector<std::vector<uint8_t>> reads = stream.reads;
        state.ResumeTiming();

        for (auto& r : reads) rig->sim.board().send_bytes(std::move(r));
        // Both sides polled alike; lost tags leave the count short and the
        // deadline ends the wait.
        const auto deadline = steady::now() + qel_test::answerTimeout;
        while (seen() < stream.tags && steady::now() < deadline) std::this_thread::sleep_for(20us);

        state.PauseTiming();
        m.disable();
        const bool drained = m.queue_waitEmpty(qel_test::answerTimeout) &&
                             (!python || delivery->waitIdle(qel_test::answerTimeout));
        const TTMModule::acquisition_state st = m.get_acquisition_state();
        if (!drained)
            failure = "the stream did not end";
        else if (seen() != stream.tags)
            failure = "tags lost or duplicated: " + std::to_string(seen()) + " of " + std::to_string(stream.tags);
        else if (st.stream_gaps != 0 || st.skipped_words != 0 || st.host_lost_chunks != 0)
            failure = "the module reported gaps, skipped words or dropped chunks";
        state.ResumeTiming();
        if (!failure.empty()) break;
    }
    // The module keeps its callback until the next enable.
    m.enable(nullptr, TTMModule::HW_LSB, {}, QelChannel::BOTH);
    m.disable();
    (void)m.queue_waitEmpty(qel_test::answerTimeout);
    delivery.reset();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.tags), benchmark::Counter::kIsRate);
    state.SetLabel(python ? "arrays to a Python no-op callable" : "C++ callback");
}
BENCHMARK(BM_ArrayEndToEnd)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

PYBIND11_EMBEDDED_MODULE(pyttm_bench, m) {
    pylibqel::bindTTMMeasurement(m);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    py::module_::import("pyttm_bench");
    // As importing pylibqel does: NumPy is imported before the first array,
    // not in the middle of a measurement.
    (void)pylibqel::measurementDtype();
    {
        // The benchmarks run with the lock free, as library threads find it.
        py::gil_scoped_release unlocked;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
