#pragma once
// Models of the windowed histogrammer and its synchronizer, for the
// simulated board, with record builders for images that carry them.
//
// Synchronizer (HistSyncModel): four bitmask words at +0x204..+0x210 that
// are staged by writes and take effect only when the command key is written
// to +0x200; +0x214 answers a decode error. Every write is logged.
//
// Histogrammer (HistModel): the configuration registers (+0x100 .. +0x24C;
// 64-bit values are two words, written in one two-word transfer or two
// one-word transfers alike), a reset that acts only on the command key, and
// a window generator:
//   - writing 1 to the enable register (+0x20C) arms it; it starts as soon
//     as its synchronizer bit is applied set (at once without synchronizer):
//     the running register (+0x220) is pushed as [1] (hardware 11.1 and
//     later, unless suppressed; after a delay when one is set), then a first
//     window with a stale ID and zero bins;
//   - internal windows (+0x248 without bit 31): every step() then sends
//     windows 1, 2, ... (the bins and the overflow flag the test set) while
//     the bit stays applied set; no wall clock. A held histogrammer sends
//     nothing;
//   - external windows (+0x248 bit 31; bits 0-15 the trigger input, bit 30
//     set for the rising edge): step() sends nothing; fire(input, edge)
//     stands for an event on an input. It counts only when it is the
//     trigger's input and edge and that input's EDGETRIGGER register (read
//     through `input_edges`) selects the edge: each such event closes the
//     window opened by the previous one and sends it (the first event after
//     the start only opens one);
//   - after `count` windows (+0x21C, 0 = endless; the first window is not
//     counted) it stops by itself and sends the end marker; a 0 written to
//     the enable register while armed or running also sends the end marker
//     (held or not), only on that transition. The end marker can be held
//     back until released, or never sent.
// A window is [word 0, window ID, flags, usedBins bins] (usedBins from
// +0x244 + 1), compressed with every code of the stream format; counts of
// 2^29 and above saturate and set the overflow flag.
//
// Assumptions the firmware does not document and the model makes: the
// command key is HIST_COMMAND_KEY; the first window after a start carries a
// stale ID (the previous acquisition's last one) and is not counted in
// `count`; the end marker is one code-111 word; a 0 written to the enable
// register of a held histogrammer (armed or running) still brings the end
// marker; a reset stops the generator silently; multi-hit (+0x240) reads
// back what was written.
//
// Hooks for tests push raw packets on the stream channel, windows and end
// markers without an enable, and running-register pushes of any content.
//
// Thread safety: the registers are driven from the board thread (bus hooks);
// the test's calls may come from any thread.

#include "board.h"
#include "converter_model.h"
#include "image_builder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace simboard {

/// The model's copy of the firmware command key (the library keeps its own).
inline constexpr uint32_t HIST_COMMAND_KEY = 0x4B455921u;

inline constexpr uint32_t HIST_TID = 0xF09F94A5u;
inline constexpr uint32_t HIST_SYNC_TID = 0xF09F94ABu;

namespace histreg {
inline constexpr uint32_t SID = 0x100;
inline constexpr uint32_t LOG2_BINS = 0x104;
inline constexpr uint32_t RESET = 0x204;
inline constexpr uint32_t ENABLE = 0x20C;
inline constexpr uint32_t ENABLE_AUX = 0x210;
inline constexpr uint32_t WIN_LEN = 0x214;
inline constexpr uint32_t WIN_COUNT = 0x21C;
inline constexpr uint32_t RUNNING = 0x220;
inline constexpr uint32_t REF = 0x224;
inline constexpr uint32_t MEAS = 0x228;
inline constexpr uint32_t BIT_TRUNC = 0x22C;
inline constexpr uint32_t FSR_LO = 0x230;
inline constexpr uint32_t FSR_HI = 0x234;
inline constexpr uint32_t OFFSET_LO = 0x238;
inline constexpr uint32_t OFFSET_HI = 0x23C;
inline constexpr uint32_t MULTIHIT = 0x240;
inline constexpr uint32_t USED_BINS = 0x244;
inline constexpr uint32_t TRIGGER = 0x248;
inline constexpr uint32_t GATE = 0x24C;
}  // namespace histreg

