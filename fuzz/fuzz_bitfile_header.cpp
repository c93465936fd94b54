// The configuration-image reader on arbitrary bytes: the .bit header parser
// and the checked image loader in each format. Only the reader's own
// exceptions and texts may come out; a stream that did not fail is back at
// its entry; a loaded BIT image is exactly the declared bitstream plus what
// follows it, a BIN image the input from its entry.

#include "modules/bitstreamupdatermodule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The using declaration makes loadImage public in Reader, so load() can call it as a static
// function without building a module.
struct Reader : BitstreamUpdaterModule {
    using BitstreamUpdaterModule::loadImage;
};

// The largest accepted image, in bytes: 1048576 pass and one more must be refused.
constexpr uint64_t LIMIT = 1 << 20;
const char* const DATE_ERROR = "Error while parsing datetime of bitfile";

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

bool headerText(const char* text) {
    return !strcmp(text, "Invalid bitfile header") || !strcmp(text, "Unexpected EOF") ||
           !strcmp(text, "Invalid bitfile field terminator") || !strcmp(text, "Unknown bitfile field");
}

// The header of `input` (the parse error kind otherwise): 0 parsed, 1 a
// header error, 2 the date error.
int parse(const std::string& input, std::optional<BitfileHeader>& header, bool& streamFailed) {
    // Note is declared after the stream and so destroyed before it. Its destructor records the
    // final stream state on every way out, including the returns inside the handlers.
    std::istringstream in(input);
    struct Note {
        std::istringstream& in;
        bool& failed;
        ~Note() { failed = !in; }
    } note{in, streamFailed};
    try {
        header = parseBitfileHeader(in);
        if (!in || in.tellg() != std::streampos(0)) fail("stream not back at its entry after a parse");
        // An offset equal to the input size is allowed: the header then ends the input, and load()
        // expects a BIT load of it to be refused as empty.
        if (header->bitstreamOffset < std::streampos(18) ||
            static_cast<std::size_t>(std::streamoff(header->bitstreamOffset)) > input.size())
            fail("bitstream offset outside the input");
        return 0;
    } catch (const std::invalid_argument& e) {
        if (!headerText(e.what())) fail("unexpected header error text");
        // A header error may leave the stream failed, so the position is checked only while it is
        // usable. The date error below has no such allowance.
        if (in && in.tellg() != std::streampos(0)) fail("stream not back at its entry after an error");
        return 1;
    } catch (const std::runtime_error& e) {
        if (strcmp(e.what(), DATE_ERROR)) fail("unexpected runtime error text");
        if (!in || in.tellg() != std::streampos(0)) fail("stream not back at its entry after the date error");
        return 2;
    }
}

void load(const std::string& input, BitstreamUpdaterModule::fileFormat format, int parsed,
          const std::optional<BitfileHeader>& header, bool streamFailed) {
    using fileFormat = BitstreamUpdaterModule::fileFormat;
    std::istringstream in(input);
    std::vector<uint8_t> image;
    bool refused;
    try {
        refused = Reader::loadImage(in, format, LIMIT, image);
    } catch (const std::invalid_argument& e) {
        // A header error may escape only for BIT, and only if parse() met one on the same bytes.
        // AUTO must handle it without throwing.
        if (format != fileFormat::BIT || !headerText(e.what()) || parsed != 1) fail("unexpected header error");
        return;
    } catch (const std::runtime_error& e) {
        // The date error may escape for AUTO as well as BIT, but not for BIN, which takes the
        // bytes as they are.
        if (format == fileFormat::BIN || strcmp(e.what(), DATE_ERROR) || parsed != 2) fail("unexpected error");
        return;
    }
    const bool asBit = format == fileFormat::BIT || (format == fileFormat::AUTO && parsed == 0);
    if (format == fileFormat::BIT && parsed != 0) fail("BIT image loaded from a bad header");
    std::string expected = input;
    // With 100 input bytes and an offset of 80, 20 bytes are expected. A declared length of 16
    // keeps the 4 extra bytes; a length of 24 means a truncated image and a refusal.
    if (asBit) expected = input.substr(static_cast<std::size_t>(std::streamoff(header->bitstreamOffset)));
    // The last case is AUTO after a header error that left the stream failed: raw loading is then
    // expected to be refused, though the input itself may be non-empty and within LIMIT.
    const bool shouldRefuse = expected.empty() || expected.size() > LIMIT ||
                              (asBit && expected.size() < header->bitstreamLength) ||
                              (format == fileFormat::AUTO && parsed == 1 && streamFailed);
    if (refused != shouldRefuse) fail("refusal does not match the image");
    if (refused) {
        if (!image.empty()) fail("refused image not cleared");
        return;
    }
    if (std::string(image.begin(), image.end()) != expected) fail("image differs from the input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Fixes the local time zone, so that date handling does not vary with the machine running the
    // fuzzer; tzset makes the C library pick up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    unsetenv("LIBQEL_LOG_LEVEL");  // logger off
    unsetenv("LIBQEL_LOG_FILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::optional<BitfileHeader> header;
    bool streamFailed = false;
    // One parse serves as the reference for all three formats. Each load opens its own stream on
    // the same bytes, so no format sees a position or error state left by another.
    const int parsed = parse(input, header, streamFailed);
    using fileFormat = BitstreamUpdaterModule::fileFormat;
    for (fileFormat f : {fileFormat::AUTO, fileFormat::BIN, fileFormat::BIT}) load(input, f, parsed, header, streamFailed);
    return 0;
}
