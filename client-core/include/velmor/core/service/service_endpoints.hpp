#pragma once
// The service's contract as this client speaks it: the API paths, and the names of the headers
// that requests carry beside the installation proof. The bodies are built by their callers.
// Keep every path and header name here only.

#include <string_view>

namespace velmor::endpoints {

inline constexpr std::string_view kHealth = "/health";
// Forwarded assistant requests; takes the queries `operation_id` and `vault_id`.
inline constexpr std::string_view kMcp = "/mcp";
inline constexpr std::string_view kTokenRefresh = "/api/v1/auth/refresh";
inline constexpr std::string_view kMe = "/api/v1/me";
inline constexpr std::string_view kVaults = "/api/v1/vaults";
inline constexpr std::string_view kMessages = "/api/v1/messages";
// Takes the query `target` (the build's release target).
inline constexpr std::string_view kActiveRelease = "/api/v1/releases/active";
inline constexpr std::string_view kReleaseProgress = "/api/v1/releases/progress";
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
inline constexpr std::string_view kAccountRecovery = "/api/v1/auth/account-recovery";
inline constexpr std::string_view kVaultUnlockByPin = "/api/v1/vaults/unlock-by-pin";
inline constexpr std::string_view kAccountDelete = "/api/v1/account/delete";
inline constexpr std::string_view kAccountPassword = "/api/v1/account/password";
// One vault: kVaultPrefix + vault id (PATCH renames, DELETE deletes), and with a suffix its
// reset and its password change (POST).
inline constexpr std::string_view kVaultPrefix = "/api/v1/vaults/";
inline constexpr std::string_view kVaultResetSuffix = "/reset";
inline constexpr std::string_view kVaultPassphraseSuffix = "/passphrase";
// The service's messages to the account: the list, the pending pop-ups, and the three acts on
// one message.
inline constexpr std::string_view kMessagePopups = "/api/v1/messages/popups";
inline constexpr std::string_view kMessageRead = "/api/v1/messages/read";
inline constexpr std::string_view kMessageAck = "/api/v1/messages/ack";
inline constexpr std::string_view kMessageDelete = "/api/v1/messages/delete";
inline constexpr std::string_view kBugReport = "/api/v1/support/bug-report";
// The exports: the account's pages, one vault's content, and the delivery by e-mail (its
// request, then kExportDelivery + "/" + id + kExportDeliveryVaultsInfix + vault id per vault
// and kExportDelivery + "/" + id + kExportDeliveryFinalizeSuffix).
inline constexpr std::string_view kAccountExport = "/api/v1/account/export";
inline constexpr std::string_view kVaultExport = "/api/v1/vault/export";
inline constexpr std::string_view kExportDelivery = "/api/v1/account/export-delivery";
inline constexpr std::string_view kExportDeliveryVaultsInfix = "/vaults/";
inline constexpr std::string_view kExportDeliveryFinalizeSuffix = "/finalize";

// The bearer access token: "authorization: Bearer <token>".
inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kContentTypeHeader = "content-type";
inline constexpr std::string_view kJsonContentType = "application/json";

// The four installation-proof headers, in the order they are sent.
inline constexpr std::string_view kInstallIdHeader = "X-Velmor-Install-ID";
inline constexpr std::string_view kProofTimestampHeader = "X-Velmor-Proof-Timestamp";
inline constexpr std::string_view kProofNonceHeader = "X-Velmor-Proof-Nonce";
inline constexpr std::string_view kProofSignatureHeader = "X-Velmor-Proof-Signature";

// The vault a request addresses, and the secrets that open it.
inline constexpr std::string_view kTargetVaultHeader = "X-Velmor-Target-Vault-ID";
inline constexpr std::string_view kAccountKeyEnvelopeHeader = "X-Velmor-Account-Key-Envelope";
inline constexpr std::string_view kVaultPassphraseHeader = "X-Velmor-Vault-Passphrase";
inline constexpr std::string_view kVaultManagementHeader = "X-Velmor-Vault-Management";
// Forwarded assistant requests: the operation id and the assistant application's id.
inline constexpr std::string_view kCorrelationIdHeader = "X-Velmor-Client-Correlation-ID";
inline constexpr std::string_view kMcpAppIdHeader = "X-Velmor-MCP-App-ID";

}  // namespace velmor::endpoints
