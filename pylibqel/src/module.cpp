// The pylibqel extension module: its entry point and the module body.
//
// pybind11's module definition checks the interpreter version at import,
// creates the module and turns an error of the body into ImportError. The
// module's docstring is the first page of help(pylibqel): what the module
// is, where to start, and which getter of QelBackend leads to which class. The body registers everything in a fixed order: a class after
// its base class, a type before any default value of that type, and
// QelBackend last, after every class its getters return. Binders of classes
// not bound yet keep their place in the list below.

#include "pylibqel.h"

namespace {

// Plain text within 79 columns: help() shows it as it is.
constexpr const char* moduleDoc = R"(Python interface of libQel, the host library of Qel TDC boards.

libQel drives a Qel time-to-digital converter board on USB or a serial
port: time tags, histograms, counters, input thresholds, pulse outputs,
clocks, power readings and the board's configuration flash.

Where to start: QelBackend. List the boards, open one, load the modules
that its firmware describes, then take each module from a getter of the
backend. Leaving the with block closes the board.

    import pylibqel as q

    with q.QelBackend() as backend:
        ec, serial = backend.open()      # first FTDI board: USB 3, USB 2
        # ec = backend.open({"class": "Serial", "name": "/dev/pts/3"},
        #                   timeout=1.0)  # any device, by its description
        if ec.value() != 0:
            raise SystemExit(repr(ec))
        backend.loadModules()
        print(backend.getQelMasterModule()[0].compileTime)

No board at hand: the simboard program, installed with the library,
serves a simulated board with every module on a pseudo-terminal and
prints the terminal's path; open it as {"class": "Serial", "name": path}.

The modules, by the getter of QelBackend that lists them (each getter
returns a new list in the board's order; the modules belong to the
backend and stop working at close()):

    getQelMasterModule        QelMasterModule: firmware facts
    getQel, getQelChannel     QelModule (the converter), QelChannel (inputs)
    getTTMModule              TTMModule: time tags to a callable or files
    getQelHistogrammer        QelHistogrammerModule: windowed histograms
    getQelOldHistogrammer     QelOldHistogrammerModule: legacy histograms
    getQelCounter             QelCounterModule: event counts of the inputs
    getOrderChecker           OrderChecker: timestamps out of order
    getProgrammableThreshold  ProgrammableThreshold: input thresholds
    getDAC, getAD56xx         DACModule, IIC_AD56xx: the DAC chips
    getOscillator             OscillatorModule: both clock chips
    getLMK61E2, getSI5338     IIC_LMK61E2, IIC_SI5338: each clock chip
    getIRPS5401               IIC_IRPS5401: power controller readings
    getXADC                   XADCModule: FPGA temperature and voltages
    getPWMModule              PWMModule: pulse outputs
    getIIC, getIICMemory      IIC2AXI (I2C bridge), IICMemory (EEPROM)
    getBitstreamUpdater       BitstreamUpdaterModule: the flash

Conventions: error codes of the library come back as error_code objects
(test ec.value(); an error_code object is always true), never raised;
other library errors are raised as ValueError, IndexError or
RuntimeError. Durations are float seconds unless a name or help says
otherwise. Callables given to the library run on its threads. The
library's vectors are the classes UInt8Vector, UInt32Vector and
UInt64Vector. Log lines: setLogLevel(INFO), or LIBQEL_LOG_LEVEL=2 in the
environment.

Every class and method has help of its own, e.g. help(q.QelBackend).
)";

}  // namespace

PYBIND11_MODULE(pylibqel, m) {
    using namespace pylibqel;
    m.doc() = moduleDoc;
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
    bindTTMFileReader(m);       //    read_ttm_file, iter_ttm_file (after TTMModule: file_format)
    bindMeasurements(m);        //    MeasurementGroup, the measurements, measure_file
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
