// The master-module image: parsing, the three creation paths, the firmware
// facts, and broken images (which must fail with an exception, never crash).

#include "child_process.h"
#include "image_builder.h"
#include "log_capture.h"
#include "modules/qelmastermodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace master_module_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using simboard::Image;
using simboard::Record;
using simboard::version_word;
using Node = QelSoftwareModule::Node;

namespace {

// Builds master-module images as words, on a simulated bus or in files, and checks what
// QelMasterModule::create makes of them. An image is a list of records, each followed by its own
// child list, and a zero word ends each list. Creation parses the records into nodes, compares the
// word at the master's address on the board with its type identifier, and derives the firmware
// facts from the master's metadata. MasterTest supplies link, backend and log capture; its two
// derived fixtures add tag cases and a temporary folder. The requests the board saw show how far a
// creation got.
constexpr uint32_t MASTER = QelMasterModule::TID;
constexpr uint32_t OTHER_TID = 0x7E570010;

// The 21-word image: the master record with four metadata words (tag count
// 0) and its empty child list, one record without metadata and its empty
// child list, and the top-level zero.
std::vector<uint32_t> image21() {
    // A record has seven words before its metadata: identifier, version, address, size in bytes,
    // metadata count and two that are 0 here. Indices 0 to 6 are the master's, 7 to 10 its
    // metadata, and 11 ends its children. The second record takes 12 to 18, 19 ends its children
    // and 20 ends the top list. 21 words are the 84 bytes in the size field. Tests below edit
    // words by these indices.
    return {MASTER, version_word(3, 0, 0), 0, 84, 4, 0, 0, 1700000000, 100000000, 0, 0, 0,
            OTHER_TID, version_word(1, 0, 0), 0x1000, 0x40, 0, 0, 0, 0,
            0};
}

// Order of the members matters: vorn is taken from backend and so must come after it, and sim
// comes first so that it outlives both. Tests that fail on purpose start from a board on which the
// presence check would pass.
class MasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(sim.open(*vorn));
        sim.bus().poke(0, MASTER);          // the master's presence word
        sim.bus().poke(0x1000, OTHER_TID);
        // Drops the lines logged while the link was opened, so that counts cover the test alone.
        log.clear();
    }
    std::vector<simboard::Request> requests() { return sim.board().requests(); }
    std::unique_ptr<QelMasterModule> fromWords(const std::vector<uint32_t>& words) {
        return QelMasterModule::create(*vorn, backend, words);
    }

    qeltest::SimLink sim;
    QelBackend backend;
    std::shared_ptr<Vorn> vorn = backend.getVornHandler();
    qeltest::LogCapture log;
};

