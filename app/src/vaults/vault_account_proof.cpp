/*
 * Builds the JSON body that proves the account, either from a PIN placed in it as given or from a
 * password sealed first.
 */
#include "velmor/app/vaults/vault_account_proof.hpp"

#include <sodium.h>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/base/json_string.hpp"

namespace velmor::app {

std::optional<AccountProofKind> read_account_proof_kind(std::string_view kind) {
  if (kind == "pin") return AccountProofKind::pin;
  if (kind == "password") return AccountProofKind::password;
  return std::nullopt;
}

Result<SecretString> account_proof_body(const StoredCredentials& session, AccountProofKind kind,
                                        std::string_view vault_id, std::string_view secret,
                                        std::string_view label) {
  // The vault id and label are used only for sealing, so this branch ignores them.
  if (kind == AccountProofKind::pin) return secret_json_object({{"passcode", secret}});
  VELMOR_ASSIGN_OR_RETURN(std::string sealed_text,
                          seal_passphrase_for_account(session, vault_id, secret, label));
  SecretString body = secret_json_object({{"account_password_envelope", sealed_text}});
  // The wipe must follow the building of the body, which reads this text. sodium_memzero is not
  // optimized away, as a plain clear before destruction could be.
  sodium_memzero(sealed_text.data(), sealed_text.size());
  return body;
}

}  // namespace velmor::app
