// Streams time tags from a simulated board for a few seconds and prints the
// rate and a few tags.
//
//   ttm_demo [seconds, default 3] [tags per second, default 1000000]
//
// The board (a converter with four inputs and a time-tag module, sync pulses
// at 10 kHz on input 0, random events on inputs 1 to 3) runs in this process
// and is reached through the packet layer like a real one; the host side is
// the ordinary libQel API: QelBackend, then TTMModule::enable with a callback
// and a unit of 1 ps, disable, queue_waitEmpty.
//
// Set LIBQEL_LOG_LEVEL=2 to see libQel's own lines as well.

#include <modules/qelchannel.h>
#include <modules/ttmmodule.h>
#include <qelbackend.h>

#include "converter_model.h"
#include "sim_link.h"
#include "ttm_model.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t TTM_ADDR = 0x00040000;
// One hardware step of the demo converter: 4000 ps / 2^12 = 976.5625 fs, so
// 1.024e12 steps per second of the board's clock.
constexpr uint64_t STEPS_PER_SECOND = 1024000000000ull;
constexpr uint64_t PS = 1000;  // the unit asked for: 1000 fs

const char* edgeName(uint8_t edge) {
    return edge == QelChannel::RISING ? "RISING " : edge == QelChannel::FALLING ? "FALLING" : "?";
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double rate = argc > 2 ? std::atof(argv[2]) : 1e6;
    if (seconds <= 0 || rate < 0) {
        std::fprintf(stderr, "usage: %s [seconds > 0] [tags per second >= 0]\n", argv[0]);
        return 2;
    }

    try {
        // ---- the simulated board ----
        qeltest::SimLink sim(qeltest::Frontend::InProcess);
        simboard::ConverterBoard converter(sim.board());
        simboard::TTMModel board_ttm(sim.board(), TTM_ADDR, {}, &converter.channel(0));
        simboard::TTMStream stream;
        stream.rate = rate;
        stream.tag_clock = STEPS_PER_SECOND;
        stream.sync_period_lsb = STEPS_PER_SECOND / 10000;  // 10 kHz sync
        stream.start_time = 0;
        stream.min_packet_words = 256;
        stream.max_packet_words = 4096;
        stream.record = false;
        board_ttm.set_stream(stream);
        simboard::Image image = converter.image();
        image.records.push_back(simboard::ttm_record(TTM_ADDR));
        image.place(sim.bus(), 0);

        // ---- the host ----
        QelBackend backend;
        if (const std::error_code ec = backend.open(sim.device(), {}, 1000ms)) {
            std::fprintf(stderr, "ttm_demo: cannot open the simulated board: %s\n", ec.message().c_str());
            return 1;
        }
        backend.loadModules();
        const auto found = backend.getModules<TTMModule>();
        if (found.empty()) {
            std::fprintf(stderr, "ttm_demo: no time-tag module loaded\n");
            return 1;
        }
        TTMModule& ttm = *found.front();

        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> syncs{0};
        std::mutex first_mutex;
        std::vector<TTMModule::measurement> first;
        ttm.enable(
            [&](std::vector<TTMModule::measurement> chunk) {
                uint64_t s = 0;
                for (const auto& m : chunk) s += m.channel == 0;
                syncs += s;
                received += chunk.size();
                std::lock_guard lock(first_mutex);
                for (std::size_t i = 0; i < chunk.size() && first.size() < 12; ++i) first.push_back(chunk[i]);
            },
            PS, {{3, QelChannel::BOTH}}, QelChannel::RISING);

        std::printf("streaming for %.1f s, %.0f events/s offered on inputs 1-3, sync 10 kHz on input 0\n", seconds,
                    rate);
        const auto start = std::chrono::steady_clock::now();
        const std::chrono::duration<double> total(seconds);
        auto last = start;
        uint64_t last_count = 0;
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= total) break;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                1000ms, std::chrono::ceil<std::chrono::milliseconds>(total - elapsed)));
            const auto now = std::chrono::steady_clock::now();
            const uint64_t count = received.load();
            const double dt = std::chrono::duration<double>(now - last).count();
            std::printf("  %5.1f s: %10.0f tags/s, queue %6.1f kB\n",
                        std::chrono::duration<double>(now - start).count(),
                        dt > 0 ? static_cast<double>(count - last_count) / dt : 0.0,
                        static_cast<double>(ttm.queue_size()) / 1e3);
            last = now;
            last_count = count;
        }
        ttm.disable();
        if (!ttm.queue_waitEmpty(10s)) {
            std::fprintf(stderr, "ttm_demo: the stream did not end\n");
            return 1;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::printf("received %llu tags (%llu sync) in %.2f s: %.0f tags/s; board sent %llu; lost by hardware %llu\n",
                    static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(syncs.load()),
                    elapsed, static_cast<double>(received.load()) / elapsed,
                    static_cast<unsigned long long>(board_ttm.sent_count()),
                    static_cast<unsigned long long>(ttm.lost_events()));
        std::printf("first tags (timestamps in ps):\n");
        for (const auto& m : first)
            std::printf("  channel %u %s %20llu\n", static_cast<unsigned>(m.channel), edgeName(m.edge),
                        static_cast<unsigned long long>(m.timestamp));
        backend.close();
        return received.load() == board_ttm.sent_count() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ttm_demo: %s\n", e.what());
        return 1;
    }
}
