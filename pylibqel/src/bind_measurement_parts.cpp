// Measurements across processes (Dask, multiprocessing): a measurement
// pickles as its class, its parameters and its saved result, and unpickles
// as a measurement of its own (source None) holding that result; merge_next
// folds the result of the next part of a recording into this one; and
// measure_file_part measures one part of a recorded file on its own, the
// way measure_file(threads > 1) cuts it.

#include "measurement_parts.h"

#include <pybind11/eval.h>

#include "measurements/coincidences.h"
#include "measurements/correlation.h"
#include "measurements/counter.h"
#include "measurements/countrate.h"
#include "measurements/measurementgroup.h"
#include "measurements/startstop.h"
#include "modules/ttmfilereader.h"

#include <mutex>
#include <string>
#include <vector>

namespace pylibqel {

namespace {

namespace qm = qel_measurements;

// Both fields become plain Python ints, so the tuple, and any pickle built from it, carries no
// enum or channel object of the binding.
py::tuple channelArg(const qm::Channel& c) { return py::make_tuple(int(c.input), int(c.edge)); }

// Keeps the order and any duplicates of the input; an empty vector gives an empty list.
py::list channelsArg(const std::vector<qm::Channel>& cs) {
    py::list l;
    for (const qm::Channel& c : cs) l.append(channelArg(c));
    return l;
}

// The arguments that make a measurement of the same kind and parameters
// with source None.
py::tuple constructorArgs(const qm::Measurement& m) {
    // Each branch tests the concrete kind with dynamic_cast, which gives null for another kind,
    // and the first match wins. The tuples are positional: _measurement_from_state calls
    // cls(*args), so their order must follow that class's Python constructor, with None for the
    // source first. Changing a constructor's arguments means changing its branch too.
    if (const auto* r = dynamic_cast<const qm::CountRate*>(&m))
        return py::make_tuple(py::none(), channelsArg(r->channels()));
    if (const auto* c = dynamic_cast<const qm::Counter*>(&m))
        return py::make_tuple(py::none(), channelsArg(c->channels()), c->binwidth_ps(), c->n_bins());
    // Hands back the width as requested; the constructor takes its arguments afresh, and
    // load_state then refuses a state whose parameters differ from the object's.
    if (const auto* s = dynamic_cast<const qm::StartStop*>(&m))
        return py::make_tuple(py::none(), channelArg(s->startChannel()), channelArg(s->stopChannel()),
                              s->binwidthRequestedPs(), s->nBins());
    if (const auto* c = dynamic_cast<const qm::Correlation*>(&m))
        return py::make_tuple(py::none(), channelArg(c->channelA()), channelArg(c->channelB()),
                              c->binwidthRequestedPs(), c->nBins());
    // One inner list per group, so the grouping survives: groups of two and one channels become
    // [[(1, 0), (2, 0)], [(3, 0)]], not a flat list of three.
    if (const auto* c = dynamic_cast<const qm::Coincidences*>(&m)) {
        py::list groups;
        for (const auto& g : c->groups()) groups.append(channelsArg(g));
        return py::make_tuple(py::none(), groups, c->windowRequestedPs());
    }
    // Reached when no cast above matched. A new kind of measurement needs its own branch here
    // before it can be pickled; save_state and load_state do not go through this function.
    throw py::type_error("This measurement cannot be pickled");
}

// The caller of mergeNext holds the measurement's own lock (a reader on
// another thread copies under it); mergeNext takes the next one's.
void merge(qm::Measurement& into, const qm::Measurement& next) {
    // Compares addresses before any lock is taken: mergeNext locks `next` while this function
    // holds the lock of `into`, so one object on both sides would have its mutex locked twice by
    // the same thread.
    if (&into == &next) throw py::value_error("merge_next: a measurement cannot merge with itself");
    std::lock_guard own(into.mutex());
    into.mergeNext(next);
}

const char* const saveDoc = R"(The result of this stopped measurement as bytes: its parameters, its
result and what it keeps at the boundaries of a part of a recording, in a
versioned little-endian layout with a checksum, the same on every machine.
Pickling a measurement uses it. RuntimeError while its group runs.)";

const char* const loadDoc = R"(Replaces the result of this stopped measurement with `state` (bytes from
save_state() of a measurement of the same kind and parameters). ValueError,
with nothing changed, for bytes that are not such a state: another kind,
other parameters, damaged or truncated.)";

