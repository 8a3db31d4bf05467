// The process table is a Toolhelp32 snapshot; a process's user is its token's, and its executable
// the base name of QueryFullProcessImageNameW's path. A process is ended by TerminateProcess
// through a handle opened by its id and checked again once held, so that an id reused since the
// snapshot is never ended.

#include <windows.h>
// After <windows.h>:
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "velmor/platform/native_handle.hpp"
#include "velmor/platform/process_table.hpp"

namespace velmor::platform {
namespace {

// The adapter's executable name; compared without regard to case, as the file system does.
constexpr std::wstring_view kAdapterName = L"velmor-client.exe";
constexpr DWORD kExitWaitMs = 1000;

std::vector<std::uint8_t> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const NativeHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

bool same_user(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.empty() || b.empty()) return false;
  return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != FALSE;
}

std::wstring image_name(HANDLE process) {
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  const std::wstring_view full(path.data(), size);
  const auto slash = full.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

bool is_adapter_name(const std::wstring& name) {
  return name.size() == kAdapterName.size() &&
         std::equal(name.begin(), name.end(), kAdapterName.begin(),
                    [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

// The snapshot's process ids, this process's excluded only by the callers.
std::vector<DWORD> process_ids() {
  std::vector<DWORD> ids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  const NativeHandle held(snapshot);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    ids.push_back(entry.th32ProcessID);
  }
  return ids;
}

}  // namespace

std::vector<RunningProcess> running_processes() {
  std::vector<RunningProcess> out;
  const auto own = token_user(::GetCurrentProcess());
  for (const DWORD id : process_ids()) {
    RunningProcess p;
    p.pid = static_cast<pid_t>(id);
    const HANDLE raw = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (raw != nullptr) {
      const NativeHandle process(raw);
      p.of_this_user = same_user(token_user(raw), own);
      p.executable_name = utf8(image_name(raw));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void terminate_running_adapters() {
  const auto own = token_user(::GetCurrentProcess());
  const DWORD self = ::GetCurrentProcessId();
  for (const DWORD id : process_ids()) {
    if (id == self) continue;
    const HANDLE raw = ::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (raw == nullptr) continue;  // gone, or not ours to end
    const NativeHandle process(raw);
    // Checked on the held handle: the process cannot be swapped for another of the same id.
    if (!is_adapter_name(image_name(raw)) || !same_user(token_user(raw), own)) continue;
    if (::TerminateProcess(raw, 1)) (void)::WaitForSingleObject(raw, kExitWaitMs);
  }
}

}  // namespace velmor::platform
