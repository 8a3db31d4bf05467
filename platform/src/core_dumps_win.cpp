// Windows writes no core files, but its error reporting can keep a dump of a crashed process,
// and any process of the same user may read another's memory (ReadProcessMemory) or start a
// thread in it. So the process turns off the crash dialog and its dump, and replaces its own
// access list with one that lets the user's other processes only wait for it, ask its name and
// end it (the updater ends adapters; the switchboard asks who its client is). SYSTEM keeps full
// access. What the owner of an object may always do (change its access list back) and what a
// debugging administrator may do stay possible, as they do for every program.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "velmor/platform/core_dumps.hpp"
#include "win32_text.hpp"

namespace velmor::platform {

Result<void, std::error_code> forbid_core_dumps() {
  // No fault dialog and no report of a crash, and so no dump of the process's memory.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

  const auto user = win32::current_user_sid_text();
  if (!user) return err(win32::last_error_code());
  // 0x101000: SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION; 0x1: PROCESS_TERMINATE.
  const std::wstring sddl = L"D:P(A;;0x101001;;;" + *user + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return err(win32::last_error_code());
  }
  win32::LocalPtr<void> descriptor(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) {
    return err(win32::last_error_code());
  }
  const DWORD set =
      ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) return err(win32::error_code(set));
  return {};
}

}  // namespace velmor::platform
