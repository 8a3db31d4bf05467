#pragma once
// What the Windows files of the platform layer share: UTF-8 and UTF-16 conversions, the
// system's error texts and codes, owned handles and the current user's SID. Only `_win.cpp`
// files include this header.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmor::platform::win32 {

// UTF-16 from UTF-8; none for text that is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view utf8);
// UTF-8 from UTF-16; none for text that is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> narrow(std::wstring_view utf16);

// A path's UTF-8 text, for messages.
inline std::string path_text(const std::filesystem::path& path) {
  auto text = narrow(path.native());
  return text ? *text : std::string("(a path that is not valid UTF-16)");
}

// The system's own text for an error code (FormatMessageW), without its line end.
std::string error_text(DWORD code);

// A Win32 error as an error code. The ones the callers tell apart (a missing file, an existing
// name, a denied access, a held lock) become their errno values, as on the other systems; the
// others stay Win32 codes whose message is the system's text.
std::error_code error_code(DWORD code);
inline std::error_code last_error_code() {
  return error_code(::GetLastError());
}

// A kernel handle, closed when dropped. INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  [[nodiscard]] HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Memory that the system allocated with LocalAlloc, freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// The SID of the user this process runs as, in its text form ("S-1-5-21-..."); none when the
// process token cannot be read.
std::optional<std::wstring> current_user_sid_text();
// Whether `sid` is the SID of the user this process runs as, or the default owner that its
// token gives what it creates (an elevated administrator's files belong to the Administrators
// group).
bool is_current_user(PSID sid);
// Whether the process `pid` runs as the user this process runs as (its token's user); false when
// it cannot be opened or its token read.
bool process_runs_as_current_user(DWORD pid);
// Whether the file or folder behind `handle` (opened with READ_CONTROL) is owned by this user.
bool owned_by_current_user(HANDLE handle);

// A security descriptor that gives the current user alone full access, not inherited from the
// folder above (and inherited by what is created inside, for folders); none when it cannot be
// built.
LocalPtr<void> owner_only_descriptor(bool for_folder);

}  // namespace velmor::platform::win32
