/*
 * Turns register transfers on I2C devices into memory-mapped accesses to a bridge, and decodes
 * SMBUS readings on top of them. IIC2AXI gives each device a 1 KiB address window, checks that a
 * transfer stays inside the usable windows, and reads the bridge's status register after it to
 * learn the I2C outcome. One mutex spans transfer and status read. IICDevice binds a device
 * address to its bridge and passes error codes on; SMBUSDevice turns them into exceptions and
 * converts the bytes to raw and decoded values.
 */
#include "modules/iicmodule.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// These offsets fall into the window of device 1, which starts at 1 << 10 = 0x400; inRange
// therefore refuses that device number.
constexpr uint32_t STATUS = 0x400;
constexpr uint32_t CONFIG = 0x408;
constexpr uint32_t CONFIG_7BIT = 1u << 2;

// Gives the bridge's error numbers their texts and lets some of them compare equal to standard
// conditions.
class IicCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "IIC bus module"; }

    std::string message(int value) const override {
        switch (value) {
            case 0: return "No errors";
            case 1: return "Wrong operation";
            case 2: return "No slave found at given address";
            case 3: return "No read ACK received";
            case 4: return "No write ACK received";
            case 5: return "AXI error (vorn returned error)";
            case 6: return "Timeout";
            case 7: return "Internal IIC module error";
            case 8: return "Address out of range";
            case 9: return "Unknown error";
            default: return "Unknown error: no message";
        }
    }

    // Callers can test codes 1 to 4 against std::errc values without knowing this category; both
    // missing-ACK codes become io_error. The other values match only a condition of this category.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (value) {
            case 1: return std::errc::protocol_error;
            case 2: return std::errc::bad_address;
            case 3:
            case 4: return std::errc::io_error;
            default: return {value, *this};
        }
    }
};

}  // namespace

const std::error_category& iic_category() {
    // Error categories are compared by address, so a single instance must serve all codes.
    static const IicCategory category;
    return category;
}

// Lets the functions below return an iic_error directly where a std::error_code is expected.
std::error_code make_error_code(iic_error e) { return {static_cast<int>(e), iic_category()}; }

// ---------------------------------------------------------------- IIC2AXI

IIC2AXI::AddrLen IIC2AXI::readAddressLength(Vorn& vorn, uint32_t address) {
    // A set bit 2 means 7-bit addressing: a CONFIG word of 0x04 selects it, 0x00 selects 10-bit.
    return (readWord(vorn, address) & CONFIG_7BIT) ? ADDR_7BIT : ADDR_10BIT;
}

IIC2AXI::IIC2AXI(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                 std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(2, 0, 0)),
      addressLength(readAddressLength(vorn, hwAddr + CONFIG)) {
    checkTypeID();
    checkPresence();
}

IIC2AXI::~IIC2AXI() = default;

uint32_t IIC2AXI::buildAddress(uint16_t IICAddr, uint8_t regAddr) const {
    // Each register takes one 32-bit word, so a device's 256 registers fill 1 KiB. Device 0x70,
    // register 218 gives 0x1C000 | 0x368 = offset 0x1C368.
    return hwAddr + ((static_cast<uint32_t>(IICAddr) << 10) | (static_cast<uint32_t>(regAddr) << 2));
}

// Checks the first device and the last word of a burst; words must not be 0, because the
// subtraction would wrap. In 7-bit mode, device 0x7F, register 255 starts at 0x1FFFC: one word
// fits, while a second would lie at 0x20000, the limit, and is refused.
bool IIC2AXI::inRange(uint16_t IICAddr, uint8_t regAddr, std::size_t words) const {
    // Devices 0 and 1 would address the bridge's own registers; past the
    // mode's last device the windows reach whatever module follows the
    // bridge on the bus. A burst may run on into the next device's window
    // (the EEPROM's chunks do), but not past the last one.
    const uint64_t lastDevice = addressLength == ADDR_7BIT ? 0x7F : 0x3FF;
    if (IICAddr < 2 || IICAddr > lastDevice) return false;
    const uint64_t first = (static_cast<uint64_t>(IICAddr) << 10) | (static_cast<uint64_t>(regAddr) << 2);
    const uint64_t lastWord = first + 4 * (static_cast<uint64_t>(words) - 1);
    return lastWord < ((lastDevice + 1) << 10);
}

