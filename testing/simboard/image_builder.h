#pragma once
// Builds master-module images (the board's description of its modules) for
// tests and the simulated board, including deliberately broken ones.
//
// Image format: a list is records followed by one zero word; the image is one
// list whose first record is the master record. A record is
//   [tid, version, hwAddr, size, n, reserved, reserved, metadata x n]
// followed by its child list (records, then a zero word).
// Version word: major in bits 31..24, minor 23..12, revision 11..0.
// Master metadata: [compile time (s), bus clock (Hz), recovery flag, m, tag x m].
//
//   simboard::Image img;
//   img.records.push_back(simboard::master_record(1700000000, 100000000, false, "v1.0"));
//   img.records.push_back({.tid = 0x51454C4D, .version = simboard::version_word(6, 0, 0),
//                          .hwAddr = 0x1000, .size = 0x100, .metadata = {1, 2}});
//   img.place(board.bus(), 0);        // image at 0, size at +12, tids at their hwAddr
//   simboard::write_image_file(path, img.words());
//
// Metadata words that name other modules by handle: name the records and
// ask the image (img.handle("converter")) instead of counting by hand.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simboard {

class Bus;

inline constexpr uint32_t MASTER_TID = 0x51524F54u;

constexpr uint32_t version_word(uint32_t major, uint32_t minor, uint32_t revision)
{
    return (major & 0xFFu) << 24 | (minor & 0xFFFu) << 12 | (revision & 0xFFFu);
}

/// One record and its children.
struct Record {
    uint32_t tid = 0;
    uint32_t version = 0;  ///< use version_word() for major.minor.revision
    uint32_t hwAddr = 0;
    uint32_t size = 0;     ///< bytes; the master's is filled by Image::words() unless auto_size is off
    std::vector<uint32_t> metadata{};
    std::vector<Record> children{};
    /// Raw edit: the metadata-count word written instead of metadata.size().
    std::optional<uint32_t> n{};
    uint32_t reserved0 = 0;
    uint32_t reserved1 = 0;
    /// Whether Image::place writes tid at hwAddr (off for chips behind an
    /// I2C bridge, whose hwAddr is no bus address).
    bool place_tid = true;
    /// A name for Image::handle (not part of the image).
    std::optional<std::string> name{};

    Record& add(Record child)
    {
        children.push_back(std::move(child));
        return *this;
    }
};

/// Tag text as words: four characters per word, most significant byte
/// first, the last word padded with NUL characters.
std::vector<uint32_t> tag_words(std::string_view tag);

/// The master record: metadata [compile time, bus clock, recovery, m, tag].
/// With `with_tag` false only the first three metadata words are written.
Record master_record(uint32_t compile_time, uint32_t axi_hz, bool recovery, std::string_view tag,
                     uint32_t hwAddr = 0, uint32_t version = version_word(3, 0, 0), bool with_tag = true);

class Image {
public:
    /// The top-level list; records[0] is normally the master record.
    std::vector<Record> records;
    /// Words() writes the image's byte size into the first record's size
    /// word (offset +12), as the board does.
    bool auto_size = true;
    /// Raw edit: appends to the top-level list a chain of `nest_levels`
    /// records, each the only child of the one before (tid `nest_tid`).
    /// Built without recursion, so very deep chains are fine.
    std::size_t nest_levels = 0;
    uint32_t nest_tid = 0x0E57ED00u;

    /// The image as words.
    std::vector<uint32_t> words() const;
    /// The module handle the loader gives the record named `name`: the
    /// master (records[0]) is 0, then the records after it in pre-order
    /// (children right after their parent; the master's own children are no
    /// modules). A record that fails to load keeps its handle. Throws
    /// std::out_of_range for an unknown name.
    uint32_t handle(std::string_view name) const;
    /// Writes words() at `address` and each record's tid at its hwAddr
    /// (records with place_tid). Throws std::logic_error when a tid would land
    /// inside the image on a word that differs from it.
    void place(Bus& bus, uint32_t address) const;
};

/// Writes `words` at `address` (no tids), for raw images.
void place_words(Bus& bus, uint32_t address, std::span<const uint32_t> words);

// ---- raw edits on word images ----
/// Drops the last `count` words.
std::vector<uint32_t> cut_tail(std::vector<uint32_t> words, std::size_t count);

// ---- files ----
/// Little-endian bytes of `words` (the machine's order on supported hosts).
std::vector<uint8_t> image_bytes(std::span<const uint32_t> words);
/// Writes the words as an image file; `extra` bytes are appended (a length
/// that is not a multiple of 4). Throws std::runtime_error on failure.
void write_image_file(const std::string& path, std::span<const uint32_t> words, std::span<const uint8_t> extra = {});
/// Writes raw bytes to a file (short or otherwise broken files).
void write_bytes_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace simboard
