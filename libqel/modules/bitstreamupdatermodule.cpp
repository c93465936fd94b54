#include "modules/bitstreamupdatermodule.h"

#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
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
    if (hardware.major == 3)
        return std::make_unique<BitstreamUpdaterModule_v3>(vorn, instance, backend, parent, std::move(node));
    throw VersionException(node->hwAddr, hardware);
}
