// The Python class TTMModule: the library's time-tag module plus acquisition
// straight into files.
//
// Python objects of the class are TTM_pywrapper values, a new one for each
// module every time QelBackend.getTTMModule() is called. What a file
// acquisition needs (its writer, its stop callback) must not live in such an
// object: a script that drops it, or stops through another one, would leave
// the acquisition without an owner. So each library module has one TTMState,
// kept in a registry until its backend closes and shared by all its objects;
// closing the backend stops the state's file acquisition and finalizes its
// file first, while the link is up.
//
// Arrays (enable_arrays): each such acquisition's consumer is an ArraySink,
// a sink of the module with a thread of its own that hands the records to
// the callable (ttm_delivery.h says why the module's worker does not call
// Python itself). The module treats it as every sink: queue_waitEmpty waits
// for it, queue_discard discards in it, a new start is refused while it has
// not finished. The state keeps the last one so that closing the backend
// (or the next start) stops its thread without the interpreter lock.

#include "pylibqel.h"

#include "bind_ttm.h"
#include "callback.h"
#include "liveness.h"
#include "ttm_arrays.h"
#include "ttm_delivery.h"
#include "modules/ttmfileacquisition.h"
#include "wait.h"

#include "modules/qelchannel.h"
#include "modules/ttmfilewriter.h"
#include "modules/ttmmodule.h"
#include "qelbackend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace pylibqel {

namespace {

using Edge = QelChannel::edgeTrigger_type;
using EdgeMap = std::map<uint8_t, Edge>;
using FileFormat = TTMModule::file_writer::file_format;

const char* const closedText = "This module object is no longer valid: its QelBackend was closed";

/// The binding's state of one library module.
class TTMState final : public Session::Tied {
public:
    /// Needs the lock; `session` open.
    TTMState(TTMModule* module, std::shared_ptr<Session> session, std::shared_ptr<Vorn> link)
        : module(module), session(std::move(session)), files(*module, std::move(link)) {
        this->session->track(this);
    }
    ~TTMState() override {
        // Only a state that close never reached is still tracked; the
        // registry keeps every such state, so this runs with the lock.
        if (!detached) session->untrack(this);
    }

    int closeOrder() const override { return STOP_ACQUISITIONS; }
    std::function<void()> detach() override;

    TTMModule* const module;
    const std::shared_ptr<Session> session;
    TTMFileAcquisition files;
    /// The sink of the last acquisition into arrays, kept until the next
    /// start or close. Guarded by the interpreter lock.
    std::shared_ptr<ArraySink> arrays;
    bool detached = false;
};

// Guarded by the interpreter lock; never destroyed.
std::unordered_map<const TTMModule*, std::shared_ptr<TTMState>>& states() {
    static auto* r = new std::unordered_map<const TTMModule*, std::shared_ptr<TTMState>>();
    return *r;
}

std::function<void()> TTMState::detach() {
    detached = true;
    std::shared_ptr<TTMState> self;
    auto& r = states();
    if (const auto it = r.find(module); it != r.end() && it->second.get() == this) {
        self = std::move(it->second);
        r.erase(it);
    }
    if (!self || (!self->files.writing() && !self->arrays)) return {};
    // The work keeps the state alive; it runs and is destroyed without the
    // interpreter lock, which the destructor of a detached state never needs.
    // The delivery thread's call in progress needs the lock to finish.
    return [self = std::move(self)] {
        if (self->arrays) self->arrays->stop();
        self->files.shutdown();
    };
}

/// The binding type behind the Python class.
struct TTM_pywrapper {
    std::shared_ptr<TTMState> state;
};

/// Needs the lock. Enters a counted call on the wrapper's module, then runs
/// the session's deferred works (not inside a library callback).
Session::Call enter(const TTM_pywrapper& w) {
    Session::Call call = Session::enter(w.state->session, closedText);
    runDeferred(w.state->module);
    return call;
}

/// Needs the lock. The module, for calls that keep the lock.
TTMModule& live(const TTM_pywrapper& w) {
    if (!w.state->session->isOpen()) throw closed_error(closedText);
    return *w.state->module;
}

bool inOwnCallback(const TTM_pywrapper& w) {
    return CallbackMark::current() == static_cast<const void*>(w.state->module);
}

/// Needs the lock. Takes the sink of a finished acquisition into arrays out
/// of the state once another acquisition has started; its thread is joined
/// where the returned pointer goes (without the lock).
std::shared_ptr<ArraySink> retireArrays(const TTM_pywrapper& w, std::shared_ptr<ArraySink> next = {}) {
    return std::exchange(w.state->arrays, std::move(next));
}

void refuseInOwnCallback(const TTM_pywrapper& w, const std::string& what) {
    if (inOwnCallback(w))
        throw std::runtime_error(what +
                                 " cannot be called from a callback of this TTMModule: it would wait for the thread "
                                 "that runs the callback");
}

/// A file's acquisition time: a datetime.timedelta or a number of seconds,
/// truncated to whole seconds.
std::chrono::seconds wholeSeconds(const py::object& value) {
    const py::object timedelta = py::module_::import("datetime").attr("timedelta");
    const char* const negative = "max_file_acquistion_time must be a finite duration of at least 0 s";
    // The writer measures file time in nanoseconds of a 64-bit clock.
    constexpr int64_t longest = 4294967295;
    const char* const tooLong = "max_file_acquistion_time must be at most 4294967295 s";
    if (py::isinstance(value, timedelta)) {
        // Normalised by Python: seconds and microseconds are never negative,
        // so the sign is that of days.
        const auto days = value.attr("days").cast<int64_t>();
        const auto seconds = value.attr("seconds").cast<int64_t>();
        if (days < 0) throw std::invalid_argument(negative);
        if (days > longest / 86400 + 1 || days * 86400 + seconds > longest) throw std::invalid_argument(tooLong);
        return std::chrono::seconds(days * 86400 + seconds);
    }
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        const double s = value.cast<double>();
        if (!std::isfinite(s) || s < 0) throw std::invalid_argument(negative);
        if (s >= static_cast<double>(longest) + 1) throw std::invalid_argument(tooLong);
        return std::chrono::seconds(static_cast<int64_t>(s));
    }
    throw py::type_error("max_file_acquistion_time must be a datetime.timedelta or a number of seconds");
}

