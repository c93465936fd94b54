// The "Vorn Link Layer" error category: results of the link facade.
#include "vorn.h"

#include <cerrno>
#include <string>

namespace {

class vornErrErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "Vorn Link Layer"; }

    std::string message(int value) const override {
        switch (value) {
        case 0: return "No errors";
        case 1: return "No such device";
        case 2: return "Communication device disconnected";
        case 3: return "Specified address already registered";
        case 4: return "Specified address not in callback map";
        default: return "Unknown error";
        }
    }

    // Lets callers compare with portable values: code 1 equals std::errc::no_such_device and code
    // 3 equals std::errc::address_in_use. Zero and unknown numbers stay in this category and equal
    // no std::errc value.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (value) {
        case 1: return std::errc::no_such_device;
        case 2: return std::errc::connection_aborted;
        case 3: return std::errc::address_in_use;
        case 4: return std::errc::no_such_device_or_address;
        default: return std::error_condition(value, *this);
        }
    }
};

// Created on first use, which the language makes thread-safe. Error codes compare categories by
// address, so every code made here must refer to this one instance.
const vornErrErrorCategory& category() {
    static const vornErrErrorCategory instance;
    return instance;
}

}  // namespace

std::error_code make_error_code(vornError e) { return {static_cast<int>(e), category()}; }
