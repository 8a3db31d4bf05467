// Protection for the current user through the data-protection API (CryptProtectData): the blob
// opens only for the same Windows user (on this machine, or with the user's roaming keys), and
// any change to it makes the unprotect fail. No extra entropy and no user interface.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <dpapi.h>
// clang-format on

#include "velmor/platform/data_protection.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = const_cast<BYTE*>(bytes.data());
  return blob;
}

}  // namespace

std::optional<SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain) {
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  win32::LocalPtr<BYTE> owned(out.pbData);
  return SecretBytes(out.pbData, out.cbData);
}

std::optional<SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::nullopt;
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return std::nullopt;
  }
  win32::LocalPtr<BYTE> owned(out.pbData);
  SecretBytes plain(out.pbData, out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace velmor::platform
