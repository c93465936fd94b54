// The I2C EEPROM against the simulated board: bounds, chunking of reads and
// page writes (the model wraps a write inside its page, so a chunk that
// crosses a page shows), the device carry, failures, the busy chip, and the
// construction checks as the loader reports them.

#include "iic/eeprom_model.h"
#include "iic_rig.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <random>

namespace iic_memory_test {

using namespace std::chrono_literals;
using namespace iictest;
using simboard::EepromModel;
using simboard::Op;

namespace {

// The vector is moved into the shared pointer to const data that IICMemory::write takes, so
// callers can pass a temporary.
std::shared_ptr<const std::vector<uint8_t>> bytes(std::vector<uint8_t> b) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

// Counting bytes that wrap from 255 to 0. A slice of a longer pattern is itself a pattern with a
// later start, for example bytes 250 to 255 of pattern(256) equal pattern(6, 250), and the tests
// build their expected chunks that way.
std::vector<uint8_t> pattern(std::size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

/// A bridge with one EEPROM model at `device` and its record.
class MemoryRig {
public:
    // The chip's configuration and the record's page size are given separately, so a test can let
    // the record disagree with the chip. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    MemoryRig(EepromModel::Config chip, uint32_t recordPage, uint32_t cycleMs,
              qeltest::Frontend frontend = qeltest::Frontend::InProcess)
        : eeprom(chip), rig(frontend) {
        // A memory above 256 bytes takes one device address for each 256 bytes, so the model is
        // attached to its whole range. This must come before load(), which constructs the module.
        rig.bridge.attach(eeprom.first_device(), eeprom.last_device(), &eeprom);
        rig.load({eepromRecord(chip.base_device, chip.size, recordPage, cycleMs)});
        EXPECT_TRUE(rig.failures.empty()) << (rig.failures.empty() ? "" : rig.failures[0].message);
        // Tests count transactions from here, without anything the loading may have caused.
        rig.bridge.clear_log();
    }
    // Throws if the module was not loaded, so a failed load ends the test here instead of giving a
    // bad reference.
    IICMemory& memory() { return rig.one<IICMemory>(); }

    EepromModel eeprom;  // outlives the board that calls it
    IicRig rig;
};

}  // namespace

TEST(IicMemory, AccessorsReadTheRecord) {
    MemoryRig m({.base_device = 0x50, .size = 512}, 8, 7);
    IICMemory& mem = m.memory();
    EXPECT_EQ(mem.memoryID(), 0x24C08u);
    EXPECT_EQ(mem.size(), 512u);
    EXPECT_EQ(mem.pageSize(), 8u);
    EXPECT_EQ(mem.writeCycleTime(), 7ms);
    EXPECT_STREQ(mem.name(), "IIC memory");
    // No bus access at construction.
    EXPECT_EQ(m.rig.bridge.status_reads(), 0u);
    // The chip model's own count is used as well, since the rig's constructor has cleared the
    // bridge's log.
    EXPECT_EQ(m.eeprom.transactions(), 0u);
}

TEST(IicMemory, ReadBounds) {
    MemoryRig m({.base_device = 0x50, .size = 256}, 16, 0);
    m.eeprom.set_contents(0, pattern(256));
    IICMemory& mem = m.memory();

    // The last legal range: 250 + 6 = 256 ends exactly at the memory's size.
    auto [ec, data] = mem.read(250, 6);
    EXPECT_FALSE(ec);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, pattern(6, 250));

