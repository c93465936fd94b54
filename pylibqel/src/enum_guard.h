#pragma once
// Enumeration arguments that must be one of their registered members.
//
// pybind11 builds a member of any enumeration from any int that fits its
// underlying type (`DACModule.status(5)`), and such a value passes every
// argument conversion. Operations that hand an enumeration to a chip as a
// command check it first:
//
//   .def("setChannelStatus", [](IIC_AD56xx* self, uint8_t channel, DACModule::Status status) {
//        requireMember(status, "status");   // ValueError, nothing sent
//        ...
//   })

#include "pylibqel.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace pylibqel {

/// Needs the lock. Raises ValueError (std::invalid_argument) unless `value`
/// equals one of the members registered for E; `argument` names the
/// argument in the message.
template <class E>
void requireMember(E value, const char* argument) {
    static_assert(std::is_enum_v<E>);
    const py::handle type = py::detail::get_type_handle(typeid(E), true);
    const py::dict members = type.attr("__members__");
    for (const auto item : members)
        if (item.second.cast<E>() == value) return;
    using U = std::underlying_type_t<E>;
    throw std::invalid_argument(std::string(argument) + ": " + std::to_string(static_cast<long long>(static_cast<U>(value))) +
                                " is no member of " + py::str(type.attr("__qualname__")).cast<std::string>());
}

}  // namespace pylibqel
