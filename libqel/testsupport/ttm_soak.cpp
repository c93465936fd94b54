/*
 * Runs the time-tag path at a series of rates and checks that what the simulated board sent
 * arrives complete. For each rate the model streams tags, the module passes chunks to a callback
 * that counts and sums them, and optionally a writer stores them in a file that is read back. The
 * order within a step is fixed: start the stream, sample the queue, disable, drain, and only then
 * compare totals. Board, backend and module are shared by the steps, while counters and writer are
 * new for each one.
 */
#include "ttm_soak.h"

#include "converter_model.h"
#include "modules/qelchannel.h"
#include "modules/ttmfilewriter.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "ttm_model.h"
#include "test_timeouts.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qeltest {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t SOAK_TTM_ADDR = 0x00040000;

// Reads a binary time-tag file back: the record count and checksum, and
// whether its header is well formed with a lost count of 0.
struct FileCheck {
    bool readable = false;
    bool header_ok = false;
    uint64_t records = 0;
    uint64_t checksum = 0;
};

// A missing file or a short header leaves readable false. The record count and checksum are built
// from the file alone, so they can be compared with what the model sent.
FileCheck checkFile(const std::string& path) {
    FileCheck out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char header[80];
    // Assembles the value from its lowest byte up, whatever the host's byte order: the bytes 01 02
    // followed by zeros give 0x0201 = 513.
    const auto le64 = [](const unsigned char* p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
        return v;
    };
    if (std::fread(header, 1, sizeof header, f) == sizeof header) {
        out.header_ok = le64(header) == 0x69B58C9FF09A8CE2ull && le64(header + 8) == 10 &&
                        le64(header + 64) == 1 && le64(header + 72) == 0;
        // The size is a multiple of the 9-byte record, so a full read never splits one. Only the
        // last read can be shorter, and a remainder there means a truncated record.
        std::vector<unsigned char> buf(9 * 65536);
        std::size_t n = 0;
        bool whole = true;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            if (n % 9 != 0) whole = false;
            for (std::size_t p = 0; p + 9 <= n; p += 9) {
                // The first byte holds the channel in its low seven bits and the edge in the top
                // one, so 0x83 is a rising edge on channel 3. The timestamp fills the other eight
                // bytes.
                const uint8_t channel = buf[p] & 0x7F;
                const uint8_t edge = (buf[p] & 0x80) ? QelChannel::RISING : QelChannel::FALLING;
                // A sum does not depend on order: it reveals lost, repeated or altered tags, but
                // not swapped ones.
                out.checksum += simboard::tag_checksum(channel, edge, le64(&buf[p + 1]));
                ++out.records;
            }
        }
        out.readable = whole && !std::ferror(f);
    }
    std::fclose(f);
    return out;
}

}  // namespace

std::vector<SoakStep> runTTMSoak(const SoakOptions& options, const std::function<void(const SoakStep&)>& progress) {
    // The link and the models are declared before the backend, so the backend is destroyed first
    // and never outlives the board it talks to.
    SimLink sim(Frontend::InProcess);
    simboard::ConverterBoard conv(sim.board());
    simboard::TTMModel ttm(sim.board(), SOAK_TTM_ADDR, {}, &conv.channel(0));
    QelBackend backend;

    simboard::Image img = conv.image();
    img.records.push_back(simboard::ttm_record(SOAK_TTM_ADDR));
    // The records must be in the board's memory before loadModules looks for them.
    img.place(sim.bus(), 0);
    if (const std::error_code ec = backend.open(sim.device(), {}, qel_test::answerTimeout))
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
        // Resets the sent totals, which are compared with counters that also start at zero in each
        // step.
        ttm.clear_sent();

        std::unique_ptr<TTMModule::file_writer> writer;
        if (!options.file_path.empty())
            writer = std::make_unique<TTMModule::file_writer>(options.file_path, TTMModule::file_writer::BINARY, false,
                                                              &m, 1, 0, std::chrono::seconds(0), nullptr);

        // Runs on the worker only; read after the drain, which orders it.
        uint64_t count = 0;
        uint64_t checksum = 0;
        m.enable(
            [&](std::vector<TTMModule::measurement> chunk) {
                count += chunk.size();
                for (const auto& r : chunk) checksum += simboard::tag_checksum(r.channel, r.edge, r.timestamp);
                // Counting comes first because the move leaves the chunk without its records.
                if (writer) writer->write(std::move(chunk));
            },
            TTMModule::HW_LSB, {}, QelChannel::RISING);

        const auto start = std::chrono::steady_clock::now();
        const auto end = start + options.step_time;
        while (std::chrono::steady_clock::now() < end) {
            // The peak is sampled about every 5 ms, so a shorter burst between two samples can go
            // unnoticed.
            step.max_queue_bytes = std::max(step.max_queue_bytes, m.queue_size());
            std::this_thread::sleep_for(5ms);
        }
        step.model_rate = ttm.achieved_rate();
        m.disable();
        // The time is taken before the drain, but the count after it. Tags still queued at this
        // point therefore add to the delivered rate: 5,000,000 records over 2.5 s give 2,000,000
        // per second.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        step.drained = m.queue_waitEmpty(options.drain_limit);
        if (!step.drained) {
            // Let the stream end before the next step; the step has failed.
            m.queue_discard();
            (void)m.queue_waitEmpty(0ms);
        }
        step.max_queue_bytes = std::max(step.max_queue_bytes, m.queue_size());
        step.sent = ttm.sent_count();
        // Read only now, as chunks still queued when the module was disabled add to the count
        // during the drain.
        step.received = count;
        step.checksum_ok = checksum == ttm.sent_checksum();
        step.bounded = step.max_queue_bytes <= options.queue_bound_bytes;
        step.delivered_rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
        if (writer) {
            // Has to be asked before the reset destroys the writer; a writer that stopped early
            // fails the file check.
            const bool running = writer->is_running();
            writer.reset();  // writes the final header
            const FileCheck fc = checkFile(options.file_path);
            // Removing the file keeps this step's data from being taken for the next one's.
            std::remove(options.file_path.c_str());
            step.file_checked = true;
            step.file_records = fc.records;
            // The file is compared with what was sent, not with what the callback received, so the
            // whole path down to the disk is covered.
            step.file_ok = running && fc.readable && fc.header_ok && fc.records == step.sent &&
                           fc.checksum == ttm.sent_checksum();
        }
        steps.push_back(step);
        if (progress) progress(step);

        // Only failures in a row count, as a good step resets the number. With a limit of 2, the
        // sequence good, bad, bad stops after the third rate, whose result is already stored; a
        // limit of 0 runs through all rates.
        failures_in_row = step.ok() ? 0 : failures_in_row + 1;
        if (options.stop_after_failures != 0 && failures_in_row >= options.stop_after_failures) break;
    }
    backend.close();
    return steps;
}

}  // namespace qeltest
