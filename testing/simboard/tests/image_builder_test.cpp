// Master-module images as the builder lays them out, on the bus and in files.

#include "board.h"
#include "demo_board.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace image_builder_test {

using namespace simboard;
using Words = std::vector<uint32_t>;

namespace {

// Counts records and checks list structure by walking the words; returns
// the number of words the top-level list spans, or 0 when it is broken.
std::size_t walk(const Words& w, std::size_t& records, std::size_t& max_depth, Words* tids = nullptr)
{
    // Follows the layout with a list of open levels instead of recursion, so a chain of 100000
    // records cannot exhaust the call stack. Callers compare the result with the size of the
    // image, which also shows up words left over after the end.
    std::size_t pos = 0, depth = 0;
    records = max_depth = 0;
    std::vector<int> open{0};
    depth = 1;
    while (!open.empty()) {
        // The words ran out while a list was still open.
        if (pos >= w.size())
            return 0;
        // A zero where a record's first word would stand closes the innermost list; closing the
        // top-level one ends the walk.
        if (w[pos] == 0) {
            ++pos;
            open.pop_back();
            --depth;
            continue;
        }
        // All seven header words must be there before the metadata count in word 4 is read.
        if (pos + 7 > w.size())
            return 0;
        if (tids)
            tids->push_back(w[pos]);
        // Steps over header and metadata: 7 + 4 = 11 words for a master record with an empty tag.
        pos += 7 + w[pos + 4];
        ++records;
        // A record is followed directly by its child list, even when that is empty.
        open.push_back(0);
        ++depth;
        // depth already counts the child list just opened, so one is taken off: a top-level record
        // has depth 1.
        max_depth = std::max(max_depth, depth - 1);
    }
    return pos;
}

}  // namespace

TEST(ImageBuilder, VersionAndTagWords)
{
    // 8 bits, 12 bits and 12 bits from the top: 03, 002 and 005.
    EXPECT_EQ(version_word(3, 2, 5), 0x03002005u);
    EXPECT_EQ(version_word(255, 0xFFF, 0xFFF), 0xFFFFFFFFu);
    // Characters fill a word from its high byte, and the last word is padded with zeros.
    EXPECT_EQ(tag_words("ABCDE"), (Words{0x41424344u, 0x45000000u}));
    // The explicit length keeps the two zero bytes, where a plain literal would end at the first.
    EXPECT_EQ(tag_words(std::string("AB\0\0", 4)), Words{0x41420000u});
    EXPECT_TRUE(tag_words("").empty());
}

TEST(ImageBuilder, TwoRecordImageLayout)
{
    Image img;
    img.records.push_back(master_record(1000, 125000000, false, ""));
    img.records.push_back({.tid = 0x12345678u, .version = version_word(1, 2, 3), .hwAddr = 0x100, .size = 0x40});
    // The size word 84 is the whole image in bytes: 11 + 1 + 7 + 1 + 1 = 21 words of 4.
    const Words expect = {
        MASTER_TID, version_word(3, 0, 0), 0, 84, 4, 0, 0, 1000, 125000000, 0, 0,  // master, tag count 0
        0,                                                                        // its child list
        0x12345678u, 0x01002003u, 0x100, 0x40, 0, 0, 0,                           // record without metadata
        0,                                                                        // its child list
        0,                                                                        // end of the top-level list
    };
    EXPECT_EQ(img.words(), expect);
    // Without automatic sizing the master's size word keeps the value in the record, here 0.
    img.auto_size = false;
    EXPECT_EQ(img.words()[3], 0u);
}

TEST(ImageBuilder, MasterMetadataAndChildren)
{
    auto m = master_record(7, 8, true, "tag!x");
    // Two numbers, the flag, the number of tag words and the tag itself; five characters take two
    // words.
    EXPECT_EQ(m.metadata, (Words{7, 8, 1, 2, 0x74616721u, 0x78000000u}));
    // With the last argument false the tag count is left out as well, and the text given has no
    // effect.
    EXPECT_EQ(master_record(7, 8, false, "ignored", 0, version_word(3, 0, 0), false).metadata, (Words{7, 8, 0}));

    Image img;
    img.records.push_back(master_record(1, 2, false, ""));
    Record parent{.tid = 0xA, .hwAddr = 0x1000, .metadata = {5}};
    // add() returns the record it was called on, so chained calls make siblings. The grandchild is
    // therefore added through children[0].
    parent.add({.tid = 0xB, .hwAddr = 0x1100}).add({.tid = 0xC, .hwAddr = 0x1200});
    parent.children[0].add({.tid = 0xD, .hwAddr = 0x1300});
    // Stores a copy, so the children have to be in place before this line.
    img.records.push_back(parent);
    const auto w = img.words();
    std::size_t records = 0, depth = 0;
    Words tids;
    EXPECT_EQ(walk(w, records, depth, &tids), w.size());
    EXPECT_EQ(records, 5u);
    EXPECT_EQ(depth, 3u);
    EXPECT_EQ(tids, (Words{MASTER_TID, 0xA, 0xB, 0xD, 0xC}));  // pre-order
}

