// The flash controller's request engine against the simulated board: the
// error category, construction from metadata, status pushes and their
// timing, register access, and the object's end.

#include "updater_rig.h"

#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "qelexceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace updater_v4_requests_test {

using namespace updatertest;
using namespace std::chrono_literals;
using simboard::FlashModel;
using simboard::FlashPart;
using V4 = BitstreamUpdaterModule_v4;
using Access = BitstreamUpdaterModule_v4TestAccess;

namespace {

// The flash controller's address on the simulated board. Requests are written at offsets from it,
// such as 0x30 and 0x34, and status pushes come from BASE + 0x10, which is the 0x00070010 seen in
// the log texts below.
constexpr uint32_t BASE = 0x00070000;

using GenericV4 = V4;

// Restores the request time-out when it goes.
struct RequestTimeout {
    // The setting outlives the module that uses it, so a test holds this guard on its stack and
    // the destructor's zero takes the override away even when an ASSERT leaves early. A guard
    // doesn't remember an earlier value, so guards are not nested.
    explicit RequestTimeout(std::chrono::nanoseconds t) { qel_test::setFlashRequestTimeout(t); }
    ~RequestTimeout() { qel_test::setFlashRequestTimeout(std::chrono::nanoseconds(0)); }
};

// ---------------------------------------------------------------------------
// Category

TEST(FlashErrorCategory, MessagesAndConditions) {
    const auto& cat = BitstreamUpdaterModule_v4_errorCategory::instance();
    EXPECT_STREQ(cat.name(), "Bitstream updater v4");
    // The index is the error value: 2 is a write error, 6 a time-out. The last entry, 7, lies past
    // the defined errors and shows the fallback text, which -1 gets too.
    const char* messages[] = {"No errors",       "Unkwnon error",        "SPI write error",
                              "SPI erase error", "In-FPGA verify error", "SPI memory busy",
                              "Timeout waiting module response", "Unknown error"};
    for (int v = 0; v <= 7; ++v) EXPECT_EQ(cat.message(v), messages[v]) << v;
    EXPECT_EQ(cat.message(-1), "Unknown error");
    // Values without a generic counterpart map to themselves in this same category. Write and
    // erase errors (2 and 3) compare equal to io_error and busy (5) to device_or_resource_busy, so
    // callers can test for the standard conditions.
    for (int v : {-1, 0, 1, 4, 6, 7}) EXPECT_EQ(cat.default_error_condition(v), std::error_condition(v, cat)) << v;
    EXPECT_EQ(cat.default_error_condition(2), std::errc::io_error);
    EXPECT_EQ(cat.default_error_condition(3), std::errc::io_error);
    EXPECT_EQ(cat.default_error_condition(5), std::errc::device_or_resource_busy);
    // The enumerator converts implicitly to std::error_code. Categories are compared by address,
    // so the conversion must yield the one shared instance and not a second object of the same
    // type.
    const std::error_code ec = V4::error::VERIFY_ERROR;
    EXPECT_EQ(&ec.category(), &cat);
    EXPECT_EQ(V4::make_error_code(V4::error::RESPONSE_TIMEOUT), std::error_code(6, cat));
}

// ---------------------------------------------------------------------------
// Construction

class V4Test : public ::testing::Test {
protected:
    V4Test() : flash(rig.flash(config())) {}
    virtual FlashModel::Config config() { return {.base = BASE}; }
    // The flash is already on the board at this point, because the constructor's initializers add
    // it before the link is opened.
    void SetUp() override { rig.open(); }

    // The words argument sets how many metadata words the node carries. The module is given the
    // rig's link and backend, so it must be gone before the rig is.
    std::unique_ptr<GenericV4> make(std::size_t words = 10) {
        return std::make_unique<GenericV4>(rig.vorn(), 0, rig.backend, nullptr, rig.node(flash, words), 0);
    }

