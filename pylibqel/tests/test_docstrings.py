"""Docstrings: each documented object's docstring contains the expected
text (pybind11 puts signature lines in front of a function's text)."""

import pytest

import pylibqel as q

Ch = q.QelChannel
Qm = q.QelModule
Sw = q.QelSoftwareModule
B = q.QelBackend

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


@pytest.mark.parametrize("obj", [q.FutureCT, q.error_code, q.error_category])
def test_undocumented_classes(obj):
    assert obj.__doc__ is None


def test_signatures_name_keywords_and_positionals():
    assert "deadTime_s: float" in Ch.setDeadTime.__doc__
    assert "edge: pylibqel.QelChannel.edgeTrigger_type = <edgeTrigger_type.BOTH: 3>" in Ch.setDeadTime.__doc__
    assert "arg0: int" in Qm.ch.__doc__
    assert "timeout: int = 0" in Ch.getCT.__doc__
    assert "MMAddr: str = 0" in B.loadModules.__doc__
    assert "-> Vorn" in B.getVornHandler.__doc__
