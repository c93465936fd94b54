// Loading a board's modules: the master module, the firmware lines, the walk
// over the records with the factory, failure reports, handles, instance
// numbers, and close. Module classes defined here reach the factory through
// its test rows, with type identifiers that no module class takes; they fail
// the ways real module constructors do.

#include "child_process.h"
#include "log_capture.h"
#include "modulefactory.h"
#include "modulehandle.h"
#include "modules/qelmastermodule.h"
#include "modules/qelsoftwaremodule.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "sim_link.h"

#include "image_builder.h"
#include "test_timeouts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace module_loader_test {

using namespace std::chrono_literals;
using namespace std::string_literals;
using simboard::Record;
using simboard::version_word;

namespace {

// Type identifiers of the test classes and one that nothing will ever
// drive.
constexpr uint32_t TID_PLAIN = 0x7E570001;
constexpr uint32_t TID_NOKIND = 0x7E570002;
constexpr uint32_t TID_VERSIONED = 0x7E570003;
constexpr uint32_t TID_CHILD = 0x7E570004;
constexpr uint32_t TID_META = 0x7E570005;
constexpr uint32_t TID_DEPENDENT = 0x7E570006;
constexpr uint32_t TID_MISMATCHED = 0x7E570007;
constexpr uint32_t TID_THROWER = 0x7E570008;
constexpr uint32_t TID_DERIVED = 0x7E570009;
constexpr uint32_t TID_UNKNOWN = 0xBADBAD01;

// What the test modules did, in order.
std::mutex journalMutex;
// Shared by every test in the process and guarded by journalMutex, so entries stay here until
// takeJournal() removes them.
std::vector<std::string> journalEntries;
void journal(std::string entry) {
    std::lock_guard lock(journalMutex);
    journalEntries.push_back(std::move(entry));
}
// std::exchange hands out the entries and leaves an empty vector under the same lock, so each call
// returns just what was written since the call before.
std::vector<std::string> takeJournal() {
    std::lock_guard lock(journalMutex);
    return std::exchange(journalEntries, {});
}

// Reads a register (hwAddr + 4) before its identity checks, like most
// module constructors; logs its construction and destruction, and at its
// destruction what the backend's list and link look like. The identity of
// a derived class is passed in: the checks run inside this constructor,
// where virtual calls do not reach the derived class yet.
class Plain : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = TID_PLAIN;
    static constexpr char NAME[] = "Test plain";

    // Delegates to the protected constructor with Plain's own identity. If that constructor
    // throws, no object exists and the destructor below does not run.
    Plain(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
          std::shared_ptr<const Node> node)
        : Plain(vorn, instance, backend, parent, std::move(node), TID, NAME) {}
    // Reads the backend's list and the link while the module dies, so both must still be usable at
    // that moment. The empty() test comes first because list[0] may not be touched in an empty
    // list; a null entry 0 gives master=false.
    ~Plain() override {
        const auto& list = backend.getModules();
        journal(fmt::format("delete {:x} list={} master={} link={}", hwAddr, list.size(),
                            !list.empty() && dynamic_cast<QelMasterModule*>(list[0].get()) != nullptr,
                            vorn.isConnected()));
    }
    // Returns the stored identity, not NAME. While Plain's constructor runs, virtual calls end
    // here even for a derived object, and the member already holds the derived class's name.
    const char* name() const override { return name_; }
    uint32_t typeID() const override { return tid_; }

    // The tests read the instance number and the parent pointer of the base class through these
    // two accessors.
    uint32_t inst() const { return instance; }
    QelSoftwareModule* parentModule() const { return parent; }
    uint32_t config = 0;

protected:
    // tid_ and name_ are set in the initializer list, so name() and typeID() give the right
    // answers before any check in the body runs.
    Plain(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
          std::shared_ptr<const Node> node, uint32_t tid, const char* name)
        : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), Version(1, 0, 0)),
          tid_(tid),
          name_(name) {
        // Stands before the checks so that a failing register read is what ends the construction,
        // as the RegisterReadFails case expects. With hwAddr 0x3000 the word read is at 0x3004.
        config = readWord(vorn, hwAddr + 4);
        checkTypeID();
        checkPresence();
        // Written last, so a module that fails a check leaves neither a "new" nor a "delete" entry
        // in the journal.
        journal(fmt::format("new {:x}", hwAddr));
    }

private:
    const uint32_t tid_;
    const char* const name_;
};

// Plain's checks in a class of its own, with an identity of its own.
template <uint32_t Tid, const char* Name>
class PlainAs : public Plain {
public:
    static constexpr uint32_t TID = Tid;
    static constexpr const char* NAME = Name;
    // Same parameter list as Plain's public constructor. It reaches the protected one with this
    // class's TID and NAME, so the checks compare against the derived identity.
    PlainAs(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
            std::shared_ptr<const Node> node)
        : Plain(vorn, instance, backend, parent, std::move(node), TID, NAME) {}
};

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char noKindName[] = "Test no kind";
constexpr char derivedName[] = "Test derived";
// Same checks, a class of its own; its row leaves the kind empty.
using NoKind = PlainAs<TID_NOKIND, noKindName>;
// A class derived from another module class, for getModules<T>.
using Derived = PlainAs<TID_DERIVED, derivedName>;