TEST_F(MasterTest, TwentyOneWordImage) {
    auto master = fromWords(image21());
    ASSERT_EQ(master->nodes.size(), 2u);
    EXPECT_EQ(master->nodes[0]->tid, MASTER);
    EXPECT_EQ(master->nodes[0]->size, 84u);
    EXPECT_EQ(master->nodes[0]->metadata, (std::vector<uint32_t>{1700000000, 100000000, 0, 0}));
    EXPECT_TRUE(master->nodes[0]->children.empty());
    EXPECT_EQ(master->nodes[1]->tid, OTHER_TID);
    EXPECT_EQ(master->nodes[1]->hwAddr, 0x1000u);
    EXPECT_EQ(master->nodes[1]->version, QelSoftwareModule::Version(1, 0, 0));
    EXPECT_TRUE(master->nodes[1]->metadata.empty());
    EXPECT_STREQ(master->name(), "Master");
    EXPECT_EQ(master->typeID(), MASTER);
    EXPECT_EQ(master->hwAddr, 0u);
    EXPECT_FALSE(master->recovery);
    EXPECT_EQ(master->axiFrequency, 100000000u);
    // The metadata words are, in order, compile time in seconds, bus frequency, recovery flag and
    // tag length.
    EXPECT_EQ(master->compileTime.time_since_epoch(), std::chrono::seconds(1700000000));
    EXPECT_EQ(master->firmwareTag, "");
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Master Module initialized"), 1u) << log.dump();
    // The tree at trace level: a sibling follows the master, none the other.
    EXPECT_EQ(log.count(libqelLog::TRACE, "\u251c\u2500 NODE: TID: 0x51524f54 - hwAddr: 0x00000000 - Size: 84 bytes"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(libqelLog::TRACE, "\u2514\u2500 NODE: TID: 0x7e570010 - hwAddr: 0x00001000 - Size: 64 bytes"),
              1u)
        << log.dump();

    // Without the last zero the top list has no end, and a list that runs out of words is an error
    // even if all its records are whole.
    auto cut = image21();
    cut.pop_back();
    EXPECT_THROW(fromWords(cut), incomplete_mastermodule_data);
}

TEST_F(MasterTest, EveryTruncationThrows) {
    // Whatever the cut, the parser stops at the end of the words it has.
    const auto full = image21();
    // Keeps 0 to 20 words, so each cut leaves at least the final zero out.
    for (std::size_t keep = 0; keep < full.size(); ++keep) {
        std::vector<uint32_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_THROW(fromWords(cut), incomplete_mastermodule_data) << keep;
    }
}

TEST_F(MasterTest, WordsAfterTheListAreIgnored) {
    auto words = image21();
    // Parsing ends at the top list's zero. Were it to go on, 0xFFFFFFFF would be taken for the
    // start of another record.
    words.insert(words.end(), {0xFFFFFFFF, 1, 2, 3});
    EXPECT_EQ(fromWords(words)->nodes.size(), 2u);
}

TEST_F(MasterTest, ChildrenAndTreeMarks) {
    Image img;
    img.records.push_back(simboard::master_record(1, 2, false, "", 0, version_word(3, 0, 0), false));
    Record parent{.tid = OTHER_TID, .hwAddr = 0x1000, .size = 0x10, .metadata = {7}};
    // The calls chain on the parent, so the two records become siblings and not child and
    // grandchild.
    parent.add({.tid = OTHER_TID + 1, .hwAddr = 0x2000, .size = 0x20})
        .add({.tid = MASTER, .hwAddr = 0x3000, .size = 0x30, .metadata = {1, 2, 3}});
    img.records.push_back(parent);
    img.place(sim.bus(), 0);
    auto master = fromWords(img.words());
    ASSERT_EQ(master->nodes.size(), 2u);
    const auto& p = *master->nodes[1];
    ASSERT_EQ(p.children.size(), 2u);
    EXPECT_EQ(p.metadata, std::vector<uint32_t>{7});
    EXPECT_EQ(p.children[0]->tid, OTHER_TID + 1);
    // A child carrying the master's type identifier is parsed like any record.
    EXPECT_EQ(p.children[1]->tid, MASTER);
    EXPECT_EQ(p.children[1]->metadata, (std::vector<uint32_t>{1, 2, 3}));
    // The first child gets the branch mark because a sibling follows; the last one gets the corner
    // mark.
    EXPECT_EQ(log.countContaining(libqelLog::TRACE, "\u2502  \u251c\u2500 NODE: TID: 0x7e570011"), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::TRACE, "\u2502  \u2514\u2500 NODE: TID: 0x51524f54"), 1u) << log.dump();
}

TEST_F(MasterTest, FirmwareFacts) {
    struct {
        std::vector<uint32_t> metadata;
        bool recovery;
        uint32_t axi;
        int64_t seconds;
    } cases[] = {
        {{0, 125000000, 1}, true, 125000000, 0},
        // Seconds times 10^9 do not fit 32 bits (nor, for this one, 63 bits
        // of a 32-bit product).
        {{0xFFFFFFFF, 1, 0}, false, 1, 4294967295},
        {{1700000000, 0, 0xFFFFFFFF}, true, 0, 1700000000},
    };
    for (const auto& c : cases) {
        auto words = image21();
        // Replaces the four metadata words at 7 to 10 by the three of the case. The count in word
        // 4 has to follow, or the parser would take the wrong words for the child list.
        words.erase(words.begin() + 7, words.begin() + 11);
        words.insert(words.begin() + 7, c.metadata.begin(), c.metadata.end());
        words[4] = static_cast<uint32_t>(c.metadata.size());
        auto master = fromWords(words);
        // Any non-zero flag means recovery, 0xFFFFFFFF as well as 1.
        EXPECT_EQ(master->recovery, c.recovery);
        EXPECT_EQ(master->axiFrequency, c.axi);
        // The time is counted in nanoseconds: 4294967295 s is about 4.29e18, which still fits a
        // signed 64-bit count.
        EXPECT_EQ(master->compileTime.time_since_epoch().count(), c.seconds * 1'000'000'000);
    }
}

TEST_F(MasterTest, MissingFirmwareFactThrows) {
    auto words = image21();
    words[4] = 2;                    // metadata: compile time and frequency only
    words.erase(words.begin() + 9, words.begin() + 11);
    // The image itself is well formed, so this is not the exception for incomplete data. It comes
    // from looking up the recovery flag at index 2 when there are two words.
    EXPECT_THROW(fromWords(words), std::out_of_range);
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "Not enough metadata for module at 0x00000000, failed access to metadata with index 2"),
              1u)
        << log.dump();
}

