// The credential store on Windows: generic credentials of the Credential Manager of the user's
// logon session (CredReadW, CredWriteW, CredDeleteW).
//
// An entry is the credential whose target name is `<service>/<entry>` (for example
// `velmor-client/default-storage-key-v2`), with the entry name as its user name, kept for this
// user on this machine. The secret text is stored as UTF-16 without a terminator, so a text of
// the Credential Manager's 2,560 bytes holds at most 1,280 UTF-16 code units. The limit is
// checked here: older headers know a smaller one, and some implementations keep larger blobs
// that Windows itself would refuse.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <wincred.h>
// clang-format on

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "velmor/base/secret.hpp"
#include "velmor/platform/credential_store.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

// The largest secret a generic credential holds on current Windows versions.
constexpr std::size_t kMaxSecretBytes = 2560;

using SecretWideString =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, ZeroingAllocator<wchar_t>>;

CredentialStoreError other(std::string message) {
  return {CredentialStoreFailure::other, std::move(message)};
}
CredentialStoreError missing() {
  return {CredentialStoreFailure::missing, "no such credential"};
}
CredentialStoreError from_last_error(DWORD code) {
  if (code == ERROR_NOT_FOUND) return missing();
  return other(win32::error_text(code) + " (error " + std::to_string(code) + ")");
}

// The target name of an entry. The service is a fixed name of this system; a `/` in it, or an
// empty name, would let two different pairs share one target, so such names are refused.
Result<std::wstring, CredentialStoreError> target_name(std::string_view service,
                                                       std::string_view entry) {
  if (service.empty() || entry.empty() || service.find('/') != std::string_view::npos ||
      service.find('\0') != std::string_view::npos || entry.find('\0') != std::string_view::npos) {
    return err(other("the credential store refuses the name " + std::string(service) + "/" +
                     std::string(entry)));
  }
  auto wide = win32::widen(std::string(service) + "/" + std::string(entry));
  if (!wide) return err(other("the credential's name is not valid UTF-8 text"));
  if (wide->size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return err(other("the credential's name is too long for the credential store"));
  }
  return std::move(*wide);
}

// The secret's UTF-16 form in wiped memory.
Result<SecretWideString, CredentialStoreError> secret_utf16(std::string_view secret) {
  SecretWideString wide;
  if (secret.empty()) return wide;
  if (secret.size() > static_cast<std::size_t>(INT_MAX)) {
    return err(other("the secret is too large for the credential store"));
  }
  const int in = static_cast<int>(secret.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, secret.data(), in, nullptr, 0);
  if (n <= 0) return err(other("the secret is not valid UTF-8 text"));
  wide.resize(static_cast<std::size_t>(n));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, secret.data(), in, wide.data(), n) !=
      n) {
    return err(other("the secret is not valid UTF-8 text"));
  }
  return wide;
}

// The UTF-8 text of a stored blob, which must be UTF-16 (an even number of bytes, no unpaired
// surrogate).
Result<SecretString, CredentialStoreError> secret_from_blob(const unsigned char* blob, DWORD size) {
  if (size == 0) return SecretString();
  if (size % 2 != 0) return err(other("the credential's secret is not UTF-16 text"));
  const int units = static_cast<int>(size / 2);
  const auto* wide = reinterpret_cast<const wchar_t*>(blob);
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return err(other("the credential's secret is not UTF-16 text"));
  SecretString text;
  text.resize(static_cast<std::size_t>(n));
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, text.data(), n, nullptr,
                            nullptr) != n) {
    return err(other("the credential's secret is not UTF-16 text"));
  }
  return text;
}

struct CredFreeDeleter {
  void operator()(CREDENTIALW* c) const {
    // The blob is the secret itself; the system's copy is wiped before it is handed back.
    if (c->CredentialBlob != nullptr) ::SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    ::CredFree(c);
  }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  Result<SecretString, CredentialStoreError> read(std::string_view service,
                                                  std::string_view entry) override {
    auto target = target_name(service, entry);
    if (!target) return err(std::move(target).error());
    CREDENTIALW* raw = nullptr;
    if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      return err(from_last_error(::GetLastError()));
    }
    std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
    return secret_from_blob(credential->CredentialBlob, credential->CredentialBlobSize);
  }

  Result<void, CredentialStoreError> write(std::string_view service, std::string_view entry,
                                           std::string_view secret) override {
    auto target = target_name(service, entry);
    if (!target) return err(std::move(target).error());
    auto user = win32::widen(entry);
    if (!user) return err(other("the credential's name is not valid UTF-8 text"));
    auto wide = secret_utf16(secret);
    if (!wide) return err(std::move(wide).error());
    const std::size_t bytes = wide->size() * sizeof(wchar_t);
    if (bytes > kMaxSecretBytes) {
      return err(other("the secret takes " + std::to_string(bytes) +
                       " bytes as UTF-16; the credential store keeps at most " +
                       std::to_string(kMaxSecretBytes)));
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.UserName = user->data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes);
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(wide->data());
    // This user on this machine: not copied to other machines with a roaming profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) return err(from_last_error(::GetLastError()));
    return {};
  }

  Result<void, CredentialStoreError> remove(std::string_view service,
                                            std::string_view entry) override {
    auto target = target_name(service, entry);
    if (!target) return err(std::move(target).error());
    if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
      return err(from_last_error(::GetLastError()));
    }
    return {};
  }
};

struct StoreRegistry {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> system;
  // Innermost override last; each entry may be null ("cannot be set up").
  std::vector<std::shared_ptr<CredentialStore>> overrides;
};

StoreRegistry& registry() {
  static StoreRegistry r;
  return r;
}

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.overrides.empty()) return r.overrides.back();
#ifdef VELMOR_TEST_HOOKS
  // A test build keeps a process away from the Credential Manager, which all tests of one run
  // share, when VELMOR_TEST_CREDENTIAL_STORE is "none": the store cannot be set up, as with no
  // session bus on Linux, and the storage keys live in the profile folder's files.
  wchar_t test_store[8] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"VELMOR_TEST_CREDENTIAL_STORE", test_store, 8);
  if (n == 4 && std::wstring_view(test_store, n) == L"none") return nullptr;
#endif
  // The Credential Manager is part of every Windows session; a logon session that cannot keep
  // credentials (a network logon, say) shows as failing calls, not as a missing binding.
  if (!r.system) r.system = std::make_shared<CredentialManagerStore>();
  return r.system;
}

ScopedCredentialStoreOverride::ScopedCredentialStoreOverride(
    std::shared_ptr<CredentialStore> store) {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.overrides.push_back(std::move(store));
}

ScopedCredentialStoreOverride::~ScopedCredentialStoreOverride() {
  StoreRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.overrides.pop_back();
}

}  // namespace velmor::platform
