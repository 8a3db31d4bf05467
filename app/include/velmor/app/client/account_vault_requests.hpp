#pragma once
// The account and vault requests that do not fit the JSON request operations: the vault
// admission check with its account unlock, the recovery PIN requests, the upload of a vault's
// recovery capsule, and the sealing of secrets into passphrase envelopes bound to the signed-in
// account. Each request is sent once: no busy gate, no renewal on 401, no repetition.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

struct VaultAdmitted {};
// The service is at capacity and has queued this client.
struct VaultQueued {
  std::int64_t position = 0;
  std::int64_t active = 0;
  std::int64_t cap = -1;
};
struct VaultAdmissionFailed {
  ClientError error;
};
using VaultAdmission = std::variant<VaultAdmitted, VaultQueued, VaultAdmissionFailed>;

// Unlocks the vault through the account (when the session holds an account auth secret), then
// asks the service whether it serves the vault now, with a passphrase envelope when the account
// unlock did not happen.
VaultAdmission unlock_vault_through_account(const StoredCredentials& credentials,
                                            std::string_view vault_id, std::string_view passphrase);

// Asks whether the service serves the vault to `passphrase` alone: the status request with the
// passphrase's envelope, never the account unlock. A passphrase that does not open the vault is
// a failure.
VaultAdmission admit_vault_with_passphrase(const StoredCredentials& credentials,
                                           std::string_view vault_id, std::string_view passphrase);

// Nothing when admitted; else the failure, or for a queued client
// "Server is at capacity — position N in queue.".
Result<void> require_vault_admission(const StoredCredentials& credentials,
                                     std::string_view vault_id, std::string_view passphrase);

// `secret` sealed to the pinned service key for the session's account, `vault_id`, the install
// id and `label` ("<METHOD> <route template>", plus a step suffix where one request carries two).
Result<std::string> seal_passphrase_for_account(const StoredCredentials& credentials,
                                                std::string_view vault_id, std::string_view secret,
                                                std::string_view label);

// The context of an account secret sealed before a session exists.
struct AccountEnvelopeContext {
  std::string_view pinned_key;
  std::string_view account;  // the account identifier the caller signs in with
  std::string_view install_id;
  std::uint64_t unix_time = 0;
};
// Like seal_passphrase_for_account, with the account purpose word in the vault field.
Result<std::string> seal_account_password_envelope(const AccountEnvelopeContext& context,
                                                   std::string_view secret, std::string_view label);

Result<bool> verify_recovery_pin(const StoredCredentials& credentials, std::string_view pin);
Result<void> set_recovery_pin_request(const StoredCredentials& credentials, std::string_view pin);
// The set request of a session that can open its selected vault: the PIN alone in the body and
// `envelope` (the account auth secret or the vault's passphrase, sealed) in `envelope_header`.
Result<void> set_recovery_pin_with_envelope_request(const StoredCredentials& credentials,
                                                    std::string_view pin,
                                                    std::string_view envelope_header,
                                                    std::string_view envelope);
Result<void> upload_vault_capsule(const StoredCredentials& credentials, std::string_view vault_id,
                                  std::string_view vault_passphrase, std::string_view pin);

// Records a new passphrase for `vault_id` in memory (the map, and the single saved passphrase
// when it is the selected vault's and was saved); the caller stores the credentials.
void remember_vault_passphrase_change(std::string_view vault_id, std::string_view new_passphrase,
                                      StoredCredentials& credentials);

}  // namespace velmor::app
