// The measurements on the time-tag stream in Python: CountRate, Counter,
// StartStop, Correlation, Coincidences, MeasurementGroup and measure_file.
//
// Ownership: a measurement belongs to a group core (the library's group and
// the measurements it holds by shared pointer, so that none is freed while
// the group may still call it). A measurement made with source None gets a
// core of its own; one made with a MeasurementGroup joins that group's core.
// The Python objects hold the core, never each other: no reference cycle.
//
// Locks: every call that may wait for the group's thread (control, feed,
// files) or copy a result gives up the interpreter lock first; the library
// never calls into Python from its threads here.

#include "pylibqel.h"

#include "bind_ttm.h"
#include "measurement_parts.h"
#include "ttm_arrays.h"
#include "wait.h"

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/counter.h"
#include "measurements/countrate.h"
#include "measurements/measurementgroup.h"
#include "measurements/measurementsink.h"
#include "measurements/startstop.h"

#include <pybind11/numpy.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace pylibqel {

namespace {

namespace qm = qel_measurements;
using Wait = qm::MeasurementGroup::WaitResult;

// 1024 steps make exactly 1 ns (1024 x 976.5625 fs = 1 000 000 fs). The value is 15625/16, so a
// double holds it without rounding.
constexpr double BOARD_UNIT_FS = 976.5625;

// The library's group with the measurements it calls, and its attachment
// to a live time-tag module. Destroyed in reverse: the attachment first (no
// chunk comes after), then the group (closed, its thread joined after the
// chunk in hand), then the measurements.
struct GroupCore {
    std::vector<std::shared_ptr<qm::Measurement>> keep;
    qm::MeasurementGroup group;
    /// Needs the interpreter lock to be changed or dropped.
    std::shared_ptr<void> attachment;

