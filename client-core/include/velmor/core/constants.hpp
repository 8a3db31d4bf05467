#pragma once
// Build-time constants that the service, the adapter or the stored files share with this
// program: domain-separation labels, the service identity, credential-store names and the
// program folder. They are part of the wire and storage contract: each one is spelled here and
// nowhere else, and none changes once it has shipped. The desktop shell's own names are in
// velmor/app/shell/shell_constants.hpp.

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
// installed version and the release target are in build_info.hpp, the keys the build trusts in
// build_keys.hpp.
#ifndef VELMOR_DEV_MACHINE_IPV4
#define VELMOR_DEV_MACHINE_IPV4 "192.168.0.10"
#endif

// Private-network IPv4 of the development machine (the third local development URL).
inline constexpr std::string_view kDevMachineIpv4 = VELMOR_DEV_MACHINE_IPV4;

// Credential-store services and the program's folder.
inline constexpr std::string_view kCredentialService = "velmor-client";
inline constexpr std::string_view kSwitchboardService = "velmor-kvx-local-ipc";
inline constexpr std::string_view kSwitchboardSecretEntry = "switchboard-secret-v1";
// The updater's recovery journal, an entry of kCredentialService.
inline constexpr std::string_view kUpdaterJournalEntry = "signed-updater-recovery-v1";
inline constexpr std::string_view kProgramFolderName = ".velmor";

}  // namespace velmor::constants
