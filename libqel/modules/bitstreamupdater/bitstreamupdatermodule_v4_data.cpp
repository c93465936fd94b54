// The flash controller's data operations: read, dump, write with
// read-modify-write of partial pages, erases, and the image write.

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"

#include "qellogging.h"
#include "requeststate.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Moves data between the host and a flash memory through a controller that handles one page at a
// time by way of a page buffer. Reading requests a page and then fetches the buffer; writing fills
// the buffer and then requests the programming. Partial pages are merged with the memory's present
// content, and unaligned erases save and restore the bytes around the range with the same read and
// write. The image write combines these, erasing each step just before its pages are programmed.
// Failed requests come back as error codes from writes and erases but as exceptions from reads, so
// a write can also throw.
constexpr uint32_t WRITE_PAGE = 0x14;
constexpr uint32_t READ_PAGE = 0x18;
constexpr uint32_t SECTOR_ERASE = 0x1C;
constexpr uint32_t BLOCK_ERASE = 0x20;
constexpr uint32_t PAGE_BUFFER = 0x1000;

const std::error_code SUCCESS(0, std::system_category());

// Byte k of a page sits in lane k % 4 of word k / 4, so byte 6 is bits 16 to 23 of word 1; memcpy
// gives that order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "page buffers are packed by copying little-endian words");

uint64_t roundDown(uint64_t value, uint64_t granule) {
    return value / granule * granule;
}

// Needs a nonzero granule, as roundDown does. With granule 0x1000, 0x1F01 becomes 0x2F00 before
// the division and 0x2000 after it.
uint64_t roundUp(uint64_t value, uint64_t granule) {
    return (value + granule - 1) / granule * granule;
}

}  // namespace

// The sum is formed in 64 bits, since 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass.
// The end is exclusive, so it may equal memorySize.
void BitstreamUpdaterModule_v4::checkRange(uint32_t address, std::size_t length) const {
    if (uint64_t{address} + length > memorySize)
        throw std::invalid_argument(fmt::format("Range [0x{:08x}, 0x{:08x}) passes the end of the memory (0x{:08x})",
                                                address, uint64_t{address} + length, memorySize));
}

// Fetches whole pages and copies out the wanted part. With 256-byte pages, 4 bytes from 0x1FE are
// 2 bytes at offset 0xFE of page 0x100 and 2 at offset 0 of page 0x200. A zero length returns
// before the range check, so rangeErase may ask for an empty tail at the very end of the memory.
std::vector<uint8_t> BitstreamUpdaterModule_v4::read(uint32_t address, std::size_t bytesToRead) {
    if (bytesToRead == 0) return {};
    checkRange(address, bytesToRead);
    std::vector<uint8_t> result(bytesToRead, 0);
    const uint64_t end = uint64_t{address} + bytesToRead;
    uint64_t page = roundDown(address, pageSize);
    std::size_t offset = address % pageSize;
    std::size_t out = 0;
    const uint32_t words = static_cast<uint32_t>(pageSize / 4);
    while (page < end) {
        QEL_LOG_TRACE("Reading page 0x{:08x}", page);
        // This request must finish first, as it puts the page into the buffer that is read next.
        const std::error_code ec = sendRequest(READ_PAGE, static_cast<uint32_t>(page));
        if (ec) {
            QEL_LOG_ERROR("SPI read error: {:s}", ec.message());
            throw std::runtime_error("SPI read error");
        }
        auto [bufferEc, data] = vorn.read(hwAddr + PAGE_BUFFER, words, mme_common::BurstType::INCR).get();
        if (bufferEc) {
            QEL_LOG_ERROR("Page buffer read error: {:s}", bufferEc.message());
            throw std::runtime_error("Page buffer read error");
        }
        QEL_LOG_TRACE("offset = {:d}", offset);
        const std::size_t n = std::min(pageSize - offset, bytesToRead - out);
        // A short answer has to be caught before the copy, which would otherwise read past the end
        // of data.
        if (data.size() * 4 < offset + n)
            throw std::out_of_range(fmt::format("Page buffer answered {:d} words of {:d}", data.size(), words));
        std::memcpy(result.data() + out, reinterpret_cast<const uint8_t*>(data.data()) + offset, n);
        out += n;
        offset = 0;
        page += pageSize;
    }
    return result;
}

