#pragma once
// Reading time-tag files back: the files of TTMModule::file_writer (and of
// the Python binding's enable_to_file), binary and text, in blocks of
// records, in bounded memory whatever the file's size.
//
//   TTMFileReader file("run.bin");
//   const TTMFileHeader& h = file.header();       // unit: h.unit_fs() femtoseconds
//   std::vector<ttm_measurement> block;
//   while (file.next(block, 1 << 20)) {
//       ... block holds up to 2^20 records, in file order ...
//   }
//
//   TTMFileSeriesReader run("run{:d}.bin");       // the files of a cycled acquisition
//   while (run.next(block, 1 << 20)) { ... run.header() is the header of run.path() ... }
//
// What is read: the layouts of modules/ttmfileformat.h, shared with the
// writer. The format is told by the first bytes: the binary magic number,
// or the text header's first line ("# Acquistion time: ", as the writer
// spells it). A file of 0 bytes is what the text writer leaves when no chunk
// arrived: it reads as a text file without header (header_size 0, every
// field 0) and no record. Records come back as the writer received them:
// binary bit 7 set gives RISING, clear gives FALLING; text R and F likewise.
//
// What is refused (TTMFileError, naming the path and the byte offset of the
// fault, and for a text file its line):
// - foreign files (neither the magic number nor the text header at byte 0);
// - a header cut short, a format version other than 10, a lost-count flag
//   other than 0 and 1, or a flag 0 with a count other than all ones
//   (binary); header lines other than the writer's four (text);
// - a binary file whose records do not end on a 9-byte boundary (the
//   offset is that of the partial record);
// - a text record line that is not "channel,R|F,timestamp" with decimal
//   numbers without sign or leading zeros, channel at most 255, timestamp
//   below 2^64, ended by a line feed (the offset is that of the first byte
//   that does not fit; a last line without its line feed is reported at its
//   start);
// - a record whose channel is not below the header's channel count (at the
//   record's first byte; ttm_file::channelLimit: a count of 0, written
//   without a converter, bounds nothing beyond the record's width). Garbage
//   after a valid header, or a flipped channel bit, is caught so unless the
//   damaged channel happens to be a valid one. A record's edge is damaged
//   when it is neither rising nor falling: a text letter other than R and F
//   is refused (above); a binary record's edge is one bit and always one of
//   the two, so a flipped edge bit cannot be told from the data.
// Records before the fault are never lost: next() returns them as a block
// of their own (shorter than asked for), and the call after it throws. The
// reader never reads beyond the end of its input, and allocates only its
// fixed buffer (a few hundred kilobytes) and the blocks it is asked for.
//
// Other errors: a file that cannot be opened or read throws TTMFileIOError
// (a std::system_error with the operating system's error) naming the path
// and, for a read, the offset.
//
// Threads: a reader is one sequential object; use it from one thread at a
// time. Different readers are independent.

#include "modules/ttmfileformat.h"
#include "modules/ttmmeasurement.h"
#include "qel_export.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

/// A time-tag file that is truncated, foreign or damaged. what() is
/// "<path>: <reason> (byte <offset>)".
class QEL_EXPORT TTMFileError : public std::runtime_error {
public:
    TTMFileError(std::string path, uint64_t offset, std::string reason, uint64_t line = 0);

    /// The file's path (or the name given to a reader of memory or a stream).
    const std::string& path() const noexcept;
    /// Byte offset of the fault from the start of the file.
    uint64_t offset() const noexcept;
    /// What is wrong, without path and offset.
    const std::string& reason() const noexcept;
    /// Text files: the line of the fault, from 1 (header lines 1 to 4, then
    /// the records). 0 for binary files and for a file told from neither
    /// format.
    uint64_t line() const noexcept;

private:
    std::shared_ptr<const std::string> path_;
    std::shared_ptr<const std::string> reason_;
    uint64_t offset_;
    uint64_t line_;
};

/// A time-tag file that the operating system cannot open or read: code()
/// is its error (std::errc::no_such_file_or_directory, ...), what() names
/// the path and, for a read, the offset.
class QEL_EXPORT TTMFileIOError : public std::system_error {
public:
    TTMFileIOError(int error, std::string path, std::optional<uint64_t> offset);

    /// The file's path (or the name given to a reader of a stream).
    const std::string& path() const noexcept;
    /// Where a read failed; nothing when the file could not be opened.
    std::optional<uint64_t> offset() const noexcept;

private:
    std::shared_ptr<const std::string> path_;
    std::optional<uint64_t> offset_;
};

/// The header of a time-tag file as read.
struct QEL_EXPORT TTMFileHeader {
    /// The writer's enumeration (TTMModule::file_writer::file_format).
    using format_type = ttm_file::file_format;
    static constexpr format_type BINARY = ttm_file::BINARY;
    static constexpr format_type CSV = ttm_file::CSV;

