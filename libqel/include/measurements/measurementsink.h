#pragma once
// A measurement group as a sink of a time-tag module: attached
// (TTMModule::attach), every acquisition started while it is attached feeds
// the group beside the acquisition's own consumer. Each chunk's shared
// records and its placed losses go to MeasurementGroup::push, which never
// blocks the module's worker (what the group cannot take is its own
// counted, placed loss); the acquisition's end (a lost link included) ends
// the group's span and every wait_until_finished with SOURCE_ENDED.
//
// The sink refers to the group weakly: a group already gone takes nothing,
// and the group's owner may hold the attachment without a cycle.

#include "measurements/measurementgroup.h"
#include "modules/ttmsink.h"
#include "qel_export.h"

#include <memory>
#include <string>

namespace qel_measurements {

class QEL_EXPORT MeasurementSink final : public TTMSink {
public:
    explicit MeasurementSink(std::weak_ptr<MeasurementGroup> group);

    void start(const ttm_context& context) override;
    void records(const ttm_chunk& chunk) override;
    void end(ttm_end_reason reason) override;
    std::string name() const override { return "measurements"; }

private:
    std::weak_ptr<MeasurementGroup> group;
    double unit_fs = 0;  // of the acquisition in progress (set before its records)
};

}  // namespace qel_measurements