// The errors are the complete list of error lines in order, so an unexpected extra one fails the
// case too.
struct TagCase {
    const char* name;
    std::vector<uint32_t> tagMetadata;  ///< metadata words from index 3 on
    std::string tag;
    std::vector<std::string> errors;
    bool debugLine;
};

class MasterTag : public MasterTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(MasterTag, Parsed) {
    const TagCase& c = GetParam();
    // Three fixed words come first, which puts the tag's length at index 3 and its text from index
    // 4 on.
    Record master{.tid = MASTER, .version = version_word(3, 0, 0), .metadata = {1, 2, 0}};
    master.metadata.insert(master.metadata.end(), c.tagMetadata.begin(), c.tagMetadata.end());
    Image img;
    img.records.push_back(master);
    auto m = fromWords(img.words());
    EXPECT_EQ(m->firmwareTag, c.tag);
    std::vector<std::string> errors;
    for (auto& r : log.records(libqelLog::ERROR)) errors.push_back(r.text);
    EXPECT_EQ(errors, c.errors);
    // A missing length word means firmware without tag support and gets the debug line. A length
    // of 0 is a supported but empty tag and gets none.
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Master module does not support fw tag"), c.debugLine ? 1u : 0u);
}

// The low byte runs from 0x44 to 0x57 and repeats after 20 words, so lost or swapped neighbours
// would change the text.
std::vector<uint32_t> tag300() {
    std::vector<uint32_t> words{300};
    for (uint32_t i = 0; i < 300; ++i) words.push_back(0x41424344 + (i % 20));
    return words;
}

std::string tag300Text() {
    std::string text;
    for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t w = 0x41424344 + (i % 20);
        // Each word holds four characters, highest byte first: 0x41424344 is "ABCD".
        for (int b = 3; b >= 0; --b) text += static_cast<char>((w >> (8 * b)) & 0xFF);
    }
    return text;
}

// With a length of 2 and one text word, index 4 is there and index 5 is the first to fail.
const std::string missingAt5 = "Not enough metadata for module at 0x00000000, failed access to metadata with index 5";

