// qeltestboard: the simulated board for the Python tests (test code, never
// installed). A Board carries a master-module image and, unless told
// otherwise, a converter with its channels (register and calibration-table
// models); it is served on a pseudo-terminal (opened by the description in
// `device`) or attached as a simulated FTDI USB 3 device (opened by serial
// number).
//
//   b = qeltestboard.Board(channels=4, virtual_delay_bits=8, unknown_record=True)
//   backend.open(b.device); backend.loadModules()
//   b.channel_writes(1, qeltestboard.EDGETRIGGER)  # values written, in order
//   b.add_fault("delay", op="read", delay_ms=500)
//   b.unplug()
//
// With ttm=True the image also carries the time-tag module (its model
// streams tags the way the firmware does; converter channel 0 is its sync
// input):
//
//   b = qeltestboard.Board(ttm=True)
//   b.ttm_set_stream(rate=0)                       # only injected tags
//   ... module enabled ...
//   b.ttm_inject([(3, qeltestboard.TTM_RISING, 0x0102030405060708)])
//   b.ttm_wait_sent(1); b.ttm_sent()              # [(3, 1, 72623859790382856)]
//
// or correlated sources (ps, per second of board time, in the board's own
// tag units unless tag_clock says otherwise):
//
//   b.ttm_set_stream(source=qeltestboard.TTMPairs(channel_a=1, channel_b=2, rate=2e5,
//                                                 delay_ps=-1500, jitter_ps=40, background_rate=1e5))
//   b.ttm_set_stream(source=qeltestboard.TTMPulsed(period_ps=100000, decays=[
//       qeltestboard.TTMDecay(channel=1, lifetime_ps=3000, probability=0.05)]), seed=7)
//
// With counters=[types] the image carries counter modules (type 0 KOYL, 1
// INPUTLOGIC) wired to the converter's channel models; with
// old_hists=[widths or dicts] legacy histogrammers (BIN_ADDR_WIDTH, or
// {"bin_addr_width": 4, "single_shot": True}). Their hooks take the module's
// index (counter=, hist=), 0 by default:
//
//   b = qeltestboard.Board(counters=[1], old_hists=[4])
//   b.counter_push_block([1000, 1, 2, 3, 4])      # one push now
//   b.oldhist_add_event(3, 5); b.oldhist_push_now()
//   b.oldhist_push_raw([1] * 16, tag=b.oldhist_tag() ^ 1)   # a stale push
//
// With hists=[1, 1, 1, 0] the image carries a histogram synchronizer and one
// histogrammer per entry (hardware 11.<entry>.0, synchronizer bit = index;
// minor 0 has no start-of-acquisition report), with 2^hist_log2 bins;
// hist_other_sync=True adds a second synchronizer with one histogrammer of
// its own (the last index). Windows go out only when the test asks:
//
//   b = qeltestboard.Board(hists=[1, 1, 1])
//   ... h.enable() ...
//   b.hist_set_bins(0, [1, 2, 3]); b.hist_step(0, 2)
//
// With iic=True the image carries an I2C bridge (7-bit addresses unless
// iic_10bit=True) and, with eeprom=<device>, an EEPROM record and chip behind
// it; iic_extra_eeproms=[devices] puts more EEPROM chips on the bus without
// records (raw targets); ad56xx=<device> an AD5675R DAC (8 channels, 16 bits,
// 2.5 V) with its record. xadc=True adds the system monitor:
//
//   b = qeltestboard.Board(iic=True, eeprom=0x50, eeprom_cycle_ms=5, xadc=True)
//   b.iic_fault(device=0x50, status_bits=0x08)     # next transfer: no read ACK
//   b.iic_transactions()                           # [(device, reg, "write", [bytes], status), ...]
//   b.xadc_set_word(0x200, 0x9D20)
//   b.ad56xx_log()                                 # [("write", 0x31, [0x80, 0x00], 0, True), ...]
//
// With order_checker=True the converter carries the order checker; with
// pwm=True the image carries a pulse-output module (4 channels, 24-bit
// counters, 100 MHz); with updaters=[kinds] one flash updater per entry:
// "page_window" (hardware major 3), "generic" (a major-4 controller on a
// 1 MiB generic flash), "S25FL064L" (8 MiB) or "S25FL256S" (32 MiB):
//
//   b = qeltestboard.Board(order_checker=True, pwm=True, updaters=["S25FL064L"])
//   b.oc_push(7); b.pwm_channel(0)       # (delay, tup, tdown, loads, starts, running)
//   b.flash_hold_push(3); ... b.flash_release_held()
//   qeltestboard.write_bitfile(path, body)
//
// The board's threads are plain C++ threads that never enter Python; every
// method gives up the interpreter lock while it works on the board.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bitstreamupdater/bitfile_builder.h"
#include "bitstreamupdater/bitstreamupdater_test_hooks.h"
#include "bitstreamupdater/flash_model.h"
#include "bitstreamupdater/page_window_model.h"
#include "board.h"
#include "converter_model.h"
#include "counter_model.h"
#include "hist_model.h"
#include "histwindowpath.h"
#include "iic/ad56xx_model.h"
#include "iic/eeprom_model.h"
#include "iic/irps5401_model.h"
#include "iic/lmk61e2_model.h"
#include "iic/oscillator_SI5338_test_hooks.h"
#include "iic/si5338_model.h"
#include "iic_model.h"
#include "image_builder.h"
#include "oldhist_model.h"
#include "pwm_model.h"
#include "pty_board.h"
#include "qelchannel_test_hooks.h"
#include "signal_model.h"
#include "virtual/programmableThreshold_test_hooks.h"
#include "sim_d3xx.h"
#include "test_timeouts.h"
#include "ttm_model.h"
#include "ttmmodule_test_hooks.h"
#include "xadc_model.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace py = pybind11;
using namespace std::chrono_literals;

namespace {

using simboard::Record;

std::chrono::microseconds ms(double milliseconds) {
    return std::chrono::microseconds(static_cast<int64_t>(milliseconds * 1000.0));
}

// None becomes nullopt and stays apart from a wrong word, which throws invalid_argument; pybind11
// turns that into ValueError. The function touches no Python object, so the bindings can call it
// after giving up the interpreter lock.
std::optional<simboard::Op> opOf(const std::optional<std::string>& op) {
    if (!op) return std::nullopt;
    if (*op == "read") return simboard::Op::read;
    if (*op == "write") return simboard::Op::write;
    throw std::invalid_argument("op must be 'read', 'write' or None");
}

// Looks the name up in a table that is built once, at the first call; C++ lets only one thread do
// that, which matters because the caller runs without the interpreter lock. An action added to the
// simulated board can be used from Python only once it has an entry here, and an unknown name is
// repeated in the error text.
simboard::Fault::Action actionOf(const std::string& a) {
    using A = simboard::Fault::Action;
    static const std::map<std::string, A> actions = {
        {"delay", A::delay}, {"drop", A::drop}, {"swallow", A::swallow}, {"duplicate", A::duplicate},
        {"reorder", A::reorder}, {"wrong_id", A::wrong_id}, {"short_answer", A::short_answer},
        {"corrupt_byte", A::corrupt_byte}, {"remove_byte", A::remove_byte}, {"unplug", A::unplug}};
    const auto it = actions.find(a);
    if (it == actions.end()) throw std::invalid_argument("unknown fault action: " + a);
    return it->second;
}

/// A record from a dict: tid, version (major, minor, revision), hwAddr,
/// size, metadata (list), children (list of dicts), place_tid.
simboard::TTMEnd endOf(const std::string& e) {
    using E = simboard::TTMEnd;
    // These are the words that the `end` argument of ttm_set_faults accepts. The match is exact,
    // case included, and a miss throws before the new fault set reaches the model, so the faults
    // set earlier stay in force.
    static const std::map<std::string, E> ends = {
        {"normal", E::normal}, {"delayed", E::delayed}, {"dropped", E::dropped}, {"bad_crc", E::bad_crc}};
    const auto it = ends.find(e);
    if (it == ends.end()) throw std::invalid_argument("end must be 'normal', 'delayed', 'dropped' or 'bad_crc'");
    return it->second;
}

// Whole milliseconds, cut toward zero: 2.5 s gives 2500 ms, while 0.0004 s gives 0. Functions with
// a parameter called `seconds` cannot reach this helper, since the parameter hides it, and spell
// the conversion out.
std::chrono::milliseconds seconds(double s) {
    return std::chrono::milliseconds(static_cast<int64_t>(s * 1000.0));
}

using TagTuple = std::tuple<uint8_t, uint8_t, uint64_t>;

// Only `tid` is required: a missing one raises KeyError, while the other keys fall back to hwAddr
// 0, size 0x100 and the defaults of Record. It reads Python objects all the way down, so it needs
// the interpreter lock; the Board constructor therefore calls it before releasing the lock.
Record recordOf(const py::dict& d) {
    Record r;
    r.tid = d["tid"].cast<uint32_t>();
    if (d.contains("version")) {
        const auto [major, minor, revision] = d["version"].cast<std::tuple<uint32_t, uint32_t, uint32_t>>();
        r.version = simboard::version_word(major, minor, revision);
    }
    r.hwAddr = d.contains("hwAddr") ? d["hwAddr"].cast<uint32_t>() : 0;
    r.size = d.contains("size") ? d["size"].cast<uint32_t>() : 0x100;
    if (d.contains("metadata")) r.metadata = d["metadata"].cast<std::vector<uint32_t>>();
    if (d.contains("place_tid")) r.place_tid = d["place_tid"].cast<bool>();
    // Children are built by the same function, so a tree of dicts becomes a tree of records with
    // the same shape and order. The order matters because handles are counted parent first, then
    // children.
    if (d.contains("children"))
        for (const auto& child : d["children"].cast<py::list>()) r.children.push_back(recordOf(child.cast<py::dict>()));
    return r;
}

/// A legacy histogrammer from its BIN_ADDR_WIDTH or a dict
/// {"bin_addr_width": W, "single_shot": bool}.
simboard::OldHistModel::Config oldHistConfigOf(py::handle h) {
    // An int is the short form and sets just the width; the rest keeps the model's defaults.
    // Anything else has to be a dict, or the cast below throws.
    simboard::OldHistModel::Config c;
    if (py::isinstance<py::int_>(h)) {
        c.bin_addr_width = h.cast<uint32_t>();
        return c;
    }
    const auto d = h.cast<py::dict>();
    if (d.contains("bin_addr_width")) c.bin_addr_width = d["bin_addr_width"].cast<uint32_t>();
    // Clears bit 1 of the mode word and leaves the other bits: 0x3 would become 0x1. A False or
    // absent `single_shot` does not set the bit; it leaves the model's default as it is.
    if (d.contains("single_shot") && d["single_shot"].cast<bool>()) c.mode &= ~0x2u;
    return c;
}

simboard::CounterModel::PushFault pushFaultOf(const std::string& f) {
    using F = simboard::CounterModel::PushFault;
    // The words accepted by counter_push_block and counter_push. The lookup is done before the
    // counter is asked to push, so a misspelt fault sends nothing.
    static const std::map<std::string, F> faults = {{"none", F::none},
                                                    {"wrong_length", F::wrong_length},
                                                    {"other_address", F::other_address},
                                                    {"error_status", F::error_status}};
    const auto it = faults.find(f);
    if (it == faults.end())
        throw std::invalid_argument("fault must be 'none', 'wrong_length', 'other_address' or 'error_status'");
    return it->second;
}

// Owns a simulated board, the models of its modules and the frontend through which the host
// reaches it. The models work on `*board`, and several keep plain pointers to each other:
// counters, histogrammers and the time-tag model to the converter or its channels, the signal
// source to a counter and the DAC. These links rest on the order of teardown in close(), which the
// destructor runs. The accessors throw for a part that was not asked for, and do the same once
// close() has dropped it.
class TestBoard {
public:
    // The Python constructor assigns every field, so for Python the defaults that count are those
    // in its argument list; the ones here serve C++ construction. Change both together. A new
    // option needs a field, a parameter, an assignment and a py::arg at the same position, since
    // pybind11 pairs names with parameters by order.
    struct Options {
        bool converter = true;
        uint32_t channels = 4;
        std::optional<uint32_t> virtualDelayBits;
        bool orderChecker = false;
        uint32_t compileTime = 1700000000;
        std::tuple<uint32_t, uint32_t, uint32_t> masterVersion{3, 0, 0};
        std::string tag = "pytest";
        bool unknownRecord = false;
        std::vector<Record> records;
        // With a value the board appears as a simulated USB device under this serial number;
        // without one it is served on a pseudo-terminal. A board has one of the two, not both.
        std::optional<std::string> usbSerial;
        bool ttm = false;
        /// Counter types (0 KOYL, 1 INPUTLOGIC), one module each.
        std::vector<uint32_t> counters;
        /// One legacy histogrammer each.
        std::vector<simboard::OldHistModel::Config> oldHists;
        /// Histogrammers: a synchronizer and one histogrammer per entry
        /// (its hardware minor version), on synchronizer bits 0, 1, ...
        std::vector<uint32_t> hists;
        // The exponent of the bin count, shared by all histogrammers of the board: 6 gives 2^6 =
        // 64 bins.
        uint32_t histLog2 = 6;
        /// One more synchronizer with one histogrammer of its own.
        bool histOtherSync = false;
        /// The I2C bridge and what hangs on it.
        bool iic = false;
        bool iic10bit = false;
        // Taken only when `iic` is true, as are the other device addresses below, because the
        // chips are built together with the bridge.
        std::optional<uint16_t> eeprom;
        uint32_t eepromSize = 256;
        uint32_t eepromPage = 16;
        // Written to the EEPROM's record only, as what the host is told. How long the chip model
        // really stays busy is set separately, with eeprom_set_busy_ms.
        uint32_t eepromCycleMs = 5;
        std::vector<uint16_t> iicExtraEeproms;
        std::optional<uint16_t> ad56xx;
        bool xadc = false;
        /// Oscillators and power controller on the bridge, by device.
        std::optional<uint16_t> lmk61e2;
        std::optional<uint16_t> si5338;
        /// The SI5338 sees an input clock / locks its PLL.
        bool si5338Clock = true;
        bool si5338Lock = true;
        std::optional<uint16_t> irps5401;
        /// A threshold module over the converter and the AD56xx.
        bool threshold = false;
        /// Pulse signals (baseline volts, amplitude volts, Hz) counted by
        /// counter 0 at the thresholds of the AD56xx-mapped channels, one
        /// entry per converter channel (None: no signal); the counter's clock
        /// runs ten times faster than real time.
        std::vector<std::optional<std::tuple<double, double, double>>> signals;
        /// A pulse-output module.
        bool pwm = false;
        /// Flash updaters by kind.
        std::vector<std::string> updaters;
    };

