// The configuration-image reader: the .bit header, the format choice and the
// checked loading of a whole image. Kept apart from the module so that the
// fuzz target can compile it on its own.

#include "modules/bitstreamupdatermodule.h"

#include "qellogging.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::array<uint8_t, 13> PREAMBLE = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                              0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr const char* DATE_ERROR = "Error while parsing datetime of bitfile";
constexpr const char* STREAM_BAD = "Input file stream went bad before eof";
// Bytes read from the stream at a time while loading an image.
constexpr std::size_t LOAD_CHUNK = 1 << 16;

// Reads up to `count` bytes; returns how many arrived.
std::size_t readSome(std::istream& in, char* to, std::size_t count) {
    in.read(to, static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount());
}

// Restores the entry position on every way out of the parser. A failed
// stream ignores the seek (and stays failed), as a plain seek does.
class SeekBack {
public:
    explicit SeekBack(std::istream& in) : in(in), position(in.tellg()) {}
    ~SeekBack() {
        try {
            in.seekg(position);
        } catch (...) {
            // A stream set to throw on failure must not end the process from
            // a destructor; its state already tells.
        }
    }
    SeekBack(const SeekBack&) = delete;
    SeekBack& operator=(const SeekBack&) = delete;

private:
    std::istream& in;
    std::streampos position;
};

int64_t parseCompileTime(const std::string& date, const std::string& time) {
    const std::string text = date + " " + time;
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    if (!end) throw std::runtime_error(DATE_ERROR);
    tm.tm_isdst = 0;  // the header's time counts as standard time
    const std::time_t seconds = std::mktime(&tm);
    // Nanoseconds since 1970 hold in 64 bits only between 1678 and 2261.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / NS_PER_SECOND;
    if (seconds > limit || seconds < -limit) throw std::runtime_error(DATE_ERROR);
    return static_cast<int64_t>(seconds) * NS_PER_SECOND;
}

std::string localTimeText(int64_t nanoseconds) {
    // Through the C library's local time: fmt's own formatting of time points
    // moved from local time to UTC between its versions.
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / NS_PER_SECOND);
    std::tm tm{};
    if (!localtime_r(&seconds, &tm)) return "?";
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%F %T", &tm);
    return std::string(text, n);
}

void logHeader(const BitfileHeader& h) {
    QEL_LOG_INFO("{:17s} : {:s}", "Part number", h.partNumber);
    QEL_LOG_INFO("{:17s} : {:s}", "Compile time", localTimeText(h.compileTime));
    QEL_LOG_TRACE("{:17s} : {:d}", "Bitstream offset", static_cast<std::streamoff>(h.bitstreamOffset));
    QEL_LOG_TRACE("{:17s} : {:d} ({:.2f} MiB)", "Bitstream length", h.bitstreamLength,
                  static_cast<double>(h.bitstreamLength) / 1048576.0);
    for (const auto& [key, value] : h.fields) QEL_LOG_INFO("{:17s} : {:15s}", key, value);
}

BitstreamUpdaterModule::fileFormat parseAndSeekWithHeader(std::istream& in, BitstreamUpdaterModule::fileFormat format,
                                                          std::optional<BitfileHeader>& header) {
    using fileFormat = BitstreamUpdaterModule::fileFormat;
    header.reset();
    if (format == fileFormat::BIN) return fileFormat::BIN;
    if (format == fileFormat::AUTO) {
        const std::streampos entry = in.tellg();
        try {
            parseBitfileHeader(in);
        } catch (const std::logic_error&) {
            QEL_LOG_WARN(
                "Autodetected BIN format. BIN format is unsafe and AUTO to BIN detection may be deprecated in "
                "future.");
            QEL_LOG_INFO("Specify format=BIN to suppress this warning");
            in.seekg(entry);
            return fileFormat::BIN;
        }
        QEL_LOG_INFO("Autodetected BIT format.");
    }
    if (format == fileFormat::AUTO || format == fileFormat::BIT) {
        header = parseBitfileHeader(in);
        logHeader(*header);
        in.seekg(header->bitstreamOffset);
        return fileFormat::BIT;
    }
    throw std::runtime_error("Unknown format");
}

}  // namespace