const char* const mergeDoc = R"(Folds the result of `next`, the same measurement (kind and parameters)
over the next consecutive part of a recording, into this one, as if both
parts had been measured in one pass: what crosses the boundary (a start
before it and stops after it, pairs and coincidences across it, the time
trace's bin it cuts) is counted. Merging into a measurement that has
measured nothing adopts next's result. Both must be stopped. RuntimeError
for another kind or parameters, or parts out of order.)";

const char* const partDoc = R"(measure_file_part(path, first, count, *measurements) -> dict

Measures records [first, first + count) of a recorded file (to its end
when fewer are left) as one part of the recording, the way
measure_file(..., threads=N) cuts a file into parts of `count` records:
the span runs from the part's first record to the next part's first
record, a Counter's bins are aligned to the recording's first record.
The measurements hold the part's result alone (earlier results are
cleared). The results of consecutive parts, merged in order with
merge_next (after a trip through pickle to another process and back, if
wanted), equal one pass over the whole file. Reads the file from its
start up to `count` records after the part.

Returns {"records": records of the part, "incomplete": the file does not
say nothing was lost, "unit_fs": femtoseconds of one timestamp step}.
ValueError for count 0 or `first` beyond the file's records; TTMFileError
for a damaged file; RuntimeError for Coincidences beside other
measurements (what those see of its virtual channels near a boundary
could differ from one pass): measure Coincidences in parts on their own.)";

const char* const countDoc = R"(count_ttm_records(path) -> int

The records of a time-tag file: from its size for a binary file, by
reading it through for a text file. TTMFileError for a damaged file.)";

}  // namespace

