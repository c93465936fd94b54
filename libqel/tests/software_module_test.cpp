// The module base against the simulated board: register helpers, identity
// checks, versions and metadata.

#include "image_builder.h"
#include "log_capture.h"
#include "qelbackend.h"
#include "qelexceptions.h"
#include "modules/qelsoftwaremodule.h"
#include "sim_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <thread>

namespace software_module_test {

using namespace std::chrono_literals;
using qeltest::Frontend;
using Version = QelSoftwareModule::Version;
using Node = QelSoftwareModule::Node;

namespace {

// The using-declarations below make the helpers of the base callable from the tests, whatever
// access the base gives them.
class TestModule : public QelSoftwareModule {
public:
    static constexpr uint32_t TID = 0x7E570001;
    static constexpr char NAME[] = "Test module";

    // The default software version is 1.0.0, so nodes made with a version word of 0x01...... match
    // its major number and the constructor logs nothing.
    TestModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
               std::shared_ptr<const Node> node, Version software = Version(1, 0, 0))
        : QelSoftwareModule(vorn, instance, backend, parent, std::move(node), software) {}

    const char* name() const override { return NAME; }
    uint32_t typeID() const override { return TID; }

    using QelSoftwareModule::checkPresence;
    using QelSoftwareModule::checkTypeID;
    using QelSoftwareModule::isPresent;
    using QelSoftwareModule::read;
    using QelSoftwareModule::readWord;
    using QelSoftwareModule::writeWord;
};

// The version is one packed word, so 0x01002003 stands for 1.2.3. The node is returned non-const
// and shared, which lets a test keep its own pointer beside the module's.
std::shared_ptr<Node> makeNode(uint32_t tid, uint32_t version, uint32_t hwAddr, std::vector<uint32_t> metadata = {}) {
    auto node = std::make_shared<Node>(tid, version, hwAddr, 0x100);
    node->metadata = std::move(metadata);
    return node;
}

constexpr uint32_t A = 0x100;

// Builds the exact log text expected for a failed read. The formatted head takes 39 characters,
// which leaves room in the 64-byte buffer.
std::string readLine(uint32_t address, const std::error_code& ec) {
    char head[64];
    std::snprintf(head, sizeof head, "Error while reading word @ 0x%08x: ", address);
    return head + ec.message();
}

class BoardTest : public ::testing::Test {
protected:
    // Plain TEST_F fixtures get the in-process link; RegisterHelpers passes the frontend from its
    // parameter.
    explicit BoardTest(Frontend frontend = Frontend::InProcess) : sim(frontend) {}
    void SetUp() override {
        ASSERT_FALSE(sim.open(*vorn));
        // Drops the lines written while opening, so that tests may demand an empty log or an exact
        // number of lines.
        log.clear();
    }
    // Keeps the read requests in the order the board recorded them and leaves out writes.
    std::vector<simboard::Request> reads() {
        std::vector<simboard::Request> out;
        for (auto& r : sim.board().requests())
            if (r.op == simboard::Op::read) out.push_back(r);
        return out;
    }