const char* const classDoc = "TTMModule exposes a stream of raw timestamps of the events captured by\nthe Qel";

const char* const fileFormatDoc =
    "File type\n"
    "\n"
    "BINARY: after a header, one record of 9 bytes per event:\n"
    "    byte 0, bit 7: edge (1 rising, 0 falling)\n"
    "    byte 0, bits 6 to 0: channel (7-bit unsigned)\n"
    "    bytes 1 to 8: timestamp (64-bit unsigned, little endian)\n"
    "\n"
    "CSV: after a header, one line per event: \"[channel], [edge], [timestamp]\"";

const char* const syncCollapseDoc =
    "If false, do not collapse sync in software.\n\nEven if this is set to false, the sync collapse may be still "
    "performed\nin hardware\n\n.. warning::\n    Changing this value while the TTM is running or the queue is not\n"
    "    empty will cause an undefined behaviour";

const char* const syncReconstructionDoc =
    "If false, do not reconstruct sync in software\n\n.. warning::\n    Changing this value while the TTM is running "
    "or the queue is not\n    empty will cause an undefined behaviour";

const char* const enableDoc =
    "Enable hardware TTM and sets a callback\n\nParameter ``callback``:\n    The callback which is called every time "
    "a chunk is received\n\nParameter ``unit``:\n    The requested unit of the timestamps\n\nParameter "
    "``channels_edges``:\n    Map where the keys are the channels and the values which edges\n    should be sent\n\n"
    "Parameter ``default_edges``:\n    Default values for all the unspecified channels in\n    ``channels_edges``\n\n"
    "`unit` should be greater or equal to the hardware LSB\n(QelModule::LSB). If it is smaller than hardware LSB, the "
    "hardware LSB\nis used.\n\nThe `unit` unit of measurements is defined by TTMModule::UNIT_BASE.\n\nTo use hardware "
    "LSB, you can use `unit` = TTMModule::HW_LSB\n\nSee set_channels_edges() for a more detailed description of\n"
    "``channels_edges`` and ``default_edges.``";

const char* const lossCallbackDoc =
    "\n\nParameter ``loss_callback``:\n"
    "    None (the default), or called with a NumPy array of TTMModule.loss_dtype\n"
    "    wherever the stream lost data, on the same thread as ``callback`` and\n"
    "    just before the call whose records the losses stand among (alone, after\n"
    "    the last records, for a loss at the end). A clean stream never calls it.\n"
    "    Each loss's ``index`` counts the records earlier calls of ``callback``\n"
    "    received in this acquisition (0: before the first); see loss_dtype.";

const char* const enableArraysDoc =
    "Enable hardware TTM with a callback that receives NumPy arrays\n"
    "\n"
    "As enable(), but the callback receives one NumPy structured array per call\n"
    "(dtype TTMModule.measurement_dtype: fields channel uint8, edge uint8 with the\n"
    "QelChannel edge value, timestamp uint64) instead of a list of measurement\n"
    "objects. The array owns its records: it stays valid as long as it is kept.\n"
    "\n"
    "The callback runs on a delivery thread of the binding. While Python keeps up,\n"
    "each decoded chunk is one call (the array may be empty). While the\n"
    "interpreter lock is busy elsewhere, the chunks decoded meanwhile come as one\n"
    "array, in order, so that a busy interpreter does not hold the stream back.\n"
    "queue_waitEmpty() returns once the last call has returned; queue_discard()\n"
    "and disable(queue_discard=True) drop what has not been delivered yet, and no\n"
    "call starts after they return.\n"
    "\n"
    "Parameter ``callback``:\n"
    "    Called with each array; None: no callback\n"
    "\n"
    "Parameters ``unit``, ``channel_edges``, ``default_edges``: as for enable()\n"
    "\n"
    "Parameter ``loss_callback``: as for enable(); the losses of chunks joined into\n"
    "one array come in one call before it.";

