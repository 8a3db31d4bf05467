/*
 * Plays the sign-in side of the service for tests. serve_account installs default replies on a
 * ServiceStandIn, and the login and register routes share the computed reply built by
 * sign_in_reply. That reply checks each request in order: body shape, public key, signed proof,
 * installation id, envelope, password. The first check that fails ends it with a 400 naming the
 * cause, and a request that passes them all gets session tokens for the account.
 */
#include "velmor/testing/sign_in_stand_in.hpp"

#include "velmor/base/base64.hpp"

namespace velmor::testing {
namespace {

StandInReply refuse(std::string_view what) {
  return StandInReply::json(400, {{"error", "stand-in: " + std::string(what)}});
}

}  // namespace

// The full path serves twice: the proof is checked against it, and the envelope label is made from
// it. For the route "login" the path is "/api/v1/auth/login" and the label "POST
// /api/v1/auth/login", so an envelope sealed for one route does not fit the other.
StandInReply sign_in_reply(const StandInAccount& account, std::string_view route) {
  const std::string path = "/api/v1/auth/" + std::string(route);
  // The lambda holds its own copies because it runs once per request, after this function has
  // returned and its reference parameter may be gone.
  return StandInReply::computed([account, path](const RecordedRequest& request) {
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so falls into the refusal below.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("install_public_key") ||
        !body["install_public_key"].is_string() || !body.contains("install_id") ||
        !body["install_id"].is_string() || !body.contains("password_envelope") ||
        !body["password_envelope"].is_string()) {
      return refuse("body lacks the installation or the envelope");
    }
    auto public_key =
        base64_decode_vec(Base64Form::url_safe, body["install_public_key"].get<std::string>());
    // The size must be checked before the span is made: its extent is fixed at 32, and a vector of
    // another length would break its precondition.
    if (!public_key || public_key->size() != 32)
      return refuse("install_public_key is not 32 bytes");
    std::span<const std::uint8_t, 32> key(public_key->data(), 32);
    // The key comes from the body itself, so this shows that the sender holds the matching private
    // key, not that the key was known before.
    if (auto proof = proof_verifies(request, key, "unbound", path); !proof) {
      return refuse(proof.message());
    }
    const std::string install_id = body["install_id"].get<std::string>();
    // Ties the body to the proof's header. A missing header compares as empty text.
    if (request.header("X-Velmor-Install-ID").value_or("") != install_id) {
      return refuse("install_id differs from the proof's");
    }
    const std::string label = "POST " + path;
    auto opened =
        open_passphrase_envelope_for_tests(body["password_envelope"].get<std::string>(),
                                           EnvelopeExpectation{.account = account.envelope_email,
                                                               .vault = "account",
                                                               .installation = install_id,
                                                               .label = label});
    if (!opened) return refuse("envelope: " + opened.error());
    const std::string sealed(reinterpret_cast<const char*>(opened->secret.data()),
                             opened->secret.size());
    if (sealed != account.password) return refuse("wrong password");
    return StandInReply::json(
        200, {{"access_token", make_session_token(account.sub, account.sid)},
              {"refresh_token",
               make_session_token(account.sub, account.sid, std::chrono::hours(24 * 30))},
              {"vault_id", account.vault_id}});
  });
}

// Only the id varies; the vault is otherwise reported as active, ready and unlocked.
nlohmann::json stand_in_vault(std::string_view vault_id) {
  return {{"id", vault_id}, {"user_vault_id", "primary"}, {"name", "Primary"},
          {"active", true}, {"status", "ready"},          {"locked", false}};
}

// The profile route reports account_email, while envelopes are opened against
// account.envelope_email, so a test can let the two differ. With first_vault_pending true,
// primary_vault_initialized is sent as false.
void serve_account(ServiceStandIn& service, const StandInAccount& account,
                   std::string_view account_email, bool first_vault_pending) {
  service.set_default("POST", "/api/v1/auth/login", sign_in_reply(account, "login"));
  service.set_default("POST", "/api/v1/auth/register", sign_in_reply(account, "register"));
  service.set_default("GET", "/api/v1/me",
                      StandInReply::json(200, {{"id", account.sub},
                                               {"email", account_email},
                                               {"vault_id", account.vault_id},
                                               {"primary_vault_initialized", !first_vault_pending},
                                               {"entitlement", {{"vault_limit", 3}}}}));
  service.set_default("GET", "/health", StandInReply::text(200, "ok"));
  service.set_default(
      "GET", "/api/v1/vaults",
      StandInReply::json(200, nlohmann::json::array({stand_in_vault(account.vault_id)})));
  service.set_default("GET", "/api/v1/messages", StandInReply::json(200, nlohmann::json::array()));
  service.set_default("POST", "/api/v1/vault/account-unlock",
                      StandInReply::json(200, nlohmann::json::object()));
  service.set_default("GET", "/api/v1/vault/status", StandInReply::json(200, {{"ok", true}}));
}

}  // namespace velmor::testing
