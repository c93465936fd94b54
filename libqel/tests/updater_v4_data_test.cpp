// The flash controller's data operations against the simulated flash: the
// variant choice of major 4, read, write, erases, dump and the image write.
// Every data test compares the whole flash with a copy the test keeps: what
// was asked changed, nothing else did.

#include "updater_rig.h"

#include "bitstreamupdater/bitfile_builder.h"
#include "child_process.h"
#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/bitstreamupdater/S25FLxxxSxxxxxx0.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <thread>

namespace updater_v4_data_test {

using namespace updatertest;
using namespace std::chrono_literals;
using simboard::FlashModel;
using simboard::FlashPart;
using V4 = BitstreamUpdaterModule_v4;
using Bytes = std::vector<uint8_t>;
using fileFormat = BitstreamUpdaterModule::fileFormat;

namespace {

constexpr uint32_t BASE = 0x00060000;
constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

// Keeps a shortened timeout inside one test: it is set back to zero on every way out of the scope.
struct RequestTimeout {
    explicit RequestTimeout(std::chrono::nanoseconds t) { qel_test::setFlashRequestTimeout(t); }
    ~RequestTimeout() { qel_test::setFlashRequestTimeout(std::chrono::nanoseconds(0)); }
};

// Fill for flash that counts as used. Within a page the factor 13 is odd, so 256 neighbouring
// addresses give 256 different bytes, and the next page is shifted by 7: address 0 holds 1,
// address 256 holds 8. Data put at a wrong offset or into a neighbouring page therefore shows.
uint8_t used(uint32_t a) {
    return static_cast<uint8_t>(a * 13 + (a >> 8) * 7 + 1);
}

// ---------------------------------------------------------------------------
// Variant choice of major 4

struct PartCase {
    const char* name;
    FlashPart part;
    std::string partName;
    // Number of record words handed to the loader. The part name can be decoded only when all 10
    // are there.
    std::size_t words;
    const char* expectedClass;  // null: the record fails
};

// Names fill 16 characters. The one with zeros needs the explicit length, as a plain literal would
// end at its first zero byte; it does not match the known part and becomes generic. Eight words
// still make a generic updater, while five are too few for any.
const PartCase partCases[] = {
    {"S25FL064L", FlashPart::S25FL064L, "S25FL064L%%%%%%%", 10, "S25FL064L"},
    {"S25FL256S", FlashPart::S25FLxxxS, "S25FL256Sxxxxxx0", 10, "S25FLxxxS"},
    {"S25FL128S", FlashPart::S25FLxxxS, "S25FL128Sxxxxxx0", 10, "S25FLxxxS"},
    {"NameWithZeros", FlashPart::generic, std::string("S25FL064L\0\0\0\0\0\0\0", 16), 10, "generic"},
    {"EightWords", FlashPart::generic, "S25FL064L%%%%%%%", 8, "generic"},
    {"FiveWords", FlashPart::generic, "S25FL064L%%%%%%%", 5, nullptr},
};

class Major4Create : public ::testing::TestWithParam<PartCase> {};

// Follows the choice from the record to the class. The log lines separate the two ways to a
// generic updater: a name that could not be decoded and a name that matched no part.
TEST_P(Major4Create, ThroughTheLoader) {
    const PartCase& c = GetParam();
    UpdaterRig rig;
    auto& flash = rig.flash({.base = BASE, .part = c.part, .memory_size = 16 * MiB, .name = c.partName});
    qeltest::LogCapture log;
    rig.load({flash.record(c.words)});
    const bool shortName = c.words < 10;
    EXPECT_EQ(log.count(libqelLog::WARN, "Failed decoding memory part, using generic"), shortName ? 1u : 0u);
    if (!shortName) {
        // Compared with the whole 16-character name, padding and zero bytes included.
        EXPECT_EQ(log.count(libqelLog::TRACE, "SPI Memory part: " + c.partName), 1u) << log.dump();
    }
    if (!c.expectedClass) {
        ASSERT_EQ(rig.failures.size(), 1u);
        EXPECT_EQ(rig.failures[0].reason, QelBackend::GENERIC_ERROR);
        EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Bitstream updater"));
        // No module exists in this case, so the checks below have nothing to look at.
        return;
    }
    ASSERT_TRUE(rig.failures.empty()) << rig.failures[0].message;
    auto& m = rig.module<BitstreamUpdaterModule>();
    const std::string cls = c.expectedClass;
    // Both part classes are tested each time, so a generic result requires both casts to give null
    // while the cast to the common class still succeeds.
    EXPECT_EQ(dynamic_cast<SPIMemory::S25FL064L*>(&m) != nullptr, cls == "S25FL064L");
    EXPECT_EQ(dynamic_cast<SPIMemory::S25FLxxxSxxxxxx0*>(&m) != nullptr, cls == "S25FLxxxS");
    EXPECT_NE(dynamic_cast<V4*>(&m), nullptr);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Using generic memory part"), cls == "generic" && !shortName ? 1u : 0u);
    EXPECT_STREQ(m.name(), "Bitstream updater");
    EXPECT_EQ(m.typeID(), 0x44696C65u);
}

INSTANTIATE_TEST_SUITE_P(Flash, Major4Create, ::testing::ValuesIn(partCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Major4CreateFailure, PartWhoseRegistersDoNotAnswerFailsWithoutFallback) {
    RequestTimeout timeout(200ms);
    UpdaterRig rig;
    auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FL064L});
    // Queued before load(), so the first register read during construction stays unanswered and
    // runs into the 200ms timeout.
    flash.next_response({.timing = FlashModel::Timing::never});
    qeltest::LogCapture log;
    rig.load({flash.record()});
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].message, "Timeout waiting module response");
    EXPECT_TRUE(rig.backend.getModules<BitstreamUpdaterModule>().empty());
    // A recognised part that does not answer is an error of its own. Continuing with the generic
    // class would hide that its protection registers could not be read.
    EXPECT_EQ(log.countContaining(libqelLog::TRACE, "Using generic memory part"), 0u);
    // No range left behind.
    EXPECT_FALSE(rig.vorn().setRangeCallback(BASE + 0x10, BASE + 0x10, {}, {}));
    // Takes back the range that the check above registered to show that the address was free.
    rig.vorn().deleteRangeCallback(BASE + 0x10);
}

