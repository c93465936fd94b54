#pragma once
// Models of the converter's modules on the simulated board: the input
// channels (property registers and the calibration-table machine) and the
// order checker (its registers and the count it pushes), with the image that
// describes them.
//
//   simboard::ConverterLayout layout;               // 4 channels, order checker
//   simboard::ConverterBoard models(board, layout); // hooks on the board's bus
//   simboard::Image img = models.image();           // edit records for variants
//   img.place(board.bus(), 0);
//   ... QelBackend::open, loadModules ...
//   models.channel(3).writes(simboard::ChannelModel::EDGETRIGGER);
//
// Channel registers (offsets from the channel's hwAddr; word 0 holds the
// type identifier, placed by the image):
//   0x100 .. 0x3FF  property words, stored raw as written (no masking); a
//                   test may plant any value. PERIOD at 0x300 (low) / 0x304
//                   (high) is set with set_period.
//   0x400 request   writing 0x1E9 asks for the next calibration table
//   0x404 abort     any write returns the table machine to idle
//   0x408 status    1 idle, 2 waiting for the running stream to end, 3 the
//                   next stream carries the table
//   0x41C data      the next table entry; the slave error while none is ready
// Time in the table machine is real time, scaled by the test's choice of
// delays (microseconds); the state advances when a register is accessed.
//
// Order checker: +0x100 error count (also pushed, one word, as a
// device-initiated read), +0x104 filter switch.

#include "board.h"
#include "image_builder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace simboard {

inline constexpr uint32_t CONVERTER_TID = 0x51454C4Du;
inline constexpr uint32_t CHANNEL_TID = 0xF09F94A7u;
inline constexpr uint32_t ORDER_CHECKER_TID = 0xF09FAB98u;
inline constexpr uint32_t NULL_HANDLE = 0xFFFFFFFFu;

/// Where the modules lie and what the records say. Handles: the master is
/// 0, the converter 1, channel i is 2 + i, the order checker follows.
struct ConverterLayout {
    uint32_t converter_addr = 0x00010000;
    /// period (ps), channels, fine bits, coarse bits, Koyl Hz[, virtual-delay bits]
    std::vector<uint32_t> converter_metadata = {4000, 4, 12, 20, 200000000};
    uint32_t channels = 4;
    uint32_t channel_base = 0x00020000;
    uint32_t channel_stride = 0x1000;
    uint32_t bit_uncalibrated = 10;
    bool order_checker = true;
    uint32_t order_checker_addr = 0x00030000;

    uint32_t channel_addr(uint32_t i) const { return channel_base + i * channel_stride; }
};

/// Master record, converter record, channel records 0..n-1 (metadata
/// {handle 1, number i, bit_uncalibrated}), then the order-checker record.
Image converter_image(const ConverterLayout& layout);

class ChannelModel {
public:
    // Register offsets.
    static constexpr uint32_t EDGETRIGGER = 0x100;
    static constexpr uint32_t PERIOD_LSB = 0x300;
    static constexpr uint32_t PERIOD_MSB = 0x304;
    static constexpr uint32_t DEADTIME_R_LSB = 0x308;
    static constexpr uint32_t DEADTIME_R_MSB = 0x30C;
    static constexpr uint32_t DEADTIME_F_LSB = 0x310;
    static constexpr uint32_t DEADTIME_F_MSB = 0x314;
    static constexpr uint32_t VIRTUALDELAY = 0x320;
    static constexpr uint32_t VIRTUALDELAY_ENABLE = 0x324;
    static constexpr uint32_t CT_REQUEST = 0x400;
    static constexpr uint32_t CT_ABORT = 0x404;
    static constexpr uint32_t CT_STATUS = 0x408;
    static constexpr uint32_t CT_DATA = 0x41C;
    static constexpr uint32_t CT_REQUEST_WORD = 0x1E9;

    enum class Fail { slave, decode, no_answer };

    /// What the table machine does after a request.
    struct CTScript {
        /// Time from the request until the running stream ends (status 3);
        /// empty: never (an input without signal).
        std::optional<std::chrono::microseconds> stream_end_after = std::chrono::microseconds(0);
        /// Time from the stream's end until the first entry is ready; data
        /// reads answer the slave error until then.
        std::chrono::microseconds data_after = std::chrono::microseconds(0);
        /// The table handed out, one entry per successful data read; after
        /// the last one the machine returns to idle.
        std::vector<uint32_t> table;
        /// The first data read once the data are ready answers this status
        /// (and hands out nothing).
        std::optional<uint32_t> first_read_status;
        /// After `fail_after` entries, `fail_count` data reads in a row
        /// answer `fail_status` (and hand out nothing).
        std::size_t fail_after = 0;
        std::size_t fail_count = 0;
        uint32_t fail_status = STATUS_SLAVE_ERROR;
        /// Back to idle once this many entries have been handed out.
        std::optional<std::size_t> idle_after;
        /// After the table, keep handing out `filler` and never return to
        /// idle.
        bool never_idle = false;
        uint32_t filler = 0x0F111E5u;
        /// Requests are logged but leave the machine idle.
        bool ignore_request = false;
    };

