#pragma once
// Contents of the demonstration board that the standalone `simboard` program
// serves: a master-module image at address 0 describing a plausible board,
// each module's type identifier at its bus address, the register models of
// the converter's modules (so that a host loads them as modules), and a
// scratch memory window for plain reads and writes.
//
//   simboard::PtyBoard pty;
//   auto models = simboard::load_demo(pty.board());   // destroy before the board
//   models->converter().channel(1).set_period(4096 * 1000);
//
// Module handles, as a host's loader numbers the records: master 0,
// converter 1, channels 0..3 are 2..5 (children of the converter record),
// time-tag module 6, counter 7, order checker 8, the I2C bridge 9 with its
// EEPROM 10, LMK61E2 oscillator 11, power controller 12, threshold DAC 13 and
// SI5338 clock generator 14, the flash updater 15, the system monitor 16, the
// pulse outputs 17, the histogram synchronizer 18, the histogrammers 19 and
// 20, the legacy histogrammer 21 and the programmable threshold 22.
//
// The histogrammers measure the delays of CoincidenceModel's default shape
// (a peak at 12.5 ns, 0.25 ns wide, 20000 pairs per second, on a floor of
// 10 accidental pairs per ns and second), paced in real time by a
// HistogramPacer.

#include "bitstreamupdater/flash_model.h"
#include "board.h"
#include "coincidence_model.h"
#include "converter_model.h"
#include "counter_model.h"
#include "hist_model.h"
#include "iic/ad56xx_model.h"
#include "iic/eeprom_model.h"
#include "iic/irps5401_model.h"
#include "iic/lmk61e2_model.h"
#include "iic/si5338_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "oldhist_model.h"
#include "pwm_model.h"
#include "signal_model.h"
#include "ttm_model.h"
#include "xadc_model.h"

#include <memory>
#include <vector>

