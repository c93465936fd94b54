#include "measurements/measurementsink.h"

namespace qel_measurements {

MeasurementSink::MeasurementSink(std::weak_ptr<MeasurementGroup> g) : group(std::move(g)) {}

void MeasurementSink::start(const ttm_context& context) { unit_fs = context.timestamp_fs; }

void MeasurementSink::records(const ttm_chunk& chunk) {
    // push never throws and never blocks; the losses are copied (usually
    // none), the records shared.
    if (const auto g = group.lock()) g->push(chunk.records, chunk.losses, unit_fs);
}

void MeasurementSink::end(ttm_end_reason reason) {
    if (const auto g = group.lock()) g->end(reason);
}

}  // namespace qel_measurements
