/*
 * Decides whether stored credentials and given tokens stem from the same sign-in. The gateway and
 * the install id must match, and so must the session family taken from the access tokens, so the
 * token texts themselves may differ. A token that yields no family matches nothing.
 */
#include "velmor/core/records/same_sign_in.hpp"

#include "velmor/core/service/service_url.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor {
namespace {

// Trailing slashes are dropped on both sides, so "host/" and "host" count as the same gateway.
bool same_gateway(const StoredCredentials& stored, std::string_view gateway_url) {
  return without_trailing_slashes(stored.gateway_url.view()) ==
         without_trailing_slashes(gateway_url);
}

}  // namespace

bool same_sign_in(const StoredCredentials& stored, std::string_view gateway_url,
                  std::string_view install_id, std::string_view access_token) {
  if (!same_gateway(stored, gateway_url) || stored.install_id.view() != install_id) return false;
  auto given = token_session_family(access_token);
  auto stored_family = token_session_family(stored.access_token.view());
  // Both families must exist before they are compared, as either optional may be empty.
  return given && stored_family && *given == *stored_family;
}

bool same_sign_in_any(const StoredCredentials& stored, std::string_view gateway_url,
                      std::string_view install_id,
                      std::span<const std::string_view> access_tokens) {
  // An empty install id is refused even if the stored one is empty too, whereas `same_sign_in`
  // treats two empty ids as equal.
  if (install_id.empty() || stored.install_id.view() != install_id) return false;
  if (!same_gateway(stored, gateway_url)) return false;
  auto stored_family = token_session_family(stored.access_token.view());
  if (!stored_family) return false;
  // One matching token is enough. Tokens without a family are passed over, and an empty list gives
  // false.
  for (auto token : access_tokens) {
    auto family = token_session_family(token);
    if (family && *family == *stored_family) return true;
  }
  return false;
}

}  // namespace velmor