// The identity of the other test classes: their own TID and NAME.
template <class Self>
class TestModule : public QelSoftwareModule {
public:
    // Self is the class that derives from this template. Its constants are looked up at compile
    // time, so these overrides answer correctly even while a constructor of the hierarchy is still
    // running.
    const char* name() const override { return Self::NAME; }
    uint32_t typeID() const override { return Self::TID; }

protected:
    // Takes a version with 1.0.0 as default; Versioned passes the major it was picked for. No
    // checks happen here, so each derived class decides which ones it makes and in what order.
    TestModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node, Version version = Version(1, 0, 0))
        : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), version) {}
};

// Made by a creation function that picks a variant by the hardware major
// version; other majors are not supported.
class Versioned : public TestModule<Versioned> {
public:
    static constexpr uint32_t TID = TID_VERSIONED;
    static constexpr char NAME[] = "Test versioned";

    // The version is tested before anything is constructed, so an unsupported major such as 7
    // throws without a module ever existing.
    static std::unique_ptr<Versioned> create(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                             QelSoftwareModule* const parent, std::shared_ptr<const Node> node) {
        // Copied out before node is moved in the call below. Reading node->version among the
        // arguments there could meet a pointer that has already been emptied.
        const uint8_t major = node->version.major;
        if (major != 1 && major != 2) throw VersionException(node->hwAddr, node->version);
        // Plain new instead of std::make_unique, since the constructor is private and make_unique
        // could not reach it.
        return std::unique_ptr<Versioned>(new Versioned(vorn, instance, backend, parent, std::move(node), major));
    }
    // The hardware major the object was made for, 1 or 2, because create() lets no other value
    // through.
    int variant;

private:
    Versioned(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node, uint8_t major)
        : TestModule(vorn, instance, backend, parent, std::move(node), Version(major, 0, 0)), variant(major) {
        checkTypeID();
    }
};

// Must hang below a Plain and needs two metadata words.
class Child : public TestModule<Child> {
public:
    static constexpr uint32_t TID = TID_CHILD;
    static constexpr char NAME[] = "Test child";
    Child(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
          std::shared_ptr<const Node> node)
        : TestModule(vorn, instance, backend, parent, std::move(node)) {
        checkTypeID();
        // A dynamic_cast of a null parent gives null, so a top-level record fails here just like
        // one below a module of another class. This test comes before the metadata test, so a
        // record with both faults reports the parent.
        if (!dynamic_cast<Plain*>(parent)) throw bad_parent();
        // this->node is the base class's member. The parameter of the same name hides it and was
        // moved from in the initializer list, so using the bare name would dereference an empty
        // pointer.
        if (this->node->metadata.size() < 2) throw missing_required_metadata();
    }
};

// Reads metadata word 1.
class Meta : public TestModule<Meta> {
public:
    static constexpr uint32_t TID = TID_META;
    static constexpr char NAME[] = "Test metadata";
    Meta(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
         std::shared_ptr<const Node> node)
        : TestModule(vorn, instance, backend, parent, std::move(node)) {
        // Needs at least two metadata words. With the single word {5}, index 1 is past the end and
        // the expected failure is the out_of_range text for index 1 of size 1. Goes through
        // this->node because the parameter has been moved from.
        value = this->node->getMetadata(1);
    }
    uint32_t value;
};

// Metadata 0 names a Plain created before it.
class Dependent : public TestModule<Dependent> {
public:
    static constexpr uint32_t TID = TID_DEPENDENT;
    static constexpr char NAME[] = "Test dependent";
    // The lookup runs in the initializer list, since a reference has to be bound there. A null
    // handle, a handle past the list, an empty slot or a module of another class therefore throws
    // before the body starts.
    Dependent(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
              std::shared_ptr<const Node> node)
        : TestModule(vorn, instance, backend, parent, std::move(node)),
          target(qel_modules::moduleByHandle<Plain>(backend, this->node->getMetadata(0))) {}
    // Refers to a module owned by the backend's list. It stays valid for the life of this object
    // because the target has a lower handle and close() destroys from last to first.
    Plain& target;
};

// Throws something that is not a standard exception.
class Thrower : public TestModule<Thrower> {
public:
    static constexpr uint32_t TID = TID_THROWER;
    static constexpr char NAME[] = "Test thrower";
    Thrower(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
            std::shared_ptr<const Node> node)
        : TestModule(vorn, instance, backend, parent, std::move(node)) {
        // An int does not match a handler for std::exception, so it can pass through the error
        // handling that turns other constructor failures into reports.
        throw 42;
    }
};

