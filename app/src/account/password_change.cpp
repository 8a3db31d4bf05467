/*
 * Changes the account password on the service first and in the local records afterwards. Both
 * passwords are sealed into envelopes before anything is sent, so a sealing failure changes
 * nothing. Once the service has accepted, the stored session gets a new account secret, and then
 * the remembered sign-in gets the new password if it belongs to the same account. Errors from
 * writing these two records carry a prefix, because the password has already changed by then.
 */
#include "velmor/app/account/password_change.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/account_auth_secret.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::app {
namespace {

// Both envelopes travel in one request, and the suffix gives each its own sealing label.
constexpr std::string_view kOldPasswordLabel = "POST /api/v1/account/password:old";
constexpr std::string_view kNewPasswordLabel = "POST /api/v1/account/password:new";

char ascii_lower(char c) {
  // Bytes outside A to Z pass unchanged, whatever the locale. For 'Q', 81 - 65 + 97 gives 113,
  // which is 'q'.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Texts of different length compare unequal; a shared prefix is not enough.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The remembered sign-in is the session's account: the same e-mail up to ASCII letter case and
// the very same gateway text.
bool remembers_account_of(const RememberedAccount& remembered, const StoredCredentials& session) {
  return equal_ignoring_ascii_case(remembered.email.view(), session.email.view()) &&
         remembered.gateway_url.view() == session.gateway_url.view();
}

// POST of the two envelopes, written straight into wiped memory; the envelopes are wiped once
// the body holds them.
Status<> send_password_change(const StoredCredentials& session, std::string& old_envelope,
                              std::string& new_envelope) {
  // The body holds its own copy of both envelopes, which is why the originals can be wiped before
  // the request goes out, whether or not it succeeds.
  const SecretString body = secret_json_object(
      {{"new_password_envelope", new_envelope}, {"old_password_envelope", old_envelope}});
  wipe_plain_string(new_envelope);
  wipe_plain_string(old_envelope);
  auto sent = authenticated_post_json_body(session, endpoints::kAccountPassword, body);
  if (!sent) return err(std::move(sent).error());
  return {};
}

// Under the session refresh lock: the remembered sign-in of the session's account takes the new
// password; any other remembered sign-in is left alone.
Status<> update_remembered_password(const StoredCredentials& session,
                                    std::string_view new_password) {
  // The lock is held until the function returns, so loading, comparing and saving form one step
  // for other holders of this lock.
  VELMOR_ASSIGN_OR_RETURN(SessionRefreshLock lock, acquire_session_refresh_lock());
  VELMOR_ASSIGN_OR_RETURN(std::optional<RememberedAccount> remembered, load_remembered_account());
  // Nothing remembered, or another account remembered, is success without a write.
  if (!remembered || !remembers_account_of(*remembered, session)) return {};
  remembered->passphrase = SecretString(new_password);
  if (auto saved = save_remembered_account(*remembered); !saved) {
    return err(std::string(kPasswordChangedRememberedNotUpdatedPrefix) + saved.error().message());
  }
  return {};
}

}  // namespace

Result<ClientStatus> change_account_password(SecretString old_password, SecretString new_password,
                                             const StatusEnvironment& environment) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<StoredCredentials> loaded, load_stored_credentials());
  if (!loaded) return err(std::string(kPasswordChangeNeedsSignInText));
  const StoredCredentials& session = *loaded;

  // From here the envelope is a plain string that does not wipe itself, so each way out has to
  // wipe it.
  VELMOR_ASSIGN_OR_RETURN(std::string old_envelope,
                          seal_passphrase_for_account(session, constants::kAccountPurposeWord,
                                                      old_password.view(), kOldPasswordLabel));
  // The old password has no use after sealing and is cleared before the network call.
  old_password.clear();
  auto new_envelope = seal_passphrase_for_account(session, constants::kAccountPurposeWord,
                                                  new_password.view(), kNewPasswordLabel);
  if (!new_envelope) {
    // This early return never reaches send_password_change, which does the wiping on the normal
    // path.
    wipe_plain_string(old_envelope);
    return err(std::move(new_envelope).error());
  }
  VELMOR_RETURN_IF_ERROR(send_password_change(session, old_envelope, *new_envelope));

  {
    // The secret is derived from the e-mail and the new password, and the block ends its life
    // before the remaining steps.
    const SecretString auth_secret =
        derive_account_auth_secret(session.email.view(), new_password.view());
    // The new secret goes into the reloaded record handed to the callback; `session` itself stays
    // as loaded.
    auto updated = update_session_if_unchanged(session, [&](StoredCredentials& reloaded) {
      replace_account_auth_secret(reloaded, auth_secret.view());
    });
    if (!updated) {
      return err(std::string(kPasswordChangedSessionNotUpdatedPrefix) + updated.error().message());
    }
  }
  // Only the e-mail and gateway of `session` are compared here, so its old account secret does not
  // matter.
  VELMOR_RETURN_IF_ERROR(update_remembered_password(session, new_password.view()));
  new_password.clear();
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app
