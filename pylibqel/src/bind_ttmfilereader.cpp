// Time-tag files back into NumPy arrays: read_ttm_file (a whole file, one
// array), iter_ttm_file (blocks of a file or of a cycled series, for files
// larger than memory) and TTMFileError. The reading runs without the
// interpreter lock; arrays share the library's vectors (ttm_arrays.h).

#include "pylibqel.h"

#include "ttm_arrays.h"

#include "modules/ttmfilereader.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace pylibqel {

namespace {

// pylibqel.TTMFileError; created once, lives as long as the interpreter.
py::handle fileErrorType;

// Needs the interpreter lock, so both callers convert the path before any reading starts.
// os.fspath hands str and bytes through and calls __fspath__ on other objects, so a wrong type
// raises TypeError here, before a file is opened.
std::string pathOf(const py::object& path) {
    // str, bytes or any os.PathLike.
    return py::cast<std::string>(py::module_::import("os").attr("fspath")(path));
}

// Builds Python objects, so it must run with the interpreter lock held. The keys are part of the
// Python interface and are listed in readDoc; keep the two in step.
py::dict headerDict(const TTMFileHeader& h) {
    py::dict d;
    d["format"] = py::cast(h.format);
    d["format_version"] = h.format_version;
    d["header_size"] = h.header_size;
    if (h.acquisition_time)
        d["acquisition_time_ms"] = static_cast<int64_t>(h.acquisition_time->time_since_epoch().count());
    else
        d["acquisition_time_ms"] = py::none();
    d["acquisition_time_text"] = h.acquisition_time_text;
    d["file_index"] = h.file_index;
    d["lsb_numerator"] = h.lsb_numerator;
    d["conversion_factor"] = h.conversion_factor;
    d["lsb_shift"] = h.lsb_shift;
    d["channel_count"] = h.channel_count;
    d["lost_valid"] = h.lost_valid;
    d["lost_count"] = h.lost_count;
    d["unit_fs"] = h.unit_fs();
    return d;
}

// Builds the exception as a Python object first, because the details travel as attributes and not
// in the message alone. Both object arguments are taken over by the exception; callers pass None
// for a header that could not be read.
[[noreturn]] void raiseFileError(const TTMFileError& e, py::object header, py::object records) {
    py::object exc = py::reinterpret_borrow<py::object>(fileErrorType)(std::string(e.what()));
    exc.attr("path") = e.path();
    exc.attr("offset") = e.offset();
    exc.attr("line") = e.line() != 0 ? py::object(py::int_(e.line())) : py::object(py::none());
    exc.attr("reason") = e.reason();
    exc.attr("header") = std::move(header);
    exc.attr("records") = std::move(records);
    // error_already_set picks up the interpreter's pending error when constructed, so the error
    // has to be set before the throw.
    PyErr_SetObject(fileErrorType.ptr(), exc.ptr());
    throw py::error_already_set();
}

// OSError(errno, text, path) becomes FileNotFoundError, PermissionError, ...;
// offset: where a read failed, None when the file could not be opened.
[[noreturn]] void raiseOSError(const TTMFileIOError& e) {
    py::object exc = py::module_::import("builtins")
                         .attr("OSError")(e.code().value(), e.code().message(), e.path());
    exc.attr("offset") = e.offset() ? py::object(py::int_(*e.offset())) : py::object(py::none());
    // Calling OSError with an errno may return an instance of a subclass, for example
    // FileNotFoundError for ENOENT. The type is therefore taken from the object itself, so that
    // the error is raised as that subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Errors of the reader are carried out of the unlocked block as C++ copies and turned into Python
// exceptions afterwards, since creating Python objects there would be illegal. Of the two error
// slots at most one is filled.
py::tuple readFile(const py::object& pathObject) {
    const std::string path = pathOf(pathObject);
    std::optional<TTMFileReader> reader;
    std::vector<ttm_measurement> records;
    std::optional<TTMFileError> fault;
    std::optional<TTMFileIOError> failure;
    {
        py::gil_scoped_release nogil;
        try {
            reader.emplace(path);
            // Records go into a vector declared outside the try, so those appended before a fault
            // outlive the exception and can be attached to it.
            reader->readAll(records);
        } catch (const TTMFileError& e) {
            fault = e;
        } catch (const TTMFileIOError& e) {
            failure = e;
        }
    }
    // An I/O failure comes first and drops the records read so far; only a format fault passes
    // them on.
    if (failure) raiseOSError(*failure);
    // When the reader's constructor throws, emplace leaves the optional empty, which is how a
    // fault in the header shows up here as None. A fault during readAll leaves the reader in place
    // and its header available.
    py::object header = reader ? py::object(headerDict(reader->header())) : py::object(py::none());
    py::array array = measurementArray(std::move(records));
    if (fault) raiseFileError(*fault, std::move(header), std::move(array));
    return py::make_tuple(std::move(header), std::move(array));
}

/// What iter_ttm_file returns: an iterator of arrays, with the header of
/// the file its last array came from.
class FileIterator {
public:
    // Opens the file at once, so a missing file or bad header is raised by the iter_ttm_file call
    // and not by the first step. The mutex is not needed for the reader here, as no other thread
    // can know the object yet.
    FileIterator(const std::string& path, std::size_t block, bool series) : block(block), lastPath(path) {
        try {
            // Declared inside the try on purpose: unwinding destroys it before a handler runs, so
            // the handlers hold the interpreter lock again and may create Python objects.
            py::gil_scoped_release nogil;
            if (series)
                reader.emplace<TTMFileSeriesReader>(path);
            else
                reader.emplace<TTMFileReader>(path);
        } catch (const TTMFileError& e) {
            raiseFileError(e, py::none(), measurementArray({}));
        } catch (const TTMFileIOError& e) {
            raiseOSError(e);
        }
        updateHeader();
    }

    // One step of the iteration: read a block unlocked, refresh the header under the interpreter
    // lock, then raise or return. Once the end is reached the reader is monostate, so further
    // calls read nothing and raise StopIteration again, while header and path keep their last
    // values.
    py::array next() {
        // A new vector for each call, because the returned array shares its memory; reusing one
        // would change arrays the caller already holds.
        std::vector<ttm_measurement> records;
        bool more = false;
        std::optional<TTMFileError> fault;
        std::optional<TTMFileIOError> failure;
        // The fault lies in the records of the file the header describes;
        // otherwise in the header of the series' next file.
        bool inRecords = false;
        {
            py::gil_scoped_release nogil;
            // The lock is taken without the interpreter lock: two threads
            // on one iterator take blocks in turn.
            std::lock_guard lock(mutex);
            try {
                if (auto* file = std::get_if<TTMFileReader>(&reader))
                    more = file->next(records, block);
                else if (auto* series = std::get_if<TTMFileSeriesReader>(&reader))
                    more = series->next(records, block);
                if (!more) reader.emplace<std::monostate>();  // closes the file
            } catch (const TTMFileError& e) {
                fault = e;
                // A single file had its header read in the constructor, so a fault found here can
                // only concern its records.
                if (std::holds_alternative<TTMFileReader>(reader))
                    inRecords = true;
                else if (auto* series = std::get_if<TTMFileSeriesReader>(&reader))
                    inRecords = e.path() == series->path() && e.offset() >= series->header().header_size;
            } catch (const TTMFileIOError& e) {
                failure = e;
            }
        }
        // Runs before the errors are raised, so that a fault in the first records of a new series
        // file carries that file's header and not the previous one's.
        updateHeader();
        if (failure) raiseOSError(*failure);
        if (fault) raiseFileError(*fault, inRecords ? header_ : py::none(), measurementArray({}));
        if (!more) throw py::stop_iteration();
        return measurementArray(std::move(records));
    }

    // Read without the mutex: header_ is written only in updateHeader, under the interpreter lock,
    // which a property getter holds too. Python gets the stored dict itself, so changes made to it
    // stay visible until another file replaces it.
    const py::object& header() const { return header_; }
    // Returns a copy made under the mutex. The call waits while another thread is reading a block.
    std::string currentPath() {
        std::lock_guard lock(mutex);
        return lastPath;
    }

private:
    // Needs the interpreter lock.
    void updateHeader() {
        std::lock_guard lock(mutex);
        if (auto* file = std::get_if<TTMFileReader>(&reader)) {
            // A single file's header is converted once; later blocks keep the same dict.
            if (header_.is_none()) header_ = headerDict(file->header());
        } else if (auto* series = std::get_if<TTMFileSeriesReader>(&reader)) {
            // lastPath starts as the pattern, such as "run{:d}.bin", and becomes the path of a
            // real file on the first call. After that the dict is rebuilt only when the series has
            // moved to another file.
            if (series->path() != lastPath || header_.is_none()) {
                lastPath = series->path();
                header_ = headerDict(series->header());
            }
        }
    }

    const std::size_t block;
    // Guards reader and lastPath. The block size is const and needs no guard.
    std::mutex mutex;
    // monostate is the state before opening and again after the last block.
    std::variant<std::monostate, TTMFileReader, TTMFileSeriesReader> reader;
    py::object header_ = py::none();
    // The file the last block came from.
    std::string lastPath;
};

const char* const readDoc = R"(read_ttm_file(path) -> (header, records)

Reads a whole time-tag file, binary or text (as TTMModule.enable_to_file
and the C++ file writer write them), into memory.

header: a dict of the file's header:
    format               TTMModule.BINARY or TTMModule.CSV
    format_version       10 (binary); 0 (text files carry none)
    header_size          bytes of the header (0: an empty text file)
    acquisition_time_ms  start of the acquisition, ms since the epoch
                         (text: whole seconds; None when its time zone is
                         neither UTC nor this process's zone)
    acquisition_time_text  text: the time as written; binary: ""
    file_index           the file's index in its acquisition (from 0)
    lsb_numerator, lsb_shift, conversion_factor, channel_count
    unit_fs              one timestamp unit in femtoseconds
    lost_valid, lost_count  events the hardware lost (final binary
                         header only; otherwise False and 0)
records: a NumPy structured array with TTMModule.measurement_dtype's
fields channel (uint8), edge (uint8: QelChannel.RISING or FALLING) and
timestamp (uint64), in file order.

Raises TTMFileError (a ValueError) for a truncated, foreign or damaged
file (a record whose channel is not below the header's channel_count is
damaged); its attribute records holds every record before the fault and
header the header (None when the header itself is at fault). Raises
OSError (FileNotFoundError, ...; errno, strerror, filename, and offset:
where a read failed, None when the file could not be opened) when the
file cannot be opened or read.
Reads without the interpreter lock, at disk or page-cache speed; for a
file larger than memory use iter_ttm_file.)";

// The default in the signature text repeats the 1 << 20 given to m.def below; change both
// together.
const char* const iterDoc = R"(iter_ttm_file(path, block_tags=1048576, series=False) -> TTMFileIterator

Reads a time-tag file in blocks: iterating yields one NumPy array
(TTMModule.measurement_dtype) of at most block_tags records at a time, in
file order, in memory bounded by the block whatever the file's size. The
iterator's header attribute is the file's header as a dict (see
read_ttm_file), read when the iterator is made.

series=True reads the files of a cycled acquisition: path is the pattern
given to the writer ("run{:d}.bin"), files 0, 1, 2, ... are read in index
order until a file is missing, empty, or belongs to another acquisition
(another format or acquisition time). A block never spans two files;
header and path then describe the file the last block came from.

At a fault the blocks before it are yielded first; the next step raises
TTMFileError (path, offset, line, reason; records is empty, as they were
yielded; header is that of the damaged file, None when its header is at
fault). OSError (filename: the file of the series that failed) when a
file cannot be opened or read. Each block is read without the interpreter
lock.)";

// The attributes named here are set in raiseFileError.
const char* const errorDoc = R"(A time-tag file that is truncated, foreign or damaged.

Attributes: path (the file; in a series, the file that failed), offset
(byte offset of the fault), line (text files: the line of the fault,
from 1, header lines included; None for binary files), reason (what is
wrong), header (the header dict, or None when the header is at fault)
and records (read_ttm_file: the records before the fault, as an array;
iter_ttm_file: empty, they were yielded already).)";

}  // namespace