const char* const lossDtypeDoc =
    "The NumPy structured dtype of a placed loss (48 bytes):\n"
    "``kind`` (uint8: LOSS_REJECTED_FRAME, LOSS_SKIPPED_WORDS, LOSS_HOST_DROP,\n"
    "LOSS_SINK_DROP), ``index`` (uint64: records of the acquisition this\n"
    "consumer received before the loss; 0 before the first), ``count``\n"
    "(uint64: stream words for the first three kinds, 0 when a rejected\n"
    "frame's length is not known; records for LOSS_SINK_DROP), ``has_from``\n"
    "and ``has_to`` (bool), ``from`` and ``to`` (uint64: the board time the\n"
    "loss may cover, in the acquisition's timestamp unit: the timestamp of\n"
    "the last record before it and of the first one after it; a side whose\n"
    "flag is False is open, and its value is 0).";

const char* const enableToFileDoc =
    "\t\tStart acquisition and save to file\n"
    "\n"
    "\t\t:param filename_base: File name\n"
    "\t\t:param file_format: CSV or BINARY. BINARY is faster\n"
    "\t\t:param max_file_count: Maximum number of files\n"
    "\t\t:param max_file_size: Maximum size in bytes of each file, 0 = no limit\n"
    "\t\t:param max_file_acquistion_time: Maximum acquisition time, 0 = no limit\n"
    "\t\t:param stop_callback: Called when the TTM is disabled for exceeding time, file number or file size\n"
    "\t\t:param unit: The requested unit of the timestamps, as for enable\n"
    "\t\t:param channel_edges: Map where the keys are the channels and the values which edges should be sent, as "
    "for enable\n"
    "\t\t:param default_edges: Default edges for all the unspecified channels, as for enable\n"
    "\n"
    "\t\tThe output is written by the library itself, which is faster than writing it from Python code.\n"
    "\n"
    "\t\tIf max_file_count is greater than 1, filename_base should contain \"{:d}\", which is replaced by\n"
    "\t\tthe file number, counting from 0. For example, \"MyAcqusition{:d}.csv\" gives \"MyAcqusition0.csv\",\n"
    "\t\t\"MyAcqusition1.csv\", \"MyAcqusition2.csv\", ...\n"
    "\n"
    "\t\tThe TTM disables itself when max_file_count, max_file_size or max_file_acquistion_time is exceeded;\n"
    "\t\tit can also be stopped with disable(). max_file_size and max_file_acquistion_time are accurate\n"
    "\t\tonly to \"± 10MiB\" and \"± 3s\".";

const char* const disableDoc =
    "Stop acquisition and flush file if needed\n"
    "\n"
    ":param queue_discard: If true, does not wait for the decoding queue to be flushed (data waiting to be decoded "
    "are discarded)";

const char* const capturedDoc = "Get the number of events correctly transferred to the PC";

const char* const lostDoc =
    "Get the number of events lost by the TTM\n\nThe events lost counted are the events that have been captured\n"
    "correctly by the Qel core, but have been dropped by TTM module due to\nthe limited bandwidth. The value is reset "
    "every time\nTTMModule::enable() is called.\n\nIf the TTM is currently running, the function returns the events "
    "lost\nduring the current acquisition. If the TTM is stopped, the function\nreturns the events lost during the "
    "last acquisition.\n\n.. warning::\n    Every call to this function performs a data transfer with the\n    FPGA. "
    "Even if possible, is it better to avoid calling this\n    function while the TTM is running to avoid consuming "
    "precious\n    bandwidth.\n\nReturns:\n    The number of events lost during the acquisition";

const char* const queueSizeDoc =
    "Get the approximative size of the software queue\n\nIf the size is zero, the processing happens in real time.\n\n"
    "Returns:\n    The queue size, in bytes";

const char* const waitEmptyDoc =
    "With TTM disabled, waits for all the data to be processed or discarded\n"
    "\n"
    "Parameter ``timeout``:\n"
    "    Timeout after which the function returns anyway; zero means no\n"
    "    limit\n"
    "\n"
    "This function can be called only after TTMModule::disable().\n"
    "\n"
    "Returns:\n"
    "    True if the queue is empty, false if the timeout hit. After a\n"
    "    timeout the user callback is no longer called.\n"
    "\n"
    "Throws:\n"
    "    If called while the TTM is running";

const char* const stateDoc =
    "Where the module stands, and what the current (or last) acquisition lost\n"
    "\n"
    "Read without waiting; the values are momentary. The counts start again\n"
    "at every enable.\n"
    "\n"
    "Returns:\n"
    "    A TTMModule.acquisition_state";

const char* const stateClassDoc =
    "State of a time-tag acquisition: running, stream_ended, ended_without_marker,\n"
    "and since the last enable: stream_gaps (possible gaps: packets the link\n"
    "rejected or the host dropped), skipped_words (words the decoder dropped),\n"
    "host_lost_chunks and host_lost_words (dropped at the queue limit),\n"
    "omitted_syncs (sync periods of over-long gaps without a synthetic sync),\n"
    "ignored_markers (late END OF STREAM markers), buffer_lost (records a full\n"
    "buffer of enable_buffered could not take), link_lost (the link was lost:\n"
    "the acquisition ended by itself after the data received before),\n"
    "board_lost_events (events the board itself dropped, read once at\n"
    "disable), sink_lost (records each consumer could not take, by name);\n"
    "incomplete is true when data may be missing.";