    struct Refused {
        uint32_t address, count;
    };
    // 250 + 7 ends one byte too far, and 257 starts past the end even with nothing to read. The
    // other three wrap in 32 bits: 0xFFFFFFFF + 2 gives 1, 0xFFFFFFF0 + 0x20 gives 0x10 and 2 +
    // 0xFFFFFFFF gives 1, so a check on the plain 32-bit sum would let them through.
    for (const Refused r : {Refused{250, 7}, Refused{257, 0}, Refused{0xFFFFFFFF, 2}, Refused{0xFFFFFFF0, 0x20},
                            Refused{2, 0xFFFFFFFF}}) {
        auto [e, d] = mem.read(r.address, r.count);
        EXPECT_EQ(e, std::make_error_code(std::errc::bad_address)) << r.address << "+" << r.count;
        EXPECT_FALSE(d);
    }
    // An empty range that starts at the size is still legal, and it returns an empty vector, not a
    // null pointer.
    auto [e0, d0] = mem.read(256, 0);
    EXPECT_FALSE(e0);
    ASSERT_TRUE(d0);
    EXPECT_TRUE(d0->empty());
    EXPECT_EQ(m.rig.bridge.transactions().size(), 1u);  // only the first read reached the chip
}

TEST(IicMemory, WriteBounds) {
    MemoryRig m({.base_device = 0x50, .size = 256}, 16, 0);
    IICMemory& mem = m.memory();
    EXPECT_EQ(mem.write(250, bytes(pattern(7))), std::make_error_code(std::errc::bad_address));
    // 0xFFFFFFFF + 2 wraps to 1, so the bound must hold without a 32-bit sum.
    EXPECT_EQ(mem.write(0xFFFFFFFF, bytes(pattern(2))), std::make_error_code(std::errc::bad_address));
    // Empty writes succeed without a transaction, also at address 256, the first one past the last
    // byte.
    EXPECT_FALSE(mem.write(256, bytes({})));
    EXPECT_FALSE(mem.write(3, bytes({})));
    EXPECT_TRUE(m.rig.bridge.transactions().empty());
    // Bytes 250 to 255 lie in the page that starts at 240, so one transaction is enough.
    EXPECT_FALSE(mem.write(250, bytes(pattern(6))));
    EXPECT_EQ(m.rig.bridge.transactions().size(), 1u);
}

TEST(IicMemory, ReadsGoInChunksOfSixteen) {
    MemoryRig m({.base_device = 0x50, .size = 1024}, 16, 0);
    m.eeprom.set_contents(0, pattern(256));
    // The upper half starts at 0x80, so that a read which wrapped to the start of device 0x50
    // would show 0 where 0x80 belongs.
    m.eeprom.set_contents(256, pattern(256, 0x80));
    IICMemory& mem = m.memory();

    auto [ec, data] = mem.read(0, 40);
    EXPECT_FALSE(ec);
    EXPECT_EQ(*data, pattern(40));
    auto t = m.rig.bridge.transactions();
    ASSERT_EQ(t.size(), 3u);
    // 40 bytes are 16 + 16 + 8, each chunk starting 16 registers after the one before.
    const std::pair<uint8_t, uint32_t> expected[] = {{0x00, 16}, {0x10, 16}, {0x20, 8}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].device, 0x50);
        EXPECT_EQ(t[i].reg, expected[i].first);
        EXPECT_EQ(t[i].count, expected[i].second);
    }

    // The device carry: 0x1F0 is device 0x51, register 0xF0. A chunk that
    // crosses the 256-byte boundary is read from its first byte's device.
    m.rig.bridge.clear_log();
    auto [ec2, data2] = mem.read(0x1F0, 4);
    EXPECT_FALSE(ec2);
    t = m.rig.bridge.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].device, 0x51);
    EXPECT_EQ(t[0].reg, 0xF0);
    m.rig.bridge.clear_log();
    // 0xF8 + 16 ends at 0x108, eight bytes on either side of the boundary. Reads are cut by length
    // and not at the boundary, so one transaction carries both halves and the chip continues into
    // the next 256 bytes.
    auto [ec3, data3] = mem.read(0xF8, 16);
    EXPECT_FALSE(ec3);
    std::vector<uint8_t> across = pattern(8, 0xF8);
    const auto high = pattern(8, 0x80);
    across.insert(across.end(), high.begin(), high.end());
    EXPECT_EQ(*data3, across);
    t = m.rig.bridge.transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].device, 0x50);
    EXPECT_EQ(t[0].reg, 0xF8);
}