    // The library's group takes the measurement by reference, so the shared pointer kept here is
    // what gives it a lifetime at least as long as the group's. The group is asked first: if it
    // refuses by throwing, nothing is kept and the list still matches what the group calls.
    void add(std::shared_ptr<qm::Measurement> m) {
        group.add(*m);
        keep.push_back(std::move(m));
    }
};

// A light handle: copying it copies the pointer, so all copies steer the same core. A default-made
// one starts with a fresh core of its own.
struct PyGroup {
    std::shared_ptr<GroupCore> core = std::make_shared<GroupCore>();
};

// What each Python measurement object holds. `m` may also sit in the core's keep list, so a
// measurement stays readable through this object and callable by the group whichever is dropped
// first. The virtual destructor makes the type polymorphic, so the derived wrappers can be
// destroyed through it.
struct PyMeasurement {
    std::shared_ptr<qm::Measurement> m;
    std::shared_ptr<GroupCore> core;
    virtual ~PyMeasurement() = default;
};

// A vector moved into an array that owns it: the copy out of the
// measurement (under its lock) is the only one.
template <class T>
py::array_t<T> toArray(std::vector<T>&& v, std::vector<py::ssize_t> shape = {}) {
    // The vector moves to the heap so that its buffer keeps a fixed address after this function
    // returns. The capsule becomes the array's base object and deletes the vector when the last
    // array or view that refers to it goes.
    auto* owned = new std::vector<T>(std::move(v));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // No shape given means one dimension over all the elements. A given shape must multiply out to
    // the vector's size, since nothing here checks it.
    if (shape.empty()) shape = {static_cast<py::ssize_t>(owned->size())};
    std::vector<py::ssize_t> strides(shape.size(), static_cast<py::ssize_t>(sizeof(T)));
    // Row-major strides, filled from the last axis backwards. For shape (2, 3) of uint64 they
    // start as (8, 8); the loop runs once with i = 1 and sets strides[0] = 8 * 3 = 24, giving (24,
    // 8). For one dimension it does not run.
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    // data() of an empty vector may be null, and NumPy takes a null data pointer as a request to
    // allocate memory of its own. The static gives it a valid address instead, which is not read
    // because the array has no elements.
    static T none{};
    T* data = owned->empty() ? &none : owned->data();
    return py::array_t<T>(shape, strides, data, owner);
}

// A channel from Python: an input number (both edges) or an (input, edge)
// pair, the edge RISING, FALLING or BOTH (QelChannel.edgeTrigger_type or
// its value).
qm::Channel toChannel(const py::handle& h, const char* what) {
    // Reads one input number. PyIndex_Check lets NumPy integers through as well as int, and keeps
    // floats out.
    const auto input = [&](const py::handle& x) -> uint16_t {
        // bool is a subclass of int in Python, so without its own test True would pass as input 1.
        if (PyBool_Check(x.ptr()) || !PyIndex_Check(x.ptr()))
            throw py::type_error(std::string(what) + ": an input is an int");
        const long long v = py::int_(py::reinterpret_borrow<py::object>(x)).cast<long long>();
        // Tested while still a long long: after the narrowing below, 65536 would have become input
        // 0 and -1 input 65535.
        if (v < 0 || v > 65535) throw py::value_error(std::string(what) + ": input " + std::to_string(v) + " out of range");
        return static_cast<uint16_t>(v);
    };
    // Only a tuple or a list is read as a pair; anything else falls through to the plain input
    // form at the end, where a string or another object raises TypeError.
    if (PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) {
        const auto seq = py::reinterpret_borrow<py::sequence>(h);
        if (seq.size() != 2) throw py::value_error(std::string(what) + ": a channel is an input or an (input, edge) pair");
        qm::Channel c{input(seq[0]), QelChannel::BOTH};
        long long e = -1;
        try {
            // The conversion goes through Python's int(), which takes both the enum's members and
            // their plain values. What cannot be converted raises in Python and is turned into a
            // TypeError that names the argument.
            e = py::int_(seq[1]).cast<long long>();
        } catch (const py::error_already_set&) {
            throw py::type_error(std::string(what) + ": the edge is QelChannel.RISING, FALLING or BOTH");
        }
        // Compared at full width, before the cast to uint8_t, so that a large number cannot wrap
        // round into a valid edge.
        if (e != QelChannel::RISING && e != QelChannel::FALLING && e != QelChannel::BOTH)
            throw py::value_error(std::string(what) + ": the edge must be RISING, FALLING or BOTH");
        c.edge = static_cast<uint8_t>(e);
        return c;
    }
    return qm::Channel{input(h), QelChannel::BOTH};
}

// Keeps the order and any duplicates as given, and turns an empty iterable into an empty vector.
// The outer level is always a list of channels: channels=(1, 3) means inputs 1 and 3, whereas a
// single (input, edge) pair has to be wrapped, as in [(1, edge)].
std::vector<qm::Channel> toChannels(const py::iterable& list, const char* what) {
    std::vector<qm::Channel> out;
    for (const py::handle h : list) out.push_back(toChannel(h, what));
    return out;
}

// Gives the (input, edge) form that toChannel() reads, so that the tuple can be passed straight
// back as a channel.
py::tuple channelTuple(const qm::Channel& c) { return py::make_tuple(int(c.input), int(c.edge)); }

const char* const sourceError =
    "source must be None (records given with feed()), a MeasurementGroup or a TTMModule";

// Attaches a core's group to a live time-tag module; TypeError when
// `source` is none.
void attachLive(const std::shared_ptr<GroupCore>& core, const py::handle& source) {
    // Weakly: the core holds the attachment.
    auto sink = std::make_shared<qm::MeasurementSink>(
        std::weak_ptr<qm::MeasurementGroup>(std::shared_ptr<qm::MeasurementGroup>(core, &core->group)));
    // The pointer made above points at the group but shares ownership of the core. Whoever locks
    // the weak pointer therefore holds the whole core, measurements included, for that time, and
    // once the core is gone the lock yields nothing. A strong pointer here would make a cycle,
    // core to attachment to sink to core, and none of them would be freed.
    std::shared_ptr<void> a = attachToTTM(source, std::move(sink));
    if (!a) throw py::type_error(sourceError);
    // Runs with the interpreter lock held, as the field demands. Both callers pass a core they
    // have just made, so no earlier attachment is replaced.
    core->attachment = std::move(a);
}

// A new measurement in the core its source gives: its own for None and for
// a TTMModule (then attached once it is in), the group's for a
// MeasurementGroup.
template <class W>
W make(const py::object& source, std::shared_ptr<qm::Measurement> m) {
    W w;
    // Tells the three kinds of source apart: a MeasurementGroup lends its core, None gets a new
    // core, and anything else gets a new core and is then tried as a TTMModule.
    const bool shared = py::isinstance<PyGroup>(source);
    w.core = shared ? source.cast<PyGroup&>().core : std::make_shared<GroupCore>();
    {
        py::gil_scoped_release unlocked;
        // Passes a copy of the pointer, because `m` is still needed for the wrapper below. If the
        // group throws here, the half-made wrapper is dropped and the caller gets the exception.
        w.core->add(m);
    }
    // After add(), so that the first live chunk already finds the measurement in the group. A
    // shared core is left alone: whether it is attached was settled when its MeasurementGroup was
    // made. If the source is of no known kind this throws, and the new core goes with the wrapper.
    if (!shared && !source.is_none()) attachLive(w.core, source);
    w.m = std::move(m);
    return w;
}

// Whether a structured dtype has the record's fields with their types.
bool sameFields(const py::dtype& dt) {
    // NumPy's dtype.fields is None for a plain dtype such as float64, and otherwise maps each
    // field name to a tuple that starts with (dtype, offset).
    const py::object fields = dt.attr("fields");
    if (fields.is_none()) return false;
    // `fields` is a read-only mapping proxy and not a dict, so this conversion makes a dict from
    // it.
    const auto f = fields.cast<py::dict>();
    // Together with the three lookups below this demands exactly these fields: an extra one is
    // refused, not silently dropped by the conversion that follows.
    if (f.size() != 3) return false;
    const std::pair<const char*, py::dtype> want[] = {{"channel", py::dtype::of<uint8_t>()},
                                                      {"edge", py::dtype::of<uint8_t>()},
                                                      {"timestamp", py::dtype::of<uint64_t>()}};
    for (const auto& [name, type] : want) {
        if (!f.contains(name)) return false;
        // Element 0 is the field's dtype. The offset in element 1 is left out of the comparison on
        // purpose of this test: layouts that differ only there are the ones recordsArray()
        // converts.
        if (!f[name].cast<py::tuple>()[0].cast<py::dtype>().equal(type)) return false;
    }
    return true;
}

// Records from an array of TTMModule.measurement_dtype, without a copy
// when it is contiguous.
py::array recordsArray(const py::handle& records) {
    if (!py::isinstance<py::array>(records))
        throw py::type_error("records must be a NumPy array of TTMModule.measurement_dtype");
    auto a = py::reinterpret_borrow<py::array>(records);
    // The exact dtype is tried first, so the usual array is not converted. A packed one has the
    // timestamp at offset 2 in items of 10 bytes, where the library's record has it at offset 8 in
    // items of 16, so its bytes cannot be used as they are.
    if (!a.dtype().equal(measurementDtype()) && sameFields(a.dtype())) {
        // The same fields at other offsets (NumPy packs them when it
        // concatenates such arrays): one conversion.
        a = a.attr("astype")(measurementDtype());
    }
    // Checked again after the possible conversion. Past this point the bytes of an item can be
    // read as a ttm_measurement, which feedGroup() relies on.
    if (!a.dtype().equal(measurementDtype()))
        throw py::type_error("records must have dtype TTMModule.measurement_dtype (channel u1 at 0, edge u1 at 1, "
                             "timestamp u8 at 8, 16 bytes), not " +
                             py::str(a.dtype()).cast<std::string>());
    if (a.ndim() != 1) throw py::value_error("records must be a one-dimensional array");
    // A slice with a step, such as records[::2], has gaps between its items and is copied into one
    // block, because the span made from it knows only a start and a length.
    if (!(a.flags() & py::array::c_style)) a = py::array::ensure(a, py::array::c_style);
    return a;
}

void feedGroup(GroupCore& core, const py::handle& records, double unit_fs) {
    // This local reference keeps the buffer alive while the library reads it, also when
    // recordsArray() made a converted copy that nobody else holds.
    const py::array a = recordsArray(records);
    // The cast is valid because recordsArray() has settled the dtype, the single dimension and the
    // contiguity. An empty array gives an empty span.
    const std::span<const ttm_measurement> recs(static_cast<const ttm_measurement*>(a.data()),
                                                static_cast<std::size_t>(a.shape(0)));
    // Everything that touches Python objects is done by now. Being declared after `a`, this is
    // destroyed first, so the interpreter lock is held again when the array's reference is
    // dropped.
    py::gil_scoped_release unlocked;
    core.group.feed(recs, unit_fs);
}

// Turns the Python timeout into a limit, asks once without waiting, then waits in slices so that
// Ctrl-C is noticed between them. The arguments are read with the interpreter lock held, which is
// why the bound lambda does not release it beforehand.
Wait waitGroup(GroupCore& core, const py::object& timeout) {
    // With timeout None this stays as constructed, which means no limit.
    WaitLimit limit;
    if (!timeout.is_none()) {
        WaitDuration d;
        // Python ints are converted here to seconds; floats and timedelta go through the caster
        // below. bool is kept out of both branches, since True would otherwise count as one
        // second.
        if (PyLong_Check(timeout.ptr()) && !PyBool_Check(timeout.ptr())) {
            d = WaitDuration::fromSeconds(timeout.cast<double>());
        } else {
            py::detail::make_caster<WaitDuration> caster;
            if (PyBool_Check(timeout.ptr()) || !caster.load(timeout, true))
                throw py::type_error("timeout must be None, a number of seconds or a datetime.timedelta");
            d = py::detail::cast_op<WaitDuration>(caster);
        }
        limit = WaitLimit::after(d);
    }
    // Once without waiting: a time-out of zero still tells what happened.
    Wait r;
    {
        py::gil_scoped_release u;
        r = core.group.wait_until_finished(std::chrono::milliseconds(0));
    }
    // A span already measured, a source already ended or a closed group is reported here without
    // entering the sliced wait.
    if (r != Wait::TIMEOUT) return r;
    waitInSlices(
        [&](std::chrono::nanoseconds slice) {
            // Rounded up, because the library waits in whole milliseconds: a slice of 0.3 ms cut
            // down to 0 would return at once and turn the wait into a busy loop. A slice of 1.5 ms
            // becomes 2 ms.
            r = core.group.wait_until_finished(std::chrono::ceil<std::chrono::milliseconds>(slice));
            return r != Wait::TIMEOUT;
        },
        limit);
    // When the limit passes first, `r` still holds TIMEOUT from the last call, so no separate case
    // is needed.
    return r;
}

// Measures a file on a thread of its own while this one waits in slices:
// Ctrl-C cancels it at its next block and is raised once it has ended.
qm::FileResult measureFile(qm::MeasurementGroup& g, const std::string& path, unsigned threads) {
    // Shared by the worker and the waiting thread. The mutex guards `done` alone: `result` and
    // `error` are written by the worker before it sets `done`, and read here only after the join.
    struct Run {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        qm::FileResult result;
        std::exception_ptr error;
    };
    auto run = std::make_shared<Run>();
    std::thread worker;
    {
        py::gil_scoped_release u;
        // The group is captured by reference, which holds because both ways out of this function
        // join the worker first. The path and the thread count are copied.
        worker = std::thread([&g, path, threads, run] {
            try {
                run->result = g.measure_file(path, threads);
            } catch (...) {
                // An exception that left the thread's function would end the process through
                // std::terminate, so it is carried over and thrown again on the calling thread.
                run->error = std::current_exception();
            }
            {
                // `done` changes under the mutex so that the change cannot fall between the
                // waiter's test of it and its going to sleep, which would lose the notification.
                std::lock_guard l(run->m);
                run->done = true;
            }
            run->cv.notify_all();
        });
    }
    // Gives up the interpreter lock because the worker may still be finishing a block; other
    // Python threads go on meanwhile.
    const auto join = [&] {
        py::gil_scoped_release u;
        worker.join();
    };
    try {
        waitInSlices([&](std::chrono::nanoseconds slice) {
            std::unique_lock l(run->m);
            // Returns whether the worker has finished: true ends the sliced wait, false only says
            // that this slice ran out. No limit is passed, so a long file is waited for until it
            // ends or an exception interrupts.
            return run->cv.wait_for(l, slice, [&] { return run->done; });
        });
    } catch (...) {
        // The order matters: cancel first, or the join would last until the end of the file; then
        // join, because destroying a joinable std::thread ends the process and the worker still
        // uses `g`. The interruption is what the caller sees, and an error the worker may have
        // stored meanwhile is dropped.
        g.cancel_file();
        join();
        throw;
    }
    join();
    // The join makes the worker's writes visible here, so neither `error` nor `result` needs the
    // mutex.
    if (run->error) std::rethrow_exception(run->error);
    return run->result;
}

// ---------------------------------------------------------------- docs

const char* const controlDoc = R"(Sources (every class): None (records given with feed()), a
MeasurementGroup (joined), or a TTMModule (every acquisition started
while attached, live, until close()).

Control (shared by every measurement of one group):

start()                 measure from the next record on
start_for(duration_ps)  measure exactly duration_ps picoseconds of board
                        time (an int), then finish
stop(), clear()         end the measured span; empty the results
wait_until_finished(timeout=None)
                        wait (seconds or timedelta; None: no limit) until
                        the span of start_for is measured, the source
                        ends, close(), or the timeout; returns a
                        MeasurementGroup.WaitResult. Ctrl-C raises
                        KeyboardInterrupt.
feed(records, unit_fs=976.5625)
                        measure records given as an array of
                        TTMModule.measurement_dtype; unit_fs: the
                        femtoseconds of one timestamp step
close()                 stop measuring; results stay readable)";

