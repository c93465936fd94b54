/*
 * Turns the metadata words of a firmware node into the constants of a converter module and keeps a
 * registry of its channels by index. The first constructor parses and checks the words, then
 * delegates to the second, which hands the node to the base class and copies the results into
 * members. The registry stores plain pointers, so a channel has to be taken out through
 * deleteChannel before it is destroyed. The module-wide virtual delay calls walk that registry.
 */
#include "modules/virtual/qelmodule.h"

#include "modules/qelchannel.h"
#include "qelchannel_test_hooks.h"
#include "qellogging.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace {

// Bounds of the metadata: the image may come from a file, and these words
// become shift counts and divisors.
constexpr uint32_t maxBitResolution = 30;  // 2^bitResolution is formed as int32
// With 31 bits the mask is 0x7FFFFFFF, which still fits a signed 32-bit integer.
constexpr uint32_t maxVirtualDelayBits = 31;

[[noreturn]] void refuse(std::size_t word, const char* what, uint32_t value) {
    throw std::out_of_range(fmt::format("QEL metadata word {:d} ({:s}) out of range: {:d}", word, what, value));
}

}  // namespace

struct QelModule::Parameters {
    double period;
    uint32_t ch_num;
    uint32_t bitCoarse;
    uint32_t bitResolution;
    double LSB;
    uint32_t koylFrequency;
    uint32_t virtualDelayMask;

    // Words 0 to 4 are mandatory: if one is missing, the exception from getMetadata leaves this
    // function and no module is built.
    static Parameters parse(const std::shared_ptr<const Node>& node) {
        if (!node) throw std::invalid_argument("QelModule: null node");
        Parameters p{};
        const uint32_t periodPs = node->getMetadata(0);
        p.ch_num = node->getMetadata(1);
        p.bitResolution = node->getMetadata(2);
        p.bitCoarse = node->getMetadata(3);
        p.koylFrequency = node->getMetadata(4);
        uint32_t vdBits = 0;
        try {
            vdBits = node->getMetadata(5);
        } catch (const std::out_of_range&) {
            // Firmware without virtual delay: the node has logged the
            // missing word; the mask stays 0.
        }
        // A zero period would make LSB zero too, and any later division by either would fail.
        if (periodPs == 0) refuse(0, "period in ps", periodPs);
        if (p.bitResolution > maxBitResolution) refuse(2, "fine bits", p.bitResolution);
        if (vdBits > maxVirtualDelayBits) refuse(5, "virtual delay bits", vdBits);

        p.period = periodPs * 1e-12;
        // LSB is in seconds: a period of 5000 ps with 12 fine bits gives 5e-9 / 4096, about 1.22
        // ps.
        p.LSB = p.period / static_cast<double>(int32_t{1} << p.bitResolution);
        // For example, 5 bits give 0x1F. A mask of 0 doubles as the mark that virtual delay is
        // absent, see virtualDelayPresent.
        p.virtualDelayMask = vdBits == 0 ? 0u : static_cast<uint32_t>((uint64_t{1} << vdBits) - 1);
        return p;
    }
};

// The node is copied here, not moved, because parse reads it in the same argument list and the
// evaluation order is unspecified.
QelModule::QelModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node)
    : QelModule(vorn, instance, backend, parent, node, Parameters::parse(node)) {}

QelModule::QelModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                     std::shared_ptr<const Node> node, const Parameters& p)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(6, 0, 0)),
      period(p.period),
      ch_num(p.ch_num),
      bitCoarse(p.bitCoarse),
      bitResolution(p.bitResolution),
      LSB(p.LSB),
      koylFrequency(p.koylFrequency),
      virtualDelayMask(p.virtualDelayMask) {
    checkTypeID();
    QEL_LOG_DEBUG("\t{:d} channels, QEL period = {:f} ps, QEL LSB = {:.2f} fs, TS_WIDTH = {:d}, Koyl frequency = "
                  "{:.2f} MHz",
                  ch_num, period * 1e12, LSB * 1e15, bitResolution + bitCoarse, koylFrequency / 1e6);
}

QelModule::~QelModule() = default;

const char* QelModule::name() const {
    return NAME;
}

uint32_t QelModule::typeID() const {
    return TID;
}

// Throws std::out_of_range for an index with no registered channel.
QelChannel& QelModule::ch(uint16_t index) {
    return *channels.at(index);
}

bool QelModule::virtualDelayPresent() const {
    return virtualDelayMask != 0;
}

// The presence check comes first, so a refused call changes no channel.
void QelModule::setVirtualDelayEnable(bool enable) {
    if (!virtualDelayPresent()) throw std::runtime_error("Virtual delay not implemented");
    for (auto& [index, channel] : channels) channel->setVirtualDelayEnable(enable);
}

// One disabled channel makes the result false; with no channel registered it is true.
bool QelModule::virtualDelayEnabled() const {
    for (const auto& [index, channel] : channels)
        if (!channel->getVirtualDelayEnable()) return false;
    return true;
}

// A duplicate index throws before the map is touched, so the earlier channel stays registered.
void QelModule::registerChannel(QelChannel& channel) {
    if (channels.contains(channel.index)) {
        QEL_LOG_ERROR("A channel with index {:d} was already registered on this QEL", channel.index);
        throw std::runtime_error("Duplicated channel index");
    }
    QEL_LOG_DEBUG("Channel registered at index {:d}", channel.index);
    channels.emplace(channel.index, &channel);
}

// A mismatch is only logged, so removing a channel twice does no harm.
void QelModule::deleteChannel(QelChannel& channel) {
    const auto it = channels.find(channel.index);
    if (it == channels.end()) {
        QEL_LOG_WARN("Can't delete channel: not registered");
        return;
    }
    // The index alone does not identify a channel: one refused as a duplicate shares it with the
    // registered one, which must not be erased in its place.
    if (it->second != &channel) {
        QEL_LOG_WARN("Can't delete channel: different channel at same index");
        return;
    }
    QEL_LOG_DEBUG("Channel deleted from QEL");
    channels.erase(it);
}

// ---------------------------------------------------------------------------
// Test hooks

struct QelModuleTestAccess {
    static void deleteChannel(QelModule& converter, QelChannel& channel) { converter.deleteChannel(channel); }
};

namespace qel_test {

void deleteChannel(QelModule& converter, QelChannel& channel) {
    QelModuleTestAccess::deleteChannel(converter, channel);
}

}  // namespace qel_test
