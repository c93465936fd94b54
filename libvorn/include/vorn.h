// libvorn: the link between the host and a time-to-digital converter board.
//
// One `Vorn` object is one link to one board. It opens a transport (serial
// port, FTDI USB 2 FIFO or FTDI USB 3 FIFO) for a device description, frames
// packets over it and runs read and write transactions of 32-bit words at bus
// addresses. Data the board pushes on its own reaches range callbacks (by bus
// address) and stream callbacks (by packet channel).
//
// Threads: callbacks run on libvorn's threads (the transport's reader thread
// for answers and pushes, an engine's timer thread for time-outs, the
// transport's writer thread for sent callbacks). A callback may transfer and
// register, but must never open, close or destroy the link: those join the
// thread that runs it. An exception that escapes a callback is swallowed by
// libvorn; the link goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#  if defined(VORN_BUILDING)
#    define VORN_EXPORT __declspec(dllexport)
#  else
#    define VORN_EXPORT __declspec(dllimport)
#  endif
#else
#  define VORN_EXPORT __attribute__((visibility("default")))
#endif

namespace mme_common {
/// How a multi-word transfer walks the bus: FIXED keeps one address, INCR
/// advances one word per word. Register access always uses INCR.
enum class BurstType : uint8_t { FIXED = 0, INCR = 1 };
}  // namespace mme_common

/// Results of the packet layer ("Packet Transmission Engine").
enum class pte_packet_error : int {
    success = 0,
    bad_crc = 1,
    malformed_encoding = 2,
    packet_too_short = 3,
};

/// Results of bus transactions ("Memory Management Engine").
enum class mme_error : int {
    no_error = 0,
    internal_error = 1,
    decode_error = 2,
    slave_error = 3,
    decode_and_slave_error = 4,
    timed_out = 5,
    unknown_error = 6,
};

/// Results of the link facade ("Vorn Link Layer").
enum class vornError : int {
    no_error = 0,
    no_such_device = 1,
    device_disconnected = 2,
    address_already_registered = 3,
    address_not_in_callback_map = 4,
};

namespace std {
template <> struct is_error_code_enum<pte_packet_error> : true_type {};
template <> struct is_error_code_enum<mme_error> : true_type {};
template <> struct is_error_code_enum<vornError> : true_type {};
}  // namespace std

VORN_EXPORT std::error_code make_error_code(pte_packet_error e);
VORN_EXPORT std::error_code make_error_code(mme_error e);
VORN_EXPORT std::error_code make_error_code(vornError e);

/// Result of a read: bus address, the words read, burst type, result code
/// ("Memory Management Engine"), transaction identifier.
using readCallback = std::function<void(uint32_t address, std::vector<uint32_t> data, mme_common::BurstType burst,
                                        std::error_code ec, uint32_t transactionId)>;
/// Result of a write: bus address, word count, burst type, result code,
/// transaction identifier.
using writeCallback = std::function<void(uint32_t address, uint32_t count, mme_common::BurstType burst,
                                         std::error_code ec, uint32_t transactionId)>;
/// Called once the request's frame has been written by the transport.
using sentCallback = std::function<void(const std::error_code& ec, std::size_t bytes)>;
/// A packet on a stream channel: the channel and its whole payload.
using streamCallback = std::function<void(uint8_t channel, std::vector<uint32_t> payload)>;
/// How a stream callback receives its packets.
enum class StreamDelivery : uint8_t {
    /// One call per packet, with that packet's payload.
    perPacket = 0,
    /// Consecutive packets of the channel that one transport read brought
    /// in come as one call with their payloads joined, in order: fewer calls
    /// for a stream whose packet boundaries carry no meaning. A packet is
    /// never held back to wait for the next one.
    joined = 1,
};
/// A transport error or a packet that failed its checks, with what was decoded.
using errorCallback = std::function<void(const std::error_code& ec, std::vector<std::vector<uint32_t>> packets)>;
/// The payload words that a frame reported to an `errorCallback` carried,
/// where the packet layer knows them: a frame that failed only its CRC was
/// decoded whole, so the segments reported with `pte_packet_error::bad_crc`
/// hold every payload word it carried (its channel and content are not to be
/// trusted, its length is). Nothing for every other report: garbage, a
/// damaged encoding or a transport error tell no frame length.
inline std::optional<uint64_t> rejectedPayloadWords(const std::error_code& ec,
                                                    const std::vector<std::vector<uint32_t>>& packets) {
    if (ec != make_error_code(pte_packet_error::bad_crc)) return std::nullopt;
    uint64_t words = 0;
    for (const auto& segment : packets) words += segment.size();
    return words;
}
/// The device was lost (unplugged). Runs once per opened link.
using disconnectCallback = std::function<void()>;

