#pragma once
// Soak run of the time-tag path: simulated board (time-tag model) ->
// in-process transport -> packet layer -> TTMModule -> a counting callback.
// Each step offers one rate for a while, then disables and drains, and
// checks that every tag sent arrived (count and checksum) and that the
// module's queue stayed bounded.
//
//   qeltest::SoakOptions opt;
//   opt.rates = {1e5, 1e6, 1e7};
//   for (const auto& step : qeltest::runTTMSoak(opt)) ...
//
// Used by the soak program (bench/qel/soak_ttm.cpp) and, briefly and at a
// low rate, by a test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qeltest {

struct SoakOptions {
    /// Offered rates in tags per second, in the order they are tried.
    std::vector<double> rates;
    /// Streaming time per rate.
    std::chrono::milliseconds step_time{2000};
    /// The queue counts as bounded while it holds at most this many bytes.
    uint64_t queue_bound_bytes = 64ull << 20;
    /// Stop after this many failed steps in a row (0: try every rate).
    unsigned stop_after_failures = 2;
    /// Limit for draining one step after the disable.
    std::chrono::milliseconds drain_limit{60000};
    /// When not empty, each step also writes its records to this binary
    /// time-tag file (TTMModule::file_writer on the module's worker), reads
    /// it back and removes it; the step then passes only when the file holds
    /// every tag sent (count and checksum) and its lost count (0).
    std::string file_path;
};

struct SoakStep {
    double offered_rate = 0;
    /// Tags per second the board model actually produced.
    double model_rate = 0;
    /// Tags per second delivered to the callback (received / streaming time).
    double delivered_rate = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    bool checksum_ok = false;
    uint64_t max_queue_bytes = 0;
    bool drained = false;
    bool bounded = false;
    /// With a file: whether it was read back, and the records it held.
    bool file_checked = false;
    bool file_ok = true;
    uint64_t file_records = 0;
    /// Every tag arrived, the checksum matched, the stream ended, the
    /// queue stayed bounded (and the file verified).
    bool ok() const { return drained && bounded && checksum_ok && sent == received && file_ok; }
};

/// Runs the steps; `progress` (may be empty) sees each step when it is done.
std::vector<SoakStep> runTTMSoak(const SoakOptions& options,
                                 const std::function<void(const SoakStep&)>& progress = {});

}  // namespace qeltest
