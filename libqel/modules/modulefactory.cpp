/*
 * Turns a metadata node into a module object: the create function at the end looks up the node's
 * type identifier, reports the display name and calls the creation function of the row it found.
 * The lookup goes through a fixed table first and then through a second table that the test hooks
 * change at run time. The fixed table is read without a lock because it does not change once
 * built, while the second one is touched only under its mutex. add_row refuses identifiers of the
 * fixed table, so a test row cannot shadow a real module class.
 */
#include "modulefactory.h"

#include "modules/bitstreamupdatermodule.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/iicmemory.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iicmodule.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/qelchannel.h"
#include "modules/qelcountermodule.h"
#include "modules/qelhistogrammermodule.h"
#include "modules/qelhistsyncrhonizermodule.h"
#include "modules/qeloldhistogrammermodule.h"
#include "modules/qelmastermodule.h"
#include "modules/ttmmodule.h"
#include "modules/xadcmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/qelmodule.h"
#include "qelexceptions.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace qel_factory {

namespace {

// One row per module class that exists, in type identifier order. A type
// identifier without a row is unknown to the factory; the master module has
// none because QelMasterModule::create makes it.
const std::vector<Row>& productionRows() {
    // Built on the first call, which the language makes thread-safe, so the table is complete even
    // for a caller that runs during static initialisation.
    static const std::vector<Row> rows = {
        row<IIC2AXI>(),
        row<IIC_AD56xx>(),
        row<IIC_LMK61E2>(),
        row<IIC_SI5338>(),
        row<IICMemory>(),
        rowWithoutKind<IIC_IRPS5401>(),
        row<QelOldHistogrammerModule>(),
        rowByCreate<BitstreamUpdaterModule>(),
        row<QelModule>(),
        row<TTMModule>(),
        row<XADCModule>(),
        row<QelCounterModule>(),
        row<ProgrammableThreshold>(),
        row<PWMModule>(),
        row<QelHistogrammerModule>(),
        row<QelChannel>(),
        row<QelHistSynchronizerModule>(),
        row<OrderChecker>(),
    };
    return rows;
}

// Guards testRows. find releases it before the creation function runs, so a constructor that looks
// up another row does not deadlock.
std::mutex testRowsMutex;
std::vector<Row> testRows;

}  // namespace

// Returns a copy of the row: a pointer into testRows could dangle as soon as the lock is gone and
// another thread adds or removes a row.
std::optional<Row> find(uint32_t tid) {
    const auto& rows = productionRows();
    const auto it = std::find_if(rows.begin(), rows.end(), [tid](const Row& r) { return r.tid == tid; });
    if (it != rows.end()) return *it;

    // Reached only when the fixed table has no match, so lookups of real module classes never wait
    // for this lock.
    std::lock_guard lock(testRowsMutex);
    const auto t = std::find_if(testRows.begin(), testRows.end(), [tid](const Row& r) { return r.tid == tid; });
    if (t != testRows.end()) return *t;
    return std::nullopt;
}

bool isProductionTid(uint32_t tid) {
    const auto& rows = productionRows();
    return std::any_of(rows.begin(), rows.end(), [tid](const Row& r) { return r.tid == tid; });
}

}  // namespace qel_factory

namespace qel_factory_test {

void add_row(qel_factory::Row row) {
    if (!row.create) throw std::invalid_argument("Factory test row without creation function");
    // The master module needs its own test because it has no row for isProductionTid to find.
    if (row.tid == QelMasterModule::TID || qel_factory::isProductionTid(row.tid))
        throw std::invalid_argument(fmt::format("Type identifier 0x{:08x} belongs to a module class", row.tid));
    std::lock_guard lock(qel_factory::testRowsMutex);
    auto& rows = qel_factory::testRows;
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const qel_factory::Row& r) { return r.tid == row.tid; });
    // Replacing in place keeps at most one test row per identifier, which lets remove_row undo any
    // number of add_row calls for it.
    if (it != rows.end())
        *it = row;
    else
        rows.push_back(row);
}

void remove_row(uint32_t tid) {
    std::lock_guard lock(qel_factory::testRowsMutex);
    auto& rows = qel_factory::testRows;
    std::erase_if(rows, [tid](const qel_factory::Row& r) { return r.tid == tid; });
}

void clear_rows() {
    std::lock_guard lock(qel_factory::testRowsMutex);
    qel_factory::testRows.clear();
}

}  // namespace qel_factory_test

std::unique_ptr<QelSoftwareModule> QelSoftwareModule::create(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                             QelSoftwareModule* const parent,
                                                             std::shared_ptr<const Node> node,
                                                             std::optional<std::string>& kind) {
    // Cleared first, so that a null node or an unknown identifier does not leave the name of an
    // earlier module in the caller's variable.
    kind.reset();
    if (!node) throw std::invalid_argument("QelSoftwareModule::create: null node");
    const auto row = qel_factory::find(node->tid);
    if (!row) throw unknown_typeid();
    // Set before the construction, so that the caller learns the class also
    // when its constructor throws.
    if (row->kind) kind = row->kind;
    // The node is given away here, so its identifier has to be read before this call.
    auto module = row->create(vorn, instance, backend, parent, std::move(node));
    // The loader's handles are list indexes of created modules: a row that
    // hands back nothing must not count as a created module.
    if (!module) throw std::logic_error("Module creation returned no module");
    return module;
}