void bindTTMFileReader(py::module_& m) {
    // A repeated call reuses the existing type, so except clauses holding the earlier class still
    // match.
    if (!fileErrorType) {
        PyObject* type = PyErr_NewExceptionWithDoc("pylibqel.TTMFileError", errorDoc, PyExc_ValueError, nullptr);
        if (!type) throw py::error_already_set();
        fileErrorType = type;  // never released: the interpreter keeps it
    }
    // The module takes a reference of its own, so deleting the attribute does not free the type.
    m.attr("TTMFileError") = py::reinterpret_borrow<py::object>(fileErrorType);

    m.def("read_ttm_file", &readFile, py::arg("path"), readDoc);

    // No constructor is bound, so Python code gets these objects from iter_ttm_file. As __iter__
    // returns the object itself, a second loop continues where the first one stopped.
    py::class_<FileIterator>(m, "TTMFileIterator",
                             "Iterator of the blocks of a time-tag file as NumPy arrays: see iter_ttm_file.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FileIterator::next)
        .def_property_readonly("header", &FileIterator::header,
                               "The header (dict) of the file the last block came from.")
        .def_property_readonly("path", &FileIterator::currentPath, "The path of that file.");

    m.def(
        "iter_ttm_file",
        [](const py::object& path, int64_t block_tags, bool series) {
            // Checked while still signed and before the file is opened: -1 cast to size_t would
            // become the largest possible block, and 0 would ask for empty blocks.
            if (block_tags < 1) throw py::value_error("block_tags must be at least 1");
            return std::make_unique<FileIterator>(pathOf(path), static_cast<std::size_t>(block_tags), series);
        },
        py::arg("path"), py::arg("block_tags") = 1 << 20, py::arg("series") = false, iterDoc);
}

}  // namespace pylibqel
