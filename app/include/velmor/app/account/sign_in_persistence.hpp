#pragma once
// Storing the session of a sign-in or registration. Under the session refresh lock, and only
// while no newer account action began, it takes over what the previous session of the same
// sign-in target had saved, keeps only passphrases of vaults the account owns, writes the
// credential record, lifts the signed-out marker and saves or forgets the remembered account.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kSignInCancelledText =
    "This sign-in was cancelled by a newer account action. Sign in again if needed.";

struct SignInPersistence {
  std::uint64_t epoch = 0;            // the account epoch the action kept
  std::string_view account_identity;  // the `sub` of the new access token
  bool remember_passphrase = false;
  std::string_view gateway_url;  // validated
  std::string_view password;     // as typed
};

// Changes `session` in place (saved passphrases merged and pruned) and stores it. Fails with the
// lock's text, kSignInCancelledText (nothing written), the load or save failure's text, the
// marker's I/O text, or the remembered account's text (the credential record stays saved).
// Blocking.
Result<void> persist_sign_in(const SignInPersistence& context, StoredCredentials& session,
                             std::span<const std::string> account_vault_ids);

}  // namespace velmor::app
