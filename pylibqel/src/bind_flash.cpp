// The flash updaters: BitstreamUpdaterModule, BitstreamUpdaterModule_v4 and
// the flash-part classes.
//
// A flash operation runs for minutes: each gives the interpreter lock up
// for its run (other Python threads, and order-checker pushes into Python,
// go on) and holds the updater's mutex, since the controller answers one
// request at a time and the library leaves the serialising to its callers.
// pageCount keeps the lock and takes no mutex, so that another thread can
// follow a running write. close waits for an operation in flight: a write
// stopped mid-image would leave a half-written flash.

#include "pylibqel.h"

#include "input_file.h"
#include "liveness.h"

#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/bitstreamupdater/S25FLxxxSxxxxxx0.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdatermodule.h"

#include <bitset>
#include <istream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Format = BitstreamUpdaterModule::fileFormat;
using V4 = BitstreamUpdaterModule_v4;

// Shared by the file-path overloads of write on both updater classes, which report a bool where
// true means failure. The overload taking a list of bytes returns an error code and carries its
// own text.
const char* const writeDoc =
    "Blocking function to write data to the flash.\n"
    "\n"
    "Parameter ``in``:\n"
    "    The stream that should be written to flash\n"
    "\n"
    "Parameter ``format``:\n"
    "    Input file format\n"
    "\n"
    "Returns:\n"
    "    false if no error, true otherwise";

/// The file-path write: only a regular file is opened (binary mode); one
/// that cannot be opened, or is no regular file, raises before the board is
/// touched, with the file and the reason in the text. The file is closed
/// before the result or an error reaches Python.
template <class T, class Write>
bool writeFile(T* self, const std::string& filePath, Write&& write) {
    // Opened before serialised is entered, so a bad path raises without waiting for the updater's
    // mutex behind a running operation. The stream is owned by this frame and so outlives the call
    // below; it is destroyed on a normal return and on an exception alike.
    const std::unique_ptr<std::istream> in = openInputFile(filePath, "image file");
    // Capturing by reference is sound because serialised runs the lambda before it returns: its
    // result is this function's result. The lambda may run without the interpreter lock, so it
    // must touch no Python objects; it sees just the module, the C++ stream and what the caller's
    // write captured.
    return serialised(self, [&](T& module) { return write(module, *in); });
}

}  // namespace

// Must run before bindBitstreamUpdaterV4, and after QelSoftwareModule has been registered:
// pybind11 looks up the base class while registering a derived one and throws if it is unknown.
void bindBitstreamUpdater(py::module_& m) {
    // No constructor is bound, so Python code cannot create an updater itself; calling the class
    // raises a TypeError, and instances have to come from the C++ side.
    py::class_<BitstreamUpdaterModule, QelSoftwareModule, ModuleHolder<BitstreamUpdaterModule>> cls(
        m, "BitstreamUpdaterModule",
        "The BitstreamUpdaterModule can be used to flash a new bitstream to the\n"
        "flash SPI");

    // Registered ahead of write because pybind11 converts the default argument Format::AUTO to a
    // Python object at the moment write is defined, which fails for an unregistered enum.
    // export_values also puts the members on the class, so BitstreamUpdaterModule.BIN works as
    // well as BitstreamUpdaterModule.fileFormat.BIN.
    py::enum_<Format>(cls, "fileFormat")
        .value("AUTO", Format::AUTO, "Autodetect format")
        .value("BIT", Format::BIT, "Xilinx's BIT format")
        .value("BIN", Format::BIN, "Raw format")
        .export_values();

    cls.def(
        "write",
        [](BitstreamUpdaterModule* self, const std::string& filePath, Format format) {
            return writeFile(self, filePath,
                             [&](BitstreamUpdaterModule& u, std::istream& in) { return u.write(in, format); });
        },
        py::arg("filePath"), py::arg("format") = Format::AUTO, writeDoc);
    cls.def(
        "pageCount",
        [](BitstreamUpdaterModule* self) { return liveModule(self).progress(); },
        "Returns the number of bytes written\n"
        "\n"
        "You can use this to monitor the progress of\n"
        "::BitstreamUpdaterModule::write()");
}

