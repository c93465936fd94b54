#pragma once
// IIC2AXI: the board's I2C master. Every I2C device address owns a window of
// 1 KiB of bus addresses from the module's hwAddr: (device << 10) |
// (register << 2). A burst of bus words at a window is one I2C transfer,
// one I2C byte per word (bits 7..0). After each transfer the module reads
// the bridge's status word (+0x400) and turns it into an iic_error code.
//
//   IIC2AXI& bridge = *backend.getModules<IIC2AXI>().front();
//   auto [ec, words] = bridge.read(0x50, 0x00, 16);      // 16 bytes of device 0x50
//   if (!ec) for (uint32_t w : *words) use(w & 0xFF);
//   ec = bridge.write(0x50, 0x10, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{1, 2}));
//
// Chip modules bind to their bridge through IIC2AXI::IICDevice (a second base
// class holding the bridge and the chip's address); SMBus chips through
// IIC2AXI::SMBUSDevice, which adds the SMBus reads and PMBus decoding.
//
// Threads: a transfer and the status read after it run under one lock of the
// bridge, so calls from several threads on one bridge (and on its chips) each
// get their own transfer's outcome. The lock covers one transfer only: a
// chip's sequence of transfers may interleave with other callers'.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

/// Results of the I2C bridge (category "IIC bus module"). Values 1 to 4 are
/// equivalent to the generic conditions EPROTO, EFAULT, EIO and EIO.
enum class iic_error : int {
    no_error = 0,              ///< "No errors"
    wrong_operation = 1,       ///< "Wrong operation"
    no_slave = 2,              ///< "No slave found at given address"
    no_read_ack = 3,           ///< "No read ACK received"
    no_write_ack = 4,          ///< "No write ACK received"
    axi_error = 5,             ///< "AXI error (vorn returned error)"
    timeout = 6,               ///< "Timeout"
    internal_error = 7,        ///< "Internal IIC module error"
    address_out_of_range = 8,  ///< "Address out of range"
    unknown_error = 9,         ///< "Unknown error"
};

namespace std {
template <> struct is_error_code_enum<iic_error> : true_type {};
}  // namespace std

/// The one "IIC bus module" category object.
QEL_EXPORT const std::error_category& iic_category();
QEL_EXPORT std::error_code make_error_code(iic_error e);

class QEL_EXPORT IIC2AXI : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x12C00000;
    static constexpr char NAME[] = "IIC communication";

    /// Addressing mode of the bridge (unscoped: compared with integers).
    enum AddrLen : uint32_t {
        ADDR_7BIT = 0,   ///< 7-bit device addresses (2 .. 0x7F usable)
        ADDR_10BIT = 1,  ///< 10-bit device addresses (2 .. 0x3FF usable)
    };

    class IICDevice;
    class SMBUSDevice;

    /// Reads the configuration word (+0x408, bit 2 set = 7-bit addresses),
    /// then checks the type identifier and the presence. Throws
    /// CommunicationException, BadMagicException, not_present and
    /// mme_defs::device_disconnected as those reads and checks do. The
    /// parent is not used.
    IIC2AXI(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
            std::shared_ptr<const Node> node);
    ~IIC2AXI() override;

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    /// Writes `data`, one byte per word (bits 7..0; the other bits never
    /// reach the device), to device `IICAddr` from register `regAddr`, and
    /// blocks until the bus answers. Returns:
    /// - iic_error 0 when the transfer and the status word are clean;
    /// - the status word's iic_error (1, 2, 3, 4, 8 or 9) when it reports one;
    /// - iic_error 5 when the bus refused the transfer (slave error) but the
    ///   status word is clean;
    /// - iic_error 8, with nothing sent, for device 0 or 1 (their windows are
    ///   the bridge's own registers), a device above the mode's range, or a
    ///   burst that runs past the last device window of that range;
    /// - any other transfer error (time-out, decode error, transport error)
    ///   unchanged, with no status read; a failed status read's own code.
    /// Empty data: std::invalid_argument from the link, nothing sent. A lost
    /// link throws mme_defs::device_disconnected.
    std::error_code write(uint16_t IICAddr, uint8_t regAddr, std::shared_ptr<std::vector<uint32_t>> data);

    /// Reads `btt` bytes from device `IICAddr` from register `regAddr`, one
    /// word per byte (bits 7..0). Codes as for write; code 0 comes only with
    /// exactly `btt` words: a shorter answer of a clean transfer gives the
    /// generic EIO. The vector is what the transfer delivered (possibly
    /// empty, never null) and is valid only with code 0. `btt` 0:
    /// std::invalid_argument from the link.
    std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> read(uint16_t IICAddr, uint8_t regAddr,
                                                                            uint16_t btt) const;

    /// The addressing mode read at construction.
    const AddrLen addressLength;

