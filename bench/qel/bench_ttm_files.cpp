// Time-tag files. Writing: chunks of 64 k records, as the time-tag module
// hands them over, written in binary and as text to tmpfs (/dev/shm) and to
// /dev/null. Reading: a file of 64 MiB (binary) or about 2.5 M lines (text)
// on tmpfs, that is from the page cache, read whole by TTMFileReader in
// blocks of the argument's size into one reused vector. Reports records/s
// (items_per_second) and file bytes/s (bytes_per_second).
//
// The USB 3 FIFO bus carries about 100 M tags/s, 900 MB/s of binary records;
// the binary writer is meant to stay well above that (150 M records/s), and
// the binary reader above 1 GB/s.

#include "modules/ttmfilereader.h"
#include "modules/ttmfilewriter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Writer = TTMModule::file_writer;
using Meas = TTMModule::measurement;

constexpr std::size_t CHUNK = 64 * 1024;
// A tmpfs file is started again past this size, outside the timing.
constexpr uint64_t TMPFS_FILE_LIMIT = 1ull << 30;

// Records as a converter produces them: increasing timestamps (realistic
// digit counts for text), random channels and edges.
std::vector<Meas> makeChunk() {
    std::mt19937_64 rng(42);
    std::vector<Meas> chunk;
    chunk.reserve(CHUNK);
    uint64_t ts = 0x0000001234567890ull;
    for (std::size_t i = 0; i < CHUNK; ++i) {
        ts += 1 + rng() % 4096;
        const uint64_t r = rng();
        chunk.emplace_back(static_cast<uint8_t>(r % 8), static_cast<uint8_t>((r >> 8) & 1 ? QelChannel::RISING
                                                                                          : QelChannel::FALLING),
                           ts);
    }
    return chunk;
}

std::string target(int64_t where, Writer::file_format format) {
    if (where == 1) return "/dev/null";
    return "/dev/shm/qel-bench-files-" + std::to_string(::getpid()) + (format == Writer::BINARY ? ".bin" : ".csv");
}

void run(benchmark::State& state, Writer::file_format format) {
    const std::string path = target(state.range(0), format);
    const std::vector<Meas> chunk = makeChunk();
    auto open = [&] {
        return std::make_unique<Writer>(path, format, false, nullptr, 1, 0, std::chrono::seconds(0), nullptr);
    };
    auto writer = open();
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (writer->get_current_file_size() > TMPFS_FILE_LIMIT && path != "/dev/null") {
            writer.reset();
            writer = open();
        }
        std::vector<Meas> copy = chunk;
        const uint64_t before = writer->get_total_size();
        state.ResumeTiming();
        writer->write(std::move(copy));
        bytes += writer->get_total_size() - before;
    }
    if (!writer->is_running()) state.SkipWithError("writing stopped");
    writer.reset();
    if (path != "/dev/null") std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(path == "/dev/null" ? "/dev/null" : "tmpfs");
}

void BM_FileWriterBinary(benchmark::State& state) {
    run(state, Writer::BINARY);
}
void BM_FileWriterCsv(benchmark::State& state) {
    run(state, Writer::CSV);
}

// A file to read, written once per format and run; removed at exit.
struct ReadFile {
    std::string path;
    uint64_t bytes = 0;
    uint64_t records = 0;
};

const ReadFile& fileToRead(Writer::file_format format) {
    static ReadFile files[2];
    ReadFile& f = files[format == Writer::BINARY ? 0 : 1];
    if (!f.path.empty()) return f;
    f.path = "/dev/shm/qel-bench-read-" + std::to_string(::getpid()) + (format == Writer::BINARY ? ".bin" : ".csv");
    const std::size_t chunks = format == Writer::BINARY ? 114 : 38;  // 64 MiB; about 100 MB of text
    {
        Writer w(f.path, format, false, nullptr, 1, 0, std::chrono::seconds(0), nullptr);
        const std::vector<Meas> chunk = makeChunk();
        for (std::size_t i = 0; i < chunks; ++i) w.write(chunk);
        f.records = chunks * CHUNK;
    }
    f.bytes = std::filesystem::file_size(f.path);
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            for (const ReadFile& r : files)
                if (!r.path.empty()) std::filesystem::remove(r.path, ec);
        });
        return true;
    }();
    (void)cleanup;
    return f;
}

void read(benchmark::State& state, Writer::file_format format) {
    const ReadFile& f = fileToRead(format);
    const auto block = static_cast<std::size_t>(state.range(0));
    std::vector<Meas> records;
    for (auto _ : state) {
        TTMFileReader reader(f.path);
        uint64_t n = 0;
        while (reader.next(records, block)) n += records.size();
        benchmark::DoNotOptimize(records.data());
        if (n != f.records) state.SkipWithError("records missing");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.records));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.SetLabel("tmpfs");
}

void BM_FileReaderBinary(benchmark::State& state) {
    read(state, Writer::BINARY);
}
void BM_FileReaderCsv(benchmark::State& state) {
    read(state, Writer::CSV);
}

BENCHMARK(BM_FileWriterBinary)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FileWriterCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FileReaderBinary)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileReaderCsv)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
