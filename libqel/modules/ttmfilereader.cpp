#include "modules/ttmfilereader.h"

#include "ttmfilereader_test_hooks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

namespace bin = ttm_file::binary;
namespace txt = ttm_file::text;
constexpr uint64_t MAGIC = bin::MAGIC;
constexpr uint64_t FORMAT_VERSION = bin::FORMAT_VERSION;
constexpr std::size_t BINARY_HEADER = bin::HEADER_SIZE;
constexpr std::size_t RECORD = bin::RECORD_SIZE;
constexpr std::string_view TEXT_START = txt::TIME_LINE;

// The buffer of a file or stream: large enough that a read costs little
// per byte, small enough to stay in the core's cache while it is decoded.
constexpr std::size_t BUFFER_SIZE = 256 * 1024;
// A header line of the writer is well below this; anything longer is not
// one.
constexpr std::size_t MAX_HEADER_LINE = 512;
// With the longest valid record line at hand, a line either ends or is
// damaged.
constexpr std::size_t MAX_RECORD_LINE = txt::MAX_RECORD_LINE;

std::atomic<std::size_t> bufferSize{BUFFER_SIZE};

inline uint64_t loadLE64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline bool isDigit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

/// Where the bytes come from: a file descriptor or a stream. Memory needs
/// no source (the reader looks at it directly).
struct Source {
    virtual ~Source() = default;
    /// Up to `n` bytes into `dst`; 0 at the end. `offset` is where they
    /// start in the file, for errors.
    virtual std::size_t read(char* dst, std::size_t n, uint64_t offset) = 0;
};

class FdSource final : public Source {
public:
    FdSource(int fd, const std::string& path) : fd(fd), path(path) {}
    ~FdSource() override { ::close(fd); }
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    std::size_t read(char* dst, std::size_t n, uint64_t offset) override {
        for (;;) {
            const ssize_t r = ::read(fd, dst, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EINTR) continue;
            throw TTMFileIOError(errno, path, offset);
        }
    }

private:
    const int fd;
    const std::string& path;
};

class StreamSource final : public Source {
public:
    StreamSource(std::istream& in, const std::string& name) : in(in), name(name) {}

    std::size_t read(char* dst, std::size_t n, uint64_t offset) override {
        if (in.bad()) throw TTMFileIOError(EIO, name, offset);
        in.read(dst, static_cast<std::streamsize>(n));
        const auto got = in.gcount();
        if (in.bad()) throw TTMFileIOError(EIO, name, offset);
        return got > 0 ? static_cast<std::size_t>(got) : 0u;
    }

private:
    std::istream& in;
    const std::string& name;
};

/// A decimal number as the writer prints it: no sign, no leading zero, at
/// most 2^64 - 1. Returns the end of its digits, or null with `bad` at the
/// byte that does not fit.
const char* parseU64(const char* s, const char* end, uint64_t& value, const char*& bad) {
    if (s == end || !isDigit(*s)) {
        bad = s;
        return nullptr;
    }
    if (*s == '0' && s + 1 < end && isDigit(s[1])) {
        bad = s;
        return nullptr;
    }
    uint64_t v = 0;
    const char* const start = s;
    while (s < end && isDigit(*s)) {
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*s - '0'), &v)) {
            bad = start;
            return nullptr;
        }
        ++s;
    }
    value = v;
    return s;
}

