/*
 * Turns vectors of time-tag records and of losses into NumPy arrays without copying an element.
 * Each kind has a dtype, built on first use from the struct's own offsets, and an array builder
 * that moves the vector to the heap and ties its lifetime to the array through a capsule. The
 * assertions stop the build if a struct's layout departs from the one Python code is told to
 * expect.
 */
#include "ttm_arrays.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace pylibqel {

// Bytes 2 to 7 of a record are padding that no dtype field names, so the total size has to be
// given to NumPy as well as the offsets.
static_assert(offsetof(ttm_measurement, channel) == 0);
static_assert(offsetof(ttm_measurement, edge) == 1);
static_assert(offsetof(ttm_measurement, timestamp) == 8);
static_assert(sizeof(ttm_measurement) == 16);

py::dtype measurementDtype() {
    // Built once per interpreter and kept: a dtype per chunk would cost a
    // dictionary and three field lookups every time.
    static py::handle cached;
    // The handle is set only once the dtype is complete, so a build that throws leaves it null and
    // the next call tries again.
    if (!cached) {
        py::list names, formats, offsets;
        names.append("channel");
        names.append("edge");
        names.append("timestamp");
        formats.append(py::dtype::of<uint8_t>());
        formats.append(py::dtype::of<uint8_t>());
        formats.append(py::dtype::of<uint64_t>());
        offsets.append(offsetof(ttm_measurement, channel));
        offsets.append(offsetof(ttm_measurement, edge));
        offsets.append(offsetof(ttm_measurement, timestamp));
        py::dtype dt(names, formats, offsets, static_cast<py::ssize_t>(sizeof(ttm_measurement)));
        cached = dt.release();  // never freed: it lives as long as the interpreter
    }
    // Borrowing adds a reference for the caller, so the cached one survives when the caller lets
    // go.
    return py::reinterpret_borrow<py::dtype>(cached);
}

py::array measurementArray(std::vector<ttm_measurement>&& records) {
    auto* owned = new std::vector<ttm_measurement>(std::move(records));
    // The capsule takes ownership before the dtype and the array are made: if either throws,
    // unwinding still frees the vector.
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<ttm_measurement>*>(p); });
    const auto n = static_cast<py::ssize_t>(owned->size());
    // An empty vector may have no storage; NumPy still wants a valid pointer.
    static ttm_measurement none;
    void* data = owned->empty() ? static_cast<void*>(&none) : static_cast<void*>(owned->data());
    // Passing the capsule as base makes NumPy use the memory in place; without a base it would
    // copy. Three records give shape 3 and stride 16, over 48 bytes.
    return py::array(measurementDtype(), {n}, {static_cast<py::ssize_t>(sizeof(ttm_measurement))}, data, owner);
}

static_assert(offsetof(ttm_loss, kind) == 0);
static_assert(offsetof(ttm_loss, index) == 8);
static_assert(offsetof(ttm_loss, count) == 16);
static_assert(offsetof(ttm_loss, has_from) == 24);
static_assert(offsetof(ttm_loss, has_to) == 25);
static_assert(offsetof(ttm_loss, from) == 32);
static_assert(offsetof(ttm_loss, to) == 40);
static_assert(sizeof(ttm_loss) == 48);
// NumPy's bool takes one byte, and the two flags sit side by side at 24 and 25.
static_assert(sizeof(bool) == 1);

py::dtype lossDtype() {
    static py::handle cached;
    if (!cached) {
        py::list names, formats, offsets;
        const auto field = [&](const char* name, py::dtype format, std::size_t offset) {
            names.append(name);
            formats.append(format);
            offsets.append(offset);
        };
        field("kind", py::dtype::of<uint8_t>(), offsetof(ttm_loss, kind));
        field("index", py::dtype::of<uint64_t>(), offsetof(ttm_loss, index));
        field("count", py::dtype::of<uint64_t>(), offsetof(ttm_loss, count));
        field("has_from", py::dtype::of<bool>(), offsetof(ttm_loss, has_from));
        field("has_to", py::dtype::of<bool>(), offsetof(ttm_loss, has_to));
        field("from", py::dtype::of<uint64_t>(), offsetof(ttm_loss, from));
        field("to", py::dtype::of<uint64_t>(), offsetof(ttm_loss, to));
        py::dtype dt(names, formats, offsets, static_cast<py::ssize_t>(sizeof(ttm_loss)));
        cached = dt.release();  // never freed: it lives as long as the interpreter
    }
    return py::reinterpret_borrow<py::dtype>(cached);
}

py::array lossArray(std::vector<ttm_loss>&& losses) {
    auto* owned = new std::vector<ttm_loss>(std::move(losses));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<ttm_loss>*>(p); });
    const auto n = static_cast<py::ssize_t>(owned->size());
    static ttm_loss none;
    // The static element only lends an address: with a length of 0, no element of it is reachable
    // through the array.
    void* data = owned->empty() ? static_cast<void*>(&none) : static_cast<void*>(owned->data());
    return py::array(lossDtype(), {n}, {static_cast<py::ssize_t>(sizeof(ttm_loss))}, data, owner);
}

}  // namespace pylibqel