BitfileHeader parseBitfileHeader(std::istream& in) {
    SeekBack seekBack(in);
    BitfileHeader header;

    std::array<uint8_t, PREAMBLE.size()> preamble{};  // missing bytes stay 0
    readSome(in, reinterpret_cast<char*>(preamble.data()), preamble.size());
    if (preamble != PREAMBLE) throw std::invalid_argument("Invalid bitfile header");

    std::string date, time;
    bool haveDate = false, haveTime = false;
    std::vector<char> data;
    for (;;) {
        char key = 0;
        if (readSome(in, &key, 1) != 1) throw std::invalid_argument("Unexpected EOF");
        uint8_t length[4] = {};
        const std::size_t lengthBytes = key == 'e' ? 4 : 2;
        if (readSome(in, reinterpret_cast<char*>(length), lengthBytes) != lengthBytes)
            throw std::invalid_argument("Unexpected EOF");
        if (key == 'e') {
            header.bitstreamLength = uint64_t{length[0]} << 24 | uint64_t{length[1]} << 16 |
                                     uint64_t{length[2]} << 8 | uint64_t{length[3]};
            header.bitstreamOffset = in.tellg();
            break;
        }
        const std::size_t n = std::size_t{length[0]} << 8 | length[1];
        data.assign(n, 0);
        if (readSome(in, data.data(), n) != n) throw std::invalid_argument("Unexpected EOF");
        if (n == 0 || data[n - 1] != 0) throw std::invalid_argument("Invalid bitfile field terminator");

        switch (key) {
            case 'a': {
                std::string current = "Name";
                std::size_t start = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const char c = data[i];
                    if (c == '=') {
                        current.assign(data.data() + start, i - start);
                        start = i + 1;
                    } else if (c == ';' || c == 0) {
                        header.fields.emplace(current, std::string(data.data() + start, i - start));
                        if (c == ';') start = i + 1;
                    }
                }
                break;
            }
            case 'b':
                header.partNumber.assign(data.data(), n - 1);
                break;
            case 'c':
                date.assign(data.data(), n - 1);
                haveDate = true;
                break;
            case 'd':
                time.assign(data.data(), n - 1);
                haveTime = true;
                break;
            default:
                throw std::invalid_argument("Unknown bitfile field");
        }
    }
    if (!haveDate || !haveTime) throw std::runtime_error(DATE_ERROR);
    header.compileTime = parseCompileTime(date, time);
    return header;
}

BitstreamUpdaterModule::fileFormat BitstreamUpdaterModule::parseAndSeek(std::istream& in, fileFormat format) {
    std::optional<BitfileHeader> header;
    return parseAndSeekWithHeader(in, format, header);
}

bool BitstreamUpdaterModule::loadImage(std::istream& in, fileFormat format, uint64_t limit,
                                       std::vector<uint8_t>& image) {
    image.clear();
    std::optional<BitfileHeader> header;
    parseAndSeekWithHeader(in, format, header);

    if (!in.good()) {
        QEL_LOG_ERROR(STREAM_BAD);
        return true;
    }
    // Grows with the bytes that arrive: a declared length is no reason to
    // reserve memory.
    for (;;) {
        // One byte more than the limit allows tells an image that is too large.
        const uint64_t left = limit - image.size();
        const std::size_t chunk = left >= LOAD_CHUNK ? LOAD_CHUNK : static_cast<std::size_t>(left) + 1;
        const std::size_t before = image.size();
        image.resize(before + chunk);
        const std::size_t got = readSome(in, reinterpret_cast<char*>(image.data() + before), chunk);
        image.resize(before + got);
        if (image.size() > limit) {
            QEL_LOG_ERROR("Image refused: more than {:d} bytes, the most this flash takes", limit);
            image.clear();
            return true;
        }
        if (got < chunk) break;
    }
    if (in.bad() || !in.eof()) {
        QEL_LOG_ERROR(STREAM_BAD);
        image.clear();
        return true;
    }
    if (image.empty()) {
        QEL_LOG_ERROR("Image refused: it is empty");
        return true;
    }
    if (header && image.size() < header->bitstreamLength) {
        QEL_LOG_ERROR("Image refused: the bitstream holds {:d} bytes, its header declares {:d}", image.size(),
                      header->bitstreamLength);
        image.clear();
        return true;
    }
    return false;
}