TEST(IicMemory, WritesGoPageByPageWithAPauseEach) {
    constexpr auto CYCLE = 20ms;
    // The model gets no busy time here, so the delay measured below comes from the record's cycle
    // time.
    MemoryRig m({.base_device = 0x50, .size = 256, .page_size = 16}, 16, CYCLE.count());
    const auto start = std::chrono::steady_clock::now();
    // 20 bytes from address 10: the first 6 fill the page up to 15 and the other 14 go to 16 to
    // 29, which makes two page writes and two pauses.
    EXPECT_FALSE(m.memory().write(10, bytes(pattern(20, 1))));
    // A lower bound only: each page write is followed by its pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * CYCLE);
    const auto t = m.rig.bridge.transactions();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].reg, 10);
    EXPECT_EQ(t[0].bytes, pattern(6, 1));
    EXPECT_EQ(t[1].reg, 16);
    // The data goes on where the first chunk stopped: that one held 1 to 6, so this one starts at
    // 7.
    EXPECT_EQ(t[1].bytes, pattern(14, 7));
    const auto mem = m.eeprom.contents();
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 10, mem.begin() + 30), pattern(20, 1));
}

TEST(IicMemory, RandomDataOverTheWholeMemoryReadsBackEqual) {
    // A record page of 8 on a chip with pages of 16 must work as well, since each 8-byte page lies
    // inside one of the chip's.
    for (uint32_t page : {16u, 8u}) {
        // The chip's page is 16: a chunk that crossed one would wrap onto the
        // page's start and show in the read-back.
        MemoryRig m({.base_device = 0x50, .size = 1024, .page_size = 16}, page, 0);
        // Seeding with the page size gives the same data on each run, so a failure can be
        // repeated.
        std::mt19937 rng(page);
        // Three bytes short, because the write starts at 3. The first chunk is then a partial
        // page: 13 bytes with pages of 16, 5 bytes with pages of 8. The last byte still falls on
        // address 1023.
        std::vector<uint8_t> data(1024 - 3);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        IICMemory& mem = m.memory();
        ASSERT_FALSE(mem.write(3, bytes(data))) << page;
        for (const auto& t : m.rig.bridge.transactions()) {
            // The memory address is rebuilt from the transaction: device 0x52 with register 0x10
            // is 0x210.
            const uint32_t a = ((t.device - 0x50u) << 8) | t.reg;
            // The offset inside the page plus the length may reach the page size but not pass it:
            // address 3 with 13 bytes gives 16.
            EXPECT_LE(a % page + t.count, page) << "chunk at " << a << " crosses a page of " << page;
        }
        // Junk in bits 31..8 of the words read is masked off.
        m.rig.bridge.add_fault({.device = 0x52, .op = Op::read, .junk = 0xFFFFFF, .times = -1});
        auto [ec, back] = mem.read(3, static_cast<uint32_t>(data.size()));
        ASSERT_FALSE(ec) << page;
        EXPECT_EQ(*back, data) << page;
        // The model's contents are compared too, because equal mistakes in writing and reading
        // would cancel out in the read-back.
        const auto model = m.eeprom.contents();
        EXPECT_EQ(std::vector<uint8_t>(model.begin() + 3, model.end()), data) << page;
    }
}

TEST(IicMemory, FailingSecondChunkKeepsTheFirst) {
    MemoryRig m({.base_device = 0x50, .size = 256}, 16, 0);
    m.eeprom.set_contents(0, pattern(64, 1));
    // With skip = 1 the first read passes and the second one meets the missing acknowledge.
    m.rig.bridge.add_fault({.device = 0x50, .op = Op::read, .status_bits = simboard::IIC_NO_READ_ACK, .skip = 1});
    auto [ec, data] = m.memory().read(0, 40);
    EXPECT_EQ(ec, make_error_code(iic_error::no_read_ack));
    // Data comes back along with the error. The vector keeps the full 40 bytes asked for: 16 that
    // were read, then zeros for the failed chunk and the one not tried.
    ASSERT_TRUE(data);
    std::vector<uint8_t> expected = pattern(16, 1);
    expected.resize(40, 0);
    EXPECT_EQ(*data, expected);
    EXPECT_EQ(m.rig.bridge.transactions().size(), 2u);
}

