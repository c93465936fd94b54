#pragma once
// Transport over an FTDI USB 3 FIFO chip through the D3XX library, loaded
// at run time (d3xx_library.h). A reader thread reads exactly what the chip
// has queued straight into the caller's buffer and, when nothing is queued,
// waits inside the library for the next byte (a read with a time-out), so
// that an answer is taken the moment it arrives; closing aborts that wait.
// A writer thread hands each packet to the OUT pipe.

#include "asyncio_interface.h"
#include "d3xx_library.h"
#include "ftdi_request_slot.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

/// D3XX status values as error codes (category "FTD3XX").
enum class ftd3xx_error : int {};

namespace std {
template <> struct is_error_code_enum<ftd3xx_error> : true_type {};
}  // namespace std

class ftd3xx_error_err_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
    /// 19 (timed out) is generic ETIME, 20 (aborted) generic ECANCELED.
    std::error_condition default_error_condition(int value) const noexcept override;
};

/// What `message` says for the statuses 0 to 32, by value.
extern const std::array<const char*, 33> ftd3xx_status_texts;

const std::error_category& ftd3xx_category();
std::error_code make_error_code(ftd3xx_error e);

class async_d3xx : public asyncio_interface {
public:
    /// Bytes reserved in the caller's buffer per read; at most this much
    /// is read from the chip at once.
    static constexpr std::size_t read_chunk_size = 1u << 20;
    static constexpr uint32_t default_write_timeout_ms = 10;
    static constexpr uint32_t default_read_timeout_ms = 1000;
    /// Longest single wait of the reader inside the library. A close that
    /// aborts the IN pipe just before the reader starts a wait cannot cut
    /// that wait short, so this bounds how long such a close takes.
    static constexpr uint32_t longest_wait_ms = 100;

    async_d3xx();
    ~async_d3xx() override;
    async_d3xx(const async_d3xx&) = delete;
    async_d3xx& operator=(const async_d3xx&) = delete;

    /// Opens the chip whose serial number is `port`. Options: "channel"
    /// (FIFO channel, low 8 bits, default 0), "write_timeout" (OUT pipe
    /// time-out in ms, default 10) and "read_timeout" (longest wait for
    /// data before the reader re-checks for shutdown, default 1000 ms, and
    /// never more than `longest_wait_ms`);
    /// values are read as atoi would, 0 meaning the default. Returns the
    /// status of the first failing library call; then no thread runs.
    std::error_code open(std::string port, const std::map<std::string, std::string>& options) override;
    /// Stops and joins both threads (handlers of pending requests are
    /// dropped), then closes the device. Returns `FT_Close`'s status, or 0
    /// when no device was open.
    std::error_code close() override;
    void async_write(const std::vector<uint8_t>& data, handler h) override;
    void async_read_until(asio::streambuf& buffer, match_condition match, handler h) override;
    /// FTD3XX 30, "Device not connected".
    const std::error_code& disconnect_code() const override;

private:
    void reader_loop();
    void writer_loop();
    std::error_code read_some(uint8_t* destination, uint32_t length, uint32_t& transferred);
    uint8_t in_pipe() const { return static_cast<uint8_t>(0x82 + channel); }
    uint8_t out_pipe() const { return static_cast<uint8_t>(0x02 + channel); }

    /// The library's functions; set by `open`, used while `handle` is set.
    const ftd3xx::functions* ft = nullptr;
    FT_HANDLE handle = nullptr;
    uint8_t channel = 0;
    uint32_t read_timeout_ms = default_read_timeout_ms;

    ftdi_transport::read_request_slot reads;
    std::thread reader;

    std::mutex write_mutex;
    std::condition_variable write_cv;
    bool write_requested = false;
    const std::vector<uint8_t>* write_data = nullptr;
    handler write_handler;
    std::thread writer;

    std::atomic<bool> stop{false};
};
