// The pylibqel extension module: its entry point and the module body.
//
// pybind11's module definition checks the interpreter version at import,
// creates the module (no docstring) and turns an error of the body into
// ImportError. The body registers everything in a fixed order: a class after
// its base class, a type before any default value of that type, and
// QelBackend last, after every class its getters return. Binders of classes
// not bound yet keep their place in the list below.

#include "pylibqel.h"

PYBIND11_MODULE(pylibqel, m) {
    using namespace pylibqel;
    bindVectors(m);             //  1 UInt8Vector, UInt32Vector, UInt64Vector
    bindLogLevel(m);            //  2 loglevel, exported into the module
    bindLogFunctions(m);        //  3 getLogLevel, setLogLevel, getMinLogLevel
    bindErrors(m);              //  4 error_category, error_code
    bindSoftwareModule(m);      //  5 QelSoftwareModule with its nested Version
    bindMasterModule(m);        //  6 QelMasterModule
    bindQelModule(m);           //  7 QelModule
    bindQelChannel(m);          //  8 FutureCT, QelChannel and its nested types
    bindBitstreamUpdater(m);    //  9 BitstreamUpdaterModule
    bindBitstreamUpdaterV4(m);  // 10 BitstreamUpdaterModule_v4
    bindSPIMemories(m);         // 11 S25FL064L, then S25FLxxxSxxxxxx0
    bindIIC2AXI(m);             // 12 IIC2AXI
    bindCounterModule(m);       // 13 QelCounterModule
    bindOldHistogrammerModule(m);  // 14 QelOldHistogrammerModule
    bindQelHistogrammer(m);     // 15 FutureHistogram, QelHistogrammerModule and its nested types
    bindTTMModule(m);           // 16 TTMModule
    bindOrderChecker(m);        // 17 OrderChecker
    bindPWMModule(m);           // 18 PWMModule
    bindXADC(m);                // 19 XADCModule
    bindDAC(m);                 // 20 FutureDACAutoThresholdResult, DACModule
    bindProgrammableThreshold(m);  // 21 ProgrammableThreshold
    bindAD56xx(m);              // 22 IIC_AD56xx
    bindIICMemory(m);           // 23 IICMemory
    bindOscillator(m);          // 24 OscillatorModule
    bindLMK61E2(m);             // 25 IIC_LMK61E2 with its nested regList
    bindSI5338(m);              // 26 IIC_SI5338
    bindIRPS5401(m);            // 27 IIC_IRPS5401 with Regulator, Fault, Reading, Readings
    bindBackend(m);             // 28 QelBackend
}