// "%F %T %Z" of the writer's local time back to a point in time: exact for
// UTC and GMT, and for the reading process's own zone when the abbreviation
// matches (the writer and the reader usually share it); nothing otherwise.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseLocalTime(const std::string& text) {
    // Field widths as "%F %T" writes them: a damaged line's digits can then
    // neither overflow the fields nor give a time beyond the clock's range.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 ||
        used <= 0)
        return std::nullopt;
    const std::string zone = text.substr(static_cast<std::size_t>(used));
    if (zone.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    using namespace std::chrono;
    if (zone == "UTC" || zone == "GMT") {
        const std::time_t t = ::timegm(&tm);
        return sys_time<milliseconds>(seconds(t));
    }
    ::tzset();
    for (const int dst : {-1, 0, 1}) {
        std::tm guess = tm;
        guess.tm_isdst = dst;
        const std::time_t t = std::mktime(&guess);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!::localtime_r(&t, &back)) continue;
        char name[64];
        const std::size_t n = std::strftime(name, sizeof name, "%Z", &back);
        if (std::string_view(name, n) == zone && back.tm_hour == hour && back.tm_min == minute &&
            back.tm_mday == day)
            return sys_time<milliseconds>(seconds(t));
    }
    return std::nullopt;
}

}  // namespace

namespace qel_test {

void setFileReaderBufferSize(std::size_t bytes) {
    // Room for the longest header line and a binary header.
    bufferSize.store(bytes == 0 ? BUFFER_SIZE : std::max<std::size_t>(bytes, 1024));
}

}  // namespace qel_test

// ---------------------------------------------------------------------------
// TTMFileError

TTMFileError::TTMFileError(std::string path, uint64_t offset, std::string reason, uint64_t line)
    : std::runtime_error(fmt::format("{:s}: {:s} (byte {:d})", path, reason, offset)),
      path_(std::make_shared<const std::string>(std::move(path))),
      reason_(std::make_shared<const std::string>(std::move(reason))),
      offset_(offset),
      line_(line) {}

const std::string& TTMFileError::path() const noexcept {
    return *path_;
}

uint64_t TTMFileError::offset() const noexcept {
    return offset_;
}

const std::string& TTMFileError::reason() const noexcept {
    return *reason_;
}

uint64_t TTMFileError::line() const noexcept {
    return line_;
}

// ---------------------------------------------------------------------------
// TTMFileIOError

TTMFileIOError::TTMFileIOError(int error, std::string path, std::optional<uint64_t> offset)
    : std::system_error(error, std::system_category(),
                        offset ? fmt::format("Cannot read time-tag file \"{:s}\" at byte {:d}", path, *offset)
                               : fmt::format("Cannot open time-tag file \"{:s}\"", path)),
      path_(std::make_shared<const std::string>(std::move(path))),
      offset_(offset) {}

const std::string& TTMFileIOError::path() const noexcept {
    return *path_;
}

std::optional<uint64_t> TTMFileIOError::offset() const noexcept {
    return offset_;
}

// ---------------------------------------------------------------------------
// TTMFileHeader

double TTMFileHeader::unit_fs() const noexcept {
    double unit = std::ldexp(static_cast<double>(lsb_numerator), -static_cast<int>(std::min<uint64_t>(lsb_shift, 4096)));
    if (conversion_factor != 0) unit *= 18446744073709551616.0 / static_cast<double>(conversion_factor);
    return unit;
}

// ---------------------------------------------------------------------------
// TTMFileReader

struct TTMFileReader::Impl {
    std::string name;
    std::unique_ptr<Source> source;  // none: memory, all of it in the window
    std::vector<char> buffer;
    // The bytes not decoded yet, and the file offset of the first.
    const char* p = nullptr;
    const char* e = nullptr;
    uint64_t offset = 0;
    bool eof = false;
    std::optional<uint64_t> size;

    TTMFileHeader header;
    // One more than the highest channel a record of this file may carry.
    uint32_t channelLimit = 0;
    uint64_t records = 0;
    // Next text line's number (1-based), for errors.
    uint64_t line = 1;
    // A fault found behind records that were returned first.
    std::optional<TTMFileError> pending;

    std::size_t avail() const { return static_cast<std::size_t>(e - p); }
    uint64_t at(const char* q) const { return offset + static_cast<uint64_t>(q - p); }
    void consume(std::size_t n) {
        p += n;
        offset += n;
    }

    [[noreturn]] void fault(uint64_t where, std::string reason, uint64_t textLine = 0) {
        pending.emplace(name, where, std::move(reason), textLine);
        throw *pending;
    }

