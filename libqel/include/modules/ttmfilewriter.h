#pragma once
// TTMModule::file_writer: stores the records of a time-tag acquisition in
// files, binary or comma-separated text, and moves on to a new file when the
// current one has grown too large or has been written for too long, up to a
// limit on the number of files.
//
//   TTMModule::file_writer writer("run{:d}.bin", TTMModule::file_writer::BINARY, false, &ttm,
//                                 10, 1ull << 30, std::chrono::seconds(0), [] { ... });
//   ttm.enable(std::bind_front(&TTMModule::file_writer::write, &writer), TTMModule::HW_LSB, {},
//              QelChannel::RISING);
//   ... ttm.disable(); ttm.queue_waitEmpty(0ms); ...   // then destroy the writer
//
// The layouts of both formats: modules/ttmfileformat.h, shared with the
// reader. The text header is written with the first chunk; a text file
// carries no lost count.
//
// File names: with max_file_count 1 the name is filename_base as it stands;
// above 1, filename_base is a format string that receives the file index
// ("run{:d}.bin": run0.bin, run1.bin, ...).
//
// Cycling: the limits are checked after each whole chunk, so a file ends at
// the first chunk boundary past its size or time limit. When max_file_count
// files have been filled, the last one gets the final header, writing stops
// (is_running() false, later chunks are dropped) and stop_callback runs once
// on the thread that called write. The final header, with the hardware's
// lost-event count, is written into that file or into the file open at
// destruction; earlier files keep "no count".
//
// Failures: the constructor throws std::invalid_argument for
// max_file_count 0, for append, for a name pattern that gives files 0 and 1
// the same name, and for BINARY with a converter of more than 128 channels
// (a record has 7 channel bits); std::system_error (the operating system's
// error, naming the path) when the first file cannot be opened;
// fmt::format_error for a pattern that is not a valid format string. A later
// file that cannot be opened, a write that fails (full disk) or a close that
// fails is logged as an error naming the file and kept for get_error();
// writing then stops as at the count limit (stop_callback once, chunks
// dropped). After a failed write the file holds whole records only (a
// partial record is cut off), the sizes count exactly the records in the
// files, and a binary file still gets its final header when the file allows
// it, marked incomplete.
//
// Incomplete files: the final header of a binary file marks it incomplete -
// the lost-event count "unknown" (word 8 = 0, word 9 all ones) - when writing
// failed or when the module's acquisition state says data may be missing
// (a gap in the stream, skipped words, chunks the host dropped). Text files
// have no such field.
//
// Threads: write runs on the time-tag module's worker thread (it is the
// module's callback); construction and destruction happen on the caller's
// thread while no chunk arrives (after disable and queue_waitEmpty). The
// getters may be called from any thread; their values are momentary.

#include "modules/ttmfileformat.h"
#include "modules/ttmmodule.h"
#include "qel_export.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class QEL_EXPORT TTMModule::file_writer {
public:
    using file_format = ttm_file::file_format;
    static constexpr file_format BINARY = ttm_file::BINARY;
    static constexpr file_format CSV = ttm_file::CSV;

    /// The header of a time-tag file (layouts: modules/ttmfileformat.h).
    struct QEL_EXPORT Header {
        static constexpr uint64_t MAGIC = ttm_file::binary::MAGIC;
        static constexpr uint64_t FORMAT_VERSION = ttm_file::binary::FORMAT_VERSION;
        /// Bytes of a binary header.
        static constexpr std::size_t BINARY_SIZE = ttm_file::binary::HEADER_SIZE;

        /// When the writer was constructed.
        std::chrono::sys_time<std::chrono::nanoseconds> acquisition_time{};
        uint64_t file_index = 0;
        /// The converter's period in femtoseconds.
        uint64_t lsb_numerator = 0;
        /// The module's conversion factor when the file's first header was
        /// written; 0 before that and for hardware units.
        uint64_t conversion_factor = 0;
        /// The converter's fine bits.
        uint64_t lsb_shift = 0;
        uint64_t channel_count = 0;
        /// lost_count holds a value (binary files only).
        bool lost_valid = false;
        uint64_t lost_count = 0;

        /// BINARY: the 80 bytes. CSV: the four header lines, then a flush.
        /// Errors are left in the stream's state.
        void write_to_file(std::ostream& out, file_format format) const;
    };

    /// Bytes of one binary record.
    static constexpr std::size_t BINARY_RECORD_SIZE = ttm_file::binary::RECORD_SIZE;
    /// Channels a binary record can tell apart (7 bits).
    static constexpr uint32_t BINARY_MAX_CHANNELS = ttm_file::binary::MAX_CHANNELS;

    /// Opens file 0. `module` (may be null) gives the converter's values and,
    /// at the end, the lost-event count; without it those header fields are
    /// 0 and the count stays invalid. max_file_size 0 and
    /// max_file_acquistion_time 0 mean no limit. Exceptions: see above.
    file_writer(std::string filename_base, file_format format, bool append, TTMModule* module,
                uint16_t max_file_count, uint64_t max_file_size, std::chrono::seconds max_file_acquistion_time,
                std::function<void()> stop_callback);
    /// Writes the final header of an open binary file and closes it. Never
    /// throws; failures are logged.
    ~file_writer();

    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    /// Appends a chunk to the current file, then cycles when a limit is
    /// reached. Drops the chunk when no file is open.
    void write(std::vector<TTMModule::measurement> chunk);

    /// Record bytes in the current file (headers not counted).
    uint64_t get_current_file_size() const;
    /// Record bytes in all files.
    uint64_t get_total_size() const;
    /// Files opened so far.
    uint16_t get_file_count() const;
    /// A file is open and chunks are written.
    bool is_running() const;
    /// The text of the first failure that stopped writing (a file that could
    /// not be opened, written or closed), or nothing. Thread-safe.
    std::optional<std::string> get_error() const;

private:
    void file_cycle();
    void write_last_header();

    void open_next(bool constructing);
    bool close_current();
    void stop_writing();
    void fail(const std::string& text);
    bool write_all(const char* data, std::size_t size, std::size_t& written, int& err);
    std::size_t whole_records(std::size_t written) const;
    bool incomplete() const;
    std::string file_name(unsigned index) const;
    std::size_t serialise(const std::vector<TTMModule::measurement>& chunk);
    std::chrono::steady_clock::time_point steady_now() const;

    const std::string filename_base;
    const file_format format;
    const bool append;
    const uint16_t max_file_count;
    const uint64_t max_file_size;
    const std::chrono::seconds max_file_acquistion_time;

    std::atomic<bool> header_written{false};
    TTMModule* const module;
    Header header;

    std::atomic<uint64_t> current_file_size{0};
    std::atomic<uint64_t> total_size{0};
    std::atomic<uint16_t> file_count{0};
    std::atomic<bool> running{false};

    std::function<void()> stop_callback;
    bool stop_called = false;

    std::chrono::steady_clock::time_point file_start{};
    // The current file, and the bytes in it (header included).
    int fd = -1;
    uint64_t file_bytes = 0;
    std::string current_name;
    bool failed = false;

    mutable std::mutex error_mutex;
    std::optional<std::string> error;

    // The chunk's bytes, formatted here and handed to the stream in one
    // write; kept between chunks.
    std::vector<char> buffer;

    // Test seams, taken at construction (see ttmfilewriter_test_hooks.h).
    std::function<std::chrono::steady_clock::time_point()> clock_hook;
    std::function<uint64_t()> lost_events_hook;
    std::function<long(int, const void*, std::size_t)> write_hook;
};
