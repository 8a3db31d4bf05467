#pragma once
// The service's API paths that the request layer and the status refresh call. The paths, with
// the headers and bodies their callers send, are the service's contract; keep them here only.

#include <string_view>

namespace velmor::app::endpoints {

inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kTokenRefresh = "/api/v1/auth/refresh";
inline constexpr std::string_view kMe = "/api/v1/me";
inline constexpr std::string_view kVaults = "/api/v1/vaults";
inline constexpr std::string_view kMessages = "/api/v1/messages";
// Takes the query `target` (the build's operating system and architecture).
inline constexpr std::string_view kActiveRelease = "/api/v1/releases/active";
inline constexpr std::string_view kVaultAccountUnlock = "/api/v1/vault/account-unlock";
inline constexpr std::string_view kVaultStatus = "/api/v1/vault/status";
inline constexpr std::string_view kPasscode = "/api/v1/auth/passcode";
inline constexpr std::string_view kPasscodeVerify = "/api/v1/auth/passcode/verify";
inline constexpr std::string_view kVaultCapsule = "/api/v1/vaults/capsule";
inline constexpr std::string_view kLogin = "/api/v1/auth/login";
inline constexpr std::string_view kRegister = "/api/v1/auth/register";
inline constexpr std::string_view kAvailability = "/api/v1/auth/availability";
inline constexpr std::string_view kLogout = "/api/v1/auth/logout";
inline constexpr std::string_view kDeletionStatus = "/api/v1/account/deletion-status";

// Headers of the vault requests.
inline constexpr std::string_view kTargetVaultHeader = "X-Velmor-Target-Vault-ID";
inline constexpr std::string_view kAccountKeyEnvelopeHeader = "X-Velmor-Account-Key-Envelope";
inline constexpr std::string_view kVaultPassphraseHeader = "X-Velmor-Vault-Passphrase";

}  // namespace velmor::app::endpoints
