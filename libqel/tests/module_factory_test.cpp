// The module factory: the class chosen by type identifier, the kind it
// reports (also when the construction throws), unknown identifiers, and the
// test-row hook.

#include "modulefactory.h"
#include "modules/qelmastermodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace module_factory_test {

namespace {

constexpr uint32_t TID_QUIET = 0x7E571001;
constexpr uint32_t TID_QUIET_NOKIND = 0x7E571002;
constexpr uint32_t TID_MADE = 0x7E571003;
// Has no row in the fixture, so it is unknown until a test adds one.
constexpr uint32_t TID_UNKNOWN = 0xBADBAD02;

// Touches no register; metadata word 0 = 1 makes its constructor throw.
template <uint32_t Tid>
class Quiet : public QelSoftwareModule {
public:
    // Taken from the template parameter, so each identifier gives a class of its own, with its own
    // row in the factory.
    static constexpr uint32_t TID = Tid;
    static constexpr char NAME[] = "Quiet";
    Quiet(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
          std::shared_ptr<const Node> node)
        : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
          parentSeen(parent),
          instanceSeen(instance) {
        // Reads the member, because the parameter of the same name was handed on with std::move
        // above. The throw comes after the base is built, and the empty check keeps nodes without
        // metadata from being indexed.
        if (!this->node->metadata.empty() && this->node->metadata[0] == 1) throw not_present();
    }
    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }
    // What the constructor was given, kept so that a test can compare it with what it passed to
    // create.
    QelSoftwareModule* parentSeen;
    uint32_t instanceSeen;
};

// Made by a creation function, which counts its calls.
class Made : public Quiet<TID_MADE> {
public:
    // Hides the name inherited from Quiet, so the row for this class reports "Made".
    static constexpr char NAME[] = "Made";
    // Shared by the whole process and not reset between tests, so a test compares it with the
    // value before its own call.
    static inline int creates = 0;
    static std::unique_ptr<Made> create(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                        QelSoftwareModule* const parent, std::shared_ptr<const Node> node) {
        ++creates;
        return std::make_unique<Made>(vorn, instance, backend, parent, std::move(node));
    }
    using Quiet::Quiet;
    // Needed besides the new NAME: the inherited function was compiled against Quiet's own
    // constant and would still return "Quiet".
    const char* name() const override { return NAME; }
};

class Factory : public ::testing::Test {
protected:
    // The identifier selects the row and the metadata reaches the constructor; passing {1} makes a
    // Quiet throw.
    std::shared_ptr<QelSoftwareModule::Node> node(uint32_t tid, std::vector<uint32_t> metadata = {}) {
        auto n = std::make_shared<QelSoftwareModule::Node>(tid, 0x01000000, 0x1000, 0x100);
        n->metadata = std::move(metadata);
        return n;
    }

    // Three ways to register: with a kind, without one, and through a creation function. The
    // fixture is built anew for each test, so the rows last for one test.
    qel_factory_test::ScopedRows rows{
        qel_factory::row<Quiet<TID_QUIET>>(),
        qel_factory::rowWithoutKind<Quiet<TID_QUIET_NOKIND>>(),
        qel_factory::rowByCreate<Made>(),
    };
    QelBackend backend;
    // Refers into backend, which must therefore be declared first.
    Vorn& vorn = *backend.getVornHandler();
    // Starts with a value that no row reports, so a create call that fails to write it is noticed.
    std::optional<std::string> kind = std::string("stale");
};

TEST_F(Factory, BuildsTheRowsClassWithTheCallersArguments) {
    auto parentNode = node(TID_QUIET);
    auto parent = QelSoftwareModule::create(vorn, 0, backend, nullptr, parentNode, kind);
    // A parent and an instance other than the null and 0 of the first call, so mixed-up or dropped
    // arguments would show.
    auto module = QelSoftwareModule::create(vorn, 7, backend, parent.get(), node(TID_QUIET), kind);
    auto* quiet = dynamic_cast<Quiet<TID_QUIET>*>(module.get());
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->parentSeen, parent.get());
    EXPECT_EQ(quiet->instanceSeen, 7u);
    EXPECT_EQ(kind, "Quiet");
}

TEST_F(Factory, KindIsSetBeforeConstructionAndSurvivesAThrow) {
    // The metadata makes the constructor throw after the row was found. The caller gets the
    // original exception and can still tell from kind what failed.
    EXPECT_THROW(QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_QUIET, {1}), kind), not_present);
    EXPECT_EQ(kind, "Quiet");
}

TEST_F(Factory, RowWithoutKindLeavesItEmpty) {
    auto module = QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_QUIET_NOKIND), kind);
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(kind, std::nullopt);
    // Set again because the call above has already emptied it; otherwise the last check would pass
    // even if the throwing path never touched it.
    kind = "stale";
    EXPECT_THROW(QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_QUIET_NOKIND, {1}), kind),
                 not_present);
    EXPECT_EQ(kind, std::nullopt);
}

TEST_F(Factory, RowByCreateCallsTheCreationFunction) {
    const int before = Made::creates;
    auto module = QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_MADE), kind);
    // A Made is also a Quiet, so the cast asks for the derived class; the count then shows that it
    // came through create, once.
    EXPECT_NE(dynamic_cast<Made*>(module.get()), nullptr);
    EXPECT_EQ(Made::creates, before + 1);
    EXPECT_EQ(kind, "Made");
}

TEST_F(Factory, UnknownAndMasterIdentifiersAreUnknown) {
    // The master module's identifier belongs to a real class, yet this factory treats it like one
    // without a row.
    for (uint32_t tid : {TID_UNKNOWN, QelMasterModule::TID}) {
        // Reset for each identifier, so the second pass cannot pass on the empty value left by the
        // first.
        kind = "stale";
        EXPECT_THROW(QelSoftwareModule::create(vorn, 0, backend, nullptr, node(tid), kind), unknown_typeid) << tid;
        EXPECT_EQ(kind, std::nullopt);
    }
}

TEST_F(Factory, TestRowsComeAndGo) {
    // A row is refused if it claims the master's identifier or, as below, has no construction
    // function.
    EXPECT_THROW(qel_factory_test::add_row({QelMasterModule::TID, "x", &qel_factory::construct<Quiet<TID_QUIET>>}),
                 std::invalid_argument);
    EXPECT_THROW(qel_factory_test::add_row({TID_UNKNOWN, "x", nullptr}), std::invalid_argument);
    {
        // The row's text differs from the class's own name, so the check on "Extra" shows that
        // kind is taken from the row and not from the module built.
        qel_factory_test::ScopedRows extra{{TID_UNKNOWN, "Extra", &qel_factory::construct<Quiet<TID_QUIET>>}};
        EXPECT_NE(QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_UNKNOWN), kind), nullptr);
        EXPECT_EQ(kind, "Extra");
    }
    // The inner scope has ended and taken its row along, so the same identifier is unknown again.
    EXPECT_THROW(QelSoftwareModule::create(vorn, 0, backend, nullptr, node(TID_UNKNOWN), kind), unknown_typeid);
}

}  // namespace

}  // namespace module_factory_test
