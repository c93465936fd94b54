/*
 * Runs the master side of a pseudo-terminal with non-blocking I/O and deadlines. The constructor
 * opens the pair, sets the slave raw, keeps its path and closes its descriptor, so the master is
 * the one descriptor the object goes on owning. Reads and writes try the system call first and
 * poll when it would block; read_exact and drain are built on read_some. A descriptor of -1 marks
 * the peer as unplugged, and the baud and flow-control queries start from attributes().
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace simboard {

namespace {

std::error_code last_error()
{
    return {errno, std::system_category()};
}

// Waits for `events` on fd until `deadline`; the poll revents, 0 on time-out.
int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    // The remaining time is worked out afresh on each pass, so a signal that interrupts poll does
    // not extend the deadline. A negative remainder is clamped to 0, because poll takes a negative
    // timeout as "wait forever".
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r > 0)
            return p.revents;
        if (r == 0)
            return 0;
        // Reported as a nonzero event, so the caller does not take it for a time-out and goes back
        // to its own read or write.
        if (errno != EINTR)
            return POLLERR;
    }
}

}  // namespace

PtyPeer::PtyPeer()
{
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(last_error(), "openpty");

    // Raw before anyone can know the path: with the default line discipline
    // the slave would echo bytes back to the master and translate CR/NL.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        // close() may overwrite errno, so the error is saved first. Both descriptors are closed
        // here because the destructor does not run when the constructor throws.
        const auto ec = last_error();
        ::close(slave);
        ::close(master);
        master = -1;
        throw std::system_error(ec, "ptsname_r");
    }
    slave_path = name;
    ::close(slave);

    // In non-blocking mode a read with no data or a write with no room returns EAGAIN at once,
    // which hands the waiting over to wait_for.
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
}

PtyPeer::~PtyPeer()
{
    unplug();
}

void PtyPeer::unplug()
{
    // The -1 makes a second call harmless, such as the destructor after an explicit unplug: the
    // kernel may have given the old number to another file by then.
    if (master >= 0) {
        ::close(master);
        master = -1;
    }
}

std::error_code PtyPeer::write(const uint8_t* data, std::size_t n, std::chrono::milliseconds timeout)
{
    if (master < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
        // The pty may accept only part of the bytes: if 4 of 10 go out, the next try sends the
        // last 6. On an error the caller does not learn how many had already gone.
        const ssize_t w = ::write(master, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return last_error();
        const int revents = wait_for(master, POLLOUT, deadline);
        if (revents == 0)
            return std::make_error_code(std::errc::timed_out);
    }
    return {};
}

std::error_code PtyPeer::write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout)
{
    return write(bytes.data(), bytes.size(), timeout);
}

std::error_code PtyPeer::write(std::string_view bytes, std::chrono::milliseconds timeout)
{
    return write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), timeout);
}

std::error_code PtyPeer::read_some(std::vector<uint8_t>& out, std::chrono::milliseconds timeout)
{
    if (master < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint8_t chunk[65536];
        // Reading before polling lets a zero timeout still collect bytes that are already waiting,
        // which drain relies on.
        const ssize_t r = ::read(master, chunk, sizeof chunk);
        if (r > 0) {
            out.insert(out.end(), chunk, chunk + r);
            return {};
        }
        if (r < 0 && errno == EINTR)
            continue;
        // End of file is turned into EIO, so an empty error code from this method means that bytes
        // were appended.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return r == 0 ? std::error_code(EIO, std::system_category()) : last_error();
        if (wait_for(master, POLLIN, deadline) == 0)
            return std::make_error_code(std::errc::timed_out);
    }
}

std::error_code PtyPeer::read_exact(std::vector<uint8_t>& out, std::size_t n, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // n counts bytes beyond those already in out: with 3 held and n = 4 the goal is 7. read_some
    // appends whatever chunk it gets, so out can end up longer than the goal, and bytes read
    // before an error stay in it.
    const std::size_t want = out.size() + n;
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::make_error_code(std::errc::timed_out);
        if (const auto ec = read_some(out, left))
            return ec;
    }
    return {};
}

void PtyPeer::drain()
{
    std::vector<uint8_t> ignored;
    while (!read_some(ignored, std::chrono::milliseconds(0)))
        ignored.clear();
}

termios PtyPeer::attributes() const
{
    // Zeroed so that an unplugged peer gives plain answers: no flow-control flags, and speed code
    // 0 (B0), which the table lacks, so baud_rate returns 0.
    termios t{};
    if (master >= 0)
        ::tcgetattr(master, &t);
    return t;
}

unsigned PtyPeer::baud_rate() const
{
    const termios t = attributes();
    return speed_to_baud(::cfgetospeed(&t));
}

bool PtyPeer::hardware_flow_control() const
{
    return (attributes().c_cflag & CRTSCTS) != 0;
}

bool PtyPeer::software_flow_control() const
{
    return (attributes().c_iflag & (IXON | IXOFF)) != 0;
}

unsigned PtyPeer::speed_to_baud(speed_t speed)
{
    // Speed codes are symbolic and need not equal the rate, hence the lookup.
    static constexpr std::pair<speed_t, unsigned> table[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& [code, baud] : table)
        if (code == speed)
            return baud;
    return 0;
}

}  // namespace simboard