    // Declared before flash, which refers into it: members are built in this order and destroyed
    // in reverse.
    UpdaterRig rig;
    FlashModel& flash;
    qeltest::LogCapture log;
};

TEST_F(V4Test, SizesFromMetadata) {
    auto m = make();
    // The sizes nest: 8 MiB of memory, 256-byte pages, 16 pages to a sector and 16 sectors to a
    // block. The erase and write cases further down pick their addresses by these sizes.
    EXPECT_EQ(m->memorySize, 8u << 20);
    EXPECT_EQ(m->pageSize, 256u);
    EXPECT_EQ(m->sectorSize, 4096u);
    EXPECT_EQ(m->blockSize, 65536u);
    EXPECT_FALSE(m->unlock);
    EXPECT_EQ(m->progress(), 0u);
    EXPECT_STREQ(m->name(), "Bitstream updater");
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Created BitstreamUpdaterModule_v4"), 1u);
    // A module built from this metadata supports no protected region, so both the getter and the
    // setter must throw instead of returning a made-up range.
    EXPECT_THROW(m->getProtectedRegion(), std::runtime_error);
    EXPECT_THROW(m->setProtectedRegion(0, 4096), std::runtime_error);
}

struct MetaCase {
    const char* name;
    uint32_t memory, page, sector, block;
    const char* error;  // null: accepted
};

// Each row breaks one rule, and the expected text tells which check has to fire. A page of 6 also
// fails to divide 1 << 20 (remainder 4), so the page checks must come before the memory check.
// Zero is a multiple of 4 and needs a check of its own. A sector of 1000 leaves 232 over 256. A
// sector or block size of zero means there are none and is accepted, as the last row shows.
const MetaCase metaCases[] = {
    {"PageNotMultipleOf4", 1 << 20, 6, 0, 0, "Page size should be multiple of 4"},
    {"PageZero", 1 << 20, 0, 0, 0, "Page size can't be 0"},
    {"SectorNotMultiple", 1 << 20, 256, 1000, 0, "Sector size is not multiple of page size"},
    {"BlockNotMultiple", 1 << 20, 256, 0, 1000, "Block size is not multiple of page size"},
    {"MemoryNotMultiple", (1 << 20) + 4, 256, 4096, 65536, "Memory size is not multiple of page size"},
    {"NoSectorsNoBlocks", 1 << 20, 256, 0, 0, nullptr},
};

class V4Metadata : public ::testing::TestWithParam<MetaCase> {};

TEST_P(V4Metadata, CheckedAtConstruction) {
    const MetaCase& c = GetParam();
    UpdaterRig rig;
    auto& flash = rig.flash({.base = BASE});
    rig.open();
    auto node = rig.node(flash);
    // Words 0 to 3 are memory, page, sector and block size. They are overwritten after the node is
    // made, so the remaining words stay valid and a failure can come from these four alone.
    node->metadata[0] = c.memory;
    node->metadata[1] = c.page;
    node->metadata[2] = c.sector;
    node->metadata[3] = c.block;
    if (!c.error) {
        EXPECT_NO_THROW(GenericV4(rig.vorn(), 0, rig.backend, nullptr, node, 0));
        return;
    }
    try {
        GenericV4 m(rig.vorn(), 0, rig.backend, nullptr, node, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
    // Nothing left registered: a module made afterwards gets the pushes.
    node->metadata = flash.metadata();
    // A callback left behind by the failed constructor would still own the push address. This
    // module's request would then time out, as in RangeTakenByAnother, instead of returning
    // success.
    GenericV4 m(rig.vorn(), 0, rig.backend, nullptr, node, 0);
    EXPECT_FALSE(Access::sendRequest(m, 0x30, 0));
}

INSTANTIATE_TEST_SUITE_P(Flash, V4Metadata, ::testing::ValuesIn(metaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(V4Test, FiveMetadataWordsAreTooFew) {
    EXPECT_THROW(make(5), std::out_of_range);
}

// Construction survives a push address that is already claimed: it logs an error and carries on.
// Requests still reach the flash, but their status goes to the other callback, so each one times
// out.
TEST_F(V4Test, RangeTakenByAnother) {
    std::atomic<int> otherPushes{0};
    ASSERT_FALSE(rig.vorn().setRangeCallback(
        BASE + 0x10, BASE + 0x10,
        [&](uint32_t, std::vector<uint32_t>, mme_common::BurstType, std::error_code, uint32_t) { ++otherPushes; }, {}));
    RequestTimeout timeout(200ms);
    {
        auto m = make();
        EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Can't receive flash status pushed to 0x00070010: "), 1u)
            << log.dump();
        EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::RESPONSE_TIMEOUT);
        EXPECT_TRUE(waitFor([&] { return otherPushes == 1; }));
    }
    // The module is destroyed by now. It must not have removed a registration that it didn't own,
    // so the other callback still gets this push.
    flash.push_spontaneous(0);
    EXPECT_TRUE(waitFor([&] { return otherPushes == 2; }));
    // The callback holds a reference to the local counter, while the rig lives on until the
    // fixture is destroyed. It has to be removed before the counter goes.
    rig.vorn().deleteRangeCallback(BASE + 0x10);
}

// ---------------------------------------------------------------------------
// Status decoding, through the board's pushes

struct StatusCase {
    uint32_t word;
    std::error_code expected;
};

TEST_F(V4Test, StatusWordsDecode) {
    auto m = make();
    // Several bits may be set, and the first match wins in this order: busy (bit 0), erase (bit
    // 2), verify (bit 3), write (bit 1). So 0x03 is busy although the write bit is set, 0x0C is an
    // erase error, and 0x0A = 8 + 2 is a verify error. A word with none of these bits, such as
    // 0x10, is unknown, and zero is success.
    const StatusCase cases[] = {
        {0x00, {}},
        {0x01, V4::error::MEMORY_BUSY},
        {0x03, V4::error::MEMORY_BUSY},
        {0x04, V4::error::ERASE_ERROR},
        {0x0C, V4::error::ERASE_ERROR},
        {0x08, V4::error::VERIFY_ERROR},
        {0x0A, V4::error::VERIFY_ERROR},
        {0x02, V4::error::WRITE_ERROR},
        {0x10, V4::error::UNKNOWN_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The log is emptied for each word, so the counts below belong to one request. The
        // response must be queued before the request that will consume it.
        log.clear();
        flash.next_response({.status = c.word});
        const std::error_code ec = Access::sendRequest(*m, 0x30, 0);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(log.count(libqelLog::ERROR, "Autopush called, but BUSY bit is set"), (c.word & 1) ? 1u : 0u);
        if (c.expected)
            EXPECT_EQ(log.count(libqelLog::ERROR, "sendRequest got response error: " + c.expected.message()), 1u);
        EXPECT_EQ(log.count(libqelLog::TRACE, "Sending request to 0x00000030, data: 0x00000000"), 1u);
        EXPECT_EQ(log.countContaining(libqelLog::TRACE,
                                      fmt::format("Received autopush, addr 0x00070010 - len: 1 words - status: No "
                                                  "errors - first word: 0x{:08}",
                                                  c.word)),
                  1u)
            << log.dump();
    }
}

TEST_F(V4Test, TwoWordPushUsesItsFirstWord) {
    auto m = make();
    // A push of the wrong length is reported but not discarded. Its first word, 0x08, still
    // decides the result; dropping the push would turn a known error into a time-out.
    flash.next_response({.timing = FlashModel::Timing::two_words, .status = 0x08});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::VERIFY_ERROR);
    EXPECT_EQ(log.count(libqelLog::WARN, "Unexpected data len (expected 1)"), 1u);
}

TEST_F(V4Test, ErrorStatusPushIsDecidedByItsWord) {
    auto m = make();
    // The push carries an error code of its own beside the data. The request ignores that code and
    // decodes the word: 0 is success and 0x04 an erase error.
    flash.next_response({.timing = FlashModel::Timing::error_status, .status = 0});
    EXPECT_FALSE(Access::sendRequest(*m, 0x30, 0));
    flash.next_response({.timing = FlashModel::Timing::error_status, .status = 0x04});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::ERASE_ERROR);
}

// ---------------------------------------------------------------------------
// Push timing

struct TimingCase {
    const char* name;
    FlashModel::Response response;
    std::error_code expected;
    // Sets the link's own time-out to zero for the request, which is separate from the request
    // time-out.
    bool linkTimeoutZero = false;
    // The status stays held until a helper thread releases it, because the test's own thread is
    // blocked in sendRequest.
    bool release = false;
};

// The first two rows push the status before the write has been answered, so it must be stored
// until the sender starts waiting; otherwise the request would time out. The 100 ms delay is well
// inside the 2 s allowed, and the last row uses up all of it.
const TimingCase timingCases[] = {
    {"BeforeTheWritesAnswer", {.timing = FlashModel::Timing::in_write_hook, .status = 0x08}, V4::error::VERIFY_ERROR},
    {"BeforeTheWritesAnswerNoLinkTimeout", {.timing = FlashModel::Timing::in_write_hook, .status = 0x08},
     V4::error::VERIFY_ERROR, true},
    {"AfterTheAnswer", {.status = 0x04}, V4::error::ERASE_ERROR},
    {"Delayed", {.timing = FlashModel::Timing::delayed, .delay = 100ms, .status = 0x02}, V4::error::WRITE_ERROR},
    {"HeldAndReleased", {.timing = FlashModel::Timing::held, .status = 0}, {}, false, true},
    {"Never", {.timing = FlashModel::Timing::never}, V4::error::RESPONSE_TIMEOUT},
};

class PushTiming : public V4Test, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(PushTiming, RequestGetsItsStatus) {
    const TimingCase& c = GetParam();
    RequestTimeout timeout(2s);
    auto m = make();
    // Changed after construction, so that the module is set up under the link's ordinary time-out.
    if (c.linkTimeoutZero) rig.vorn().setTimeout(0ms);
    flash.next_response(c.response);
    std::thread releaser;
    if (c.release)
        releaser = std::thread([&] {
            // There is nothing to release until the request has reached the flash. The pause after
            // it gives the sender time to enter its wait, so the release wakes a waiting thread.
            waitFor([&] { return flash.requests().size() == 1; });
            std::this_thread::sleep_for(20ms);
            flash.release_held();
        });
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), c.expected);
    if (releaser.joinable()) releaser.join();
    if (c.expected == V4::error::RESPONSE_TIMEOUT) {
        EXPECT_EQ(log.count(libqelLog::ERROR, "Timed out while waiting response"), 1u);
    }
    // The module is destroyed after this line and its destructor still talks to the board, so the
    // link needs a usable time-out again.
    rig.vorn().setTimeout(5s);
}

INSTANTIATE_TEST_SUITE_P(Flash, PushTiming, ::testing::ValuesIn(timingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A status carries nothing that ties it to its request, so the module remembers that one is
// outstanding. The second request first waits for that status, drops it with a warning, and then
// takes its own. Without this, the late 0 would report success for an operation that failed
// verification.
TEST_F(V4Test, LatePushNeverAnswersTheNextRequest) {
    RequestTimeout timeout(1s);
    auto m = make();
    // The first request's status (success) is held past its time-out and
    // released while the second request is under way; the second request's
    // own status is a verify error.
    flash.next_responses({{.timing = FlashModel::Timing::held, .status = 0}, {.status = 0x08}});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::RESPONSE_TIMEOUT);
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        flash.release_held();
    });
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::VERIFY_ERROR);
    release.join();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "of an earlier request that timed out"), 1u) << log.dump();
    // A third request succeeds, which shows that neither earlier status is still stored.
    EXPECT_FALSE(Access::sendRequest(*m, 0x30, 0));
}

