"""Docstrings: each documented object's docstring contains the expected
text (pybind11 puts signature lines in front of a function's text)."""

import pydoc
import re

import pytest

import pylibqel as q

Ch = q.QelChannel
Qm = q.QelModule
Sw = q.QelSoftwareModule
B = q.QelBackend
Hm = q.QelHistogrammerModule
Co = q.QelCounterModule
Oh = q.QelOldHistogrammerModule

INIT = (
    "Default constructor.\n\nParameter ``backtrace_path``:\n    Folder where to save the backtrace file in case of "
    "crash. Pass an\n    empty string to save no backtrace at all.\n\nParameter ``connectionLost``:\n    Callback "
    "called when connection with the device is lost\n\nIf connection with device is lost, all calls to read/write "
    "operation\nwill throw runtime error (\"Communication device not connected\"). The\nonly operation allowed is "
    "calling Vorn::close(). You can later re-open\nthe device.\n\nRemark:\n    No calls to Vorn methods can be "
    "performe from connectionLost\n    callback or while connectionLost callback is running. Excetpion is\n    "
    "Vorn::isConnected(): this method can be called safely.")

DAC_DOC = ("The DACModule class abstracts a generic hardware Digital-to-Analog\nConverter.\n\nRemark:\n    This "
           "class should not be used directly. To set QEL thresholds, see\n    ::ProgrammableThreshold instead.")