// A length of 0 means everything from address to the end: with 0x1000 bytes of memory, address
// 0xC00 dumps 0x400 bytes.
std::size_t BitstreamUpdaterModule_v4::dump(const std::string& filename, uint32_t address, std::size_t bytesToRead,
                                            bool overwrite) {
    // Settled before the file is touched.
    if (bytesToRead == 0 && address >= memorySize) throw std::invalid_argument("Address beyond the end of the memory");
    const std::size_t length = bytesToRead ? bytesToRead : memorySize - address;
    checkRange(address, length);

    std::error_code fsError;
    // symlink_status does not follow links, so a link with a missing target still counts as an
    // existing file.
    if (!overwrite && std::filesystem::symlink_status(filename, fsError).type() != std::filesystem::file_type::not_found &&
        !fsError) {
        QEL_LOG_ERROR("Output file exists and overwrite is set to false");
        throw std::runtime_error("Output file exists, pass overwrite = true to overwrite");
    }
    std::ofstream file(filename, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("Unable to open file");
    const std::vector<uint8_t> data = read(address, length);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes buffered bytes, so a full disk may show in the stream state only after this
    // call.
    file.close();
    if (!file) throw std::runtime_error("Unable to write file");
    return data.size();
}

// Programs page by page and stops at the first error, leaving earlier pages written. With erase
// false the range should already be erased, because programming flash clears bits but cannot set
// them.
std::error_code BitstreamUpdaterModule_v4::write(uint32_t address, const std::vector<uint8_t>& data, bool erase) {
    if (data.empty()) return SUCCESS;
    checkRange(address, data.size());
    if (erase) {
        const std::error_code ec = rangeErase(address, static_cast<uint32_t>(address + data.size()));
        if (ec) return ec;
    }

    const std::size_t words = pageSize / 4;
    std::shared_ptr<std::vector<uint32_t>> buffer;
    uint64_t page = roundDown(address, pageSize);
    std::size_t position = address % pageSize;  // byte of the page: word index x 4 + lane
    std::size_t next = 0;
    for (;;) {
        QEL_LOG_TRACE("Writing page 0x{:08x}", page);
        // libvorn may still hold the last buffer sent: never change it then.
        if (!buffer || buffer.use_count() != 1) buffer = std::make_shared<std::vector<uint32_t>>(words);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer->data());
        const std::size_t remaining = data.size() - next;
        // Only a page written in part is read first, so that its other bytes go back unchanged.
        // With 256-byte pages, 32 bytes at 0x1F0 become 16 bytes at position 0xF0 of page 0x100
        // and 16 at position 0 of page 0x200.
        if (position != 0 || remaining < pageSize) {
            // This read passes through the same PAGE_BUFFER, so it must come before the buffer is
            // filled for the write.
            const std::vector<uint8_t> current = read(static_cast<uint32_t>(page), pageSize);
            std::memcpy(bytes, current.data(), pageSize);
        }
        const std::size_t n = std::min(pageSize - position, remaining);
        std::memcpy(bytes + position, data.data() + next, n);

        std::shared_ptr<const std::vector<uint32_t>> sent = buffer;
        std::error_code ec = vorn.write(hwAddr + PAGE_BUFFER, std::move(sent), mme_common::BurstType::INCR).get();
        if (ec) {
            QEL_LOG_ERROR("Page buffer write error: {:s}", ec.message());
            return ec;
        }
        ec = sendRequest(WRITE_PAGE, static_cast<uint32_t>(page));
        if (ec) {
            QEL_LOG_ERROR("SPI write error: {:s}", ec.message());
            return ec;
        }
        next += n;
        if (next == data.size()) return SUCCESS;
        page += pageSize;
        position = 0;
    }
}

// A size of 0 marks an erase unit that the memory does not offer.
struct BitstreamUpdaterModule_v4::EraseGranule {
    std::size_t size;
    std::error_code (BitstreamUpdaterModule_v4::*erase)(uint32_t);
    const char* name;
};

