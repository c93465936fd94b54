#include "async_serial.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cxxabi.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace {

const std::error_code serial_disconnect = asio::error::make_error_code(asio::error::eof);

// Rates the transport configures; 1500000 and 2500000 are deliberately absent.
constexpr std::array<unsigned, 28> supported_baud_rates{
    50,     75,     110,    134,    150,    200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,  57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 2000000, 3000000, 3500000, 4000000};

constexpr unsigned default_baud_rate = 115200;

// Decimal as atoi reads it: leading white space, an optional sign, digits up
// to the first non-digit; no digits is 0. Saturates instead of overflowing.
long long parse_decimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0xFFFFFFFFLL)
            value = 0xFFFFFFFFLL + 1;  // beyond every rate; keeps parsing cheap
    }
    return negative ? -value : value;
}

// A handler that throws must not end the I/O thread (and with it every later
// completion of the link); the thread resumes the loop. Thread cancellation
// unwinds through here untouched.
void run_io(asio::io_context& io)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
}

}  // namespace

async_serial::async_serial() : conn(std::make_unique<connection>()) {}

async_serial::~async_serial()
{
    close();
}

unsigned async_serial::baud_rate_for(const std::map<std::string, std::string>& options)
{
    const auto it = options.find("baudrate");
    if (it == options.end())
        return default_baud_rate;
    const long long value = parse_decimal(it->second);
    if (value == 0)
        return default_baud_rate;
    const auto found = std::find(supported_baud_rates.begin(), supported_baud_rates.end(), value);
    return found == supported_baud_rates.end() ? 0 : *found;
}

std::error_code async_serial::open(std::string port_name, const std::map<std::string, std::string>& options)
{
    std::lock_guard lock(state_mutex);
    if (io_thread.joinable())
        return asio::error::already_open;

    asio::serial_port& port = conn->port;
    std::error_code ec;
    port.open(port_name, ec);
    if (ec)
        return ec;

    // Keeps other programs from opening the node meanwhile; not every node
    // supports it, and the link works without it.
    (void)::ioctl(port.native_handle(), TIOCEXCL);

    // One read-modify-write of the terminal attributes per setting, so the
    // first one the driver refuses is the one reported.
    const auto flow = options.find("hardware_flowcontrol");
    const bool hardware_flow = flow != options.end() && flow->second == "true";
    const unsigned baud = baud_rate_for(options);
    if (baud == 0)
        ec = asio::error::invalid_argument;
    else
        port.set_option(baud_rate(baud), ec);
    if (!ec)
        port.set_option(flow_control(hardware_flow ? flow_control::hardware : flow_control::none), ec);
    if (!ec)
        port.set_option(parity(parity::none), ec);
    if (!ec)
        port.set_option(stop_bits(stop_bits::one), ec);
    if (!ec)
        port.set_option(character_size(8), ec);
    if (ec) {
        std::error_code ignored;
        port.close(ignored);
        return ec;
    }

    asio::io_context* io = &conn->io;
    io_thread = std::thread([io] { run_io(*io); });
    return {};
}

std::error_code async_serial::close()
{
    std::thread thread;
    connection* running = nullptr;
    {
        std::lock_guard lock(state_mutex);
        thread = std::move(io_thread);
        running = conn.get();
    }
    // Operations posted while the loop winds down land in this connection's
    // queue and are discarded with it.
    if (thread.joinable()) {
        running->io.stop();
        thread.join();
    }

    std::unique_ptr<connection> old;
    {
        std::lock_guard lock(state_mutex);
        old = std::exchange(conn, std::make_unique<connection>());
    }
    std::error_code ec;
    if (old->port.is_open())
        old->port.close(ec);  // cancelled operations are queued, never run
    old.reset();               // destroys every queued handler uncalled
    return ec;
}

void async_serial::async_write(const std::vector<uint8_t>& data, handler h)
{
    std::lock_guard lock(state_mutex);
    connection* c = conn.get();
    asio::post(c->io, [c, &data, h = std::move(h)]() mutable {
        asio::async_write(c->port, asio::buffer(data), std::move(h));
    });
}

void async_serial::async_read_until(asio::streambuf& buffer, match_condition match, handler h)
{
    std::lock_guard lock(state_mutex);
    connection* c = conn.get();
    asio::post(c->io, [c, &buffer, match = std::move(match), h = std::move(h)]() mutable {
        // A terminal whose other side is gone (a pseudo-terminal's master
        // closed, a USB serial adapter pulled) answers reads with EIO, for
        // ever: that is the end of the link, as end of file is.
        asio::async_read_until(c->port, buffer, std::move(match),
                               [h = std::move(h)](const std::error_code& ec, std::size_t n) {
                                   if (ec == std::error_code(EIO, std::system_category()))
                                       h(serial_disconnect, n);
                                   else
                                       h(ec, n);
                               });
    });
}

const std::error_code& async_serial::disconnect_code() const
{
    return serial_disconnect;
}