    // The order counts: vorn is obtained from backend and must follow it, and sim comes first so
    // that it outlives both.
    qeltest::SimLink sim;
    QelBackend backend;
    std::shared_ptr<Vorn> vorn = backend.getVornHandler();
    qeltest::LogCapture log;
};

// ---- register helpers: one table of bus outcomes, on both frontends ----

struct HelperCase {
    const char* name;
    // Also gets the link handler, because the time-out row has to shorten the waiting time besides
    // preparing the board.
    std::function<void(qeltest::SimLink&, Vorn&)> arrange;
    std::optional<mme_error> error;  ///< empty: the read succeeds
    bool fallbackApplies;            ///< the fallback form returns the fallback
};

// The fallback stands in only for a plain slave error or a plain decode error. When both are
// reported together, or when no answer comes, the exception is thrown even if a fallback was
// given.
const HelperCase helperCases[] = {
    {"Ok", [](qeltest::SimLink& s, Vorn&) { s.bus().poke(A, 0x12345678); }, std::nullopt, false},
    {"SlaveError", [](qeltest::SimLink& s, Vorn&) { s.bus().set_status(A, A, simboard::STATUS_SLAVE_ERROR); },
     mme_error::slave_error, true},
    {"DecodeError", [](qeltest::SimLink& s, Vorn&) { s.bus().unmap(A, A); }, mme_error::decode_error, true},
    {"DecodeAndSlave", [](qeltest::SimLink& s, Vorn&) { s.bus().set_status(A, A, 6); },
     mme_error::decode_and_slave_error, false},
    {"TimedOut",
     [](qeltest::SimLink& s, Vorn& v) {
         // The board takes the request but does not answer it, so the read can only end by the 50
         // ms time-out set next.
         s.board().add_fault({.action = simboard::Fault::Action::swallow, .op = simboard::Op::read});
         v.setTimeout(50ms);
     },
     mme_error::timed_out, false},
};

class RegisterHelpers : public BoardTest,
                        public ::testing::WithParamInterface<std::tuple<Frontend, HelperCase, bool>> {
protected:
    // GetParam() is static and is set before the fixture is built, so it can be used here although
    // the parameter base is not constructed yet.
    RegisterHelpers() : BoardTest(std::get<0>(GetParam())) {}
};

// Each row ends in one of three ways: the value is returned, the fallback is returned, or an
// exception comes with one log line. The request check at the end holds for all three.
TEST_P(RegisterHelpers, ReadWordOutcome) {
    const auto& [frontend, c, withFallback] = GetParam();
    c.arrange(sim, *vorn);
    constexpr uint32_t fallback = 0xFA11BAC4;
    if (!c.error) {
        EXPECT_EQ(withFallback ? TestModule::readWord(*vorn, A, fallback) : TestModule::readWord(*vorn, A),
                  0x12345678u);
        EXPECT_TRUE(log.records().empty()) << log.dump();
    } else if (withFallback && c.fallbackApplies) {
        EXPECT_EQ(TestModule::readWord(*vorn, A, fallback), fallback);
        // A fallback that was used must leave no trace in the log.
        EXPECT_TRUE(log.records().empty()) << log.dump();
    } else {
        // Caught by hand instead of with EXPECT_THROW, because the address and the codes in the
        // exception are checked too.
        try {
            withFallback ? TestModule::readWord(*vorn, A, fallback) : TestModule::readWord(*vorn, A);
            ADD_FAILURE() << "no exception";
        } catch (const CommunicationException& e) {
            EXPECT_EQ(e.address, A);
            EXPECT_EQ(e.code, 1u);
            EXPECT_EQ(e.errorCode, make_error_code(*c.error));
        }
        auto records = log.records();
        // Has to be an ASSERT, since the next lines index into the list.
        ASSERT_EQ(records.size(), 1u) << log.dump();
        EXPECT_EQ(records[0].level, libqelLog::ERROR);
        EXPECT_EQ(records[0].text, readLine(A, make_error_code(*c.error)));
    }
    // One request, never retried. A time-out can beat the board's own record
    // of the swallowed request, so let the board catch up first.
    for (int i = 0; i < 1000 && reads().empty(); ++i) std::this_thread::sleep_for(10ms);
    sim.board().wait_idle();
    auto r = reads();
    // Exactly one read also shows that the fallback form sends nothing extra.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, A);
    EXPECT_EQ(r[0].count(), 1u);
    EXPECT_EQ(r[0].burst(), simboard::Burst::incr);
}

// Two frontends, five rows and both fallback settings make 20 tests.
INSTANTIATE_TEST_SUITE_P(Table, RegisterHelpers,
                         ::testing::Combine(::testing::Values(Frontend::InProcess, Frontend::Pty),
                                            ::testing::ValuesIn(helperCases), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives names such as the frontend's name followed by
                             // "_TimedOut_Fallback"; the suffix keeps the two forms of a row
                             // apart.
                             return std::string(qeltest::frontendName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name + (std::get<2>(info.param) ? "_Fallback" : "");
                         });

class RegisterAccess : public BoardTest {};

TEST_F(RegisterAccess, ReadReturnsAllWordsInOneRequest) {
    // The list fills consecutive words, here 0x200 to 0x210.
    sim.bus().poke(0x200, {1, 2, 3, 4, 5});
    auto words = TestModule::read(*vorn, 0x200, 5);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    auto r = reads();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].count(), 5u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RegisterAccess, ReadErrorThrowsWithLine) {
    // Only the third of the four words fails, yet the whole read throws, and the log line names
    // the start address 0x200 and not 0x208.
    sim.bus().set_status(0x208, 0x208, simboard::STATUS_SLAVE_ERROR);
    EXPECT_THROW(TestModule::read(*vorn, 0x200, 4), CommunicationException);
    EXPECT_EQ(log.count(libqelLog::ERROR, readLine(0x200, make_error_code(mme_error::slave_error))), 1u)
        << log.dump();
}

// Both counts are treated as caller errors: std::invalid_argument is thrown and the board sees no
// request at all. The larger one, 0x200000 words, would be 8 MiB.
TEST_F(RegisterAccess, ZeroAndOversizedCountsAreRefusedBeforeSending) {
    EXPECT_THROW(TestModule::read(*vorn, 0x200, 0), std::invalid_argument);
    EXPECT_THROW(TestModule::read(*vorn, 0x200, 0x200000), std::invalid_argument);
    EXPECT_TRUE(sim.board().requests().empty());
}

TEST_F(RegisterAccess, WriteWordStoresTheValue) {
    TestModule::writeWord(*vorn, 0x300, 0xCAFEF00D);
    EXPECT_EQ(sim.bus().peek(0x300), 0xCAFEF00Du);
    auto requests = sim.board().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].op, simboard::Op::write);
    // The write asks for an answer; that is what lets WriteWordErrors below learn of a failed one.
    EXPECT_TRUE(requests[0].respond());
    EXPECT_EQ(requests[0].data, std::vector<uint32_t>{0xCAFEF00D});
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RegisterAccess, WriteWordErrors) {
    struct {
        std::function<void()> arrange;
        mme_error error;
    } cases[] = {
        {[&] { sim.bus().set_status(0x300, 0x300, simboard::STATUS_SLAVE_ERROR); }, mme_error::slave_error},
        {[&] { sim.bus().unmap(0x300, 0x300); }, mme_error::decode_error},
        {[&] {
             sim.board().add_fault({.action = simboard::Fault::Action::swallow, .op = simboard::Op::write});
             vorn->setTimeout(50ms);
         },
         mme_error::timed_out},
    };
    for (auto& c : cases) {
        // Takes back the status, the faults and the log lines of the row before. The time-out is
        // not restored, so a row added after the last one would also run with 50 ms.
        sim.bus().clear_status();
        sim.board().clear_faults();
        log.clear();
        c.arrange();
        try {
            TestModule::writeWord(*vorn, 0x300, 1);
            ADD_FAILURE() << "no exception";
        } catch (const CommunicationException& e) {
            EXPECT_EQ(e.code, 1u);
            EXPECT_EQ(e.address, 0x300u);
            EXPECT_EQ(e.errorCode, make_error_code(c.error));
        }
        EXPECT_EQ(log.count(libqelLog::ERROR,
                            "Error while writing word @ 0x00000300: " + make_error_code(c.error).message()),
                  1u)
            << log.dump();
    }
}

