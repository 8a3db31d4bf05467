
// clang-format off
#include <windows.h>  // before the headers that need its types
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cerrno>
#include <climits>
#include <vector>

#include "win32_text.hpp"

namespace velmor::platform::win32 {

std::optional<std::wstring> widen(std::string_view utf8) {
  // The conversion call fails on a zero length, which would read as invalid text, so empty input
  // is answered here.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(utf8.size());
  // Without a buffer the call only measures. The flag makes malformed UTF-8 fail instead of
  // becoming replacement characters. The length is passed, so no terminator is counted: a two-byte
  // "é" gives n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  // The API counts in int, so a longer text could not be described to it.
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, out.data(), n, nullptr,
                            nullptr) != n) {
    return std::nullopt;
  }
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own block through the third-last
  // pointer argument, hence the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, since
  // no arguments are given for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  LocalPtr<wchar_t> owned(buffer);
  std::wstring_view text(buffer != nullptr ? buffer : L"", n);
  // The final full stop goes too, so that the text fits inside a longer message: "Access is
  // denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  auto utf8 = narrow(text);
  // A code the system has no text for leaves n at 0 and ends here, as "Windows error 12345" for
  // instance.
  if (!utf8 || utf8->empty()) return "Windows error " + std::to_string(code);
  return *utf8;
}

namespace {

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override { return error_text(static_cast<DWORD>(code)); }
};

}  // namespace

std::error_code error_code(DWORD code) {
  // Codes in the generic category compare equal to std::errc values, so callers can test for a
  // missing file the same way on every system.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return {ENOENT, std::generic_category()};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {EEXIST, std::generic_category()};
    case ERROR_ACCESS_DENIED:
      return {EACCES, std::generic_category()};
    case ERROR_LOCK_VIOLATION:
      return {EWOULDBLOCK, std::generic_category()};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {ENOSPC, std::generic_category()};
    case ERROR_DIRECTORY:
      return {ENOTDIR, std::generic_category()};
    default:
      break;
  }
  // An error_code keeps a pointer to its category and categories compare by address, so there must
  // be one object that outlives the codes.
  static const Win32Category category;
  return {static_cast<int>(code), category};
}

namespace {

// A piece of a process's token (this process's by default), in a buffer of the size the system
// asked for.
std::vector<unsigned char> token_information(TOKEN_INFORMATION_CLASS kind,
                                             HANDLE process = ::GetCurrentProcess()) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  // The first query is expected to fail for want of a buffer; only the size it reports matters.
  // The structure read afterwards points at a SID inside the same buffer, so callers must keep the
  // vector alive while they use that pointer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> token_user() {
  return token_information(TokenUser);
}

}  // namespace

std::optional<std::wstring> current_user_sid_text() {
  const auto user = token_user();
  if (user.empty()) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                                &text)) {
    return std::nullopt;
  }
  // Frees the system's string once the return value has been copied from it.
  LocalPtr<wchar_t> owned(text);
  return std::wstring(text);
}

bool is_current_user(PSID sid) {
  // EqualSid is only defined for valid SIDs, so this check has to come first.
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  const auto user = token_user();
  if (!user.empty() &&
      ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) {
    return true;
  }
  const auto owner = token_information(TokenOwner);
  return !owner.empty() &&
         ::EqualSid(sid, reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
}

// Compares the users alone, without the default owner that is_current_user also accepts: two
// administrators may share the Administrators group as owner and still be different users.
bool process_runs_as_current_user(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  const auto theirs = token_information(TokenUser, process.get());
  const auto ours = token_user();
  return !theirs.empty() && !ours.empty() &&
         ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid);
}

bool owned_by_current_user(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  // The owner SID points into the descriptor, which therefore has to live until is_current_user
  // has returned.
  LocalPtr<void> owned(descriptor);
  return got == ERROR_SUCCESS && is_current_user(owner);
}

// For a folder the text reads D:P(A;OICI;FA;;;S-1-5-21-...), a single entry that allows full
// access; for a file the flags field between the first two semicolons is empty.
LocalPtr<void> owner_only_descriptor(bool for_folder) {
  const auto sid = current_user_sid_text();
  if (!sid) return nullptr;
  // P: the folder above passes nothing down; OICI: files and folders made inside inherit it.
  const std::wstring sddl =
      std::wstring(L"D:P(A;") + (for_folder ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return nullptr;
  }
  return LocalPtr<void>(descriptor);
}

}  // namespace velmor::platform::win32