const char* const feedDoc =
    "Measures `records` (a one-dimensional NumPy array of\n"
    "TTMModule.measurement_dtype, in time order within the reorder\n"
    "tolerance) before it returns, without the interpreter lock.\n"
    "`unit_fs`: femtoseconds of one timestamp step (976.5625 for the\n"
    "board's own). Starts nothing: call start() first.\n"
    "\n"
    "An array with the same fields at other offsets (np.concatenate packs\n"
    "them) is converted once. Raises TypeError for another dtype,\n"
    "ValueError for a bad edge, a\n"
    "timestamp beyond 2^62 or a record too late to be placed (then\n"
    "nothing of this call is measured).";

const char* const measureFileDoc = R"(measure_file(path, *measurements, threads=1)

Measures a recorded time-tag file (binary or text) with the measurements
given, in one group without delays, in one call and without the
interpreter lock; Ctrl-C ends it at its next block of 2^20 records (the
results then hold what was measured so far). With threads > 1 the file is cut into parts measured on
that many threads and merged: the identical result. The measurements must
not be running. Returns a dict: records (read), incomplete (the file does
not say that nothing was lost: every result is marked incomplete) and
unit_fs (femtoseconds of one timestamp step).

    rate = pylibqel.CountRate(None, [1, 2])
    g2 = pylibqel.Correlation(None, 1, 2, binwidth_ps=100, n_bins=200)
    pylibqel.measure_file("run.qtt", rate, g2))";

