/*
 * Gets a vault admitted by the service for a signed-in account, and sends the requests for the
 * recovery PIN and the vault capsule. Passphrases and the account secret travel in headers as
 * envelopes sealed with the pinned server key, while PINs go in JSON bodies. Unlocking tries the
 * account secret first and turns to the vault passphrase when there is no such secret or the
 * service answers 404. Both ways end in a status request, whose answer is sorted into admitted,
 * queued or failed.
 */
#include "velmor/app/client/account_vault_requests.hpp"

#include <sodium.h>

#include <chrono>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "velmor/app/client/service_call.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/json_depth.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/core_error.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

// The labels become part of an envelope's context and name the request it goes with. This is why
// the passphrase is sealed again for the status request instead of reusing the envelope made for
// the account unlock.
constexpr std::string_view kAccountUnlockLabel = "POST /api/v1/vault/account-unlock";
constexpr std::string_view kVaultStatusLabel = "GET /api/v1/vault/status";
constexpr std::string_view kCapsuleLabel = "POST /api/v1/vaults/capsule";
constexpr std::string_view kNotPinnedText =
    "the Velmor server passphrase public key is not pinned in this client build";
constexpr std::string_view kNoAccountUnlockText =
    "This vault could not be unlocked through your account. Retry after updating Velmorix; if it "
    "continues, contact support. Your vault data has not been changed.";

// A missing time is an error, so no envelope is sealed with an invented creation time.
Result<std::uint64_t> unix_now() {
  auto now = unix_time_now();
  if (!now) return err(std::string("system clock is before Unix epoch"));
  return *now;
}

Result<std::string> seal(std::string_view pinned_key, std::string_view secret,
                         const PassphraseEnvelopeContext& context) {
  auto sealed = seal_passphrase_envelope(secret, pinned_key, context);
  if (!sealed) return err(core_error_text(sealed.error()));
  return std::move(sealed).value();
}

// The requests in this namespace are all built here, which keeps the session proof and the sending
// mode the same for each of them.
ServiceCall once(std::string_view method, std::string_view path,
                 const StoredCredentials& credentials) {
  return ServiceCall::session_proved(method, path, credentials, Sending::once);
}

// A header carrying an envelope; the envelope's own text is wiped, the header keeps the one copy
// (in wiped memory).
HttpHeader take_envelope_header(std::string_view name, std::string& envelope) {
  // The header must take its copy before the wipe on the next line; the other way round it would
  // carry wiped text. The caller's `envelope` is of no use afterwards.
  HttpHeader sealed{std::string(name), SecretString(envelope)};
  wipe_plain_string(envelope);
  return sealed;
}

// A signed 64-bit member of the queue reply, or `fallback` when missing or out of range.
std::int64_t queue_number(const nlohmann::json& reply, const char* name, std::int64_t fallback) {
  auto it = reply.find(name);
  if (it == reply.end()) return fallback;
  // In nlohmann's library is_number_integer is also true for unsigned values, so these are
  // excluded here; otherwise a number above the signed maximum could come out negative. A parsed 3
  // is stored as unsigned and takes the next branch, while -1 takes this one.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    // 9223372036854775807 is still accepted, and 9223372036854775808 gives the fallback. Fractions
    // and strings get the fallback too.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return fallback;
}

// A 503 can mean a place in the queue or a plain failure. Only an object whose "queued" member is
// the boolean true counts as queued; the string "true" does not. An unreadable body is treated as
// empty and ends as a failure.
VaultAdmission read_status_unavailable(const HttpResponse& reply) {
  auto text = read_reply_text(reply);
  std::string body = text ? std::string(*text) : std::string();
  auto parsed = parse_json_within_depth(body);
  if (parsed.is_object()) {
    auto queued = parsed.find("queued");
    if (queued != parsed.end() && queued->is_boolean() && queued->get<bool>()) {
      // With {"queued":true,"position":4} the result is position 4, active 0 and cap -1, so -1
      // marks a cap that the reply did not give.
      return VaultQueued{queue_number(parsed, "position", 0), queue_number(parsed, "active", 0),
                         queue_number(parsed, "cap", -1)};
    }
  }
  return VaultAdmissionFailed{
      ClientError(ErrorSource::service, 503, "Server error (503): " + body)};
}