DOCS = [
    (q.loglevel, "Log levels"),
    (q.getLogLevel, "getLevel Get the current log level\n\nReturns:\n    The current log level"),
    (q.setLogLevel, "setLevel Set the log level\n\nParameter ``level``:\n    The log level to set\n\nReturns:\n"
                    "    The level actually set\n\nNote that lower levels may be not included in any build. The "
                    "minimum\nlevel can be retrieved with ``getMinLevel().``"),
    (q.getMinLogLevel, "getMinLevel Return the minimum log level\n\nReturns:\n    The minimum log level for this "
                       "build"),
    (Sw, "The QelSoftwareModule class provides software abstraction for\nprogrammable logic modules\n\nEvery "
         "software module inherits from this class. This class provides\nbasic functionalities such exposing useful "
         "attributes (hardware\naddress, version, etc...), checking type ID to be sure that hardware\nmodule matches "
         "the software class, etc."),
    (Sw.Version, "The Version struct incapsulates versioning information about software\nmodules and hardware "
                 "modules.\n\nThe version is encoded in a triplet of numeric fields, major, minor\nand revision. It "
                 "is represented as string in\nv[major].[minor].[revision], e.g. v3.0.2 represent major=3, minor=0,"
                 "\nrevision=2\n\nA software module can be linked only to an hardware module with the\nsame major "
                 "version.\n\n"),
    (Sw.Version.major, "Store the major version"),
    (Sw.Version.minor, "Store the minor version"),
    (Sw.Version.revision, "Store the revision version"),
    (Sw.hardwareVersion, "Hardware version. See Node::version"),
    (Sw.hwAddr, "Public reference to Node::hwAddr"),
    (q.QelMasterModule, "The QelMasterModule is used to get the list of all hardware modules\n\nThe master module "
                        "constains a hierarchy of QelSoftwareModule::Node\nthat holds information for other hardware "
                        "modules.\n\nUsually the final user never construct or interacts directly with\nmaster "
                        "modules, since ::QelBackend take care of create\n::QelMasterModule object and parse the "
                        "hierarchical structure."),
    (Qm.ch_num, "Number of channels of Qel core"),
    (Qm.period, "Period of the Qel core clock"),
    (Qm.bitCoarse, "BIT COARSE number"),
    (Qm.bitResolution, "BIT RESOLUTION number"),
    (Qm.LSB, "LSB of the Qel core timestamps"),
    (Qm.ch, "Access Qel channels configurations\n\nParameter ``index``:"),
    (Qm.virtualDelayPresent, "Check if virtual delay is implemented in FW\n\nReturns:"),
    (Qm.setVirtualDelayEnable, "Parameter ``enable``:\n    true to enable virtual delay, false otherwise"),
    (Qm.virtualDelayEnabled, "Check if virtual delay is enabled\n\nReturns:"),
    (Ch, "The QelChannel class abstracts a single Qel hardware channel\n\nThe class exposes properties and "
         "provides methods to readout channels\ncalibration table"),
    (Ch.EdgeRequest, "This object holds a request of an edge to this channel. When\ndestroyed, request is cleared."),
    (Ch.index, "Number of channel"),
    (Ch.bitUncalibrated, "Bit uncalibrated"),
    (Ch.maxDeadTime, "Maximum deadTime"),
    (Ch.maxVirtualDelay, "Maximum delay"),
    (Ch.minVirtualDelay, "Minimum delay"),
    (Ch.period, "Get the period of the signal on the channel\n\nReturns:"),
    (Ch.setDeadTime, "Set the soft dead time on channel for rising or falling events (or\nboth)\n\nParameter "),
    (Ch.getDeadTime, "Get the soft dead time on channel for rising or falling events\n\nParameter ``edge``:"),
    (Ch.clearDeadTime, "Disable soft dead time on channel"),
    (Ch.setVirtualDelay, "Set the soft delay on channel\n\nParameter ``virtualDelay_s``:"),
    (Ch.setVirtualDelayRaw, "Set the soft delay on channel in Qel LSB\n\nParameter ``virtualDelay_s``:"),
    (Ch.getVirtualDelay, "Get the soft delay on channel\n\nReturns:"),
    (Ch.getVirtualDelayRaw, "Get the soft delay on channel in Qel LSB\n\nReturns:"),
    (Ch.set, "Set a channel property\n\nParameter ``prop``:"),
    (Ch.set, "(DEADTIME, PERIOD)"),
    (Ch.get, "Get a channel property\n\nParameter ``prop``:"),
    (Ch.get, "Parameter ``use_cache``:"),
    (Ch.getCT, "Acquire CT from channel\n\nParameter ``timeout``:"),
    (Ch.abortCT, "Abort CT readout"),
    (Ch.abortCT, "\"Operation aborted\""),
    (Ch.getEdges, "Get the current requested edge(s)"),
    (Ch.requestEdge, "Set the edge sensibility on a channel\n\nParameter ``edges``:"),
    (Ch.requestAnyEdge, "Set the edge sensibility on a channel\n\nParameter ``edges``:"),
    (Co, "The QelCounterModule is used to get the average events frequency on\nQel channels"),
    (Co.counterType_t, "Type of counter, based on position"),
    (Co.KOYL, "The counter is placed on data bus, thus counts the events processed by\nthe Qel"),
    (Co.INPUTLOGIC, "The counter is placed on FPGA input, thus counts the events received\non the Qel input"),
    (Co.countersWidth, "Counters width in bits"),
    (Co.counterType, "Type of counter (Koyl or input logic)"),
    (Co.setIntegrationTime, "Set the integration time, i.e. the time after wich the master counter\nwill overflow and "
                            "counters will be latched\n\nParameter ``new_integrationTime``:\n    The New integration "
                            "time\n\nReturns:\n    Pair of error code and the set integration time\n\nRemark:\n    Not "
                            "every value can be set as integration time. In particular, are\n    allowed only "
                            "multiples of the Koyl clock frequency. This\n    function rounds **down** the integration "
                            "time to nearest allowed.\n    You can check the actual integration time set by looking at "
                            "the\n    second element of the returned pair"),
    (Co.setIntegrationTime_raw, "Set the integration time, i.e. the time after wich the master counter\nwill overflow "
                                "and counters will be latched\n\nParameter ``new_integrationTime``:\n    The new "
                                "integration time, expressed in multiples of Koyl clock\n    period"),
    (Co.setAutoPush, "Enable/disable auto push from hardware module.\n\nParameter ``x``:\n    If true, enables auto "
                     "push, if false, disables auto push\n\nThe auto push automatically send counter values to the "
                     "computer upon\ncounters latch. Auto push should be enabled in order to the user\ncallback to be "
                     "called."),
    (Co.getIntegrationTime, "Get the integration time\n\nReturns:\n    Integration time, in seconds"),
    (Co.getIntegrationTime_raw, "Get the integration time in multiples of Koyl clock period\n\nReturns:\n    "
                                "Integration time, in Koyl clock cycles"),
    (Co.getCounts, "\n\t\tGet the latest counters value\n\n\t\t.. ATTENTION::\n\t\t\tThis is a **blocking version**"),
    (Co.setCallBack, "\n\t\tSet the callback\n\n\t\t:param callback:"),
    (Co.setCallBack, "\"Auto Push\""),
    (Oh, ".. deprecated::\n    This module has been deprecated and will be removed soon, use\n    "
         "::QelHistogrammerModule instead.\n\nDeprecated module, was used to create histograms of differences\n"
         "between events on Qel channels"),
    (Oh.BIN_DATA_WIDTH, "Width (in bits) of the counter that stores counts for each bin"),
    (Oh.BIN_ADDR_WIDTH, "Width of address of bin. Number of bins will be 2^BIN_ADDR_WIDTH"),
    (Oh.OVERFLOW_BIT, "Number of bit of extension of the Qel timestamp"),
    (Oh.startIntegration, "Start measurements aquisition"),
    (Oh.pauseIntegration, "Pause measurements acquisition"),
    (Oh.setAutoPush, "Enable/disable auto push from hardware module\n\nParameter ``x,``:\n    If true, enables "
                     "autoPush, if false, disables autoPush"),
    (Oh.isStarted, "Check if histogram is running\n\nParameter ``bypassCache``:\n    If true, the property value is "
                   "read from hardware (and not from\n    software cache)\n\nReturns:\n    True if histogram is "
                   "running (integrating measurements)"),
    (Oh.forcePush, "Forces the hardware histogram to push data\n\nIf the auto push is enabled, the histogram "
                   "automatically push data\nwhen one bin is almost full.\n\nIndependently from auto push status "
                   "(enabled or disabled) you can\nforce data push in any moment by calling this function"),
    (Oh.resetBinsCount, "Stop the histogram and reset histograms bins count, both in software\nand hardware"),
    (Oh.setMeasCH, "Set measurement channel\n\nParameter ``ch``:\n    Channel (0 to N_CH)\n\nParameter "
                   "``edgeSensitivity``:\n    Edge sensitivity (on which edge the measure is acquired)\n\nParameter "
                   "``reset``:\n    If true, also calls resetBinsCount();"),
    (Oh.setRefCH, "Set reference channel\n\nParameter ``ch``:\n    Channel (0 to N_CH)\n\nParameter "
                  "``edgeSensitivity``:\n    Edge sensitivity (on which edge the measure is acquired)\n\nParameter "
                  "``reset``:\n    If true, also calls resetBinsCount();"),
    (Oh.setBinW, "Set BIT TRUNC to match the the desired bin width.\n\nParameter ``x``:\n    Desired bin width, in "
                 "seconds\n\nNot every bin with can be obtained. Even if no error is returned,\ncheck with getBinW() "
                 "the real bin width. If the desired bin width can\nnot be obtained exactly, it is approximated to the "
                 "closest narrower\nbin with."),
    (Oh.getBinW, "Get bins width\n\nReturns:\n    The current bins width, in seconds"),
    (Oh.setFSR, "Set BIT TRUNCT to match the desired full scale range of histogram\n\nParameter ``x``:\n    desired "
                "FSR, in seconds\n\nNot every FSR value can be obtained. Even if no error is returned,\ncheck with "
                "getFSR() the real FSR value. If the desired FSR value can\nnot be obtained exactly, it is approximated "
                "to the closest wider FSR\nvalue."),
    (Oh.getFSR, "Get full scale range value\n\nReturns:\n    The current FSR, in seconds"),
    (Oh.setBitTrunc, "Sets BIT TRUNC value, directly in bits (if 0, LSB of Qel is the bin\nwidth)\n\nParameter "
                     "``bitTrunc``:\n    BIT TRUNC value. Refer to README.md section Histogram Window."),
    (Oh.getBitTrunc, "Get the BIT TRUNC value, in bits\n\nParameter ``bypassCache``:\n    If true, this value is "
                     "read from hardware (and not from software\n    cache)\n\nReturns:\n    BIT TRUNC, in bits"),
    (Oh.setTimeOffset, "Set TIME OFFSET value, to match the desired time offset\n\nParameter ``time_offset``:\n    "
                       "Time offset, in seconds. Refer to README.md section Histogram\n    Window."),
    (Oh.getTimeOffset, "Get the TIME OFFSET value, in time units\n\nParameter ``bypassCache``:\n    If true, this "
                       "value is read from hardware (and not from software\n    cache)\n\nReturns:\n    TIME "
                       "OFFSET, in seconds"),
    (Oh.setTimeOffsetBit, "Set TIME OFFSET value, directly in bit (0 is no offset)\n\nParameter ``time_offset``:\n"
                          "    TIME OFFSET value. Refer to README.md section Histogram Window."),
    (Oh.getTimeOffsetBit, "Get the TIME OFFSET value, in bits\n\nParameter ``bypassCache``:\n    If true, this "
                          "value is read from hardware (and not from software\n    cache)\n\nReturns:\n    TIME "
                          "OFFSET, in bit"),
    (Oh.setTimeTrig, "Enable time trigger, set time interval and reset bins\n\nParameter ``x``:\n    Timer value, in "
                     "seconds\n\nIf time trigger is enabled, the data will be pushed after a certain\namount of "
                     "time.\n\nIf x is smaller than TimeTrig_min() the time interval will be set to\n"
                     "minimum_TimeTrig. If x is greather than TimeTrig_max() the behaviour\nis undefined"),
    (Oh.getTimeTrig, "Get time trigger time\n\nParameter ``bypassCache``:\n    If true, this value is read from "
                     "hardware (and not from software\n    cache)\n\nReturns:\n    Pair of: bool that is true if "
                     "time trigger enabled, Time trigger\n    timer (in seconds)"),
    (Oh.TimeTrig_min, "Returns the minimum time for time trigger operation"),
    (Oh.TimeTrig_max, "Returns the maximum time for time trigger operation"),
    (Oh.disableTimeTrig, "Disable time trigger operation and reset bins\n\nIf time trigger is not enabled, does "
                         "nothing"),
    (Oh.setCallback, "\n\t\tSet the callback\n\n\t\t:param fun:"),
    (Oh.setCallback, "\"auto push\""),
    (Oh.setStateChangeCallback, "Set callback that will be called when the histogram changes state\npause/running\n\n"
                                "Parameter ``fun``:\n    callback"),
    (Oh.getBins, "\n\t\tGet the latest integrated bins value\n\n\t\t.. ATTENTION::\n\t\t\tThis is a **blocking "
                 "version**"),
    (Hm, "The QelHistogrammerModule is used to plot time difference histogram\nbetween events on different qel "
         "channels"),
    (Hm.getMeasCh, "Get the current measure channel and edge"),
    (Hm.getRefCh, "Get the current reference channel and edge"),
    (Hm.setMeasCh, "Set the measure channel and edge\n\nThrows:"),
    (Hm.setRefCh, "Set the reference channel and edge\n\nThrows:"),
    (Hm.getBounds, "Get current bounds"),
    (Hm.setBounds, "Set the left and right bounds, and the bin width"),
    (Hm.getAccumulator, "ATTENTION"),
    (Hm.multiHit, "enale or disable hardware multi-hit capability"),
    (Hm.accumulate, "enable or disable interal accumulation\n\nIf set to true, windows sent from hardware are "
                    "integrated, otherwise\nold windows are overwrited by new ones."),
    (Hm.setCallback, "Set a callback that will be called every time a new window has been\nreceived"),
    (Hm.enableWaitForSOA, "Configure enable functions to wait for actual start-of-acquisition\n(SOA) before return"),
    (Hm.enable, "Enable the histogram"),
    (Hm.gateLen, "Enable gated mode and set gate length\n\nParameter ``gateLen``:\n    The desired gate length.\n\n"
                 "If gated mode is enabled, the histogram will consider only measure\nevents that falls between the "
                 "start of the new window (t0) and t0 +\ngateLen\n\nReturns:\n    The actual gate length"),
    (Hm.disableGate, "Disable gated mode"),
    (Hm.enableSingle, "Helper to acquire a single histogram window with specific length"),
    (Hm.disable, "Disable the histogram"),
    (Hm.ChannelAndEdge, "Holds a channel and edge pair"),
    (Hm.Group, "The Group class is used to define a group of histograms that will be\nstarted and stopped "
               "synchronously\n\nIf an histogram is added to a group, it will be no longer be possible\nto enable "
               "or disable the histogram directly (instead, you should use\nGroup::enable() or "
               "Group::enableSingle()) until it is removed from the\ngroup."),
    (Hm.Group.addHistogram, "Add histogram to group\n\nThrows:"),
    (Hm.Group.addHistogram, "Returns:\n    true if the histogram was added, false if it was already present"),
    (Hm.Group.removeHistogram, "Remove histogram from group\n\nThrows:"),
    (Hm.Group.enableSingle, "group version of QelHistogrammerModule::enable()\n\nReturns:\n    vector of futures "
                            "associated with each histogram in the group"),
    (Hm.Group.enable, "group version of QelHistogrammerModule::enable()\n\nReturns:\n    the actual refresh rate"),
    (Hm.Group.disable, "Disable histogram group\n\nParameter ``wait``:\n    if true, wait for the last window to be "
                       "transferred before\n    returning\n\nSee also:\n    QelHistogrammerModule::disable()"),
    (Hm.Status, "Hold status information about acquisition"),
    (Hm.Status.winID, "Window ID, a progressive number associated with each histogram window.\n\nRemark:\n    In "
                      "case a window is lost, the Window ID will no longer be\n    progressive, and the number of "
                      "lost windows can be inferred using\n    the Window ID difference"),
    (Hm.Status.overflow, "if true, at least one bin saturated\n\nif accumulate=false, this flag resets for each "
                         "window acquistion,\notherwise it is resetted when acquisition is disabled and re-enabled"),
    (Hm.Status.running, "true if histogram is running. If false, this signals that the\nacquisition stopped. If "
                        "false, overflow, winID and lost have undefined\nvalues."),
    (Hm.Status.lost, "true if at least one window has been lost\n\nif accumulate=false, this flag resets for each "
                     "window acquistion,\notherwise it is resetted when acquisition is disabled and re-enabled"),
    (B, "The QelBackend manages the communication with the board and the\ninstantiation of software module (i.e., "
        "the drivers for hardware\nmodules)\n\nDevices can be listed using QelBackend::getDevices(), then connect\n"
        "using QelBackend::open()\n\nThen, when QelBackend::loadModules() is called, for each hardware\nmodule "
        "present in hardware, the backend instantiate the correspondent\nsoftware module object.\n\nTo get modules, "
        "QelBackend::getModules() and\nQelBackend::getModules<typename QelModuleType>() function can be used.\n\n"
        "Software modules are destroyed when QelBackend object is destroyed."),
    (B.__init__, INIT),
    (B.open, "Opens a device and sets timeout\n\nParameter ``device``:\n    Device to open (map element from "
             "vector of\n    QelBackend::getDevices())\n\nParameter ``arguments``:\n    Arguments passed to device "
             "driver\n\nParameter ``timeout``:\n    The timeout\n\nReturns:"),
    (B.loadModules, "Creates Master Module object and load software modules.\n\nParameter ``MMAddr``:\n    master "
                    "module address (default is ``0x00000000`` )\n\nAfter calling this function, pointers to "
                    "software module objects will\nbe available using QelBackend::getModules()"),
    (B.loadModules, "Creates Master Module object and load software modules.\n\nParameter ``filename``:\n    master "
                    "module content binary file"),
    (B.close, "Close the previously opened device"),
    (B.getVornHandler, "Get a shared pointer to the Vorn object used for communication\n\nUsing this function is "
                       "possible to perform raw AXI operations, for\ndevelopment purposes or for transferring "
                       "streams without the overhead\nof the mme memory-mapped infrastracture"),
    (q.OrderChecker, "The OrderChecker is used to check if there were non-ordered timestamp\non the koyl"),
    (q.OrderChecker.enableFilter, "Enable filtering for non-ordered events"),
    (q.OrderChecker.disableFilter, "Disable filtering for non-ordered events"),
    (q.OrderChecker.setCallback, "Set the callback defined by the user, which will be called when non-\nordered "
                                 "timestamps are detected"),
    (q.PWMModule, "The PWMModule is used to program the PWM_Controller IP"),
    (q.PWMModule.clockFrequency, "Clock frequency used by the PWM module (read from master_module.json)"),
    (q.PWMModule.LSB, "Clock period of the PWM module (1/clockFrequency)"),
    (q.PWMModule.ch_num, "Number of channels of the PWM_Controller implementation"),
    (q.PWMModule.bitDelay, "Number of bits for the delay counter of the PWM_Controller\nimplementation"),
    (q.PWMModule.bitPeriod, "Number of bits for the PWM counter of the PWM_Controller\nimplementation"),
    (q.PWMModule.maxDelay, "Maximum number of clock periods of delay of the PWM_Controller\nimplementation"),
    (q.PWMModule.maxPeriod, "Maximum number of clock periods of the pwm (Tup+Tdown) of the\nPWM_Controller "
                            "implementation"),
    (q.PWMModule.startPWM, "Starts the selected channel PWM output"),
    (q.PWMModule.resetPWM, "Resets the selected channel PWM output to constant zero"),
    (q.PWMModule.configChannels, "Configures the parameters of the selected channel"),
    (q.PWMModule.setFrequency, "Helper to set specific frequency on a channel"),
    (q.BitstreamUpdaterModule, "The BitstreamUpdaterModule can be used to flash a new bitstream to the\nflash SPI"),
    (q.BitstreamUpdaterModule.write, "Blocking function to write data to the flash."),
    (q.BitstreamUpdaterModule.fileFormat, "Xilinx's BIT format"),
    (q.BitstreamUpdaterModule.fileFormat, "Autodetect format"),
    (q.BitstreamUpdaterModule.pageCount, "Returns the number of bytes written\n\nYou can use this to monitor the "
                                         "progress of\n::BitstreamUpdaterModule::write()"),
    (q.BitstreamUpdaterModule_v4.read, "Read bytes from flash memory"),
    (q.BitstreamUpdaterModule_v4.write, "Write data to memory"),
    (q.BitstreamUpdaterModule_v4.write, "Blocking function to write data to the flash."),
    (q.BitstreamUpdaterModule_v4.rangeErase, "Erase memory addresses [ first, last )"),
    (q.BitstreamUpdaterModule_v4.dump, "Dump to file entire memory"),
    (q.BitstreamUpdaterModule_v4.getProtectedRegion, "Get protected range address"),
    (q.BitstreamUpdaterModule_v4.setProtectedRegion, "Set protected range address"),
    (q.BitstreamUpdaterModule_v4.readReg, "Read status & configuration register, and return the desired register"),
    (q.BitstreamUpdaterModule_v4.writeReg, "Write status or configuration register"),
    (q.BitstreamUpdaterModule_v4.pageSize, "SPI memory page size, bytes"),
    (q.BitstreamUpdaterModule_v4.sectorSize, "SPI memory sector size, bytes"),
    (q.BitstreamUpdaterModule_v4.blockSize, "SPI memory block size, bytes"),
    (q.BitstreamUpdaterModule_v4.memorySize, "SPI memory size, bytes"),
    (q.BitstreamUpdaterModule_v4.startAddress, "Bitstream start address"),
    (q.BitstreamUpdaterModule_v4.endAddress, "Maximum bitstream end address"),
    (q.BitstreamUpdaterModule_v4.unlock, "Unlocks all opertions on the memory"),
    (q.XADCModule, "The XADCModule exposes basic functionalities of Xilinx's XADC"),
    (q.XADCModule.minmax, "The minmax enum contains data type to specify the reading of MAX or\nMIN value of a "
                          "channel"),
    (q.XADCModule.main_channels, "The main_channels enum lists the main DAC channels"),
    (q.XADCModule.main_channels, "V_INPUT : aka Vp/Vn"),
    (q.XADCModule.read, "Read voltage on a main channel\n\nParameter ``channel``:\n    The internal channel to "
                        "read\n\nReturns:\n    The voltage on the channel"),
    (q.XADCModule.read_aux, "Read voltage on a auxiliary channel\n\nParameter ``channel``:\n    The auxiliary "
                            "channel to read\n\nReturns:\n    The voltage on the channel"),
    (q.XADCModule.getTemperature, "Get the FPGA temperature, in Celsius.\n\nParameter ``min_or_max``:\n    This "
                                  "parameter can be used to get the maximum or minimum\n    temperature value"),
    (q.IIC2AXI, "The IIC2AXI class is used to interact with I2C modules"),
    (q.IIC2AXI.AddrLen, "\\internal I2C address lenght"),
    (q.IIC2AXI.AddrLen, "ADDR_7BIT : 7-bit addresses"),
    (q.IIC2AXI.AddrLen, "ADDR_10BIT : 10-bit addresses"),
    (q.IIC2AXI.write, "\\internal Write data to a specific register of a specific device on\nthe I2C bus\n\n"
                      "Parameter ``AddrIIC``:\n    Device address on the I2C bus\n\nParameter ``regAddr``:\n    "
                      "Register address\n\nParameter ``data``:\n    The Data\n\nRemark:\n    For performance "
                      "reasons, this function accept a vector of 32-bit\n    words BUT only one byte (the LSByte) "
                      "per element is actually sent\n    to the device, the rest is discarded."),
    (q.IIC2AXI.read, "\\internal Read data from a specific register of a specific device on\nthe I2C bus\n\n"
                     "Parameter ``AddrIIC``:\n    Device address on the I2C bus\n\nParameter ``regAddr``:\n    "
                     "Register address\n\nParameter ``btt``:\n    Number of bytes to read\n\nReturns:\n    "
                     "$Returns:\n\nPair of error code and vector of data read.\n\nRemark:\n    For performance "
                     "reasons, this function returns 32-bit words\n    vector, but each element contains only one "
                     "byte read from the I2C\n    device (as LSByte)"),
    (q.IIC2AXI.addressLength, "I2C address width"),
    (q.IICMemory, "A generic abstraction of a IIC memory (like the 24LC08B)."),
    (q.IICMemory.memoryID, "ID of the memory"),
    (q.IICMemory.size, "Size of the memory, expressed in bytes."),
    (q.IICMemory.pageSize, "Page size, expressed in bytes"),
    (q.IICMemory.writeCycleTime, "Write cycle time"),
    (q.IICMemory.read, "Read data from the memory\n\nParameter ``address``:\n    Starting address\n\n"
                       "Parameter ``btt``:\n    Number of bytes to read"),
    (q.DACModule, DAC_DOC),
    (q.IIC_AD56xx, DAC_DOC),
    (q.DACModule.status, "ON : Channel enabled"),
    (q.DACModule.status, "HI_Z : Channel disabled (HI-Z)"),
    (q.DACModule.status, "KEEP : Leave untouched"),
    (q.IIC_AD56xx.setChannelStatus, "Enable or disable a specific channel"),
    (q.IIC_AD56xx.setVoltage, "Set voltage on DAC channel\n\nParameter ``dacChannel``:\n    The DAC channel\n\n"
                              "Parameter ``voltage``:\n    The voltage, in Volt"),
    (q.IIC_AD56xx.setVoltage, "Set voltage on multiple DAC channels"),
    (q.IIC_AD56xx.getVoltage, "Get the voltage on specific channel\n\nParameter ``dacChannel``:\n    The DAC "
                              "channel to probe"),
    (q.IIC_AD56xx.getVoltage, "Pair of errore code and double, which represents the voltage in\n    Volt"),
    (q.IICMemory.write, "Write data to the memory\n\nParameter ``address``:\n    Starting address\n\n"
                        "Parameter ``data``:\n    The Data"),
    (q.ProgrammableThreshold, "The ProgrammableThreshold class is used to manage voltage tresholds of\nthe Qel "
                              "channels\n\nThis is a virtual module and uses one or more hardare digital-to-\nanalog "
                              "coverters (see ::DACModule) to manage the voltage levels."),
    (q.ProgrammableThreshold.setChannelStatus, "Enable or disable a specific channel"),
    (q.ProgrammableThreshold.setVoltage, "Set voltage on Qel channel\n\nParameter ``qelChannel``:\n    The Qel "
                                         "channel\n\nParameter ``voltage``:\n    The voltage, in Volt"),
    (q.ProgrammableThreshold.setVoltage, "Set voltage on multiple Qel channels"),
    (q.ProgrammableThreshold.getVoltage, "Get the voltage on specific channel\n\nParameter ``qelChannel``:\n    "
                                         "The Qel channel to probe\n\nReturns:\n    Pair of errore code and double, "
                                         "which represents the voltage in\n    Volt"),
    (q.ProgrammableThreshold.getRange, "Get the voltage output range and output precision of specific qel\nchannel"
                                       "\n\nIf channel has fixed voltage, bitPrecision is 0 and minVoltage =\n"
                                       "maxVoltage"),
    (q.OscillatorModule, "The OscillatorModule class abstracts a generic hardware oscillator."),
    (q.OscillatorModule.frequency_range, "Oscillator frequency range\n\nfrequency_range.first contains the lowest "
                                         "possible frequency\nachievable by oscillator, while frequency_range.second "
                                         "contains the\nhighest one."),
    (q.IIC_LMK61E2, "The IIC_LMK61E2 class abstract the LMK61E2 oscillator by TI."),
    (q.IIC_LMK61E2.regList, "The Regs enum contains the list of properties stored in the oscillator"),
    (q.IIC_LMK61E2.setFrequency, "Remark:\n    s This function enables the PLL doubler. Also, it will constrain\n"
                                 "    the VCO frequency between 4.6 GHz and 5.6GHz, as indicated in the\n    "
                                 "datasheet."),
    (q.IIC_LMK61E2.readRegister, "Read a property from hardware"),
    (q.IIC_LMK61E2.writeRegister, "Write a property to hardware"),
    (q.IIC_LMK61E2.write2EEPROM, "Save the current oscillator configuration to EEPROM"),
    (q.IIC_SI5338, "The IIC_SI5338 class abstract the SI5338 oscillator by Silicon Labs."),
    (q.IIC_SI5338.setFrequency, "Not implemented, use loadFromCSV() instead"),
    (q.IIC_SI5338.getFrequency, "Not implemented, use loadFromCSV() instead"),
    (q.IIC_SI5338.readRegister, "Read a register from hardware"),
    (q.IIC_SI5338.writeRegister, "Write data to a register"),
    (q.IIC_SI5338.loadFromCSV, "loadFromCSV load register map from file/istream"),
    (q.IIC_IRPS5401.get_FaultDescription, "Fault"),
    (q.ProgrammableThreshold.autoThreshold, "Automatically tune the threshold of the channels, setting it in the\n"
                                            "middle of the signal dynamics\n\nParameter ``qelChannels``:\n    "
                                            "Channels to tune\n\nParameter ``completionCallback``:\n    Function "
                                            "which will be called each time a channel tuning has\n    completed\n\n"
                                            "Returns:\n    True if the procedure has been started correctly, false "
                                            "if not.\n\nDuring the operation no other operations can be done on the "
                                            "specified\nQel channel(s) and all the data coming from it has to be "
                                            "considered\ninvalid. If successful, the Qel voltage will be set to the "
                                            "found\nvoltage, otherwise it will be set to the previous voltage."),
    (q.ProgrammableThreshold.autoThreshold, "Automatically tune threshold of the channels, setting it in the middle"),
    (q.ProgrammableThreshold.abortAutoThreshold, "Abort a running autoThreshold()\n\nReturns:\n    Whether there "
                                                 "was a running autoThreshold thread"),
]


