/*
 * Reads voltages, currents, powers, temperature and faults of the regulators in one PMIC over
 * SMBus. The reading, temperature and status calls first select the regulator's page and then read
 * the registers behind it. The page stays set in the chip between transfers, so calls for
 * different regulators must not overlap. Failed page changes throw, while a failed identity read
 * only makes the presence test false.
 */
#include "modules/iic/PMIC_IRPS5401.h"

#include "qellogging.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace {

using Register = IIC2AXI::SMBUSDevice::Register;
using T = IIC2AXI::SMBUSDevice::TransferType;
using D = IIC2AXI::SMBUSDevice::DataType;

constexpr uint8_t PAGE = 0x00;

// getStatus() reads these in order and files each value under its command, so a register used in
// FAULT_BITS must also be listed here.
constexpr Register STATUS_REGS[] = {
    {0x79, 2, T::WORD, D::RAW},  // STATUS_WORD
    {0x7A, 1, T::BYTE, D::RAW},  // STATUS_VOUT
    {0x7B, 1, T::BYTE, D::RAW},  // STATUS_IOUT
    {0x7C, 1, T::BYTE, D::RAW},  // STATUS_INPUT
    {0x7D, 1, T::BYTE, D::RAW},  // STATUS_TEMPERATURE
};

// Bit 0 is the least significant: {0x79, 11} tests mask 0x0800 of the 16-bit status word.
struct FaultBit {
    uint8_t reg;
    unsigned bit;
};

// Indexed by IIC_IRPS5401::Fault, OKAY excluded.
constexpr FaultBit FAULT_BITS[] = {
    {0x7A, 7}, {0x7A, 6}, {0x7A, 5}, {0x7A, 4}, {0x7A, 3}, {0x7A, 2}, {0x7B, 7}, {0x7B, 5}, {0x7C, 7},
    {0x7C, 5}, {0x7C, 4}, {0x7D, 7}, {0x7D, 5}, {0x79, 11}, {0x79, 6}, {0x79, 1}, {0x79, 0},
};
// Catches a missing or extra row, but not a wrong order: getStatus() casts the row index straight
// to a Fault.
static_assert(std::size(FAULT_BITS) == IIC_IRPS5401::OKAY);

}  // namespace

IIC_IRPS5401::IIC_IRPS5401(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                           std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
      IIC2AXI::SMBUSDevice(dynamic_cast<IIC2AXI*>(parent), static_cast<uint16_t>(hwAddr & 0xFFFF)) {
    checkTypeID();
    checkPresence();
    const auto mode = smbus_read(Regs::VOUT_MODE);
    QEL_LOG_TRACE("VOUT_MODE: 0b{:08b}", mode.raw);
}

IIC_IRPS5401::~IIC_IRPS5401() = default;

const char* IIC_IRPS5401::name() const {
    return NAME;
}

uint32_t IIC_IRPS5401::typeID() const {
    return TID;
}

bool IIC_IRPS5401::isPresent() {
    uint64_t id = 0, model = 0;
    try {
        id = smbus_read(Regs::MFR_ID).raw;
        model = smbus_read(Regs::MFR_MODEL).raw;
    } catch (const std::runtime_error&) {
        QEL_LOG_ERROR("Error reading MFR_ID/MFR_MODEL");
        return false;
    }
    if (id == 0x4952 && model == 0x52) return true;
    QEL_LOG_ERROR("Module is not a IRPS5401 chip!");
    QEL_LOG_ERROR("Received: MFR_ID = 0x{:08x}; MFR_MODEL = 0x{:08x}", id, model);
    return false;
}

// The enum value itself is sent as the page number. Throwing on failure keeps the caller from
// reading another regulator's registers.
void IIC_IRPS5401::selectPage(Regulator r) {
    const std::error_code ec = IIC2AXI::IICDevice::write(
        PAGE, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{static_cast<uint32_t>(r)}));
    if (ec) {
        QEL_LOG_ERROR("Error while changing page: {:s}", ec.message());
        throw std::runtime_error("Error while changing page");
    }
    QEL_LOG_TRACE("Page changed to: {:d}", static_cast<unsigned>(r));
}

IIC_IRPS5401::Readings IIC_IRPS5401::getReadings(Regulator r) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    // NaN marks a quantity that was not read, which a 0 could not do.
    Readings out{{NaN, NaN, NaN}, {NaN, NaN, NaN}, NaN};
    selectPage(r);
    // The low five bits are a two's complement exponent for READ_VOUT. With 0x18 the exponent is
    // -8, so a raw 0x0180 (384) gives 384 / 256 = 1.5 V. It is read after the page change, since
    // it belongs to the selected output.
    const int64_t exponent = raw_to_signed(smbus_read(Regs::VOUT_MODE).raw & 0x1F, 5);
    const uint64_t vout = smbus_read(Regs::READ_VOUT).raw & 0xFFFF;
    out.out.V = std::ldexp(static_cast<double>(vout), static_cast<int>(exponent));
    out.in.V = smbus_read(Regs::READ_VIN).value;
    out.out.I = smbus_read(Regs::READ_IOUT).value;
    // For the LDO the input current stays NaN.
    if (r != LDO) out.in.I = smbus_read(Regs::READ_IIN).value;
    out.out.P = smbus_read(Regs::READ_POUT).value;
    out.in.P = smbus_read(Regs::READ_PIN).value;
    return out;
}

double IIC_IRPS5401::getTemperature(Regulator r) {
    selectPage(r);
    return smbus_read(Regs::READ_TEMPERATURE_1).value;
}

std::vector<IIC_IRPS5401::Fault> IIC_IRPS5401::getStatus(Regulator r) {
    selectPage(r);
    std::map<uint8_t, uint64_t> values;
    for (const Register& reg : STATUS_REGS) {
        const uint64_t v = smbus_read(reg).raw & 0xFFFF;
        QEL_LOG_TRACE("Read status reg @ 0x{:02x} = 0x{:02x}", reg.command, v);
        values[reg.command] = v;
    }
    std::vector<Fault> faults;
    for (uint32_t f = 0; f < OKAY; ++f) {
        const auto it = values.find(FAULT_BITS[f].reg);
        if (it == values.end()) {
            QEL_LOG_ERROR("Internal error: status register 0x{:02x} was not read", FAULT_BITS[f].reg);
            continue;
        }
        // The shift binds tighter than the mask. A value of 0x90 in register 0x7A has bits 7 and 4
        // set and yields faults 0 and 3; the result follows enum order.
        if (it->second >> FAULT_BITS[f].bit & 1) faults.push_back(static_cast<Fault>(f));
    }
    return faults;
}