TEST(IicMemory, FailingPageStopsTheWrite) {
    MemoryRig m({.base_device = 0x50, .size = 256, .page_size = 16}, 16, 0);
    // 48 bytes need three pages. The second is refused, and the count of two below shows that the
    // third is not sent.
    m.eeprom.set_nack_transaction(2);
    EXPECT_EQ(m.memory().write(0, bytes(pattern(48, 1))), make_error_code(iic_error::no_write_ack));
    EXPECT_EQ(m.rig.bridge.transactions().size(), 2u);
    const auto mem = m.eeprom.contents();
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 16), pattern(16, 1));
    // The refused page left the chip untouched: a completed write would have put 17 here.
    EXPECT_EQ(mem[16], 0xFF);
}

TEST(IicMemory, BusyChipAndTheWriteCycle) {
    {
        // Busy for less than the cycle time: every page is acknowledged.
        MemoryRig m({.base_device = 0x50, .size = 256, .page_size = 16, .busy_time = 2ms}, 16, 5);
        EXPECT_FALSE(m.memory().write(0, bytes(pattern(48))));
        EXPECT_EQ(m.eeprom.busy_refusals(), 0u);
        EXPECT_EQ(m.rig.bridge.transactions().size(), 3u);
    }
    {
        // No pause: the second page meets the busy chip, and its code is
        // returned.
        MemoryRig m({.base_device = 0x50, .size = 256, .page_size = 16, .busy_time = 10s}, 16, 0);
        EXPECT_EQ(m.memory().write(0, bytes(pattern(48))), make_error_code(iic_error::no_slave));
        EXPECT_EQ(m.eeprom.busy_refusals(), 1u);
        // One page written and one refused: the write neither tries the busy chip again nor goes
        // on to the third page.
        EXPECT_EQ(m.rig.bridge.transactions().size(), 2u);
    }
}

TEST(IicMemory, DeviceCarryPastTheBridgeRangeIsRefused) {
    // A 512-byte memory at device 0x7F: its upper half would be device
    // 0x80, outside the 7-bit windows, where other modules' registers lie.
    EepromModel chip({.base_device = 0x7E, .size = 512});
    IicRig rig;
    rig.bridge.attach(0x7E, 0x7F, &chip);
    // The record puts the memory one device higher than the model's base, so address 0x100 carries
    // to 0x7F + 1 = 0x80.
    rig.load({eepromRecord(0x7F, 512, 16, 0)});
    IICMemory& mem = rig.one<IICMemory>();
    // A control read: 0xF0 to 0xFF still belongs to device 0x7F. The variable holds the error
    // code, so false means success.
    auto [ok, low] = mem.read(0xF0, 16);
    EXPECT_FALSE(ok);
    // Forget the control read's requests, so that the check at the end sees just the two refused
    // calls.
    rig.sim.board().clear_requests();
    auto [ec, data] = mem.read(0x100, 4);
    EXPECT_EQ(ec, make_error_code(iic_error::address_out_of_range));
    // 0x1FE + 2 = 512 is inside the memory's size, so the refusal comes from the device address
    // and not from the bounds check.
    EXPECT_EQ(mem.write(0x1FE, bytes({1, 2})), make_error_code(iic_error::address_out_of_range));
    EXPECT_TRUE(rig.windowRequests().empty());
}

