// How long an order-checker push stalls the link when its callback is a
// Python callable: the reader thread's time inside the callback the binding
// installs (interpreter lock, reader-thread mark, a no-op call), per push,
// on an OrderChecker loaded from the simulated board on a
// pseudo-terminal (the serial transport's reader thread). While the reader thread is in there it reads nothing else:
// no answer, no push, no stream.
//
// BM_PushIdle: the interpreter is idle (nobody holds the lock).
// BM_PushWithSpinningThread: a Python thread spins (`while run: pass`), so
// each push waits for the interpreter's switch interval (5 ms by default)
// before it gets the lock.
//
// The time per iteration is the reader thread's time in the callback for
// one push (manual time); the pushes are made by the board one at a time.
// Runs its own interpreter (embedded).

#include "pylibqel.h"

#include "callback.h"

#include "converter_model.h"
#include "modules/orderchecker.h"
#include "qelbackend.h"
#include "pty_board.h"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace py = pybind11;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int link;  // any address: the backend wrapper the reader mark names

/// Member order: the backend closes first, then the pseudo-terminal goes,
/// then the models, then the board.
struct PtyLink {
    std::shared_ptr<simboard::Board> board = std::make_shared<simboard::Board>();
    simboard::ConverterBoard conv{*board};
    simboard::PtyBoard pty{board};
    QelBackend backend;
    OrderChecker* module = nullptr;

    PtyLink() {
        conv.image().place(board->bus(), 0);
        board->set_request_log_limit(0);
        if (backend.open({{"class", "Serial"}, {"name", pty.path()}}, {}, 5s))
            throw std::runtime_error("cannot open the simulated board");
        backend.loadModules();
        const auto found = backend.getModules<OrderChecker>();
        if (found.empty()) throw std::runtime_error("the order checker did not load");
        module = found.front();
    }
    ~PtyLink() { backend.close(); }
};

/// The binding's callback around a no-op callable, timed on the reader
/// thread; counts the pushes handled.
struct TimedCallback {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t calls = 0;
    steady::duration inside{};
};

void runPushes(benchmark::State& state, bool spin) {
    PtyLink setup;
    TimedCallback timed;
    std::function<void(uint32_t)> adapter;
    {
        py::gil_scoped_acquire gil;
        pylibqel::Callback<void(uint32_t)> cb{py::eval("lambda count: None")};
        adapter = pylibqel::adaptOnReader(cb, setup.module, &link, "benchmark order checker callback");
    }
    setup.module->setCallback([&timed, adapter](uint32_t count) {
        const auto start = steady::now();
        adapter(count);
        const auto elapsed = steady::now() - start;
        std::lock_guard lock(timed.mutex);
        timed.inside = elapsed;
        ++timed.calls;
        timed.cv.notify_all();
    });

    bool spinning = false;
    if (spin) {
        py::gil_scoped_acquire gil;
        py::exec("import threading\nbench_run = [True]\n"
                 "def bench_spin():\n    while bench_run[0]:\n        pass\n"
                 "bench_thread = threading.Thread(target=bench_spin)\nbench_thread.start()\n",
                 py::globals());
        spinning = true;
    }

    uint64_t expected = 0;
    for (auto _ : state) {
        setup.conv.order_checker().push_now(static_cast<uint32_t>(++expected));
        std::unique_lock lock(timed.mutex);
        if (!timed.cv.wait_for(lock, 30s, [&] { return timed.calls == expected; })) {
            state.SkipWithError("a push did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(timed.inside).count());
    }

    if (spinning) {
        py::gil_scoped_acquire gil;
        py::exec("bench_run[0] = False\nbench_thread.join()\n", py::globals());
    }
    setup.module->setCallback({});
    {
        py::gil_scoped_acquire gil;
        adapter = {};
    }
}

void BM_PushIdle(benchmark::State& state) {
    runPushes(state, false);
}
BENCHMARK(BM_PushIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PushWithSpinningThread(benchmark::State& state) {
    runPushes(state, true);
}
BENCHMARK(BM_PushWithSpinningThread)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    {
        // The benchmarks run with the lock free, as library threads find it.
        py::gil_scoped_release unlocked;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
