#pragma once
// An owned handle of the system, closed when dropped: a file descriptor on Linux (a `ScopedFd`),
// a HANDLE on Windows. Interfaces that hand out an open pipe or socket use this type, so that
// their declarations hold on both systems; the code that uses the handle itself lives in the
// files of one system. This is the one place where a type's form is chosen per system.

#if defined(_WIN32)

#include <utility>

namespace velmor::platform {

// A HANDLE (kept as `void*`, so that this header needs no <windows.h>); empty is null.
class NativeHandle {
 public:
  NativeHandle() = default;
  explicit NativeHandle(void* handle) : handle_(handle) {}
  NativeHandle(NativeHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  NativeHandle& operator=(NativeHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle() { reset(); }

  void* get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  [[nodiscard]] void* release() { return std::exchange(handle_, nullptr); }
  // Closes the handle (CloseHandle).
  void reset();

 private:
  void* handle_ = nullptr;
};

}  // namespace velmor::platform

#else

#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {
using NativeHandle = ScopedFd;
}  // namespace velmor::platform

#endif
