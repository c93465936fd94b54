// Opens a board on a serial port (or the simulated board's pseudo-terminal),
// writes a few words, reads them back and prints every step with its result.
//
//   vorn_demo <serial device path> [address]
//
// Exits with 0 when every step succeeded, 1 otherwise.

#include <vorn.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// The result is true on success, so main can fold it into its running verdict. The temporary
// message string lives until printf returns, which keeps its c_str() valid.
bool report(const char* step, const std::error_code& ec) {
    std::printf("%-44s %s\n", step, ec ? ("FAILED: " + ec.message()).c_str() : "ok");
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <serial device path> [address]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // Base 0 lets the prefix pick the notation: "0x100" and "256" give the same address, while
    // "0100" is octal and gives 64.
    const uint32_t address = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 0x00100000u;

    std::printf("%s\n", Vorn::buildInfo().c_str());
    // Both callbacks only print. They leave ok alone, so the exit code rests on the step results
    // and on exceptions.
    Vorn vorn(
        [](const std::error_code& ec, std::vector<std::vector<uint32_t>>) {
            std::printf("link error: %s\n", ec.message().c_str());
        },
        [] { std::printf("link lost\n"); });

    bool ok = true;
    try {
        char step[128];
        std::snprintf(step, sizeof step, "open %s", path.c_str());
        if (!report(step, vorn.open({{"class", Vorn::IFSerialName}, {"name", path}}, {}, 0, 1))) return 1;
        vorn.setTimeout(std::chrono::milliseconds(500));

        // get() waits for the result, so this read has finished before the write below is issued.
        auto before = vorn.read(address, 4, mme_common::BurstType::INCR).get();
        std::snprintf(step, sizeof step, "read 4 words at 0x%08" PRIx32, address);
        // &= clears ok for good but does not stop the run: after a failed read the write is still
        // tried.
        ok &= report(step, before.first);
        // Bounded by the words that came back, not by the 4 requested. Addresses advance 4 bytes
        // per word, so at the default address i = 3 prints 0x0010000C.
        for (std::size_t i = 0; i < before.second.size(); ++i)
            std::printf("    0x%08" PRIx32 ": 0x%08" PRIx32 "\n", address + 4 * static_cast<uint32_t>(i),
                        before.second[i]);

        auto data = std::make_shared<const std::vector<uint32_t>>(
            std::vector<uint32_t>{0x12345678u, 0xDEADBEEFu, 0x00000000u, 0xFFFFFFFFu});
        std::snprintf(step, sizeof step, "write 4 words at 0x%08" PRIx32, address);
        ok &= report(step, vorn.write(address, data, mme_common::BurstType::INCR).get());

        auto after = vorn.read(address, 4, mme_common::BurstType::INCR).get();
        std::snprintf(step, sizeof step, "read them back");
        ok &= report(step, after.first);
        // The size test comes before the lookup in data, so surplus words are marked as differing
        // instead of being indexed out of range.
        for (std::size_t i = 0; i < after.second.size(); ++i)
            std::printf("    0x%08" PRIx32 ": 0x%08" PRIx32 "%s\n", address + 4 * static_cast<uint32_t>(i),
                        after.second[i], i < data->size() && after.second[i] == (*data)[i] ? "" : "  (differs)");
        // Vector equality also compares lengths, so a short or empty read-back fails here even
        // when no printed word was marked.
        const bool same = after.second == *data;
        std::printf("%-44s %s\n", "compare", same ? "ok" : "FAILED: words differ");
        ok &= same;

        vorn.close();
        std::printf("%-44s ok\n", "close");
    } catch (const std::exception& e) {
        std::printf("FAILED: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", ok ? "demo passed" : "demo FAILED");
    return ok ? 0 : 1;
}