const char* const setQueueLimitDoc =
    "Set the most bytes the decoding queue holds\n"
    "\n"
    "Beyond it whole chunks of the stream are dropped and counted\n"
    "(get_acquisition_state().host_lost_chunks). Takes effect at once.\n"
    "\n"
    ":param bytes: The limit, at least 1";

const char* const getQueueLimitDoc = "Get the most bytes the decoding queue holds";

const char* const discardDoc =
    "Disable user callback and discard all the data in queue\n\nWaits for user callback to return (if running) and "
    "disables it.\n\nAfter this function returns, there may still be data in the fifo\nwaiting to be discarded. Before "
    "re-enabling the TTM, use\nTTMModule::queue_waitEmpty() to ensure all the data have been\ndiscarded.\n\nRemark:\n"
    "    After this function returns, it is guaranteed that the user\n    callback will no longer be called\n\n.. "
    "warning::\n    After calling this function, TTMModule::captured_events() and\n    TTMModule::lost_events() will "
    "no longer return valid data until a\n    new acuisition";

// ---------------------------------------------------------------------------
// Time tags pulled as NumPy arrays: enable_buffered and read.

const char* const enableBufferedDoc =
    "Start an acquisition whose time tags are read with read()\n"
    "\n"
    "The library keeps the records in a buffer of at most ``max_tags``\n"
    "records on its own thread, without the interpreter lock; read() takes\n"
    "them. Records that do not fit in a full buffer are dropped and counted\n"
    "(get_acquisition_state().buffer_lost, also in incomplete), with one\n"
    "warning per acquisition: the stream never waits for the reader.\n"
    "\n"
    "Parameter ``max_tags``:\n"
    "    Most records the buffer holds, at least 1\n"
    "\n"
    "Parameter ``unit``, ``channel_edges``, ``default_edges``:\n"
    "    As for enable()\n"
    "\n"
    "Stop it with disable() (then queue_waitEmpty() before the next start);\n"
    "the records of the stream's end can still be read after that. Records\n"
    "never read are dropped by the next enable() or enable_buffered().";

const char* const readDoc =
    "Take every record buffered since the last read, in order\n"
    "\n"
    "Returns one NumPy structured array with measurement_dtype (channel\n"
    "uint8, edge uint8 as QelChannel.edgeTrigger_type's value, timestamp\n"
    "uint64); it owns the memory the library filled (no copy for Python).\n"
    "\n"
    "Parameter ``timeout``:\n"
    "    With nothing buffered, how long to wait for records: None (the\n"
    "    default) waits until there are records or the acquisition is over,\n"
    "    a number of seconds or a datetime.timedelta at most that long, 0\n"
    "    not at all\n"
    "\n"
    "Once the stream has ended (after disable(), or the link was lost, or\n"
    "queue_discard() dropped the rest), read returns what is left, then\n"
    "empty arrays without waiting: with timeout None an empty array means\n"
    "the end. With a timeout, an empty array is the end only when\n"
    "get_acquisition_state().stream_ended was already true before the call.\n"
    "The interpreter lock is released while it waits; Ctrl-C raises\n"
    "KeyboardInterrupt (no record is lost: the next read gets them), and\n"
    "closing the backend ends the wait with an error. Several threads may\n"
    "read at once: each record goes to one of them.\n"
    "\n"
    "Raises RuntimeError when the acquisition was not started with\n"
    "enable_buffered(), ValueError for a negative timeout.\n"
    "\n"
    "Parameter ``with_losses``:\n"
    "    True: returns (records, losses), losses an array of loss_dtype placed\n"
    "    among these records, in order: the stream's and the buffer's own\n"
    "    (LOSS_SINK_DROP: records a full buffer could not take). ``index``\n"
    "    counts the records of the acquisition that reads (any thread's)\n"
    "    returned before the loss, so index minus that count before this read\n"
    "    is the position in ``records`` (a loss may stand after the last one).\n"
    "    A loss whose next record has not come yet waits for it, or for the\n"
    "    end (then ``has_to`` is False). Records and losses are taken together,\n"
    "    so each of several readers gets a consistent pair. A read without\n"
    "    with_losses lets the losses of its records go.";

/// A read's time-out from Python: None (no limit), a number of seconds
/// (int or float) or a datetime.timedelta; milliseconds rounded up, so
/// that a short wait is not a poll.
std::chrono::milliseconds readTimeout(const py::object& timeout) {
    if (timeout.is_none()) return TTMModule::WAIT_FOREVER;
    WaitDuration d;
    if (PyLong_Check(timeout.ptr()) && !PyBool_Check(timeout.ptr())) {
        d = WaitDuration::fromSeconds(timeout.cast<double>());
    } else {
        py::detail::make_caster<WaitDuration> caster;
        if (PyBool_Check(timeout.ptr()) || !caster.load(timeout, true))
            throw py::type_error("timeout must be None, a number of seconds or a datetime.timedelta");
        d = py::detail::cast_op<WaitDuration>(caster);
    }
    if (!d.value) return TTMModule::WAIT_FOREVER;
    return std::chrono::ceil<std::chrono::milliseconds>(*d.value);
}