// All four helpers throw the same exception, even the read with a fallback: a closed link is not
// an error that the fallback covers.
TEST_F(RegisterAccess, ClosedLinkThrowsDisconnectedWithoutLine) {
    vorn->close();
    EXPECT_THROW(TestModule::readWord(*vorn, A), mme_defs::device_disconnected);
    EXPECT_THROW(TestModule::readWord(*vorn, A, 0), mme_defs::device_disconnected);
    EXPECT_THROW(TestModule::read(*vorn, A, 2), mme_defs::device_disconnected);
    EXPECT_THROW(TestModule::writeWord(*vorn, A, 0), mme_defs::device_disconnected);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// A request waiting without time-out is dropped by close: the waiter gets
// device_disconnected, and nothing is logged.
TEST_F(RegisterAccess, RequestDroppedByCloseWhileWaiting) {
    vorn->setTimeout(0ms);
    // Names no operation, so it catches the read as well as the write.
    sim.board().add_fault({.action = simboard::Fault::Action::swallow});
    auto reader = std::async(std::launch::async, [&] { return TestModule::readWord(*vorn, A, 7); });
    auto writer = std::async(std::launch::async, [&] { TestModule::writeWord(*vorn, A, 7); });
    // Both requests must have reached the board before the close. Otherwise a helper could start
    // on a link already closed, which is the case of the test above.
    ASSERT_TRUE(sim.board().wait_requests(2));
    vorn->close();
    // get() rethrows what the helper threw in its thread. Without a time-out it returns only
    // because close ends the wait.
    EXPECT_THROW(reader.get(), mme_defs::device_disconnected);
    EXPECT_THROW(writer.get(), mme_defs::device_disconnected);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// An answer that reports success but carries fewer words than asked for.
TEST_F(RegisterAccess, ShortAnswerThrowsCodeTwo) {
    // Cut after the header and one word: that word (8) is taken as the
    // status, so the read succeeds with no data at all.
    sim.bus().poke(A, simboard::STATUS_OK);
    // Four words kept are three of header and one of data. The fault works for one read, so the
    // second half of the test sets its own.
    sim.board().add_fault({.action = simboard::Fault::Action::short_answer, .op = simboard::Op::read,
                           .times = 1, .keep_words = 4});
    try {
        TestModule::readWord(*vorn, A);
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        // Code 2 marks an answer that is too short; the bus errors and time-outs above carry code
        // 1.
        EXPECT_EQ(e.code, 2u);
        // The pair is bytes received and bytes asked for: none of 4 here, 8 of 16 in the second
        // part.
        EXPECT_EQ(e.values, (std::vector<uint64_t>{0, 4}));
    }
    // Four words asked, two arrive (the third, 8, becomes the status).
    sim.bus().poke(0x200, {11, 22, simboard::STATUS_OK, 44});
    // Six words kept leave 11, 22 and 8 after the header; the 8 is taken as the status, so two
    // data words or 8 bytes remain.
    sim.board().add_fault({.action = simboard::Fault::Action::short_answer, .op = simboard::Op::read,
                           .times = 1, .keep_words = 6});
    try {
        TestModule::read(*vorn, 0x200, 4);
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        EXPECT_EQ(e.code, 2u);
        EXPECT_EQ(e.values, (std::vector<uint64_t>{8, 16}));
        EXPECT_STREQ(e.what(),
                     "Communication error: Read data is less than requested (req 4 words, got 8 bytes). "
                     "(QelErrcode: 2; Addr: 0x200)");
    }
    auto errors = log.records(libqelLog::ERROR);
    ASSERT_EQ(errors.size(), 2u) << log.dump();
    EXPECT_EQ(errors[1].text,
              "Error while reading word @ 0x00000200: Communication error: Read data is less than requested (req 4 "
              "words, got 8 bytes). (QelErrcode: 2; Addr: 0x200)");
}

// Four threads share one link; an answer handed to the wrong thread would show as a wrong value,
// because each address holds its own multiple of 3.
TEST_F(RegisterAccess, ConcurrentHelpersOnOneLink) {
    for (uint32_t i = 0; i < 64; ++i) sim.bus().poke(0x1000 + 4 * i, i * 3);
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (uint32_t i = 0; i < 64; ++i) {
                // Worker t starts 16 * t words further on and wraps at 64, so the workers read
                // different addresses at the same time and still cover all of them.
                const uint32_t a = 0x1000 + 4 * ((i + 16 * t) % 64);
                if (TestModule::readWord(*vorn, a) != ((a - 0x1000) / 4) * 3) return false;
                // Each worker writes to a word of its own, so the last value must be 63 whatever
                // the timing.
                TestModule::writeWord(*vorn, 0x2000 + 4 * t, i);
            }
            return true;
        }));
    // get() also brings out an exception thrown in the worker.
    for (auto& w : workers) EXPECT_TRUE(w.get());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(sim.bus().peek(0x2000 + 4 * t), 63u);
}

