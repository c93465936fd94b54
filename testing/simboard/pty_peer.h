#pragma once
// The device end of a pseudo-terminal, for driving the serial transport with
// a real tty: the host opens path() like a serial adapter's node, and the
// peer writes what the board sends and reads what the host sends through the
// master descriptor.
//
// The slave is put in raw mode before its path is handed out (otherwise the
// line discipline echoes and rewrites bytes until the host configures it),
// then the peer closes its own slave descriptor: the settings stay, and bytes
// written before the host opens wait in the slave's input.
//
// unplug() closes the master as a pulled USB adapter would vanish: the host's
// pending read then ends with end of file. While no host holds the slave open,
// master reads report EIO.
//
// Reading and writing may run on two threads at once; everything else
// (unplug included) belongs to one thread.

#include "test_timeouts.h"

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace simboard {

class PtyPeer {
public:
    /// Opens the pair; throws std::system_error when it cannot.
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    /// The slave's device node: what the host opens.
    const std::string& path() const { return slave_path; }
    int master_fd() const { return master; }
    bool plugged() const { return master >= 0; }

    /// Writes every byte, waiting for room as long as `timeout` allows. 0, or
    /// the error that stopped it (timed_out when the host does not drain).
    std::error_code write(const uint8_t* data, std::size_t n,
                          std::chrono::milliseconds timeout = qel_test::answerTimeout);
    std::error_code write(const std::vector<uint8_t>& bytes,
                          std::chrono::milliseconds timeout = qel_test::answerTimeout);
    std::error_code write(std::string_view bytes, std::chrono::milliseconds timeout = qel_test::answerTimeout);

    /// Appends to `out` what is there, waiting up to `timeout` for at least
    /// one byte. 0 when bytes came; timed_out; EIO while no host holds the
    /// slave open; bad_file_descriptor after unplug().
    std::error_code read_some(std::vector<uint8_t>& out, std::chrono::milliseconds timeout);
    /// Reads until `out` holds `n` bytes or `timeout` has passed in all.
    std::error_code read_exact(std::vector<uint8_t>& out, std::size_t n,
                               std::chrono::milliseconds timeout = qel_test::answerTimeout);
    /// Discards what the host has written so far.
    void drain();

    /// Closes the master: the host sees the device disappear.
    void unplug();

    /// The host's line settings, read through the master.
    termios attributes() const;
    /// The host's output baud rate in bits/s (0 when unknown).
    unsigned baud_rate() const;
    /// RTS/CTS flow control switched on by the host.
    bool hardware_flow_control() const;
    /// Software flow control (IXON or IXOFF) switched on by the host.
    bool software_flow_control() const;

    /// Bits/s of a termios speed code (0 when unknown).
    static unsigned speed_to_baud(speed_t speed);

private:
    int master = -1;
    std::string slave_path;
};

}  // namespace simboard