// One call of the load failure callback, with its arguments kept in the order they arrived.
struct Report {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

// A record with version major.0.0 and a size of 0x100. rec(TID_CHILD, 0x3000, {1, 2}) gives a
// 1.0.0 record with two metadata words.
Record rec(uint32_t tid, uint32_t hwAddr, std::vector<uint32_t> metadata = {}, uint32_t major = 1) {
    return Record{.tid = tid, .version = version_word(major, 0, 0), .hwAddr = hwAddr, .size = 0x100,
                  .metadata = std::move(metadata)};
}
// The record stays in the image, but its type identifier is not placed at hwAddr, so the loader
// finds the record and the presence check then fails. Works on a copy; the caller's record is
// unchanged.
Record absent(Record r) {
    r.place_tid = false;
    return r;
}

// Provokes the standard library's own message, so the expected text follows whichever library the
// test is built with. outOfRangeText(1, 1) asks a one-element vector for index 1.
std::string outOfRangeText(std::size_t index, std::size_t size) {
    try {
        (void)std::vector<uint32_t>(size).at(index);
    } catch (const std::out_of_range& e) {
        // Copied into the returned string while the exception still exists; the pointer from
        // what() would not outlive the handler.
        return e.what();
    }
    // Reached when index is below size and nothing was thrown.
    return {};
}

class Loader : public ::testing::Test {
protected:
    // Drops what earlier tests left in the journal. The fixture's backend is destroyed after a
    // test body has ended, so its modules can write "delete" entries that no one has taken.
    void SetUp() override {
        takeJournal();
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        // The callback keeps a pointer to the fixture. That holds because the backend is a member
        // and cannot outlive it.
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            reports.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    // Puts an image of the master record and `records` at address 0.
    void place(std::vector<Record> records, bool recovery = false, std::string tag = "test") {
        // The master record always goes first, so the records of the caller get handles from 1 on
        // in the order given. They are moved out of the by-value parameter.
        simboard::Image image;
        image.records.push_back(simboard::master_record(1700000000u, 100000000u, recovery, tag));
        for (auto& r : records) image.records.push_back(std::move(r));
        image.place(sim.bus(), 0);
    }

    // An index past the list throws from at(); a null slot or a module of another class gives
    // nullptr. Comparing the result with nullptr therefore tests both that a module exists and
    // that it has class T.
    template <class T = QelSoftwareModule>
    T* module(std::size_t handle) {
        return dynamic_cast<T*>(backend.getModules().at(handle).get());
    }

    // The order of the members matters, as they are destroyed in reverse: backend goes before sim
    // and rows, so modules still loaded at the end of a test die while the simulated link and the
    // factory rows exist.
    qel_factory_test::ScopedRows rows{
        qel_factory::row<Plain>(),
        qel_factory::rowWithoutKind<NoKind>(),
        qel_factory::row<Derived>(),
        qel_factory::rowByCreate<Versioned>(),
        qel_factory::row<Child>(),
        qel_factory::row<Meta>(),
        qel_factory::row<Dependent>(),
        // A row whose class drives another type identifier: its type check fails.
        qel_factory::Row{TID_MISMATCHED, "Test mismatched", &qel_factory::construct<Plain>},
        qel_factory::row<Thrower>(),
    };
    qeltest::SimLink sim;
    QelBackend backend;
    std::vector<Report> reports;
};

// ---------------------------------------------------------------------------
// Master module and firmware lines

TEST_F(Loader, FirmwareLinesInFixedTimeZone) {
    // Two hours east of UTC, with a name of its own.
    const char* oldTz = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned. nullopt keeps "not
    // set" apart from "set to an empty string".
    const std::optional<std::string> saved = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
    setenv("TZ", "XYZ-2", 1);
    // Makes the C library read TZ again, so that local time conversions use the new zone.
    tzset();

    for (bool recovery : {false, true}) {
        SCOPED_TRACE(recovery);
        // SetUp left a link open, and the second round also finds modules loaded; a load on top of
        // those would be refused.
        backend.close();
        ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
        simboard::Image image;
        image.records.push_back(simboard::master_record(1700000000u, 125000000u, recovery, "abcde"));
        image.place(sim.bus(), 0);

        qeltest::LogCapture log;
        backend.loadModules();
        auto info = log.records(libqelLog::INFO);
        ASSERT_EQ(info.size(), 4u) << log.dump();
        // 1700000000 is 2023-11-14 22:13:20 UTC; two hours east of it the date has already changed
        // to the 15th.
        EXPECT_EQ(info[0].text, "Firmware compile time: 2023-11-15 00:13:20 XYZ");
        // The tag is filled with zero bytes to whole 32-bit words: 5 characters become 8. With the
        // 14 characters of "Firmware tag: " that makes 22, given explicitly because a C string
        // would end at the first zero byte.
        EXPECT_EQ(info[1].text, std::string("Firmware tag: abcde\0\0\0", 22));
        EXPECT_EQ(info[2].text, "Firmware AXI frequency: 125.000000 MHz");
        EXPECT_EQ(info[3].text, recovery ? "Firmware IS a recovery firmware \xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8\xF0\x9F\x9A\xA8"
                                         : "Firmware is not a recovery firmware");
    }

    // Puts the process back as it was for later tests. A variable that was not set is removed
    // again, since an empty TZ is a different setting.
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Loader, FromTheBusAndFromAFile) {
    std::vector<Record> records = {rec(TID_PLAIN, 0x1000)};
    place(records);
    backend.loadModules();
    ASSERT_EQ(backend.getModules().size(), 2u);
    EXPECT_NE(module<QelMasterModule>(0), nullptr);
    EXPECT_NE(module<Plain>(1), nullptr);
    backend.close();

    // The file holds a different image; the bus keeps only the identifiers
    // the presence checks read.
    qeltest::TempDir dir;
    const std::string path = dir.path() + "image.bin";
    simboard::Image image;
    image.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "file"));
    image.records.push_back(rec(TID_PLAIN, 0x1000));
    image.records.push_back(rec(TID_PLAIN, 0x2000));
    simboard::write_image_file(path, image.words());
    // With the image gone from the bus, the three modules below can come only from the file. The
    // identifiers are put back by hand because construction still checks them at each hardware
    // address.
    sim.bus().clear_memory();
    sim.bus().poke(0, simboard::MASTER_TID);
    sim.bus().poke(0x1000, TID_PLAIN);
    sim.bus().poke(0x2000, TID_PLAIN);

    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    qeltest::LogCapture log;
    backend.loadModules(path);
    EXPECT_EQ(log.count(libqelLog::INFO, "Loading mastermodule content from file " + path), 1u) << log.dump();
    ASSERT_EQ(backend.getModules().size(), 3u);
    // Four characters fill one word exactly, so this tag has no zero bytes at its end.
    EXPECT_EQ(module<QelMasterModule>(0)->firmwareTag, "file");
    EXPECT_NE(module<Plain>(2), nullptr);
}

