#include "pylibqel.h"

#include "libqellog.h"

#include <sstream>
#include <string>
#include <system_error>

namespace pylibqel {

void bindVectors(py::module_& m) {
    auto u8 = py::bind_vector<std::vector<uint8_t>>(m, "UInt8Vector");
    // The stock representation streams the elements, which prints uint8_t as
    // characters (a 0 element as a NUL byte); show them as numbers like the
    // other two classes.
    py::delattr(u8, "__repr__");
    u8.def("__repr__", [](const std::vector<uint8_t>& v) {
        std::ostringstream s;
        s << "UInt8Vector[";
        for (std::size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << static_cast<unsigned>(v[i]);
        s << ']';
        return s.str();
    });
    py::bind_vector<std::vector<uint32_t>>(m, "UInt32Vector");
    py::bind_vector<std::vector<uint64_t>>(m, "UInt64Vector");
}

void bindLogLevel(py::module_& m) {
    py::enum_<libqelLog::level_t>(m, "loglevel", "Log levels")
        .value("OFF", libqelLog::OFF)
        .value("CRITICAL", libqelLog::CRITICAL)
        .value("ERROR", libqelLog::ERROR)
        .value("WARN", libqelLog::WARN)
        .value("INFO", libqelLog::INFO)
        .value("DEBUG", libqelLog::DEBUG)
        .value("TRACE", libqelLog::TRACE)
        .export_values();
}

void bindLogFunctions(py::module_& m) {
    m.def("getLogLevel", &libqelLog::getLevel,
          "getLevel Get the current log level\n"
          "\n"
          "Returns:\n"
          "    The current log level");
    m.def("setLogLevel", &libqelLog::setLevel, py::arg("level"),
          "setLevel Set the log level\n"
          "\n"
          "Parameter ``level``:\n"
          "    The log level to set\n"
          "\n"
          "Returns:\n"
          "    The level actually set\n"
          "\n"
          "Note that lower levels may be not included in any build. The minimum\n"
          "level can be retrieved with ``getMinLevel().``");
    m.def("getMinLogLevel", &libqelLog::getMinLevel,
          "getMinLevel Return the minimum log level\n"
          "\n"
          "Returns:\n"
          "    The minimum log level for this build");
}

void bindErrors(py::module_& m) {
    // Categories are process-lifetime objects of the library: Python only
    // ever refers to them.
    py::class_<std::error_category, std::unique_ptr<std::error_category, py::nodelete>>(m, "error_category",
                                                                                      py::module_local())
        .def("name", [](const std::error_category& c) { return std::string(c.name()); })
        .def("__repr__", [](const std::error_category& c) { return std::string(c.name()); });

    py::class_<std::error_code>(m, "error_code", py::module_local())
        .def("message", [](const std::error_code& e) { return e.message(); })
        .def("value", [](const std::error_code& e) { return e.value(); })
        .def(
            "category", [](const std::error_code& e) -> const std::error_category& { return e.category(); },
            py::return_value_policy::reference)
        .def("__nonzero__", [](const std::error_code& e) { return static_cast<bool>(e); })
        .def("__str__", [](const std::error_code& e) { return e.message(); })
        .def("__repr__", [](const std::error_code& e) {
            const std::string message = e.category().message(e.value());
            return std::string(e.category().name()) + " (" + std::to_string(e.value()) + "): " + message;
        });
}

}  // namespace pylibqel
