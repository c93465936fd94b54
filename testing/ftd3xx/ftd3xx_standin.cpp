#include "ftd3xx_standin.h"

#include <mutex>
#include <utility>

namespace {

std::mutex backend_mutex;
std::shared_ptr<d3xx_standin::backend> installed_backend;

// Each call holds its own reference, so replacing the backend never pulls it
// out from under a pipe call that is still blocked in it.
std::shared_ptr<d3xx_standin::backend> current() {
    std::lock_guard<std::mutex> lock(backend_mutex);
    return installed_backend;
}

}  // namespace

namespace d3xx_standin {

std::shared_ptr<backend> install(std::shared_ptr<backend> b) {
    std::lock_guard<std::mutex> lock(backend_mutex);
    std::swap(installed_backend, b);
    return b;
}

}  // namespace d3xx_standin

// The library's exports, declared through libvorn's function types so that
// a signature that drifted from what libvorn calls cannot compile.
extern "C" {
FTD3XX_STANDIN_EXPORT ftd3xx::CreateDeviceInfoList FT_CreateDeviceInfoList;
FTD3XX_STANDIN_EXPORT ftd3xx::GetDeviceInfoList FT_GetDeviceInfoList;
FTD3XX_STANDIN_EXPORT ftd3xx::SetTransferParams FT_SetTransferParams;
FTD3XX_STANDIN_EXPORT ftd3xx::Create FT_Create;
FTD3XX_STANDIN_EXPORT ftd3xx::ReadPipeEx FT_ReadPipeEx;
FTD3XX_STANDIN_EXPORT ftd3xx::SetPipeTimeout FT_SetPipeTimeout;
FTD3XX_STANDIN_EXPORT ftd3xx::GetReadQueueStatus FT_GetReadQueueStatus;
FTD3XX_STANDIN_EXPORT ftd3xx::ReadPipe FT_ReadPipe;
FTD3XX_STANDIN_EXPORT ftd3xx::WritePipe FT_WritePipe;
FTD3XX_STANDIN_EXPORT ftd3xx::AbortPipe FT_AbortPipe;
FTD3XX_STANDIN_EXPORT ftd3xx::Close FT_Close;
}

// Without a backend the calls answer as the library does on a machine with
// no USB 3 FIFO chip: an empty list, nothing to open, no valid handle.

FT_STATUS FT_CreateDeviceInfoList(uint32_t* numDevices) {
    if (auto b = current()) return b->create_device_info_list(numDevices);
    if (numDevices) *numDevices = 0;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices) {
    if (auto b = current()) return b->get_device_info_list(list, numDevices);
    if (numDevices) *numDevices = 0;
    return FT_OK;
}

FT_STATUS FT_SetTransferParams(FT_TRANSFER_CONF* config, uint32_t fifo) {
    if (auto b = current()) return b->set_transfer_params(config, fifo);
    return FT_OK;
}

FT_STATUS FT_Create(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (auto b = current()) return b->create(arg, flags, handle);
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS FT_ReadPipeEx(FT_HANDLE handle, uint8_t fifo, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                        uint32_t timeoutMs) {
    if (auto b = current()) return b->read_pipe_ex(handle, fifo, buffer, length, transferred, timeoutMs);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_SetPipeTimeout(FT_HANDLE handle, uint8_t pipe, uint32_t timeoutMs) {
    if (auto b = current()) return b->set_pipe_timeout(handle, pipe, timeoutMs);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_GetReadQueueStatus(FT_HANDLE handle, uint8_t channel, uint32_t* queued) {
    if (auto b = current()) return b->get_read_queue_status(handle, channel, queued);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                      void* overlapped) {
    if (auto b = current()) return b->read_pipe(handle, pipe, buffer, length, transferred, overlapped);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                       void* overlapped) {
    if (auto b = current()) return b->write_pipe(handle, pipe, buffer, length, transferred, overlapped);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_AbortPipe(FT_HANDLE handle, uint8_t pipe) {
    if (auto b = current()) return b->abort_pipe(handle, pipe);
    return FT_INVALID_HANDLE;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (auto b = current()) return b->close(handle);
    return FT_INVALID_HANDLE;
}