namespace simboard {

/// Where the demo image lies.
inline constexpr uint32_t DEMO_IMAGE_ADDRESS = 0;
/// A scratch window of plain memory, filled with a recognisable pattern
/// (word i holds 0xC0DE0000 + i).
inline constexpr uint32_t DEMO_SCRATCH_ADDRESS = 0x00100000u;
inline constexpr uint32_t DEMO_SCRATCH_WORDS = 256;

/// Module addresses of the demo board.
inline constexpr uint32_t DEMO_CONVERTER_ADDRESS = 0x00010000u;
inline constexpr uint32_t DEMO_CHANNEL_BASE = 0x00011000u;  ///< channel i at + i * DEMO_CHANNEL_STRIDE
inline constexpr uint32_t DEMO_CHANNEL_STRIDE = 0x1000u;
inline constexpr uint32_t DEMO_CHANNELS = 4;
inline constexpr uint32_t DEMO_TTM_ADDRESS = 0x00020000u;
inline constexpr uint32_t DEMO_COUNTER_ADDRESS = 0x00030000u;
inline constexpr uint32_t DEMO_ORDER_CHECKER_ADDRESS = 0x00040000u;
inline constexpr uint32_t DEMO_IIC_ADDRESS = 0x00050000u;
inline constexpr uint32_t DEMO_UPDATER_ADDRESS = 0x00060000u;
/// The EEPROM behind the bridge: device 0x50, 256 bytes, 16-byte pages,
/// 5 ms write cycle; its first bytes hold DEMO_EEPROM_TEXT.
inline constexpr uint16_t DEMO_EEPROM_DEVICE = 0x50;
inline constexpr char DEMO_EEPROM_TEXT[] = "Qel simboard #01";
/// The threshold DAC behind the bridge: an AD5675R (8 channels, 2.5 V) at
/// device 0x0C; converter input i's threshold is its channel i.
inline constexpr uint16_t DEMO_DAC_DEVICE = 0x0C;
/// The counter counts, on input i, pulses of 1 MHz whose noise ends at
/// 0.2 + 0.1 i V and whose amplitude is 1.0 + 0.2 i V, at input i's
/// threshold (the DAC's channel i): an automatic threshold search finds a
/// point between them. The counter's ticks are converter periods (4 ns).
inline constexpr double DEMO_SIGNAL_BASELINE = 0.2;
inline constexpr double DEMO_SIGNAL_AMPLITUDE = 1.0;
/// The LMK61E2 oscillator behind the bridge (device 0x58), set to 100 MHz
/// (PLL_NDIV 46, OUT_DIV 46, doubler on).
inline constexpr uint16_t DEMO_OSCILLATOR_DEVICE = 0x58;
/// The IRPS5401 power controller behind the bridge (device 0x38). Regulator
/// A: 12 V, 0.25 A, 3 W in; 1.0 V, 2.5 A, 2.5 W out; 45 degrees Celsius.
inline constexpr uint16_t DEMO_PMIC_DEVICE = 0x38;
/// The SI5338 clock generator behind the bridge (device 0x70): its input
/// clock is present and its PLL locks at once, so a register file loads.
inline constexpr uint16_t DEMO_SI5338_DEVICE = 0x70;
inline constexpr uint32_t DEMO_XADC_ADDRESS = 0x00070000u;
inline constexpr uint32_t DEMO_PWM_ADDRESS = 0x00080000u;
/// The flash updater: an S25FL064L of 8 MiB (64 KiB blocks, 4 KiB sectors,
/// 256-byte pages) whose first half is protected (TBPROT and BP 6); image
/// writes go to the other half.
inline constexpr uint32_t DEMO_FLASH_START = 0x00400000u;
FlashModel::Config demo_flash_config();
/// The pulse outputs: 100 MHz counter clock, 4 channels, 16-bit delay and
/// 32-bit period counters.
inline constexpr uint32_t DEMO_PWM_CLOCK = 100000000u;
inline constexpr PwmModel::Config DEMO_PWM_CONFIG{
    .base = DEMO_PWM_ADDRESS, .channels = 4, .delay_bits = 16, .period_bits = 32};
/// The system monitor's codes: about 36.17 degrees Celsius (0x9D2), 1.0 V on
/// VCC_INT (1365), 1.8 V on VCC_AUX (2458).
inline constexpr uint16_t DEMO_XADC_TEMPERATURE_CODE = 0x9D2;
inline constexpr uint16_t DEMO_XADC_VCC_INT_CODE = 1365;
inline constexpr uint16_t DEMO_XADC_VCC_AUX_CODE = 2458;
/// The histogram synchronizer and the two windowed histogrammers (hardware
/// 11.1, 2^14 bins, stream channels 6 and 7, synchronizer bits 0 and 1).
inline constexpr uint32_t DEMO_HIST_SYNC_ADDRESS = 0x00090000u;
inline constexpr uint32_t DEMO_HIST_ADDRESS = 0x000A0000u;  ///< histogrammer i at + i * DEMO_HIST_STRIDE
inline constexpr uint32_t DEMO_HIST_STRIDE = 0x1000u;
inline constexpr uint32_t DEMO_HISTS = 2;
inline constexpr uint32_t DEMO_HIST_LOG2_BINS = 14;
inline constexpr uint32_t DEMO_HIST_FIRST_SID = 6;
/// The legacy histogrammer: 2^12 bins of 20-bit counters, 4 timestamp
/// extension bits, both signs and multiple shots. At power-up its time
/// trigger holds 0.1 s (20 000 000 ticks of the 200 MHz Koyl clock), so that
/// an integration pushes its bins ten times a second, and its bit truncation
/// 3 (bins of 8 LSB, 7.8 ps: the 4096 bins cover the delays 0 to 32 ns, the
/// coincidence peak at bin 1600).
inline constexpr uint32_t DEMO_OLDHIST_ADDRESS = 0x000B0000u;
inline constexpr uint32_t DEMO_OLDHIST_BIN_ADDR_WIDTH = 12;
inline constexpr uint64_t DEMO_OLDHIST_TIME_TRIGGER = 20000000u;
inline constexpr uint32_t DEMO_OLDHIST_BIT_TRUNC = 3;
/// The converter record's metadata: 4000 ps period, 4 channels, 12 fine
/// bits, 20 coarse bits, 200 MHz streaming bus, 8-bit virtual delay.
inline constexpr uint32_t DEMO_CONVERTER_METADATA[] = {4000, DEMO_CHANNELS, 12, 20, 200000000, 8};
/// Calibration tables of the demo channels have 2^10 entries.
inline constexpr uint32_t DEMO_BIT_UNCALIBRATED = 10;
/// The calibration table that channel `channel` hands out at every request
/// (no wait for the stream's end): 2^DEMO_BIT_UNCALIBRATED entries rising
/// strictly from about 0 to 2^12, the calibrated time of each raw bin's
/// middle in converter LSBs, the bins' widths rippling by up to 40 %.
std::vector<uint32_t> demo_calibration_table(uint32_t channel);
/// The time-tag module's registers (BIT_TRUNC 0, 4 channel bits, edge bit,
/// stream channel 5, the edge filter) and its tag clock: random events on
/// inputs 1 to 3 at 10 k per second in all, their timestamps in real time
/// in units of 2^BIT_TRUNC converter LSBs (1.024e12 units per second).
/// The streamer keeps no record of the tags it sent (a test that wants
/// them sets demo_ttm_stream() with `record` on).
inline constexpr TTMConfig DEMO_TTM_CONFIG{};
uint64_t demo_tag_clock();
TTMStream demo_ttm_stream();

/// The converter's least significant bit and the period after which its
/// timestamp counter (fine and coarse bits) wraps, in seconds: the unit of
/// the histogrammers' window length.
double demo_lsb();
double demo_overflow_period();

/// The demo board's master-module image: master record (compile time
/// 1700000000, 100 MHz bus, tag "simboard demo"), converter with four
/// channels, time-tag module, counter, order checker, I2C bridge with an
/// EEPROM, an oscillator, a power controller, a threshold DAC and a clock
/// generator, flash updater, system monitor, pulse outputs, histogram
/// synchronizer, two histogrammers, the legacy histogrammer and the
/// programmable threshold (handles from Image::handle: "converter", "dac",
/// "si5338", "sync", "hist0", "hist1", "oldhist", "threshold").
Image demo_image();

/// The register models behind every record of the demo image, and the pacer
/// that makes the histogrammers measure in real time. They hook the board's
/// bus while they live; destroy them before the board.
class DemoModels {
public:
    explicit DemoModels(Board& board);
    ~DemoModels();
    DemoModels(const DemoModels&) = delete;
    DemoModels& operator=(const DemoModels&) = delete;

