// Scope owners for key-library handles, so every path releases what it opened.
#pragma once

#include "skf/skf.h"

namespace ClientCommand {

template <ULONG (*Release)(HANDLE)>
class SkfHandle {
public:
    SkfHandle() = default;
    ~SkfHandle() { reset(); }
    SkfHandle(const SkfHandle &) = delete;
    SkfHandle &operator=(const SkfHandle &) = delete;

    HANDLE get() const { return handle_; }
    HANDLE *out() {
        reset();
        return &handle_;
    }
    // Hands the handle to a caller that closes it itself (and checks the result).
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (handle_ != nullptr) Release(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// An application owner also ends any login made on it, so a failed
// operation leaves no open security state behind.
inline ULONG clearAndCloseApplication(HANDLE application) {
    SKF_ClearSecureState(application);
    return SKF_CloseApplication(application);
}

using DeviceHandle = SkfHandle<SKF_DisConnectDev>;
using ApplicationHandle = SkfHandle<clearAndCloseApplication>;
using ContainerHandle = SkfHandle<SKF_CloseContainer>;
using KeyHandle = SkfHandle<SKF_CloseHandle>;

}  // namespace ClientCommand
