// The I2C bridge against the simulated board: construction, bus addresses,
// the status word's codes, transfer errors, refused addresses, the error
// category, a lost link, chip parents, and several threads on one bridge.

#include "iic/eeprom_model.h"
#include "iic_rig.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace iic_bridge_test {

using namespace std::chrono_literals;
using namespace iictest;
using simboard::IicAnswer;
using simboard::Op;

namespace {

/// A chip that answers every read with its bytes and takes every write.
class EchoChip : public simboard::IicChip {
public:
    // Pass a shorter or longer list to control what reads return. The register number plays no
    // part, so a test can't tell from the bytes which register was asked for.
    explicit EchoChip(std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44}) : bytes(std::move(bytes)) {}
    // Each write replaces the bytes of the one before, so `written` shows the latest transfer and
    // not a history.
    IicAnswer write(uint16_t, uint8_t, std::span<const uint8_t> b) override {
        std::lock_guard lock(mutex);
        written.assign(b.begin(), b.end());
        return IicAnswer::ack;
    }
    IicAnswer read(uint16_t, uint8_t, std::span<uint8_t> out) override {
        std::lock_guard lock(mutex);
        // Every read starts at bytes[0], and positions past the list give 0. A 17-byte read of the
        // default chip gives 0x11, 0x22, 0x33, 0x44 and then thirteen zeros.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < bytes.size() ? bytes[i] : 0;
        return IicAnswer::ack;
    }
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> written;
};

/// A chip that refuses everything with a NACK.
class NackChip : public simboard::IicChip {
public:
    IicAnswer write(uint16_t, uint8_t, std::span<const uint8_t>) override { return IicAnswer::nack; }
    IicAnswer read(uint16_t, uint8_t, std::span<uint8_t>) override { return IicAnswer::nack; }
};

// A null pointer becomes an empty vector, so a read that hands back no data fails the comparison
// instead of crashing the test run.
std::vector<uint32_t> wordsOf(const std::unique_ptr<std::vector<uint32_t>>& v) { return v ? *v : std::vector<uint32_t>{}; }

}  // namespace

// ---- construction ----

TEST(IicBridge, ConfigurationBitGivesTheAddressLength) {
    struct Case {
        uint32_t config;
        IIC2AXI::AddrLen expected;
    };
    // Bit 2 alone decides. 0xFFFFFFFB has every other bit set and still means 10-bit, so a check
    // for a non-zero word would fail here, and 0xFFFFFFFF shows that the extra bits don't disturb
    // a 7-bit answer.
    for (const Case c : {Case{0x4, IIC2AXI::ADDR_7BIT}, Case{0x0, IIC2AXI::ADDR_10BIT}, Case{0xFFFFFFFB, IIC2AXI::ADDR_10BIT},
                         Case{0xFFFFFFFF, IIC2AXI::ADDR_7BIT}}) {
        IicRig rig;
        // A plain word at +0x408 instead of the model's.
        rig.sim.bus().add_hooks(BRIDGE_ADDR + 0x408, BRIDGE_ADDR + 0x408,
                                [&](uint32_t, uint32_t&) { return c.config; });
        rig.load();
        ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
        EXPECT_EQ(rig.iic().addressLength, c.expected) << std::hex << c.config;
    }
}

TEST(IicBridge, ReadsTheConfigurationBeforeThePresenceCheck) {
    IicRig rig;
    rig.load();
    std::vector<uint32_t> order;
    // The board's log also holds the loader's own requests, so only the two bridge words are kept,
    // as offsets from the bridge and in the order they arrived.
    for (const auto& r : rig.sim.board().requests())
        if (r.address == BRIDGE_ADDR || r.address == BRIDGE_ADDR + 0x408) order.push_back(r.address - BRIDGE_ADDR);
    // Exact equality also proves that each word is read once, since a repeated read would add an
    // entry.
    EXPECT_EQ(order, (std::vector<uint32_t>{0x408, 0x000}));
    EXPECT_EQ(rig.iic().name(), std::string("IIC communication"));
    // Loading makes no transfer on the I2C bus, so the status word must stay untouched. Later
    // tests count status reads from this zero.
    EXPECT_EQ(rig.bridge.status_reads(), 0u);
}