// ---------------------------------------------------------------------------
// Data operations on a generic 1 MiB flash

class FlashData : public ::testing::Test {
protected:
    // One megabyte with a non-zero start address and no byte left to chance, so writes at 0 and
    // writes at the start address can be told apart.
    explicit FlashData(FlashModel::Config config = {.base = BASE, .memory_size = 1 * MiB,
                                                    .start_address = 512 * KiB, .fill = used})
        : flash(rig.flash(std::move(config))) {}
    // The copy in expected is taken after loading and before any operation. Both request lists are
    // then emptied: the flash keeps controller requests, the board keeps bus transfers, and tests
    // use whichever shows the point.
    void SetUp() override {
        rig.load({flash.record()});
        ASSERT_TRUE(rig.failures.empty());
        m = &rig.module<V4>();
        expected = flash.snapshot();
        flash.clear_requests();
        rig.sim.board().clear_requests();
        log.clear();
    }

    // Requests of one kind, by their data word.
    std::vector<uint32_t> requests(uint32_t offset) {
        // For page and erase requests the data word is the flash address, so the result lists the
        // addresses in the order they were sent.
        std::vector<uint32_t> out;
        for (const auto& r : flash.requests())
            if (r.offset == offset) out.push_back(r.data);
        return out;
    }
    // Changes only the test's copy, over the half-open range [first, last). Tests apply erased()
    // before put(), in the order the flash itself goes through.
    void erased(uint32_t first, uint32_t last) { std::fill(expected.begin() + first, expected.begin() + last, 0xFF); }
    void put(uint32_t at, const Bytes& b) { std::copy(b.begin(), b.end(), expected.begin() + at); }
    void expectFlash() {
        const Bytes now = flash.snapshot();
        // Must be fatal and come before the mismatch search, which walks the second container
        // without checking its end.
        ASSERT_EQ(now.size(), expected.size());
        if (now == expected) return;
        const auto diff = std::mismatch(now.begin(), now.end(), expected.begin());
        // The cast to int makes the differing bytes print as numbers and not as characters.
        ADD_FAILURE() << "flash differs first at 0x" << std::hex << (diff.first - now.begin()) << ": 0x"
                      << int(*diff.first) << " instead of 0x" << int(*diff.second);
    }
    Bytes region(uint32_t at, std::size_t n) { return Bytes(expected.begin() + at, expected.begin() + at + n); }
    // Writes an image at an explicit address. As with the other writes, true means failure.
    bool writeImage(const Bytes& image, uint32_t at) {
        std::istringstream in(text(image));
        return m->write(in, fileFormat::BIN, at);
    }

