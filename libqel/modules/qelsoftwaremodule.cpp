/*
 * Ties a software object to one hardware module: a node record supplies the address, type ID,
 * version and metadata words, and register traffic goes through a Vorn. Construction takes address
 * and version from the node, while the identity checks run only when called. checkTypeID compares
 * the node's record, whereas isPresent and checkPresence read the word at the module's address.
 * All reads end in readWordInternal, which waits for the reply and turns bus errors and short
 * replies into CommunicationException.
 */
#include "modules/qelsoftwaremodule.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------
// Version and Node

std::string QelSoftwareModule::Version::to_string() const {
    return fmt::format("v{:d}.{:d}.{:d}", major, minor, revision);
}

QelSoftwareModule::Node::Node(uint32_t tid, uint32_t versionWord, uint32_t hwAddr, uint32_t size)
    : tid(tid), version(Version::fromWord(versionWord)), hwAddr(hwAddr), size(size) {}

uint32_t QelSoftwareModule::Node::getMetadata(std::size_t i) const {
    if (i < metadata.size()) return metadata[i];
    QEL_LOG_ERROR("Not enough metadata for module at 0x{:08x}, failed access to metadata with index {:d}", hwAddr, i);
    return metadata.at(i);  // throws std::out_of_range
}

// Here first is a word index but count is in bytes. Each word is unpacked from its most
// significant byte down, so 0x41424344 yields "ABCD". Zero bytes are kept, and the result is
// exactly count long.
std::string QelSoftwareModule::Node::getMetadataString(std::size_t first, std::size_t count) const {
    if (count == 0) return {};
    // Check that every word exists before allocating: a count taken from the
    // board may ask for gigabytes.
    const std::size_t words = (count - 1) / 4 + 1;
    // Subtracting avoids the wrap that first + words could suffer, and the left test keeps the
    // subtraction from underflowing. With 3 metadata words, first = 2 and count = 5, words is 2
    // and 2 > 1 rejects the request.
    if (first >= metadata.size() || words > metadata.size() - first) {
        try {
            // The larger of the two is always out of range, so this call must throw and the
            // unpacking below is never reached.
            getMetadata(std::max(first, metadata.size()));
        } catch (const std::out_of_range&) {
            QEL_LOG_ERROR("Not enough metadata for module at 0x{:08x}, failed access to metadata with index {:d}",
                          hwAddr, first);
            throw;
        }
    }
    std::string text(count, '\0');
    // For n = 5 this takes word first + 1 shifted right by 16, its second byte.
    for (std::size_t n = 0; n < count; ++n)
        text[n] = static_cast<char>((metadata[first + n / 4] >> (8 * (3 - n % 4))) & 0xFF);
    return text;
}

// ---------------------------------------------------------------------------
// Module

namespace {

// Initialisers run in member declaration order, so hwAddr must stay declared ahead of
// hardwareVersion for this check to precede node->version.
const QelSoftwareModule::Node& requireNode(const std::shared_ptr<const QelSoftwareModule::Node>& node) {
    if (!node) throw std::invalid_argument("QelSoftwareModule: null node");
    return *node;
}

}  // namespace

// hwAddr and hardwareVersion are bound through the parameter: the member
// `node` is built last, and the parameter is moved into it.
QelSoftwareModule::QelSoftwareModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                     QelSoftwareModule* const parent, std::shared_ptr<const Node> node,
                                     Version software)
    : hwAddr(requireNode(node).hwAddr),
      softwareVersion(software),
      hardwareVersion(node->version),
      instance(instance),
      vorn(vorn),
      backend(backend),
      parent(parent),
      node(std::move(node)) {
    if (hardwareVersion.major != softwareVersion.major) {
        QEL_LOG_ERROR("Ignoring major version mismatch for module @ 0x{:8x} : Hardware: {:s} Software: {:s}.", hwAddr,
                      hardwareVersion.to_string(), softwareVersion.to_string());
        QEL_LOG_ERROR("\tThis module will probably not work properly.");
    }
}

QelSoftwareModule::~QelSoftwareModule() = default;

// False means the read worked but returned another ID; a failed read leaves as
// CommunicationException instead.
bool QelSoftwareModule::isPresent() {
    const uint32_t word = readWord(vorn, hwAddr);
    if (word == typeID()) return true;
    QEL_LOG_ERROR("Bad magic at address 0x{:08x}: got 0x{:08x} instead of 0x{:08x}", hwAddr, word, typeID());
    return false;
}

void QelSoftwareModule::checkPresence() {
    if (!isPresent()) throw not_present();
}

void QelSoftwareModule::checkTypeID() {
    if (node->tid == typeID()) return;
    QEL_LOG_ERROR("Allocated module with bad typeID. Created class with TID = 0x{:08x} but got TID = 0x{:08x}",
                  typeID(), node->tid);
    throw BadMagicException(hwAddr, 0);
}

// ---------------------------------------------------------------------------
// Register access

std::vector<uint32_t> QelSoftwareModule::readWordInternal(Vorn& vorn, uint32_t address, uint32_t count,
                                                          bool allowFallback, uint32_t fallback) {
    // A dropped request surfaces from get() as mme_defs::device_disconnected,
    // a closed link from read() itself; neither is logged.
    auto [ec, data] = vorn.read(address, count, mme_common::BurstType::INCR).get();
    if (!ec) {
        // A longer reply is returned whole. The explicit move matters because a structured binding
        // is not moved implicitly on return.
        if (data.size() >= count) return std::move(data);
        // Both sizes are in bytes: 3 words received out of 4 gives 12 and 16.
        CommunicationException e(address, 2,
                                 std::vector<uint64_t>{uint64_t{data.size()} * 4, uint64_t{count} * 4});
        QEL_LOG_ERROR("Error while reading word @ 0x{:08x}: {:s}", address, e.what());
        throw e;
    }
    // Only these two bus errors are replaced by the fallback, without logging; others still throw.
    // The result holds one element whatever count was.
    if (allowFallback &&
        (ec == make_error_code(mme_error::slave_error) || ec == make_error_code(mme_error::decode_error)))
        return {fallback};
    QEL_LOG_ERROR("Error while reading word @ 0x{:08x}: {:s}", address, ec.message());
    throw CommunicationException(address, 1, ec);
}

uint32_t QelSoftwareModule::readWord(Vorn& vorn, uint32_t address) {
    return readWordInternal(vorn, address, 1, false, 0).front();
}

// The caller cannot tell a fallback from a register that holds the same value.
uint32_t QelSoftwareModule::readWord(Vorn& vorn, uint32_t address, uint32_t fallback) {
    return readWordInternal(vorn, address, 1, true, fallback).front();
}

std::unique_ptr<std::vector<uint32_t>> QelSoftwareModule::read(Vorn& vorn, uint32_t address, uint32_t count) {
    return std::make_unique<std::vector<uint32_t>>(readWordInternal(vorn, address, count, false, 0));
}

void QelSoftwareModule::writeWord(Vorn& vorn, uint32_t address, uint32_t value) {
    auto data = std::make_shared<const std::vector<uint32_t>>(1, value);
    // Waiting on get() means the write's outcome is known before returning.
    const std::error_code ec = vorn.write(address, std::move(data), mme_common::BurstType::INCR).get();
    if (!ec) return;
    QEL_LOG_ERROR("Error while writing word @ 0x{:08x}: {:s}", address, ec.message());
    throw CommunicationException(address, 1, ec);
}
