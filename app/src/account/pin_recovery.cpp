/*
 * Holds the two uses of the recovery PIN that go straight to the service: resetting the account
 * password without a session, and unlocking a vault with one. The reset checks its input locally,
 * makes a fresh installation key, seals the PIN and the new password separately, and sends both in
 * one request proved by that key. The unlock loads the stored session and lets it prove the
 * request.
 */
#include "velmor/app/account/pin_recovery.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/text_case.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

// The password minimum is counted in Unicode scalar values, the PIN limits in bytes.
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMinPinLength = 4;
constexpr std::size_t kMaxPinLength = 10;
constexpr std::string_view kClockText = "system clock is before Unix epoch";

bool is_recovery_pin(std::string_view pin) {
  // Length in bytes equals the number of digits, because the loop accepts only ASCII digits.
  // "0420" passes, while "123" is too short and "12 34" has a space.
  if (pin.size() < kMinPinLength || pin.size() > kMaxPinLength) return false;
  for (const char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `secret` sealed for the account recovery, moved into wiped memory.
Result<SecretString> seal_for_recovery(const AccountEnvelopeContext& context,
                                       std::string_view secret, std::string_view step) {
  // The step keeps the labels of the two envelopes apart: the same path ends in ":pin" for one and
  // ":new" for the other.
  const std::string label = "POST " + std::string(endpoints::kAccountRecovery) + std::string(step);
  auto sealed = seal_account_password_envelope(context, secret, label);
  if (!sealed) return err(std::move(sealed).error());
  SecretString envelope(*sealed);
  // The sealed text arrived in a plain string, so that copy is zeroed by hand once the secret one
  // exists.
  sodium_memzero(sealed->data(), sealed->size());
  return envelope;
}

}  // namespace

Result<void> reset_password_with_recovery_pin(PinPasswordReset request,
                                              std::string_view default_gateway) {
  // Eight accented letters pass even when they take sixteen bytes; seven do not, however many
  // bytes they take.
  if (count_scalar_values(request.new_password.view()) < kMinPasswordLength) {
    return err(std::string(kResetPasswordTooShortText));
  }
  if (!is_recovery_pin(request.pin.view())) return err(std::string(kRecoveryPinFormText));
  // The gateway comes from the request and is validated before anything is sealed or sent.
  VELMOR_ASSIGN_OR_RETURN(const std::string gateway,
                          validate_gateway_url(request.gateway_url, default_gateway));
  // Registered for this one request only; dropped when it ends.
  const std::shared_ptr<InstallationKey> key = generate_installation_key();
  VELMOR_ASSIGN_OR_RETURN(const std::string pinned, pinned_passphrase_public_key());
  // Trimmed and lowercased once, then used both in the envelope context and in the body, so the
  // two name the account in the same way.
  const std::string email = ascii_lowercase(trim_unicode_whitespace(request.email));
  const std::optional<std::uint64_t> now = unix_time_now();
  if (!now) return err(std::string(kClockText));

  // One timestamp for both envelopes.
  const AccountEnvelopeContext context{
      .pinned_key = pinned, .account = email, .install_id = key->install_id(), .unix_time = *now};
  VELMOR_ASSIGN_OR_RETURN(SecretString pin_envelope,
                          seal_for_recovery(context, request.pin.view(), ":pin"));
  VELMOR_ASSIGN_OR_RETURN(SecretString password_envelope,
                          seal_for_recovery(context, request.new_password.view(), ":new"));

  // The JSON is written by hand so that the envelopes go directly into a SecretString.
  // append_json_string supplies the quotes and escaping, so the literals here hold only keys and
  // punctuation.
  SecretString body("{\"email\":");
  append_json_string(body, email);
  body.append(",\"install_id\":");
  append_json_string(body, key->install_id());
  body.append(",\"install_public_key\":");
  append_json_string(body, base64url_encode(key->public_key()));
  body.append(",\"new_password_envelope\":");
  append_json_string(body, password_envelope.view());
  body.append(",\"pin_envelope\":");
  append_json_string(body, pin_envelope.view());
  body.push_back('}');

  // The proof is made with the key whose public half is in the body. There is no session to tie it
  // to, hence kUnboundSessionFamily.
  VELMOR_ASSIGN_OR_RETURN(
      const ServiceCall call,
      ServiceCall::installation_proved("POST", endpoints::kAccountRecovery, gateway, *key,
                                       kUnboundSessionFamily, std::move(body)));
  return reply_status(with_credential_refusal(send_service_call(call), kPinResetRefusedText));
}

Result<std::string> unlock_vault_by_pin_request(std::string_view vault_id, std::string_view pin) {
  VELMOR_ASSIGN_OR_RETURN(auto loaded, load_stored_credentials());
  // Unlike the reset, this needs a stored session, and its absence has its own text.
  if (!loaded) return err(std::string(kUnlockByPinSignedOutText));
  const StoredCredentials& session = *loaded;

  VELMOR_ASSIGN_OR_RETURN(
      const nlohmann::json parsed,
      reply_json(send_service_call(
          ServiceCall::session_proved("POST", endpoints::kVaultUnlockByPin, session, Sending::once)
              .json_body(secret_json_object({{"passcode", pin}, {"vault_id", vault_id}})))));
  // A vault id named by the reply wins. If the reply is no object, or its id is missing or not a
  // string, the unlock still counts as done and the requested id is returned.
  if (parsed.is_object()) {
    const auto named = parsed.find("vault_id");
    if (named != parsed.end() && named->is_string()) return named->get<std::string>();
  }
  return std::string(vault_id);
}

}  // namespace velmor::app