// Waiting for an outstanding status has a limit. The second request waits up to the time-out, logs
// that it goes on, and then gets its own write error, so one lost push doesn't block the module
// for good.
TEST_F(V4Test, LatePushThatNeverComes) {
    RequestTimeout timeout(1s);
    auto m = make();
    flash.next_response({.timing = FlashModel::Timing::never});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::RESPONSE_TIMEOUT);
    flash.next_response({.status = 0x02});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::WRITE_ERROR);
    EXPECT_EQ(log.count(libqelLog::WARN, "The status of an earlier request that timed out never came; going on"), 1u)
        << log.dump();
}

TEST_F(V4Test, ExtraPushesAreDropped) {
    auto m = make();
    flash.next_response({.timing = FlashModel::Timing::twice, .status = 0});
    EXPECT_FALSE(Access::sendRequest(*m, 0x30, 0));
    // Two surplus pushes now exist: the second one from the request above and this one. Either
    // must leave exactly one warning, whichever of the two texts it is, so the sum is 2.
    flash.push_spontaneous(0x04);
    // The second push of the request finds it done, or (when it overtakes the
    // waiter) replaces the first before it is taken.
    EXPECT_TRUE(waitFor([&] {
        return log.countContaining(libqelLog::WARN, "that no request waits for") +
                   log.count(libqelLog::WARN, "Received status from hardware, but previous status was not consumed") ==
               2;
    })) << log.dump();
    // If the spontaneous 0x04 had been kept, this request would report an erase error instead of
    // its own verify error.
    flash.next_response({.status = 0x08});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::VERIFY_ERROR);
    EXPECT_FALSE(Access::sendRequest(*m, 0x30, 0));
}

