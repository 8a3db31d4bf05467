#pragma once
// Build-time constants. The service and the adapter use the same values, so they are part of the
// wire contract: each one is spelled here and nowhere else, and none changes once it has shipped.

#include <string_view>

namespace velmor::constants {

// Domain-separation labels (ASCII bytes, no terminator).
inline constexpr std::string_view kInstallProofLabel = "velmor-install-auth-v1";
inline constexpr std::string_view kPassphraseEnvelopeAdLabel = "velmor-passphrase-envelope-ad-v2";
inline constexpr std::string_view kPassphraseEnvelopeHkdfSaltLabel =
    "velmor-passphrase-transport-hkdf-sha256-salt-v2";
inline constexpr std::string_view kPassphraseEnvelopeHkdfKeyLabel =
    "velmor-passphrase-transport-hkdf-sha256-key-info-v2";
inline constexpr std::string_view kAccountAuthSecretLabel = "velmor-account-authsecret-v1";
// The vault-id field of envelopes that carry account secrets.
inline constexpr std::string_view kAccountPurposeWord = "account";
inline constexpr std::string_view kLocalStateKeyPrefix = "velmor-localstate-key-v1:";
inline constexpr std::string_view kRefreshRequestLabel = "velmor-refreq-v1";
inline constexpr std::string_view kPipeNameLabel = "velmor-kvx-pipe-name-v1:";
inline constexpr std::string_view kHandshakeClientProofLabel = "kvx-client-proof-v1";
inline constexpr std::string_view kHandshakeServerProofLabel = "kvx-server-proof-v1";
inline constexpr std::string_view kHandshakeSessionKeyLabel = "velmor-kvx-session-key-v1:";
inline constexpr std::string_view kFrameProofLabel = "velmor-kvx-frame-mac-v1:";
inline constexpr std::string_view kRouteLabel = "velmor-mcp-route-id-v1:";
inline constexpr std::string_view kUpdaterUserBindingLabel = "velmor-updater-user-binding-v1";

static_assert(kInstallProofLabel.size() == 22);
static_assert(kPassphraseEnvelopeAdLabel.size() == 32);
static_assert(kPassphraseEnvelopeHkdfSaltLabel.size() == 47);
static_assert(kPassphraseEnvelopeHkdfKeyLabel.size() == 51);
static_assert(kAccountAuthSecretLabel.size() == 28);
static_assert(kAccountPurposeWord.size() == 7);
static_assert(kLocalStateKeyPrefix.size() == 25);
static_assert(kRefreshRequestLabel.size() == 16);
static_assert(kPipeNameLabel.size() == 24);
static_assert(kHandshakeClientProofLabel.size() == 19);
static_assert(kHandshakeServerProofLabel.size() == 19);
static_assert(kHandshakeSessionKeyLabel.size() == 26);
static_assert(kFrameProofLabel.size() == 24);
static_assert(kRouteLabel.size() == 23);
static_assert(kUpdaterUserBindingLabel.size() == 30);

// Service identity: build settings, overridable at configure time for a real deployment. The
// installed version and the release target are in build_info.hpp.
#ifndef VELMOR_DEV_MACHINE_IPV4
#define VELMOR_DEV_MACHINE_IPV4 "192.168.0.10"
#endif
#ifndef VELMOR_PASSPHRASE_PUBLIC_KEY
#define VELMOR_PASSPHRASE_PUBLIC_KEY "iPvPKmUy6BOWhZ8ht9_wtlDk0J393APERfQ4mTQnhm0"
#endif

// The secure updater's release key (standard Base64 of the two-line minisign public-key file)
// and its comma-separated list of pinned origins.
#ifndef VELMOR_UPDATER_PUBLIC_KEY
#define VELMOR_UPDATER_PUBLIC_KEY                                                                  \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDYxMTFGNDg5RDExODE4MwpSV1NEZ1JHZFNCOFJSc0" \
  "hZUWl2MkZ1Umtwc2xIMjBaZVpIV29KYzFkczlBS2RzYXYxMENuSGFrRQo="
#endif
#ifndef VELMOR_UPDATER_ORIGINS
#define VELMOR_UPDATER_ORIGINS "https://updates.velmor.invalid"
#endif

// Private-network IPv4 of the development machine (the third local development URL).
inline constexpr std::string_view kDevMachineIpv4 = VELMOR_DEV_MACHINE_IPV4;
// The service's pinned X25519 passphrase key, base64url without padding.
inline constexpr std::string_view kPassphrasePublicKeyB64 = VELMOR_PASSPHRASE_PUBLIC_KEY;
inline constexpr std::string_view kUpdaterPublicKey = VELMOR_UPDATER_PUBLIC_KEY;
inline constexpr std::string_view kUpdaterOrigins = VELMOR_UPDATER_ORIGINS;

// Credential-store services and the program's folder.
inline constexpr std::string_view kCredentialService = "velmor-client";
inline constexpr std::string_view kSwitchboardService = "velmor-kvx-local-ipc";
inline constexpr std::string_view kSwitchboardSecretEntry = "switchboard-secret-v1";
// The updater's recovery journal, an entry of kCredentialService.
inline constexpr std::string_view kUpdaterJournalEntry = "signed-updater-recovery-v1";
inline constexpr std::string_view kProgramFolderName = ".velmor";

// The desktop program: identity, window, tray and the files of its configuration folder.
inline constexpr std::string_view kProductName = "Velmorix";
inline constexpr std::string_view kAppIdentifier = "com.kaldrith.velmor";
inline constexpr std::string_view kPackageName = "velmor-app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kBackgroundArgument = "--background";
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
inline constexpr std::string_view kTrayId = "velmor-background";
inline constexpr std::string_view kTrayTooltip = "Velmorix \u2014 memory continuity";
inline constexpr std::string_view kTrayShowItemId = "show";
inline constexpr std::string_view kTrayShowItemText = "Open Velmorix";
inline constexpr std::string_view kTrayQuitItemId = "quit";
inline constexpr std::string_view kTrayQuitItemText = "Quit Velmorix";
// The adapter executable, looked for in the resource folder beside the program.
inline constexpr std::string_view kAdapterExecutableName = "velmor-client";
inline constexpr std::string_view kResourceFolderName = "resources";
// The page: its custom scheme and entry, its policy and the script message handler.
inline constexpr std::string_view kPageScheme = "velmor";
inline constexpr std::string_view kPageEntryUri = "velmor://app/index.html";
inline constexpr std::string_view kPageMessageHandler = "velmor";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'none'";

}  // namespace velmor::constants
