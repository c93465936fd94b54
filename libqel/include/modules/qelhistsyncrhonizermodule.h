#pragma once
// QelHistSynchronizerModule: the block that lets several histogrammers start
// and stop at one instant. It holds one enable bit per histogrammer in four
// bitmask words; writing the words stages a change, and one apply command
// makes every staged bit take effect together. A histogrammer whose bit is
// clear is held; one whose bit is set runs as its own enable register says.
//
// After loading, every bit is set and applied, so histogrammers run freely
// until a histogram group takes their bits over.
//
// No copy of the bitmasks is kept: every change reads the words back from
// the board. Changes take no lock; one synchronizer's bits must not be
// changed from several threads at once (histogram groups run on their
// caller's thread).

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <vector>

class QEL_EXPORT QelHistSynchronizerModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0xF09F94AB;
    static constexpr char NAME[] = "Qel Histogram Synchronizer";
    /// Highest bit number the four bitmask words hold.
    static constexpr uint32_t MAX_BIT = 127;

    /// Checks the type identifier and the presence, sets all bits and
    /// applies them.
    QelHistSynchronizerModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                              std::shared_ptr<const Node> node);
    /// Writes nothing: the bits stay as they are on the board.
    ~QelHistSynchronizerModule() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    /// Makes the staged bitmask words take effect (writes the command key to
    /// the apply register).
    void apply();
    /// Stages one bit: read-modify-write of the word that holds it. A bit
    /// above MAX_BIT: std::invalid_argument("Invalid bit number") before any
    /// bus access.
    void setBit(uint32_t bit, bool value);
    /// Stages several bits: reads the four words, changes the listed bits,
    /// writes the four words back in order. Any bit above MAX_BIT:
    /// std::invalid_argument("Invalid bit number") before any bus access. An
    /// empty list rewrites the words unchanged.
    void setBit(std::vector<uint32_t> bits, bool value);

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};