TEST(IicBridge, ConstructionFailuresAreReportedByTheLoader) {
    struct Case {
        const char* name;
        // Runs after the rig is built and before load(), because the construction under test
        // happens inside load().
        std::function<void(IicRig&)> arrange;
        QelBackend::ModuleFailureReason reason;
    };
    const Case cases[] = {
        {"configuration read refused",
         [](IicRig& r) { r.sim.bus().set_status(BRIDGE_ADDR + 0x408, BRIDGE_ADDR + 0x408, simboard::STATUS_DECODE_ERROR); },
         QelBackend::GENERIC_ERROR},
        {"other type identifier at the address",
         [](IicRig& r) { r.sim.bus().add_hooks(BRIDGE_ADDR, BRIDGE_ADDR, [](uint32_t, uint32_t&) { return 0xBADu; }); },
         QelBackend::NOT_PRESENT},
    };
    for (const auto& c : cases) {
        IicRig rig;
        c.arrange(rig);
        rig.load();
        // Has to be fatal, since the following checks index failures[0].
        ASSERT_EQ(rig.failures.size(), 1u) << c.name;
        EXPECT_EQ(rig.failures[0].hwAddr, BRIDGE_ADDR) << c.name;
        // The kind is known although no object came to life. Both failures happen inside the
        // bridge's construction, and the record still gets the module's name.
        EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("IIC communication")) << c.name;
        EXPECT_EQ(rig.failures[0].reason, c.reason) << c.name << ": " << rig.failures[0].message;
        // A bridge that failed to construct must not stay registered, or callers would find a
        // half-built module in the backend.
        EXPECT_TRUE(rig.backend.getModules<IIC2AXI>().empty()) << c.name;
    }
}

// ---- transfers ----

TEST(IicBridge, DeviceAndRegisterMakeTheBusAddress) {
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x50, &chip);
    rig.load();
    // Drops the traffic of loading, so that the counts below belong to the read alone.
    rig.sim.board().clear_requests();
    auto [ec, data] = rig.iic().read(0x50, 0x10, 3);
    EXPECT_EQ(ec, make_error_code(iic_error::no_error));
    EXPECT_EQ(wordsOf(data), (std::vector<uint32_t>{0x11, 0x22, 0x33}));
    // Three bytes travel as one request of three words, not as three requests. The follow-up read
    // of the status word is not among the window requests.
    ASSERT_EQ(rig.windowRequests().size(), 1u);
    // Each device owns 0x400 bytes and each register one 32-bit word, so the address is bridge +
    // (device << 10) + (reg << 2). Here 0x50 << 10 is 0x14000 and 0x10 << 2 is 0x40, which on a
    // bridge at 0x10000 gives 0x24040.
    EXPECT_EQ(rig.windowRequests()[0].address, 0x24040u);
    EXPECT_EQ(rig.windowRequests()[0].count(), 3u);
    EXPECT_EQ(rig.windowRequests()[0].burst(), simboard::Burst::incr);

    // Only the low 8 bits of written words reach the chip.
    EXPECT_EQ(rig.iic().write(0x50, 0x10, words({0xABCDEF01, 0x102})), make_error_code(iic_error::no_error));
    EXPECT_EQ(chip.written, (std::vector<uint8_t>{0x01, 0x02}));
    const auto t = rig.bridge.transactions();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].device, 0x50);
    EXPECT_EQ(t[1].reg, 0x10);
    EXPECT_EQ(t[1].op, Op::write);
    // One status read follows each transfer, also a successful one: one for the read and one for
    // the write.
    EXPECT_EQ(rig.bridge.status_reads(), 2u);
}

