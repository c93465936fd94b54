#include "modules/iic/oscillator_LMK61E2.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

/// Bridge errors carry this value as their address.
constexpr uint32_t IIC_ERROR_ADDRESS = 0x12C;

struct Row {
    uint8_t bytes;
    uint8_t msb;
    uint8_t lsb;
    uint8_t first;
    bool readOnly;

    bool whole() const { return lsb == 0 && msb == 8 * bytes; }
    unsigned width() const { return whole() ? 8u * bytes : unsigned(msb - lsb + 1); }
    uint64_t fieldMask() const { return (uint64_t{1} << (msb - lsb + 1)) - 1; }
};

// Indexed by IIC_LMK61E2::Regs.
constexpr Row ROWS[IIC_LMK61E2::REG_COUNT] = {
    {2, 16, 0, 0, true},    // VNDRID
    {1, 8, 0, 2, true},     // PRODID
    {3, 24, 0, 0, true},    // VID_PID
    {1, 8, 0, 3, true},     // REVID
    {1, 8, 0, 8, true},     // SLAVEADR
    {1, 8, 0, 9, true},     // EEREV
    {1, 8, 0, 10, false},   // DEV_CTL
    {1, 6, 6, 10, false},   // PLL_PDN
    {1, 1, 1, 10, false},   // ENCAL
    {1, 0, 0, 10, false},   // AUTOSTRT
    {2, 16, 0, 16, false},  // XO_CAPCTRL
    {1, 8, 0, 21, false},   // DIFF_CTL
    {1, 7, 7, 21, false},   // DIFF_OUT_PD
    {1, 1, 0, 21, false},   // OUT_SEL
    {2, 16, 0, 22, false},  // OUT_DIV
    {2, 16, 0, 25, false},  // PLL_NDIV
    {3, 24, 0, 27, false},  // PLL_NUM
    {3, 24, 0, 30, false},  // PLL_DEN
    {1, 8, 0, 33, false},   // PLL_MASHCTRL
    {1, 3, 2, 33, false},   // PLL_DTHRMODE
    {1, 1, 0, 33, false},   // PLL_ORDER
    {1, 8, 0, 34, false},   // PLL_CTRL0
    {1, 5, 5, 34, false},   // PLL_D
    {1, 3, 0, 34, false},   // PLL_CP
    {1, 8, 0, 35, false},   // PLL_CTRL1
    {1, 6, 4, 35, false},   // PLL_CP_PHASE_SHIFT
    {1, 2, 0, 35, false},   // PLL_ENABLE_C3
    {1, 8, 0, 36, false},   // PLL_LF_R2
    {1, 8, 0, 37, false},   // PLL_LF_C1
    {1, 8, 0, 38, false},   // PLL_LF_R3
    {1, 8, 0, 39, false},   // PLL_LF_C3
    {1, 8, 0, 42, false},   // PLL_CALCTRL
    {1, 3, 2, 42, false},   // PLL_CLSDWAIT
    {1, 1, 0, 42, false},   // PLL_VCOWAIT
    {1, 8, 0, 47, true},    // NVMSCRC
    {1, 8, 0, 48, true},    // NVMCNT
    {1, 8, 0, 49, false},   // NVMCTL
    {1, 6, 6, 49, false},   // REGCOMMIT
    {1, 5, 5, 49, true},    // NVMCRCERR
    {1, 4, 4, 49, false},   // NVMAUTOCRC
    {1, 3, 3, 49, false},   // NVMCOMMIT
    {1, 2, 2, 49, true},    // NVMBUSY
    {1, 1, 1, 49, false},   // NVMERASE
    {1, 0, 0, 49, false},   // NVMPROG
    {1, 8, 0, 50, false},   // NVMLCRC
    {1, 8, 0, 51, false},   // MEMADR
    {1, 8, 0, 52, true},    // NVMDAT
    {1, 8, 0, 53, false},   // RAMDAT
    {1, 8, 0, 56, false},   // NVMUNLK
    {1, 8, 0, 66, true},    // INT_LIVE
    {1, 8, 0, 66, true},    // LOL
    // The chip's calibration state is a bit of register 66; the register is
    // read whole, like LOL (a transfer of no bytes does not exist).
    {1, 8, 0, 66, true},    // CAL
    {1, 8, 0, 72, false},   // SWR2PLL
};

