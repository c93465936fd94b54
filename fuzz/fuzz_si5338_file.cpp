// Fuzzes the SI5338 register-file reader: any text, read with or without
// page switches. Beyond memory safety it checks that no record names an
// address above 511, that for every line of up to 4 KiB without NUL the
// record the reader finds is the leftmost-longest match that POSIX regexec
// gives for the same expression, and that the records printed back as a
// register file read again to the same list.
//
// Input layout: byte 0 bit 0 = ignore page switches; the rest is the file.

#include "iic/si5338_register_file.h"

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

const regex_t& reference() {
    static regex_t re;
    static const bool compiled =
        regcomp(&re, "[0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+,[0-9a-fA-Fx ]+", REG_EXTENDED) == 0;
    if (!compiled) std::abort();
    return re;
}

void checkSpan(std::string_view line) {
    if (line.size() > 4096 || line.find('\0') != std::string_view::npos) return;
    const std::string text(line);
    regmatch_t m;
    const bool found = regexec(&reference(), text.c_str(), 1, &m, 0) == 0;
    const auto span = si5338_file::findRecord(line);
    if (found != (span.begin != std::string_view::npos)) std::abort();
    if (found && (span.begin != static_cast<std::size_t>(m.rm_so) || span.end != static_cast<std::size_t>(m.rm_eo)))
        std::abort();
}

/// The records as a register file that reads back to them: raw addresses
/// (0..511 need no page switch), hexadecimal, decimal and octal fields.
std::string printBack(const std::vector<si5338_file::Record>& records) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const auto& r : records) {
        out += "0x";
        out += hex[r.address >> 8 & 0xF];
        out += hex[r.address >> 4 & 0xF];
        out += hex[r.address & 0xF];
        out += ", " + std::to_string(r.value) + ",0" + std::to_string(r.mask / 64) + std::to_string(r.mask / 8 % 8) +
               std::to_string(r.mask % 8) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ignorePageSel = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::istringstream in(text);
    const auto result = si5338_file::read(in, ignorePageSel);
    if (result.unreadable) std::abort();
    for (const auto& r : result.records)
        if (r.address > 511) std::abort();
    // Read with page switches, address 255 is a switch, never a record.
    for (const auto& r : result.records)
        if (!ignorePageSel && r.address == 255) std::abort();

    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        checkSpan(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    std::istringstream again(printBack(result.records));
    const auto reread = si5338_file::read(again, ignorePageSel);
    if (reread.records != result.records) std::abort();
    return 0;
}
