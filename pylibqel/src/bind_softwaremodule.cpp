/*
 * Registers the Python classes for the common module base, its nested version triplet and the
 * master module. None of them gets a constructor here, so Python code can only receive instances
 * from C++ and read them. The module properties go through liveModule on each read before touching
 * a member, and they return values, not references into the module. The base has to be registered
 * before the classes that name it as their base.
 */
#include "pylibqel.h"

#include "liveness.h"

#include "modules/qelmastermodule.h"
#include "modules/qelsoftwaremodule.h"

namespace pylibqel {

// Must run before bindMasterModule: pybind11 raises an error at import when a class names a base
// that is not registered yet.
void bindSoftwareModule(py::module_& m) {
    using Version = QelSoftwareModule::Version;

    // Kept in a variable because it is also the scope of Version, and its properties are added
    // after Version is registered.
    py::class_<QelSoftwareModule, ModuleHolder<QelSoftwareModule>> cls(
        m, "QelSoftwareModule",
        "The QelSoftwareModule class provides software abstraction for\n"
        "programmable logic modules\n"
        "\n"
        "Every software module inherits from this class. This class provides\n"
        "basic functionalities such exposing useful attributes (hardware\n"
        "address, version, etc...), checking type ID to be sure that hardware\n"
        "module matches the software class, etc.");

    // Scoped in cls, so Python sees it as QelSoftwareModule.Version. Registering it before
    // hardwareVersion is defined lets that property's generated signature show the Python name
    // instead of the C++ one.
    py::class_<Version>(cls, "Version",
                        "The Version struct incapsulates versioning information about software\n"
                        "modules and hardware modules.\n"
                        "\n"
                        "The version is encoded in a triplet of numeric fields, major, minor\n"
                        "and revision. It is represented as string in\n"
                        "v[major].[minor].[revision], e.g. v3.0.2 represent major=3, minor=0,\n"
                        "revision=2\n"
                        "\n"
                        "A software module can be linked only to an hardware module with the\n"
                        "same major version.\n"
                        "\n"
                        "For the meaning of major, minor and revision see the\n"
                        "Semantic Versioning specification (https://semver.org).")
        .def("__repr__", [](const Version& v) { return v.to_string(); })
        .def_property_readonly(
            "major", [](const Version& v) { return v.major; }, "Store the major version")
        .def_property_readonly(
            "minor", [](const Version& v) { return v.minor; }, "Store the minor version")
        .def_property_readonly(
            "revision", [](const Version& v) { return v.revision; }, "Store the revision version");

    // A new Version per read: the library member refers into the module's
    // record, which goes with the module.
    cls.def_property_readonly(
        "hardwareVersion", [](QelSoftwareModule* self) -> Version { return liveModule(self).hardwareVersion; },
        "Hardware version. See Node::version");
    // Returned as a plain integer, so a value read earlier stays usable after the module is gone.
    cls.def_property_readonly(
        "hwAddr", [](QelSoftwareModule* self) -> uint32_t { return liveModule(self).hwAddr; },
        "Public reference to Node::hwAddr");
}

void bindMasterModule(py::module_& m) {
    // Listing QelSoftwareModule as base gives Python the inherited hardwareVersion and hwAddr. The
    // holder template matches the base's, since pybind11 refuses to mix default and custom holders
    // within one hierarchy.
    py::class_<QelMasterModule, QelSoftwareModule, ModuleHolder<QelMasterModule>>(
        m, "QelMasterModule",
        "The QelMasterModule is used to get the list of all hardware modules\n"
        "\n"
        "The master module constains a hierarchy of QelSoftwareModule::Node\n"
        "that holds information for other hardware modules.\n"
        "\n"
        "Usually the final user never construct or interacts directly with\n"
        "master modules, since ::QelBackend take care of create\n"
        "::QelMasterModule object and parse the hierarchical structure.")
        .def_property_readonly("compileTime",
                               [](QelMasterModule* self) { return liveModule(self).compileTime; });
}

}  // namespace pylibqel