def test_module_docstring_says_what_it_is_and_where_to_start():
    doc = q.__doc__
    assert doc.splitlines()[0] == "Python interface of libQel, the host library of Qel TDC boards."
    for text in ["Where to start: QelBackend.", "backend.loadModules()", "simboard",
                 '{"class": "Serial", "name": path}', "help(q.QelBackend)"]:
        assert text in doc, text
    # help() shows it as it is: no tabs, nothing beyond 79 columns.
    assert "\t" not in doc
    assert max(len(line) for line in doc.splitlines()) <= 79


def test_module_docstring_names_every_getter_and_only_what_exists():
    doc = q.__doc__
    getters = {n for n in dir(q.QelBackend) if n.startswith("get")}
    # The index leaves out the device listing, the link and the deprecated alias.
    assert getters - {"getDevices", "getVornHandler", "getAD569x"} <= set(re.findall(r"\bget[A-Z]\w*", doc))
    assert set(re.findall(r"\bget[A-Z]\w*", doc)) <= getters
    # Every class the index names is one of the module.
    rows = "\n".join(line for line in doc.splitlines() if line.startswith("    get"))
    names = [n for n in re.findall(r"\b[A-Z]\w+\b", rows) if not n.isupper() or "_" in n or n == "IIC2AXI"]
    assert len(names) >= 20
    for name in names:
        assert isinstance(getattr(q, name, None), type), name


