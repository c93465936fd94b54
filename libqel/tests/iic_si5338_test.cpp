// The SI5338 clock generator behind the simulated bridge: page handling of
// single-register access, refused addresses, and loadFromCSV's programming
// sequence, its refusals and its bounded waits.

#include "iic/oscillator_SI5338_test_hooks.h"
#include "iic/si5338_model.h"
#include "iic_rig.h"
#include "log_capture.h"
#include "modules/iic/oscillator_SI5338.h"
#include "qelexceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace iic_si5338_test {

using namespace iictest;
using simboard::Op;
using simboard::Si5338Model;
using Access = simboard::Si5338Model::Access;

namespace {

constexpr uint16_t SI = 0x70;

simboard::Record siRecord() {
    return {.tid = IIC_SI5338::TID, .version = simboard::version_word(1, 0, 0), .hwAddr = SI, .size = 0,
            .place_tid = false};
}

// Expected trace entries. The page is the one in effect when the access arrives, so a switch from
// page 0 to page 1 is written W(0, 255, 1).
Access R(uint8_t page, uint8_t reg, uint8_t value) { return {page, reg, value, Op::read}; }
Access W(uint8_t page, uint8_t reg, uint8_t value) { return {page, reg, value, Op::write}; }

/// Short waits for the tests; restored afterwards.
class FastWaits {
public:
    // The old timings are saved before the body replaces them. Objects may be nested: a test that
    // needs a longer bound makes its own inside the fixture's, and its destructor puts the
    // fixture's values back.
    explicit FastWaits(std::chrono::microseconds bound = std::chrono::milliseconds(20)) : saved(si5338_test::timings()) {
        si5338_test::setTimings({.poll = std::chrono::microseconds(200), .resetPause = std::chrono::microseconds(0),
                                 .waitBound = bound});
    }
    ~FastWaits() { si5338_test::setTimings(saved); }

private:
    si5338_test::Timings saved;
};

class Si5338Test : public ::testing::Test {
protected:
    // Derived fixtures pass a configuration to get a chip whose clock or lock does not come.
    explicit Si5338Test(Si5338Model::Config config = {}) : chip(config) {}
    void SetUp() override {
        rig.bridge.attach(SI, &chip);
        rig.load({siRecord()});
        ASSERT_TRUE(rig.failures.empty());
        // Construction: identity read on page 0, then page 0 forced.
        EXPECT_EQ(chip.trace(), (std::vector<Access>{R(0, 2, 0xE6), W(0, 255, 0)}));
        // From here trace, bridge log and captured messages hold just what the test itself causes.
        // The chip and the module's page cache both stand at page 0.
        chip.clear_trace();
        rig.bridge.clear_log();
        log.clear();
    }
    IIC_SI5338& si() { return rig.one<IIC_SI5338>(); }
    // Returns the accesses since the last call and empties the trace, so that each step of a test
    // can be compared alone.
    std::vector<Access> take() {
        auto t = chip.trace();
        chip.clear_trace();
        return t;
    }