    /// At least `need` bytes (at most the buffer's size) at hand unless the
    /// input ends first; reads as much as the buffer takes.
    void fill(std::size_t need) {
        if (avail() >= need || eof) return;
        const std::size_t left = avail();
        if (left != 0 && p != buffer.data()) std::memmove(buffer.data(), p, left);
        char* const base = buffer.data();
        p = base;
        e = base + left;
        while (avail() < need && !eof) {
            char* const tail = base + avail();
            const std::size_t n = source->read(tail, buffer.size() - avail(), offset + avail());
            if (n == 0)
                eof = true;
            else
                e = tail + n;
        }
    }

    void readHeader();
    void readBinaryHeader();
    void readTextHeader();
    std::string_view headerLine(unsigned number);

    std::size_t decode(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max);
    std::size_t decodeBinary(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max);
    std::size_t decodeText(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max);
};

namespace {

// Room for `needed` records in `out` (never more than `limit`): the vector
// grows with what was read, doubling, and fills a capacity it already has
// in steps (a capacity reserved ahead is not touched before it is used).
inline void makeRoom(std::vector<ttm_measurement>& out, std::size_t needed, std::size_t limit) {
    if (out.size() >= needed) return;
    constexpr std::size_t STEP = 64 * 1024;
    const std::size_t grow = out.capacity() >= needed ? std::min(out.capacity(), std::max(needed, out.size() + STEP))
                                                      : std::max(needed, out.size() * 2);
    out.resize(std::min(grow, limit));
}

// A large block is written once from start to end: on transparent huge
// pages it costs one page fault per 2 MiB instead of one per 4 KiB, which
// is most of the time of filling fresh memory on a virtual machine.
void adviseHugePages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE = 2u << 20;
    if (bytes < 2 * HUGE) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE - 1) & ~(HUGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void TTMFileReader::Impl::readHeader() {
    fill(BINARY_HEADER);
    const std::size_t a = avail();
    if (a == 0) {
        // What the text writer leaves when no chunk reached the file.
        header.format = TTMFileHeader::CSV;
        header.header_size = 0;
        return;
    }
    char magic[8];
    for (std::size_t i = 0; i < 8; ++i) magic[i] = static_cast<char>(MAGIC >> (8 * i));
    if (a >= 8 && std::memcmp(p, magic, 8) == 0) return readBinaryHeader();
    if (a >= TEXT_START.size() && std::string_view(p, TEXT_START.size()) == TEXT_START) return readTextHeader();
    if (a < 8 && std::memcmp(p, magic, a) == 0)
        fault(a, "truncated: the file ends inside the 80-byte header of a binary time-tag file");
    if (a < TEXT_START.size() && std::string_view(p, a) == TEXT_START.substr(0, a))
        fault(a, "truncated: the file ends inside the first header line of a text time-tag file", 1);
    fault(0, "not a time-tag file: neither the binary magic number nor the text header at its start");
}

void TTMFileReader::Impl::readBinaryHeader() {
    if (avail() < BINARY_HEADER)
        fault(avail(), "truncated: the file ends inside the 80-byte header of a binary time-tag file");
    uint64_t w[bin::HEADER_WORDS];
    for (std::size_t i = 0; i < bin::HEADER_WORDS; ++i) w[i] = loadLE64(p + bin::WORD_SIZE * i);
    constexpr auto at = [](bin::header_word word) { return uint64_t{word} * bin::WORD_SIZE; };
    if (w[bin::VERSION_WORD] != FORMAT_VERSION)
        fault(at(bin::VERSION_WORD), fmt::format("unsupported format version {:d} (this reader reads version {:d})",
                                                 w[bin::VERSION_WORD], FORMAT_VERSION));
    if (w[bin::LOST_VALID_WORD] > 1)
        fault(at(bin::LOST_VALID_WORD),
              fmt::format("damaged header: lost-count flag {:d}, not 0 or 1", w[bin::LOST_VALID_WORD]));
    if (w[bin::LOST_VALID_WORD] == 0 && w[bin::LOST_COUNT_WORD] != bin::LOST_UNKNOWN)
        fault(at(bin::LOST_COUNT_WORD), fmt::format("damaged header: lost count {:d} without its flag (all ones "
                                                    "expected)",
                                                    w[bin::LOST_COUNT_WORD]));
    header.format = TTMFileHeader::BINARY;
    header.header_size = BINARY_HEADER;
    header.format_version = w[bin::VERSION_WORD];
    using namespace std::chrono;
    header.acquisition_time = sys_time<milliseconds>(milliseconds(static_cast<int64_t>(w[bin::TIME_WORD])));
    header.file_index = w[bin::FILE_INDEX_WORD];
    header.lsb_numerator = w[bin::LSB_NUMERATOR_WORD];
    header.conversion_factor = w[bin::CONVERSION_FACTOR_WORD];
    header.lsb_shift = w[bin::LSB_SHIFT_WORD];
    header.channel_count = w[bin::CHANNEL_COUNT_WORD];
    header.lost_valid = w[bin::LOST_VALID_WORD] == 1;
    header.lost_count = header.lost_valid ? w[bin::LOST_COUNT_WORD] : 0;
    channelLimit = ttm_file::channelLimit(header.format, header.channel_count);
    consume(BINARY_HEADER);
}

// Header line `number` (1-4) without its line feed; the caller consumes it.
std::string_view TTMFileReader::Impl::headerLine(unsigned number) {
    fill(MAX_HEADER_LINE + 1);
    const std::size_t look = std::min(avail(), MAX_HEADER_LINE + 1);
    const void* const lf = std::memchr(p, '\n', look);
    if (!lf) {
        if (eof && avail() <= MAX_HEADER_LINE)
            fault(at(e),
                  fmt::format("truncated: the file ends inside header line {:d} of a text time-tag file", number),
                  number);
        fault(offset, fmt::format("damaged header: line {:d} is longer than a header line", number), number);
    }
    return std::string_view(p, static_cast<std::size_t>(static_cast<const char*>(lf) - p));
}

void TTMFileReader::Impl::readTextHeader() {
    header.format = TTMFileHeader::CSV;
    const uint64_t start = offset;
    // The header line being read, for its faults.
    unsigned n = 1;

    // Checks that `line` starts with `prefix`; a mismatch is reported at its
    // first differing byte.
    const auto expect = [&](std::string_view line, std::string_view prefix, std::string_view what) {
        const std::size_t size = std::min(line.size(), prefix.size());
        std::size_t i = 0;
        while (i < size && line[i] == prefix[i]) ++i;
        if (i < prefix.size())
            fault(at(line.data() + i), fmt::format("damaged header: line {:d} is not \"{:s}\"", n, what), n);
    };
    const auto number = [&](std::string_view line, std::size_t& pos, std::string_view what) {
        uint64_t v = 0;
        const char* bad = nullptr;
        const char* const end = line.data() + line.size();
        const char* const stop = parseU64(line.data() + pos, end, v, bad);
        if (!stop)
            fault(at(bad), fmt::format("damaged header: line {:d}: {:s} is not a decimal number", n, what), n);
        pos = static_cast<std::size_t>(stop - line.data());
        return v;
    };
    const auto ends = [&](std::string_view line, std::size_t pos, std::string_view what) {
        if (pos != line.size())
            fault(at(line.data() + pos), fmt::format("damaged header: line {:d} goes on after {:s}", n, what), n);
    };

    // 1: the acquisition time in local time.
    std::string_view l = headerLine(n);
    const std::string_view time = l.substr(TEXT_START.size());
    if (time.empty()) fault(at(l.data() + l.size()), "damaged header: line 1 has no acquisition time", n);
    header.acquisition_time_text = std::string(time);
    header.acquisition_time = parseLocalTime(header.acquisition_time_text);
    consume(l.size() + 1);

    // 2: the file index.
    l = headerLine(++n);
    expect(l, txt::INDEX_LINE, fmt::format("{:s}<n>", txt::INDEX_LINE));
    std::size_t pos = txt::INDEX_LINE.size();
    header.file_index = number(l, pos, "the file index");
    ends(l, pos, "the file index");
    consume(l.size() + 1);

    // 3: the LSB as a formula and its value.
    l = headerLine(++n);
    const std::string formula =
        fmt::format("{:s}<n>{:s}<n>{:s} [{:s}<n>{:s}]{:s}<value>{:s}", txt::LSB_LINE, txt::LSB_SHIFT, txt::LSB_CLOSE,
                    txt::LSB_FACTOR.substr(1), txt::LSB_CLOSE, txt::LSB_VALUE, txt::LSB_UNIT);
    expect(l, txt::LSB_LINE, formula);
    pos = txt::LSB_LINE.size();
    const auto literal = [&](std::string_view text) {
        if (l.substr(pos, text.size()) != text) {
            std::size_t i = 0;
            while (pos + i < l.size() && i < text.size() && l[pos + i] == text[i]) ++i;
            fault(at(l.data() + pos + i), fmt::format("damaged header: line {:d} is not \"{:s}\"", n, formula), n);
        }
        pos += text.size();
    };
    header.lsb_numerator = number(l, pos, "the LSB numerator");
    literal(txt::LSB_SHIFT);
    header.lsb_shift = number(l, pos, "the LSB shift");
    literal(txt::LSB_CLOSE);
    header.conversion_factor = 0;
    // " * " tells the factor from the value's " fs ~= ".
    if (l.substr(pos, 3) == txt::LSB_FACTOR.substr(0, 3)) {
        literal(txt::LSB_FACTOR);
        const std::size_t factorAt = pos;
        header.conversion_factor = number(l, pos, "the conversion factor");
        if (header.conversion_factor == 0)
            fault(at(l.data() + factorAt), "damaged header: line 3: a conversion factor of 0", n);
        literal(txt::LSB_CLOSE);
    }
    literal(txt::LSB_VALUE);
    const std::size_t valueAt = pos;
    const std::size_t unit = txt::LSB_UNIT.size();
    if (l.size() < valueAt + unit + 1 || l.substr(l.size() - unit) != txt::LSB_UNIT ||
        l.substr(valueAt, l.size() - unit - valueAt).find(' ') != std::string_view::npos)
        fault(at(l.data() + valueAt), fmt::format("damaged header: line {:d} is not \"{:s}\"", n, formula), n);
    consume(l.size() + 1);

    // 4: the channel count.
    l = headerLine(++n);
    expect(l, txt::CHANNELS_LINE, fmt::format("{:s}<n>", txt::CHANNELS_LINE));
    pos = txt::CHANNELS_LINE.size();
    header.channel_count = number(l, pos, "the channel count");
    ends(l, pos, "the channel count");
    consume(l.size() + 1);
    static_assert(txt::HEADER_LINES == 4);

    channelLimit = ttm_file::channelLimit(header.format, header.channel_count);
    header.header_size = offset - start;
    line = txt::HEADER_LINES + 1;
}

std::size_t TTMFileReader::Impl::decode(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max) {
    if (pending) throw *pending;
    // A binary file's size (a fact of the file system or of the memory, not
    // a claim of its content) bounds its records: the block is allocated
    // once, no larger than the records left.
    if (size && header.format == TTMFileHeader::BINARY && *size > offset) {
        const std::size_t left = static_cast<std::size_t>((*size - offset) / RECORD);
        const std::size_t want = start + std::min(max, left);
        if (out.capacity() < want && want > start) {
            out.reserve(want);
            adviseHugePages(out.data(), out.capacity() * sizeof(ttm_measurement));
        }
    }
    return header.format == TTMFileHeader::BINARY ? decodeBinary(out, start, max) : decodeText(out, start, max);
}

std::size_t TTMFileReader::Impl::decodeBinary(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max) {
    std::size_t count = 0;
    // A fault: the records before it go out first.
    const auto fail = [&](uint64_t where, std::string reason) {
        TTMFileError error(name, where, std::move(reason));
        pending = error;
        if (count == 0) throw error;
    };
    const unsigned limit = channelLimit;
    // channel + bias has bit 7 set exactly when channel >= limit (both at
    // most 128): one addition and one OR a record.
    static_assert(bin::MAX_CHANNELS == 128);
    const unsigned bias = bin::MAX_CHANNELS - limit;
    while (count < max) {
        if (avail() < RECORD) {
            fill(RECORD);
            if (avail() == 0) break;
            if (avail() < RECORD) {
                fail(offset, fmt::format("truncated: the last record has {:d} of its {:d} bytes", avail(), RECORD));
                break;
            }
        }
        std::size_t n = std::min(avail() / RECORD, max - count);
        makeRoom(out, start + count + n, start + max);
        ttm_measurement* const dst = out.data() + start + count;
        const char* const src = p;
        // Checked once per stretch rather than per record: the loop stays
        // free of branches on a sound file.
        unsigned damaged = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char* const r = src + RECORD * i;
            const auto b0 = static_cast<uint8_t>(r[0]);
            const unsigned channel = b0 & bin::CHANNEL_MASK;
            damaged |= channel + bias;
            dst[i].channel = static_cast<uint8_t>(channel);
            // Bit 7 set: RISING (1); clear: FALLING (2).
            dst[i].edge = static_cast<uint8_t>(ttm_measurement::FALLING - (b0 >> 7));
            dst[i].timestamp = loadLE64(r + 1);
        }
        if (damaged & 0x80u) {
            std::size_t bad = 0;
            while (dst[bad].channel < limit) ++bad;
            consume(RECORD * bad);
            count += bad;
            fail(offset, fmt::format("damaged record: channel {:d} is not below the header's channel count {:d}",
                                     dst[bad].channel, header.channel_count));
            break;
        }
        consume(RECORD * n);
        count += n;
    }
    static_assert(ttm_measurement::FALLING - 1 == ttm_measurement::RISING);
    static_assert(bin::RISING_BIT == 0x80 && bin::CHANNEL_MASK == 0x7F);
    return count;
}