TEST(IicBridge, StatusWordBitsBecomeBridgeCodes) {
    struct Case {
        uint32_t status;
        iic_error expected;
    };
    // With several bits set the lowest one wins: 0x18 holds 0x08 and 0x10 and reports the missing
    // read ACK, and 0x03 holds 0x01 and 0x02 and reports the wrong operation. Bits above 0x10 have
    // no code of their own, so 0x20 and 0x80000000 become unknown_error instead of passing as
    // success.
    const Case cases[] = {
        {0x01, iic_error::wrong_operation}, {0x02, iic_error::no_slave},
        {0x04, iic_error::no_write_ack},    {0x08, iic_error::no_read_ack},
        {0x10, iic_error::address_out_of_range}, {0x20, iic_error::unknown_error},
        {0x18, iic_error::no_read_ack},     {0x14, iic_error::no_write_ack},
        {0x03, iic_error::wrong_operation}, {0x80000000, iic_error::unknown_error},
    };
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    for (const auto& c : cases) {
        // The code comes from the status word and not from the direction, so a read can report
        // no_write_ack and a write no_read_ack.
        for (Op op : {Op::read, Op::write}) {
            rig.bridge.add_fault({.device = 0x30, .op = op, .status_bits = c.status});
            // A read returns a pair of code and data, a write the bare code.
            const std::error_code ec =
                op == Op::read ? rig.iic().read(0x30, 0, 2).first : rig.iic().write(0x30, 0, words({1, 2}));
            EXPECT_EQ(ec, make_error_code(c.expected)) << std::hex << c.status << (op == Op::read ? " read" : " write");
        }
    }
}

TEST(IicBridge, SlaveErrorWithACleanStatusIsNoSuccess) {
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    // The bus refuses the transfer, the status word reads 0.
    rig.bridge.add_fault({.device = 0x30, .bus_status = simboard::STATUS_SLAVE_ERROR, .times = 2});
    // A slave error still leads to a status read. As that word is 0 and names no cause, the bridge
    // falls back to axi_error, since returning no_error would hide the refused transfer.
    EXPECT_EQ(rig.iic().write(0x30, 0, words({1})), make_error_code(iic_error::axi_error));
    EXPECT_EQ(rig.iic().read(0x30, 0, 1).first, make_error_code(iic_error::axi_error));
    EXPECT_EQ(make_error_code(iic_error::axi_error).message(), "AXI error (vorn returned error)");
    // With a status: the status decides.
    rig.bridge.add_fault({.device = 0x30, .status_bits = 0x04});
    EXPECT_EQ(rig.iic().write(0x30, 0, words({1})), make_error_code(iic_error::no_write_ack));
    // Two transfers that ended in axi_error and one in no_write_ack, each with its own status
    // read.
    EXPECT_EQ(rig.bridge.status_reads(), 3u);
}

TEST(IicBridge, TransferErrorsPassWithoutAStatusRead) {
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    // The window of device 0x30 starts 0xC000 above the bridge and spans 0x400 bytes, which is 256
    // registers of one word. The status word at +0x400 lies outside it and would still answer if
    // it were read.
    const uint32_t window = BRIDGE_ADDR + (0x30 << 10);

    // Decode error on the window.
    const int h = rig.sim.bus().set_status(window, window + 0x3FF, simboard::STATUS_DECODE_ERROR);
    EXPECT_EQ(rig.iic().write(0x30, 0, words({1})), make_error_code(mme_error::decode_error));
    EXPECT_EQ(rig.iic().read(0x30, 0, 1).first, make_error_code(mme_error::decode_error));
    // Must go before the time-out part, so that the next transfers meet the swallowed request and
    // not the decode error.
    rig.sim.bus().clear_status(h);

    // No answer: the link's time-out (what this test is about, so short).
    rig.vorn().setTimeout(50ms);
    // Two times: one for the write and one for the read below.
    rig.sim.board().add_fault({.action = simboard::Fault::Action::swallow, .first = window, .last = window + 0x3FF, .times = 2});
    EXPECT_EQ(rig.iic().write(0x30, 0, words({1})), make_error_code(mme_error::timed_out));
    EXPECT_EQ(rig.iic().read(0x30, 0, 1).first, make_error_code(mme_error::timed_out));
    rig.vorn().setTimeout(qel_test::answerTimeout);
    // Four failed transfers and no status read. Decode errors and time-outs come back unchanged in
    // the link's own category, unlike a slave error, which sends the bridge to its status word.
    EXPECT_EQ(rig.bridge.status_reads(), 0u);
}

