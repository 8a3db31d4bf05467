// CreateProcessW with STARTUPINFOEXW and a handle list (the attribute list of
// InitializeProcThreadAttributeList), the standard handles set by STARTF_USESTDHANDLES.

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "velmor/platform/process_start.hpp"

namespace velmor::platform {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The standard handles as the child gets them: each given one as an inheritable duplicate, which
// is all the child inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), each listed once (a handle
// serving as both output and error is one entry). Duplicates rather than the handles themselves:
// making this process's own handles inheritable would let a program that another thread starts
// meanwhile inherit them too.
class InheritedStandardHandles {
 public:
  explicit InheritedStandardHandles(const StandardHandles& given) {
    const std::array<HANDLE, 3> handles = {given.input, given.output, given.error};
    for (std::size_t i = 0; i < handles.size(); ++i) {
      const HANDLE own = handles[i];
      if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
      const auto seen = std::find(originals_.begin(), originals_.end(), own);
      if (seen != originals_.end()) {
        child_[i] = listed_[static_cast<std::size_t>(seen - originals_.begin())];
        continue;
      }
      HANDLE duplicate = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
        continue;  // one the system will not duplicate is left out, not the start refused
      }
      owned_.emplace_back(duplicate);
      originals_.push_back(own);
      listed_.push_back(duplicate);
      child_[i] = duplicate;
    }
  }

  bool any() const { return !listed_.empty(); }
  std::vector<HANDLE>& listed() { return listed_; }
  HANDLE input() const { return child_[0]; }
  HANDLE output() const { return child_[1]; }
  HANDLE error() const { return child_[2]; }

 private:
  std::vector<NativeHandle> owned_;
  std::vector<HANDLE> originals_;
  std::vector<HANDLE> listed_;
  std::array<HANDLE, 3> child_ = {nullptr, nullptr, nullptr};
};

// A process-thread attribute list that holds the handle list alone.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
  }

  // None when the list could not be made (the system's error is the last one).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<StartedProcess, std::error_code> start_process(const std::wstring& program,
                                                      std::wstring command_line,
                                                      const StandardHandles& handles,
                                                      std::uint32_t creation_flags,
                                                      const std::wstring* environment) {
  InheritedStandardHandles inherited(handles);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = creation_flags;
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::optional<HandleListAttribute> attribute;
  if (inherited.any()) {
    attribute.emplace(inherited.listed());
    if (attribute->get() == nullptr) return err(last_error());
    startup.lpAttributeList = attribute->get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited.input();
    startup.StartupInfo.hStdOutput = inherited.output();
    startup.StartupInfo.hStdError = inherited.error();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  // Without a standard handle to give, nothing is inherited at all.
  void* block = environment != nullptr ? const_cast<wchar_t*>(environment->c_str()) : nullptr;
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        inherited.any() ? TRUE : FALSE, flags, block, nullptr, &startup.StartupInfo,
                        &info)) {
    return err(last_error());
  }
  ::CloseHandle(info.hThread);
  return StartedProcess{NativeHandle(info.hProcess), info.dwProcessId};
}

}  // namespace velmor::platform