std::size_t TTMFileReader::Impl::decodeText(std::vector<ttm_measurement>& out, std::size_t start, std::size_t max) {
    std::size_t count = 0;
    // A fault: the records before it go out first.
    const auto fail = [&](uint64_t where, std::string reason) -> bool {
        TTMFileError error(name, where, std::move(reason), line);
        pending = error;
        if (count == 0) throw error;
        return false;
    };
    while (count < max) {
        if (avail() < MAX_RECORD_LINE) fill(MAX_RECORD_LINE);
        if (avail() == 0) break;
        const char* s = p;
        const char* const end = e;
        // Reached only when the input ends in the line: with
        // MAX_RECORD_LINE bytes at hand a line ends or fails before.
        const auto cut = [&] {
            return fail(offset, fmt::format("truncated: record line {:d} is cut short (no line feed)", line));
        };
        const char* bad = nullptr;
        uint64_t channel = 0;
        s = parseU64(s, end, channel, bad);
        if (!s) {
            if (bad == end) {
                cut();
                break;
            }
            fail(at(bad), fmt::format("record line {:d}: the channel is not a decimal number", line));
            break;
        }
        if (channel > 255) {
            fail(offset, fmt::format("record line {:d}: channel {:d} above 255", line, channel));
            break;
        }
        if (channel >= channelLimit) {
            fail(offset, fmt::format("record line {:d}: channel {:d} is not below the header's channel count {:d}",
                                     line, channel, header.channel_count));
            break;
        }
        if (end - s < 3) {
            cut();
            break;
        }
        if (s[0] != ',') {
            fail(at(s), fmt::format("record line {:d}: a comma expected after the channel", line));
            break;
        }
        if (s[1] != txt::RISING && s[1] != txt::FALLING) {
            fail(at(s + 1), fmt::format("record line {:d}: the edge is not R or F", line));
            break;
        }
        const uint8_t edge = s[1] == txt::RISING ? ttm_measurement::RISING : ttm_measurement::FALLING;
        if (s[2] != ',') {
            fail(at(s + 2), fmt::format("record line {:d}: a comma expected after the edge", line));
            break;
        }
        uint64_t timestamp = 0;
        const char* const tsAt = s + 3;
        s = parseU64(tsAt, end, timestamp, bad);
        if (!s) {
            if (bad == end) {
                cut();
                break;
            }
            const bool above = bad == tsAt && isDigit(*bad) && *bad != '0';
            fail(at(bad), fmt::format("record line {:d}: the timestamp is {:s}", line,
                                      above ? "above 2^64 - 1" : "not a decimal number"));
            break;
        }
        if (s == end) {
            cut();
            break;
        }
        if (*s != '\n') {
            fail(at(s), fmt::format("record line {:d}: the line goes on after the timestamp", line));
            break;
        }
        makeRoom(out, start + count + 1, start + max);
        ttm_measurement& m = out[start + count];
        m.channel = static_cast<uint8_t>(channel);
        m.edge = edge;
        m.timestamp = timestamp;
        ++count;
        ++line;
        consume(static_cast<std::size_t>(s + 1 - p));
    }
    return count;
}

