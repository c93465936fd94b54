#include "demo_board.h"

#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simboard {

namespace {

constexpr uint32_t CONVERTER_HANDLE = 1;
constexpr uint32_t THRESHOLD_TID = 0xF09F90B0u;

ConverterLayout demo_layout()
{
    ConverterLayout layout;
    layout.converter_addr = DEMO_CONVERTER_ADDRESS;
    layout.converter_metadata.assign(std::begin(DEMO_CONVERTER_METADATA), std::end(DEMO_CONVERTER_METADATA));
    layout.channels = DEMO_CHANNELS;
    layout.channel_base = DEMO_CHANNEL_BASE;
    layout.channel_stride = DEMO_CHANNEL_STRIDE;
    layout.bit_uncalibrated = DEMO_BIT_UNCALIBRATED;
    layout.order_checker = true;
    layout.order_checker_addr = DEMO_ORDER_CHECKER_ADDRESS;
    return layout;
}

CounterModel::Config demo_counter_config(ConverterBoard& converter)
{
    CounterModel::Config config;
    config.base = DEMO_COUNTER_ADDRESS;
    config.type = 1;  // INPUTLOGIC layout: one count per channel
    config.channels = DEMO_CHANNELS;
    // INPUTLOGIC integrates in converter periods (the Koyl clock is the
    // KOYL layout's tick).
    config.tick_period = DEMO_CONVERTER_METADATA[0] * 1e-12;
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i)
        config.channel_models.push_back(&converter.channel(i));
    return config;
}

HistModelConfig demo_hist_config(uint32_t i, HistSyncModel& sync, ConverterBoard& converter)
{
    HistModelConfig config;
    config.base = DEMO_HIST_ADDRESS + i * DEMO_HIST_STRIDE;
    config.sid_word = DEMO_HIST_FIRST_SID + i;
    config.log2_word = DEMO_HIST_LOG2_BINS;
    config.minor = 1;
    config.sync = &sync;
    config.sync_bit = i;
    config.hid = i;
    // An external trigger counts the edges its input reacts to.
    config.input_edges = [&converter](uint32_t input) {
        return input < DEMO_CHANNELS ? converter.channel(input).word(ChannelModel::EDGETRIGGER) : 0u;
    };
    return config;
}

}  // namespace

uint64_t demo_tag_clock()
{
    // Tag units per second: the converter's LSBs per second (2^fine bits per
    // period), 2^BIT_TRUNC of them to a unit.
    const uint64_t lsb_per_second =
        (uint64_t{1} << DEMO_CONVERTER_METADATA[2]) * 1000000000000ull / DEMO_CONVERTER_METADATA[0];
    return lsb_per_second >> DEMO_TTM_CONFIG.bit_trunc;
}

TTMStream demo_ttm_stream()
{
    // A program serves for hours: only counts, no record of every tag.
    return {.tag_clock = demo_tag_clock(), .record = false};
}

std::vector<uint32_t> demo_calibration_table(uint32_t channel)
{
    // The code density of a delay line: 2^DEMO_BIT_UNCALIBRATED raw bins of
    // uneven widths (a slow ripple whose phase differs per input, and a
    // finer one), which together span one converter period. Entry k is the
    // calibrated time of raw bin k's middle in converter LSBs, so the table
    // rises strictly from about 0 to 2^fine bits.
    constexpr double pi = 3.14159265358979323846;
    const std::size_t n = std::size_t{1} << DEMO_BIT_UNCALIBRATED;
    const double span = std::ldexp(1.0, static_cast<int>(DEMO_CONVERTER_METADATA[2]));
    std::vector<double> widths(n);
    double total = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k) / static_cast<double>(n);
        widths[k] = 1.0 + 0.3 * std::sin(2 * pi * (3 * x + 0.25 * channel)) + 0.1 * std::sin(2 * pi * 37 * x);
        total += widths[k];
    }
    std::vector<uint32_t> table(n);
    double edge = 0;
    for (std::size_t k = 0; k < n; ++k) {
        table[k] = static_cast<uint32_t>(std::lround((edge + widths[k] / 2) * span / total));
        edge += widths[k];
    }
    return table;
}

