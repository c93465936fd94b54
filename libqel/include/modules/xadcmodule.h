#pragma once
// XADCModule: the FPGA's system monitor (Xilinx XADC), which measures the die
// temperature, the supply voltages and up to 16 auxiliary analog inputs.
// Each result is a 12-bit code in bits 15..4 of its register word; the module
// reads one register per call and converts the code. It keeps no state and
// configures nothing.
//
// Registers (offsets from hwAddr, one 32-bit word each):
//   0x200 + 4 c   main channel c (main_channels order; 0x200 is the current
//                 temperature)
//   0x240 + 4 k   auxiliary input k (0..15)
//   0x280         highest temperature recorded
//   0x290         lowest temperature recorded
//
// Threads: each operation is one blocking register read; any thread but the
// link's reader thread may call it.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>

class QEL_EXPORT XADCModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x58414443;  // "XADC"
    static constexpr char NAME[] = "XADC";

    // Unscoped with a fixed underlying type: callers compare them with
    // integers and may pass any value, which the operations then check.

    /// The monitor's main channels, in register order.
    enum main_channels : uint32_t {
        TEMPERATURE = 0,
        VCC_INT = 1,
        VCC_AUX = 2,
        V_INPUT = 3,
        V_REF_P = 4,
        V_REF_N = 5,
        V_BRAM = 6,
    };
    /// Which temperature getTemperature reads.
    enum minmax : uint32_t { MIN = 0, MAX = 1, CURRENT = 2 };

    /// The factory's constructor: checks the record's type identifier; no bus
    /// access (BadMagicException on a mismatch).
    XADCModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node);
    ~XADCModule() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// The 12-bit code of main channel `c`. A channel above V_BRAM:
    /// std::invalid_argument "No such ADC channel", nothing read.
    /// Read errors: CommunicationException; a lost link:
    /// mme_defs::device_disconnected.
    uint16_t read_raw(main_channels c);
    /// Main channel `c` in volts: code × (1 / 4096) × 3.0. TEMPERATURE gets
    /// the same formula (use getTemperature for degrees).
    double read(main_channels c);
    /// The 12-bit code of auxiliary input `k` (0..15); above 15:
    /// std::invalid_argument "No such ADC channel", nothing read.
    uint16_t read_aux_raw(uint32_t k);
    /// Auxiliary input `k` in volts, as read().
    double read_aux(uint32_t k);
    /// Degrees Celsius: code × 503.975 × (1 / 4096) − 273.15, of the lowest
    /// (MIN), highest (MAX) or current (CURRENT, and any other value)
    /// temperature.
    double getTemperature(minmax which);

private:
    uint16_t code(uint32_t offset);
};
