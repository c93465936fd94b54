/*
 * Hands the construction arguments and the supported version to QelSoftwareModule and keeps the
 * caller's frequency range as given, with no conversion.
 */
#include "modules/oscillatormodule.h"

OscillatorModule::OscillatorModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                   QelSoftwareModule* const parent, std::shared_ptr<const Node> node,
                                   Version supported, std::pair<double, double> frequency_range)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), supported),
      frequency_range(frequency_range) {}

OscillatorModule::~OscillatorModule() = default;
