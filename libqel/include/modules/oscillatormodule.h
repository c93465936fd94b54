#pragma once
// OscillatorModule: the abstract base of the board's programmable clock
// sources (IIC_LMK61E2, IIC_SI5338). It carries the range of frequencies the
// chip can produce and declares setting and reading the output frequency.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <memory>
#include <utility>

class QEL_EXPORT OscillatorModule : public QelSoftwareModule {
public:
    ~OscillatorModule() override;

    /// Lowest and highest frequency the oscillator can produce, in Hz.
    const std::pair<double, double> frequency_range;

    /// Programs the output as close to `frequency` (Hz) as the chip allows;
    /// returns the frequency set.
    virtual double setFrequency(double frequency) = 0;
    /// The output frequency in Hz.
    virtual double getFrequency() = 0;

protected:
    OscillatorModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node, Version supported, std::pair<double, double> frequency_range);
};