double demo_lsb()
{
    return DEMO_CONVERTER_METADATA[0] * 1e-12 / std::ldexp(1.0, static_cast<int>(DEMO_CONVERTER_METADATA[2]));
}

double demo_overflow_period()
{
    return std::ldexp(demo_lsb(), static_cast<int>(DEMO_CONVERTER_METADATA[2] + DEMO_CONVERTER_METADATA[3]));
}

FlashModel::Config demo_flash_config()
{
    return {.base = DEMO_UPDATER_ADDRESS,
            .part = FlashPart::S25FL064L,
            .page_size = 256,
            .sector_size = 4096,
            .block_size = 65536,
            .memory_size = 8u << 20,
            .start_address = DEMO_FLASH_START,
            .end_address = (8u << 20) - 1,
            .status = 0x20 | (6 << 2)};
}

Image demo_image()
{
    const ConverterLayout layout = demo_layout();
    Image img;
    img.records.push_back(master_record(1700000000u, 100000000u, false, "simboard demo"));

    // The channels hang below the converter record; pre-order gives the
    // converter handle 1 and the channels 2..5, as they name it.
    Record qel{.tid = CONVERTER_TID, .version = version_word(6, 0, 0), .hwAddr = layout.converter_addr,
               .size = 0x1000, .metadata = layout.converter_metadata, .name = "converter"};
    for (uint32_t i = 0; i < layout.channels; ++i)
        qel.add({.tid = CHANNEL_TID, .version = version_word(3, 0, 0), .hwAddr = layout.channel_addr(i),
                 .size = 0x500, .metadata = {CONVERTER_HANDLE, i, layout.bit_uncalibrated}});
    img.records.push_back(std::move(qel));
    img.records.push_back(ttm_record(DEMO_TTM_ADDRESS, CONVERTER_HANDLE));
    // The counter's record: {converter handle, layout type 1 (INPUTLOGIC)}.
    img.records.push_back({.tid = COUNTER_TID, .version = version_word(3, 0, 0), .hwAddr = DEMO_COUNTER_ADDRESS,
                           .size = 0x1000, .metadata = {CONVERTER_HANDLE, 1}});
    img.records.push_back({.tid = ORDER_CHECKER_TID, .version = version_word(2, 0, 0),
                           .hwAddr = layout.order_checker_addr, .size = 0x200});

    Record iic{.tid = 0x12C00000u, .version = version_word(2, 0, 0), .hwAddr = DEMO_IIC_ADDRESS, .size = 0x1000};
    // Chips behind the bridge: hwAddr is their I2C address, not a bus address.
    iic.add({.tid = 0x12C04000u, .version = version_word(1, 0, 0), .hwAddr = DEMO_EEPROM_DEVICE, .size = 256,
             .metadata = {0x24C02u, 256, 16, 5}, .place_tid = false});
    iic.add({.tid = 0x12C02000u, .version = version_word(1, 0, 0), .hwAddr = DEMO_OSCILLATOR_DEVICE, .size = 0,
             .place_tid = false});
    iic.add({.tid = 0x12C05401u, .version = version_word(1, 0, 0), .hwAddr = DEMO_PMIC_DEVICE, .size = 0,
             .place_tid = false});
    iic.add({.tid = AD56XX_TID, .version = version_word(1, 0, 0), .hwAddr = DEMO_DAC_DEVICE, .size = 0,
             .metadata = {AD5675R, 0, 8}, .place_tid = false, .name = "dac"});
    iic.add({.tid = 0x12C03000u, .version = version_word(1, 0, 0), .hwAddr = DEMO_SI5338_DEVICE, .size = 0,
             .place_tid = false, .name = "si5338"});
    img.records.push_back(std::move(iic));
    img.records.push_back(FlashModel::record_for(demo_flash_config()));
    img.records.push_back({.tid = XADC_TID, .version = version_word(3, 0, 0), .hwAddr = DEMO_XADC_ADDRESS,
                           .size = 0x400});
    img.records.push_back({.tid = PWM_TID, .version = version_word(1, 0, 0), .hwAddr = DEMO_PWM_ADDRESS,
                           .size = 0x200, .metadata = {DEMO_PWM_CLOCK}});
    Record sync = hist_sync_record(DEMO_HIST_SYNC_ADDRESS);
    sync.name = "sync";
    img.records.push_back(std::move(sync));
    for (uint32_t i = 0; i < DEMO_HISTS; ++i) {
        Record hist = hist_record(DEMO_HIST_ADDRESS + i * DEMO_HIST_STRIDE, CONVERTER_HANDLE, img.handle("sync"), i);
        hist.name = "hist" + std::to_string(i);
        img.records.push_back(std::move(hist));
    }
    // The legacy histogrammer's record: {converter handle}.
    img.records.push_back({.tid = OldHistModel::TID, .version = version_word(5, 0, 0), .hwAddr = DEMO_OLDHIST_ADDRESS,
                           .size = 0x1000, .metadata = {CONVERTER_HANDLE}, .name = "oldhist"});
    // The thresholds: input i on DAC channel i. The record names modules
    // loaded before it, so it comes last.
    Record threshold{.tid = THRESHOLD_TID, .version = version_word(1, 0, 0), .hwAddr = 0, .size = 0,
                     .place_tid = false, .name = "threshold"};
    threshold.metadata.push_back(img.handle("converter"));
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i) {
        threshold.metadata.push_back(img.handle("dac"));
        threshold.metadata.push_back(i);
    }
    img.records.push_back(std::move(threshold));
    return img;
}

