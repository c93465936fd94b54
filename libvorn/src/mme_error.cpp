// The "Memory Management Engine" error category: results of bus
// transactions.
#include "mme_simplex.h"
#include "vorn.h"

#include <cerrno>
#include <string>

namespace {

class mme_error_err_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "Memory Management Engine"; }

    std::string message(int value) const override {
        switch (static_cast<mme_error>(value)) {
        case mme_error::no_error: return "No errors";
        case mme_error::internal_error: return "AXI DataMover internal error";
        case mme_error::decode_error: return "AXI decode error";
        case mme_error::slave_error: return "AXI slave error";
        case mme_error::decode_and_slave_error: return "AXI decode and slave error";
        case mme_error::timed_out: return "Timed out, no response received";
        case mme_error::unknown_error: break;
        }
        return "Unknown error";
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<mme_error>(value)) {
        case mme_error::internal_error: return std::errc::io_error;
        case mme_error::decode_error: return std::errc::bad_address;
        case mme_error::slave_error: return std::errc::protocol_error;
        case mme_error::decode_and_slave_error: return std::errc::bad_address;
        case mme_error::timed_out: return std::errc::timed_out;
        default: return std::error_condition(value, *this);
        }
    }
};

const mme_error_err_category& category() {
    static const mme_error_err_category instance;
    return instance;
}

}  // namespace

std::error_code make_error_code(mme_error e) { return {static_cast<int>(e), category()}; }

namespace mme_wire {

std::error_code status_to_error(uint32_t status) noexcept {
    // Bit 3 is success, bit 2 slave error, bit 1 decode error, bit 0 an
    // internal error of the DataMover (it wins over the others). Any other
    // bit, or success together with an error bit, means nothing known.
    switch (status) {
    case 8: return make_error_code(mme_error::no_error);
    case 1:
    case 3:
    case 5:
    case 7: return make_error_code(mme_error::internal_error);
    case 2: return make_error_code(mme_error::decode_error);
    case 4: return make_error_code(mme_error::slave_error);
    case 6: return make_error_code(mme_error::decode_and_slave_error);
    case status_timed_out: return make_error_code(mme_error::timed_out);
    default: return make_error_code(mme_error::unknown_error);
    }
}

}  // namespace mme_wire
