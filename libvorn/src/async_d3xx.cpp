#include "async_d3xx.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// "FTD3XX" error category

const char* ftd3xx_error_err_category::name() const noexcept { return "FTD3XX"; }

// Sized by its initialiser, so a missing or extra text cannot compile.
const std::array<const char*, 33> ftd3xx_status_texts = std::to_array<const char*>({
    "Status OK",
    "The device handle is invalid",
    "Device not found",
    "Device is not open",
    "IO error",
    "Insufficient resources",
    "A parameter was invalid",
    "The requested baud rate is invalid",
    "Device not opened for erase",
    "Device not opened for write",
    "Failed to write to device",
    "Failed to read the device EEPROM",
    "Failed to write the device EEPROM",
    "Failed to erase the device EEPROM",
    "An EEPROM is not fitted to the device",
    "Device EEPROM is blank",
    "Invalid arguments",
    "Functionality not supported",
    "No more items",
    "Timed out",
    "Operation aborted",
    "Reserved pipe",
    "Invalid control request direction",
    "Invalid control request type",
    "IO pending",
    "IO incomplete",
    "End of file",
    "Busy",
    "No system resources",
    "Device not ready",
    "Device not connected",
    "Incorrect device path",
    "An other error has occurred",
});

std::string ftd3xx_error_err_category::message(int value) const {
    if (value < 0 || value >= static_cast<int>(ftd3xx_status_texts.size())) return "Unknown error";
    std::string text = ftd3xx_status_texts[static_cast<std::size_t>(value)];
    // Without the library every USB 3 open ends here, whether the board is
    // attached or not: the text says why, so that a missing library is not
    // taken for a missing board. Code and category stay those of an absent
    // device.
    if (value == FT_DEVICE_NOT_FOUND) {
        if (const std::string why = d3xx_library::error(); !why.empty())
            text += " (FTDI D3XX library not loaded: " + why + "; install " + d3xx_library::default_name +
                    " or name it in " + d3xx_library::path_variable + ")";
    }
    return text;
}

std::error_condition ftd3xx_error_err_category::default_error_condition(int value) const noexcept {
    switch (value) {
    case FT_TIMEOUT: return std::errc::stream_timeout;          // ETIME
    case FT_OPERATION_ABORTED: return std::errc::operation_canceled;  // ECANCELED
    default: return std::error_condition(value, *this);
    }
}

const std::error_category& ftd3xx_category() {
    static const ftd3xx_error_err_category category;
    return category;
}

std::error_code make_error_code(ftd3xx_error e) { return {static_cast<int>(e), ftd3xx_category()}; }

namespace {

std::error_code ftd3xx_code(FT_STATUS status) { return make_error_code(static_cast<ftd3xx_error>(status)); }

const std::error_code d3xx_disconnect_code = ftd3xx_code(FT_DEVICE_NOT_CONNECTED);

// Options are decimal text read as atoi reads it: leading blanks, a sign,
// then digits up to the first other character; no digits give 0. The value
// wraps rather than overflowing; callers keep its low bits.
uint64_t parse_decimal(const std::map<std::string, std::string>& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) return 0;
    const char* p = it->second.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    return negative ? uint64_t(0) - value : value;
}

}  // namespace

using ftdi_transport::complete;

// ---------------------------------------------------------------------------
// async_d3xx

async_d3xx::async_d3xx() = default;

async_d3xx::~async_d3xx() { close(); }

const std::error_code& async_d3xx::disconnect_code() const { return d3xx_disconnect_code; }

std::error_code async_d3xx::open(std::string port, const std::map<std::string, std::string>& options) {
    if (reader.joinable() || writer.joinable()) return std::make_error_code(std::errc::already_connected);
    if (handle) {
        // Left by an open that failed after creating the device.
        ft->FT_Close(handle);
        handle = nullptr;
    }

    // The library is loaded by the first open or listing; without it every
    // open ends at FT_Create with "Device not found".
    ft = &d3xx_library::get();
    channel = static_cast<uint8_t>(parse_decimal(options, "channel"));

    FT_TRANSFER_CONF config;
    std::memset(&config, 0, sizeof config);
    auto* bytes = reinterpret_cast<uint8_t*>(&config);
    bytes[0] = sizeof config;  // 16-bit size, little-endian
    bytes[5] = 1;
    bytes[21] = 1;
    if (FT_STATUS st = ft->FT_SetTransferParams(&config, channel); st != FT_OK) return ftd3xx_code(st);

    FT_HANDLE created = nullptr;
    FT_STATUS st = ft->FT_Create(const_cast<char*>(port.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &created);
    if (st != FT_OK) return ftd3xx_code(st);
    handle = created;
    if (!handle) return ftd3xx_code(FT_INVALID_HANDLE);

    uint8_t scratch = 0;
    uint32_t scratch_count = 0;
    ft->FT_ReadPipeEx(handle, 0, &scratch, 1, &scratch_count, 1);

    uint32_t write_timeout = static_cast<uint32_t>(parse_decimal(options, "write_timeout"));
    if (write_timeout == 0) write_timeout = default_write_timeout_ms;
    if (FT_STATUS s = ft->FT_SetPipeTimeout(handle, out_pipe(), write_timeout); s != FT_OK) return ftd3xx_code(s);

    read_timeout_ms = static_cast<uint32_t>(parse_decimal(options, "read_timeout"));
    if (read_timeout_ms == 0) read_timeout_ms = default_read_timeout_ms;
    // The reader reads only what is queued from the IN pipe, and bounds its
    // waits for data itself, per call; the pipe never times out.
    if (FT_STATUS s = ft->FT_SetPipeTimeout(handle, in_pipe(), 0xFFFFFFFFu); s != FT_OK) return ftd3xx_code(s);

    stop = false;
    reads.reset();
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_requested = false;
    }
    reader = std::thread(&async_d3xx::reader_loop, this);
    pthread_setname_np(reader.native_handle(), "vorn-d3xx-rd");
    writer = std::thread(&async_d3xx::writer_loop, this);
    pthread_setname_np(writer.native_handle(), "vorn-d3xx-wr");
    return ftd3xx_code(FT_OK);
}

