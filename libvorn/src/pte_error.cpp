/*
 * Turns the packet layer's result values into std::error_code objects. make_error_code pairs the
 * enum's number with the single category object, which later supplies the text and the portable
 * condition for that number.
 */
#include "vorn.h"

#include <string>
#include <system_error>

namespace {

class pte_packet_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "Packet Transmission Engine"; }

    std::string message(int value) const override {
        switch (static_cast<pte_packet_error>(value)) {
            case pte_packet_error::success: return "Success";
            case pte_packet_error::bad_crc: return "Bad CRC value";
            case pte_packet_error::malformed_encoding: return "Malformed multiCOBS encoding";
            case pte_packet_error::packet_too_short: return "Malformed packet, too short";
        }
        return "Unknown error";
    }

    // The three damage codes compare equal to std::errc::bad_message, so a caller can test for a
    // damaged packet without naming each cause. Success and unknown numbers keep their own value
    // in this category and match no std::errc value.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<pte_packet_error>(value)) {
            case pte_packet_error::bad_crc:
            case pte_packet_error::malformed_encoding:
            case pte_packet_error::packet_too_short: return std::errc::bad_message;
            case pte_packet_error::success: break;
        }
        return std::error_condition(value, *this);
    }
};

// Error codes compare categories by address: one instance for the process.
constinit const pte_packet_error_category category_instance;

}  // namespace

std::error_code make_error_code(pte_packet_error e) {
    return {static_cast<int>(e), category_instance};
}
