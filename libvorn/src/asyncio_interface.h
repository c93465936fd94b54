#pragma once
// The byte-stream transport under the packet layer.
//
// Operations are asynchronous in asio's manner: the call returns at once and
// the handler runs later on a thread owned by the transport, never inside the
// call that started the operation (the packet layer holds its send-queue lock
// while starting a write and takes it again in the write handler). The packet
// layer keeps at most one write and one read outstanding.

#include <asio/buffers_iterator.hpp>
#include <asio/streambuf.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class asyncio_interface {
public:
    using iterator = asio::buffers_iterator<asio::const_buffers_1, char>;
    using match_condition = std::function<std::pair<iterator, bool>(iterator begin, iterator end)>;
    using handler = std::function<void(const std::error_code&, std::size_t)>;

    virtual ~asyncio_interface() {}

    /// Opens the device: for the serial transport `port` is the node path,
    /// for the FTDI transports the chip's serial number. Each transport reads
    /// its own keys of `options` and ignores the rest.
    virtual std::error_code open(std::string port, const std::map<std::string, std::string>& options) = 0;
    /// Stops the transport's threads; pending handlers are dropped uncalled.
    virtual std::error_code close() = 0;
    /// Writes all of `data`, which stays owned (and unchanged) by the caller
    /// until `h` has run. `h` gets the result and the bytes written.
    virtual void async_write(const std::vector<uint8_t>& data, handler h) = 0;
    /// Appends device bytes to `buffer` until `match` reports an end; `h`
    /// gets the byte count up to and including that end. Bytes already in the
    /// buffer are searched first. The transport never consumes bytes.
    virtual void async_read_until(asio::streambuf& buffer, match_condition match, handler h) = 0;
    /// The error a read reports when the device is gone for good.
    virtual const std::error_code& disconnect_code() const = 0;
};