    struct Write {
        uint32_t offset;
        uint32_t value;
        friend bool operator==(const Write&, const Write&) = default;
    };

    ChannelModel(Board& board, uint32_t base);
    ~ChannelModel();
    ChannelModel(const ChannelModel&) = delete;
    ChannelModel& operator=(const ChannelModel&) = delete;

    uint32_t base() const { return base_; }

    // ---- property words ----
    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value);
    void set_period(uint64_t period);
    /// Reads of `offset` answer `value` instead of the stored word (empty:
    /// the stored word again).
    void set_readback(uint32_t offset, std::optional<uint32_t> value);

    // ---- observation ----
    /// Writes that reached the channel's registers (all blocks), in order.
    std::vector<Write> writes() const;
    /// Values written to one register, in order.
    std::vector<uint32_t> writes(uint32_t offset) const;
    /// Reads that reached one register.
    std::size_t reads(uint32_t offset) const;
    void clear_log();

    // ---- faults of single registers ----
    /// `slave`/`decode`: the access answers that status (and does not
    /// reach the register); `no_answer`: the request is swallowed. `times`:
    /// -1 for good, n for the next n accesses.
    void fail(uint32_t offset, Fail kind, std::optional<Op> op = std::nullopt, int times = -1);
    /// Removes the faults added with fail().
    void clear_faults();

    // ---- calibration-table machine ----
    void set_ct(CTScript script);
    /// The machine's state as the status register would read it now.
    uint32_t ct_status();
    /// Forces the state (1, 2 or 3); 2 and 3 restart the script's clocks.
    void set_ct_status(uint32_t status);
    /// Entries handed out since the last request.
    std::size_t ct_popped() const;

private:
    using clock = std::chrono::steady_clock;

    uint32_t on_read(uint32_t offset, uint32_t& status);
    void on_write(uint32_t offset, uint32_t value, uint32_t& status);
    void advance_locked(clock::time_point now);

    Board& board_;
    const uint32_t base_;
    int hooks_ = 0;
    std::vector<int> status_overrides_;
    std::vector<int> board_faults_;

    mutable std::mutex mutex_;
    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, uint32_t> readback_;
    std::vector<Write> writes_;
    std::map<uint32_t, std::size_t> reads_;

    CTScript script_;
    uint32_t ct_state_ = 1;
    clock::time_point requested_{};
    clock::time_point ended_{};
    std::size_t popped_ = 0;
    std::size_t failed_ = 0;
    bool first_read_done_ = false;
};

class OrderCheckerModel {
public:
    static constexpr uint32_t ERROR_COUNT = 0x100;
    static constexpr uint32_t FILTER = 0x104;

    OrderCheckerModel(Board& board, uint32_t base);
    /// Stops continuous pushing (a push already queued may still leave).
    ~OrderCheckerModel();
    OrderCheckerModel(const OrderCheckerModel&) = delete;
    OrderCheckerModel& operator=(const OrderCheckerModel&) = delete;

    uint32_t base() const { return base_; }
    void set_error_count(uint32_t count);
    uint32_t filter() const;
    void set_filter(uint32_t value);
    std::vector<uint32_t> filter_writes() const;

    /// Pushes `count` now (one word at +0x100); also becomes the register's value.
    void push_now(uint32_t count);
    /// Pushes these words at +0x100 as they are (wrong lengths).
    void push_words(std::vector<uint32_t> words);
    /// Pushes `count` with the given status word.
    void push_status(uint32_t count, uint32_t status);
    /// Pushes 1, 2, 3, ... every `interval` until stopped.
    void start_continuous(std::chrono::microseconds interval);
    void stop_continuous();
    /// Pushes sent by the continuous mode.
    std::size_t continuous_pushes() const;

private:
    struct Shared {
        std::atomic<bool> running{false};
        std::atomic<std::size_t> sent{0};
        std::atomic<uint64_t> generation{0};
    };
    void schedule(uint64_t generation, std::chrono::microseconds interval);

    Board& board_;
    const uint32_t base_;
    int hooks_ = 0;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    mutable std::mutex mutex_;
    uint32_t count_ = 0;
    uint32_t filter_ = 0;
    std::vector<uint32_t> filter_writes_;
};

/// The models of a layout on one board.
class ConverterBoard {
public:
    ConverterBoard(Board& board, ConverterLayout layout = {});

    const ConverterLayout& layout() const { return layout_; }
    Image image() const { return converter_image(layout_); }
    ChannelModel& channel(uint32_t i) { return *channels_.at(i); }
    OrderCheckerModel& order_checker() { return *order_checker_; }

private:
    ConverterLayout layout_;
    std::vector<std::unique_ptr<ChannelModel>> channels_;
    std::unique_ptr<OrderCheckerModel> order_checker_;
};

}  // namespace simboard
