#include "ttm_delivery.h"

#include "liveness.h"
#include "qellogging.h"
#include "ttm_arrays.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace pylibqel {

namespace {

using Measurement = TTMModule::measurement;

// A request for the interpreter lock that took this long found it busy: an
// uncontended one takes microseconds, a busy interpreter hands the lock over
// only every switch interval (5 ms by default).
constexpr std::chrono::microseconds busyLock{1000};
// How long the interpreter counts as busy after such a request: a request
// made right after this thread gave the lock up may find it free before the
// busy thread has taken it back.
constexpr std::chrono::milliseconds busyHold{20};

struct ChunkAdapter {
    std::shared_ptr<const SharedCallable> callable;
    const void* owner;

    void operator()(std::vector<Measurement> chunk) const {
        if (interpreterFinalizing()) return;
        CallbackLock lock;
        CallbackMark mark(owner);
        try {
            py::list records = measurementList(std::move(chunk));
            callable->get()(std::move(records));
        } catch (py::error_already_set& error) {
            reportCallbackError(error, "TTMModule callback");
        }
    }
};

struct LossAdapter {
    std::shared_ptr<const SharedCallable> callable;
    const void* owner;

    void operator()(const std::vector<ttm_loss>& losses) const {
        if (interpreterFinalizing()) return;
        CallbackLock lock;
        CallbackMark mark(owner);
        try {
            std::vector<ttm_loss> copy(losses);
            callable->get()(lossArray(std::move(copy)));
        } catch (py::error_already_set& error) {
            reportCallbackError(error, "TTMModule loss callback");
        }
    }
};

}  // namespace

py::class_<Measurement> bindTTMMeasurement(py::handle scope) {
    py::class_<Measurement> cls(scope, "measurement", "Struct that holds a TTM measurement");
    cls.def(py::init([](uint8_t channel, QelChannel::edgeTrigger_type edge, uint64_t timestamp) {
                return Measurement(channel, static_cast<uint8_t>(edge), timestamp);
            }),
            "");
    cls.def_property(
        "channel", [](const Measurement& m) { return m.channel; },
        [](Measurement& m, uint8_t channel) { m.channel = channel; }, "The channel on which the event happened");
    cls.def_property(
        "edge", [](const Measurement& m) { return static_cast<QelChannel::edgeTrigger_type>(m.edge); },
        [](Measurement& m, QelChannel::edgeTrigger_type edge) { m.edge = static_cast<uint8_t>(edge); },
        "The event edge, either RISING or FALLING");
    cls.def_property(
        "timestamp", [](const Measurement& m) { return m.timestamp; },
        [](Measurement& m, uint64_t timestamp) { m.timestamp = timestamp; }, "The timestamp of the event");
    return cls;
}

py::list measurementList(std::vector<Measurement>&& chunk) {
    const auto n = static_cast<py::ssize_t>(chunk.size());
    PyObject* list = PyList_New(n);
    if (!list) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(list);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle item = py::detail::type_caster_base<Measurement>::cast(
            std::move(chunk[static_cast<std::size_t>(i)]), py::return_value_policy::move, py::handle());
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list, i, item.ptr());  // steals the new reference
    }
    return result;
}

TTMModule::callback_type adaptChunkCallback(const Callback<void(py::list)>& callback, const void* owner) {
    if (!callback.fn || callback.fn.is_none()) return {};
    return ChunkAdapter{std::make_shared<const SharedCallable>(callback.fn), owner};
}

TTMModule::loss_callback_type adaptLossCallback(const py::object& callable, const void* owner) {
    if (!callable || callable.is_none()) return {};
    return LossAdapter{std::make_shared<const SharedCallable>(callable), owner};
}

ArraySink::ArraySink(py::object callable_, const void* owner_, std::size_t maxRecords, py::object losses)
    : TTMQueuedSink(maxRecords),
      callable(std::make_shared<const SharedCallable>(std::move(callable_))),
      lossCallable(losses.is_none() ? nullptr : std::make_shared<const SharedCallable>(std::move(losses))),
      owner(owner_) {}

