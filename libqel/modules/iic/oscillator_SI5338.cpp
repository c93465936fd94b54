/*
 * Drives an SI5338 clock chip over I2C and programs it from a register file. Register access goes
 * through set_PAGE_SEL, which maps a 0..511 address onto the chip's 256-register window and caches
 * the selected page; byte transfers then use the IICDevice base, and a failed one ends in a
 * CommunicationException. loadFromCSV parses the whole input first, then runs a fixed sequence:
 * outputs off, registers written, clock awaited, soft reset, lock awaited, calibration copied,
 * outputs on. Its waits and pause take their durations from process-wide timings guarded by a
 * mutex.
 */
#include "modules/iic/oscillator_SI5338.h"

#include "iic/oscillator_SI5338_test_hooks.h"
#include "iic/si5338_register_file.h"
#include "qelexceptions.h"
#include "qellogging.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace si5338_test {

namespace {
std::mutex timingsMutex;
Timings current;
}  // namespace

// Replaces all three durations under the lock, so a concurrent timings() call gets either the old
// set or the new one, not a mixture.
void setTimings(Timings t) {
    std::lock_guard lock(timingsMutex);
    current = t;
}

Timings timings() {
    std::lock_guard lock(timingsMutex);
    return current;
}

}  // namespace si5338_test

namespace {

// Two pages of 256 registers: 0..255 lie on page 0, 256..511 on page 1.
constexpr uint16_t MAX_ADDRESS = 511;
constexpr uint8_t PAGE_SEL = 255;
constexpr uint8_t STATUS = 218;
// Bits of STATUS that loadFromCSV waits to see cleared: LOS_CLKIN before the soft reset, PLL_LOL
// and SYS_CAL together after it.
constexpr uint8_t LOS_CLKIN = 0x04;
constexpr uint8_t PLL_LOL = 0x10;
constexpr uint8_t SYS_CAL = 0x01;

void checkAddress(uint16_t address) {
    if (address > MAX_ADDRESS) throw std::invalid_argument("Invalid register address");
}

}  // namespace

// A parent that is missing or of another class makes the dynamic_cast yield null, which the
// IICDevice constructor answers with bad_parent. The device address is the low 16 bits of hwAddr.
IIC_SI5338::IIC_SI5338(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                       std::shared_ptr<const Node> node)
    : OscillatorModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0), {160e3, 710e6}),
      IIC2AXI::IICDevice(dynamic_cast<IIC2AXI*>(parent), static_cast<uint16_t>(hwAddr & 0xFFFF)) {
    checkTypeID();
    checkPresence();
    // Forced, because the chip may still hold a page selected before this object existed, which
    // the cached value cannot reveal.
    set_PAGE_SEL(0, true);
    QEL_LOG_DEBUG("Loaded SI5338");
}

IIC_SI5338::~IIC_SI5338() = default;

const char* IIC_SI5338::name() const {
    return NAME;
}

uint32_t IIC_SI5338::typeID() const {
    return TID;
}

