#pragma once
// The master module: the first record of the board's module tree, with the
// whole parsed tree and the firmware's build facts.
//
// The master-module image is a sequence of 32-bit words (from the bus, or a
// file's bytes four at a time in machine order). A list is a sequence of
// records ended by a zero word; a record is
//   tid (never 0), version word, hwAddr, size in bytes, n, two reserved
//   words, n metadata words, then the record's child list.
// The image is one list whose first record is the master record (type
// identifier 0x51524F54): metadata 0 compile time (seconds since the epoch),
// 1 bus frequency in Hz, 2 recovery flag, 3 number m of firmware tag words,
// 4 .. 3+m the tag (four characters a word, most significant byte first).
// Lists nest at most 64 levels deep.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QEL_EXPORT QelMasterModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x51524F54;
    static constexpr char NAME[] = "Master";

    /// Parses `words` from the first one; words after the top-level list are
    /// ignored. incomplete_mastermodule_data for a broken or empty image.
    static std::unique_ptr<QelMasterModule> create(Vorn& vorn, QelBackend& backend, const std::vector<uint32_t>& words);
    /// Reads a binary image file. std::system_error naming the file when it
    /// cannot be opened or read, and before it is opened when it is not a
    /// regular file (a folder: EISDIR; a FIFO, a device: EINVAL) or is longer
    /// than the longest image, 2^32 - 1 bytes (the master record's size word
    /// counts an image's bytes in 32 bits; EFBIG); BadMagicException(0, first
    /// word), before the rest is read, when it does not begin with the
    /// master's type identifier; a length that is not a multiple of 4 is
    /// logged and the last bytes are ignored.
    static std::unique_ptr<QelMasterModule> create(Vorn& vorn, QelBackend& backend, std::string filename);
    /// Reads the image from the bus at `address`: its byte size from
    /// address + 12, then the image in one read.
    static std::unique_ptr<QelMasterModule> create(Vorn& vorn, QelBackend& backend, uint32_t address);

    /// Takes the parsed top-level list (entry 0 the master record), reads the
    /// firmware facts from its metadata, then checks presence and type
    /// identifier on the board.
    QelMasterModule(Vorn& vorn, uint32_t instance, QelBackend& backend, std::vector<std::shared_ptr<Node>> nodes);

    const char* name() const override;
    uint32_t typeID() const override;

    /// The whole top-level list; entry 0 is the master record.
    const std::vector<std::shared_ptr<Node>> nodes;
    /// The board runs its recovery firmware.
    const bool recovery;
    /// Bus (AXI) clock frequency in Hz.
    const uint32_t axiFrequency;
    /// Firmware compile time.
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> compileTime;
    /// Firmware tag, NUL padding kept; empty when the board has none.
    const std::string firmwareTag;
};
