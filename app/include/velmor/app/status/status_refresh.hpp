#pragma once
// The status refresh: a fresh ClientStatus built from the local sign-in and the service's
// health, account, vault, message and release replies. A failed verification step becomes a
// warning inside the status; only a broken local store, an unusable gateway URL, a change of
// account while loading and a broken routing state fail it. When the chosen gateway is down but
// the built-in default answers, the stored sign-in and remembered account move to the default.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/service_lists.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor::app {

inline constexpr std::string_view kStatusEpochChangedText =
    "Account state changed while status was loading. Retry shortly.";

// What the refresh runs against. The program uses the defaults; tests point the built-in
// default gateway at a stand-in and hand in a switchboard secret.
struct StatusEnvironment {
  std::string default_gateway_url;             // empty: the build's default
  SwitchboardSecretSource switchboard_secret;  // empty: the program's secret
};

// The environment's switchboard secret source, or the program's when it names none.
SwitchboardSecretSource switchboard_secret_of(const StatusEnvironment& environment);
// The environment's built-in service address, or the build's when it names none.
std::string default_gateway_of(const StatusEnvironment& environment);

// `requested_gateway_url` counts only when no sign-in is stored or remembered.
Result<ClientStatus> collect_client_status(
    std::optional<std::string_view> requested_gateway_url = std::nullopt,
    const StatusEnvironment& environment = {});

// Healthy only on HTTP 200 from GET {gateway}/health (no credentials); else the reason.
Status<> check_server_health(std::string_view gateway_url);

// Clears `verified` and appends "{label}: {error's text}" to `warning` ("; " between entries).
void note_verification_failure(bool& verified, std::string& warning, std::string_view label,
                               const ClientError& error);

Result<std::vector<ClientVaultSummary>> fetch_vault_list(const StoredCredentials& credentials);
Result<std::vector<ClientUserMessage>> fetch_user_messages(const StoredCredentials& credentials);

struct StatusInputs;
// Reads the vault list and the user's messages into `inputs`; each one that fails is noted in
// `warning` under its label ("Vault list could not be verified", "Message list could not be
// verified") and clears `verified`.
void fetch_service_lists(const StoredCredentials& credentials, StatusInputs& inputs, bool& verified,
                         std::string& warning);

// Under the session refresh lock: moves the stored sign-in to `gateway_url` when it is still
// the same sign-in as `current`, and returns the saved record.
Result<StoredCredentials> move_credentials_to_gateway(const StoredCredentials& current,
                                                      std::string_view gateway_url);
// Under the session refresh lock: moves the remembered account when it is still `current`.
Result<void> move_remembered_account_to_gateway(const RememberedAccount& current,
                                                std::string_view gateway_url);

}  // namespace velmor::app
