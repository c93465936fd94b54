#pragma once
// The test tree's stand-in for FTDI's D3XX library: a shared library named
// libftd3xx.so that exports the library's functions (with C linkage, as
// libvorn looks them up by name) and on its own behaves like the library on
// a machine without a USB 3 FIFO chip: the device list is empty and no
// device can be opened. libvorn loads it at run time like the real library.
//
// Test code installs a backend that answers every call (the simulated chips
// of testing/simboard/sim_d3xx.h). A test program that links this library
// has it loaded before libvorn looks for "libftd3xx.so", so libvorn's
// run-time lookup finds this very instance and the installed backend.

#include "ftd3xx_api.h"

#include <memory>

#define FTD3XX_STANDIN_EXPORT __attribute__((visibility("default")))

namespace d3xx_standin {

/// What answers the `FT_` calls while installed: one member per call, with
/// the call's arguments. Calls arrive on several threads at once (listing on
/// the caller's, pipe calls on a transport's reader and writer).
class backend {
public:
    virtual ~backend() = default;
    virtual FT_STATUS create_device_info_list(uint32_t* numDevices) = 0;
    virtual FT_STATUS get_device_info_list(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) = 0;
    virtual FT_STATUS set_transfer_params(FT_TRANSFER_CONF* config, uint32_t fifo) = 0;
    virtual FT_STATUS create(void* arg, uint32_t flags, FT_HANDLE* handle) = 0;
    virtual FT_STATUS read_pipe_ex(FT_HANDLE handle, uint8_t fifo, uint8_t* buffer, uint32_t length,
                                   uint32_t* transferred, uint32_t timeoutMs) = 0;
    virtual FT_STATUS set_pipe_timeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeoutMs) = 0;
    virtual FT_STATUS get_read_queue_status(FT_HANDLE handle, uint8_t channel, uint32_t* queued) = 0;
    virtual FT_STATUS read_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                uint32_t* transferred, void* overlapped) = 0;
    virtual FT_STATUS write_pipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                 uint32_t* transferred, void* overlapped) = 0;
    virtual FT_STATUS abort_pipe(FT_HANDLE handle, uint8_t pipe) = 0;
    virtual FT_STATUS close(FT_HANDLE handle) = 0;
};

/// Installs `b` as the answer to every `FT_` call (empty: back to no
/// devices) and returns the one installed before. A call already running
/// keeps the backend it started with.
FTD3XX_STANDIN_EXPORT std::shared_ptr<backend> install(std::shared_ptr<backend> b);

}  // namespace d3xx_standin
