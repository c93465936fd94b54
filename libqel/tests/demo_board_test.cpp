// The demonstration board that the `simboard` program serves and the demo
// opens: every record must load as a module, against the board's own
// register models, with nothing logged at error level, and each module must
// answer as the guides show it.

#include "demo_board.h"
#include "log_capture.h"
#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/qelchannel.h"
#include "modules/qelcountermodule.h"
#include "modules/qelhistogrammermodule.h"
#include "modules/qelhistsyncrhonizermodule.h"
#include "modules/qeloldhistogrammermodule.h"
#include "modules/qelmastermodule.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/qelmodule.h"
#include "modules/xadcmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace demo_board_test {

using namespace std::chrono_literals;

namespace {

struct Failure {
    uint32_t hwAddr;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

TEST(DemoBoard, ConverterModulesLoad) {
    qeltest::SimLink sim;
    const auto models = simboard::load_demo(sim.board());
    QelBackend backend;
    std::vector<Failure> failures;
    backend.setModuleLoadFailureCB([&failures](uint32_t hwAddr, std::optional<std::string>,
                                               QelBackend::ModuleFailureReason reason, std::string message) {
        failures.push_back({hwAddr, reason, std::move(message)});
    });
    qeltest::LogCapture log;
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();

    // Handles as the demo image documents them.
    const auto& modules = backend.getModules();
    ASSERT_GE(modules.size(), 9u);
    const char* names[] = {"Master", "QEL", "QEL Channel", "QEL Channel", "QEL Channel",
                           "QEL Channel", "TTM", "Qel Counter", "Koyl order checker"};
    for (std::size_t h = 0; h < std::size(names); ++h) {
        ASSERT_NE(modules[h], nullptr) << "handle " << h;
        EXPECT_STREQ(modules[h]->name(), names[h]) << "handle " << h;
    }
    // Only the records without a register model may fail (classes that do
    // not exist yet are unknown; they may exist later).
    for (const auto& f : failures) {
        ADD_FAILURE()
            << std::hex << f.hwAddr << ": " << f.message;
    }
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();

    QelModule& qel = *backend.getModules<QelModule>().at(0);
    EXPECT_DOUBLE_EQ(qel.period, 4e-9);
    EXPECT_EQ(qel.bitResolution, 12u);
    EXPECT_EQ(qel.ch_num, 4u);
    EXPECT_TRUE(qel.virtualDelayPresent());
    for (uint16_t i = 0; i < simboard::DEMO_CHANNELS; ++i) {
        EXPECT_EQ(&qel.ch(i), modules[2 + i].get());
        EXPECT_EQ(qel.ch(i).bitUncalibrated, simboard::DEMO_BIT_UNCALIBRATED);
    }

    // The register models answer: the counter's any-edge requests reached
    // the channels' EDGETRIGGER, a period set on the board is read back, and
    // a count pushed by the order checker reaches its callback.
    for (uint32_t i = 0; i < simboard::DEMO_CHANNELS; ++i)
        EXPECT_EQ(models->converter().channel(i).word(simboard::ChannelModel::EDGETRIGGER),
                  uint32_t{QelChannel::RISING})
            << i;
    models->converter().channel(2).set_period(0x123456789ull);
    EXPECT_EQ(qel.ch(2).getPeriod(), 0x123456789ull);

    std::promise<uint32_t> pushed;
    OrderChecker& oc = *backend.getModules<OrderChecker>().at(0);
    oc.setCallback([&pushed](uint32_t v) { pushed.set_value(v); });
    models->converter().order_checker().push_now(3);
    auto value = pushed.get_future();
    ASSERT_EQ(value.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(value.get(), 3u);
    oc.setCallback({});

    // The system monitor and the pulse outputs answer from their models.
    XADCModule& xadc = *backend.getModules<XADCModule>().at(0);
    EXPECT_NEAR(xadc.getTemperature(XADCModule::CURRENT), 36.17, 0.01);
    EXPECT_NEAR(xadc.read(XADCModule::VCC_INT), 1.0, 0.001);
    PWMModule& pwm = *backend.getModules<PWMModule>().at(0);
    EXPECT_EQ(pwm.clockFrequency, simboard::DEMO_PWM_CLOCK);
    pwm.setFrequency(0, 1e6, 0.5);
    EXPECT_EQ(models->pwm().channel(0), (simboard::PwmModel::Channel{0, 50, 50, 1, 1, true}));
    // The flash updater: an S25FL064L with its first half protected.
    auto& flash = *backend.getModules<SPIMemory::S25FL064L>().at(0);
    EXPECT_EQ(flash.memorySize, 8u << 20);
    EXPECT_EQ(flash.startAddress, simboard::DEMO_FLASH_START);
    EXPECT_EQ(flash.getProtectedRegion(), (std::pair<uint32_t, uint32_t>{0, 4u << 20}));

    backend.close();
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

TEST(DemoBoard, BridgeAndEepromLoad) {
    qeltest::SimLink sim;
    const auto models = simboard::load_demo(sim.board());
    QelBackend backend;
    qeltest::LogCapture log;
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();

    // The bridge follows the order checker, the EEPROM is its first child.
    const auto& modules = backend.getModules();
    ASSERT_GE(modules.size(), 11u);
    ASSERT_NE(modules[9], nullptr);
    EXPECT_STREQ(modules[9]->name(), "IIC communication");
    ASSERT_NE(modules[10], nullptr);
    EXPECT_STREQ(modules[10]->name(), "IIC memory");
    EXPECT_EQ(dynamic_cast<IIC2AXI&>(*modules[9]).addressLength, IIC2AXI::ADDR_7BIT);

    IICMemory& eeprom = dynamic_cast<IICMemory&>(*modules[10]);
    EXPECT_EQ(eeprom.size(), 256u);
    EXPECT_EQ(eeprom.pageSize(), 16u);
    EXPECT_EQ(eeprom.writeCycleTime(), 5ms);
    auto [ec, bytes] = eeprom.read(0, 16);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), simboard::DEMO_EEPROM_TEXT);

    // Writes across pages land in the chip's memory (busy time below the
    // write cycle time).
    const std::vector<uint8_t> data(40, 0x5A);
    EXPECT_FALSE(eeprom.write(100, std::make_shared<const std::vector<uint8_t>>(data)));
    const auto contents = models->eeprom().contents();
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + 100, contents.begin() + 140), data);