TEST(IicBridge, FailedStatusReadReplacesTheOutcome) {
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    // Only the status word is refused. The transfers themselves reach the chip and succeed, yet
    // the caller gets an error, because without the status the bridge can't vouch for the result.
    // The fault is persistent since both the write and the read need it.
    rig.sim.bus().set_status(BRIDGE_ADDR + 0x400, BRIDGE_ADDR + 0x400, simboard::STATUS_DECODE_ERROR,
                             simboard::Bus::Mode::persistent);
    EXPECT_EQ(rig.iic().write(0x30, 0, words({1})), make_error_code(mme_error::decode_error));
    auto [ec, data] = rig.iic().read(0x30, 0, 2);
    EXPECT_EQ(ec, make_error_code(mme_error::decode_error));
    // The data pointer is set even when the code reports an error, so a caller may look at it
    // without a null check.
    ASSERT_TRUE(data);
}

TEST(IicBridge, ShortCleanReadIsAnIoError) {
    // The cut answer's last word is taken as its status: 8 makes it a clean
    // transfer with one word instead of three.
    EchoChip chip({0x11, simboard::STATUS_OK, 0x33});
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    rig.sim.board().add_fault({.action = simboard::Fault::Action::short_answer, .op = Op::read,
                               .first = BRIDGE_ADDR + (0x30 << 10), .last = BRIDGE_ADDR + (0x30 << 10), .times = 1,
                               .keep_words = 5});
    auto [ec, data] = rig.iic().read(0x30, 0, 3);
    // Neither the link nor the status word reports an error here, so the bridge has to compare the
    // number of words itself. The code is the generic io_error and not one of the bridge's own.
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    ASSERT_TRUE(data);
    // Of the kept words the last is the chip's second byte, 8, which is used up as the status.
    // Only 0x11 is left as data, and it is still handed back.
    EXPECT_EQ(data->size(), 1u);
}

TEST(IicBridge, ZeroLengthReachesTheLink) {
    IicRig rig;
    rig.load();
    rig.sim.board().clear_requests();
    // A length of zero is treated as a caller's mistake and throws, whereas an address out of
    // range comes back as an error code. Nothing is sent in either case.
    EXPECT_THROW(rig.iic().read(0x30, 0, 0), std::invalid_argument);
    EXPECT_THROW(rig.iic().write(0x30, 0, words({})), std::invalid_argument);
    EXPECT_TRUE(rig.sim.board().requests().empty());
}

TEST(IicBridge, UnpluggedLinkThrowsDeviceDisconnected) {
    EchoChip chip;  // outlives the board that calls it
    IicRig rig;
    rig.bridge.attach(0x30, &chip);
    rig.load();
    rig.sim.board().add_fault({.action = simboard::Fault::Action::unplug, .op = Op::read,
                               .first = BRIDGE_ADDR + (0x30 << 10), .last = BRIDGE_ADDR + (0x30 << 10)});
    EXPECT_THROW(rig.iic().read(0x30, 0, 1), mme_defs::device_disconnected);
    // The fault matches reads only, so this write fails because the link is already gone. Later
    // calls keep throwing and don't return a code.
    EXPECT_THROW(rig.iic().write(0x30, 0, words({1})), mme_defs::device_disconnected);
}

// ---- refused addresses ----