// ---- identity checks and versions ----

class ModuleChecks : public BoardTest {};

TEST_F(ModuleChecks, PresenceAndTypeIdentifier) {
    sim.bus().poke(0x4000, TestModule::TID);
    TestModule present(*vorn, 0, backend, nullptr, makeNode(TestModule::TID, 0x01000000, 0x4000));
    EXPECT_TRUE(present.isPresent());
    EXPECT_NO_THROW(present.checkPresence());
    EXPECT_NO_THROW(present.checkTypeID());
    EXPECT_TRUE(log.records().empty()) << log.dump();

    sim.bus().poke(0x5000, 0xDEADBEEF);
    // The identifier in the node and the word on the bus are both wrong, and differently, so the
    // log lines show which of them each check uses.
    TestModule absent(*vorn, 0, backend, nullptr, makeNode(0x11111111, 0x01000000, 0x5000));
    EXPECT_FALSE(absent.isPresent());
    EXPECT_THROW(absent.checkPresence(), not_present);
    // Presence compares the word on the bus with typeID() and ignores the identifier in the node.
    // The count is 2 because isPresent and checkPresence log one line each.
    EXPECT_EQ(log.count(libqelLog::ERROR, "Bad magic at address 0x00005000: got 0xdeadbeef instead of 0x7e570001"),
              2u)
        << log.dump();
    log.clear();
    try {
        absent.checkTypeID();
        ADD_FAILURE() << "no exception";
    } catch (const BadMagicException& e) {
        EXPECT_EQ(e.address, 0x5000u);
        // The exception carries 0 here; the identifier from the node, 0x11111111, appears only in
        // the log line.
        EXPECT_EQ(e.got, 0u);
    }
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "Allocated module with bad typeID. Created class with TID = 0x7e570001 but got TID = "
                        "0x11111111"),
              1u)
        << log.dump();
}

