/*
 * Picks the updater object that fits the hardware, and holds the checks common to them all. The
 * factory decides first by the node's major version and then, for version 4, by the memory part
 * named in the metadata. An unknown part, or metadata that cannot be decoded, still yields a
 * generic version 4 updater, whereas other major versions are refused with an exception.
 */
#include "modules/bitstreamupdatermodule.h"

#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/bitstreamupdater/S25FLxxxSxxxxxx0.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "qelexceptions.h"
#include "qellogging.h"

BitstreamUpdaterModule::BitstreamUpdaterModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                               QelSoftwareModule* const parent, std::shared_ptr<const Node> node,
                                               Version software)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), software) {
    checkTypeID();
    checkPresence();
}

BitstreamUpdaterModule::~BitstreamUpdaterModule() = default;

const char* BitstreamUpdaterModule::name() const {
    return NAME;
}

uint32_t BitstreamUpdaterModule::typeID() const {
    return TID;
}

std::unique_ptr<BitstreamUpdaterModule> BitstreamUpdaterModule::create(Vorn& vorn, uint32_t instance,
                                                                       QelBackend& backend,
                                                                       QelSoftwareModule* const parent,
                                                                       std::shared_ptr<const Node> node) {
    if (!node) throw std::invalid_argument("BitstreamUpdaterModule::create: null node");
    const Version hardware = node->version;
    // Moving node is fine here because this branch returns at once, and hardware is a copy.
    if (hardware.major == 3)
        return std::make_unique<BitstreamUpdaterModule_v3>(vorn, instance, backend, parent, std::move(node));
    if (hardware.major != 4) throw VersionException(node->hwAddr, hardware);

    try {
        const std::string part = node->getMetadataString(6, 16);
        QEL_LOG_TRACE("SPI Memory part: {:s}", part);
        // The comparison covers the whole string, percent signs included, so a bare "S25FL064L"
        // would get the generic updater.
        if (part == "S25FL064L%%%%%%%")
            return std::make_unique<SPIMemory::S25FL064L>(vorn, instance, backend, parent, node);
        if (part == "S25FL256Sxxxxxx0" || part == "S25FL128Sxxxxxx0")
            return std::make_unique<SPIMemory::S25FLxxxSxxxxxx0>(vorn, instance, backend, parent, node);
        QEL_LOG_TRACE("Using generic memory part");
        // node is copied, not moved, throughout the try block, because the fallback after the
        // catch still needs it. Exceptions other than std::out_of_range go on to the caller.
        return std::make_unique<BitstreamUpdaterModule_v4>(vorn, instance, backend, parent, node, 0);
    } catch (const std::out_of_range&) {
        // A part object that failed after registering its status range has
        // removed it again (its base's destructor) by now.
        QEL_LOG_WARN("Failed decoding memory part, using generic");
    }
    return std::make_unique<BitstreamUpdaterModule_v4>(vorn, instance, backend, parent, std::move(node), 0);
}
