#include "known_folder.hpp"
#include "win32_text.hpp"

namespace velmor::platform::win32 {
namespace {

struct CoTaskMemFreeDeleter {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

}  // namespace

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  // The caller frees the path even when the call fails.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  std::unique_ptr<wchar_t, CoTaskMemFreeDeleter> path(raw);
  if (FAILED(hr) || raw == nullptr || raw[0] == L'\0') return std::nullopt;
  std::filesystem::path result(raw);
  if (!result.is_absolute()) return std::nullopt;
  return result;
}

}  // namespace velmor::platform::win32