// Text packs "v1.2" and "-rc1" into two words. Padding zeros stay part of the tag, so NulPadding
// expects four characters and not two. If any word is missing the tag is empty; the part already
// read is not handed out.
INSTANTIATE_TEST_SUITE_P(
    Cases, MasterTag,
    ::testing::Values(
        TagCase{"NoTagWord", {}, "", {}, true},
        TagCase{"CountZero", {0}, "", {}, false},
        TagCase{"Text", {2, 0x76312e32, 0x2d726331}, "v1.2-rc1", {}, false},
        TagCase{"NulPadding", {1, 0x41420000}, std::string("AB\0\0", 4), {}, false},
        TagCase{"WordMissing", {2, 0x41424344}, "", {missingAt5, "Error while parsing firmware tag"}, false},
        // A count from the board far beyond the words present: no huge
        // allocation, the documented empty tag.
        TagCase{"HugeCount", {0xFFFFFFFF, 0x41424344}, "", {missingAt5, "Error while parsing firmware tag"}, false},
        TagCase{"Tag300", tag300(), tag300Text(), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MasterTest, TagFromTheImageBuilder) {
    Image img;
    img.records.push_back(simboard::master_record(5, 6, false, "release-7"));
    auto m = fromWords(img.words());
    // Nine characters fill three words, so three zeros remain at the end. The explicit length
    // keeps them in the expected string.
    EXPECT_EQ(m->firmwareTag, std::string("release-7\0\0\0", 12));
}

// ---- the mended parser faults ----

TEST_F(MasterTest, MetadataCountNearWrapAroundThrows) {
    // Added to the seven header words in 32 bits, 0xFFFFFFF9 wraps to 0 and 0xFFFFFFFF to 6, which
    // would look as if they fit. 0x80000000 wraps to 0 when multiplied by 4. 14 is a plain
    // overrun: just two words follow this record's header.
    for (uint32_t n : {0xFFFFFFF9u, 0xFFFFFFF8u, 0xFFFFFFFFu, 0x80000000u, 14u}) {
        auto words = image21();
        words[12 + 4] = n;           // the second record's metadata count
        EXPECT_THROW(fromWords(words), incomplete_mastermodule_data) << n;
    }
}

TEST_F(MasterTest, NestingIsCappedAt64Levels) {
    auto image = [](std::size_t levels) {
        Image img;
        img.records.push_back(simboard::master_record(1, 2, false, ""));
        img.nest_levels = levels;
        return img.words();
    };
    libqelLog::setLevel(libqelLog::DEBUG);  // no trace line per level
    // The chain hangs off the top-level list (level 1): 64 levels in all.
    auto master = fromWords(image(64));
    // Follows the first child down from the record behind the master, which itself counts as level
    // 1.
    const Node* n = master->nodes[1].get();
    std::size_t depth = 1;
    while (!n->children.empty()) {
        n = n->children[0].get();
        ++depth;
    }
    EXPECT_EQ(depth, 64u);
    // One level more is refused as a whole; the tree is not cut off at 64.
    EXPECT_THROW(fromWords(image(65)), incomplete_mastermodule_data);
    // Deep enough to overflow the stack with unbounded recursion.
    EXPECT_THROW(fromWords(image(200000)), incomplete_mastermodule_data);
    // The level is shared by the process, and later tests look for trace lines.
    libqelLog::setLevel(libqelLog::TRACE);
}

TEST_F(MasterTest, EmptyOrZeroFirstWordThrows) {
    // A zero first word ends the top list at once, leaving no master record. A master identifier
    // behind it does not help.
    EXPECT_THROW(fromWords({}), incomplete_mastermodule_data);
    EXPECT_THROW(fromWords({0}), incomplete_mastermodule_data);
    EXPECT_THROW(fromWords({0, MASTER, 0}), incomplete_mastermodule_data);
}

TEST_F(MasterTest, PresenceAndTypeChecks) {
    // The word at the master's address is not its type identifier.
    sim.bus().poke(0, 0x12345678);
    // The words are valid here; it is the board that disagrees, so the error is about presence and
    // not about the image.
    EXPECT_THROW(fromWords(image21()), not_present);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Bad magic at address 0x00000000: got 0x12345678 instead of 0x51524f54"),
              1u)
        << log.dump();
    // The first record is not a master record, but the board holds the
    // master's identifier at its address.
    sim.bus().poke(0, MASTER);
    auto words = image21();
    words[0] = OTHER_TID;
    try {
        fromWords(words);
        ADD_FAILURE() << "no exception";
    } catch (const BadMagicException& e) {
        EXPECT_EQ(e.address, 0u);
        // For an image given as words, got stays 0. The file path reports the wrong word itself,
        // as BrokenFiles shows.
        EXPECT_EQ(e.got, 0u);
    }
}

// ---- from the bus ----

TEST_F(MasterTest, FromTheBus) {
    Image img;
    img.records.push_back(simboard::master_record(1700000000, 200000000, true, "bus", 0x8000));
    img.records.push_back({.tid = OTHER_TID, .version = version_word(1, 0, 0), .hwAddr = 0x9000, .size = 0x40});
    img.place(sim.bus(), 0x8000);
    const uint32_t size = static_cast<uint32_t>(img.words().size() * 4);
    // The request list must hold just what the creation sends.
    sim.board().clear_requests();
    // The explicit type picks the overload that takes a bus address.
    auto master = QelMasterModule::create(*vorn, backend, uint32_t{0x8000});
    EXPECT_EQ(master->nodes.size(), 2u);
    EXPECT_TRUE(master->recovery);
    EXPECT_EQ(master->firmwareTag, std::string("bus\0", 4));
    auto r = requests();
    // Three reads in a fixed order: the size field, word 3 of the image, because it tells how much
    // to fetch; then the whole image in one read; then the presence word.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].address, 0x800Cu);
    EXPECT_EQ(r[0].count(), 1u);
    EXPECT_EQ(r[1].address, 0x8000u);
    EXPECT_EQ(r[1].count(), size / 4);
    EXPECT_EQ(r[2].address, 0x8000u);  // presence
    EXPECT_EQ(r[2].count(), 1u);
    const std::string count = std::to_string(size / 4);
    char hex[16];
    // The line gives the number of words, not bytes, once in hex and once in decimal.
    std::snprintf(hex, sizeof hex, "0x%08x", size / 4);
    EXPECT_EQ(log.count(libqelLog::TRACE, std::string("Master module size = ") + hex + " = " + count), 1u)
        << log.dump();
}

TEST_F(MasterTest, BusSizeBelowFourReadsNothingElse) {
    // 3 is not zero but still less than one word, and is treated alike.
    for (uint32_t size : {0u, 3u}) {
        sim.bus().poke(12, size);
        sim.board().clear_requests();
        try {
            QelMasterModule::create(*vorn, backend, uint32_t{0});
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "MasterModule size is 0");
        }
        // The one request is the read of the size field; the image read and the presence check are
        // not reached.
        EXPECT_EQ(requests().size(), 1u);
    }
}

