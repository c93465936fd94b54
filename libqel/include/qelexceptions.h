#pragma once
// The exceptions libQel throws for misuse, broken board descriptions and
// failed register access. None of them logs; code that throws them for a
// failure of the board or the link logs first.

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

/// "Bad magic number"; the address and the word read are kept but not shown.
class QEL_EXPORT BadMagicException : public std::exception {
public:
    BadMagicException(uint32_t address, uint32_t got);
    const char* what() const noexcept override;

    uint32_t address;
    uint32_t got;
    std::string message;
};

/// "Dependency error for module in location 0x<address>; module <module>
/// should be loaded before <required>"; a null name ends the text there.
class QEL_EXPORT DependencyException : public std::exception {
public:
    DependencyException(uint32_t address, const char* module, const char* required);
    const char* what() const noexcept override;

    std::string message;
};

/// "Type ID mismatch at address <address>; got 0x<got> instead of 0x<expected>".
class QEL_EXPORT TIDMismatchException : public std::exception {
public:
    TIDMismatchException(uint32_t address, uint32_t got, uint32_t expected);
    const char* what() const noexcept override;

    uint32_t address;
    uint32_t expected;
    uint32_t got;
    std::string message;
};

/// "Unsupported version for module at address 0x<address>; got v<M>.<m>.<r>".
class QEL_EXPORT VersionException : public std::exception {
public:
    VersionException(uint32_t address, QelSoftwareModule::Version got);
    const char* what() const noexcept override;

    uint32_t address;
    QelSoftwareModule::Version version;
    std::string message;
};

/// A failed bus access. `code`: 0 device not connected, 1 the transfer ended
/// with `errorCode`, 2 fewer data than requested (values = {bytes received,
/// bytes requested}), noCode unknown.
class QEL_EXPORT CommunicationException : public std::exception {
public:
    static constexpr uint32_t noCode = 0xFFFFFFFF;

    explicit CommunicationException(uint32_t address);
    CommunicationException(uint32_t address, uint32_t code);
    CommunicationException(uint32_t address, uint32_t code, std::error_code errorCode);
    CommunicationException(uint32_t address, uint32_t code, std::vector<uint64_t> values);

    const char* what() const noexcept override;
    /// Rebuilds `message` from the fields.
    void createMessage();

    uint32_t address;
    uint32_t code;
    std::vector<uint64_t> values;
    std::error_code errorCode;
    std::string message;
};

struct QEL_EXPORT not_present : public std::exception {
    not_present() = default;
    const char* what() const noexcept override;  // "The module is not present at given address"
};

struct QEL_EXPORT readOnlyException : public std::exception {
    readOnlyException() = default;
    const char* what() const noexcept override;  // "Can't write a read only property"
};

struct QEL_EXPORT writeOnlyException : public std::exception {
    writeOnlyException() = default;
    const char* what() const noexcept override;  // "Can't read a write only property"
};

struct QEL_EXPORT debugger_unavailable : public std::exception {
    debugger_unavailable() = default;
    const char* what() const noexcept override;
};

struct QEL_EXPORT incomplete_mastermodule_data : public std::out_of_range {
    incomplete_mastermodule_data();  // "MasterModule data ends in the middle of the modules' list"
    ~incomplete_mastermodule_data() override;
};

struct QEL_EXPORT dependency_error : public std::logic_error {
    dependency_error();  // "Unsatisfied dependency"
    ~dependency_error() override;
};

struct QEL_EXPORT unknown_typeid : public std::invalid_argument {
    unknown_typeid();  // "Unable to create module: unknown type ID"
    ~unknown_typeid() override;
};

struct QEL_EXPORT bad_parent : public std::invalid_argument {
    bad_parent();  // "Invalid parent type or unexpected orphane"
    ~bad_parent() override;
};

struct QEL_EXPORT missing_required_metadata : public std::invalid_argument {
    missing_required_metadata();  // "Missing required metadata"
    ~missing_required_metadata() override;
};
