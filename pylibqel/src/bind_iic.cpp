// The Python classes of the I2C bridge (IIC2AXI) and of the EEPROM behind
// it (IICMemory).
//
// Locks: the bridge's raw transfers run under the session's I2C lock (see
// i2cReleased), so that a script's raw transfer never interleaves with the
// chip sequences (DAC codes and power words) of another Python thread on
// the same bridge. EEPROM reads and writes give up the interpreter lock
// without the I2C lock: a page write sleeps one write cycle per page, and
// the bridge's own transfer lock keeps each transfer with its status.
//
// The raw path adds no address check of its own: the bridge refuses devices
// 0 and 1 (its own registers), devices beyond its addressing mode and
// bursts running past the last device window with "Address out of range",
// before anything reaches the bus.

#include "pylibqel.h"

#include "liveness.h"

#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

const char* const bridgeDoc = "The IIC2AXI class is used to interact with I2C modules";

const char* const bridgeWriteDoc =
    "\\internal Write data to a specific register of a specific device on\n"
    "the I2C bus\n"
    "\n"
    "Parameter ``AddrIIC``:\n"
    "    Device address on the I2C bus\n"
    "\n"
    "Parameter ``regAddr``:\n"
    "    Register address\n"
    "\n"
    "Parameter ``data``:\n"
    "    The Data\n"
    "\n"
    "Remark:\n"
    "    For performance reasons, this function accept a vector of 32-bit\n"
    "    words BUT only one byte (the LSByte) per element is actually sent\n"
    "    to the device, the rest is discarded.";

const char* const bridgeReadDoc =
    "\\internal Read data from a specific register of a specific device on\n"
    "the I2C bus\n"
    "\n"
    "Parameter ``AddrIIC``:\n"
    "    Device address on the I2C bus\n"
    "\n"
    "Parameter ``regAddr``:\n"
    "    Register address\n"
    "\n"
    "Parameter ``btt``:\n"
    "    Number of bytes to read\n"
    "\n"
    "Returns:\n"
    "    $Returns:\n"
    "\n"
    "Pair of error code and vector of data read.\n"
    "\n"
    "Remark:\n"
    "    For performance reasons, this function returns 32-bit words\n"
    "    vector, but each element contains only one byte read from the I2C\n"
    "    device (as LSByte)";

const char* const memoryDoc =
    "A generic abstraction of a IIC memory (like the 24LC08B).\n"
    "\n"
    "Metadata:\n"
    "    0: memory ID, an arbitrary value to tell otherwise identical\n"
    "    memories apart\n"
    "    1: memory size, in bytes\n"
    "    2: page size, typically 8 or 16 bytes (smaller values than the real\n"
    "    one are allowed, but slow writes down)\n"
    "    3: maximum write cycle time, in milliseconds, typically 5 ms or 10 ms\n"
    "    (larger values are allowed, but slow writes down)";

const char* const memoryReadDoc =
    "Read data from the memory\n"
    "\n"
    "Parameter ``address``:\n"
    "    Starting address\n"
    "\n"
    "Parameter ``btt``:\n"
    "    Number of bytes to read\n"
    "\n"
    "Returns:\n"
    "    Pair of error code and the data read\n"
    "\n"
    "Remark:\n"
    "    A request that falls outside the memory size returns the bad\n"
    "    address error and no data";

const char* const memoryWriteDoc =
    "Write data to the memory\n"
    "\n"
    "Parameter ``address``:\n"
    "    Starting address\n"
    "\n"
    "Parameter ``data``:\n"
    "    The Data\n"
    "\n"
    "Returns:\n"
    "    The error code\n"
    "\n"
    "Remark:\n"
    "    A request that falls outside the memory size returns the bad\n"
    "    address error and writes nothing";

}  // namespace

void bindIIC2AXI(py::module_& m) {
    // No Python base: the bridge is no QelSoftwareModule in Python. Its
    // members are bound on IIC2AXI*, the registered (most derived) address.
    py::class_<IIC2AXI, ModuleHolder<IIC2AXI>> cls(m, "IIC2AXI", bridgeDoc);

    py::enum_<IIC2AXI::AddrLen>(cls, "AddrLen", "\\internal I2C address lenght")
        .value("ADDR_7BIT", IIC2AXI::ADDR_7BIT, "7-bit addresses")
        .value("ADDR_10BIT", IIC2AXI::ADDR_10BIT, "10-bit addresses")
        .export_values();

    cls.def(
        "write",
        [](IIC2AXI* self, uint16_t IICAddr, uint8_t regAddr, const Words& data) {
            auto shared = std::make_shared<Words>(data);
            return i2cReleased(self, [&](IIC2AXI& bridge) { return bridge.write(IICAddr, regAddr, std::move(shared)); });
        },
        py::arg("IICAddr"), py::arg("regAddr"), py::arg("data"), bridgeWriteDoc);

    cls.def(
        "read",
        [](IIC2AXI* self, uint16_t IICAddr, uint8_t regAddr, uint16_t btt) {
            auto [ec, words] =
                i2cReleased(self, [&](const IIC2AXI& bridge) { return bridge.read(IICAddr, regAddr, btt); });
            // A result without a vector still gives a vector, empty.
            Words out = words ? std::move(*words) : Words{};
            return std::make_pair(ec, std::move(out));
        },
        py::arg("IICAddr"), py::arg("regAddr"), py::arg("btt"), bridgeReadDoc);

    cls.def_property_readonly("addressLength", liveField(&IIC2AXI::addressLength), "I2C address width");
}

void bindIICMemory(py::module_& m) {
    py::class_<IICMemory, QelSoftwareModule, ModuleHolder<IICMemory>> cls(m, "IICMemory", memoryDoc);

    cls.def(
        "memoryID", [](IICMemory* self) { return liveModule(self).memoryID(); }, "ID of the memory");
    cls.def(
        "size", [](IICMemory* self) { return liveModule(self).size(); }, "Size of the memory, expressed in bytes.");
    cls.def(
        "pageSize", [](IICMemory* self) { return liveModule(self).pageSize(); }, "Page size, expressed in bytes");
    cls.def(
        "writeCycleTime", [](IICMemory* self) { return liveModule(self).writeCycleTime(); }, "Write cycle time");

    cls.def(
        "read",
        [](IICMemory* self, uint32_t address, uint32_t btt) {
            auto [ec, bytes] =
                released(self, [&](const IICMemory& memory) { return memory.read(address, btt); });
            // None where the library gave no vector (outside the memory).
            std::optional<Bytes> out;
            if (bytes) out.emplace(std::move(*bytes));
            return std::make_pair(ec, std::move(out));
        },
        py::arg("address"), py::arg("btt"), memoryReadDoc);

    cls.def(
        "write",
        [](IICMemory* self, uint32_t address, const Bytes& data) {
            auto shared = std::make_shared<const Bytes>(data);
            return released(self, [&](IICMemory& memory) { return memory.write(address, std::move(shared)); });
        },
        py::arg("address"), py::arg("data"), memoryWriteDoc);
}

}  // namespace pylibqel
