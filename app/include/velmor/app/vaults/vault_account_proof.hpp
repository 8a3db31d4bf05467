#pragma once
// The proof of control over the account that vault deletion and reset send in their body: the
// recovery PIN as typed, or the account password sealed for the vault. The proof kind comes from
// the page and is matched exactly, letter case included.

#include <optional>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kChooseAccountProofText =
    "Choose account PIN or account password.";

enum class AccountProofKind { pin, password };

// "pin" or "password"; none for any other text.
std::optional<AccountProofKind> read_account_proof_kind(std::string_view kind);

// The compact one-member body: `passcode` holding `secret` unchanged, or
// `account_password_envelope` holding `secret` sealed for the account with `vault_id` as scope
// and `label` as context. Fails with the sealing error's text.
Result<SecretString> account_proof_body(const StoredCredentials& session, AccountProofKind kind,
                                        std::string_view vault_id, std::string_view secret,
                                        std::string_view label);

}  // namespace velmor::app
