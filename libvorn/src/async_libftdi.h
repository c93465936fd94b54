#pragma once
// Transport over an FTDI USB 2 chip in synchronous FIFO mode, through
// libftdi1 (reached via libftdi_seam.h). A reader thread reads the chip into
// the caller's buffer until the match condition is met; a transfer-done
// thread waits for each submitted write to finish.

#include "asyncio_interface.h"
#include "ftdi_request_slot.h"
#include "vorn.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

struct ftdi_context;
struct ftdi_transfer_control;

/// Results of the USB 2 transport (category "LibFTDI").
enum class LibFTDI_error : int {
    success = 0,
    device_not_found = 1,  // no chip with that serial number
    device_gone = 12,      // the USB device no longer exists
    failure = 13,          // any other libftdi1 failure
};

namespace std {
template <> struct is_error_code_enum<LibFTDI_error> : true_type {};
}  // namespace std

class LibFTDI_error_err_category : public std::error_category {
public:
    const char* name() const noexcept override;
    /// "Status OK" for 0 and below, "Unknown error" above.
    std::string message(int value) const override;
};

const std::error_category& libftdi_category();
std::error_code make_error_code(LibFTDI_error e);

class async_libftdi : public asyncio_interface {
public:
    /// USB identity of the boards this transport opens.
    static constexpr int vendor_id = 0x0403;
    static constexpr int product_id = 0x6C68;
    /// Largest request per `ftdi_read_data` call. libftdi1 returns only when
    /// a request is full or a USB transfer brings nothing, so a large request
    /// under a slow steady stream would hold answers back for seconds.
    static constexpr int read_chunk_size = 4096;

    /// libftdi1 cannot be used (e.g. "ftdi_new() failed").
    struct VORN_EXPORT libftdi_exception : public std::exception {
        explicit libftdi_exception(const char* message) noexcept : msg(message) {}
        const char* what() const noexcept override { return msg; }
        const char* msg;
    };

    /// Creates the libftdi1 context; throws libftdi_exception("ftdi_new()
    /// failed") when it cannot.
    async_libftdi();
    /// Stops and joins both threads, then frees the context (closing the
    /// device). An outstanding write is cancelled; no handler is called.
    ~async_libftdi() override;
    async_libftdi(const async_libftdi&) = delete;
    async_libftdi& operator=(const async_libftdi&) = delete;

    /// Opens the board whose USB serial number is `port` and switches it to
    /// synchronous FIFO mode; options are not used. LibFTDI 1 when no such
    /// board is attached, 13 when opening or selecting the interface fails;
    /// then no thread runs.
    std::error_code open(std::string port, const std::map<std::string, std::string>& options) override;
    /// Stops and joins both threads (pending handlers are dropped), then
    /// closes the device: 0 (system category) or LibFTDI 13.
    std::error_code close() override;
    /// Submits `data` in place as one libftdi1 write; the transfer-done thread
    /// reports the result, (LibFTDI 13, 0) when the submission failed.
    void async_write(const std::vector<uint8_t>& data, handler h) override;
    void async_read_until(asio::streambuf& buffer, match_condition match, handler h) override;
    /// LibFTDI 12.
    const std::error_code& disconnect_code() const override;

private:
    void reader_loop();
    void transfer_done_loop();
    void stop_threads();

    ftdi_context* ctx = nullptr;
    bool device_open = false;

    ftdi_transport::read_request_slot reads;
    std::thread reader;

    std::mutex write_mutex;
    std::condition_variable write_cv;
    bool write_requested = false;
    ftdi_transfer_control* write_transfer = nullptr;
    handler write_handler;
    std::thread transfer_done;

    // Set while no threads run: writes are then not submitted at all.
    std::atomic<bool> stop{true};
};
