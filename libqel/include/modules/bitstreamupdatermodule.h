#pragma once
// BitstreamUpdaterModule: the board's configuration-flash updater, and the
// reader of configuration images (.bit with a Xilinx header, raw .bin).
//
// The factory builds the variant that matches the record's hardware major
// version through BitstreamUpdaterModule::create:
//   major 3  BitstreamUpdaterModule_v3 (a write-only page window),
//   major 4  BitstreamUpdaterModule_v4 (a flash controller), or its flash-part
//            classes SPIMemory::S25FL064L and SPIMemory::S25FLxxxSxxxxxx0
//            when metadata words 6-9 name the part,
//   other    VersionException.
//
// Writing an image (every variant):
//   std::ifstream in("design.bit", std::ios::binary);
//   bool failed = updater->write(in, BitstreamUpdaterModule::fileFormat::BIT);
//   // another thread may poll updater->progress() meanwhile
//
// The image is read whole and checked before the board is touched: a stream
// that failed, an empty image, a .bit whose bitstream is shorter than its
// header says and an image larger than the flash are refused with an error
// line and `write` returning true, with nothing sent.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The header of a Xilinx .bit file.
struct QEL_EXPORT BitfileHeader {
    /// The key=value items of the design-information field ('a'); an item
    /// without a key is stored under the key in force ("Name" at first), and
    /// the first value of a key stays.
    std::map<std::string, std::string> fields;
    /// Field 'b', without its terminating zero.
    std::string partNumber;
    /// Fields 'c' and 'd' as local standard time, nanoseconds since the epoch.
    int64_t compileTime = 0;
    /// The bitstream length that field 'e' declares (a 32-bit value).
    uint64_t bitstreamLength = 0;
    /// Stream position of the first bitstream byte.
    std::streampos bitstreamOffset = 0;
};

/// Parses the .bit header that starts at the stream's position and seeks the
/// stream back to that position, also when it throws (a plain seek: a stream
/// that failed on a short read stays failed).
///
/// Throws std::invalid_argument "Invalid bitfile header" (fewer than 13
/// bytes or a wrong preamble), "Unexpected EOF" (the input ends inside the
/// header), "Invalid bitfile field terminator" (a field of length 0 or not
/// ending in a zero byte), "Unknown bitfile field" (a key other than 'a' to
/// 'e'), and std::runtime_error "Error while parsing datetime of bitfile"
/// (date or time missing, not "YYYY/MM/DD" and "HH:MM:SS", or outside the
/// years 1678 to 2261 that nanoseconds since 1970 can hold in 64 bits).
QEL_EXPORT BitfileHeader parseBitfileHeader(std::istream& in);

class QEL_EXPORT BitstreamUpdaterModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x44696C65;
    static constexpr char NAME[] = "Bitstream updater";

    /// Image formats.
    enum class fileFormat : int {
        /// A valid .bit header means BIT; otherwise BIN, with a warning.
        AUTO = 0,
        /// Raw image: everything from the stream's position on.
        BIN = 1,
        /// .bit file: the header is parsed and logged, the bitstream after it
        /// (and whatever follows it) is written.
        BIT = 2,
    };

    const char* name() const override;
    uint32_t typeID() const override;
    ~BitstreamUpdaterModule() override;

    /// Writes the image read from `in` into the flash. False when the whole
    /// image was written; true on failure (logged). Header errors of a BIT
    /// image and an unknown format throw before anything is sent.
    virtual bool write(std::istream& in, fileFormat format) = 0;
    /// Bytes written so far by the running (or the last) `write`; may be
    /// called from any thread while `write` runs.
    virtual std::size_t progress() = 0;

    /// The factory's creation function: builds the variant that matches the
    /// record's hardware major version (major 4: by the part name of
    /// metadata words 6-9; metadata too short for the name gives the generic
    /// controller after a warning); other majors throw
    /// VersionException(hwAddr, hardware version).
    static std::unique_ptr<BitstreamUpdaterModule> create(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                          QelSoftwareModule* const parent,
                                                          std::shared_ptr<const Node> node);

protected:
    /// Runs the module base with the variant's `software` version, then
    /// checkTypeID() and checkPresence().
    BitstreamUpdaterModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                           std::shared_ptr<const Node> node, Version software);

    /// Settles the image format and leaves `in` at the first byte to write:
    /// BIN touches nothing; BIT parses and logs the header and seeks to the
    /// bitstream; AUTO tries BIT and falls back to BIN (with a warning) on a
    /// header error other than the date error. Header errors propagate;
    /// a format outside AUTO, BIN and BIT throws std::runtime_error
    /// "Unknown format". Returns the format found.
    static fileFormat parseAndSeek(std::istream& in, fileFormat format);

    /// parseAndSeek, then the whole image read into `image` and checked.
    /// Returns true (after an error line) when the image is refused: the
    /// stream failed before or while being read (other than at its end), the
    /// image is empty, a BIT image holds fewer bytes than its header declares,
    /// or it holds more than `limit` bytes. parseAndSeek's exceptions
    /// propagate.
    static bool loadImage(std::istream& in, fileFormat format, uint64_t limit, std::vector<uint8_t>& image);
};
