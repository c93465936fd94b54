/*
 * Writes an image to flash by sending it page by page through a window in the module's address
 * space. The whole image is loaded and checked first, so a bad file never reaches the hardware. A
 * blank page opens the transfer and a short, padded page ends it, both sent with the finalPage
 * register set. The bool results are true on failure, after the error has been logged.
 */
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"

#include "qellogging.h"
#include "updater_timing.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint32_t FINAL_PAGE = 0x08;
constexpr uint32_t PAGE_WINDOW = 0x100;
constexpr int MAX_ATTEMPTS = 50;
constexpr std::chrono::microseconds FLAG_PAUSE = std::chrono::milliseconds(1500);
constexpr std::chrono::microseconds PAGE_PAUSE{400};
constexpr std::chrono::microseconds SLVERR_PAUSE = std::chrono::milliseconds(500);

static_assert(std::endian::native == std::endian::little, "pages are packed by copying little-endian words");

}  // namespace

BitstreamUpdaterModule_v3::BitstreamUpdaterModule_v3(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                     QelSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule(vorn, instance, backend, parent, std::move(node), Version(3, 0, 0)) {
    QEL_LOG_DEBUG("Created BitstreamUpdaterModule_v3");
}

BitstreamUpdaterModule_v3::~BitstreamUpdaterModule_v3() = default;

std::size_t BitstreamUpdaterModule_v3::progress() {
    // Counts whole pages, padding included: with 256-byte pages a 1000-byte image ends at 1024.
    // The blank opening page isn't counted.
    return std::size_t{pagesWritten.load()} * pageSize;
}

bool BitstreamUpdaterModule_v3::write(std::istream& in, fileFormat format) {
    std::vector<uint8_t> image;
    if (loadImage(in, format, qel_updater::pageWindowImageLimit(), image)) return true;
    pagesWritten = 0;

    std::vector<uint8_t> page(pageSize, 0xFF);
    // The opening page of 0xFF goes out with finalPage set; the flag must be cleared again before
    // image data follows, or the first data page would be sent as a final one.
    if (setFinal(true) || writePage(page)) return true;
    qel_updater::pause(FLAG_PAUSE);
    if (setFinal(false)) return true;

    // The last page is always short: an image that fills its last page is
    // followed by one of 0xFF only, which marks the end.
    for (std::size_t at = 0;; at += pageSize) {
        // Cannot underflow: the loop ends at the first short page, so at never passes
        // image.size(). A 512-byte image with 256-byte pages gives c = 256, 256, 0.
        const std::size_t c = std::min<std::size_t>(pageSize, image.size() - at);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), c, page.begin());
        const bool last = c < pageSize;
        if (last) {
            QEL_LOG_TRACE("Last page: padding with {:d} bytes of 0xff and setting finalPage bit", pageSize - c);
            std::fill(page.begin() + static_cast<std::ptrdiff_t>(c), page.end(), 0xFF);
            // Waits before raising the flag, after the full pages already sent.
            qel_updater::pause(FLAG_PAUSE);
            if (setFinal(true)) return true;
        }
        if (writePage(page)) return true;
        const uint32_t written = ++pagesWritten;
        if (written == 1 || written % 100 == 0) QEL_LOG_TRACE("Writing page {:d}", written);
        if (last) break;
    }

    qel_updater::pause(FLAG_PAUSE);
    if (setFinal(false)) return true;
    QEL_LOG_DEBUG("Input file reached eof without errors");
    return false;
}

bool BitstreamUpdaterModule_v3::setFinal(bool value) {
    auto data = std::make_shared<const std::vector<uint32_t>>(1, value ? 1u : 0u);
    const std::error_code ec = vorn.write(hwAddr + FINAL_PAGE, std::move(data), mme_common::BurstType::INCR).get();
    if (ec != make_error_code(mme_error::no_error)) {
        QEL_LOG_ERROR("Writing finalPage register returned {:s}", ec.message());
        return true;
    }
    QEL_LOG_TRACE("finalPage register set to {:d}", value ? 1 : 0);
    return false;
}

bool BitstreamUpdaterModule_v3::writePage(const std::vector<uint8_t>& page) {
    auto words = std::make_shared<std::vector<uint32_t>>(pageSize / 4);
    // Bytes 01 02 03 04 become the word 0x04030201. pageSize must be a multiple of 4, or the copy
    // would run past the words.
    std::memcpy(words->data(), page.data(), pageSize);
    std::shared_ptr<const std::vector<uint32_t>> data = std::move(words);

    const std::error_code ok = make_error_code(mme_error::no_error);
    const std::error_code slave = make_error_code(mme_error::slave_error);
    for (int attempt = 1;; ++attempt) {
        // Each attempt sends the same shared buffer, so a retry repeats the page exactly.
        const std::error_code ec = vorn.write(hwAddr + PAGE_WINDOW, data, mme_common::BurstType::INCR).get();
        if (ec == ok) {
            qel_updater::pause(PAGE_PAUSE);
            return false;
        }
        if (ec != slave) {
            QEL_LOG_ERROR("Writing page returned {:s}", ec.message());
            return true;
        }
        QEL_LOG_TRACE("Page write returned SLVERR. This is fine!! Waiting.");
        // Checked before the pause, so giving up comes after 50 attempts and 49 pauses, 24.5 s of
        // waiting in all.
        if (attempt == MAX_ATTEMPTS) {
            QEL_LOG_ERROR("While writing pages I've received {:d} SLVERRs. Giveup.", attempt);
            return true;
        }
        qel_updater::pause(SLVERR_PAUSE);
    }
}
