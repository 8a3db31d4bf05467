/*
 * Builds the credentials and the token reply of one signed-in test user from the session's own
 * ids; both paths get their tokens from the same two makers.
 */
#include "velmor/testing/test_session.hpp"

#include <chrono>

namespace velmor::testing {

StoredCredentials TestSession::credentials(std::string_view gateway_url) const {
  StoredCredentials c;
  c.email = SecretString("someone@example.test");
  c.gateway_url = SecretString(gateway_url);
  c.access_token = SecretString(new_access_token());
  c.refresh_token = SecretString(new_refresh_token());
  c.install_id = SecretString(installation.install_id);
  c.install_private_key = SecretString(installation.private_key_base64);
  // token_reply names the same vault, so a client that stores its answer stays on this one.
  c.vault_id = SecretString("vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11");
  return c;
}

std::string TestSession::new_access_token() const {
  return make_session_token(sub, sid, std::chrono::hours(1));
}

std::string TestSession::new_refresh_token() const {
  // 24 * 30 = 720 hours, against the single hour given for an access token.
  return make_session_token(sub, sid, std::chrono::hours(24 * 30));
}

nlohmann::json TestSession::token_reply() const {
  return {{"access_token", new_access_token()},
          {"refresh_token", new_refresh_token()},
          {"vault_id", "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11"}};
}

}  // namespace velmor::testing
