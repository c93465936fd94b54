#include "modules/iic/iicmemory.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace {

constexpr std::size_t READ_CHUNK = 16;
// A page larger than one device window (256 registers) would make one chunk
// span two devices.
constexpr uint32_t MAX_PAGE = 256;

}  // namespace

IICMemory::IICMemory(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)) {
    checkTypeID();
    if (!parent) {
        QEL_LOG_ERROR("IIC memory can not be orphane - Please make me a children of IIC2AXI Module");
        throw bad_parent();
    }
    bridge = dynamic_cast<IIC2AXI*>(parent);
    if (parent->typeID() != IIC2AXI::TID || !bridge) {
        QEL_LOG_ERROR("My parent is not a IIC2AXI (TID = 0x{:08x})", parent->typeID());
        throw bad_parent();
    }
    const std::size_t words = this->node->metadata.size();
    if (words < 4) {
        QEL_LOG_ERROR(
            "Missing required metadata: needs 4 (memory ID, memory size, page size, write cycle time), found only {:d}",
            words);
        throw missing_required_metadata();
    }
    // Chunks end at page boundaries computed with pageSize - 1 as a mask: a
    // page size of 0 never advances, and one that is not a power of two or
    // larger than a device window lets a chunk wrap inside the chip's page.
    const uint32_t page = pageSize();
    if (page == 0 || (page & (page - 1)) != 0 || page > MAX_PAGE) {
        const std::string text = fmt::format("Invalid memory page size (metadata word 2): {:d} bytes", page);
        QEL_LOG_ERROR("{:s}", text);
        throw std::out_of_range(text);
    }
}

IICMemory::~IICMemory() = default;

uint32_t IICMemory::memoryID() const { return node->getMetadata(0); }
uint32_t IICMemory::size() const { return node->getMetadata(1); }
uint32_t IICMemory::pageSize() const { return node->getMetadata(2); }
std::chrono::milliseconds IICMemory::writeCycleTime() const { return std::chrono::milliseconds(node->getMetadata(3)); }

uint16_t IICMemory::device(uint32_t address) const {
    return static_cast<uint16_t>((address >> 8) + (hwAddr & 0xFFFF));
}

std::pair<std::error_code, std::unique_ptr<std::vector<uint8_t>>> IICMemory::read(uint32_t address,
                                                                                  uint32_t count) const {
    if (static_cast<uint64_t>(address) + count > size()) return {std::make_error_code(std::errc::bad_address), nullptr};
    auto result = std::make_unique<std::vector<uint8_t>>(count, 0);
    for (uint32_t off = 0; off < count; off += READ_CHUNK) {
        const uint32_t n = std::min<uint32_t>(count - off, READ_CHUNK);
        const uint32_t a = address + off;
        QEL_LOG_TRACE("Reading chunk from memory at slave 0x{:02x}: 0x{:x} --> 0x{:x}", hwAddr, a, a + n - 1);
        auto [ec, words] = bridge->read(device(a), static_cast<uint8_t>(a & 0xFF), static_cast<uint16_t>(n));
        if (ec) return {ec, std::move(result)};
        // Code 0 comes with exactly n words.
        for (uint32_t i = 0; i < n; ++i) (*result)[off + i] = static_cast<uint8_t>((*words)[i] & 0xFF);
    }
    return {std::error_code(), std::move(result)};
}

std::error_code IICMemory::write(uint32_t address, std::shared_ptr<const std::vector<uint8_t>> data) {
    const std::size_t total = data ? data->size() : 0;
    if (static_cast<uint64_t>(address) + total > size()) return std::make_error_code(std::errc::bad_address);
    const uint32_t page = pageSize();
    const std::chrono::milliseconds pause = writeCycleTime();
    std::shared_ptr<std::vector<uint32_t>> buffer;
    std::error_code ec;
    uint32_t a = address;
    std::size_t done = 0;
    while (done < total) {
        const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(total - done, page - (a & (page - 1))));
        QEL_LOG_TRACE("Writing chunk to memory at slave 0x{:02x}: 0x{:x} --> 0x{:x}", hwAddr, a, a + n);
        // The link may still hold the words of an earlier request that timed
        // out: refill the buffer only when nobody else does.
        if (!buffer || buffer.use_count() != 1) buffer = std::make_shared<std::vector<uint32_t>>();
        buffer->assign(data->begin() + static_cast<std::ptrdiff_t>(done),
                       data->begin() + static_cast<std::ptrdiff_t>(done + n));
        ec = bridge->write(device(a), static_cast<uint8_t>(a & 0xFF), buffer);
        // sleep_for resumes after a signal for the time that remains.
        if (pause > std::chrono::milliseconds(0)) std::this_thread::sleep_for(pause);
        if (ec) return ec;
        a += n;
        done += n;
    }
    return ec;
}