    // The oscillator and the power controller answer from their models.
    ASSERT_NE(modules[11], nullptr);
    auto& lmk = dynamic_cast<IIC_LMK61E2&>(*modules[11]);
    EXPECT_EQ(lmk.getFrequency(), 100e6);
    ASSERT_NE(modules[12], nullptr);
    auto& pmic = dynamic_cast<IIC_IRPS5401&>(*modules[12]);
    const auto a = pmic.getReadings(IIC_IRPS5401::A);
    EXPECT_EQ(a.out.V, 1.0);
    EXPECT_EQ(a.in.V, 12.0);
    EXPECT_EQ(a.out.I, 2.5);
    EXPECT_EQ(pmic.getTemperature(IIC_IRPS5401::A), 45.0);

    backend.close();
    // Records of other modules may fail on their own; nothing of the bridge's.
    for (const auto& r : log.records(libqelLog::ERROR))
        EXPECT_TRUE(r.file != "iicmodule.cpp" && r.file != "iicmemory.cpp" &&
                    r.text.find("0x00050000") == std::string::npos && r.text.find("0x00000050") == std::string::npos)
            << r.file << ": " << r.text;
}

TEST(DemoBoard, ThresholdsReachTheDac) {
    qeltest::SimLink sim;
    const auto models = simboard::load_demo(sim.board());
    QelBackend backend;
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();
    const simboard::Image img = simboard::demo_image();
    const auto& modules = backend.getModules();
    ASSERT_NE(modules.at(img.handle("dac")), nullptr);
    EXPECT_STREQ(modules[img.handle("dac")]->name(), "AD56xx DAC Module");
    auto* thresholds = dynamic_cast<ProgrammableThreshold*>(modules.at(img.handle("threshold")).get());
    ASSERT_NE(thresholds, nullptr);
    // The cold chip got half scale at load.
    EXPECT_EQ(models->dac().output(3), 1.25);
    EXPECT_FALSE(thresholds->setVoltage(std::vector<uint16_t>{0, 1}, 0.625));
    EXPECT_EQ(models->dac().output(0), 0.625);
    EXPECT_EQ(models->dac().output(1), 0.625);
    EXPECT_EQ(thresholds->getVoltage(1).second, 0.625);
    backend.close();
}

