#pragma once
// IIC_LMK61E2: a TI LMK61E2 programmable oscillator behind the I2C bridge.
// Its register fields are 53 named properties (Regs) read and written by
// name; setFrequency programs an integer-N setting, getFrequency reads the
// frequency back from the registers, write2EEPROM commits the registers to
// the chip's EEPROM.
//
// The chip's I2C address is the low 16 bits of the record's hwAddr; the
// record's parent must be the IIC2AXI bridge (bad_parent otherwise).
//
// Failures: a bridge error in a register access (or a read answered with
// fewer bytes) is logged at error level with what failed and why, then
// thrown as CommunicationException built from the address 0x12C alone; a
// lost link mme_defs::device_disconnected.
//
// Threads: no lock; a field write is a read and a write of the chip with
// nothing held between. Use one module from one thread at a time.

#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>

class QEL_EXPORT IIC_LMK61E2 : public OscillatorModule, public IIC2AXI::IICDevice {
public:
    static constexpr uint32_t TID = 0x12C02000;
    static constexpr char NAME[] = "LMK61E2 Oscillator Module";

    /// The chip's properties (unscoped: compared with integers). A property
    /// spans one or more registers, most significant byte first; the comment
    /// gives the first register and the bits (whole registers when none).
    enum Regs : uint32_t {
        VNDRID = 0,              ///< R0, 2 bytes, read-only
        PRODID = 1,              ///< R2, read-only
        VID_PID = 2,             ///< R0, 3 bytes, read-only
        REVID = 3,               ///< R3, read-only
        SLAVEADR = 4,            ///< R8, read-only
        EEREV = 5,               ///< R9, read-only
        DEV_CTL = 6,             ///< R10
        PLL_PDN = 7,             ///< R10 bit 6
        ENCAL = 8,               ///< R10 bit 1
        AUTOSTRT = 9,            ///< R10 bit 0
        XO_CAPCTRL = 10,         ///< R16, 2 bytes
        DIFF_CTL = 11,           ///< R21
        DIFF_OUT_PD = 12,        ///< R21 bit 7
        OUT_SEL = 13,            ///< R21 bits 1..0
        OUT_DIV = 14,            ///< R22, 2 bytes
        PLL_NDIV = 15,           ///< R25, 2 bytes
        PLL_NUM = 16,            ///< R27, 3 bytes
        PLL_DEN = 17,            ///< R30, 3 bytes
        PLL_MASHCTRL = 18,       ///< R33
        PLL_DTHRMODE = 19,       ///< R33 bits 3..2
        PLL_ORDER = 20,          ///< R33 bits 1..0
        PLL_CTRL0 = 21,          ///< R34
        PLL_D = 22,              ///< R34 bit 5
        PLL_CP = 23,             ///< R34 bits 3..0
        PLL_CTRL1 = 24,          ///< R35
        PLL_CP_PHASE_SHIFT = 25, ///< R35 bits 6..4
        PLL_ENABLE_C3 = 26,      ///< R35 bits 2..0
        PLL_LF_R2 = 27,          ///< R36
        PLL_LF_C1 = 28,          ///< R37
        PLL_LF_R3 = 29,          ///< R38
        PLL_LF_C3 = 30,          ///< R39
        PLL_CALCTRL = 31,        ///< R42
        PLL_CLSDWAIT = 32,       ///< R42 bits 3..2
        PLL_VCOWAIT = 33,        ///< R42 bits 1..0
        NVMSCRC = 34,            ///< R47, read-only
        NVMCNT = 35,             ///< R48, read-only: EEPROM writes so far
        NVMCTL = 36,             ///< R49
        REGCOMMIT = 37,          ///< R49 bit 6
        NVMCRCERR = 38,          ///< R49 bit 5, read-only
        NVMAUTOCRC = 39,         ///< R49 bit 4
        NVMCOMMIT = 40,          ///< R49 bit 3
        NVMBUSY = 41,            ///< R49 bit 2, read-only
        NVMERASE = 42,           ///< R49 bit 1
        NVMPROG = 43,            ///< R49 bit 0
        NVMLCRC = 44,            ///< R50
        MEMADR = 45,             ///< R51
        NVMDAT = 46,             ///< R52, read-only
        RAMDAT = 47,             ///< R53
        NVMUNLK = 48,            ///< R56
        INT_LIVE = 49,           ///< R66, read-only
        LOL = 50,                ///< R66, read-only (the whole register, as INT_LIVE)
        CAL = 51,                ///< R66, read-only (the whole register)
        SWR2PLL = 52,            ///< R72
    };
    static constexpr uint32_t REG_COUNT = 53;

    /// The factory's constructor: binds to the parent bridge, checks the
    /// type identifier and that the chip answers as vendor and product
    /// 0x100B33 (not_present otherwise).
    IIC_LMK61E2(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                std::shared_ptr<const Node> node);
    ~IIC_LMK61E2() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// The property's value. A property number outside Regs:
    /// std::invalid_argument, no bus access.
    uint64_t readRegister(Regs property);
    /// Writes the property: a whole-register property is written without
    /// reading, a field by reading its registers and changing only its bits.
    /// Read-only: std::invalid_argument "Can't write in read only register";
    /// a value wider than the property: std::invalid_argument; both before
    /// any bus access.
    void writeRegister(Regs property, uint64_t value);

    /// Programs the integer-N setting nearest to `frequency` (feedback
    /// divider 46..56, output divider 5..511, 100 MHz reference with the
    /// doubler on) and returns the frequency read back from the chip. A
    /// request that is not finite and positive: std::invalid_argument, no
    /// bus access. Requests outside frequency_range end at its limits.
    double setFrequency(double frequency) override;
    /// Reference × PLL_NDIV / OUT_DIV, from the registers (reference 100 MHz
    /// when PLL_D is set, else 50 MHz).
    double getFrequency() override;

    /// Commits the registers to the chip's EEPROM and returns the number of
    /// EEPROM writes including this one. The EEPROM takes a limited number of
    /// writes, which the module does not enforce; it does not wait for the
    /// chip to finish (NVMBUSY).
    uint32_t write2EEPROM();

protected:
    /// VID_PID equals 0x100B33.
    bool isPresent() override;

private:
    std::unique_ptr<std::vector<uint32_t>> readBytes(uint8_t first, uint16_t count);
    void writeBytes(uint8_t first, std::vector<uint32_t> bytes);
};
