#include "ttm_soak.h"

#include "converter_model.h"
#include "modules/qelchannel.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "ttm_model.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace qeltest {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t SOAK_TTM_ADDR = 0x00040000;

}  // namespace

std::vector<SoakStep> runTTMSoak(const SoakOptions& options, const std::function<void(const SoakStep&)>& progress) {
    SimLink sim(Frontend::InProcess);
    simboard::ConverterBoard conv(sim.board());
    simboard::TTMModel ttm(sim.board(), SOAK_TTM_ADDR, {}, &conv.channel(0));
    QelBackend backend;

    simboard::Image img = conv.image();
    img.records.push_back(simboard::ttm_record(SOAK_TTM_ADDR));
    img.place(sim.bus(), 0);
    if (const std::error_code ec = backend.open(sim.device(), {}, 5s))
        throw std::runtime_error("soak: cannot open the simulated board: " + ec.message());
    backend.loadModules();
    const auto modules = backend.getModules<TTMModule>();
    if (modules.empty()) throw std::runtime_error("soak: the time-tag module did not load");
    TTMModule& m = *modules.front();
    // No sync input: every tag the board sends is one record.
    m.sync_enable_reconstruction = false;

    std::vector<SoakStep> steps;
    unsigned failures_in_row = 0;
    for (const double rate : options.rates) {
        SoakStep step;
        step.offered_rate = rate;

        simboard::TTMStream stream;
        stream.rate = rate;
        stream.min_packet_words = 1024;
        stream.max_packet_words = 16384;
        stream.record = false;
        ttm.set_stream(stream);
        ttm.clear_sent();

        // Runs on the worker only; read after the drain, which orders it.
        uint64_t count = 0;
        uint64_t checksum = 0;
        m.enable(
            [&](std::vector<TTMModule::measurement> chunk) {
                count += chunk.size();
                for (const auto& r : chunk) checksum += simboard::tag_checksum(r.channel, r.edge, r.timestamp);
            },
            TTMModule::HW_LSB, {}, QelChannel::RISING);

        const auto start = std::chrono::steady_clock::now();
        const auto end = start + options.step_time;
        while (std::chrono::steady_clock::now() < end) {
            step.max_queue_bytes = std::max(step.max_queue_bytes, m.queue_size());
            std::this_thread::sleep_for(5ms);
        }
        step.model_rate = ttm.achieved_rate();
        m.disable();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        step.drained = m.queue_waitEmpty(options.drain_limit);
        if (!step.drained) {
            // Let the stream end before the next step; the step has failed.
            m.queue_discard();
            (void)m.queue_waitEmpty(0ms);
        }
        step.max_queue_bytes = std::max(step.max_queue_bytes, m.queue_size());
        step.sent = ttm.sent_count();
        step.received = count;
        step.checksum_ok = checksum == ttm.sent_checksum();
        step.bounded = step.max_queue_bytes <= options.queue_bound_bytes;
        step.delivered_rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
        steps.push_back(step);
        if (progress) progress(step);

        failures_in_row = step.ok() ? 0 : failures_in_row + 1;
        if (options.stop_after_failures != 0 && failures_in_row >= options.stop_after_failures) break;
    }
    backend.close();
    return steps;
}

}  // namespace qeltest
