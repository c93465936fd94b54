#include "d3xx_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace {

// Without the library: what it answers on a machine with no USB 3 chip.
FT_STATUS no_devices(uint32_t* numDevices) {
    if (numDevices) *numDevices = 0;
    return FT_OK;
}
FT_STATUS no_device_info(FT_DEVICE_LIST_INFO_NODE*, uint32_t* numDevices) { return no_devices(numDevices); }
FT_STATUS accept_transfer_params(FT_TRANSFER_CONF*, uint32_t) { return FT_OK; }
FT_STATUS not_found(void*, uint32_t, FT_HANDLE*) { return FT_DEVICE_NOT_FOUND; }
FT_STATUS bad_handle_read_ex(FT_HANDLE, uint8_t, uint8_t*, uint32_t, uint32_t*, uint32_t) { return FT_INVALID_HANDLE; }
FT_STATUS bad_handle_timeout(FT_HANDLE, uint8_t, uint32_t) { return FT_INVALID_HANDLE; }
FT_STATUS bad_handle_queue(FT_HANDLE, uint8_t, uint32_t*) { return FT_INVALID_HANDLE; }
FT_STATUS bad_handle_pipe(FT_HANDLE, uint8_t, uint8_t*, uint32_t, uint32_t*, void*) { return FT_INVALID_HANDLE; }
FT_STATUS bad_handle_abort(FT_HANDLE, uint8_t) { return FT_INVALID_HANDLE; }
FT_STATUS bad_handle_close(FT_HANDLE) { return FT_INVALID_HANDLE; }

constexpr ftd3xx::functions absent = {
    no_devices,         no_device_info,   accept_transfer_params, not_found,
    bad_handle_read_ex, bad_handle_timeout, bad_handle_queue,     bad_handle_pipe,
    bad_handle_pipe,    bad_handle_abort, bad_handle_close,
};

struct loaded {
    ftd3xx::functions functions = absent;
    std::string error;
};

// Set once the attempt is over, so that `error` never starts one.
std::atomic<const loaded*> attempt{nullptr};

template <typename F>
bool take(void* library, const char* name, F*& slot, std::string& missing) {
    slot = reinterpret_cast<F*>(dlsym(library, name));
    if (!slot && missing.empty()) missing = name;
    return slot != nullptr;
}

loaded load() {
    loaded result;
    const char* named = std::getenv(d3xx_library::path_variable);
    const std::string file = named && *named ? named : d3xx_library::default_name;
    // Local: the library's symbols stay out of the process's global scope,
    // where they could meet another copy's.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        result.error = why ? why : file + ": cannot be loaded";
        return result;
    }
    ftd3xx::functions f{};
    std::string missing;
    take(library, "FT_CreateDeviceInfoList", f.FT_CreateDeviceInfoList, missing);
    take(library, "FT_GetDeviceInfoList", f.FT_GetDeviceInfoList, missing);
    take(library, "FT_SetTransferParams", f.FT_SetTransferParams, missing);
    take(library, "FT_Create", f.FT_Create, missing);
    take(library, "FT_ReadPipeEx", f.FT_ReadPipeEx, missing);
    take(library, "FT_SetPipeTimeout", f.FT_SetPipeTimeout, missing);
    take(library, "FT_GetReadQueueStatus", f.FT_GetReadQueueStatus, missing);
    take(library, "FT_ReadPipe", f.FT_ReadPipe, missing);
    take(library, "FT_WritePipe", f.FT_WritePipe, missing);
    take(library, "FT_AbortPipe", f.FT_AbortPipe, missing);
    take(library, "FT_Close", f.FT_Close, missing);
    if (!missing.empty()) {
        // A library of that name without every function (another version,
        // another product) is not used at all.
        dlclose(library);
        result.error = file + ": no function " + missing;
        return result;
    }
    // Never closed: transports and library threads may use it until exit.
    result.functions = f;
    return result;
}

}  // namespace

namespace d3xx_library {

const ftd3xx::functions& get() {
    static const loaded library = load();
    attempt.store(&library, std::memory_order_release);
    return library.functions;
}

std::string error() {
    const loaded* l = attempt.load(std::memory_order_acquire);
    return l ? l->error : std::string();
}

}  // namespace d3xx_library