TEST(IicBridge, AddressesOutsideTheDeviceWindowsAreRefused) {
    struct Case {
        bool sevenBit;
        uint16_t device;
        uint8_t reg;
        uint16_t count;
        bool allowed;
    };
    // The end of the burst counts, not just its start. Device 0x3FF, register 0xF0 and 17 words
    // would end one word past the last register, and the 16 words from 0xF8 of device 0x50 put
    // eight in its window and eight in the next. Device 1 is refused because its window would
    // begin at +0x400, where the status and configuration words are.
    const Case cases[] = {
        {true, 0, 0, 1, false},       // the bridge's own words
        {true, 1, 0, 1, false},
        {true, 0x80, 0, 1, false},    // above the 7-bit range
        {true, 0xFFFF, 0xFF, 1, false},
        {false, 0x400, 0, 1, false},  // above the 10-bit range
        {true, 0x7F, 0xFF, 2, false}, // the burst's last word past device 0x7F
        {false, 0x3FF, 0xF0, 17, false},
        {true, 2, 0, 1, true},        // allowed edges
        {true, 0x7F, 0xFF, 1, true},
        {false, 0x3FF, 0xFF, 1, true},
        {false, 0x80, 0, 1, true},
        {true, 0x50, 0xF8, 16, true}, // runs on into device 0x51's window
    };
    for (const auto& c : cases) {
        EchoChip chip;
        IicRig rig(qeltest::Frontend::InProcess, c.sevenBit);
        // The chip answers at every device from 2 to 0x3FF, also beyond the 7-bit range. A refused
        // case therefore comes from the bridge's own check and not from a missing chip.
        rig.bridge.attach(2, 0x3FF, &chip);
        rig.load();
        rig.sim.board().clear_requests();
        std::vector<uint32_t> data(c.count, 7);
        const std::error_code w = rig.iic().write(c.device, c.reg, words(data));
        auto [r, got] = rig.iic().read(c.device, c.reg, c.count);
        const auto text = ::testing::Message() << std::hex << "device 0x" << c.device << " reg 0x" << int(c.reg)
                                               << " count " << std::dec << c.count << (c.sevenBit ? " 7-bit" : " 10-bit");
        if (c.allowed) {
            EXPECT_FALSE(w) << text << ": " << w.message();
            EXPECT_FALSE(r) << text << ": " << r.message();
            EXPECT_EQ(rig.sim.board().requests().size(), 4u) << text;  // two transfers, two status reads
        } else {
            // The refusal comes before any request, which matters for devices 0 and 1: a write
            // sent there would land on the bridge's own words.
            EXPECT_EQ(w, make_error_code(iic_error::address_out_of_range)) << text;
            EXPECT_EQ(r, make_error_code(iic_error::address_out_of_range)) << text;
            ASSERT_TRUE(got) << text;
            EXPECT_TRUE(rig.sim.board().requests().empty()) << text;
        }
    }
}

// ---- the category ----

TEST(IicBridge, CategoryMessagesAndConditions) {
    struct Case {
        int value;
        const char* message;
        std::error_condition condition;
    };
    // The condition a code gets when no generic one fits: the same value in the bridge's category.
    const auto own = [](int v) { return std::error_condition(v, iic_category()); };
    // Codes 1 to 4 map to generic conditions, so callers can test for them without knowing the
    // bridge. The rest, 0 included, stay in the bridge's category. 10 and -1 lie outside the
    // enumeration and must still give a text.
    const Case cases[] = {
        {0, "No errors", own(0)},
        {1, "Wrong operation", std::errc::protocol_error},
        {2, "No slave found at given address", std::errc::bad_address},
        {3, "No read ACK received", std::errc::io_error},
        {4, "No write ACK received", std::errc::io_error},
        {5, "AXI error (vorn returned error)", own(5)},
        {6, "Timeout", own(6)},
        {7, "Internal IIC module error", own(7)},
        {8, "Address out of range", own(8)},
        {9, "Unknown error", own(9)},
        {10, "Unknown error: no message", own(10)},
        {-1, "Unknown error: no message", own(-1)},
    };
    EXPECT_STREQ(iic_category().name(), "IIC bus module");
    for (const auto& c : cases) {
        const std::error_code ec(c.value, iic_category());
        EXPECT_EQ(ec.message(), c.message) << c.value;
        EXPECT_EQ(ec.default_error_condition(), c.condition) << c.value;
    }
    // Comparing a code with std::errc goes through the default condition, so this checks the
    // mapping in the way callers use it.
    EXPECT_EQ(make_error_code(iic_error::no_read_ack), std::errc::io_error);
    // Standard error categories are equal only if they are the same object, so iic_category() has
    // to return one shared instance.
    EXPECT_EQ(&make_error_code(iic_error::no_slave).category(), &iic_category());
    // The bridge's code 1 and the link's slave error share a condition; the
    // bridge tells them apart by category.
    EXPECT_NE(make_error_code(iic_error::wrong_operation), make_error_code(mme_error::slave_error));
}