// GET of the vault's status: admitted, queued or failed. `passphrase_header` carries the
// vault's passphrase envelope when the account unlock did not open the vault.
VaultAdmission ask_vault_status(const StoredCredentials& credentials, std::string_view vault_id,
                                HttpHeader* passphrase_header) {
  ServiceCall call = once("GET", endpoints::kVaultStatus, credentials);
  call.header(endpoints::kTargetVaultHeader, vault_id);
  // The header is moved into the call, so the caller's object is used up. A null pointer means
  // that no passphrase is sent, as after a successful account unlock.
  if (passphrase_header != nullptr) call.header(std::move(*passphrase_header));
  auto sent = send_service_call(call);
  // There are two layers of result: the outer error is passed on as it is, while the inner failure
  // still has the status that tells a queue from a failure.
  if (!sent) return VaultAdmissionFailed{std::move(sent).error()};
  if (*sent) return VaultAdmitted{};
  // The 503 reply has to be read before the next line moves the failure away.
  if (sent->error().status() == 503) return read_status_unavailable(sent->error().reply());
  return VaultAdmissionFailed{service_request_error(std::move(*sent).error())};
}

}  // namespace

// Takes the account from the access token and the installation from the stored credentials, and
// stamps the current time, so each call makes a new envelope for one vault and one label. It fails
// before sealing when no key is pinned, the token yields no subject or the clock gives no time.
Result<std::string> seal_passphrase_for_account(const StoredCredentials& credentials,
                                                std::string_view vault_id, std::string_view secret,
                                                std::string_view label) {
  VELMOR_ASSIGN_OR_RETURN(auto pinned, pinned_passphrase_public_key());
  if (pinned.empty()) return err(std::string(kNotPinnedText));
  VELMOR_ASSIGN_OR_RETURN(auto account, token_subject(credentials.access_token.view()));
  VELMOR_ASSIGN_OR_RETURN(std::uint64_t now, unix_now());
  return seal(pinned, secret,
              PassphraseEnvelopeContext{.account = account,
                                        .vault = vault_id,
                                        .installation = credentials.install_id.view(),
                                        .label = label,
                                        .created = now});
}

// Works without stored credentials or a clock: account, installation, time and key all come from
// `context`. No vault is involved, so a fixed purpose word fills the vault field.
Result<std::string> seal_account_password_envelope(const AccountEnvelopeContext& context,
                                                   std::string_view secret,
                                                   std::string_view label) {
  // Trimming makes a key of nothing but whitespace count as not pinned.
  std::string_view pinned = trim_unicode_whitespace(context.pinned_key);
  if (pinned.empty()) return err(std::string(kNotPinnedText));
  return seal(pinned, secret,
              PassphraseEnvelopeContext{.account = context.account,
                                        .vault = constants::kAccountPurposeWord,
                                        .installation = context.install_id,
                                        .label = label,
                                        .created = context.unix_time});
}

VaultAdmission unlock_vault_through_account(const StoredCredentials& credentials,
                                            std::string_view vault_id,
                                            std::string_view passphrase) {
  // Without an account secret the whole account unlock is skipped and the passphrase alone
  // decides.
  if (!credentials.account_auth_secret.empty()) {
    ServiceCall call = once("POST", endpoints::kVaultAccountUnlock, credentials);
    call.header(endpoints::kTargetVaultHeader, vault_id);
    auto account_envelope = seal_passphrase_for_account(
        credentials, vault_id, credentials.account_auth_secret.view(), kAccountUnlockLabel);
    if (!account_envelope) return VaultAdmissionFailed{std::move(account_envelope).error()};
    call.header(take_envelope_header(endpoints::kAccountKeyEnvelopeHeader, *account_envelope));
    // A passphrase at hand goes along in its own envelope and header, sealed under the same label
    // as the account secret.
    if (!passphrase.empty()) {
      auto vault_envelope =
          seal_passphrase_for_account(credentials, vault_id, passphrase, kAccountUnlockLabel);
      if (!vault_envelope) return VaultAdmissionFailed{std::move(vault_envelope).error()};
      call.header(take_envelope_header(endpoints::kVaultPassphraseHeader, *vault_envelope));
    }
    auto sent = send_service_call(call);
    if (!sent) return VaultAdmissionFailed{std::move(sent).error()};
    // A successful unlock is not yet an admission: the status request can still report a queue.
    if (*sent) return ask_vault_status(credentials, vault_id, nullptr);
    // Any other failure ends here even when a passphrase is at hand. A 403 or a 500, for example,
    // is returned as it is, and the passphrase is not tried.
    if (sent->error().status() != 404) {  // 404: the service offers no account unlock
      return VaultAdmissionFailed{service_request_error(std::move(*sent).error())};
    }
  }
  // Reached without an account secret or after a 404, so with no passphrase either there is
  // nothing left to try.
  if (passphrase.empty()) {
    return VaultAdmissionFailed{ClientError(std::string(kNoAccountUnlockText))};
  }
  return admit_vault_with_passphrase(credentials, vault_id, passphrase);
}

