/*
 * Creates the server end of a named pipe, opens its client end, and lets either side check who is
 * behind a handle. Each new instance gets a security descriptor built from the process token: the
 * user becomes the owner and the logon session alone is granted access. The owner check reads the
 * same token user back, so the owner written at creation is what it compares against. Both ends
 * are opened for overlapped I/O, so reads and writes on them need an OVERLAPPED structure.
 */
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "velmor/platform/named_pipe.hpp"

namespace velmor::platform {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

ClientError system_failure(std::string_view what) {
  return ClientError::io(what, last_system_error());
}

// One token information class read into a buffer of its size (pointer-aligned, zero-filled).
Result<std::vector<std::uint64_t>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                                     std::string_view what) {
  DWORD size = 0;
  // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER; any other outcome gives no
  // usable size.
  if (::GetTokenInformation(token, kind, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return err(system_failure(what));
  }
  // Rounds up to whole 8-byte words: 44 bytes take (44 + 7) / 8 = 6 words, 48 bytes.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    return err(system_failure(what));
  }
  return buffer;
}

Result<NativeHandle> process_token() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return err(system_failure("open process token"));
  }
  return NativeHandle(token);
}

Result<std::wstring> sid_text(PSID sid) {
  LPWSTR raw = nullptr;
  if (!::ConvertSidToStringSidW(sid, &raw)) return err(system_failure("convert SID to text"));
  const LocalPtr<wchar_t> text(raw);
  std::wstring out(text.get());
  if (out.empty()) {
    return err(ClientError(ErrorSource::io, ERROR_INVALID_DATA, "invalid logon SID"));
  }
  return out;
}

}  // namespace

// Call this straight after the failing function, since another system call may overwrite the
// thread's last error.
std::error_code last_system_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// For user SID U and logon SID L the result is `O:UD:P(A;;GA;;;L)`: one entry granting full access
// to L, with P blocking inherited entries.
Result<std::wstring> switchboard_pipe_sddl() {
  VELMOR_ASSIGN_OR_RETURN(NativeHandle token, process_token());
  VELMOR_ASSIGN_OR_RETURN(auto groups_buffer,
                          token_information(token.get(), TokenGroups, "query logon SID"));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groups_buffer.data());
  PSID logon = nullptr;
  DWORD found = 0;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // The logon mask has more than one bit, so the whole mask is compared; a non-zero test could
    // match other groups.
    if ((groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
      // Points into groups_buffer, which must stay alive until sid_text has made its copy.
      logon = groups->Groups[i].Sid;
      ++found;
    }
  }
  if (found != 1) {
    return err(
        ClientError(ErrorSource::io, ERROR_ACCESS_DENIED, "current token has no unique logon SID"));
  }
  VELMOR_ASSIGN_OR_RETURN(std::wstring logon_text, sid_text(logon));
  VELMOR_ASSIGN_OR_RETURN(auto user_buffer,
                          token_information(token.get(), TokenUser, "query token user"));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data());
  VELMOR_ASSIGN_OR_RETURN(std::wstring user_text, sid_text(user->User.Sid));
  // The owner is named: an elevated token's default owner is the Administrators group, which
  // the adapter's owner check would refuse.
  return L"O:" + user_text + L"D:P(A;;GA;;;" + logon_text + L")";
}

// With the first-instance flag, creation fails if the pipe name already exists, so further
// instances of the same pipe must pass false.
std::uint32_t switchboard_pipe_open_mode(bool first_instance) {
  return PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
         (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
}

std::uint32_t switchboard_pipe_mode() {
  return PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
}

Result<NativeHandle> create_pipe_instance(const std::filesystem::path& full_name,
                                          bool first_instance) {
  VELMOR_ASSIGN_OR_RETURN(std::wstring sddl, switchboard_pipe_sddl());
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return err(system_failure("build switchboard pipe security descriptor"));
  }
  // Frees the descriptor on return, after CreateNamedPipeW has used it through the attributes.
  const LocalPtr<void> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  HANDLE pipe = ::CreateNamedPipeW(full_name.c_str(), switchboard_pipe_open_mode(first_instance),
                                   switchboard_pipe_mode(), kPipeMaxInstances, kPipeBufferSize,
                                   kPipeBufferSize, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) return err(system_failure("create switchboard pipe"));
  return NativeHandle(pipe);
}

Result<NativeHandle, std::error_code> open_pipe_client(const std::filesystem::path& full_name) {
  // The identification level counts only with SECURITY_SQOS_PRESENT; it lets the server learn who
  // the client is but not act as the client. Nothing waits or retries here: if every instance is
  // busy, the caller gets ERROR_PIPE_BUSY.
  HANDLE pipe = ::CreateFileW(
      full_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return err(last_system_error());
  return NativeHandle(pipe);
}

Result<bool> owner_is_current_user(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD got = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &raw);
  // GetSecurityInfo returns its error code directly, so the last error is not consulted.
  if (got != ERROR_SUCCESS) {
    return err(ClientError::io("read the owner",
                               std::error_code(static_cast<int>(got), std::system_category())));
  }
  // The owner SID lies inside this descriptor, so it must outlive the EqualSid call.
  const LocalPtr<void> descriptor(raw);
  VELMOR_ASSIGN_OR_RETURN(NativeHandle token, process_token());
  VELMOR_ASSIGN_OR_RETURN(auto user_buffer,
                          token_information(token.get(), TokenUser, "query token user"));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data());
  // An object without an owner counts as a mismatch, not as an error.
  return owner != nullptr && ::EqualSid(owner, user->User.Sid) != FALSE;
}

std::optional<long> pipe_client_process_id(void* pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return std::nullopt;
  return static_cast<long>(pid);
}

}  // namespace velmor::platform