// ---------------------------------------------------------------------------
// Flash registers

TEST_F(V4Test, ReadRegKeepsTheLowByte) {
    auto m = make();
    // The two values differ so that a mix-up of the registers would show.
    flash.set_registers(0xA5, 0x3C);
    EXPECT_EQ(m->readReg(V4::STATUS).to_ulong(), 0xA5u);
    EXPECT_EQ(m->readReg(V4::CONFIG).to_ulong(), 0x3Cu);
    // The copy words carry more than a byte.
    uint32_t status = 0;
    // Read straight over the bus, past the module, to prove that the word really has bits above
    // the low byte and that readReg had something to mask.
    EXPECT_EQ(rig.sim.bus().read(BASE + 0x40, status), FlashModel::COPY_JUNK | 0xA5u);
}

TEST_F(V4Test, WriteRegNeedsUnlock) {
    auto m = make();
    // Construction may cause traffic of its own. Clearing the record here makes the empty lists
    // below prove that the refusal comes before anything is sent.
    rig.sim.board().clear_requests();
    try {
        m->writeReg(V4::STATUS, 0x1C);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Dangerous operations not permitted - If you are sure, unlock memory first");
    }
    EXPECT_TRUE(rig.sim.board().requests().empty());
    EXPECT_TRUE(flash.requests().empty());
}