const Row& rowOf(IIC_LMK61E2::Regs property) {
    if (static_cast<uint32_t>(property) >= IIC_LMK61E2::REG_COUNT)
        throw std::invalid_argument("No such LMK61E2 register");
    return ROWS[property];
}

uint64_t concat(const std::vector<uint32_t>& words) {
    uint64_t bits = 0;
    for (uint32_t w : words) bits = bits * 256 + (w & 0xFF);
    return bits;
}

constexpr double REFERENCE = 1e8;
constexpr uint32_t NDIV_MIN = 46, NDIV_MAX = 56;
constexpr double OUTDIV_MIN = 5, OUTDIV_MAX = 511;

/// The output divider for feedback divider n at ratio r = f / 1e8: rounded
/// half away from zero and limited to 5..511 in floating point, so that no
/// request, however far below the range, reaches an undefined conversion.
uint16_t outputDivider(uint32_t n, double r) {
    double d = std::round(n / r);
    if (!(d <= OUTDIV_MAX)) d = OUTDIV_MAX;  // also +inf
    if (d < OUTDIV_MIN) d = OUTDIV_MIN;
    return static_cast<uint16_t>(d);
}

}  // namespace

IIC_LMK61E2::IIC_LMK61E2(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                         std::shared_ptr<const Node> node)
    : OscillatorModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0),
                       {4.6e9 / 511, 1.12e9}),
      IIC2AXI::IICDevice(dynamic_cast<IIC2AXI*>(parent), static_cast<uint16_t>(hwAddr & 0xFFFF)) {
    checkTypeID();
    checkPresence();
    QEL_LOG_DEBUG("Loaded LMK61E2");
}

IIC_LMK61E2::~IIC_LMK61E2() = default;

const char* IIC_LMK61E2::name() const {
    return NAME;
}

uint32_t IIC_LMK61E2::typeID() const {
    return TID;
}

// A failed transfer is reported by the chip's fixed error address alone: the
// exception's own detail text speaks of a failed read, which a failed write
// is not, so what failed and why goes into the error line before it.
std::unique_ptr<std::vector<uint32_t>> IIC_LMK61E2::readBytes(uint8_t first, uint16_t count) {
    auto [ec, words] = IIC2AXI::IICDevice::read(first, count);
    if (ec) {
        QEL_LOG_ERROR("LMK61E2 at 0x{:02x}: reading {:d} byte(s) from R{:d} failed: {:s}", address, count,
                      first, ec.message());
        throw CommunicationException(IIC_ERROR_ADDRESS);
    }
    if (!words || words->size() != count) {
        QEL_LOG_ERROR("LMK61E2 at 0x{:02x}: reading {:d} byte(s) from R{:d} returned {:d}", address, count,
                      first, words ? words->size() : 0u);
        throw CommunicationException(IIC_ERROR_ADDRESS);
    }
    return std::move(words);
}

void IIC_LMK61E2::writeBytes(uint8_t first, std::vector<uint32_t> bytes) {
    const std::size_t count = bytes.size();
    const std::error_code ec =
        IIC2AXI::IICDevice::write(first, std::make_shared<std::vector<uint32_t>>(std::move(bytes)));
    if (ec) {
        QEL_LOG_ERROR("LMK61E2 at 0x{:02x}: writing {:d} byte(s) to R{:d} failed: {:s}", address, count,
                      first, ec.message());
        throw CommunicationException(IIC_ERROR_ADDRESS);
    }
}