    UpdaterRig rig;
    // Bound from the rig in the constructor, so the rig has to be declared above it.
    FlashModel& flash;
    V4* m = nullptr;
    Bytes expected;
    qeltest::LogCapture log;
};

TEST_F(FlashData, ReadPages) {
    // Reads fetch whole pages: bytes 10 to 14 need page 0 alone, while bytes 252 to 259 cross into
    // the page at 256.
    EXPECT_EQ(m->read(10, 5), region(10, 5));
    EXPECT_EQ(requests(FlashModel::READ_PAGE), std::vector<uint32_t>{0});
    flash.clear_requests();
    EXPECT_EQ(m->read(252, 8), region(252, 8));
    EXPECT_EQ(requests(FlashModel::READ_PAGE), (std::vector<uint32_t>{0, 256}));
    flash.clear_requests();
    // An empty read returns no bytes, whatever the address.
    EXPECT_TRUE(m->read(77, 0).empty());
    EXPECT_EQ(m->read(1 * MiB - 300, 300), region(1 * MiB - 300, 300));
    // 1048576 - 300 = 1048276. The page below it starts at 1048064, which is 0xffe00, and the rest
    // is the offset of 212.
    EXPECT_EQ(log.count(libqelLog::TRACE, "Reading page 0x000ffe00"), 1u) << log.dump();
    EXPECT_EQ(log.count(libqelLog::TRACE, "offset = 212"), 1u) << log.dump();
}

