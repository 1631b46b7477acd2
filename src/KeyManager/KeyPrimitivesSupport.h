// Pieces shared by the key-primitive sources only: handle look-ups that log
// what is missing, owners that close SKF handles and wipe secrets, and the
// rule that splits an input into parts.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "util/WipeGuard.h"

namespace keyprimitives {

// The device handle, or null after logging "No device available.".
DEVHANDLE deviceOrLog();
// The application handle, or null after logging "No application available.".
HAPPLICATION applicationOrLog();
// The container of the role (0 administrator, else user), or null after
// logging "No container available.".
HCONTAINER containerOrLog(ULONG role);
// The user container, or null after logging "No container available.".
HCONTAINER userContainerOrLog();

// Closes an SKF key, hash or MAC handle when the scope ends.
class SkfHandle {
  public:
    SkfHandle() = default;
    explicit SkfHandle(HANDLE handle) : handle_(handle) {}
    SkfHandle(const SkfHandle &) = delete;
    SkfHandle &operator=(const SkfHandle &) = delete;
    ~SkfHandle() {
        if (handle_ != nullptr) SKF_CloseHandle(handle_);
    }
    HANDLE *receive() { return &handle_; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};

// A value whose bytes are zeroed when the scope ends (key blobs, parameter
// blocks, short secrets). Starts zero-filled.
template <typename T>
class Zeroed {
  public:
    Zeroed() = default;
    Zeroed(const Zeroed &) = delete;
    Zeroed &operator=(const Zeroed &) = delete;
    ~Zeroed() { secureWipe(&value_, sizeof value_); }
    T &operator*() { return value_; }
    T *operator->() { return &value_; }
    T *get() { return &value_; }

  private:
    T value_{};
};

// A malloc'd byte buffer that is wiped and freed when the scope ends, unless
// it was handed over with release().
class OwnedBytes {
  public:
    OwnedBytes() = default;
    OwnedBytes(BYTE *data, size_t size) : data_(data), size_(size) {}
    OwnedBytes(const OwnedBytes &) = delete;
    OwnedBytes &operator=(const OwnedBytes &) = delete;
    ~OwnedBytes() { reset(); }
    void reset() {
        if (data_ != nullptr) {
            secureWipe(data_, size_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }
    BYTE *release() {
        BYTE *data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }
    BYTE *get() const { return data_; }
    size_t size() const { return size_; }

  private:
    BYTE *data_ = nullptr;
    size_t size_ = 0;
};

// The SKF calls take input buffers as non-const pointers but never write them.
inline BYTE *skfInput(const BYTE *data) { return const_cast<BYTE *>(data); }
template <typename T>
T *skfInput(const T *blob) {
    return const_cast<T *>(blob);
}
// The part of an input that starts at offset (null input stays null).
inline BYTE *skfInput(const BYTE *data, ULONG offset) {
    return data == nullptr ? nullptr : const_cast<BYTE *>(data) + offset;
}

// Feeds an input of `length` bytes in parts: SINGLE is one part of the whole
// input; MULTI with n = 0 is no part at all; MULTI with n >= 1 is n parts of
// ceil(length / n) bytes, the last non-empty part taking what remains and
// every part that starts at or past the end taking 0 bytes (still passed on).
// `feed(offset, size, round)` is called per part with round counted from 1;
// the first non-zero answer stops the loop and is returned.
template <typename Feed>
ResultCode forEachPart(ULONG length, PGROUPTYPE groupType, ULONG groupNum, Feed feed) {
    if (groupType == SINGLE) return feed(ULONG{0}, length, 1);
    if (groupNum == 0) return 0;
    const uint64_t total = length;
    const uint64_t partSize = (total + groupNum - 1) / groupNum;
    for (uint64_t i = 0; i < groupNum; ++i) {
        uint64_t offset = i * partSize;
        uint64_t size = 0;
        if (offset < total) {
            size = (offset + partSize <= total) ? partSize : total - offset;
        } else {
            offset = total;
        }
        ResultCode rv =
            feed(static_cast<ULONG>(offset), static_cast<ULONG>(size), static_cast<int>(i + 1));
        if (rv != 0) return rv;
    }
    return 0;
}

}  // namespace keyprimitives