TEST_F(MasterTest, BusSizeOfEightMiBIsRefusedBeforeSending) {
    // 0x800000 bytes is the smallest size shown to be refused. The value comes from the board, so
    // it is checked before a read of that length is sent.
    for (uint32_t size : {0x800000u, 0xFFFFFFFFu}) {
        sim.bus().poke(12, size);
        sim.board().clear_requests();
        EXPECT_THROW(QelMasterModule::create(*vorn, backend, uint32_t{0}), std::invalid_argument);
        EXPECT_EQ(requests().size(), 1u);
    }
}

TEST_F(MasterTest, BusImageWithZeroFirstWord) {
    // The fourth word is the size field: 16 bytes, so four words are read without error, and the
    // parser then meets the leading zero.
    sim.bus().poke(0, {0, 0, 0, 16});
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, uint32_t{0}), incomplete_mastermodule_data);
}

TEST_F(MasterTest, FailedSizeAndImageReads) {
    Image img;
    img.records.push_back(simboard::master_record(1, 2, false, ""));
    img.place(sim.bus(), 0);
    // The error is given once, on the size field. The next creation therefore gets past that read
    // and can fail in the image read.
    sim.bus().set_status(12, 12, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once);
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, uint32_t{0}), CommunicationException);
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Error while reading word @ 0x0000000c: "), 1u) << log.dump();

    log.clear();
    sim.bus().set_status(16, 16, simboard::STATUS_DECODE_ERROR, simboard::Bus::Mode::once);
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, uint32_t{0}), CommunicationException);
    // The failing word is at 16, but the log names address 0, where the read of the image started.
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Error while reading word @ 0x00000000: "), 1u) << log.dump();

    log.clear();
    vorn->close();
    // A closed link has an exception of its own and leaves no log line, unlike a failed read.
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, uint32_t{0}), mme_defs::device_disconnected);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// ---- from a file ----

class MasterFile : public MasterTest {
protected:
    // Declared before path, whose initial value uses it.
    qeltest::TempDir dir;
    std::string path = dir.path() + "image.bin";
};

TEST_F(MasterFile, ReadsTheImageAndChecksPresenceOnTheBus) {
    simboard::write_image_file(path, image21());
    sim.board().clear_requests();
    auto master = QelMasterModule::create(*vorn, backend, path);
    EXPECT_EQ(master->nodes.size(), 2u);
    // The image comes from disk, so the presence check at the master's address is the only
    // request.
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, 0u);
    EXPECT_EQ(r[0].count(), 1u);
}

TEST_F(MasterFile, NinetyBytes) {
    // 22 words (the 21-word image and one word after it) and two bytes more.
    auto words = image21();
    words.push_back(0xABCDEF01);
    const uint8_t extra[] = {0x55, 0x66};
    simboard::write_image_file(path, words, extra);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 22 words are 88 bytes, plus 2. The check makes sure the file really ends in the middle of a
    // word.
    ASSERT_EQ(st.st_size, 90);
    auto master = QelMasterModule::create(*vorn, backend, path);
    EXPECT_EQ(master->nodes.size(), 2u);
    // The two odd bytes cost a warning and are left out; the whole word after the list is ignored
    // as it is for words in memory.
    EXPECT_EQ(log.count(libqelLog::WARN, "Binary file truncated (not multiple of 4 bytes)"), 1u) << log.dump();
}

