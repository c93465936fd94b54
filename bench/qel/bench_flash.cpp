// The flash controller against the simulated board: requests (one request
// word written and answered, then the status push) per second with their
// p50 and p99 latency, beside a 1-word Vorn::write round trip on the same
// link; in process and over a pseudo-terminal.

#include "bitstreamupdater/bitstreamupdater_test_hooks.h"
#include "bitstreamupdater/flash_model.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "qelbackend.h"
#include "sim_link.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t BASE = 0x00060000;

struct Updater : BitstreamUpdaterModule_v4 {
    using BitstreamUpdaterModule_v4::BitstreamUpdaterModule_v4;
    bool write(std::istream&, fileFormat) override { return true; }
};

struct Setup {
    qeltest::SimLink sim;
    simboard::FlashModel flash;
    QelBackend backend;
    std::unique_ptr<Updater> updater;

    explicit Setup(qeltest::Frontend frontend)
        : sim(frontend), flash(sim.board(), {.base = BASE, .memory_size = 1u << 20}) {
        if (backend.open(sim.device(), {}, std::chrono::seconds(5)))
            throw std::runtime_error("cannot open the simulated board");
        sim.board().set_request_log_limit(0);
        sim.bus().set_log_limit(0);
        const simboard::Record r = flash.record();
        auto node = std::make_shared<QelSoftwareModule::Node>(r.tid, r.version, r.hwAddr, r.size);
        node->metadata = r.metadata;
        sim.bus().poke(BASE, r.tid);
        updater = std::make_unique<Updater>(*backend.getVornHandler(), 0, backend, nullptr, node, 0);
    }
};

Setup& setup(qeltest::Frontend frontend) {
    static Setup inProcess(qeltest::Frontend::InProcess);
    static Setup pty(qeltest::Frontend::Pty);
    return frontend == qeltest::Frontend::InProcess ? inProcess : pty;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    const auto at = [&](double q) {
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
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    percentiles(state, us);
}

void request(benchmark::State& state, qeltest::Frontend frontend) {
    Updater& u = *setup(frontend).updater;
    timed(state, [&] {
        if (BitstreamUpdaterModule_v4TestAccess::sendRequest(u, 0x30, 0)) state.SkipWithError("request failed");
    });
}

void wordWrite(benchmark::State& state, qeltest::Frontend frontend) {
    Vorn& vorn = *setup(frontend).backend.getVornHandler();
    auto word = std::make_shared<const std::vector<uint32_t>>(1, 0);
    timed(state, [&] {
        if (vorn.write(0x00100000, word, mme_common::BurstType::INCR).get()) state.SkipWithError("write failed");
    });
}

void BM_Request_InProcess(benchmark::State& s) { request(s, qeltest::Frontend::InProcess); }
void BM_WordWrite_InProcess(benchmark::State& s) { wordWrite(s, qeltest::Frontend::InProcess); }
void BM_Request_Pty(benchmark::State& s) { request(s, qeltest::Frontend::Pty); }
void BM_WordWrite_Pty(benchmark::State& s) { wordWrite(s, qeltest::Frontend::Pty); }

BENCHMARK(BM_WordWrite_InProcess)->UseRealTime();
BENCHMARK(BM_Request_InProcess)->UseRealTime();
BENCHMARK(BM_WordWrite_Pty)->UseRealTime();
BENCHMARK(BM_Request_Pty)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