DemoModels::DemoModels(Board& board)
    : converter_(board, demo_layout()),
      ttm_(std::make_unique<TTMModel>(board, DEMO_TTM_ADDRESS, DEMO_TTM_CONFIG, &converter_.channel(0))),
      counter_(std::make_unique<CounterModel>(board, demo_counter_config(converter_))),
      // Busy for less than the record's 5 ms write cycle time.
      eeprom_({.base_device = DEMO_EEPROM_DEVICE, .size = 256, .page_size = 16, .busy_time = std::chrono::milliseconds(3)}),
      dac_({.model = AD5675R, .fsr = 2.5}),
      // 7-bit windows reach past the flash updater's registers (device
      // 0x40): devices without a chip are left to the rest of the bus.
      iic_(std::make_unique<IicBridgeModel>(
          board, IicBridgeModel::Config{.base = DEMO_IIC_ADDRESS, .seven_bit = true, .serve_empty_devices = false})),
      xadc_(std::make_unique<XadcModel>(board, DEMO_XADC_ADDRESS)),
      pwm_(std::make_unique<PwmModel>(board, DEMO_PWM_CONFIG)),
      flash_(std::make_unique<FlashModel>(board, demo_flash_config())),
      hist_sync_(std::make_unique<HistSyncModel>(board, DEMO_HIST_SYNC_ADDRESS)),
      oldhist_(std::make_unique<OldHistModel>(
          board, DEMO_OLDHIST_ADDRESS,
          OldHistModel::Config{.bin_addr_width = DEMO_OLDHIST_BIN_ADDR_WIDTH, .bin_data_width = 20,
                               .overflow_bit = 4, .mode = 0x3}))
{
    // Tags count real time in the units the converter record declares.
    ttm_->set_stream(demo_ttm_stream());
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i)
        converter_.channel(i).set_ct({.table = demo_calibration_table(i)});
    const std::string_view text(DEMO_EEPROM_TEXT);
    eeprom_.set_contents(0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    iic_->attach(eeprom_.first_device(), eeprom_.last_device(), &eeprom_);
    // 100 MHz: 100 MHz reference (doubler on) x 46 / 46.
    oscillator_.set(26, 46);
    oscillator_.set(23, 46);
    oscillator_.set(34, 0x20);
    iic_->attach(DEMO_OSCILLATOR_DEVICE, &oscillator_);
    SmbusChipModel& a = pmic_.page(0);
    a.set_word(0x8B, 0x0200);             // 1.0 V in the output format of VOUT_MODE 0x17 (2^-9)
    a.set_word(0x88, linear11(12, 0));    // 12 V in
    a.set_word(0x89, linear11(1, -2));    // 0.25 A in
    a.set_word(0x97, linear11(3, 0));     // 3 W in
    a.set_word(0x8C, linear11(5, -1));    // 2.5 A out
    a.set_word(0x96, linear11(5, -1));    // 2.5 W out
    a.set_word(0x8D, linear11(45, 0));    // 45 degrees Celsius
    iic_->attach(DEMO_PMIC_DEVICE, &pmic_);
    iic_->attach(DEMO_DAC_DEVICE, &dac_);
    iic_->attach(DEMO_SI5338_DEVICE, &si5338_);
    const double tick_period = demo_counter_config(converter_).tick_period;
    signal_ = std::make_unique<SignalModel>(*counter_, tick_period, DEMO_CHANNELS);
    for (uint32_t i = 0; i < DEMO_CHANNELS; ++i)
        signal_->connect(i, &dac_, i,
                         SignalModel::pulses(DEMO_SIGNAL_BASELINE + 0.1 * i, DEMO_SIGNAL_AMPLITUDE + 0.2 * i, 1e6));
    xadc_->set_code(XadcModel::TEMP_CURRENT, DEMO_XADC_TEMPERATURE_CODE);
    xadc_->set_code(XadcModel::TEMP_MAX, DEMO_XADC_TEMPERATURE_CODE + 40);
    xadc_->set_code(XadcModel::TEMP_MIN, DEMO_XADC_TEMPERATURE_CODE - 40);
    xadc_->set_code(XadcModel::main(1), DEMO_XADC_VCC_INT_CODE);
    xadc_->set_code(XadcModel::main(2), DEMO_XADC_VCC_AUX_CODE);

    for (uint32_t i = 0; i < DEMO_HISTS; ++i)
        hists_.push_back(std::make_unique<HistModel>(board, demo_hist_config(i, *hist_sync_, converter_)));
    oldhist_->preset_time_trigger(DEMO_OLDHIST_TIME_TRIGGER);
    oldhist_->preset_bit_trunc(DEMO_OLDHIST_BIT_TRUNC);
    pacer_ = std::make_unique<HistogramPacer>(HistogramPacer::Config{
        .overflow_period = demo_overflow_period(), .lsb = demo_lsb(), .koyl_frequency = DEMO_CONVERTER_METADATA[4]});
    for (auto& h : hists_)
        pacer_->add(*h);
    pacer_->add(*oldhist_);
    pacer_->start();
}

DemoModels::~DemoModels()
{
    pacer_.reset();
    oldhist_.reset();
    hists_.clear();
    hist_sync_.reset();
    signal_.reset();
    flash_.reset();
    pwm_.reset();
    xadc_.reset();
    iic_.reset();
    counter_.reset();
    ttm_.reset();
}

std::unique_ptr<DemoModels> load_demo(Board& board)
{
    demo_image().place(board.bus(), DEMO_IMAGE_ADDRESS);
    std::vector<uint32_t> scratch(DEMO_SCRATCH_WORDS);
    for (uint32_t i = 0; i < DEMO_SCRATCH_WORDS; ++i)
        scratch[i] = 0xC0DE0000u + i;
    board.bus().poke(DEMO_SCRATCH_ADDRESS, scratch);
    return std::make_unique<DemoModels>(board);
}

}  // namespace simboard