def test_help_of_the_module_starts_with_the_description():
    text = pydoc.render_doc(q, renderer=pydoc.plaintext)
    assert text.index("DESCRIPTION") < text.index("Where to start: QelBackend.") < text.index("CLASSES")


def test_class_docstrings_of_the_power_controller_are_empty():
    P = q.IIC_IRPS5401
    for cls in (P, P.Reading, P.Readings):
        assert cls.__doc__ == ""
    assert "http" not in q.IIC_SI5338.__doc__


def test_threshold_set_voltage_has_both_overloads():
    assert q.ProgrammableThreshold.setVoltage.__doc__.count("channel: ") == 2


# Signature lines pybind11 writes: argument names, defaults and types.
SIGNATURES = [
    (Ch.setDeadTime, "deadTime_s: float"),
    (Ch.setDeadTime, "edge: pylibqel.QelChannel.edgeTrigger_type = <edgeTrigger_type.BOTH: 3>"),
    (Qm.ch, "arg0: int"),
    (Ch.getCT, "timeout: int = 0"),
    (B.loadModules, "MMAddr: str = 0"),
    (B.getVornHandler, "-> Vorn"),
    # Positional arguments keep pybind11's default names; the rest are
    # keywords with their defaults.
    (Hm.setMeasCh, "arg0: int, arg1: pylibqel.QelChannel.edgeTrigger_type"),
    (Hm.setBounds, "arg0: Optional[float], arg1: Optional[float], arg2: Optional[float]"),
    (Hm.enable, "refreshRate: float = 0.5, count: int = 0"),
    (Hm.enable, "trigCH: pylibqel.QelHistogrammerModule.ChannelAndEdge, count: int = 0"),
    (Hm.enableSingle, "duration_s: float"),
    (Hm.disable, "wait: bool = False"),
    (Hm.Group.addHistogram, "arg0: pylibqel.QelHistogrammerModule"),
    (q.FutureHistogram.wait_for, "timeout_duration"),
    (q.FutureHistogram.wait_until, "timeout_time: datetime.datetime"),
    (q.ProgrammableThreshold.setChannelStatus,
     "setChannelStatus(self: pylibqel.ProgrammableThreshold, qelChannel: int, status: pylibqel.DACModule.status)"),
    (q.ProgrammableThreshold.setChannelStatus,
     "qelChannels: List[int], status: pylibqel.DACModule.status, others: pylibqel.DACModule.status = "),
    (q.IIC_SI5338.writeRegister, "mask: int = 255"),
    (q.IIC_SI5338.loadFromCSV, "ignore_PAGE_SEL: bool = False"),
    (q.IIC_IRPS5401.getTemperature, "Regulator: pylibqel.IIC_IRPS5401.Regulator = <Regulator.A: 0>"),
    (q.IIC_LMK61E2.readRegister, "reg_enum: pylibqel.IIC_LMK61E2.regList"),
    (q.XADCModule.read, "read(self: pylibqel.XADCModule, arg0: pylibqel.XADCModule.main_channels) -> float"),
    (q.XADCModule.read_aux, "arg0: int"),
    (q.XADCModule.getTemperature, "min_or_max: pylibqel.XADCModule.minmax = <minmax.CURRENT: 2>"),
    (q.IIC2AXI.write, "IICAddr: int, regAddr: int, data: pylibqel.UInt32Vector) -> pylibqel.error_code"),
    (q.IIC2AXI.read, "btt: int) -> Tuple[pylibqel.error_code, pylibqel.UInt32Vector]"),
    (q.IICMemory.read, "-> Tuple[pylibqel.error_code, Optional[pylibqel.UInt8Vector]]"),
    (q.IICMemory.write, "data: pylibqel.UInt8Vector"),
    (q.IICMemory.writeCycleTime, "-> datetime.timedelta"),
    (q.IIC_AD56xx.setChannelStatus,
     "setChannelStatus(self: pylibqel.IIC_AD56xx, channel: int, status: pylibqel.DACModule.status)"),
    (q.IIC_AD56xx.setChannelStatus, "channels_list: pylibqel.UInt8Vector, status: pylibqel.DACModule.status, "
                                    "others_status: pylibqel.DACModule.status) -> pylibqel.error_code"),
    (q.IIC_AD56xx.getVoltage, "channel: int) -> Tuple[pylibqel.error_code, float]"),
    (Co.setCallBack, "callback: Callable[[float, pylibqel.UInt32Vector], None]"),
    (Co.getCounts, "-> Tuple[float, pylibqel.UInt32Vector]"),
    (Co.setIntegrationTime_raw, "intTime_raw: int"),
    (Oh.setCallback, "fun: Callable[[pylibqel.UInt64Vector], None]"),
    (Oh.setStateChangeCallback, "fun: Callable[[bool], None]"),
    (Oh.getBins, "-> pylibqel.UInt64Vector"),
    (Oh.setMeasCH, "reset: bool = True"),
    (Oh.getTimeOffsetBit, "getTimeOffsetBit(self: pylibqel.QelOldHistogrammerModule, bypassCache: bool) -> int"),
    (Oh.getTimeOffset, "bypassCache: bool = False"),
    (q.OrderChecker.setCallback, "arg0: Callable[[int], None]"),
    (q.PWMModule.setFrequency, "freq_Hz: float, DC: float = 0.5"),
]