// Translates the status word into one error code. It takes no lock itself: read and write call it
// while holding transferMutex, so that the status belongs to their own transfer. A failure to read
// the status is returned as the link's own code.
std::error_code IIC2AXI::checkErrors() const {
    auto [ec, words] = vorn.read(hwAddr + STATUS, 1, mme_common::BurstType::INCR).get();
    if (ec) return ec;
    if (words.empty()) return std::make_error_code(std::errc::io_error);
    const uint32_t s = words.front();
    // The first match wins when several bits are set: 0x06 reports no_slave, not no_write_ack. A
    // word with none of the five known bits but some other one, such as 0x20, becomes
    // unknown_error.
    if (s & 0x01) return iic_error::wrong_operation;
    if (s & 0x02) return iic_error::no_slave;
    if (s & 0x04) return iic_error::no_write_ack;
    if (s & 0x08) return iic_error::no_read_ack;
    if (s & 0x10) return iic_error::address_out_of_range;
    if (s != 0) return iic_error::unknown_error;
    return iic_error::no_error;
}

std::error_code IIC2AXI::write(uint16_t IICAddr, uint8_t regAddr, std::shared_ptr<std::vector<uint32_t>> data) {
    // An empty write goes on to the link, which refuses it.
    if (data && !data->empty() && !inRange(IICAddr, regAddr, data->size())) return iic_error::address_out_of_range;
    // Held until the status has been read; another transfer in between could replace the status
    // this one is about to report.
    std::lock_guard lock(transferMutex);
    const std::error_code ec =
        vorn.write(buildAddress(IICAddr, regAddr), std::move(data), mme_common::BurstType::INCR).get();
    // A slave_error may merely reflect an I2C failure, so the status register is asked for the
    // precise reason. Other link errors are returned at once.
    if (ec && ec != make_error_code(mme_error::slave_error)) return ec;
    if (const std::error_code status = checkErrors()) return status;
    // The bus refused the transfer while the bridge saw nothing wrong: the
    // bytes did not go out.
    if (ec) return iic_error::axi_error;
    return iic_error::no_error;
}

std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> IIC2AXI::read(uint16_t IICAddr, uint8_t regAddr,
                                                                                 uint16_t btt) const {
    // A zero-length read skips the range check, whose arithmetic needs at least one word, and goes
    // on to the link.
    if (btt != 0 && !inRange(IICAddr, regAddr, btt))
        return {iic_error::address_out_of_range, std::make_unique<std::vector<uint32_t>>()};
    std::lock_guard lock(transferMutex);
    auto [ec, words] = vorn.read(buildAddress(IICAddr, regAddr), btt, mme_common::BurstType::INCR).get();
    // Every return of this method carries a non-null vector, on errors too, but its contents count
    // as data only when the code reports no error.
    auto result = std::make_unique<std::vector<uint32_t>>(std::move(words));
    if (ec && ec != make_error_code(mme_error::slave_error)) return {ec, std::move(result)};
    if (const std::error_code status = checkErrors()) return {status, std::move(result)};
    if (ec) return {iic_error::axi_error, std::move(result)};
    // Chips take the words as data: a short answer must not pass as success.
    if (result->size() != btt) return {std::make_error_code(std::errc::io_error), std::move(result)};
    return {iic_error::no_error, std::move(result)};
}

// ---------------------------------------------------------------- IICDevice

IIC2AXI::IICDevice::IICDevice(IIC2AXI* parent, uint16_t address) : bridge(parent), address(address) {
    // Also catches the null that a failed dynamic_cast in a derived class's initialiser passes in.
    if (!parent) {
        QEL_LOG_ERROR("An I2C module can not be orphane - Please make me a children of IIC2AXI Module");
        throw bad_parent();
    }
    if (parent->typeID() != IIC2AXI::TID) {
        QEL_LOG_ERROR("My parent is not a IIC2AXI (TID = 0x{:08x})", parent->typeID());
        throw bad_parent();
    }
}

std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> IIC2AXI::IICDevice::read(uint8_t regAddr,
                                                                                            uint16_t btt) const {
    return bridge->read(address, regAddr, btt);
}

std::error_code IIC2AXI::IICDevice::write(uint8_t regAddr, std::shared_ptr<std::vector<uint32_t>> data) {
    return bridge->write(address, regAddr, std::move(data));
}

// ---------------------------------------------------------------- SMBUSDevice

IIC2AXI::SMBUSDevice::SMBUSDevice(IIC2AXI* parent, uint16_t address) : IICDevice(parent, address) {
    QEL_LOG_INFO("Loaded SMBUS device @ 0x{:02x}", address);
}

namespace {

// Converts an error code into an exception and otherwise hands over the words, so the callers
// below deal with successful reads only.
std::unique_ptr<std::vector<uint32_t>> checked(std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> r) {
    if (r.first) {
        QEL_LOG_ERROR("Error reading I2C: {:s}", r.first.message());
        throw std::runtime_error("I2C read returned error");
    }
    return std::move(r.second);
}

}  // namespace

