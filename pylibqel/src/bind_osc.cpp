// The Python classes of the oscillators (OscillatorModule, IIC_LMK61E2,
// IIC_SI5338) and of the IRPS5401 power controller behind the I2C bridge.
//
// Locks: every call that reaches a chip gives up the interpreter lock and
// holds the session's I2C lock (i2cReleased). The chip modules keep state
// between transfers (the SI5338's cached page, the IRPS5401's selected
// regulator, the LMK61E2's read-modify-writes) and guard none of it; two
// Python threads would otherwise land writes on the wrong page or
// regulator. The long calls (loading an SI5338 register file, committing
// the LMK61E2 to its EEPROM) leave the other Python threads running.
// Constant data (frequency ranges, fault texts) is read with the lock.
//
// Enumeration arguments that index a library table (LMK61E2 properties,
// power-controller faults) are checked against their registered members:
// pybind11 builds a member from any int.

#include "pylibqel.h"

#include "enum_guard.h"
#include "input_file.h"
#include "liveness.h"

#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/oscillatormodule.h"

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pylibqel {

namespace {

const char* const frequencyRangeDoc =
    "Oscillator frequency range\n"
    "\n"
    "frequency_range.first contains the lowest possible frequency\n"
    "achievable by oscillator, while frequency_range.second contains the\n"
    "highest one.";

const char* const regListDoc =
    "The Regs enum contains the list of properties stored in the oscillator\n"
    "\n"
    "Some properties map onto one register (e.g. REVID is register R3),\n"
    "others span several registers (e.g. OUT_DIV is R22 and R23) or are a\n"
    "few bits of one register (e.g. OUT_SEL is two bits of R21). The same\n"
    "property may be reached in several ways: the PLL doubler can be set\n"
    "directly through PLL_D, or through PLL_CTRL0.";

const char* const lmkSetFrequencyDoc =
    "Remark:\n"
    "    s This function enables the PLL doubler. Also, it will constrain\n"
    "    the VCO frequency between 4.6 GHz and 5.6GHz, as indicated in the\n"
    "    datasheet.";

const char* const lmkReadRegisterDoc =
    "Read a property from hardware\n"
    "\n"
    "Parameter ``reg``:\n"
    "    The property to read\n"
    "\n"
    "Returns:\n"
    "    The property value, 64 bits wide, padded with zeros\n"
    "\n"
    "A property may span several registers or be a few bits of one: e.g.\n"
    "readRegister(PLL_NUM) reads three registers and returns the numerator\n"
    "of the PLL fraction.";

const char* const lmkWriteRegisterDoc =
    "Write a property to hardware\n"
    "\n"
    "Parameter ``reg``:\n"
    "    The property to write\n"
    "\n"
    "Parameter ``data``:\n"
    "    The value to write\n"
    "\n"
    "The registers holding the property are read, the property's bits are\n"
    "replaced and the registers are written back. The read is skipped when\n"
    "the property covers whole registers.";

const char* const lmkWrite2EEPROMDoc =
    "Save the current oscillator configuration to EEPROM\n"
    "\n"
    "Returns:\n"
    "    The number of EEPROM writes done by the chip, including this one\n"
    "\n"
    "The steps are: commit all registers, disable the EEPROM write\n"
    "protection, program the EEPROM, enable the protection again.\n"
    "\n"
    "Remark:\n"
    "    The chip's EEPROM takes only 100 writes; the chip counts them.";

const char* const siClassDoc =
    "The IIC_SI5338 class abstract the SI5338 oscillator by Silicon Labs.\n"
    "\n"
    "This driver does not implement setFrequency() and getFrequency().\n"
    "Instead, it accepts a register map generated with the chip maker's\n"
    "configuration software, ClockBuilder Pro.\n"
    "\n"
    "See loadFromCSV().";

const char* const siFrequencyDoc =
    "Not implemented, use loadFromCSV() instead\n"
    "\n"
    "Always raises std::logic_error.";

const char* const siReadRegisterDoc =
    "Read a register from hardware\n"
    "\n"
    "PAGE_SEL (register 255) is set or cleared as needed; it is changed\n"
    "only once for consecutive accesses in the same block.\n"
    "\n"
    "Parameter ``reg``:\n"
    "    Register number, 0 to 347\n"
    "\n"
    "Returns:\n"
    "    The register value";

const char* const siWriteRegisterDoc =
    "Write data to a register\n"
    "\n"
    "PAGE_SEL (register 255) is set or cleared as needed; it is changed\n"
    "only once for consecutive accesses in the same block.\n"
    "\n"
    "Parameter ``reg``:\n"
    "    Register number, 0 to 347\n"
    "\n"
    "Parameter ``value``:\n"
    "    The value to write\n"
    "\n"
    "Parameter ``mask``:\n"
    "    Bits of the register to write: 0x00 does nothing (not even\n"
    "    PAGE_SEL is touched), 0xFF writes the value with one plain write,\n"
    "    any other mask reads the register, replaces the masked bits and\n"
    "    writes it back.";

// In the sample line "6,0x08,0x1D" the mask covers bits 0, 2, 3 and 4 of register 6: bit 3 is set,
// bits 0, 2 and 4 are cleared, and the remaining four bits keep what the chip holds.
const char* const siLoadFromCSVDoc =
    "loadFromCSV load register map from file/istream\n"
    "\n"
    "TL;DR: generate a register map with ClockBuilder Pro, export it as CSV\n"
    "and pass it to this function.\n"
    "\n"
    "Operation:\n"
    "    The chip is programmed following the procedure of its datasheet:\n"
    "    outputs disabled, PLL paused, every register of the map written\n"
    "    with its mask, then a wait for a valid input clock, the PLL\n"
    "    configured for locking, soft reset, a wait for the PLL lock, the\n"
    "    frequency calibration copied and the outputs enabled again.\n"
    "\n"
    "CSV Format:\n"
    "    One register per line: address,value[,mask], numbers in decimal\n"
    "    or with 0x in hexadecimal (e.g. \"6,0x08,0x1D\" or \"0x10,0x55\").\n"
    "    Lines that do not start with a number are skipped. Writes of\n"
    "    PAGE_SEL (register 255) select the page of the next lines unless\n"
    "    ignore_PAGE_SEL is set; then addresses 256 to 347 are used as\n"
    "    they are.\n"
    "\n"
    ".. warning::\n"
    "    Without an input clock, or when the PLL does not lock, the call\n"
    "    fails after a time-out (\"Timeout waiting for valid input clock\"\n"
    "    or \"Timeout waiting for PLL lock\"). A file that cannot be read\n"
    "    or holds no register is refused before the chip is touched.";

/// A double as a default-formatted output stream prints it (12.3457).
std::string streamed(double v) {
    // A fresh stream carries no precision or flags left by other code, so values print with six
    // significant digits and no trailing zeros: 3.0 gives 3, and 1234567.0 gives 1.23457e+06.
    std::ostringstream os;
    os << v;
    return os.str();
}

// Shared by the two __repr__ functions of bindIRPS5401, so a single reading and the input and
// output halves of a pair look alike. The power is printed as stored, not computed from the other
// two: values 12, 0.5 and 6 give "V = 12 [V], I = 0.5 [A] and P = 6 [W]".
std::string readingText(const IIC_IRPS5401::Reading& r) {
    return "V = " + streamed(r.V) + " [V], I = " + streamed(r.I) + " [A] and P = " + streamed(r.P) + " [W]";
}

/// setFrequency() and getFrequency() on `C*`, the chip's registered address
/// (the I2C device base does not lie at offset 0).
template <class C>
void defFrequency(py::class_<C, OscillatorModule, ModuleHolder<C>>& cls, const char* setDoc, const char* getDoc) {
    // pybind11 hands over a C*, and the compiler converts it to OscillatorModule& when the inner
    // lambda is called, which applies the right base offset. Binding the base's member function
    // directly would leave that conversion out of this code's hands. The captured frequency is
    // already a plain double, so nothing in the inner lambda needs the interpreter lock.
    cls.def(
        "setFrequency",
        [](C* self, double frequency) {
            return i2cReleased(self, [&](OscillatorModule& osc) { return osc.setFrequency(frequency); });
        },
        py::arg("frequency"), setDoc);
    // Goes through the same C* to base conversion as setFrequency. The result is a C++ value until
    // i2cReleased has returned; pybind11 turns it into a Python number afterwards, with the
    // interpreter lock held.
    cls.def("getFrequency", [](C* self) {
        return i2cReleased(self, [&](OscillatorModule& osc) { return osc.getFrequency(); });
    }, getDoc);
}

}  // namespace

// Has to run after QelSoftwareModule is registered and before bindLMK61E2 and bindSI5338, because
// pybind11 refuses a class whose base it does not know yet. No constructor is bound, so Python
// code cannot create an oscillator itself.
void bindOscillator(py::module_& m) {
    py::class_<OscillatorModule, QelSoftwareModule, ModuleHolder<OscillatorModule>> cls(
        m, "OscillatorModule", "The OscillatorModule class abstracts a generic hardware oscillator.");
    // The lambda's deduced return type is a value, not a reference, so Python receives a copy of
    // the range and cannot change the module's own. liveModule stands in front of the field
    // access, so the member is read only after that check on self.
    cls.def_property_readonly(
        "frequency_range", [](OscillatorModule* self) { return liveModule(self).frequency_range; }, frequencyRangeDoc);
}

// Registers the class, then its enumeration, then the methods that take the enumeration, so that
// the generated signatures show the Python name of the type. Needs bindOscillator to have run.
void bindLMK61E2(py::module_& m) {
    using L = IIC_LMK61E2;
    py::class_<L, OscillatorModule, ModuleHolder<L>> cls(m, "IIC_LMK61E2",
                                                         "The IIC_LMK61E2 class abstract the LMK61E2 oscillator by TI.");

    // Nested in the class, so scripts write IIC_LMK61E2.regList.PLL_NUM. The members listed below
    // are also what requireMember accepts: an enumerator of the library left out here is refused
    // by readRegister and writeRegister.
    py::enum_<L::Regs> regs(cls, "regList", regListDoc);
// The argument serves both as text and as enumerator, so the two cannot drift apart:
// PYLIBQEL_REG(PLL_D) becomes regs.value("PLL_D", L::PLL_D, ""). Renaming an enumerator in the
// library therefore renames it for Python scripts too.
#define PYLIBQEL_REG(name) regs.value(#name, L::name, "")
    PYLIBQEL_REG(VNDRID); PYLIBQEL_REG(PRODID); PYLIBQEL_REG(VID_PID); PYLIBQEL_REG(REVID);
    PYLIBQEL_REG(SLAVEADR); PYLIBQEL_REG(EEREV); PYLIBQEL_REG(DEV_CTL); PYLIBQEL_REG(PLL_PDN);
    PYLIBQEL_REG(ENCAL); PYLIBQEL_REG(AUTOSTRT); PYLIBQEL_REG(XO_CAPCTRL); PYLIBQEL_REG(DIFF_CTL);
    PYLIBQEL_REG(DIFF_OUT_PD); PYLIBQEL_REG(OUT_SEL); PYLIBQEL_REG(OUT_DIV); PYLIBQEL_REG(PLL_NDIV);
    PYLIBQEL_REG(PLL_NUM); PYLIBQEL_REG(PLL_DEN); PYLIBQEL_REG(PLL_MASHCTRL); PYLIBQEL_REG(PLL_DTHRMODE);
    PYLIBQEL_REG(PLL_ORDER); PYLIBQEL_REG(PLL_CTRL0); PYLIBQEL_REG(PLL_D); PYLIBQEL_REG(PLL_CP);
    PYLIBQEL_REG(PLL_CTRL1); PYLIBQEL_REG(PLL_CP_PHASE_SHIFT); PYLIBQEL_REG(PLL_ENABLE_C3); PYLIBQEL_REG(PLL_LF_R2);
    PYLIBQEL_REG(PLL_LF_C1); PYLIBQEL_REG(PLL_LF_R3); PYLIBQEL_REG(PLL_LF_C3); PYLIBQEL_REG(PLL_CALCTRL);
    PYLIBQEL_REG(PLL_CLSDWAIT); PYLIBQEL_REG(PLL_VCOWAIT); PYLIBQEL_REG(NVMSCRC); PYLIBQEL_REG(NVMCNT);
    PYLIBQEL_REG(NVMCTL); PYLIBQEL_REG(REGCOMMIT); PYLIBQEL_REG(NVMCRCERR); PYLIBQEL_REG(NVMAUTOCRC);
    PYLIBQEL_REG(NVMCOMMIT); PYLIBQEL_REG(NVMBUSY); PYLIBQEL_REG(NVMERASE); PYLIBQEL_REG(NVMPROG);
    PYLIBQEL_REG(NVMLCRC); PYLIBQEL_REG(MEMADR); PYLIBQEL_REG(NVMDAT); PYLIBQEL_REG(RAMDAT);
    PYLIBQEL_REG(NVMUNLK); PYLIBQEL_REG(INT_LIVE); PYLIBQEL_REG(LOL); PYLIBQEL_REG(CAL);
    PYLIBQEL_REG(SWR2PLL);
#undef PYLIBQEL_REG
    // Copies the members registered so far onto the class, which makes IIC_LMK61E2.PLL_D work as a
    // short form. It has to follow the last PYLIBQEL_REG, since a member added later would miss
    // its short form.
    regs.export_values();

    // Members on IIC_LMK61E2* (its registered address; the I2C device base
    // does not lie at offset 0).
    defFrequency(cls, lmkSetFrequencyDoc, "");
    cls.def(
        "readRegister",
        [](L* self, L::Regs reg_enum) {
            // Checked before the I2C lock is asked for, so a value such as regList(9999), which
            // pybind11 builds without complaint, raises without any transfer to the chip.
            requireMember(reg_enum, "reg_enum");
            // Capturing by reference is enough, because i2cReleased returns the result of the call
            // and the lambda does not outlive this statement.
            return i2cReleased(self, [&](L& lmk) { return lmk.readRegister(reg_enum); });
        },
        py::arg("reg_enum"), lmkReadRegisterDoc);
    // pybind11 converts data before the lambda runs: a negative number or one that needs more than
    // 64 bits ends in a TypeError, and the chip is not reached.
    cls.def(
        "writeRegister",
        [](L* self, L::Regs reg_enum, uint64_t data) {
            requireMember(reg_enum, "reg_enum");
            // The read, the replacement of the bits and the write back happen inside this one
            // call, under a single hold of the I2C lock. Splitting them over two i2cReleased calls
            // would let another thread change the register in between, and its change would be
            // lost.
            i2cReleased(self, [&](L& lmk) { lmk.writeRegister(reg_enum, data); });
        },
        py::arg("reg_enum"), py::arg("data"), lmkWriteRegisterDoc);
    // The complete sequence runs under one hold of the I2C lock, so no other bridge call that
    // takes the lock can slip in while the EEPROM protection is off. Each call uses up one of the
    // chip's limited writes, so it does not belong in a loop or an automatic retry.
    cls.def("write2EEPROM", [](L* self) { return i2cReleased(self, [](L& lmk) { return lmk.write2EEPROM(); }); },
            lmkWrite2EEPROMDoc);
}

// Like the LMK61E2 this derives from OscillatorModule, so bindOscillator comes first. Registers
// are plain numbers here, not enumeration members, hence no requireMember.
void bindSI5338(py::module_& m) {
    using S = IIC_SI5338;
    py::class_<S, OscillatorModule, ModuleHolder<S>> cls(m, "IIC_SI5338", siClassDoc);

    // Both methods are bound although the driver lacks them, so scripts find the same interface on
    // each oscillator class. The binding does not refuse the call itself: it goes through
    // i2cReleased as usual and the exception comes from the library.
    defFrequency(cls, siFrequencyDoc, siFrequencyDoc);
    // The number is converted to 16 bits before the lambda runs, so a negative value or one above
    // 65535 is a TypeError. The page change and the access that depends on it share one hold of
    // the I2C lock.
    cls.def(
        "readRegister",
        [](S* self, uint16_t address) { return i2cReleased(self, [&](S& si) { return si.readRegister(address); }); },
        py::arg("address"), siReadRegisterDoc);
    // With the register at 0xFF, value 0x08 and mask 0x1D, the bits outside the mask give 0xE2,
    // the masked value gives 0x08, and 0xEA is written back. The default mask of 255 replaces the
    // full register and needs no read.
    cls.def(
        "writeRegister",
        [](S* self, uint16_t address, uint8_t value, uint8_t mask) {
            i2cReleased(self, [&](S& si) { si.writeRegister(address, value, mask); });
        },
        py::arg("address"), py::arg("value"), py::arg("mask") = 255, siWriteRegisterDoc);
    cls.def(
        "loadFromCSV",
        [](S* self, const std::string& filePath, bool ignore_PAGE_SEL) {
            // Only a regular file is opened: one that cannot be opened, or
            // is no regular file, raises before the chip is touched, with the
            // file and the reason in the text. The stream is closed before
            // anything returns to Python.
            const std::unique_ptr<std::istream> file = openInputFile(filePath, "register file");
            // The stream is a pure C++ object, so parsing it needs no interpreter lock. The
            // unique_ptr outlives the call and closes the file also when loadFromCSV throws, for
            // example on a time-out.
            i2cReleased(self, [&](S& si) { si.loadFromCSV(*file, ignore_PAGE_SEL); });
        },
        py::arg("filePath"), py::arg("ignore_PAGE_SEL") = false, siLoadFromCSVDoc);
}

// Derives from QelSoftwareModule directly, so it does not depend on bindOscillator. The methods
// follow the two enumerations because their signatures, and one default argument, use them.
void bindIRPS5401(py::module_& m) {
    using P = IIC_IRPS5401;
    py::class_<P, QelSoftwareModule, ModuleHolder<P>> cls(m, "IIC_IRPS5401", "");

    // Must be registered before getTemperature: pybind11 converts the default P::A to a Python
    // object while the method is being defined, and that fails for an unknown type.
    py::enum_<P::Regulator>(cls, "Regulator")
        .value("A", P::A, "")
        .value("B", P::B, "")
        .value("C", P::C, "")
        .value("D", P::D, "")
        .value("LDO", P::LDO, "")
        .export_values();

    // The registered members double as the bounds check of get_FaultDescription. A new fault
    // therefore needs its entry in the library's description table before it is added here.
    py::enum_<P::Fault> fault(cls, "Fault");
#define PYLIBQEL_FAULT(name) fault.value(#name, P::name, "")
    PYLIBQEL_FAULT(VOUT_OV_FAULT); PYLIBQEL_FAULT(VOUT_OV_WARNING); PYLIBQEL_FAULT(VOUT_UV_WARNING);
    PYLIBQEL_FAULT(VOUT_UV_FAULT); PYLIBQEL_FAULT(VOUT_MAX); PYLIBQEL_FAULT(TON_MAX_FAULT);
    PYLIBQEL_FAULT(IOUT_OC_FAULT); PYLIBQEL_FAULT(IOUT_OC_WARNING); PYLIBQEL_FAULT(VIN_OV_FAULT);
    PYLIBQEL_FAULT(VIN_UV_WARNING); PYLIBQEL_FAULT(VIN_UV_FAULT); PYLIBQEL_FAULT(OT_FAULT);
    PYLIBQEL_FAULT(OT_WARNING); PYLIBQEL_FAULT(POWER_GOOD); PYLIBQEL_FAULT(OFF);
    PYLIBQEL_FAULT(CML); PYLIBQEL_FAULT(UNKNWON); PYLIBQEL_FAULT(OKAY);
#undef PYLIBQEL_FAULT
    // Both enumerations export onto the same class, giving IIC_IRPS5401.A and IIC_IRPS5401.OKAY
    // side by side. A new member must not reuse a name already on the class, since the later
    // assignment replaces the earlier one.
    fault.export_values();

    // The keyword argument has the same name as the enumeration, so a script may write
    // getStatus(Regulator=IIC_IRPS5401.B).
    cls.def(
        "getStatus",
        [](P* self, P::Regulator r) {
            requireMember(r, "Regulator");
            return i2cReleased(self, [&](P& pmic) { return pmic.getStatus(r); });
        },
        py::arg("Regulator"), "");
    cls.def(
        "getTemperature",
        [](P* self, P::Regulator r) {
            requireMember(r, "Regulator");
            return i2cReleased(self, [&](P& pmic) { return pmic.getTemperature(r); });
        },
        py::arg("Regulator") = P::A, "");
    // The table has 18 entries: a Fault built from another int reads nothing.
    cls.def_static(
        "get_FaultDescription",
        [](P::Fault fault) {
            // The enumerator's value is the index into the table on the next line, so this check
            // is what keeps the index within its 18 entries.
            requireMember(fault, "fault");
            // A static table is read: there is no chip object, no I2C lock and no reason to give
            // up the interpreter lock. The std::string is a copy made for the return to Python.
            return std::string(P::Fault_description[fault]);
        },
        "Fault");
    cls.def(
        "getReadings",
        [](P* self, P::Regulator r) {
            requireMember(r, "Regulator");
            return i2cReleased(self, [&](P& pmic) { return pmic.getReadings(r); });
        },
        py::arg("Regulator"), "");

    // A plain record: assigning to its fields changes the Python object and sends nothing to the
    // chip. In the member pointers the first P is the alias of the chip class and the last name is
    // the field.
    py::class_<P::Reading>(cls, "Reading", "")
        .def_readwrite("V", &P::Reading::V, "")
        .def_readwrite("I", &P::Reading::I, "")
        .def_readwrite("P", &P::Reading::P, "")
        .def("__repr__",
             [](const P::Reading& r) { return "<IIC_IRPS5401 Reading with " + readingText(r) + ">"; });

    // `in` and `out` read as references into their Readings (kept alive by
    // them); assigning copies the three values.
    py::class_<P::Readings>(cls, "Readings", "")
        .def_readwrite("in", &P::Readings::in, "")
        .def_readwrite("out", &P::Readings::out, "")
        .def_readwrite("temp", &P::Readings::temp, "")
        .def("__repr__", [](const P::Readings& r) {
            // The temperature is not part of this text and is read through temp. Since in is a
            // Python keyword, scripts reach that attribute with getattr(readings, "in").
            return "<IIC_IRPS5401 Readings with INPUT = (" + readingText(r.in) + ") - OUTPUT = (" +
                   readingText(r.out) + ")>";
        });
}

}  // namespace pylibqel
