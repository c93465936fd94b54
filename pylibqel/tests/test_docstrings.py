"""Docstrings: each documented object's docstring contains the expected
text (pybind11 puts signature lines in front of a function's text)."""

import pytest

import pylibqel as q

Ch = q.QelChannel
Qm = q.QelModule
Sw = q.QelSoftwareModule
B = q.QelBackend
Hm = q.QelHistogrammerModule

INIT = (
    "Default constructor.\n\nParameter ``backtrace_path``:\n    Folder where to save the backtrace file in case of "
    "crash. Pass an\n    empty string to save no backtrace at all.\n\nParameter ``connectionLost``:\n    Callback "
    "called when connection with the device is lost\n\nIf connection with device is lost, all calls to read/write "
    "operation\nwill throw runtime error (\"Communication device not connected\"). The\nonly operation allowed is "
    "calling Vorn::close(). You can later re-open\nthe device.\n\nRemark:\n    No calls to Vorn methods can be "
    "performe from connectionLost\n    callback or while connectionLost callback is running. Excetpion is\n    "
    "Vorn::isConnected(): this method can be called safely.")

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
]


@pytest.mark.parametrize("obj, text", DOCS, ids=[str(i) for i in range(len(DOCS))])
def test_docstring_contains(obj, text):
    assert obj.__doc__ is not None
    assert text in obj.__doc__


def test_constructor_overloads_share_the_docstring():
    assert B.__init__.__doc__.count(INIT) == 3


def test_version_docstring_ends_with_a_pointer_to_semantic_versioning():
    assert "Semantic Versioning" in Sw.Version.__doc__


@pytest.mark.parametrize("obj", [q.FutureCT, q.FutureHistogram, q.error_code, q.error_category])
def test_undocumented_classes(obj):
    assert obj.__doc__ is None


def test_signatures_name_keywords_and_positionals():
    assert "deadTime_s: float" in Ch.setDeadTime.__doc__
    assert "edge: pylibqel.QelChannel.edgeTrigger_type = <edgeTrigger_type.BOTH: 3>" in Ch.setDeadTime.__doc__
    assert "arg0: int" in Qm.ch.__doc__
    assert "timeout: int = 0" in Ch.getCT.__doc__
    assert "MMAddr: str = 0" in B.loadModules.__doc__
    assert "-> Vorn" in B.getVornHandler.__doc__


def test_histogrammer_signatures():
    # Positional arguments keep pybind11's default names; the rest are
    # keywords with their defaults.
    assert "arg0: int, arg1: pylibqel.QelChannel.edgeTrigger_type" in Hm.setMeasCh.__doc__
    assert "arg0: Optional[float], arg1: Optional[float], arg2: Optional[float]" in Hm.setBounds.__doc__
    assert "refreshRate: float = 0.5, count: int = 0" in Hm.enable.__doc__
    assert "trigCH: pylibqel.QelHistogrammerModule.ChannelAndEdge, count: int = 0" in Hm.enable.__doc__
    assert "duration_s: float" in Hm.enableSingle.__doc__
    assert "wait: bool = False" in Hm.disable.__doc__
    assert "arg0: pylibqel.QelHistogrammerModule" in Hm.Group.addHistogram.__doc__
    assert "timeout_duration" in q.FutureHistogram.wait_for.__doc__
    assert "timeout_time: datetime.datetime" in q.FutureHistogram.wait_until.__doc__
    assert not Hm.Group.running.__doc__
    assert not Hm.running.__doc__