uint64_t IIC_LMK61E2::readRegister(Regs property) {
    const Row& row = rowOf(property);
    QEL_LOG_TRACE("Reading {:d} bytes starting from reg R{:d}", row.bytes, row.first);
    const uint64_t bits = concat(*readBytes(row.first, row.bytes));
    return (bits >> row.lsb) & row.fieldMask();
}

void IIC_LMK61E2::writeRegister(Regs property, uint64_t value) {
    const Row& row = rowOf(property);
    if (row.readOnly) throw std::invalid_argument("Can't write in read only register");
    // Bits above the property would land in the neighbouring fields (up to
    // the EEPROM's erase bit) or fall off the registers.
    if (value >> row.width()) throw std::invalid_argument("Value does not fit the register");
    uint64_t base = 0;
    if (row.whole()) {
        QEL_LOG_TRACE("Exact write, no need to read current value");
    } else {
        base = concat(*readBytes(row.first, row.bytes)) & ~(row.fieldMask() << row.lsb);
    }
    const uint64_t word = base | (value << row.lsb);
    std::vector<uint32_t> bytes(row.bytes);
    for (unsigned i = 0; i < row.bytes; ++i) bytes[i] = static_cast<uint32_t>((word >> (8 * (row.bytes - 1 - i))) & 0xFF);
    writeBytes(row.first, std::move(bytes));
}

bool IIC_LMK61E2::isPresent() {
    return readRegister(VID_PID) == 0x100B33;
}

double IIC_LMK61E2::getFrequency() {
    const double ndiv = static_cast<double>(readRegister(PLL_NDIV));
    const double outdiv = static_cast<double>(readRegister(OUT_DIV));
    const double reference = readRegister(PLL_D) ? 100e6 : 50e6;
    return reference * ndiv / outdiv;
}

double IIC_LMK61E2::setFrequency(double frequency) {
    if (!std::isfinite(frequency) || frequency <= 0) throw std::invalid_argument("Invalid frequency");
    const double r = frequency / REFERENCE;
    uint32_t bestN = NDIV_MIN;
    double bestError = DBL_MAX;
    for (uint32_t n = NDIV_MIN; n <= NDIV_MAX; ++n) {
        const double error = std::fabs(REFERENCE * n / outputDivider(n, r) - frequency);
        // Strictly smaller: on a tie the smaller feedback divider stays.
        if (error < bestError) {
            bestError = error;
            bestN = n;
        }
    }
    const uint16_t d = outputDivider(bestN, r);
    const double actual = REFERENCE * bestN / d;
    writeRegister(PLL_NDIV, bestN);
    writeRegister(PLL_D, 1);
    writeRegister(OUT_DIV, d);
    writeRegister(SWR2PLL, 2);
    QEL_LOG_DEBUG("Setting PLL_NDIV = {:d}, OUT_DIV = {:d}, PLL_D = 1", bestN, d);
    QEL_LOG_DEBUG("Actual frequency = {:.5f}, Actual period = {:.5f} (diff = {:.1f} %)", actual, 1 / actual,
                  std::fabs(frequency - actual) / actual * 100);
    return getFrequency();
}

uint32_t IIC_LMK61E2::write2EEPROM() {
    const uint64_t count = readRegister(NVMCNT);
    const uint64_t ctl = readRegister(NVMCTL) & 0xFF;
    writeRegister(REGCOMMIT, 1);
    writeRegister(NVMUNLK, 0xBE);
    // Set NVMPROG, never NVMERASE: an increment would carry into the erase bit
    // when NVMPROG already reads 1.
    writeRegister(NVMCTL, (ctl | 0x01) & ~uint64_t{0x02});
    writeRegister(NVMUNLK, 0);
    QEL_LOG_DEBUG("Written to EEPROM. Total EEPROM write ops: {:d}", count + 1);
    return static_cast<uint32_t>(count + 1);
}