TEST_F(FlashData, ReadFailures) {
    // An unrecognised status still has to end the read with an error; the text is the one logged
    // for unknown codes.
    flash.next_response({.status = 0x10});
    try {
        m->read(0, 4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SPI read error");
    }
    EXPECT_EQ(log.count(libqelLog::ERROR, "SPI read error: Unkwnon error"), 1u) << log.dump();

    rig.sim.bus().set_status(BASE + 0x1000, BASE + 0x10FF, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once,
                             simboard::Op::read);
    // The controller now answers normally, and the bus refuses the page buffer. Once mode spends
    // the error here, so later reads work.
    try {
        m->read(0, 4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Page buffer read error");
    }
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Page buffer read error: "), 1u) << log.dump();

    // An answer cut after ten data words: the tenth (bytes 36-39) reads as
    // the status word, OK, so nine words arrive.
    flash.set_flash(36, {0x08, 0, 0, 0});
    // set_flash() changes the chip behind the module's back, so the test's copy has to follow.
    put(36, {0x08, 0, 0, 0});
    rig.sim.board().add_fault({.action = simboard::Fault::Action::short_answer, .op = simboard::Op::read,
                               .first = BASE + 0x1000, .last = BASE + 0x1000, .times = 1, .keep_words = 3 + 10});
    // 100 bytes need 25 words and nine arrive. The missing data must raise an exception instead of
    // being returned as short or stale bytes.
    EXPECT_THROW(m->read(0, 100), std::out_of_range);
    EXPECT_EQ(m->read(0, 40), region(0, 40));
}

TEST_F(FlashData, OutOfBoundsIsRefusedBeforeAnyTransfer) {
    rig.sim.board().clear_requests();
    EXPECT_THROW(m->read(1 * MiB - 4, 5), std::invalid_argument);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would look like a valid end. The check has
    // to hold without that wrap.
    EXPECT_THROW(m->read(0xFFFFFFF0u, 0x20), std::invalid_argument);
    EXPECT_THROW(m->write(1 * MiB - 4, Bytes(5, 0), false), std::invalid_argument);
    EXPECT_THROW(m->rangeErase(1 * MiB - 4096, 1 * MiB + 4096), std::invalid_argument);
    // A range whose end lies before its start is refused like one that passes the end of the
    // memory.
    EXPECT_THROW(m->rangeErase(8192, 4096), std::invalid_argument);
    EXPECT_THROW(m->sectorErase(1 * MiB), std::invalid_argument);
    EXPECT_THROW(m->blockErase(1 * MiB), std::invalid_argument);
    // Looks at bus transfers, not just controller requests, so filling the page buffer before the
    // check would fail too.
    EXPECT_TRUE(rig.sim.board().requests().empty());
    expectFlash();
}

TEST_F(FlashData, WriteMergesLanes) {
    // Programming a NOR flash can only clear bits, so the page is made blank for a write without
    // an erase.
    flash.set_flash(0, Bytes(256, 0xFF));
    expected = flash.snapshot();
    const Bytes data = {0x11, 0x22, 0x33, 0x44};
    // Four bytes from offset 2 cover part of a page, so the page is read, merged with the new
    // bytes and written back as a whole.
    EXPECT_FALSE(m->write(2, data, false));
    put(2, data);
    expectFlash();
    EXPECT_EQ(requests(FlashModel::READ_PAGE), std::vector<uint32_t>{0});
    EXPECT_EQ(requests(FlashModel::WRITE_PAGE), std::vector<uint32_t>{0});
    // The page buffer written: lanes 2 and 3 of word 0, lanes 0 and 1 of word 1.
    std::vector<uint32_t> buffer;
    for (const auto& r : rig.sim.board().requests())
        if (r.op == simboard::Op::write && r.address == BASE + 0x1000) buffer = r.data;
    ASSERT_EQ(buffer.size(), 64u);
    // Little-endian lanes: word 0 holds ff ff 11 22 and becomes 0x2211FFFF, word 1 holds 33 44 ff
    // ff and becomes 0xFFFF4433.
    EXPECT_EQ(buffer[0], 0x2211FFFFu);
    EXPECT_EQ(buffer[1], 0xFFFF4433u);
}

TEST_F(FlashData, FullAlignedPageIsNotReadFirst) {
    EXPECT_FALSE(m->rangeErase(4096, 8192));
    erased(4096, 8192);
    flash.clear_requests();
    const Bytes data = pattern(256);
    EXPECT_FALSE(m->write(4096, data, false));
    put(4096, data);
    expectFlash();
    EXPECT_EQ(requests(FlashModel::WRITE_PAGE), std::vector<uint32_t>{4096});
    // All 256 bytes are replaced, so there is nothing to merge and the read can be left out.
    EXPECT_TRUE(requests(FlashModel::READ_PAGE).empty());
}

TEST_F(FlashData, UnalignedWriteWithEraseKeepsTheNeighbours) {
    // Bytes 4000 to 8999 touch three 4096-byte sectors. What lies before 4000 and from 9000 to
    // 12288 is erased with them and has to come back.
    const Bytes data = pattern(5000, 9);
    EXPECT_FALSE(m->write(4000, data, true));
    put(4000, data);
    expectFlash();
}

TEST_F(FlashData, WriteWithoutEraseOverUsedFlashFailsVerify) {
    // Address 300 holds 0x44, and programming 0xF0 over it leaves 0x40, so the controller's
    // comparison with the requested data fails.
    EXPECT_EQ(m->write(300, Bytes(10, 0xF0), false), V4::error::VERIFY_ERROR);
    EXPECT_EQ(log.count(libqelLog::ERROR, "SPI write error: In-FPGA verify error"), 1u) << log.dump();
}

TEST_F(FlashData, PageBufferWriteErrorIsReturned) {
    rig.sim.bus().set_status(BASE + 0x1000, BASE + 0x10FF, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once,
                             simboard::Op::write);
    // A whole aligned page, so no read comes first and the single bus error falls on filling the
    // page buffer.
    const std::error_code ec = m->write(0, Bytes(256, 0), false);
    EXPECT_EQ(ec, make_error_code(mme_error::slave_error));
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Page buffer write error: "), 1u);
    // Sending the page write anyway would program whatever the buffer held before.
    EXPECT_TRUE(requests(FlashModel::WRITE_PAGE).empty());
}

TEST_F(FlashData, EmptyWriteSendsNothing) {
    rig.sim.board().clear_requests();
    // The erase flag is set, yet with no data there must be no erase either.
    EXPECT_FALSE(m->write(100, {}, true));
    EXPECT_TRUE(rig.sim.board().requests().empty());
}

TEST_F(FlashData, AlignedErases) {
    // Aligned to 65536 at both ends, so two block erases do the work of 32 sector erases. The
    // range in the second call is aligned to 4096 alone and falls back to sectors.
    EXPECT_FALSE(m->rangeErase(0, 131072));
    EXPECT_EQ(requests(FlashModel::BLOCK_ERASE), (std::vector<uint32_t>{0, 65536}));
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Performing block-aligned erase"), 1u);
    EXPECT_FALSE(m->rangeErase(4096, 8192));
    EXPECT_EQ(requests(FlashModel::SECTOR_ERASE), std::vector<uint32_t>{4096});
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Performing sector-aligned erase"), 1u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Called sector erase on 0x00001000. Aligned address: 0x00001000"), 1u);
    erased(0, 131072);
    expectFlash();
    // The single erases send the address as given.
    EXPECT_FALSE(m->sectorErase(200000));
    // 200000 lies in the sector from 196608 to 200704. The chip erases the whole enclosing sector,
    // so the log shows the aligned address while the request carries the original.
    EXPECT_EQ(requests(FlashModel::SECTOR_ERASE).back(), 200000u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Called sector erase on 0x00030d40. Aligned address: 0x00030000"), 1u);
    erased(196608, 200704);
    expectFlash();
}

TEST_F(FlashData, UnalignedEraseSavesAndRestores) {
    // Both bounds lie in sector 0. Everything in it outside [100, 200) is read first, the sector
    // is erased, and the two saved parts are written back.
    EXPECT_FALSE(m->rangeErase(100, 200));
    EXPECT_EQ(requests(FlashModel::SECTOR_ERASE), std::vector<uint32_t>{0});
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Performing non-aligned erase"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "Before: Saving [0x00000000 - 0x00000064)"), 1u);
    EXPECT_EQ(log.count(libqelLog::TRACE, "After: Saving [0x000000c8 - 0x00001000)"), 1u);
    erased(100, 200);
    expectFlash();
    // first == last on an unaligned address: the granule is rewritten as it was.
    EXPECT_FALSE(m->rangeErase(5000, 5000));
    EXPECT_EQ(flash.sector_erases(4096), 1u);
    expectFlash();
}

TEST_F(FlashData, RequestWhileTheChipIsBusy) {
    // Long enough for the chip to be still busy from the first erase when the second one is asked
    // for.
    flash.set_busy_time(10s);
    EXPECT_FALSE(m->sectorErase(0));
    // The second request is refused at once instead of waiting, and sector 4096 keeps its
    // contents.
    EXPECT_EQ(m->sectorErase(4096), V4::error::MEMORY_BUSY);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Autopush called, but BUSY bit is set"), 1u);
    erased(0, 4096);
    expectFlash();
}

TEST_F(FlashData, FailingEraseStopsThere) {
    // The second erase fails, so of the four blocks the first is erased, the second is tried and
    // the last two are not asked for. The finished erase is not undone.
    flash.fail_erase(2);
    EXPECT_EQ(m->rangeErase(0, 4 * 65536), V4::error::ERASE_ERROR);
    EXPECT_EQ(requests(FlashModel::BLOCK_ERASE), (std::vector<uint32_t>{0, 65536}));
    erased(0, 65536);
    expectFlash();
}

TEST_F(FlashData, EraseThatTimesOutButCompletesRestoresHeadAndTail) {
    RequestTimeout timeout(1s);
    // Saving reads pages; the erase request is the first sector erase.
    std::vector<FlashModel::Response> responses;
    // The head [0, 100) lies in one page. The tail [200, 4096) touches all 16 pages of the sector,
    // page 0 included.
    const std::size_t savingReads = 1 + 16;  // the head's page, the tail's pages
    // Default responses for the saving reads, so that the one without an answer falls exactly on
    // the erase.
    responses.resize(savingReads);
    // Carried out at once; its status never comes.
    responses.push_back({.timing = FlashModel::Timing::never});
    flash.next_responses(responses);
    // The timeout is what the caller gets, although both restores afterwards succeed. Leaving out
    // the restores on an error would lose the saved bytes, as the erase did take place.
    EXPECT_EQ(m->rangeErase(100, 200), V4::error::RESPONSE_TIMEOUT);
    erased(100, 200);
    expectFlash();
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timed out while waiting response"), 1u) << log.dump();
}

TEST_F(FlashData, FailingHeadRestoreStillRestoresTheTail) {
    // The first page-buffer write is the head's restore.
    rig.sim.bus().set_status(BASE + 0x1000, BASE + 0x10FF, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once,
                             simboard::Op::write);
    // The first error is returned, and it does not stop the second restore.
    EXPECT_EQ(m->rangeErase(100, 200), make_error_code(mme_error::slave_error));
    erased(0, 200);  // the head is lost, the tail is back
    expectFlash();
    EXPECT_EQ(log.count(libqelLog::ERROR, "100 bytes at 0x00000000, saved before the erase, were not written back"), 1u)
        << log.dump();
}

TEST_F(FlashData, EraseSizesZero) {
    // A flash of its own with neither erase size. Such a memory cannot be erased at all, which is
    // reported by exceptions before anything reaches the bus, also for an image write.
    UpdaterRig other;
    auto& f = other.flash({.base = BASE, .sector_size = 0, .block_size = 0, .memory_size = 64 * KiB});
    other.load({f.record()});
    auto& none = other.module<V4>();
    other.sim.board().clear_requests();
    EXPECT_THROW(none.sectorErase(0), std::runtime_error);
    EXPECT_THROW(none.blockErase(0), std::runtime_error);
    try {
        none.rangeErase(100, 200);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Memory does not support erase operations!");
    }
    std::istringstream in("image");
    EXPECT_THROW(none.write(in, fileFormat::BIN), std::runtime_error);
    EXPECT_TRUE(other.sim.board().requests().empty());
}

// ---------------------------------------------------------------------------
// dump

TEST_F(FlashData, DumpWritesTheFlash) {
    qeltest::TempDir dir;
    const std::string path = dir.path() + "flash.bin";
    // A length of 0 means up to the end of the memory, here 8192 bytes, and the return value is
    // the number written.
    EXPECT_EQ(m->dump(path, 1 * MiB - 8192, 0, false), 8192u);
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, region(1 * MiB - 8192, 8192));

    try {
        m->dump(path, 0, 16, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Output file exists, pass overwrite = true to overwrite");
    }
    // The path names a directory, which cannot be replaced by a file.
    EXPECT_THROW(m->dump(dir.path(), 0, 16, false), std::runtime_error);
    // Overwriting must cut the old 8192-byte file down to the new 16 bytes, not just replace its
    // beginning.
    EXPECT_EQ(m->dump(path, 16, 16, true), 16u);
    EXPECT_EQ(std::filesystem::file_size(path), 16u);

    const std::string never = dir.path() + "never.bin";
    try {
        // The start equals the memory size, so "up to the end" would be empty. It is refused
        // instead of producing an empty file.
        m->dump(never, 1 * MiB, 0, true);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Address beyond the end of the memory");
    }
    EXPECT_THROW(m->dump(never, 1 * MiB - 4, 8, true), std::invalid_argument);
    // The range is checked before the file is opened; otherwise a refused dump would leave an
    // empty file or destroy an existing one.
    EXPECT_FALSE(std::filesystem::exists(never));
    try {
        m->dump(dir.path() + "no/such/dir/f.bin", 0, 4, true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open file");
    }
}

// ---------------------------------------------------------------------------
// Image write

TEST_F(FlashData, ImageOf300Bytes) {
    const Bytes image = pattern(300);
    EXPECT_FALSE(writeImage(image, 65536));
    EXPECT_EQ(requests(FlashModel::BLOCK_ERASE), std::vector<uint32_t>{65536});
    // The second page carries the last 44 bytes. The remainder of the block stays 0xff, and
    // progress counts the two pages in full, 512 bytes.
    EXPECT_EQ(requests(FlashModel::WRITE_PAGE), (std::vector<uint32_t>{65536, 65792}));
    erased(65536, 131072);
    put(65536, image);
    expectFlash();
    EXPECT_EQ(m->progress(), 512u);
}

TEST_F(FlashData, ImageOfWholeBlocks) {
    // The second round starts on the block written in the first, so it passes only if that block
    // is erased again.
    for (uint32_t blocks : {1u, 2u}) {
        flash.clear_requests();
        const Bytes image = pattern(blocks * 65536, static_cast<uint8_t>(blocks));
        EXPECT_FALSE(writeImage(image, 131072));
        EXPECT_EQ(requests(FlashModel::BLOCK_ERASE).size(), blocks);
        EXPECT_EQ(requests(FlashModel::WRITE_PAGE).size(), blocks * 256);
        // An image ending on a page boundary gets no extra page here, in contrast to the
        // page-window updater.
        EXPECT_EQ(m->progress(), image.size());
        put(131072, image);
        expectFlash();
    }
}

TEST_F(FlashData, ImageInTheTopBlock) {
    // The erase step ends exactly at the end of the memory, which must still be accepted.
    const Bytes image = pattern(65536 - 100);
    EXPECT_FALSE(writeImage(image, 1 * MiB - 65536));
    erased(1 * MiB - 65536, 1 * MiB);
    put(1 * MiB - 65536, image);
    expectFlash();
    for (const auto& r : flash.requests()) EXPECT_LT(r.data, 1 * MiB);
    // An address running past the top and wrapping round would show up as an erase of block 0.
    EXPECT_EQ(flash.block_erases(0), 0u);
}

TEST_F(FlashData, ImageAtAnUnalignedStartKeepsItsNeighbours) {
    // The image covers 66536 to 136536. Erasing goes in two steps of 65536 from its start and so
    // ends at 197608; bytes between the image's end and that point read 0xff, those beyond keep
    // their old value.
    const Bytes image = pattern(70000, 3);
    EXPECT_FALSE(writeImage(image, 65536 + 1000));
    // The image's bytes changed; the rest of the granules erased ahead was
    // saved and restored, up to the last erase step's end.
    erased(65536 + 1000 + 70000, 65536 + 1000 + 2 * 65536);
    put(65536 + 1000, image);
    expectFlash();
}

TEST_F(FlashData, ImageBelowTheStartAddressIsWritten) {
    ASSERT_EQ(m->startAddress, 512 * KiB);
    const Bytes image = pattern(1000);
    // An explicit address is taken as given: startAddress is the default for the other overload,
    // not a lower limit.
    EXPECT_FALSE(writeImage(image, 0));
    erased(0, 65536);
    put(0, image);
    expectFlash();
    // The virtual write goes to the start address.
    std::istringstream in(text(image));
    EXPECT_FALSE(m->write(in, fileFormat::BIN));
    erased(512 * KiB, 512 * KiB + 65536);
    put(512 * KiB, image);
    expectFlash();
}

class FlashWithoutBlocks : public FlashData {
protected:
    // With no block size the image write has to fall back to sectors as its erase step.
    FlashWithoutBlocks() : FlashData({.base = BASE, .block_size = 0, .memory_size = 1 * MiB, .fill = used}) {}
};

TEST_F(FlashWithoutBlocks, ImageIsErasedBySectors) {
    const Bytes image = pattern(10000);
    EXPECT_FALSE(writeImage(image, 8192));
    // 10000 bytes from 8192 end at 18192, inside the third sector, so erasing runs up to 20480.
    EXPECT_EQ(requests(FlashModel::SECTOR_ERASE), (std::vector<uint32_t>{8192, 12288, 16384}));
    EXPECT_TRUE(requests(FlashModel::BLOCK_ERASE).empty());
    erased(8192, 8192 + 3 * 4096);
    put(8192, image);
    expectFlash();
}

// A stream buffer that serves `data` and then fails instead of ending.
class FailingBuf : public std::streambuf {
public:
    // Takes over the string first and then points the read area into it, so the object owns the
    // bytes it serves.
    explicit FailingBuf(std::string d) : data(std::move(d)) {
        setg(data.data(), data.data(), data.data() + data.size());
    }

protected:
    // Reached after the last byte. Reading through an istream turns the exception into badbit,
    // which the image write has to tell apart from a normal end of file.
    int_type underflow() override { throw std::runtime_error("device error"); }

private:
    std::string data;
};

// Everything that can be known beforehand, the image as well as the room for it, is checked before
// the first erase, so a refused image costs no flash contents.
TEST_F(FlashData, RefusedImagesEraseNothing) {
    struct Case {
        const char* name;
        std::function<bool()> write;
    };
    // 600 KiB do not fit into the upper 512 KiB. In the second case the 100 bytes would fit
    // exactly, but the erase step from that address reaches past the end of the memory.
    const Case cases[] = {
        {"TooBigForTheFlash", [&] { return writeImage(pattern(600 * KiB), 512 * KiB); }},
        {"EraseStepPassesTheEnd", [&] { return writeImage(pattern(100), 1 * MiB - 100); }},
        {"AddressPastTheEnd", [&] { return writeImage(pattern(100), 1 * MiB); }},
        {"FailedStream",
         [&] {
             std::istringstream in(text(pattern(100)));
             in.setstate(std::ios::failbit);
             return m->write(in, fileFormat::BIN, 0);
         }},
        {"Empty", [&] { return writeImage({}, 0); }},
        {"ShortBit",
         [&] {
             std::istringstream in(text(simboard::cut(simboard::standard_bitfile(pattern(3000)).bytes(), 2000)));
             return m->write(in, fileFormat::BIT, 0);
         }},
        {"FailingMidImage",
         [&] {
             FailingBuf buf(text(pattern(3000)));
             std::istream in(&buf);
             return m->write(in, fileFormat::BIN, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        rig.sim.board().clear_requests();
        // Refused images come back as an error value, whereas the byte-vector write throws for a
        // bad range.
        EXPECT_TRUE(c.write());
        EXPECT_EQ(log.records(libqelLog::ERROR).size(), 1u) << log.dump();
        // Requests are cleared for each case, so traffic is charged to the case that caused it.
        EXPECT_TRUE(rig.sim.board().requests().empty());
    }
    expectFlash();
}

TEST_F(FlashData, ProgressFromAnotherThread) {
    std::atomic<bool> done{false};
    bool monotonic = true;
    // Reads progress while the write is running. The atomic flag ends the loop, and monotonic may
    // be read once join() has returned.
    std::thread poller([&] {
        std::size_t last = 0;
        while (!done) {
            const std::size_t p = m->progress();
            if (p < last) monotonic = false;
            last = p;
            std::this_thread::yield();
        }
    });
    // 20000 / 256 is 78.1, so 79 pages are written and progress ends on the full size of the last
    // one.
    EXPECT_FALSE(writeImage(pattern(20000), 0));
    done = true;
    poller.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(m->progress(), 79u * 256);
}

// ---------------------------------------------------------------------------
// A protected flash

TEST(FlashProtected, ImageIntoTheProtectedRangeFails) {
    UpdaterRig rig;
    // First half protected: TBPROT and BP 6.
    auto& flash = rig.flash({.base = BASE, .part = FlashPart::S25FL064L, .status = 0x38});
    rig.load({flash.record()});
    auto& m = rig.module<SPIMemory::S25FL064L>();
    // 0x38 is 0x20 for the bottom side plus 6 << 2, half of the 8 MiB chip.
    EXPECT_EQ(m.getProtectedRegion(), (std::pair<uint32_t, uint32_t>{0, 4 * MiB}));
    const Bytes before = flash.snapshot();
    qeltest::LogCapture log;
    std::istringstream in(text(pattern(1000)));
    // An image write erases first, so the protection already stops it at the erase. That leaves
    // one error line and a flash without a single changed byte.
    EXPECT_TRUE(m.write(in, fileFormat::BIN, 0));
    EXPECT_EQ(log.count(libqelLog::ERROR, "sendRequest got response error: SPI erase error"), 1u) << log.dump();
    EXPECT_EQ(flash.snapshot(), before);
    // The other half takes it.
    std::istringstream again(text(pattern(1000)));
    // 4 MiB is the first address past the half-open protected range, so the same image must go
    // through there.
    EXPECT_FALSE(m.write(again, fileFormat::BIN, 4 * MiB));
    EXPECT_EQ(m.read(4 * MiB, 1000), pattern(1000));
}

TEST(FlashPty, WriteAndReadBack) {
    UpdaterRig rig(qeltest::Frontend::Pty);
    auto& flash = rig.flash({.base = BASE, .memory_size = 256 * KiB});
    rig.load({flash.record()});
    auto& m = rig.module<V4>();
    const Bytes data = pattern(700);
    // The data runs from 1000 to 1700, with both ends inside a page, so the save, erase and merge
    // steps all travel over the pty front end.
    EXPECT_FALSE(m.write(1000, data, true));
    EXPECT_EQ(m.read(1000, 700), data);
}

}  // namespace

}  // namespace updater_v4_data_test
