/*
 * Closes the held handle and nulls it, so a repeated reset does nothing.
 */
#include <windows.h>

#include "velmor/platform/native_handle.hpp"

namespace velmor::platform {

void NativeHandle::reset() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace velmor::platform