    // Fixed places on the simulated bus, which keep a module's address independent of the other
    // options. An indexed module sits at its base plus index times the stride, and the caller
    // keeps the index within the room: from UPDATER_BASE, 20 strides of 0x10000 reach IIC_ADDRESS
    // at 0x00200000, so updater 19 is the last one below it.
    static constexpr uint32_t PWM_ADDRESS = 0x000A0000u;
    static constexpr uint32_t PWM_CLOCK_HZ = 100000000u;
    static constexpr uint32_t UPDATER_BASE = 0x000C0000u;
    static constexpr uint32_t UPDATER_STRIDE = 0x10000u;

    // Counter 2 is at 0x00062000, for example. Sixteen strides of 0x1000 fit between COUNTER_BASE
    // and HIST_SYNC_ADDRESS, and sixteen between OLDHIST_BASE and PWM_ADDRESS; more modules of one
    // kind would overlap the next range.
    static constexpr uint32_t COUNTER_BASE = 0x00060000u;
    static constexpr uint32_t OLDHIST_BASE = 0x00090000u;
    static constexpr uint32_t MODULE_STRIDE = 0x1000u;

    static constexpr uint32_t TTM_ADDRESS = 0x00050000u;
    static constexpr uint32_t HIST_SYNC_ADDRESS = 0x00070000u;
    static constexpr uint32_t HIST_OTHER_SYNC_ADDRESS = 0x00071000u;
    // Room for 16 histogrammers before OLDHIST_BASE, the one on the second synchronizer included.
    static constexpr uint32_t HIST_ADDRESS = 0x00080000u;  ///< histogrammer i at + i * 0x1000
    /// The I2C bridge: its device windows cover 1 MiB from here.
    static constexpr uint32_t IIC_ADDRESS = 0x00200000u;
    static constexpr uint32_t XADC_ADDRESS = 0x000B0000u;
    /// Stream channel of histogrammer i: HIST_SID + i.
    static constexpr uint32_t HIST_SID = 0x10u;
    /// Pre-order handle of the converter record (the master record is 0).
    static constexpr uint32_t CONVERTER_HANDLE = 1;

    // Builds in an order that later steps rely on. The converter comes first, since many modules
    // refer to it; then each option adds its record to `image`, some with their model at once. The
    // finished image is placed on the bus, the remaining models follow, and the frontend is opened
    // last, so a host that connects finds a complete board. An invalid combination throws before
    // there is anything to connect to.
    explicit TestBoard(Options o) : board(std::make_shared<simboard::Board>()) {
        if (o.converter) {
            simboard::ConverterLayout layout;
            layout.channels = o.channels;
            // The layout's metadata already has a place for the channel count, so it is
            // overwritten there and must agree with layout.channels. The virtual delay width is an
            // extra entry at the end and is left out altogether when not given, so a board without
            // it shows a shorter metadata list.
            layout.converter_metadata.at(1) = o.channels;
            if (o.virtualDelayBits) layout.converter_metadata.push_back(*o.virtualDelayBits);
            layout.order_checker = o.orderChecker;
            models = std::make_unique<simboard::ConverterBoard>(*board, layout);
            // Kept for the tick lengths and the tag clock computed later: metadata entry 0 is the
            // period in ps, entry 2 the number of fine bits and entry 4 the Koyl clock in Hz.
            // Without a converter all three stay 0. Period and Koyl clock are used as divisors,
            // which is one reason why counters and the time-tag module insist on the converter.
            periodPs = layout.converter_metadata.at(0);
            fineBits = layout.converter_metadata.at(2);
            koylHz = layout.converter_metadata.at(4);
            image = models->image();
        }
        const auto [major, minor, revision] = o.masterVersion;
        // Takes the front slot of the image in both cases: the converter's own image starts with a
        // master record, which is replaced rather than joined by a second one. The position gives
        // the master handle 0 and leaves the converter at handle 1, which CONVERTER_HANDLE relies
        // on.
        Record master = simboard::master_record(o.compileTime, 100000000, false, o.tag, 0,
                                                simboard::version_word(major, minor, revision));
        if (image.records.empty())
            image.records.push_back(master);
        else
            image.records.front() = master;
        // This record takes a handle too, so the handles of later records depend on the option.
        // Those that are needed further down are counted with handles() or looked up by name
        // instead of being constants.
        if (o.unknownRecord)
            image.records.push_back({.tid = UNKNOWN_TID, .version = simboard::version_word(1, 0, 0),
                                     .hwAddr = 0x00040000, .size = 0x100});
        if (o.ttm) {
            // The record names the converter by its handle and the model later takes channel 0 as
            // its sync input, so neither can exist without the converter. Only the record is added
            // here; the model follows once the image is on the bus.
            if (!models) throw std::invalid_argument("the time-tag module needs the converter");
            image.records.push_back(simboard::ttm_record(TTM_ADDRESS, CONVERTER_HANDLE));
        }
        if ((!o.counters.empty() || !o.oldHists.empty()) && !models)
            throw std::invalid_argument("counters and legacy histogrammers need the converter");
        // The model is created first and then asked for its record, so that what the host reads in
        // the image and the registers behind it come from one configuration. The position in
        // `counters` is the index that the counter hooks take.
        for (std::size_t i = 0; i < o.counters.size(); ++i) {
            const uint32_t type = o.counters[i];
            simboard::CounterModel::Config c;
            c.base = COUNTER_BASE + static_cast<uint32_t>(i) * MODULE_STRIDE;
            // Also selects the tick below, in seconds: for type 0 a Koyl clock of 100 MHz would
            // give 1e-8 s, while for any other type a converter period of 4000 ps would give 4e-9
            // s.
            c.type = type;
            c.channels = o.channels;
            // The library's tick: the Koyl clock for KOYL counters, the
            // converter's period for INPUTLOGIC ones (converter metadata).
            c.tick_period = type == 0 ? 1.0 / koylHz : periodPs * 1e-12;
            // The configuration holds plain pointers to these channels, so the converter must
            // outlive the counters; close() drops the counters first.
            for (uint32_t ch = 0; ch < o.channels; ++ch) c.channel_models.push_back(&models->channel(ch));
            counterModels.push_back(std::make_unique<simboard::CounterModel>(*board, c));
            image.records.push_back(counterModels.back()->record(CONVERTER_HANDLE));
        }
        for (std::size_t i = 0; i < o.oldHists.size(); ++i) {
            const uint32_t base = OLDHIST_BASE + static_cast<uint32_t>(i) * MODULE_STRIDE;
            oldHistModels.push_back(std::make_unique<simboard::OldHistModel>(*board, base, o.oldHists[i]));
            // One flood slot per histogrammer, under the same index. It is held by pointer because
            // a slot with atomics can be neither copied nor moved, and because the running thread
            // keeps a reference to it that must survive growth of the vector.
            oldHistFloods.push_back(std::make_unique<Flood>());
            image.records.push_back({.tid = simboard::OldHistModel::TID,
                                     .version = simboard::version_word(5, 0, 0),
                                     .hwAddr = base,
                                     .size = MODULE_STRIDE,
                                     .metadata = {CONVERTER_HANDLE}});
        }
        std::vector<std::pair<uint32_t, uint32_t>> histSyncs;  // (synchronizer index, bit) per histogrammer
        // The first synchronizer is created even when only hist_other_sync was asked for. Then
        // `hists` is empty, histogrammer 0 is the one on the second synchronizer, and the first
        // has none attached.
        if (!o.hists.empty() || o.histOtherSync) {
            if (!models) throw std::invalid_argument("histogrammers need the converter");
            // Counted before the push: the number of handles taken so far is the handle the next
            // record gets. The histogrammer records need it to name their synchronizer. The second
            // synchronizer counts again, because the first one has by then taken a handle as well.
            const uint32_t syncHandle = handles(image.records);
            image.records.push_back(simboard::hist_sync_record(HIST_SYNC_ADDRESS));
            std::optional<uint32_t> otherHandle;
            if (o.histOtherSync) {
                otherHandle = handles(image.records);
                image.records.push_back(simboard::hist_sync_record(HIST_OTHER_SYNC_ADDRESS));
            }
            for (uint32_t i = 0; i < o.hists.size(); ++i) {
                image.records.push_back(
                    simboard::hist_record(histAddress(i), CONVERTER_HANDLE, syncHandle, i, o.hists[i]));
                // Remembers which synchronizer model and bit the histogrammer belongs to, as the
                // models are created only after the image is placed. The bit must be the one its
                // record was given.
                histSyncs.emplace_back(0, i);
            }
            if (otherHandle) {
                // Comes after all entries of `hists`, with bit 0 of its own synchronizer and
                // hardware minor 1. For hists=[1, 1, 1] it is index 3, at 0x00083000, and its pair
                // is (1, 0).
                const auto i = static_cast<uint32_t>(o.hists.size());
                image.records.push_back(simboard::hist_record(histAddress(i), CONVERTER_HANDLE, *otherHandle, 0, 1));
                histSyncs.emplace_back(1, 0);
            }
        }
        if (o.iic) {
            // The chips are children of the bridge, so they are all added to this local record
            // before it is moved into the image; nothing may be added to it after the move. Their
            // handles follow the order of the additions.
            Record bridge{.tid = simboard::IIC_TID, .version = simboard::version_word(2, 0, 0),
                          .hwAddr = IIC_ADDRESS, .size = 0x1000};
            if (o.eeprom) {
                // For a chip behind the bridge, hwAddr is its I2C device address instead of a bus
                // address. Size, page and write cycle are in the metadata for the host to read;
                // size and page also go to the model, so the two descriptions agree.
                bridge.add({.tid = EEPROM_TID, .version = simboard::version_word(1, 0, 0), .hwAddr = *o.eeprom,
                            .size = o.eepromSize, .metadata = {7, o.eepromSize, o.eepromPage, o.eepromCycleMs}, .place_tid = false});
            }
            if (o.ad56xx) {
                // The name is what image.handle looks up for the threshold map, since the DAC's
                // handle depends on the records before it.
                bridge.add({.tid = simboard::AD56XX_TID, .version = simboard::version_word(1, 0, 0),
                            .hwAddr = *o.ad56xx, .size = 0, .metadata = {simboard::AD5675R, 0, 8},
                            .place_tid = false, .name = "ad56xx"});
            }
            const auto chip = [&bridge](uint32_t tid, uint16_t device) {
                bridge.add({.tid = tid, .version = simboard::version_word(1, 0, 0), .hwAddr = device, .size = 0,
                            .place_tid = false});
            };
            if (o.lmk61e2) chip(LMK61E2_TID, *o.lmk61e2);
            if (o.si5338) chip(SI5338_TID, *o.si5338);
            if (o.irps5401) chip(IRPS5401_TID, *o.irps5401);
            image.records.push_back(std::move(bridge));
            if (o.threshold) {
                // Converter channel 1 has a fixed 1.5 V threshold; every other
                // channel i is AD56xx channel i.
                if (!models || !o.ad56xx) throw std::invalid_argument("thresholds need the converter and the AD56xx");
                // The metadata starts with the converter's handle and then has two words per
                // converter channel: a DAC handle and its channel, or NULL_HANDLE and a fixed
                // voltage in microvolts. With 4 channels that is 1 + 4 * 2 = 9 words. This has to
                // follow the push of the bridge, since the DAC's handle can be found only in an
                // image that contains it.
                std::vector<uint32_t> map{CONVERTER_HANDLE};
                for (uint32_t ch = 0; ch < o.channels; ++ch) {
                    if (ch == 1) {
                        map.insert(map.end(), {simboard::NULL_HANDLE, 1500000});
                    } else {
                        map.insert(map.end(), {image.handle("ad56xx"), ch});
                    }
                }
                image.records.push_back({.tid = THRESHOLD_TID, .version = simboard::version_word(1, 0, 0), .hwAddr = 0,
                                         .size = 0, .metadata = std::move(map), .place_tid = false});
            }
            // The chips are attached to this model by device address below. They stay owned by the
            // board object and the bridge gets plain pointers, so close() drops the bridge before
            // the chips.
            iicModel = std::make_unique<simboard::IicBridgeModel>(
                *board, simboard::IicBridgeModel::Config{.base = IIC_ADDRESS, .seven_bit = !o.iic10bit});
            if (o.eeprom) {
                eepromModel = std::make_unique<simboard::EepromModel>(simboard::EepromModel::Config{
                    .base_device = *o.eeprom, .size = o.eepromSize, .page_size = o.eepromPage, .fill = 0});
                // The chip can cover a range of device addresses, so both ends are asked from the
                // model and the whole range is routed to it.
                iicModel->attach(eepromModel->first_device(), eepromModel->last_device(), eepromModel.get());
            }
            if (o.ad56xx) {
                ad56xxModel = std::make_unique<simboard::Ad56xxModel>(
                    simboard::Ad56xxModel::Config{.model = simboard::AD5675R, .fsr = 2.5});
                iicModel->attach(*o.ad56xx, ad56xxModel.get());
            }
            if (o.lmk61e2) {
                lmkModel = std::make_unique<simboard::Lmk61e2Model>();
                iicModel->attach(*o.lmk61e2, lmkModel.get());
            }
            if (o.si5338) {
                // Zero reads means that the clock or the lock is there from the start; no value
                // stands for a chip that has no clock or does not lock.
                siModel = std::make_unique<simboard::Si5338Model>(simboard::Si5338Model::Config{
                    .clock_after_reads = o.si5338Clock ? std::optional<unsigned>(0) : std::nullopt,
                    .lock_after_reads = o.si5338Lock ? std::optional<unsigned>(0) : std::nullopt});
                iicModel->attach(*o.si5338, siModel.get());
            }
            if (o.irps5401) {
                irpsModel = std::make_unique<simboard::Irps5401Model>();
                iicModel->attach(*o.irps5401, irpsModel.get());
            }
            // These chips get a model but no record, so the image does not announce them and a
            // host has to know their device address. Each is attached at one address, with 256
            // bytes in 16-byte pages, whatever eeprom_size says.
            for (uint16_t device : o.iicExtraEeproms) {
                extraEeproms.push_back(std::make_unique<simboard::EepromModel>(
                    simboard::EepromModel::Config{.base_device = device, .size = 256, .page_size = 16, .fill = 0}));
                iicModel->attach(device, extraEeproms.back().get());
            }
        }
        if (!o.signals.empty()) {
            if (counterModels.empty() || !ad56xxModel) throw std::invalid_argument("signals need a counter and the AD56xx");
            // The scale is real seconds per board second, so 0.1 lets one second of the counter's
            // board time pass in 100 ms.
            counterModels.front()->set_time_scale(0.1);
            signalModel = std::make_unique<simboard::SignalModel>(*counterModels.front(), periodPs * 1e-12, o.channels);
            // Entries beyond the channel count are ignored, and missing ones leave their channel
            // without a signal. DAC channel and converter channel have the same number, as in the
            // threshold map, so output i of the DAC is the threshold for signal i.
            for (uint32_t ch = 0; ch < o.signals.size() && ch < o.channels; ++ch) {
                if (!o.signals[ch] || ch == 1) continue;  // channel 1: the fixed threshold
                const auto [baseline, amplitude, hz] = *o.signals[ch];
                signalModel->connect(ch, ad56xxModel.get(), ch, simboard::SignalModel::pulses(baseline, amplitude, hz));
            }
        }
        if (o.xadc) {
            xadcModel = std::make_unique<simboard::XadcModel>(*board, XADC_ADDRESS);
            image.records.push_back(xadcModel->record());
        }
        if (o.pwm) {
            pwmModel = std::make_unique<simboard::PwmModel>(
                *board, simboard::PwmModel::Config{.base = PWM_ADDRESS, .channels = 4, .delay_bits = 24,
                                                   .period_bits = 24});
            image.records.push_back(pwmModel->record(PWM_CLOCK_HZ));
        }
        // The index fixes the base address: the third entry is at 0x000C0000 + 2 * 0x10000 =
        // 0x000E0000. Flash controllers and page windows share one index space, so for a "generic"
        // followed by a "page_window" the controller is 0 and the window 1, and the hooks of one
        // kind refuse the index of the other.
        for (std::size_t i = 0; i < o.updaters.size(); ++i) {
            const std::string& kind = o.updaters[i];
            const uint32_t base = UPDATER_BASE + static_cast<uint32_t>(i) * UPDATER_STRIDE;
            auto u = std::make_unique<Updater>();
            if (kind == "page_window") {
                u->window = std::make_unique<simboard::PageWindowModel>(*board, base);
                image.records.push_back(u->window->record());
            } else {
                simboard::FlashModel::Config c;
                c.base = base;
                if (kind == "generic") {
                    c.part = simboard::FlashPart::generic;
                    c.memory_size = 1u << 20;
                } else if (kind == "S25FL064L") {
                    c.part = simboard::FlashPart::S25FL064L;
                    c.memory_size = 8u << 20;
                } else if (kind == "S25FL256S") {
                    c.part = simboard::FlashPart::S25FLxxxS;
                    c.name = "S25FL256Sxxxxxx0";
                    c.memory_size = 32u << 20;
                    c.sector_size = 65536;
                    c.block_size = 0;
                } else {
                    // A misspelt kind ends the construction here, before the image is placed or a
                    // frontend opened, instead of leaving an index without a module.
                    throw std::invalid_argument(
                        "updater kinds: 'page_window', 'generic', 'S25FL064L', 'S25FL256S'");
                }
                u->flash = std::make_unique<simboard::FlashModel>(*board, c);
                image.records.push_back(u->flash->record());
            }
            updaterModels.push_back(std::move(u));
        }
        // Last, so that records from the test take the handles after the built-in ones and shift
        // none of them. They bring no model; a test that needs contents at their addresses can set
        // them with poke.
        for (auto& r : o.records) image.records.push_back(std::move(r));
        // Puts the records on the bus from address 0. A record added to `image` after this would
        // not reach the host, so it has to follow all the options that add one. The models created
        // below only supply the registers for records that are already there.
        image.place(board->bus(), 0);
        if (!histSyncs.empty()) {
            syncModels.push_back(std::make_unique<simboard::HistSyncModel>(*board, HIST_SYNC_ADDRESS));
            if (o.histOtherSync)
                syncModels.push_back(std::make_unique<simboard::HistSyncModel>(*board, HIST_OTHER_SYNC_ADDRESS));
            // The options are a parameter and end with the constructor, so the lambda below must
            // take the channel count by value. The converter pointer stays good because close()
            // drops the histogrammers before the converter.
            simboard::ConverterBoard* conv = models.get();
            const uint32_t channels = o.channels;
            for (uint32_t i = 0; i < histSyncs.size(); ++i) {
                simboard::HistModelConfig cfg;
                cfg.base = histAddress(i);
                cfg.sid_word = HIST_SID + i;
                cfg.log2_word = o.histLog2;
                // The index past the end of `hists` is the histogrammer on the second
                // synchronizer, whose record says minor 1; the model must say the same.
                cfg.minor = i < o.hists.size() ? o.hists[i] : 1;
                cfg.sync = syncModels.at(histSyncs[i].first).get();
                cfg.sync_bit = histSyncs[i].second;
                // Lets the model read the edge setting of an input when it needs it, so that what
                // the host writes to the channel later still counts. An input number outside the
                // converter gives 0 instead of being passed to channel(), as the host may select
                // any number.
                cfg.input_edges = [conv, channels](uint32_t input) -> uint32_t {
                    return input < channels ? conv->channel(input).word(simboard::ChannelModel::EDGETRIGGER) : 0u;
                };
                histModels.push_back(std::make_unique<simboard::HistModel>(*board, cfg));
            }
        }
        if (o.ttm) {
            // Channel 0 of the converter is handed over as the sync input, which is where a pulsed
            // source shows its period.
            simboard::TTMModel::Config config;
            config.channels = o.channels;
            ttmModel = std::make_unique<simboard::TTMModel>(*board, TTM_ADDRESS, config, &models->channel(0));
        }

        // The frontend is the last step: from here on a host can open the board. The
        // pseudo-terminal is given the shared pointer, while the USB simulation gets a plain one,
        // so it must be gone before the board is.
        if (o.usbSerial) {
            serial = *o.usbSerial;
            usb = std::make_unique<simboard::SimD3xx>();
            usb->add_device({.serial = serial}, board.get());
        } else {
            pty = std::make_unique<simboard::PtyBoard>(board);
        }
    }

