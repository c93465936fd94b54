/*
 * Keeps an atomic pointer to the call table in use, initially libftdi1's own functions; replace
 * swaps it and later api calls return the new table.
 */
#include "libftdi_seam.h"

#include <atomic>

namespace libftdi_seam {

namespace {

// Filled by position: the order must match the members of calls.
const calls real_calls = {
    ftdi_new,
    ftdi_free,
    ftdi_usb_find_all,
    ftdi_usb_get_strings2,
    ftdi_list_free,
    ftdi_usb_open_desc,
    ftdi_set_interface,
    ftdi_set_latency_timer,
    ftdi_set_bitmode,
    ftdi_tcioflush,
    ftdi_usb_close,
    ftdi_write_data_submit,
    ftdi_transfer_data_done,
    ftdi_transfer_data_cancel,
    ftdi_read_data,
};

std::atomic<const calls*> current{&real_calls};

}  // namespace

const calls& api() { return *current.load(std::memory_order_acquire); }

const calls& real() { return real_calls; }

const calls& replace(const calls& table) { return *current.exchange(&table, std::memory_order_acq_rel); }

}  // namespace libftdi_seam
