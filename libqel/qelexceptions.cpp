/*
 * Builds the texts of the exceptions and hands them out through `what()`. Where a class keeps a
 * `message`, the constructor composes it in full, so `what()` only returns a pointer into the
 * object and has nothing left to do that could throw. The constructors of `CommunicationException`
 * first fill the members, then call `createMessage`, which turns code, counts and system error
 * into one line. The remaining classes have a fixed text, returned as a literal or passed to a
 * standard base class.
 */
#include "qelexceptions.h"

#include <fmt/format.h>

#include <utility>

// The text holds neither value; address and the number read are kept only in the members.
BadMagicException::BadMagicException(uint32_t address, uint32_t got)
    : address(address), got(got), message("Bad magic number") {}

const char* BadMagicException::what() const noexcept {
    return message.c_str();
}

// The text grows in steps and stops at the first null name, so a null `module` leaves just the
// address part and a null `required` ends it after "before ".
DependencyException::DependencyException(uint32_t address, const char* module, const char* required) {
    message = fmt::format("Dependency error for module in location 0x{:x}; module ", address);
    if (!module) return;
    message += module;
    message += " should be loaded before ";
    if (!required) return;
    message += required;
}

const char* DependencyException::what() const noexcept {
    return message.c_str();
}

// The format call reads the parameters, not the members of the same names, so the text does not
// depend on the order in which the members are declared.
TIDMismatchException::TIDMismatchException(uint32_t address, uint32_t got, uint32_t expected)
    : address(address),
      expected(expected),
      got(got),
      message(fmt::format("Type ID mismatch at address {:x}; got 0x{:x} instead of 0x{:x}", address, got, expected)) {}

const char* TIDMismatchException::what() const noexcept {
    return message.c_str();
}

VersionException::VersionException(uint32_t address, QelSoftwareModule::Version got)
    : address(address),
      version(got),
      message(fmt::format("Unsupported version for module at address 0x{:x}; got {:s}", address, got.to_string())) {}

const char* VersionException::what() const noexcept {
    return message.c_str();
}

CommunicationException::CommunicationException(uint32_t address)
    : CommunicationException(address, noCode) {}

CommunicationException::CommunicationException(uint32_t address, uint32_t code)
    : address(address), code(code), errorCode(0, std::system_category()) {
    createMessage();
}

CommunicationException::CommunicationException(uint32_t address, uint32_t code, std::error_code errorCode)
    : address(address), code(code), errorCode(errorCode) {
    createMessage();
}

// `values` is moved from here; `createMessage` reads the member, which is filled by then.
CommunicationException::CommunicationException(uint32_t address, uint32_t code, std::vector<uint64_t> values)
    : address(address), code(code), values(std::move(values)), errorCode(0, std::system_category()) {
    createMessage();
}

const char* CommunicationException::what() const noexcept {
    return message.c_str();
}

// Reads `code`, `values`, `errorCode` and `address`, so it must run after they are set. A code
// without a text of its own still gets the closing part with code and address.
void CommunicationException::createMessage() {
    std::string text = "Communication error: ";
    switch (code) {
    case 0:
        text += "Device not connected.";
        break;
    case 1:
        text += fmt::format("Read status not OK: {:d}:{:s}", errorCode.value(), errorCode.message());
        break;
    // `values[0]` counts bytes received and `values[1]` bytes requested, the latter shown as
    // 32-bit words: {6, 16} gives "req 4 words, got 6 bytes".
    case 2:
        // Without both counts there is nothing to report: the detail is left
        // out as for a code without text.
        if (values.size() >= 2)
            text += fmt::format("Read data is less than requested (req {:d} words, got {:d} bytes).", values[1] / 4,
                                values[0]);
        break;
    case noCode:
        text += "Unknown";
        break;
    default:
        break;
    }
    text += fmt::format(" (QelErrcode: {:d}; Addr: 0x{:x})", code, address);
    message = std::move(text);
}

const char* not_present::what() const noexcept {
    return "The module is not present at given address";
}

const char* readOnlyException::what() const noexcept {
    return "Can't write a read only property";
}

const char* writeOnlyException::what() const noexcept {
    return "Can't read a write only property";
}

const char* debugger_unavailable::what() const noexcept {
    return "The QEL was not instatiated with the requested calibrator debugger";
}

// The text lives in the standard base class, whose `what()` returns it. `std::out_of_range` is
// also a `std::logic_error`, so a handler for the latter catches this too.
incomplete_mastermodule_data::incomplete_mastermodule_data()
    : std::out_of_range("MasterModule data ends in the middle of the modules' list") {}
incomplete_mastermodule_data::~incomplete_mastermodule_data() = default;

dependency_error::dependency_error() : std::logic_error("Unsatisfied dependency") {}
dependency_error::~dependency_error() = default;

// Shares `std::invalid_argument` with `bad_parent` and `missing_required_metadata`: a handler that
// must tell them apart has to come before one for the base.
unknown_typeid::unknown_typeid() : std::invalid_argument("Unable to create module: unknown type ID") {}
unknown_typeid::~unknown_typeid() = default;

bad_parent::bad_parent() : std::invalid_argument("Invalid parent type or unexpected orphane") {}
bad_parent::~bad_parent() = default;

missing_required_metadata::missing_required_metadata() : std::invalid_argument("Missing required metadata") {}
missing_required_metadata::~missing_required_metadata() = default;