TEST_F(Loader, ImageAtAnotherAddress) {
    // place() writes to address 0 and calls loadModules() without an address, so the default has
    // to be 0 for those tests to find their image.
    static_assert(QelBackend::MasterDefaultAddress == 0);
    simboard::Image image;
    image.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "elsewhere"));
    image.records.push_back(rec(TID_PLAIN, 0x1000));
    // Only the image moves. The record in it still names hardware address 0x1000.
    image.place(sim.bus(), 0x8000);
    backend.loadModules(0x8000);
    ASSERT_EQ(backend.getModules().size(), 2u);
    // 9 characters are filled up to 12, three words. The s suffix keeps the zero bytes in the
    // expected string, which a plain literal would lose.
    EXPECT_EQ(module<QelMasterModule>(0)->firmwareTag, "elsewhere\0\0\0"s);
}

TEST_F(Loader, FailingMasterCreationLeavesNothingAndARetryWorks) {
    place({rec(TID_PLAIN, 0x1000)});
    // Byte address 12 lies inside the image at 0, so reading the master's content runs into the
    // error. The status applies once.
    const int h = sim.bus().set_status(12, 12, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::once);
    EXPECT_THROW(backend.loadModules(), CommunicationException);
    // The list must be empty here, or the retry below would be refused as a second load.
    EXPECT_TRUE(backend.getModules().empty());
    sim.bus().clear_status(h);

    backend.loadModules();
    EXPECT_EQ(backend.getModules().size(), 2u);
}

TEST_F(Loader, SecondLoadIsRefusedAndChangesNothing) {
    place({rec(TID_PLAIN, 0x1000)});
    backend.loadModules();
    std::vector<QelSoftwareModule*> before;
    // Keeps the addresses, not just the count, so that a module replaced by an equal one would
    // show up.
    for (const auto& m : backend.getModules()) before.push_back(m.get());
    // Requests still under way have to be finished before they are counted, or a late one would
    // look like traffic of the second load.
    ASSERT_TRUE(sim.board().wait_idle());
    const std::size_t requests = sim.board().requests().size();

    qeltest::LogCapture log;
    try {
        backend.loadModules();
        FAIL() << "second loadModules returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Modules already loaded");
    }
    EXPECT_THROW(backend.loadModules(std::string("/nonexistent")), std::runtime_error);
    std::vector<QelSoftwareModule*> after;
    for (const auto& m : backend.getModules()) after.push_back(m.get());
    EXPECT_EQ(before, after);
    ASSERT_TRUE(sim.board().wait_idle());
    // The refusal comes before any bus access and, as the next check shows, before any log line.
    EXPECT_EQ(sim.board().requests().size(), requests);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST(LoaderWithoutLink, NoOpenLinkThrowsDisconnected) {
    QelBackend backend;
    EXPECT_THROW(backend.loadModules(), mme_defs::device_disconnected);
    EXPECT_TRUE(backend.getModules().empty());
}

// ---------------------------------------------------------------------------
// The walk

