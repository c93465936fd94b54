// The list defaults of DACModule, on a fake DAC that logs its single-channel
// calls and answers with scripted codes.

#include "modules/dacmodule.h"
#include "qelbackend.h"

#include <gtest/gtest.h>

#include <deque>

namespace dac_module_test {

namespace {

using Status = DACModule::Status;

// Implements the single-channel calls only. The list overloads under test come from DACModule and
// end up in these overrides, which record the order and arguments.
class FakeDac : public DACModule {
public:
    FakeDac(QelBackend& backend, uint32_t channels, OutRange range = {16, 0.0, 2.5})
        : DACModule(*backend.getVornHandler(), 0, backend, nullptr,
                    std::make_shared<QelSoftwareModule::Node>(0xFA4EDAC0, 0x01000000, 0x1000, 0), Version(1, 0, 0),
                    range, channels) {}

    const char* name() const override { return "fake DAC"; }
    uint32_t typeID() const override { return 0xFA4EDAC0; }

    using DACModule::setChannelStatus;
    using DACModule::setVoltage;

    // Declaring this override hides the base's overloads of the same name; the using declarations
    // above bring the list forms back. The call is recorded before its result is taken, so failing
    // calls are logged too.
    std::error_code setChannelStatus(uint8_t channel, Status status) override {
        statusCalls.emplace_back(channel, status);
        return next();
    }
    std::error_code setVoltage(uint8_t channel, double volts) override {
        voltageCalls.emplace_back(channel, volts);
        return next();
    }
    std::pair<std::error_code, double> getVoltage(uint8_t) const override { return {}; }

    // Takes one scripted result per call, shared by status and voltage calls. An empty script
    // means success.
    std::error_code next() {
        if (script.empty()) return {};
        const std::error_code ec = script.front();
        script.pop_front();
        return ec;
    }

    std::deque<std::error_code> script;  ///< results of the next calls (then success)
    std::vector<std::pair<uint8_t, Status>> statusCalls;
    std::vector<std::pair<uint8_t, double>> voltageCalls;
};

// Two different codes, so that a returned error tells which call it came from.
const std::error_code E1 = std::make_error_code(std::errc::io_error);
const std::error_code E3 = std::make_error_code(std::errc::timed_out);

}  // namespace

TEST(DacModule, RangeAndCountAsGiven) {
    QelBackend backend;
    FakeDac dac(backend, 3, {16, 0.0, 2.5});
    const DACModule::OutRange r = dac.getRange();
    EXPECT_EQ(r.bitPrecision, 16u);
    EXPECT_EQ(r.minVoltage, 0.0);
    EXPECT_EQ(r.maxVoltage, 2.5);
    EXPECT_EQ(dac.getNumberOfChannels(), 3u);
    // Pins the numeric values of the enumerators, not just their names.
    EXPECT_EQ(static_cast<int32_t>(Status::ON), 1);
    EXPECT_EQ(static_cast<int32_t>(Status::HI_Z), 0);
    EXPECT_EQ(static_cast<int32_t>(Status::KEEP), -1);
}

TEST(DacModule, StatusListDefaults) {
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
        Status others;
        std::vector<std::pair<uint8_t, Status>> calls;
    };
    // With KEEP for the others, only listed channels are called, in list order and with duplicates
    // repeated. With any other status each channel is called once in ascending order: {1, 9, 1}
    // with ON gives 0 ON, 1 HI_Z, 2 ON, and 9 is dropped.
    const Case cases[] = {
        {"empty, keep", {}, Status::KEEP, {}},
        {"empty, on", {}, Status::ON, {{0, Status::ON}, {1, Status::ON}, {2, Status::ON}}},
        {"duplicate, keep", {2, 2}, Status::KEEP, {{2, Status::HI_Z}, {2, Status::HI_Z}}},
        {"list order, keep", {2, 0}, Status::KEEP, {{2, Status::HI_Z}, {0, Status::HI_Z}}},
        {"others on, beyond ignored", {1, 9, 1}, Status::ON, {{0, Status::ON}, {1, Status::HI_Z}, {2, Status::ON}}},
        {"others hi-z", {0}, Status::HI_Z, {{0, Status::HI_Z}, {1, Status::HI_Z}, {2, Status::HI_Z}}},
    };
    QelBackend backend;
    for (const auto& c : cases) {
        // A new fake for each case, so the recorded calls start out empty.
        FakeDac dac(backend, 3);
        EXPECT_FALSE(dac.setChannelStatus(c.list, Status::HI_Z, c.others)) << c.name;
        EXPECT_EQ(dac.statusCalls, c.calls) << c.name;
    }
}

TEST(DacModule, LastFailureWins) {
    QelBackend backend;
    FakeDac dac(backend, 3);
    // The second call succeeds and the third fails with E3, which replaces E1. The three recorded
    // calls show that a failure doesn't stop the loop.
    dac.script = {E1, {}, E3};
    EXPECT_EQ(dac.setVoltage(std::vector<uint8_t>{0, 1, 2}, 1.0), E3);
    EXPECT_EQ(dac.voltageCalls.size(), 3u);
    dac.script = {E1, {}, E3};
    // Only channel 1 is listed, but HI_Z for the others makes three calls. E3 therefore comes from
    // channel 2, which is not in the list.
    EXPECT_EQ(dac.setChannelStatus(std::vector<uint8_t>{1}, Status::ON, Status::HI_Z), E3);
    // Later successes must not clear an earlier error: E1 is still returned.
    dac.script = {E1, {}, {}};
    EXPECT_EQ(dac.setChannelStatus(std::vector<uint8_t>{0, 1, 2}, Status::ON, Status::KEEP), E1);
    // Drops the three calls recorded above, so that the empty list can be shown to make none and
    // still succeed.
    dac.voltageCalls.clear();
    EXPECT_FALSE(dac.setVoltage(std::vector<uint8_t>{}, 1.0));
    EXPECT_TRUE(dac.voltageCalls.empty());
}

}  // namespace dac_module_test
