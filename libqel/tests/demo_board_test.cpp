// The demonstration board that the `simboard` program serves and the demo
// opens: its converter-side records must load as modules, against the
// board's own register models, with nothing logged at error level.

#include "demo_board.h"
#include "log_capture.h"
#include "modules/bitstreamupdater/S25FL064L.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/iicmemory.h"
#include "modules/iicmodule.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/qelchannel.h"
#include "modules/qelcountermodule.h"
#include "modules/qelmastermodule.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/qelmodule.h"
#include "modules/xadcmodule.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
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

}  // namespace

}  // namespace demo_board_test