// Erases [first, last). Aligned ranges go unit by unit; others are widened to whole granules, with
// the surrounding bytes saved, the widened range erased by a call to itself, and the bytes written
// back. That call goes no deeper, because both widened ends are multiples of w and match a row of
// the table.
std::error_code BitstreamUpdaterModule_v4::rangeErase(uint32_t first, uint32_t last) {
    if (first > last)
        throw std::invalid_argument(fmt::format("Erase range [0x{:08x}, 0x{:08x}) ends before it starts", first, last));
    checkRange(first, last - first);

    // The order matters: a range aligned to both units is erased by blocks.
    const EraseGranule table[] = {
        {blockSize, &BitstreamUpdaterModule_v4::blockErase, "block"},
        {sectorSize, &BitstreamUpdaterModule_v4::sectorErase, "sector"},
    };
    for (const EraseGranule& row : table) {
        if (row.size == 0 || first % row.size != 0 || last % row.size != 0) continue;
        QEL_LOG_DEBUG("Performing {:s}-aligned erase", row.name);
        for (uint64_t x = first; x < last; x += row.size) {
            const std::error_code ec = (this->*row.erase)(static_cast<uint32_t>(x));
            if (ec) return ec;
        }
        return SUCCESS;
    }

    QEL_LOG_DEBUG("Performing non-aligned erase");
    const std::size_t w = sectorSize ? sectorSize : blockSize;
    if (w == 0) throw std::runtime_error("Memory does not support erase operations!");
    // With w = 0x1000, [0x1100, 0x2F00) widens to [0x1000, 0x3000), leaving 0x100 bytes to save on
    // each side.
    const uint64_t lo = roundDown(first, w);
    const uint64_t hi = roundUp(last, w);
    if (hi > memorySize)
        throw std::invalid_argument(
            fmt::format("Erase granules of [0x{:08x}, 0x{:08x}) pass the end of the memory", first, last));

    QEL_LOG_TRACE("Before: Saving [0x{:08x} - 0x{:08x})", lo, first);
    // Both pieces must be read before the erase; a failing read throws here, with the memory still
    // unchanged.
    const std::vector<uint8_t> head = read(static_cast<uint32_t>(lo), first - lo);
    QEL_LOG_TRACE("After: Saving [0x{:08x} - 0x{:08x})", last, hi);
    const std::vector<uint8_t> tail = read(last, static_cast<std::size_t>(hi - last));

    const std::error_code erased = rangeErase(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));

    // Whatever the erase reported, it may have happened (a status that came
    // too late): write both saved pieces back, each attempted, so that bytes
    // nobody asked to erase survive. Over flash that was not erased this
    // changes nothing.
    std::exception_ptr thrown;
    // Turns an exception into an error code so that a failed head does not keep the tail from
    // being tried. Only the first exception is kept.
    const auto restore = [&](uint32_t at, const std::vector<uint8_t>& bytes) -> std::error_code {
        std::error_code ec;
        try {
            ec = write(at, bytes, false);
        } catch (const std::exception& e) {
            if (!thrown) thrown = std::current_exception();
            ec = make_error_code(error::UNKNOWN_ERROR);
            QEL_LOG_ERROR("Restoring 0x{:08x} failed: {:s}", at, e.what());
        }
        if (ec)
            QEL_LOG_ERROR("{:d} bytes at 0x{:08x}, saved before the erase, were not written back", bytes.size(), at);
        return ec;
    };
    QEL_LOG_TRACE("Restore content before at 0x{:08x}", lo);
    const std::error_code headEc = restore(static_cast<uint32_t>(lo), head);
    // Noted before the tail runs, since the tail may set thrown too; a head that merely returned a
    // code must not be reported with the tail's exception.
    const bool headThrew = static_cast<bool>(thrown);
    QEL_LOG_TRACE("Restore content after at 0x{:08x}", last);
    const std::error_code tailEc = restore(last, tail);

    // An erase error outranks both restore failures, which then appear only in the log; after it
    // the head's failure outranks the tail's.
    if (erased) return erased;
    if (headEc) {
        if (headThrew) std::rethrow_exception(thrown);
        return headEc;
    }
    if (thrown) std::rethrow_exception(thrown);
    return tailEc;
}