std::error_code async_d3xx::close() {
    stop = true;
    if (reader.joinable()) reads.wake();
    // Ends a wait for data in the library; a wait the reader starts after
    // this sees the stop flag first, or at worst runs out after
    // longest_wait_ms.
    if (handle) ft->FT_AbortPipe(handle, in_pipe());
    // A write blocked by a long write time-out must not hold up the close.
    if (handle) ft->FT_AbortPipe(handle, out_pipe());
    if (writer.joinable()) {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_requested = true;
        write_cv.notify_one();
    }
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    // Requests that never ran are dropped uncalled.
    reads.drop();
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_handler = nullptr;
        write_data = nullptr;
    }
    if (!handle) return ftd3xx_code(FT_OK);
    FT_STATUS st = ft->FT_Close(handle);
    handle = nullptr;
    return ftd3xx_code(st);
}

void async_d3xx::async_write(const std::vector<uint8_t>& data, handler h) {
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_data = &data;
        write_handler = std::move(h);
        write_requested = true;
    }
    write_cv.notify_one();
}

void async_d3xx::async_read_until(asio::streambuf& buffer, match_condition match, handler h) {
    reads.post(buffer, std::move(match), std::move(h));
}

std::error_code async_d3xx::read_some(uint8_t* destination, uint32_t length, uint32_t& transferred) {
    transferred = 0;
    uint32_t queued = 0;
    if (FT_STATUS st = ft->FT_GetReadQueueStatus(handle, channel, &queued); st != FT_OK) return ftd3xx_code(st);
    if (queued > 0) {
        // No more than is queued, so the read returns at once.
        uint32_t n = 0;
        const uint32_t want = std::min(length, queued);
        FT_STATUS st = ft->FT_ReadPipe(handle, in_pipe(), destination, want, &n, nullptr);
        transferred = std::min(n, want);
        return ftd3xx_code(st);
    }
    if (stop) return ftd3xx_code(FT_OPERATION_ABORTED);
    // Nothing queued: wait in the library for one byte. It returns as soon
    // as data arrive, whether or not the library would wait to fill a longer
    // read; the rest is read by queue size on the next call.
    uint32_t n = 0;
    FT_STATUS st = ft->FT_ReadPipeEx(handle, channel, destination, 1, &n, std::min(read_timeout_ms, longest_wait_ms));
    transferred = std::min<uint32_t>(n, 1);
    if (transferred > 0 && st == FT_TIMEOUT) return ftd3xx_code(FT_OK);
    if (transferred == 0 && st == FT_OK) return ftd3xx_code(FT_TIMEOUT);
    return ftd3xx_code(st);
}

void async_d3xx::reader_loop() {
    auto read_more = [this](asio::streambuf& buffer, std::size_t room, std::error_code& failure) {
        auto space = buffer.prepare(std::min(read_chunk_size, room));
        uint32_t n = 0;
        std::error_code ec = read_some(static_cast<uint8_t*>(space.data()), static_cast<uint32_t>(space.size()), n);
        buffer.commit(n);
        if (stop || ec == std::errc::operation_canceled) return ftdi_transport::fill_result::stopped;
        if (!ec || ec == std::errc::stream_timeout) return ftdi_transport::fill_result::more;
        ft->FT_AbortPipe(handle, in_pipe());
        failure = ec;
        return ftdi_transport::fill_result::failed;
    };
    for (;;) {
        ftdi_transport::read_request request;
        if (!reads.take(request, stop)) return;
        if (!ftdi_transport::serve_read(request, stop, ftd3xx_code(FT_OK), read_more)) return;
    }
}

void async_d3xx::writer_loop() {
    for (;;) {
        const std::vector<uint8_t>* data = nullptr;
        handler h;
        {
            std::unique_lock<std::mutex> lock(write_mutex);
            write_cv.wait(lock, [this] { return write_requested || stop; });
            write_requested = false;
            if (stop) return;
            data = write_data;
            write_data = nullptr;
            h = std::move(write_handler);
        }
        if (!data) continue;

        std::size_t written = 0;
        FT_STATUS st = FT_OK;
        while (written < data->size()) {
            auto length = static_cast<uint32_t>(
                std::min<std::size_t>(data->size() - written, std::numeric_limits<uint32_t>::max()));
            uint32_t n = 0;
            st = ft->FT_WritePipe(handle, out_pipe(), const_cast<uint8_t*>(data->data()) + written, length, &n, nullptr);
            written += std::min(n, length);
            if (st != FT_OK || n == 0) break;
        }
        if (st != FT_OK) ft->FT_AbortPipe(handle, out_pipe());
        if (stop) return;
        complete(h, ftd3xx_code(st), written);
    }
}