// Relies on bindBitstreamUpdater having run: it supplies the base class, and also the fileFormat
// enum needed for the default argument of write below.
void bindBitstreamUpdaterV4(py::module_& m) {
    py::class_<V4, BitstreamUpdaterModule, ModuleHolder<V4>> cls(m, "BitstreamUpdaterModule_v4", "");

    // Without export_values the members are reached through the enum, as in
    // BitstreamUpdaterModule_v4.Reg.STATUS, and not directly on the class.
    py::enum_<V4::Reg>(cls, "Reg").value("STATUS", V4::STATUS).value("CONFIG", V4::CONFIG);

    cls.def(
        "read",
        [](V4* self, uint32_t address, std::size_t bytesToRead) {
            // The result is turned into a Python object by pybind11 after this lambda has
            // returned, when serialised has already finished, so no Python object is built during
            // the flash read.
            return serialised(self, [&](V4& u) { return u.read(address, bytesToRead); });
        },
        py::arg("address"), py::arg("bytesToRead"),
        "Read bytes from flash memory\n"
        "\n"
        "Parameter ``address``:\n"
        "    Start address\n"
        "\n"
        "Parameter ``bytesToRead``:\n"
        "    How many bytes to read\n"
        "\n"
        "Returns:\n"
        "    The bytes read");

    // These replace the base class's write on this class: its form first.
    cls.def(
        "write",
        [](V4* self, const std::string& filePath, Format format) {
            return writeFile(self, filePath, [&](V4& u, std::istream& in) { return u.write(in, format); });
        },
        py::arg("filePath"), py::arg("format") = Format::AUTO, writeDoc);
    // The format has no default here, so an address must come with an explicit format.
    // write("a.bin") takes the overload above, and write("a.bin", fmt, 0x1000) has one argument
    // too many for it and lands here.
    cls.def(
        "write",
        [](V4* self, const std::string& filePath, Format format, uint32_t address) {
            return writeFile(self, filePath,
                             [&](V4& u, std::istream& in) { return u.write(in, format, address); });
        },
        py::arg("filePath"), py::arg("format"), py::arg("address"), writeDoc);
    // The data is taken by value: the write works on the call's own copy, whatever other Python
    // threads do to the object they passed while the interpreter lock is given up. As an example
    // of the erase flag, a byte holding 0xF0 can become 0x30 with erase false, but not 0x0F, which
    // needs four bits raised from 0 to 1.
    cls.def(
        "write",
        [](V4* self, uint32_t address, std::vector<uint8_t> data, bool erase) {
            return serialised(self, [&](V4& u) { return u.write(address, data, erase); });
        },
        py::arg("address"), py::arg("data"), py::arg("erase") = true,
        "Write data to memory\n"
        "\n"
        "Parameter ``address``:\n"
        "    Start address\n"
        "\n"
        "Parameter ``data``:\n"
        "    Data to write\n"
        "\n"
        "Parameter ``erase``:\n"
        "    If false, do not perform erase before write\n"
        "\n"
        "Without erase, bits can only be set to 0 or left unchanged: trying to\n"
        "set a 0 bit to 1 makes the verification fail and the function return\n"
        "VERIFY_ERROR. A write not aligned to a page takes care of the needed\n"
        "read-erase-restore operations.\n"
        "\n"
        "Returns:\n"
        "    The error, as an error code");

    cls.def(
        "rangeErase",
        [](V4* self, uint32_t first, uint32_t last) {
            // The end is exclusive: first 0x1000 and last 0x1003 name the three bytes 0x1000 to
            // 0x1002.
            return serialised(self, [&](V4& u) { return u.rangeErase(first, last); });
        },
        py::arg("first"), py::arg("last"),
        "Erase memory addresses [ first, last )\n"
        "\n"
        "If the range is not aligned, the bytes outside it are read and written\n"
        "back.\n"
        "\n"
        "Returns:\n"
        "    The error, as an error code");

    cls.def(
        "dump",
        [](V4* self, const std::string& filename, uint32_t start, std::size_t bytesToRead, bool overwrite) {
            // The output file is left to the library, which gets the name and not a stream, so
            // openInputFile and its checks play no part here. With the defaults the dump starts at
            // address 0 and runs to the end of memory.
            return serialised(self, [&](V4& u) { return u.dump(filename, start, bytesToRead, overwrite); });
        },
        py::arg("filename"), py::arg("start") = 0, py::arg("bytesToRead") = 0, py::arg("overwrite") = false,
        "Dump to file entire memory\n"
        "\n"
        "Parameter ``filename``:\n"
        "    Output file name\n"
        "\n"
        "Parameter ``address``:\n"
        "    Start address\n"
        "\n"
        "Parameter ``bytesToRead``:\n"
        "    If zero, reads to the end of memory\n"
        "\n"
        "Parameter ``overwrite``:\n"
        "    If true, output file is overwritten silently\n"
        "\n"
        "Returns:\n"
        "    The number of bytes written to the file\n"
        "\n"
        "Throws a runtime error if the output file exists and overwrite is\n"
        "false");

    // The pair uses the same half-open convention as setProtectedRegion, so a saved result can be
    // passed back as its two arguments.
    cls.def(
        "getProtectedRegion",
        [](V4* self) { return serialised(self, [](V4& u) { return u.getProtectedRegion(); }); },
        "Get protected range address\n"
        "\n"
        "Returns:\n"
        "    The protected range [first, second); equal ends mean no\n"
        "    protection\n"
        "\n"
        "Throws runtime error \"Operation not supported\" if the memory is\n"
        "unsupported or generic");
    // No argument names are registered, so both addresses must be passed by position. A range of 0
    // and 0x10000 protects the addresses up to 0xFFFF. Nothing is returned; failures arrive as
    // exceptions.
    cls.def(
        "setProtectedRegion",
        [](V4* self, uint32_t first, uint32_t last) {
            serialised(self, [&](V4& u) { u.setProtectedRegion(first, last); });
        },
        "Set protected range address\n"
        "\n"
        "Parameter ``first``:\n"
        "    First protected address\n"
        "\n"
        "Parameter ``last``:\n"
        "    First non-protected address (last protected + 1)\n"
        "\n"
        "Throws runtime error \"Operation not supported\" if the memory is\n"
        "unsupported or generic, and invalid argument if the range is not\n"
        "available");

    // The 8-bit registers as ints: bit i of the set is bit i of the int.
    cls.def(
        "readReg",
        [](V4* self, V4::Reg r) {
            // Converted to a plain integer so that Python can mask it: with bits 7 and 1 set the
            // result is 128 + 2 = 130.
            return static_cast<unsigned>(serialised(self, [&](V4& u) { return u.readReg(r); }).to_ulong());
        },
        "Read status & configuration register, and return the desired register\n"
        "\n"
        "Parameter ``r``:\n"
        "    The desired register\n"
        "\n"
        "Returns:\n"
        "    The register's value");
    cls.def(
        "writeReg",
        [](V4* self, V4::Reg r, uint8_t value) {
            // The uint8_t parameter makes pybind11 refuse anything outside 0 to 255 with a
            // TypeError. With a wider type, bitset<8> would silently drop the high bits, and 0x102
            // would be written as 0x02.
            const std::bitset<8> bits(value);
            // The mutex is held over the whole call, so no other serialised call can change the
            // untouched register between its being read and written back.
            serialised(self, [&](V4& u) { u.writeReg(r, bits); });
        },
        "Write status or configuration register\n"
        "\n"
        "Parameter ``r``:\n"
        "    The target register\n"
        "\n"
        "Both registers are written: the untouched register is read first and\n"
        "written back.");

    // The geometry and address fields from here to endAddress have no setter, so assigning to them
    // from Python raises an AttributeError.
    cls.def_property_readonly("pageSize", liveField(&V4::pageSize), "SPI memory page size, bytes");
    cls.def_property_readonly("sectorSize", liveField(&V4::sectorSize), "SPI memory sector size, bytes");
    cls.def_property_readonly("blockSize", liveField(&V4::blockSize), "SPI memory block size, bytes");
    cls.def_property_readonly("memorySize", liveField(&V4::memorySize), "SPI memory size, bytes");
    cls.def_property_readonly("startAddress", liveField(&V4::startAddress), "Bitstream start address");
    cls.def_property_readonly("endAddress", liveField(&V4::endAddress), "Maximum bitstream end address");
    // The library gates only writeReg (and so setProtectedRegion) on it.
    cls.def_property(
        "unlock", [](V4* self) { return serialised(self, [](V4& u) { return u.unlock; }); },
        [](V4* self, bool value) { serialised(self, [&](V4& u) { u.unlock = value; }); },
        "Unlocks all opertions on the memory\n"
        "\n"
        "With unlock false, writing the status and configuration registers is\n"
        "disabled.");
}

// Must follow bindBitstreamUpdaterV4, which registers the base of both classes. They add no
// members of their own: Python finds the read, write, erase and register methods, and the Reg
// enum, through inheritance.
void bindSPIMemories(py::module_& m) {
    py::class_<SPIMemory::S25FL064L, V4, ModuleHolder<SPIMemory::S25FL064L>>(m, "S25FL064L", "");
    py::class_<SPIMemory::S25FLxxxSxxxxxx0, V4, ModuleHolder<SPIMemory::S25FLxxxSxxxxxx0>>(m, "S25FLxxxSxxxxxx0", "");
}

}  // namespace pylibqel