void bindTTMPull(py::class_<TTM_pywrapper>& cls) {
    cls.def(
        "enable_buffered",
        [](TTM_pywrapper& w, uint64_t max_tags, uint64_t unit, EdgeMap channel_edges, Edge default_edges) {
            Session::Call call = enter(w);
            TTMModule* module = w.state->module;
            // The library's start takes its callback lock, which the worker
            // holds while it waits for room in the queue of an acquisition
            // into arrays: from that acquisition's callable (the only thread
            // that makes room) the start would never return.
            {
                // As enable: the library takes its callback lock, which a
                // Python callback of the last acquisition may hold.
                py::gil_scoped_release unlocked;
                w.state->files.startOther(
                    [&] { module->enableBuffered(max_tags, unit, std::move(channel_edges), default_edges); });
            }
            std::shared_ptr<ArraySink> old = retireArrays(w);
            py::gil_scoped_release unlocked;
            old.reset();
        },
        py::arg("max_tags"), py::arg("unit") = uint64_t{0}, py::arg("channel_edges") = EdgeMap{},
        py::arg("default_edges") = QelChannel::BOTH, enableBufferedDoc);

    cls.def(
        "read",
        [](TTM_pywrapper& w, const py::object& timeout, bool with_losses) -> py::object {
            const std::chrono::milliseconds limit = readTimeout(timeout);
            Session::Call call = enter(w);
            refuseInOwnCallback(w, "read()");
            TTMModule* module = w.state->module;
            Session& session = *w.state->session;
            // The library waits in slices of a few ms and asks between them
            // whether to stop: a signal handler that raised, or a closing
            // backend (which waits for this call to leave). A stopped read
            // takes nothing out of the buffer.
            SignalCheck signals;
            bool closed = false;
            std::vector<TTMModule::measurement> records;
            std::vector<ttm_loss> losses;
            try {
                py::gil_scoped_release unlocked;
                records = module->read(
                    limit,
                    [&] {
                        if (!session.isOpen()) {
                            closed = true;
                            return true;
                        }
                        return signals();
                    },
                    nullptr, with_losses ? &losses : nullptr);
            } catch (const std::logic_error& e) {
                // The library names its C++ method; Python has its own.
                std::string text = e.what();
                const std::string cxx = "enableBuffered";
                if (const auto at = text.find(cxx); at != std::string::npos) text.replace(at, cxx.size(), "enable_buffered");
                throw std::logic_error(text);
            }
            signals.raiseIfCaught();
            if (closed) throw closed_error(closedText);
            py::array got = measurementArray(std::move(records));
            if (!with_losses) return got;
            return py::make_tuple(got, lossArray(std::move(losses)));
        },
        py::arg("timeout") = py::none(), py::arg("with_losses") = false, readDoc);
}

// ---------------------------------------------------------------------------

}  // namespace

py::list newTTMObjects(QelBackend& backend, const std::shared_ptr<Session>& session) {
    py::list found;
    if (!session) return found;
    auto& r = states();
    for (TTMModule* module : backend.getModules<TTMModule>()) {
        auto& state = r[module];
        if (!state) state = std::make_shared<TTMState>(module, session, backend.getVornHandler());
        found.append(py::cast(std::make_unique<TTM_pywrapper>(TTM_pywrapper{state})));
    }
    return found;
}