// Fits MeasurementGroup and each measurement class alike, because it uses nothing of the wrapper
// but its `core`. Calling start() or clear() on one measurement therefore acts on all that share
// its group. pybind11 converts the arguments before a lambda runs, so the simple ones can release
// the interpreter lock in their first line.
template <class Cls>
void bindControl(Cls& cls) {
    using T = typename Cls::type;
    cls.def("start", [](T& w) {
        py::gil_scoped_release u;
        w.core->group.start();
    }, "Starts measuring at the next record (the whole group).");
    // An int64_t argument refuses a Python float, so one second is written 10**12 and not 1e12.
    cls.def("start_for", [](T& w, int64_t duration_ps) {
        py::gil_scoped_release u;
        w.core->group.start_for(duration_ps);
    }, py::arg("duration_ps"),
        "Starts measuring exactly `duration_ps` picoseconds of board time\n"
        "(rounded to whole timestamp steps), from the next record on.");
    cls.def("stop", [](T& w) {
        py::gil_scoped_release u;
        w.core->group.stop();
    }, "Ends the measured span at the records received so far.");
    cls.def("clear", [](T& w) {
        py::gil_scoped_release u;
        w.core->group.clear();
    }, "Empties the results (while running: from the point the stream has reached).");
    cls.def("is_running", [](T& w) {
        py::gil_scoped_release u;
        return w.core->group.running();
    });
    // No release here: waitGroup() must read `timeout` first and gives up the lock itself. The
    // same holds for feedGroup() in feed().
    cls.def("wait_until_finished", [](T& w, const py::object& timeout) { return waitGroup(*w.core, timeout); },
            py::arg("timeout") = py::none(),
            "Waits until the span of start_for() is measured (FINISHED), the\n"
            "source ends or its link is lost (SOURCE_ENDED), close() (CLOSED) or\n"
            "`timeout` passes (TIMEOUT); `timeout` in seconds or a timedelta, None\n"
            "for no limit. Returns MeasurementGroup.WaitResult; FINISHED at once\n"
            "when not running. The interpreter lock is released; Ctrl-C raises\n"
            "KeyboardInterrupt.");
    cls.def("feed", [](T& w, const py::handle& records, double unit_fs) { feedGroup(*w.core, records, unit_fs); },
            py::arg("records"), py::arg("unit_fs") = BOARD_UNIT_FS, feedDoc);
    cls.def("close", [](T& w) {
        // Comes before the release because dropping the attachment needs the interpreter lock, and
        // before close() so that the source is cut off first. For a group without a live source,
        // or on a second call, the pointer is empty and nothing happens.
        w.core->attachment.reset();  // detached from a live module
        py::gil_scoped_release u;
        w.core->group.close();
    }, "Stops measuring for good (detached from a live TTMModule; ends every\n"
       "wait with CLOSED); results stay readable.");
}

// Properties of a measured span's account.
template <class Cls, class Get>
void bindAccount(Cls& cls, Get get) {
    using T = typename Cls::type;
    // `get` is copied into each lambda, because the properties outlive this call. It runs anew for
    // every property read and releases the interpreter lock itself, so two properties read while
    // measuring may come from different moments; stop first to get figures that belong together.
    cls.def_property_readonly("incomplete", [get](T& w) { return get(w).incomplete; },
                              "True when data may be missing: a loss touched the measured span, or the\n"
                              "file measured does not say that nothing was lost.");
    cls.def_property_readonly("losses", [get](T& w) { return get(w).losses; },
                              "The losses placed in the measured span.");
    cls.def_property_readonly("measured_time_ps", [get](T& w) { return get(w).measuredPs(); },
                              "Board time measured, picoseconds (float).");
    cls.def_property_readonly("lost_time_ps", [get](T& w) { return get(w).lostPs(); },
                              "Picoseconds of the measured time that losses may cover, left out of\n"
                              "every normalisation.");
    cls.def_property_readonly("unit_fs", [get](T& w) { return get(w).unit_fs; },
                              "Femtoseconds of one timestamp step (0 before the first start).");
}

// This wrapper and the four after it differ only in the type get() returns. The downcast is
// unchecked; it holds because `m` is set in make() alone, and each class's constructor passes
// make() the matching library type. A new measurement class has to keep that pairing.
struct PyCountRate : PyMeasurement {
    qm::CountRate& get() const { return static_cast<qm::CountRate&>(*m); }
};
struct PyCounter : PyMeasurement {
    qm::Counter& get() const { return static_cast<qm::Counter&>(*m); }
};
struct PyStartStop : PyMeasurement {
    qm::StartStop& get() const { return static_cast<qm::StartStop&>(*m); }
};
struct PyCorrelation : PyMeasurement {
    qm::Correlation& get() const { return static_cast<qm::Correlation&>(*m); }
};
struct PyCoincidences : PyMeasurement {
    qm::Coincidences& get() const { return static_cast<qm::Coincidences&>(*m); }
};

