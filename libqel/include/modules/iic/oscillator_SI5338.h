#pragma once
// IIC_SI5338: a Silicon Labs Si5338 clock generator behind the I2C bridge.
// It is programmed from a register file (comma-separated address, value,
// mask per line, as clock-planning tools export it) by loadFromCSV, which
// runs the chip's programming sequence around those writes. Single registers
// are read and written with masks; the chip's two register pages (register
// 255, PAGE_SEL, selects them; addresses 256..511 name page 1) are switched
// as needed and the page last selected is cached.
//
// The chip's I2C address is the low 16 bits of the record's hwAddr; the
// record's parent must be the IIC2AXI bridge (bad_parent otherwise).
//
// Failures: a bridge error (or a read answered with other than one byte) is
// logged at error level with what failed and why, then thrown as
// CommunicationException built from the register on the wire alone (for a
// page switch: the requested address; its text names that address); an
// address above 511: std::invalid_argument "Invalid register address",
// before any bus access; a lost link: mme_defs::device_disconnected.
//
// Threads: no lock; the cached page is plain state. Use one module from one
// thread at a time.

#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"
#include "qel_export.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <system_error>
#include <vector>

class QEL_EXPORT IIC_SI5338 : public OscillatorModule, public IIC2AXI::IICDevice {
public:
    static constexpr uint32_t TID = 0x12C03000;
    static constexpr char NAME[] = "SI5338 Oscillator Module";

    /// One register write: address 0..511 (256 and up on page 1), the value
    /// and the bits of the register to change.
    struct reg_t {
        uint16_t address;
        uint8_t value;
        uint8_t mask;
    };
    static_assert(sizeof(reg_t) == 4, "reg_t is packed in 32 bits");

    /// The factory's constructor: binds to the parent bridge, checks the
    /// type identifier and the chip's identity (register 2, bits 5..0 =
    /// 0x26; not_present otherwise), then selects page 0.
    IIC_SI5338(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node);
    ~IIC_SI5338() override;

    const char* name() const override;
    uint32_t typeID() const override;

    uint8_t readRegister(uint16_t address);
    /// Changes the bits of `mask` to those of `value`: mask 0 does nothing,
    /// 0xFF writes without reading, any other mask reads the register first.
    /// Writing PAGE_SEL (255 or 511) by hand moves the cached page, with a
    /// warning.
    void writeRegister(uint16_t address, uint8_t value, uint8_t mask);
    void writeRegister(reg_t r);
    /// Each record in order; every address is checked before the first.
    void writeRegister(const std::vector<reg_t>& registers);

    /// Programs the chip from a register file (see docs/peripherals.md for the
    /// format; a last line without a newline is read). The whole file is read
    /// first; a stream that is failed on entry or ends with a read error
    /// throws std::runtime_error "Register file cannot be read", a stream
    /// holding more than 2 MiB (si5338_file::MAX_FILE_BYTES; a device such
    /// as /dev/zero) std::invalid_argument "Register file refused: more than
    /// 2097152 bytes" once that much is read, a file without a single
    /// register std::invalid_argument "Register file contains no register",
    /// all before any chip access. Then: outputs and
    /// loss-of-lock detection off, the registers written in file order, the
    /// input clock awaited, soft reset, loss-of-lock detection on, PLL lock
    /// and calibration awaited, calibration values copied, multisynth reset,
    /// outputs on. Each wait ends after 5 s with an error line and
    /// std::runtime_error "Timeout waiting for valid input clock" or
    /// "Timeout waiting for PLL lock"; after any failure part-way the
    /// outputs stay disabled. With `ignore_PAGE_SEL` a PAGE_SEL record is an
    /// ordinary write instead of a page switch for the records after it.
    void loadFromCSV(std::istream& file, bool ignore_PAGE_SEL);

    /// Not available on this chip: std::logic_error.
    double setFrequency(double frequency) override;
    double getFrequency() override;

protected:
    /// Register 2, bits 5..0, equals 0x26.
    bool isPresent() override;

private:
    /// Selects the page of `address` (writing PAGE_SEL only on a change or
    /// when forced) and returns the register number on the wire.
    uint8_t set_PAGE_SEL(uint16_t address, bool force);
    void writeDirect(uint8_t reg, uint8_t value, uint32_t errorAddress);
    /// One register on the wire, on the page selected.
    uint8_t readByte(uint8_t reg) const;
    /// The error line of a failed transfer, then its exception.
    [[noreturn]] void failed(uint32_t errorAddress, const char* what, std::error_code ec) const;
    void waitStatusClear(uint8_t bits, const char* timeoutMessage);

    /// The page selected in the chip, as far as this module knows.
    bool page = false;
};
