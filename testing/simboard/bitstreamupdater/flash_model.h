#pragma once
// Model of the flash controller of hardware major 4 (type identifier
// 0x44696C65) and the SPI flash behind it, written from the chips'
// descriptions.
//
// Registers at `base` plus (one request at a time; each ends in a status
// word pushed as a device-initiated read of one word at base + 0x10):
//   0x14   program: the page buffer is ANDed into the flash page holding the
//          address, then verified (a bit that had to go 0 -> 1: status 0x08)
//   0x18   read: the flash page holding the address into the page buffer
//   0x1C   erase the sector holding the address (all 0xFF)
//   0x20   erase the block holding the address
//   0x30   copy the chip's STATUS and CONFIG into 0x40 and 0x44 (bits 31..8
//          of those words hold junk)
//   0x34   write the low bytes of 0x40 and 0x44 back into STATUS and CONFIG
//   0x1000 the page buffer, page_size / 4 words, byte 4i in bits 0-7 of word i
// The register requests' data word must be the configured part's access
// word (generic 0); another pushes status 0x10. Flash addresses wrap modulo
// the memory size. In the part's protected range a program pushes 0x02 and
// an erase 0x04 and nothing changes. After each operation the controller is
// busy for a test-set time; a request meanwhile pushes 0x01 and does nothing.
//
// Status words: 0 done, bit 0 busy, bit 1 program error, bit 2 erase error,
// bit 3 verify error.
//
// Protection (each part its own table):
//   S25FL064L  STATUS bits 4..2 BP, bit 5 TBPROT, bit 6 SEC; CONFIG bit 6 CMP
//   S25FLxxxS  STATUS bits 4..2 BP; CONFIG bit 5 TBPROT, one-time
//              programmable: it only goes 0 -> 1 (every attempt to change it
//              is recorded)
//   generic    nothing is ever protected
//
//   FlashModel flash(board, {.base = 0x60000, .part = FlashPart::S25FL064L});
//   img.records.push_back(flash.record());
//   flash.next_response({.timing = FlashModel::Timing::never});
//
// The model must be destroyed before its board.

#include "board.h"
#include "image_builder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simboard {

enum class FlashPart { generic, S25FL064L, S25FLxxxS };

class FlashModel {
public:
    static constexpr uint32_t STATUS_PUSH = 0x10;
    static constexpr uint32_t WRITE_PAGE = 0x14;
    static constexpr uint32_t READ_PAGE = 0x18;
    static constexpr uint32_t SECTOR_ERASE = 0x1C;
    static constexpr uint32_t BLOCK_ERASE = 0x20;
    static constexpr uint32_t READ_REGS = 0x30;
    static constexpr uint32_t WRITE_REGS = 0x34;
    static constexpr uint32_t STATUS_REG = 0x40;
    static constexpr uint32_t CONFIG_REG = 0x44;
    static constexpr uint32_t PAGE_BUFFER = 0x1000;
    /// Bits 31..8 of the register copies.
    static constexpr uint32_t COPY_JUNK = 0xA5A5A500u;

    /// The chips' register-access words as the controller expects them.
    static constexpr uint32_t ACCESS_S25FL064L = 0x53464C4C;
    static constexpr uint32_t ACCESS_S25FLXXXS = 0x53464C53;

    struct Config {
        uint32_t base = 0;
        FlashPart part = FlashPart::generic;
        uint32_t page_size = 256;
        uint32_t sector_size = 4096;
        uint32_t block_size = 65536;
        uint32_t memory_size = 8u << 20;
        uint32_t start_address = 0;
        uint32_t end_address = 0;
        /// The 16-character part name of metadata words 6-9; empty: the
        /// part's own ("S25FL064L%%%%%%%", "S25FL128Sxxxxxx0",
        /// "GENERIC-SPI-NOR%").
        std::string name{};
        uint8_t status = 0;
        uint8_t config = 0;
        /// Initial flash content; empty: all 0xFF.
        std::function<uint8_t(uint32_t address)> fill{};
    };

    /// How the status of a request reaches the host.
    enum class Timing {
        in_write_hook,  ///< pushed from inside the write: before the write's answer
        after_answer,   ///< posted on the board thread: after the write's answer (default)
        delayed,        ///< posted `delay` later
        held,           ///< kept until release_held()
        never,          ///< never pushed
        twice,          ///< pushed twice
        two_words,      ///< one push of two words (the status, then 0xDEADBEEF)
        error_status,   ///< pushed with a slave-error transfer status
    };
    struct Response {
        Timing timing = Timing::after_answer;
        std::chrono::microseconds delay{0};
        /// Pushed instead of the request's own status.
        std::optional<uint32_t> status{};
    };

    /// A request as the controller handled it.
    struct Logged {
        uint32_t offset;
        uint32_t data;
        uint32_t status;  ///< the status word it produced
        bool pushed;      ///< whether a push was sent (or queued) for it
    };

    FlashModel(Board& board, Config config);
    ~FlashModel();
    FlashModel(const FlashModel&) = delete;
    FlashModel& operator=(const FlashModel&) = delete;

    /// Record of hardware major 4 with the first `words` of the metadata
    /// (memory, page, sector, block, start, end, name x 4).
    Record record(std::size_t words = 10) const;
    std::vector<uint32_t> metadata() const;
    /// The record a model with `config` has.
    static Record record_for(Config config, std::size_t words = 10);
    const Config& config() const { return cfg; }

    // ---- push timing ----
    /// The next requests' statuses, in order; then after_answer again.
    void next_responses(std::vector<Response> responses);
    void next_response(Response r) { next_responses({r}); }
    /// Sends the held statuses.
    void release_held();
    /// A push nobody asked for.
    void push_spontaneous(uint32_t status, std::size_t words = 1);

    // ---- chip ----
    uint8_t status_reg() const;
    uint8_t config_reg() const;
    void set_registers(uint8_t status, uint8_t config);
    /// The range the chip protects, [first, second), from its registers.
    std::pair<uint32_t, uint32_t> protected_range() const;
    /// S25FLxxxS: attempts to change CONFIG bit 5, as (from, to).
    std::vector<std::pair<bool, bool>> tbprot_attempts() const;

    // ---- flash ----
    std::vector<uint8_t> snapshot() const;
    void set_flash(uint32_t address, const std::vector<uint8_t>& bytes);
    /// Erases of the granule starting at `address` (sector and block erases
    /// counted apart).
    uint32_t sector_erases(uint32_t address) const;
    uint32_t block_erases(uint32_t address) const;
    /// The `n`-th erase from now (1: the next) pushes 0x04 and erases nothing.
    void fail_erase(int n);
    /// Busy time after each operation (default 0).
    void set_busy_time(std::chrono::microseconds t);

    // ---- observation ----
    std::vector<Logged> requests() const;
    void clear_requests();

    struct State;

private:
    Board& board_;
    const Config cfg;
    std::shared_ptr<State> s;
    std::vector<int> hooks;
};

}  // namespace simboard
