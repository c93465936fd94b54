#pragma once
// IIC_IRPS5401: an IRPS5401 power-management chip (four switching regulators
// A..D and a linear regulator, LDO) on the PMBus behind the I2C bridge. It
// only reads: each operation selects the regulator's page (PMBus PAGE) and
// reads voltages, currents, powers, the temperature or the status registers.
//
// The chip's I2C address is the low 16 bits of the record's hwAddr; the
// record's parent must be the IIC2AXI bridge (bad_parent otherwise).
//
// Failures: a page selection the bridge refuses: std::runtime_error "Error
// while changing page"; SMBus read failures: the std::runtime_error of
// SMBUSDevice ("I2C read returned error", "SMBUS block length mismatch"); a
// lost link: mme_defs::device_disconnected.
//
// Threads: no lock; a page selection and the reads after it are separate
// transfers. Use one module from one thread at a time.

#include "modules/iicmodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <vector>

class QEL_EXPORT IIC_IRPS5401 : public QelSoftwareModule, public IIC2AXI::SMBUSDevice {
public:
    static constexpr uint32_t TID = 0x12C05401;
    static constexpr char NAME[] = "IRPS5401 PMIC";

    /// The regulators, by PMBus page (unscoped: compared with integers).
    enum Regulator : uint8_t { A = 0, B = 1, C = 2, D = 3, LDO = 4 };

    struct Reading {
        double V;  ///< volts
        double I;  ///< amperes
        double P;  ///< watts
    };
    struct Readings {
        Reading in;   ///< input side
        Reading out;  ///< output side
        /// Not read by getReadings (NaN); getTemperature gives it.
        double temp;
    };

    /// The PMBus commands read.
    struct Regs {
        using R = IIC2AXI::SMBUSDevice::Register;
        using T = IIC2AXI::SMBUSDevice::TransferType;
        using D = IIC2AXI::SMBUSDevice::DataType;
        static constexpr R READ_PIN{0x97, 2, T::WORD, D::LINEAR11};
        static constexpr R READ_POUT{0x96, 2, T::WORD, D::LINEAR11};
        static constexpr R READ_IOUT{0x8C, 2, T::WORD, D::LINEAR11};
        /// Its raw value is used: the output voltage is in the linear format
        /// of VOUT_MODE.
        static constexpr R READ_VOUT{0x8B, 2, T::WORD, D::LINEAR11};
        static constexpr R READ_IIN{0x89, 2, T::WORD, D::LINEAR11};
        static constexpr R READ_VIN{0x88, 2, T::WORD, D::LINEAR11};
        static constexpr R VOUT_MODE{0x20, 1, T::BYTE, D::RAW};
        static constexpr R READ_TEMPERATURE_1{0x8D, 2, T::WORD, D::LINEAR11};
        static constexpr R MFR_MODEL{0x9A, 4, T::BLOCK, D::RAW};
        static constexpr R MFR_ID{0x99, 3, T::BLOCK, D::RAW};
    };

    /// Faults and warnings of the status registers (unscoped: compared with
    /// integers); texts in Fault_description.
    enum Fault : uint32_t {
        VOUT_OV_FAULT = 0,
        VOUT_OV_WARNING = 1,
        VOUT_UV_WARNING = 2,
        VOUT_UV_FAULT = 3,
        VOUT_MAX = 4,
        TON_MAX_FAULT = 5,
        IOUT_OC_FAULT = 6,
        IOUT_OC_WARNING = 7,
        VIN_OV_FAULT = 8,
        VIN_UV_WARNING = 9,
        VIN_UV_FAULT = 10,
        OT_FAULT = 11,
        OT_WARNING = 12,
        POWER_GOOD = 13,
        OFF = 14,
        CML = 15,
        UNKNWON = 16,
        OKAY = 17,
    };
    static constexpr const char* Fault_description[18] = {
        "Output overvoltage fault",     "Output overvoltage warning",    "Output undervoltage warning",
        "Output undervoltage fault",    "Set voltage exceeds VOUT_MAX",  "TON_MAX_FAULT",
        "Output overcurrent fault",     "Output overcurrent warning",    "Input overvoltage fault",
        "Input undervoltage warning",   "Input undervoltage fault",      "Over temperature fault",
        "Over temperature warning",     "Output power is not good",      "Power conversion disabled",
        "Logic or communication error", "Unknown error",                 "No errors or warnings",
    };

    /// The factory's constructor: binds to the parent bridge, checks the
    /// type identifier and the chip's identity (MFR_ID 0x4952, MFR_MODEL
    /// 0x52; not_present otherwise, after two error lines), then reads
    /// VOUT_MODE.
    IIC_IRPS5401(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                 std::shared_ptr<const Node> node);
    ~IIC_IRPS5401() override;

    const char* name() const override;
    uint32_t typeID() const override;

    /// Input voltage, current and power, output voltage, current and power
    /// of regulator `r` (the LDO's input current is not measured: NaN);
    /// `temp` is NaN.
    Readings getReadings(Regulator r);
    /// The temperature of regulator `r`'s page, in degrees Celsius.
    double getTemperature(Regulator r);
    /// The faults and warnings set for regulator `r`, in enumerator order;
    /// empty when none (OKAY is never listed).
    std::vector<Fault> getStatus(Regulator r);

private:
    bool isPresent() override;
    void selectPage(Regulator r);
};
