// The Python class of the FPGA system monitor (XADCModule).
//
// Each read is one register read on the bus, made without the interpreter
// lock; the monitor keeps no state, so no I2C or other binding lock is
// taken. The library's own rules stay: a minmax built from an int that is
// none of MIN, MAX, CURRENT reads the current temperature, a main channel
// above V_BRAM or an auxiliary input above 15 gives ValueError "No such ADC
// channel".

#include "pylibqel.h"

#include "liveness.h"

#include "modules/xadcmodule.h"

#include <cstdint>

namespace pylibqel {

void bindXADC(py::module_& m) {
    py::class_<XADCModule, QelSoftwareModule, ModuleHolder<XADCModule>> cls(
        m, "XADCModule", "The XADCModule exposes basic functionalities of Xilinx's XADC");

    py::enum_<XADCModule::minmax>(cls, "minmax",
                                  "The minmax enum contains data type to specify the reading of MAX or\n"
                                  "MIN value of a channel")
        .value("MIN", XADCModule::MIN)
        .value("MAX", XADCModule::MAX)
        .value("CURRENT", XADCModule::CURRENT)
        .export_values();

    py::enum_<XADCModule::main_channels>(cls, "main_channels", "The main_channels enum lists the main DAC channels")
        .value("TEMPERATURE", XADCModule::TEMPERATURE)
        .value("VCC_INT", XADCModule::VCC_INT)
        .value("VCC_AUX", XADCModule::VCC_AUX)
        .value("V_INPUT", XADCModule::V_INPUT, "aka Vp/Vn")
        .value("V_REF_P", XADCModule::V_REF_P)
        .value("V_REF_N", XADCModule::V_REF_N)
        .value("V_BRAM", XADCModule::V_BRAM)
        .export_values();

    cls.def("read", releasedMethod(&XADCModule::read),
            "Read voltage on a main channel\n"
            "\n"
            "Parameter ``channel``:\n"
            "    The internal channel to read\n"
            "\n"
            "Returns:\n"
            "    The voltage on the channel");
    cls.def("read_aux", releasedMethod(&XADCModule::read_aux),
            "Read voltage on a auxiliary channel\n"
            "\n"
            "Parameter ``channel``:\n"
            "    The auxiliary channel to read\n"
            "\n"
            "Returns:\n"
            "    The voltage on the channel");
    cls.def("getTemperature", releasedMethod(&XADCModule::getTemperature),
            py::arg("min_or_max") = XADCModule::CURRENT,
            "Get the FPGA temperature, in Celsius.\n"
            "\n"
            "Parameter ``min_or_max``:\n"
            "    This parameter can be used to get the maximum or minimum\n"
            "    temperature value");
}

}  // namespace pylibqel