// Needs the Measurement class already registered in `m`, as the attribute lookup throws otherwise.
// The methods are set on that base class, and Python classes derived from it inherit them.
void bindMeasurementParts(py::module_& m, MeasurementAccess access) {
    py::object base = m.attr("Measurement");
    // The common gate of the functions below that take measurements: it refuses a running one with
    // an error naming the operation, else returns the C++ object. It captures `access` by value
    // because the bound functions keep copies of this lambda long after bindMeasurementParts has
    // returned.
    const auto stopped = [access](py::handle h, const char* what) {
        if (access.running(h))
            throw std::logic_error(std::string(what) + ": the measurement's group is running; stop it first");
        return access.measurement(h);
    };
    // `base` is a plain Python object here, without the def() of py::class_, so methods are
    // assigned as attributes. The py::is_method given with each function makes Python pass the
    // instance as `self`.
    const auto method = [&](const char* name, py::cpp_function f) { base.attr(name) = f; };

    method("save_state", py::cpp_function(
                             [stopped](py::handle self) {
                                 auto me = stopped(self, "save_state");
                                 // Declared outside the inner scope so that the state outlives the
                                 // release: saveState runs without the interpreter lock, and the
                                 // bytes object is made once the lock is back.
                                 std::string s;
                                 {
                                     py::gil_scoped_release u;
                                     s = me->saveState();
                                 }
                                 return py::bytes(s);
                             },
                             py::name("save_state"), py::is_method(base), saveDoc));
    method("load_state", py::cpp_function(
                             [stopped](py::handle self, const py::bytes& state) {
                                 auto me = stopped(self, "load_state");
                                 // Copies the bytes while the interpreter lock is still held,
                                 // since a Python object must not be touched after the release. If
                                 // loadState throws, unwinding takes the lock again before the
                                 // error becomes a Python exception.
                                 const std::string s = state;
                                 py::gil_scoped_release u;
                                 me->loadState(s);
                             },
                             py::name("load_state"), py::is_method(base), py::arg("state"), loadDoc));
    method("merge_next", py::cpp_function(
                             [stopped](py::handle self, py::handle next) {
                                 auto me = stopped(self, "merge_next");
                                 // Both sides are checked and resolved under the interpreter lock
                                 // before it is given up, so a running `next` is refused with this
                                 // measurement unchanged.
                                 auto other = stopped(next, "merge_next");
                                 py::gil_scoped_release u;
                                 merge(*me, *other);
                             },
                             py::name("merge_next"), py::is_method(base), py::arg("next"), mergeDoc));

    // Pickling: the class, the arguments that make an empty one with source
    // None, and the saved result, handed to a Python function of the module
    // (pickle finds it by its name; a builtin of the binding would drag its
    // capsule along).
    py::dict ns;
    // A function defined by exec takes its __module__ from this entry, and pickle stores module
    // and name to find the function again. Pickles already written hold that name, so renaming the
    // function or moving it would make them unreadable.
    ns["__name__"] = m.attr("__name__");
    // PyEval_GetBuiltins returns a borrowed reference, so the dict entry has to take one of its
    // own.
    ns["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    py::exec(R"(
def _measurement_from_state(cls, args, state):
    """Unpickles a measurement: cls(*args) with the saved result `state` loaded."""
    obj = cls(*args)
    obj.load_state(state)
    return obj
)",
             ns);
    m.attr("_measurement_from_state") = ns["_measurement_from_state"];
    const py::object restore_fn = m.attr("_measurement_from_state");
    // Returns the pair pickle expects, a callable and its arguments. A Counter of one channel,
    // width 1000 and 5 bins gives (restore_fn, (Counter, (None, [(1, 0)], 1000, 5), state)). The
    // class is that of `self`, so a Python subclass is restored as itself and its constructor must
    // accept the same arguments. Attributes added in Python are not carried. copy.copy and
    // copy.deepcopy take this path as well.
    method("__reduce__", py::cpp_function(
                             [stopped, restore_fn](py::handle self) {
                                 auto me = stopped(self, "pickle");
                                 std::string s;
                                 {
                                     py::gil_scoped_release u;
                                     s = me->saveState();
                                 }
                                 py::tuple args = constructorArgs(*me);
                                 return py::make_tuple(restore_fn,
                                                       py::make_tuple(py::type::of(self), args, py::bytes(s)));
                             },
                             py::name("__reduce__"), py::is_method(base)));

    m.def(
        "measure_file_part",
        [stopped](const std::string& path, uint64_t first, std::size_t count, py::args measurements) {
            // Owns the measurements for the whole call. Filling it checks each one before any work
            // starts, so a single running measurement rejects the call with the others untouched.
            std::vector<std::shared_ptr<qm::Measurement>> keep;
            for (const py::handle h : measurements) keep.push_back(stopped(h, "measure_file_part"));
            if (keep.empty()) throw py::value_error("measure_file_part needs at least one measurement");
            qm::FileResult r;
            {
                py::gil_scoped_release u;
                // A temporary group for this one call. Locals are destroyed in reverse order, so
                // it is gone before the interpreter lock is taken back, and `keep` outlives it.
                qm::MeasurementGroup g;
                for (const auto& mm : keep) g.add(*mm);
                r = g.measure_file_part(path, first, count);
            }
            // Built after the release has ended, because creating Python objects needs the
            // interpreter lock.
            py::dict d;
            d["records"] = r.records;
            d["incomplete"] = r.incomplete;
            d["unit_fs"] = r.unit_fs;
            return d;
        },
        py::arg("path"), py::arg("first"), py::arg("count"), partDoc);

    m.def(
        "count_ttm_records",
        [](const std::string& path) {
            // Covers the whole body, which works on C++ values alone; the count becomes a Python
            // int after the lock is back.
            py::gil_scoped_release u;
            TTMFileReader reader(path);
            const auto& h = reader.header();
            const auto size = reader.size();
            // Takes the count from the size when what follows the header is a whole number of
            // 9-byte records: a 100-byte header in a 1000-byte file leaves 900 bytes, so 100
            // records. With 1004 bytes 4 are left over, and the file is read through instead. The
            // size is compared with the header first so that the subtraction cannot go below zero.
            // Both returns must keep the same type, as the lambda's return type is deduced.
            if (h.format == TTMFileHeader::BINARY && size && *size >= h.header_size &&
                (*size - h.header_size) % 9 == 0)
                return (*size - h.header_size) / 9;
            // The slow path, for text files, an unknown size or leftover bytes. The loop body is
            // empty because the reader keeps the count itself; the one block is reused, so memory
            // does not grow with the file.
            std::vector<ttm_measurement> block;
            while (reader.next(block, std::size_t(1) << 20)) {
            }
            return reader.records();
        },
        py::arg("path"), countDoc);
}

}  // namespace pylibqel