    // Repeats close(), which has no effect the second time: it then resets empty pointers, clears
    // empty vectors and stops floods that no longer run. A test may therefore close the board
    // early and still let the object be collected.
    ~TestBoard() { close(); }

    /// Takes the board away: the frontend first (the host sees the device
    /// vanish), then the models and the board.
    void close() {
        // The flood threads use the legacy models by reference, so they are joined before anything
        // is taken down. The slots themselves stay, and stopFlood still returns the last count
        // afterwards.
        for (std::size_t i = 0; i < oldHistFloods.size(); ++i) stopFlood(i);
        // From here on the order follows who points to whom: histogrammers before their
        // synchronizers, the bridge before its chips, the signal source before the DAC and the
        // counters, and the converter last, since counters, histogrammers and the time-tag model
        // use its channels. `board` and `image` are kept, so bus memory, the request log and the
        // image words can still be read after closing.
        usb.reset();
        pty.reset();
        updaterModels.clear();
        pwmModel.reset();
        histModels.clear();
        syncModels.clear();
        ttmModel.reset();
        iicModel.reset();
        eepromModel.reset();
        extraEeproms.clear();
        signalModel.reset();
        ad56xxModel.reset();
        lmkModel.reset();
        siModel.reset();
        irpsModel.reset();
        xadcModel.reset();
        counterModels.clear();
        oldHistModels.clear();
        models.reset();
    }

    // Identifiers for records that are put together in this class rather than by a helper of the
    // simulated board. Of these, only UNKNOWN_TID is handed on to Python.
    static constexpr uint32_t UNKNOWN_TID = 0x0BADF00Du;
    static constexpr uint32_t EEPROM_TID = 0x12C04000u;
    static constexpr uint32_t LMK61E2_TID = 0x12C02000u;
    static constexpr uint32_t THRESHOLD_TID = 0xF09F90B0u;
    static constexpr uint32_t SI5338_TID = 0x12C03000u;
    static constexpr uint32_t IRPS5401_TID = 0x12C05401u;

    // The accessors of single parts share one pattern: a null pointer means that the option was
    // not given or that close() has run, and both raise RuntimeError with the constructor
    // arguments that would bring the part. The hooks therefore need no test of their own. The
    // reference is good only until close().
    simboard::Lmk61e2Model& lmk() {
        if (!lmkModel) throw std::runtime_error("board without LMK61E2 (Board(iic=True, lmk61e2=device))");
        return *lmkModel;
    }
    simboard::Si5338Model& si() {
        if (!siModel) throw std::runtime_error("board without SI5338 (Board(iic=True, si5338=device))");
        return *siModel;
    }
    simboard::Irps5401Model& irps() {
        if (!irpsModel) throw std::runtime_error("board without IRPS5401 (Board(iic=True, irps5401=device))");
        return *irpsModel;
    }

    simboard::IicBridgeModel& iic() {
        if (!iicModel) throw std::runtime_error("board without I2C bridge (Board(iic=True))");
        return *iicModel;
    }
    simboard::EepromModel& eeprom() {
        if (!eepromModel) throw std::runtime_error("board without EEPROM (Board(iic=True, eeprom=device))");
        return *eepromModel;
    }
    simboard::Ad56xxModel& ad56xx() {
        if (!ad56xxModel) throw std::runtime_error("board without AD56xx (Board(iic=True, ad56xx=device))");
        return *ad56xxModel;
    }
    simboard::XadcModel& xadc() {
        if (!xadcModel) throw std::runtime_error("board without system monitor (Board(xadc=True))");
        return *xadcModel;
    }

    // The description to pass to the library's open call. Its keys depend on the frontend: class
    // and name for the pseudo-terminal, class and serialNumber for USB. After close() there is
    // neither, and asking raises RuntimeError instead of naming a device that is gone.
    std::map<std::string, std::string> device() const {
        if (pty) return {{"class", "Serial"}, {"name", pty->path()}};
        if (usb) return {{"class", "D3XX"}, {"serialNumber", serial}};
        throw std::runtime_error("board closed");
    }
    std::string path() const {
        if (!pty) throw std::runtime_error("board not on a pseudo-terminal");
        return pty->path();
    }