@pytest.mark.parametrize("obj, text", DOCS + SIGNATURES, ids=[str(i) for i in range(len(DOCS + SIGNATURES))])
def test_docstring_contains(obj, text):
    assert obj.__doc__ is not None
    assert text in obj.__doc__


def test_constructor_overloads_share_the_docstring():
    assert B.__init__.__doc__.count(INIT) == 3


def test_version_docstring_ends_with_a_pointer_to_semantic_versioning():
    assert "Semantic Versioning" in Sw.Version.__doc__


@pytest.mark.parametrize("obj", [q.FutureCT, q.FutureHistogram, q.error_code, q.error_category,
                                 q.FutureDACAutoThresholdResult, q.DACModule.OutRange,
                                 q.FuturePTAutoThresholdResult])
def test_undocumented_classes(obj):
    assert obj.__doc__ is None


def test_histogrammer_running_properties_have_no_docstring():
    assert not Hm.Group.running.__doc__
    assert not Hm.running.__doc__


def test_dac_overloads_and_the_deprecated_getter():
    ad = q.IIC_AD56xx
    assert ad.setVoltage.__doc__.index("dacChannel: int, voltage: float") < \
        ad.setVoltage.__doc__.index("dacChannels: pylibqel.UInt8Vector, voltage: float")
    assert q.QelBackend.getAD569x.__doc__.strip().startswith("getAD569x(self")
    assert "\n" not in q.QelBackend.getAD569x.__doc__.strip()


def test_legacy_histogrammer_methods_without_a_docstring():
    # The deprecated class itself has no run-time warning; the methods whose
    # table gives no docstring have only their signature.
    assert Oh.getMeasCH.__doc__.strip().startswith("getMeasCH(self") and "\n" not in Oh.getMeasCH.__doc__.strip()


def test_flash_enumerations_and_empty_class_docstrings():
    F = q.BitstreamUpdaterModule.fileFormat
    assert F.__members__["AUTO"] is q.BitstreamUpdaterModule.AUTO
    assert not q.BitstreamUpdaterModule_v4.__doc__
    assert not q.S25FL064L.__doc__ and not q.S25FLxxxSxxxxxx0.__doc__
    assert not q.OrderChecker.errorCount.__doc__ and not q.OrderChecker.filterEnabled.__doc__
    # The library gates only the register writes on unlock.
    assert "startAddress" not in q.BitstreamUpdaterModule_v4.unlock.__doc__