    format_type format = BINARY;
    /// Bytes of the header: 80 (binary), the four header lines (text), 0 for
    /// an empty text file. The first record starts there.
    uint64_t header_size = 0;
    /// Binary: the format version (10). Text files carry none: 0.
    uint64_t format_version = 0;
    /// When the acquisition started. Binary: milliseconds since the epoch.
    /// Text: the local time of the line, whole seconds, when its zone
    /// abbreviation is UTC, GMT or the reading process's own zone (TZ);
    /// otherwise nothing (acquisition_time_text still has it).
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> acquisition_time;
    /// Text: the time as the line gives it ("2024-03-05 14:07:09 CET").
    /// Binary: empty.
    std::string acquisition_time_text;
    /// 0-based index of the file in its acquisition.
    uint64_t file_index = 0;
    /// The converter's period in femtoseconds.
    uint64_t lsb_numerator = 0;
    /// 0: timestamps in hardware units; otherwise the module's conversion
    /// factor to the unit asked for.
    uint64_t conversion_factor = 0;
    /// The converter's fine bits.
    uint64_t lsb_shift = 0;
    uint64_t channel_count = 0;
    /// lost_count holds the events the hardware lost during the
    /// acquisition: only in the final header of the last binary file of a
    /// complete acquisition. Always false for text files.
    bool lost_valid = false;
    uint64_t lost_count = 0;

    /// One timestamp unit in femtoseconds: lsb_numerator / 2^lsb_shift,
    /// times 2^64 / conversion_factor when that is not 0. 0 when the writer
    /// had no converter (lsb_numerator 0).
    double unit_fs() const noexcept;
};

/// Reads one time-tag file, header first, then records in blocks.
class QEL_EXPORT TTMFileReader {
public:
    /// Opens `path` and reads its header. Throws TTMFileIOError when the
    /// file cannot be opened or read, TTMFileError when the header is
    /// foreign, cut short or damaged.
    explicit TTMFileReader(const std::string& path);
    /// Reads from `in` (binary mode), which must outlive the reader; `name`
    /// stands for the path in errors. Throws as above.
    TTMFileReader(std::istream& in, std::string name);
    /// Reads `size` bytes at `data`, which must outlive the reader; nothing
    /// is copied. `name` stands for the path in errors. Throws TTMFileError
    /// as above.
    static TTMFileReader fromMemory(const void* data, std::size_t size, std::string name);

    ~TTMFileReader();
    TTMFileReader(TTMFileReader&&) noexcept;
    TTMFileReader& operator=(TTMFileReader&&) noexcept;

    const TTMFileHeader& header() const noexcept;
    const std::string& path() const noexcept;

    /// Replaces `block` with the next records, at most `max_records` (at
    /// least 1 is taken), in file order. Returns false, with `block` empty,
    /// at the end of the file. At a fault, the records before it come as a
    /// block of their own, and the next call throws TTMFileError; so does
    /// every call after that. A read error throws TTMFileIOError.
    /// `block` keeps its capacity between calls: reusing one vector
    /// allocates nothing after the first block.
    bool next(std::vector<ttm_measurement>& block, std::size_t max_records);
    /// As above, in a new vector; empty at the end of the file.
    std::vector<ttm_measurement> next(std::size_t max_records);
    /// Appends every record left to `out` (which grows with the records
    /// actually read, never from a length the file claims). At a fault it
    /// throws TTMFileError with every record before the fault in `out`.
    void readAll(std::vector<ttm_measurement>& out);

    /// Bytes of the file decoded so far, header included.
    uint64_t offset() const noexcept;
    /// Records returned so far.
    uint64_t records() const noexcept;
    /// The file's size when it is known in advance (a regular file or
    /// memory), for sizing a whole read; nothing for a stream.
    std::optional<uint64_t> size() const noexcept;

private:
    struct Impl;
    explicit TTMFileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

/// Reads the files of a cycled acquisition (a writer with max_file_count
/// above 1) in index order: the pattern given to the writer ("run{:d}.bin")
/// names file 0, 1, 2, ... The series ends at the first index whose file
/// does not exist, at an empty file (no chunk reached it, so nothing came
/// after it), and before a file that belongs to another acquisition (its
/// format or acquisition time differs from file 0's: a file left from an
/// earlier, longer acquisition is not read). A file whose header gives an
/// index other than its place throws TTMFileError.
class QEL_EXPORT TTMFileSeriesReader {
public:
    /// Opens file 0. Throws TTMFileIOError when it cannot be opened,
    /// TTMFileError when its header is foreign or damaged, fmt's
    /// format_error (a std::runtime_error) for a pattern that is not a
    /// valid format string, std::invalid_argument for a pattern that gives
    /// files 0 and 1 the same name.
    explicit TTMFileSeriesReader(std::string pattern);
    ~TTMFileSeriesReader();
    TTMFileSeriesReader(TTMFileSeriesReader&&) noexcept;
    TTMFileSeriesReader& operator=(TTMFileSeriesReader&&) noexcept;

    /// The name of file `index` of `pattern`, as the writer makes it.
    static std::string fileName(const std::string& pattern, uint64_t index);

    /// The header and path of the file that the last block came from (file
    /// 0 before the first block).
    const TTMFileHeader& header() const noexcept;
    const std::string& path() const noexcept;
    /// Index of that file.
    uint64_t fileIndex() const noexcept;

    /// As TTMFileReader::next; a block never spans two files. When a file
    /// ends, the next one is opened (its header errors are thrown then; a
    /// file that exists but cannot be opened throws TTMFileIOError naming
    /// it). Returns false after the series' last file.
    bool next(std::vector<ttm_measurement>& block, std::size_t max_records);
    std::vector<ttm_measurement> next(std::size_t max_records);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