void bindTTMModule(py::module_& m) {
    // The dtype is a plain attribute, which has no docstring of its own.
    static const std::string fullClassDoc = std::string(classDoc) + "\n\nloss_dtype: " + lossDtypeDoc;
    py::class_<TTM_pywrapper> cls(m, "TTMModule", fullClassDoc.c_str());

    bindTTMMeasurement(cls);

    py::enum_<FileFormat>(cls, "file_format", fileFormatDoc)
        .value("BINARY", TTMModule::file_writer::BINARY, "Binary format")
        .value("CSV", TTMModule::file_writer::CSV, "Comma separated value format")
        .export_values();

    // The docstrings go on the getters: a static property shows its getter's.
    cls.def_property_readonly_static(
        "HW_LSB",
        py::cpp_function([](const py::object&) { return TTMModule::HW_LSB; },
                         py::doc("The unit argument (int, 0) that keeps timestamps in the converter's own\n"
                                 "steps (hardware LSB), whose length is the converter's period / 2**bitResolution")));
    cls.def_property_readonly_static(
        "UNIT_BASE",
        py::cpp_function([](const py::object&) { return TTMModule::UNIT_BASE; },
                         py::doc("The length of one step of the unit argument in seconds (float, 1e-15):\n"
                                 "unit counts femtoseconds, so unit=1000 gives timestamps in picoseconds")));
    cls.attr("measurement_dtype") = measurementDtype();
    cls.attr("loss_dtype") = lossDtype();
    // The kinds of a loss_dtype's ``kind``.
    cls.attr("LOSS_REJECTED_FRAME") = static_cast<int>(ttm_loss::REJECTED_FRAME);
    cls.attr("LOSS_SKIPPED_WORDS") = static_cast<int>(ttm_loss::SKIPPED_WORDS);
    cls.attr("LOSS_HOST_DROP") = static_cast<int>(ttm_loss::HOST_DROP);
    cls.attr("LOSS_SINK_DROP") = static_cast<int>(ttm_loss::SINK_DROP);
    static const std::string enableFullDoc = std::string(enableDoc) + lossCallbackDoc;

    cls.def_property_readonly(
        "sync_collapse", [](const TTM_pywrapper& w) { return live(w).sync_collapse; }, syncCollapseDoc);
    cls.def_property_readonly(
        "sync_enable_reconstruction", [](const TTM_pywrapper& w) { return live(w).sync_enable_reconstruction; },
        syncReconstructionDoc);

    cls.def(
        "enable",
        [](TTM_pywrapper& w, Callback<void(py::list)> callback, uint64_t unit, EdgeMap channel_edges,
           Edge default_edges, const py::object& loss_callback) {
            Session::Call call = enter(w);
            TTMModule* module = w.state->module;
            if (!loss_callback.is_none() && !PyCallable_Check(loss_callback.ptr()))
                throw py::type_error("loss_callback must be callable or None");
            TTMModule::callback_type fn = adaptChunkCallback(callback, module);
            TTMModule::loss_callback_type losses = adaptLossCallback(loss_callback, module);
            {
                // The library installs the callback under its callback lock,
                // which a Python callback of the last acquisition may hold.
                py::gil_scoped_release unlocked;
                // One start at a time with the file acquisitions of the module.
                w.state->files.startOther(
                    [&] {
                        if (losses)
                            module->enable(std::move(fn), std::move(losses), unit, std::move(channel_edges),
                                           default_edges);
                        else
                            module->enable(std::move(fn), unit, std::move(channel_edges), default_edges);
                    });
            }
            std::shared_ptr<ArraySink> old = retireArrays(w);
            py::gil_scoped_release unlocked;
            old.reset();
        },
        py::arg("callback"), py::arg("unit") = uint64_t{0}, py::arg("channel_edges") = EdgeMap{},
        py::arg("default_edges") = QelChannel::BOTH, py::arg("loss_callback") = py::none(), enableFullDoc.c_str());

    cls.def(
        "enable_arrays",
        [](TTM_pywrapper& w, Callback<void(py::array)> callback, uint64_t unit, EdgeMap channel_edges,
           Edge default_edges, const py::object& loss_callback) {
            Session::Call call = enter(w);
            TTMModule* module = w.state->module;
            if (!loss_callback.is_none() && !PyCallable_Check(loss_callback.ptr()))
                throw py::type_error("loss_callback must be callable or None");
            std::shared_ptr<ArraySink> delivery;
            if (callback && !callback.fn.is_none()) {
                // As many bytes of records may wait for Python as the module's
                // queue holds of the stream; beyond, the sink drops and counts.
                const uint64_t limit = module->get_queue_limit() / sizeof(TTMModule::measurement);
                const auto maxRecords =
                    static_cast<std::size_t>(std::min<uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
                delivery = std::make_shared<ArraySink>(callback.fn, module, maxRecords, loss_callback);
            }
            {
                py::gil_scoped_release unlocked;
                try {
                    w.state->files.startOther([&] {
                        if (delivery)
                            module->enableSink(delivery, unit, std::move(channel_edges), default_edges);
                        else
                            module->enable({}, unit, std::move(channel_edges), default_edges);
                    });
                } catch (...) {
                    // Refused: the new sink never got a chunk.
                    delivery.reset();
                    throw;
                }
            }
            std::shared_ptr<ArraySink> old = retireArrays(w, std::move(delivery));
            py::gil_scoped_release unlocked;
            old.reset();
        },
        py::arg("callback"), py::arg("unit") = uint64_t{0}, py::arg("channel_edges") = EdgeMap{},
        py::arg("default_edges") = QelChannel::BOTH, py::arg("loss_callback") = py::none(), enableArraysDoc);

    cls.def(
        "enable_to_file",
        [](TTM_pywrapper& w, std::string filename_base, FileFormat file_format, bool append, uint16_t max_file_count,
           uint64_t max_file_size, const py::object& max_file_acquistion_time, Callback<void()> stop_callback,
           uint64_t unit, EdgeMap channel_edges, Edge default_edges) {
            TTMFileAcquisition::Options o;
            o.max_file_acquistion_time = wholeSeconds(max_file_acquistion_time);
            Session::Call call = enter(w);
            // The callback's thread may see the last stream ended already;
            // the library would refuse only after the file was truncated.
            refuseInOwnCallback(w, "enable_to_file()");
            TTMModule* module = w.state->module;
            o.filename_base = std::move(filename_base);
            o.format = file_format;
            o.append = append;
            o.max_file_count = max_file_count;
            o.max_file_size = max_file_size;
            o.stop_callback = adapt(stop_callback, module, "TTMModule stop callback");
            o.unit = unit;
            o.channel_edges = std::move(channel_edges);
            o.default_edges = default_edges;
            try {
                py::gil_scoped_release unlocked;
                w.state->files.start(std::move(o));
            } catch (const std::system_error& e) {
                // A file the system refused: Python's OSError, with the
                // errno, its text and the file's name (which the writer's
                // text quotes), so that scripts can test for them.
                if (e.code().category() != std::system_category() && e.code().category() != std::generic_category())
                    throw;
                const std::string what = e.what();
                const auto first = what.find('"');
                const auto last = what.rfind('"');
                py::object filename = py::none();
                if (first != std::string::npos && last > first) filename = py::str(what.substr(first + 1, last - first - 1));
                const py::object error = py::module_::import("builtins")
                                             .attr("OSError")(e.code().value(), e.code().message(), filename);
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
                throw py::error_already_set();
            }
            std::shared_ptr<ArraySink> old = retireArrays(w);
            py::gil_scoped_release unlocked;
            old.reset();
        },
        py::arg("filename_base"), py::arg("file_format"), py::arg("append") = false,
        py::arg("max_file_count") = uint16_t{1}, py::arg("max_file_size") = uint64_t{0},
        py::arg("max_file_acquistion_time") = py::module_::import("datetime").attr("timedelta")(0),
        py::arg("stop_callback") = py::none(), py::arg("unit") = uint64_t{0},
        py::arg("channel_edges") = EdgeMap{{0, QelChannel::RISING}}, py::arg("default_edges") = QelChannel::BOTH,
        enableToFileDoc);

    cls.def(
        "disable",
        [](TTM_pywrapper& w, bool queue_discard) {
            Session::Call call = enter(w);
            TTMModule* module = w.state->module;
            if (inOwnCallback(w)) {
                // The callback's thread holds the library's callback lock and
                // has not yet processed the stream's end: only the plain stop
                // does not wait for it.
                if (queue_discard) refuseInOwnCallback(w, "disable(queue_discard=True)");
                if (w.state->files.writing()) refuseInOwnCallback(w, "disable() of a file acquisition");
                py::gil_scoped_release unlocked;
                module->disable();
                return;
            }
            Session& session = *w.state->session;
            // The wait for the stream's end runs in the acquisition's own
            // slices; a signal handler that raises ends only the wait (see
            // wait.h): the file acquisition goes on, a later disable or
            // close finishes it.
            SignalCheck signals;
            {
                py::gil_scoped_release unlocked;
                // Closing the backend waits for this call: once it has waited
                // a while, the rest of the stream is dropped and the file
                // closed.
                std::optional<std::chrono::steady_clock::time_point> closingSince;
                const auto abandon = [&] {
                    if (session.isOpen()) return false;
                    const auto now = std::chrono::steady_clock::now();
                    if (!closingSince) closingSince = now;
                    return now - *closingSince >= std::chrono::seconds(1);
                };
                // A discard reaches every sink, the arrays' too: no call
                // into Python starts after it.
                w.state->files.stop(queue_discard, abandon, [&] { return signals(); });
            }
            signals.raiseIfCaught();
        },
        py::arg("queue_discard") = false, disableDoc);

    cls.def(
        "captured_events", [](const TTM_pywrapper& w) { return live(w).captured_events(); }, capturedDoc);

    using State = TTMModule::acquisition_state;
    py::class_<State>(cls, "acquisition_state", stateClassDoc)
        .def_readonly("running", &State::running)
        .def_readonly("stream_ended", &State::stream_ended)
        .def_readonly("ended_without_marker", &State::ended_without_marker)
        .def_readonly("stream_gaps", &State::stream_gaps)
        .def_readonly("skipped_words", &State::skipped_words)
        .def_readonly("host_lost_chunks", &State::host_lost_chunks)
        .def_readonly("host_lost_words", &State::host_lost_words)
        .def_readonly("omitted_syncs", &State::omitted_syncs)
        .def_readonly("ignored_markers", &State::ignored_markers)
        .def_readonly("buffer_lost", &State::buffer_lost)
        .def_readonly("link_lost", &State::link_lost)
        .def_readonly("board_lost_events", &State::board_lost_events)
        .def_property_readonly(
            "sink_lost",
            [](const State& st) {
                py::dict d;
                for (const State::sink_drops& x : st.sink_lost) d[py::str(x.sink)] = x.records;
                return d;
            },
            "Records each consumer of the acquisition could not take, by its name (\"callback\", \"buffer\",\n"
            "\"arrays\", ...): a dict of str to int")
        .def_property_readonly("incomplete", &State::incomplete)
        .def("__repr__", [](const State& st) {
            std::string sinks;
            for (const State::sink_drops& x : st.sink_lost)
                sinks += (sinks.empty() ? "" : ", ") + std::string("'") + x.sink + "': " + std::to_string(x.records);
            const auto b = [](bool v) { return v ? "True" : "False"; };
            return "acquisition_state(running=" + std::string(b(st.running)) + ", stream_ended=" + b(st.stream_ended) +
                   ", ended_without_marker=" + b(st.ended_without_marker) + ", link_lost=" + b(st.link_lost) +
                   ", stream_gaps=" + std::to_string(st.stream_gaps) + ", skipped_words=" +
                   std::to_string(st.skipped_words) + ", host_lost_chunks=" + std::to_string(st.host_lost_chunks) +
                   ", host_lost_words=" + std::to_string(st.host_lost_words) + ", omitted_syncs=" +
                   std::to_string(st.omitted_syncs) + ", ignored_markers=" + std::to_string(st.ignored_markers) +
                   ", buffer_lost=" + std::to_string(st.buffer_lost) + ", board_lost_events=" +
                   std::to_string(st.board_lost_events) + ", sink_lost={" + sinks + "}, incomplete=" +
                   b(st.incomplete()) + ")";
        });

    cls.def(
        "get_acquisition_state", [](const TTM_pywrapper& w) { return live(w).get_acquisition_state(); }, stateDoc);
    cls.def(
        "set_queue_limit", [](const TTM_pywrapper& w, uint64_t bytes) { live(w).set_queue_limit(bytes); },
        py::arg("bytes"), setQueueLimitDoc);
    cls.def(
        "get_queue_limit", [](const TTM_pywrapper& w) { return live(w).get_queue_limit(); }, getQueueLimitDoc);

    cls.def(
        "lost_events",
        [](TTM_pywrapper& w) {
            Session::Call call = enter(w);
            TTMModule* module = w.state->module;
            py::gil_scoped_release unlocked;
            return module->lost_events();
        },
        lostDoc);

    cls.def(
        "queue_size", [](const TTM_pywrapper& w) { return live(w).queue_size(); }, queueSizeDoc);

    cls.def(
        "queue_waitEmpty",
        [](TTM_pywrapper& w, double timeout) {
            const std::chrono::milliseconds limit = toMilliseconds(timeout);
            Session::Call call = enter(w);
            refuseInOwnCallback(w, "queue_waitEmpty()");
            TTMModule* module = w.state->module;
            Session& session = *w.state->session;
            // 0: no limit.
            const WaitLimit until = limit.count() == 0 ? WaitLimit::none() : WaitLimit::after(limit);
            // Closing the backend must be able to end the wait (it waits for
            // this call to leave before the module goes).
            const bool done = waitInSlices(
                [&](std::chrono::nanoseconds slice) {
                    if (!session.isOpen()) throw closed_error(closedText);
                    // At least 1 ms: 0 would be the library's "no limit".
                    const auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(slice),
                                             std::chrono::milliseconds(1));
                    // The module waits for every sink, the arrays' too.
                    return module->queue_waitEmpty(ms);
                },
                until);
            // A file acquisition that stopped itself after a write failure.
            if (done) {
                if (std::optional<std::string> error = w.state->files.takeError()) throw std::runtime_error(*error);
            }
            return done;
        },
        py::arg("timeout") = 0.0, waitEmptyDoc);

    bindTTMPull(cls);

    cls.def(
        "queue_discard",
        [](TTM_pywrapper& w) {
            Session::Call call = enter(w);
            refuseInOwnCallback(w, "queue_discard()");
            TTMModule* module = w.state->module;
            py::gil_scoped_release unlocked;
            module->queue_discard();
        },
        discardDoc);
}