// A failed read says nothing about presence, so the communication error comes through as it is,
// without not_present and without a "Bad magic" line.
TEST_F(ModuleChecks, PresenceReadErrorPropagates) {
    sim.bus().unmap(0x6000, 0x6000);
    TestModule module(*vorn, 0, backend, nullptr, makeNode(TestModule::TID, 0x01000000, 0x6000));
    EXPECT_THROW(module.checkPresence(), CommunicationException);
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Bad magic"), 0u);
}

TEST_F(ModuleChecks, MembersReferToTheNode) {
    auto node = makeNode(TestModule::TID, 0x01002003, 0x7000);
    TestModule parent(*vorn, 0, backend, nullptr, node);
    TestModule child(*vorn, 3, backend, &parent, node);
    // Compares addresses, not values: the members are references into the node, so a change to the
    // node is seen through the module.
    EXPECT_EQ(&child.hwAddr, &node->hwAddr);
    EXPECT_EQ(&child.hardwareVersion, &node->version);
    EXPECT_EQ(child.hardwareVersion, Version(1, 2, 3));
    EXPECT_STREQ(child.name(), "Test module");
    EXPECT_EQ(child.typeID(), TestModule::TID);
    // The module keeps the record alive on its own.
    std::weak_ptr<Node> weak = node;
    // Parent and child still share ownership, which the references above depend on; without it
    // hwAddr would dangle after this line.
    node.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(child.hwAddr, 0x7000u);
}

// The members refer into the node, so a module cannot exist without one.
TEST_F(ModuleChecks, NullNodeIsRefused) {
    EXPECT_THROW(TestModule(*vorn, 0, backend, nullptr, nullptr), std::invalid_argument);
}

// A version word holds 8 bits of major number and twice 12 bits below it. 0x03002005 splits into
// 03, 002 and 005; 0x01FFFFFF gives 1 and twice 0xFFF = 4095.
TEST(Version, PrintedForm) {
    EXPECT_EQ(Version::fromWord(0x03002005).to_string(), "v3.2.5");
    EXPECT_EQ(Version::fromWord(0xFF000000).to_string(), "v255.0.0");
    EXPECT_EQ(Version::fromWord(0x01FFFFFF).to_string(), "v1.4095.4095");
    EXPECT_EQ(Version(6, 0, 0).to_string(), "v6.0.0");
    const Node node(1, 0x0A00B00C, 2, 3);
    EXPECT_EQ(node.version, Version(10, 11, 12));
}