TTMFileReader::TTMFileReader(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {}

TTMFileReader::TTMFileReader(const std::string& path) : impl(std::make_unique<Impl>()) {
    impl->name = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TTMFileIOError(errno, path, std::nullopt);
    impl->source = std::make_unique<FdSource>(fd, impl->name);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        impl->size = static_cast<uint64_t>(st.st_size);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    impl->buffer.resize(bufferSize.load());
    impl->p = impl->e = impl->buffer.data();
    impl->readHeader();
}

TTMFileReader::TTMFileReader(std::istream& in, std::string name) : impl(std::make_unique<Impl>()) {
    impl->name = std::move(name);
    impl->source = std::make_unique<StreamSource>(in, impl->name);
    impl->buffer.resize(bufferSize.load());
    impl->p = impl->e = impl->buffer.data();
    impl->readHeader();
}

TTMFileReader TTMFileReader::fromMemory(const void* data, std::size_t size, std::string name) {
    auto impl = std::make_unique<Impl>();
    impl->name = std::move(name);
    static const char none = 0;
    impl->p = size ? static_cast<const char*>(data) : &none;
    impl->e = impl->p + size;
    impl->eof = true;
    impl->size = size;
    impl->readHeader();
    return TTMFileReader(std::move(impl));
}

TTMFileReader::~TTMFileReader() = default;
TTMFileReader::TTMFileReader(TTMFileReader&&) noexcept = default;
TTMFileReader& TTMFileReader::operator=(TTMFileReader&&) noexcept = default;

const TTMFileHeader& TTMFileReader::header() const noexcept {
    return impl->header;
}

const std::string& TTMFileReader::path() const noexcept {
    return impl->name;
}

bool TTMFileReader::next(std::vector<ttm_measurement>& block, std::size_t max_records) {
    const std::size_t max = std::max<std::size_t>(max_records, 1);
    std::size_t count = 0;
    try {
        count = impl->decode(block, 0, max);
    } catch (...) {
        block.clear();
        throw;
    }
    block.resize(count);
    impl->records += count;
    return count != 0;
}

std::vector<ttm_measurement> TTMFileReader::next(std::size_t max_records) {
    std::vector<ttm_measurement> block;
    next(block, max_records);
    return block;
}

void TTMFileReader::readAll(std::vector<ttm_measurement>& out) {
    const std::size_t start = out.size();
    std::size_t count = 0;
    try {
        for (;;) {
            const std::size_t n = impl->decode(out, start + count, std::numeric_limits<std::size_t>::max() - start - count);
            count += n;
            impl->records += n;
            if (impl->pending) throw *impl->pending;
            if (n == 0) break;
        }
    } catch (...) {
        out.resize(start + count);
        throw;
    }
    out.resize(start + count);
}

uint64_t TTMFileReader::offset() const noexcept {
    return impl->offset;
}

uint64_t TTMFileReader::records() const noexcept {
    return impl->records;
}

std::optional<uint64_t> TTMFileReader::size() const noexcept {
    return impl->size;
}

// ---------------------------------------------------------------------------
// TTMFileSeriesReader

struct TTMFileSeriesReader::Impl {
    std::string pattern;
    uint64_t index = 0;
    std::optional<TTMFileReader> current;
    TTMFileHeader first;
    bool done = false;

    // Checks the index a file's header gives against its place.
    static void checkIndex(const TTMFileReader& r, uint64_t index) {
        const TTMFileHeader& h = r.header();
        if (h.header_size == 0 || h.file_index == index) return;
        // Where the index stands: its word, or on line 2 after "# File index: ".
        const bool binary = h.format == TTMFileHeader::BINARY;
        const uint64_t at = binary ? uint64_t{bin::FILE_INDEX_WORD} * bin::WORD_SIZE
                                   : TEXT_START.size() + h.acquisition_time_text.size() + 1 + txt::INDEX_LINE.size();
        throw TTMFileError(r.path(), at,
                           fmt::format("file {:d} of the series gives the file index {:d}", index, h.file_index),
                           binary ? 0 : 2);
    }
};

TTMFileSeriesReader::TTMFileSeriesReader(std::string pattern) : impl(std::make_unique<Impl>()) {
    impl->pattern = std::move(pattern);
    // A name without the index would read the same file again and again.
    if (fileName(impl->pattern, 0) == fileName(impl->pattern, 1))
        throw std::invalid_argument(fmt::format(
            "File name \"{:s}\" does not change with the file index: it names no series", impl->pattern));
    impl->current.emplace(fileName(impl->pattern, 0));
    Impl::checkIndex(*impl->current, 0);
    impl->first = impl->current->header();
}

TTMFileSeriesReader::~TTMFileSeriesReader() = default;
TTMFileSeriesReader::TTMFileSeriesReader(TTMFileSeriesReader&&) noexcept = default;
TTMFileSeriesReader& TTMFileSeriesReader::operator=(TTMFileSeriesReader&&) noexcept = default;

std::string TTMFileSeriesReader::fileName(const std::string& pattern, uint64_t index) {
    return fmt::format(fmt::runtime(pattern), index);
}

const TTMFileHeader& TTMFileSeriesReader::header() const noexcept {
    return impl->current->header();
}

const std::string& TTMFileSeriesReader::path() const noexcept {
    return impl->current->path();
}

uint64_t TTMFileSeriesReader::fileIndex() const noexcept {
    return impl->index;
}

bool TTMFileSeriesReader::next(std::vector<ttm_measurement>& block, std::size_t max_records) {
    while (!impl->done) {
        if (impl->current->next(block, max_records)) return true;
        // An empty file got no chunk: the writer never went past it.
        if (impl->current->header().header_size == 0) break;
        const std::string name = fileName(impl->pattern, impl->index + 1);
        std::optional<TTMFileReader> following;
        try {
            following.emplace(name);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) break;
            throw;
        }
        const TTMFileHeader& h = following->header();
        const bool same = h.format == impl->first.format &&
                          (h.header_size == 0 || (h.acquisition_time == impl->first.acquisition_time &&
                                                  h.acquisition_time_text == impl->first.acquisition_time_text));
        if (!same) break;
        Impl::checkIndex(*following, impl->index + 1);
        impl->current = std::move(following);
        ++impl->index;
    }
    impl->done = true;
    block.clear();
    return false;
}

std::vector<ttm_measurement> TTMFileSeriesReader::next(std::size_t max_records) {
    std::vector<ttm_measurement> block;
    next(block, max_records);
    return block;
}