namespace syncreg {
inline constexpr uint32_t APPLY = 0x200;
inline constexpr uint32_t BITMASK0 = 0x204;
inline constexpr uint32_t OUTSIDE = 0x214;  ///< decode error
}  // namespace syncreg

// ---- records ----

Record hist_sync_record(uint32_t hwAddr);
/// Histogrammer, hardware version 11.minor.0: metadata [converter handle,
/// synchronizer handle, bit], the last two only when given.
Record hist_record(uint32_t hwAddr, uint32_t converter_handle, std::optional<uint32_t> sync_handle = std::nullopt,
                   std::optional<uint32_t> sync_bit = std::nullopt, uint32_t minor = 1);

// ---- synchronizer ----

class HistSyncModel {
public:
    struct Write {
        uint32_t offset;
        uint32_t value;
        friend bool operator==(const Write&, const Write&) = default;
    };

    /// Hooks [base + 0x200, base + 0x214]. The words start cleared, staged
    /// and applied.
    HistSyncModel(Board& board, uint32_t base);
    ~HistSyncModel();
    HistSyncModel(const HistSyncModel&) = delete;
    HistSyncModel& operator=(const HistSyncModel&) = delete;

    uint32_t base() const { return base_; }
    uint32_t staged(unsigned word) const;
    uint32_t applied(unsigned word) const;
    bool applied_bit(uint32_t bit) const;
    unsigned apply_count() const;
    /// Writes to the synchronizer's registers (offsets), in order.
    std::vector<Write> writes() const;
    void clear_writes();

    /// Called after every apply, on the board thread, with no model lock held.
    int add_listener(std::function<void()> listener);
    void remove_listener(int handle);

private:
    struct State;
    Board& board_;
    uint32_t base_;
    std::shared_ptr<State> state_;
    int hooks_ = 0;
};

// ---- histogrammer ----

struct HistModelConfig {
    uint32_t base = 0;
    /// The word at +0x100; bits 0-7 are the stream channel.
    uint32_t sid_word = 2;
    /// The word at +0x104: log2 of the bin memory.
    uint32_t log2_word = 14;
    /// Hardware minor version (11.minor): the running register is pushed at
    /// the start from 1 on.
    uint32_t minor = 1;
    /// +0x244 after a reset: maxBins - 1, all ones (never initialised), or
    /// absent (decode error, older firmware).
    enum class UsedBins { max, all_ones, absent } used_bins = UsedBins::max;
    HistSyncModel* sync = nullptr;
    uint32_t sync_bit = 0;
    /// Word 0 of every window.
    uint32_t hid = 0;
    /// ID of the first window after power-up.
    uint32_t stale_id = 0x5A1E;
    /// The EDGETRIGGER word of an input (bit 0 rising, bit 1 falling), for
    /// triggered windows; empty: every edge is selected.
    std::function<uint32_t(uint32_t input)> input_edges{};
};

class HistModel {
public:
    enum class Gen { idle, armed, running, finished };
    enum class Edge : uint32_t { rising = 1, falling = 2 };
    /// What happens to end markers: sent at once, held until
    /// release_held_ends(), or never sent.
    enum class EndMode { send, hold, never };

    HistModel(Board& board, HistModelConfig config);
    /// Removes the hooks and stops any flood.
    ~HistModel();
    HistModel(const HistModel&) = delete;
    HistModel& operator=(const HistModel&) = delete;

    const HistModelConfig& config() const { return config_; }
    uint8_t sid() const { return static_cast<uint8_t>(config_.sid_word & 0xFF); }

    /// The register word as the model holds it (no bus access, no log).
    uint32_t reg(uint32_t offset) const;
    /// Resets by the command key.
    unsigned resets() const;
    /// Bins per window the generator sends (+0x244 + 1, or the memory size
    /// when the register is absent).
    uint64_t used_bins() const;

