#pragma once
// The module factory's rows: which class drives which type identifier, and
// the display name the factory reports for it.
//
// Adding a module class is one row in modulefactory.cpp:
//   qel_factory::row<MyModule>()                   // kind = MyModule::NAME
//   qel_factory::rowWithoutKind<MyModule>()        // kind stays empty
//   qel_factory::rowByCreate<MyModule>()           // calls MyModule::create
// The class needs `static constexpr uint32_t TID`, `static constexpr char
// NAME[]` and the factory's constructor (or static `create`) arguments:
//   (Vorn&, uint32_t instance, QelBackend&, QelSoftwareModule* const parent,
//    std::shared_ptr<const QelSoftwareModule::Node>).

#include "modules/qelsoftwaremodule.h"
#include "qel_export.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QelBackend;

namespace qel_factory {

using Creator = std::unique_ptr<QelSoftwareModule> (*)(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                       QelSoftwareModule* const parent,
                                                       std::shared_ptr<const QelSoftwareModule::Node> node);

struct Row {
    uint32_t tid;
    /// Put into `kind` before the module is built; null leaves `kind` empty.
    const char* kind;
    Creator create;
};

template <class T>
std::unique_ptr<QelSoftwareModule> construct(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                             QelSoftwareModule* const parent,
                                             std::shared_ptr<const QelSoftwareModule::Node> node) {
    return std::make_unique<T>(vorn, instance, backend, parent, std::move(node));
}

template <class T>
std::unique_ptr<QelSoftwareModule> callCreate(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                              QelSoftwareModule* const parent,
                                              std::shared_ptr<const QelSoftwareModule::Node> node) {
    return T::create(vorn, instance, backend, parent, std::move(node));
}

/// T's constructor; `kind` = T::NAME.
template <class T>
constexpr Row row() {
    return Row{T::TID, T::NAME, &construct<T>};
}

/// T's constructor; `kind` stays empty.
template <class T>
constexpr Row rowWithoutKind() {
    return Row{T::TID, nullptr, &construct<T>};
}

/// T::create (which picks a variant of T); `kind` = T::NAME.
template <class T>
constexpr Row rowByCreate() {
    return Row{T::TID, T::NAME, &callCreate<T>};
}

/// The row for `tid`, production rows first, then rows added by tests;
/// nullopt when none.
std::optional<Row> find(uint32_t tid);

/// True when a production row exists for `tid`.
bool isProductionTid(uint32_t tid);

}  // namespace qel_factory

// Hooks for tests only; exported from libqel.so but absent from its public
// headers. A test row may not take a type identifier that a production row
// (or the master module) has: std::invalid_argument. Adding a row for an
// identifier that already has a test row replaces it.
namespace qel_factory_test {

QEL_EXPORT void add_row(qel_factory::Row row);
/// Removes the test row of `tid`, if any.
QEL_EXPORT void remove_row(uint32_t tid);
/// Removes every test row.
QEL_EXPORT void clear_rows();

/// Adds rows for the scope's life.
class ScopedRows {
public:
    ScopedRows(std::initializer_list<qel_factory::Row> rows) {
        try {
            for (const auto& r : rows) {
                add_row(r);
                tids.push_back(r.tid);
            }
        } catch (...) {
            for (uint32_t tid : tids) remove_row(tid);
            throw;
        }
    }
    ~ScopedRows() {
        for (uint32_t tid : tids) remove_row(tid);
    }
    ScopedRows(const ScopedRows&) = delete;
    ScopedRows& operator=(const ScopedRows&) = delete;

private:
    std::vector<uint32_t> tids;
};

}  // namespace qel_factory_test