// Returns the payload bytes, one per word, from the low eight bits. For a block, the length is
// read first, then everything again from the same command: a header of 3 leads to a read of 4
// words, of which the last 3 are returned. An empty block returns no bytes.
std::vector<uint8_t> IIC2AXI::SMBUSDevice::smbus_read_raw(uint8_t command, TransferType transfer,
                                                          size_t expected) const {
    // The bridge gives code 0 only with every word asked for, so the words
    // are indexed after the code check only.
    std::unique_ptr<std::vector<uint32_t>> words;
    std::size_t first = 0;
    uint16_t transferred = 1;
    if (transfer == TransferType::WORD) {
        words = checked(read(command, 2));
        transferred = 2;
    } else {
        words = checked(read(command, 1));
        if (transfer == TransferType::BLOCK) {
            // The count is a byte: junk in the word's upper bits must not
            // turn into a read of thousands of bytes.
            const uint16_t count = static_cast<uint16_t>(words->at(0) & 0xFF);
            QEL_LOG_DEBUG("Reading {:d}+1 bytes @ 0x{:02x} for SMBUS block read", count, command);
            // The count can be 255, making 256 words with the header, which is why the length is
            // 16 bits wide and not a byte.
            words = checked(read(command, static_cast<uint16_t>(count + 1)));
            // The second read is a separate transfer, so the device may announce another length
            // this time; the words fetched would then not match the block.
            const uint16_t again = static_cast<uint16_t>(words->at(0) & 0xFF);
            if (again != count) {
                QEL_LOG_ERROR("Read {:d} words, but the block header says {:d}", count, again);
                throw std::runtime_error("SMBUS block length mismatch");
            }
            first = 1;
            transferred = count;
        }
    }
    // An expected length of 0 turns the comparison off. A mismatch only warns, and the bytes
    // actually transferred are still returned.
    if (expected != 0 && static_cast<uint16_t>(expected) != transferred)
        QEL_LOG_WARN("SMBUS read - Device 0x{:02x} Register 0x{:02x} - Requested {:d} bytes, but {:d} were transferred",
                     address, command, expected, transferred);
    std::vector<uint8_t> bytes;
    bytes.reserve(words->size() - first);
    for (std::size_t i = first; i < words->size(); ++i) bytes.push_back(static_cast<uint8_t>((*words)[i] & 0xFF));
    return bytes;
}

IIC2AXI::SMBUSDevice::Result IIC2AXI::SMBUSDevice::smbus_read(Register reg) const {
    QEL_LOG_TRACE("Reading {:d} bytes from 0x{:02x}", reg.length, reg.command);
    const std::vector<uint8_t> bytes = smbus_read_raw(reg.command, reg.transfer, reg.length);
    Result result;
    if (bytes.size() > 4)
        QEL_LOG_WARN("Warning: requested more than 4 bytes using smbus_read! value will be trunacated to 4 LSBytes");
    const std::size_t n = std::min<std::size_t>(bytes.size(), 4);
    // The first byte is the least significant: 0x34, 0x12 gives 0x1234. Bytes beyond the fourth
    // are left out of raw, while decode receives them all.
    for (std::size_t i = 0; i < n; ++i) result.raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    result.value = decode(bytes, reg.type);
    result.type = reg.type;
    return result;
}

// RAW has no numeric interpretation and yields NaN, so its callers must use the raw field. A type
// without a case here ends in the exception at the bottom.
double IIC2AXI::SMBUSDevice::decode(const std::vector<uint8_t>& bytes, DataType type) {
    switch (type) {
        case DataType::RAW: return std::numeric_limits<double>::quiet_NaN();
        case DataType::LINEAR11: {
            if (bytes.size() < 2) throw std::out_of_range("LINEAR11 value needs two bytes");
            // The low byte comes first; the top five bits are a signed exponent and the low eleven
            // a signed mantissa. Bytes 0x0A, 0xF8 form 0xF80A: exponent 31 becomes -1, mantissa is
            // 10, and the result is 10 * 2^-1 = 5.
            const uint64_t w = bytes[0] + 256u * bytes[1];
            const int64_t exponent = raw_to_signed(w >> 11, 5);
            const int64_t mantissa = raw_to_signed(w & 0x7FF, 11);
            return std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent));
        }
    }
    throw std::runtime_error("Not implemented yet");
}

// Sign-extends a two's-complement number of len_bits bits. The caller must have cleared the bits
// above that width, since they are not masked here.
int64_t IIC2AXI::SMBUSDevice::raw_to_signed(uint64_t value, uint64_t len_bits) {
    // The bounds keep both shifts below within the width of a 64-bit integer; shifting by 64 would
    // be undefined.
    if (len_bits < 2 || len_bits > 63) throw std::invalid_argument("len_bits should be between 2 and 63");
    // With the sign bit set, all higher bits are filled with ones: 31 in 5 bits becomes -1,
    // whereas 15 stays 15.
    if (value & (uint64_t{1} << (len_bits - 1))) value |= ~uint64_t{0} << len_bits;
    return static_cast<int64_t>(value);
}