    Gen state() const;
    /// Bins (counts, saturated at 2^29 - 1) and overflow flag of the next
    /// windows; missing bins are 0, extra ones are cut.
    void set_bins(std::vector<uint64_t> bins);
    void set_overflow(bool overflow);
    /// Sends up to n windows while running and not held by the
    /// synchronizer; returns how many went out.
    std::size_t step(std::size_t n = 1);
    /// Leaves out the next n IDs (a gap the host must see as lost windows).
    void skip_ids(uint32_t n);
    void set_soa_suppressed(bool suppressed);
    /// The running-register push leaves this long after the start.
    void set_soa_delay(std::chrono::microseconds delay);
    /// An event on `input`; true when it closed (and sent) a window.
    bool fire(uint32_t input, Edge edge);
    void set_end_mode(EndMode mode);
    /// Sends the end markers held so far; returns how many.
    std::size_t release_held_ends();

    // ---- pushes regardless of the generator ----
    void push_raw(std::vector<uint32_t> words);
    /// A window [hid, id, flags, bins] with the given bins (any count).
    void push_window(uint32_t id, const std::vector<uint64_t>& bins, bool overflow = false, bool last = false);
    /// The end-of-acquisition marker (one word).
    void push_end_marker(uint32_t value = 0);
    /// A running-register push at +0x220 with any words and status.
    void push_running(std::vector<uint32_t> words, uint32_t status = STATUS_OK);
    /// Sends windows of the current bins and running pushes back to back
    /// from the board thread until stopped (or the model is destroyed),
    /// pausing 20 us or four times the cost of a window, whichever is longer,
    /// so that the board still serves the host's requests.
    void start_flood();
    void stop_flood();

    // ---- observation ----
    std::size_t windows_sent() const;
    std::size_t end_markers_sent() const;
    std::size_t soa_sent() const;
    std::size_t held_ends() const;
    /// The synchronizer's apply count when the generator last started (0
    /// without synchronizer or before any start).
    unsigned started_at_apply() const;

    /// The stream format's compression of `values` (each below 2^29), using
    /// the densest code that fits at each place.
    static std::vector<uint32_t> compress(const std::vector<uint32_t>& values);

    struct State;

private:
    Board& board_;
    HistModelConfig config_;
    std::shared_ptr<State> state_;
    int hooks_ = 0;
    int listener_ = 0;
};

// ---- a complete image ----

/// The converter layout's image (master, converter, channels, order checker
/// when wanted) followed by a synchronizer (when present) and the
/// histogrammers. Handles: master 0, converter 1, channel i 2 + i, then the
/// order checker, the synchronizer, the histogrammers.
struct HistLayout {
    ConverterLayout converter = [] {
        ConverterLayout c;
        c.order_checker = false;
        return c;
    }();
    bool with_sync = true;
    uint32_t sync_addr = 0x00038000;
    uint32_t hist_addr = 0x00040000;  ///< histogrammer i at + i * 0x1000
    /// One record per histogrammer (metadata may be edited).
    std::vector<Record> hists;

    uint32_t converter_handle() const { return 1; }
    uint32_t sync_handle() const { return 2 + converter.channels + (converter.order_checker ? 1 : 0); }
    uint32_t first_hist_handle() const { return sync_handle() + (with_sync ? 1 : 0); }
    uint32_t hist_base(std::size_t i) const { return hist_addr + static_cast<uint32_t>(i) * 0x1000; }
    /// Converter metadata: period, channels, fine and coarse bits (the
    /// channel records follow `channels`).
    void set_converter(uint32_t period_ps, uint32_t channels, uint32_t fine_bits, uint32_t coarse_bits);
    /// Appends a histogrammer with the default metadata (synchronizer bit i
    /// when there is a synchronizer).
    Record& add_hist(uint32_t minor = 1);
    Image image() const;
};

}  // namespace simboard