TEST_F(ModuleChecks, MajorMismatchLogsTwoLinesMinorIsSilent) {
    // Hardware 1.5.7 against software 1.0.0: only the major numbers are compared.
    TestModule sameMajor(*vorn, 0, backend, nullptr, makeNode(TestModule::TID, 0x01005007, 0x1000));
    EXPECT_TRUE(log.records().empty()) << log.dump();
    // Major 3 against 2 is logged but not refused; the constructor still finishes.
    TestModule otherMajor(*vorn, 0, backend, nullptr, makeNode(TestModule::TID, 0x03000000, 0x1000),
                          Version(2, 0, 0));
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].level, libqelLog::ERROR);
    // The address is padded with blanks to eight places, not with zeros as in the other messages.
    EXPECT_EQ(records[0].text,
              "Ignoring major version mismatch for module @ 0x    1000 : Hardware: v3.0.0 Software: v2.0.0.");
    EXPECT_EQ(records[1].level, libqelLog::ERROR);
    EXPECT_EQ(records[1].text, "\tThis module will probably not work properly.");
    // The constructor touches no register.
    EXPECT_TRUE(sim.board().requests().empty());
}

// ---- metadata ----

TEST(Metadata, Words) {
    qeltest::LogCapture log;
    auto node = makeNode(1, 0, 0x40, {10, 20, 30});
    EXPECT_EQ(node->getMetadata(2), 30u);
    EXPECT_TRUE(log.records().empty());
    // Three words have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_THROW(node->getMetadata(3), std::out_of_range);
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "Not enough metadata for module at 0x00000040, failed access to metadata with index 3"),
              1u)
        << log.dump();
}

TEST(Metadata, Strings) {
    qeltest::LogCapture log;
    auto node = makeNode(1, 0, 0x40, {0x41424344, 0x45000000});
    // Characters are taken from the high byte down: 0x41424344 is "ABCD", and the fifth comes from
    // the top of the next word.
    EXPECT_EQ(node->getMetadataString(0, 5), "ABCDE");
    // The length is the count asked for and a NUL does not end the string. The expected value is
    // built with an explicit length for the same reason.
    EXPECT_EQ(node->getMetadataString(0, 6), std::string("ABCDE\0", 6));
    EXPECT_EQ(node->getMetadataString(0, 8), std::string("ABCDE\0\0\0", 8));
    EXPECT_EQ(node->getMetadataString(1, 1), "E");
    EXPECT_EQ(node->getMetadataString(0, 0), "");
    // With a count of 0 no word is needed, so even an index past the end is accepted without a log
    // line.
    EXPECT_EQ(node->getMetadataString(7, 0), "");
    EXPECT_TRUE(log.records().empty());
}

// The first line names the first word that is missing, the second the index where the string
// starts. From word 1, 5 characters need words 1 and 2, and 2 is missing; from word 0, 9
// characters need three words, and again 2 is missing. A start past the end is itself the missing
// word. The huge values check that rounding up to words and adding the start do not wrap around to
// a small number.
TEST(Metadata, MissingStringWordsLogBothLines) {
    qeltest::LogCapture log;
    auto node = makeNode(1, 0, 0x40, {0x41424344, 0x45000000});
    struct {
        std::size_t first, count, missing;
    } cases[] = {
        {1, 5, 2},
        {0, 9, 2},
        {5, 1, 5},
        // Counts far beyond the words: refused before anything is allocated.
        {0, std::numeric_limits<std::size_t>::max(), 2},
        {1, std::size_t{1} << 40, 2},
        {std::numeric_limits<std::size_t>::max(), 4, std::numeric_limits<std::size_t>::max()},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_THROW(node->getMetadataString(c.first, c.count), std::out_of_range);
        auto lines = log.records(libqelLog::ERROR);
        // Both lines are read by index below, so the test stops here if one is absent.
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        EXPECT_EQ(lines[0].text,
                  "Not enough metadata for module at 0x00000040, failed access to metadata with index " +
                      std::to_string(c.missing));
        EXPECT_EQ(lines[1].text,
                  "Not enough metadata for module at 0x00000040, failed access to metadata with index " +
                      std::to_string(c.first));
    }
}

TEST(Metadata, NullAlias) {
    EXPECT_EQ(Node::NULLALIAS, 0xFFFFFFFFu);
}

}  // namespace

}  // namespace software_module_test