    simboard::Bus& bus() { return board->bus(); }
    simboard::ChannelModel& channel(uint32_t i) {
        if (!models) throw std::runtime_error("board without converter");
        return models->channel(i);
    }

    // An index beyond the modules of the board throws out_of_range, which Python sees as
    // IndexError; after close() the list is empty and every index does.
    simboard::CounterModel& counter(std::size_t i) {
        if (i >= counterModels.size()) throw std::out_of_range("no counter module with that index (Board(counters=[...]))");
        return *counterModels[i];
    }
    simboard::OldHistModel& oldHist(std::size_t i) {
        if (i >= oldHistModels.size())
            throw std::out_of_range("no legacy histogrammer with that index (Board(old_hists=[...]))");
        return *oldHistModels[i];
    }

    /// A board thread that pushes the legacy histogram as fast as asked:
    /// one event in the next bin, then a push, every `interval`.
    struct Flood {
        // The two values below are atomic because the flood thread and the thread that starts or
        // stops it use them at the same time. Whether a flood exists is told by thread.joinable(),
        // not by `stop`.
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> pushes{0};
    };
    void startFlood(std::size_t i, std::chrono::microseconds interval) {
        // Throws for a bad index before the flood list is indexed without a check. Both lists have
        // the same length until close(), after which the legacy models are gone and this line
        // throws for every index.
        simboard::OldHistModel& h = oldHist(i);
        Flood& f = *oldHistFloods[i];
        // Assigning to a thread object that is still joinable would end the process, so a second
        // start is refused with RuntimeError. Only stopFlood, which joins the thread, clears the
        // way for another start.
        if (f.thread.joinable()) throw std::logic_error("a flood already runs on this histogrammer");
        // Both are reset before the thread exists; a `stop` left true by the last flood would end
        // the new one before its first push.
        f.stop = false;
        f.pushes = 0;
        f.thread = std::thread([&h, &f, interval] {
            uint32_t bin = 0;
            while (!f.stop.load()) {
                h.add_event(bin, 1);
                // Walks round all bins: with 16 bins the events go to 0, 1, up to 15, then to 0
                // again.
                bin = (bin + 1) % h.bin_count();
                h.push_now();
                ++f.pushes;
                // An interval of 0 pushes without a pause. With a longer one, stopping can take
                // that long, since the flag is read only between rounds.
                if (interval.count() > 0) std::this_thread::sleep_for(interval);
            }
        });
    }
    // Works whether or not a flood runs. The count is read after the join, so it is final and no
    // push of the flood follows the return; without a running flood the count of the last one
    // comes back, or 0 if there was none.
    uint64_t stopFlood(std::size_t i) {
        Flood& f = *oldHistFloods.at(i);
        f.stop = true;
        if (f.thread.joinable()) f.thread.join();
        return f.pushes.load();
    }

    static uint32_t histAddress(uint32_t i) { return HIST_ADDRESS + i * 0x1000; }
    /// Pre-order handles taken by `records`.
    static uint32_t handles(const std::vector<Record>& records) {
        // A record takes one handle for itself and then those of its children. A master record
        // without children and a second record with four of them take 1 + 1 + 4 = 6, so the next
        // record gets handle 6.
        uint32_t n = 0;
        for (const auto& r : records) n += 1 + handles(r.children);
        return n;
    }

    simboard::HistModel& hist(std::size_t i) {
        if (i >= histModels.size()) throw std::out_of_range("no such histogrammer on this board");
        return *histModels[i];
    }
    simboard::HistSyncModel& histSync(std::size_t i) {
        if (i >= syncModels.size()) throw std::out_of_range("no such synchronizer on this board");
        return *syncModels[i];
    }

    simboard::OrderCheckerModel& orderChecker() {
        if (!models || !models->layout().order_checker)
            throw std::runtime_error("board without order checker (Board(order_checker=True))");
        return models->order_checker();
    }
    simboard::PwmModel& pwm() {
        if (!pwmModel) throw std::runtime_error("board without pulse outputs (Board(pwm=True))");
        return *pwmModel;
    }
    /// One flash updater: a page window or a flash controller.
    struct Updater {
        // One of the two is set per entry, as the kind says. An entry of the other kind keeps its
        // index, which is why the accessors test the pointer as well as the index.
        std::unique_ptr<simboard::PageWindowModel> window;
        std::unique_ptr<simboard::FlashModel> flash;
    };
    simboard::FlashModel& flash(std::size_t i) {
        if (i >= updaterModels.size() || !updaterModels[i]->flash)
            throw std::out_of_range("no flash controller with that index (Board(updaters=[...]))");
        return *updaterModels[i]->flash;
    }
    simboard::PageWindowModel& pageWindow(std::size_t i) {
        if (i >= updaterModels.size() || !updaterModels[i]->window)
            throw std::out_of_range("no page-window updater with that index (Board(updaters=[...]))");
        return *updaterModels[i]->window;
    }

    simboard::TTMModel& ttm() {
        if (!ttmModel) throw std::runtime_error("board without time-tag module (Board(ttm=True))");
        return *ttmModel;
    }

    std::vector<std::tuple<std::string, uint32_t, uint32_t, std::vector<uint32_t>>> requests() const {
        std::vector<std::tuple<std::string, uint32_t, uint32_t, std::vector<uint32_t>>> out;
        for (const auto& r : board->requests())
            out.emplace_back(r.op == simboard::Op::read ? "read" : "write", r.address, r.count(), r.data);
        return out;
    }