    // The order matters. The short waits are set before the module is loaded and restored last,
    // and the chip must outlive the bridge model in the rig that calls it.
    FastWaits waits;
    Si5338Model chip;
    IicRig rig;
    qeltest::LogCapture log;
};

TEST_F(Si5338Test, Identity) {
    EXPECT_STREQ(si().name(), "SI5338 Oscillator Module");
    EXPECT_EQ(si().typeID(), 0x12C03000u);
    EXPECT_EQ(si().frequency_range, std::make_pair(160e3, 710e6));
    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs.
    for (auto call : {+[](IIC_SI5338& m) { m.getFrequency(); }, +[](IIC_SI5338& m) { m.setFrequency(1e6); }}) {
        try {
            call(si());
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Function not (yet?) implemented - use IIC_SI5338::loadFromCSV()");
        }
    }
}

TEST_F(Si5338Test, PagesFollowTheAddresses) {
    // 300 = 256 + 44, so this is register 44 on page 1. The full mask 0xFF needs no read of the
    // old value.
    si().writeRegister(300, 0x12, 0xFF);
    EXPECT_EQ(take(), (std::vector<Access>{W(0, 255, 1), W(1, 44, 0x12)}));
    // Page 1 is still selected, so no page write comes before the access.
    si().writeRegister(301, 0x13, 0xFF);
    EXPECT_EQ(take(), (std::vector<Access>{W(1, 45, 0x13)}));
    si().writeRegister(10, 0x14, 0xFF);
    EXPECT_EQ(take(), (std::vector<Access>{W(1, 255, 0), W(0, 10, 0x14)}));
    // Set in the model directly, which leaves no entry in the trace.
    chip.set(1, 88, 0x77);
    // 344 = 256 + 88, so reads switch the page in the same way as writes.
    EXPECT_EQ(si().readRegister(344), 0x77);
    EXPECT_EQ(take(), (std::vector<Access>{W(0, 255, 1), R(1, 88, 0x77)}));
}

TEST_F(Si5338Test, MaskedWrites) {
    chip.set(0, 5, 0x31);
    // The bits outside the mask are kept: 0x31 & 0xF0 = 0x30, and 0xAA & 0x0F = 0x0A, together
    // 0x3A.
    si().writeRegister(5, 0xAA, 0x0F);
    EXPECT_EQ(take(), (std::vector<Access>{R(0, 5, 0x31), W(0, 5, 0x3A)}));
    // With an empty mask there is nothing to change, and not even the read is made.
    si().writeRegister(IIC_SI5338::reg_t{6, 0xAA, 0});
    EXPECT_TRUE(take().empty());
    si().writeRegister(std::vector<IIC_SI5338::reg_t>{{7, 1, 0xFF}, {8, 2, 0xFF}});
    EXPECT_EQ(take(), (std::vector<Access>{W(0, 7, 1), W(0, 8, 2)}));
}

TEST_F(Si5338Test, PageSelByHandMovesTheCache) {
    // The user's own write is the page switch, so one access appears and the module takes over the
    // new page.
    si().writeRegister(255, 1, 0xFF);
    EXPECT_EQ(take(), (std::vector<Access>{W(0, 255, 1)}));
    EXPECT_EQ(log.count(libqelLog::WARN, "PAGE_SEL manually set by user to 1 - that's usually mean something is "
                                         "wrong (PAGE_SEL will be autmatically set by IIC_SI5338::writeRegister)"),
              1u)
        << log.dump();
    si().writeRegister(300, 5, 0xFF);  // page 1 already
    EXPECT_EQ(take(), (std::vector<Access>{W(1, 44, 5)}));
}

TEST_F(Si5338Test, FailedPageWriteKeepsTheCache) {
    // The first write to the device is the page switch, so that is the one refused. The refused
    // write does not appear in the chip's trace.
    rig.bridge.add_fault({.device = SI, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK});
    try {
        si().writeRegister(300, 5, 0xFF);
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        // The exception carries the address the caller asked for, not 255.
        EXPECT_EQ(e.address, 300u);
    }
    // Had the cache moved to page 1 in spite of the failure, this value would land in register 44
    // of page 0.
    si().writeRegister(300, 5, 0xFF);  // the page write is made again
    EXPECT_EQ(take(), (std::vector<Access>{W(0, 255, 1), W(1, 44, 5)}));
}

// A failed transfer: CommunicationException from the register (or, for a
// page switch, the requested address) alone, with no claim of a failed read
// for a failed write, after an error line that says what failed and why.
struct FailureCase {
    const char* name;
    simboard::IicFault fault;
    std::function<void(IIC_SI5338&)> call;
    uint32_t address;
    const char* line;
};

// Two cases make the same call, readRegister(300), and the fault's operation decides which
// transfer fails. With Op::read the page switch passes and register 44 is reported, the number
// inside the page. With Op::write the switch itself fails and the full address 300 is reported.
// The last case needs a partial mask, because a write with 0xFF would not read first.
const FailureCase failureCases[] = {
    {"Read", {.device = SI, .op = Op::read, .status_bits = simboard::IIC_NO_READ_ACK},
     [](IIC_SI5338& m) { m.readRegister(300); }, 44,
     "SI5338 at 0x70: reading register 44 failed: No read ACK received"},
    {"PageSwitch", {.device = SI, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK},
     [](IIC_SI5338& m) { m.readRegister(300); }, 300,
     "SI5338 at 0x70: selecting the page of register 300 failed: No write ACK received"},
    {"PlainWrite", {.device = SI, .op = Op::write, .status_bits = simboard::IIC_NO_WRITE_ACK},
     [](IIC_SI5338& m) { m.writeRegister(5, 1, 0xFF); }, 5,
     "SI5338 at 0x70: writing register 5 failed: No write ACK received"},
    {"MaskedWriteRead", {.device = SI, .op = Op::read, .status_bits = simboard::IIC_NO_READ_ACK},
     [](IIC_SI5338& m) { m.writeRegister(5, 1, 0x0F); }, 5,
     "SI5338 at 0x70: reading register 5 failed: No read ACK received"},
};

class Si5338Failure : public Si5338Test, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Si5338Failure, CommunicationExceptionFromTheAddressAlone) {
    const FailureCase& c = GetParam();
    rig.bridge.add_fault(c.fault);
    try {
        c.call(si());
        ADD_FAILURE() << "no exception";
    } catch (const CommunicationException& e) {
        EXPECT_EQ(e.address, c.address);
        // No code is attached, which the message prints as 4294967295, the largest 32-bit value.
        EXPECT_EQ(e.code, CommunicationException::noCode);
        EXPECT_FALSE(e.errorCode);
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("Communication error: Unknown (QelErrcode: 4294967295; Addr: 0x{:x})", c.address));
    }
    EXPECT_EQ(log.count(libqelLog::ERROR, c.line), 1u) << log.dump();
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Si5338, Si5338Failure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Si5338Test, AddressesAbove511Refused) {
    // An empty mask does not excuse a bad address. In the last call the first entry is valid, and
    // since nothing reaches the bus, the whole list is checked before its first write.
    const std::function<void(IIC_SI5338&)> calls[] = {
        [](IIC_SI5338& m) { m.readRegister(512); },
        [](IIC_SI5338& m) { m.writeRegister(600, 1, 0xFF); },
        [](IIC_SI5338& m) { m.writeRegister(600, 1, 0); },
        [](IIC_SI5338& m) { m.writeRegister(IIC_SI5338::reg_t{512, 1, 1}); },
        [](IIC_SI5338& m) { m.writeRegister(std::vector<IIC_SI5338::reg_t>{{1, 1, 0xFF}, {600, 1, 0xFF}}); },
    };
    for (const auto& call : calls) EXPECT_THROW(call(si()), std::invalid_argument);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(rig.bridge.transactions().empty());
}

