// Fuzzes the time-tag file reader with arbitrary files. Input: byte 0 picks
// the block size (bits 0-5, plus 1; bit 6: a block of 2^20 records instead)
// and byte 1 the stream reader's buffer (1024 + byte 1); the rest is the
// file. The file is read from memory and from a stream (through the small
// buffer, so that records and lines straddle its refills), and checked:
// - both readers agree: header, records, and the fault's offset and reason;
// - no block is larger than asked for, none is empty before the end;
// - a fault lies within the file; after it every call throws it again;
// - every record belongs to its file: its channel below the header's
//   channel count (ttm_file::channelLimit), its edge rising or falling;
// - nothing is invented: a binary file read without fault is exactly its
//   header and its records written back; with a fault, the records before it
//   are exactly the bytes before its offset. A text file's records written
//   back (as the writer formats them) are exactly its bytes after the
//   header, up to the end or the fault.
// A failure aborts with what differs. Run one input with
// `fuzz_ttm_file_reader <file>`.

#include "modules/ttmfileformat.h"
#include "modules/ttmfilereader.h"
#include "ttmfilereader_test_hooks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::optional<TTMFileHeader> header;
    std::vector<ttm_measurement> records;
    bool faulted = false;
    uint64_t offset = 0;
    std::string reason;
};

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_ttm_file_reader: %s %s\n", what, detail.c_str());
    std::abort();
}

Outcome drain(TTMFileReader& r, std::size_t block) {
    Outcome o;
    o.header = r.header();
    std::vector<ttm_measurement> b;
    for (;;) {
        try {
            if (!r.next(b, block)) break;
        } catch (const TTMFileError& e) {
            o.faulted = true;
            o.offset = e.offset();
            o.reason = e.reason();
            break;
        }
        if (b.empty()) fail("an empty block before the end");
        if (b.size() > block) fail("a block larger than asked for");
        o.records.insert(o.records.end(), b.begin(), b.end());
    }
    if (o.faulted) {
        // The fault stays.
        try {
            r.next(b, block);
            fail("the fault did not stay");
        } catch (const TTMFileError& e) {
            if (e.offset() != o.offset) fail("the fault moved");
        }
    } else if (r.next(b, block) || !b.empty()) {
        fail("records after the end");
    }
    return o;
}

Outcome read(const char* data, std::size_t size, std::size_t block, std::size_t buffer, bool stream) {
    std::istringstream in(std::string(data, size));
    try {
        if (stream) {
            qel_test::setFileReaderBufferSize(buffer);
            TTMFileReader r(in, "f");
            qel_test::setFileReaderBufferSize(0);
            return drain(r, block);
        }
        TTMFileReader r = TTMFileReader::fromMemory(data, size, "f");
        return drain(r, block);
    } catch (const TTMFileError& e) {
        qel_test::setFileReaderBufferSize(0);
        Outcome o;
        o.faulted = true;
        o.offset = e.offset();
        o.reason = e.reason();
        if (e.path() != "f") fail("the fault names another path");
        return o;
    }
}

std::string le64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// A record the file's header does not allow.
void checkRecords(const TTMFileHeader& h, const std::vector<ttm_measurement>& records) {
    const uint32_t limit = ttm_file::channelLimit(h.format, h.channel_count);
    for (const ttm_measurement& m : records) {
        if (m.channel >= limit)
            fail("a record with a channel the header does not have", std::to_string(m.channel) + " of " +
                                                                          std::to_string(h.channel_count));
        if (m.edge != ttm_measurement::RISING && m.edge != ttm_measurement::FALLING) fail("an edge out of range");
    }
}

std::string encodeBinary(const std::vector<ttm_measurement>& records) {
    std::string out;
    for (const ttm_measurement& m : records) {
        if (m.channel > 127) fail("a binary record out of range");
        out += static_cast<char>(m.channel | (m.edge == ttm_measurement::RISING ? 0x80 : 0));
        out += le64(m.timestamp);
    }
    return out;
}

std::string encodeText(const std::vector<ttm_measurement>& records) {
    std::string out;
    for (const ttm_measurement& m : records) {
        out += std::to_string(m.channel) + (m.edge == ttm_measurement::FALLING ? ",F," : ",R,") +
               std::to_string(m.timestamp) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t block = (input[0] & 0x40) ? std::size_t{1} << 20 : std::size_t{1} + (input[0] & 0x3F);
    const std::size_t buffer = 1024 + input[1];
    const char* const data = reinterpret_cast<const char*>(input + 2);
    const std::size_t n = size - 2;

    const Outcome mem = read(data, n, block, buffer, false);
    const Outcome str = read(data, n, block, buffer, true);
    if (mem.faulted != str.faulted || mem.offset != str.offset || mem.reason != str.reason)
        fail("memory and stream disagree on the fault", mem.reason + " / " + str.reason);
    if (!(mem.records == str.records)) fail("memory and stream disagree on the records");
    if (mem.header.has_value() != str.header.has_value()) fail("memory and stream disagree on the header");
    if (mem.faulted && mem.offset > n) fail("a fault beyond the end", mem.reason);
    if (!mem.header) return 0;

    const TTMFileHeader& h = *mem.header;
    if (h.header_size > n) fail("a header larger than the file");
    checkRecords(h, mem.records);
    const std::string file(data, n);
    if (h.format == TTMFileHeader::BINARY) {
        if (h.header_size != 80) fail("a binary header that is not 80 bytes");
        const std::string body = encodeBinary(mem.records);
        const uint64_t end = mem.faulted ? mem.offset : n;
        if (80 + body.size() != end) fail("binary records do not reach the fault or the end", mem.reason);
        if (file.compare(80, body.size(), body) != 0) fail("binary records differ from their bytes");
        // The header's words, written back, are the file's.
        const std::string words = file.substr(0, 16) + le64(static_cast<uint64_t>(
                                                           h.acquisition_time->time_since_epoch().count())) +
                                  le64(h.file_index) + le64(h.lsb_numerator) + le64(h.conversion_factor) +
                                  le64(h.lsb_shift) + le64(h.channel_count) + le64(h.lost_valid ? 1 : 0) +
                                  le64(h.lost_valid ? h.lost_count : ~uint64_t{0});
        if (file.compare(0, 80, words) != 0) fail("binary header fields differ from their bytes");
    } else {
        const std::string body = encodeText(mem.records);
        if (file.compare(h.header_size, body.size(), body) != 0) fail("text records differ from their bytes");
        const uint64_t end = h.header_size + body.size();
        if (mem.faulted ? mem.offset < end : end != n) fail("text records do not reach the fault or the end");
    }
    return 0;
}