TEST_F(Loader, PreOrderWithParentsAndTheMastersChildrenSkipped) {
    simboard::Image image;
    // Six entries are expected: the master and five Plains. The child at 0x9000 is in the image
    // but gets neither a slot nor a handle.
    auto master = simboard::master_record(1700000000u, 100000000u, false, "t");
    master.add(rec(TID_PLAIN, 0x9000));  // the master's own child: never a module
    image.records.push_back(master);
    Record a = rec(TID_PLAIN, 0x1000);
    Record a1 = rec(TID_PLAIN, 0x1100);
    a1.add(rec(TID_PLAIN, 0x1110));
    a.add(a1);
    a.add(rec(TID_PLAIN, 0x1200));
    image.records.push_back(a);
    image.records.push_back(rec(TID_PLAIN, 0x2000));
    image.place(sim.bus(), 0);

    backend.loadModules();
    const auto& modules = backend.getModules();
    ASSERT_EQ(modules.size(), 6u);
    // A record comes before its children and a whole subtree before the next sibling: 0x1110
    // follows its parent 0x1100 and precedes 0x1200.
    const uint32_t order[] = {0x1000, 0x1100, 0x1110, 0x1200, 0x2000};
    // Shifted by one because entry 0 is the master.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(modules[i + 1]->hwAddr, order[i]) << i;
    // A top-level module has a null parent; the master does not serve as one.
    EXPECT_EQ(module<Plain>(1)->parentModule(), nullptr);
    EXPECT_EQ(module<Plain>(2)->parentModule(), module(1));
    EXPECT_EQ(module<Plain>(3)->parentModule(), module(2));
    EXPECT_EQ(module<Plain>(4)->parentModule(), module(1));
    EXPECT_EQ(module<Plain>(5)->parentModule(), nullptr);
    // Instance numbers start at 0 and follow the walk, whatever the depth. The master has another
    // type identifier and does not count, so handle 1 is instance 0.
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(module<Plain>(i)->inst(), i - 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Loader, CreatedLine) {
    // The second record's version 1.2.3 differs from the 1.0.0 that Plain hands to its base class,
    // so the line must take the version from the record.
    place({rec(TID_PLAIN, 0x1000), Record{.tid = TID_PLAIN, .version = version_word(1, 2, 3), .hwAddr = 0x2000}});
    qeltest::LogCapture log;
    backend.loadModules();
    // The name is padded so that the columns after it line up. The handle is the list index in
    // hexadecimal and IC is the instance number.
    EXPECT_EQ(log.count(libqelLog::INFO, "Created Test plain                     module @ 0x00001000 - v1.0.0 - "
                                         "Handle: 0x0001 (IC: 0)"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(libqelLog::INFO, "Created Test plain                     module @ 0x00002000 - v1.2.3 - "
                                         "Handle: 0x0002 (IC: 1)"),
              1u)
        << log.dump();
}

// One failing record after a working one: what the log, the callback and
// the module list show.
struct FailureCase {
    // Becomes part of the test's name through the generator at INSTANTIATE_TEST_SUITE_P, so only
    // letters, digits and underscores are allowed.
    const char* name;
    std::vector<Record> records;  // the last top-level record fails
    // Runs after the image has been placed; empty when the case needs no further setup of the bus.
    std::function<void(simboard::Bus&)> prepare;
    QelBackend::ModuleFailureReason reason;
    // WARN for a type that no row drives, ERROR for a row whose module could not be made.
    libqelLog::level_t level;
    std::string line;
    // nullopt both for an unknown type and for a row without a kind. In the second case the log
    // line shows "Unknown" instead.
    std::optional<std::string> kind;
    std::string message;
};

// Where a message comes from an exception class, the expected text is built from an exception of
// that class with the same arguments, so a new wording there needs no change here.
std::vector<FailureCase> failureCases() {
    // Each failing record sits at this address, and the test compares with the same value, 0x3000.
    const uint32_t at = 0x3000;
    // For the handle cases, the test puts a Plain in front, so the master is 0 and that Plain is
    // 1. In HandlePastTheList the failing record would be 2, so handle 3 does not exist. In
    // HandleOfAnEmptySlot the unknown record leaves a null at 2 and the failing one comes third.
    // Handle 0 in HandleOfAnotherClass is the master, which is no Plain. BadParent gives both
    // metadata words so that only the parent can be wrong.
    return {
        {"RegisterReadFails", {rec(TID_PLAIN, at)},
         [](simboard::Bus& bus) { bus.set_status(at + 4, at + 4, simboard::STATUS_SLAVE_ERROR); },
         QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test plain) can't be loaded: " +
             std::string(CommunicationException(at + 4, 1, make_error_code(mme_error::slave_error)).what()),
         "Test plain", CommunicationException(at + 4, 1, make_error_code(mme_error::slave_error)).what()},
        {"NotPresent", {absent(rec(TID_PLAIN, at))}, {}, QelBackend::NOT_PRESENT, libqelLog::ERROR,
         "Failed to verify presence of module at 0x00003000 (Test plain)", "Test plain", "Module not present"},
        {"NotPresentWithoutKind", {absent(rec(TID_NOKIND, at))}, {}, QelBackend::NOT_PRESENT, libqelLog::ERROR,
         "Failed to verify presence of module at 0x00003000 (Unknown)", std::nullopt, "Module not present"},
        {"UnknownType", {rec(TID_UNKNOWN, at)}, {}, QelBackend::UNKNOWN_TYPE, libqelLog::WARN,
         "Unknwon module @ 0x00003000 - TypeID: 0xbadbad01", std::nullopt, "Unknown module type"},
        {"MasterTypeLater", {rec(simboard::MASTER_TID, at)}, {}, QelBackend::UNKNOWN_TYPE, libqelLog::WARN,
         "Unknwon module @ 0x00003000 - TypeID: 0x51524f54", std::nullopt, "Unknown module type"},
        {"BadMagic", {rec(TID_MISMATCHED, at)}, {}, QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test mismatched) can't be loaded: Bad magic number",
         "Test mismatched", "Bad magic number"},
        {"UnsupportedVersion", {rec(TID_VERSIONED, at, {}, 7)}, {}, QelBackend::UNSUPPORTED_VERSION, libqelLog::ERROR,
         "Failed to load module at 0x00003000 (Test versioned): unsupported version (" +
             std::string(VersionException(at, QelSoftwareModule::Version(7, 0, 0)).what()) + ")",
         "Test versioned", VersionException(at, QelSoftwareModule::Version(7, 0, 0)).what()},
        {"BadParent", {rec(TID_CHILD, at, {1, 2})}, {}, QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test child) can't be loaded: " + std::string(bad_parent().what()),
         "Test child", bad_parent().what()},
        {"MissingRequiredMetadata", {rec(TID_PLAIN, 0x2000).add(rec(TID_CHILD, at, {1}))}, {},
         QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test child) can't be loaded: " +
             std::string(missing_required_metadata().what()),
         "Test child", missing_required_metadata().what()},
        {"MissingMetadataWord", {rec(TID_META, at, {5})}, {}, QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test metadata) can't be loaded: " + outOfRangeText(1, 1),
         "Test metadata", outOfRangeText(1, 1)},
        {"NullHandle", {rec(TID_DEPENDENT, at, {QelSoftwareModule::Node::NULLALIAS})}, {}, QelBackend::GENERIC_ERROR,
         libqelLog::ERROR, "For some reason, module at 0x00003000 (Test dependent) can't be loaded: Invalid handle: null",
         "Test dependent", "Invalid handle: null"},
        {"HandlePastTheList", {rec(TID_DEPENDENT, at, {3})}, {}, QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test dependent) can't be loaded: " +
             std::string(dependency_error().what()),
         "Test dependent", dependency_error().what()},
        {"HandleOfAnEmptySlot", {rec(TID_UNKNOWN, 0x2000), rec(TID_DEPENDENT, at, {2})}, {}, QelBackend::GENERIC_ERROR,
         libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test dependent) can't be loaded: " + std::string(std::bad_cast().what()),
         "Test dependent", std::bad_cast().what()},
        {"HandleOfAnotherClass", {rec(TID_DEPENDENT, at, {0})}, {}, QelBackend::GENERIC_ERROR, libqelLog::ERROR,
         "For some reason, module at 0x00003000 (Test dependent) can't be loaded: " + std::string(std::bad_cast().what()),
         "Test dependent", std::bad_cast().what()},
    };
}