VaultAdmission admit_vault_with_passphrase(const StoredCredentials& credentials,
                                           std::string_view vault_id, std::string_view passphrase) {
  auto envelope = seal_passphrase_for_account(credentials, vault_id, passphrase, kVaultStatusLabel);
  if (!envelope) return VaultAdmissionFailed{std::move(envelope).error()};
  // The header needs a name of its own, because ask_vault_status takes a pointer to it and moves
  // from it.
  HttpHeader sealed = take_envelope_header(endpoints::kVaultPassphraseHeader, *envelope);
  return ask_vault_status(credentials, vault_id, &sealed);
}

// Reduces the three outcomes to success or an error. Being queued counts as an error, so that a
// caller does not go on with a vault that is not admitted; position 3 reads "position 3 in queue".
Result<void> require_vault_admission(const StoredCredentials& credentials,
                                     std::string_view vault_id, std::string_view passphrase) {
  VaultAdmission admission = unlock_vault_through_account(credentials, vault_id, passphrase);
  if (auto* failed = std::get_if<VaultAdmissionFailed>(&admission)) {
    return err(std::move(failed->error));
  }
  if (auto* queued = std::get_if<VaultQueued>(&admission)) {
    return err("Server is at capacity — position " + std::to_string(queued->position) +
               " in queue.");
  }
  return {};
}

// False covers both a PIN the service calls invalid and a reply without a boolean "valid" member.
// An error means that the request failed or its reply could not be read as JSON.
Result<bool> verify_recovery_pin(const StoredCredentials& credentials, std::string_view pin) {
  VELMOR_ASSIGN_OR_RETURN(
      const nlohmann::json parsed,
      reply_json(send_service_call(once("POST", endpoints::kPasscodeVerify, credentials)
                                       .json_body(secret_json_object({{"passcode", pin}})))));
  if (!parsed.is_object()) return false;
  auto valid = parsed.find("valid");
  return valid != parsed.end() && valid->is_boolean() && valid->get<bool>();
}

Result<void> set_recovery_pin_request(const StoredCredentials& credentials, std::string_view pin) {
  return reply_status(send_service_call(
      once("POST", endpoints::kPasscode, credentials)
          .json_body(secret_json_object({{"operation", "initialize"}, {"passcode", pin}}))));
}

// The envelope is sealed by the caller, who also names its header. It arrives as a view, so the
// caller's own copy is not wiped here, and unlike the request above the body names no operation.
Result<void> set_recovery_pin_with_envelope_request(const StoredCredentials& credentials,
                                                    std::string_view pin,
                                                    std::string_view envelope_header,
                                                    std::string_view envelope) {
  return reply_status(send_service_call(once("POST", endpoints::kPasscode, credentials)
                                            .json_body(secret_json_object({{"passcode", pin}}))
                                            .header(envelope_header, envelope)));
}

// The envelope is sealed for the same vault id that the body names. The passphrase travels only
// inside the envelope, beside the PIN in the body.
Result<void> upload_vault_capsule(const StoredCredentials& credentials, std::string_view vault_id,
                                  std::string_view vault_passphrase, std::string_view pin) {
  VELMOR_ASSIGN_OR_RETURN(
      std::string envelope,
      seal_passphrase_for_account(credentials, vault_id, vault_passphrase, kCapsuleLabel));
  ServiceCall call = once("POST", endpoints::kVaultCapsule, credentials);
  call.json_body(secret_json_object({{"passcode", pin}, {"vault_id", vault_id}}));
  call.header(take_envelope_header(endpoints::kVaultPassphraseHeader, envelope));
  return reply_status(send_service_call(call));
}

void remember_vault_passphrase_change(std::string_view vault_id, std::string_view new_passphrase,
                                      StoredCredentials& credentials) {
  passphrase_map_assign(credentials.vault_passphrases, vault_id, new_passphrase);
  // The map entry above is set for any vault, but the single passphrase is replaced only when the
  // credentials belong to this vault and already hold one. An empty one stays empty.
  if (credentials.vault_id.view() == vault_id && !credentials.vault_passphrase.empty()) {
    credentials.vault_passphrase = SecretString(new_passphrase);
  }
}

}  // namespace velmor::app