// A Counter's read as arrays that own the read's vectors.
struct PyCounterData {
    // Python references, so an object of this type must be made, copied and destroyed with the
    // interpreter lock held.
    py::array counts, lost, bin_edges, bin_edges_steps;
    uint64_t first_bin = 0, dropped_bins = 0, losses = 0;
    bool incomplete = false;
    double unit_fs = 0;
    int64_t binwidth_steps = 0;
};

PyCounterData counterData(qm::Counter::Data&& d) {
    PyCounterData r;
    // Taken first, while all of the read's vectors are still in place; the lines below move them
    // out one by one.
    r.bin_edges = toArray(d.edges_ps());
    // One row per channel. With 2 channels and 3 bins the vector holds 6 values, and the second
    // channel's first bin is element 3.
    const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(d.channels), static_cast<py::ssize_t>(d.bins)};
    r.counts = toArray(std::move(d.counts), shape);
    // Viewed as bool in place, without a copy; the view keeps the array under it, and so the
    // vector, alive. A std::vector<bool> could not go through toArray(), since it has no data() to
    // hand over.
    r.lost = toArray(std::move(d.lost)).attr("view")("bool");
    r.bin_edges_steps = toArray(std::move(d.edges_steps));
    r.first_bin = d.first_bin;
    r.dropped_bins = d.dropped_bins;
    r.losses = d.losses;
    r.incomplete = d.incomplete;
    r.unit_fs = d.unit_fs;
    r.binwidth_steps = d.binwidth_steps;
    return r;
}

// CountRate hands out its account as single fields and not as a SpanAccount like the histograms'
// results. Collecting them here lets bindAccount() serve it with the same properties.
qm::SpanAccount rateAccount(const qm::CountRate::Data& d) {
    qm::SpanAccount a;
    a.unit_fs = d.unit_fs;
    a.measured_steps = static_cast<uint64_t>(d.measured_steps);
    a.lost_steps = d.lost_steps;
    a.losses = d.losses;
    a.incomplete = d.incomplete;
    return a;
}

// A class's docstring followed by the control every measurement shares;
// kept for the life of the module.
const char* withControl(const char* doc) {
    // Holds pointers to strings, not strings: when the vector grows, a short string stored
    // directly would move together with its characters, and the c_str() returned earlier would
    // dangle.
    static std::vector<std::unique_ptr<std::string>> docs;
    docs.push_back(std::make_unique<std::string>(std::string(doc) + "\n" + controlDoc));
    return docs.back()->c_str();
}

}  // namespace

