#pragma once
// BitstreamUpdaterModule_v3: the flash updater of hardware major 3, a
// write-only page window with a final-page flag.
//
// Registers: +0x08 the final-page flag (1 or 0), +0x100 the page window
// (64 words, one page of 256 bytes, byte 4i in bits 0-7 of word i).
//
// A write loads and checks the whole image first (see BitstreamUpdaterModule),
// then: flag 1, a page of 0xFF, 1.5 s, flag 0 (the opening); the image page
// by page; the last page padded with 0xFF and sent with the flag set after
// 1.5 s (an image that fills its last page is followed by a whole page of
// 0xFF: the end marker); 1.5 s and flag 0 (the closing). A page refused with
// an AXI slave error is retried after 500 ms, up to 50 attempts. Any failure
// ends the write at once with true; the flag keeps the value last written.

#include "modules/bitstreamupdatermodule.h"
#include "qel_export.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

class QEL_EXPORT BitstreamUpdaterModule_v3 : public BitstreamUpdaterModule {
public:
    /// The record's metadata is not read.
    BitstreamUpdaterModule_v3(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                              std::shared_ptr<const Node> node);
    ~BitstreamUpdaterModule_v3() override;

    /// The transfer described above. False: the image was written to its
    /// end; true: refused or failed (logged). A lost link throws
    /// mme_defs::device_disconnected.
    bool write(std::istream& in, fileFormat format) override;
    /// Image pages written by the running or last write, times 256 (the
    /// padded last page counts in full).
    std::size_t progress() override;

private:
    /// Writes the final-page flag; true on failure (logged).
    bool setFinal(bool value);
    /// Writes one page of 256 bytes, retrying slave errors; true on failure
    /// (logged).
    bool writePage(const std::vector<uint8_t>& page);

    const uint32_t pageSize = 256;
    std::atomic<uint32_t> pagesWritten{0};
};