TEST_F(V4Test, WriteRegKeepsTheOtherRegister) {
    auto m = make();
    // The config value is nonzero, so overwriting it with a default would be noticed.
    flash.set_registers(0x00, 0x42);
    m->unlock = true;
    rig.sim.board().clear_requests();
    m->writeReg(V4::STATUS, 0x1C);
    EXPECT_EQ(flash.status_reg(), 0x1C);
    EXPECT_EQ(flash.config_reg(), 0x42);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& r : rig.sim.board().requests())
        if (r.op == simboard::Op::write) writes.emplace_back(r.address - BASE, r.data.at(0));
    // The order matters. The request at 0x30 refreshes the copies of both registers, the write to
    // 0x40 changes the status copy alone, and the request at 0x34 stores both. Without the first
    // step a stale config copy would replace 0x42.
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x30, 0}, {0x40, 0x1C}, {0x34, 0}}));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Wrote 0x0000001c to 0x00070040"), 1u);
}

// sendRequest returns an error code, but readReg returns the register value and has no room for
// one, so it throws with the code's message.
TEST_F(V4Test, FailingRegisterRequestThrows) {
    RequestTimeout timeout(100ms);
    auto m = make();
    flash.next_response({.timing = FlashModel::Timing::never});
    try {
        m->readReg(V4::STATUS);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting module response");
    }
}

// ---------------------------------------------------------------------------
// Lifetime

TEST_F(V4Test, DestructionUnderAFloodOfPushes) {
    // The destructor must withdraw from the pushes while they are still arriving on another
    // thread. A callback that ran on after the object's end would touch freed memory.
    auto m = make();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) flash.push_spontaneous(0);
    });
    std::this_thread::sleep_for(20ms);
    m.reset();
    // Set after the reset, so the flood overlaps the whole destruction. The thread has to be
    // joined before the flag and the flash reference go out of scope.
    stop = true;
    flood.join();
    EXPECT_TRUE(rig.sim.board().wait_idle());
}

TEST_F(V4Test, DestructionAfterUnplugWarns) {
    auto m = make();
    rig.sim.unplug();
    // The host notices the loss a little after the plug is pulled, and the destructor must meet a
    // link already known to be down.
    ASSERT_TRUE(waitFor([&] { return !rig.vorn().isConnected(); }));
    log.clear();
    // A destructor that lets an exception out ends the program, so the failed restoring of options
    // is logged as a warning instead.
    EXPECT_NO_THROW(m.reset());
    EXPECT_EQ(log.count(libqelLog::WARN,
                        "Can't propertly restore module default options for Bitstream updater at 0x00070000: "
                        "Communication device not connected"),
              1u)
        << log.dump();
}