// The mean bin of the counts within `half` bins of `around` (the floor
// outside the peak left out).
double centroid(const std::vector<uint64_t>& bins, std::size_t around, std::size_t half) {
    double sum = 0, weighted = 0;
    for (std::size_t i = around - half; i <= around + half && i < bins.size(); ++i) {
        sum += static_cast<double>(bins[i]);
        weighted += static_cast<double>(i) * static_cast<double>(bins[i]);
    }
    return sum > 0 ? weighted / sum : -1.0;
}

// Every record of the image gets its module, and the modules added for the
// guides answer: the SI5338 takes registers and a register file, the
// histogrammers deliver windows, alone and as a group, whose peak lies at
// the coincidence delay, and the legacy histogrammer pushes its bins by its
// time trigger.
TEST(DemoBoard, EveryRecordLoadsAndTheHistogrammersMeasure) {
    qeltest::SimLink sim;
    const auto models = simboard::load_demo(sim.board());
    QelBackend backend;
    std::vector<Failure> failures;
    backend.setModuleLoadFailureCB([&failures](uint32_t hwAddr, std::optional<std::string>,
                                               QelBackend::ModuleFailureReason reason, std::string message) {
        failures.push_back({hwAddr, reason, std::move(message)});
    });
    qeltest::LogCapture log;
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();
    for (const auto& f : failures)
        ADD_FAILURE() << std::hex << f.hwAddr << ": " << f.message;

    const simboard::Image img = simboard::demo_image();
    const auto& modules = backend.getModules();
    EXPECT_EQ(modules.size(), img.handle("threshold") + 1);
    for (std::size_t h = 0; h < modules.size(); ++h)
        EXPECT_NE(modules[h], nullptr) << "handle " << h;
    const std::pair<const char*, const char*> named[] = {
        {"si5338", "SI5338 Oscillator Module"}, {"sync", "Qel Histogram Synchronizer"},
        {"hist0", "Qel New Histogram"},         {"hist1", "Qel New Histogram"},
        {"oldhist", "Qel Old Histogrammer"},    {"threshold", "Programmable Threshold"}};
    for (const auto& [name, cls] : named) {
        ASSERT_NE(modules.at(img.handle(name)), nullptr) << name;
        EXPECT_STREQ(modules[img.handle(name)]->name(), cls) << name;
    }

    // The clock generator: a register of page 1, then a register file.
    auto& si = dynamic_cast<IIC_SI5338&>(*modules[img.handle("si5338")]);
    si.writeRegister(300, 0x12, 0xFF);
    EXPECT_EQ(models->si5338().get(1, 44), 0x12);
    std::istringstream csv("# from a clock-planning tool\n6,0x08,0x1D\n255,1,255\n0x10,0x55,0xFF\n");
    si.loadFromCSV(csv, false);
    EXPECT_EQ(models->si5338().get(0, 6) & 0x1D, 0x08);
    EXPECT_EQ(models->si5338().get(1, 16), 0x55);
    EXPECT_FALSE(models->si5338().outputs_disabled());

    // A histogrammer: windows from 0 to 25 ns in bins of 64 LSB (62.5 ps);
    // the peak at 12.5 ns (0.25 ns wide: 4 bins) lies at bin 200.
    auto hists = backend.getModules<QelHistogrammerModule>();
    ASSERT_EQ(hists.size(), simboard::DEMO_HISTS);
    QelHistogrammerModule& h = *hists[0];
    const double lsb = simboard::demo_lsb();
    h.setBoundsRaw(int64_t{0}, uint64_t{64}, static_cast<int64_t>(25e-9 / lsb));
    std::promise<std::vector<uint64_t>> window;
    bool delivered = false;
    h.setCallback([&](const std::vector<uint64_t>& bins, QelHistogrammerModule::Status s) {
        if (s.running && s.winID == 2 && !delivered) {
            delivered = true;
            window.set_value(bins);
        }
    });
    const auto applied = h.enable(std::chrono::milliseconds(10), 0);
    EXPECT_NEAR(applied.count(), 2 * simboard::demo_overflow_period(), 1e-12);
    auto got = window.get_future();
    ASSERT_EQ(got.wait_for(qel_test::answerTimeout), std::future_status::ready);
    h.disable(true);
    h.setCallback({});
    const auto bins = got.get();
    EXPECT_NEAR(centroid(bins, 200, 20), 200, 2);

    // Both histogrammers as a group, once.
    {
        QelHistogrammerModule::Group group;
        for (QelHistogrammerModule* m : hists)
            EXPECT_TRUE(group.addHistogram(*m));
        auto futures = group.enableSingle(std::chrono::milliseconds(20));
        ASSERT_EQ(futures.size(), 2u);
        for (auto& f : futures) {
            ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
            const auto [seconds, sums] = f.get();
            EXPECT_GT(seconds, 0.0);
            EXPECT_GT(std::accumulate(sums.begin(), sums.end(), uint64_t{0}), 0u);
        }
    }

    // The legacy histogrammer as the board starts: bins of 8 LSB from 0; the
    // peak lies at bin 1600 (32 bins wide). The board pushes every 0.1 s.
    QelOldHistogrammerModule& old = *backend.getModules<QelOldHistogrammerModule>().at(0);
    EXPECT_EQ(old.BIN_ADDR_WIDTH, simboard::DEMO_OLDHIST_BIN_ADDR_WIDTH);
    EXPECT_EQ(old.getTimeTrig(false), (std::pair<bool, double>{true, 0.1}));
    EXPECT_EQ(old.getBitTrunc(false), 3);
    EXPECT_EQ(old.getTimeOffsetBit(false), 0u);
    ASSERT_FALSE(old.setMeasCH(1, QelChannel::RISING));
    ASSERT_FALSE(old.setRefCH(0, QelChannel::RISING));
    std::promise<std::vector<uint64_t>> pushed;
    bool first = true;
    old.setCallback([&](std::mutex& m, const std::vector<uint64_t>& b) {
        std::lock_guard lock(m);
        if (first) {
            first = false;
            pushed.set_value(b);
        }
    });
    ASSERT_FALSE(old.startIntegration());
    auto sums = pushed.get_future();
    ASSERT_EQ(sums.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_FALSE(old.pauseIntegration());
    old.setCallback({});
    const auto legacy = sums.get();
    ASSERT_EQ(legacy.size(), 1u << simboard::DEMO_OLDHIST_BIN_ADDR_WIDTH);
    EXPECT_NEAR(centroid(legacy, 1600, 160), 1600, 3);

    backend.close();
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

// What a user of the demo sees through the library: time tags converted to
// picoseconds from the converter's declared LSB come at the board's 10 k
// events per second of tag time, and a channel's calibration table has the
// length its record declares.
TEST(DemoBoard, TimeTagsInPicosecondsAndCalibrationTables) {
    qeltest::SimLink sim;
    const auto models = simboard::load_demo(sim.board());
    QelBackend backend;
    qeltest::LogCapture log;
    ASSERT_FALSE(backend.open(sim.device(), {}, qel_test::answerTimeout));
    backend.loadModules();

    QelModule& qel = *backend.getModules<QelModule>().at(0);
    auto ct = qel.ch(1).getCT(std::chrono::seconds(5));
    ASSERT_EQ(ct.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(ct.get(), simboard::demo_calibration_table(1));
    EXPECT_EQ(log.count(libqelLog::INFO, "CT length is OK"), 1u) << log.dump();
    EXPECT_EQ(log.countContaining(libqelLog::WARN, "Unexpected CT length"), 0u) << log.dump();

    TTMModule& ttm = *backend.getModules<TTMModule>().at(0);
    constexpr std::size_t N = 1000;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TTMModule::measurement> tags;
    ttm.enable(
        [&](std::vector<TTMModule::measurement> chunk) {
            std::lock_guard lock(mutex);
            tags.insert(tags.end(), chunk.begin(), chunk.end());
            cv.notify_all();
        },
        1000 /* fs: picoseconds */, {}, QelChannel::RISING);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, qel_test::answerTimeout, [&] { return tags.size() >= N; }));
    }
    ttm.disable();
    ASSERT_TRUE(ttm.queue_waitEmpty(qel_test::answerTimeout));
    ASSERT_GE(tags.size(), N);
    for (const auto& t : tags) {
        EXPECT_GE(t.channel, 1u);
        EXPECT_LE(t.channel, 3u);
    }
    const double seconds = static_cast<double>(tags.back().timestamp - tags.front().timestamp) * 1e-12;
    const double rate = static_cast<double>(tags.size() - 1) / seconds;
    EXPECT_GT(rate, 0.8e4);
    EXPECT_LT(rate, 1.25e4);

    backend.close();
    EXPECT_TRUE(log.records(libqelLog::ERROR).empty()) << log.dump();
}

}  // namespace

}  // namespace demo_board_test
