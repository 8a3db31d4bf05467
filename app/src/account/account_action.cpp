/*
 * Carries a sign-in or a registration from typed input to a finished client status. Input is
 * checked first, then a new installation key signs one request whose reply gives the tokens, and
 * these become a session that the later service calls use. The account record must name the same
 * account as the tokens before anything of the session is persisted. Vault state is restored
 * before the session is saved, and the routing file follows the save, since both need the
 * account's vault list. Health, list and admission problems become a warning in the status, while
 * failures in the other steps end the action with an error.
 */
#include "velmor/app/account/account_action.hpp"

#include <sodium.h>

#include <chrono>
#include <vector>

#include "velmor/app/account/saved_vault_passphrase.hpp"
#include "velmor/app/account/sign_in_persistence.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/app/status/status_assembly.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/text_case.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/crypto/account_auth_secret.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/service/service_url.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

// These texts end the action before any key is generated or any request is sent.
constexpr std::string_view kEmailRequiredText = "Email is required";
constexpr std::string_view kShortPasswordText =
    "New account passphrases must be at least 8 characters.";
constexpr std::string_view kPasswordRequiredText = "Passphrase is required.";
// This prefix and the two after it end in a colon and a space because the message of the
// underlying error is appended to them directly. The joined text is then set as context on that
// same error instead of replacing it.
constexpr std::string_view kAccountUnverifiedPrefix =
    "Credentials were accepted, but Velmor could not verify the account state: ";
constexpr std::string_view kVaultAccessRecoveryPrefix =
    "Your account was verified, but saved vault access needs recovery: ";
constexpr std::string_view kRoutingNotRestoredPrefix =
    "Signed in, but saved app connections could not be restored: ";
// Label and text go together into note_verification_failure, so a routing problem shows up as a
// warning in the status and does not undo the sign-in.
constexpr std::string_view kRoutingLabel = "Local MCP routing state could not be authenticated";
constexpr std::string_view kRoutingText =
    "vault routing is disabled until the local routing state is repaired";
// Compared with a count of Unicode scalar values, not with a byte length.
constexpr std::size_t kMinRegistrationPasswordLength = 8;

// An absent acceptance gives false. The version must equal the current one exactly, so an
// acceptance of any other version does not count even with both flags set.
bool legal_acceptance_valid(const std::optional<LegalAcceptance>& acceptance) {
  return acceptance && acceptance->terms_version.view() == kCurrentTermsVersion &&
         acceptance->terms_accepted && acceptance->adult_attested;
}

// The request body, keys in their fixed order, written into wiped memory.
SecretString account_request_body(std::string_view email, std::string_view password_envelope,
                                  std::string_view account_auth_secret, const InstallationKey& key,
                                  const AccountActionRequest& request) {
  // The JSON is built by hand so that the secrets in it go straight into the SecretString. Member
  // names and punctuation are fixed text, and each string value passes through append_json_string,
  // which must stay so for quotes and backslashes in user input to remain valid JSON.
  SecretString body("{\"email\":");
  append_json_string(body, email);
  body.append(",\"password_envelope\":");
  append_json_string(body, password_envelope);
  // The member called passphrase carries the derived account auth secret. The typed password
  // itself travels only inside the sealed envelope.
  body.append(",\"passphrase\":");
  append_json_string(body, account_auth_secret);
  body.append(",\"install_id\":");
  append_json_string(body, key.install_id());
  body.append(",\"install_public_key\":");
  append_json_string(body, base64url_encode(key.public_key()));
  // A pin is written whenever it is set, even if it is empty, whereas an empty username below is
  // left out as if it had not been given.
  if (request.pin) {
    body.append(",\"pin\":");
    append_json_string(body, request.pin->view());
  }
  if (request.username && !request.username->empty()) {
    body.append(",\"username\":");
    append_json_string(body, *request.username);
  }
  // Written for either operation when present, with the flags as they are. The check that they are
  // all true is made by run_account_action, and only for registration.
  if (request.legal_acceptance) {
    body.append(",\"legal_acceptance\":{\"terms_version\":");
    append_json_string(body, request.legal_acceptance->terms_version.view());
    body.append(",\"terms_accepted\":");
    body.append(request.legal_acceptance->terms_accepted ? "true" : "false");
    body.append(",\"adult_attested\":");
    body.append(request.legal_acceptance->adult_attested ? "true" : "false");
    body.push_back('}');
  }
  body.push_back('}');
  return body;
}

