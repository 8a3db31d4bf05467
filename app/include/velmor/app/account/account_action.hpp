#pragma once
// Sign-in and registration: one action that checks the input, registers a fresh installation
// key, sends the e-mail with the derived account auth secret and the password sealed to the
// service's pinned key, checks that the tokens belong to the account the service describes,
// stores the new session (merging what the previous session of the same account saved),
// prepares the account's routing file, verifies the lists and the vault admission, and returns
// the status. What happens to the bridge afterwards is the commands' business.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/account/legal_acceptance.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kLegalAcceptanceRequiredText =
    "Confirm that you are at least 18, have reached the legal age of adulthood where you live, and "
    "accept the current Terms of Service and EULA before creating an account. Update Velmor if "
    "this confirmation is unavailable.";
inline constexpr std::string_view kAccountIdentityMismatchText =
    "The server returned a different account identity. Your saved account was not replaced.";

enum class AccountOperation { login, registration };

struct AccountActionRequest {
  AccountOperation operation = AccountOperation::login;
  std::string email;                // as the page sent it
  SecretString passphrase;          // the account password as typed, never trimmed
  std::optional<SecretString> pin;  // registration only
  std::string gateway_url;          // empty: the built-in service
  bool remember_passphrase = false;
  std::optional<std::string> username;              // registration only
  std::optional<LegalAcceptance> legal_acceptance;  // registration only
  std::uint64_t epoch = 0;                          // the account epoch the caller kept
};

// Consumes `request`; every secret in it is wiped on every path. `environment` gives the
// built-in service address (for an empty gateway URL) and the switchboard secret source.
Result<ClientStatus> run_account_action(AccountActionRequest request,
                                        const StatusEnvironment& environment);

// `session` when it has the same gateway (trailing `/` ignored) and its access token the same
// account identity; none otherwise (a dropped session is wiped).
std::optional<StoredCredentials> same_account_session(std::optional<StoredCredentials> session,
                                                      std::string_view gateway_url,
                                                      std::string_view account_identity);

// GET /api/v1/me sent once with the session's bearer token and proof: no busy gate, no renewal.
Result<nlohmann::json> fetch_me(const StoredCredentials& session);

// Whether the first vault still has to be set up: the account reply's
// `primary_vault_initialized` when it is a boolean, else the session's flag.
bool first_vault_setup_required(const nlohmann::json& account, const StoredCredentials& session);

}  // namespace velmor::app
