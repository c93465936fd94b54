#pragma once
// libvorn's own declarations of the FTDI D3XX library (the USB 3 FIFO chip's
// driver, "libftd3xx.so"): the types, status values and functions that the
// USB 3 transport and the device listing use, written from what they need of
// the library. The library is not linked: d3xx_library.h loads it at run
// time and takes the functions below by name.

#include <cstddef>
#include <cstdint>

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;

// Status values, 0 to 32 (their texts are those of the "FTD3XX" error
// category). libvorn itself acts on 0, 1, 2, 19, 20 and 30; the others are
// only passed on.
enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_NO_MORE_ITEMS = 18,
    FT_TIMEOUT = 19,
    FT_OPERATION_ABORTED = 20,
    FT_RESERVED_PIPE = 21,
    FT_INVALID_CONTROL_REQUEST_DIRECTION = 22,
    FT_INVALID_CONTROL_REQUEST_TYPE = 23,
    FT_IO_PENDING = 24,
    FT_IO_INCOMPLETE = 25,
    FT_HANDLE_EOF = 26,
    FT_BUSY = 27,
    FT_NO_SYSTEM_RESOURCES = 28,
    FT_DEVICE_NOT_READY = 29,
    FT_DEVICE_NOT_CONNECTED = 30,
    FT_INCORRECT_DEVICE_PATH = 31,
    FT_OTHER_ERROR = 32,
};

/// `FT_Create` flag: the first argument is a NUL-terminated serial number.
constexpr uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;

/// One entry of the device information list, laid out as the library's.
struct FT_DEVICE_LIST_INFO_NODE {
    uint32_t flags;  // bit 0 open elsewhere, bit 1 high speed, bit 2 super speed
    uint32_t type;
    uint32_t id;  // vendor in the upper half, product in the lower
    uint32_t location_id;
    char serial_number[32];  // NUL-terminated only when shorter than the field
    char description[32];    // likewise
    FT_HANDLE handle;
};
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == 88, "the library's device information node is 88 bytes");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, serial_number) == 16);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, description) == 48);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, handle) == 80);

/// The transfer configuration handed to `FT_SetTransferParams`: the
/// structure size, then settings the transport fills byte by byte.
struct FT_TRANSFER_CONF {
    uint16_t structure_size;
    uint8_t settings[38];
};
static_assert(sizeof(FT_TRANSFER_CONF) == 40, "the library's transfer configuration is 40 bytes");

// The library's functions, as function types: the symbols are looked up by
// these names, with C linkage.
namespace ftd3xx {

using CreateDeviceInfoList = FT_STATUS(uint32_t* numDevices);
using GetDeviceInfoList = FT_STATUS(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* numDevices);
using SetTransferParams = FT_STATUS(FT_TRANSFER_CONF* config, uint32_t fifo);
using Create = FT_STATUS(void* arg, uint32_t flags, FT_HANDLE* handle);
using ReadPipeEx = FT_STATUS(FT_HANDLE handle, uint8_t fifo, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                             uint32_t timeoutMs);
using SetPipeTimeout = FT_STATUS(FT_HANDLE handle, uint8_t pipe, uint32_t timeoutMs);
using GetReadQueueStatus = FT_STATUS(FT_HANDLE handle, uint8_t channel, uint32_t* queued);
using ReadPipe = FT_STATUS(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                           void* overlapped);
using WritePipe = FT_STATUS(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            void* overlapped);
using AbortPipe = FT_STATUS(FT_HANDLE handle, uint8_t pipe);
using Close = FT_STATUS(FT_HANDLE handle);

/// One pointer per function, named as the library exports it.
struct functions {
    CreateDeviceInfoList* FT_CreateDeviceInfoList;
    GetDeviceInfoList* FT_GetDeviceInfoList;
    SetTransferParams* FT_SetTransferParams;
    Create* FT_Create;
    ReadPipeEx* FT_ReadPipeEx;
    SetPipeTimeout* FT_SetPipeTimeout;
    GetReadQueueStatus* FT_GetReadQueueStatus;
    ReadPipe* FT_ReadPipe;
    WritePipe* FT_WritePipe;
    AbortPipe* FT_AbortPipe;
    Close* FT_Close;
};

}  // namespace ftd3xx