// ---- chip parents ----

namespace {

/// A bridge that reports another type identifier once built (its
/// constructor still checks the bridge's own).
class OtherBridge : public IIC2AXI {
public:
    using IIC2AXI::IIC2AXI;
    // While the base constructor runs, a virtual call still resolves to IIC2AXI's version. This
    // override counts only afterwards, when a device asks its parent for its type.
    uint32_t typeID() const override { return 0x0DDB1D6E; }
};

}  // namespace

TEST(IicBridge, DeviceRefusesAMissingOrForeignParent) {
    EchoChip chip;
    IicRig rig;
    rig.load();
    qeltest::LogCapture log;
    EXPECT_THROW(IIC2AXI::IICDevice(nullptr, 0x30), bad_parent);
    EXPECT_EQ(log.count(libqelLog::ERROR,
                        "An I2C module can not be orphane - Please make me a children of IIC2AXI Module"),
              1u);

    constexpr uint32_t OTHER = 0x00200000;
    // The bridge's constructor looks for its identifier at its address, so the word has to be in
    // place before `other` is built.
    rig.sim.bus().poke(OTHER, IIC2AXI::TID);
    auto node = std::make_shared<QelSoftwareModule::Node>(IIC2AXI::TID, simboard::version_word(2, 0, 0), OTHER, 0x1000);
    OtherBridge other(rig.vorn(), 0, rig.backend, nullptr, node);
    // The C++ type is right here, since OtherBridge derives from IIC2AXI. The device refuses it on
    // the reported type identifier alone.
    EXPECT_THROW(IIC2AXI::IICDevice(&other, 0x30), bad_parent);
    EXPECT_EQ(log.count(libqelLog::ERROR, "My parent is not a IIC2AXI (TID = 0x0ddb1d6e)"), 1u);

    // On the real bridge the device reads through it.
    rig.bridge.attach(0x30, &chip);
    const IIC2AXI::IICDevice device(&rig.iic(), 0x30);
    auto [ec, data] = device.read(0, 2);
    EXPECT_FALSE(ec);
    EXPECT_EQ(wordsOf(data), (std::vector<uint32_t>{0x11, 0x22}));
}

// ---- threads ----

TEST(IicBridge, ThreadsOnOneBridgeGetTheirOwnOutcome) {
    NackChip nack;
    EchoChip healthy;
    IicRig rig;
    rig.bridge.attach(0x20, &nack);
    rig.bridge.attach(0x21, &healthy);
    rig.load();
    // Answers leave late, so that transfers and status reads of both threads
    // would interleave without the bridge's lock.
    rig.sim.board().set_answer_delay(200us);
    constexpr int ROUNDS = 150;
    // The threads only count mismatches, and the assertions run in the main thread after both have
    // ended.
    std::atomic<int> wrongNack{0}, wrongHealthy{0};
    std::thread a([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            const std::error_code ec =
                i % 2 ? rig.iic().read(0x20, 0, 1).first : rig.iic().write(0x20, 0, words({1}));
            const auto expected = i % 2 ? iic_error::no_read_ack : iic_error::no_write_ack;
            if (ec != make_error_code(expected)) ++wrongNack;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            auto [ec, data] = rig.iic().read(0x21, 0, 2);
            // The healthy chip must never show an error. If this thread took the status of the
            // other one's refused transfer, it would see a NACK here.
            if (ec || wordsOf(data) != std::vector<uint32_t>{0x11, 0x22}) ++wrongHealthy;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(wrongNack.load(), 0);
    EXPECT_EQ(wrongHealthy.load(), 0);
}

}  // namespace iic_bridge_test