    /// The channels (0..3) and the order checker.
    ConverterBoard& converter() { return converter_; }
    TTMModel& ttm() { return *ttm_; }
    CounterModel& counter() { return *counter_; }
    IicBridgeModel& iic() { return *iic_; }
    EepromModel& eeprom() { return eeprom_; }
    Lmk61e2Model& oscillator() { return oscillator_; }
    Irps5401Model& pmic() { return pmic_; }
    Ad56xxModel& dac() { return dac_; }
    Si5338Model& si5338() { return si5338_; }
    SignalModel& signal() { return *signal_; }
    XadcModel& xadc() { return *xadc_; }
    PwmModel& pwm() { return *pwm_; }
    FlashModel& flash() { return *flash_; }
    HistSyncModel& hist_sync() { return *hist_sync_; }
    HistModel& hist(uint32_t i) { return *hists_.at(i); }
    OldHistModel& oldhist() { return *oldhist_; }
    HistogramPacer& pacer() { return *pacer_; }

private:
    // Destroyed in reverse: the counter and the time-tag module refer to the
    // channel models.
    ConverterBoard converter_;
    std::unique_ptr<TTMModel> ttm_;
    std::unique_ptr<CounterModel> counter_;
    EepromModel eeprom_;
    Lmk61e2Model oscillator_;
    Irps5401Model pmic_;
    Ad56xxModel dac_;
    Si5338Model si5338_;
    std::unique_ptr<IicBridgeModel> iic_;  // refers to the chips above
    std::unique_ptr<XadcModel> xadc_;
    std::unique_ptr<PwmModel> pwm_;
    std::unique_ptr<FlashModel> flash_;
    std::unique_ptr<HistSyncModel> hist_sync_;
    std::vector<std::unique_ptr<HistModel>> hists_;  // refer to the synchronizer
    std::unique_ptr<OldHistModel> oldhist_;
    std::unique_ptr<HistogramPacer> pacer_;  // drives the histogrammers: goes first
    std::unique_ptr<SignalModel> signal_;  // reads the counter and the DAC: goes first
};

/// Loads the demo contents onto a board's bus (image, type identifiers,
/// scratch window) and attaches the module models, which the caller keeps
/// for as long as the board serves.
std::unique_ptr<DemoModels> load_demo(Board& board);

}  // namespace simboard