namespace {

/// A sink attached to a module for as long as a Python object holds it:
/// close detaches it while the module still exists.
class SinkAttachment final : public Session::Tied {
public:
    /// Needs the lock; the session open.
    SinkAttachment(TTMModule* m, std::shared_ptr<TTMSink> s, std::shared_ptr<Session> ses)
        : module(m), sink(std::move(s)), session(std::move(ses)) {
        session->track(this);
    }
    /// Needs the lock (unless close detached it already).
    ~SinkAttachment() override {
        if (detached) return;
        session->untrack(this);
        // The worker's call in progress may wait for nothing of Python: the
        // measurement sink never takes the lock.
        py::gil_scoped_release unlocked;
        module->detach(sink);
    }
    int closeOrder() const override { return STOP_ACQUISITIONS; }
    std::function<void()> detach() override {
        detached = true;
        return [m = module, s = sink] { m->detach(s); };
    }

private:
    TTMModule* const module;
    const std::shared_ptr<TTMSink> sink;
    const std::shared_ptr<Session> session;
    bool detached = false;
};

}  // namespace

std::shared_ptr<void> attachToTTM(py::handle obj, std::shared_ptr<TTMSink> sink) {
    if (!py::isinstance<TTM_pywrapper>(obj)) return nullptr;
    const auto& w = obj.cast<const TTM_pywrapper&>();
    Session::Call call = enter(w);
    TTMModule* module = w.state->module;
    {
        py::gil_scoped_release unlocked;
        module->attach(sink);
    }
    return std::make_shared<SinkAttachment>(module, std::move(sink), w.state->session);
}

}  // namespace pylibqel