TEST(ImageBuilder, PlaceOnTheBus)
{
    Board board;
    Image img;
    img.records.push_back(master_record(1, 2, false, "x", 0x8000));
    img.records.push_back({.tid = 0x51454C4Du, .hwAddr = 0x10000});
    // place_tid = false keeps this record's tid off the bus, which is why 0x50 still reads 0
    // below.
    img.records.back().add({.tid = 0x12C04000u, .hwAddr = 0x50, .place_tid = false});
    img.place(board.bus(), 0x8000);
    const auto w = img.words();
    EXPECT_EQ(board.bus().peek(0x8000, w.size()), w);
    // Bus addresses count bytes, so 0x800C is word 3 of the image, its size.
    EXPECT_EQ(board.bus().peek(0x800C), 4 * w.size());
    EXPECT_EQ(board.bus().peek(0x10000), 0x51454C4Du);
    EXPECT_EQ(board.bus().peek(0x50), 0u);

    Image clash = img;
    // 0x8004 is the image's own version word, so placing this tid there would overwrite it.
    clash.records.push_back({.tid = 0x77, .hwAddr = 0x8004});
    EXPECT_THROW(clash.place(board.bus(), 0x8000), std::logic_error);
}

TEST(ImageBuilder, RawEdits)
{
    Image img;
    img.records.push_back(master_record(1, 2, false, ""));
    Record r{.tid = 0x99, .metadata = {1, 2}};
    // Overrides the count word alone; the metadata written is still the two words given.
    r.n = 0xFFFFFFF9u;
    r.reserved0 = 0xAAAA;
    img.records.push_back(r);
    const auto w = img.words();
    // The second record starts at word 12, after the master's 11 words and the end of its child
    // list.
    EXPECT_EQ(w[12 + 4], 0xFFFFFFF9u);
    EXPECT_EQ(w[12 + 5], 0xAAAAu);
    // Master part 12, record 7 + 2, then the ends of its child list and of the top-level list.
    EXPECT_EQ(w.size(), 12u + 9 + 2);

    EXPECT_EQ(cut_tail(w, 1).size(), w.size() - 1);
    // Cutting more words than there are gives an empty image.
    EXPECT_TRUE(cut_tail(w, 1000).empty());
}

TEST(ImageBuilder, NestedChains)
{
    for (std::size_t levels : {1u, 64u, 65u, 100000u}) {
        Image img;
        img.records.push_back(master_record(1, 2, false, ""));
        img.nest_levels = levels;
        const auto w = img.words();
        std::size_t records = 0, depth = 0;
        ASSERT_EQ(walk(w, records, depth), w.size()) << levels;
        EXPECT_EQ(records, levels + 1);
        EXPECT_EQ(depth, levels);
        // Each level costs 7 header words and the zero that ends its child list. One level gives
        // 12 + 8 + 1 = 21 words.
        EXPECT_EQ(w.size(), 12 + 8 * levels + 1);
        EXPECT_EQ(w[3], 4 * w.size());
    }
}

TEST(ImageBuilder, Files)
{
    // The process ID keeps test processes running at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "simboard_image_" + std::to_string(::getpid()) + ".bin";
    Image img;
    img.records.push_back(master_record(1, 2, false, ""));
    img.records.push_back({.tid = 0x1234});
    const auto w = img.words();
    const uint8_t extra[] = {0xEE, 0xFF};
    // The extra bytes go after the image words, so the file need not be a multiple of 4 bytes
    // long.
    write_image_file(path, w, extra);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 4 * w.size() + 2);
    EXPECT_EQ(bytes[0], 0x54);  // little-endian 0x51524F54
    EXPECT_EQ(bytes[3], 0x51);
    EXPECT_EQ(bytes.back(), 0xFF);
    EXPECT_EQ(image_bytes(w), std::vector<uint8_t>(bytes.begin(), bytes.end() - 2));
    std::remove(path.c_str());
    EXPECT_THROW(write_bytes_file("/nonexistent-dir/x.bin", bytes), std::runtime_error);
}

TEST(ImageBuilder, DemoImageIsWellFormed)
{
    Board board;
    load_demo(board);
    const auto w = demo_image().words();
    std::size_t records = 0, depth = 0;
    EXPECT_EQ(walk(w, records, depth), w.size());
    // The words loaded on the bus must equal a separately built copy of the image.
    EXPECT_EQ(board.bus().peek(DEMO_IMAGE_ADDRESS, w.size()), w);
    EXPECT_EQ(board.bus().peek(12), 4 * w.size());
    EXPECT_EQ(board.bus().peek(0x00010000u), 0x51454C4Du);
    EXPECT_EQ(board.bus().peek(DEMO_SCRATCH_ADDRESS + 4), 0xC0DE0001u);
}

TEST(ImageBuilder, HandlesFollowTheLoaderOrder)
{
    simboard::Image img;
    img.records.push_back(simboard::master_record(1, 2, false, "t"));
    img.records[0].name = "master";
    // Children of the master get no handle, so "a" below is 1 and looking this name up throws.
    img.records[0].add({.tid = 9, .name = "master child"});  // no module
    simboard::Record a{.tid = 1, .name = "a"};
    a.add({.tid = 2, .name = "a.0"});
    a.children[0].add({.tid = 3, .name = "a.0.0"});
    a.add({.tid = 4, .name = "a.1"});
    img.records.push_back(a);
    img.records.push_back({.tid = 5, .name = "b"});
    EXPECT_EQ(img.handle("master"), 0u);
    EXPECT_EQ(img.handle("a"), 1u);
    // Numbering goes depth first: a record, then its children with all below them, then the next
    // sibling.
    EXPECT_EQ(img.handle("a.0"), 2u);
    EXPECT_EQ(img.handle("a.0.0"), 3u);
    EXPECT_EQ(img.handle("a.1"), 4u);
    EXPECT_EQ(img.handle("b"), 5u);
    EXPECT_THROW(img.handle("master child"), std::out_of_range);
    // An unknown name ends in the same exception as a record without a handle.
    EXPECT_THROW(img.handle("none"), std::out_of_range);
    // The demo names its own.
    const simboard::Image demo = simboard::demo_image();
    EXPECT_EQ(demo.handle("converter"), 1u);
}

}  // namespace image_builder_test