class LoaderFailure : public Loader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoaderFailure, ReportedLoggedAndLeftEmpty) {
    const FailureCase& c = GetParam();
    // A working module in front shows that the failure leaves earlier ones alone.
    std::vector<Record> records = {rec(TID_PLAIN, 0x1000)};
    for (const auto& r : c.records) records.push_back(r);
    place(records);
    if (c.prepare) c.prepare(sim.bus());

    qeltest::LogCapture log;
    backend.loadModules();

    ASSERT_FALSE(reports.empty());
    // The last report, because HandleOfAnEmptySlot produces two: first the unknown record at
    // 0x2000, then the one under test.
    const Report& r = reports.back();
    EXPECT_EQ(r.hwAddr, 0x3000u);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(log.count(c.level, c.line), 1u) << log.dump();

    // The failed record keeps a null slot; a record after it still loads
    // with the next handle.
    const auto& modules = backend.getModules();
    // One slot for the master, one for each top-level record and one for each child of the case's
    // first record. MissingRequiredMetadata: 2 records + 1 + 1 child = 4 slots.
    ASSERT_EQ(modules.size(), records.size() + 1 + (c.records.front().children.size()));
    // The record under test is the last one the walk reaches, so its empty slot is at the end of
    // the list.
    EXPECT_EQ(modules.back(), nullptr);
    EXPECT_NE(module<Plain>(1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoaderFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loader, AConstructedVariantLoads) {
    // Major 2 passes the test in create(), which then stores it as the variant.
    place({rec(TID_VERSIONED, 0x1000, {}, 2)});
    backend.loadModules();
    ASSERT_NE(module<Versioned>(1), nullptr);
    EXPECT_EQ(module<Versioned>(1)->variant, 2);
}

TEST_F(Loader, HandlesAreIndexesAcrossEmptySlots) {
    // 1: Plain, 2: unknown (null), 3: Plain, 4: looks up handle 3.
    place({rec(TID_PLAIN, 0x1000), rec(TID_UNKNOWN, 0x2000), rec(TID_PLAIN, 0x3000), rec(TID_DEPENDENT, 0x4000, {3})});
    backend.loadModules();
    const auto& modules = backend.getModules();
    ASSERT_EQ(modules.size(), 5u);
    // The failed record keeps its place. Were it left out, the second Plain would move to index 2
    // and the metadata word 3 would name the wrong entry.
    EXPECT_EQ(modules[2], nullptr);
    ASSERT_NE(module<Dependent>(4), nullptr);
    EXPECT_EQ(&module<Dependent>(4)->target, module<Plain>(3));
    EXPECT_EQ(module<Plain>(3)->hwAddr, 0x3000u);
    ASSERT_EQ(reports.size(), 1u);
}

TEST_F(Loader, ChildrenOfAFailedRecordAreOrphans) {
    Record parent = absent(rec(TID_PLAIN, 0x1000));
    parent.add(rec(TID_PLAIN, 0x1100));
    parent.add(rec(TID_PLAIN, 0x1200));
    place({parent});
    qeltest::LogCapture log;
    backend.loadModules();

    // Only the parent is reported; both children are present on the bus and load.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(log.count(libqelLog::WARN, "Failed to load module at 0x00001000 - 2 childrens will be orphan"), 1u)
        << log.dump();
    // The report comes before the orphan warning.
    auto lines = log.records();
    // lines.size() stands for "not found". A missing failure line makes the comparison below fail;
    // a missing orphan line is caught by the count above.
    std::size_t failed = lines.size(), orphan = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.starts_with("Failed to verify presence")) failed = i;
        if (lines[i].text.starts_with("Failed to load module at")) orphan = i;
    }
    EXPECT_LT(failed, orphan);
    const auto& modules = backend.getModules();
    // The master, the parent's null slot and the two children.
    ASSERT_EQ(modules.size(), 4u);
    EXPECT_EQ(modules[1], nullptr);
    for (std::size_t i : {2u, 3u}) {
        ASSERT_NE(module<Plain>(i), nullptr);
        EXPECT_EQ(module<Plain>(i)->parentModule(), nullptr);
    }
}