// Seals the password, signs and sends the request once; the token reply.
Result<AuthTokens> post_account_request(const AccountActionRequest& request,
                                        std::string_view gateway, std::string_view email,
                                        std::string_view account_auth_secret,
                                        const InstallationKey& key) {
  // The key the envelope is sealed to comes first: without it the password cannot be sealed, and
  // nothing is sent.
  auto pinned = pinned_passphrase_public_key();
  if (!pinned) return err(std::move(pinned).error());
  // Registration binds the envelope to the e-mail's full lower case, sign-in to the e-mail with
  // A to Z lowered, as the service lowers it.
  std::string bound_email;
  // The two forms differ outside ASCII: "ÉA" is bound as "éa" for registration but as "Éa" for
  // sign-in. Only the envelope uses the lowered form, while the request body keeps the e-mail as
  // typed.
  if (request.operation == AccountOperation::registration) {
    auto lowered = full_lowercase(email);
    if (!lowered) return err(std::string("e-mail address is not valid UTF-8"));
    bound_email = std::move(*lowered);
  } else {
    bound_email = ascii_lowercase(email);
  }
  // The time is part of the envelope's context, so a clock that gives no valid Unix time stops the
  // request here.
  const auto now = unix_time_now();
  if (!now) return err(std::string("system clock is before Unix epoch"));
  const std::string_view path = request.operation == AccountOperation::registration
                                    ? endpoints::kRegister
                                    : endpoints::kLogin;
  // The label holds the method and the path, so an envelope sealed for sign-in carries a different
  // label from one sealed for registration. It must name the same path as the call below.
  const std::string label = "POST " + std::string(path);
  auto envelope =
      seal_account_password_envelope(AccountEnvelopeContext{.pinned_key = *pinned,
                                                            .account = bound_email,
                                                            .install_id = key.install_id(),
                                                            .unix_time = *now},
                                     request.passphrase.view(), label);
  if (!envelope) return err(std::move(envelope).error());
  SecretString envelope_text(*envelope);
  sodium_memzero(envelope->data(), envelope->capacity());

  // The body carries the same install_id that the envelope was sealed with and that signs the
  // call; all three come from `key`.
  SecretString body =
      account_request_body(email, envelope_text.view(), account_auth_secret, key, request);
  // No session exists yet, so the call is proved with the installation key alone and names the
  // unbound session family.
  auto call = ServiceCall::installation_proved("POST", path, gateway, key, kUnboundSessionFamily,
                                               std::move(body));
  if (!call) return err(std::move(call).error());
  // The reply is read as secret text because it holds the tokens.
  auto text =
      reply_secret_text(with_credential_refusal(send_service_call(*call), kSignInRefusedText));
  if (!text) return err(std::move(text).error());
  return read_auth_tokens(text->view());
}

// The session the sign-in stores: the tokens, the new installation, and the passphrases the
// previous session of the same account kept.
Result<StoredCredentials> new_session(const AccountActionRequest& request, std::string_view email,
                                      std::string_view gateway, SecretString account_auth_secret,
                                      const InstallationKey& key, AuthTokens tokens,
                                      const std::optional<StoredCredentials>& previous) {
  // The private key has to go into the session, as the key object itself does not outlive the
  // action.
  auto seed = export_installation_private_key(key);
  if (!seed) return err(std::move(seed).error());
  StoredCredentials session;
  session.email = SecretString(email);
  session.gateway_url = SecretString(gateway);
  session.access_token = std::move(tokens.access_token);
  session.refresh_token = std::move(tokens.refresh_token);
  session.account_auth_secret = std::move(account_auth_secret);
  session.install_id = SecretString(key.install_id());
  session.install_private_key = std::move(*seed);
  session.vault_id = std::move(tokens.vault_id);
  // `previous` has already been limited to the same account and gateway by same_account_session,
  // so no other account's passphrases can be carried over. The passphrase is looked up for the
  // vault named by the new tokens, which may differ from the vault the old session had selected.
  // Without a previous session both fields stay empty.
  if (previous) {
    if (auto saved = saved_vault_passphrase(*previous, session.vault_id.view())) {
      session.vault_passphrase = std::move(*saved);
    }
    session.vault_passphrases = clone_passphrase_map(previous->vault_passphrases);
  }
  // This is only the starting value: first_vault_setup_required prefers what the account record
  // says.
  session.primary_vault_setup_required = request.operation == AccountOperation::registration;
  return session;
}

// Keeps the order of the service's list, and an empty list gives an empty result.
std::vector<std::string> account_vault_ids(const std::vector<ClientVaultSummary>& vaults) {
  std::vector<std::string> ids;
  ids.reserve(vaults.size());
  for (const auto& vault : vaults) ids.push_back(vault.id);
  return ids;
}

}  // namespace

// The service's answer wins over the session's own flag, and it is inverted:
// primary_vault_initialized true means that no setup is required. If the record is not an object,
// or the member is missing or not a boolean (null, for example), the session's flag decides.
bool first_vault_setup_required(const json& account, const StoredCredentials& session) {
  if (account.is_object()) {
    auto it = account.find("primary_vault_initialized");
    if (it != account.end() && it->is_boolean()) return !it->get<bool>();
  }
  return session.primary_vault_setup_required;
}

