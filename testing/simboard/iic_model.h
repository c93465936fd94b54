#pragma once
// Model of the board's I2C bridge (type identifier 0x12C00000) and the
// interface of the chips behind it.
//
// Bus words from the model's base address:
//   +0x000  type identifier (read)
//   +0x400  status of the last I2C transaction (read; reads are counted):
//           bit 0 wrong operation, 1 no slave, 2 no write ACK, 3 no read ACK,
//           4 address out of range
//   +0x408  configuration (read): bit 2 set = 7-bit addresses
//   (device << 10) | (register << 2), devices 2 and up: data windows. A burst
//           starting in a window is one I2C transaction of `count` bytes with
//           the chip at that device, from that register; bits 31..8 of
//           written words never reach the chip, read bytes come in bits 7..0.
// A transaction that fails sets its status bits and answers the bus with
// status 4 (slave error); one that succeeds clears the status word and
// answers 8.
//
//   simboard::IicBridgeModel bridge(board, {.base = 0x10000});
//   simboard::EepromModel eeprom({.base_device = 0x50, .size = 1024});
//   bridge.attach(0x50, 0x53, &eeprom);
//   bridge.add_fault({.device = 0x50, .status_bits = 0x08});   // next transaction: no read ACK
//
// The model hooks the board's bus while it lives; destroy it before the board.
// Attached chips must outlive the model (or be detached).

#include "board.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace simboard {

inline constexpr uint32_t IIC_TID = 0x12C00000u;
inline constexpr uint32_t IIC_STATUS = 0x400;
inline constexpr uint32_t IIC_CONFIG = 0x408;
inline constexpr uint32_t IIC_CONFIG_7BIT = 1u << 2;

/// Status bits of the bridge.
inline constexpr uint32_t IIC_WRONG_OPERATION = 0x01;
inline constexpr uint32_t IIC_NO_SLAVE = 0x02;
inline constexpr uint32_t IIC_NO_WRITE_ACK = 0x04;
inline constexpr uint32_t IIC_NO_READ_ACK = 0x08;
inline constexpr uint32_t IIC_OUT_OF_RANGE = 0x10;

/// A chip's answer to one transaction.
enum class IicAnswer {
    ack,     ///< done
    nack,    ///< the chip refused the data (bridge: no write / no read ACK)
    absent,  ///< the chip did not answer its address (bridge: no slave)
};

/// A chip behind the bridge. Runs under the board's bus lock.
class IicChip {
public:
    virtual ~IicChip() = default;
    /// `bytes` written from register `reg` of `device`.
    virtual IicAnswer write(uint16_t device, uint8_t reg, std::span<const uint8_t> bytes) = 0;
    /// `out` (sized to the byte count, zero) read from register `reg` of `device`.
    virtual IicAnswer read(uint16_t device, uint8_t reg, std::span<uint8_t> out) = 0;
};

/// One I2C transaction as the bridge ran it.
struct IicTransaction {
    uint16_t device = 0;
    uint8_t reg = 0;
    Op op = Op::read;
    std::vector<uint8_t> bytes;  ///< written bytes, or bytes read (also when it failed)
    uint32_t count = 0;          ///< bytes in the transaction
    uint32_t status = 0;         ///< the status bits it left (0 = success)
};

/// A scripted failure of transactions that match (device, direction), after
/// `skip` matching ones, for `times` of them (-1: for good).
struct IicFault {
    std::optional<uint16_t> device{};
    std::optional<Op> op{};
    /// Status bits of the transaction (any value, unassigned bits too); the
    /// chip does not see it. With 0 and `bus_status` 0 the fault only adds junk.
    uint32_t status_bits = 0;
    /// Bus status of the answer; 0: 4 with status bits, 8 without. 4 with
    /// status bits 0 is a slave error with a clean status word.
    uint32_t bus_status = 0;
    /// Put into bits 31..8 of the words read (value << 8; the chip still answers).
    uint32_t junk = 0;
    int times = 1;
    int skip = 0;
};

class IicBridgeModel {
public:
    struct Config {
        uint32_t base = 0;
        bool seven_bit = true;  ///< configuration bit 2
        /// Transactions at devices without a chip: "no slave" when true; when
        /// false they are left to the rest of the bus (for a board whose
        /// other modules lie inside the bridge's windows).
        bool serve_empty_devices = true;
    };

    IicBridgeModel(Board& board, Config config);
    ~IicBridgeModel();
    IicBridgeModel(const IicBridgeModel&) = delete;
    IicBridgeModel& operator=(const IicBridgeModel&) = delete;

    /// Puts `chip` at devices [first, last].
    void attach(uint16_t first, uint16_t last, IicChip* chip);
    void attach(uint16_t device, IicChip* chip) { attach(device, device, chip); }
    void detach(IicChip* chip);

    /// Configuration bit 2 (7-bit addresses).
    void set_seven_bit(bool seven_bit);
    /// The status word as the next status read returns it.
    void set_status_word(uint32_t status);

    int add_fault(IicFault fault);
    void clear_faults();

    std::vector<IicTransaction> transactions() const;
    std::size_t status_reads() const;
    void clear_log();  ///< transactions and the status-read count

private:
    struct Attached {
        uint16_t first, last;
        IicChip* chip;
    };
    struct Rule {
        int handle;
        IicFault fault;
        int skipped = 0;
        int applied = 0;
    };

    std::optional<uint32_t> transfer(Op op, uint32_t address, uint32_t count, std::vector<uint32_t>& data);
    uint32_t read_register(uint32_t address, uint32_t& status);
    IicChip* chip_at(uint16_t device) const;
    std::optional<IicFault> take_fault(uint16_t device, Op op);

    Board& board;
    const uint32_t base;
    const bool serve_empty;
    int word_hooks = 0;
    int transfer_hook = 0;

    mutable std::mutex mutex;  // everything below
    bool seven_bit;
    uint32_t status_word = 0;
    std::size_t status_read_count = 0;
    std::vector<Attached> chips;
    std::vector<Rule> rules;
    int next_rule = 1;
    std::vector<IicTransaction> log;
};

}  // namespace simboard
