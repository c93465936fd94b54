/*
 * Turns bus accesses in the bridge's address range into I2C transactions on the attached chips.
 * Word reads in the lowest two device windows answer the bridge's own registers; transfers above
 * them are decoded into device and register, matched against the fault rules and, unless a fault
 * replaces the answer, handed to the chip. The outcome is logged and kept as the status word,
 * which a later read of the status register returns. One mutex guards the chips, rules, log and
 * status.
 */
#include "iic_model.h"

#include <algorithm>

namespace simboard {

namespace {

// Each device has 1024 bytes, one 32-bit word for each of 256 registers.
constexpr uint32_t WINDOW_BITS = 10;
constexpr uint32_t FIRST_DEVICE = 2;  // devices 0 and 1 lie on the bridge's own words
constexpr uint32_t LAST_DEVICE_10BIT = 0x3FF;
constexpr uint32_t LAST_DEVICE_7BIT = 0x7F;

}  // namespace

IicBridgeModel::IicBridgeModel(Board& board, Config config)
    : board(board), base(config.base), serve_empty(config.serve_empty_devices), seven_bit(config.seven_bit)
{
    Bus& bus = board.bus();
    word_hooks = bus.add_hooks(base, base + (FIRST_DEVICE << WINDOW_BITS) - 1,
                               [this](uint32_t address, uint32_t& status) { return read_register(address, status); });
    transfer_hook = bus.add_transfer_hook(
        base + (FIRST_DEVICE << WINDOW_BITS), base + ((LAST_DEVICE_10BIT + 1) << WINDOW_BITS) - 1,
        [this](Op op, uint32_t address, uint32_t count, Burst, std::vector<uint32_t>& data) {
            return transfer(op, address, count, data);
        });
}

IicBridgeModel::~IicBridgeModel()
{
    // The hooks capture this, so they must be gone before the members they use are destroyed.
    board.bus().remove_transfer_hook(transfer_hook);
    board.bus().remove_hooks(word_hooks);
}

void IicBridgeModel::attach(uint16_t first, uint16_t last, IicChip* chip)
{
    std::lock_guard lock(mutex);
    chips.push_back({first, last, chip});
}

void IicBridgeModel::detach(IicChip* chip)
{
    std::lock_guard lock(mutex);
    std::erase_if(chips, [&](const Attached& a) { return a.chip == chip; });
}

void IicBridgeModel::set_seven_bit(bool value)
{
    std::lock_guard lock(mutex);
    seven_bit = value;
}

void IicBridgeModel::set_status_word(uint32_t status)
{
    std::lock_guard lock(mutex);
    status_word = status;
}

int IicBridgeModel::add_fault(IicFault fault)
{
    std::lock_guard lock(mutex);
    const int h = next_rule++;
    rules.push_back({h, fault});
    return h;
}

void IicBridgeModel::clear_faults()
{
    std::lock_guard lock(mutex);
    rules.clear();
}

std::vector<IicTransaction> IicBridgeModel::transactions() const
{
    std::lock_guard lock(mutex);
    return log;
}

std::size_t IicBridgeModel::status_reads() const
{
    std::lock_guard lock(mutex);
    return status_read_count;
}

void IicBridgeModel::clear_log()
{
    std::lock_guard lock(mutex);
    log.clear();
    status_read_count = 0;
}

uint32_t IicBridgeModel::read_register(uint32_t address, uint32_t& status)
{
    std::lock_guard lock(mutex);
    status = STATUS_OK;
    switch (address - base) {
    case 0:
        return IIC_TID;
    case IIC_STATUS:
        ++status_read_count;
        return status_word;
    case IIC_CONFIG:
        return seven_bit ? IIC_CONFIG_7BIT : 0u;
    default:
        return 0;
    }
}

IicChip* IicBridgeModel::chip_at(uint16_t device) const
{
    // Searched from the back, so where ranges overlap the chip attached last answers.
    for (auto it = chips.rbegin(); it != chips.rend(); ++it)
        if (device >= it->first && device <= it->last)
            return it->chip;
    return nullptr;
}

std::optional<IicFault> IicBridgeModel::take_fault(uint16_t device, Op op)
{
    std::optional<IicFault> found;
    for (auto& rule : rules) {
        const IicFault& f = rule.fault;
        if ((f.device && *f.device != device) || (f.op && *f.op != op))
            continue;
        // A rule still skipping does not end the search, so a later rule can act on the same
        // transaction. With skip 1 and times 2, the first match passes and the second and third
        // are faulted.
        if (rule.skipped < f.skip) {
            ++rule.skipped;
            continue;
        }
        if (f.times >= 0 && rule.applied >= f.times)
            continue;
        ++rule.applied;
        found = f;
        break;
    }
    // Used-up rules are removed after the loop, since erasing inside it would invalidate the
    // iteration; found is a copy and outlives its rule.
    std::erase_if(rules, [](const Rule& r) { return r.fault.times >= 0 && r.applied >= r.fault.times; });
    return found;
}

std::optional<uint32_t> IicBridgeModel::transfer(Op op, uint32_t address, uint32_t count, std::vector<uint32_t>& data)
{
    std::lock_guard lock(mutex);
    const uint32_t offset = address - base;
    // Offset 0x14088 gives device 0x50 and register 0x22.
    const auto device = static_cast<uint16_t>(offset >> WINDOW_BITS);
    const auto reg = static_cast<uint8_t>((offset >> 2) & 0xFF);
    IicChip* chip = chip_at(device);
    // An address that is not served returns before the fault rules and the log, so it uses up no
    // fault and leaves the status word alone.
    if (device > (seven_bit ? LAST_DEVICE_7BIT : LAST_DEVICE_10BIT) || (!chip && !serve_empty))
        return std::nullopt;

    IicTransaction t{.device = device, .reg = reg, .op = op, .bytes = {}, .count = count};
    const std::optional<IicFault> fault = take_fault(device, op);
    uint32_t bits = 0;
    // Such a fault keeps the transaction from the chip: write bytes are still logged, while a read
    // logs none and leaves data untouched. A fault with only junk set lets the chip answer as
    // usual.
    if (fault && (fault->status_bits != 0 || fault->bus_status != 0)) {
        bits = fault->status_bits;
        if (op == Op::write)
            for (std::size_t i = 0; i < std::min<std::size_t>(count, data.size()); ++i)
                t.bytes.push_back(static_cast<uint8_t>(data[i]));
    } else if (!chip) {
        bits = IIC_NO_SLAVE;
    } else {
        IicAnswer answer;
        if (op == Op::write) {
            for (std::size_t i = 0; i < std::min<std::size_t>(count, data.size()); ++i)
                t.bytes.push_back(static_cast<uint8_t>(data[i]));
            answer = chip->write(device, reg, t.bytes);
        } else {
            t.bytes.assign(count, 0);
            answer = chip->read(device, reg, t.bytes);
        }
        if (answer == IicAnswer::absent)
            bits = IIC_NO_SLAVE;
        else if (answer == IicAnswer::nack)
            bits = op == Op::write ? IIC_NO_WRITE_ACK : IIC_NO_READ_ACK;
    }
    if (op == Op::read) {
        // The junk goes above the data byte, so junk 0xABCD with byte 0x12 reads as 0xABCD12.
        const uint32_t junk = fault ? (fault->junk << 8) : 0u;
        for (std::size_t i = 0; i < t.bytes.size() && i < data.size(); ++i)
            data[i] = t.bytes[i] | junk;
    }
    // Each served transfer overwrites the status, including a value put there by
    // set_status_word().
    status_word = bits;
    t.status = bits;
    log.push_back(std::move(t));
    // A bus status in the fault takes precedence over the result derived from the I2C bits, and
    // can be returned even when those bits are zero.
    if (fault && fault->bus_status != 0)
        return fault->bus_status;
    return bits ? STATUS_SLAVE_ERROR : STATUS_OK;
}

}  // namespace simboard
