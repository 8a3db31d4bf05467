#pragma once
// The service's side of sign-in and registration on the stand-in: a computed reply for
// POST /api/v1/auth/login and /register that checks what the real service checks (the
// installation proof against the body's `install_public_key` with the family "unbound", the
// password envelope bound to the lower-cased e-mail, "account", the body's install id and the
// route) and then hands out a token pair of the account's `sub` and `sid`.
//
// A failed check answers 400 with `{"error":"stand-in: <what failed>"}`, so the client's
// action fails with a text naming the check.

#include <string>
#include <string_view>

#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {

struct StandInAccount {
  std::string sub = "usr_sign_in_account";
  std::string sid = "sid_sign_in_family";
  std::string vault_id = "vlt_3e6f5d7b-8a9c-4f0e-a1b2-c3d4e5f60718";
  // What the envelope must be bound to (the e-mail as the client lowers it) and carry.
  std::string envelope_email = "someone@example.test";
  std::string password = "correct horse battery";
};

// The reply to one sign-in or registration request; `route` is "login" or "register".
StandInReply sign_in_reply(const StandInAccount& account, std::string_view route);

// A default reply for both routes, the account record (`id` = sub, `email`, the first vault
// initialised unless `first_vault_pending`), the health check, a vault list of the account's
// one vault, an empty message list and an admitting vault status.
void serve_account(ServiceStandIn& service, const StandInAccount& account,
                   std::string_view account_email, bool first_vault_pending = false);

// The vault record of the stand-in's vault list.
nlohmann::json stand_in_vault(std::string_view vault_id);

}  // namespace velmor::testing