TEST_F(V4Test, UnplugDuringAWait) {
    // Far longer than the test waits: only the lost link can end the request
    // in time.
    RequestTimeout timeout(3 * qel_test::answerTimeout);
    auto m = make();
    flash.next_response({.timing = FlashModel::Timing::never});
    // The call blocks until the link is lost, so it runs on its own thread and the future later
    // hands over its exception.
    auto request = std::async(std::launch::async, [&] { return Access::sendRequest(*m, 0x30, 0); });
    ASSERT_TRUE(waitFor([&] { return flash.requests().size() == 1; }));
    std::this_thread::sleep_for(20ms);  // the write's answer reaches the host, which then waits
    rig.sim.unplug();
    // The request may wait three times as long as this, so being ready here proves that the lost
    // link woke it and not its time-out.
    ASSERT_EQ(request.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(request.get(), mme_defs::device_disconnected);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timed out while waiting response"), 0u) << log.dump();
    ASSERT_TRUE(waitFor([&] { return !rig.vorn().isConnected(); }));
    // With the link already down, a new request fails at once with the same exception.
    EXPECT_THROW(Access::sendRequest(*m, 0x30, 0), mme_defs::device_disconnected);
}

TEST_F(V4Test, UnplugWhileAnEarlierStatusIsAwaited) {
    // Short, because this first time-out has to run out in full just to leave a status
    // outstanding.
    RequestTimeout timeout(300ms);
    auto m = make();
    flash.next_response({.timing = FlashModel::Timing::never});
    EXPECT_EQ(Access::sendRequest(*m, 0x30, 0), V4::error::RESPONSE_TIMEOUT);
    // The next request first waits for the late status, up to the (now long)
    // time-out.
    qel_test::setFlashRequestTimeout(3 * qel_test::answerTimeout);
    auto request = std::async(std::launch::async, [&] { return Access::sendRequest(*m, 0x30, 0); });
    // Waiting for the earlier status shows nothing on the board that could be polled, so a fixed
    // pause has to do.
    std::this_thread::sleep_for(20ms);
    rig.sim.unplug();
    ASSERT_EQ(request.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(request.get(), mme_defs::device_disconnected);
    // The count is still the first request's: the second was ended in its preliminary wait and
    // wrote nothing to the flash.
    EXPECT_EQ(flash.requests().size(), 1u);
}

// Every flash operation whose status push is withheld when the link is then
// lost: each ends at once with the lost link's error, none with a time-out
// or an error of its own ("SPI read error", "Timeout waiting module
// response").
struct LostLinkCase {
    const char* name;
    std::function<void(V4&)> operation;
};

// Each operation stops at its first request, whose status is withheld. The arguments choose
// different paths: 0x1000 and 0x10000 start the second sector and the second block, 0x20000 covers
// two whole blocks, 100 and 200 lie on no sector boundary, and 1000 bytes of image need four
// pages.
const LostLinkCase lostLinkCases[] = {
    {"ReadPage", [](V4& m) { m.read(0x100, 8); }},
    {"WritePage", [](V4& m) { (void)m.write(0, pattern(256), false); }},
    {"SectorErase", [](V4& m) { (void)m.sectorErase(0x1000); }},
    {"BlockErase", [](V4& m) { (void)m.blockErase(0x10000); }},
    {"AlignedRangeErase", [](V4& m) { (void)m.rangeErase(0, 0x20000); }},
    {"UnalignedRangeErase", [](V4& m) { (void)m.rangeErase(100, 200); }},
    {"ReadReg", [](V4& m) { (void)m.readReg(V4::CONFIG); }},
    {"WriteReg", [](V4& m) { m.writeReg(V4::STATUS, 0); }},
    {"ImageWrite",
     [](V4& m) {
         std::istringstream in(text(pattern(1000)));
         (void)m.write(in, BitstreamUpdaterModule::fileFormat::BIN, 0);
     }},
};

class LostLinkDuringAWait : public V4Test, public ::testing::WithParamInterface<LostLinkCase> {};

TEST_P(LostLinkDuringAWait, EndsAtOnceWithTheLostLinkError) {
    RequestTimeout timeout(3 * qel_test::answerTimeout);
    auto m = make();
    // The register write is refused on a locked module before any request is sent, and the wait
    // for one below would then fail.
    m->unlock = true;
    flash.next_response({.timing = FlashModel::Timing::never});
    auto operation = std::async(std::launch::async, [&] { GetParam().operation(*m); });
    ASSERT_TRUE(waitFor([&] { return flash.requests().size() == 1; }));
    std::this_thread::sleep_for(20ms);
    rig.sim.unplug();
    ASSERT_EQ(operation.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_THROW(operation.get(), mme_defs::device_disconnected);
    // Nothing follows the lost request: no retry, no next page and no further erase.
    EXPECT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timed out while waiting response"), 0u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Flash, LostLinkDuringAWait, ::testing::ValuesIn(lostLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace updater_v4_requests_test
