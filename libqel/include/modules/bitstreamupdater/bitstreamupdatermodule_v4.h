#pragma once
// BitstreamUpdaterModule_v4: the flash updater of hardware major 4, a flash
// controller that carries out one request at a time and answers each with a
// status word it pushes to hardware address + 0x10.
//
// Record metadata: 0 memory size, 1 page size, 2 sector size (0: no sector
// erase), 3 block size (0: no block erase), 4 start address of image
// writes, 5 end address (published only), 6-9 the flash part's name.
//
// Registers: +0x14 program page, +0x18 read page, +0x1C erase sector, +0x20
// erase block (data word: a flash address), +0x30 read the flash's STATUS
// and CONFIG registers into +0x40 and +0x44, +0x34 write both back (data
// word: the part's register-access word), +0x1000 the page buffer.
//
// Requests (one at a time; callers serialise the use of one object):
// - A request writes its word and waits up to 3.5 s for the status push;
//   no push: RESPONSE_TIMEOUT. A link lost meanwhile ends the wait at once
//   with mme_defs::device_disconnected (a status that arrived before is
//   still taken), as it ends every other request; so does every operation
//   built on requests (read, write, erases, registers, image writes).
// - A push names no request. A request that timed out (or whose write
//   failed) leaves a late push expected: the next request first waits up to
//   the same time for it and discards it with a warning, so that a late
//   status never answers a later request. A push while no request waits and
//   none is expected is logged and dropped.
// - The push runs on the link's reader thread and only hands the status to
//   the waiting request; the object can be destroyed while one runs.
//
// `unlock` must be set before writeReg (and so setProtectedRegion) is
// allowed; reads, writes and erases of the flash do not look at it.

#include "modules/bitstreamupdatermodule.h"
#include "qel_export.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>
#include <string>

class QEL_EXPORT BitstreamUpdaterModule_v4 : public BitstreamUpdaterModule {
public:
    /// The flash's own registers.
    enum Reg {
        STATUS = 0,
        CONFIG = 1,
    };

    /// Results of the controller ("Bitstream updater v4").
    enum class error : int {
        NO_ERROR = 0,
        UNKNOWN_ERROR = 1,
        WRITE_ERROR = 2,
        ERASE_ERROR = 3,
        VERIFY_ERROR = 4,
        MEMORY_BUSY = 5,
        RESPONSE_TIMEOUT = 6,
    };

    /// The factory's arguments and the part's register-access word (0 for
    /// the generic memory). Throws std::out_of_range (metadata shorter than 6
    /// words) and std::invalid_argument: "Page size should be multiple of
    /// 4", "Page size can't be 0", "Sector size is not multiple of page
    /// size", "Block size is not multiple of page size", "Memory size is not
    /// multiple of page size". A status range that another module holds is
    /// logged; requests then time out.
    BitstreamUpdaterModule_v4(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                              std::shared_ptr<const Node> node, uint32_t regAccessWord);
    /// Removes the status range it registered; never throws.
    ~BitstreamUpdaterModule_v4() override;

    static std::error_code make_error_code(error e);

    /// Chunks of the running or last image write, times pageSize.
    std::size_t progress() override;

    // ---- data ----
    // Every flash access is one request plus, for data, one transfer of the
    // page buffer. Ranges that pass the end of the memory are refused with
    // std::invalid_argument before anything is sent (the chip would wrap
    // them to address 0). No operation looks at `unlock`, `startAddress` or
    // `endAddress`, and none checks the protection first: the chip refuses,
    // and the failing request's code comes back.