TEST_F(Loader, InstanceNumbersSkipFailuresAndSurviveClose) {
    const std::vector<Record> image = {absent(rec(TID_PLAIN, 0x1000)), rec(TID_PLAIN, 0x2000),
                                       rec(TID_NOKIND, 0x3000), rec(TID_PLAIN, 0x4000)};
    place(image);
    backend.loadModules();
    // NoKind derives from Plain, so it is counted here beside the two real Plains.
    ASSERT_EQ(backend.getModules<Plain>().size(), 3u);
    // The failed record at handle 1 used up no number, so the first Plain that loads is instance
    // 0.
    EXPECT_EQ(module<Plain>(2)->inst(), 0u);
    EXPECT_EQ(module<NoKind>(3)->inst(), 0u);  // counted per type identifier
    EXPECT_EQ(module<Plain>(4)->inst(), 1u);

    backend.close();
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    // The image is still on the bus, so the same records are loaded again.
    backend.loadModules();
    EXPECT_EQ(backend.getModules()[1], nullptr);
    ASSERT_EQ(backend.getModules<Plain>().size(), 3u);
    // The counters go on over close and open of the same backend: Plain had used 0 and 1 and
    // continues with 2 and 3, NoKind had used 0 and gets 1.
    EXPECT_EQ(module<Plain>(2)->inst(), 2u);
    EXPECT_EQ(module<NoKind>(3)->inst(), 1u);
    EXPECT_EQ(module<Plain>(4)->inst(), 3u);
}

TEST_F(Loader, ThrowingCallbackEndsLoadingAndKeepsWhatWasCreated) {
    place({rec(TID_PLAIN, 0x1000), rec(TID_UNKNOWN, 0x2000), rec(TID_PLAIN, 0x3000)});
    // Replaces the callback from SetUp, so nothing is added to reports in this test.
    backend.setModuleLoadFailureCB([](uint32_t, std::optional<std::string>, QelBackend::ModuleFailureReason,
                                      std::string) { throw std::runtime_error("caller refuses"); });
    try {
        backend.loadModules();
        FAIL() << "loadModules returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "caller refuses");
    }
    // The master and the first Plain. The exception leaves before the unknown record gets its null
    // slot, and the record at 0x3000 is never reached.
    ASSERT_EQ(backend.getModules().size(), 2u);
    EXPECT_NE(module<Plain>(1), nullptr);
    // Still loaded: a second call is refused.
    EXPECT_THROW(backend.loadModules(), std::runtime_error);
}

TEST_F(Loader, NonStandardExceptionEndsLoadingAndKeepsWhatWasCreated) {
    place({rec(TID_PLAIN, 0x1000), rec(TID_THROWER, 0x2000), rec(TID_PLAIN, 0x3000)});
    // The int from Thrower's constructor arrives unchanged at the caller.
    EXPECT_THROW(backend.loadModules(), int);
    ASSERT_EQ(backend.getModules().size(), 2u);
    EXPECT_NE(module<Plain>(1), nullptr);
    // No report is made for it, unlike for a standard exception from a constructor.
    EXPECT_TRUE(reports.empty());
}

TEST_F(Loader, LinkLostWhileLoadingReportsEachRemainingRecord) {
    place({rec(TID_PLAIN, 0x1000), rec(TID_PLAIN, 0x2000), rec(TID_PLAIN, 0x3000), rec(TID_PLAIN, 0x4000)});
    // 0x2004 is the register that the second Plain reads first. The first Plain is complete by
    // then, and everything after it meets a dead link.
    sim.board().add_fault({.action = simboard::Fault::Action::unplug, .op = simboard::Op::read, .first = 0x2004,
                           .last = 0x2004});
    backend.loadModules();  // returns normally
    // The records at 0x2000, 0x3000 and 0x4000: the walk goes on after the loss and reports each
    // of them.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.reason, QelBackend::GENERIC_ERROR);
        EXPECT_EQ(r.message, mme_defs::device_disconnected().what());
    }
    // The master, one working module and three null slots.
    ASSERT_EQ(backend.getModules().size(), 5u);
    EXPECT_NE(module<Plain>(1), nullptr);
}

// ---------------------------------------------------------------------------
// close, getModules<T>