private:
    /// hwAddr + ((IICAddr << 10) | (regAddr << 2)), in 32 bits.
    uint32_t buildAddress(uint16_t IICAddr, uint8_t regAddr) const;
    /// Reads and decodes the status word; a failed read returns its code.
    std::error_code checkErrors() const;
    /// Whether a burst of `words` words (at least 1) at device `IICAddr`,
    /// register `regAddr` stays inside the usable device windows.
    bool inRange(uint16_t IICAddr, uint8_t regAddr, std::size_t words) const;

    static AddrLen readAddressLength(Vorn& vorn, uint32_t address);

    /// Held from a transfer through its status read; nothing else is locked
    /// or called under it.
    mutable std::mutex transferMutex;
};

/// A chip's binding to its bridge: embedded as a second base class of the
/// chip modules. The bridge outlives its chips (the backend owns both and
/// destroys children first).
class QEL_EXPORT IIC2AXI::IICDevice {
public:
    /// Null parent: error line "An I2C module can not be orphane - Please
    /// make me a children of IIC2AXI Module" and bad_parent. A parent whose
    /// type identifier is not IIC2AXI's: "My parent is not a IIC2AXI (TID =
    /// 0x...)" and bad_parent. Chips pass dynamic_cast<IIC2AXI*>(parent), so a
    /// parent of another class arrives as null.
    IICDevice(IIC2AXI* parent, uint16_t address);

    /// The bridge's read for this device, unchanged.
    std::pair<std::error_code, std::unique_ptr<std::vector<uint32_t>>> read(uint8_t regAddr, uint16_t btt) const;
    /// The bridge's write for this device, unchanged.
    std::error_code write(uint8_t regAddr, std::shared_ptr<std::vector<uint32_t>> data);

protected:
    IIC2AXI* const bridge;
    const uint16_t address;
};

/// SMBus reads (byte, word, block) of a command code and PMBus decoding.
class QEL_EXPORT IIC2AXI::SMBUSDevice : public IIC2AXI::IICDevice {
public:
    enum class TransferType : uint32_t {
        BYTE = 0,   ///< read byte: one data byte
        WORD = 1,   ///< read word: two data bytes, low byte first
        BLOCK = 2,  ///< block read: a count byte, then that many data bytes
    };
    enum class DataType : uint32_t {
        RAW = 0,       ///< no numeric decoding
        LINEAR11 = 1,  ///< PMBus LINEAR11: bits 15..11 exponent, 10..0 mantissa (two's complement)
    };

    /// One command as the chip modules describe it.
    struct Register {
        uint8_t command;      ///< SMBus/PMBus command code
        uint64_t length;      ///< data bytes expected (only compared, with a warning)
        TransferType transfer;
        DataType type;
    };

    struct Result {
        uint64_t raw = 0;    ///< up to the first four data bytes, little-endian; 0 without bytes
        double value = 0.0;  ///< decoded value; NaN for RAW
        DataType type = DataType::RAW;
    };

    /// Builds the IICDevice part (same failures), then logs "Loaded SMBUS
    /// device @ 0x.." at info level.
    SMBUSDevice(IIC2AXI* parent, uint16_t address);

    /// One SMBus read of `command`; returns the data bytes (a block read's
    /// count byte excluded). A failed transfer: error line "Error reading
    /// I2C: ..." and std::runtime_error("I2C read returned error"); a block
    /// whose repeated count differs: std::runtime_error("SMBUS block length
    /// mismatch"). A block count is bits 7..0 of its word. `expected` (not 0)
    /// other than the number of bytes transferred only logs a warning. A lost
    /// link throws mme_defs::device_disconnected.
    std::vector<uint8_t> smbus_read_raw(uint8_t command, TransferType transfer, size_t expected) const;
    /// smbus_read_raw of the register, packed into Result::raw (more than 4
    /// bytes: the first four, with a warning) and decoded.
    Result smbus_read(Register reg) const;

    /// RAW: quiet NaN. LINEAR11: needs two bytes (std::out_of_range
    /// otherwise), mantissa * 2^exponent. Other types: std::runtime_error("Not
    /// implemented yet").
    static double decode(const std::vector<uint8_t>& bytes, DataType type);
    /// Two's-complement sign extension of a `len_bits`-wide field (2 .. 63,
    /// otherwise std::invalid_argument).
    static int64_t raw_to_signed(uint64_t value, uint64_t len_bits);
};