    /// `bytesToRead` bytes from `address` (none: nothing sent). Throws
    /// std::runtime_error "SPI read error" and "Page buffer read error"
    /// (after an error line), std::out_of_range for a page buffer answered
    /// short.
    std::vector<uint8_t> read(uint32_t address, std::size_t bytesToRead);
    /// Writes `bytesToRead` bytes from `address` (0: up to the end of the
    /// memory) into the file `filename`, raw; returns the bytes written.
    /// Without `overwrite` an existing name is refused (std::runtime_error
    /// "Output file exists, pass overwrite = true to overwrite"); a file
    /// that cannot be opened: "Unable to open file". Length 0 at or past the
    /// end of the memory: std::invalid_argument "Address beyond the end of
    /// the memory", before the file is touched.
    std::size_t dump(const std::string& filename, uint32_t address, std::size_t bytesToRead, bool overwrite);
    /// Writes `data` at `address`, pages that are only partly written read
    /// first; with `erase` the range is erased first (the bytes around it
    /// kept). Returns the first failing code ("SPI write error",
    /// VERIFY_ERROR when a bit would have to go 0 -> 1 without erase).
    std::error_code write(uint32_t address, const std::vector<uint8_t>& data, bool erase);
    /// Erases [first, last): by blocks or sectors when both ends are on such
    /// a boundary; otherwise the sectors (blocks without sectors) around it
    /// are erased and the bytes outside the range written back (both pieces
    /// attempted whatever the erase reported; a piece not written back is
    /// logged). std::runtime_error "Memory does not support erase
    /// operations!" without sector and block erase; first > last:
    /// std::invalid_argument.
    std::error_code rangeErase(uint32_t first, uint32_t last);
    /// Erases the sector holding `address` (sent as given).
    /// std::runtime_error "Sector erase not supported by memory".
    std::error_code sectorErase(uint32_t address);
    /// Erases the block holding `address` (sent as given).
    /// std::runtime_error "Block erase not supported by memory".
    std::error_code blockErase(uint32_t address);
    /// Writes an image at `address`: the image is loaded and checked first
    /// (see BitstreamUpdaterModule; at most memorySize - address bytes, and
    /// the blocks it erases must lie inside the memory), then written in
    /// chunks of pageSize bytes (the last padded with 0xFF), each block (each
    /// sector on a memory without block erase) erased just before its first
    /// chunk. Only blocks that receive image bytes are erased. False: the
    /// image was written; true: refused or failed (logged).
    /// std::runtime_error "Memory does not support erase operations!"
    /// without sector and block erase, before anything is sent.
    bool write(std::istream& in, fileFormat format, uint32_t address);
    /// The same at `startAddress`.
    bool write(std::istream& in, fileFormat format) override;

    /// The protected flash range [first, second); first == second when
    /// nothing is protected. Here: std::runtime_error "Operation not
    /// supported" (the flash-part classes know their chips).
    virtual std::pair<uint32_t, uint32_t> getProtectedRegion();
    /// Protects exactly [first, last), or nothing when first == last. Here:
    /// std::runtime_error "Operation not supported".
    virtual void setProtectedRegion(uint32_t first, uint32_t last);

    /// One flash register (two requests' worth: read both, take one).
    /// Throws std::runtime_error with the request's message when it fails.
    std::bitset<8> readReg(Reg r);
    /// Writes one flash register, keeping the other as the chip holds it.
    /// Throws std::runtime_error "Dangerous operations not permitted - If
    /// you are sure, unlock memory first" without `unlock` (nothing sent),
    /// and with the request's message when a request fails.
    void writeReg(Reg r, std::bitset<8> value);

    /// Bytes of one page (a multiple of 4).
    const std::size_t pageSize;
    /// Bytes of one sector; 0: no sector erase.
    const std::size_t sectorSize;
    /// Bytes of one block; 0: no block erase.
    const std::size_t blockSize;
    /// Bytes of the whole memory.
    const std::size_t memorySize;
    /// Default flash address of image writes.
    const uint32_t startAddress;
    /// Published only.
    const uint32_t endAddress;
    /// Must be set before writeReg is allowed.
    bool unlock = false;

private:
    /// One request: writes `data` at hardware address + `offset` and waits
    /// for its status. Success is value 0 of the system category.
    /// std::logic_error "Another operation is pending" when a status nobody
    /// took is there; the request write's exceptions propagate.
    std::error_code sendRequest(uint32_t offset, uint32_t data);

    struct RequestState;

    /// The status range's read callback (the link's reader thread).
    static void statusHandler(RequestState& state, uint32_t address, std::vector<uint32_t> data,
                              std::error_code ec);

    friend struct BitstreamUpdaterModule_v4TestAccess;
    struct EraseGranule;

    /// std::invalid_argument when [address, address + length) passes the end
    /// of the memory.
    void checkRange(uint32_t address, std::size_t length) const;

    const uint32_t regAccessWord;
    /// Shared with the status range's callback, which may outlive the object
    /// by one running call after the link was lost.
    std::shared_ptr<RequestState> state;
    bool rangeRegistered = false;
};

/// The category of BitstreamUpdaterModule_v4::error.
class QEL_EXPORT BitstreamUpdaterModule_v4_errorCategory : public std::error_category {
public:
    /// "Bitstream updater v4".
    const char* name() const noexcept override;
    std::string message(int value) const override;
    /// WRITE_ERROR and ERASE_ERROR: generic EIO; MEMORY_BUSY: generic EBUSY;
    /// the others: the same value of this category.
    std::error_condition default_error_condition(int value) const noexcept override;

    /// The one object.
    static const BitstreamUpdaterModule_v4_errorCategory& instance();

private:
    BitstreamUpdaterModule_v4_errorCategory() = default;
};

/// Found by argument-dependent lookup when an error code is made from the
/// enumeration.
QEL_EXPORT std::error_code make_error_code(BitstreamUpdaterModule_v4::error e);

namespace std {
template <>
struct is_error_code_enum<BitstreamUpdaterModule_v4::error> : true_type {};
}  // namespace std
