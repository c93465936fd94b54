#pragma once
// Included first by every source of the binding, before anything else of
// pybind11 is seen.
//
// The library's vectors of unsigned 8-, 32- and 64-bit integers are opaque
// types (the Python classes UInt8Vector, UInt32Vector, UInt64Vector). The
// declaration must be visible in every translation unit that converts such a
// vector: a source compiled without it would silently instantiate pybind11's
// list conversion for the same type, two different definitions of one
// template specialisation in one binary.

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include <chrono>
#include <cstdint>
#include <vector>

PYBIND11_MAKE_OPAQUE(std::vector<uint8_t>)
PYBIND11_MAKE_OPAQUE(std::vector<uint32_t>)
PYBIND11_MAKE_OPAQUE(std::vector<uint64_t>)

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

namespace pylibqel {

namespace py = pybind11;

/// True once the interpreter has begun to shut down (or is gone).
bool interpreterFinalizing() noexcept;

/// Float seconds to the library's 32-bit millisecond time-outs: the fraction
/// of a millisecond is dropped (0.0005 gives 0); negative, non-finite and
/// values of 4294967.296 s or more raise ValueError.
std::chrono::milliseconds toMilliseconds(double seconds);

// The binders of the module body, in the order the body calls them (see
// module.cpp). Each registers its classes into `m`.
void bindVectors(py::module_& m);        // UInt8Vector, UInt32Vector, UInt64Vector
void bindLogLevel(py::module_& m);       // loglevel and its export
void bindLogFunctions(py::module_& m);   // getLogLevel, setLogLevel, getMinLogLevel
void bindErrors(py::module_& m);         // error_category, error_code
void bindSoftwareModule(py::module_& m); // QelSoftwareModule, QelSoftwareModule.Version
void bindMasterModule(py::module_& m);   // QelMasterModule
void bindQelModule(py::module_& m);      // QelModule
void bindQelChannel(py::module_& m);     // FutureCT, QelChannel and its nested types
void bindBitstreamUpdater(py::module_& m);   // BitstreamUpdaterModule and its nested fileFormat
void bindBitstreamUpdaterV4(py::module_& m); // BitstreamUpdaterModule_v4 and its nested Reg
void bindSPIMemories(py::module_& m);        // S25FL064L, S25FLxxxSxxxxxx0
void bindIIC2AXI(py::module_& m);       // IIC2AXI with its nested AddrLen
void bindCounterModule(py::module_& m);  // QelCounterModule and its nested counterType_t
void bindOldHistogrammerModule(py::module_& m);  // QelOldHistogrammerModule
void bindQelHistogrammer(py::module_& m); // FutureHistogram, QelHistogrammerModule and its nested types
void bindTTMModule(py::module_& m);      // TTMModule with its nested measurement and file_format
void bindTTMFileReader(py::module_& m);  // read_ttm_file, iter_ttm_file, TTMFileIterator, TTMFileError
void bindMeasurements(py::module_& m);   // MeasurementGroup, CountRate, Counter, StartStop, Correlation, Coincidences, measure_file
void bindOrderChecker(py::module_& m);   // OrderChecker
void bindPWMModule(py::module_& m);      // PWMModule
void bindXADC(py::module_& m);          // XADCModule with its nested minmax and main_channels
void bindDAC(py::module_& m);           // FutureDACAutoThresholdResult, DACModule with status and OutRange
void bindAD56xx(py::module_& m);        // IIC_AD56xx
void bindIICMemory(py::module_& m);      // IICMemory
void bindProgrammableThreshold(py::module_& m);  // ProgrammableThreshold
void bindOscillator(py::module_& m);     // OscillatorModule
void bindLMK61E2(py::module_& m);        // IIC_LMK61E2 with its nested regList
void bindSI5338(py::module_& m);         // IIC_SI5338
void bindIRPS5401(py::module_& m);       // IIC_IRPS5401 with Regulator, Fault, Reading, Readings
void bindBackend(py::module_& m);        // QelBackend (last: its getters return every class)

}  // namespace pylibqel