// The size test must precede the log call, whose roundDown divides by sectorSize. The controller
// gets the address as given; the aligned one is only logged.
std::error_code BitstreamUpdaterModule_v4::sectorErase(uint32_t address) {
    if (sectorSize == 0) throw std::runtime_error("Sector erase not supported by memory");
    if (address >= memorySize)
        throw std::invalid_argument(fmt::format("Address 0x{:08x} beyond the end of the memory", address));
    QEL_LOG_DEBUG("Called sector erase on 0x{:08x}. Aligned address: 0x{:08x}", address,
                  roundDown(address, sectorSize));
    const std::error_code ec = sendRequest(SECTOR_ERASE, address);
    QEL_LOG_TRACE("sectorErase ret: {:s}", ec.message());
    return ec;
}

std::error_code BitstreamUpdaterModule_v4::blockErase(uint32_t address) {
    if (blockSize == 0) throw std::runtime_error("Block erase not supported by memory");
    if (address >= memorySize)
        throw std::invalid_argument(fmt::format("Address 0x{:08x} beyond the end of the memory", address));
    QEL_LOG_DEBUG("Called block erase on 0x{:08x}. Aligned address: 0x{:08x}", address, roundDown(address, blockSize));
    const std::error_code ec = sendRequest(BLOCK_ERASE, address);
    QEL_LOG_TRACE("blockErase ret: {:s}", ec.message());
    return ec;
}

bool BitstreamUpdaterModule_v4::write(std::istream& in, fileFormat format) {
    return write(in, format, startAddress);
}

// Returns true on refusal or failure and false on success. The size checks precede the first
// erase, so a refused image changes nothing, while a later failure leaves the finished steps in
// place.
bool BitstreamUpdaterModule_v4::write(std::istream& in, fileFormat format, uint32_t address) {
    // Ahead of the image, by blocks, or by sectors on a memory without block
    // erase.
    const std::size_t step = blockSize ? blockSize : sectorSize;
    if (step == 0) throw std::runtime_error("Memory does not support erase operations!");
    if (address >= memorySize) {
        QEL_LOG_ERROR("Image refused: address 0x{:08x} is beyond the end of the memory (0x{:08x} bytes)", address,
                      memorySize);
        return true;
    }
    std::vector<uint8_t> image;
    if (loadImage(in, format, memorySize - address, image)) return true;

    // The last erase step, widened to its granules as rangeErase would, must
    // stay inside the memory: the chip wraps addresses around to the start.
    const uint64_t lastStep = uint64_t{address} + (image.size() - 1) / step * step;
    // With 0x10000-byte blocks, 0x1000-byte sectors and address 0x800, a 0x9000-byte image has
    // lastStep 0x800 and eraseEnd 0x10800. Neither unit fits, so the end is rounded up to 0x11000.
    uint64_t eraseEnd = lastStep + step;
    const bool aligned = (blockSize && lastStep % blockSize == 0 && eraseEnd % blockSize == 0) ||
                         (sectorSize && lastStep % sectorSize == 0 && eraseEnd % sectorSize == 0);
    if (!aligned) eraseEnd = roundUp(eraseEnd, sectorSize ? sectorSize : blockSize);
    if (eraseEnd > memorySize) {
        QEL_LOG_ERROR(
            "Image refused: writing {:d} bytes at 0x{:08x} erases up to 0x{:08x}, beyond the end of the memory "
            "(0x{:08x} bytes)",
            image.size(), address, eraseEnd, memorySize);
        return true;
    }

    state->pagesWritten = 0;
    uint64_t at = address;
    uint64_t erasePointer = address;
    std::vector<uint8_t> chunk(pageSize);
    for (std::size_t offset = 0; offset < image.size(); offset += pageSize) {
        // When address is unaligned, a step can share a granule with image pages already written;
        // rangeErase saves and restores those.
        if (at >= erasePointer) {
            const std::error_code ec =
                rangeErase(static_cast<uint32_t>(erasePointer), static_cast<uint32_t>(erasePointer + step));
            if (ec) return true;
            erasePointer += step;
        }
        const std::size_t n = std::min(pageSize, image.size() - offset);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, chunk.begin());
        // 0xFF is the erased state of flash, so the padding leaves the rest of the last page
        // blank.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0xFF);
        if (write(static_cast<uint32_t>(at), chunk, false)) return true;
        ++state->pagesWritten;
        at += n;
    }
    QEL_LOG_DEBUG("Input file reached eof without errors");
    return false;
}
