/*
 * Writes chunks of time-tag measurements to disk as binary records or CSV lines, in one file or a
 * numbered series. The constructor checks its arguments and opens the first file. After that, each
 * write puts the header before a file's first chunk, serialises the chunk into a reused buffer,
 * hands it to the kernel and then decides whether the next file is due. The last binary file has
 * its header rewritten in place with the lost-event count before it is closed. Errors met while
 * writing, closing or opening a later file meet in one routine, which keeps the first message,
 * closes the file and ends the acquisition through a callback that runs at most once.
 */
#include "modules/ttmfilewriter.h"

#include "modulehandle.h"
#include "modules/virtual/qelmodule.h"
#include "qellogging.h"
#include "ttmfilewriter_test_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

using steady = std::chrono::steady_clock;
using measurement = TTMModule::measurement;

// Upper bound for one CSV line, used to size the buffer without checking each append. The longest
// line takes 27 bytes: three channel digits, two commas, the edge letter, 20 timestamp digits and
// the newline.
constexpr std::size_t MAX_TEXT_LINE = ttm_file::text::MAX_RECORD_LINE;

std::mutex hooksMutex;
qel_test::FileWriterHooks hooks;

// Returns a copy, so that the hook functions run without the lock held. Each writer takes its copy
// once, in its constructor.
qel_test::FileWriterHooks currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooks;
}

// The memcpy allows an unaligned target: in a binary record the timestamp starts at byte 1.
inline void storeLE64(char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// The converter keeps its period as a double, the metadata word (whole
// picoseconds, below 2^32) times 1e-12; rounding recovers the word exactly,
// whereas truncating 1e15 x period loses a femtosecond for about one period
// in eight (1005 ps would become 1004999 fs).
uint64_t periodFemtoseconds(double period) {
    return static_cast<uint64_t>(std::llround(period * 1e12)) * 1000u;
}

// "%F %T %Z" of the local time, whole seconds.
std::string localTimeText(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    // Rounds towards the past, so a time before 1970 also lands on the second that contains it.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    const auto tt = static_cast<std::time_t>(seconds.time_since_epoch().count());
    // localtime_r need not look at TZ again; tzset makes a changed TZ count,
    // as localtime would.
    ::tzset();
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return "unknown";
    char text[128];
    // strftime returns 0 when the text does not fit and leaves the array's contents undefined; the
    // length then makes the result empty.
    const std::size_t n = std::strftime(text, sizeof text, ttm_file::text::TIME_FORMAT, &tm);
    return std::string(text, n);
}

// printf's %g: six significant digits, ties rounded as the C library does
// (976.5625 prints 976.562).
std::string gText(double value) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%g", value);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0u);
}

std::string errnoText(int err) {
    return std::system_category().message(err);
}

}  // namespace

namespace qel_test {

// Reaches writers constructed later only; an existing writer keeps the hooks it copied.
void setFileWriterHooks(FileWriterHooks h) {
    std::lock_guard lock(hooksMutex);
    hooks = std::move(h);
}

}  // namespace qel_test

// ---------------------------------------------------------------------------
// Header

