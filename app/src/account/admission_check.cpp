/*
 * Builds the client status after trying to open the session's vault through the account. A failure
 * to load the session, validate the gateway, find a passphrase or read the remembered account ends
 * the call with an error. The health check, the vault admission and the account fetch are softer:
 * their failures go into one shared pair, `verified` and `warning`, which become server_ok and
 * server_error of a status that is still assembled.
 */
#include "velmor/app/account/admission_check.hpp"

#include "velmor/app/account/account_action.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/app/status/status_assembly.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

Result<ClientStatus> check_admission_blocking(std::optional<SecretString> passphrase,
                                              const StatusEnvironment& environment) {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_signed_in_credentials("Sign in again."));
  const std::string default_gateway = default_gateway_of(environment);
  auto gateway = validate_gateway_url(session.gateway_url.view(), default_gateway);
  if (!gateway) return err(std::move(gateway).error());

  // The page's passphrase, else the saved one (the map is not consulted), else the account.
  if (passphrase && passphrase->empty()) passphrase.reset();
  // An empty page value was reset just above, so it counts as absent here and cannot hide the
  // saved passphrase.
  if (!passphrase && !session.vault_passphrase.empty())
    passphrase = session.vault_passphrase.clone();
  // An engaged but empty passphrase stands for admission by the account secret alone. It also
  // keeps `passphrase->view()` valid further down.
  if (!passphrase && !session.account_auth_secret.empty()) passphrase.emplace();
  if (!passphrase) return err(std::string(kNoAdmissionPassphraseText));

  auto health = check_server_health(*gateway);
  bool verified = health.ok();
  std::string warning = verified ? std::string() : health.error().message();
  StatusInputs inputs;
  VaultAdmission admission =
      unlock_vault_through_account(session, session.vault_id.view(), passphrase->view());
  // On failure inputs.admission keeps its default value and the run goes on to the account fetch.
  if (auto* failed = std::get_if<VaultAdmissionFailed>(&admission)) {
    note_verification_failure(verified, warning, "Vault admission could not be verified",
                              failed->error);
  } else {
    inputs.admission = std::move(admission);
  }
  if (auto account = authenticated_get_json(session, endpoints::kMe)) {
    // The service lists are fetched only once the account has answered.
    inputs.account = std::move(*account);
    fetch_service_lists(session, inputs, verified, warning);
  } else {
    note_verification_failure(verified, warning, "Account state could not be verified",
                              std::move(account).error());
  }
  auto remembered = load_remembered_account();
  if (!remembered) return err(std::move(remembered).error());

  inputs.gateway_url = std::move(*gateway);
  inputs.server_ok = verified;
  inputs.server_error = std::move(warning);
  // A fresh account answer decides; without one the flag kept in the session is used. Both read
  // `session`, so this must stay ahead of the move into inputs.credentials.
  inputs.primary_vault_setup_required = inputs.account
                                            ? first_vault_setup_required(*inputs.account, session)
                                            : session.primary_vault_setup_required;
  inputs.credentials = std::move(session);
  inputs.remembered = std::move(*remembered);
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  return assemble_client_status(std::move(inputs), secret);
}

}  // namespace velmor::app
