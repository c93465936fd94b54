/*
 * Flattens a tree of module records into the word list that describes a board, finds record
 * handles, and puts the result on a simulated bus or into a file. Image::words() is the base:
 * place() pokes its output, while the file functions take any word list, so edited images pass
 * through too. words() and handle() must keep the same pre-order, since handles follow it.
 */
#include "image_builder.h"

#include "board.h"

#include <cstdio>
#include <stdexcept>

namespace simboard {

std::vector<uint32_t> tag_words(std::string_view tag)
{
    std::vector<uint32_t> out((tag.size() + 3) / 4, 0);
    // Character i fills byte i % 4 counted from the top, so "v1.0" gives the single word
    // 0x76312E30. The inner cast keeps a negative char from spreading sign bits over the other
    // bytes.
    for (std::size_t i = 0; i < tag.size(); ++i)
        out[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(tag[i])) << (24 - 8 * (i % 4));
    return out;
}

Record master_record(uint32_t compile_time, uint32_t axi_hz, bool recovery, std::string_view tag, uint32_t hwAddr,
                     uint32_t version, bool with_tag)
{
    Record r;
    r.tid = MASTER_TID;
    r.version = version;
    r.hwAddr = hwAddr;
    r.metadata = {compile_time, axi_hz, recovery ? 1u : 0u};
    if (with_tag) {
        auto t = tag_words(tag);
        r.metadata.push_back(static_cast<uint32_t>(t.size()));
        r.metadata.insert(r.metadata.end(), t.begin(), t.end());
    }
    return r;
}

namespace {

void header(std::vector<uint32_t>& out, const Record& r)
{
    // An override in n changes only the count word; all metadata words still follow.
    out.insert(out.end(), {r.tid, r.version, r.hwAddr, r.size, r.n.value_or(static_cast<uint32_t>(r.metadata.size())),
                           r.reserved0, r.reserved1});
    out.insert(out.end(), r.metadata.begin(), r.metadata.end());
}

}  // namespace

std::vector<uint32_t> Image::words() const
{
    std::vector<uint32_t> out;
    // Explicit stack: images may be built very deep on purpose.
    struct Frame {
        const std::vector<Record>* list;
        std::size_t next;
    };
    std::vector<Frame> stack{{&records, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.list->size()) {
            const Record& r = (*f.list)[f.next++];
            header(out, r);
            // The push may move the stack's storage, so f must not be used after it; r points into
            // the image and stays valid.
            stack.push_back({&r.children, 0});
            continue;
        }
        if (stack.size() == 1) {
            for (std::size_t i = 0; i < nest_levels; ++i)
                out.insert(out.end(), {nest_tid, version_word(1, 0, 0), 0, 0, 0, 0, 0});
            out.insert(out.end(), nest_levels, 0u);  // each chained record's child list ends
        }
        out.push_back(0);
        stack.pop_back();
    }
    // Word 3 is the first record's size. A lone master with three metadata words takes 7 + 3 words
    // plus two list ends: 12 words, size 48.
    if (auto_size && out.size() > 4 && !records.empty())
        out[3] = static_cast<uint32_t>(4 * out.size());
    return out;
}

uint32_t Image::handle(std::string_view name) const
{
    // The first match in pre-order wins when names repeat. The walk starts at index 1, so the
    // master's children get no handle and are not found by name.
    uint32_t next = 0;
    std::optional<uint32_t> found;
    if (!records.empty() && records[0].name == name)
        found = 0;
    ++next;
    // Pre-order without recursion, as words() walks.
    std::vector<std::pair<const std::vector<Record>*, std::size_t>> stack{{&records, 1}};
    while (!stack.empty() && !found) {
        auto& [list, i] = stack.back();
        if (i >= list->size()) {
            stack.pop_back();
            continue;
        }
        const Record& r = (*list)[i++];
        if (r.name == name)
            found = next;
        ++next;
        stack.push_back({&r.children, 0});
    }
    if (!found)
        throw std::out_of_range("no record named " + std::string(name));
    return *found;
}

void Image::place(Bus& bus, uint32_t address) const
{
    const auto w = words();
    // 64-bit bounds keep the end from wrapping when the image reaches the top of the address
    // space.
    const uint64_t begin = address, end = begin + 4ull * w.size();
    std::vector<const Record*> all;
    std::vector<const std::vector<Record>*> lists{&records};
    while (!lists.empty()) {
        auto l = lists.back();
        lists.pop_back();
        for (auto& r : *l) {
            all.push_back(&r);
            lists.push_back(&r.children);
        }
    }
    for (auto r : all) {
        if (!r->place_tid)
            continue;
        // A tid inside the image is fine if the word there already equals it, as for a master with
        // hwAddr 0 in an image at 0.
        if (r->hwAddr >= begin && r->hwAddr < end) {
            if (w[(r->hwAddr - begin) / 4] != r->tid)
                throw std::logic_error("record's hwAddr lies inside the image");
            continue;
        }
        bus.poke(r->hwAddr, r->tid);
    }
    bus.poke(address, std::span<const uint32_t>(w));
}

void place_words(Bus& bus, uint32_t address, std::span<const uint32_t> words)
{
    bus.poke(address, words);
}

std::vector<uint32_t> cut_tail(std::vector<uint32_t> words, std::size_t count)
{
    // Guards the unsigned subtraction: a count beyond the size gives an empty list.
    words.resize(words.size() > count ? words.size() - count : 0);
    return words;
}

std::vector<uint8_t> image_bytes(std::span<const uint32_t> words)
{
    std::vector<uint8_t> out;
    out.reserve(4 * words.size());
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

void write_bytes_file(const std::string& path, std::span<const uint8_t> bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that it runs even after a short write; its result matters because
    // buffered data may fail only when flushed.
    if (std::fclose(f) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
}

void write_image_file(const std::string& path, std::span<const uint32_t> words, std::span<const uint8_t> extra)
{
    auto bytes = image_bytes(words);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    write_bytes_file(path, bytes);
}

}  // namespace simboard