TEST_F(MasterFile, BrokenFiles) {
    // Missing: the error names the file.
    try {
        QelMasterModule::create(*vorn, backend, dir.path() + "missing.bin");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(e.what(), HasSubstr(dir.path() + "missing.bin"));
    }
    // A folder opens but cannot be read.
    try {
        QelMasterModule::create(*vorn, backend, dir.path());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(dir.path()));
    }
    // Three bytes: no first word.
    const uint8_t three[] = {0x54, 0x4F, 0x52};
    simboard::write_bytes_file(path, three);
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, path), incomplete_mastermodule_data);
    // Empty file.
    std::ofstream(path, std::ios::trunc).close();
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, path), incomplete_mastermodule_data);
    // Bad magic.
    auto words = image21();
    words[0] = 0x11223344;
    simboard::write_image_file(path, words);
    try {
        QelMasterModule::create(*vorn, backend, path);
        ADD_FAILURE() << "no exception";
    } catch (const BadMagicException& e) {
        EXPECT_EQ(e.address, 0u);
        // The exception carries the word found in the file.
        EXPECT_EQ(e.got, 0x11223344u);
    }
    // A truncated image behind a good magic word.
    words = image21();
    // The first word passes the magic check here, so the failure comes from the parser.
    words.pop_back();
    simboard::write_image_file(path, words);
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, path), incomplete_mastermodule_data);
    // Nothing of this reached the board.
    EXPECT_TRUE(requests().empty());
}

// Files that are no image fail before they are read: what is not a regular
// file before it is opened (a FIFO without a writer would block the open for
// ever, /dev/zero never ends), a file longer than the longest image (2^32 - 1
// bytes) by its size, and a file with a wrong first word after that word.
TEST_F(MasterFile, FilesThatAreNoImageFailBeforeTheyAreRead) {
    const std::string fifo = dir.path() + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs in a second thread so that a blocked open shows as a time-out instead of hanging the
    // test. The error code is handed back; an empty one means that no exception came.
    auto attempt = std::async(std::launch::async, [&] {
        try {
            QelMasterModule::create(*vorn, backend, fifo);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return std::error_code();
    });
    // The future's destructor waits for the thread, so on a time-out the FIFO is opened for
    // writing first, which releases the blocked reader.
    if (attempt.wait_for(qel_test::answerTimeout) != std::future_status::ready) {
        // Let the blocked open go so that the test ends.
        std::ofstream(fifo).close();
        FAIL() << "loading from a FIFO without a writer blocked";
    }
    EXPECT_EQ(attempt.get(), std::errc::invalid_argument);

    try {
        QelMasterModule::create(*vorn, backend, "/dev/zero");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_STREQ(e.what(), "Unable to open master module file /dev/zero: Invalid argument");
    }

    // Sparse files: the reads, not the disk, would be large.
    const auto sparse = [&](uint64_t size, uint32_t first) {
        simboard::write_image_file(path, std::vector<uint32_t>{first});
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    };
    // 2^32 bytes is one more than the longest image. The first word is right, so the size alone
    // must cause the refusal.
    sparse(0x100000000ull, QelMasterModule::TID);
    try {
        QelMasterModule::create(*vorn, backend, path);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_too_large);
        EXPECT_THAT(e.what(), HasSubstr("Unable to open master module file " + path));
    }

    // 256 MiB is an allowed size, so this file gets as far as the check of its first word.
    sparse(256u << 20, 0x11223344);
    // The rchar line counts the bytes this process has asked for in read calls, including those
    // served from the cache, so a full read of the sparse file would show.
    const auto readBytes = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return uint64_t{0};
    };
    const uint64_t before = readBytes();
    EXPECT_THROW(QelMasterModule::create(*vorn, backend, path), BadMagicException);
    // The limit of 1 MiB leaves room for buffering and for reading the counter itself, yet is far
    // below the 256 MiB of a full read.
    EXPECT_LT(readBytes() - before, uint64_t{1} << 20) << "the file was read past its first word";
    EXPECT_TRUE(requests().empty());
}

}  // namespace

}  // namespace master_module_test