// Two sessions belong together when gateway and token subject both match. The e-mail is not
// compared, so a changed address does not separate them. The session is taken by value and handed
// back by move, since it holds secrets.
std::optional<StoredCredentials> same_account_session(std::optional<StoredCredentials> session,
                                                      std::string_view gateway_url,
                                                      std::string_view account_identity) {
  if (!session) return std::nullopt;
  // Trailing slashes do not count: a gateway stored with a final "/" matches the same one without
  // it.
  if (without_trailing_slashes(session->gateway_url.view()) !=
      without_trailing_slashes(gateway_url)) {
    return std::nullopt;
  }
  // A stored token whose subject cannot be read is treated as belonging to another account, not as
  // an error.
  auto subject = token_subject(session->access_token.view());
  if (!subject || *subject != account_identity) return std::nullopt;
  return session;
}

// Sent with Sending::once and proved by the given session, which here need not be the stored one:
// run_account_action calls this before its new session is saved.
Result<json> fetch_me(const StoredCredentials& session) {
  return reply_json(send_service_call(
      ServiceCall::session_proved("GET", endpoints::kMe, session, Sending::once)));
}

// Blocks on network and file work, so the command entries run it on the blocking pool. The request
// is taken by value and must live to the end, because its passphrase is used again for the second
// secret derivation and for persistence.
Result<ClientStatus> run_account_action(AccountActionRequest request,
                                        const StatusEnvironment& environment) {
  const bool registration = request.operation == AccountOperation::registration;
  // Registration needs the legal terms accepted.
  if (registration && !legal_acceptance_valid(request.legal_acceptance)) {
    return err("validation error: " + std::string(kLegalAcceptanceRequiredText));
  }
  // The service address.
  const std::string default_gateway = default_gateway_of(environment);
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  // From here on only the validated address is used, for the request, the session and the health
  // check alike.
  auto validated = validate_gateway_url(request.gateway_url, default_gateway);
  if (!validated) return err(std::move(validated).error());
  const std::string gateway = std::move(*validated);
  // The e-mail as typed, trimmed.
  const std::string typed_email(trim_unicode_whitespace(request.email));
  // Input of nothing but white space is empty after trimming and is refused here.
  if (typed_email.empty()) return err(std::string(kEmailRequiredText));
  // The password: long enough to register, present to sign in.
  if (registration) {
    // Seven two-byte letters take 14 bytes but count as 7, so they are refused; eight of them
    // pass.
    if (count_scalar_values(request.passphrase.view()) < kMinRegistrationPasswordLength) {
      return err(std::string(kShortPasswordText));
    }
  } else if (request.passphrase.empty()) {
    return err(std::string(kPasswordRequiredText));
  }
  // A fresh installation for every sign-in.
  const std::shared_ptr<InstallationKey> key = generate_installation_key();
  // The account auth secret of the typed e-mail and password.
  SecretString auth_secret = derive_account_auth_secret(typed_email, request.passphrase.view());
  // The sealed password, signed and sent once; the token reply.
  auto tokens = post_account_request(request, gateway, typed_email, auth_secret.view(), *key);
  if (!tokens) return err(std::move(tokens).error());
  // The account the tokens name.
  auto identity = token_subject(tokens->access_token.view());
  // The subject of the new access token is the identity that the previous session, the account
  // record and the saved sign-in are all tied to.
  if (!identity) return err(std::move(identity).error());
  // The stored session of the same account; an unreadable one counts as none.
  std::optional<StoredCredentials> previous;
  // Losing an unreadable session costs only the vault passphrases it held; the sign-in itself goes
  // on.
  if (auto loaded = load_stored_credentials(); loaded && loaded->has_value()) {
    previous = same_account_session(std::move(*loaded).value(), gateway, *identity);
  }
  // The new session.
  auto built = new_session(request, typed_email, gateway, std::move(auth_secret), *key,
                           std::move(*tokens), previous);
  // The old session's secrets are released as soon as new_session has taken what it needs, before
  // its result is checked, so the error path drops them too.
  previous.reset();
  if (!built) return err(std::move(built).error());
  StoredCredentials session = std::move(*built);
  // The account record, read with the new session.
  auto account = fetch_me(session);
  if (!account) {
    std::string text = std::string(kAccountUnverifiedPrefix) + account.error().message();
    return err(std::move(account).error().context(std::move(text)));
  }
  // The record must name the tokens' account; its e-mail is the one kept.
  const auto id = account->is_object() ? account->find("id") : account->end();
  // A missing id, an id that is not a string and a different id all end the action, before the
  // vault state is restored or the session saved.
  if (!account->is_object() || id == account->end() || !id->is_string() ||
      id->get_ref<const std::string&>() != *identity) {
    return err(std::string(kAccountIdentityMismatchText));
  }
  // Without a string e-mail in the record, the typed e-mail and the secret derived from it stay in
  // the session.
  if (auto reply_email = account->find("email");
      reply_email != account->end() && reply_email->is_string()) {
    const std::string& service_email = reply_email->get_ref<const std::string&>();
    session.email = SecretString(service_email);
    // The e-mail is an input of the derivation, so the secret must be derived again whenever the
    // session's e-mail is replaced; otherwise the two would not belong together.
    session.account_auth_secret =
        derive_account_auth_secret(service_email, request.passphrase.view());
  }
  // The account's vaults.
  auto listed = fetch_vault_list(session);
  // The list is required: the vault state, the persisted sign-in and the routing file below all
  // take these ids.
  if (!listed) return err(std::move(listed).error());
  const std::vector<std::string> vault_ids = account_vault_ids(*listed);
  // The account's vault state on this device, for those vaults.
  if (auto restored = restore_account_vault_state(session, vault_ids); !restored) {
    std::string text = std::string(kVaultAccessRecoveryPrefix) + restored.error().message();
    return err(std::move(restored).error().context(std::move(text)));
  }
  // The session saved, and the sign-in remembered when asked.
  const SignInPersistence persistence{.epoch = request.epoch,
                                      .account_identity = *identity,
                                      .remember_passphrase = request.remember_passphrase,
                                      .gateway_url = gateway,
                                      .password = request.passphrase.view()};
  // The last step that can refuse the sign-in without leaving it stored. An error returned after
  // this line reaches the user although the session has already been saved, which is why the
  // routing text begins with "Signed in, but".
  VELMOR_RETURN_IF_ERROR(persist_sign_in(persistence, session, vault_ids));
  // The routing file for the account's vaults.
  if (auto ensured = ensure_routing_file(session.vault_id.view(), vault_ids, secret); !ensured) {
    std::string text = std::string(kRoutingNotRestoredPrefix) + ensured.error().message();
    return err(std::move(ensured).error().context(std::move(text)));
  }
  // Service health.
  auto health = check_server_health(gateway);
  // A service that fails the health check does not fail the action. `verified` then holds back the
  // list and admission steps, and the warning explains it in the status.
  bool verified = health.ok();
  std::string warning = verified ? std::string() : health.error().message();
  // The routing state saved; its own error is dropped: the warning says what it means for the
  // user.
  if (!persist_routing_state(session.vault_id.view(), secret)) {
    // The health result and the routing problem share one flag and one warning, so this has to
    // come after the health check has set them.
    note_verification_failure(verified, warning, kRoutingLabel,
                              ClientError(std::string(kRoutingText)));
  }
  StatusInputs inputs;
  // The vault and message lists, while the service answers.
  if (verified) {
    fetch_service_lists(session, inputs, verified, warning);
  }
  // Whether the first vault is still to be set up.
  inputs.primary_vault_setup_required = first_vault_setup_required(*account, session);
  // The selected vault admitted, with its saved passphrase or the account auth secret.
  if (verified && !inputs.primary_vault_setup_required) {
    // A saved passphrase is preferred. Without one, an account auth secret in the session allows
    // an attempt with an empty passphrase, which lets the account alone unlock the vault. With
    // neither, no admission is tried and the status carries none.
    std::optional<SecretString> passphrase =
        saved_vault_passphrase(session, session.vault_id.view());
    if (!passphrase && !session.account_auth_secret.empty()) passphrase.emplace();
    if (passphrase) {
      VaultAdmission admission =
          unlock_vault_through_account(session, session.vault_id.view(), passphrase->view());
      // Only the failed alternative becomes a warning; every other outcome is passed on for the
      // status to interpret.
      if (auto* failed = std::get_if<VaultAdmissionFailed>(&admission)) {
        note_verification_failure(verified, warning, "Vault admission could not be verified",
                                  failed->error);
      } else {
        inputs.admission = std::move(admission);
      }
    }
  }
  // The remembered sign-in.
  auto remembered = load_remembered_account();
  if (!remembered) return err(std::move(remembered).error());
  // The status from all of it.
  inputs.gateway_url = gateway;
  // This is the combined result of the checks above, not just the health check, so it can be false
  // while the service is reachable.
  inputs.server_ok = verified;
  inputs.server_error = std::move(warning);
  // The session is moved only here because the list, setup and admission steps above still read
  // it.
  inputs.credentials = std::move(session);
  inputs.remembered = std::move(*remembered);
  inputs.account = std::move(*account);
  return assemble_client_status(std::move(inputs), secret);
}

}  // namespace velmor::app