// ---- loadFromCSV ----

const char* threeRecords = "# three records, one on page 1\n10,0x11,0xFF\n255,1,255\n0x10,0x55,0xFF\n0x20,0x0F,0x0F";

TEST_F(Si5338Test, LoadFromCsvSequence) {
    // These three values appear in registers 235, 236 and 237, from where the sequence copies them
    // to 45, 46 and 47.
    chip.set_fcal(0xA1, 0xB2, 0xC7);
    std::istringstream file(threeRecords);
    si().loadFromCSV(file, false);
    // The complete order of accesses. After the file's own 255,1 the address 0x10 goes to page 1,
    // so records count inside the page the file has selected. The last record has a partial mask
    // and is read first. The sequence then returns to page 0 by itself for register 218.
    // Calibration value 0xC7 is not copied whole: register 47 gets 0x17, with the same low two
    // bits.
    EXPECT_EQ(take(), (std::vector<Access>{
                          // outputs and loss-of-lock detection off
                          R(0, 230, 0), W(0, 230, 0x10), R(0, 241, 0), W(0, 241, 0x80),
                          // the file's records
                          W(0, 10, 0x11), W(0, 255, 1), W(1, 16, 0x55), R(1, 32, 0), W(1, 32, 0x0F),
                          // input clock
                          W(1, 255, 0), R(0, 218, 0),
                          // soft reset, loss-of-lock detection on
                          R(0, 49, 0), W(0, 49, 0), W(0, 246, 0x02), R(0, 241, 0x80), W(0, 241, 0),
                          // lock
                          R(0, 218, 0),
                          // calibration values
                          R(0, 237, 0xC7), W(0, 47, 0x17), R(0, 236, 0xB2), W(0, 46, 0xB2), R(0, 235, 0xA1),
                          W(0, 45, 0xA1), R(0, 49, 0), W(0, 49, 0x80),
                          // multisynth reset, outputs on
                          W(0, 226, 0x04), W(0, 226, 0), R(0, 230, 0x10), W(0, 230, 0)}));
    EXPECT_FALSE(chip.outputs_disabled());
    EXPECT_EQ(chip.soft_resets(), 1u);
}

TEST_F(Si5338Test, LoadFromCsvRefusesFilesWithoutRegisters) {
    // A stream that did not open is a runtime_error, while a readable one without a usable record
    // is an invalid_argument.
    std::ifstream missing("/nonexistent-dir/registers.csv");
    try {
        si().loadFromCSV(missing, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Register file cannot be read");
    }
    // A record with address 512 is out of range and counts as no register, just like a malformed
    // line.
    for (const char* text : {"", "# only\n/ comments\n\n", "malformed\n512,1,1\n"}) {
        std::istringstream file(text);
        try {
            si().loadFromCSV(file, false);
            ADD_FAILURE() << "no exception: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Register file contains no register");
        }
    }
    // The file is judged before the chip is touched, so a refused one leaves the outputs as they
    // were.
    EXPECT_TRUE(take().empty());
}

