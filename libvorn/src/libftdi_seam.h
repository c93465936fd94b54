#pragma once
// The libftdi1 calls of the USB 2 transport and the device listing, reached
// through one table so that tests can put a fake chip behind them. Outside
// tests the table points at libftdi1 itself.

#include "vorn.h"

#include <ftdi.h>

#include <sys/time.h>

namespace libftdi_seam {

struct calls {
    ftdi_context* (*new_context)();
    void (*free_context)(ftdi_context* ftdi);
    int (*usb_find_all)(ftdi_context* ftdi, ftdi_device_list** devlist, int vendor, int product);
    int (*usb_get_strings2)(ftdi_context* ftdi, libusb_device* dev, char* manufacturer, int mnf_len,
                            char* description, int desc_len, char* serial, int serial_len);
    void (*list_free)(ftdi_device_list** devlist);
    int (*usb_open_desc)(ftdi_context* ftdi, int vendor, int product, const char* description, const char* serial);
    int (*set_interface)(ftdi_context* ftdi, ftdi_interface interface);
    int (*set_latency_timer)(ftdi_context* ftdi, unsigned char latency);
    int (*set_bitmode)(ftdi_context* ftdi, unsigned char bitmask, unsigned char mode);
    int (*tcioflush)(ftdi_context* ftdi);
    int (*usb_close)(ftdi_context* ftdi);
    ftdi_transfer_control* (*write_data_submit)(ftdi_context* ftdi, unsigned char* buf, int size);
    int (*transfer_data_done)(ftdi_transfer_control* tc);
    void (*transfer_data_cancel)(ftdi_transfer_control* tc, timeval* to);
    int (*read_data)(ftdi_context* ftdi, unsigned char* buf, int size);
};

/// The table in use.
const calls& api();
/// libftdi1's own functions.
const calls& real();
/// Test hook: routes every later call through `table` (which must outlive
/// its use); returns the table used before. Not for use while a transport
/// or a listing is running.
VORN_EXPORT const calls& replace(const calls& table);

}  // namespace libftdi_seam
