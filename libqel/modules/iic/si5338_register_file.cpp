#include "si5338_register_file.h"

#include <string>

namespace si5338_file {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool inClass(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == ' ';
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::string numbered(const char* text, std::size_t line) {
    return std::string(text) + std::to_string(line);
}

}  // namespace

Span findRecord(std::string_view line) {
    // A match starting inside a run of the class takes the run to its end
    // (the next character must be the comma), so the leftmost match starts
    // at the start of a run: keep the last two runs and test each new one.
    struct Run {
        std::size_t begin = npos, end = npos;
    };
    Run first, second;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        if (!inClass(line[i])) {
            ++i;
            continue;
        }
        Run run{i, i};
        while (i < n && inClass(line[i])) ++i;
        run.end = i;
        if (first.begin != npos && first.end + 1 == second.begin && line[first.end] == ',' &&
            second.end + 1 == run.begin && line[second.end] == ',')
            return {first.begin, run.end};
        first = second;
        second = run;
    }
    return {npos, npos};
}

bool convert(std::string_view text, uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    unsigned base = 10;
    if (i < text.size() && text[i] == '0') {
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    uint64_t v = 0;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d >= static_cast<int>(base)) break;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
        v = v * base + static_cast<uint64_t>(d);
        digits = true;
    }
    if (!digits) return false;
    value = v;
    return true;
}

namespace {

// Hands out the first `limit` bytes of `source` and notes whether more
// follow: a source that never ends (a device, a pipe that keeps writing)
// costs no more than the limit. One byte at a time, so that the bytes taken
// before a failing read of the source are not lost with it.
class BoundedBuf : public std::streambuf {
public:
    BoundedBuf(std::streambuf& source, std::size_t limit) : source(source), left(limit) {}
    bool exceeded() const { return more; }

protected:
    int_type underflow() override {
        if (left == 0) {
            more = !traits_type::eq_int_type(source.sgetc(), traits_type::eof());
            return traits_type::eof();
        }
        const int_type c = source.sbumpc();
        if (traits_type::eq_int_type(c, traits_type::eof())) return c;
        --left;
        byte = traits_type::to_char_type(c);
        setg(&byte, &byte, &byte + 1);
        return c;
    }

private:
    std::streambuf& source;
    std::size_t left;
    bool more = false;
    char byte = 0;
};

}  // namespace

Result read(std::istream& in, bool ignorePageSel, std::size_t limit) {
    Result result;
    if (in.fail() || !in.rdbuf()) {
        result.unreadable = true;
        return result;
    }
    BoundedBuf bounded(*in.rdbuf(), limit);
    std::istream file(&bounded);
    uint32_t pageOffset = 0;
    std::string line;
    std::size_t number = 0;
    // getline also hands over a last line without its newline.
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line == "\r") {
            result.log.push_back({Level::debug, numbered("Skipping empty line ", number)});
            continue;
        }
        if (line[0] == '#' || line[0] == '/') continue;
        const std::string_view text(line);
        const Span span = findRecord(text);
        if (span.begin == npos) {
            result.log.push_back({Level::warn, numbered("Skipping malformed line ", number)});
            continue;
        }
        const std::size_t c1 = text.find(',', span.begin);
        const std::size_t c2 = text.find(',', c1 + 1);
        uint64_t address = 0, value = 0, mask = 0;
        const bool ok = convert(text.substr(span.begin, c1 - span.begin), address) &&
                        convert(text.substr(c1 + 1, c2 - c1 - 1), value) &&
                        convert(text.substr(c2 + 1, span.end - c2 - 1), mask) && value <= 0xFF && mask <= 0xFF &&
                        address <= 511;
        if (!ok) {
            result.log.push_back({Level::warn, numbered("Error parsing line ", number)});
            continue;
        }
        if (address == 255 && !ignorePageSel) {
            pageOffset = (value & 1) * 256;
            result.log.push_back({Level::trace, "PAGE_SEL write detected at line " + std::to_string(number) +
                                                    " - next lines addresses will be offset by " +
                                                    std::to_string(pageOffset)});
            continue;
        }
        if (address + pageOffset > 511) {
            result.log.push_back({Level::warn, numbered("Error parsing line ", number)});
            continue;
        }
        result.records.push_back(
            {static_cast<uint16_t>(address + pageOffset), static_cast<uint8_t>(value), static_cast<uint8_t>(mask)});
    }
    if (file.bad()) {
        // The source's failure, passed on to its stream.
        result.unreadable = true;
        in.setstate(std::ios::badbit);
    } else if (bounded.exceeded()) {
        result.tooLarge = true;
    } else {
        in.setstate(std::ios::eofbit);
    }
    return result;
}

}  // namespace si5338_file