void TTMModule::file_writer::Header::write_to_file(std::ostream& out, file_format format) const {
    namespace bin = ttm_file::binary;
    namespace txt = ttm_file::text;
    if (format == BINARY) {
        // Starts uninitialised: a word added to the format must also be assigned here, or stack
        // contents reach the file.
        uint64_t words[bin::HEADER_WORDS];
        words[bin::MAGIC_WORD] = bin::MAGIC;
        words[bin::VERSION_WORD] = bin::FORMAT_VERSION;
        // Nanoseconds to whole milliseconds: 1500000000 ns is stored as 1500.
        words[bin::TIME_WORD] = static_cast<uint64_t>(acquisition_time.time_since_epoch().count() / 1000000);
        words[bin::FILE_INDEX_WORD] = file_index;
        words[bin::LSB_NUMERATOR_WORD] = lsb_numerator;
        words[bin::CONVERSION_FACTOR_WORD] = conversion_factor;
        words[bin::LSB_SHIFT_WORD] = lsb_shift;
        words[bin::CHANNEL_COUNT_WORD] = channel_count;
        words[bin::LOST_VALID_WORD] = lost_valid ? 1u : 0u;
        // An unknown count is marked twice, by the flag and by a reserved value, so it cannot be
        // taken for a true count of zero.
        words[bin::LOST_COUNT_WORD] = lost_valid ? lost_count : bin::LOST_UNKNOWN;
        char bytes[bin::HEADER_SIZE];
        for (std::size_t i = 0; i < bin::HEADER_WORDS; ++i) storeLE64(bytes + bin::WORD_SIZE * i, words[i]);
        out.write(bytes, sizeof bytes);
        return;
    }

    // The value is numerator / 2^shift: 1000000 with shift 10 gives 976.5625. The cap keeps the
    // cast to int in range and changes no result, as a 64-bit numerator shifted down by 4096 bits
    // is already zero in a double.
    double lsb = std::ldexp(static_cast<double>(lsb_numerator), -static_cast<int>(std::min<uint64_t>(lsb_shift, 4096)));
    std::string text = fmt::format("{:s}{:s}\n{:s}{:d}\n{:s}{:d}{:s}{:d}{:s}", txt::TIME_LINE,
                                   localTimeText(acquisition_time), txt::INDEX_LINE, file_index, txt::LSB_LINE,
                                   lsb_numerator, txt::LSB_SHIFT, lsb_shift, txt::LSB_CLOSE);
    // A factor of 0 means that there is none; the test also keeps it out of the division below.
    if (conversion_factor != 0) {
        // The constant is 2^64, so the factor acts as a divisor in units of 2^-64: a factor of
        // 2^63 doubles the printed value. The integers go into the same line exactly, while the
        // value itself has six digits only.
        lsb *= 18446744073709551616.0 / static_cast<double>(conversion_factor);
        text += fmt::format("{:s}{:d}{:s}", txt::LSB_FACTOR, conversion_factor, txt::LSB_CLOSE);
    }
    text += fmt::format("{:s}{:s}{:s}\n{:s}{:d}\n", txt::LSB_VALUE, gText(lsb), txt::LSB_UNIT, txt::CHANNELS_LINE,
                        channel_count);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

// ---------------------------------------------------------------------------
// Construction and destruction

TTMModule::file_writer::file_writer(std::string filename_base_, file_format format_, bool append_,
                                    TTMModule* module_, uint16_t max_file_count_, uint64_t max_file_size_,
                                    std::chrono::seconds max_file_acquistion_time_,
                                    std::function<void()> stop_callback_)
    : filename_base(std::move(filename_base_)),
      format(format_),
      append(append_),
      max_file_count(max_file_count_),
      max_file_size(max_file_size_),
      max_file_acquistion_time(max_file_acquistion_time_),
      module(module_),
      stop_callback(std::move(stop_callback_)) {
    // All arguments are checked before the first open, which truncates: a rejected call leaves an
    // existing file of that name untouched.
    if (max_file_count == 0) throw std::invalid_argument("File count cannot be less than one");
    if (append) throw std::invalid_argument("Append mode is no longer supported");
    if (format != BINARY && format != CSV)
        throw std::invalid_argument(fmt::format("Unknown time-tag file format {:d}", static_cast<int32_t>(format)));
    // A pattern without the index would truncate the same file at every
    // cycle, losing all but the last one. An invalid pattern throws the
    // formatter's exception here, before anything is opened.
    if (max_file_count > 1 && file_name(0) == file_name(1))
        throw std::invalid_argument(
            fmt::format("File name \"{:s}\" does not change with the file index: every file would overwrite the "
                        "previous one",
                        filename_base));

    // Taken once, so every file of a series carries the same start time; the file index tells them
    // apart.
    header.acquisition_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

    if (module) {
        const QelModule& converter =
            qel_modules::moduleByHandle<QelModule>(module->backend, module->node->getMetadata(0));
        header.lsb_numerator = periodFemtoseconds(converter.period);
        header.lsb_shift = converter.bitResolution;
        header.channel_count = converter.ch_num;
        // Channel 130 falling would be the same byte as channel 2 rising.
        if (format == BINARY && converter.ch_num > BINARY_MAX_CHANNELS)
            throw std::invalid_argument(fmt::format(
                "Binary time-tag files hold channels 0 to {:d} only (7 bits per record), the converter has {:d} "
                "channels: use the CSV format",
                BINARY_MAX_CHANNELS - 1, converter.ch_num));
    }

    const qel_test::FileWriterHooks h = currentHooks();
    clock_hook = h.steady_now;
    lost_events_hook = h.lost_events;
    write_hook = h.write;

    // Must come last. Opening already reads the clock hook, and a constructor that throws runs no
    // destructor, so no descriptor may be open when one of the checks above fails.
    open_next(true);
}

TTMModule::file_writer::~file_writer() {
    // A failure now is logged and kept, but the end handler belongs to the
    // acquisition, which is over.
    stop_called = true;
    // An exception leaving a destructor would end the process, so it stops here.
    try {
        if (fd >= 0) {
            write_last_header();
            (void)close_current();
        }
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("Error while closing time-tag file {:s}: {:s}", current_name, e.what());
    }
    // Only reached with an open descriptor if an exception came before the close; close_current
    // sets fd to -1 even when closing fails.
    if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------
// Writing

void TTMModule::file_writer::write(std::vector<TTMModule::measurement> chunk) {
    // Chunks that arrive after the end of the series or after a failure are dropped silently.
    if (!running.load(std::memory_order_relaxed)) return;

    std::size_t written = 0;
    int err = 0;
    // The header waits for the first chunk, and the conversion factor is read at that moment, anew
    // for each file. An empty chunk is enough to write it. A CSV file that never gets a chunk
    // stays empty.
    if (!header_written.load(std::memory_order_relaxed)) {
        header.conversion_factor = module ? module->get_conversion_factor() : 0;
        std::ostringstream bytes;
        header.write_to_file(bytes, format);
        const std::string text = bytes.str();
        const bool ok = write_all(text.data(), text.size(), written, err);
        header_written.store(true, std::memory_order_relaxed);
        if (!ok) {
            // Not even the header fitted: no record can follow it.
            if (written != 0 && ::ftruncate(fd, 0) != 0)
                QEL_LOG_WARN("Cannot cut time-tag file {:s} back to its records: {:s}", current_name,
                             errnoText(errno));
            // Marks the file as having no header, which write_last_header, called through fail,
            // relies on.
            file_bytes = 0;
            fail(fmt::format("Cannot write time-tag file {:s}: {:s}; writing stopped", current_name, errnoText(err)));
            return;
        }
        // file_bytes includes the header, because it serves as a file offset. current_file_size
        // and total_size count records only.
        file_bytes = text.size();
    }

    const std::size_t bytes = serialise(chunk);
    // One write per chunk, so that a failure belongs to this chunk and the
    // sizes count only what reached the file.
    if (!write_all(buffer.data(), bytes, written, err)) {
        // A partial record is cut off: the file ends with whole records, and
        // the sizes count exactly those.
        const std::size_t whole = whole_records(written);
        // The new length is the header, the earlier chunks and the whole records of this one.
        if (whole != written && ::ftruncate(fd, static_cast<off_t>(file_bytes + whole)) != 0)
            QEL_LOG_WARN("Cannot cut time-tag file {:s} back to its whole records: {:s}", current_name,
                         errnoText(errno));
        // The sizes must be right before fail runs, since write_last_header looks at file_bytes to
        // see whether the file already holds a header.
        file_bytes += whole;
        current_file_size.store(current_file_size.load(std::memory_order_relaxed) + whole, std::memory_order_relaxed);
        total_size.store(total_size.load(std::memory_order_relaxed) + whole, std::memory_order_relaxed);
        fail(fmt::format("Cannot write time-tag file {:s}: {:s}; writing stopped", current_name, errnoText(err)));
        return;
    }
    file_bytes += bytes;

    // A separate load and store instead of an atomic addition: this holds only while a single
    // thread writes. Other threads may read the counters.
    current_file_size.store(current_file_size.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    total_size.store(total_size.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);

    // Limits are tested after the chunk is written, so a file can exceed its size by up to one
    // chunk: with a limit of 1000 bytes and chunks of 900, it is closed at 1800. A limit of 0 is
    // off. Time counts from the opening of the file and is looked at only when a chunk arrives.
    if (max_file_size != 0 && current_file_size.load(std::memory_order_relaxed) >= max_file_size)
        file_cycle();
    else if (max_file_acquistion_time.count() != 0 && steady_now() - file_start > max_file_acquistion_time)
        file_cycle();
}

// Repeats short writes until all bytes are out. On failure, written tells how many bytes did reach
// the file, and err is never 0. A size of 0 succeeds without a system call.
bool TTMModule::file_writer::write_all(const char* data, std::size_t size, std::size_t& written, int& err) {
    written = 0;
    err = 0;
    while (written < size) {
        // Cleared so that a negative result that sets no errno is reported as EIO and not with a
        // stale code.
        errno = 0;
        const long n = write_hook ? write_hook(fd, data + written, size - written)
                                  : static_cast<long>(::write(fd, data + written, size - written));
        if (n < 0) {
            // Interrupted before any byte was transferred: the same range is tried again.
            if (errno == EINTR) continue;
            err = errno ? errno : EIO;
            return false;
        }
        // No progress on a non-empty request would loop forever, so it counts as a full disk.
        if (n == 0) {
            err = ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The bytes of `written` that hold whole records of the buffer.
std::size_t TTMModule::file_writer::whole_records(std::size_t written) const {
    // Integer division drops the partial record: with nine bytes per record, 20 written bytes keep
    // 18.
    if (format == BINARY) return written / BINARY_RECORD_SIZE * BINARY_RECORD_SIZE;
    const char* const begin = buffer.data();
    // CSV lines vary in length, so the last newline within the written bytes marks the end of the
    // whole records; without one, nothing is kept.
    for (std::size_t i = written; i > 0; --i)
        if (begin[i - 1] == '\n') return i;
    return 0;
}

void TTMModule::file_writer::fail(const std::string& text) {
    QEL_LOG_ERROR("{:s}", text);
    {
        // The first error wins, as later ones are often its consequences. The lock ends before the
        // stop callback runs, so the callback may call get_error.
        std::lock_guard lock(error_mutex);
        if (!error) error = text;
    }
    // Set before the header is rewritten: incomplete then returns true and the header gives no
    // lost-event count.
    failed = true;
    if (fd >= 0) {
        write_last_header();
        running.store(false, std::memory_order_relaxed);
        ::close(fd);  // the failure is told already
        // Keeps the destructor from closing the same descriptor number again, which could by then
        // belong to another file.
        fd = -1;
    }
    stop_writing();
}

// Tells whether measurements may be missing for reasons the lost-event count does not cover.
// Without a module only a failure of this writer counts.
bool TTMModule::file_writer::incomplete() const {
    if (failed) return true;
    if (!module) return false;
    TTMModule::acquisition_state state = module->get_acquisition_state();
    // The board's own losses are the count the header carries, not a reason
    // to doubt it.
    state.board_lost_events = 0;
    return state.incomplete();
}

std::size_t TTMModule::file_writer::serialise(const std::vector<TTMModule::measurement>& chunk) {
    if (format == BINARY) {
        const std::size_t bytes = chunk.size() * BINARY_RECORD_SIZE;
        // The buffer only grows and is reused, so its size says nothing about the current chunk;
        // callers must use the returned byte count.
        if (buffer.size() < bytes) buffer.resize(bytes);
        char* p = buffer.data();
        for (const measurement& m : chunk) {
            // The channel fills the low seven bits and the edge the top one: channel 2 rising
            // gives 130, falling gives 2. The constructor's channel limit keeps the two apart.
            p[0] = static_cast<char>(m.channel | (m.edge == measurement::RISING ? ttm_file::binary::RISING_BIT : 0u));
            storeLE64(p + 1, m.timestamp);
            p += BINARY_RECORD_SIZE;
        }
        return bytes;
    }

    const std::size_t most = chunk.size() * MAX_TEXT_LINE;
    if (buffer.size() < most) buffer.resize(most);
    char* const begin = buffer.data();
    char* p = begin;
    for (const measurement& m : chunk) {
        // Channel 12 with timestamp 5000 takes ten bytes, newline included. to_chars adds no
        // terminator and ignores the locale, so p moves exactly past the digits.
        p = std::to_chars(p, p + 3, static_cast<unsigned>(m.channel)).ptr;
        p[0] = ',';
        p[1] = m.edge == measurement::FALLING ? ttm_file::text::FALLING : ttm_file::text::RISING;
        p[2] = ',';
        // 20 digits hold the largest 64-bit value, so the conversion cannot run out of room.
        p = std::to_chars(p + 3, p + 23, m.timestamp).ptr;
        *p++ = '\n';
    }
    return static_cast<std::size_t>(p - begin);
}

// ---------------------------------------------------------------------------
// Files

void TTMModule::file_writer::file_cycle() {
    if (fd >= 0) {
        // file_count includes the open file: with a maximum of 3 it is 3 while index 2 is being
        // written, and that file is the last. Earlier files of the series keep the header from
        // their first chunk.
        if (file_count.load(std::memory_order_relaxed) >= max_file_count) write_last_header();
        // A failed close has already gone through fail, which stopped the writing; no further file
        // may be opened.
        if (!close_current()) return;
    }
    if (file_count.load(std::memory_order_relaxed) >= max_file_count) {
        stop_writing();
        return;
    }
    open_next(false);
}

void TTMModule::file_writer::open_next(bool constructing) {
    // The count of files opened so far is also the next index, so the first file has index 0.
    const uint16_t index = file_count.load(std::memory_order_relaxed);
    const std::string name = file_name(index);

    current_file_size.store(0, std::memory_order_relaxed);
    file_start = steady_now();

    // An existing file of this name is emptied. The descriptor is not inherited by programs
    // started with exec.
    const int opened = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened < 0) {
        const int err = errno ? errno : EIO;
        // During construction the caller learns of the failure by exception. Later there is no
        // caller waiting for it, so it is recorded and the stop callback runs.
        if (constructing) {
            QEL_LOG_ERROR("Cannot open time-tag file {:s}: {:s}", name, errnoText(err));
            throw std::system_error(err, std::system_category(),
                                    fmt::format("Cannot open time-tag file \"{:s}\"", name));
        }
        fail(fmt::format("Cannot open time-tag file {:s}: {:s}; writing stopped", name, errnoText(err)));
        return;
    }

    fd = opened;
    file_bytes = 0;
    current_name = name;
    header_written.store(false, std::memory_order_relaxed);
    header.file_index = index;
    // Raised only after a successful open, so a failed one is not counted. It cannot wrap, as
    // file_cycle opens a file only while the count is below the 16-bit maximum.
    file_count.store(static_cast<uint16_t>(index + 1), std::memory_order_relaxed);
    running.store(true, std::memory_order_relaxed);
}

// Needs an open descriptor; both callers test for it. Returns false once the failure has been
// handled by fail.
bool TTMModule::file_writer::close_current() {
    running.store(false, std::memory_order_relaxed);
    // Given up before the close, so that fail finds no open file and neither rewrites the header
    // nor closes a second time.
    const int closing = std::exchange(fd, -1);
    // close can report an earlier write that failed late, so its result matters. On Linux an
    // interrupted close has still released the descriptor and must not be repeated.
    if (::close(closing) != 0 && errno != EINTR) {
        fail(fmt::format("Cannot write time-tag file {:s}: {:s}; writing stopped", current_name, errnoText(errno)));
        return false;
    }
    return true;
}

void TTMModule::file_writer::stop_writing() {
    running.store(false, std::memory_order_relaxed);
    if (stop_called) return;
    // Set before the call, so that a callback leading back here does not run again.
    stop_called = true;
    if (stop_callback) stop_callback();
}

// Overwrites the header at the start of a binary file. It has a fixed size, so the records behind
// it stay in place; a CSV header varies in length and is left alone.
void TTMModule::file_writer::write_last_header() {
    if (format != BINARY || fd < 0) return;

    if (::lseek(fd, 0, SEEK_SET) != 0) {
        QEL_LOG_WARN("Cannot seek to beginning of file, header will miss some informations");
        return;
    }
    QEL_LOG_TRACE("Writing last header to file");

    // Works on a copy: if reading the count throws, the member still matches what is in the file.
    Header last = header;
    try {
        // The test hook takes precedence over the module. With neither, the count is marked
        // unknown instead of zero.
        if (lost_events_hook) {
            last.lost_count = lost_events_hook();
            last.lost_valid = true;
        } else if (module) {
            last.lost_count = module->lost_events();
            last.lost_valid = true;
        } else {
            last.lost_count = 0;
            last.lost_valid = false;
        }
    } catch (const std::exception& e) {
        QEL_LOG_WARN("Cannot read the lost-event count for {:s}, its header keeps no count: {:s}", current_name,
                     e.what());
        // The first header stays; a file that never got one receives the
        // header without a count, so that it can still be read.
        if (header_written.load(std::memory_order_relaxed) && file_bytes >= Header::BINARY_SIZE) {
            (void)::lseek(fd, 0, SEEK_END);
            return;
        }
        last.lost_valid = false;
        last.lost_count = 0;
    }
    // Data may be missing: the count of lost events is not known.
    if (incomplete()) {
        last.lost_valid = false;
        last.lost_count = 0;
    }
    header = last;
    std::ostringstream bytes;
    header.write_to_file(bytes, format);
    const std::string text = bytes.str();
    std::size_t written = 0;
    int err = 0;
    // write_all goes on from the current offset, which the seek above has set to 0.
    if (!write_all(text.data(), text.size(), written, err)) {
        QEL_LOG_WARN("Cannot write the last header of time-tag file {:s}: {:s}", current_name, errnoText(err));
        // Whatever part of it went in, the file's bytes beyond it stay.
        if (file_bytes < Header::BINARY_SIZE && ::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) {
            // Nothing more to do: the file keeps what it has.
        }
    } else if (file_bytes < Header::BINARY_SIZE) {
        // The file had no header until now, as when it is closed before its first chunk.
        file_bytes = Header::BINARY_SIZE;
    }
    (void)::lseek(fd, 0, SEEK_END);
}

// ---------------------------------------------------------------------------
// Helpers and getters

std::string TTMModule::file_writer::file_name(unsigned index) const {
    // A single file uses the name literally, so braces in it have no meaning. For a series it is a
    // format pattern: "run_{:03d}" with index 7 gives "run_007".
    if (max_file_count == 1) return filename_base;
    return fmt::format(fmt::runtime(filename_base), index);
}

// A steady clock keeps the time limit independent of changes to the system time.
std::chrono::steady_clock::time_point TTMModule::file_writer::steady_now() const {
    return clock_hook ? clock_hook() : steady::now();
}

// Record bytes of the current file, without its header; back to 0 when the next file is about to
// be opened.
uint64_t TTMModule::file_writer::get_current_file_size() const {
    return current_file_size.load(std::memory_order_relaxed);
}

// Record bytes over all files of the series, again without headers.
uint64_t TTMModule::file_writer::get_total_size() const {
    return total_size.load(std::memory_order_relaxed);
}

// Counts files opened, including the one being written.
uint16_t TTMModule::file_writer::get_file_count() const {
    return file_count.load(std::memory_order_relaxed);
}

bool TTMModule::file_writer::is_running() const {
    return running.load(std::memory_order_relaxed);
}

std::optional<std::string> TTMModule::file_writer::get_error() const {
    // The text is written by the thread that fails and copied here under the lock; the result is
    // empty as long as nothing has failed.
    std::lock_guard lock(error_mutex);
    return error;
}