namespace mme_defs {

/// Thrown by guarded `Vorn` operations while the link is not connected, and by
/// `future::get` when the request was dropped (link closed or lost).
struct VORN_EXPORT device_disconnected : public std::exception {
    device_disconnected() = default;
    const char* what() const noexcept override { return "Communication device not connected"; }
};

/// A standard future whose `get` turns a dropped request (broken promise)
/// into the exception E.
template <typename T, typename E>
struct future {
    future() = default;
    explicit future(std::future<T>&& f) : fut(std::move(f)) {}
    future(future&&) noexcept = default;
    future& operator=(future&&) noexcept = default;
    future(const future&) = delete;
    future& operator=(const future&) = delete;

    /// Blocks until the result is ready, then returns it (the future is no
    /// longer valid afterwards). Throws E when the request was dropped.
    T get() {
        if (!fut.valid()) throw std::future_error(std::future_errc::no_state);
        try {
            return fut.get();
        } catch (const std::future_error& e) {
            if (e.code() == std::make_error_code(std::future_errc::broken_promise)) throw E();
            throw;
        }
    }
    bool valid() const noexcept { return fut.valid(); }
    void wait() const { fut.wait(); }
    template <class Rep, class Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
        return fut.wait_for(d);
    }

    std::future<T> fut;
};

}  // namespace mme_defs

/// One link to one board.
///
/// Open, close, the moves and `getDevices` must not run concurrently with any
/// other call on the same object; transfers and registrations may be called
/// from several threads at once. Operations other than `open`, `close`,
/// `isConnected`, `getDevices` and the version texts throw
/// `mme_defs::device_disconnected` while the link is not connected.
class VORN_EXPORT Vorn {
public:
    using DeviceDescription = std::map<std::string, std::string>;
    using DeviceList = std::vector<DeviceDescription>;
    using ReadFuture = mme_defs::future<std::pair<std::error_code, std::vector<uint32_t>>, mme_defs::device_disconnected>;
    using WriteFuture = mme_defs::future<std::error_code, mme_defs::device_disconnected>;

    /// Values of the device property "class".
    static constexpr const char* IFSerialName = "Serial";
    static constexpr const char* IFd3xxName = "D3XX";
    static constexpr const char* IFlibftdiName = "LibFTDI";

    /// `onError` receives transport errors and packets that failed their
    /// checks; `onDisconnect` runs when the device is lost. Both run on the
    /// transport's reader thread and may be empty. Opens nothing.
    Vorn(errorCallback onError, disconnectCallback onDisconnect);
    /// Closes the link (see `close`).
    ~Vorn();
    /// Takes over the source's link; the source is left closed. Copies the
    /// source's callbacks.
    Vorn(Vorn&& other) noexcept;
    /// Closes this object's link, then takes over the source's link and its
    /// error callback; keeps its own disconnect callback.
    Vorn& operator=(Vorn&& other) noexcept;
    Vorn(const Vorn&) = delete;
    Vorn& operator=(const Vorn&) = delete;

    /// Opens the device that `device` describes (as listed by `getDevices`),
    /// with `options` for the transport ("baudrate", "hardware_flowcontrol"
    /// for serial ports; "channel", "read_timeout", "write_timeout" for FTDI
    /// USB 3). Read and write transactions use the two packet channels.
    /// Returns EISCONN while open, `vornError::no_such_device` for an unknown
    /// "class", or the transport's own error; throws std::out_of_range when
    /// a needed key is missing. Time-outs start at 100 ms.
    std::error_code open(const DeviceDescription& device, const DeviceDescription& options, uint8_t readChannel,
                         uint8_t writeChannel);
    /// Ends the link: pending requests are dropped (futures throw
    /// `mme_defs::device_disconnected`, callbacks are not called). No callback
    /// of the link runs after it returns. May be called at any time.
    void close();
    bool isConnected() const;