// The order of registration counts. pybind11 needs Measurement known before the classes that
// derive from it, and a type known before a function that returns it if the function's signature
// is to show the Python name; hence WaitResult before bindControl() and CounterData before
// Counter.
void bindMeasurements(py::module_& m) {
    py::class_<PyGroup> group(m, "MeasurementGroup", withControl(R"(Measurements that start, stop and clear together on the same records.

MeasurementGroup(source=None): source None takes records given with
feed(); a TTMModule feeds the group every acquisition started while it is
attached (until close() or the group's end), beside the acquisition's own
consumer, never slowing it: what the group cannot take is its counted
loss. Give the group as the source of measurements to add them (only
while it is stopped). Channel delays apply to the records every
measurement of the group sees.

    group = pylibqel.MeasurementGroup()
    rate = pylibqel.CountRate(group, [1, 2])
    hist = pylibqel.StartStop(group, 1, 2, binwidth_ps=100, n_bins=1000)
    group.set_delay(2, -1500)      # input 2 moved 1.5 ns earlier
    group.start_for(10**12)        # one second of board time
    group.feed(records)            # or a live source
)"));
    py::enum_<Wait>(group, "WaitResult", "How wait_until_finished ended.")
        .value("FINISHED", Wait::FINISHED)
        .value("SOURCE_ENDED", Wait::SOURCE_ENDED)
        .value("CLOSED", Wait::CLOSED)
        .value("INTERRUPTED", Wait::INTERRUPTED)
        .value("TIMEOUT", Wait::TIMEOUT);
    group.def(py::init([](const py::object& source) {
                  PyGroup g;
                  // Attached while still empty. Measurements join later through make(), which
                  // shares this core and does not attach it a second time.
                  if (!source.is_none()) attachLive(g.core, source);
                  return g;
              }),
              py::arg("source") = py::none());
    bindControl(group);
    group.def("set_delay", [](PyGroup& g, const py::handle& channel, int64_t delay_ps) {
        // Reads Python objects and may raise, so it comes before the interpreter lock is released.
        // A plain input number gives edge BOTH, so the delay is then asked for both edges.
        const qm::Channel c = toChannel(channel, "channel");
        py::gil_scoped_release u;
        g.core->group.set_delay(c, delay_ps);
    }, py::arg("channel"), py::arg("delay_ps"),
        "Delays a channel (an input, or an (input, edge) pair) by `delay_ps`\n"
        "picoseconds (an int, negative moves it earlier); only while stopped.");
    group.def("get_delay", [](PyGroup& g, int input, int edge) {
        py::gil_scoped_release u;
        return g.core->group.delay(static_cast<uint16_t>(input), static_cast<uint8_t>(edge));
    }, py::arg("input"), py::arg("edge"), "The delay of an input's RISING or FALLING edge, picoseconds.");
    group.def_property("reorder_tolerance_ps",
        [](PyGroup& g) { return g.core->group.reorder_tolerance(); },
        [](PyGroup& g, int64_t ps) {
            py::gil_scoped_release u;
            g.core->group.set_reorder_tolerance(ps);
        },
        "How far (picoseconds, an int) a record may lie behind the largest\n"
        "timestamp before it and still be re-sorted; set only while stopped.");
    group.def_property_readonly("dropped_chunks", [](PyGroup& g) { return g.core->group.dropped_chunks(); },
                                "Live chunks the group could not take (each counted as a loss).");
    group.def("measure_file", [](PyGroup& g, const std::string& path, unsigned threads) {
        // The worker uses the group by reference; the Python object the call was made on holds the
        // core for as long as the call lasts.
        const qm::FileResult r = measureFile(g.core->group, path, threads);
        py::dict d;
        d["records"] = r.records;
        d["incomplete"] = r.incomplete;
        d["unit_fs"] = r.unit_fs;
        return d;
    }, py::arg("path"), py::arg("threads") = 1,
        "Measures a recorded file with the group (its delays included); see\n"
        "pylibqel.measure_file. Returns the same dict.");

    // ---------------------------------------------------------- CountRate
    py::class_<PyMeasurement> base(m, "Measurement", "The base of every measurement class.");
    base.def_property_readonly("group", [](PyMeasurement& w) {
        PyGroup g;
        // Replaces the fresh core `g` was made with by the measurement's own. Each read of the
        // property gives a new Python object, so compare by behaviour and not with `is`; all of
        // them act on the same group. For a measurement made with source None this is the way to
        // set delays or to add further measurements to its core.
        g.core = w.core;
        return g;
    }, "The MeasurementGroup this measurement belongs to (its own when the source is None).");

    py::class_<PyCountRate, PyMeasurement> rate(m, "CountRate", withControl(R"(Count rate: the events of each channel over the measured span.

CountRate(source, channels): source None (records given with feed()), a
MeasurementGroup, or a TTMModule (its acquisitions, live); channels: a list of inputs (every edge) or (input,
edge) pairs.

    rate_c = counts_c / ((T - L) * unit)    [1/s]

T: the measured span, L: the part of it losses may cover. get_data():
rates in Hz (NaN while T - L is 0); get_counts(): counts.
)"));
    rate.def(py::init([](const py::object& source, const py::iterable& channels) {
                 // The channels are read and the measurement is built before make() looks at the
                 // source, so a bad channel raises without the group having been touched.
                 return make<PyCountRate>(source, std::make_shared<qm::CountRate>(toChannels(channels, "channels")));
             }),
             py::arg("source"), py::arg("channels"));
    bindControl(rate);
    rate.def("get_data", [](PyCountRate& w) {
        qm::CountRate::Data d;
        {
            // The inner scope limits the release to the copy out of the measurement. toArray()
            // creates Python objects and needs the interpreter lock back. The other getters follow
            // the same pattern.
            py::gil_scoped_release u;
            d = w.get().getData();
        }
        // By the formula in the class's text, 3000 events in a span of 2 s of which losses may
        // cover 0.5 s give 3000 / 1.5 = 2000 Hz.
        return toArray(std::move(d.rates_hz));
    }, "Events per second per channel (float64, Hz), lost time left out.");
    rate.def("get_counts", [](PyCountRate& w) {
        qm::CountRate::Data d;
        {
            py::gil_scoped_release u;
            // A read of its own: while the measurement runs, these counts may be newer than the
            // rates of a get_data() just before.
            d = w.get().getData();
        }
        return toArray(std::move(d.counts));
    }, "Events per channel in the measured span (uint64).");
    bindAccount(rate, [](PyCountRate& w) {
        py::gil_scoped_release u;
        return rateAccount(w.get().getData());
    });

    // ------------------------------------------------------------ Counter
    py::class_<PyCounterData>(m, "CounterData", "One read of a Counter: counts, lost mask and edges of the same bins.")
        .def_readonly("counts", &PyCounterData::counts, "Counts, shape (channels, bins), uint64, oldest bin first.")
        .def_readonly("lost", &PyCounterData::lost, "Per bin: True when a loss touched it (bool).")
        .def_readonly("bin_edges", &PyCounterData::bin_edges,
                      "bins + 1 edges in picoseconds of board time (float64): each bin's start,\n"
                      "then the last bin's end.")
        .def_readonly("bin_edges_steps", &PyCounterData::bin_edges_steps,
                      "The same edges in timestamp steps (int64, exact).")
        .def_readonly("first_bin", &PyCounterData::first_bin, "Sequence number of the first bin returned.")
        .def_readonly("dropped_bins", &PyCounterData::dropped_bins,
                      "Removing read: bins that left the last n unread since the previous one.")
        .def_readonly("losses", &PyCounterData::losses, "Losses in the measured span.")
        .def_readonly("incomplete", &PyCounterData::incomplete, "True when data may be missing.")
        .def_readonly("unit_fs", &PyCounterData::unit_fs, "Femtoseconds of one timestamp step.")
        .def_readonly("binwidth_steps", &PyCounterData::binwidth_steps, "The bin width in force, in steps.");

    py::class_<PyCounter, PyMeasurement> counter(m, "Counter", withControl(R"(Counter (time trace): events per channel in consecutive bins of board time.

Counter(source, channels, binwidth_ps, n_bins): binwidth_ps an int
(rounded to whole timestamp steps), the last n_bins complete bins kept.
get_data(remove=False): counts, shape (channels, bins); with remove=True
each bin is handed out once. get_data_object(remove=False) gives counts,
the lost mask and the bin edges of one read.
)"));
    // The integer types do part of the checking: pybind11 refuses a float for `binwidth_ps` and a
    // negative number for `n_bins` with a TypeError before this body runs.
    counter.def(py::init([](const py::object& source, const py::iterable& channels, int64_t binwidth_ps,
                            std::size_t n_bins) {
                    return make<PyCounter>(
                        source, std::make_shared<qm::Counter>(toChannels(channels, "channels"), binwidth_ps, n_bins));
                }),
                py::arg("source"), py::arg("channels"), py::arg("binwidth_ps"), py::arg("n_bins"));
    // Counter gets no bindAccount(): its losses, incomplete mark and unit come inside CounterData,
    // so they belong to the same read as the counts.
    bindControl(counter);
    counter.def("get_data_object", [](PyCounter& w, bool remove) {
        qm::Counter::Data d;
        {
            py::gil_scoped_release u;
            d = w.get().getData(remove);
        }
        return counterData(std::move(d));
    }, py::arg("remove") = false, "The complete bins kept (CounterData); remove=True takes them out.");
    // Shares the kept bins with get_data_object(). With remove=True the bins are taken out here
    // too, and their lost mask and edges are not returned, so use the other method when those
    // matter.
    counter.def("get_data", [](PyCounter& w, bool remove) {
        qm::Counter::Data d;
        {
            py::gil_scoped_release u;
            d = w.get().getData(remove);
        }
        const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(d.channels), static_cast<py::ssize_t>(d.bins)};
        return toArray(std::move(d.counts), shape);
    }, py::arg("remove") = false, "Counts of the complete bins kept, shape (channels, bins), uint64.");
    // Shows what the rounding made of the width asked for. At 976.5625 fs a step, 100 ps is 102.4
    // steps, so 102 steps are in force, that is 99.609375 ps.
    counter.def_property_readonly("binwidth_steps", [](PyCounter& w) {
        py::gil_scoped_release u;
        return w.get().binwidth_steps();
    }, "The bin width in force, timestamp steps (0 before the first start).");

    // ---------------------------------------------------------- StartStop
    py::class_<PyStartStop, PyMeasurement> ss(m, "StartStop", withControl(R"(Start-stop histogram: each stop binned by its time after the most recent start.

StartStop(source, start_channel, stop_channel, binwidth_ps, n_bins):
bin i holds stops at d = t_stop - t_start in [i w, (i + 1) w), w the bin
width in force (binwidth_ps, an int, rounded to whole timestamp steps).
get_data(): counts (uint64, n_bins); bin_edges: n_bins + 1 edges in
picoseconds (float64, exact).
)"));
    ss.def(py::init([](const py::object& source, const py::handle& start, const py::handle& stop, int64_t binwidth_ps,
                       std::size_t n_bins) {
               return make<PyStartStop>(source, std::make_shared<qm::StartStop>(toChannel(start, "start_channel"),
                                                                                toChannel(stop, "stop_channel"),
                                                                                binwidth_ps, n_bins));
           }),
           py::arg("source"), py::arg("start_channel"), py::arg("stop_channel"), py::arg("binwidth_ps"),
           py::arg("n_bins"));
    bindControl(ss);
    ss.def("get_data", [](PyStartStop& w) {
        std::vector<uint64_t> d;
        {
            py::gil_scoped_release u;
            d = w.get().getData();
        }
        return toArray(std::move(d));
    }, "Counts per bin (uint64, n_bins).");
    // The edges follow the width in force and not the one asked for. With 100 ps rounded to 102
    // steps of 976.5625 fs they are 0, 99.609375, 199.21875 ps and so on, and a stop 153 steps
    // after its start falls into bin 1 (102 to 203 steps).
    ss.def_property_readonly("bin_edges", [](PyStartStop& w) {
        std::vector<double> e;
        {
            py::gil_scoped_release u;
            e = w.get().getBinEdges();
        }
        return toArray(std::move(e));
    }, "n_bins + 1 edges in picoseconds (float64, exact); empty before the first start.");
    ss.def_property_readonly("binwidth_ps", [](PyStartStop& w) {
        py::gil_scoped_release u;
        return w.get().binwidthPs();
    }, "The bin width in force, picoseconds (float; 0 before the first start).");
    // This and stops_out_of_range each fetch the result anew, so their sum fits the histogram only
    // when nothing is measured between the reads.
    ss.def_property_readonly("stops_without_start", [](PyStartStop& w) {
        py::gil_scoped_release u;
        return w.get().getResult().stops_without_start;
    }, "Stops not binned: no start known to be the most recent.");
    ss.def_property_readonly("stops_out_of_range", [](PyStartStop& w) {
        py::gil_scoped_release u;
        return w.get().getResult().stops_out_of_range;
    }, "Stops not binned: beyond the last bin.");
    bindAccount(ss, [](PyStartStop& w) {
        py::gil_scoped_release u;
        return w.get().getResult().span;
    });

    // -------------------------------------------------------- Correlation
    py::class_<PyCorrelation, PyMeasurement> corr(m, "Correlation", withControl(R"(Correlation: all pairs of a tag on channel a and a tag on channel b.

Correlation(source, channel_a, channel_b, binwidth_ps, n_bins): the
differences d = t_b - t_a in n_bins bins of width w (binwidth_ps, an int,
rounded to whole timestamp steps) centred on zero. channel_a ==
channel_b: auto-correlation without the self pair. get_data(): counts
(uint64); get_normalized(): g2 = counts T / (w N_a N_b), T the measured
time without lost time (dimensionless); bin_edges: n_bins + 1 edges in
picoseconds (float64, exact).
)"));
    corr.def(py::init([](const py::object& source, const py::handle& a, const py::handle& b, int64_t binwidth_ps,
                         std::size_t n_bins) {
                 // Both channels go through toChannel(), so an input given as 1 on one side and as
                 // (1, BOTH) on the other becomes the same channel value.
                 return make<PyCorrelation>(source, std::make_shared<qm::Correlation>(toChannel(a, "channel_a"),
                                                                                      toChannel(b, "channel_b"),
                                                                                      binwidth_ps, n_bins));
             }),
             py::arg("source"), py::arg("channel_a"), py::arg("channel_b"), py::arg("binwidth_ps"), py::arg("n_bins"));
    bindControl(corr);
    corr.def("get_data", [](PyCorrelation& w) {
        std::vector<uint64_t> d;
        {
            py::gil_scoped_release u;
            d = w.get().getData();
        }
        return toArray(std::move(d));
    }, "Pairs per bin (uint64, n_bins).");
    // For scale: with T = 1 s (10^12 ps), w = 100 ps and 10^6 tags on each channel, w N_a N_b is
    // 10^14, so a bin with 100 pairs comes out as g2 = 1.
    corr.def("get_normalized", [](PyCorrelation& w) {
        std::vector<double> d;
        {
            py::gil_scoped_release u;
            d = w.get().getNormalized();
        }
        return toArray(std::move(d));
    }, "g2 per bin (float64, dimensionless; NaN while nothing tells it).");
    corr.def_property_readonly("bin_edges", [](PyCorrelation& w) {
        std::vector<double> e;
        {
            py::gil_scoped_release u;
            e = w.get().getBinEdges();
        }
        return toArray(std::move(e));
    }, "n_bins + 1 edges in picoseconds (float64, exact); empty before the first start.");
    corr.def_property_readonly("binwidth_ps", [](PyCorrelation& w) {
        py::gil_scoped_release u;
        return w.get().binwidthPs();
    }, "The bin width in force, picoseconds (float; 0 before the first start).");
    bindAccount(corr, [](PyCorrelation& w) {
        py::gil_scoped_release u;
        return w.get().getResult().span;
    });

    // ------------------------------------------------------- Coincidences
    py::class_<PyCoincidences, PyMeasurement> coinc(m, "Coincidences", withControl(R"(Coincidences: counts per group of channels.

Coincidences(source, groups, window_ps): groups a list of lists of
channels (2 to 64 each); a coincidence when every channel of a group has
a tag within window_ps picoseconds (an int, rounded to whole timestamp
steps, 0 allowed), counted once at the tag that begins it. Group g is
also the virtual channel virtual_channel(g), which the other
measurements of the same MeasurementGroup take like an input.
get_data(): counts per group (uint64).
)"));
    coinc.def(py::init([](const py::object& source, const py::iterable& groups, int64_t window_ps) {
                  std::vector<std::vector<qm::Channel>> gs;
                  // Two levels: the outer iterable gives the groups, the inner ones their
                  // channels. A group's place in the outer one is its number g in get_data() and
                  // virtual_channel(). A tuple at the inner level is a group and not a pair, so
                  // [(1, 3)] is one group of inputs 1 and 3.
                  for (const py::handle g : groups) {
                      // Catches a flat list such as [1, 2], where the level of groups was
                      // forgotten, with a message that says so.
                      if (!py::isinstance<py::iterable>(g)) throw py::type_error("groups: each group is a list of channels");
                      gs.push_back(toChannels(py::reinterpret_borrow<py::iterable>(g), "groups"));
                  }
                  return make<PyCoincidences>(source, std::make_shared<qm::Coincidences>(std::move(gs), window_ps));
              }),
              py::arg("source"), py::arg("groups"), py::arg("window_ps"));
    bindControl(coinc);
    coinc.def("get_data", [](PyCoincidences& w) {
        std::vector<uint64_t> d;
        {
            py::gil_scoped_release u;
            d = w.get().getData();
        }
        return toArray(std::move(d));
    }, "Coincidences per group (uint64).");
    // Static, because the channel follows from the group's number alone: it can be had without a
    // Coincidences object. The number is not compared with how many groups an object has.
    coinc.def_static("virtual_channel", [](std::size_t g) { return channelTuple(qm::Coincidences::virtualChannel(g)); },
                     py::arg("group"), "The channel, (input, edge), of group `group`'s coincidences.");
    coinc.def_property_readonly("window_ps", [](PyCoincidences& w) {
        py::gil_scoped_release u;
        return w.get().windowPs();
    }, "The window in force, picoseconds (float).");
    bindAccount(coinc, [](PyCoincidences& w) {
        py::gil_scoped_release u;
        return w.get().getResult().span;
    });

    // `threads` stands after the variable arguments, so pybind11 takes it by keyword only; a bare
    // number after the path counts as a measurement and is refused.
    m.def("measure_file", [](const std::string& path, py::args measurements, unsigned threads) {
        // The group made below holds plain references, so these shared pointers keep the
        // measurements alive. Being declared before the group, they are released after it.
        std::vector<std::shared_ptr<qm::Measurement>> keep;
        std::vector<qm::Measurement*> list;
        for (const py::handle h : measurements) {
            // Wrappers of all the measurement classes pass through their common base; a
            // MeasurementGroup does not, and has a measure_file() of its own.
            if (!py::isinstance<PyMeasurement>(h))
                throw py::type_error("measure_file takes measurements (CountRate, Counter, StartStop, ...)");
            auto& w = h.cast<PyMeasurement&>();
            bool running;
            {
                py::gil_scoped_release u;
                running = w.core->group.running();
            }
            // A running measurement is still being fed by its own group, and would get the file's
            // records mixed in. All arguments are checked in this loop before any is added to the
            // new group.
            if (running) throw std::logic_error("measure_file: a measurement is running in its group; stop it first");
            keep.push_back(w.m);
            list.push_back(w.m.get());
        }
        if (list.empty()) throw py::value_error("measure_file needs at least one measurement");
        // A temporary group for this one call. The delays and the live source of the measurements'
        // own groups play no part in it. The results stay in the measurements and are read
        // afterwards through the same Python objects.
        qm::MeasurementGroup group;
        for (qm::Measurement* x : list) group.add(*x);
        const qm::FileResult r = measureFile(group, path, threads);
        py::dict d;
        d["records"] = r.records;
        d["incomplete"] = r.incomplete;
        d["unit_fs"] = r.unit_fs;
        return d;
    }, py::arg("path"), py::arg("threads") = 1, measureFileDoc);

    // The wrapper types are local to this unit, so the other bindings get two accessors instead:
    // one hands out a shared pointer to the measurement, which keeps it alive on its own, the
    // other tells whether its group is running.
    bindMeasurementParts(m, {[](py::handle h) { return h.cast<PyMeasurement&>().m; },
                             [](py::handle h) {
                                 // The cast reads a Python object and has to come before the
                                 // release.
                                 auto& w = h.cast<PyMeasurement&>();
                                 py::gil_scoped_release u;
                                 return w.core->group.running();
                             }});
}

}  // namespace pylibqel
