#pragma once
// Model of the flash updater of hardware major 3 (type identifier
// 0x44696C65): a write-only page window with a final-page flag.
//
// Registers at `base` plus:
//   0x00   the type identifier (written by Image::place, plain memory)
//   0x08   final-page flag: the host writes 1 or 0 (reads give the flag)
//   0x100  page window, 64 words: byte 4i of a page in bits 0-7 of word i;
//          a page is complete when the window's last word (+0x1FC) is written.
//
// Transfer states: idle -> armed (flag 1) -> started (a page: the opening
// page) -> receiving (flag 0; image pages follow) -> complete (a page written
// while the flag is 1: the last one) -> idle (flag 0). The pages received
// while receiving, the last included, are the image the board would flash.
// Anything else is recorded as an event; a transfer that started and went
// back to idle without an image page records "started without an image
// page".
//
//   PageWindowModel updater(board, 0x60000);
//   img.records.push_back(updater.record());
//   updater.slave_errors_on_next_pages(2);
//   ... host writes ...
//   EXPECT_EQ(updater.images().at(0), expected_padded_image);
//
// The model must be destroyed before its board.

#include "board.h"
#include "image_builder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simboard {

inline constexpr uint32_t UPDATER_TID = 0x44696C65u;

/// A flash-updater record of hardware `major` with `metadata`.
Record updater_record(uint32_t base, uint32_t major, std::vector<uint32_t> metadata = {});

class PageWindowModel {
public:
    static constexpr uint32_t FLAG = 0x08;
    static constexpr uint32_t WINDOW = 0x100;
    static constexpr uint32_t PAGE_BYTES = 256;

    enum class State { idle, armed, started, receiving, complete };

    /// One write the host made, as the model handled it.
    struct Write {
        bool page = false;           ///< a page (else a flag write)
        uint32_t value = 0;          ///< flag value written
        std::vector<uint8_t> bytes;  ///< page bytes
        uint32_t status = STATUS_OK; ///< what the page's last word answered
    };

    PageWindowModel(Board& board, uint32_t base);
    ~PageWindowModel();
    PageWindowModel(const PageWindowModel&) = delete;
    PageWindowModel& operator=(const PageWindowModel&) = delete;

    /// Record of hardware major 3, no metadata.
    Record record() const;
    uint32_t base() const { return base_; }

    State state() const;
    uint32_t flag() const;
    /// Images of the completed transfers, in order.
    std::vector<std::vector<uint8_t>> images() const;
    /// Pages of the transfer in progress (since it started receiving).
    std::vector<uint8_t> receiving() const;
    /// Anomalies, in order.
    std::vector<std::string> events() const;
    std::vector<Write> writes() const;
    /// Page writes that reached the window's last word, accepted or not.
    uint64_t page_attempts() const;

    // ---- injections ----
    /// The next `k` page writes end with an AXI slave error (not accepted).
    void slave_errors_on_next_pages(int k);
    /// Page attempt `n` (counted from 1 over the model's life) ends with a
    /// decode error.
    void decode_error_on_attempt(uint64_t n);
    /// Runs `action` on the board thread when page attempt `n` arrives,
    /// before the page is handled (e.g. unplug the board).
    void on_attempt(uint64_t n, std::function<void()> action);

    struct State_;

private:
    Board& board_;
    const uint32_t base_;
    std::shared_ptr<State_> s;
    int flag_hooks = 0;
    int window_hooks = 0;
};

}  // namespace simboard