double IIC_SI5338::setFrequency(double) {
    throw std::logic_error("Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
}

double IIC_SI5338::getFrequency() {
    throw std::logic_error("Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
}

bool IIC_SI5338::isPresent() {
    // Only the low six bits are compared, so the upper two may vary: 0x66 & 0x3F is 0x26 and
    // passes.
    return (readRegister(2) & 0x3F) == 0x26;
}

// Returns the register number inside the selected page and writes PAGE_SEL only when the cached
// page differs or force is set. Address 300, for example, needs page 1 and returns 44. The result
// holds only until the next page change, so use it at once.
uint8_t IIC_SI5338::set_PAGE_SEL(uint16_t address, bool force) {
    checkAddress(address);
    const bool want = address >= 256;
    if (want != page || force) {
        QEL_LOG_TRACE("Changing PAGE_SEL to {:d}", want ? 1 : 0);
        const std::error_code ec = IIC2AXI::IICDevice::write(
            PAGE_SEL, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{want ? 1u : 0u}));
        // The cache moves only with a page write that went through.
        if (ec) failed(address, "selecting the page of register", ec);
        page = want;
    }
    return static_cast<uint8_t>(want ? address - 256 : address);
}

// A failed transfer is reported by the register alone: the exception's own
// detail text speaks of a failed read, which a failed write is not, so what
// failed and why goes into the error line before it.
void IIC_SI5338::failed(uint32_t errorAddress, const char* what, std::error_code ec) const {
    QEL_LOG_ERROR("SI5338 at 0x{:02x}: {:s} {:d} failed: {:s}", address, what, errorAddress, ec.message());
    throw CommunicationException(errorAddress);
}

// Reads from whichever page is selected, so the caller must have run set_PAGE_SEL first. An answer
// that is null or not exactly one word counts as a communication failure.
uint8_t IIC_SI5338::readByte(uint8_t reg) const {
    auto [ec, words] = IIC2AXI::IICDevice::read(reg, 1);
    if (ec) failed(reg, "reading register", ec);
    if (!words || words->size() != 1) {
        QEL_LOG_ERROR("SI5338 at 0x{:02x}: reading register {:d} returned {:d} bytes", address, reg,
                      words ? words->size() : 0u);
        throw CommunicationException(reg);
    }
    return static_cast<uint8_t>(words->front() & 0xFF);
}

uint8_t IIC_SI5338::readRegister(uint16_t address) {
    const uint8_t reg = set_PAGE_SEL(address, false);
    return readByte(reg);
}

// Writes without selecting a page or reading the old value. errorAddress is the number reported on
// failure, letting a caller name the full address instead of the in-page one.
void IIC_SI5338::writeDirect(uint8_t reg, uint8_t value, uint32_t errorAddress) {
    const std::error_code ec =
        IIC2AXI::IICDevice::write(reg, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{value}));
    if (ec) failed(errorAddress, "writing register", ec);
}

// Changes only the bits set in mask. Value 0x80 with mask 0x80 over a current 0x15 writes 0x95. A
// full mask skips the read, and a zero mask causes no bus traffic, though the address is still
// checked.
void IIC_SI5338::writeRegister(uint16_t address, uint8_t value, uint8_t mask) {
    checkAddress(address);
    if (mask == 0) {
        QEL_LOG_TRACE("-- Register {:d} : SKIP because mask = 0", address);
        return;
    }
    QEL_LOG_TRACE("-- Register {:d}", address);
    const uint8_t reg = set_PAGE_SEL(address, false);
    uint8_t w = value;
    if (mask != 0xFF) {
        const uint8_t current = readByte(reg);
        QEL_LOG_TRACE("\tData: 0x{0:02x} - 0b{0:08b}", value);
        QEL_LOG_TRACE("\tCVal: 0x{0:02x} - 0b{0:08b}", current);
        QEL_LOG_TRACE("\tMask: 0x{0:02x} - 0b{0:08b}", mask);
        w = static_cast<uint8_t>((value & mask) | (current & ~mask));
    }
    QEL_LOG_TRACE("\tWVal: 0x{0:02x} - 0b{0:08b}", w);
    writeDirect(reg, w, reg);
    // This write went around set_PAGE_SEL, so the cache must follow the chip; otherwise the next
    // access could skip a page switch it needs.
    if (reg == PAGE_SEL) {
        page = (w & 1) != 0;
        QEL_LOG_WARN("PAGE_SEL manually set by user to {:d} - that's usually mean something is wrong (PAGE_SEL will "
                     "be autmatically set by IIC_SI5338::writeRegister)",
                     w & 1);
    }
}

void IIC_SI5338::writeRegister(reg_t r) {
    writeRegister(r.address, r.value, r.mask);
}

void IIC_SI5338::writeRegister(const std::vector<reg_t>& registers) {
    // All addresses are checked before the first write, so an invalid one leaves the chip
    // untouched.
    for (const reg_t& r : registers) checkAddress(r.address);
    for (const reg_t& r : registers) writeRegister(r);
}

