#include "pylibqel.h"

#include "libqellog.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

namespace pylibqel {

namespace {

// A NumPy array of the elements is always a new array owning a copy, never a
// view into the vector: append, extend, insert, clear and
// the rest may move or free the vector's storage at any time, and the class
// has no way to refuse them while a view lives. Every method of the class
// runs under the interpreter lock, which the copy keeps, so no other Python
// thread resizes the vector while it is copied.
template <typename T>
py::array_t<T> copyToArray(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    // In blocks of 1 KiB, for the reason given at copyInBlocks
    // (data_callbacks.h): a single copy of the whole can take a path many
    // times slower for some offsets between the two buffers.
    constexpr std::size_t block = 1024;
    auto* out = reinterpret_cast<unsigned char*>(a.mutable_data());
    const auto* in = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t bytes = v.size() * sizeof(T);
    for (std::size_t at = 0; at < bytes; at += block) std::memcpy(out + at, in + at, std::min(block, bytes - at));
    return a;
}

// The elements of a one-dimensional NumPy array of integers in one step,
// when every value fits T. False leaves `out` untouched, for the element by
// element path (other dtypes, other shapes, subclasses such as masked
// arrays, values that do not fit): that path gives the usual errors.
template <typename T>
bool fromIntegerArray(const py::array& a, std::vector<T>& out) {
    if (a.ndim() != 1 || !a.get_type().is(py::module_::import("numpy").attr("ndarray"))) return false;
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    if (kind != 'u' && kind != 'i') return false;
    if (a.size() > 0) {
        if (kind == 'i' && py::int_(a.attr("min")()) < py::int_(0)) return false;
        if (static_cast<std::size_t>(dt.itemsize()) > sizeof(T) &&
            py::int_(a.attr("max")()) > py::int_(std::numeric_limits<T>::max()))
            return false;
    }
    // Width, sign, byte order and stride by NumPy's own cast (the range is
    // checked above); an array of the element type in C order is used as is.
    // (A forced conversion in the array constructor takes a slow path for a
    // change of sign: tens of nanoseconds per element.)
    const py::object cast = a.attr("astype")(py::dtype::of<T>(), py::arg("order") = "C", py::arg("copy") = false);
    auto c = py::array_t<T, py::array::c_style>::ensure(cast);
    if (!c) return false;
    out.assign(c.data(), c.data() + c.size());
    return true;
}

bool numpyLoaded() {
    // Without NumPy imported no argument can be an array, and a vector built
    // from a list must not import NumPy.
    return PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") != nullptr;
}

template <typename Class>
void addArrayPaths(Class& cls, const char* dtypeName) {
    using Vector = typename Class::type;
    using T = typename Vector::value_type;

    // The stock constructors again, in their order and with their
    // docstrings; the one from an iterable takes a NumPy array of integers
    // in one step and everything else element by element as before.
    py::delattr(cls, "__init__");
    cls.def(py::init<>());
    cls.def(py::init<const Vector&>(), "Copy constructor");
    cls.def(py::init([](const py::iterable& it) {
                auto v = std::make_unique<Vector>();
                if (numpyLoaded() && py::isinstance<py::array>(it) &&
                    fromIntegerArray<T>(py::reinterpret_borrow<py::array>(it), *v))
                    return v;
                v->reserve(py::len_hint(it));
                for (py::handle h : it) v->push_back(h.cast<T>());
                return v;
            }));

    const std::string numpyDoc = std::string("A new NumPy array of dtype ") + dtypeName +
                                 " holding a copy of the elements (copied in one pass, no\n"
                                 "Python call per element). The array never shares memory with the\n"
                                 "vector: it keeps its values whatever happens to the vector later.";
    cls.def(
        "numpy", [](const Vector& v) { return copyToArray(v); }, numpyDoc.c_str());

    // numpy.asarray and numpy.array call this. NumPy 1 passes at most the
    // dtype; NumPy 2 passes `copy` too, and copy=False asks for an array
    // without a copy, which a vector cannot give.
    const std::string arrayDoc = std::string("The elements as a new NumPy array (dtype ") + dtypeName +
                                 ", or `dtype` if given); see numpy().\n"
                                 "copy=False raises ValueError: the array is always a copy.";
    cls.def(
        "__array__",
        [dtypeName](const Vector& v, const py::object& dtype, const py::object& copy) -> py::object {
            if (!copy.is_none() && !py::bool_(copy))
                throw py::value_error(std::string("an array of a vector's elements is always a copy (") +
                                      dtypeName + "); copy=False cannot be met");
            py::object a = copyToArray(v);
            if (!dtype.is_none()) a = a.attr("astype")(dtype, py::arg("copy") = false);
            return a;
        },
        py::arg("dtype") = py::none(), py::arg("copy") = py::none(), arrayDoc.c_str());
}

}  // namespace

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
    auto u32 = py::bind_vector<std::vector<uint32_t>>(m, "UInt32Vector");
    auto u64 = py::bind_vector<std::vector<uint64_t>>(m, "UInt64Vector");
    addArrayPaths(u8, "uint8");
    addArrayPaths(u32, "uint32");
    addArrayPaths(u64, "uint64");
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
