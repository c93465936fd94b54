#include "async_libftdi.h"

#include "libftdi_seam.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>

// ---------------------------------------------------------------------------
// "LibFTDI" error category

const char* LibFTDI_error_err_category::name() const noexcept { return "LibFTDI"; }

std::string LibFTDI_error_err_category::message(int value) const {
    return value <= 0 ? "Status OK" : "Unknown error";
}

const std::error_category& libftdi_category() {
    static const LibFTDI_error_err_category category;
    return category;
}

std::error_code make_error_code(LibFTDI_error e) { return {static_cast<int>(e), libftdi_category()}; }

namespace {

const std::error_code libftdi_disconnect_code = make_error_code(LibFTDI_error::device_gone);

// How long the transfer-done thread lets libusb finish cancelling a write
// that is still in flight at shutdown.
constexpr timeval cancel_wait{0, 500000};

}  // namespace

using ftdi_transport::complete;

// ---------------------------------------------------------------------------
// async_libftdi

async_libftdi::async_libftdi() {
    ctx = libftdi_seam::api().new_context();
    if (!ctx) throw libftdi_exception("ftdi_new() failed");
}

async_libftdi::~async_libftdi() {
    stop_threads();
    libftdi_seam::api().free_context(ctx);
}

const std::error_code& async_libftdi::disconnect_code() const { return libftdi_disconnect_code; }

std::error_code async_libftdi::open(std::string port, const std::map<std::string, std::string>&) {
    if (reader.joinable() || transfer_done.joinable()) return std::make_error_code(std::errc::already_connected);
    const auto& ftdi = libftdi_seam::api();
    int r = ftdi.usb_open_desc(ctx, vendor_id, product_id, nullptr, port.c_str());
    if (r == -3) return make_error_code(LibFTDI_error::device_not_found);
    if (r < 0) return make_error_code(LibFTDI_error::failure);
    device_open = true;
    if (ftdi.set_interface(ctx, INTERFACE_A) < 0) return make_error_code(LibFTDI_error::failure);

    // Best effort: a chip that refuses one of these still moves bytes.
    ftdi.set_latency_timer(ctx, 2);
    ftdi.set_bitmode(ctx, 0, BITMODE_RESET);
    ftdi.tcioflush(ctx);
    ftdi.set_bitmode(ctx, 0, BITMODE_SYNCFF);

    reads.reset();
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_requested = false;
        write_transfer = nullptr;
        stop = false;
    }
    transfer_done = std::thread(&async_libftdi::transfer_done_loop, this);
    pthread_setname_np(transfer_done.native_handle(), "vorn-ftdi-wr");
    reader = std::thread(&async_libftdi::reader_loop, this);
    pthread_setname_np(reader.native_handle(), "vorn-ftdi-rd");
    return make_error_code(LibFTDI_error::success);
}

void async_libftdi::stop_threads() {
    {
        // Under the write mutex, so no submission slips in after the
        // transfer-done thread has looked for a last one.
        std::lock_guard<std::mutex> lock(write_mutex);
        stop = true;
    }
    write_cv.notify_one();
    reads.wake();
    if (transfer_done.joinable()) transfer_done.join();
    if (reader.joinable()) reader.join();
    reads.drop();
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_handler = nullptr;
    }
}

std::error_code async_libftdi::close() {
    // The threads go first: the reader may be inside ftdi_read_data on the
    // device that is about to be closed.
    stop_threads();
    if (!device_open) return {};
    device_open = false;
    if (libftdi_seam::api().usb_close(ctx) < 0) return make_error_code(LibFTDI_error::failure);
    return {};
}

void async_libftdi::async_write(const std::vector<uint8_t>& data, handler h) {
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        if (stop) return;  // closed: the handler is dropped uncalled
        // A null transfer control (failed submission) is reported by the
        // transfer-done thread, never from inside this call.
        write_transfer = libftdi_seam::api().write_data_submit(ctx, const_cast<unsigned char*>(data.data()),
                                                               static_cast<int>(data.size()));
        write_handler = std::move(h);
        write_requested = true;
    }
    write_cv.notify_one();
}

void async_libftdi::async_read_until(asio::streambuf& buffer, match_condition match, handler h) {
    reads.post(buffer, std::move(match), std::move(h));
}

void async_libftdi::transfer_done_loop() {
    const auto& ftdi = libftdi_seam::api();
    for (;;) {
        ftdi_transfer_control* tc = nullptr;
        handler h;
        {
            std::unique_lock<std::mutex> lock(write_mutex);
            write_cv.wait(lock, [this] { return write_requested || stop; });
            if (stop) {
                // A transfer still in flight would go on reading the caller's
                // buffer after its owner is gone, and its control block would
                // leak: cancel it. Its handler is dropped.
                if (write_requested && write_transfer) {
                    timeval wait = cancel_wait;
                    ftdi.transfer_data_cancel(write_transfer, &wait);
                }
                write_transfer = nullptr;
                write_requested = false;
                return;
            }
            write_requested = false;
            tc = write_transfer;
            write_transfer = nullptr;
            h = std::move(write_handler);
        }
        if (!tc) {
            complete(h, make_error_code(LibFTDI_error::failure), 0);
            continue;
        }
        int n = ftdi.transfer_data_done(tc);  // also releases tc
        if (stop) return;
        if (n >= 0)
            complete(h, make_error_code(LibFTDI_error::success), static_cast<std::size_t>(n));
        else
            complete(h, make_error_code(LibFTDI_error::failure), 0);
    }
}

void async_libftdi::reader_loop() {
    const auto& ftdi = libftdi_seam::api();
    auto read_more = [this, &ftdi](asio::streambuf& buffer, std::size_t room, std::error_code& failure) {
        int length = static_cast<int>(std::min<std::size_t>(read_chunk_size, room));
        auto space = buffer.prepare(static_cast<std::size_t>(length));
        for (;;) {
            int r = ftdi.read_data(ctx, static_cast<unsigned char*>(space.data()), length);
            if (stop) return ftdi_transport::fill_result::stopped;
            if (r == 0) continue;  // nothing within the chip's latency; ask again
            if (r > 0) {
                buffer.commit(static_cast<std::size_t>(std::min(r, length)));
                return ftdi_transport::fill_result::more;
            }
            failure = make_error_code(r == -4 ? LibFTDI_error::device_gone : LibFTDI_error::failure);
            return ftdi_transport::fill_result::failed;
        }
    };
    for (;;) {
        ftdi_transport::read_request request;
        if (!reads.take(request, stop)) return;
        if (!ftdi_transport::serve_read(request, stop, make_error_code(LibFTDI_error::success), read_more)) return;
    }
}
