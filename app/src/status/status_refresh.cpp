#include "velmor/app/status/status_refresh.hpp"

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/status/active_release_check.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/app/status/status_assembly.hpp"
#include "velmor/base/text_case.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

// Whether the first vault still has to be set up.
bool setup_required(const std::optional<StoredCredentials>& creds, bool account_failed,
                    const std::optional<json>& account) {
  if (!creds) return false;
  if (account_failed) return creds->primary_vault_setup_required;
  if (!account || !account->is_object() || account->empty()) return false;
  auto it = account->find("primary_vault_initialized");
  if (it != account->end() && it->is_boolean()) return !it->get<bool>();
  return creds->primary_vault_setup_required;
}

// Whether a failed account request means that the service refused the stored session: it
// answered 401 (after the renewal) or 403, or the session could not be renewed and the user has
// to sign in again. Anything else (no connection, a 5xx, a 429, the busy gate, a reply that could
// not be read) is an outage: the user stays signed in and the page keeps what it knew.
bool session_refused(const ClientError& error) {
  if (const ClientError* service = error.find(ErrorSource::service)) {
    const int status = service->code();
    if (status == 401 || status == 403) return true;
  }
  if (error.holds(ErrorSource::http)) return false;
  return ascii_lowercase(error.message()).find("sign in again") != std::string::npos;
}

}  // namespace

void note_verification_failure(bool& verified, std::string& warning, std::string_view label,
                               const ClientError& error) {
  verified = false;
  std::string entry = std::string(label) + ": " + error.message();
  if (warning.empty()) {
    warning = std::move(entry);
  } else {
    warning += "; " + entry;
  }
}

void fetch_service_lists(const StoredCredentials& credentials, StatusInputs& inputs, bool& verified,
                         std::string& warning) {
  if (auto vaults = fetch_vault_list(credentials)) {
    inputs.vaults = std::move(*vaults);
  } else {
    note_verification_failure(verified, warning, "Vault list could not be verified",
                              vaults.error());
  }
  if (auto messages = fetch_user_messages(credentials)) {
    inputs.messages = std::move(*messages);
  } else {
    note_verification_failure(verified, warning, "Message list could not be verified",
                              messages.error());
  }
}

Status<> check_server_health(std::string_view gateway_url) {
  VELMOR_ASSIGN_OR_RETURN(const HttpResponse reply,
                          reply_response(send_service_call(
                              ServiceCall::unproved("GET", endpoints::kHealth, gateway_url))));
  if (reply.status == 200) return {};
  return err(ClientError(ErrorSource::service, static_cast<int>(reply.status),
                         "Health check returned HTTP " + std::to_string(reply.status)));
}

Result<std::vector<ClientVaultSummary>> fetch_vault_list(const StoredCredentials& credentials) {
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json reply,
                          authenticated_get_json(credentials, endpoints::kVaults));
  return read_vault_list(reply);
}

Result<std::vector<ClientUserMessage>> fetch_user_messages(const StoredCredentials& credentials) {
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json reply,
                          authenticated_get_json(credentials, endpoints::kMessages));
  return read_user_messages(reply);
}

Result<StoredCredentials> move_credentials_to_gateway(const StoredCredentials& current,
                                                      std::string_view gateway_url) {
  return update_session_if_unchanged(current, [gateway_url](StoredCredentials& reloaded) {
    set_credentials_gateway_url(reloaded, gateway_url);
  });
}

Result<void> move_remembered_account_to_gateway(const RememberedAccount& current,
                                                std::string_view gateway_url) {
  VELMOR_ASSIGN_OR_RETURN(auto lock, acquire_session_refresh_lock());
  VELMOR_ASSIGN_OR_RETURN(auto loaded, load_remembered_account());
  if (!loaded.has_value()) return {};
  RememberedAccount& reloaded = *loaded;
  if (reloaded.email.view() != current.email.view() ||
      reloaded.gateway_url.view() != current.gateway_url.view()) {
    return {};
  }
  reloaded.gateway_url = SecretString(gateway_url);
  VELMOR_RETURN_IF_ERROR(save_remembered_account(reloaded));
  return {};
}

SwitchboardSecretSource switchboard_secret_of(const StatusEnvironment& environment) {
  return environment.switchboard_secret ? environment.switchboard_secret
                                        : program_switchboard_secret();
}

std::string default_gateway_of(const StatusEnvironment& environment) {
  return environment.default_gateway_url.empty() ? velmor::default_gateway_url()
                                                 : environment.default_gateway_url;
}

Result<ClientStatus> collect_client_status(std::optional<std::string_view> requested_gateway_url,
                                           const StatusEnvironment& environment) {
  const std::string default_gateway = default_gateway_of(environment);
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  // The account epoch this refresh belongs to.
  const std::uint64_t epoch = account_epoch();

  // The local sign-in and the remembered account.
  VELMOR_ASSIGN_OR_RETURN(std::optional<StoredCredentials> creds, load_stored_credentials());
  VELMOR_ASSIGN_OR_RETURN(std::optional<RememberedAccount> remembered, load_remembered_account());

  // The gateway: the stored one, else the remembered one, else the requested one.
  std::string_view chosen;
  if (creds) {
    chosen = creds->gateway_url.view();
  } else if (remembered) {
    chosen = remembered->gateway_url.view();
  } else if (requested_gateway_url) {
    chosen = *requested_gateway_url;
  }
  VELMOR_ASSIGN_OR_RETURN(std::string gateway, validate_gateway_url(chosen, default_gateway));

  // Health, with the built-in default as the fallback service.
  auto health = check_server_health(gateway);
  bool server_ok = health.ok();
  std::string server_error = server_ok ? std::string() : health.error().message();
  if (!server_ok && gateway != default_gateway && check_server_health(default_gateway).ok()) {
    server_ok = true;
    server_error.clear();
    gateway = default_gateway;
    if (creds) {
      // Best effort: the refresh goes on with the default in memory whatever the move says.
      (void)move_credentials_to_gateway(*creds, gateway);
      set_credentials_gateway_url(*creds, gateway);
    }
    if (remembered) {
      (void)move_remembered_account_to_gateway(*remembered, gateway);
      remembered->gateway_url = SecretString(gateway);
    }
  }

  StatusInputs inputs;
  bool account_failed = false;
  if (creds) {
    // The account record, then the lists (skipped when the account failed).
    auto account = authenticated_get_json(*creds, endpoints::kMe);
    if (!account) {
      account_failed = true;
      server_error = "Account state could not be verified: " + account.error().message();
      if (!session_refused(account.error())) {
        // The session stands; the service is what cannot be used right now.
        inputs.session_kept_offline = true;
        server_ok = false;
      }
    } else {
      inputs.account = std::move(*account);
      fetch_service_lists(*creds, inputs, server_ok, server_error);
    }
    // The release check runs whenever a sign-in is stored.
    ReleaseCheck release = check_active_release(*creds);
    inputs.release = std::move(release.release);
    inputs.update_error = std::move(release.update_error);
  }

  // Whether the first vault is still to be set up.
  inputs.primary_vault_setup_required = setup_required(creds, account_failed, inputs.account);

  // A sign-in, sign-out or account change since the refresh began makes it stale.
  if (account_epoch() != epoch) return err(std::string(kStatusEpochChangedText));

  // The status from all of it.
  inputs.gateway_url = std::move(gateway);
  inputs.server_ok = server_ok;
  inputs.server_error = std::move(server_error);
  inputs.credentials = std::move(creds);
  inputs.remembered = std::move(remembered);
  return assemble_client_status(std::move(inputs), secret);
}

}  // namespace velmor::app