TEST_F(Si5338Test, LoadFromCsvRefusesASourceWithoutEnd) {
    // The device delivers zero bytes without end and without a newline, so neither the end of the
    // file nor the end of a line would stop the reading. The limit of 2097152 bytes (2 MiB) does.
    std::ifstream zero("/dev/zero", std::ios::binary);
    // Without an open stream the refusal would be the one for an unreadable file, and the limit
    // would go untested.
    ASSERT_TRUE(zero.is_open());
    try {
        si().loadFromCSV(zero, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Register file refused: more than 2097152 bytes");
    }
    EXPECT_EQ(log.count(libqelLog::ERROR, "Register file refused: more than 2097152 bytes"), 1u) << log.dump();
    // Refused whole: none of its lines is logged.
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Skipping malformed line"), 0u) << log.dump();
    EXPECT_TRUE(take().empty());
}

class Si5338NoClock : public Si5338Test {
protected:
    // No value means that the input clock does not become valid, however often the status is read.
    Si5338NoClock() : Si5338Test({.clock_after_reads = std::nullopt}) {}
};

TEST_F(Si5338NoClock, WaitEndsWithOutputsDisabled) {
    std::istringstream file(threeRecords);
    try {
        si().loadFromCSV(file, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for valid input clock");
    }
    EXPECT_EQ(log.count(libqelLog::ERROR, "Timeout waiting for valid input clock"), 1u) << log.dump();
    // The timeout leaves the chip as the first step of the sequence set it. The soft reset comes
    // after the clock wait and is not reached.
    EXPECT_TRUE(chip.outputs_disabled());
    EXPECT_EQ(chip.soft_resets(), 0u);
    // The last access is a status poll that still shows the clock as missing: nothing is written
    // after the timeout.
    EXPECT_EQ(take().back(), R(0, 218, 0x04));
}

TEST_F(Si5338NoClock, UnplugDuringTheWait) {
    // The bound is longer than the 30 s allowed below, so it is the unplugging that ends the wait.
    // Declared before the future, it also outlives the thread, whose end the future's destructor
    // waits for.
    FastWaits longWait(std::chrono::seconds(60));
    std::istringstream file(threeRecords);
    auto done = std::async(std::launch::async, [&] { si().loadFromCSV(file, false); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first status read is access 11: four to switch off outputs and detection, five for the
    // file, one to return to page 0. With 14 the call is surely polling. The time limit keeps a
    // stalled call from hanging the loop.
    while (chip.trace().size() < 14 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.sim.unplug();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // get() rethrows here what loadFromCSV threw in the other thread.
    EXPECT_THROW(done.get(), mme_defs::device_disconnected);
}

class Si5338NoLock : public Si5338Test {
protected:
    // The clock becomes valid at the third read but the lock does not come, so the sequence passes
    // the first wait and ends in the second.
    Si5338NoLock() : Si5338Test({.clock_after_reads = 3, .lock_after_reads = std::nullopt}) {}
};

TEST_F(Si5338NoLock, WaitEndsBeforeTheCalibrationCopy) {
    // The input clock comes after three status reads, which a loaded machine
    // may not fit into the fixture's 20 ms; the lock wait then runs out this
    // bound.
    FastWaits clockInTime(std::chrono::seconds(3));
    std::istringstream file(threeRecords);
    try {
        si().loadFromCSV(file, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for PLL lock");
    }
    EXPECT_TRUE(chip.outputs_disabled());
    // One soft reset shows that the clock wait was passed, so the timeout is that of the lock.
    EXPECT_EQ(chip.soft_resets(), 1u);
    // Register 47 is the first calibration target and no record of the file writes it, so its
    // absence shows that the copy did not start.
    for (const Access& a : take()) EXPECT_NE(a.reg, 47) << "calibration copied";
}

// Written without the fixture, whose SetUp requires that the module loads.
TEST(Si5338Load, WrongIdentityIsNotPresent) {
    Si5338Model chip;
    // The fixture's load reads 0xE6 from this identity register. Another value there must count as
    // an absent chip.
    chip.set(0, 2, 0x25);
    IicRig rig;
    rig.bridge.attach(SI, &chip);
    rig.load({siRecord()});
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].reason, QelBackend::NOT_PRESENT);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("SI5338 Oscillator Module"));
}

TEST(Si5338Pty, LoadAndProgram) {
    // Declared first, so that the waits are short during loading and are restored after the rig is
    // gone.
    FastWaits waits;
    Si5338Model chip;
    IicRig rig(qeltest::Frontend::Pty);
    rig.bridge.attach(SI, &chip);
    rig.load({siRecord()});
    ASSERT_TRUE(rig.failures.empty());
    std::istringstream file(threeRecords);
    rig.one<IIC_SI5338>().loadFromCSV(file, false);
    // Read from the model itself: the record for 0x10 follows the page selection in the file and
    // so lands in register 16 of page 1.
    EXPECT_EQ(chip.get(1, 16), 0x55);
    EXPECT_FALSE(chip.outputs_disabled());
}

}  // namespace

}  // namespace iic_si5338_test
