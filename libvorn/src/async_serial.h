#pragma once
// The serial-port transport: a tty device node driven through asio's serial
// port by one I/O thread.
//
// asio's serial port must not be used from two threads at once, yet the
// packet layer writes from its callers' threads while the I/O thread reads,
// so every operation is posted to the I/O thread and started there; this also
// keeps completions from ever running inside the call that started them.
//
// Each connection gets its own I/O context and port object. close() stops
// and joins the I/O thread, closes the port and destroys that context with
// whatever is still queued in it: a cancelled read's handler must never run,
// least of all at the next open, where it would hand the packet layer a
// second completion for a read that is no longer its current one.

#include "asyncio_interface.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <asio/serial_port_base.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

class async_serial : public asyncio_interface, public asio::serial_port_base {
public:
    /// Creates a closed port; opens nothing, starts no thread.
    async_serial();
    /// Closes (joining the I/O thread); pending handlers are destroyed uncalled.
    ~async_serial() override;
    async_serial(const async_serial&) = delete;
    async_serial& operator=(const async_serial&) = delete;

    /// Opens the node `port` and applies "baudrate" and
    /// "hardware_flowcontrol"; 0 or the first error (the port is then closed
    /// again and no thread runs).
    std::error_code open(std::string port, const std::map<std::string, std::string>& options) override;
    /// Stops and joins the I/O thread and closes the port; the result of
    /// closing the port (0 when it was not open). Operations still pending
    /// are dropped for good. Never call it from a completion handler.
    std::error_code close() override;
    void async_write(const std::vector<uint8_t>& data, handler h) override;
    void async_read_until(asio::streambuf& buffer, match_condition match, handler h) override;
    /// asio's end of file (misc category): what a read reports when the
    /// device node goes away, as a USB serial adapter does when unplugged.
    const std::error_code& disconnect_code() const override;

    /// The baud rate that an option value selects (absent, "0" or no digits:
    /// 115200), or 0 when the value is not one the transport accepts.
    static unsigned baud_rate_for(const std::map<std::string, std::string>& options);

private:
    // One connection's I/O context, its work guard and the port on it.
    struct connection {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        asio::serial_port port{io};
    };

    mutable std::mutex state_mutex;     // guards `conn` and `io_thread`
    std::unique_ptr<connection> conn;   // where new operations go
    std::thread io_thread;              // runs conn->io while open
};