// Polls STATUS until none of the given bits is set. The deadline is tested only after a read that
// found a bit still set, so even a zero bound reads once and can succeed. Timings are copied at
// the start; a later setTimings does not affect a wait in progress.
void IIC_SI5338::waitStatusClear(uint8_t bits, const char* timeoutMessage) {
    const auto t = si5338_test::timings();
    const auto deadline = std::chrono::steady_clock::now() + t.waitBound;
    while (readRegister(STATUS) & bits) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QEL_LOG_ERROR("{:s}", timeoutMessage);
            throw std::runtime_error(timeoutMessage);
        }
        std::this_thread::sleep_for(t.poll);
    }
}

void IIC_SI5338::loadFromCSV(std::istream& file, bool ignore_PAGE_SEL) {
    // The whole file first: a file that gives nothing to write must not
    // turn the outputs off and reset the chip.
    const auto parsed = si5338_file::read(file, ignore_PAGE_SEL);
    if (parsed.tooLarge) {
        // Refused whole, without the lines of a part of it.
        QEL_LOG_ERROR("Register file refused: more than {:d} bytes", si5338_file::MAX_FILE_BYTES);
        throw std::invalid_argument(
            fmt::format("Register file refused: more than {:d} bytes", si5338_file::MAX_FILE_BYTES));
    }
    for (const auto& line : parsed.log) {
        switch (line.level) {
            case si5338_file::Level::trace: QEL_LOG_TRACE("{:s}", line.text); break;
            case si5338_file::Level::debug: QEL_LOG_DEBUG("{:s}", line.text); break;
            case si5338_file::Level::warn: QEL_LOG_WARN("{:s}", line.text); break;
        }
    }
    if (parsed.unreadable) {
        QEL_LOG_ERROR("Register file cannot be read");
        throw std::runtime_error("Register file cannot be read");
    }
    if (parsed.records.empty()) {
        QEL_LOG_ERROR("Register file contains no register");
        throw std::invalid_argument("Register file contains no register");
    }

    QEL_LOG_DEBUG("Disabling output drivers and LOL");
    // From here until the last step the outputs stay disabled. An exception in between, a timeout
    // included, leaves them so, unless a record from the file itself changed that bit.
    writeRegister(230, 0x10, 0x10);
    writeRegister(241, 0x80, 0x80);

    QEL_LOG_DEBUG("Writing registers from CSV FILE");
    for (const auto& r : parsed.records) writeRegister(r.address, r.value, r.mask);

    QEL_LOG_DEBUG("Waiting for valid input clock/ext feedback");
    waitStatusClear(LOS_CLKIN, "Timeout waiting for valid input clock");

    QEL_LOG_DEBUG("Enabling PLL/LOL and executing soft reset");
    // Bit 7 of register 49 stays clear through the reset and calibration, and is set again only
    // after registers 45 to 47 have received their copies.
    writeRegister(49, 0, 0x80);
    writeDirect(set_PAGE_SEL(246, false), 0x02, 246);

    std::this_thread::sleep_for(si5338_test::timings().resetPause);
    writeRegister(241, 0, 0x80);

    QEL_LOG_DEBUG("Waiting for PLL lock and system calibration");
    waitStatusClear(PLL_LOL | SYS_CAL, "Timeout waiting for PLL lock");

    QEL_LOG_DEBUG("Copying FCAL registers");
    // Keeps the low two bits of register 237 and adds the fixed bits 0x14: a reading of 0xAE gives
    // 0x02 | 0x14 = 0x16. These reads must come after the calibration wait, since the results are
    // not settled before it.
    writeRegister(47, static_cast<uint8_t>((readRegister(237) & 0x03) | 0x14), 0xFF);
    writeRegister(46, readRegister(236), 0xFF);
    writeRegister(45, readRegister(235), 0xFF);
    writeRegister(49, 0x80, 0x80);

    QEL_LOG_DEBUG("Executing MS_RESET");
    // One page selection serves both writes, which raise and then clear the reset bit.
    const uint8_t msReset = set_PAGE_SEL(226, false);
    writeDirect(msReset, 0x04, 226);
    writeDirect(msReset, 0x00, 226);

    QEL_LOG_DEBUG("Enabling output drivers");
    writeRegister(230, 0, 0x10);
}
