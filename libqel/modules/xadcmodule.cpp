/*
 * Reads ADC result registers over the link and returns them as raw 12-bit codes, volts or degrees
 * Celsius. Every reading passes through code(), and the channel checks run before it, so a bad
 * channel causes no bus access.
 */
#include "modules/xadcmodule.h"

#include <stdexcept>

namespace {

// Byte offsets from hwAddr, with one 4-byte register per channel; auxiliary channel 15 sits at
// 0x27C.
constexpr uint32_t MAIN_BASE = 0x200;
constexpr uint32_t AUX_BASE = 0x240;
constexpr uint32_t TEMP_MAX = 0x280;
constexpr uint32_t TEMP_MIN = 0x290;
constexpr uint32_t AUX_COUNT = 16;

// Code 2048 gives 1.5 V.
double volts(uint16_t code) {
    // The order of operations is kept: full-scale codes come out exactly.
    return code * (1.0 / 4096) * 3.0;
}

}  // namespace

XADCModule::XADCModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                       std::shared_ptr<const Node> node)
    : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(3, 0, 0)) {
    checkTypeID();
}

XADCModule::~XADCModule() = default;

const char* XADCModule::name() const {
    return NAME;
}

uint32_t XADCModule::typeID() const {
    return TID;
}

// The result is left-aligned in the low 16 bits, so 0xABCD yields 0xABC.
uint16_t XADCModule::code(uint32_t offset) {
    return static_cast<uint16_t>((readWord(vorn, hwAddr + offset) & 0xFFFF) >> 4);
}

// A negative value turns into a large unsigned one and is refused as well.
uint16_t XADCModule::read_raw(main_channels c) {
    // The enumeration is unscoped: callers (the binding among them) may pass
    // any integer.
    if (static_cast<uint32_t>(c) > V_BRAM) throw std::invalid_argument("No such ADC channel");
    return code(MAIN_BASE + 4 * static_cast<uint32_t>(c));
}

double XADCModule::read(main_channels c) {
    return volts(read_raw(c));
}

uint16_t XADCModule::read_aux_raw(uint32_t k) {
    if (k >= AUX_COUNT) throw std::invalid_argument("No such ADC channel");
    return code(AUX_BASE + 4 * k);
}

double XADCModule::read_aux(uint32_t k) {
    return volts(read_aux_raw(k));
}

// Any selector other than MIN or MAX reads the current value; code 2400 gives about 22.15 °C.
double XADCModule::getTemperature(minmax which) {
    uint32_t offset = MAIN_BASE;
    if (which == MIN)
        offset = TEMP_MIN;
    else if (which == MAX)
        offset = TEMP_MAX;
    return code(offset) * 503.975 * (1.0 / 4096) - 273.15;
}