    void unplug() {
        // The pseudo-terminal frontend has an unplug of its own and is used when there is one;
        // with USB the board itself is told.
        if (pty)
            pty->unplug();
        else
            board->unplug();
    }
    bool waitUnplugged(double seconds) {
        // The pseudo-terminal waits up to the timeout. With USB the timeout is not used and the
        // answer is the state at this moment, so a test that expects a later unplug has to repeat
        // the call.
        if (pty) return pty->wait_unplugged(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
        return !board->plugged();
    }

    /// Tag units per second of the board's own time-tag module: 2^fine bits
    /// converter LSBs per period, 2^BIT_TRUNC of them to a unit.
    uint64_t ttmTagClock() {
        // 1e12 / periodPs is converter periods per second, the first ldexp multiplies by
        // 2^fineBits for the LSBs, and the second divides by 2^bit_trunc. A period of 4000 ps with
        // 12 fine bits and a bit_trunc of 0 gives 2.5e8 * 4096 = 1.024e12 units per second; a
        // bit_trunc of 2 gives a quarter of that, 2.56e11. ttm() throws on a board without the
        // time-tag module, so the period of 0 that a board without converter has never reaches the
        // cast.
        const double lsbPerSecond = std::ldexp(1e12 / periodPs, static_cast<int>(fineBits));
        return static_cast<uint64_t>(std::ldexp(lsbPerSecond, -static_cast<int>(ttm().config().bit_trunc)));
    }

    std::shared_ptr<simboard::Board> board;
    double periodPs = 0;
    uint32_t fineBits = 0;
    double koylHz = 0;
    std::unique_ptr<simboard::ConverterBoard> models;
    std::unique_ptr<simboard::TTMModel> ttmModel;
    std::unique_ptr<simboard::IicBridgeModel> iicModel;
    std::unique_ptr<simboard::EepromModel> eepromModel;
    std::vector<std::unique_ptr<simboard::EepromModel>> extraEeproms;
    std::unique_ptr<simboard::Ad56xxModel> ad56xxModel;
    std::unique_ptr<simboard::Lmk61e2Model> lmkModel;
    std::unique_ptr<simboard::SignalModel> signalModel;
    std::unique_ptr<simboard::Si5338Model> siModel;
    std::unique_ptr<simboard::Irps5401Model> irpsModel;
    std::unique_ptr<simboard::XadcModel> xadcModel;
    std::vector<std::unique_ptr<simboard::CounterModel>> counterModels;
    std::vector<std::unique_ptr<simboard::OldHistModel>> oldHistModels;
    std::vector<std::unique_ptr<Flood>> oldHistFloods;
    std::vector<std::unique_ptr<simboard::HistSyncModel>> syncModels;
    std::vector<std::unique_ptr<simboard::HistModel>> histModels;
    std::unique_ptr<simboard::PwmModel> pwmModel;
    std::vector<std::unique_ptr<Updater>> updaterModels;
    std::unique_ptr<simboard::PtyBoard> pty;
    std::unique_ptr<simboard::SimD3xx> usb;
    std::string serial;
    // Kept after it was placed on the bus, so that image_words and write_image_file can give a
    // test the words the board was built with.
    simboard::Image image;
};

}  // namespace

// `Release` gives up the interpreter lock for the body of a binding: arguments are converted
// before it and the result after it. Such a body may use C++ values only, and must take the lock
// back to create a Python object. Errors inside are thrown as C++ exceptions, which pybind11
// translates once the lock is held again: invalid_argument to ValueError, out_of_range to
// IndexError, runtime_error to RuntimeError. A binding that reads Python bytes must not have this
// guard.
PYBIND11_MODULE(qeltestboard, m) {
    using Release = py::call_guard<py::gil_scoped_release>;
    // The default of the board's waits: the tests' answer time-out.
    const double answerSeconds = static_cast<double>(qel_test::answerTimeout.count());

    // How long a test waits for something that must happen, in seconds (the
    // C++ tests' qel_test::answerTimeout).
    m.attr("ANSWER_TIMEOUT") = answerSeconds;
    m.attr("UNKNOWN_TID") = TestBoard::UNKNOWN_TID;
    m.attr("MASTER_TID") = simboard::MASTER_TID;
    m.attr("CONVERTER_TID") = simboard::CONVERTER_TID;
    m.attr("CHANNEL_TID") = simboard::CHANNEL_TID;
    m.attr("STATUS_OK") = simboard::STATUS_OK;
    m.attr("STATUS_DECODE_ERROR") = simboard::STATUS_DECODE_ERROR;
    m.attr("STATUS_SLAVE_ERROR") = simboard::STATUS_SLAVE_ERROR;
    using C = simboard::ChannelModel;
    // Register offsets within one channel, for the offset arguments of channel_word,
    // set_channel_word and channel_writes.
    m.attr("EDGETRIGGER") = C::EDGETRIGGER;
    m.attr("PERIOD_LSB") = C::PERIOD_LSB;
    m.attr("PERIOD_MSB") = C::PERIOD_MSB;
    m.attr("DEADTIME_R_LSB") = C::DEADTIME_R_LSB;
    m.attr("DEADTIME_R_MSB") = C::DEADTIME_R_MSB;
    m.attr("DEADTIME_F_LSB") = C::DEADTIME_F_LSB;
    m.attr("DEADTIME_F_MSB") = C::DEADTIME_F_MSB;
    m.attr("VIRTUALDELAY") = C::VIRTUALDELAY;
    m.attr("VIRTUALDELAY_ENABLE") = C::VIRTUALDELAY_ENABLE;
    m.attr("CT_REQUEST") = C::CT_REQUEST;
    m.attr("CT_ABORT") = C::CT_ABORT;
    m.attr("CT_STATUS") = C::CT_STATUS;

    // This setter and those like it below act on the library in this process, not on one board, so
    // a test that changes a value should set it back for the next; here 0 does that.
    m.def(
        "set_ct_poll_period",
        [](double milliseconds) { qel_test::setCTPollPeriod(ms(milliseconds)); }, py::arg("ms"),
        "Pause between the polls of a calibration-table acquisition (0: the library's default).");
    m.def(
        "set_threshold_sample_grace",
        [](double milliseconds) {
            // Whole milliseconds: 0.5 is cut to 0 and so selects the library's default instead of
            // a very short grace.
            qel_test::setAutoThresholdSampleGrace(std::chrono::milliseconds(static_cast<int64_t>(milliseconds)));
        },
        py::arg("ms"), "How long the threshold search waits for a counter sample (0: the library's default).");
    m.def(
        "set_si5338_waits",
        [](double poll_ms, double reset_pause_ms, double bound_ms) {
            const auto us = [](double v) { return std::chrono::microseconds(static_cast<int64_t>(v * 1000)); };
            // All three are set together, so an argument left out returns to its default and does
            // not keep the value of an earlier call. A call without arguments restores the
            // library's timings. Fractions are kept down to a microsecond.
            si5338_test::setTimings({.poll = us(poll_ms), .resetPause = us(reset_pause_ms), .waitBound = us(bound_ms)});
        },
        py::arg("poll_ms") = 100.0, py::arg("reset_pause_ms") = 25.0, py::arg("bound_ms") = 5000.0,
        "The SI5338 loader's status poll period, reset pause and wait bound (the defaults are the library's).");
    m.attr("TTM_ADDRESS") = TestBoard::TTM_ADDRESS;
    m.attr("IIC_ADDRESS") = TestBoard::IIC_ADDRESS;
    m.attr("XADC_ADDRESS") = TestBoard::XADC_ADDRESS;
    m.attr("HIST_ADDRESS") = TestBoard::HIST_ADDRESS;
    {
        namespace hr = simboard::histreg;
        m.attr("HIST_ENABLE") = hr::ENABLE;
        m.attr("HIST_WIN_LEN") = hr::WIN_LEN;
        m.attr("HIST_WIN_COUNT") = hr::WIN_COUNT;
        m.attr("HIST_REF") = hr::REF;
        m.attr("HIST_MEAS") = hr::MEAS;
        m.attr("HIST_BIT_TRUNC") = hr::BIT_TRUNC;
        m.attr("HIST_FSR_LO") = hr::FSR_LO;
        m.attr("HIST_FSR_HI") = hr::FSR_HI;
        m.attr("HIST_OFFSET_LO") = hr::OFFSET_LO;
        m.attr("HIST_OFFSET_HI") = hr::OFFSET_HI;
        m.attr("HIST_MULTIHIT") = hr::MULTIHIT;
        m.attr("HIST_USED_BINS") = hr::USED_BINS;
        m.attr("HIST_TRIGGER") = hr::TRIGGER;
        m.attr("HIST_GATE") = hr::GATE;
    }
    m.def(
        "set_hist_stop_wait",
        [](double milliseconds) {
            // A fraction below 1 ms becomes 0, the library's default. Histogrammers that are
            // already loaded keep their wait, so this has to come before loadModules.
            qel_hist_test::setStopWaitTimeout(std::chrono::milliseconds(static_cast<int64_t>(milliseconds)));
        },
        py::arg("ms"),
        "How long a histogrammer's destructor (or a group's) waits for the board's end of an acquisition, for "
        "histogrammers loaded afterwards (0: the library's default). Process-wide.");
    // The two edge codes are the same in the tuples of ttm_inject and ttm_sent and in the `edge`
    // argument of hist_fire.
    m.attr("TTM_RISING") = 1;
    m.attr("TTM_FALLING") = 2;
    m.def(
        "set_ttm_timings",
        [](double workerWaitMs, double syncRefreshMs, double endOfStreamGraceMs) {
            const auto whole = [](double v) { return std::chrono::milliseconds(static_cast<int64_t>(v)); };
            qel_test::setTTMTimings({whole(workerWaitMs), whole(syncRefreshMs), whole(endOfStreamGraceMs)});
        },
        py::arg("worker_wait_ms") = 0.0, py::arg("sync_refresh_ms") = 0.0, py::arg("end_of_stream_grace_ms") = 0.0,
        "Intervals that time-tag modules take when constructed (loadModules); 0: the library's default. "
        "Process-wide.");
    m.def(
        "write_bitfile",
        [](const std::string& path, const py::bytes& body) {
            const std::string s = body;
            const auto bytes = simboard::standard_bitfile(std::vector<uint8_t>(s.begin(), s.end())).bytes();
            simboard::write_bytes_file(path, bytes);
            // The header comes before the body, so what is left after subtracting the body's
            // length is where the body starts: a body of 1000 bytes in a file of 1100 returns 100.
            // The lock is held throughout, since the body is copied out of a Python object.
            return bytes.size() - s.size();
        },
        py::arg("path"), py::arg("body"),
        "Writes a valid .bit file around `body`; returns the header's size.");
    m.def(
        "set_updater_sleep",
        [](bool real) {
            // An empty function restores the library's own pauses; the other one returns at once,
            // so that an update is not held up by them.
            if (real)
                qel_test::setUpdaterSleep({});
            else
                qel_test::setUpdaterSleep([](std::chrono::microseconds) {});
        },
        py::arg("real"), "False: the flash updaters' fixed pauses take no time; True: the library's own.");
    m.def(
        "set_flash_request_timeout",
        [](double s) {
            qel_test::setFlashRequestTimeout(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)));
        },
        py::arg("seconds"), "How long a flash request waits for its status (0: the library's default).");
    m.def(
        "write_bytes_file",
        [](const std::string& path, const py::bytes& data) {
            const std::string s = data;
            simboard::write_bytes_file(path, std::vector<uint8_t>(s.begin(), s.end()));
        },
        py::arg("path"), py::arg("data"));

    // Correlated sources of the time-tag stream (Board.ttm_set_stream(source=...)).
    py::class_<simboard::TTMPairs>(m, "TTMPairs",
                                   "Photon pairs: a Poisson process of pairs at `rate` per second; each puts an "
                                   "event on `channel_a` at t and one on `channel_b` at t + `delay_ps` plus a "
                                   "Gaussian jitter of standard deviation `jitter_ps` (ps; cut at 8 sigma), so b "
                                   "may come first. Each of the two inputs also gets uncorrelated events at "
                                   "`background_rate` per second.")
        .def(py::init([](uint8_t a, uint8_t b, double rate, double delayPs, double jitterPs, double background) {
                 // The fields are filled by name and the Python arguments are keyword only,
                 // because several numbers in a row could be swapped unnoticed. Values are not
                 // checked here; a source that the module cannot run is refused when it is given
                 // to ttm_set_stream.
                 return simboard::TTMPairs{.channel_a = a, .channel_b = b, .rate = rate, .delay_ps = delayPs,
                                           .jitter_ps = jitterPs, .background_rate = background};
             }),
             py::kw_only(), py::arg("channel_a"), py::arg("channel_b"), py::arg("rate"), py::arg("delay_ps") = 0.0,
             py::arg("jitter_ps") = 0.0, py::arg("background_rate") = 0.0)
        .def_readwrite("channel_a", &simboard::TTMPairs::channel_a)
        .def_readwrite("channel_b", &simboard::TTMPairs::channel_b)
        .def_readwrite("rate", &simboard::TTMPairs::rate, "Pairs per second.")
        .def_readwrite("delay_ps", &simboard::TTMPairs::delay_ps, "Mean time of b after a, ps (negative: b first).")
        .def_readwrite("jitter_ps", &simboard::TTMPairs::jitter_ps, "Standard deviation of b - a, ps.")
        .def_readwrite("background_rate", &simboard::TTMPairs::background_rate,
                       "Uncorrelated events per second on each of the two inputs.");
    py::class_<simboard::TTMDecay>(m, "TTMDecay",
                                   "An input that decays after each sync pulse: with chance `probability` per "
                                   "pulse an event, delayed after the pulse by an exponential of mean "
                                   "`lifetime_ps` (ps).")
        .def(py::init([](uint8_t channel, double lifetimePs, double probability) {
                 return simboard::TTMDecay{.channel = channel, .lifetime_ps = lifetimePs, .probability = probability};
             }),
             py::kw_only(), py::arg("channel"), py::arg("lifetime_ps"), py::arg("probability"))
        .def_readwrite("channel", &simboard::TTMDecay::channel)
        .def_readwrite("lifetime_ps", &simboard::TTMDecay::lifetime_ps, "Mean delay after the pulse, ps.")
        .def_readwrite("probability", &simboard::TTMDecay::probability, "Chance of an event per pulse, 0 to 1.");
    // Reading `decays` from Python gives a new list with copies, as pybind11 converts vectors by
    // value. Appending to that list or editing one of its elements does not change the source;
    // assign a whole list instead. ttm_set_stream copies the source too, so a later edit counts
    // only when the stream is set again.
    py::class_<simboard::TTMPulsed>(m, "TTMPulsed",
                                    "A pulsed sync on input 0 every `period_ps` (ps; the first pulse one period "
                                    "after the start) with `decays` (TTMDecay) on other inputs, each of which "
                                    "also gets uncorrelated events at `background_rate` per second. The period, in "
                                    "converter LSBs, is what the sync input's PERIOD register shows.")
        .def(py::init([](double periodPs, std::vector<simboard::TTMDecay> decays, double background) {
                 return simboard::TTMPulsed{.period_ps = periodPs, .decays = std::move(decays),
                                            .background_rate = background};
             }),
             py::kw_only(), py::arg("period_ps"), py::arg("decays") = std::vector<simboard::TTMDecay>{},
             py::arg("background_rate") = 0.0)
        .def_readwrite("period_ps", &simboard::TTMPulsed::period_ps, "Time between two sync pulses, ps.")
        .def_readwrite("decays", &simboard::TTMPulsed::decays)
        .def_readwrite("background_rate", &simboard::TTMPulsed::background_rate,
                       "Uncorrelated events per second on each decay input.");

    // The hooks of a module look it up through an accessor of TestBoard, so a board without that
    // module raises an error that names the missing option. Where a hook takes an index, it is the
    // position in the list given to the constructor, and the default is the first.
    py::class_<TestBoard>(m, "Board")
        .def(py::init([](bool converter, uint32_t channels, std::optional<uint32_t> virtualDelayBits,
                         bool orderChecker, uint32_t compileTime, std::tuple<uint32_t, uint32_t, uint32_t> masterVersion,
                         std::string tag, bool unknownRecord, py::list records, std::optional<std::string> usbSerial,
                         bool ttm, std::vector<uint32_t> counters, py::list oldHists, std::vector<uint32_t> hists,
                         uint32_t histLog2, bool histOtherSync, bool iic, bool iic10bit,
                         std::optional<uint16_t> eeprom, uint32_t eepromSize, uint32_t eepromPage,
                         uint32_t eepromCycleMs, std::vector<uint16_t> iicExtraEeproms,
                         std::optional<uint16_t> ad56xx, bool xadc, std::optional<uint16_t> lmk61e2,
                         std::optional<uint16_t> si5338, bool si5338Clock, bool si5338Lock,
                         std::optional<uint16_t> irps5401, bool threshold,
                         std::vector<std::optional<std::tuple<double, double, double>>> signals, bool pwm,
                         std::vector<std::string> updaters) {
                 TestBoard::Options o;
                 o.converter = converter;
                 o.channels = channels;
                 o.virtualDelayBits = virtualDelayBits;
                 o.orderChecker = orderChecker;
                 o.compileTime = compileTime;
                 o.masterVersion = masterVersion;
                 o.tag = std::move(tag);
                 o.unknownRecord = unknownRecord;
                 // Read with the lock held, as the items are Python dicts. A bad item raises here,
                 // before any part of the board exists.
                 for (const auto& r : records) o.records.push_back(recordOf(r.cast<py::dict>()));
                 o.usbSerial = std::move(usbSerial);
                 o.ttm = ttm;
                 o.counters = std::move(counters);
                 for (const auto& h : oldHists) o.oldHists.push_back(oldHistConfigOf(h));
                 o.hists = std::move(hists);
                 o.histLog2 = histLog2;
                 o.histOtherSync = histOtherSync;
                 o.iic = iic;
                 o.iic10bit = iic10bit;
                 o.eeprom = eeprom;
                 o.eepromSize = eepromSize;
                 o.eepromPage = eepromPage;
                 o.eepromCycleMs = eepromCycleMs;
                 o.iicExtraEeproms = std::move(iicExtraEeproms);
                 o.ad56xx = ad56xx;
                 o.xadc = xadc;
                 o.lmk61e2 = lmk61e2;
                 o.si5338 = si5338;
                 o.si5338Clock = si5338Clock;
                 o.si5338Lock = si5338Lock;
                 o.irps5401 = irps5401;
                 o.threshold = threshold;
                 o.signals = std::move(signals);
                 o.pwm = pwm;
                 o.updaters = std::move(updaters);
                 // From here on no Python object is touched, and building the board with its
                 // frontend does not hold up other Python threads. The release ends with this
                 // scope, before the two py::list parameters are destroyed, which needs the lock
                 // again.
                 py::gil_scoped_release unlocked;
                 return std::make_unique<TestBoard>(std::move(o));
             }),
             py::kw_only(), py::arg("converter") = true, py::arg("channels") = 4,
             py::arg("virtual_delay_bits") = py::none(), py::arg("order_checker") = false,
             py::arg("compile_time") = 1700000000, py::arg("master_version") = std::make_tuple(3, 0, 0),
             py::arg("tag") = "pytest", py::arg("unknown_record") = false, py::arg("records") = py::list(),
             py::arg("usb_serial") = py::none(), py::arg("ttm") = false,
             py::arg("counters") = std::vector<uint32_t>{}, py::arg("old_hists") = py::list(),
             py::arg("hists") = std::vector<uint32_t>{}, py::arg("hist_log2") = 6,
             py::arg("hist_other_sync") = false, py::arg("iic") = false, py::arg("iic_10bit") = false,
             py::arg("eeprom") = py::none(), py::arg("eeprom_size") = 256, py::arg("eeprom_page") = 16,
             py::arg("eeprom_cycle_ms") = 5, py::arg("iic_extra_eeproms") = std::vector<uint16_t>{},
             py::arg("ad56xx") = py::none(), py::arg("xadc") = false, py::arg("lmk61e2") = py::none(),
             py::arg("si5338") = py::none(), py::arg("si5338_clock") = true, py::arg("si5338_lock") = true,
             py::arg("irps5401") = py::none(), py::arg("threshold") = false,
             py::arg("signals") = py::list(), py::arg("pwm") = false,
             py::arg("updaters") = std::vector<std::string>{})
        .def_property_readonly("device", &TestBoard::device)
        .def_property_readonly("path", &TestBoard::path)
        .def("close", &TestBoard::close, Release())
        .def("image_words", [](TestBoard& b) { return b.image.words(); })
        .def(
            "write_image_file",
            [](TestBoard& b, const std::string& path, std::size_t cut) {
                // Taken from the stored image, not read back from the bus, so pokes and register
                // writes do not show in the file.
                simboard::write_image_file(path, simboard::cut_tail(b.image.words(), cut));
            },
            py::arg("path"), py::arg("cut") = 0, Release())
        // Bus memory and status overrides (slave and decode errors).
        .def(
            "peek", [](TestBoard& b, uint32_t address) { return b.bus().peek(address); }, Release())
        .def(
            "poke", [](TestBoard& b, uint32_t address, uint32_t value) { b.bus().poke(address, value); }, Release())
        .def(
            "set_status",
            [](TestBoard& b, uint32_t first, uint32_t last, uint32_t status, bool once, std::optional<std::string> op) {
                // `once` picks between an override that is used up and one that stays until
                // clear_status. None for `op` leaves the direction open, and a wrong word raises
                // before any override is set.
                return b.bus().set_status(first, last, status,
                                          once ? simboard::Bus::Mode::once : simboard::Bus::Mode::persistent, opOf(op));
            },
            py::arg("first"), py::arg("last"), py::arg("status"), py::arg("once") = false,
            py::arg("op") = py::none(), Release())
        .def(
            "clear_status", [](TestBoard& b) { b.bus().clear_status(); }, Release())
        // Request log.
        .def("requests", &TestBoard::requests, Release())
        .def(
            "clear_requests", [](TestBoard& b) { b.board->clear_requests(); }, Release())
        .def(
            "wait_requests",
            [](TestBoard& b, std::size_t n, double seconds) {
                return b.board->wait_requests(n, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
            },
            py::arg("n"), py::arg("timeout") = answerSeconds, Release())
        // Faults of the answers.
        .def(
            "add_fault",
            [](TestBoard& b, const std::string& action, std::optional<std::string> op, uint32_t first, uint32_t last,
               double delayMs, int times, int skip) {
                // The default range covers all 32-bit addresses, and None for `op` leaves the
                // direction open. `times` is -1 unless given, while iic_fault defaults to 1. The
                // fault goes to the board only when it is complete, so a wrong action or op adds
                // none. The return value is the handle that remove_fault takes.
                simboard::Fault f;
                f.action = actionOf(action);
                f.op = opOf(op);
                f.first = first;
                f.last = last;
                f.delay = ms(delayMs);
                f.times = times;
                f.skip = skip;
                return b.board->add_fault(f);
            },
            py::arg("action"), py::arg("op") = py::none(), py::arg("first") = 0, py::arg("last") = 0xFFFFFFFFu,
            py::arg("delay_ms") = 0.0, py::arg("times") = -1, py::arg("skip") = 0, Release())
        .def(
            "remove_fault", [](TestBoard& b, int handle) { b.board->remove_fault(handle); }, Release())
        .def(
            "clear_faults", [](TestBoard& b) { b.board->clear_faults(); }, Release())
        .def(
            "set_answer_delay", [](TestBoard& b, double delayMs) { b.board->set_answer_delay(ms(delayMs)); },
            py::arg("ms"), Release())
        // I2C bridge (Board(iic=True)), its EEPROM and the system monitor.
        .def(
            "iic_fault",
            [](TestBoard& b, std::optional<uint16_t> device, std::optional<std::string> op, uint32_t statusBits,
               uint32_t busStatus, int times, int skip) {
                // Acts on the transfers of the bridge, not on the answers to bus requests as
                // add_fault does. None for `device` or `op` leaves that part of the match open.
                // One transfer is hit unless `times` says otherwise.
                return b.iic().add_fault({.device = device, .op = opOf(op), .status_bits = statusBits,
                                          .bus_status = busStatus, .times = times, .skip = skip});
            },
            py::arg("device") = py::none(), py::arg("op") = py::none(), py::arg("status_bits") = 0,
            py::arg("bus_status") = 0, py::arg("times") = 1, py::arg("skip") = 0, Release(),
            "The next matching transfer(s) fail with these status bits (bus status 0: slave error with status bits, "
            "else OK).")
        .def(
            "iic_clear_faults", [](TestBoard& b) { b.iic().clear_faults(); }, Release())
        .def(
            "iic_transactions",
            [](TestBoard& b) {
                std::vector<std::tuple<uint16_t, uint8_t, std::string, std::vector<uint8_t>, uint32_t>> out;
                for (const auto& t : b.iic().transactions())
                    out.emplace_back(t.device, t.reg, t.op == simboard::Op::read ? "read" : "write", t.bytes,
                                     t.status);
                return out;
            },
            Release(), "(device, register, 'read' or 'write', bytes, status bits) per I2C transaction.")
        .def(
            "iic_clear_log", [](TestBoard& b) { b.iic().clear_log(); }, Release())
        .def(
            "eeprom_contents", [](TestBoard& b) { return b.eeprom().contents(); }, Release())
        .def(
            "eeprom_set_contents",
            [](TestBoard& b, uint32_t address, std::vector<uint8_t> bytes) {
                b.eeprom().set_contents(address, std::span<const uint8_t>(bytes));
            },
            py::arg("address"), py::arg("bytes"), Release())
        .def(
            "eeprom_set_busy_ms",
            [](TestBoard& b, double milliseconds) { b.eeprom().set_busy_time(ms(milliseconds)); }, py::arg("ms"),
            Release(), "How long the chip refuses transfers after a write.")
        .def(
            "ad56xx_log",
            [](TestBoard& b) {
                std::vector<std::tuple<std::string, uint8_t, std::vector<uint8_t>, std::size_t, bool>> out;
                for (const auto& e : b.ad56xx().log())
                    out.emplace_back(e.op == simboard::Op::read ? "read" : "write", e.reg, e.data, e.count, e.acked);
                return out;
            },
            Release(), "(op, command, bytes written, bytes read, acked) per transaction the chip saw.")
        .def(
            "ad56xx_clear_log", [](TestBoard& b) { b.ad56xx().clear_log(); }, Release())
        .def(
            "ad56xx_code", [](TestBoard& b, uint32_t ch) { return b.ad56xx().code(ch); }, py::arg("ch"), Release())
        .def(
            "ad56xx_output", [](TestBoard& b, uint32_t ch) { return b.ad56xx().output(ch); }, py::arg("ch"),
            Release(), "Volts at output ch (0 in three-state).")
        .def(
            "ad56xx_power", [](TestBoard& b) { return b.ad56xx().power(); }, Release(),
            "The power word: two bits per channel, 00 on, 11 three-state.")
        .def(
            "xadc_set_word", [](TestBoard& b, uint32_t offset, uint32_t word) { b.xadc().set_word(offset, word); },
            py::arg("offset"), py::arg("word"), Release())
        .def(
            "xadc_set_code", [](TestBoard& b, uint32_t offset, uint16_t code) { b.xadc().set_code(offset, code); },
            py::arg("offset"), py::arg("code"), Release(), "The word becomes code << 4 with junk in the other bits.")
        // Oscillators and power controller.
        .def(
            "lmk_get", [](TestBoard& b, uint8_t reg) { return b.lmk().get(reg); }, py::arg("reg"), Release())
        .def(
            "lmk_set", [](TestBoard& b, uint8_t reg, uint8_t value) { b.lmk().set(reg, value); }, py::arg("reg"),
            py::arg("value"), Release())
        .def(
            "si_get", [](TestBoard& b, uint8_t page, uint8_t reg) { return b.si().get(page, reg); },
            py::arg("page"), py::arg("reg"), Release())
        .def(
            "si_set", [](TestBoard& b, uint8_t page, uint8_t reg, uint8_t value) { b.si().set(page, reg, value); },
            py::arg("page"), py::arg("reg"), py::arg("value"), Release())
        .def("si_page", [](TestBoard& b) { return b.si().page(); }, Release())
        .def(
            "si_trace",
            [](TestBoard& b) {
                // The page is listed with each access because the chip's register numbers repeat
                // from page to page.
                std::vector<std::tuple<std::string, uint8_t, uint8_t, uint8_t>> out;
                for (const auto& a : b.si().trace())
                    out.emplace_back(a.op == simboard::Op::read ? "read" : "write", a.page, a.reg, a.value);
                return out;
            },
            Release(), "(op, page, register, value) per register access the chip saw.")
        .def("si_clear_trace", [](TestBoard& b) { b.si().clear_trace(); }, Release())
        .def(
            "irps_set_word",
            [](TestBoard& b, unsigned page, uint8_t command, uint16_t value) { b.irps().page(page).set_word(command, value); },
            py::arg("page"), py::arg("command"), py::arg("value"), Release())
        .def(
            "irps_set_byte",
            [](TestBoard& b, unsigned page, uint8_t command, uint8_t value) { b.irps().page(page).set_byte(command, value); },
            py::arg("page"), py::arg("command"), py::arg("value"), Release())
        .def(
            "irps_set_nack_page", [](TestBoard& b, bool nack) { b.irps().set_nack_page(nack); }, py::arg("nack"),
            Release())
        .def(
            "counter_stop_pushes", [](TestBoard& b, std::size_t i, bool stopped) { b.counter(i).stop_push_timer(stopped); },
            py::arg("i"), py::arg("stopped"), Release(), "Stops (or restarts) the counter's pushes, auto push left on.")
        .def("irps_selections", [](TestBoard& b) { return b.irps().selections(); }, Release())
        .def("unplug", &TestBoard::unplug, Release())
        .def("wait_unplugged", &TestBoard::waitUnplugged, py::arg("timeout") = answerSeconds, Release())
        // Channel models.
        .def(
            "channel_word", [](TestBoard& b, uint32_t ch, uint32_t offset) { return b.channel(ch).word(offset); },
            Release())
        .def(
            "set_channel_word",
            [](TestBoard& b, uint32_t ch, uint32_t offset, uint32_t value) { b.channel(ch).set_word(offset, value); },
            Release())
        .def(
            "channel_writes",
            [](TestBoard& b, uint32_t ch, uint32_t offset) { return b.channel(ch).writes(offset); }, Release())
        .def(
            "clear_channel_log", [](TestBoard& b, uint32_t ch) { b.channel(ch).clear_log(); }, Release())
        .def(
            "set_period", [](TestBoard& b, uint32_t ch, uint64_t period) { b.channel(ch).set_period(period); },
            Release())
        .def(
            "set_ct",
            [](TestBoard& b, uint32_t ch, std::vector<uint32_t> table, std::optional<double> streamEndAfterMs,
               double dataAfterMs) {
                // None for `stream_end_after_ms` hands over no delay at all, which is not the same
                // as the default 0.0, a delay of zero. The script is built completely and then
                // handed over in one call, so a call replaces the table and both times together.
                simboard::ChannelModel::CTScript script;
                script.table = std::move(table);
                script.stream_end_after =
                    streamEndAfterMs ? std::optional<std::chrono::microseconds>(ms(*streamEndAfterMs)) : std::nullopt;
                script.data_after = ms(dataAfterMs);
                b.channel(ch).set_ct(std::move(script));
            },
            py::arg("ch"), py::arg("table") = std::vector<uint32_t>{}, py::arg("stream_end_after_ms") = 0.0,
            py::arg("data_after_ms") = 0.0, Release())
        .def(
            "ct_status", [](TestBoard& b, uint32_t ch) { return b.channel(ch).ct_status(); }, Release())
        // Time-tag model (Board(ttm=True)). Edges: 1 rising, 2 falling.
        .def(
            "ttm_inject",
            [](TestBoard& b, const std::vector<TagTuple>& tags) {
                // The tuples become the model's own tag type one to one. Channel, edge and
                // timestamp are not checked here, so a test can send values that a regular stream
                // would not carry.
                std::vector<simboard::SentTag> out;
                out.reserve(tags.size());
                for (const auto& [channel, edge, timestamp] : tags)
                    out.push_back({.channel = channel, .edge = edge, .timestamp = timestamp});
                b.ttm().inject(std::move(out));
            },
            py::arg("tags"), Release(), "Tags sent first at the next tick while streaming, as they are.")
        .def(
            "ttm_inject_holding_lock",
            [answerSeconds](TestBoard& b, const std::vector<std::vector<TagTuple>>& batches, double pauseMs) {
                // Keeps the interpreter lock throughout, as a C extension that
                // computes without releasing it does: no Python callback can
                // run meanwhile, while the library's threads go on.
                for (const auto& batch : batches) {
                    std::vector<simboard::SentTag> out;
                    for (const auto& [channel, edge, timestamp] : batch)
                        out.push_back({.channel = channel, .edge = edge, .timestamp = timestamp});
                    // Read before the injection: a tag sent between injecting and counting would
                    // otherwise be part of the start value, and the wait would ask for too many.
                    // With 100 sent before and a batch of 3 the goal is 103. The count covers
                    // every sent tag, so it stands for this batch only if the stream sends nothing
                    // else, as with rate=0.
                    const std::size_t before = b.ttm().sent_count();
                    b.ttm().inject(std::move(out));
                    // Throws instead of going on when the time runs out, since the test would
                    // otherwise continue without its tags. Waiting here with the lock held cannot
                    // stall the board, because its threads never enter Python.
                    if (!b.ttm().wait_sent(before + batch.size(), seconds(answerSeconds)))
                        throw std::runtime_error("the board did not send the injected tags");
                    std::this_thread::sleep_for(ms(pauseMs));
                }
            },
            py::arg("batches"), py::arg("pause_ms"),
            "Injects each batch, waits until the board has sent it, then pauses, all without giving up the "
            "interpreter lock.")
        .def(
            "ttm_set_stream",
            [](TestBoard& b, std::optional<double> rate, std::optional<std::vector<uint8_t>> eventChannels,
               uint64_t syncPeriodLsb, bool record, int64_t tickUs, uint64_t seed, std::optional<uint64_t> startTime,
               std::optional<uint64_t> tagClock, std::size_t maxTagsPerPacket, std::size_t minPacketWords,
               std::size_t maxPacketWords, std::optional<std::variant<simboard::TTMPairs, simboard::TTMPulsed>> source) {
                simboard::TTMStream st;
                // `rate` and `event_channels` are optional so that given and left out can be told
                // apart: even rate=0 together with a source is refused.
                if (source && (rate || eventChannels))
                    throw std::invalid_argument(
                        "rate and event_channels set the uncorrelated events; a source brings its own rates");
                // Only None takes the default; a rate of 0 stays 0, which leaves no uncorrelated
                // events.
                st.rate = rate.value_or(10000.0);
                st.event_channels = eventChannels.value_or(std::vector<uint8_t>{});
                st.sync_period_lsb = syncPeriodLsb;
                st.record = record;
                st.tick = std::chrono::microseconds(tickUs);
                st.seed = seed;
                // Without a value the default of TTMStream stays. For the tag clock that follows,
                // an explicit tag_clock comes first, then the board's own units if there is a
                // source, then 1e9. With a board clock of 1.024e12 a delay of 1000 ps is 1024
                // units; at 1e9 it would be a single one.
                if (startTime) st.start_time = *startTime;
                // A source's picoseconds become the board's own tag units
                // unless the test asks for others.
                st.tag_clock = tagClock ? *tagClock : source ? b.ttmTagClock() : 1000000000ull;
                st.max_tags_per_packet = maxTagsPerPacket;
                st.min_packet_words = minPacketWords;
                st.max_packet_words = maxPacketWords;
                // The variant only carries the choice over from Python; the stream gets the struct
                // it holds, as a copy.
                if (source) std::visit([&](const auto& s) { st.source = s; }, *source);
                // Handed over as a whole, so a setting left out of this call goes back to its
                // default and does not keep the value of an earlier call.
                b.ttm().set_stream(std::move(st));
            },
            py::kw_only(), py::arg("rate") = py::none(), py::arg("event_channels") = py::none(),
            py::arg("sync_period_lsb") = 0, py::arg("record") = true, py::arg("tick_us") = 1000,
            py::arg("seed") = 1, py::arg("start_time") = py::none(), py::arg("tag_clock") = py::none(),
            py::arg("max_tags_per_packet") = 1000, py::arg("min_packet_words") = 1,
            py::arg("max_packet_words") = 600, py::arg("source") = py::none(), Release(),
            "Streamer settings, taken at the next enable.\n\n"
            "Without a source: uncorrelated events at `rate` per second (default 10000) on `event_channels` "
            "(default: every input but 0), and with `sync_period_lsb` (converter LSBs) sync tags on input 0.\n"
            "`source`: a TTMPairs or TTMPulsed instead of both; its times are in ps, its rates per second of "
            "board time, and it is drawn from `seed` alone (every acquisition with the same seed carries the same "
            "events). `rate`, `event_channels` and `sync_period_lsb` are refused with a source (ValueError), as "
            "is a source the module cannot run.\n"
            "`tag_clock`: tag units per second of real time; default 1e9, with a source the board's own "
            "(1.024e12: a unit of 0.9765625 ps). Inputs take the edges the module's filter asks for (both: one "
            "at random per event); a pulsed sync gives rising edges on input 0.")
        .def(
            "ttm_set_faults",
            [](TestBoard& b, const std::string& end, double endDelayMs, std::optional<uint32_t> unplugAfterPackets,
               std::optional<uint32_t> badCrcPacket, std::vector<uint32_t> afterEnd,
               std::optional<uint32_t> garbageBeforePacket) {
                // Starts from a fresh set, so a call without arguments takes the earlier faults
                // away. None leaves a packet fault out, which is not the same as 0. Acquisitions
                // already running keep the faults they started with.
                simboard::TTMFaults f;
                f.end = endOf(end);
                f.end_delay = ms(endDelayMs);
                f.unplug_after_packets = unplugAfterPackets;
                f.bad_crc_packet = badCrcPacket;
                f.after_end = std::move(afterEnd);
                f.garbage_before_packet = garbageBeforePacket;
                b.ttm().set_faults(std::move(f));
            },
            py::kw_only(), py::arg("end") = "normal", py::arg("end_delay_ms") = 0.0,
            py::arg("unplug_after_packets") = py::none(), py::arg("bad_crc_packet") = py::none(),
            py::arg("after_end") = std::vector<uint32_t>{}, py::arg("garbage_before_packet") = py::none(), Release(),
            "Faults of the acquisitions that start from now on.")
        .def(
            "ttm_set_lost", [](TestBoard& b, uint64_t n) { b.ttm().set_lost(n); }, py::arg("n"), Release())
        .def(
            "ttm_filter_writes", [](TestBoard& b) { return b.ttm().filter_writes(); }, Release())
        .def(
            "ttm_filter", [](TestBoard& b) { return b.ttm().filter(); }, Release())
        .def(
            "ttm_enable_writes", [](TestBoard& b) { return b.ttm().enable_writes(); }, Release())
        .def(
            "ttm_streaming", [](TestBoard& b) { return b.ttm().streaming(); }, Release())
        .def(
            "ttm_sent",
            [](TestBoard& b) {
                // A copy, so the stream can go on while the test looks at it. The tuples have the
                // form that ttm_inject takes, so injected and sent tags can be compared directly.
                std::vector<TagTuple> out;
                for (const auto& t : b.ttm().sent()) out.emplace_back(t.channel, t.edge, t.timestamp);
                return out;
            },
            Release(), "(channel, edge, timestamp) of the tags sent since the last clear, in order.")
        .def(
            "ttm_sent_count", [](TestBoard& b) { return b.ttm().sent_count(); }, Release())
        .def(
            "ttm_sent_checksum", [](TestBoard& b) { return b.ttm().sent_checksum(); }, Release())
        .def(
            "ttm_ends", [](TestBoard& b) { return b.ttm().ends(); }, Release(),
            "Acquisition ends handled (END OF STREAM sent, delayed or dropped) since construction.")
        .def(
            "ttm_wait_ends",
            [](TestBoard& b, std::size_t n, double timeout) { return b.ttm().wait_ends(n, seconds(timeout)); },
            py::arg("n"), py::arg("timeout") = answerSeconds, Release())
        .def(
            "ttm_wait_sent",
            [](TestBoard& b, std::size_t n, double timeout) { return b.ttm().wait_sent(n, seconds(timeout)); },
            py::arg("n"), py::arg("timeout") = answerSeconds, Release())
        .def(
            "ttm_clear_sent", [](TestBoard& b) { b.ttm().clear_sent(); }, Release())
        // Counter models (Board(counters=[...])), by index.
        .def(
            "counter_address", [](TestBoard& b, std::size_t i) { return b.counter(i).base(); },
            py::arg("counter") = 0, Release())
        .def(
            "counter_set_rate",
            [](TestBoard& b, uint32_t ch, double rising, double falling, std::size_t i) {
                b.counter(i).set_rate(ch, rising, falling);
            },
            py::arg("ch"), py::arg("rising_hz"), py::arg("falling_hz") = 0.0, py::arg("counter") = 0, Release(),
            "Event rates of one channel in Hz of board time.")
        .def(
            "counter_push_block",
            [](TestBoard& b, std::vector<uint32_t> words, const std::string& fault, std::size_t i) {
                b.counter(i).push_block(std::move(words), pushFaultOf(fault));
            },
            py::arg("words"), py::arg("fault") = "none", py::arg("counter") = 0, Release(),
            "Pushes a counter block as it is, now.")
        .def(
            "counter_push",
            [](TestBoard& b, const std::string& fault, std::size_t i) { b.counter(i).push(pushFaultOf(fault)); },
            py::arg("fault") = "none", py::arg("counter") = 0, Release(), "Latches a block and pushes it now.")
        .def(
            "counter_fail_next_read", [](TestBoard& b, std::size_t i) { b.counter(i).fail_next_read(); },
            py::arg("counter") = 0, Release(), "The next forced read of the block gets a slave error.")
        .def(
            "counter_set_time_scale", [](TestBoard& b, double scale, std::size_t i) { b.counter(i).set_time_scale(scale); },
            py::arg("scale"), py::arg("counter") = 0, Release(), "Real seconds per board second of the push timer.")
        .def(
            "counter_auto_push", [](TestBoard& b, std::size_t i) { return b.counter(i).auto_push(); },
            py::arg("counter") = 0, Release())
        .def(
            "counter_ticks", [](TestBoard& b, std::size_t i) { return b.counter(i).ticks(); },
            py::arg("counter") = 0, Release())
        .def(
            "counter_pushes", [](TestBoard& b, std::size_t i) { return b.counter(i).pushes(); },
            py::arg("counter") = 0, Release())
        // Legacy histogrammer models (Board(old_hists=[...])), by index.
        .def(
            "oldhist_address", [](TestBoard& b, std::size_t i) { return b.oldHist(i).base(); }, py::arg("hist") = 0,
            Release())
        .def(
            "oldhist_add_event",
            [](TestBoard& b, uint32_t bin, uint32_t n, std::size_t i) { b.oldHist(i).add_event(bin, n); },
            py::arg("bin"), py::arg("n") = 1, py::arg("hist") = 0, Release(),
            "Events in one bin, counted only while integrating.")
        .def(
            "oldhist_tick", [](TestBoard& b, uint64_t ticks, std::size_t i) { b.oldHist(i).tick(ticks); },
            py::arg("ticks"), py::arg("hist") = 0, Release(), "Koyl ticks for the time trigger.")
        .def(
            "oldhist_push_now", [](TestBoard& b, std::size_t i) { b.oldHist(i).push_now(); }, py::arg("hist") = 0,
            Release())
        .def(
            "oldhist_push_raw",
            [](TestBoard& b, std::vector<uint32_t> counts, std::optional<uint32_t> tag, std::size_t i) {
                // Without a tag the board's current one is read just before the push, so the push
                // belongs to the session running now. Passing another, such as the current tag ^
                // 1, makes a stale push.
                simboard::OldHistModel& h = b.oldHist(i);
                h.push_raw(simboard::OldHistModel::make_push(counts, tag ? *tag : h.tag()));
            },
            py::arg("counts"), py::arg("tag") = py::none(), py::arg("hist") = 0, Release(),
            "Pushes `counts` with `tag` (default: the board's current session tag).")
        .def(
            "oldhist_tag", [](TestBoard& b, std::size_t i) { return b.oldHist(i).tag(); }, py::arg("hist") = 0,
            Release())
        .def(
            "oldhist_started", [](TestBoard& b, std::size_t i) { return b.oldHist(i).started(); },
            py::arg("hist") = 0, Release())
        .def(
            "oldhist_time_trigger", [](TestBoard& b, std::size_t i) { return b.oldHist(i).time_trigger(); },
            py::arg("hist") = 0, Release())
        .def(
            "oldhist_fail_write",
            [](TestBoard& b, uint32_t offset, int times, std::size_t i) { b.oldHist(i).fail_write(offset, times); },
            py::arg("offset"), py::arg("times") = 1, py::arg("hist") = 0, Release())
        .def(
            "oldhist_writes",
            [](TestBoard& b, std::size_t i) {
                // Only accepted writes are listed, so one that oldhist_fail_write made fail is not
                // among them.
                std::vector<std::pair<uint32_t, uint32_t>> out;
                for (const auto& w : b.oldHist(i).writes()) out.emplace_back(w.offset, w.value);
                return out;
            },
            py::arg("hist") = 0, Release(), "(offset, value) of the accepted register writes, in order.")
        .def(
            "oldhist_clear_writes", [](TestBoard& b, std::size_t i) { b.oldHist(i).clear_writes(); },
            py::arg("hist") = 0, Release())
        .def(
            "oldhist_pushes_sent", [](TestBoard& b, std::size_t i) { return b.oldHist(i).pushes_sent(); },
            py::arg("hist") = 0, Release())
        .def(
            "oldhist_flood_start",
            [](TestBoard& b, double intervalUs, std::size_t i) {
                // Whole microseconds: 0.5 is cut to 0, and 0 means pushing without a pause.
                b.startFlood(i, std::chrono::microseconds(static_cast<int64_t>(intervalUs)));
            },
            py::arg("interval_us") = 100.0, py::arg("hist") = 0, Release(),
            "A board thread adds an event and pushes, every interval, until oldhist_flood_stop.")
        .def(
            "oldhist_flood_stop", [](TestBoard& b, std::size_t i) { return b.stopFlood(i); }, py::arg("hist") = 0,
            Release(), "Stops the flood; returns its pushes.")
        // Histogrammer models (Board(hists=[...])), by index in the image.
        .def(
            "hist_set_bins", [](TestBoard& b, std::size_t i, std::vector<uint64_t> bins) {
                b.hist(i).set_bins(std::move(bins));
            },
            py::arg("i"), py::arg("bins"), Release())
        .def(
            "hist_set_overflow", [](TestBoard& b, std::size_t i, bool on) { b.hist(i).set_overflow(on); },
            py::arg("i"), py::arg("overflow"), Release())
        .def(
            "hist_step", [](TestBoard& b, std::size_t i, std::size_t n) { return b.hist(i).step(n); },
            py::arg("i"), py::arg("n") = 1, Release(), "Sends up to n windows; returns how many went out.")
        .def(
            "hist_skip_ids", [](TestBoard& b, std::size_t i, uint32_t n) { b.hist(i).skip_ids(n); },
            py::arg("i"), py::arg("n"), Release())
        .def(
            "hist_push_window",
            [](TestBoard& b, std::size_t i, uint32_t id, const std::vector<uint64_t>& bins, bool overflow, bool last) {
                b.hist(i).push_window(id, bins, overflow, last);
            },
            py::arg("i"), py::arg("id"), py::arg("bins"), py::arg("overflow") = false, py::arg("last") = false,
            Release())
        .def(
            "hist_push_end_marker", [](TestBoard& b, std::size_t i, uint32_t value) {
                b.hist(i).push_end_marker(value);
            },
            py::arg("i"), py::arg("value") = 0, Release())
        .def(
            "hist_set_soa_suppressed", [](TestBoard& b, std::size_t i, bool on) { b.hist(i).set_soa_suppressed(on); },
            py::arg("i"), py::arg("suppressed"), Release())
        .def(
            "hist_fire",
            [](TestBoard& b, std::size_t i, uint32_t input, uint32_t edge) {
                // Tested before the cast below, which would accept any number and hand the model
                // an edge it does not know.
                if (edge != 1 && edge != 2) throw std::invalid_argument("edge must be 1 (rising) or 2 (falling)");
                return b.hist(i).fire(input, static_cast<simboard::HistModel::Edge>(edge));
            },
            py::arg("i"), py::arg("input"), py::arg("edge") = 1, Release(),
            "An event on an input (edge 1 rising, 2 falling); True when it closed and sent a window.")
        .def(
            "hist_set_end_mode",
            [](TestBoard& b, std::size_t i, const std::string& mode) {
                using M = simboard::HistModel::EndMode;
                // An end kept back by "hold" goes out with hist_release_held_ends. A wrong word
                // throws before the model is changed, so the earlier mode stays.
                static const std::map<std::string, M> modes = {{"send", M::send}, {"hold", M::hold}, {"never", M::never}};
                const auto it = modes.find(mode);
                if (it == modes.end()) throw std::invalid_argument("mode must be 'send', 'hold' or 'never'");
                b.hist(i).set_end_mode(it->second);
            },
            py::arg("i"), py::arg("mode"), Release())
        .def(
            "hist_release_held_ends", [](TestBoard& b, std::size_t i) { return b.hist(i).release_held_ends(); },
            py::arg("i"), Release())
        .def(
            "hist_start_flood", [](TestBoard& b, std::size_t i) { b.hist(i).start_flood(); }, py::arg("i"), Release())
        .def(
            "hist_stop_flood", [](TestBoard& b, std::size_t i) { b.hist(i).stop_flood(); }, py::arg("i"), Release())
        .def(
            "hist_reg", [](TestBoard& b, std::size_t i, uint32_t offset) { return b.hist(i).reg(offset); },
            py::arg("i"), py::arg("offset"), Release(), "A register word of histogrammer i, as the model holds it.")
        .def(
            "hist_state",
            [](TestBoard& b, std::size_t i) {
                using G = simboard::HistModel::Gen;
                // There is no default case, so that a compiler can warn when the model gets a new
                // state; the line after the switch covers a value outside the listed ones. The
                // result is a std::string, converted to Python only after the lock is back.
                switch (b.hist(i).state()) {
                    case G::idle: return std::string("idle");
                    case G::armed: return std::string("armed");
                    case G::running: return std::string("running");
                    case G::finished: return std::string("finished");
                }
                return std::string("?");
            },
            py::arg("i"), Release())
        .def(
            "hist_windows_sent", [](TestBoard& b, std::size_t i) { return b.hist(i).windows_sent(); }, py::arg("i"),
            Release())
        .def(
            "hist_end_markers_sent", [](TestBoard& b, std::size_t i) { return b.hist(i).end_markers_sent(); },
            py::arg("i"), Release())
        .def(
            "hist_used_bins", [](TestBoard& b, std::size_t i) { return b.hist(i).used_bins(); }, py::arg("i"),
            Release())
        .def(
            "hist_sync_applied_bit",
            [](TestBoard& b, uint32_t bit, std::size_t sync) { return b.histSync(sync).applied_bit(bit); },
            py::arg("bit"), py::arg("sync") = 0, Release(), "Whether the synchronizer's applied word holds `bit`.")
        // Order checker (Board(order_checker=True)).
        .def(
            "oc_push", [](TestBoard& b, uint32_t count) { b.orderChecker().push_now(count); }, py::arg("count"),
            Release(), "Pushes `count` now; it also becomes the error-count register.")
        .def(
            "oc_push_words", [](TestBoard& b, std::vector<uint32_t> words) { b.orderChecker().push_words(words); },
            py::arg("words"), Release(), "Pushes these words as they are.")
        .def(
            "oc_push_status",
            [](TestBoard& b, uint32_t count, uint32_t status) { b.orderChecker().push_status(count, status); },
            py::arg("count"), py::arg("status"), Release(), "Pushes `count` with a transfer status word.")
        .def(
            "oc_start_continuous",
            [](TestBoard& b, double intervalUs) {
                b.orderChecker().start_continuous(std::chrono::microseconds(static_cast<int64_t>(intervalUs)));
            },
            py::arg("interval_us") = 1000.0, Release(), "Pushes 1, 2, 3, ... every interval until stopped.")
        .def(
            "oc_stop_continuous", [](TestBoard& b) { b.orderChecker().stop_continuous(); }, Release())
        .def(
            "oc_continuous_pushes", [](TestBoard& b) { return b.orderChecker().continuous_pushes(); }, Release())
        .def(
            "oc_set_error_count", [](TestBoard& b, uint32_t n) { b.orderChecker().set_error_count(n); },
            py::arg("count"), Release())
        .def(
            "oc_filter_writes", [](TestBoard& b) { return b.orderChecker().filter_writes(); }, Release(),
            "Values written to the filter switch, in order.")
        // Pulse outputs (Board(pwm=True)).
        .def(
            "pwm_writes",
            [](TestBoard& b) {
                std::vector<std::pair<uint32_t, uint32_t>> out;
                for (const auto& w : b.pwm().writes()) out.emplace_back(w.offset, w.value);
                return out;
            },
            Release(), "(offset, value) of the writes the module received, in order.")
        .def(
            "pwm_channel",
            [](TestBoard& b, uint32_t c) {
                // One copy is taken and the six fields are read from it, instead of asking the
                // model once per field.
                const auto ch = b.pwm().channel(c);
                return std::make_tuple(ch.delay, ch.tup, ch.tdown, ch.loads, ch.starts, ch.running);
            },
            py::arg("channel"), Release(), "(delay, tup, tdown, loads, starts, running) latched by a channel.")
        .def(
            "pwm_clear_log", [](TestBoard& b) { b.pwm().clear_log(); }, Release())
        // Flash updaters (Board(updaters=[...])), by index.
        .def(
            "flash_snapshot",
            [](TestBoard& b, std::size_t i) {
                // The copy is made without the lock, as it may be as large as 32 MiB. The bytes
                // object can be created only with the lock, so it is taken back for the last step;
                // that inner scope ends before the one of `Release`.
                const auto bytes = b.flash(i).snapshot();
                py::gil_scoped_acquire locked;
                return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            },
            py::arg("updater") = 0, Release(), "The whole flash.")
        .def(
            "flash_set",
            [](TestBoard& b, uint32_t address, const py::bytes& data, std::size_t i) {
                // The other way round from flash_snapshot: the argument is a Python object, so it
                // is copied with the lock held and the release comes after. A `Release` guard on
                // this binding would drop the lock too early.
                const std::string s = data;
                py::gil_scoped_release unlocked;
                b.flash(i).set_flash(address, std::vector<uint8_t>(s.begin(), s.end()));
            },
            py::arg("address"), py::arg("data"), py::arg("updater") = 0)
        .def(
            "flash_registers",
            [](TestBoard& b, std::size_t i) { return std::make_pair(b.flash(i).status_reg(), b.flash(i).config_reg()); },
            py::arg("updater") = 0, Release(), "(STATUS, CONFIG) of the chip.")
        .def(
            "flash_set_registers",
            [](TestBoard& b, uint8_t status, uint8_t config, std::size_t i) { b.flash(i).set_registers(status, config); },
            py::arg("status"), py::arg("config"), py::arg("updater") = 0, Release())
        .def(
            "flash_hold_push",
            [](TestBoard& b, std::size_t n, std::size_t i) {
                // With 0 the vector below would be empty and back() undefined.
                if (n == 0) throw std::invalid_argument("n counts from 1");
                // Scripts the answers to the next n requests: the first n - 1 keep the default
                // Response and the last one is held. With n = 3 two requests are answered and the
                // third waits for flash_release_held.
                std::vector<simboard::FlashModel::Response> r(n);
                r.back().timing = simboard::FlashModel::Timing::held;
                b.flash(i).next_responses(std::move(r));
            },
            py::arg("n"), py::arg("updater") = 0, Release(), "Holds the status of the n-th request from now (1: the next).")
        .def(
            "flash_release_held", [](TestBoard& b, std::size_t i) { b.flash(i).release_held(); },
            py::arg("updater") = 0, Release())
        .def(
            "flash_requests",
            [](TestBoard& b, std::size_t i) {
                std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
                for (const auto& r : b.flash(i).requests()) out.emplace_back(r.offset, r.data, r.status);
                return out;
            },
            py::arg("updater") = 0, Release(), "(offset, data, status) of the requests handled, in order.")
        .def(
            "flash_clear_requests", [](TestBoard& b, std::size_t i) { b.flash(i).clear_requests(); },
            py::arg("updater") = 0, Release())
        .def(
            "updater_address",
            [](TestBoard& b, std::size_t i) {
                // Checked here because no accessor is called: the address is only computed, for
                // either kind of updater. Index 1 gives 0x000D0000. After close() the list is
                // empty and every index raises IndexError.
                if (i >= b.updaterModels.size()) throw std::out_of_range("no updater with that index");
                return TestBoard::UPDATER_BASE + static_cast<uint32_t>(i) * TestBoard::UPDATER_STRIDE;
            },
            py::arg("updater") = 0)
        .def(
            "window_images",
            [](TestBoard& b, std::size_t i) {
                // Copied without the lock and then turned into a list with it, since each append
                // creates a Python object. The loop works on the copy, so transfers that finish
                // meanwhile do not disturb it.
                const auto images = b.pageWindow(i).images();
                py::gil_scoped_acquire locked;
                py::list out;
                for (const auto& img : images) out.append(py::bytes(reinterpret_cast<const char*>(img.data()), img.size()));
                return out;
            },
            py::arg("updater") = 0, Release(), "Images of the completed page-window transfers, padded pages.")
        .def(
            "window_writes", [](TestBoard& b, std::size_t i) { return b.pageWindow(i).writes().size(); },
            py::arg("updater") = 0, Release(), "Number of flag and page writes the page window received.")
        .def(
            "hist_sync_apply_count", [](TestBoard& b, std::size_t sync) { return b.histSync(sync).apply_count(); },
            py::arg("sync") = 0, Release());

    using H = simboard::OldHistModel;
    // Each constant is made a plain uint32_t first, so that Python gets an int whatever type the
    // model declares it with. The values are the offsets that oldhist_fail_write takes and
    // oldhist_writes reports.
    m.attr("OLDHIST_MEAS_CH") = uint32_t{H::MEAS_CH};
    m.attr("OLDHIST_REF_CH") = uint32_t{H::REF_CH};
    m.attr("OLDHIST_BIT_TRUNC") = uint32_t{H::BIT_TRUNC};
    m.attr("OLDHIST_TIME_OFFSET") = uint32_t{H::TIME_OFFSET};
    m.attr("OLDHIST_TIME_TRIG_LO") = uint32_t{H::TIME_TRIG_LO};
    m.attr("OLDHIST_RESET") = uint32_t{H::RESET};
    m.attr("OLDHIST_START") = uint32_t{H::START};
    m.attr("OLDHIST_PAUSE") = uint32_t{H::PAUSE};
    m.attr("OLDHIST_FORCE_PUSH") = uint32_t{H::FORCE_PUSH};
}