TEST_F(Loader, CloseDestroysLastToFirstThenClosesTheLink) {
    Record p1 = rec(TID_PLAIN, 0x1000);
    p1.add(rec(TID_PLAIN, 0x1100));
    p1.add(rec(TID_PLAIN, 0x1200));
    place({p1, rec(TID_UNKNOWN, 0x1800), rec(TID_PLAIN, 0x2000)});
    backend.loadModules();
    // Removes the "new" entries of the load, so that the comparison below sees only destructions.
    takeJournal();

    qeltest::LogCapture log;
    backend.close();
    // Each module is out of the list when it goes; the master is still
    // entry 0 and the link still open.
    EXPECT_EQ(takeJournal(), (std::vector<std::string>{
                                 "delete 2000 list=5 master=true link=true",
                                 "delete 1200 list=3 master=true link=true",
                                 "delete 1100 list=2 master=true link=true",
                                 "delete 1000 list=1 master=true link=true",
                             }));
    EXPECT_TRUE(backend.getModules().empty());
    // The handler can still be asked after close; it is the connection that has ended.
    EXPECT_FALSE(backend.getVornHandler()->isConnected());
    auto debug = log.records(libqelLog::DEBUG);
    // The order of the two lines matches the journal: modules first, then the link.
    ASSERT_EQ(debug.size(), 2u) << log.dump();
    EXPECT_EQ(debug[0].text, "Deallocating pimpl->modules...");
    EXPECT_EQ(debug[1].text, "Closing vorn device...");
}

TEST_F(Loader, DestructorClosesToo) {
    place({rec(TID_PLAIN, 0x1000), rec(TID_PLAIN, 0x2000)});
    auto other = std::make_unique<QelBackend>();
    // Closes the fixture's backend first, so that the device is free for the other one.
    backend.close();
    ASSERT_FALSE(other->open(sim.device(), {}, qel_test::answerTimeout));
    other->loadModules();
    takeJournal();
    // Runs the destructor, with no close() before it. The journal must show the same order and the
    // same open link as an explicit close.
    other.reset();
    EXPECT_EQ(takeJournal(), (std::vector<std::string>{"delete 2000 list=2 master=true link=true",
                                                       "delete 1000 list=1 master=true link=true"}));
}

TEST_F(Loader, GetModulesOfAClass) {
    // Handles: 1 Plain, 2 null, 3 Derived, 4 NoKind, 5 Meta. Meta gets two metadata words because
    // its constructor reads word 1.
    place({rec(TID_PLAIN, 0x1000), rec(TID_UNKNOWN, 0x1800), rec(TID_DERIVED, 0x2000), rec(TID_NOKIND, 0x3000),
           rec(TID_META, 0x4000, {0, 1})});
    backend.loadModules();
    const auto plains = backend.getModules<Plain>();
    // Selection goes by class, not by type identifier: Derived and NoKind both inherit from Plain
    // and appear with it, in list order.
    ASSERT_EQ(plains.size(), 3u);
    EXPECT_EQ(plains[0]->hwAddr, 0x1000u);
    EXPECT_EQ(plains[1]->hwAddr, 0x2000u);
    EXPECT_EQ(plains[2]->hwAddr, 0x3000u);
    const auto derived = backend.getModules<Derived>();
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(derived[0], module(3));
    EXPECT_EQ(backend.getModules<QelMasterModule>().size(), 1u);
    EXPECT_EQ(backend.getModules<Meta>().size(), 1u);
    // Six slots less the empty one at handle 2; the master counts as a QelSoftwareModule too.
    EXPECT_EQ(backend.getModules<QelSoftwareModule>().size(), 5u);  // the null slot skipped
    EXPECT_EQ(backend.getModules<Versioned>().size(), 0u);
}

// ---------------------------------------------------------------------------
// Version texts

static_assert(QelBackend::GENERIC_ERROR == 0 && QelBackend::UNKNOWN_TYPE == 1 &&
              QelBackend::UNSUPPORTED_VERSION == 2 && QelBackend::NOT_PRESENT == 4);

TEST(BackendVersion, VersionAndBuildInfo) {
    EXPECT_EQ(QelBackend::version(), "1.19.4");
    // "Version v1.19.4 built by <machine> at YYYY-MM-DD hh:mm:ss UTC"
    const std::string info = QelBackend::buildInfo();
    const std::string prefix = "Version v1.19.4 built by ";
    ASSERT_TRUE(info.starts_with(prefix)) << info;
    // Searches from the end, because a machine name could itself contain " at ".
    const std::size_t at = info.rfind(" at ");
    ASSERT_NE(at, std::string::npos) << info;
    // With an empty name " at " would begin exactly at prefix.size(), so a greater position means
    // at least one character of name.
    EXPECT_GT(at, prefix.size()) << "no machine name: " << info;
    // Skips the four characters of " at ".
    const std::string when = info.substr(at + 4);
    // A pattern for the time: d stands for any digit, and every other character must appear as it
    // is.
    const std::string form = "dddd-dd-dd dd:dd:dd UTC";
    // Has to hold before the loop, which indexes both strings with the same i. The cast to
    // unsigned char there is needed because std::isdigit is undefined for negative values.
    ASSERT_EQ(when.size(), form.size()) << info;
    for (std::size_t i = 0; i < form.size(); ++i)
        EXPECT_TRUE(form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(when[i])) != 0 : when[i] == form[i])
            << info;
}

}  // namespace

}  // namespace module_loader_test
