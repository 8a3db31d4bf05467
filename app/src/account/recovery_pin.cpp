/*
 * Sets and verifies the recovery PIN for the stored session. Setting picks the strongest proof at
 * hand: the account secret, then the saved passphrase of the selected vault, then the session
 * alone. When a saved passphrase proves the change, a capsule is also uploaded under the new PIN
 * for each listed vault whose passphrase is saved. A successful set ends by collecting the client
 * status.
 */
#include "velmor/app/account/recovery_pin.hpp"

#include <sodium.h>

#include <optional>
#include <string>

#include "velmor/app/account/saved_vault_passphrase.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kSetPinLabel = "POST /api/v1/auth/passcode";

// Turns a missing session into an error with the caller's text, so callers get a record they can
// use directly.
Result<StoredCredentials> load_signed_in(std::string_view signed_out_text) {
  VELMOR_ASSIGN_OR_RETURN(auto loaded, load_stored_credentials());
  if (!loaded) return err(std::string(signed_out_text));
  return std::move(*loaded);
}

// Sends the set request with `secret` sealed for the selected vault in `header_name`.
Result<void> set_pin_proved_by(const StoredCredentials& session, std::string_view pin,
                               std::string_view secret, std::string_view header_name) {
  // The secret may be the account's or the vault's, but it is sealed for the selected vault either
  // way; the header name tells the service which one it is.
  auto sealed = seal_passphrase_for_account(session, session.vault_id.view(), secret, kSetPinLabel);
  if (!sealed) return err(std::move(sealed).error());
  const SecretString envelope(*sealed);
  // The plain copy is zeroed before the request is sent.
  sodium_memzero(sealed->data(), sealed->size());
  return set_recovery_pin_with_envelope_request(session, pin, header_name, envelope.view());
}

}  // namespace

Result<void> upload_saved_vault_capsules(const StoredCredentials& session, std::string_view pin) {
  VELMOR_ASSIGN_OR_RETURN(auto vaults, fetch_vault_list(session));
  for (const ClientVaultSummary& vault : vaults) {
    std::optional<SecretString> passphrase = saved_vault_passphrase(session, vault.id);
    // A vault without a saved passphrase is skipped, not reported. With three vaults and none
    // saved for the second, the first and third are uploaded.
    if (!passphrase) continue;
    // The first failed upload ends the loop, and capsules already uploaded stay.
    VELMOR_RETURN_IF_ERROR(upload_vault_capsule(session, vault.id, passphrase->view(), pin));
  }
  return {};
}

Result<ClientStatus> set_recovery_pin(std::string_view pin, const StatusEnvironment& environment) {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_signed_in(kSetPinSignedOutText));
  const bool has_vault = !session.vault_id.empty();
  std::optional<SecretString> saved;
  // The saved passphrase is looked up only when there is no account secret, so at most one of the
  // two proofs below applies.
  if (has_vault && session.account_auth_secret.empty()) {
    saved = saved_vault_passphrase(session, session.vault_id.view());
  }

  if (has_vault && !session.account_auth_secret.empty()) {
    VELMOR_RETURN_IF_ERROR(set_pin_proved_by(session, pin, session.account_auth_secret.view(),
                                             endpoints::kAccountKeyEnvelopeHeader));
  } else if (saved) {
    VELMOR_RETURN_IF_ERROR(
        set_pin_proved_by(session, pin, saved->view(), endpoints::kVaultPassphraseHeader));
    // The PIN is changed on the service now; a failed capsule does not undo that.
    if (auto capsules = upload_saved_vault_capsules(session, pin); !capsules) {
      // The message is copied out first, because the next line moves the error away.
      std::string text = std::string(kCapsulesIncompletePrefix) + capsules.error().message();
      return err(std::move(capsules).error().context(std::move(text)));
    }
  } else {
    // Reached without a selected vault, or with one for which neither secret is held; the PIN then
    // goes out without an envelope.
    VELMOR_RETURN_IF_ERROR(set_recovery_pin_request(session, pin));
  }
  return collect_client_status(std::nullopt, environment);
}

Result<bool> verify_stored_recovery_pin(std::string_view pin) {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_signed_in(kVerifyPinSignedOutText));
  // A PIN that does not match should be told apart from a failed check: the first is a value, the
  // second an error.
  return verify_recovery_pin(session, pin);
}

}  // namespace velmor::app