TEST(IicMemory, ConstructionFailuresAreReportedByTheLoader) {
    struct Case {
        const char* name;
        simboard::Record record;
        std::string message;
    };
    // Replaces all the metadata words of an otherwise valid record, so the word count is the one
    // thing that differs.
    auto withMeta = [](std::vector<uint32_t> meta) {
        simboard::Record r = eepromRecord(0x50, 256, 16, 5);
        r.metadata = std::move(meta);
        return r;
    };
    // 24 is not a power of two, and 512 is more than the 256 registers behind one device address.
    // The memory of that case has 1024 bytes, so its page is not simply larger than the memory.
    const Case cases[] = {
        {"page 0", eepromRecord(0x50, 256, 0, 5), "Invalid memory page size (metadata word 2): 0 bytes"},
        {"page 24", eepromRecord(0x50, 256, 24, 5), "Invalid memory page size (metadata word 2): 24 bytes"},
        {"page 512", eepromRecord(0x50, 1024, 512, 5), "Invalid memory page size (metadata word 2): 512 bytes"},
        {"three words", withMeta({1, 256, 16}), "Missing required metadata"},
    };
    for (const auto& c : cases) {
        IicRig rig;
        qeltest::LogCapture log;
        rig.load({c.record});
        ASSERT_EQ(rig.failures.size(), 1u) << c.name;
        EXPECT_EQ(rig.failures[0].hwAddr, 0x50u) << c.name;
        EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("IIC memory")) << c.name;
        EXPECT_NE(rig.failures[0].message.find(c.message), std::string::npos) << c.name << ": " << rig.failures[0].message;
        // A chip that fails to load does not take its bridge with it.
        EXPECT_EQ(rig.backend.getModules<IIC2AXI>().size(), 1u) << c.name;
        if (std::string(c.name) == "three words") {
            EXPECT_EQ(log.count(libqelLog::ERROR, "Missing required metadata: needs 4 (memory ID, memory size, page "
                                                  "size, write cycle time), found only 3"),
                      1u);
        }
    }
}

TEST(IicMemory, ParentMustBeABridge) {
    // Orphan: the child of a record that failed (unknown type).
    {
        IicRig rig;
        qeltest::LogCapture log;
        simboard::Record unknown{.tid = 0x0E0E0E0E, .version = simboard::version_word(1, 0, 0), .hwAddr = 0x30000,
                                 .size = 0x100};
        unknown.add(eepromRecord(0x50, 256, 16, 5));
        // loadImage() is used in place of load(), which would put the record under a bridge.
        rig.loadImage({unknown});
        // The parent's failure is reported first and the child's second, hence index 1 below.
        ASSERT_EQ(rig.failures.size(), 2u);
        EXPECT_EQ(rig.failures[1].kind, std::optional<std::string>("IIC memory"));
        EXPECT_EQ(log.count(libqelLog::ERROR,
                            "IIC memory can not be orphane - Please make me a children of IIC2AXI Module"),
                  1u);
    }
    // A parent of another class: the bridge's own record is a chip's parent,
    // a chip is not.
    {
        IicRig rig;
        qeltest::LogCapture log;
        simboard::Record outer = eepromRecord(0x50, 256, 16, 5);
        // The outer chip hangs on the bridge and loads. The single failure below belongs to the
        // inner one at 0x52.
        outer.add(eepromRecord(0x52, 256, 16, 5));
        rig.load({outer});
        ASSERT_EQ(rig.failures.size(), 1u);
        EXPECT_EQ(rig.failures[0].hwAddr, 0x52u);
        EXPECT_EQ(log.count(libqelLog::ERROR, "My parent is not a IIC2AXI (TID = 0x12c04000)"), 1u);
    }
}

TEST(IicMemory, OverThePseudoTerminal) {
    // The pause of 5 ms covers the model's busy time of 1 ms, so no page should meet a busy chip.
    MemoryRig m({.base_device = 0x50, .size = 256, .page_size = 16, .busy_time = 1ms}, 16, 5,
                qeltest::Frontend::Pty);
    const auto data = pattern(70, 3);
    // 70 bytes from address 5 take five page writes of 11, 16, 16, 16 and 11 bytes, and the read
    // back takes five chunks, the last of 6 bytes.
    EXPECT_FALSE(m.memory().write(5, bytes(data)));
    auto [ec, back] = m.memory().read(5, 70);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(*back, data);
}

}  // namespace iic_memory_test