ArraySink::~ArraySink() {
    ReleaseIfHeld unlocked;
    stop();
}

bool ArraySink::waitIdle(std::chrono::nanoseconds limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
    if (ms.count() <= 0) return idle();
    return wait_finished(ms);
}

void ArraySink::on_records(const ttm_chunk& chunk) {
    // A chunk of losses only matters to a loss callable.
    if (chunk.size() == 0 && (chunk.losses.empty() || !lossCallable)) return;
    std::vector<ttm_chunk> one{chunk};
    on_chunks(one);
}

void ArraySink::on_chunks(std::vector<ttm_chunk>& chunks) {
    // Several chunks wait either because this thread woke up late (the
    // interpreter keeps up: one call per chunk, no copy) or because the
    // lock was busy (one call for all, so that Python gets fewer, larger
    // arrays): the recent requests for the lock tell which. The copy runs
    // before the lock is requested, never while it is held.
    std::vector<std::vector<Measurement>> blocks;
    // The losses placed among each block's records, called just before it.
    std::vector<std::vector<ttm_loss>> blockLosses;
    if (chunks.size() > 1 && std::chrono::steady_clock::now() < busyUntil) {
        try {
            std::size_t n = 0;
            for (const ttm_chunk& c : chunks) n += c.size();
            std::vector<Measurement> all;
            all.reserve(n);
            std::vector<ttm_loss> losses;
            for (const ttm_chunk& c : chunks) {
                all.insert(all.end(), c.records->begin(), c.records->end());
                if (lossCallable) losses.insert(losses.end(), c.losses.begin(), c.losses.end());
            }
            blocks.push_back(std::move(all));
            blockLosses.push_back(std::move(losses));
        } catch (const std::bad_alloc&) {
            // No memory for one block: the chunks go out one call each.
            blocks.clear();
            blockLosses.clear();
        }
    }
    if (blocks.empty()) {
        for (ttm_chunk& c : chunks) {
            blocks.push_back(c.take_records());
            blockLosses.push_back(lossCallable ? std::move(c.losses) : std::vector<ttm_loss>{});
            c.records.reset();
        }
    }
    chunks.clear();
    if (blocks.empty()) return;
    // By design, never a request for the lock of an interpreter that
    // finalizes (CPython would end this thread inside it).
    if (interpreterFinalizing()) return;
    const auto asked = std::chrono::steady_clock::now();
    CallbackLock lock;
    if (const auto got = std::chrono::steady_clock::now(); got - asked >= busyLock) busyUntil = got + busyHold;
    CallbackMark mark(owner);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::vector<Measurement>& block = blocks[b];
        // A discard that came meanwhile: no further call.
        if (discarding()) break;
        const bool lossesOnly = block.empty() && !blockLosses[b].empty();
        if (!blockLosses[b].empty()) {
            try {
                lossCallable->get()(lossArray(std::move(blockLosses[b])));
            } catch (py::error_already_set& error) {
                reportCallbackError(error, "TTMModule loss callback");
            } catch (const std::exception& e) {
                QEL_LOG_ERROR("TTMModule loss callback: losses not delivered: {:s}", e.what());
            }
        }
        // A chunk of losses only: no call of records.
        if (lossesOnly) continue;
        const std::size_t n = block.size();
        try {
            py::array records = measurementArray(std::move(block));
            callable->get()(records);
        } catch (py::error_already_set& error) {
            reportCallbackError(error, "TTMModule array callback");
        } catch (const std::exception& e) {
            // Building the array failed (out of memory): those records
            // are lost, and said so; delivery goes on.
            QEL_LOG_ERROR("TTMModule array callback: {:d} records were dropped: {:s}", n, e.what());
        }
        deliveredRecords.fetch_add(n);
    }
}

}  // namespace pylibqel