    /// The read time-out; 0 means none.
    std::chrono::milliseconds getTimeout() const;
    /// Sets the time-out of both directions for requests issued afterwards.
    void setTimeout(std::chrono::milliseconds timeout);

    /// Reads `count` words (1 .. 0x1FFFFF; otherwise std::invalid_argument).
    /// The result goes to `handler`.
    uint32_t asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, readCallback handler,
                       sentCallback sent);
    /// As above; the result goes to the read callback of the range covering
    /// `address` when the request is made, or is dropped.
    uint32_t asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent);
    /// Blocking form: wait on the returned future.
    ReadFuture read(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent = {});

    /// Writes `data` (1 .. 0x1FFFFF words). The board answers only when
    /// `handler` is not empty.
    uint32_t asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                        mme_common::BurstType burst, writeCallback handler, sentCallback sent);
    /// As above; the answer goes to the write callback of the covering range.
    uint32_t asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                        mme_common::BurstType burst, sentCallback sent);
    /// Blocking form: wait on the returned future.
    WriteFuture write(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                      mme_common::BurstType burst, sentCallback sent = {});

    /// Registers callbacks for [first, last] (both included). Returns
    /// `vornError::address_already_registered` on overlap, generic EINVAL
    /// when last < first.
    std::error_code setRangeCallback(uint32_t first, uint32_t last, readCallback read, writeCallback write);
    /// Removes the range starting at `first`; returns only once its callbacks
    /// are not running (unless called from inside one of them), and they never
    /// run afterwards. `vornError::address_not_in_callback_map` when none.
    std::error_code deleteRangeCallback(uint32_t first);
    /// Routes packets of `channel` to `callback` (an empty one removes the
    /// channel's handler). Replacing waits for the old callback as
    /// `deleteRangeCallback` does.
    void setStreamCallback(uint8_t channel, streamCallback callback);
    /// As above, with the packets delivered as `delivery` says.
    void setStreamCallback(uint8_t channel, streamCallback callback, StreamDelivery delivery);
    /// Gives a payload vector that a stream callback received back for the
    /// link's reader to decode into again, which saves it an allocation and
    /// the zero-fill of a new vector. Optional; any thread, any time (also
    /// after close). The vector's contents do not matter.
    void recycleStreamBuffer(std::vector<uint32_t> buffer);
    /// Removes the channel's handler; waits for a running call as above.
    void deleteStreamCallback(uint8_t channel);
    /// Sends a raw packet. False (and `sent` never called) when a segment is
    /// empty.
    bool sendPacket(uint8_t channel, std::vector<std::shared_ptr<const std::vector<uint32_t>>> segments,
                    sentCallback sent);

    /// Lists attached devices: serial ports, then FTDI USB 3, then FTDI USB 2
    /// devices, with the names of the transports whose listing succeeded. The
    /// reference stays valid until the next call on this object.
    std::pair<const DeviceList&, std::vector<std::string>> getDevices();
    static void getSerialDevices(std::string className, DeviceList& devices);
    static void getD3XXDevices(std::string className, DeviceList& devices);
    static void getLibFTDIDevices(std::string className, DeviceList& devices);

    /// The FTDI USB 3 transport reaches FTDI's D3XX library at run time: the
    /// first USB 3 listing or open loads "libftd3xx.so" from the dynamic
    /// loader's search path, or the file named by the environment variable
    /// LIBVORN_D3XX_LIBRARY, once per process. Without it no USB 3 device is
    /// listed ("D3XX" stays among the listed transports) and opening one
    /// returns FTD3XX 2, whose message then adds why to "Device not found":
    /// "Device not found (FTDI D3XX library not loaded: <reason>; install
    /// libftd3xx.so or name it in LIBVORN_D3XX_LIBRARY)". Returns that
    /// reason, or an empty text while the library is loaded or not yet looked
    /// for.
    static std::string d3xxLibraryError();

    /// "1.2.8".
    static std::string version();
    /// "Version v1.2.8 built by <builder> at <YYYY-MM-DD HH:MM:SS> UTC".
    static std::string buildInfo();

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};
